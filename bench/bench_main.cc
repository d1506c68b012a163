// velmora_bench COMMAND ARGS...: one program for every side of the benchmark, so that bench/run
// builds and starts one thing.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench/bench.h"

namespace velmora::bench {

std::string batchValue(int k, int column) {
  return column == 0 ? std::to_string(k) : "batch row " + std::to_string(k);
}

int positive(const char* text, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 1 || value > 1'000'000'000) {
    throw std::invalid_argument(std::string(what) + " must be a whole number from 1 up: " + text);
  }
  return static_cast<int>(value);
}

namespace {

struct Command {
  std::string_view name;
  std::string_view usage;
  int arguments;  // at least this many after the name
  int (*run)(std::span<char* const> args);
};

constexpr Command kCommands[] = {
    {"load",
     "ENDPOINT[,ENDPOINT...] CLIENTS REQUESTS init|point [KEYS]  (each client sends REQUESTS to "
     "each endpoint, the endpoints taking turns; point: the point query, for keys from 1 to KEYS; "
     "ENDPOINT+SERVER_CERT+CLIENT_SECRET_CERT: an endpoint that speaks CURVE)",
     4, load},
    {"rep", "  (a bare reply server; prints the endpoint it bound)", 0, repServer},
    {"connect", "ENDPOINT NAME  (makes database NAME the service's connection)", 2,
     connectDatabase},
    {"batch", "ENDPOINT NAME ROWS  (mQuery into a new table of database NAME)", 3, batch},
    {"fetch", "ENDPOINT NAME [PID]  (eQuery all over table f; PID: the service, for memory)", 2,
     fetch},
    {"setup", "FILE ROWS  (tables p and f of ROWS rows each)", 2, setup},
    {"sqlite-batch", "FILE ROWS  (the batch through SQLite's C API)", 2, sqliteBatch},
    {"sqlite-fetch", "FILE  (the fetch through SQLite's C API and the reply encoder)", 1,
     sqliteFetch},
    {"shell-fetch", "FILE ROWS  (the fetch by the sqlite3 shell's .mode json)", 2, shellFetch},
};

int usage() {
  std::fprintf(stderr, "usage:\n");
  for (const Command& command : kCommands) {
    std::fprintf(stderr, "  velmora_bench %.*s %.*s\n", static_cast<int>(command.name.size()),
                 command.name.data(), static_cast<int>(command.usage.size()), command.usage.data());
  }
  return 2;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora::bench;
  if (argc < 2) return usage();
  const std::span<char* const> args(argv + 2, static_cast<std::size_t>(argc - 2));
  for (const Command& command : kCommands) {
    if (command.name != argv[1]) continue;
    if (args.size() < static_cast<std::size_t>(command.arguments)) return usage();
    try {
      return command.run(args);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velmora_bench %s: %s\n", argv[1], e.what());
      return 1;
    }
  }
  return usage();
}
