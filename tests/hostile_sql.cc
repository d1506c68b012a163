/*
 * Makes a stream of random requests whose SQL is rare, malformed, oversized or meant to be
 * refused. next() hands out queued requests first, opens or closes the connection at times, and
 * otherwise draws a statement from one of the builders and wraps it in one of three request forms.
 * A builder marks SQL that the engine must refuse, and next() passes that mark on with the
 * request. The choices all come from one seeded generator, so an added, removed or reordered draw
 * changes the rest of the stream for a given seed.
 */
#include "tests/hostile_sql.h"

#include <algorithm>
#include <cctype>

namespace velmora::test {
namespace {

// The pieces one after another. (Appended one by one: GCC 12 sees a false overlap, -Wrestrict,
// in a sum of strings that begins with a literal.)
template <typename... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  (out.append(std::string_view(pieces)), ...);
  return out;
}

// Declared types: the four the engine converts, as SQLite would read them from any quoting,
// and their near relatives that it does not.
const std::vector<std::string> kConverted = {"DATETIME",    "datetime", "Date",         "TIMESTAMP",
                                             "BOOLEAN",     "boolean",  "\"DATETIME\"", "[DATE]",
                                             "`TimeStamp`", "'BOOLEAN'"};
// typedTable() does not expect these to be refused. Near names such as DATES, BOOL and DATETIME(6)
// tell a match of the whole type from a partial one; the empty entry declares a column with no
// type.
const std::vector<std::string> kOtherTypes = {"",
                                              "TEXT",
                                              "INTEGER",
                                              "REAL",
                                              "BLOB",
                                              "NUMERIC",
                                              "VARCHAR(20)",
                                              "ANY",
                                              "DATETIME(6)",
                                              "TIMESTAMP WITH TIME ZONE",
                                              "DATES",
                                              "UNSIGNED BIG INT",
                                              "BOOL",
                                              "\" DATETIME\"",
                                              "DOUBLE PRECISION"};

const std::vector<std::string> kPragmaNames = {
    "journal_mode", "page_size", "busy_timeout", "user_version", "application_id", "cache_size",
    "mmap_size", "wal_checkpoint", "wal_autocheckpoint", "locking_mode", "synchronous",
    "temp_store", "query_only", "foreign_keys", "writable_schema", "integrity_check", "quick_check",
    "table_info", "table_xinfo", "index_list", "max_page_count", "page_count", "freelist_count",
    "auto_vacuum", "incremental_vacuum", "optimize", "shrink_memory", "secure_delete",
    "case_sensitive_like", "legacy_alter_table", "data_version", "schema_version", "encoding",
    "compile_options", "threads", "analysis_limit", "cell_size_check", "defer_foreign_keys",
    "ignore_check_constraints", "reverse_unordered_selects", "automatic_index",
    "journal_size_limit", "trusted_schema", "foreign_key_check", "database_list", "collation_list",
    "function_list", "module_list", "pragma_list", "nosuch", "read_uncommitted", "count_changes",
    "empty_result_callbacks", "full_column_names", "short_column_names", "vdbe_trace",
    // The node's SQLite runs these as it prepares them, and they limit the whole node's memory.
    "hard_heap_limit", "soft_heap_limit"};

const std::vector<std::string> kPragmaValues = {"DELETE",
                                                "WAL",
                                                "MEMORY",
                                                "OFF",
                                                "TRUNCATE",
                                                "PERSIST",
                                                "ON",
                                                "NORMAL",
                                                "FULL",
                                                "EXCLUSIVE",
                                                "0",
                                                "1",
                                                "-1",
                                                "512",
                                                "8192",
                                                "65536",
                                                "2147483648",
                                                "9223372036854775807",
                                                "-9223372036854775808",
                                                "'text'",
                                                "t1",
                                                "\"\"",
                                                "yes",
                                                "x'00'",
                                                "1.5",
                                                "TRUE"};

}  // namespace

HostileSql::HostileSql(std::uint32_t seed, std::string name)
    : random_(seed), name_(std::move(name)) {}

// Both ends are included, so pick(6) gives 0 to 5. n must be at least 1, since the distribution
// needs a range that is not reversed.
int HostileSql::pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

bool HostileSql::chance(int percent) { return pick(100) < percent; }

// The list must not be empty and must outlive the reference returned; the lists here are constants
// or static locals. An entry listed twice is drawn twice as often.
const std::string& HostileSql::choose(const std::vector<std::string>& items) {
  return items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
}

