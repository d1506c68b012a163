// The SQL that aborts the cluster's engine, or loses a change there, sent to a cluster: each form
// gets a clear error (or runs, where it is safe), the request after it still works, and at the
// end no engine on any node has been started again. Then a seeded stream of hostile SQL, under
// the same check.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/cluster.h"
#include "tests/harness.h"
#include "tests/hostile_sql.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// What the node's supervisor writes when its engine has ended and is started again.
constexpr std::string_view kRestartLine = "; starting it again in ";

// The engine of each node as it is before the requests: an engine that aborted is a new process
// under its node, and its end is a line in the node's log.
struct Engines {
  std::vector<pid_t> pids;
  int leader = 0;

  static Engines of(const TestCluster& cluster) {
    Engines engines;
    for (int i = 1; i <= cluster.size(); ++i) engines.pids.push_back(cluster.enginePid(i));
    engines.leader = cluster.leader();
    return engines;
  }
};

// A failure for each sign that an engine has ended since `before`: its restart in a node's log, a
// new engine process, and, unless `leader_may_move`, a new leader.
void expectNoEngineEnded(const TestCluster& cluster, const Engines& before,
                         const std::string& context, bool leader_may_move = false) {
  for (int i = 1; i <= cluster.size(); ++i) {
    const std::string log = cluster.standardError(i);
    EXPECT_EQ(std::string::npos, log.find(kRestartLine))
        << context << ": the engine of node " << i << " ended:\n"
        << log;
    EXPECT_EQ(before.pids[static_cast<std::size_t>(i - 1)], cluster.enginePid(i))
        << context << ": node " << i << " runs another engine";
  }
  if (!leader_may_move) {
    EXPECT_EQ(before.leader, cluster.leader()) << context << ": the leader changed";
  }
}

std::string send(client::Client& client, std::string_view request) {
  auto reply = client.send(request);
  return reply ? *reply : "<" + reply.failure().message() + ">";
}

// Replies that say the leader's engine went away while it had the request, or that the
// cluster had none for a while: signs of an engine that aborted.
bool tellsOfALostLeader(const std::string& reply) {
  for (const char* sign : {"went away", "has no leader", "may have run or not", "leader changed"}) {
    if (reply.find(sign) != std::string::npos) return true;
  }
  return false;
}

// item(i) for i from 1 to n, joined by `separator`.
template <typename Item>
std::string joined(int n, std::string_view separator, Item item) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) text += separator;
    text += item(i);
  }
  return text;
}

// "v7" of "v" and 7.
std::string numbered(std::string text, int i) {
  text += std::to_string(i);
  return text;
}

// "?1, ?2, ..., ?n" and the n values "v1,...,vn".
std::string placeholders(int n) {
  return joined(n, ", ", [](int i) { return numbered("?", i); });
}
std::string values(int n) {
  return joined(n, ",", [](int i) { return numbered("v", i); });
}

// SELECT 1 AS column_00000000, ...: `n` columns, each name of 15 characters.
std::string namedColumns(int n) {
  return "SELECT " + joined(n, ", ", [](int i) {
           char name[16];
           std::snprintf(name, sizeof name, "column_%08d", i - 1);
           return "1 AS " + std::string(name);
         });
}
std::string ones(int n) {
  return joined(n, ",", [](int) { return std::string("1"); });
}

const std::string kRefusedPragma = "\"Error: the cluster cannot run PRAGMA ";
const std::string kRefusedReturning =
    "\"Error: the cluster cannot run a change that returns rows: ";
const std::string kRefusedType = "\"Error: the cluster cannot make a column declared ";
const std::string kRefusedAttach = "\"Error: the cluster cannot run ATTACH: ";
const std::string kRefusedDetach = "\"Error: the cluster cannot run DETACH: ";
const std::string kRefusedVacuum = "\"Error: the cluster cannot run VACUUM: ";
const std::string kOneStatement = R"("Error: the SQL text holds more than one statement")";

class NodeGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("", cluster_.setUpError());
    before_ = Engines::of(cluster_);
    ASSERT_NE(0, before_.leader);
    for (const pid_t pid : before_.pids) ASSERT_GT(pid, 0);
  }

  ScratchDirectory directory_;
  TestCluster cluster_{directory_.path()};
  Engines before_;
};

TEST_F(NodeGuardTest, EveryCrashFormGetsAClearErrorAndTheNextRequestWorks) {
  struct Case {
    std::string name;
    std::vector<std::string> setup;  // after the database's table t(a, b) of two rows
    std::string request;
    std::string reply;  // the reply, or its beginning when `prefix`
    bool prefix;
    long rows;  // in t once an INSERT has followed the request
  };
  const std::string wide = "INSERT INTO t(a, b) VALUES(?1, ?";
  const std::vector<Case> cases = {
      {"journal mode", {}, "eQuery~PRAGMA journal_mode=DELETE~~", kRefusedPragma, true, 3},
      {"journal mode in lower case",
       {},
       "eQuery~pragma journal_mode = delete~all~",
       kRefusedPragma,
       true,
       3},
      {"journal mode in mixed case, of a schema",
       {},
       "eQuery~PRAGMA main.Journal_Mode=Delete~1~",
       kRefusedPragma,
       true,
       3},
      {"journal mode off", {}, "eQuery~PRAGMA journal_mode=OFF~all~", kRefusedPragma, true, 3},
      {"journal mode in a batch",
       {},
       "mQuery~PRAGMA journal_mode=MEMORY~",
       kRefusedPragma,
       true,
       3},
      // The statements before it keep their effects, as in any script that fails.
      {"journal mode in a script", {}, "sQuery~journal.sql", kRefusedPragma, true, 4},
      {"journal mode read", {}, "eQuery~PRAGMA journal_mode~all~", R"([["wal"]])", false, 3},
      {"page size of a database with data",
       {},
       "eQuery~PRAGMA page_size=8192~~",
       kRefusedPragma,
       true,
       3},
      {"page size made smaller", {}, "eQuery~PRAGMA page_size=512~~", kRefusedPragma, true, 3},
      {"page size read", {}, "eQuery~PRAGMA page_size~1~", "[4096]", false, 3},
      {"INSERT RETURNING as a query",
       {},
       "eQuery~INSERT INTO t(a, b) VALUES(3, 'r') RETURNING a~all~",
       kRefusedReturning,
       true,
       3},
      {"INSERT RETURNING as an exec",
       {},
       "eQuery~INSERT INTO t(a, b) VALUES(3, 'r') RETURNING *~~",
       kRefusedReturning,
       true,
       3},
      {"INSERT RETURNING in a batch",
       {},
       "mQuery~INSERT INTO t(a, b) VALUES(?, ?) RETURNING a~3,r/^/4,s",
       kRefusedReturning,
       true,
       3},
      {"UPDATE RETURNING after a CTE",
       {},
       "eQuery~WITH c(x) AS (VALUES(1)) UPDATE t SET b = 'u' WHERE a IN (SELECT x FROM c) "
       "RETURNING b~1~",
       kRefusedReturning,
       true,
       3},
      {"DELETE RETURNING in a batch",
       {},
       "mQuery~DELETE FROM t WHERE a = ? RETURNING *~1",
       kRefusedReturning,
       true,
       3},
      {"a DATETIME column", {}, "eQuery~CREATE TABLE d(x DATETIME)~~", kRefusedType, true, 3},
      {"a date column", {}, "eQuery~CREATE TABLE d(x date)~~", kRefusedType, true, 3},
      {"a TIMESTAMP column", {}, "eQuery~CREATE TABLE d(x TIMESTAMP)~~", kRefusedType, true, 3},
      {"a Boolean column, quoted",
       {},
       "eQuery~CREATE TABLE d(x \"Boolean\")~~",
       kRefusedType,
       true,
       3},
      {"a temporary DATE column",
       {},
       "eQuery~CREATE TEMP TABLE d(x DATE)~~",
       kRefusedType,
       true,
       3},
      {"a generated DATETIME column",
       {},
       "eQuery~CREATE TABLE d(x REAL, y DATETIME AS (x))~~",
       kRefusedType,
       true,
       3},
      {"a DATETIME column added",
       {},
       "eQuery~ALTER TABLE t ADD COLUMN c DATETIME~~",
       kRefusedType,
       true,
       3},
      // The engine converts only a column declared exactly so: these read back as stored.
      {"a column declared DATETIME(6)",
       {"eQuery~CREATE TABLE d(x DATETIME(6))~~", "eQuery~INSERT INTO d VALUES(1.5), ('x')~~"},
       "eQuery~SELECT x FROM d~all~",
       R"([[1.5],["x"]])",
       false,
       3},
      {"a REAL cast to DATETIME",
       {},
       "eQuery~SELECT CAST(1.5 AS DATETIME), CAST('x' AS BOOLEAN)~all~",
       "[[1.5,0]]",
       false,
       3},
      {"a view of a cast to DATETIME",
       {"eQuery~CREATE VIEW v AS SELECT CAST(b AS DATETIME) AS x FROM t~~"},
       "eQuery~SELECT x FROM v ORDER BY x~all~",
       R"([[0],[0]])",
       false,
       3},
      {"a table made from a cast to TIMESTAMP",
       {"eQuery~CREATE TABLE d AS SELECT CAST(2.5 AS TIMESTAMP) AS x~~"},
       "eQuery~SELECT x FROM d~all~",
       "[[2.5]]",
       false,
       3},
      {"ATTACH", {}, "eQuery~ATTACH 'other.db' AS other~~", kRefusedAttach, true, 3},
      {"ATTACH of memory", {}, "eQuery~attach database ':memory:' as m~~", kRefusedAttach, true, 3},
      {"DETACH", {}, "eQuery~DETACH other~~", kRefusedDetach, true, 3},
      {"VACUUM", {}, "eQuery~VACUUM~~", kRefusedVacuum, true, 3},
      {"VACUUM INTO", {}, "eQuery~VACUUM INTO 'copy.db'~~", kRefusedVacuum, true, 3},
      // Sent as an exec whatever its fetch mode, so that it is written.
      {"INSERT as a query", {}, "eQuery~INSERT INTO t(a, b) VALUES(3, 'q')~all~", "[]", false, 4},
      {"INSERT as a query of one row",
       {},
       "eQuery~INSERT INTO t(a, b) VALUES(3, 'q')~1~",
       "null",
       false,
       4},
      {"two queries", {}, "eQuery~SELECT 1; SELECT 2~all~", kOneStatement, false, 3},
      {"two changes",
       {},
       "eQuery~INSERT INTO t(a) VALUES(3); INSERT INTO t(a) VALUES(4)~~",
       kOneStatement,
       false,
       3},
      {"two changes in a batch",
       {},
       "mQuery~INSERT INTO t(a) VALUES(?); DELETE FROM t~3",
       kOneStatement,
       false,
       3},
      // The engine's message counts a statement's values in one byte.
      {"256 values",
       {},
       "eQuery~SELECT " + placeholders(256) + "~1~" + values(256),
       "[\"v1\",",
       true,
       3},
      {"300 values in a change", {}, "eQuery~" + wide + "300)~~" + values(300), "true", false, 4},
      {"300 values in each row of a batch",
       {},
       "mQuery~" + wide + "300)~" + values(300) + "/^/" + values(300),
       "true",
       false,
       5},
      {"a placeholder numbered past SQLite's usual most",
       {},
       "eQuery~SELECT ?40000~1~" + values(40000),
       R"(["v40000"])",
       false,
       3},
      {"a busy timeout set", {}, "eQuery~PRAGMA busy_timeout=60000~all~", "[[60000]]", false, 3},
      {"a busy timeout of no number",
       {},
       "eQuery~PRAGMA busy_timeout='soon'~all~",
       "[[0]]",
       false,
       3},
      {"column names of more than 4 KiB",
       {},
       "eQuery~SELECT 1 AS " + std::string(5000, 'n') + "~1~",
       "\"Error: the cluster cannot send the names of this query's columns with their types, "
       "5032 bytes for 1 column: ",
       true,
       3},
      // Their names and types end just past the engine's buffer, where it overran its heap.
      {"248 columns of names of 15 characters",
       {},
       "eQuery~" + namedColumns(248) + "~all~",
       "\"Error: the cluster cannot send the names of this query's columns with their types, "
       "4112 bytes for 248 columns: ",
       true,
       3},
      {"247 columns of names of 15 characters, which end at the buffer's end",
       {},
       "eQuery~" + namedColumns(247) + "~1~",
       "[" + ones(247) + "]",
       false,
       3},
      {"a value that holds a NUL",
       {},
       std::string("eQuery~SELECT ?~all~a\0b", 23),
       "\"Error: the cluster cannot take value 1, which holds a NUL character: ",
       true,
       3},
      // Not a change, but SQLite calls it one; refused rather than answered.
      {"EXPLAIN of a change",
       {},
       "eQuery~EXPLAIN INSERT INTO t(a) VALUES(3)~all~",
       kRefusedReturning,
       true,
       3},
  };
  std::ofstream(directory_.path() / "journal.sql")
      << "INSERT INTO t(a, b) VALUES(3, 's');\nPRAGMA journal_mode=DELETE;\n"
         "INSERT INTO t(a, b) VALUES(4, 's');\n";

  // Through a follower, which forwards each request to the leader's node.
  client::Client client({.endpoint = cluster_.endpoint(cluster_.follower()), .timeout = 30s});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = "guard" + std::to_string(i);
    ASSERT_EQ("true", send(client, "Connect~" + name)) << c.name;
    ASSERT_EQ("true", send(client, "eQuery~CREATE TABLE t(a INTEGER, b TEXT)~~")) << c.name;
    ASSERT_EQ("true", send(client, "mQuery~INSERT INTO t(a, b) VALUES(?, ?)~1,x/^/2,y")) << c.name;
    for (const std::string& request : c.setup) {
      ASSERT_EQ("true", send(client, request)) << c.name << ": " << request;
    }
    const std::string reply = send(client, c.request);
    if (c.prefix) {
      EXPECT_TRUE(reply.starts_with(c.reply)) << c.name << ": " << reply;
    } else {
      EXPECT_EQ(c.reply, reply) << c.name;
    }
    // An engine that a statement breaks may abort on the request after it.
    EXPECT_EQ("true", send(client, "eQuery~INSERT INTO t(a, b) VALUES(100, 'after')~~")) << c.name;
    std::string count = "[";  // in steps: GCC 12 sees a false overlap (-Wrestrict) in a sum
    count += std::to_string(c.rows);
    count += ']';
    EXPECT_EQ(count, send(client, "eQuery~SELECT count(*) FROM t~1~")) << c.name;
    EXPECT_EQ(std::to_string(c.rows), cluster_.committed(name, "SELECT count(*) FROM t")) << c.name;
  }
  expectNoEngineEnded(cluster_, before_, "after the crash forms");
}

