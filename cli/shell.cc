#include "cli/shell.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "cli/arguments.h"
#include "cli/interrupt.h"

namespace velmora::cli {
namespace {

constexpr const char* kPrompt = "velmora> ";
// As wide as kPrompt, so that the lines of a statement stay aligned.
constexpr const char* kContinuationPrompt = "    ...> ";

using Words = std::vector<std::string>;

std::optional<std::string> argument(const Words& words, std::size_t i) {
  return i < words.size() ? std::optional<std::string>(words[i]) : std::nullopt;
}

// ~/.velmora_history, or nothing where the home directory is not known.
std::string historyPath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* user = getpwuid(getuid());
    home = user ? user->pw_dir : nullptr;
  }
  if (!home || !*home) return "";
  return std::string(home) + "/" + std::string(kHistoryFile);
}

// What was typed can hold secrets, so the file is for its owner alone from its first write on.
void saveHistory(const std::string& path) {
  if (path.empty()) return;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  close(fd);
  write_history(path.c_str());
}

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

struct Shell::DotCommand {
  std::string_view name;
  std::string_view arguments;  // for a person: "NAME", "[TABLE]"
  std::size_t min_words;       // the arguments it needs, and the most it takes
  std::size_t max_words;
  std::string_view help;
  int (*run)(Shell& shell, const Words& arguments);
};

const std::vector<Shell::DotCommand>& Shell::dotCommands() {
  static const std::vector<DotCommand> commands = {
      {".help", "", 0, 0, "show this help",
       [](Shell& shell, const Words& words) { return shell.help(words); }},
      {".connect", "NAME", 1, 1, "open or create NAME.db on the service's host, for every client",
       [](Shell& shell, const Words& words) { return shell.session_.connect(words[0]); }},
      {".close", "", 0, 0, "close the database, for every client",
       [](Shell& shell, const Words&) { return shell.session_.sendOne(client::closeRequest()); }},
      {".tables", "[PATTERN]", 0, 1, "list the tables and views, those LIKE PATTERN when given",
       [](Shell& shell, const Words& words) { return shell.session_.tables(argument(words, 0)); }},
      {".schema", "[TABLE]", 0, 1, "show the SQL that made the schema, or TABLE's part of it",
       [](Shell& shell, const Words& words) { return shell.session_.schema(argument(words, 0)); }},
      {".script", "PATH", 1, 1, "run the SQL script at PATH on the service's host",
       [](Shell& shell, const Words& words) {
         return shell.session_.sendBuilt(client::scriptRequest(words[0]));
       }},
      {".batch", "SQL FILE [--header]", 2, 3,
       "run SQL once for each record of the CSV file FILE of this host",
       [](Shell& shell, const Words& words) {
         const bool header = words.size() == 3;
         if (header && words[2] != "--header") {
           reportProblem(".batch: \"" + words[2] + "\" is not --header");
           return kExitProblem;
         }
         if (words[1] == "-") {
           // Standard input is where the commands come from.
           reportProblem(".batch reads a file, not standard input");
           return kExitProblem;
         }
         return shell.session_.batchFromCsv(words[0], words[1], header);
       }},
      {".backup", "DEST", 1, 1, "copy the database to DEST on the service's host, and check it",
       [](Shell& shell, const Words& words) { return shell.session_.backup(words[0]); }},
      {".mode", "table|json|csv", 1, 1, "print replies as tables, as received, or rows as CSV",
       [](Shell& shell, const Words& words) {
         const std::string& mode = words[0];
         if (mode == "table") {
           shell.session_.setFormat(Format::kTable);
         } else if (mode == "json") {
           shell.session_.setFormat(Format::kJson);
         } else if (mode == "csv") {
           shell.session_.setFormat(Format::kCsv);
         } else {
           reportProblem(".mode: \"" + mode + "\" is none of table, json, csv");
           return kExitProblem;
         }
         return kExitSuccess;
       }},
      {".nullvalue", "TEXT", 1, 1, "show NULL as TEXT in tables and CSV",
       [](Shell& shell, const Words& words) {
         shell.session_.setNullText(words[0]);
         return kExitSuccess;
       }},
      {".timeout", "SECONDS", 1, 1, "wait this long for each reply; fractions allowed",
       [](Shell& shell, const Words& words) {
         const auto timeout = parseSeconds(words[0]);
         if (!timeout) {
           reportProblem(".timeout: \"" + words[0] + "\" is not a positive number of seconds");
           return kExitProblem;
         }
         shell.session_.setTimeout(*timeout);
         return kExitSuccess;
       }},
      {".quit", "", 0, 0, "leave",
       [](Shell& shell, const Words&) {
         shell.quit_ = true;
         return kExitSuccess;
       }},
      {".exit", "", 0, 0, "leave",
       [](Shell& shell, const Words&) {
         shell.quit_ = true;
         return kExitSuccess;
       }},
  };
  return commands;
}

