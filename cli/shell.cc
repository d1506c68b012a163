/*
 * Turns lines from a terminal, a pipe or a file into entries and runs them one after another
 * against a Session, folding their results into one exit status. Each line goes through a
 * LineGatherer, which gives back the entries it completes; run() sends a request or a statement to
 * the session, and hands a dot-command to runDotCommand(), which looks it up in the table of
 * dotCommands(). Two loops feed run(): runLines() stops at a problem or a mistyped command, while
 * prompt() carries on. They share quit_, which ends both, and once_, which lends the output to a
 * file for one entry. A file named by .read goes back through runLines() with a gatherer of its
 * own.
 */
#include "cli/shell.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "cli/arguments.h"
#include "cli/interrupt.h"

namespace velmora::cli {
namespace {

// Without a database open; with one, it is named: "velmora app> ".
constexpr const char* kPrompt = "velmora> ";
// The end of the prompt of a statement's further lines, "    ...> ".
constexpr const char* kContinuation = "...> ";

using Words = std::vector<std::string>;

// Gives an optional word to the session: ".tables" passes none and lists everything, ".tables a%"
// passes "a%".
std::optional<std::string> argument(const Words& words, std::size_t i) {
  return i < words.size() ? std::optional<std::string>(words[i]) : std::nullopt;
}

// ~/.velmora_history, or nothing where the home directory is not known.
std::string historyPath() {
  // A HOME that is set but empty counts as unset, and the password database is asked instead.
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* user = getpwuid(getuid());
    home = user ? user->pw_dir : nullptr;
  }
  // Tested again because the fallback may find no user, or one with an empty directory. The empty
  // path makes prompt() skip loading the history and saveHistory() return at once.
  if (!home || !*home) return "";
  return std::string(home) + "/" + std::string(kHistoryFile);
}

// What was typed can hold secrets, so the file is for its owner alone from its first write on.
void saveHistory(const std::string& path) {
  if (path.empty()) return;
  // The open is there for its mode, which applies where it creates the file; the descriptor is
  // closed unused, since write_history() opens the file by name. Without O_TRUNC an existing
  // history stays whole until then.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Failing to save is silent: the shell works on with the history it holds in memory.
  if (fd < 0) return;
  close(fd);
  write_history(path.c_str());
}

// Writes by length, so NUL bytes pass, and flushes at once, so that the text keeps its place among
// what readline prints.
void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A dot-command typed wrong: told, and at the prompt not counted in the exit status, since the
// next line can mend it; from a pipe or a file, a problem like any other.
constexpr int kMistake = -1;
// .read of files that .read each other stops here rather than at the end of the stack.
constexpr int kMostNestedReads = 16;

// For display alone: an empty text shows as "", and a quote inside the text is not escaped.
std::string inQuotes(std::string_view text) {
  std::string out(1, '"');
  return out.append(text) += '"';
}

// The result lies below the exit statuses, so a plain std::max() would lose it; callers have to
// compare with kMistake before they merge it.
int mistake(std::string_view message) {
  reportProblem(message);
  return kMistake;
}

// The endpoint that answers, and with several the whole list, in the order they are tried.
std::string endpointsShown(const Session& session) {
  std::string text = session.endpoint();
  const std::vector<std::string>& all = session.options().endpoints;
  if (all.size() < 2) return text;
  text += " (of ";
  // With a and b given and b answering, the text is "b (of a, b)". The last element is told by its
  // address, not its text, so an endpoint listed twice does not close the parenthesis early.
  for (const std::string& endpoint : all)
    text.append(endpoint).append(&endpoint == &all.back() ? ")" : ", ");
  return text;
}

}  // namespace

