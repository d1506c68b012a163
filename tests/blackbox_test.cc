// The real executable, on the service's own port.
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "database/database.h"
#include "service/memory_budget.h"
#include "tests/harness.h"
#include "tests/service_process.h"
#include "velmora/request.h"

namespace velmora::test {
namespace {

TEST(BlackBoxTest, AnswersInitOnPort3000) {
  ScratchDirectory directory;
  ServiceProcess service(directory.path());
  PortClient client;
  EXPECT_EQ(R"("Velmora Running")", client.request("init"));
  EXPECT_EQ("true", client.request("Connect~app"));
  EXPECT_EQ("[[1]]", client.request("eQuery~SELECT 1~all~"));
  EXPECT_TRUE(std::filesystem::exists(directory.path() / "app.db"));
  EXPECT_EQ("", service.standardOutput());
}

TEST(BlackBoxTest, ASecondInstanceOnTheTakenPortExitsWithTheReason) {
  ScratchDirectory first_directory;
  ServiceProcess first(first_directory.path());
  PortClient client;
  ASSERT_EQ(R"("Velmora Running")", client.request("init"));

  ScratchDirectory second_directory;
  ServiceProcess second(second_directory.path());
  const std::optional<int> status = second.waitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the second instance is still running";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_NE(0, WEXITSTATUS(*status));
  EXPECT_NE(std::string::npos, second.standardError().find("cannot bind tcp://*:3000"))
      << second.standardError();
  EXPECT_EQ("", second.standardOutput());
  EXPECT_EQ(R"("Velmora Running")", client.request("init"));
}

TEST(BlackBoxTest, FailedBatchesAndScriptsWriteOneLineEachToStandardOutput) {
  ScratchDirectory directory;
  ServiceProcess service(directory.path());
  PortClient client;
  ASSERT_EQ("true", client.request("Connect~app"));
  ASSERT_EQ("true", client.request("eQuery~CREATE TABLE u(a UNIQUE)~~"));
  EXPECT_EQ(R"("Error: UNIQUE constraint failed: u.a")",
            client.request("mQuery~INSERT INTO u(a) VALUES(?)~1/^/1"));
  EXPECT_EQ(R"("Error: no such table: nosuch")", client.request("eQuery~SELECT * FROM nosuch~~"));
  EXPECT_EQ(R"("Error: cannot read the script file \"missing.sql\": No such file or directory")",
            client.request("sQuery~missing.sql"));
  // SQLite quotes the offending token, line break and all; the line stays one line.
  EXPECT_EQ(R"("Error: near \"'x y'\": syntax error")",
            client.request("mQuery~INSERT INTO u(a) VALUES(1) 'x\ny'~"));
  EXPECT_EQ("true", client.request("mQuery~INSERT INTO u(a) VALUES(?)~2/^/3"));
  // Read while the service still runs: each line must have been flushed at once.
  EXPECT_EQ(
      "UNIQUE constraint failed: u.a\n"
      "cannot read the script file \"missing.sql\": No such file or directory\n"
      "near \"'x y'\": syntax error\n",
      service.standardOutput());
}

// A client that gives up on its request closes its connection, and the service stops the request
// rather than run it on for nobody: the next client is served, and what the request left is what a
// failure there would have left.
TEST(BlackBoxTest, ARequestWhoseClientHasGoneIsStopped) {
  ScratchDirectory directory;
  ServiceProcess service(directory.path());
  PortClient client;
  ASSERT_EQ("true", client.request("Connect~app"));
  ASSERT_EQ("true", client.request("eQuery~CREATE TABLE t(a)~~"));
  {
    // The library closes the connection of a call that timed out. Minutes of work, unstopped.
    client::Client leaving({.timeout = std::chrono::milliseconds(500)});
    const auto reply = leaving.query(
        "INSERT INTO t(a) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x "
        "< 1000000000) SELECT x FROM c",
        client::Fetch::none());
    ASSERT_FALSE(reply);
    EXPECT_EQ(client::Failure::Kind::kTimeout, reply.failure().kind());
  }
  EXPECT_EQ(R"("Velmora Running")", client.request("init"));
  // Stopped inside the statement, which SQLite undid.
  EXPECT_EQ("[[0]]", client.request("eQuery~SELECT count(*) FROM t~all~"));

  // A batch is stopped between two rows, those before it pending.
  std::vector<client::Values> rows;
  for (int i = 0; i < 3000000; ++i) rows.push_back({std::to_string(i)});
  {
    PortClient leaving;
    leaving.send(client::batchRequest("INSERT INTO t(a) VALUES(?)", rows).value());
    ASSERT_TRUE(waitForWriteLock("app.db")) << "the batch never started";
  }
  EXPECT_EQ(R"("Velmora Running")", client.request("init"));
  const std::string count = client.request("eQuery~SELECT count(*) FROM t~1~");
  EXPECT_NE("[0]", count);
  EXPECT_NE("[3000000]", count);
  EXPECT_EQ(std::string(kClientGone) + "\n", service.standardOutput());
}

// Sends `request` from a socket that closes at once; it leaves only once the request is on its
// way, which the end of its context waits for.
void sendAndLeave(std::string_view request) {
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::req);
  socket.set(zmq::sockopt::linger, 60'000);
  socket.set(zmq::sockopt::ipv6, 1);
  socket.connect(std::string(client::kDefaultEndpoint));
  socket.send(zmq::buffer(request));
}