// A no-op of IF EXISTS or IF NOT EXISTS makes no action for SQLite's authorizer to report, which
// a guard may take for a statement of an unknown kind, and refuse what the service answers with
// true. A refusal names the statement by its first word, which a comment before it must not
// hide.
TEST_F(NodeGuardTest, NoOpsOfIfExistsAreServedAndARefusalNamesItsStatement) {
  struct Case {
    std::string request;
    std::string reply;  // the reply, or its beginning when `prefix`
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"eQuery~CREATE TRIGGER IF NOT EXISTS tr AFTER INSERT ON t BEGIN SELECT 1; END~~", "true",
       false},
      {"eQuery~CREATE INDEX IF NOT EXISTS i ON t(a)~~", "true", false},
      {"eQuery~DROP TRIGGER IF EXISTS missing~~", "true", false},
      {"eQuery~DROP VIEW IF EXISTS missing~~", "true", false},
      {"eQuery~DROP INDEX IF EXISTS missing~~", "true", false},
      {"eQuery~DROP TABLE IF EXISTS missing~~", "true", false},
      {"eQuery~/* why not */ VACUUM~~", kRefusedVacuum, true},
  };
  client::Client client({.endpoint = cluster_.endpoint(cluster_.follower()), .timeout = 30s});
  ASSERT_EQ("true", send(client, "Connect~app"));
  ASSERT_EQ("true", send(client, "eQuery~CREATE TABLE t(a INTEGER)~~"));
  ASSERT_EQ("true",
            send(client, "eQuery~CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END~~"));
  ASSERT_EQ("true", send(client, "eQuery~CREATE INDEX i ON t(a)~~"));
  for (const Case& c : cases) {
    const std::string reply = send(client, c.request);
    if (c.prefix) {
      EXPECT_TRUE(reply.starts_with(c.reply)) << c.request << ": " << reply;
    } else {
      EXPECT_EQ(c.reply, reply) << c.request;
    }
  }
  expectNoEngineEnded(cluster_, before_, "after the no-ops");
}

