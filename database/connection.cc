#include "database/connection.h"

#include <string>

#include "database/confinement.h"
#include "database/statement_calls.h"

namespace velmora {
namespace {

constexpr int kBusyTimeoutMs = 5000;

}  // namespace

Expected<std::unique_ptr<Connection>> Connection::open(std::string_view path) {
  // With URI names switched on in SQLite's build, "file:x?mode=ro.db" would be parsed as a URI;
  // "./file:x?mode=ro.db" names the same file and is never one.
  std::string plain(path.empty() || path.front() != '/' ? "./" : "");
  plain.append(path);
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(plain.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite hands back a handle even when the open fails; it must be closed all the same.
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) return Result::error(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
  if (Result confined = confine(db.get()); confined.isError()) return confined;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return std::unique_ptr<Connection>(new Connection(std::move(db)));
}

Result Connection::sqliteError() const { return lastError(db_.get()); }

Result Connection::run(StatementHandle& cached, const char* sql) {
  if (!cached) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) return sqliteError();
    cached.reset(raw);
  }
  const int rc = sqlite3_step(cached.get());
  Result result = rc == SQLITE_DONE ? Result::success() : sqliteError();
  sqlite3_reset(cached.get());
  return result;
}

Result Connection::implicitBegin(bool change) {
  if (!change || !sqlite3_get_autocommit(db_.get())) return Result::success();
  return run(begin_, "BEGIN");
}

Result Connection::commit() {
  if (sqlite3_get_autocommit(db_.get())) return Result::success();
  statements_.beforeCommit();
  Result result = run(commit_, "COMMIT");
  statements_.afterCommit();
  return result;
}

}  // namespace velmora
