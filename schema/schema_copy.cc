#include "schema/schema_copy.h"

#include <cstring>

#include "database/confinement.h"
#include "database/statement_calls.h"

namespace velmora::schema {
namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper != prefix[i]) return false;
  }
  return true;
}

std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

// Pragmas that act on the whole process as soon as they are prepared, not on the copy alone:
// a heap limit set here would fail every other connection of the process.
bool actsOnTheProcess(const char* pragma) {
  if (!pragma) return false;
  for (const char* name :
       {"temp_store_directory", "data_store_directory", "hard_heap_limit", "soft_heap_limit"}) {
    if (sqlite3_stricmp(pragma, name) == 0) return true;
  }
  return false;
}

bool createsAnObject(int action) {
  switch (action) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
      return true;
    default:
      return false;
  }
}

// While a schema is loaded, nothing but the making of its objects may happen: the texts of a
// schema table come from whoever wrote the database, and must not attach files or change
// settings here.
bool makesAnObject(int action) {
  if (createsAnObject(action)) return true;
  switch (action) {
    case SQLITE_INSERT:  // into the schema table, and in a trigger's body
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
    case SQLITE_REINDEX:  // a new index is filled
    case SQLITE_PRAGMA:   // a virtual table's module reads its settings as it makes its tables
      return true;
    default:
      return false;
  }
}

}  // namespace

bool changesSchemaObject(int action) {
  if (createsAnObject(action)) return true;
  switch (action) {
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ALTER_TABLE:
      return true;
    default:
      return false;
  }
}

struct SchemaCopy::Recording {
  bool loading = false;
  std::vector<Access> accesses;
  std::optional<Access> refused_pragma;

  static int authorize(void* self, int action, const char* first, const char* second,
                       const char* database, const char* trigger_or_view) {
    auto& recording = *static_cast<Recording*>(self);
    auto access = [&] {
      return Access{action,           textOf(first),           textOf(second),
                    textOf(database), textOf(trigger_or_view), second != nullptr};
    };
    if (action == SQLITE_PRAGMA && actsOnTheProcess(first)) {
      recording.refused_pragma = access();
      return SQLITE_DENY;
    }
    if (recording.loading) return makesAnObject(action) ? SQLITE_OK : SQLITE_DENY;
    recording.accesses.push_back(access());
    return SQLITE_OK;
  }
};

int PreparedStatement::parameters() const { return sqlite3_bind_parameter_count(get()); }
int PreparedStatement::columns() const { return sqlite3_column_count(get()); }

std::string PreparedStatement::columnName(int column) const {
  return textOf(sqlite3_column_name(get(), column));
}

std::optional<std::string> PreparedStatement::declaredType(int column) const {
  const char* type = sqlite3_column_decltype(get(), column);
  if (!type) return std::nullopt;
  return std::string(type);
}

bool PreparedStatement::readOnly() const { return sqlite3_stmt_readonly(get()) != 0; }

SchemaCopy::SchemaCopy(SqliteHandle db, std::unique_ptr<Recording> recording)
    : db_(std::move(db)), recording_(std::move(recording)) {}

SchemaCopy::SchemaCopy(SchemaCopy&&) noexcept = default;
SchemaCopy& SchemaCopy::operator=(SchemaCopy&&) noexcept = default;
SchemaCopy::~SchemaCopy() = default;

Expected<SqliteHandle> SchemaCopy::open(Recording& recording) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) return Result::error(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
  // As the database's own connection is: a statement that prepares there prepares here, and the
  // functions of its schema are taken as that connection takes them.
  if (Result confined = confine(db.get()); confined.isError()) return confined;
  sqlite3_set_authorizer(db.get(), &Recording::authorize, &recording);
  return db;
}

Expected<SchemaCopy> SchemaCopy::make() {
  auto recording = std::make_unique<Recording>();
  Expected<SqliteHandle> db = open(*recording);
  if (!db) return std::move(db).error();
  return SchemaCopy(std::move(*db), std::move(recording));
}

Result SchemaCopy::load(std::span<const SchemaObject> objects) {
  // A new database, so that nothing of the schema before stays behind, temp objects included.
  Expected<SqliteHandle> opened = open(*recording_);
  if (!opened) return std::move(opened).error();
  db_ = std::move(*opened);
  left_out_.clear();
  sqlite3* db = db_.get();

  recording_->loading = true;
  // Virtual tables first: making one makes its shadow tables, which the schema lists as well.
  // Then the other tables, since indexes, views and triggers name them.
  auto rank = [](const SchemaObject& object) {
    if (object.type != "table") return 2;
    return startsWithIgnoringCase(object.sql, "CREATE VIRTUAL") ? 0 : 1;
  };
  for (int pass = 0; pass < 3; ++pass) {
    for (const SchemaObject& object : objects) {
      if (rank(object) != pass) continue;
      std::string sql = object.sql;
      // The temp schema lists its objects as "CREATE TABLE ...", without the TEMP that put them
      // there; an index goes where its table is. A virtual table has no TEMP form: its name
      // says where it goes.
      constexpr std::string_view kVirtual = "CREATE VIRTUAL TABLE ";
      if (object.temporary && startsWithIgnoringCase(sql, kVirtual)) {
        sql.insert(kVirtual.size(), "temp.");
      } else if (object.temporary && object.type != "index" &&
                 startsWithIgnoringCase(sql, "CREATE ")) {
        sql.insert(std::strlen("CREATE "), "TEMP ");
      }
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) continue;
      // A shadow table that its virtual table made already is there all the same.
      sqlite3_stmt* raw = nullptr;
      sqlite3_prepare_v2(db,
                         object.temporary ? "SELECT 1 FROM sqlite_temp_schema WHERE name = ?"
                                          : "SELECT 1 FROM sqlite_schema WHERE name = ?",
                         -1, &raw, nullptr);
      StatementHandle exists(raw);
      sqlite3_bind_text(raw, 1, object.name.c_str(), -1, SQLITE_STATIC);
      if (!raw || sqlite3_step(raw) != SQLITE_ROW) left_out_.push_back(object.name);
    }
  }
  recording_->loading = false;
  // SQLite makes its statistics table itself, and takes no CREATE for a name it keeps for its
  // own: an ANALYZE of the empty copy makes it, for the statements that read it.
  for (const SchemaObject& object : objects) {
    if (object.type != "table" || !startsWithIgnoringCase(object.name, "SQLITE_STAT")) continue;
    const std::string analyze = object.temporary ? "ANALYZE temp" : "ANALYZE main";
    sqlite3_exec(db, analyze.c_str(), nullptr, nullptr, nullptr);
    std::erase(left_out_, object.name);
  }
  return Result::success();
}

Expected<PreparedStatement> SchemaCopy::prepare(std::string_view sql) {
  recording_->accesses.clear();
  recording_->refused_pragma.reset();
  Expected<StatementHandle> statement = prepareSingle(db_.get(), sql);
  std::vector<Access> accesses = std::move(recording_->accesses);
  recording_->accesses.clear();
  if (!statement) return std::move(statement).error();
  return PreparedStatement(std::move(*statement), std::move(accesses));
}

const std::optional<Access>& SchemaCopy::refusedPragma() const {
  return recording_->refused_pragma;
}

}  // namespace velmora::schema
