/*
 * Runs SQL, dot-commands and raw protocol requests that come from a prompt, a file or pipe, or the
 * command line. A LineGatherer turns lines into entries, and run hands each entry to the session
 * or to the dot-command table. Outside the prompt, entries first pass runRead, which holds back
 * one-row INSERTs in a Reading to send many at once, so these rows must go out before anything
 * else runs and again at the end of the input. The handlers steer the loops through shared members
 * such as quit_, bail_ and once_. Statuses are merged by taking the greater, with kMistake handled
 * apart.
 */
#include "cli/shell.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// Lets a handler pass an optional word on without looking at the count: for ".tables" alone,
// argument(words, 0) is nullopt, while for ".tables a%" it is "a%".
std::optional<std::string> argument(const Words& words, std::size_t i) {
  return i < words.size() ? std::optional<std::string>(words[i]) : std::nullopt;
}

// The home directory, or nothing where it is not known.
std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    // An empty HOME counts as unset, and the password database is asked instead. Its entry lies in
    // storage that a later getpwuid may overwrite, so the directory is returned as a string of its
    // own.
    const passwd* user = getpwuid(getuid());
    home = user ? user->pw_dir : nullptr;
  }
  return home ? home : "";
}

// ~/.velmora_history, or nothing where the home directory is not known.
std::string historyPath() {
  const std::string home = homeDirectory();
  if (home.empty()) return "";
  return home + "/" + std::string(kHistoryFile);
}

// The words that the sqlite3 shell takes for on and off, in any letter case.
std::optional<bool> onOrOff(std::string word) {
  // Only ASCII letters are lowered, independent of the locale. The word is taken by value, so the
  // caller still has its own spelling for the error message.
  for (char& c : word) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (word == "on" || word == "yes" || word == "true" || word == "1") return true;
  if (word == "off" || word == "no" || word == "false" || word == "0") return false;
  return std::nullopt;
}

// "10 s", "7.5 s", "0.25 s".
std::string secondsText(std::chrono::milliseconds timeout) {
  std::string text = std::to_string(timeout.count() / 1000);
  if (const auto part = timeout.count() % 1000; part != 0) {
    // Adding 1000 keeps the leading zeros of the fraction: 50 ms gives 1050, then "050", then
    // "05", so the text is "0.05 s". The loop that strips zeros ends before the string is empty,
    // because part is not 0 and so leaves at least one other digit.
    std::string fraction = std::to_string(1000 + part).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// What a BEGIN read from a file or a pipe does not do over this protocol.
constexpr std::string_view kTransactionNotSent =
    "BEGIN ... COMMIT is not sent: the service commits each request that succeeds, so the "
    "statements up to COMMIT are committed as they go, INSERTs into one table 500 rows a request, "
    "and one that fails leaves those before it in place";

// What was typed can hold secrets, so the file is for its owner alone from its first write on.
void saveHistory(const std::string& path) {
  if (path.empty()) return;
  // Opened only to create the file with its mode before write_history gets to the path, and closed
  // again at once. There is no O_TRUNC, so the history already there stays until it is written
  // anew. On failure nothing is written, and nothing is told.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  close(fd);
  write_history(path.c_str());
}

// Written by length, so a NUL byte in the text does not end it. The flush keeps the order right
// against output that takes another way, such as standard error or a command started by .shell.
void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A dot-command typed wrong: told, and at the prompt not counted in the exit status, since the
// next line can mend it; from a pipe or a file, a problem like any other.
constexpr int kMistake = -1;
// .read of files that .read each other stops here rather than at the end of the stack.
constexpr int kMostNestedReads = 16;

// Quotes for display only: a quote inside the text is not escaped, so the result is not meant to
// be parsed again.
std::string inQuotes(std::string_view text) {
  std::string out(1, '"');
  return out.append(text) += '"';
}

// Reports and returns kMistake in one step, so that a handler can end with "return mistake(...)"
// and stops can tell a mistyped command from one that failed.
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
  // The last element is known by its address and not by its text, so an endpoint listed twice does
  // not close the parenthesis early. With a answering out of a and b, the result is "a (of a, b)".
  for (const std::string& endpoint : all)
    text.append(endpoint).append(&endpoint == &all.back() ? ")" : ", ");
  return text;
}

}  // namespace

