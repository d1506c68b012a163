// The real executable killed with SIGKILL in the middle of long work, then started again on the
// same files: the database is intact, holds every row that was committed before, and nothing
// of the work that the kill cut short.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/harness.h"
#include "tests/service_process.h"
#include "velmora/reply.h"
#include "velmora/request.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using client::Fetch;

// The batch that inserts the keys `first` to `last` into t, a row each.
std::string insertKeys(int first, int last) {
  std::vector<client::Values> rows;
  rows.reserve(static_cast<std::size_t>(last - first + 1));
  for (int k = first; k <= last; ++k) rows.push_back({std::to_string(k)});
  return client::batchRequest("INSERT INTO t(k) VALUES(?)", rows).value();
}

std::uintmax_t sizeOf(const fs::path& path) {
  std::error_code missing;
  const std::uintmax_t size = fs::file_size(path, missing);
  return missing ? 0 : size;
}

// The bytes of app.db and its write-ahead log, if it has one.
std::uintmax_t databaseBytes() { return sizeOf("app.db") + sizeOf("app.db-wal"); }

// A table t(k INTEGER PRIMARY KEY) in app.db, in the journal mode of the parameter, holding the
// keys 1 to kCommitted, each committed by a request of its own or a batch.
class CrashTest : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr int kCommitted = 300;

  void SetUp() override {
    ASSERT_EQ("true", client_->request("Connect~app"));
    const std::string mode = GetParam();
    ASSERT_EQ(
        "[\"" + mode + "\"]",
        client_->request(
            client::queryRequest("PRAGMA journal_mode = " + mode, Fetch::first(), {}).value()));
    ASSERT_EQ("true", client_->request("eQuery~CREATE TABLE t(k INTEGER PRIMARY KEY)~~"));
    for (int k = 1; k <= kCommitted / 2; ++k) {
      ASSERT_EQ("true", client_->request(client::queryRequest("INSERT INTO t(k) VALUES(?)",
                                                              Fetch::none(), {std::to_string(k)})
                                             .value()));
    }
    ASSERT_EQ("true", client_->request(insertKeys(kCommitted / 2 + 1, kCommitted)));
  }

  // Sends `request`, waits (a minute at most) until `started` holds, kills the service with the
  // reply still outstanding, and starts it again on the same files.
  void KillOnce(const std::string& request, const std::function<bool()>& started) {
    client_->send(request);
    bool ready = false;
    for (int i = 0; i < 12000 && !(ready = started()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(ready) << "the work never got under way";
    ASSERT_FALSE(client_->receive(std::chrono::milliseconds(0)))
        << "the work ended before the kill";
    service_->killNow();
    client_.reset();
    service_.emplace(directory_.path());
    client_ = std::make_unique<PortClient>();
    ASSERT_EQ("true", client_->request("Connect~app"));
  }

  // Kills the service once the work of `request` has written more than a megabyte that is not
  // committed: the cache spills it into the database or its log.
  void KillWhileWriting(const std::string& request) {
    const std::uintmax_t before = databaseBytes();
    ASSERT_NO_FATAL_FAILURE(
        KillOnce(request, [&] { return databaseBytes() > before + (1 << 20); }));
    ASSERT_TRUE(fs::exists(GetParam() == "wal" ? "app.db-wal" : "app.db-journal"))
        << "the kill left nothing to recover";
  }

  void ExpectIntactWithKeysUpTo(int last) {
    EXPECT_EQ(R"([["ok"]])", client_->request("eQuery~PRAGMA integrity_check~all~"));
    std::ostringstream expected;
    expected << '[' << last << ",1," << last << ',' << static_cast<long long>(last) * (last + 1) / 2
             << ']';
    EXPECT_EQ(expected.str(),
              client_->request("eQuery~SELECT count(*), min(k), max(k), sum(k) FROM t~1~"));
  }

  ScratchDirectory directory_;
  std::optional<ServiceProcess> service_{std::in_place, directory_.path()};
  std::unique_ptr<PortClient> client_ = std::make_unique<PortClient>();
};

TEST_P(CrashTest, AKilledBatchLeavesNoneOfItsRows) {
  ASSERT_NO_FATAL_FAILURE(KillWhileWriting(insertKeys(kCommitted + 1, kCommitted + 1000000)));
  ExpectIntactWithKeysUpTo(kCommitted);
}

TEST_P(CrashTest, AKilledScriptTransactionLeavesNoneOfItsRows) {
  {
    std::ofstream script("long.sql");
    script << "BEGIN;\n"
              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) "
              "INSERT INTO t(k) SELECT x + "
           << kCommitted << " FROM c;\nCOMMIT;\n";
  }
  ASSERT_NO_FATAL_FAILURE(KillWhileWriting("sQuery~long.sql"));
  ExpectIntactWithKeysUpTo(kCommitted);
}

TEST_P(CrashTest, AKilledScriptInAutocommitKeepsTheStatementsBeforeTheKill) {
  // Each statement commits by itself, and each commit syncs the file: this script runs for
  // minutes, so the kill comes somewhere in its middle.
  constexpr int kStatements = 100000;
  {
    std::ofstream script("many.sql");
    for (int k = kCommitted + 1; k <= kCommitted + kStatements; ++k) {
      script << "INSERT INTO t(k) VALUES(" << k << ");\n";
    }
  }
  // Some statements are committed once another reader sees more rows.
  int seen = kCommitted;
  ASSERT_NO_FATAL_FAILURE(KillOnce("sQuery~many.sql", [&] {
    const std::string count = runWithSqlite("app.db", "SELECT count(*) FROM t");
    if (!count.starts_with("Error")) seen = std::stoi(count);
    return seen >= kCommitted + 10;
  }));

  // The rows are the keys from 1 without a gap: the statements before the kill, in order.
  const std::string last = client_->request("eQuery~SELECT max(k) FROM t~1~");
  const client::Outcome<client::Reply> reply = client::parseReply(last);
  ASSERT_TRUE(reply.ok()) << last;
  const auto* row = std::get_if<client::Row>(&*reply);
  ASSERT_TRUE(row && row->size() == 1 && std::holds_alternative<std::int64_t>(row->front()))
      << last;
  const auto kept = static_cast<int>(std::get<std::int64_t>(row->front()));
  EXPECT_GE(kept, seen);
  EXPECT_LT(kept, kCommitted + kStatements);
  ExpectIntactWithKeysUpTo(kept);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, CrashTest, ::testing::Values("delete", "wal"),
                         [](const auto& mode) { return mode.param; });

}  // namespace
}  // namespace velmora::test
