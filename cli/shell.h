// velmora-cli with neither a request nor a command on its command line: SQL, dot-commands and
// requests of the protocol, from a pipe or typed at a prompt, as the sqlite3 shell reads them.
#ifndef VELMORA_CLI_SHELL_H_
#define VELMORA_CLI_SHELL_H_

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/input.h"
#include "cli/restore.h"
#include "cli/session.h"

namespace velmora::cli {

// At most this many entries are kept in the history file.
inline constexpr int kHistoryLines = 1000;
// The history file and the start-up file, in the home directory.
inline constexpr std::string_view kHistoryFile = ".velmora_history";
inline constexpr std::string_view kStartupFile = ".velmorarc";

class Shell {
 public:
  explicit Shell(Session& session) : session_(session) { session_.setInShell(true); }

  // Each entry's text is written before it runs (.echo), and the first error reply ends the input
  // as a problem does (.bail).
  void setEcho(bool echo) { echo_ = echo; }
  void setBail(bool bail) { bail_ = bail; }

  // Every line of `in`, read as LineGatherer says, each entry run in turn until the end or
  // ".quit". An error reply does not stop the entries after it but with .bail; a problem (a
  // time-out, a refused request, a bad dot-command) does. SQL still open at the end is run as it
  // is. A BEGIN ... COMMIT is not sent, since no transaction outlives a request, and is told once;
  // consecutive INSERTs of one row of literals into one table go as INSERTs of many rows (see
  // restore.h), unless .echo, .eqp, .timer or .changes wants each statement apart.
  int readLines(std::FILE* in);
  // The same, typed at the prompt with line editing and a history kept in ~/.velmora_history,
  // until Ctrl-D or ".quit", after a line that tells what answers and which database is open.
  // The prompt names that database ("velmora app> "). No problem ends it; Ctrl-C clears the line
  // being typed, with any SQL begun before it, or stops the request waited for. A mistyped
  // dot-command is told, and leaves the exit status as it was. Each statement runs as it is typed.
  int prompt();
  // The arguments of the command line (-cmd's, or what follows the database), in turn: each a
  // dot-command, a request or SQL, as a line holding it would be, whatever SQL is left open at
  // its end run too; read as a file is read, up to the first error, and not written by .echo.
  int runArguments(const std::vector<std::string>& texts);
  // The start-up file: `path`, or ~/.velmorarc when empty (where there is none, nothing), read as
  // .read reads a file; with `tell`, for a person at the prompt, its name is told first, as the
  // sqlite3 shell tells it.
  int readStartupFile(const std::string& path, bool tell);
  // Whether .quit came, or .bail met an error: nothing more is read then.
  bool ended() const { return quit_; }

 private:
  struct DotCommand;
  static const std::vector<DotCommand>& dotCommands();

  // One dot-command's line, ".mode csv".
  int runDotCommand(std::string_view line);
  int run(const Entry& entry);
  int runArgumentTexts(const std::vector<std::string>& texts);
  // What a file or a pipe being read holds over from one entry to the next.
  struct Reading {
    // Inside a BEGIN ... COMMIT, which is not sent.
    bool in_transaction = false;
    InsertGroup inserts;
  };
  // An entry of a file or a pipe: a transaction's BEGIN and COMMIT are understood, and INSERTs
  // gathered.
  int runRead(const Entry& entry, Reading& reading);
  // Runs `entry` after `sent`, the status of what went before it, unless that stops the input.
  int runAfter(int sent, const Entry& entry);
  // Sends the INSERTs gathered, as one statement; one at a time where that one fails, so that
  // each failure is told as it would be.
  int sendInserts(Reading& reading);
  // A line that names a dot-command without its dot ("backup x"), which SQL would take in with
  // the lines after it: told, as a mistake.
  bool isDotCommandWithoutDot(std::string_view line) const;
  // The lines of `in` through `gatherer`, as readLines() reads them.
  int runLines(std::FILE* in, LineGatherer& gatherer);
  // .read: the statements of a file of this host, as standard input would give them.
  int readFile(const std::string& path);
  int help(const std::vector<std::string>& words);
  int showSettings();
  // The dot-commands that need more than a line of the table.
  int setting(std::string_view name, const std::string& word,
              const std::function<void(Display&, bool)>& set);
  int mode(const std::vector<std::string>& words);
  int widths(const std::vector<std::string>& words);
  int system(const std::vector<std::string>& words);
  int import(const std::vector<std::string>& words);
  int batch(const std::vector<std::string>& words);
  // The prompts for the database the service had open at the last look.
  void choosePrompts();
  // Whether `status` ends the input: a problem, a mistake out of the prompt, or with .bail an
  // error reply.
  bool stops(int status) const;

  Session& session_;
  LineGatherer gatherer_;
  bool quit_ = false;
  bool echo_ = false;
  bool bail_ = false;
  bool at_prompt_ = false;
  // The output that .once chose is for the next entry alone.
  bool once_ = false;
  // How deep .read is in files that .read other files.
  int reading_ = 0;
  std::string prompt_;
  std::string continuation_prompt_;
};

}  // namespace velmora::cli

#endif  // VELMORA_CLI_SHELL_H_
