// A request whose client has gone, on a cluster: one that waits behind another never runs, through
// the leader's node or forwarded by a follower, and one that runs is stopped there, as the
// service stops it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/cluster.h"
#include "tests/harness.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGone = "the request was stopped: the client that sent it had gone";

std::string send(client::Client& client, std::string_view request) {
  auto reply = client.send(request);
  return reply ? *reply : "<" + reply.failure().message() + ">";
}

class NodeClientGoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("", cluster_.setUpError());
    leader_ = cluster_.leader();
    ASSERT_NE(0, leader_);
    client::Client setup({.endpoint = cluster_.endpoint(leader_), .timeout = 30s});
    ASSERT_EQ("true", send(setup, "Connect~gone"));
    ASSERT_EQ("true", send(setup, "eQuery~CREATE TABLE marks(n INTEGER)~~"));
    ASSERT_EQ("true", send(setup, "eQuery~CREATE TABLE t(a INTEGER)~~"));
  }

  // Sends a script through the leader's node that says it has started, then reads for some
  // seconds, a tenth of a second for each of its `reads`; returns once it runs there.
  std::thread startLongScript(std::chrono::milliseconds patience, int reads = 40) {
    std::ofstream file(directory_.path() / "long.sql", std::ios::trunc);
    file << "INSERT INTO marks(n) VALUES(1);\n";
    for (int i = 0; i < reads; ++i) {
      file << "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "
              "SELECT count(*) FROM c;\n";
    }
    file.close();
    std::thread script([this, patience] {
      client::Client client({.endpoint = cluster_.endpoint(leader_), .timeout = patience});
      send(client, "sQuery~long.sql");
    });
    for (int i = 0; i < 3000 && cluster_.committed("gone", "SELECT count(*) FROM marks") != "1";
         ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ("1", cluster_.committed("gone", "SELECT count(*) FROM marks"));
    return script;
  }

  ScratchDirectory directory_;
  TestCluster cluster_{directory_.path()};
  int leader_ = 0;
};

TEST_F(NodeClientGoneTest, ARequestWaitingBehindAnotherNeverRunsOnceItsClientHasGone) {
  for (const bool forwarded : {false, true}) {
    SCOPED_TRACE(forwarded ? "through a follower" : "through the leader's node");
    std::thread script = startLongScript(30s);
    {
      // It waits behind the script, and its client gives up on it and closes its socket.
      client::Client impatient(
          {.endpoint = cluster_.endpoint(forwarded ? cluster_.follower() : leader_),
           .timeout = 100ms});
      const std::string told = send(impatient, "eQuery~INSERT INTO t(a) VALUES(1)~~");
      EXPECT_TRUE(told.starts_with("<")) << told;
    }
    script.join();
    client::Client after({.endpoint = cluster_.endpoint(leader_), .timeout = 30s});
    EXPECT_EQ("true", send(after, "eQuery~DELETE FROM marks~~"));
    EXPECT_EQ("0", cluster_.committed("gone", "SELECT count(*) FROM t"));
  }
}

TEST_F(NodeClientGoneTest, AStatementThatRunsIsStoppedOnceItsClientHasGone) {
  std::thread script = startLongScript(100ms);
  script.join();
  // The leader writes a failed script's line; the budget's would tell another cause.
  bool told = false;
  for (int i = 0; i < 2000 && !told; ++i) {
    told = cluster_.standardOutput(leader_).find(kGone) != std::string::npos;
    if (!told) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(told) << cluster_.standardOutput(leader_);
  client::Client after({.endpoint = cluster_.endpoint(leader_), .timeout = 30s});
  EXPECT_EQ("[1]", send(after, "eQuery~SELECT count(*) FROM marks~1~"));
}

// Behind a script that runs for longer than a request may wait, a write that could not start
// within 5 s of reaching the cluster is told so, and never runs, however long its client would
// have waited.
TEST_F(NodeClientGoneTest, ARequestThatCannotStartWithinItsDeadlineNeverStarts) {
  std::thread script = startLongScript(60s, 150);
  client::Client patient({.endpoint = cluster_.endpoint(cluster_.follower()), .timeout = 60s});
  const std::string told = send(patient, "eQuery~INSERT INTO t(a) VALUES(1)~~");
  script.join();
  EXPECT_TRUE(told.starts_with("\"Error: the request could not start on the cluster within 5 s"))
      << told;
  EXPECT_EQ("0", cluster_.committed("gone", "SELECT count(*) FROM t"));
}

}  // namespace
}  // namespace velmora::test
