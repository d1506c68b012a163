#include "node/guard.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "database/sqlite_handle.h"
#include "protocol/sql_text.h"

namespace velmora::node {
namespace {

enum Refused : std::size_t {
  kAttach,
  kUnknown,
  kPragma,
  kReturning,
  kConvertedType,
  kLongColumnNames,
  kNulValue,
  kRefusedCount,
};

constexpr std::array<RefusedForm, kRefusedCount> kRefused = {{
    {"ATTACH and DETACH",
     "the cluster holds each database in memory under its name, not as a file, and cannot join "
     "one to another; send Connect~name to switch databases"},
    {"VACUUM, VACUUM INTO, REINDEX, and any statement that is not a query, a change, a schema "
     "or transaction statement, ANALYZE, or a pragma listed as allowed",
     "it would rewrite the database beside the replication, which the engine cannot do safely; "
     "for a copy of a database use velmora-node dump"},
    {"PRAGMA, except reading the pragmas listed as readable and setting those listed as "
     "settable",
     "the pragma would change the database's file, its journal or the engine's memory, which "
     "the engine cannot do safely"},
    {"a change that returns rows (INSERT, UPDATE, DELETE or REPLACE with RETURNING)",
     "the engine would answer with rows of a change it never commits; send the change alone, "
     "then read what it made (SELECT last_insert_rowid(), say)"},
    {"a column declared DATETIME, DATE, TIMESTAMP or BOOLEAN, in CREATE TABLE, ALTER TABLE or "
     "a query",
     "the engine converts the values of such a column and aborts on some of them; declare it "
     "TEXT, INTEGER, REAL or NUMERIC instead"},
    {"a query whose column names, with a row's types, take more than 4 KiB",
     "the engine cannot send the names, or overruns its memory sending them; give long "
     "expressions short names with AS, or read fewer columns at once"},
    {"a value that holds a NUL character", "the engine would cut the value short at the NUL"},
}};

// "the cluster cannot WHAT: REASON", where `what` begins with its verb ("run ATTACH").
Result refusal(Refused form, std::string_view what) {
  std::string description = "the cluster cannot ";
  description.append(what);
  description.append(": ");
  description.append(kRefused[form].reason);
  return Result::error(description);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view item) { return equalsIgnoringCase(item, name); });
}

// Pragmas that only read, whose argument (when given) names what they read.
constexpr std::array<std::string_view, 10> kInspecting = {
    "foreign_key_check", "foreign_key_list", "index_info", "index_list", "index_xinfo",
    "integrity_check",   "quick_check",      "table_info", "table_list", "table_xinfo"};

// Pragmas whose value may be read.
constexpr std::array<std::string_view, 37> kReadable = {
    "analysis_limit",     "application_id",
    "auto_vacuum",        "automatic_index",
    "busy_timeout",       "cache_size",
    "cache_spill",        "cell_size_check",
    "collation_list",     "compile_options",
    "data_version",       "database_list",
    "defer_foreign_keys", "encoding",
    "foreign_keys",       "freelist_count",
    "function_list",      "ignore_check_constraints",
    "journal_mode",       "journal_size_limit",
    "legacy_alter_table", "locking_mode",
    "max_page_count",     "mmap_size",
    "module_list",        "page_count",
    "page_size",          "pragma_list",
    "query_only",         "read_uncommitted",
    "recursive_triggers", "reverse_unordered_selects",
    "schema_version",     "secure_delete",
    "synchronous",        "temp_store",
    "user_version"};

// Pragmas that may be set: settings of the connection that neither touch the file nor take
// memory of the engine's, and the two numbers of the file's header that are the user's.
constexpr std::array<std::string_view, 15> kSettable = {"analysis_limit",
                                                        "application_id",
                                                        "automatic_index",
                                                        "busy_timeout",
                                                        "case_sensitive_like",
                                                        "cell_size_check",
                                                        "defer_foreign_keys",
                                                        "foreign_keys",
                                                        "ignore_check_constraints",
                                                        "legacy_alter_table",
                                                        "query_only",
                                                        "read_uncommitted",
                                                        "recursive_triggers",
                                                        "reverse_unordered_selects",
                                                        "user_version"};

bool pragmaAllowed(const schema::Access& access) {
  if (listed(kInspecting, access.first)) return true;
  return access.has_second ? listed(kSettable, access.first) : listed(kReadable, access.first);
}

