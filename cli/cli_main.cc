// velmora-cli: a velmora service's requests from the command line, a pipe or a prompt, and its
// replies as received or as tables.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli/render.h"
#include "cli/session.h"
#include "velmora/client.h"

namespace velmora::cli {
namespace {

using client::Fetch;
using client::Values;

bool isWhole(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A positive, finite number of seconds, rounded up to whole milliseconds so that a small limit
// never becomes 0, which would wait for ever. The library caps a limit at about 24 days.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  const auto [after, error] = std::from_chars(text.data(), end, seconds);
  if (error != std::errc() || after != end || !std::isfinite(seconds) || seconds <= 0) {
    return std::nullopt;
  }
  const double milliseconds = std::min(std::ceil(seconds * 1000), double{INT32_MAX});
  return std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
}

std::optional<Fetch> parseFetch(std::string_view text) {
  if (text == "all") return Fetch::all();
  std::int64_t count = 0;
  const char* end = text.data() + text.size();
  if (!isWhole(text) || std::from_chars(text.data(), end, count).ptr != end) return std::nullopt;
  // "1" is the single-row form; any other count gives a list.
  return count == 1 ? Fetch::first() : Fetch::upTo(count);
}

std::string checked(bool valid, std::string_view why) { return valid ? "" : std::string(why); }

int run(int argc, char** argv) {
  useUtf8Locale();

  CLI::App app(
      "Sends requests to a velmora service and prints its replies.\n"
      "Without REQUEST or a command, it reads one request a line from standard input, or\n"
      "prompts for them when standard input is a terminal.",
      "velmora-cli");
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return "velmora-cli: " + std::string(error.what()) +
           "\nRun with --help for more information.\n";
  });
  // The options are taken after a command's words as well as before them.
  app.fallthrough();
  app.require_subcommand(0, 1);

  std::string endpoint(client::kDefaultEndpoint);
  app.add_option("--endpoint", endpoint, "where the service listens")->capture_default_str();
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
  CLI::Option* json_flag =
      app.add_flag("--json", json, "print each reply as received (the default into a pipe)");
  CLI::Option* table_flag = app.add_flag(
      "--table", table, "print replies for reading, rows in a table (the default at a terminal)");
  json_flag->excludes(table_flag);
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
  query->add_option("--fetch", fetch, "all, 1 (the first row alone) or N (at most N rows)")
      ->capture_default_str()
      ->check(
          [](const std::string& text) {
            return checked(parseFetch(text).has_value(), "must be all or a whole number");
          },
          "all|1|N");
  CLI::App* exec = app.add_subcommand("exec", "run one statement without reading its rows");
  exec->add_option("SQL", sql, "one statement")->required();
  exec->add_option("VALUE", values, "bound to the placeholders in order, as TEXT");
  CLI::App* batch =
      app.add_subcommand("batch", "run one statement once for each record of a CSV file");
  batch->add_option("SQL", sql, "one statement")->required();
  batch->add_option("FILE", path, "a CSV file (RFC 4180) on this host: a row of values a record")
      ->required();
  batch->add_flag("--header", header, "skip the first record, the names of the columns");
  CLI::App* script = app.add_subcommand("script", "run an SQL script file of the service's host");
  script->add_option("PATH", path, "the script, relative to the service's working directory")
      ->required();
  CLI::App* ping = app.add_subcommand("ping", "tell whether the service answers");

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
  const Format format = json                             ? Format::kJson
                        : table || isatty(STDOUT_FILENO) ? Format::kTable
                                                         : Format::kJson;
  Session session({.endpoint = endpoint, .timeout = *parseSeconds(timeout)}, format);
  if (*connect) return session.sendBuilt(client::connectRequest(name));
  if (*query) return session.sendBuilt(client::queryRequest(sql, *parseFetch(fetch), values));
  if (*exec) return session.sendBuilt(client::queryRequest(sql, Fetch::none(), values));
  if (*batch) return session.batchFromCsv(sql, path, header);
  if (*script) return session.sendBuilt(client::scriptRequest(path));
  if (*ping) return session.ping();
  if (!requests.empty()) return session.sendRaw(requests);
  if (isatty(STDIN_FILENO)) return session.prompt();
  return session.sendLines(stdin);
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