std::string HostileSql::mixCase(std::string text) {
  // 0 keeps the text, 1 makes it all upper case, 2 tosses a coin for each letter. Text inside
  // quotes changes as well, so 'other.db' may become 'OTHER.DB'.
  const int how = pick(3);
  for (char& c : text) {
    // toupper takes values of unsigned char; a plain char from a multi-byte letter could be
    // negative, which is undefined.
    const auto byte = static_cast<unsigned char>(c);
    if (how == 1 || (how == 2 && chance(50))) c = static_cast<char>(std::toupper(byte));
  }
  return text;
}

// The few tables the stream shares, so that its statements find one another's work.
std::string HostileSql::table() { return concat("t", std::to_string(1 + pick(3))); }

std::string HostileSql::type() { return chance(40) ? choose(kConverted) : choose(kOtherTypes); }

std::string HostileSql::literal() {
  static const std::vector<std::string> kLiterals = {"NULL",
                                                     "0",
                                                     "-1",
                                                     "9223372036854775807",
                                                     "-9223372036854775808",
                                                     "1.5",
                                                     "-0.0",
                                                     "1e308",
                                                     "1e999",
                                                     "'text'",
                                                     "'it''s'",
                                                     "'é€😀'",
                                                     "x'00ff'",
                                                     "x''",
                                                     "''",
                                                     "zeroblob(1000)",
                                                     "randomblob(64)",
                                                     "'a' || char(0) || 'b'",
                                                     "printf('%.*c', 5000, 'x')",
                                                     "'2024-05-01 12:00:00'",
                                                     "julianday('now')",
                                                     "CAST('x' AS BOOLEAN)",
                                                     "?",
                                                     "?2",
                                                     ":name"};
  return choose(kLiterals);
}

std::string HostileSql::fetch() {
  static const std::vector<std::string> kFetches = {"", "all", "1", "0", "3", "-1", "x"};
  return choose(kFetches);
}

// No entry holds a comma and none is quoted, so the text has exactly count fields; a count of 3
// may give "1,,NULL" and 0 gives an empty text.
std::string HostileSql::values(int count) {
  static const std::vector<std::string> kValues = {
      "1", "-5", "2.5", "text", "", " ", "é", "'", "\"", "\\", "9223372036854775808", "NULL"};
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += choose(kValues);
  }
  return text;
}

HostileSql::Statement HostileSql::pragma() {
  static const std::vector<std::string> kSchemas = {"", "", "main.", "temp.", "other."};
  std::string sql = mixCase("PRAGMA ") + choose(kSchemas) + mixCase(choose(kPragmaNames));
  switch (pick(3)) {
    case 0:
      break;
    case 1:
      sql += chance(50) ? " = " : "=";
      sql += mixCase(choose(kPragmaValues));
      break;
    default:
      sql += '(';
      sql += chance(50) ? table() : mixCase(choose(kPragmaValues));
      sql += ')';
  }
  return {sql};
}

HostileSql::Statement HostileSql::attach() {
  // Each of these must be refused, the DETACH forms included, whether or not the name was ever
  // attached.
  static const std::vector<std::string> kForms = {
      "ATTACH 'other.db' AS other",
      "attach database ':memory:' as m",
      "ATTACH 'file:x?mode=memory&cache=shared' AS x",
      "ATTACH DATABASE '" + std::string(300, 'a') + ".db' AS a",
      "ATTACH 'hostile.db' AS hostile",
      "ATTACH ? AS p",
      "DETACH other",
      "detach database m",
      "DETACH main",
      "DETACH temp"};
  return {mixCase(choose(kForms)), true};
}

// Takes each kind of write, one of them behind a WITH, adds RETURNING and expects a failure. Case
// changes inside quoted literals do not matter here, as the statement is not meant to run.
HostileSql::Statement HostileSql::returning() {
  static const std::vector<std::string> kWhat = {"*", "a", "a + 1 AS z", "rowid", "b, a"};
  const std::string t = table();
  std::string sql;
  switch (pick(5)) {
    case 0:
      sql = "INSERT INTO " + t + "(a, b) VALUES(" + literal() + ", " + literal() + ")";
      break;
    case 1:
      sql = "REPLACE INTO " + t + "(a) VALUES(" + literal() + ")";
      break;
    case 2:
      sql = "UPDATE " + t + " SET b = " + literal() + " WHERE a > 0";
      break;
    case 3:
      sql = "DELETE FROM " + t + " WHERE a = " + literal();
      break;
    default:
      sql = "WITH c(x) AS (VALUES(1)) INSERT INTO " + t + "(a) SELECT x FROM c";
  }
  return {mixCase(sql + " RETURNING ") + choose(kWhat), true};
}