// SQLite runs some pragmas while it prepares them, before the guard sees what they are: a heap
// limit is the whole process's, and one prepared on the leader's copy of the schema would have its
// node answer every request after it with "Error: out of memory", while its engine runs on. A
// limit of one byte fails at once; a larger one would strike later, as the schema grows.
TEST_F(NodeGuardTest, AHeapLimitPragmaLeavesTheNodeServing) {
  client::Client client({.endpoint = cluster_.endpoint(cluster_.follower()), .timeout = 30s});
  ASSERT_EQ("true", send(client, "Connect~app"));
  ASSERT_EQ("true", send(client, "eQuery~CREATE TABLE t(a INTEGER)~~"));
  const std::string reply = send(client, "eQuery~PRAGMA hard_heap_limit=1~~");
  EXPECT_TRUE(reply.starts_with(kRefusedPragma)) << reply;
  EXPECT_EQ("true", send(client, "eQuery~INSERT INTO t(a) VALUES(1)~~"));
  EXPECT_EQ("[[1]]", send(client, "eQuery~SELECT a FROM t~all~"));
  expectNoEngineEnded(cluster_, before_, "after a heap limit");
}

// A value of some hundreds of megabytes ends the leader's engine with SIGSEGV (measured:
// 200,000,000 bytes were answered, 300,000,000 ended it), and a query sent again to each new leader
// would end theirs in turn.
TEST_F(NodeGuardTest, AValueOfHundredsOfMegabytesAbortsNoEngine) {
  client::Client client({.endpoint = cluster_.endpoint(cluster_.follower()), .timeout = 180s});
  ASSERT_EQ("true", send(client, "Connect~app"));
  const std::string reply = send(client,
                                 "eQuery~SELECT length(zeroblob(300000000)), "
                                 "zeroblob(300000000)~1~");
  EXPECT_TRUE(reply.starts_with("[300000000,\"") || reply.starts_with("\"Error: "))
      << reply.substr(0, 300);
  EXPECT_FALSE(tellsOfALostLeader(reply)) << reply.substr(0, 300);
  EXPECT_EQ("[1]", send(client, "eQuery~SELECT 1~1~"));
  expectNoEngineEnded(cluster_, before_, "after a value of 300,000,000 bytes");
}