std::string describePragma(const schema::Access& access) {
  std::string text = "PRAGMA " + access.first;
  if (access.has_second) text += " = " + access.second;
  return text;
}

// The declared types whose values the engine converts, as it compares them: the whole type,
// in any letter case.
bool isConvertedType(std::string_view type) {
  for (std::string_view converted : {"DATETIME", "DATE", "TIMESTAMP", "BOOLEAN"}) {
    if (equalsIgnoringCase(type, converted)) return true;
  }
  return false;
}

std::size_t padded(std::size_t size) { return (size + 7) / 8 * 8; }

// The statement's first word, in capitals: "VACUUM".
std::string firstWord(std::string_view sql) {
  const std::size_t start = protocol::pastSpaceAndComments(sql);
  std::size_t end = start;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word(sql.substr(start, end - start));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

// "run VACUUM": the statement's first word, for the refusal of one that is on no list.
std::string runFirstWord(std::string_view sql) {
  const std::string word = firstWord(sql);
  return word.empty() ? "run this statement" : "run " + word;
}

// The engine writes the first part of a query's answer into a buffer of 4 KiB: the message's
// header, the count of columns, their names and the first row's types, half a byte each. Names
// past the buffer make it send nothing but the same empty part again; types past it (248
// columns named column_0 to column_247, for one) overran its heap, and it aborted then or a few
// requests later.
constexpr std::size_t kAnswerBufferBytes = 4096;
constexpr std::size_t kMessageHeaderBytes = 8;

// Makes the statement, which creates or alters `table` of `database`, on the copy inside a
// savepoint that is rolled back, and looks at the declared types the table then has.
Result checkNewColumns(schema::SchemaCopy& copy, sqlite3_stmt* statement,
                       const std::string& database, const std::string& table) {
  sqlite3* db = copy.handle();
  if (sqlite3_exec(db, "SAVEPOINT velmora_guard", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Result::error(sqlite3_errmsg(db));
  }
  Result result = Result::success();
  int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  if (rc == SQLITE_DONE) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, "SELECT type FROM pragma_table_xinfo(?1, ?2)", -1, &raw, nullptr);
    StatementHandle types(raw);
    sqlite3_bind_text(raw, 1, table.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(raw, 2, database.empty() ? "main" : database.c_str(), -1, SQLITE_STATIC);
    while (raw && sqlite3_step(raw) == SQLITE_ROW) {
      const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      if (type && isConvertedType(type)) {
        result = refusal(kConvertedType, std::string("make a column declared ") + type);
        break;
      }
    }
  }
  // Whatever the statement did to the copy goes: the copy is read again from the database once
  // the statement has run there.
  sqlite3_exec(db, "ROLLBACK TO velmora_guard", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "RELEASE velmora_guard", nullptr, nullptr, nullptr);
  return result;
}

}  // namespace

std::span<const RefusedForm> refusedForms() { return kRefused; }
std::span<const std::string_view> readablePragmas() { return kReadable; }
std::span<const std::string_view> settablePragmas() { return kSettable; }

Result refuseValue(std::string_view where) {
  return refusal(kNulValue, "take " + std::string(where) + ", which holds a NUL character");
}

std::string refusedFormsTable() {
  std::string table = "| refused | why |\n|---|---|\n";
  for (const RefusedForm& form : kRefused) {
    table.append("| ").append(form.form).append(" | ").append(form.reason).append(" |\n");
  }
  auto list = [](std::span<const std::string_view> names) {
    std::string text;
    for (const std::string_view name : names) {
      if (!text.empty()) text += ", ";
      text.append("`").append(name).append("`");
    }
    return text;
  };
  std::vector<std::string_view> readable(kReadable.begin(), kReadable.end());
  readable.insert(readable.end(), kInspecting.begin(), kInspecting.end());
  std::sort(readable.begin(), readable.end());
  table.append("\nReadable pragmas: ").append(list(readable)).append(".\n");
  table.append("\nSettable pragmas: ").append(list(kSettable)).append(".\n");
  return table;
}

