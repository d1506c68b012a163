// What velmora-cli makes of a dump read from a file or a pipe: its INSERTs of one row of literals,
// as .dump and the sqlite3 shell's .dump write them, go together, consecutive ones into one table,
// as multi-row INSERTs, so that a dump restores in a few hundred requests rather than one a row.
#ifndef VELMORA_CLI_RESTORE_H_
#define VELMORA_CLI_RESTORE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli {

// SQLite's limit on the terms of a compound SELECT, which a VALUES of several rows was held to;
// and a bound on the text of one statement, for rows of large values.
inline constexpr std::size_t kMostRowsPerInsert = 500;
inline constexpr std::size_t kMostInsertBytes = 1 << 20;

// An INSERT of one row: the text up to its row ("INSERT INTO t(a,b) VALUES") and the row
// ("(1,'x')").
struct InsertRow {
  std::string_view into;
  std::string_view row;
};

// The parts of `sql` when it is a plain INSERT INTO a table, its columns named or not, of one row
// whose values are literals (numbers, texts, BLOBs, NULL, and the replace(), char() and unistr()
// of literals that dumps write for line breaks), with nothing after the row but its ";". None for
// any other statement: an INSERT OR REPLACE, of a SELECT, with a conflict clause, RETURNING, or a
// value that reads the database. Several such rows in one statement do what the statements do
// one after the other, and a failure undoes the whole statement.
std::optional<InsertRow> literalInsert(std::string_view sql);

// Consecutive INSERTs of one row into the same table, gathered into one INSERT of many rows.
class InsertGroup {
 public:
  // Whether `insert` can join the rows gathered: it goes into the same table, and the group is
  // below its bounds. An empty group takes any.
  bool takes(const InsertRow& insert) const;
  // Adds `insert`, which the group takes. A "~" in its texts, which no request can carry, is
  // written as char(126).
  void add(const InsertRow& insert);
  bool empty() const { return statements_.empty(); }
  // The rows gathered as one statement, and each of them as a statement of its own.
  std::string merged() const;
  const std::vector<std::string>& statements() const { return statements_; }
  void clear();

 private:
  std::string into_;
  std::string rows_;
  std::vector<std::string> statements_;
};

}  // namespace velmora::cli

#endif  // VELMORA_CLI_RESTORE_H_
