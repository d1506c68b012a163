// A copy of a database's schema, without its data, in a private in-memory SQLite database: a
// statement meant for the real database is prepared here to learn what SQLite makes of it (its
// columns, its placeholders, whether it writes, and what it touches) before anything is sent.
#ifndef VELMORA_SCHEMA_SCHEMA_COPY_H_
#define VELMORA_SCHEMA_SCHEMA_COPY_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/result.h"
#include "database/sqlite_handle.h"

namespace velmora::schema {

// One object of a database's schema, as its schema table lists it.
struct SchemaObject {
  bool temporary = false;  // of the temp schema, which a connection's own TEMP objects make
  std::string type;        // "table", "index", "view" or "trigger"
  std::string name;
  std::string sql;
};

// Reads every object of both schemas of a database, a row each: 0 for main or 1 for temp, then
// the type, the name and the SQL. One request to whatever holds the database.
inline constexpr std::string_view kSchemaQuery =
    "SELECT 0, type, name, sql FROM sqlite_schema WHERE sql IS NOT NULL "
    "UNION ALL SELECT 1, type, name, sql FROM sqlite_temp_schema WHERE sql IS NOT NULL";

// What SQLite's authorizer was asked while a statement was prepared: the action code (SQLITE_READ,
// SQLITE_INSERT, SQLITE_PRAGMA, SQLITE_ATTACH, ...) and its arguments, empty where SQLite gave
// none.
struct Access {
  int action = 0;
  std::string first;
  std::string second;
  std::string database;
  std::string trigger_or_view;
  // Whether SQLite gave a second argument at all: a pragma's value, which may be empty.
  bool has_second = false;
};

// Whether an action of the authorizer makes, drops or alters an object of a schema (a table,
// index, view, trigger or virtual table, of main or temp): once a statement that does has run, a
// copy of the schema from before it no longer matches.
bool changesSchemaObject(int action);

// One statement prepared on the copy. It must not outlive its copy, nor the copy be loaded again
// while it lives.
class PreparedStatement {
 public:
  sqlite3_stmt* get() const { return statement_.get(); }
  int parameters() const;
  int columns() const;
  std::string columnName(int column) const;
  // The column's declared type, for a column that is a table's column; none for an expression.
  std::optional<std::string> declaredType(int column) const;
  // SQLite's own answer: whether running it could change a database. BEGIN, COMMIT and the like
  // count as read-only here, as they change no data themselves.
  bool readOnly() const;
  // Everything the authorizer was asked while it was prepared, in order.
  const std::vector<Access>& accesses() const { return accesses_; }

 private:
  friend class SchemaCopy;
  PreparedStatement(StatementHandle statement, std::vector<Access> accesses)
      : statement_(std::move(statement)), accesses_(std::move(accesses)) {}

  StatementHandle statement_;
  std::vector<Access> accesses_;
};

class SchemaCopy {
 public:
  // An empty copy; the error Result only when SQLite cannot open an in-memory database.
  static Expected<SchemaCopy> make();

  SchemaCopy(SchemaCopy&&) noexcept;
  SchemaCopy& operator=(SchemaCopy&&) noexcept;
  ~SchemaCopy();

  // Replaces the copy's schema with `objects`. An object that cannot be made here (a virtual
  // table whose module this SQLite lacks, one that refers to what is missing) is left out, and
  // its name listed in leftOut(): a statement that needs it then fails to prepare here, which a
  // caller takes as "cannot tell", not as the database's answer. Fails, leaving the copy as it
  // was, only when SQLite cannot open a new in-memory database.
  Result load(std::span<const SchemaObject> objects);
  const std::vector<std::string>& leftOut() const { return left_out_; }

  // Prepares the one statement `sql` must hold (the service's rule: one statement, then only
  // white space and comments), recording what the authorizer is asked. The error Result is
  // SQLite's message, or the rule's.
  Expected<PreparedStatement> prepare(std::string_view sql);
  // The pragma that made the last prepare() fail, because SQLite would have run it on the whole
  // process as it prepared it (a heap limit, a directory of temporary files): none otherwise.
  const std::optional<Access>& refusedPragma() const;

  sqlite3* handle() const { return db_.get(); }

 private:
  struct Recording;
  SchemaCopy(SqliteHandle db, std::unique_ptr<Recording> recording);
  static Expected<SqliteHandle> open(Recording& recording);

  SqliteHandle db_;
  std::vector<std::string> left_out_;
  // What the authorizer is told, on the heap so that the pointer SQLite holds to it survives a
  // move of the copy.
  std::unique_ptr<Recording> recording_;
};

}  // namespace velmora::schema

#endif  // VELMORA_SCHEMA_SCHEMA_COPY_H_