// One row of the command table. run is a plain function pointer, so its lambdas can capture
// nothing and get the Shell passed in. runDotCommand checks min_words and max_words before it
// calls run, which is why handlers index the words they need without a check. Those bounds must be
// changed together with the handler.
struct Shell::DotCommand {
  std::string_view name;
  std::string_view arguments;  // for a person: "NAME", "[TABLE]"
  std::size_t min_words;       // the arguments it needs, and the most it takes
  std::size_t max_words;
  std::string_view help;
  int (*run)(Shell& shell, const Words& arguments);
};

// Built once, at the first call, and shared from then on. The order of the rows is the order in
// which .help prints them. Names are matched exactly, with their dot, and a second name for a
// command, such as .open for .connect, is a row of its own.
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
      {".import", "FILE TABLE", 2, 7,
       "put the records of the CSV file FILE of this host into TABLE, made from the first "
       "record's names when it does not exist; --csv, --skip N, --strict before FILE",
       [](Shell& shell, const Words& words) { return shell.import(words); }},
      {".batch", "SQL FILE", 2, 5,
       "run SQL once for each record of the CSV file FILE of this host; --header, --comma-as "
       "TEXT after FILE",
       [](Shell& shell, const Words& words) { return shell.batch(words); }},
      {".backup", "DEST", 1, 1, "copy the database to DEST.db on the service's host, and check it",
       [](Shell& shell, const Words& words) { return shell.session_.backup(words[0]); }},
      {".mode", "[MODE] [TABLE]", 0, 2,
       "print rows as grid (ours, box borders), or as the sqlite3 shell's box, column, csv, html, "
       "insert (INSERTs into TABLE), json, line, list, markdown, quote, table or tabs; raw: each "
       "reply as received",
       [](Shell& shell, const Words& words) { return shell.mode(words); }},
      {".headers", "on|off", 1, 1, "show the names of the columns above the rows",
       [](Shell& shell, const Words& words) {
         return shell.setting(".headers", words[0], [&](Display& display, bool on) {
           display.headers = on;
           // Set for off as well as for on: it tells that the command was given, not which way.
           display.headers_set = true;
         });
       }},
      {".nullvalue", "TEXT", 1, 1, "show NULL as TEXT",
       [](Shell& shell, const Words& words) {
         // Sets the optional even for an empty TEXT, which differs from never having set it: only
         // while it is unset does .show report "NULL" for the grid.
         shell.session_.display().null_text = words[0];
         return kExitSuccess;
       }},
      {".separator", "COL [ROW]", 1, 2,
       "write COL between the values of list, csv, quote and tabs, and ROW after each row",
       [](Shell& shell, const Words& words) {
         Display& display = shell.session_.display();
         display.column_separator = words[0];
         // With COL alone, the row separator stays as it was.
         if (words.size() == 2) display.row_separator = words[1];
         return kExitSuccess;
       }},
      {".width", "[N ...]", 0, SIZE_MAX,
       "set the widths of the columns of column, table, box and markdown; a negative one aligns "
       "right, 0 fits the values",
       [](Shell& shell, const Words& words) { return shell.widths(words); }},
      {".comma-as", "TEXT|off", 1, 1,
       "send each \",\" of the values as TEXT, for the SQL to put back with replace(?, TEXT, ',')",
       [](Shell& shell, const Words& words) {
         if (words[0] == "off") {
           shell.session_.setCommaStandIn("");
           return kExitSuccess;
         }
         const std::optional<std::string> stand_in = parseCommaStandIn(words[0]);
         if (!stand_in) {
           return mistake(".comma-as: \"" + words[0] +
                          "\" must be a text without \",\", \"~\" or \"/^/\", or char(N)");
         }
         shell.session_.setCommaStandIn(*stand_in);
         return kExitSuccess;
       }},
      {".output", "[FILE]", 0, 1, "write replies to FILE of this host, or again to the screen",
       [](Shell& shell, const Words& words) {
         shell.once_ = false;
         if (words.empty()) {
           shell.session_.setOutput(nullptr, "");
           return kExitSuccess;
         }
         // Opening with "w" empties the file at once, even if no reply follows. The session's
         // output is changed only after the open has succeeded. The stream is handed to the
         // session and not closed here.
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
         shell.session_.setOutput(file, words[0] + " (for the next entry)");
         // Set while run is carrying out .once itself. That call has already read the old value,
         // so the file stays in place until the entry after this one has run.
         shell.once_ = true;
         return kExitSuccess;
       }},
      {".print", "[TEXT ...]", 0, SIZE_MAX, "write the TEXTs, separated by spaces",
       [](Shell& shell, const Words& words) {
         std::string line;
         // ".print a b" writes "a b" and a line end; without words it writes an empty line.
         for (const std::string& word : words) line.append(line.empty() ? "" : " ").append(word);
         return shell.session_.printPlain(line + "\n");
       }},
      {".echo", "on|off", 1, 1, "write each command or statement before it runs",
       [](Shell& shell, const Words& words) {
         return shell.setting(".echo", words[0], [&](Display&, bool on) { shell.echo_ = on; });
       }},
      {".changes", "on|off", 1, 1, "after each statement, the rows it and the connection changed",
       [](Shell& shell, const Words& words) {
         return shell.setting(".changes", words[0],
                              [](Display& display, bool on) { display.changes = on; });
       }},
      {".timer", "on|off", 1, 1, "after each statement, how long its request took, there and back",
       [](Shell& shell, const Words& words) {
         return shell.setting(".timer", words[0],
                              [](Display& display, bool on) { display.timer = on; });
       }},
      {".eqp", "on|off", 1, 1, "before each statement's rows, its query plan as a tree",
       [](Shell& shell, const Words& words) {
         return shell.setting(".eqp", words[0],
                              [](Display& display, bool on) { display.eqp = on; });
       }},
      {".bail", "on|off", 1, 1, "stop at the first error",
       [](Shell& shell, const Words& words) {
         return shell.setting(".bail", words[0], [&](Display&, bool on) { shell.bail_ = on; });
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
      {".cd", "DIRECTORY", 1, 1, "change the working directory of this host's files",
       [](Shell&, const Words& words) {
         // Changes the directory of the whole process, so relative paths given later to .read,
         // .import, .batch, .output and .once start from it, as do commands run by .shell.
         if (chdir(words[0].c_str()) != 0) {
           reportProblem(".cd: cannot change to the directory " + words[0] + ": " +
                         std::strerror(errno));
           return kExitProblem;
         }
         return kExitSuccess;
       }},
      {".shell", "COMMAND [ARG ...]", 1, SIZE_MAX, "run COMMAND on this host",
       [](Shell& shell, const Words& words) { return shell.system(words); }},
      {".system", "COMMAND [ARG ...]", 1, SIZE_MAX, "the same as .shell",
       [](Shell& shell, const Words& words) { return shell.system(words); }},
      {".quit", "", 0, 0, "leave",
       [](Shell& shell, const Words&) {
         // Only sets the flag. The loops look at it after the entry is done and then take no
         // further entry or line.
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

// Goes over the table twice: first for the widest usage, then to print each one padded to it. The
// widest now is ".system COMMAND [ARG ...]" with 7 + 1 + 17 = 25 characters, so the help texts
// start after 27. The text goes to standard output itself, even while .output sends replies to a
// file.
int Shell::help(const Words&) {
  std::string text =
      "SQL ends with \";\" and may take several lines; it is sent as eQuery~SQL~all~.\n"
      "A request of the protocol (init, Close, or a command and \"~\": eQuery~...) is sent as it "
      "is.\n"
      "Every request is committed at its end, so BEGIN ... COMMIT cannot span statements: make\n"
      "changes together with one statement, or a script on the service's host (.script).\n"
      "Ctrl-C clears the line, or stops the request waited for; Ctrl-D or .quit leaves.\n"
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

// The shared part of the on/off commands: set is called only once the word is understood, so a
// mistyped word leaves the setting as it was. Settings of the shell itself, such as .echo, ignore
// the Display and reach their member through the lambda's capture.
int Shell::setting(std::string_view name, const std::string& word,
                   const std::function<void(Display&, bool)>& set) {
  const std::optional<bool> on = onOrOff(word);
  if (!on) return mistake(std::string(name) + ": \"" + word + "\" is neither on nor off");
  set(session_.display(), *on);
  return kExitSuccess;
}

int Shell::mode(const Words& words) {
  Display& display = session_.display();
  if (words.empty()) {
    return session_.printPlain("current output mode: " + std::string(modeName(display)) + "\n");
  }
  // setMode returns false for a name it does not know; the message then lists the names from
  // kModeNames, so a mode added there shows up in it without a change here.
  if (!setMode(display, words[0])) {
    std::string names;
    for (const ModeName& named : kModeNames)
      names.append(names.empty() ? "" : ", ").append(named.name);
    return mistake(".mode: \"" + words[0] + "\" is none of " + names);
  }
  if (words.size() == 2) {
    if (display.format != Format::kMode || display.mode != Mode::kInsert) {
      return mistake(".mode: only insert takes a TABLE");
    }
    display.insert_table = words[1];
  } else if (display.format == Format::kMode && display.mode == Mode::kInsert) {
    // ".mode insert" without a TABLE goes back to the name "table", so a name given earlier does
    // not linger.
    display.insert_table = "table";
  }
  return kExitSuccess;
}

// Replaces the whole list, and only after each word has passed, so a mistake in the third width
// leaves the old widths untouched. Without words the list becomes empty.
int Shell::widths(const Words& words) {
  std::vector<int> widths;
  for (const std::string& word : words) {
    int width = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), width);
    // The end must be reached too, as from_chars stops quietly at the first character it cannot
    // use: "12x" would otherwise count as 12. A leading plus sign is refused by from_chars itself.
    // Both limits belong to the range, so -10000 passes and 10001 does not.
    if (error != std::errc() || end != word.data() + word.size() || width < -10000 ||
        width > 10000) {
      return mistake(".width: \"" + word + "\" is not a whole number of columns");
    }
    widths.push_back(width);
  }
  session_.display().widths = std::move(widths);
  return kExitSuccess;
}

int Shell::system(const Words& words) {
  // As the sqlite3 shell joins them: a word with a space in double quotes.
  std::string command;
  for (const std::string& word : words) {
    if (!command.empty()) command += ' ';
    // Words without a space go in bare, so the shell still expands a * in them; .shell ls "a b"
    // becomes ls "a b" again.
    command += word.find(' ') == std::string::npos ? word : "\"" + word + "\"";
  }
  // What this process still holds in its buffer has to come out before the command's own output.
  std::fflush(stdout);
  const int status = std::system(command.c_str());
  if (status == -1) {
    reportProblem(words[0] + ": cannot run a shell: " + std::strerror(errno));
    return kExitProblem;
  }
  // A command that fails is told but still returns kExitSuccess, so it neither ends a file being
  // read nor sets off .bail. ".shell false" reports exit status 1 and reading goes on. Only
  // failing to start a shell is a problem of this one.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    reportProblem(words[0] + " ended with exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    reportProblem(words[0] + " was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return kExitSuccess;
}

// Sorts the words into options and names, and wants exactly two names, FILE and then TABLE. For
// "--skip 1 a.csv t" the skip is 1 and the names are a.csv and t. Nothing reaches the session
// before all words are understood.
int Shell::import(const Words& words) {
  Session::Import file;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--csv") {
      file.csv = true;
    } else if (words[i] == "--strict") {
      file.strict = true;
    } else if (words[i] == "--skip" && i + 1 < words.size()) {
      const std::string& count = words[++i];
      const auto [end, error] =
          std::from_chars(count.data(), count.data() + count.size(), file.skip);
      // The whole word must be a number that fits: "3x" leaves characters over, and one too large
      // for the field gives an error.
      if (error != std::errc() || end != count.data() + count.size()) {
        return mistake(".import: --skip takes a number of records, not \"" + count + "\"");
      }
    } else if (words[i].starts_with("-") && words[i].size() > 1) {
      return mistake(".import: \"" + words[i] + "\" is none of --csv, --skip N, --strict");
    } else {
      names.push_back(words[i]);
    }
  }
  if (names.size() != 2) return mistake("usage: .import [--csv] [--skip N] [--strict] FILE TABLE");
  file.path = names[0];
  file.table = names[1];
  return session_.import(file);
}

int Shell::batch(const Words& words) {
  bool header = false;
  std::string comma_as;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The first two words are SQL and FILE whatever they look like, so options are looked for only
    // from the third on.
    if (i >= 2 && words[i] == "--header") {
      header = true;
    } else if (i >= 2 && words[i] == "--comma-as" && i + 1 < words.size()) {
      comma_as = words[++i];
    } else {
      rest.push_back(words[i]);
    }
  }
  if (rest.size() != 2) {
    return mistake(rest.size() > 2
                       ? ".batch: \"" + rest[2] + "\" is neither --header nor --comma-as"
                       : "usage: .batch SQL FILE [--header] [--comma-as TEXT]");
  }
  // Standard input is where the commands come from.
  if (rest[1] == "-") return mistake(".batch reads a file, not standard input");
  if (comma_as.empty()) return session_.batchFromCsv(rest[0], rest[1], header);
  const std::optional<std::string> stand_in = parseCommaStandIn(comma_as);
  if (!stand_in) {
    return mistake(".batch: --comma-as \"" + comma_as +
                   "\" must be a text without \",\", \"~\" or \"/^/\", or char(N)");
  }
  // For this batch alone, as the option is given to it.
  const std::string before = session_.commaStandIn();
  session_.setCommaStandIn(*stand_in);
  const int status = session_.batchFromCsv(rest[0], rest[1], header);
  session_.setCommaStandIn(before);
  return status;
}

