// What velmora-cli does once its command line is read: sends requests, prints their replies, and
// sums them up in an exit status.
#ifndef VELMORA_CLI_SESSION_H_
#define VELMORA_CLI_SESSION_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/render.h"
#include "cli/schema_view.h"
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
  kReceived,  // each reply's text exactly as received, error replies included, on the output
  kJson,      // rows as JSON objects under the names of their columns; the rest as received
  kTable,     // replies rendered for a person, rows in box borders; an error reply on stderr
  kBox,       // kTable with the names of the columns always on top
  kLine,      // a value a line, after the name of its column; the rest as in kTable
  kCsv,       // rows as CSV records (RFC 4180); nothing for true and null; texts as in kTable
};

struct Display {
  Format format = Format::kReceived;
  // What a NULL shows as; unset, "NULL" in a table and nothing in CSV.
  std::optional<std::string> null_text;
  // At a terminal, whole values even where a table grows wider than the terminal.
  bool wide = false;
  // The names of the columns as a first row of tables and CSV, wherever they can be learned.
  bool headers = false;
};

// The database the service has open, as velmora-cli last saw it.
struct OpenDatabase {
  // Its file on the service's host, as PRAGMA database_list gives it.
  std::string file;
  // What the prompt calls it: the name it was opened by here, or its file's name without ".db".
  std::string label;
  std::int64_t schema_version = 0;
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

  // One statement of the command line with its values, under `fetch`. The names of its columns
  // are learned first where the display shows them.
  int query(std::string_view sql, const client::Fetch& fetch, client::Values values);
  // One statement of the shell, sent as eQuery~SQL~all~. When the session looks before each
  // statement, it first checks which database the service has open, and says so when another
  // client has switched it.
  int statement(std::string_view sql);
  // Connect, with the ".db" that the service appends again taken off `name`; says so when the
  // database it opened is new and empty.
  int connect(std::string_view name);
  int close();
  // sQuery: the script at `path` on the service's host.
  int script(std::string_view path);
  // init, answered with the service's status text.
  int ping();
  // One mQuery of `sql` with a row for each record of the CSV file at `path`, or of standard
  // input for "-" (the first record skipped when `header`). Nothing is sent unless every row can
  // be carried and, where the statement prepares on the schema copy, holds a value for each of
  // its placeholders.
  int batchFromCsv(std::string_view sql, const std::string& path, bool header);
  // A copy of the open database at `destination` (".db" appended unless it ends so) on the
  // service's host (VACUUM INTO), then checked there (PRAGMA integrity_check on it, attached
  // for the check and detached after, whatever happened in between).
  int backup(std::string_view destination);
  // The names of the tables and views (those LIKE `pattern`, when given), one a line.
  int tables(std::optional<std::string> pattern);
  // The SQL that made the tables, indexes, views and triggers (those of `table`, when given).
  int schema(std::optional<std::string> table);
  // The names of the indexes (of the tables LIKE `pattern`, when given), one a line.
  int indexes(std::optional<std::string> pattern);
  // The databases of the connection and their files, "main: /srv/app.db", one a line.
  int databases();
  // SQL that makes the database again, schema and rows (those of `table`, when given).
  int dump(std::optional<std::string> table);

  // One line for the start of the prompt on `to`: the endpoint, the service's answer to init,
  // and the database it has open. A problem is reported as usual.
  void greet(std::FILE* to);
  // Whether the service is asked which database it has open before each statement: always at
  // the prompt, and wherever the display needs the names of the columns.
  void setLookBeforeStatements(bool look) { look_before_statements_ = look; }
  // Asks which database the service has open, saying so when another client has switched it,
  // and reads its schema again where it moved. False after a problem, told already, with `then`
  // after it: what was left undone.
  bool lookAtDatabase(std::string_view then = "");
  // The database the service had open when last looked at, none when it had none or was never
  // asked.
  const std::optional<OpenDatabase>& database() const { return database_; }