// One row serves the dispatch, the check of the word count, the usage line and .help. `run` is a
// plain function pointer, so its lambda can capture nothing and reaches all state through `shell`.
// It is called after the count is checked against both bounds, which is why the lambdas index
// their words without testing.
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
      {".open", "NAME", 1, 1, "the same as .connect",
       [](Shell& shell, const Words& words) { return shell.session_.connect(words[0]); }},
      {".close", "", 0, 0, "close the database, for every client",
       [](Shell& shell, const Words&) { return shell.session_.close(); }},
      {".databases", "", 0, 0, "list the databases of the connection and their files",
       [](Shell& shell, const Words&) { return shell.session_.databases(); }},
      {".tables", "[PATTERN]", 0, 1, "list the tables and views, those LIKE PATTERN when given",
       [](Shell& shell, const Words& words) { return shell.session_.tables(argument(words, 0)); }},
      {".indexes", "[PATTERN]", 0, 1, "list the indexes, of the tables LIKE PATTERN when given",
       [](Shell& shell, const Words& words) { return shell.session_.indexes(argument(words, 0)); }},
      {".schema", "[TABLE]", 0, 1, "show the SQL that made the schema, or TABLE's part of it",
       [](Shell& shell, const Words& words) { return shell.session_.schema(argument(words, 0)); }},
      {".dump", "[TABLE]", 0, 1, "show SQL that makes the database again, or TABLE and its rows",
       [](Shell& shell, const Words& words) { return shell.session_.dump(argument(words, 0)); }},
      {".read", "FILE", 1, 1, "run the statements of FILE of this host, as standard input would",
       [](Shell& shell, const Words& words) { return shell.readFile(words[0]); }},
      {".script", "PATH", 1, 1, "run the SQL script at PATH on the service's host",
       [](Shell& shell, const Words& words) { return shell.session_.script(words[0]); }},
      {".batch", "SQL FILE [--header]", 2, 3,
       "run SQL once for each record of the CSV file FILE of this host",
       [](Shell& shell, const Words& words) {
         // The bounds of this row let two or three words through, so a third one can only be the
         // place of the flag.
         const bool header = words.size() == 3;
         if (header && words[2] != "--header") {
           return mistake(".batch: \"" + words[2] + "\" is not --header");
         }
         // Standard input is where the commands come from.
         if (words[1] == "-") return mistake(".batch reads a file, not standard input");
         return shell.session_.batchFromCsv(words[0], words[1], header);
       }},
      {".backup", "DEST", 1, 1, "copy the database to DEST.db on the service's host, and check it",
       [](Shell& shell, const Words& words) { return shell.session_.backup(words[0]); }},
      {".mode", "MODE", 1, 1,
       "print replies as table, box (a table with the names of the columns), line (a value a "
       "line), csv, json (rows as objects) or raw (each reply as received)",
       [](Shell& shell, const Words& words) {
         // showSettings() holds the same pairs the other way round; a mode added here needs its
         // name there too, or .show prints an empty mode.
         static constexpr std::pair<std::string_view, Format> kModes[] = {
             {"table", Format::kTable}, {"box", Format::kBox},   {"line", Format::kLine},
             {"csv", Format::kCsv},     {"json", Format::kJson}, {"raw", Format::kReceived},
         };
         for (const auto& [name, format] : kModes) {
           if (words[0] == name) {
             shell.session_.setFormat(format);
             return kExitSuccess;
           }
         }
         return mistake(".mode: \"" + words[0] + "\" is none of table, box, line, csv, json, raw");
       }},
      {".headers", "on|off", 1, 1, "show the names of the columns above tables and CSV",
       [](Shell& shell, const Words& words) {
         if (words[0] != "on" && words[0] != "off") {
           return mistake(".headers: \"" + words[0] + "\" is neither on nor off");
         }
         shell.session_.setHeaders(words[0] == "on");
         return kExitSuccess;
       }},
      {".nullvalue", "TEXT", 1, 1, "show NULL as TEXT in tables and CSV",
       [](Shell& shell, const Words& words) {
         shell.session_.setNullText(words[0]);
         return kExitSuccess;
       }},
      {".output", "[FILE]", 0, 1, "write replies to FILE of this host, or again to the screen",
       [](Shell& shell, const Words& words) {
         shell.once_ = false;
         if (words.empty()) {
           shell.session_.setOutput(nullptr, "");
           return kExitSuccess;
         }
         // Mode "w" empties the file now, before any reply is written. When it cannot be opened,
         // setOutput() is not reached and replies go on where they went; this counts as a problem,
         // not as a mistake, even at the prompt.
         std::FILE* file = std::fopen(words[0].c_str(), "w");
         if (!file) {
           reportProblem(".output: cannot write " + words[0] + ": " + std::strerror(errno));
           return kExitProblem;
         }
         shell.session_.setOutput(file, words[0]);
         return kExitSuccess;
       }},
      {".once", "FILE", 1, 1, "write the reply of the next entry alone to FILE of this host",
       [](Shell& shell, const Words& words) {
         std::FILE* file = std::fopen(words[0].c_str(), "w");
         if (!file) {
           reportProblem(".once: cannot write " + words[0] + ": " + std::strerror(errno));
           return kExitProblem;
         }
         // The session takes the file over here, and the suffix is what .show prints as the
         // output's name. Setting once_ afterwards keeps run() from giving the output back as soon
         // as .once itself is done.
         shell.session_.setOutput(file, words[0] + " (for the next entry)");
         shell.once_ = true;
         return kExitSuccess;
       }},
      {".show", "", 0, 0, "show the settings, the endpoint and the database open",
       [](Shell& shell, const Words&) { return shell.showSettings(); }},
      {".timeout", "SECONDS", 1, 1, "wait this long for each reply; fractions allowed",
       [](Shell& shell, const Words& words) {
         const auto timeout = parseSeconds(words[0]);
         if (!timeout) {
           return mistake(".timeout: \"" + words[0] + "\" is not a positive number of seconds");
         }
         shell.session_.setTimeout(*timeout);
         return kExitSuccess;
       }},
      {".quit", "", 0, 0, "leave",
       [](Shell& shell, const Words&) {
         // Just raises a flag, which the loops test after each entry, so entries left on the same
         // line are not run. Inside a file being read it ends the outer loops as well, and with
         // them the whole shell.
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
      "A request of the protocol (init, Close, or a command and \"~\": eQuery~...) is sent as it "
      "is.\n"
      "Every request is committed at its end, so BEGIN ... COMMIT cannot span statements: make\n"
      "changes together with one statement, or a script on the service's host (.script).\n"
      "Ctrl-C clears the line, or stops waiting for a reply; Ctrl-D or .quit leaves.\n"
      "Words of a dot-command with spaces go in quotes: .batch \"INSERT INTO t VALUES(?, ?)\" "
      "t.csv\n\n";
  // Two passes: the first finds the widest usage, the second pads to it. ".batch SQL FILE
  // [--header]" is the widest at 26 characters, so with the two blanks between, the help texts
  // line up 28 characters in.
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
  // Goes to standard output itself, not to a file set by .output or .once.
  write(stdout, text);
  return kExitSuccess;
}

int Shell::showSettings() {
  // Looks before anything is gathered, since the look can change both the database and the
  // endpoint that answers. After a problem the settings are still printed, with the database as
  // last known, and the status tells of the failure.
  const int status = session_.lookAtDatabase() ? kExitSuccess : kExitProblem;
  const Display& display = session_.display();
  static constexpr std::pair<Format, std::string_view> kNames[] = {
      {Format::kTable, "table"}, {Format::kBox, "box"},   {Format::kLine, "line"},
      {Format::kCsv, "csv"},     {Format::kJson, "json"}, {Format::kReceived, "raw"},
  };
  std::string_view mode;
  for (const auto& [format, name] : kNames) {
    if (format == display.format) mode = name;
  }
  const std::optional<OpenDatabase>& database = session_.database();
  // Unless .nullvalue or the command line set a text, the value shown follows the format: "" for
  // CSV and "NULL" for the others.
  const std::string lines[][2] = {
      {"endpoint", endpointsShown(session_)},
      {"database", database ? database->label + ", " + database->file : "none open"},
      {"mode", std::string(mode)},
      {"headers", display.headers ? "on" : "off"},
      {"nullvalue",
       inQuotes(display.null_text.value_or(display.format == Format::kCsv ? "" : "NULL"))},
      {"timeout", std::to_string(session_.options().timeout.count()) + " ms"},
      {"output", session_.outputName()},
      {"comma-as", session_.commaStandIn().empty() ? "none" : inQuotes(session_.commaStandIn())},
  };
  std::string text;
  for (const auto& [name, value] : lines) {
    // Aligns the names to the right in ten columns: "mode" gets six blanks, "nullvalue" one. A
    // name longer than ten would wrap the unsigned subtraction around to a huge count.
    text.append(10 - name.size(), ' ').append(name).append(": ").append(show(value).text) += '\n';
  }
  write(stdout, text);
  return status;
}

int Shell::runDotCommand(std::string_view line) {
  std::variant<Words, std::string> split = splitWords(line);
  if (const auto* why = std::get_if<std::string>(&split)) {
    // The words are not available when the split fails, so the command's name is cut from the line
    // at its first blank; with no blank, the whole line is named.
    return mistake(std::string(line.substr(0, line.find(' '))) + ": " + *why);
  }
  Words& words = std::get<Words>(split);
  // Copied, because the erase below moves the other words down over it. After that words[0] is the
  // first argument, as the table's lambdas expect.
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
    return mistake(message);
  }
  // ".batch" alone has none of its two needed words and is answered with "usage: .batch SQL FILE
  // [--header]".
  if (words.size() < found->min_words || words.size() > found->max_words) {
    std::string usage = "usage: " + std::string(found->name);
    if (!found->arguments.empty()) usage.append(" ").append(found->arguments);
    return mistake(usage);
  }
  return found->run(*this, words);
}

