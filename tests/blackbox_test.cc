// The real executable, on the service's own port.
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace velmora::test
