// The tables of the scenarios, and what the service is measured against on the same data:
// SQLite through its C API in this process, and the sqlite3 shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "database/sqlite_handle.h"
#include "database/statement_calls.h"
#include "service/reply_writer.h"

extern char** environ;

namespace velmora::bench {
namespace {

SqliteHandle openDatabase(const std::string& path) {
  sqlite3* raw = nullptr;
  // One thread, no mutexes: as the service opens its connection.
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(path + ": " + sqlite3_errstr(rc));
  return db;
}

void check(sqlite3* db, int rc, int expected) {
  if (rc != expected) throw std::runtime_error(sqlite3_errmsg(db));
}

void run(sqlite3* db, std::string_view sql) {
  check(db, sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
}

StatementHandle prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  check(db, sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr),
        SQLITE_OK);
  return StatementHandle(raw);
}

void bindText(sqlite3* db, sqlite3_stmt* statement, int index, const std::string& text) {
  check(db,
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_STATIC),
        SQLITE_OK);
}

void stepToEnd(sqlite3* db, sqlite3_stmt* statement) {
  check(db, sqlite3_step(statement), SQLITE_DONE);
  sqlite3_reset(statement);
}

}  // namespace

int setup(std::span<char* const> args) {
  const std::string path = args[0];
  const int rows = positive(args[1], "ROWS");
  std::filesystem::remove(path);
  SqliteHandle db = openDatabase(path);
  for (const std::string& statement : tableStatements(rows)) run(db.get(), statement);
  return 0;
}

int sqliteBatch(std::span<char* const> args) {
  const std::string path = args[0];
  const int rows = positive(args[1], "ROWS");
  std::filesystem::remove(path);
  SqliteHandle db = openDatabase(path);
  run(db.get(), kBatchTableSql);
  // The texts are made before the clock starts, as the service's client makes its request.
  std::vector<std::string> values[2];
  for (int k = 1; k <= rows; ++k) {
    for (int column = 0; column < 2; ++column) values[column].push_back(batchValue(k, column));
  }

  const Clock::time_point started = Clock::now();
  StatementHandle insert = prepare(db.get(), kBatchSql);
  run(db.get(), "BEGIN");
  for (std::size_t row = 0; row < values[0].size(); ++row) {
    for (int column = 0; column < 2; ++column) {
      bindText(db.get(), insert.get(), column + 1, values[column][row]);
    }
    stepToEnd(db.get(), insert.get());
  }
  insert.reset();
  run(db.get(), "COMMIT");
  const double seconds = secondsSince(started);
  std::printf("rows_per_s=%.0f seconds=%.4f\n", rows / seconds, seconds);
  return 0;
}

int sqliteFetch(std::span<char* const> args) {
  SqliteHandle db = openDatabase(args[0]);
  ReplyWriter reply;
  long rows = 0;
  const Clock::time_point started = Clock::now();
  StatementHandle query = prepare(db.get(), kFetchSql);
  reply.beginRows();
  int rc;
  while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
    sendRow(query.get(), reply);
    ++rows;
  }
  check(db.get(), rc, SQLITE_DONE);
  reply.endRows();
  const double seconds = secondsSince(started);
  std::printf("rows_per_s=%.0f mb_per_s=%.1f seconds=%.4f reply_bytes=%zu\n", rows / seconds,
              static_cast<double>(reply.view().size()) / 1e6 / seconds, seconds,
              reply.view().size());
  return 0;
}

int sqlitePoint(std::span<char* const> args) {
  const int keys = positive(args[1], "KEYS");
  const int queries = args.size() > 2 ? positive(args[2], "QUERIES") : 50'000;
  // As many again beforehand, untimed, so that SQLite's page cache is as warm as the service's.
  const int warmup = queries;
  SqliteHandle db = openDatabase(args[0]);
  // Prepared once, as the service keeps it between requests; the key texts are made before the
  // clock starts, as the service finds them in its request.
  StatementHandle point = prepare(db.get(), kPointSql);
  std::vector<std::string> texts;
  PointKeys point_keys(keys, 1);
  for (int i = 0; i < warmup + queries; ++i) texts.push_back(std::to_string(point_keys.next()));

  // What the service does for the query once it has read the request: bind, step to the row,
  // encode it, and give the statement back.
  ReplyWriter reply;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(queries));
  for (int i = 0; i < warmup + queries; ++i) {
    const Clock::time_point started = Clock::now();
    reply.clear();
    const std::string_view key = texts[static_cast<std::size_t>(i)];
    if (bindTexts(db.get(), point.get(), {&key, 1}).isError()) {
      throw std::runtime_error(sqlite3_errmsg(db.get()));
    }
    check(db.get(), sqlite3_step(point.get()), SQLITE_ROW);
    sendRow(point.get(), reply);
    reply.finish(Result::row());
    sqlite3_reset(point.get());
    sqlite3_clear_bindings(point.get());
    if (i >= warmup) times.push_back(secondsSince(started) * 1e6);
  }
  std::sort(times.begin(), times.end());
  std::printf("median_us=%.2f queries=%d\n", times[times.size() / 2], queries);
  return 0;
}

int shellFetch(std::span<char* const> args) {
  const std::string path = args[0];
  const int rows = positive(args[1], "ROWS");
  const std::string sql(kFetchSql);
  // No start-up file: what a user's ~/.sqliterc holds must not change the figure.
  const char* const argv[] = {"sqlite3",    "-init",      "/dev/null", "-batch", "-cmd",
                              ".mode json", path.c_str(), sql.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const Clock::time_point started = Clock::now();
  const int rc =
      posix_spawnp(&pid, "sqlite3", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start sqlite3: " + std::string(strerror(rc)));
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("lost the sqlite3 process");
  const double seconds = secondsSince(started);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("sqlite3 failed with status " + std::to_string(status));
  }
  std::printf("rows_per_s=%.0f seconds=%.4f\n", rows / seconds, seconds);
  return 0;
}

}  // namespace velmora::bench
