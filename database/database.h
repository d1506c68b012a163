// The service's one database connection, shared by every client, and the operations that
// requests run on it. Not thread-safe: one thread runs every operation, one at a time.
//
// Transactions: every successful statement operation ends with a COMMIT when SQLite reports a
// transaction open, and nothing is ever rolled back. A failure after an implicit BEGIN leaves
// the transaction open with what had run before it: the next successful operation commits it,
// and closing or replacing the connection discards it.
//
// No operation throws; every failure comes back as an error Result.
#ifndef VELMORA_DATABASE_DATABASE_H_
#define VELMORA_DATABASE_DATABASE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "database/result.h"

namespace velmora {

class Connection;
struct PreparedRequest;

// The values of a query, cut up only once the statement is known to take that many: a request
// may carry millions of values, each of which would cost a view of 16 bytes, while a statement
// takes at most SQLite's limit of placeholders.
class QueryValues {
 public:
  virtual ~QueryValues() = default;
  // Returns how many values there are and, when they are no more than `most`, replaces the
  // contents of `values` with them. The views must stay valid until the operation returns.
  virtual std::size_t cut(std::vector<std::string_view>& values, std::size_t most) const = 0;
};

// The rows of a batch, produced one at a time so that a large batch is never held cut up.
class BatchRows {
 public:
  virtual ~BatchRows() = default;
  // Returns how many values the next row has, 0 when no row is left, and, when they are no more
  // than `most`, replaces the contents of `row` with them. The views must stay valid until the
  // batch operation returns.
  virtual std::size_t next(std::vector<std::string_view>& row, std::size_t most) = 0;
};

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

class Database {
 public:
  // Receives the description of every failed batch or script, as one line without its line
  // break. The default writes it to standard output and flushes at once.
  using FailureLog = std::function<void(std::string_view description)>;

  static void writeToStandardOutput(std::string_view description);

  explicit Database(FailureLog log = writeToStandardOutput, DatabaseLimits limits = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens, or creates, the file named `Database_name` + ".db" (a plain path, never a URI,
  // relative to the working directory) with a five-second busy wait, and makes it the
  // connection. The previous connection is closed without a commit. On failure the connection
  // stays exactly as it was.
  Result Connect(std::string_view Database_name);

  // Closes the connection without a commit; closing it again succeeds again. Fails when no
  // Connect has ever succeeded.
  Result closeConnection();

  // Runs the one statement `sql` holds, with `values` bound as TEXT to its placeholders by
  // position. `fetch` is "all" (Rows), "1" (Row or no row), empty (success) or a whole decimal
  // row count (Rows: at most that many; none for zero or below). Rows go to `sink` as they are
  // stepped.
  Result executeQuery(std::string_view sql, std::string_view fetch, const QueryValues& values,
                      RowSink& sink);

  // Runs the one statement `sql` holds once for every row, with its values bound as TEXT, in
  // one transaction with one COMMIT. The statement must yield no rows. A failure stops the batch
  // and leaves the rows that ran pending.
  Result executeMany(std::string_view sql, BatchRows& values);

  // Reads the whole file at `sqlScript` (UTF-8; CR LF and lone CR taken as LF), commits what an
  // earlier request left pending, then runs the file's statements in order in SQLite's
  // autocommit mode, dropping their rows, up to the first failure; commits a transaction the
  // script leaves open.
  Result executeScript(std::string_view sqlScript);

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

  FailureLog log_;
  DatabaseLimits limits_;
  State state_ = State::kNone;
  std::unique_ptr<Connection> conn_;
  // The values of a query or of a batch's row, reused so that they cost no allocation.
  std::vector<std::string_view> row_;
};

}  // namespace velmora

#endif  // VELMORA_DATABASE_DATABASE_H_