int Shell::showSettings() {
  // Asked first, so that the database shown is the current one. If that fails, the settings are
  // still printed, and the failure shows in the status returned.
  const int status = session_.lookAtDatabase() ? kExitSuccess : kExitProblem;
  const Display& display = session_.display();
  const std::optional<OpenDatabase>& database = session_.database();
  const auto on = [](bool value) { return std::string(value ? "on" : "off"); };
  std::string widths;
  for (const int width : display.widths)
    widths.append(widths.empty() ? "" : " ").append(std::to_string(width));
  const std::string null_text =
      display.null_text.value_or(display.format == Format::kGrid ? "NULL" : "");
  const std::string lines[][2] = {
      {"endpoint", endpointsShown(session_)},
      {"database", database ? database->label + ", " + database->file : "none open"},
      {"mode", std::string(modeName(display))},
      {"headers", on(display.headers)},
      {"nullvalue", inQuotes(null_text)},
      {"colseparator", inQuotes(display.column_separator)},
      {"rowseparator", inQuotes(display.row_separator)},
      {"width", widths},
      {"echo", on(echo_)},
      {"eqp", on(display.eqp)},
      {"timer", on(display.timer)},
      {"changes", on(display.changes)},
      {"bail", on(bail_)},
      {"timeout", secondsText(session_.options().timeout)},
      {"output", session_.outputName()},
      {"comma-as", session_.commaStandIn().empty() ? "off" : inQuotes(session_.commaStandIn())},
  };
  std::string text;
  for (const auto& [name, value] : lines) {
    // Names are aligned right to 12 columns, the length of "colseparator" and "rowseparator";
    // "mode" gets 8 spaces. A longer name would make the unsigned subtraction wrap around, so the
    // 12 has to grow with it.
    text.append(12 - name.size(), ' ').append(name).append(": ").append(show(value).text) += '\n';
  }
  write(stdout, text);
  return status;
}

