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
  // where SQLite was built to read "file:" names as URIs. On failure returns null and sets
  // `error`; no handle is left behind.
  static std::unique_ptr<Connection> open(std::string_view path, Result& error);

  sqlite3* handle() const { return db_.get(); }
  StatementCache& statements() { return statements_; }

  // The error Result for the call that just failed on this connection.
  Result sqliteError() const;

  // Issues BEGIN when `change` (see isChangeStatement) and no transaction is open.
  Result implicitBegin(bool change);

  // Issues COMMIT when a transaction is open; success otherwise. Every statement of this
  // connection must have been reset or finalized.
  Result commit();

 private:
  explicit Connection(SqliteHandle db) : db_(std::move(db)), statements_(db_.get()) {}
  Result run(Statement& cached, const char* sql);

  SqliteHandle db_;
  // Declared after db_ so that their statements are finalized before it closes.
  StatementCache statements_;
  // Prepared once per connection.
  Statement begin_;
  Statement commit_;
};

// True when the first keyword of `sql`, after spaces, tabs, CRs and LFs, is INSERT, UPDATE,
// DELETE or REPLACE in any letter case: the statements that get an implicit BEGIN.
bool isChangeStatement(std::string_view sql);

}  // namespace velmora

#endif  // VELMORA_DATABASE_CONNECTION_H_