// Writes that begin with WITH, as a query may, so the first word does not tell which it is.
HostileSql::Statement HostileSql::cteWrite() {
  const std::string t = table();
  // Serves as the length of the recursion and as a bound in the DELETE. With 3 the recursion gives
  // 1, 2 and 3 and stops, so the INSERT itself adds 100 rows at most.
  const std::string rows = std::to_string(1 + pick(100));
  switch (pick(4)) {
    case 0:
      return {"WITH c(x) AS (VALUES(1), (2), (" + literal() + ")) INSERT INTO " + t +
              "(a) SELECT x FROM c"};
    case 1:
      return {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + rows +
              ") INSERT INTO " + t + "(a, b) SELECT i, printf('r%d', i) FROM n"};
    case 2:
      return {"WITH c AS (SELECT a FROM " + table() + " LIMIT 5) UPDATE " + t +
              " SET b = 'cte' WHERE a IN (SELECT a FROM c)"};
    default:
      return {"WITH c AS MATERIALIZED (SELECT a FROM " + t + " WHERE a > " + rows +
              ") DELETE FROM " + t + " WHERE a IN c"};
  }
}

HostileSql::Statement HostileSql::trigger() {
  static const std::vector<std::string> kWhen = {"BEFORE", "AFTER"};
  static const std::vector<std::string> kEvent = {"INSERT", "UPDATE", "DELETE"};
  const std::string name = concat("tr", std::to_string(pick(6)));
  // Only six names are used, tr0 to tr5, and IF NOT EXISTS leaves a taken name as it is; the drops
  // make room for new triggers.
  if (chance(25)) return {"DROP TRIGGER IF EXISTS " + name};
  const std::string event = choose(kEvent);
  // SQLite gives a DELETE trigger only old and an INSERT trigger only new; for UPDATE, which has
  // both, new is used.
  const std::string row = event == "DELETE" ? "old" : "new";
  // A body changes one row at most, and no trigger fires itself (the stream never turns
  // recursive_triggers on), so that a cascade costs about what the statement that started it
  // does. Bodies that changed every row of a value, in triggers feeding one another, once made
  // one DELETE of 355 rows add 3.3 million and run for 15 s: a leader's engine that busy stops
  // answering its peers, and the cluster elects another.
  const std::string target = table();
  // LIMIT 1 makes the subquery give one rowid; if no row matches it gives NULL, and a comparison
  // with NULL selects no row.
  const std::string oneRow =
      "rowid = (SELECT rowid FROM " + target + " WHERE a = " + row + ".a LIMIT 1)";
  std::string body;
  switch (pick(4)) {
    case 0:
      body = "INSERT INTO " + table() + "(a, b) VALUES(" + row + ".a, 'fired')";
      break;
    case 1:
      body = "UPDATE " + target + " SET b = 'fired' WHERE " + oneRow;
      break;
    case 2:
      body = "DELETE FROM " + target + " WHERE " + oneRow;
      break;
    default:
      // IGNORE drops the change to the current row without an error, ABORT fails the whole
      // statement with the message 'no'.
      body = "SELECT RAISE(" + std::string(chance(50) ? "IGNORE" : "ABORT, 'no'") + ")";
  }
  // The table watched is drawn apart from the one the body changes, so triggers can set off one
  // another.
  return {"CREATE TRIGGER IF NOT EXISTS " + name + " " + choose(kWhen) + " " + event + " ON " +
          table() + " BEGIN " + body + "; END"};
}

HostileSql::Statement HostileSql::view() {
  const std::string name = concat("v", std::to_string(pick(4)));
  switch (pick(4)) {
    case 0:
      return {"CREATE VIEW IF NOT EXISTS " + name + " AS SELECT CAST(a AS " + type() +
              ") AS x, b FROM " + table()};
    case 1:
      // NATURAL JOIN merges columns of the same name, so tables with just a and b give the two
      // columns that x and y name. Once typedTable() has added a column to one of them there are
      // more than two, and SQLite refuses to use the view.
      return {"CREATE VIEW IF NOT EXISTS " + name + "(x, y) AS SELECT * FROM " + table() +
              " NATURAL JOIN " + table()};
    case 2:
      return {"DROP VIEW IF EXISTS " + name};
    default:
      return {"SELECT * FROM " + name + " LIMIT 20"};
  }
}

