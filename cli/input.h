// How velmora-cli reads what is typed at its prompt or piped to it: a line is a request of the
// protocol, a dot-command, or part of an SQL statement, gathered over as many lines as it takes.
#ifndef VELMORA_CLI_INPUT_H_
#define VELMORA_CLI_INPUT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/sql_text.h"

struct sqlite3;

namespace velmora::cli {

// One thing to do.
struct Entry {
  enum class Kind {
    kRequest,     // a request of the protocol, to be sent as it stands
    kDotCommand,  // ".mode csv"; "help", "exit" and "quit" come as ".help", ".exit", ".quit"
    kSql,         // one complete SQL statement, its ";" included
  };
  Kind kind;
  std::string text;

  bool operator==(const Entry&) const = default;
};

// Turns lines into entries. A line on which no statement is open is
//   - a request of the protocol when it holds a "~" or is "init" or "Close", exactly;
//   - a dot-command when it starts with "." (white space before it allowed), and "help", "exit"
//     or "quit" alone (any case, a ";" after them allowed);
//   - nothing when it holds only white space;
//   - otherwise the start of SQL.
// SQL goes on over further lines, whatever they hold, until SQLite's own sqlite3_complete()
// finds a statement that ends in ";" outside strings, comments and trigger bodies. A line may
// end several statements: each comes as an entry of its own. Statements that hold nothing but
// white space and comments (";" alone) are dropped, as SQLite itself finds them empty.
class LineGatherer {
 public:
  LineGatherer();
  ~LineGatherer();
  LineGatherer(const LineGatherer&) = delete;
  LineGatherer& operator=(const LineGatherer&) = delete;

  // `line` without its line break. Returns what it completes, in order.
  std::vector<Entry> take(std::string_view line);
  // Whether SQL has begun that no ";" has ended yet.
  bool gathering() const { return !sql_.empty(); }
  // At the end of the input: SQL begun and never ended, its statements ended by ";" and what
  // follows the last one as one more, unless it holds only white space and comments. Forgets it.
  std::vector<Entry> finish();
  // Forgets SQL begun and not ended (Ctrl-C at the prompt).
  void discard() { sql_.clear(); }

 private:
  std::vector<Entry> split();
  bool isEmptyStatement(std::string_view sql) const;

  std::string sql_;
  // An empty in-memory database on which SQL is prepared, never run, to learn whether it holds
  // a statement at all.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> scratch_;
};

using protocol::pastSpaceAndComments;
// The first word of `sql`, past white space and comments, in upper case ("SELECT"); empty when
// something else comes first.
std::string firstSqlWord(std::string_view sql);
// Whether SQLite begins a statement with `word`, in upper case.
bool beginsStatement(std::string_view word);

// Cuts a dot-command into words at white space, as the sqlite3 shell does. A word in '...' or
// "..." keeps its spaces, and the other kind of quote inside it. A backslash escape (\t, \n,
// \\, \", \NNN in octal, and any other character after a backslash for itself) is read in a bare
// word and in "...", never in '...'. Gives the reason when a quote is not closed.
std::variant<std::vector<std::string>, std::string> splitWords(std::string_view line);

}  // namespace velmora::cli

#endif  // VELMORA_CLI_INPUT_H_
