// The benchmark's programs: the load generator, the clients of the large scenarios, and the
// ceilings the service is measured against. bench/run drives them and compares their figures.
//
// Every program prints its figures as one line of key=value pairs on standard output, so that
// a script can pick them out; anything else goes to standard error.
#ifndef VELMORA_BENCH_BENCH_H_
#define VELMORA_BENCH_BENCH_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The statements that make the tables of the scenarios in a new database: p and f of `rows` rows
// each, and w empty. The same texts make them in a file and, through the protocol, in a cluster,
// so that every side of a scenario reads the same rows.
std::vector<std::string> tableStatements(int rows);

// The statements every side runs on those tables.
inline constexpr std::string_view kPointSql = "SELECT v FROM p WHERE id=?";
inline constexpr std::string_view kInsertSql = "INSERT INTO w(a, b) VALUES(?, ?)";
inline constexpr std::string_view kFetchSql = "SELECT i, r, t FROM f";
inline constexpr std::string_view kBatchTableSql = "CREATE TABLE m(a INTEGER, b TEXT)";
inline constexpr std::string_view kBatchSql = "INSERT INTO m(a, b) VALUES(?, ?)";

// The keys of the point queries, drawn at random from 1..keys so that the queries touch the whole
// table rather than one cached row; the load generator's clients and the in-process point query
// draw them alike. xorshift64*: cheap, and the same keys on every run with the same seed.
class PointKeys {
 public:
  PointKeys(int keys, std::uint64_t seed)
      : keys_(static_cast<std::uint64_t>(keys)), state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}

  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return (state_ * 0x2545F4914F6CDD1DULL) % keys_ + 1;
  }

 private:
  std::uint64_t keys_;
  std::uint64_t state_;
};

// The two values of batch row `k`, the same for the service and the in-process ceiling.
std::string batchValue(int k, int column);

// A load client's connection to a cluster's engine, past the node's front end, for the point or
// insert load (`kind`) on `database` (the engine's name of it, "NAME.db"), with the cluster's
// credentials in the directory `credentials` unless it is empty: the statement is prepared once,
// as a node keeps it prepared. Throws when there is none.
class EngineLoadClient {
 public:
  static std::unique_ptr<EngineLoadClient> connect(const std::string& address,
                                                   std::string_view database, std::string_view kind,
                                                   const std::string& credentials);
  virtual ~EngineLoadClient() = default;
  // Runs the statement once with `values`: the engine's refusal, or empty when it ran. Throws when
  // the engine gives no answer.
  virtual std::string run(std::span<const std::string> values) = 0;
};

// Each command takes its arguments after its name and returns the process's exit status.
int load(std::span<char* const> args);
int repServer(std::span<char* const> args);
int proxy(std::span<char* const> args);
int connectDatabase(std::span<char* const> args);
int batch(std::span<char* const> args);
int fetch(std::span<char* const> args);
int setup(std::span<char* const> args);
int sqliteBatch(std::span<char* const> args);
int sqliteFetch(std::span<char* const> args);
int sqlitePoint(std::span<char* const> args);
int shellFetch(std::span<char* const> args);
int fill(std::span<char* const> args);
int engineBatch(std::span<char* const> args);
int engineFetch(std::span<char* const> args);
int failover(std::span<char* const> args);

// Reads a whole positive number or throws std::invalid_argument naming `what`.
int positive(const char* text, const char* what);

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_BENCH_H_