// Splits the line, finds the command by its exact name, checks the count of its words and runs it.
// Anything wrong up to that point is a mistake and changes nothing; after it, the status is the
// handler's own.
int Shell::runDotCommand(std::string_view line) {
  std::variant<Words, std::string> split = splitWords(line);
  if (const auto* why = std::get_if<std::string>(&split)) {
    return mistake(std::string(line.substr(0, line.find(' '))) + ": " + *why);
  }
  Words& words = std::get<Words>(split);
  // Copied before the erase, which moves the remaining words down so that handlers find their
  // first argument at index 0.
  const std::string name = words.front();
  words.erase(words.begin());
  const auto& commands = dotCommands();
  const auto found = std::find_if(commands.begin(), commands.end(),
                                  [&](const DotCommand& command) { return command.name == name; });
  if (found == commands.end()) {
    std::vector<std::string_view> names;
    for (const DotCommand& command : commands) names.push_back(command.name);
    std::string message = "unknown command '" + name + "'";
    // A near miss gets a suggestion from the table's names; anything further off is pointed to
    // .help.
    if (const auto closest = closestWord(name, names)) {
      message += "; did you mean '" + std::string(*closest) + "'?";
    } else {
      message += "; .help lists the commands";
    }
    return mistake(message);
  }
  if (words.size() < found->min_words || words.size() > found->max_words) {
    std::string usage = "usage: " + std::string(found->name);
    if (!found->arguments.empty()) usage.append(" ").append(found->arguments);
    return mistake(usage);
  }
  return found->run(*this, words);
}