const std::string kOverBudget =
    "\"Error: the statement ran for longer than the cluster's budget of ";

// A statement of each kind that holds an engine for long, or for ever, each answered with its rows
// or with the budget's error (`slow`), or only with its rows (`quick`), or only with the error.
struct SlowStatement {
  std::string name;
  std::string request;
  std::string rows;  // the beginning of the reply with rows; empty where only the error may come
  bool may_overrun = true;
  // Whether it spends its time in one instruction of SQLite's, a sort, which runs whole: the
  // budget stops the statement only once it is done, so that a sort longer than the election
  // timeout (a busy machine's index of a million rows) may cost the leadership.
  bool one_sort = false;
};

std::vector<SlowStatement> slowStatements() {
  const std::string two_million =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) ";
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  return {
      {"a sorted count of 2,000,000, its first row",
       "eQuery~" + two_million + "SELECT x FROM c ORDER BY x DESC LIMIT 5000~1~", "[2000000]"},
      {"a sorted count of 2,000,000, every row",
       "eQuery~" + two_million + "SELECT x FROM c ORDER BY x DESC LIMIT 5000~all~",
       "[[2000000],[1999999],"},
      {"a correlated subquery over 5,000 rows",
       "eQuery~SELECT count(*) FROM s AS o WHERE (SELECT count(*) FROM s AS i WHERE i.a < o.a) "
       "% 2 = 0~1~",
       "[2500]"},
      {"an index over 1,000,000 rows", "eQuery~CREATE INDEX big_b ON big(b)~~", "true", true, true},
      {"a script of 5,000 statements", "sQuery~many.sql", "true", false},
      {"a count without end", "eQuery~" + endless + "SELECT count(*) FROM c~all~", ""},
      {"rows without end", "eQuery~" + endless + "SELECT x FROM c~all~", ""},
  };
}

