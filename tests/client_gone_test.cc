// A request whose client has gone: where the service stops it, and what it leaves pending then,
// with a watch that a test says gone, and the service's own answers without a socket.
#include <string>
#include <vector>

#include "service/reply_writer.h"
#include "service/service.h"
#include "tests/harness.h"

namespace velmora::test {
namespace {

// Gone once told so, or at the watch's `after`th look.
class Watch final : public ClientWatch {
 public:
  bool clientGone() override { return gone || (after > 0 && ++looks >= after); }
  bool gone = false;
  int after = 0;
  int looks = 0;
};

// A query that takes some seconds unless stopped, and writes that only change a file.
constexpr std::string_view kLongCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000000) "
    "SELECT count(*) FROM c";
constexpr std::string_view kLongInsert =
    "INSERT INTO t(a) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
    "300000000) SELECT x FROM c";

class ClientGoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("true", Request("Connect~app"));
    ASSERT_EQ("true", Request("eQuery~CREATE TABLE t(a)~~"));
    ASSERT_EQ("true", Request("eQuery~CREATE TABLE u(a UNIQUE)~~"));
  }
  std::string Request(std::string_view text) {
    ReplyWriter reply;
    reply.finish(service_.handle(text, reply));
    return std::string(reply.view());
  }
  // Sent by a client gone before the request was served.
  std::string Abandoned(std::string_view text) {
    watch_.gone = true;
    std::string reply = Request(text);
    watch_.gone = false;
    return reply;
  }
  std::string Committed(const std::string& sql) {
    return runWithSqlite(directory_.path() / "app.db", sql);
  }

  const std::string stopped_ = "\"Error: " + std::string(kClientGone) + "\"";
  ScratchDirectory directory_;
  std::vector<std::string> failures_;
  Watch watch_;
  Service service_{[this](std::string_view line) { failures_.emplace_back(line); }, {}, &watch_};
};

TEST_F(ClientGoneTest, AStatementThatReadsOrWritesAloneIsInterrupted) {
  EXPECT_EQ(stopped_, Abandoned("eQuery~" + std::string(kLongCount) + "~all~"));
  EXPECT_EQ(stopped_, Abandoned("eQuery~" + std::string(kLongInsert) + "~~"));
  EXPECT_EQ(stopped_, Abandoned("mQuery~" + std::string(kLongInsert) + "~"));
  EXPECT_EQ("[[0]]", Request("eQuery~SELECT count(*) FROM t~all~"));
  // The batch's line tells why it failed; the queries have no such line.
  EXPECT_EQ(std::vector<std::string>{std::string(kClientGone)}, failures_);
  // A client that stays is served whole.
  EXPECT_EQ("[[5]]", Request("eQuery~WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                             "FROM c WHERE x < 5) SELECT count(*) FROM c~all~"));
}

// Interrupted, a write would roll back the whole transaction, rows that an earlier failed request
// left pending included: it runs to its end, and commits them with its own.
TEST_F(ClientGoneTest, AWriteInATransactionLeftOpenRunsToItsEnd) {
  ASSERT_EQ("\"Error: UNIQUE constraint failed: u.a\"",
            Request("mQuery~INSERT INTO u VALUES(?)~1/^/1"));
  const std::string insert =
      "INSERT INTO t(a) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
      "200000) SELECT x FROM c";
  EXPECT_EQ("true", Abandoned("eQuery~" + insert + "~~"));
  EXPECT_EQ("200000|1", Committed("SELECT (SELECT count(*) FROM t), (SELECT count(*) FROM u)"));
}

// Looked for at a batch's first row and every 64th after it, the client is gone at the second
// look: the 64 rows before it stay pending, as after a failing row.
TEST_F(ClientGoneTest, ABatchStopsBetweenRowsWithTheRowsBeforePending) {
  std::string rows = "mQuery~INSERT INTO u VALUES(?)~0";
  for (int i = 1; i < 1000; ++i) rows += "/^/" + std::to_string(i);
  watch_.after = 2;
  EXPECT_EQ(stopped_, Request(rows));
  EXPECT_EQ("0", Committed("SELECT count(*) FROM u"));
  EXPECT_EQ("[[64]]", Request("eQuery~SELECT count(*) FROM u~all~"));
  EXPECT_EQ("64", Committed("SELECT count(*) FROM u"));
}

// Looked for before each statement of a script: inside a transaction that the script opened, it
// stops there, what ran before pending; outside one, inside the statement.
TEST_F(ClientGoneTest, AScriptStopsWhereItsStatementsBeforeStay) {
  writeFile("open.sql", "BEGIN;\nINSERT INTO u VALUES(1);\nINSERT INTO u VALUES(2);\n");
  writeFile("alone.sql", "INSERT INTO u VALUES(3);\n" + std::string(kLongInsert) + ";\n");
  watch_.after = 3;
  EXPECT_EQ(stopped_, Request("sQuery~open.sql"));
  EXPECT_EQ("0", Committed("SELECT count(*) FROM u"));
  EXPECT_EQ("[[1]]", Request("eQuery~SELECT a FROM u~all~"));
  watch_.looks = 0;
  EXPECT_EQ(stopped_, Request("sQuery~alone.sql"));
  EXPECT_EQ("1,3|0", Committed("SELECT group_concat(a), (SELECT count(*) FROM t) FROM u"));
  EXPECT_EQ((std::vector<std::string>{std::string(kClientGone), std::string(kClientGone)}),
            failures_);
}

}  // namespace
}  // namespace velmora::test