// Runs one entry at once, and is where .once ends. The flag is read and cleared before the entry
// runs, so that the entry itself can set it again.
int Shell::run(const Entry& entry) {
  const bool after_once = once_;
  once_ = false;
  if (echo_) session_.printPlain(entry.text + "\n");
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
  // After ".once f", the next entry writes to f and the output then goes back to the screen. If
  // that next entry is another .once, once_ is true again and its new file must stay, so nothing
  // is reset.
  if (after_once && !once_) session_.setOutput(nullptr, "");
  return status;
}

// Decides whether reading ends after this status. A problem ends it, a mistake does so except at
// the prompt, and an error reply from the service does so only with .bail on.
bool Shell::stops(int status) const {
  return status == kExitProblem || (status == kMistake && !at_prompt_) ||
         (bail_ && status == kExitErrorReply);
}

// Runs an entry that did not come from the prompt, or holds it back if it is a one-row INSERT.
// Each other way through sends the held rows first, so that a SELECT after INSERTs sees them. The
// status returned for a held INSERT is that of earlier rows; its own comes with a later call or
// with the last sendInserts.
int Shell::runRead(const Entry& entry, Reading& reading) {
  if (entry.kind != Entry::Kind::kSql) return runAfter(sendInserts(reading), entry);
  // Most of a dump: an INSERT of one row, which is no statement of transaction control, and
  // needs preparing nowhere to be told so.
  const std::optional<InsertRow> insert = literalInsert(entry.text);
  const TransactionControl control =
      insert ? TransactionControl::kNone : session_.transactionOf(entry.text);
  if (control == TransactionControl::kBegin) {
    const int sent = sendInserts(reading);
    // Told once for each BEGIN up to its COMMIT; a second BEGIN in between is dropped without a
    // word.
    if (!reading.in_transaction) reportProblem(kTransactionNotSent);
    reading.in_transaction = true;
    return sent;
  }
  // Only a COMMIT whose BEGIN was dropped here is dropped too. One without such a BEGIN goes to
  // the service, which answers it as it would any statement.
  if (control == TransactionControl::kCommit && reading.in_transaction) {
    reading.in_transaction = false;
    return sendInserts(reading);
  }
  // Each statement apart where something is shown of each.
  const Display& display = session_.display();
  const bool gathers = !echo_ && !display.eqp && !display.timer && !display.changes;
  if (insert && gathers) {
    int sent = kExitSuccess;
    // A row that cannot join the held ones sends them off and starts the next group. With two rows
    // for table a and then one for b, the two go out as one statement and b's row waits.
    if (!reading.inserts.takes(*insert)) sent = sendInserts(reading);
    // If sending the earlier rows ended the reading, this row is not kept, as it comes after the
    // point of the stop.
    if (!stops(sent)) reading.inserts.add(*insert);
    return sent;
  }
  return runAfter(sendInserts(reading), entry);
}

