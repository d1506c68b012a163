// What velmora-cli does once its command line is read: sends requests, prints their replies, and
// sums them up in an exit status.
#ifndef VELMORA_CLI_SESSION_H_
#define VELMORA_CLI_SESSION_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/render.h"
#include "velmora/client.h"

namespace velmora::cli {

using client::Client;
using client::Options;
using client::Outcome;
using client::Reply;

inline constexpr int kExitSuccess = 0;
// At least one reply was an "Error: " text, or a backup's copy failed its check.
inline constexpr int kExitErrorReply = 1;
// A usage or connection problem: a bad command line, a time-out, nothing answering, a bad
// endpoint, a request the library refuses, a reply that is none of the protocol's forms, an
// unreadable or malformed file.
inline constexpr int kExitProblem = 2;

enum class Format {
  kJson,   // each reply's text exactly as received, error replies included, on standard output
  kTable,  // replies rendered for a person; an error reply's text on standard error
  kCsv,    // rows as CSV records (RFC 4180); nothing for true and null; texts as in kTable
};

struct Display {
  Format format = Format::kJson;
  // What a NULL shows as; unset, "NULL" in a table and nothing in CSV.
  std::optional<std::string> null_text;
  // At a terminal, whole values even where a table grows wider than the terminal.
  bool wide = false;
};

// Writes "velmora-cli: MESSAGE" on standard error.
void reportProblem(std::string_view message);
// Writes "PLACE: MESSAGE" on standard error, for a problem found at PLACE of a file ("rows.csv:7").
void reportProblemAt(std::string_view place, std::string_view message);

// One client of the service, with the way its replies are printed. Each call returns the exit
// status of what it did, having reported any problem.
class Session {
 public:
  Session(Options options, Display display);

  // Raw requests sent as they stand, in turn: an error reply does not stop the ones after it, a
  // problem does.
  int sendRaw(const std::vector<std::string>& requests);
  // One request sent as it stands.
  int sendOne(std::string_view request);

  // A request built by the library, or the library's reason for refusing it.
  int sendBuilt(const Outcome<std::string>& request);
  // Connect, with a warning first when `name` ends in ".db", which the service appends again.
  int connect(std::string_view name);
  // init, answered with the service's status text.
  int ping();
  // One mQuery of `sql` with a row for each record of the CSV file at `path`, or of standard
  // input for "-" (the first record skipped when `header`); nothing is sent unless every row
  // can be carried.
  int batchFromCsv(std::string_view sql, const std::string& path, bool header);
  // A copy of the open database at `destination` on the service's host (VACUUM INTO), then
  // checked there (PRAGMA integrity_check on it, attached for the check and detached after,
  // whatever happened in between).
  int backup(std::string_view destination);
  // The names of the tables and views (those LIKE `pattern`, when given), one a line.
  int tables(std::optional<std::string> pattern);
  // The SQL that made the tables, indexes, views and triggers (those of `table`, when given).
  int schema(std::optional<std::string> table);

  const Display& display() const { return display_; }
  void setFormat(Format format) { display_.format = format; }
  void setNullText(std::string text) { display_.null_text = std::move(text); }
  const Options& options() const { return client_->options(); }
  void setTimeout(std::chrono::milliseconds timeout);

 private:
  struct Exchange {
    std::string json;
    Reply reply;
  };
  Outcome<Exchange> exchange(std::string_view request);
  void reportFailure(const client::Failure& failure);
  // Prints one reply in the session's format and gives its exit status.
  int print(const Exchange& exchange);
  // The rows of a reply as lines of text: JSON and CSV as in print().
  int printLines(const Exchange& exchange);
  int sendAndPrint(std::string_view request);
  // Sends `request` and prints its rows one a line.
  int sendForLines(const Outcome<std::string>& request);
  TableStyle tableStyle() const;

  std::unique_ptr<Client> client_;
  Display display_;
};

}  // namespace velmora::cli

#endif  // VELMORA_CLI_SESSION_H_
