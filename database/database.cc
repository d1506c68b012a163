#include "database/database.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "database/connection.h"
#include "velmora/protocol.h"

namespace velmora {

void Database::writeToStandardOutput(std::string_view description) {
  std::fwrite(description.data(), 1, description.size(), stdout);
  std::fputc('\n', stdout);
  // Whoever reads the stream (a pipe, a file being tailed) sees the failure at once.
  std::fflush(stdout);
}

Database::Database(FailureLog log, DatabaseLimits limits, ClientWatch* watch)
    : log_(std::move(log)), limits_(limits), watch_(watch) {
  if (limits_.sqlite_heap > 0) {
    // The limit is kept only where SQLite counts its memory, which its default build does;
    // switching the count on works only before SQLite is first used, and fails harmlessly after.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
    const std::uint64_t most = INT64_MAX;
    sqlite3_hard_heap_limit64(static_cast<sqlite3_int64>(std::min(limits_.sqlite_heap, most)));
  }
}

Database::~Database() = default;

namespace {

Result noneOpen() { return Result::error(kNoDatabaseOpen); }

}  // namespace

Expected<Connection*> Database::open() {
  if (state_ == State::kOpen) return conn_.get();
  return state_ == State::kNone ? noneOpen() : Result::error(kDatabaseClosed);
}

Expected<PreparedRequest> Database::prepare(std::string_view sql) {
  Expected<Connection*> connection = open();
  if (!connection) return std::move(connection).error();
  Expected<RequestStatement> statement = (*connection)->statements().prepare(sql);
  if (!statement) return std::move(statement).error();
  return PreparedRequest{**connection, std::move(*statement)};
}

Result Database::Connect(std::string_view Database_name) {
  if (Database_name.find('\0') != std::string_view::npos) {
    return Result::error("the database name contains a NUL character");
  }
  try {
    std::string path(Database_name);
    path.append(protocol::kDatabaseSuffix);
    Expected<std::unique_ptr<Connection>> connection = Connection::open(path);
    if (!connection) return std::move(connection).error();
    conn_ = std::move(*connection);  // closes the previous one; SQLite rolls back what it held
    watchProgress(*conn_);
    state_ = State::kOpen;
    return Result::success();
  } catch (const std::bad_alloc&) {
    return Result::error("out of memory");
  }
}

Result Database::closeConnection() {
  if (state_ == State::kNone) return noneOpen();
  conn_.reset();
  state_ = State::kClosed;
  return Result::success();
}

Result Database::executeQuery(std::string_view sql, std::string_view fetch,
                              const QueryValues& values, RowSink& sink) {
  beginWatch();
  return endWatch(guarded([&] { return runQuery(sql, fetch, values, sink); }));
}

Result Database::executeMany(std::string_view sql, BatchRows& values) {
  beginWatch();
  return logged(endWatch(guarded([&] { return runMany(sql, values); })));
}

Result Database::executeScript(std::string_view sqlScript) {
  beginWatch();
  return logged(endWatch(guarded([&] { return runScript(sqlScript); })));
}

Result Database::logged(Result result) {
  if (result.isError()) log_(result.description());
  return result;
}

}  // namespace velmora