// Runs the entry only if the rows sent before it do not end the reading, and returns the worse of
// both statuses. kMistake is passed on by itself: being -1, it would vanish in std::max and stops
// would not see it.
int Shell::runAfter(int sent, const Entry& entry) {
  if (stops(sent)) return sent;
  const int done = run(entry);
  return done == kMistake ? done : std::max(sent, done);
}

// Sends the held rows as one statement, and does nothing when there are none, so callers need not
// ask first. It goes to the session directly and not through run, and therefore has to handle
// .once itself: the whole group counts as the one next entry.
int Shell::sendInserts(Reading& reading) {
  if (reading.inserts.empty()) return kExitSuccess;
  const std::vector<std::string> statements = reading.inserts.statements();
  const std::string merged = reading.inserts.merged();
  // Emptied before sending, after both forms have been copied out, so that no row can be sent
  // again by a later call, whatever happens to this one.
  reading.inserts.clear();
  const bool once = once_;
  once_ = false;
  int status = statements.size() == 1 ? session_.statement(statements.front())
                                      : session_.statement(merged, false);
  // The statement failed whole, as SQLite undoes a failing INSERT: sent one at a time, the rows
  // before the failing one go in, and each failure is told as it would have been.
  if (statements.size() > 1 && status == kExitErrorReply) {
    status = kExitSuccess;
    for (const std::string& statement : statements) {
      status = std::max(status, session_.statement(statement));
      if (stops(status)) break;
    }
  }
  if (once) session_.setOutput(nullptr, "");
  return status;
}

// Catches a command typed without its dot, which would otherwise be gathered as the start of a
// statement. For "tables a%;" it asks whether '.tables a%' was meant and returns true, so the
// caller must not run the line. Callers ask only when no SQL is open, since such a word can well
// begin a further line of a statement. A new command named like an SQL keyword would block
// statements that start with it.
bool Shell::isDotCommandWithoutDot(std::string_view line) const {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  const std::size_t end = line.find_first_of(" \t;", start);
  std::string word(line.substr(start, end == std::string_view::npos ? end : end - start));
  for (char& c : word) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  // These three are not refused here but passed on to the gatherer.
  if (word == "help" || word == "exit" || word == "quit") return false;
  for (const DotCommand& command : dotCommands()) {
    if (command.name.substr(1) != word) continue;
    std::string typed(line.substr(start));
    while (!typed.empty() && (typed.back() == ';' || typed.back() == ' ')) typed.pop_back();
    reportProblem("'" + word + "' is no SQL; did you mean '." + typed + "'?");
    return true;
  }
  return false;
}

