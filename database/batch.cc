/*
 * Runs one prepared statement once for each row of a batch and commits after the last, returning
 * at the first error without committing.
 */
#include <string>

#include "database/connection.h"
#include "database/database.h"
#include "database/sql_text.h"
#include "database/statement_calls.h"

namespace velmora {

Result Database::runMany(std::string_view sql, BatchRows& values) {
  Expected<PreparedRequest> prepared = prepare(sql);
  if (!prepared) return std::move(prepared).error();
  auto& [connection, statement] = *prepared;
  sqlite3* db = connection.handle();
  const bool change = isChangeStatement(sql);
  const int placeholders = sqlite3_bind_parameter_count(statement.get());
  const auto most = static_cast<std::size_t>(placeholders);
  for (std::size_t number = 1, given; (given = values.next(row_, most)) > 0; ++number) {
    // Does something only for the first row of a change, as later ones find the transaction open;
    // an empty batch opens none.
    if (Result r = connection.implicitBegin(change); r.isError()) return r;
    if (given != most) {
      return Result::error("row " + std::to_string(number) + ": " +
                           describeCountMismatch(given, placeholders));
    }
    if (Result r = bindTexts(db, statement.get(), row_); r.isError()) return r;
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) return Result::error(kBatchReturnsRows);
    if (rc != SQLITE_DONE) return connection.sqliteError();
    // SQLite refuses new bindings on a statement that was stepped and not reset, and commit()
    // needs it reset too.
    sqlite3_reset(statement.get());
  }
  if (Result r = connection.commit(); r.isError()) return r;
  statement.keep();
  return Result::success();
}

}  // namespace velmora
