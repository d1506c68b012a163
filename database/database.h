// The service's one database connection, to a file of this host, shared by every client, and the
// operations that requests run on it (see database/operations.h). Not thread-safe: one thread
// runs every operation, one at a time.
#ifndef VELMORA_DATABASE_DATABASE_H_
#define VELMORA_DATABASE_DATABASE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "database/operations.h"
#include "database/result.h"

namespace velmora {

class Connection;
struct PreparedRequest;

// Bounds on the memory that database operations may take.
struct DatabaseLimits {
  // The most that SQLite may hold on its heap at once, for every connection of the process:
  // past it an allocation fails, and with it the statement, with SQLite's "out of memory". The
  // heap is the process's, not a connection's: a limit given to one Database holds for all of
  // them, until another Database gives another. 0 sets none (and leaves one set before).
  std::uint64_t sqlite_heap = 0;
  // The largest script file that executeScript reads; it reads a file whole.
  std::uint64_t script_file = UINT64_MAX;
};

// Tells whether the client that sent the request being served is gone, so that nobody is left to
// read its reply. Asked on the thread that runs the operations, often while a request runs (every
// ten thousand steps of a statement, every 64 rows of a batch, before each statement of a
// script): it must answer at once, from what it last saw when looking costs more.
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
  virtual bool clientGone() = 0;
};

// The error of a request stopped because its client had gone: no reply reaches anyone, but a
// failed batch or script tells it on the failure log.
inline constexpr std::string_view kClientGone =
    "the request was stopped: the client that sent it had gone";

class Database final : public Operations {
 public:
  // Receives the description of every failed batch or script, as one line without its line
  // break. The default writes it to standard output and flushes at once.
  using FailureLog = std::function<void(std::string_view description)>;

  static void writeToStandardOutput(std::string_view description);

  // With a `watch` (which must outlive it), a request whose client has gone is stopped where
  // SQLite can stop it without undoing more than the request's own statement: a statement that
  // only reads, or one that runs outside a transaction left open before it; otherwise at the next
  // row of a batch or the next statement of a script, which then fails as a failing row or
  // statement would, what ran before it pending.
  explicit Database(FailureLog log = writeToStandardOutput, DatabaseLimits limits = {},
                    ClientWatch* watch = nullptr);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The file is `Database_name` + ".db", a plain path (never a URI) relative to the working
  // directory, opened with a five-second busy wait.
  Result Connect(std::string_view Database_name) override;
  Result closeConnection() override;
  // Rows go to `sink` as they are stepped.
  Result executeQuery(std::string_view sql, std::string_view fetch, const QueryValues& values,
                      RowSink& sink) override;
  Result executeMany(std::string_view sql, BatchRows& values) override;
  Result executeScript(std::string_view sqlScript) override;

 private:
  enum class State { kNone, kOpen, kClosed };

  // The open connection, or an error Result when there is none.
  Expected<Connection*> open();
  // The open connection with the single statement of `sql` prepared on it, or an error Result
  // when there is no connection or `sql` does not prepare.
  Expected<PreparedRequest> prepare(std::string_view sql);
  Result runQuery(std::string_view sql, std::string_view fetch, const QueryValues& values,
                  RowSink& sink);
  Result runMany(std::string_view sql, BatchRows& values);
  Result runScript(std::string_view sqlScript);
  Result logged(Result result);

  // Has SQLite call onProgress every so many steps of the statements of `connection`, when a
  // watch was given: non-zero interrupts the statement.
  void watchProgress(Connection& connection);
  static int onProgress(void* database);
  // Starts the watch for a request, or ends it with the request's Result.
  void beginWatch();
  Result endWatch(Result result);
  // Whether the client has gone, as the watch tells it until it once says so.
  bool clientGone();
  // Sets whether the statement about to step may be interrupted when the client goes.
  void setStoppable(bool stoppable) { watching_.stoppable = stoppable; }
  // The error a request gets at a boundary where it found its client gone.
  Result stopped();

  FailureLog log_;
  DatabaseLimits limits_;
  ClientWatch* watch_;
  struct Watching {
    bool gone = false;
    bool stoppable = false;
    bool stopped = false;
  } watching_;
  State state_ = State::kNone;
  std::unique_ptr<Connection> conn_;
  // The values of a query or of a batch's row, reused so that they cost no allocation.
  std::vector<std::string_view> row_;
};

}  // namespace velmora

#endif  // VELMORA_DATABASE_DATABASE_H_