// Reads to the end of the stream, to .quit, or to the first status that stops. The caller chooses
// the gatherer, and with it whether SQL left open can be continued. kMistake never leaves this
// method: it becomes kExitProblem, so a prompt that ran .read counts it.
int Shell::runLines(std::FILE* in, LineGatherer& gatherer) {
  // getline(3), not a stream's: a line may hold NUL bytes, sent as they are.
  struct LineBuffer {
    // getline allocates and enlarges this buffer and uses it again for each line. The destructor
    // frees it on each way out, the early returns included.
    char* data = nullptr;
    std::size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
  } buffer;
  // Its own for each call, so rows of a file run by .read do not mix with those of the file that
  // names it.
  Reading reading;
  int status = kExitSuccess;
  ssize_t length;
  // quit_ is looked at first, so that no further line is taken from the input after .quit.
  while (!quit_ && (length = ::getline(&buffer.data, &buffer.capacity, in)) >= 0) {
    std::string_view line(buffer.data, static_cast<std::size_t>(length));
    // The line end goes first and then a carriage return before it, so files with either kind of
    // line end read the same.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!gatherer.gathering() && isDotCommandWithoutDot(line)) {
      // Rows from earlier lines came before the mistyped one and are still sent.
      sendInserts(reading);
      return kExitProblem;
    }
    for (const Entry& entry : gatherer.take(line)) {
      const int done = runRead(entry, reading);
      if (stops(done)) {
        // No rows wait at this point, as runRead sends them before anything that can stop. With
        // .bail on, quit_ also ends the files and the prompt further out; without it, only the
        // status is passed outwards.
        if (bail_) quit_ = true;
        return done == kMistake ? kExitProblem : done;
      }
      status = std::max(status, done);
      if (quit_) break;
    }
  }
  if (!quit_) {
    // Whatever the gatherer still holds when the input ends is run as well, but not after .quit.
    for (const Entry& rest : gatherer.finish()) {
      const int done = runRead(rest, reading);
      if (stops(done))
        return std::max(done == kMistake ? kExitProblem : done, sendInserts(reading));
      status = std::max(status, done);
    }
  }
  return std::max(status, sendInserts(reading));
}

// Uses the shell's own gatherer, the same one that prompt uses.
int Shell::readLines(std::FILE* in) { return runLines(in, gatherer_); }

int Shell::readFile(const std::string& path) {
  // reading_ counts the files now open, so 16 can be nested and the next one is refused before it
  // is opened.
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
  const bool at_prompt = at_prompt_;
  // Inside a file a mistyped command must end the reading, even if .read was typed at the prompt.
  // The flag and the count are put back afterwards, so that the prompt is forgiving again.
  at_prompt_ = false;
  ++reading_;
  const int status = runLines(file.get(), gatherer);
  --reading_;
  at_prompt_ = at_prompt;
  return status;
}

int Shell::runArguments(const std::vector<std::string>& texts) {
  // As in the sqlite3 shell: neither written by .echo, nor run on past an error.
  const bool echo = echo_;
  const bool bail = bail_;
  echo_ = false;
  bail_ = true;
  const int status = runArgumentTexts(texts);
  echo_ = echo;
  bail_ = bail;
  return status;
}

int Shell::runArgumentTexts(const std::vector<std::string>& texts) {
  // Outside the loop, unlike the gatherer: INSERTs given as separate arguments can still go out
  // together.
  Reading reading;
  int status = kExitSuccess;
  for (const std::string& text : texts) {
    // Each argument a whole: SQL left open in one does not run into the next.
    LineGatherer gatherer;
    std::vector<Entry> entries = gatherer.take(text);
    for (Entry& rest : gatherer.finish()) entries.push_back(std::move(rest));
    for (const Entry& entry : entries) {
      const int done = runRead(entry, reading);
      if (stops(done)) {
        sendInserts(reading);
        return done == kMistake ? kExitProblem : done;
      }
      status = std::max(status, done);
      // After .quit, the remaining entries and arguments are skipped.
      if (quit_) return std::max(status, sendInserts(reading));
    }
  }
  return std::max(status, sendInserts(reading));
}

// An empty path means the file in the home directory, which may be missing without harm. A path
// that was named must be readable, or it is a problem. The notice goes to standard error, so that
// standard output holds replies only.
int Shell::readStartupFile(const std::string& path, bool tell) {
  std::string file = path;
  if (file.empty()) {
    const std::string home = homeDirectory();
    if (home.empty()) return kExitSuccess;
    file = home + "/" + std::string(kStartupFile);
    // Where there is none, there is nothing to read.
    if (access(file.c_str(), F_OK) != 0) return kExitSuccess;
  }
  if (access(file.c_str(), R_OK) != 0) {
    reportProblem("the start-up file " + file + " cannot be read: " + std::strerror(errno));
    return kExitProblem;
  }
  if (tell) write(stderr, "-- Loading resources from " + file + "\n");
  return readFile(file);
}

