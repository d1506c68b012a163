// velmora_bench COMMAND ARGS...: one program for every side of the benchmark, so that bench/run
// builds and starts one thing.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"

namespace velmora::bench {

// The row number comes back as text too: row 7 gives "7" for column 0 and "batch row 7" for column
// 1. Bound or quoted as text, the first becomes an integer when it is stored, through the INTEGER
// affinity of the table's column a.
std::string batchValue(int k, int column) {
  return column == 0 ? std::to_string(k) : "batch row " + std::to_string(k);
}

// Expects `rows` of at least 1, which callers ensure through positive(): the recursion starts from
// SELECT 1 before it tests its limit, so 0 would still make one row.
std::vector<std::string> tableStatements(int rows) {
  // The rows counted out by SQLite itself, so that a server makes them from one short request.
  const std::string numbers =
      "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " +
      std::to_string(rows) + ") ";
  // The order matters, since callers run the statements one after another and the inserts need
  // their tables. In f, row 1 holds -992345679 and the integers turn positive at row 131
  // (2716051). The 7.0 keeps the division real, where n / 7 would cut it to a whole number.
  return {
      "CREATE TABLE p(id INTEGER PRIMARY KEY, v TEXT)",
      "CREATE TABLE f(i INTEGER, r REAL, t TEXT)",
      "CREATE TABLE w(a INTEGER, b TEXT)",
      "INSERT INTO p(id, v) " + numbers + "SELECT n, 'point value ' || n FROM k",
      // Integers of every width, doubles that need all their digits, text of a usual length.
      "INSERT INTO f(i, r, t) " + numbers +
          "SELECT n * 7654321 - 1000000000, n / 7.0, 'the text of row number ' || n FROM k",
  };
}

int positive(const char* text, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // strtol stops at the first character it can't use, so "12x" leaves `end` on the x and is
  // refused. A number too large for long comes back as the type's limit, which the range test
  // turns away without a look at errno.
  if (*text == '\0' || *end != '\0' || value < 1 || value > 1'000'000'000) {
    throw std::invalid_argument(std::string(what) + " must be a whole number from 1 up: " + text);
  }
  // The upper bound of the range test makes this narrowing lossless.
  return static_cast<int>(value);
}

namespace {

struct Command {
  std::string_view name;
  std::string_view usage;
  int arguments;  // at least this many after the name
  // Gets only what follows the command's name, so args[0] is the first argument of the usage text.
  int (*run)(std::span<char* const> args);
};

// The count in each entry must cover every argument its function reads without looking at
// args.size(): load reads args[3], hence 4. Bracketed arguments are left out of the count, and the
// functions test for them themselves.
constexpr Command kCommands[] = {
    {"load",
     "ENDPOINT[,ENDPOINT...] CLIENTS REQUESTS init|point|insert [KEYS]  (each client sends "
     "REQUESTS to each endpoint, the endpoints taking turns; point: the point query, for keys "
     "from 1 to KEYS; insert: single-row inserts into table w; "
     "ENDPOINT+SERVER_CERT+CLIENT_SECRET_CERT: an endpoint that speaks CURVE; "
     "engine://HOST:PORT/NAME.db[+CREDENTIALS_DIR]: a cluster's engine itself, for point and "
     "insert)",
     4, load},
    {"rep",
     "[MICROSECONDS]  (a reply server, busy for MICROSECONDS before each reply, 0 when not "
     "given; prints the endpoint it bound)",
     0, repServer},
    {"proxy",
     "SERVICE_ENDPOINT [SECRET_CERT]  (libzmq's proxy in front of the service, with CURVE "
     "when given the server's key; prints the endpoint it bound)",
     1, proxy},
    {"connect", "ENDPOINT NAME  (makes database NAME the service's connection)", 2,
     connectDatabase},
    {"batch", "ENDPOINT NAME ROWS  (mQuery into a new table of database NAME)", 3, batch},
    {"failover",
     "ENDPOINT NAME PID  (single-row inserts into table w of database NAME in a closed loop "
     "through ENDPOINT, a follower, then SIGKILL to PID, the leader's node: the seconds until "
     "the next insert is acknowledged)",
     3, failover},
    {"fetch", "ENDPOINT NAME [PID]  (eQuery all over table f; PID: the service, for memory)", 2,
     fetch},
    {"setup", "FILE ROWS  (tables p and f of ROWS rows each, and w for the inserts)", 2, setup},
    {"fill", "ENDPOINT NAME ROWS  (the same tables in database NAME, through the protocol)", 3,
     fill},
    {"sqlite-batch", "FILE ROWS  (the batch through SQLite's C API)", 2, sqliteBatch},
    {"sqlite-fetch", "FILE  (the fetch through SQLite's C API and the reply encoder)", 1,
     sqliteFetch},
    {"sqlite-point", "FILE KEYS [QUERIES]  (the point query's median time, the same way)", 2,
     sqlitePoint},
    {"shell-fetch", "FILE ROWS  (the fetch by the sqlite3 shell's .mode json)", 2, shellFetch},
#ifdef VELMORA_BENCH_ENGINE
    {"engine-batch",
     "HOST:PORT NAME ROWS [CREDENTIALS_DIR]  (the batch into a new database NAME, as the "
     "engine's own client, on the leader of the cluster whose engine listens at HOST:PORT)",
     3, engineBatch},
    {"engine-fetch",
     "HOST:PORT NAME [CREDENTIALS_DIR]  (the fetch of table f of database NAME, the same way)", 2,
     engineFetch},
#endif
};

int usage() {
  std::fprintf(stderr, "usage:\n");
  for (const Command& command : kCommands) {
    std::fprintf(stderr, "  velmora_bench %.*s %.*s\n", static_cast<int>(command.name.size()),
                 command.name.data(), static_cast<int>(command.usage.size()), command.usage.data());
  }
  // Distinct from the 1 that main returns when a command throws.
  return 2;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora::bench;
  // Must come before the span is made: with argc at 1, argc - 2 is -1, which as a size would be
  // enormous.
  if (argc < 2) return usage();
  const std::span<char* const> args(argv + 2, static_cast<std::size_t>(argc - 2));
  for (const Command& command : kCommands) {
    if (command.name != argv[1]) continue;
    // A minimum only; surplus arguments are passed on to the command.
    if (args.size() < static_cast<std::size_t>(command.arguments)) return usage();
    try {
      return command.run(args);
    } catch (const std::exception& e) {
      // Commands report failure by throwing, and the unwinding to here releases their sockets and
      // databases before the process exits.
      std::fprintf(stderr, "velmora_bench %s: %s\n", argv[1], e.what());
      return 1;
    }
  }
  // Reached when no name matched, as with engine-batch in a build without VELMORA_BENCH_ENGINE.
  return usage();
}
