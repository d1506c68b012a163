// One open SQLite connection and the transaction policy every statement operation follows.
#ifndef VELMORA_DATABASE_CONNECTION_H_
#define VELMORA_DATABASE_CONNECTION_H_

#include <memory>
#include <string_view>

#include "database/result.h"
#include "database/sqlite_handle.h"
#include "database/statement_cache.h"

namespace velmora {

class Connection {
 public:
  // Opens or creates the database file at `path` for reading and writing, as a plain path even
  // where SQLite was built to read "file:" names as URIs. On failure no handle is left behind.
  static Expected<std::unique_ptr<Connection>> open(std::string_view path);

  sqlite3* handle() const { return db_.get(); }
  StatementCache& statements() { return statements_; }

  // The error Result for the call that just failed on this connection.
  Result sqliteError() const;

  // Issues BEGIN when `change` (see isChangeStatement in sql_text.h) and no transaction is open.
  Result implicitBegin(bool change);

  // Issues COMMIT when a transaction is open; success otherwise. Every statement of this
  // connection must have been reset or finalized.
  Result commit();

 private:
  explicit Connection(SqliteHandle db) : db_(std::move(db)), statements_(db_.get()) {}
  Result run(StatementHandle& cached, const char* sql);

  SqliteHandle db_;
  // Declared after db_ so that their statements are finalized before it closes.
  StatementCache statements_;
  // Prepared once per connection.
  StatementHandle begin_;
  StatementHandle commit_;
};

// A request's statement, ready to bind and step, and the connection it was prepared on.
struct PreparedRequest {
  Connection& connection;
  RequestStatement statement;
};

}  // namespace velmora

#endif  // VELMORA_DATABASE_CONNECTION_H_