int Shell::help(const Words&) {
  std::string text =
      "SQL ends with \";\" and may take several lines; it is sent as eQuery~SQL~all~.\n"
      "A line holding \"~\", and init and Close, is a request of the protocol, sent as it is.\n"
      "Ctrl-C clears the line, or stops waiting for a reply; Ctrl-D or .quit leaves.\n"
      "Words of a dot-command with spaces go in quotes: .batch \"INSERT INTO t VALUES(?, ?)\" "
      "t.csv\n\n";
  std::size_t width = 0;
  for (const DotCommand& command : dotCommands()) {
    width = std::max(width, command.name.size() + 1 + command.arguments.size());
  }
  for (const DotCommand& command : dotCommands()) {
    std::string usage = std::string(command.name);
    if (!command.arguments.empty()) usage.append(" ").append(command.arguments);
    usage.resize(width, ' ');
    text.append(usage).append("  ").append(command.help).append("\n");
  }
  write(stdout, text);
  return kExitSuccess;
}

int Shell::runDotCommand(std::string_view line) {
  std::variant<Words, std::string> split = splitWords(line);
  if (const auto* why = std::get_if<std::string>(&split)) {
    reportProblem(std::string(line.substr(0, line.find(' '))) + ": " + *why);
    return kExitProblem;
  }
  Words& words = std::get<Words>(split);
  const std::string name = words.front();
  words.erase(words.begin());
  const auto& commands = dotCommands();
  const auto found = std::find_if(commands.begin(), commands.end(),
                                  [&](const DotCommand& command) { return command.name == name; });
  if (found == commands.end()) {
    std::vector<std::string_view> names;
    for (const DotCommand& command : commands) names.push_back(command.name);
    std::string message = "unknown command '" + name + "'";
    if (const auto closest = closestWord(name, names)) {
      message += "; did you mean '" + std::string(*closest) + "'?";
    } else {
      message += "; .help lists the commands";
    }
    reportProblem(message);
    return kExitProblem;
  }
  if (words.size() < found->min_words || words.size() > found->max_words) {
    std::string usage = "usage: " + std::string(found->name);
    if (!found->arguments.empty()) usage.append(" ").append(found->arguments);
    reportProblem(usage);
    return kExitProblem;
  }
  return found->run(*this, words);
}

int Shell::run(const Entry& entry) {
  switch (entry.kind) {
    case Entry::Kind::kRequest:
      return session_.sendOne(entry.text);
    case Entry::Kind::kDotCommand:
      return runDotCommand(entry.text);
    case Entry::Kind::kSql:
      return session_.sendBuilt(client::queryRequest(entry.text, client::Fetch::all(), {}));
  }
  return kExitProblem;
}

int Shell::readLines(std::FILE* in) {
  // getline(3), not a stream's: a line may hold NUL bytes, sent as they are.
  struct LineBuffer {
    char* data = nullptr;
    std::size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
  } buffer;
  int status = kExitSuccess;
  ssize_t length;
  while (!quit_ && (length = ::getline(&buffer.data, &buffer.capacity, in)) >= 0) {
    std::string_view line(buffer.data, static_cast<std::size_t>(length));
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (const Entry& entry : gatherer_.take(line)) {
      const int done = run(entry);
      if (done == kExitProblem) return done;
      status = std::max(status, done);
      if (quit_) break;
    }
  }
  if (quit_) return status;
  if (const std::optional<Entry> rest = gatherer_.finish()) status = std::max(status, run(*rest));
  return status;
}

int Shell::prompt() {
  catchInterrupts();
  // The interrupt is ours: libedit's own handler would send it on to the whole process group.
  rl_catch_signals = 0;
  // With the replies going to a file, the prompt goes to standard error, so that the file holds
  // nothing but replies.
  if (!isatty(STDOUT_FILENO)) rl_outstream = stderr;
  rl_readline_name = "velmora-cli";
  // A tab is part of a request, and there is nothing to complete.
  rl_bind_key('\t', rl_insert);
  using_history();
  stifle_history(kHistoryLines);
  const std::string history = historyPath();
  if (!history.empty()) read_history(history.c_str());

  std::FILE* echo = rl_outstream ? rl_outstream : stdout;
  int status = kExitSuccess;
  // The lines of the SQL being gathered, to be recalled as one entry.
  std::string typed;
  while (!quit_) {
    takeInterrupt();
    errno = 0;
    std::unique_ptr<char, void (*)(void*)> line(
        readline(gatherer_.gathering() ? kContinuationPrompt : kPrompt), &std::free);
    if (!line) {
      if (takeInterrupt() || errno == EINTR) {
        gatherer_.discard();
        typed.clear();
        write(echo, "^C\n");
        continue;
      }
      break;
    }
    const std::string_view text(line.get());
    const bool was_gathering = gatherer_.gathering();
    const std::vector<Entry> entries = gatherer_.take(text);
    if (was_gathering || gatherer_.gathering()) {
      if (!typed.empty()) typed += '\n';
      typed += text;
    } else if (!entries.empty()) {
      typed = text;
    }
    if (!gatherer_.gathering() && !typed.empty()) {
      add_history(typed.c_str());
      saveHistory(history);
      typed.clear();
    }
    for (const Entry& entry : entries) {
      status = std::max(status, run(entry));
      if (quit_) break;
    }
  }
  if (!quit_) {
    // Ctrl-D leaves the cursor just after the prompt.
    write(echo, "\n");
    if (const std::optional<Entry> rest = gatherer_.finish()) {
      status = std::max(status, run(*rest));
    }
  }
  return status;
}

}  // namespace velmora::cli
