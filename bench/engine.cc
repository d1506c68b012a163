// The replicated engine reached directly, past velmora-node's front end: the same point query,
// single insert, batch and fetch that the cluster's rows send through a node, spoken in the
// engine's own wire protocol to its leader. What a node takes beyond these is what its front end
// costs.
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "node/admin.h"
#include "node/wire.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

// No call waits this long: an engine that is not there fails the run.
constexpr auto kCallTimeout = 60s;
// How long a leader may take to be found.
constexpr auto kLeaderPatience = 10s;
// The size of a run of a batch's statements, as velmora-node sends them (node/replicated.cc).
constexpr std::size_t kBatchRun = 256 * 1024;

std::string failureText(const node::EngineFailure& failure) {
  return failure.refused() ? failure.message : "the engine failed: " + failure.message;
}

template <typename T>
T required(node::EngineReply<T> reply, std::string_view what) {
  if (!reply) throw std::runtime_error(std::string(what) + ": " + failureText(reply.failure()));
  return std::move(reply).value();
}

// The connection to the cluster's leader, found through the engine at `address` with the
// credentials in `directory` (none when it is empty), with `database` open on it.
struct Session {
  node::EngineConnection connection;
  std::uint32_t db;
};

Session openSession(const std::string& address, std::string_view database,
                    const std::string& directory) {
  std::optional<node::ClusterCredentials> credentials;
  if (!directory.empty()) {
    auto loaded = node::ClusterCredentials::load(directory);
    if (!loaded) throw std::runtime_error(loaded.failure().reason);
    credentials.emplace(std::move(*loaded));
  }
  Expected<node::EngineConnection> leader =
      node::connectToLeader(address, kLeaderPatience, credentials ? &*credentials : nullptr);
  if (!leader) throw std::runtime_error(std::string(std::move(leader).error().description()));
  leader->setTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout));
  const std::uint32_t db = required(leader->open(database), "opening " + std::string(database));
  return Session{std::move(*leader), db};
}

// Counts the rows and their columns; keeps the first row's first integer.
class Counter final : public node::RowReceiver {
 public:
  bool row(std::span<const node::EngineValue> values) override {
    if (rows++ == 0 && !values.empty()) first = values[0].integer;
    columns = values.size();
    return true;
  }
  std::int64_t rows = 0;
  std::size_t columns = 0;
  std::int64_t first = 0;
};

class EngineLoadClientOf final : public EngineLoadClient {
 public:
  EngineLoadClientOf(Session session, std::uint32_t statement, bool query)
      : session_(std::move(session)), statement_(statement), query_(query) {}

  std::string run(std::span<const std::string> values) override {
    std::string_view views[4];
    if (values.size() > std::size(views)) throw std::invalid_argument("too many values");
    for (std::size_t i = 0; i < values.size(); ++i) views[i] = values[i];
    const std::span<const std::string_view> bound(views, values.size());
    node::EngineConnection& connection = session_.connection;
    if (query_) {
      Counter rows;
      node::EngineReply<node::Done> read = connection.query(session_.db, statement_, bound, rows);
      if (read && rows.rows == 1) return {};
      if (read) return "the point query gave " + std::to_string(rows.rows) + " rows";
      return answered(read.failure());
    }
    // In the transaction a node opens for a change, with the statement's text and its values, as
    // a node sends them: the BEGIN answered before the INSERT goes, then the COMMIT.
    for (const std::string_view sql :
         {std::string_view("BEGIN"), kInsertSql, std::string_view("COMMIT")}) {
      node::EngineReply<node::ExecInfo> done = connection.execSql(
          session_.db, sql, sql == kInsertSql ? bound : std::span<const std::string_view>());
      if (!done) return answered(done.failure());
    }
    return {};
  }

 private:
  // A refusal is the engine's answer, counted as an error reply; anything else ends the load.
  static std::string answered(const node::EngineFailure& failure) {
    if (!failure.refused()) throw std::runtime_error(failureText(failure));
    return failure.message;
  }

  Session session_;
  std::uint32_t statement_;
  bool query_;
};

}  // namespace

std::unique_ptr<EngineLoadClient> EngineLoadClient::connect(const std::string& address,
                                                            std::string_view database,
                                                            std::string_view kind,
                                                            const std::string& credentials) {
  if (kind != "point" && kind != "insert") {
    throw std::invalid_argument("an engine takes only the point and insert loads, not " +
                                std::string(kind));
  }
  Session session = openSession(address, database, credentials);
  const bool query = kind == "point";
  const std::uint32_t statement =
      query ? required(session.connection.prepare(session.db, kPointSql), "preparing").id : 0;
  return std::make_unique<EngineLoadClientOf>(std::move(session), statement, query);
}

int engineBatch(std::span<char* const> args) {
  const std::string address = args[0];
  const std::string database = args[1];
  const int rows = positive(args[2], "ROWS");
  Session session = openSession(address, database, args.size() > 3 ? args[3] : "");
  node::EngineConnection& connection = session.connection;
  required(connection.execSql(session.db, kBatchTableSql), "CREATE TABLE");

  // The rows go as a node sends a batch: each row's statement with its values written in as
  // quoted texts, in runs of about the node's size, each run sent once the one before has
  // succeeded, since a batch stops at its first failure. The statement prepared once and run for
  // each row instead, even with 1024 rows sent ahead of their answers, reached a third of this at
  // best. The texts are written before the clock starts, as the in-process ceiling's values are.
  std::vector<std::string> runs(1);
  for (int k = 1; k <= rows; ++k) {
    std::string& run = runs.back();
    std::size_t column = 0;
    for (const char c : kBatchSql) {
      if (c == '?') {
        run += '\'' + batchValue(k, static_cast<int>(column++)) + '\'';
      } else {
        run += c;
      }
    }
    run += "\n;";
    if (run.size() >= kBatchRun) runs.emplace_back();
  }

  const Clock::time_point started = Clock::now();
  required(connection.execSql(session.db, "BEGIN"), "BEGIN");
  for (const std::string& run : runs) {
    if (!run.empty()) required(connection.execSql(session.db, run), "a run of the batch");
  }
  required(connection.execSql(session.db, "COMMIT"), "COMMIT");
  const double seconds = secondsSince(started);

  Counter count;
  required(connection.querySql(session.db, "SELECT count(*) FROM m", count), "the count");
  if (count.first != rows) throw std::runtime_error("the batch lost rows");
  std::printf("rows_per_s=%.0f seconds=%.4f\n", rows / seconds, seconds);
  return 0;
}

int engineFetch(std::span<char* const> args) {
  Session session = openSession(args[0], args[1], args.size() > 2 ? args[2] : "");
  node::EngineConnection& connection = session.connection;
  Counter count;
  required(connection.querySql(session.db, "SELECT count(*) FROM f", count), "the count of f");
  const node::StatementInfo query =
      required(connection.prepare(session.db, kFetchSql), "preparing");
  Counter rows;
  const Clock::time_point started = Clock::now();
  required(connection.query(session.db, query.id, {}, rows), "the fetch");
  const double seconds = secondsSince(started);
  if (rows.rows != count.first || rows.columns != 3) {
    throw std::runtime_error("the fetch did not give its " + std::to_string(count.first) +
                             " rows of 3 columns");
  }
  std::printf("rows_per_s=%.0f seconds=%.4f\n", static_cast<double>(rows.rows) / seconds, seconds);
  return 0;
}

}  // namespace velmora::bench
