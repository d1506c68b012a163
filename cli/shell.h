// velmora-cli with neither a request nor a command on its command line: SQL, dot-commands and
// requests of the protocol, from a pipe or typed at a prompt.
#ifndef VELMORA_CLI_SHELL_H_
#define VELMORA_CLI_SHELL_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/input.h"
#include "cli/session.h"

namespace velmora::cli {

// At most this many entries are kept in the history file.
inline constexpr int kHistoryLines = 1000;
// The history file, in the home directory.
inline constexpr std::string_view kHistoryFile = ".velmora_history";

class Shell {
 public:
  explicit Shell(Session& session) : session_(session) {}

  // Every line of `in`, read as LineGatherer says, each entry run in turn until the end or
  // ".quit". An error reply does not stop the entries after it; a problem (a time-out, a
  // refused request, a bad dot-command) does. SQL still open at the end is run as it is.
  int readLines(std::FILE* in);
  // The same, typed at the prompt with line editing and a history kept in ~/.velmora_history,
  // until Ctrl-D or ".quit", after a line that tells what answers and which database is open.
  // The prompt names that database ("velmora app> "). No problem ends it; Ctrl-C clears the line
  // being typed, with any SQL begun before it, or stops waiting for a reply. A mistyped
  // dot-command is told, and leaves the exit status as it was.
  int prompt();

 private:
  struct DotCommand;
  static const std::vector<DotCommand>& dotCommands();

  // One dot-command's line, ".mode csv".
  int runDotCommand(std::string_view line);
  int run(const Entry& entry);
  // The lines of `in` through `gatherer`, as readLines() reads them.
  int runLines(std::FILE* in, LineGatherer& gatherer);
  // .read: the statements of a file of this host, as standard input would give them.
  int readFile(const std::string& path);
  int help(const std::vector<std::string>& words);
  int showSettings();
  // The prompts for the database the service had open at the last look.
  void choosePrompts();

  Session& session_;
  LineGatherer gatherer_;
  bool quit_ = false;
  // The output that .once chose is for the next entry alone.
  bool once_ = false;
  // How deep .read is in files that .read other files.
  int reading_ = 0;
  std::string prompt_;
  std::string continuation_prompt_;
};

}  // namespace velmora::cli

#endif  // VELMORA_CLI_SHELL_H_
