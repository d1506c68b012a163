// velmora-cli: a velmora service's requests from the command line, a pipe or a prompt, and its
// replies as received, as tables or as CSV.
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/input.h"
#include "cli/keys_options.h"
#include "cli/render.h"
#include "cli/session.h"
#include "cli/shell.h"
#include "client/endpoint.h"
#include "velmora/client.h"

namespace velmora::cli {
namespace {

using client::Fetch;
using client::Values;

// CLI11 takes an empty string from a validator as approval and anything else as the reason for
// refusing the value.
std::string checked(bool valid, std::string_view why) { return valid ? "" : std::string(why); }

// `text` in lines of at most `width` columns, broken at spaces, each after `indent` spaces but
// the first; a line break in `text` is kept.
std::string wrap(std::string_view text, std::size_t indent, std::size_t width) {
  // At a width of 80 and an indent of 24 this leaves 56 columns. At 44 or less it stays at 20, so
  // a very narrow terminal gets lines that are too long, and the unsigned subtraction cannot wrap.
  const std::size_t room = width > indent + 20 ? width - indent : 20;
  std::string out;
  std::size_t used = 0;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(" \n");
    const std::string_view word = text.substr(0, end);
    // The 1 is the space before the word. A word longer than the room is never split: it gets a
    // line of its own, since the test is skipped while the line is empty.
    if (used > 0 && used + 1 + word.size() > room) {
      out.append("\n").append(indent, ' ');
      used = 0;
    } else if (used > 0) {
      out += ' ';
      ++used;
    }
    out.append(word);
    used += word.size();
    if (end == std::string_view::npos) break;
    // The words after a kept line break start a fresh line at the indent, so the count of used
    // columns starts again too.
    if (text[end] == '\n') {
      out.append("\n").append(indent, ' ');
      used = 0;
    }
    text.remove_prefix(end + 1);
  }
  return out;
}

// CLI11's help with each description wrapped in its own column, rather than left for the
// terminal to break wherever a line ends, and an option's value shown by its name alone: the
// defaults are told in the descriptions.
class Help : public CLI::Formatter {
 public:
  Help() {
    column_width(kColumn);
    winsize size{};
    // Only a terminal that tells its width changes the default of 80, so help sent into a pipe or
    // a file is laid out the same everywhere. The cap of 100 keeps lines readable in a very wide
    // window.
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      width_ = std::min<std::size_t>(size.ws_col, 100);
    }
  }
  std::string make_option(const CLI::Option* option, bool positional) const override {
    return line(make_option_name(option, positional) + make_option_opts(option),
                make_option_desc(option));
  }
  std::string make_option_opts(const CLI::Option* option) const override {
    // A type size of 0 marks a flag, which takes no value to show. A positional is already shown
    // by its name, and gets " ..." only when it takes any number of words, as VALUE and REQUEST
    // do.
    if (option->get_type_size() == 0 || option->get_positional()) {
      return option->get_expected_max() == CLI::detail::expected_max_vector_size ? " ..." : "";
    }
    return " " + option->get_type_name();
  }
  std::string make_subcommand(const CLI::App* command) const override {
    return line(command->get_display_name(), command->get_description());
  }

 private:
  static constexpr std::size_t kColumn = 24;
  std::string line(const std::string& left, const std::string& description) const {
    std::string out = "  " + left;
    // At least two spaces must part the columns. "  --timeout SECONDS" is 19 characters and is
    // padded to 24, while "  --endpoint ENDPOINT[,...]" is 27, so its description starts on the
    // next line.
    if (out.size() + 2 > kColumn) {
      out.append("\n").append(kColumn, ' ');
    } else {
      out.append(kColumn - out.size(), ' ');
    }
    return out + wrap(description, kColumn, width_) + "\n";
  }
  std::size_t width_ = 80;
};

// The commands and the bare requests, to which a word where a command belongs may be close.
std::vector<std::string_view> commandNames(const CLI::App& app) {
  std::vector<std::string_view> names;
  for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
  for (const protocol::CommandForm& form : protocol::kCommands) {
    if (form.whole_request) names.push_back(form.keyword);
  }
  names.push_back("help");
  return names;
}