// Called before each line is read, since a command or another client may have changed the database
// in between.
void Shell::choosePrompts() {
  const std::optional<OpenDatabase>& database = session_.database();
  const Shown label = show(database ? database->label : "");
  prompt_ = database ? "velmora " + label.text + "> " : kPrompt;
  // "velmora " and "> " make 10 columns, plus those of the label: for "app" that is 13, so the
  // further lines get 8 spaces before the 5 characters of "...> ". With no database the width is
  // 9, which leaves 4 spaces. The label's width is used and not its length in bytes, as the two
  // can differ.
  const std::size_t width = database ? 10 + label.width : std::strlen(kPrompt);
  // As wide as the prompt, so that the lines of a statement stay aligned.
  continuation_prompt_ = std::string(width - std::strlen(kContinuation), ' ') + kContinuation;
}

// Sets up line editing and then loops: read a line, gather it, record it in the history, run what
// is complete. Entries go straight to run and not through runRead, so each INSERT is sent as soon
// as it is typed, and BEGIN goes to the session. The status returned is the greatest of all
// entries, mistakes left out.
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

  // Messages of the prompt go where the prompt itself goes; a stream that is not set stands for
  // standard output.
  std::FILE* echo = rl_outstream ? rl_outstream : stdout;
  // A person sees where the shell is, and learns at once when another client moves it.
  session_.setLookBeforeStatements(true);
  session_.greet(echo);
  // The first line named the node that answers; each other one after it is told.
  session_.setTellFailover(true);
  at_prompt_ = true;
  int status = kExitSuccess;
  // The lines of the SQL being gathered, to be recalled as one entry.
  std::string typed;
  while (!quit_) {
    // Drops an interrupt left over from the last entry, which would otherwise be taken for one of
    // the line about to be read.
    takeInterrupt();
    choosePrompts();
    // Cleared because errno is examined below, where an old EINTR would make Ctrl-D look like an
    // interrupt.
    errno = 0;
    std::unique_ptr<char, void (*)(void*)> line(
        readline(gatherer_.gathering() ? continuation_prompt_.c_str() : prompt_.c_str()),
        &std::free);
    if (!line) {
      // readline returns null both for an interrupt and at the end of the input. An interrupt
      // throws away the statement begun so far, together with its text for the history, and asks
      // anew; the end of the input leaves the loop.
      if (takeInterrupt() || errno == EINTR) {
        gatherer_.discard();
        typed.clear();
        write(echo, "^C\n");
        continue;
      }
      break;
    }
    const std::string_view text(line.get());
    // Taken before the line is gathered, because the line that completes a statement leaves the
    // gatherer idle again and would look like a single one.
    const bool was_gathering = gatherer_.gathering();
    const std::vector<Entry> entries = !was_gathering && isDotCommandWithoutDot(text)
                                           ? std::vector<Entry>()
                                           : gatherer_.take(text);
    // "SELECT 1" followed by ", 2;" is kept as one text with a line break between and recorded
    // when the second line completes it. A line that gives no entry and opens nothing, such as an
    // empty one, is not recorded.
    if (was_gathering || gatherer_.gathering()) {
      if (!typed.empty()) typed += '\n';
      typed += text;
    } else if (!entries.empty()) {
      typed = text;
    }
    if (!gatherer_.gathering() && !typed.empty()) {
      add_history(typed.c_str());
      // Saved before the entry runs, so that it is in the file even if the shell does not survive
      // the run.
      saveHistory(history);
      typed.clear();
    }
    for (const Entry& entry : entries) {
      // The next line can mend a mistyped one.
      const int done = run(entry);
      if (done != kMistake) status = std::max(status, done);
      // No problem ends the prompt, but with .bail.
      if (bail_ && (done == kExitErrorReply || done == kExitProblem)) quit_ = true;
      if (quit_) break;
    }
  }
  if (!quit_) {
    // Ctrl-D leaves the cursor just after the prompt.
    write(echo, "\n");
    // A statement still open at Ctrl-D is run as it stands, while after .quit it is dropped.
    for (const Entry& rest : gatherer_.finish()) {
      if (const int done = run(rest); done != kMistake) status = std::max(status, done);
    }
  }
  return status;
}

}  // namespace velmora::cli
