// A leader cut off from the other nodes while it sends the answers of queries of many parts: the
// engine that loses its leadership in the middle of an answer ends (libdqlite 1.11.1 resumes a
// query whose statement it has freed), so its node must never have a query answering in parts
// then. No engine on any node ends; the cluster serves again through the others, and the cut-off
// node once healed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/cluster.h"
#include "tests/harness.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRestartLine = "; starting it again in ";
// Rows of about 60 bytes each: an answer of some 15 parts.
constexpr int kRows = 1000;

std::string send(client::Client& client, std::string_view request) {
  auto reply = client.send(request);
  return reply ? *reply : "<" + reply.failure().message() + ">";
}

TEST(NodeStreamTest, ALeaderCutOffWhileItAnswersInPartsEndsNoEngine) {
  ScratchDirectory directory;
  TestCluster cluster(directory.path(), {.namespaces = true});
  if (cluster.namespacesUnavailable()) GTEST_SKIP() << "network namespaces are not available here";
  ASSERT_EQ("", cluster.setUpError());
  const int leader = cluster.leader();
  ASSERT_NE(0, leader);
  std::vector<pid_t> engines;
  for (int i = 1; i <= cluster.size(); ++i) engines.push_back(cluster.enginePid(i));

  client::Client setup({.endpoint = cluster.endpoint(leader), .timeout = 30s});
  ASSERT_EQ("true", send(setup, "Connect~stream"));
  ASSERT_EQ("true", send(setup, "eQuery~CREATE TABLE r(a INTEGER, b TEXT)~~"));
  ASSERT_EQ("true", send(setup,
                         "eQuery~INSERT INTO r WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT "
                         "x + 1 FROM c WHERE x < " +
                             std::to_string(kRows) + ") SELECT x, printf('%050d', x) FROM c~~"));

  // Queries through the leader's own node, one after another, before, during and after the cut.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread reader([&] {
    client::Client client({.endpoint = cluster.endpoint(leader), .timeout = 30s});
    for (int i = 0; i < 20'000 && !stop; ++i) {
      const std::string reply = send(client, "eQuery~SELECT a, b FROM r~all~");
      if (reply.starts_with("[[1,")) ++answered;
    }
  });
  const auto waitForAnswers = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (answered < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return answered >= count;
  };
  ASSERT_TRUE(waitForAnswers(20));
  ASSERT_TRUE(cluster.isolate(leader));
  // The others elect a new leader, and serve.
  int next = 0;
  for (int attempt = 0; attempt < 600 && (next == 0 || next == leader); ++attempt) {
    std::this_thread::sleep_for(50ms);
    const int found = cluster.leader(1s);
    if (found != 0 && found != leader) next = found;
  }
  EXPECT_NE(0, next) << "no other node was elected";
  if (next != 0) {
    // The new leader's node may still forward to the old one, whose answer does not come.
    client::Client client({.endpoint = cluster.endpoint(next), .timeout = 30s});
    std::string count;
    for (int attempt = 0; attempt < 100 && count != "[1000]"; ++attempt) {
      if (send(client, "Connect~stream") == "true") {
        count = send(client, "eQuery~SELECT count(*) FROM r~1~");
      }
      if (count != "[1000]") std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ("[1000]", count) << "the others do not serve";
  }
  cluster.heal();
  const int before_heal = answered;
  EXPECT_TRUE(waitForAnswers(before_heal + 20)) << "the cut-off node serves no more once healed";
  stop = true;
  reader.join();

  for (int i = 1; i <= cluster.size(); ++i) {
    EXPECT_EQ(std::string::npos, cluster.standardError(i).find(kRestartLine))
        << "the engine of node " << i << " ended:\n"
        << cluster.standardError(i);
    EXPECT_EQ(engines[static_cast<std::size_t>(i - 1)], cluster.enginePid(i)) << "node " << i;
  }
}

}  // namespace
}  // namespace velmora::test
