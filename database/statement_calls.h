// The SQLite calls that every operation makes on the statement a request carries: preparing
// exactly one, binding texts to it, and reading its rows.
#ifndef VELMORA_DATABASE_STATEMENT_CALLS_H_
#define VELMORA_DATABASE_STATEMENT_CALLS_H_

#include <span>
#include <string>
#include <string_view>

#include "database/result.h"
#include "database/sqlite_handle.h"

namespace velmora {

// The error Result for the call that just failed on `db`: SQLite's message, or, for a statement
// the connection's confinement refused, why (see confinement.h).
Result lastError(sqlite3* db);

// The single statement that `sql` must hold, prepared. Fails when `sql` holds a NUL (SQLite
// would silently stop reading there), SQLite cannot prepare it, it holds no statement at all, or
// anything but white space and comments follows the first statement.
Expected<StatementHandle> prepareSingle(sqlite3* db, std::string_view sql);

// Binds `values` as TEXT to the placeholders 1..n of `statement`, without copying them: they
// must outlive its stepping. The caller has checked that there are exactly as many values as
// placeholders (see describeCountMismatch); fails only when SQLite refuses a value.
Result bindTexts(sqlite3* db, sqlite3_stmt* statement, std::span<const std::string_view> values);

// "2 values given for 1 placeholder".
std::string describeCountMismatch(std::size_t values, int placeholders);

// Sends the current row of `statement` to `sink` as one row.
void sendRow(sqlite3_stmt* statement, RowSink& sink);

}  // namespace velmora

#endif  // VELMORA_DATABASE_STATEMENT_CALLS_H_