  const Display& display() const { return display_; }
  void setFormat(Format format) { display_.format = format; }
  void setNullText(std::string text) { display_.null_text = std::move(text); }
  void setHeaders(bool headers) { display_.headers = headers; }
  const Options& options() const { return client_->options(); }
  // The endpoint that answered last, of the nodes of a cluster where several were given.
  const std::string& endpoint() const { return client_->currentEndpoint(); }
  // Whether a reply from another node than the last is told in a line, as at the prompt.
  void setTellFailover(bool tell) { tell_failover_ = tell; }
  void setTimeout(std::chrono::milliseconds timeout);
  // Values are sent with `text` in place of each ",", for the SQL to put back with replace();
  // empty for none.
  void setCommaStandIn(std::string text) { comma_stand_in_ = std::move(text); }
  const std::string& commaStandIn() const { return comma_stand_in_; }
  // Replies from now on go to `file` (owned and closed by the session), or to standard output
  // for null. `name` is for .show.
  void setOutput(std::FILE* file, std::string name);
  const std::string& outputName() const { return output_name_; }

 private:
  struct Exchange {
    std::string json;
    Reply reply;
  };
  // A look at what the service has open: none when it has no database open.
  struct Sighting {
    std::optional<OpenDatabase> database;
    std::int64_t pages = 0;
  };

  std::FILE* out() const { return output_ ? output_.get() : stdout; }
  bool outputIsTerminal() const;
  Outcome<Exchange> exchange(std::string_view request);
  // The rows of one statement of velmora-cli's own, never printed.
  Outcome<client::Rows> ownQuery(std::string_view sql, const client::Values& values = {});
  Outcome<Sighting> sight();
  bool loadSchema(std::string_view then);
  bool needsNames() const;
  // Whether each statement of the shell is preceded by lookAtDatabase(): at the prompt, and
  // wherever the display makes more of a reply than its text.
  bool looks() const {
    return look_before_statements_ || display_.format != Format::kReceived || display_.headers;
  }
  void reportFailure(const client::Failure& failure);
  // The same, for a failure of the looks that velmora-cli makes of its own, with `then` after it.
  void reportLookFailure(const client::Failure& failure, std::string_view then);
  // Prints one reply in the session's format and gives its exit status; with the `shape` of
  // the statement that it answers, when known.
  int print(const Exchange& exchange, const StatementShape* shape = nullptr);
  // The rows of a reply as lines of text: JSON and CSV as in print().
  int printLines(const Exchange& exchange);
  // `text` on the output; at a terminal, each of its lines through show().
  int printText(std::string_view text);
  // A failure of ownQuery(): the service's error as an error reply, anything else as a problem.
  int reportOwnFailure(const client::Failure& failure);
  // Sends `request`, prints its reply, and tells what a failure left behind.
  int sendAndPrint(std::string_view request, const StatementShape* shape = nullptr);
  void tellAfterFailure(std::string_view request, std::string_view error);
  // Sends `request` and prints its rows one a line.
  int sendForLines(const Outcome<std::string>& request);
  // Replaces each "," of `values` with the comma stand-in; a reason when one cannot be sent so.
  std::string standInForCommas(client::Values& values) const;
  TableStyle tableStyle() const;

  std::unique_ptr<Client> client_;
  Display display_;
  SchemaView schema_;
  // Whether the copy matches the schema of database_.
  bool schema_current_ = false;
  bool look_before_statements_ = false;
  bool tell_failover_ = false;
  // The endpoint that gave the last reply, for telling when another one answers.
  std::string answering_;
  // Whether database_ tells what the service had open at the last look.
  bool database_known_ = false;
  std::optional<OpenDatabase> database_;
  std::string comma_stand_in_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> output_{nullptr, &std::fclose};
  std::string output_name_ = "stdout";
};

}  // namespace velmora::cli

#endif  // VELMORA_CLI_SESSION_H_