HostileSql::Statement HostileSql::typedTable() {
  // Picks the list and, as must_fail, the outcome expected of the column definitions below, so an
  // entry must stand in the list that fits how the engine treats it.
  const bool converted = chance(50);
  const std::string declared = converted ? choose(kConverted) : choose(kOtherTypes);
  // Counts up on each call, used or not, so no CREATE here repeats a name of this generator.
  const std::string name = concat("d", std::to_string(made_++));
  switch (pick(5)) {
    case 0:
      return {"CREATE TABLE " + name + "(a INTEGER, b " + declared + ")", converted};
    case 1:
      return {"CREATE TEMP TABLE " + name + "(a " + declared + ")", converted};
    case 2:
      return {"CREATE TABLE " + name + "(a REAL, b " + declared + " AS (a * 2))", converted};
    case 3:
      // Its column may exist already from an earlier ALTER: then SQLite refuses it.
      return {"ALTER TABLE " + table() + " ADD COLUMN c" + std::to_string(made_) + " " + declared,
              converted};
    default:
      // The type stands only in the query's CAST, not in a column definition, so this form sets no
      // must_fail even for a converted type.
      return {"CREATE TABLE " + name + " AS SELECT CAST(" + literal() + " AS " + declared +
              ") AS x"};
  }
}

HostileSql::Statement HostileSql::transaction() {
  // Drawn without regard to what is open, so a COMMIT may find no transaction and a BEGIN may find
  // one. The shared name s lets SAVEPOINT, RELEASE and ROLLBACK TO meet.
  static const std::vector<std::string> kForms = {"BEGIN",
                                                  "BEGIN DEFERRED",
                                                  "BEGIN IMMEDIATE TRANSACTION",
                                                  "BEGIN EXCLUSIVE",
                                                  "COMMIT",
                                                  "END",
                                                  "ROLLBACK",
                                                  "SAVEPOINT s",
                                                  "RELEASE s",
                                                  "RELEASE SAVEPOINT s",
                                                  "ROLLBACK TO s",
                                                  "ROLLBACK TRANSACTION TO SAVEPOINT s",
                                                  "SAVEPOINT \"x y\""};
  return {mixCase(choose(kForms))};
}

HostileSql::Statement HostileSql::maintenance() {
  static const std::vector<std::string> kRefused = {"VACUUM",
                                                    "VACUUM main",
                                                    "VACUUM INTO 'copy.db'",
                                                    "vacuum into ':memory:'",
                                                    "REINDEX",
                                                    "REINDEX " + std::string("t1"),
                                                    "VACUUM temp"};
  static const std::vector<std::string> kRun = {"ANALYZE", "ANALYZE t1", "ANALYZE main",
                                                "CREATE INDEX IF NOT EXISTS i1 ON t1(a, b)",
                                                "DROP INDEX IF EXISTS i1"};
  if (chance(60)) return {mixCase(choose(kRefused)), true};
  return {choose(kRun)};
}

HostileSql::Statement HostileSql::data() {
  const std::string t = table();
  switch (pick(7)) {
    case 0:
    case 1:
      return {"INSERT INTO " + t + "(a, b) VALUES(" + literal() + ", " + literal() + ")"};
    case 2:
      // random() draws in the engine, not from random_, so the same seed repeats this text but not
      // the rows it returns.
      return {"SELECT * FROM " + t + " ORDER BY random() LIMIT 20"};
    case 3:
      return {"UPDATE " + t + " SET b = " + literal() + " WHERE a = " + literal()};
    case 4:
      // SQLite's remainder keeps the sign of the left side, so a = 4 gives 1 and can match, while
      // a = -1 gives -1 and is matched by none of 0, 1 and 2.
      return {"DELETE FROM " + t + " WHERE a % 3 = " + std::to_string(pick(3))};
    case 5:
      return {"SELECT a, typeof(b), length(b), " + literal() + " FROM " + t + ", " + table() +
              " LIMIT 10"};
    default:
      return {"CREATE TABLE IF NOT EXISTS " + t + "(a, b)"};
  }
}

