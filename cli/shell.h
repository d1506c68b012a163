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
  // The same, typed at the "velmora> " prompt with line editing and a history kept in
  // ~/.velmora_history, until Ctrl-D or ".quit". No problem ends it; Ctrl-C clears the line
  // being typed, with any SQL begun before it, or stops waiting for a reply.
  int prompt();

  // One dot-command's line, ".mode csv". Public for the tests of the table.
  int runDotCommand(std::string_view line);
  bool quitting() const { return quit_; }

 private:
  struct DotCommand;
  static const std::vector<DotCommand>& dotCommands();

  int run(const Entry& entry);
  int help(const std::vector<std::string>& words);

  Session& session_;
  LineGatherer gatherer_;
  bool quit_ = false;
};

}  // namespace velmora::cli

#endif  // VELMORA_CLI_SHELL_H_
