// velmora-node's cluster as its clients see it, whichever node they reach (its faults are in
// cluster_fault_test.cc).
#include "tests/cluster.h"

#include <gtest/gtest.h>

#include <thread>

#include "node/replicated.h"
#include "node/wire.h"
#include "tests/harness.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

TEST(ClusterTest, ServesThroughEveryNode) {
  ScratchDirectory directory;
  TestCluster cluster(directory.path());
  ASSERT_EQ("", cluster.setUpError());
  client::Client leader({.endpoint = cluster.endpoint(cluster.leader()), .timeout = 10s});
  client::Client follower({.endpoint = cluster.endpoint(cluster.follower()), .timeout = 10s});
  EXPECT_EQ("true", *leader.send("Connect~app"));
  EXPECT_EQ("true", *follower.send("eQuery~CREATE TABLE t(a INTEGER)~~"));
  EXPECT_EQ("true", *follower.send("mQuery~INSERT INTO t VALUES(?)~1/^/2/^/3"));
  EXPECT_EQ("[[1],[2],[3]]", *leader.send("eQuery~SELECT a FROM t~all~"));
  EXPECT_EQ("1;2;3", cluster.committed("app", "SELECT a FROM t"));
}

// The engine's connection is set up as the service's is, and where the engine's own defaults
// would fail or abort it on what the service runs.
TEST(ClusterTest, RunsWhatTheServiceRunsOnTheSameTerms) {
  ScratchDirectory directory;
  TestCluster cluster(directory.path());
  ASSERT_EQ("", cluster.setUpError());
  client::Client node({.endpoint = cluster.endpoint(cluster.follower()), .timeout = 60s});
  const auto rows = [](const std::string& table, int count, int bytes) {
    return "eQuery~INSERT OR IGNORE INTO " + table + " WITH RECURSIVE n(i) AS (SELECT 1 UNION " +
           "ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ") SELECT i, " +
           "randomblob(" + std::to_string(bytes) + ") FROM n~~";
  };
  const std::pair<std::string, std::string> exchanges[] = {
      // A URI would choose the engine's file system and options; one choice aborts it.
      {"Connect~file:app?vfs=unix",
       "\"Error: a database name that starts with \\\"file:\\\" is "
       "taken as a URI by the cluster's engine; choose another name\""},
      {"Connect~app", "true"},
      // Foreign keys are off, as SQLite leaves them.
      {"eQuery~CREATE TABLE parent(id INTEGER PRIMARY KEY)~~", "true"},
      {"eQuery~CREATE TABLE child(parent REFERENCES parent(id))~~", "true"},
      {"eQuery~INSERT INTO child VALUES(5)~~", "true"},
      {"eQuery~PRAGMA foreign_keys~all~", "[[0]]"},
      // A temporary table larger than the cache, which in a file aborted the engine.
      {"eQuery~CREATE TEMP TABLE scratch(i, b)~~", "true"},
      {rows("scratch", 100000, 100), "true"},
      {"eQuery~SELECT count(*) FROM scratch~all~", "[[100000]]"},
      // A query that fails once it has made its first rows: its error is SQLite's.
      {"eQuery~SELECT abs(-9223372036854775808)~1~", "\"Error: integer overflow\""},
      // A statement that outgrows the page cache, which would otherwise spill to the log. Each
      // may go again: a busy machine may miss the heartbeats while a large change is sent.
      {"eQuery~CREATE TABLE big(id INTEGER PRIMARY KEY, b)~~", "true"},
      {rows("big", 5000, 1000), "true"},
      {"eQuery~CREATE INDEX IF NOT EXISTS big_b ON big(b)~~", "true"},
  };
  for (const auto& [request, expected] : exchanges) {
    std::string text;
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto reply = node.send(request);
      text = reply ? *reply : "no reply";
      if (text.find("leader changed") == std::string::npos &&
          text.find("has no leader") == std::string::npos) {
        break;
      }
    }
    EXPECT_EQ(expected, text) << request;
  }
  for (int i = 1; i <= cluster.size(); ++i) {
    EXPECT_EQ(std::string::npos, cluster.standardError(i).find("the engine was killed"))
        << cluster.standardError(i);
  }
  EXPECT_EQ("1", cluster.committed("app", "SELECT count(*) FROM child"));
  EXPECT_EQ("5000", cluster.committed("app", "SELECT count(*) FROM big"));
}

