// velmora-cli: a velmora service's requests from the command line, a pipe or a prompt, and its
// replies as received, as tables or as CSV.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/keys_options.h"
#include "cli/render.h"
#include "cli/session.h"
#include "cli/shell.h"
#include "velmora/client.h"

namespace velmora::cli {
namespace {

using client::Fetch;
using client::Values;

std::string checked(bool valid, std::string_view why) { return valid ? "" : std::string(why); }

// Why `word`, given where a command or a request belongs, is neither.
std::string unknownCommand(const std::string& word, const CLI::App& app) {
  std::vector<std::string_view> names;
  for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
  std::string listed;
  for (const std::string_view name : names)
    listed += (listed.empty() ? "" : ", ") + std::string(name);
  for (const protocol::CommandForm& form : protocol::kCommands) {
    if (form.whole_request) names.push_back(form.keyword);
  }
  std::string message = "unknown command '" + word + "'";
  if (const auto closest = closestWord(word, names)) {
    return message + "; did you mean '" + std::string(*closest) + "'?";
  }
  return message + ": the commands are " + listed +
         ", and a request of the protocol holds \"~\" or is init or Close";
}

int run(int argc, char** argv) {
  useUtf8Locale();

  CLI::App app(
      "Sends requests to a velmora service and prints its replies.\n"
      "Without REQUEST or a command, it reads SQL, dot-commands and requests from standard\n"
      "input, or prompts for them when standard input is a terminal (.help tells more).",
      "velmora-cli");
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return "velmora-cli: " + std::string(error.what()) +
           "\nRun with --help for more information.\n";
  });
  app.set_version_flag("--version", "velmora-cli " VELMORA_VERSION);
  // The options are taken after a command's words as well as before them.
  app.fallthrough();
  app.require_subcommand(0, 1);

  std::string endpoint;
  app.add_option("--endpoint", endpoint,
                 "where the service listens, with its transport (default: $VELMORA_ENDPOINT, "
                 "or " +
                     std::string(client::kDefaultEndpoint) + ")");
  std::string server_key_file;
  app.add_option("--server-key", server_key_file,
                 "the public certificate of a server that speaks CURVE, velmora-gateway "
                 "(default: $VELMORA_SERVER_KEY)");
  std::string key_file;
  app.add_option("--key", key_file,
                 "this client's secret certificate (FILE_secret, as keygen writes it), for a "
                 "server that speaks CURVE (default: $VELMORA_KEY)");
  std::string timeout = "10";
  app.add_option("--timeout", timeout, "seconds to wait for each reply; fractions allowed")
      ->capture_default_str()
      ->check(
          [](const std::string& text) {
            return checked(parseSeconds(text).has_value(), "must be a positive number of seconds");
          },
          "SECONDS");
  bool json = false;
  bool table = false;
  bool csv = false;
  bool wide = false;
  CLI::Option* json_flag =
      app.add_flag("--json", json, "print each reply as received (the default into a pipe)");
  CLI::Option* table_flag = app.add_flag(
      "--table", table, "print replies for reading, rows in a table (the default at a terminal)");
  CLI::Option* csv_flag = app.add_flag("--csv", csv, "print rows as CSV (RFC 4180)");
  json_flag->excludes(table_flag)->excludes(csv_flag);
  table_flag->excludes(csv_flag);
  app.add_flag("--wide", wide, "at a terminal, show whole values even where a table is too wide");
  std::vector<std::string> requests;
  app.add_option("REQUEST", requests, "a request of the protocol, sent as it stands");

  std::string sql;
  Values values;
  std::string name;
  std::string path;
  std::string fetch = "all";
  bool header = false;
  CLI::App* connect = app.add_subcommand(
      "connect", "open or create NAME.db on the service's host, for every client");
  connect->add_option("NAME", name, "the database, a path without .db")->required();
  CLI::App* query = app.add_subcommand("query", "run one statement and print the rows it gives");
  query->add_option("SQL", sql, "one statement")->required();
  query->add_option("VALUE", values, "bound to the placeholders in order, as TEXT");
  query
      ->add_option("--fetch", fetch,
                   "all; 1, the first row alone; none, no row; or N, at most N rows (+1 is a "
                   "list of one)")
      ->capture_default_str()
      ->check(
          [](const std::string& text) {
            return checked(parseFetch(text).has_value(), "must be all, 1, none or a whole number");
          },
          "all|1|none|N");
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
  CLI::App* script = app.add_subcommand("script", "run an SQL script file of the service's host");
  script->add_option("PATH", path, "the script, relative to the service's working directory")
      ->required();
  CLI::App* backup = app.add_subcommand(
      "backup", "copy the open database to a new file on the service's host, and check the copy");
  backup->add_option("DEST", path, "the copy's path, relative to the service's working directory")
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
    command->footer([&app]() -> std::string {
      const CLI::App& top = app;
      const std::vector<const CLI::Option*> shared = top.get_options([](const CLI::Option* option) {
        return option->nonpositional() && option->get_name() != "--help";
      });
      return CLI::Formatter().make_group("Options of every command", false, shared);
    });
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? kExitSuccess : kExitProblem;
  }

  const std::vector<CLI::App*> commands = app.get_subcommands();
  if (!commands.empty() && !requests.empty()) {
    reportProblem("\"" + requests.front() + "\" is not part of " + commands.front()->get_name() +
                  "; put -- before raw requests that are named like a command");
    return kExitProblem;
  }
  for (const std::string& request : requests) {
    if (!isProtocolRequest(request)) {
      reportProblem(unknownCommand(request, app));
      return kExitProblem;
    }
  }
  if (*keygen) return cli::keygen(path);
  endpoint =
      optionOrEnvironment(endpoint, kEndpointVariable, std::string(client::kDefaultEndpoint));
  if (const std::string problem = endpointProblem(endpoint); !problem.empty()) {
    reportProblem(problem);
    return kExitProblem;
  }
  client::Options options{.endpoint = endpoint, .timeout = *parseSeconds(timeout)};
  if (const std::string problem =
          applyKeyFiles(options, optionOrEnvironment(server_key_file, kServerKeyVariable),
                        optionOrEnvironment(key_file, kKeyVariable));
      !problem.empty()) {
    reportProblem(problem);
    return kExitProblem;
  }
  Display display;
  display.format = json                             ? Format::kJson
                   : csv                            ? Format::kCsv
                   : table || isatty(STDOUT_FILENO) ? Format::kTable
                                                    : Format::kJson;
  display.wide = wide;
  Session session(std::move(options), display);
  if (*connect) return session.connect(name);
  if (*query) return session.sendBuilt(client::queryRequest(sql, *parseFetch(fetch), values));
  if (*exec) return session.sendBuilt(client::queryRequest(sql, Fetch::none(), values));
  if (*batch) return session.batchFromCsv(sql, path, header);
  if (*script) return session.sendBuilt(client::scriptRequest(path));
  if (*backup) return session.backup(path);
  if (*ping) return session.ping();
  if (!requests.empty()) return session.sendRaw(requests);
  Shell shell(session);
  if (isatty(STDIN_FILENO)) return shell.prompt();
  return shell.readLines(stdin);
}

}  // namespace
}  // namespace velmora::cli

int main(int argc, char** argv) {
  // Nothing below throws but the parser of the command line, which run() catches, and running
  // out of memory.
  try {
    return velmora::cli::run(argc, argv);
  } catch (const std::exception& error) {
    velmora::cli::reportProblem(error.what());
    return velmora::cli::kExitProblem;
  }
}
