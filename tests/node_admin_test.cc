// velmora-node's commands against a running cluster: dump gives one SQLite file that any SQLite
// opens, with the rows written through the protocol, and status names every member, its role,
// the leader and that each answers, whichever member it asks (members that are down are the
// fault tests').
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cluster.h"
#include "tests/harness.h"
#include "tests/service_process.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// A transport failure comes back in angle brackets, which no expected reply here has, so a
// comparison with "true" fails and prints the failure's message.
std::string send(client::Client& client, std::string_view request) {
  auto reply = client.send(request);
  return reply ? *reply : "<" + reply.failure().message() + ">";
}

// The one line a failed command writes, without the time stamp before the program's name.
std::string lastLine(const std::string& log) {
  // The last occurrence is taken, so any lines logged earlier are dropped. When the name is
  // nowhere in the log the whole log is returned, and the caller's failed comparison shows it.
  const std::size_t name = log.rfind("velmora-node: ");
  return name == std::string::npos ? log : log.substr(name);
}

class NodeAdminTest : public ::testing::Test {
 protected:
  // An empty string means that the cluster came up. A fatal failure here keeps the test's body
  // from running.
  void SetUp() override { ASSERT_EQ("", cluster_.setUpError()); }

  // The command with the cluster's credentials.
  ProgramRun node(std::vector<std::string> arguments) {
    return cluster_.command(std::move(arguments));
  }

  ScratchDirectory directory_;
  TestCluster cluster_{directory_.path()};
};

