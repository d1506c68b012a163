// The benchmark's programs: the load generator, the clients of the large scenarios, and the
// ceilings the service is measured against. bench/run drives them and compares their figures.
//
// Every program prints its figures as one line of key=value pairs on standard output, so that
// a script can pick them out; anything else goes to standard error.
#ifndef VELMORA_BENCH_BENCH_H_
#define VELMORA_BENCH_BENCH_H_

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The tables of the point and fetch scenarios, and the statements both sides run on them.
inline constexpr std::string_view kPointSql = "SELECT v FROM p WHERE id=?";
inline constexpr std::string_view kFetchSql = "SELECT i, r, t FROM f";
inline constexpr std::string_view kBatchTableSql = "CREATE TABLE m(a INTEGER, b TEXT)";
inline constexpr std::string_view kBatchSql = "INSERT INTO m(a, b) VALUES(?, ?)";

// The two values of batch row `k`, the same for the service and the in-process ceiling.
std::string batchValue(int k, int column);

// Each command takes its arguments after its name and returns the process's exit status.
int load(std::span<char* const> args);
int repServer(std::span<char* const> args);
int connectDatabase(std::span<char* const> args);
int batch(std::span<char* const> args);
int fetch(std::span<char* const> args);
int setup(std::span<char* const> args);
int sqliteBatch(std::span<char* const> args);
int sqliteFetch(std::span<char* const> args);
int shellFetch(std::span<char* const> args);

// Reads a whole positive number or throws std::invalid_argument naming `what`.
int positive(const char* text, const char* what);

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_BENCH_H_