// The rows of `table` in the database file at `path` that another connection sees committed
// there, once there are `rows` of them; false when that does not happen within a minute.
bool waitForCommittedRows(const std::filesystem::path& path, std::string_view table,
                          std::int64_t rows) {
  sqlite3* db = nullptr;
  bool seen = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    const std::string sql = "SELECT count(*) FROM " + std::string(table);
    for (int attempt = 0; attempt < 6000 && !seen; ++attempt) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        seen = sqlite3_column_int64(statement, 0) == rows;
      }
      sqlite3_finalize(statement);
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  sqlite3_close(db);
  return seen;
}

TEST(BlackBoxTest, RepliesToClientsThatHaveLeftAreDropped) {
  ScratchDirectory directory;
  ServiceProcess service(directory.path());
  PortClient client;
  ASSERT_EQ("true", client.request("Connect~app"));
  ASSERT_EQ("true", client.request("eQuery~CREATE TABLE t(a)~~"));
  ASSERT_EQ("true", client.request("eQuery~CREATE TABLE u(a UNIQUE)~~"));
  // Replies up to 16 KB are copied into their message and larger ones handed over to it: one of
  // each, for a client that is gone by the time its reply is ready. A failed batch leaves a row
  // pending before each, which an interrupted write would undo with it: so the write runs on.
  const std::string insert =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
      "INSERT INTO t(a) SELECT x FROM c";
  int pending = 0;
  for (const std::string& request :
       {client::queryRequest(insert, client::Fetch::none(), {}).value(),
        client::queryRequest(insert + " RETURNING a", client::Fetch::all(), {}).value()}) {
    ++pending;
    ASSERT_EQ(R"("Error: UNIQUE constraint failed: u.a")",
              client.request("mQuery~INSERT INTO u VALUES(?)~" + std::to_string(pending) + "/^/" +
                             std::to_string(pending)));
    sendAndLeave(request);
    // The leaving client's request may reach the service after this client's next one, which
    // would commit the pending row first: so nothing goes until the write has committed.
    EXPECT_TRUE(waitForCommittedRows(directory.path() / "app.db", "t", 100000 * pending))
        << "the write of a client that left did not commit";
    EXPECT_EQ(R"("Velmora Running")", client.request("init"));
  }
  EXPECT_EQ("[[200000,2]]",
            client.request("eQuery~SELECT count(*), (SELECT count(*) FROM u) FROM t~all~"));
}

// The reply cap that main() hands the loop, as a user meets it: the real executable under an
// address-space limit small enough that the cap is what the budget's rules make of that limit.
TEST(BlackBoxTest, AReplyStopsAtTheCapThatTheAddressSpaceLimitSets) {
  constexpr rlim_t kAddressSpace = 256 << 20;
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer's shadow memory needs a large address space";
  if (std::getenv(kWrapperVariable)) {
    GTEST_SKIP() << "the service runs under " << kWrapperVariable
                 << ", which the address-space limit would bind too";
  }
  // This process's cgroup and machine are the service's: where either is below the limit, it
  // and not the limit sets the cap.
  const MemoryBudget budget = MemoryBudget::of(readMemoryFacts("/", kAddressSpace));
  if (budget.smallest != kAddressSpace) {
    GTEST_SKIP() << "the memory of this machine or cgroup (" << budget.smallest
                 << " bytes) is below the address-space limit";
  }
  const std::size_t cap = kAddressSpace / 8;
  ASSERT_EQ(cap, budget.reply);

  ScratchDirectory directory;
  ServiceProcess service(directory.path(), limitAddressSpace<kAddressSpace>);
  ASSERT_EQ(0, service.startError()) << std::strerror(service.startError());
  PortClient client;
  ASSERT_EQ("true", client.request("Connect~app"));
  // A row of a blob of 3m bytes, which the reply holds as 4m base64 characters, and of a text of
  // k bytes: ["AAAA...","xx"], 4m + k + 7 bytes. The blob's memory is SQLite's, a single block,
  // well within its heap's share.
  const auto row = [cap](std::size_t bytes) {
    const std::size_t m = (cap - 16) / 4;
    return "eQuery~SELECT zeroblob(" + std::to_string(3 * m) + "), printf('%.*c', " +
           std::to_string(bytes - 4 * m - 7) + ", 'x')~1~";
  };
  // A failure shows a reply of megabytes by its ends.
  const auto shown = [](const std::string& reply) {
    if (reply.size() < 200) return reply;
    return reply.substr(0, 20) + "..." + reply.substr(reply.size() - 20) + " (" +
           std::to_string(reply.size()) + " bytes)";
  };
  EXPECT_EQ("[\"AAAAAAAAAAAAAAAAAA...AAAAAA\",\"xxxxxxxxx\"] (" + std::to_string(cap) + " bytes)",
            shown(client.request(row(cap))));
  EXPECT_EQ("\"Error: the reply would pass " + std::to_string(cap >> 20) +
                " MiB; fetch fewer or smaller rows\"",
            shown(client.request(row(cap + 1))));
  EXPECT_EQ(R"("Velmora Running")", client.request("init"));
}

}  // namespace
}  // namespace velmora::test
