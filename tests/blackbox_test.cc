// The real executable, on the service's own port.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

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

TEST(BlackBoxTest, RepliesToClientsThatHaveLeftAreDropped) {
  ScratchDirectory directory;
  ServiceProcess service(directory.path());
  PortClient client;
  ASSERT_EQ("true", client.request("Connect~app"));
  ASSERT_EQ("true", client.request("eQuery~CREATE TABLE t(a)~~"));
  // Replies up to 16 KB are copied into their message and larger ones handed over to it: one of
  // each, for a client that is gone by the time its reply is ready.
  const std::string insert =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
      "INSERT INTO t(a) SELECT x FROM c";
  for (const std::string& request :
       {client::queryRequest(insert, client::Fetch::none(), {}).value(),
        client::queryRequest(insert + " RETURNING a", client::Fetch::all(), {}).value()}) {
    {
      PortClient leaving;
      leaving.send(request);
      ASSERT_TRUE(waitForWriteLock("app.db")) << "the request never started";
    }
    EXPECT_EQ(R"("Velmora Running")", client.request("init"));
  }
  EXPECT_EQ("[[200000]]", client.request("eQuery~SELECT count(*) FROM t~all~"));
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
