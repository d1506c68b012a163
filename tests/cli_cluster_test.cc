// velmora-cli against a velmora-node cluster, as its users run it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cluster.h"
#include "tests/harness.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// A node refuses the backup's VACUUM INTO; the backup then names the command that makes the
// copy, which does.
TEST(CliClusterTest, ABackupThroughANodeNamesTheNodesCopyCommand) {
  ScratchDirectory directory;
  TestCluster cluster(directory.path(), {.nodes = 1});
  ASSERT_EQ("", cluster.setUpError());
  client::Client node({.endpoint = cluster.endpoint(1), .timeout = 10s});
  ASSERT_EQ("true", *node.send("Connect~app"));
  ASSERT_EQ("true", *node.send("eQuery~CREATE TABLE t(a INTEGER)~~"));
  ASSERT_EQ("true", *node.send("eQuery~INSERT INTO t VALUES(7)~~"));

  // The destination is given as the bare name "copy", yet the hint expected below and the file
  // looked for are both copy.db.
  const ProgramRun run =
      runProgram({VELMORA_CLI, "--endpoint", cluster.endpoint(1), "--table", "backup", "copy"});
  EXPECT_EQ(1, run.status) << run.err;
  EXPECT_EQ("", run.out);
  // This text is both the expected output and the source of the command run below, so rewording it
  // changes which program arguments are tested.
  const std::string hint =
      "velmora-cli: a node of a cluster makes no copy with VACUUM INTO; on the host of a node, "
      "run velmora-node dump --raft HOST:PORT --credentials DIR app copy.db, HOST:PORT being that "
      "node's --raft address and DIR its --credentials: it writes a consistent copy there\n";
  // Only the start and the end of the error output are compared; the reason between them is left
  // open.
  ASSERT_TRUE(run.err.starts_with("Error: the cluster cannot run VACUUM: ")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + hint)) << run.err;
  EXPECT_FALSE(std::filesystem::exists("copy.db"));

  // The command as told, with the node's address, makes the copy.
  std::vector<std::string> command = {VELMORA_NODE_BINARY};
  // Points just past "velmora-node ", at "dump", since the binary's real path already stands first
  // in the command.
  const std::size_t told = hint.find("velmora-node dump ") + std::string("velmora-node ").size();
  // Searching from there skips the earlier comma in "on the host of a node, run" and finds the one
  // that follows copy.db.
  const std::size_t after = hint.find(',', told);
  for (std::size_t start = told, end; start < after; start = end + 1) {
    // For the last word the next space lies beyond the comma, so the minimum cuts "copy.db," to
    // "copy.db"; start then passes the comma and the loop ends.
    end = std::min(hint.find(' ', start), after);
    const std::string word = hint.substr(start, end - start);
    if (word == "DIR") {
      // Relies on the credentials directory being the last of the network options.
      command.push_back(cluster.networkOptions().back());
    } else {
      command.push_back(word == "HOST:PORT" ? cluster.engine(1) : word);
    }
  }
  // The binary, dump, --raft, its address, --credentials, its directory, app and copy.db make
  // eight.
  ASSERT_EQ(8u, command.size()) << testing::PrintToString(command);
  const ProgramRun dump = runProgram(command);
  EXPECT_EQ(0, dump.status) << dump.err;
  EXPECT_EQ("7", runWithSqlite("copy.db", "SELECT a FROM t"));
}

// The layout for clients on other hosts: each node serves its clients on its host's loopback
// alone, behind a gateway there. velmora-cli, through the gateways of two hosts, goes on when the
// third host's node, the leader's, ends.
TEST(CliClusterTest, ServesThroughTheGatewaysOfNodesOnTheirHostsLoopbackAcrossTheLeadersEnd) {
  ScratchDirectory directory;
  TestCluster cluster(directory.path(), {.namespaces = true, .gateways = true});
  // Must come before the assertion, which would otherwise report the same set-up error as a
  // failure instead of a skip.
  if (cluster.namespacesUnavailable()) GTEST_SKIP() << cluster.setUpError();
  ASSERT_EQ("", cluster.setUpError());
  const int leader = cluster.leader();
  ASSERT_NE(0, leader);
  std::string survivors;
  for (int i = 1; i <= cluster.size(); ++i) {
    // With node 2 of three leading, this gives the endpoints of nodes 1 and 3, so no command goes
    // through the gateway of the node to be killed.
    if (i != leader) survivors += (survivors.empty() ? "" : ",") + cluster.endpoint(i);
  }
  auto cli = [&](std::vector<std::string> words) {
    std::vector<std::string> command = {VELMORA_CLI,
                                        "--endpoint",
                                        survivors,
                                        "--server-key",
                                        cluster.gatewayKey().string(),
                                        "--key",
                                        cluster.clientKey().string(),
                                        "--timeout",
                                        "20"};
    command.insert(command.end(), words.begin(), words.end());
    return runProgram(command);
  };
  // The first element spells out its type because the loop cannot deduce one from bare braces
  // alone.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"connect", "app"},
                                                {"exec", "CREATE TABLE t(v INTEGER)"},
                                                {"exec", "INSERT INTO t VALUES(?)", "1"}}) {
    const ProgramRun run = cli(words);
    ASSERT_EQ(0, run.status) << words[0] << ": " << run.err;
  }

  cluster.killNode(leader);
  int moved = 0;
  // Zero means that no leader is known, and the old number may still be reported for a while; both
  // keep the loop asking until the deadline.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       (moved == 0 || moved == leader) && std::chrono::steady_clock::now() < deadline;) {
    moved = cluster.leader(1s);
  }
  ASSERT_TRUE(moved != 0 && moved != leader) << "the leader is still node " << moved;
  const ProgramRun insert = cli({"exec", "INSERT INTO t VALUES(?)", "2"});
  EXPECT_EQ(0, insert.status) << insert.err;
  const ProgramRun read = cli({"query", "SELECT v FROM t ORDER BY v"});
  EXPECT_EQ(0, read.status) << read.err;
  // Row 1 was written before the leader ended and row 2 after. Both values were sent as text, and
  // the INTEGER column turns them into numbers, hence no quotes.
  EXPECT_EQ("[[1],[2]]\n", read.out);
}

}  // namespace
}  // namespace velmora::test