HostileSql::Statement HostileSql::odd() {
  switch (pick(12)) {
    case 0:
      return {"SELECT 1 AS " + std::string(static_cast<std::size_t>(1 + pick(6000)), 'n')};
    case 1: {
      std::string sql = "SELECT ";
      // The loop runs down to 0 inclusive and a last 1 follows the trailing comma, so there are 2
      // to 401 columns.
      for (int i = pick(400); i >= 0; --i)
        sql += std::to_string(i) + " AS column_" + std::to_string(i) + ", ";
      return {sql + "1"};
    }
    case 2: {
      const auto depth = static_cast<std::size_t>(pick(1200));
      return {"SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')')};
    }
    case 3:
      return {std::string(static_cast<std::size_t>(pick(3)), ' ')};
    case 4:
      return {"-- only a comment"};
    case 5:
      return {"/* unterminated"};
    case 6:
      return {"SELECT 'unterminated"};
    case 7:
      // statement() can lead back here, but with a chance of 1 in 144 a level, so the nesting soon
      // ends. Only the text is taken, not the inner must_fail.
      return {"SELECT 1; " + statement().sql};
    case 8:
      return {";;;"};
    case 9:
      return {"SELECT '" + std::string(static_cast<std::size_t>(pick(100000)), 'q') + "'"};
    case 10:
      return {"SELECT ?" + std::to_string(1 + pick(40000))};
    default: {
      // The pieces include '~', the protocol's separator, so this SQL may break up into further
      // requests, which next() allows for.
      static const std::string kPieces = "SELECT*FROM t1;'\"()[]`,.?:@$-+/=<>!~^|&%Z09 \t\n";
      std::string sql;
      for (int i = pick(60); i > 0; --i)
        sql += kPieces[static_cast<std::size_t>(pick(static_cast<int>(kPieces.size())))];
      return {sql};
    }
  }
}

HostileSql::Statement HostileSql::statement() {
  switch (pick(12)) {
    case 0:
    case 1:
      return pragma();
    case 2:
      return attach();
    case 3:
      return returning();
    case 4:
      return cteWrite();
    case 5:
      return trigger();
    case 6:
      return view();
    case 7:
      return typedTable();
    case 8:
      return transaction();
    case 9:
      return maintenance();
    case 10:
      return data();
    default:
      return odd();
  }
}

// Returns the Connect and queues the three CREATEs, which next() hands out in its following three
// calls. IF NOT EXISTS is needed because the same name can be opened again.
HostileSql::Request HostileSql::opening(const std::string& name) {
  pending_.clear();
  for (const char* t : {"t1", "t2", "t3"}) {
    pending_.push_back(
        {concat("eQuery~CREATE TABLE IF NOT EXISTS ", t, "(a INTEGER, b)~~"), false, ""});
  }
  return {concat("Connect~", name), false, ""};
}

HostileSql::Request HostileSql::next() {
  // Comes before any draw, so nothing gets between a Connect and its tables.
  if (!pending_.empty()) {
    Request request = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return request;
  }
  // Of the 40 values, 0 opens, 1 closes or sends init, 2 to 8 give mQuery, 9 to 11 sQuery and 12
  // to 39 eQuery.
  const int form = pick(40);
  if (!opened_ || form == 0) {
    opened_ = true;
    return opening(chance(80) ? name_ : concat(name_, "2"));
  }
  if (form == 1) {
    // The connection closed: nothing after it reaches SQL until the next Connect.
    opened_ = chance(80);
    return {opened_ ? "init" : "Close", false, ""};
  }
  const Statement s = statement();
  // The protocol's separators in the SQL itself make another request, as they would for any
  // client; such a request proves nothing about the SQL.
  const bool cut = s.sql.find('~') != std::string::npos;
  // Mostly as many values as the statement has placeholders, so that it runs.
  const auto marks = static_cast<int>(std::count(s.sql.begin(), s.sql.end(), '?'));
  // Called for each row, so the rows of one mQuery can differ in length. With two placeholders,
  // about four calls in five give 2 and the others 0 to 3.
  const auto count = [&] { return chance(80) ? marks : pick(4); };
  if (form <= 8) {
    std::string rows;
    for (int r = 1 + pick(3); r > 0; --r) {
      if (!rows.empty()) rows += "/^/";
      rows += values(count());
    }
    return {concat("mQuery~", s.sql, "~", rows), s.must_fail && !cut, ""};
  }
  if (form <= 11) {
    // The SQL travels in script and the request names only the file, so a '~' in it splits nothing
    // and cut plays no part below. s comes first, so no other statement can stop the script before
    // it is reached.
    Request request{concat("sQuery~", kScriptFile), false, concat(s.sql, ";\n")};
    for (int more = pick(3); more > 0; --more) {
      const Statement another = statement();
      request.script += another.sql + ";\n";
    }
    // Statements of a script run up to the first that fails; a form that must fail fails it.
    request.must_fail = s.must_fail;
    return request;
  }
  return {concat("eQuery~", s.sql, "~", fetch(), "~", values(count())), s.must_fail && !cut, ""};
}

}  // namespace velmora::test
