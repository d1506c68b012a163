// The operations that requests run, whatever holds the database: the service's own connection
// to a file of this host, or a cluster of hosts that replicate it. Each operation returns its
// Result; none throws.
//
// Transactions: every successful statement operation ends with a COMMIT when a transaction is
// open, and nothing is ever rolled back. A failure after an implicit BEGIN leaves the
// transaction open with what had run before it: the next successful operation commits it, and
// closing or replacing the connection discards it.
#ifndef VELMORA_DATABASE_OPERATIONS_H_
#define VELMORA_DATABASE_OPERATIONS_H_

#include <cstddef>
#include <exception>
#include <new>
#include <string_view>
#include <vector>

#include "database/result.h"

namespace velmora {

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

class Operations {
 public:
  virtual ~Operations() = default;

  // Opens, or creates, the database named `Database_name` + ".db" and makes it the connection
  // of every client. The previous connection is closed without a commit. On failure the
  // connection stays exactly as it was.
  virtual Result Connect(std::string_view Database_name) = 0;

  // Closes the connection without a commit; closing it again succeeds again. Fails when no
  // Connect has ever succeeded.
  virtual Result closeConnection() = 0;

  // Runs the one statement `sql` holds, with `values` bound as TEXT to its placeholders by
  // position. `fetch` is "all" (Rows), "1" (Row or no row), empty (success) or a whole decimal
  // row count (Rows: at most that many; none for zero or below). Rows go to `sink`.
  virtual Result executeQuery(std::string_view sql, std::string_view fetch,
                              const QueryValues& values, RowSink& sink) = 0;

  // Runs the one statement `sql` holds once for every row, with its values bound as TEXT, in
  // one transaction with one COMMIT. The statement must yield no rows. A failure stops the batch
  // and leaves the rows that ran pending.
  virtual Result executeMany(std::string_view sql, BatchRows& values) = 0;

  // Reads the whole file at `sqlScript` (UTF-8; CR LF and lone CR taken as LF), commits what an
  // earlier request left pending, then runs the file's statements in order, in autocommit mode,
  // dropping their rows, up to the first failure; commits a transaction the script leaves open.
  virtual Result executeScript(std::string_view sqlScript) = 0;
};

// What a request meets without an open database: each says what to send, and Close on none is
// told the same as a statement.
inline constexpr std::string_view kNoDatabaseOpen =
    "no database is open; send Connect~name to open one";
inline constexpr std::string_view kDatabaseClosed =
    "the database is closed; send Connect~name to open one";

// The failures that every implementation tells in the same words.
inline constexpr std::string_view kNotARowCount =
    "the fetch mode must be all, 1, empty or a row count";
inline constexpr std::string_view kBatchReturnsRows = "a batch statement must not return rows";

// Runs an operation so that nothing it throws (std::bad_alloc, from the reply's sink or from a
// large request's cutting, or a sink's refusal to take more) leaves it as anything but an error
// Result.
template <typename Operation>
Result guarded(Operation&& operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return Result::error("out of memory");
  } catch (const std::exception& e) {
    return Result::error(e.what());
  }
}

}  // namespace velmora

#endif  // VELMORA_DATABASE_OPERATIONS_H_