// Why `word`, given where a command or a request belongs, is neither.
std::string unknownCommand(const std::string& word, const CLI::App& app) {
  std::string listed;
  for (const CLI::App* command : app.get_subcommands({})) {
    listed += (listed.empty() ? "" : ", ") + command->get_name();
  }
  std::string message = "unknown command '" + word + "'";
  if (const auto closest = closestWord(word, commandNames(app))) {
    return message + "; did you mean '" + std::string(*closest) +
           "'? (a database of that name: "
           "velmora-cli connect " +
           word + ")";
  }
  return message + ": the commands are " + listed +
         ", and a request of the protocol holds \"~\" or is init or Close";
}

// Whether the shell would read `word` as a dot-command or as SQL, not as a database's name.
bool isShellLine(std::string_view word) {
  const std::size_t start = word.find_first_not_of(" \t\n");
  return start != std::string_view::npos &&
         (word[start] == '.' || beginsStatement(firstSqlWord(word)));
}

// The sqlite3 shell's options, for the help; velmora-cli reads them before its own.
constexpr std::string_view kSqliteOptionsHelp =
    "The sqlite3 shell's options:\n"
    "  -header, -noheader    the names of the columns first, or not\n"
    "  -box, -column, -csv, -html, -json, -line, -list, -markdown, -quote, -table,\n"
    "  -tabs                 rows in that mode of the sqlite3 shell (-json and\n"
    "                        -table are not --json and --table)\n"
    "  -separator SEP        between the values of list, csv, quote and tabs\n"
    "  -nullvalue TEXT       what a NULL shows as\n"
    "  -cmd COMMAND          a dot-command or SQL to run first; again for more\n"
    "  -init FILE            the start-up file, read instead of ~/.velmorarc\n"
    "  -bail                 stop at the first error\n"
    "  -batch                read standard input as from a pipe, even at a terminal\n"
    "  -echo                 write each command or statement before it runs\n"
    "  -version, -help       as --version and --help\n";

// velmora-cli's options that take a value: the word after one is never the sqlite3 shell's.
constexpr std::string_view kValuedOptions[] = {"--endpoint", "--server-key", "--key",
                                               "--timeout",  "--comma-as",   "--fetch"};