Expected<Planned> planStatement(schema::SchemaCopy& copy, std::string_view sql) {
  Expected<schema::PreparedStatement> prepared = copy.prepare(sql);
  if (!prepared) {
    if (const std::optional<schema::Access>& pragma = copy.refusedPragma()) {
      return refusal(kPragma, "run " + describePragma(*pragma));
    }
    return std::move(prepared).error();
  }
  schema::PreparedStatement& statement = *prepared;

  Plan plan;
  plan.parameters = statement.parameters();
  bool known = false;
  bool pragma = false;
  const schema::Access* new_columns = nullptr;
  for (const schema::Access& access : statement.accesses()) {
    switch (access.action) {
      case SQLITE_ATTACH:
        return refusal(kAttach, "run ATTACH");
      case SQLITE_DETACH:
        return refusal(kAttach, "run DETACH");
      case SQLITE_PRAGMA:
        if (!pragmaAllowed(access)) return refusal(kPragma, "run " + describePragma(access));
        known = pragma = true;
        break;
      case SQLITE_TRANSACTION:
        known = true;
        plan.transaction =
            access.first == "BEGIN" ? Plan::Transaction::kBegins : Plan::Transaction::kEnds;
        break;
      case SQLITE_SAVEPOINT:
        known = true;
        plan.transaction =
            access.first == "BEGIN" ? Plan::Transaction::kBegins : Plan::Transaction::kOther;
        break;
      case SQLITE_CREATE_TABLE:
      case SQLITE_CREATE_TEMP_TABLE:
      case SQLITE_ALTER_TABLE:
        if (!new_columns) new_columns = &access;
        known = plan.schema = true;
        break;
      case SQLITE_ANALYZE:
        known = plan.schema = true;
        break;
      case SQLITE_SELECT:
      case SQLITE_INSERT:
      case SQLITE_UPDATE:
      case SQLITE_DELETE:
        known = true;
        break;
      case SQLITE_READ:
      case SQLITE_FUNCTION:
      case SQLITE_RECURSIVE:
      case SQLITE_REINDEX:  // a new index is filled
        break;
      default:
        if (!schema::changesSchemaObject(access.action))
          return refusal(kUnknown, runFirstWord(sql));
        known = plan.schema = true;
        break;
    }
  }
  // CREATE ... IF NOT EXISTS of an object that exists, and DROP ... IF EXISTS of one that does
  // not, ask the authorizer nothing: they change nothing, as SQLite prepared them.
  if (statement.accesses().empty()) {
    const std::string first = firstWord(sql);
    if (first == "CREATE" || first == "DROP") known = plan.schema = true;
  }
  if (!known) return refusal(kUnknown, runFirstWord(sql));

  const int columns = statement.columns();
  plan.read_only = statement.readOnly();
  // ALTER TABLE ... ADD COLUMN with a CHECK reads the table to check it, and so counts a column
  // of its own; no statement that makes, alters or drops an object returns rows.
  const std::string word = firstWord(sql);
  const bool definition = plan.schema && (word == "CREATE" || word == "ALTER" || word == "DROP");
  plan.query = columns > 0 && !definition;
  // A pragma's setting of the connection reads as a change to SQLite, and some answer with the
  // new value: neither writes a page.
  if (plan.query && !plan.read_only && !pragma) {
    return refusal(kReturning, "run a change that returns rows");
  }

  const auto count = static_cast<std::size_t>(columns);
  std::size_t answer_bytes = kMessageHeaderBytes + 8 + padded((count + 1) / 2);
  for (int i = 0; plan.query && i < columns; ++i) {
    const std::optional<std::string> type = statement.declaredType(i);
    if (type && isConvertedType(*type)) {
      return refusal(kConvertedType, "read a column declared " + *type);
    }
    answer_bytes += padded(statement.columnName(i).size() + 1);
  }
  if (plan.query && answer_bytes > kAnswerBufferBytes) {
    return refusal(kLongColumnNames, "send the names of this query's columns with their types, " +
                                         std::to_string(answer_bytes) + " bytes for " +
                                         std::to_string(count) +
                                         (count == 1 ? " column" : " columns"));
  }

  if (new_columns) {
    // ALTER TABLE names the schema first and the table second; CREATE TABLE names the table.
    const bool alter = new_columns->action == SQLITE_ALTER_TABLE;
    Result checked =
        checkNewColumns(copy, statement.get(), alter ? new_columns->first : new_columns->database,
                        alter ? new_columns->second : new_columns->first);
    if (checked.isError()) return checked;
  }
  return Planned{plan, std::move(statement)};
}

}  // namespace velmora::node
