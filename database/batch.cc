#include <string>

#include "database/connection.h"
#include "database/database.h"
#include "database/sql_text.h"
#include "database/statement_calls.h"

namespace velmora {
namespace {

// A row of a batch takes about a microsecond, asking the watch some tens of nanoseconds.
constexpr std::size_t kRowsBetweenLooks = 64;

}  // namespace

Result Database::runMany(std::string_view sql, BatchRows& values) {
  Expected<PreparedRequest> prepared = prepare(sql);
  if (!prepared) return std::move(prepared).error();
  auto& [connection, statement] = *prepared;
  sqlite3* db = connection.handle();
  const bool change = isChangeStatement(sql);
  const int placeholders = sqlite3_bind_parameter_count(statement.get());
  const auto most = static_cast<std::size_t>(placeholders);
  const bool read_only = sqlite3_stmt_readonly(statement.get());
  const bool alone = sqlite3_get_autocommit(db);
  for (std::size_t number = 1, given; (given = values.next(row_, most)) > 0; ++number) {
    // A row interrupted would take the rows before it with it: the client is looked for between
    // rows, now and then, rather than inside one, but for the first.
    if (number % kRowsBetweenLooks == 1 && clientGone()) return stopped();
    setStoppable(read_only || (alone && number == 1));
    if (Result r = connection.implicitBegin(change); r.isError()) return r;
    if (given != most) {
      return Result::error("row " + std::to_string(number) + ": " +
                           describeCountMismatch(given, placeholders));
    }
    if (Result r = bindTexts(db, statement.get(), row_); r.isError()) return r;
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) return Result::error(kBatchReturnsRows);
    if (rc != SQLITE_DONE) return connection.sqliteError();
    sqlite3_reset(statement.get());
  }
  setStoppable(false);
  if (Result r = connection.commit(); r.isError()) return r;
  statement.keep();
  return Result::success();
}

}  // namespace velmora