// Runs one entry and ends a .once. The entry ".once f" starts with once_ false and leaves it true,
// so its file stays; the next entry starts with after_once true, and the output returns to the
// screen after it. If that entry is another .once, the flag is up again and the new file stays. A
// .read counts as one entry: the entries inside it see the flag down, so their replies share the
// file.
int Shell::run(const Entry& entry) {
  const bool after_once = once_;
  once_ = false;
  int status = kExitProblem;
  switch (entry.kind) {
    case Entry::Kind::kRequest:
      status = session_.sendOne(entry.text);
      break;
    case Entry::Kind::kDotCommand:
      status = runDotCommand(entry.text);
      break;
    case Entry::Kind::kSql:
      status = session_.statement(entry.text);
      break;
  }
  if (after_once && !once_) session_.setOutput(nullptr, "");
  return status;
}

// Gives the highest status of the entries run, but stops at a problem or a mistake, leaving the
// rest of the input unread. An error reply raises the status to 1 and the lines go on.
int Shell::runLines(std::FILE* in, LineGatherer& gatherer) {
  // getline(3), not a stream's: a line may hold NUL bytes, sent as they are.
  struct LineBuffer {
    // getline() allocates this and enlarges it as lines need, reusing it from line to line; the
    // destructor frees it on the early returns too.
    char* data = nullptr;
    std::size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
  } buffer;
  int status = kExitSuccess;
  ssize_t length;
  // quit_ is tested first, so no further line is waited for after .quit. A negative length means
  // the end of the input or a failure to read it.
  while (!quit_ && (length = ::getline(&buffer.data, &buffer.capacity, in)) >= 0) {
    std::string_view line(buffer.data, static_cast<std::size_t>(length));
    // Takes off one line ending of either kind: "init\r\n" and "init\n" both give "init", and a
    // last line without an ending stays as it is.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (const Entry& entry : gatherer.take(line)) {
      const int done = run(entry);
      if (done == kExitProblem || done == kMistake) return kExitProblem;
      status = std::max(status, done);
      if (quit_) break;
    }
  }
  // After .quit, SQL still being gathered is dropped rather than sent.
  if (quit_) return status;
  if (const std::optional<Entry> rest = gatherer.finish()) {
    const int done = run(*rest);
    // The mistake is turned into a problem first: the maximum of 0 and -1 would report success.
    status = done == kMistake ? kExitProblem : std::max(status, done);
  }
  return status;
}