// A client given every node's endpoint outlives the node it talks to: its requests are served
// again through another node, and none that may have run went twice.
TEST(ClusterTest, AClientOfEveryNodeOutlivesTheLeadersNode) {
  ScratchDirectory directory;
  TestCluster cluster(directory.path());
  ASSERT_EQ("", cluster.setUpError());
  const int leader = cluster.leader();
  ASSERT_NE(0, leader);
  // The leader's node first, so that it is the one the client talks to when it ends.
  std::vector<std::string> endpoints;
  for (int i = 0; i < cluster.size(); ++i) {
    endpoints.push_back(cluster.endpoint((leader - 1 + i) % cluster.size() + 1));
  }
  client::Client client({.endpoints = endpoints, .timeout = 10s});
  ASSERT_EQ("true", *client.send("Connect~app"));
  ASSERT_EQ("true", *client.send("eQuery~CREATE TABLE t(i INTEGER)~~"));

  std::vector<int> acknowledged;
  std::vector<std::string> unsure;  // what was told of the writes that may have run
  int after_kill = 0;
  for (int i = 0; i < 400 && after_kill < 20; ++i) {
    if (i == 20) cluster.killNode(leader);
    const auto reply = client.send("eQuery~INSERT INTO t VALUES(?)~~" + std::to_string(i));
    const std::string told = reply ? *reply : reply.failure().message();
    if (told == "true") {
      acknowledged.push_back(i);
      if (i >= 20) ++after_kill;
    } else {
      // Nothing but the one request that may have gone to the node as it ended: a write that
      // did not run would have gone on to another node.
      EXPECT_NE(std::string::npos, told.find("may have run")) << i << ": " << told;
      unsure.push_back(told);
    }
  }
  EXPECT_EQ(20, after_kill) << "told after the kill: " << testing::PrintToString(unsure);
  EXPECT_LE(unsure.size(), 1u) << testing::PrintToString(unsure);
  EXPECT_NE(cluster.endpoint(leader), client.currentEndpoint());
  // Every acknowledged write is there, and no write is there twice.
  const std::string kept = cluster.committed("app", "SELECT i FROM t GROUP BY i ORDER BY i");
  for (const int i : acknowledged) {
    EXPECT_EQ(std::to_string(i),
              cluster.committed("app", "SELECT i FROM t WHERE i = " + std::to_string(i)))
        << kept;
  }
  EXPECT_EQ("", cluster.committed("app", "SELECT i FROM t GROUP BY i HAVING count(*) > 1"));
}

// The cluster's table of its nodes, as its leader's engine holds it: "id|endpoint|peer|key;...".
std::string nodesTable(const TestCluster& cluster) {
  auto connection =
      node::EngineConnection::connect(cluster.engine(cluster.leader()), 10s, cluster.credentials());
  if (!connection) return "Error: " + connection.failure().message;
  auto db = connection->open(node::kClusterDatabase);
  if (!db) return "Error: " + db.failure().message;
  node::TextRows rows;
  if (auto read = connection->querySql(
          *db, "SELECT id, endpoint, peer, peer_key FROM nodes ORDER BY id", rows);
      !read) {
    return "Error: " + read.failure().message;
  }
  std::string text;
  for (const std::vector<std::string>& row : rows.rows) {
    if (!text.empty()) text += ';';
    for (std::size_t i = 0; i < row.size(); ++i) text += (i == 0 ? "" : "|") + row[i];
  }
  return text;
}

// The nodes of a cluster whose table of nodes an earlier version made, without peer endpoints,
// started again with this one: they add what the table lacks, keep its entries, and forward to
// one another's peer endpoints.
TEST(ClusterTest, NodesStartedAgainOnATableOfAnEarlierVersionForwardToTheirPeerEndpoints) {
  ScratchDirectory directory;
  TestCluster cluster(directory.path());
  ASSERT_EQ("", cluster.setUpError());
  {
    auto connection = node::EngineConnection::connect(cluster.engine(cluster.leader()), 10s,
                                                      cluster.credentials());
    ASSERT_TRUE(connection) << connection.failure().message;
    auto db = connection->open(node::kClusterDatabase);
    ASSERT_TRUE(db) << db.failure().message;
    std::string earlier =
        "DROP TABLE nodes; CREATE TABLE nodes(id INTEGER PRIMARY KEY, endpoint TEXT NOT NULL);";
    for (int i = 1; i <= cluster.size(); ++i) {
      earlier +=
          "INSERT INTO nodes VALUES(" + std::to_string(i) + ", '" + cluster.endpoint(i) + "');";
    }
    auto made = connection->execSql(*db, earlier);
    ASSERT_TRUE(made) << made.failure().message;
  }
  // As an upgrade does: every node stopped, then started again.
  for (int i = 1; i <= cluster.size(); ++i) ASSERT_TRUE(cluster.stopNode(i, 30s)) << i;
  cluster.startNodes({1, 2, 3});

  // Each node enters its peer endpoint and key in the table once it runs.
  std::string entries;
  for (int i = 1; i <= cluster.size(); ++i) {
    if (!entries.empty()) entries += ';';
    entries += std::to_string(i) + "|" + cluster.endpoint(i) + "|" + cluster.peerEndpoint(i) + "|" +
               cluster.credentials()->curve().public_key;
  }
  std::string held;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       held != entries && std::chrono::steady_clock::now() < deadline;) {
    held = nodesTable(cluster);
    if (held != entries) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(entries, held);

  const int leader = cluster.leader();
  ASSERT_NE(0, leader);
  client::Client through_leader({.endpoint = cluster.endpoint(leader), .timeout = 10s});
  ASSERT_EQ("true", *through_leader.send("Connect~app"));
  ASSERT_EQ("true", *through_leader.send("eQuery~CREATE TABLE t(a INTEGER)~~"));
  for (int i = 1; i <= cluster.size(); ++i) {
    if (i == leader) continue;
    client::Client follower({.endpoint = cluster.endpoint(i), .timeout = 10s});
    EXPECT_EQ("true", *follower.send("eQuery~INSERT INTO t VALUES(?)~~" + std::to_string(i)))
        << "through node " << i << ": " << cluster.standardError(i);
  }
  EXPECT_EQ(std::to_string(cluster.size() - 1), cluster.committed("app", "SELECT count(*) FROM t"));
}

}  // namespace
}  // namespace velmora::test