// Keeps every core of the machine busy while it lives.
class BusyCores {
 public:
  BusyCores() {
    // The cores this process may run on, which a CPU set can make fewer than the machine's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                          ? CPU_COUNT(&allowed)
                          : static_cast<int>(std::thread::hardware_concurrency());
    for (int i = 0; i < std::max(2, cores); ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class NodeBudgetTest : public NodeGuardTest {
 protected:
  void SetUp() override {
    NodeGuardTest::SetUp();
    if (HasFatalFailure()) return;
    client::Client client({.endpoint = cluster_.endpoint(cluster_.follower()), .timeout = 60s});
    ASSERT_EQ("true", send(client, "Connect~slow"));
    ASSERT_EQ("true", send(client, "eQuery~CREATE TABLE big(a INTEGER, b TEXT)~~"));
    ASSERT_EQ("true", send(client, "eQuery~CREATE TABLE s(a INTEGER)~~"));
    ASSERT_EQ("true", send(client, "eQuery~CREATE TABLE log(n INTEGER)~~"));
    // In requests of 10,000 rows, each far under any budget.
    for (int first = 1; first <= 1'000'000; first += 10'000) {
      ASSERT_EQ("true", send(client,
                             "eQuery~INSERT INTO big(a, b) WITH RECURSIVE c(x) AS (SELECT 0 + ? "
                             "UNION ALL SELECT x + 1 FROM c WHERE x < ? + 0) "
                             "SELECT x, hex(randomblob(6)) FROM c~~" +
                                 std::to_string(first) + "," + std::to_string(first + 9'999)));
    }
    ASSERT_EQ("true", send(client,
                           "eQuery~INSERT INTO s(a) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                           "SELECT x + 1 FROM c WHERE x < 5000) SELECT x FROM c~~"));
    std::ofstream script(directory_.path() / "many.sql");
    for (int i = 0; i < 5000; ++i) script << "INSERT INTO log(n) VALUES(" << i << ");\n";
  }

  // Each statement: its rows or the budget's error, then no engine ended, the same leader where
  // the budget applies, and a write served.
  void expectEachAnsweredWithinTheBudget(const std::string& context) {
    client::Client client({.endpoint = cluster_.endpoint(cluster_.follower()), .timeout = 120s});
    ASSERT_EQ("true", send(client, "Connect~slow"));
    bool moved = false;
    for (const SlowStatement& statement : slowStatements()) {
      const int leader = cluster_.leader();
      const auto start = std::chrono::steady_clock::now();
      const std::string reply = send(client, statement.request);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%s: %s: %.2f s, %s\n", context.c_str(), statement.name.c_str(), seconds,
                  reply.substr(0, 60).c_str());
      const bool rows = !statement.rows.empty() && reply.starts_with(statement.rows);
      const bool overrun = statement.may_overrun && reply.starts_with(kOverBudget);
      // A sort that outlasted the election: its leader went away with it, and said so.
      const bool deposed = statement.one_sort &&
                           reply.find("the cluster's leader went away") != std::string::npos &&
                           cluster_.leader() != leader;
      EXPECT_TRUE(rows || overrun || deposed)
          << context << ": " << statement.name << ": " << reply.substr(0, 300);
      if (statement.one_sort) {
        moved = moved || cluster_.leader() != leader;
      } else {
        EXPECT_EQ(leader, cluster_.leader())
            << context << ": the leader changed with " << statement.name;
      }
      // Served at once where the leader stayed; once a new one is known where it moved.
      std::string write;
      for (int attempt = 0; attempt < 100 && write != "true"; ++attempt) {
        write = send(client, "eQuery~INSERT INTO log(n) VALUES(-1)~~");
        if (write != "true" && !moved) break;
        if (write != "true") std::this_thread::sleep_for(100ms);
      }
      EXPECT_EQ("true", write) << context << ": after " << statement.name;
    }
    expectNoEngineEnded(cluster_, before_, context, moved);
  }
};

TEST_F(NodeBudgetTest, LongStatementsGetTheirRowsOrTheBudgetsErrorAndTheLeaderStays) {
  expectEachAnsweredWithinTheBudget("an idle machine");
}

TEST_F(NodeBudgetTest, TheBudgetKeepsTheLeaderWhileEveryCoreIsBusy) {
  const BusyCores busy;
  expectEachAnsweredWithinTheBudget("every core busy");
}

// init goes to the leader's node while statements of its whole budget run there, one after
// another: a node that ran them on the thread that takes requests would answer one init at most
// in the time of each, once the statement ended.
TEST_F(NodeBudgetTest, TheLeadersNodeAnswersInitWhileAStatementRunsThere) {
  const int leader = cluster_.leader();
  ASSERT_NE(0, leader);
  std::atomic<int> running{0};  // the number of the statement in flight, 0 when none
  std::atomic<bool> done{false};
  std::vector<std::string> replies;
  std::thread statements([&] {
    client::Client client({.endpoint = cluster_.endpoint(leader), .timeout = 60s});
    send(client, "Connect~slow");
    for (int i = 1; i <= 3; ++i) {
      running = i;
      replies.push_back(send(client,
                             "eQuery~WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM "
                             "c) SELECT count(*) FROM c~1~"));
      running = 0;
    }
    done = true;
  });
  client::Client client({.endpoint = cluster_.endpoint(leader), .timeout = 60s});
  std::map<int, int> answered_during;
  for (int sent = 0; !done && sent < 100'000; ++sent) {
    const int during = running.load();
    const std::string reply = send(client, "init");
    ASSERT_EQ("\"Velmora Running\"", reply);
    if (during != 0 && running.load() == during) ++answered_during[during];
  }
  statements.join();
  for (const std::string& reply : replies) EXPECT_TRUE(reply.starts_with(kOverBudget)) << reply;
  int most = 0;
  for (const auto& [statement, count] : answered_during) most = std::max(most, count);
  EXPECT_GE(most, 3) << "init was answered at most " << most << " times during a statement";
  expectNoEngineEnded(cluster_, before_, "after init during statements");
}

// The stream's seed: VELMORA_SEED when it is set, to run a failure again; otherwise a new one.
std::uint32_t streamSeed() {
  if (const char* given = std::getenv("VELMORA_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
  }
  return std::random_device{}();
}

TEST_F(NodeGuardTest, AStreamOfHostileSqlAbortsNoEngine) {
  constexpr int kRequests = 2000;
  constexpr auto kLongest = 60s;
  const std::uint32_t seed = streamSeed();
  std::printf("hostile SQL: seed %u (VELMORA_SEED=%u runs it again)\n", seed, seed);
  SCOPED_TRACE("VELMORA_SEED=" + std::to_string(seed));

  // A database the stream never names, read back at the end.
  client::Client setup({.endpoint = cluster_.endpoint(1), .timeout = 30s});
  ASSERT_EQ("true", send(setup, "Connect~canary"));
  ASSERT_EQ("true", send(setup, "eQuery~CREATE TABLE kept(a INTEGER, b TEXT)~~"));
  ASSERT_EQ("true", send(setup, "mQuery~INSERT INTO kept(a, b) VALUES(?, ?)~1,one/^/2,two"));
  ASSERT_EQ("true", send(setup, "Connect~hostile"));

  // Through every node in turn, leader and followers.
  std::vector<std::unique_ptr<client::Client>> clients;
  for (int i = 1; i <= cluster_.size(); ++i) {
    clients.push_back(std::make_unique<client::Client>(
        client::Options{.endpoint = cluster_.endpoint(i), .timeout = 30s}));
  }
  HostileSql stream(seed, "hostile");
  // The requests before a fault, which may be what caused it: a node may fail only later.
  std::vector<std::string> recent;
  int sent = 0;
  int problems = 0;
  const auto until = std::chrono::steady_clock::now() + kLongest;
  for (; sent < kRequests && std::chrono::steady_clock::now() < until && problems < 5; ++sent) {
    const HostileSql::Request request = stream.next();
    if (!request.script.empty()) {
      std::ofstream(directory_.path() / HostileSql::kScriptFile, std::ios::trunc) << request.script;
    }
    client::Client& client = *clients[static_cast<std::size_t>(sent % cluster_.size())];
    const std::string reply = send(client, request.text);
    std::string shown = std::to_string(sent) + ": " + request.text.substr(0, 300);
    if (!request.script.empty()) shown += "\n  its script: " + request.script.substr(0, 300);
    shown += "\n  got " + reply.substr(0, 300) + "\n";
    if (recent.size() == 4) recent.erase(recent.begin());
    recent.push_back(shown);
    // None of the stream's statements needs much memory: a node out of it has lost its way.
    const bool lost =
        reply.starts_with("<") || tellsOfALostLeader(reply) || reply == R"("Error: out of memory")";
    const bool succeeded = !reply.starts_with("\"Error: ");
    if (lost || (request.must_fail && succeeded)) {
      // The first with the requests before it; those after it alone.
      std::string shown_all;
      for (const std::string& line : recent) shown_all += line;
      ADD_FAILURE() << "request " << (problems++ == 0 ? shown_all : shown);
    }
  }
  std::printf("hostile SQL: %d requests\n", sent);

  expectNoEngineEnded(cluster_, before_, "after " + std::to_string(sent) + " hostile requests");
  for (int i = 1; i <= cluster_.size(); ++i) {
    EXPECT_TRUE(cluster_.answers(i, 10s)) << "node " << i;
    client::Client check({.endpoint = cluster_.endpoint(i), .timeout = 30s});
    EXPECT_EQ("true", send(check, "Connect~canary")) << "node " << i;
    EXPECT_EQ("true", send(check, "eQuery~INSERT INTO kept(a, b) VALUES(?, ?)~~" +
                                      std::to_string(2 + i) + ",node"))
        << "node " << i;
  }
  EXPECT_EQ("1|one;2|two;3|node;4|node;5|node",
            cluster_.committed("canary", "SELECT a, b FROM kept ORDER BY a"));
}

}  // namespace
}  // namespace velmora::test
