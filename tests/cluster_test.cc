// velmora-node's cluster as its clients see it, whichever node they reach (its faults are in
// cluster_fault_test.cc).
#include <gtest/gtest.h>

#include "tests/cluster.h"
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

}  // namespace
}  // namespace velmora::test
