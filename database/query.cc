#include <cstdint>
#include <limits>
#include <optional>

#include "database/connection.h"
#include "database/database.h"
#include "database/sql_text.h"
#include "database/statement_calls.h"
#include "velmora/protocol.h"

namespace velmora {

Result Database::runQuery(std::string_view sql, std::string_view fetch, const QueryValues& values,
                          RowSink& sink) {
  Expected<PreparedRequest> prepared = prepare(sql);
  if (!prepared) return std::move(prepared).error();
  auto& [connection, statement] = *prepared;
  sqlite3* db = connection.handle();
  const int placeholders = sqlite3_bind_parameter_count(statement.get());
  const std::size_t given = values.cut(row_, static_cast<std::size_t>(placeholders));
  if (given != static_cast<std::size_t>(placeholders)) {
    return Result::error(describeCountMismatch(given, placeholders));
  }
  if (Result r = bindTexts(db, statement.get(), row_); r.isError()) return r;
  // Interrupted, a write would take with it what an earlier request left pending.
  setStoppable(sqlite3_stmt_readonly(statement.get()) || sqlite3_get_autocommit(db));
  if (Result r = connection.implicitBegin(isChangeStatement(sql)); r.isError()) return r;

  // The statement runs up to its first result before the fetch mode is read: a change runs to
  // completion, a query holds its first row.
  int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return connection.sqliteError();

  Result result = Result::success();
  if (fetch == protocol::kFetchFirst) {
    if (rc == SQLITE_ROW) {
      sendRow(statement.get(), sink);
      result = Result::row();
    } else {
      result = Result::noRow();
    }
  } else if (!fetch.empty()) {
    std::optional<std::int64_t> limit = std::numeric_limits<std::int64_t>::max();
    if (fetch != protocol::kFetchAll) {
      limit = protocol::parseRowCount(fetch);
      if (!limit) return Result::error(kNotARowCount);
    }
    sink.beginRows();
    for (std::int64_t left = *limit; left > 0 && rc == SQLITE_ROW;) {
      sendRow(statement.get(), sink);
      // Never step past the last row asked for.
      if (--left > 0) rc = sqlite3_step(statement.get());
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return connection.sqliteError();
    sink.endRows();
    result = Result::rows();
  }

  setStoppable(false);
  // COMMIT must not meet a statement still in progress.
  statement.reset();
  if (Result r = connection.commit(); r.isError()) return r;
  statement.keep();
  return result;
}

}  // namespace velmora