TEST_F(NodeAdminTest, DumpGivesOneFileThatSqliteOpensWithTheRows) {
  client::Client client({.endpoint = cluster_.endpoint(cluster_.follower()), .timeout = 30s});
  ASSERT_EQ("true", send(client, "Connect~app"));
  ASSERT_EQ("true", send(client, "eQuery~CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)~~"));
  ASSERT_EQ("true", send(client, "eQuery~CREATE INDEX t_v ON t(v)~~"));
  // Every storage class, and enough rows to take many pages.
  std::string rows;
  // Built in the form that runWithSqlite prints: columns joined by '|', rows by ';'.
  std::string expected;
  for (int k = 1; k <= 2000; ++k) {
    // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in one long sum.
    std::string v = "v";
    // 7919 shares no factor with 2000, so the 2000 numbers all differ and come in another order
    // than the keys: k = 1, 2, 3 give 1919, 1838, 1757. The index on v is therefore not in key
    // order.
    v += std::to_string(k * 7919 % 2000);
    // Lengths vary from no padding (k = 50) to 49 characters (k = 49).
    v.append(static_cast<std::size_t>(k % 50), 'x');
    if (k > 1) {
      rows += "/^/";
      expected += ';';
    }
    rows += std::to_string(k);
    rows += ',';
    rows += v;
    expected += std::to_string(k);
    expected += '|';
    expected += v;
  }
  ASSERT_EQ("true", send(client, "mQuery~INSERT INTO t(k, v) VALUES(?, ?)~" + rows));
  ASSERT_EQ("true", send(client,
                         "eQuery~CREATE TABLE kinds AS SELECT 1 AS i, 2.5 AS r, 'é' AS s, "
                         "x'00ff' AS b, NULL AS n~~"));
  // The last change is still only in the write-ahead log that the engine hands over.
  ASSERT_EQ("true", send(client, "eQuery~DELETE FROM t WHERE k > 1990~~"));
  // Matches the DELETE: everything from key 1991 on is cut, with the separator before it. The ';'
  // and '|' make sure that a key is found and not digits inside a value.
  expected = expected.substr(0, expected.find(";1991|"));

  for (int i = 1; i <= cluster_.size(); ++i) {
    const std::string file = "copy" + std::to_string(i) + ".db";
    const ProgramRun run = node({"dump", "--raft", cluster_.engine(i), "app", file});
    // Fatal, because the checks below need the file.
    ASSERT_EQ(0, run.status) << "through node " << i << ": " << run.err;
    EXPECT_TRUE(run.out.starts_with(file + ": ") &&
                run.out.ends_with(" pages, integrity_check ok\n"))
        << run.out;
    EXPECT_EQ("ok", runWithSqlite(file, "PRAGMA integrity_check")) << file;
    EXPECT_EQ(expected, runWithSqlite(file, "SELECT k, v FROM t ORDER BY k")) << file;
    // INDEXED BY makes SQLite fail rather than scan the table when the index is missing, so this
    // shows that the index was copied too, with its 2000 - 10 entries.
    EXPECT_EQ("1990", runWithSqlite(file, "SELECT count(*) FROM t INDEXED BY t_v")) << file;
    EXPECT_EQ("integer|real|text|blob|null|1|2.5|é|00FF",
              runWithSqlite(file,
                            "SELECT typeof(i), typeof(r), typeof(s), typeof(b), typeof(n), "
                            "i, r, s, hex(b) FROM kinds"))
        << file;
    // One file: its journal folded in, nothing beside it.
    EXPECT_EQ("delete", runWithSqlite(file, "PRAGMA journal_mode")) << file;
    for (const char* beside : {"-wal", "-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(file + beside)) << file << beside;
    }
  }
}

TEST_F(NodeAdminTest, AFailedDumpIsOneLineAndLeavesNoFile) {
  client::Client client({.endpoint = cluster_.endpoint(1), .timeout = 30s});
  ASSERT_EQ("true", send(client, "Connect~app"));
  ASSERT_EQ("true", send(client, "eQuery~CREATE TABLE t(a)~~"));
  // Not a database on purpose: the same text must still be there after the dump that names this
  // file has been refused.
  writeFile("taken.db", "mine");
  writeFile("plain-file", "");
  const std::string raft = cluster_.engine(cluster_.follower());

  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    // 1 for a dump that could not be done, 2 for a wrong command line.
    int status;
    std::string line;  // its beginning
  };
  const std::vector<Case> cases = {
      {"a database the cluster does not hold",
       {"dump", "--raft", raft, "nosuch", "nosuch.db"},
       1,
       "velmora-node: the cluster holds no database nosuch (Connect~nosuch makes it)"},
      {"a directory that does not exist",
       {"dump", "--raft", raft, "app", "missing/copy.db"},
       1,
       "velmora-node: cannot write missing/copy.db"},
      {"a directory that is a file",
       {"dump", "--raft", raft, "app", "plain-file/copy.db"},
       1,
       "velmora-node: cannot write plain-file/copy.db"},
      {"a file that exists",
       {"dump", "--raft", raft, "app", "taken.db"},
       1,
       "velmora-node: taken.db exists already; name a new file"},
      {"no engine there",
       {"dump", "--raft", "127.0.0.1:1", "app", "copy.db"},
       1,
       "velmora-node: cannot reach the engine at 127.0.0.1:1: "},
      {"no file named", {"dump", "--raft", raft, "app"}, 2, "velmora-node: FILE is required"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = node(c.arguments);
    EXPECT_EQ(c.status, run.status) << c.name << ": " << run.err;
    EXPECT_TRUE(lastLine(run.err).starts_with(c.line)) << c.name << ": " << run.err;
    // Counted over the whole output, since lastLine() would hide any lines before the last.
    EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << c.name << ": " << run.err;
    EXPECT_EQ("", run.out) << c.name;
  }
  EXPECT_EQ("mine", readFile("taken.db"));
  // Nothing half-written stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(directory_.path())) {
    const std::string name = entry.path().filename().string();
    // Looks for ".db" anywhere in the name, so a leftover such as copy.db-wal is caught as well.
    // Only the top level of the directory is listed.
    EXPECT_TRUE(name == "taken.db" || name.find(".db") == std::string::npos) << name;
  }
}

TEST_F(NodeAdminTest, StatusShowsTheMembersTheirRolesAndTheLeader) {
  const int leader = cluster_.leader();
  ASSERT_NE(0, leader);
  std::string expected;
  for (int i = 1; i <= cluster_.size(); ++i) {
    expected += "node " + std::to_string(i) + "  engine " + cluster_.engine(i) +
                "  voter  serves " + cluster_.endpoint(i) +
                (i == leader ? "  leader     " : "  follower   ") +
                "  heard now, front end answers\n";
  }
  expected += "3 of 3 voters reachable; node " + std::to_string(leader) + " leads\n";
  for (int i = 1; i <= cluster_.size(); ++i) {
    const ProgramRun run = node({"status", "--raft", cluster_.engine(i)});
    EXPECT_EQ(0, run.status) << "asking node " << i << ": " << run.err;
    EXPECT_EQ(expected, run.out) << "asking node " << i;
  }
}

}  // namespace
}  // namespace velmora::test