int run(int argc, char** argv) {
  useUtf8Locale();

  // "help" and "help COMMAND" are --help and COMMAND --help.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!words.empty() && words[0] == "help") {
    words.erase(words.begin());
    words.emplace_back("--help");
  }
  const SqliteOptions sqlite = takeSqliteOptions(words, kValuedOptions);
  if (!sqlite.problem.empty()) {
    reportProblem(sqlite.problem + "\nRun with --help for more information.");
    return kExitProblem;
  }
  for (const SqliteOption& option : sqlite.options) {
    if (option.name == "-help") words.emplace_back("--help");
    if (option.name == "-version") words.emplace_back("--version");
  }

  CLI::App app(
      "Sends requests to a velmora service and prints its replies.\n"
      "Without REQUEST or a command, it reads SQL, dot-commands and requests from\n"
      "standard input, or prompts for them when standard input is a terminal (.help\n"
      "tells more). As the sqlite3 shell takes them, a first word that is none of\n"
      "these is a DATABASE to connect to, and the words after it (or the first, when\n"
      "SQL or a dot-command) run in the shell in place of standard input.",
      "velmora-cli");
  const auto help = std::make_shared<Help>();
  app.formatter(help);
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    std::string message = "velmora-cli: " + std::string(error.what());
    // A value that begins with "-" reads as an option.
    if (dynamic_cast<const CLI::ExtrasError*>(&error) && message.find(": -") != std::string::npos) {
      message += "\nA VALUE that begins with - goes after --: velmora-cli query \"SELECT ?\" -- -x";
    }
    return message + "\nRun with --help for more information.\n";
  });
  app.set_version_flag("-V,--version", "velmora-cli " VELMORA_VERSION);
  // The options are taken after a command's words as well as before them.
  app.fallthrough();
  app.require_subcommand(0, 1);

  std::string endpoint;
  app.add_option("--endpoint", endpoint,
                 "where the service listens, with its transport; the nodes of a cluster as a "
                 "list separated by \",\" (default: $VELMORA_ENDPOINT, or " +
                     std::string(client::kDefaultEndpoint) + ")")
      ->type_name("ENDPOINT[,...]");
  std::string server_key_file;
  app.add_option("--server-key", server_key_file,
                 "the public certificate of a server that speaks CURVE, velmora-gateway "
                 "(default: $VELMORA_SERVER_KEY)")
      ->type_name("FILE");
  std::string key_file;
  app.add_option("--key", key_file,
                 "this client's secret certificate (FILE_secret, as keygen writes it), for a "
                 "server that speaks CURVE (default: $VELMORA_KEY)")
      ->type_name("FILE");
  std::string timeout = "10";
  app.add_option("--timeout", timeout,
                 "seconds to wait for each reply; fractions allowed (default: " + timeout + ")")
      ->type_name("SECONDS")
      ->check(CLI::Validator(
          [](std::string& text) {
            return checked(parseSeconds(text).has_value(), "must be a positive number of seconds");
          },
          ""));
  bool json = false;
  bool table = false;
  bool csv = false;
  bool wide = false;
  bool headers = false;
  CLI::Option* json_flag =
      app.add_flag("--json", json, "print each reply as received (the default into a pipe)");
  CLI::Option* table_flag = app.add_flag(
      "--table", table, "print replies for reading, rows in a table (the default at a terminal)");
  CLI::Option* csv_flag = app.add_flag("--csv", csv, "print rows as CSV (RFC 4180)");
  json_flag->excludes(table_flag)->excludes(csv_flag);
  table_flag->excludes(csv_flag);
  app.add_flag("--header", headers,
               "with --table or --csv, the names of the columns first, learned from the open "
               "database's schema (batch: the first record is the names, and skipped)");
  app.add_flag("--wide", wide, "at a terminal, show whole values even where a table is too wide");
  std::string comma_as;
  app.add_option("--comma-as", comma_as,
                 "send each \",\" of the values as TEXT, for the SQL to put back with "
                 "replace(?, TEXT, ','); char(N) is the character of code point N, as in SQL")
      ->type_name("TEXT")
      ->check(CLI::Validator(
          [](std::string& text) {
            return checked(parseCommaStandIn(text).has_value(),
                           "must be a text without \",\", \"~\" or \"/^/\", or char(N)");
          },
          ""));
  std::vector<std::string> requests;
  app.add_option("REQUEST", requests,
                 "a request of the protocol, sent as it stands; or DATABASE, then SQL and "
                 "dot-commands");

  std::string sql;
  Values values;
  std::string name;
  std::string path;
  std::string fetch = "all";
  bool header = false;
  CLI::App* connect = app.add_subcommand(
      "connect", "open or create NAME.db on the service's host, for every client");
  connect->add_option("NAME", name, "the database, a path; a .db at its end is taken off")
      ->required();
  CLI::App* query = app.add_subcommand("query", "run one statement and print the rows it gives");
  query->add_option("SQL", sql, "one statement")->required();
  query->add_option("VALUE", values, "bound to the placeholders in order, as TEXT");
  query
      ->add_option("--fetch", fetch,
                   "all; 1, the first row alone; none, no row; or N, at most N rows (+1 is a "
                   "list of one) (default: all)")
      ->type_name("all|1|none|N")
      ->check(CLI::Validator(
          [](std::string& text) {
            return checked(parseFetch(text).has_value(), "must be all, 1, none or a whole number");
          },
          ""));
  CLI::App* exec = app.add_subcommand("exec", "run one statement without reading its rows");
  exec->add_option("SQL", sql, "one statement")->required();
  exec->add_option("VALUE", values, "bound to the placeholders in order, as TEXT");
  CLI::App* batch =
      app.add_subcommand("batch", "run one statement once for each record of a CSV file");
  batch->add_option("SQL", sql, "one statement")->required();
  batch
      ->add_option("FILE", path,
                   "a CSV file (RFC 4180) on this host, a row of values a record; - for "
                   "standard input")
      ->required();
  batch->add_flag("--header", header, "skip the first record, the names of the columns");
  CLI::App* script = app.add_subcommand(
      "script",
      "run an SQL script file of the service's host (a file of this host: velmora-cli "
      "< FILE)");
  script->add_option("PATH", path, "the script, relative to the service's working directory")
      ->required();
  CLI::App* backup = app.add_subcommand(
      "backup", "copy the open database to a new file on the service's host, and check the copy");
  backup
      ->add_option("DEST", path,
                   "the copy's path, relative to the service's working directory; .db is "
                   "appended unless it ends so")
      ->required();
  CLI::App* ping = app.add_subcommand("ping", "tell whether the service answers");
  CLI::App* keygen = app.add_subcommand(
      "keygen", "make a CURVE key pair for velmora-gateway or a client of it; nothing is sent");
  keygen
      ->add_option("PATH", path,
                   "the public certificate to write; the secret one is PATH_secret (mode 0600)")
      ->required();

  // A command's help lists the options it shares with every other command.
  for (CLI::App* command : app.get_subcommands({})) {
    command->formatter(help);
    command->footer([&app, help]() -> std::string {
      const CLI::App& top = app;
      const std::vector<const CLI::Option*> shared = top.get_options([](const CLI::Option* option) {
        return option->nonpositional() && option->get_name() != "--help";
      });
      return help->make_group("Options of every command", false, shared);
    });
  }

  app.footer(std::string(kSqliteOptionsHelp));
  try {
    // CLI11 takes the words after the program's name, last first.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? kExitSuccess : kExitProblem;
  }

  const std::vector<CLI::App*> commands = app.get_subcommands();
  if (!commands.empty() && !requests.empty()) {
    reportProblem("\"" + requests.front() + "\" is not part of " + commands.front()->get_name() +
                  "; put -- before raw requests that are named like a command");
    return kExitProblem;
  }
  // The sqlite3 shell's command line: [DATABASE] [SQL...], SQL being dot-commands too. A word
  // close to a command's name is taken for a mistyped command rather than a database's name,
  // since a Connect would make that database and move every client to it.
  const bool raw = !requests.empty() && isProtocolRequest(requests.front());
  std::optional<std::string> database;
  std::vector<std::string> arguments;
  if (!requests.empty() && !raw) {
    std::size_t first = 0;
    if (!isShellLine(requests.front())) {
      if (closestWord(requests.front(), commandNames(app))) {
        reportProblem(unknownCommand(requests.front(), app));
        return kExitProblem;
      }
      // Connect would make a file of no name: ".db".
      if (requests.front().find_first_not_of(" \t\n") == std::string::npos) {
        reportProblem("\"" + requests.front() +
                      "\" names no database: give a database's name, SQL or a dot-command");
        return kExitProblem;
      }
      database = requests.front();
      first = 1;
    }
    arguments.assign(requests.begin() + static_cast<std::ptrdiff_t>(first), requests.end());
  }
  for (const std::string& request : raw ? requests : std::vector<std::string>()) {
    if (!isProtocolRequest(request)) {
      reportProblem(unknownCommand(request, app));
      return kExitProblem;
    }
  }
  // What the shell alone does with the sqlite3 shell's options.
  std::vector<std::string> first_commands;
  std::string startup_file;
  bool bail = false;
  bool batch_input = false;
  bool echo = false;
  for (const SqliteOption& option : sqlite.options) {
    const bool for_shell = option.name == "-cmd" || option.name == "-init" ||
                           option.name == "-bail" || option.name == "-batch" ||
                           option.name == "-echo";
    if (for_shell && (!commands.empty() || raw)) {
      reportProblem(option.name + " is for the shell, not for " +
                    (raw ? std::string("requests") : commands.front()->get_name()) +
                    "\nRun with --help for more information.");
      return kExitProblem;
    }
    if (option.name == "-cmd") first_commands.push_back(option.value);
    if (option.name == "-init") startup_file = option.value;
    bail = bail || option.name == "-bail";
    batch_input = batch_input || option.name == "-batch";
    echo = echo || option.name == "-echo";
  }
  if (*keygen) return cli::keygen(path);
  endpoint =
      optionOrEnvironment(endpoint, kEndpointVariable, std::string(client::kDefaultEndpoint));
  client::EndpointList endpoints = client::parseEndpointList(endpoint);
  if (!endpoints.problem.empty()) {
    reportProblem(endpoints.problem);
    return kExitProblem;
  }
  client::Options options{.endpoint = endpoints.endpoints.front(),
                          .timeout = *parseSeconds(timeout)};
  // One endpoint is a service's, or a single node's: no list, so nothing else changes.
  if (endpoints.endpoints.size() > 1) options.endpoints = std::move(endpoints.endpoints);
  if (const std::string problem =
          applyKeyFiles(options, optionOrEnvironment(server_key_file, kServerKeyVariable),
                        optionOrEnvironment(key_file, kKeyVariable));
      !problem.empty()) {
    reportProblem(problem);
    return kExitProblem;
  }
  // The batch's own --header is about its file; before the command, it is the display's.
  const bool display_headers = headers && !(*batch && header);
  if (*batch) header = header || headers;
  if (display_headers && json) {
    reportProblem(
        "--header shows the names of the columns, and --json prints each reply as received, "
        "which holds none: give --table or --csv, or -json for rows as objects under their "
        "names\nRun with --help for more information.");
    return kExitProblem;
  }
  const bool sqlite_mode =
      std::any_of(sqlite.options.begin(), sqlite.options.end(), [](const SqliteOption& option) {
        Display probe;
        return setMode(probe, option.name.substr(1));
      });
  if (sqlite_mode && (json || table || csv)) {
    reportProblem(std::string(json    ? "--json"
                              : table ? "--table"
                                      : "--csv") +
                  " and a mode of the sqlite3 shell each choose how rows are printed: give one of "
                  "them\nRun with --help for more information.");
    return kExitProblem;
  }
  // The sqlite3 shell's options that change what its list mode writes, given without a mode,
  // choose that mode, the sqlite3 shell's own: the raw replies and the grid know none of them.
  const bool lists =
      std::any_of(sqlite.options.begin(), sqlite.options.end(), [](const SqliteOption& option) {
        return option.name == "-header" || option.name == "-noheader" ||
               option.name == "-separator" || option.name == "-nullvalue";
      });
  // What the options say of the display, in their order; the shell says it again after its
  // start-up file, which they outrank, as in the sqlite3 shell.
  const auto apply = [&](Display& display) {
    if (json) display.format = Format::kReceived;
    if (table) display.format = Format::kGrid;
    if (csv) {
      setMode(display, "csv");
      // As the sqlite3 shell's -csv writes it: a record ends with a line feed alone.
      display.row_separator = "\n";
    }
    if (display_headers) display.headers = display.headers_set = true;
    if (lists && !sqlite_mode && !json && !table && !csv) setMode(display, "list");
    for (const SqliteOption& option : sqlite.options) {
      // Given so, a mode leaves the names of the columns as they are, as the sqlite3 shell does,
      // where .mode column turns them on.
      const bool headers_before = display.headers;
      if (setMode(display, option.name.substr(1))) display.headers = headers_before;
      if (option.name == "-csv") display.row_separator = "\n";
      if (option.name == "-header" || option.name == "-noheader") {
        display.headers = option.name == "-header";
        display.headers_set = true;
      }
      if (option.name == "-separator") display.column_separator = option.value;
      if (option.name == "-nullvalue") display.null_text = option.value;
    }
  };
  Display display;
  display.format = isatty(STDOUT_FILENO) ? Format::kGrid : Format::kReceived;
  display.wide = wide;
  apply(display);

  Session session(std::move(options), display);
  if (!comma_as.empty()) session.setCommaStandIn(*parseCommaStandIn(comma_as));
  if (*connect) return session.connect(name);
  if (*query) return session.query(sql, *parseFetch(fetch), values);
  if (*exec) return session.query(sql, Fetch::none(), values);
  if (*batch) return session.batchFromCsv(sql, path, header);
  if (*script) return session.script(path);
  if (*backup) return session.backup(path);
  if (*ping) return session.ping();
  if (raw) return session.sendRaw(requests);

  Shell shell(session);
  shell.setBail(bail);
  int status = kExitSuccess;
  if (database) {
    status = session.connect(*database, true);
    if (status != kExitSuccess) return status;
  }
  // As in the sqlite3 shell: the start-up file, then each -cmd, then the SQL of the command line
  // or what standard input brings.
  const auto worst = [&](int done) { return status = std::max(status, done); };
  const bool prompts = arguments.empty() && isatty(STDIN_FILENO) && !batch_input;
  worst(shell.readStartupFile(startup_file, prompts));
  // As the sqlite3 shell, which reads its start-up file before these options.
  apply(session.display());
  shell.setEcho(echo);
  if (!first_commands.empty()) worst(shell.runArguments(first_commands));
  if (shell.ended()) return status;
  if (!arguments.empty()) return worst(shell.runArguments(arguments));
  if (prompts) return worst(shell.prompt());
  return worst(shell.readLines(stdin));
}

}  // namespace
}  // namespace velmora::cli

int main(int argc, char** argv) {
  // Nothing below throws but the parser of the command line, which run() catches, and running
  // out of memory.
  try {
    return velmora::cli::run(argc, argv);
  } catch (const std::exception& error) {
    // Ends with the same status as a refused command line, so a caller sees a failure rather than
    // an abort.
    velmora::cli::reportProblem(error.what());
    return velmora::cli::kExitProblem;
  }
}