// Uses the shell's own gatherer, the one prompt() also uses, where readFile() brings a fresh one.
int Shell::readLines(std::FILE* in) { return runLines(in, gatherer_); }

int Shell::readFile(const std::string& path) {
  // Counts the files open around this one: sixteen may be nested, and the seventeenth is refused.
  // The problem returned stops each outer file in turn, so the whole chain unwinds.
  if (reading_ >= kMostNestedReads) {
    reportProblem(".read: " + path + " is read " + std::to_string(kMostNestedReads) +
                  " files deep; do the files read each other?");
    return kExitProblem;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    reportProblem(".read: cannot read " + path + ": " + std::strerror(errno));
    return kExitProblem;
  }
  // A file of its own: SQL left open in it ends with it, and nothing typed runs into it.
  LineGatherer gatherer;
  ++reading_;
  const int status = runLines(file.get(), gatherer);
  --reading_;
  return status;
}

// Called before each line is read, because any entry may have changed the open database. With the
// label "app" the prompt is "velmora app> ", 10 + 3 = 13 columns, and the continuation is 8 blanks
// and the 5 of "...> ". The label's display width is used, not its bytes. Without a database the
// width is 9, so the subtraction stays positive.
void Shell::choosePrompts() {
  const std::optional<OpenDatabase>& database = session_.database();
  const Shown label = show(database ? database->label : "");
  prompt_ = database ? "velmora " + label.text + "> " : kPrompt;
  const std::size_t width = database ? 10 + label.width : std::strlen(kPrompt);
  // As wide as the prompt, so that the lines of a statement stay aligned.
  continuation_prompt_ = std::string(width - std::strlen(kContinuation), ' ') + kContinuation;
}

