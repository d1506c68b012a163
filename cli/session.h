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

#include "cli/modes.h"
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
  kGrid,      // replies rendered for a person, rows in box borders; an error reply on stderr
  kMode,      // rows in one of the sqlite3 shell's modes (Display::mode); the rest as in kGrid
};

struct Display {
  Format format = Format::kReceived;
  Mode mode = Mode::kList;
  // What a NULL shows as; unset, "NULL" in the grid and nothing in the sqlite3 shell's modes.
  std::optional<std::string> null_text;
  // At a terminal, whole values even where a grid grows wider than the terminal.
  bool wide = false;
  // The names of the columns as a first row, wherever they can be learned; and whether that was
  // said, rather than left as it was (.mode column and its kin turn them on unless it was).
  bool headers = false;
  bool headers_set = false;
  // What .separator sets, and each mode as the sqlite3 shell sets it.
  std::string column_separator = "|";
  std::string row_separator = "\n";
  std::vector<int> widths;
  std::string insert_table = "table";
  // Around each statement of the shell: its query plan before its rows, then the time its
  // request took, and the rows it changed.
  bool eqp = false;
  bool timer = false;
  bool changes = false;
};

// The modes, by the name that .mode and the options give them.
struct ModeName {
  std::string_view name;
  Format format;
  Mode mode;
};
inline constexpr ModeName kModeNames[] = {
    {"grid", Format::kGrid, Mode::kList},     {"box", Format::kMode, Mode::kBox},
    {"column", Format::kMode, Mode::kColumn}, {"csv", Format::kMode, Mode::kCsv},
    {"html", Format::kMode, Mode::kHtml},     {"insert", Format::kMode, Mode::kInsert},
    {"json", Format::kJson, Mode::kList},     {"line", Format::kMode, Mode::kLine},
    {"list", Format::kMode, Mode::kList},     {"markdown", Format::kMode, Mode::kMarkdown},
    {"quote", Format::kMode, Mode::kQuote},   {"table", Format::kMode, Mode::kTable},
    {"tabs", Format::kMode, Mode::kTabs},     {"raw", Format::kReceived, Mode::kList},
};
// The name of the mode `display` is in.
std::string_view modeName(const Display& display);
// Puts `display` into the mode named `name`, its separators as the sqlite3 shell sets them for it;
// false for a name of none.
bool setMode(Display& display, std::string_view name);

// The database the service has open, as velmora-cli last saw it.
struct OpenDatabase {
  // Its file on the service's host, as PRAGMA database_list gives it.
  std::string file;
  // What the prompt calls it: the name it was opened by here, or its file's name without ".db".
  std::string label;
  std::int64_t schema_version = 0;
};

// Reads the whole file of this host at `path`, or standard input for "-", into `text`; the
// reason when it cannot.
std::string readLocalFile(const std::string& path, std::string& text);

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
  // client has switched it. As the display says: its query plan first (.eqp), then its rows,
  // the time its request took (.timer) and the rows it changed (.changes). Without `tell_error`,
  // an error reply is not printed, for a caller that tries again another way.
  int statement(std::string_view sql, bool tell_error = true);
  // Connect, with the ".db" that the service appends again taken off `name`; says so when the
  // database it opened is new and empty. With `quiet`, the reply is not printed when it is a
  // success, as when the database is the sqlite3 shell's first argument.
  int connect(std::string_view name, bool quiet = false);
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
  // .import: the records of the file of this host at `file.path` into `table`, one mQuery whose
  // INSERT velmora-cli writes, so that any text can be carried; the table is made, from the first
  // record's names, when it does not exist. A record with fewer values than the table has columns
  // is filled with NULL, and one with more loses the rest, each told as FILE:LINE, unless
  // `strict`, which refuses the file then.
  struct Import {
    std::string path;
    std::string table;
    std::size_t skip = 0;
    bool strict = false;
    bool csv = false;
  };
  int import(const Import& file);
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
  // Whether the session serves the shell, whose ways of doing a thing its messages then name.
  void setInShell(bool in_shell) { in_shell_ = in_shell; }
  // Asks which database the service has open, saying so when another client has switched it,
  // and reads its schema again where it moved. False after a problem, told already, with `then`
  // after it: what was left undone.
  bool lookAtDatabase(std::string_view then = "");
  // The database the service had open when last looked at, none when it had none or was never
  // asked.
  const std::optional<OpenDatabase>& database() const { return database_; }

  const Display& display() const { return display_; }
  Display& display() { return display_; }
  // `text` on the output as it is (.print, .echo).
  int printPlain(std::string_view text);
  // What SQLite makes of `sql` as a statement of transaction control, on the schema copy.
  TransactionControl transactionOf(std::string_view sql);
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
  ModeStyle modeStyle() const;
  void reportFailure(const client::Failure& failure);
  // The same, for a failure of the looks that velmora-cli makes of its own, with `then` after it.
  void reportLookFailure(const client::Failure& failure, std::string_view then);
  // Prints one reply in the session's format and gives its exit status; with the `shape` of
  // the statement that it answers, when known, and which of its values are BLOBs (for the SQL
  // forms of the sqlite3 shell's modes).
  int print(const Exchange& exchange, const StatementShape* shape = nullptr,
            const std::vector<std::vector<bool>>& blobs = {});
  // The rows of a reply as lines of text: JSON and CSV as in print().
  int printLines(const Exchange& exchange);
  // `text` on the output; at a terminal, each of its lines through show().
  int printText(std::string_view text);
  // A failure of ownQuery(): the service's error as an error reply, anything else as a problem.
  int reportOwnFailure(const client::Failure& failure);
  // Sends `request`, prints its reply, and tells what a failure left behind.
  int sendAndPrint(std::string_view request, const StatementShape* shape = nullptr);
  // What .eqp and .changes show around a statement; nothing when the service cannot tell.
  void showPlan(std::string_view sql);
  void showChanges();
  // For the SQL forms of the sqlite3 shell's modes: a query that gives each value of `sql` and
  // its type, so that a BLOB is told from the text of its base64; none where `sql` is no query.
  std::optional<std::string> typedQuery(std::string_view sql, const StatementShape& shape);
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
  bool in_shell_ = false;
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
