// Owning handles for SQLite's C objects.
#ifndef VELMORA_DATABASE_SQLITE_HANDLE_H_
#define VELMORA_DATABASE_SQLITE_HANDLE_H_

#include <sqlite3.h>

#include <memory>

namespace velmora {

struct SqliteCloser {
  // close_v2 never refuses: a statement still alive only defers the close until it is finalized.
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

}  // namespace velmora

#endif  // VELMORA_DATABASE_SQLITE_HANDLE_H_