// Reads lines until .quit or the end of input, and gives the highest status of the entries,
// leaving mistakes out.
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
  // Set before the file is read, so that the limit holds for the loaded history as well.
  stifle_history(kHistoryLines);
  const std::string history = historyPath();
  if (!history.empty()) read_history(history.c_str());

  std::FILE* echo = rl_outstream ? rl_outstream : stdout;
  // A person sees where the shell is, and learns at once when another client moves it.
  session_.setLookBeforeStatements(true);
  session_.greet(echo);
  // The first line named the node that answers; each other one after it is told.
  session_.setTellFailover(true);
  int status = kExitSuccess;
  // The lines of the SQL being gathered, to be recalled as one entry.
  std::string typed;
  while (!quit_) {
    // Drops an interrupt left from the previous entry, which would otherwise pass for one typed at
    // the coming prompt.
    takeInterrupt();
    choosePrompts();
    // readline() returns null for Ctrl-C and Ctrl-D alike, and errno helps to tell them apart. An
    // EINTR left from an earlier call would make Ctrl-D look like an interrupt, and the shell
    // would not leave.
    errno = 0;
    std::unique_ptr<char, void (*)(void*)> line(
        readline(gatherer_.gathering() ? continuation_prompt_.c_str() : prompt_.c_str()),
        &std::free);
    if (!line) {
      if (takeInterrupt() || errno == EINTR) {
        // The gathered SQL and its typed copy are cleared together; otherwise the abandoned lines
        // would turn up in the next history entry.
        gatherer_.discard();
        typed.clear();
        write(echo, "^C\n");
        continue;
      }
      break;
    }
    const std::string_view text(line.get());
    // Taken before take(), which may finish the statement: the line that ends it must still join
    // the ones before.
    const bool was_gathering = gatherer_.gathering();
    const std::vector<Entry> entries = gatherer_.take(text);
    // "SELECT 1" opens a statement and is kept; "+ 1;" closes it and is added, giving one history
    // entry of two lines. A line that neither gathers nor yields an entry, such as one with
    // nothing to run, is not remembered.
    if (was_gathering || gatherer_.gathering()) {
      if (!typed.empty()) typed += '\n';
      typed += text;
    } else if (!entries.empty()) {
      typed = text;
    }
    // Waits for the statement to be complete, and saves before it is run, so the entry is on disk
    // even if the shell is ended while waiting for the reply.
    if (!gatherer_.gathering() && !typed.empty()) {
      add_history(typed.c_str());
      saveHistory(history);
      typed.clear();
    }
    for (const Entry& entry : entries) {
      // The next line can mend a mistyped one.
      if (const int done = run(entry); done != kMistake) status = std::max(status, done);
      if (quit_) break;
    }
  }
  if (!quit_) {
    // Ctrl-D leaves the cursor just after the prompt.
    write(echo, "\n");
    // At the end of input, SQL still being gathered is run as a last entry; leaving by .quit skips
    // this.
    if (const std::optional<Entry> rest = gatherer_.finish()) {
      if (const int done = run(*rest); done != kMistake) status = std::max(status, done);
    }
  }
  return status;
}

}  // namespace velmora::cli
