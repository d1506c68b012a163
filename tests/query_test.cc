// Single statements: fetch modes, the one-statement rule, binding, and the transaction policy.
#include <string>

#include "tests/replies.h"
#include "tests/target.h"
#include "velmora/request.h"

namespace velmora::test {
namespace {

using namespace std::string_literals;

// Requests go to one target at a time, and each JSON reply is compared as exact text. Requests of
// one test share a connection, so their order matters: a change left pending by one is seen,
// committed or dropped by a later one. Committed() shows what has been committed, apart from that
// connection's pending changes, which is how the tests tell a pending change from a lasting one.
// Where a node of a cluster answers differently, ServiceOrNode() and OnNode() choose the
// expectation.
const std::string kTwoStatements = R"("Error: the SQL text holds more than one statement")";
// Also the reply when a semicolon follows nothing but a comment: an empty statement does not count
// as one.
const std::string kNoStatement = R"("Error: the SQL text holds no statement")";

// A database app.db holding t(a, b) with the rows 1..5.
class QueryTest : public EndToEndTest {
 protected:
  // A failed assertion in the base SetUp returns from that function only, so the check for a fatal
  // failure keeps this one from sending requests to a target that did not start.
  void SetUp() override {
    EndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ("true", Request("Connect~app"));
    ASSERT_EQ("true", Request("eQuery~CREATE TABLE t(a INTEGER, b TEXT)~~"));
    // Rows are parted by /^/ and values by commas, so the INSERT runs five times, with (1, x)
    // first and (5, x) last. Column b is 'x' in every row, which later tests rely on.
    ASSERT_EQ("true", Request("mQuery~INSERT INTO t VALUES(?, ?)~1,x/^/2,x/^/3,x/^/4,x/^/5,x"));
  }
};

TEST_P(QueryTest, FetchModes) {
  // The queries have no ORDER BY; this order is that of a plain scan by rowid, which follows the
  // inserts.
  const std::string kAll = "[[1],[2],[3],[4],[5]]";
  // The mode "1" sends the row itself, or null without one; "all" and counts send a list of rows,
  // and the empty mode only true. So "1" gives [1] but "01" gives [[1]]. Counts too large for 64
  // bits act as the nearest limit: 10^30 sends all five rows and -10^30 none. The literal "\x1c"
  // is kept apart from "2" because a hex escape would take in the digit.
  ExpectReplies({
      {"eQuery~SELECT 1~1~", "[1]"},
      {"eQuery~SELECT 1 WHERE 0~1~", "null"},
      {"eQuery~SELECT a FROM t~all~", kAll},
      {"eQuery~SELECT a FROM t WHERE 0~all~", "[]"},
      {"eQuery~SELECT a FROM t~~", "true"},
      {"eQuery~SELECT a FROM t~2~", "[[1],[2]]"},
      // Only the exact text "1" is the single-row form.
      {"eQuery~SELECT a FROM t~01~", "[[1]]"},
      {"eQuery~SELECT a FROM t~ 1~", "[[1]]"},
      {"eQuery~SELECT a FROM t~+1~", "[[1]]"},
      // White space around a count is C's isspace set, as strtoll reads it; SQLite's set for SQL
      // text lacks the vertical tab.
      {"eQuery~SELECT a FROM t~\t3\n~", "[[1],[2],[3]]"},
      {"eQuery~SELECT a FROM t~\v2\v~", "[[1],[2]]"},
      {"eQuery~SELECT a FROM t~\f\r 2\r\n~", "[[1],[2]]"},
      {"eQuery~SELECT a FROM t~5~", kAll},
      {"eQuery~SELECT a FROM t~6~", kAll},
      {"eQuery~SELECT a FROM t~0~", "[]"},
      {"eQuery~SELECT a FROM t~-3~", "[]"},
      {"eQuery~SELECT a FROM t~9223372036854775807~", kAll},
      {"eQuery~SELECT a FROM t~1000000000000000000000000000000~", kAll},
      {"eQuery~SELECT a FROM t~-1000000000000000000000000000000~", "[]"},
      {"eQuery~SELECT a FROM t~ALL~", kNotACount},
      {"eQuery~SELECT a FROM t~x~", kNotACount},
      {"eQuery~SELECT a FROM t~1.5~", kNotACount},
      {"eQuery~SELECT a FROM t~1e3~", kNotACount},
      {"eQuery~SELECT a FROM t~+~", kNotACount},
      {"eQuery~SELECT a FROM t~- 1~", kNotACount},
      {"eQuery~SELECT a FROM t~1 2~", kNotACount},
      {"eQuery~SELECT a FROM t~ ~", kNotACount},
      {"eQuery~SELECT a FROM t~\v~", kNotACount},
      // Python's int() takes these for white space too; strtoll does not.
      {"eQuery~SELECT a FROM t~\x1c"s + "2~", kNotACount},
      {"eQuery~SELECT a FROM t~\u00a0"s + "2~", kNotACount},
  });
}

TEST_P(QueryTest, ChangesReplyByFetchMode) {
  // A change without RETURNING has no rows, so each mode answers as for an empty result.
  ExpectReplies({
      {"eQuery~INSERT INTO t(a) VALUES(?)~all~6", "[]"},
      {"eQuery~INSERT INTO t(a) VALUES(?)~1~7", "null"},
      {"eQuery~INSERT INTO t(a) VALUES(?)~~8", "true"},
      {"eQuery~UPDATE t SET b = 'y' WHERE a > 5~2~", "[]"},
  });
  // The UPDATE with a count of 2 still changed all three rows: a count limits the rows sent, not
  // the rows changed.
  EXPECT_EQ("6|y;7|y;8|y", Committed("SELECT a, b FROM t WHERE a > 5"));
}

TEST_P(QueryTest, ACountStopsSteppingAtItsLastRow) {
  // Reading the third row fails; the fetch modes that stop before it never see the failure.
  const auto query = [](const client::Fetch& fetch) {
    // CASE evaluates json('{') only where a is 3, so rows 1 and 2 can be read without an error.
    return client::queryRequest("SELECT CASE WHEN a = 3 THEN json('{') ELSE a END FROM t", fetch,
                                {})
        .value();
  };
  // upTo(2) would fail if the service took one more step to see whether rows remain. With upTo(3)
  // the failing row is needed, and the two rows already read are not sent: the error is the whole
  // reply.
  ExpectReplies({
      {query(client::Fetch::first()), "[1]"},
      {query(client::Fetch::upTo(2)), "[[1],[2]]"},
      {query(client::Fetch::upTo(3)), R"("Error: malformed JSON")"},
      {query(client::Fetch::all()), R"("Error: malformed JSON")"},
  });
}

TEST_P(QueryTest, FetchOneMakesEveryChangeOfAReturningStatement) {
  // SQLite makes all changes of a RETURNING statement during the first step, before it hands out
  // the first row. Stopping after 10 therefore loses neither 11 nor 12.
  EXPECT_EQ(ServiceOrNode("[10]", kNodeRefusesReturning),
            Request("eQuery~INSERT INTO t(a) VALUES(10), (11), (12) RETURNING a~1~"));
  // A node refuses the statement before any insert, so there the result is empty.
  EXPECT_EQ(OnNode() ? "" : "10;11;12", Committed("SELECT a FROM t WHERE a >= 10"));
}

TEST_P(QueryTest, ExactlyOneStatement) {
  // After the first statement's semicolon only white space and comments may follow, hence "SELECT
  // 1;;" is refused although its second part is empty. A comment never closed runs to the end of
  // the text and is accepted. The s suffix keeps the NUL inside the string; without it the literal
  // would end there.
  ExpectReplies({
      {"eQuery~SELECT 1; SELECT 2~all~", kTwoStatements},
      {"eQuery~SELECT 1;;~all~", kTwoStatements},
      {"eQuery~INSERT INTO t(a) VALUES(99); DROP TABLE t~~", kTwoStatements},
      {"eQuery~DELETE FROM t; -- x\nDELETE FROM t~~", kTwoStatements},
      {"eQuery~DELETE FROM t\0; DROP TABLE t~~"s,
       R"("Error: the SQL text contains a NUL character")"},
      {"eQuery~~all~", kNoStatement},
      {"eQuery~ -- only a comment~all~", kNoStatement},
      {"eQuery~/* only a comment */ ;~all~", kNoStatement},
      {"eQuery~SELEC 1~all~", R"("Error: near \"SELEC\": syntax error")"},
      {"eQuery~SELECT 1; -- note~all~", "[[1]]"},
      {"eQuery~SELECT 1 /* a */ ; \r\n\t/* b */ -- c~all~", "[[1]]"},
      // SQLite's tokenizer takes no vertical tab for white space, though a row count does.
      {"eQuery~SELECT 1;\v~all~", kTwoStatements},
      {"eQuery~SELECT 1; /* never closed~all~", "[[1]]"},
  });
  // The successful SELECTs above would have committed anything left pending, so five rows show
  // that no part of the refused texts ran.
  EXPECT_EQ("5", Committed("SELECT count(*) FROM t"));
}

TEST_P(QueryTest, ValuesAreBoundAsTextByPosition) {
  // Arithmetic turns the text '2' into a number, so ?+1 is 3, but ?=2 compares text with an
  // integer and is 0. A lone comma makes two empty texts, not NULLs. Named placeholders are
  // numbered at first use and a repeated name shares its number, so ":a, :a, ?" takes two values.
  ExpectReplies({
      {"eQuery~SELECT ?+1~all~2", "[[3]]"},
      {"eQuery~SELECT ?=2~all~2", "[[0]]"},
      {"eQuery~SELECT typeof(?)~all~2", R"([["text"]])"},
      {"eQuery~SELECT ?, ? IS NULL~all~,", R"([["",0]])"},
      {"eQuery~SELECT ?2, ?1~all~x,y", R"([["y","x"]])"},
      {"eQuery~SELECT :a, @b, $c~all~1,2,3", R"([["1","2","3"]])"},
      {"eQuery~SELECT :a, :a, ?~all~1,2", R"([["1","1","2"]])"},
      {"eQuery~SELECT hex(?)~all~a\0b"s,
       ServiceOrNode(R"([["610062"]])", nodeRefusesNul("value 1"))},
      {"eQuery~SELECT ?~all~caf\xC3\xA9", "[[\"caf\xC3\xA9\"]]"},
      // Column affinity still applies to a text value.
      {"eQuery~INSERT INTO t(a, b) VALUES(?, ?)~~42,042", "true"},
      {"eQuery~SELECT a, typeof(a), b FROM t WHERE a = 42~1~", R"([42,"integer","042"])"},
  });
}

TEST_P(QueryTest, ValuesMustMatchThePlaceholders) {
  // The number of placeholders is the highest parameter number, not how many are written: ?5 alone
  // asks for five values. An empty values field means no values at all, not one empty text.
  ExpectReplies({
      {"eQuery~SELECT ?~all~", R"("Error: 0 values given for 1 placeholder")"},
      {"eQuery~SELECT ?~all~a,b", R"("Error: 2 values given for 1 placeholder")"},
      {"eQuery~SELECT 1~all~x", R"("Error: 1 value given for 0 placeholders")"},
      {"eQuery~SELECT ?5~all~a", R"("Error: 1 value given for 5 placeholders")"},
      {"eQuery~DELETE FROM t WHERE a = ?~~1,2", R"("Error: 2 values given for 1 placeholder")"},
  });
  EXPECT_EQ("5", Committed("SELECT count(*) FROM t"));
}

TEST_P(QueryTest, AFailureAfterTheImplicitBeginLeavesChangesPendingUntilTheNextSuccess) {
  // The fetch mode is refused only after the DELETE has run inside the implicit transaction. The
  // client gets an error, yet its own connection no longer sees the rows, while five are still
  // committed.
  EXPECT_EQ(kNotACount, Request("eQuery~DELETE FROM t~x~"));
  EXPECT_EQ("5", Committed("SELECT count(*) FROM t"));
  EXPECT_EQ("[[0]]", Request("eQuery~SELECT count(*) FROM t~all~"));  // this connection sees it
  EXPECT_EQ("[[1]]", Request("eQuery~SELECT 1~all~"));
  // The success of a later request has committed the DELETE whose own request failed.
  EXPECT_EQ("0", Committed("SELECT count(*) FROM t"));
}

TEST_P(QueryTest, PendingChangesAreLostOnCloseOrConnect) {
  // Covers closing, reopening the same database and moving to another one; each must roll back
  // what is pending.
  for (const std::string discard : {"Close", "Connect~app", "Connect~other"}) {
    EXPECT_EQ(kNotACount, Request("eQuery~UPDATE t SET b = 'lost'~x~")) << discard;
    EXPECT_EQ("true", Request(discard));
    // After Close or Connect~other, app is not the open database, so the count below needs this.
    EXPECT_EQ("true", Request("Connect~app"));
    EXPECT_EQ("[[0]]", Request("eQuery~SELECT count(*) FROM t WHERE b = 'lost'~all~")) << discard;
    // Checked after a successful request, which would have committed the UPDATE had it survived.
    EXPECT_EQ("0", Committed("SELECT count(*) FROM t WHERE b = 'lost'")) << discard;
  }
}

TEST_P(QueryTest, OnlyChangeKeywordsGetTheImplicitBegin) {
  struct Case {
    std::string sql;
    bool pending;  // held back by the implicit BEGIN when the request then fails
  };
  // Each case gets its own value, from 100 up and clear of the rows 1..5, so its count concerns
  // that case alone.
  int next = 100;
  for (const Case& c : {
           Case{"INSERT INTO t(a) VALUES(?)", true},
           Case{" \r\n\tinsert into t(a) VALUES(?)", true},
           Case{"Replace INTO t(a) VALUES(?)", true}, Case{"update t SET a = ? WHERE a = 1", true},
           Case{"WITH v(x) AS (SELECT ?) INSERT INTO t(a) SELECT x FROM v", false},
           Case{"/* first */ INSERT INTO t(a) VALUES(?)", false},
           Case{"-- first\nINSERT INTO t(a) VALUES(?)", false},
           Case{"\fINSERT INTO t(a) VALUES(?)", false},  // a form feed is not skipped
       }) {
    const std::string value = std::to_string(next++);
    // The bad fetch mode fails the request after the change has run. Without the implicit BEGIN,
    // SQLite has by then committed the statement by itself.
    ASSERT_EQ(kNotACount, Request("eQuery~" + c.sql + "~x~" + value)) << c.sql;
    EXPECT_EQ(c.pending ? "0" : "1", Committed("SELECT count(*) FROM t WHERE a = " + value))
        << c.sql;
    // Also ends the transaction before the next case; left open, it would hold back a change that
    // gets no BEGIN of its own.
    ASSERT_EQ("true", Request("eQuery~SELECT 1~~"));  // commits what is pending
    EXPECT_EQ("1", Committed("SELECT count(*) FROM t WHERE a = " + value)) << c.sql;
  }
}

TEST_P(QueryTest, AClientsBeginEndsWithItsRequest) {
  // BEGIN succeeds, and that success commits the transaction it opened, so the COMMIT in the next
  // request finds none.
  ExpectReplies({
      {"eQuery~BEGIN~~", "true"},
      {"eQuery~COMMIT~~", R"("Error: cannot commit - no transaction is active")"},
      {"eQuery~BEGIN IMMEDIATE~~", "true"},
      {"eQuery~COMMIT~~", R"("Error: cannot commit - no transaction is active")"},
  });
}

TEST_P(QueryTest, AFailingCommitSendsNoRows) {
  // Table p is empty, so the value 1 breaks the foreign key. RETURNING has already produced its
  // row when COMMIT fails, so the reply must wait for the commit: otherwise the client would get
  // [["1"]]-like rows for an insert that did not last.
  ExpectReplies({
      {"eQuery~PRAGMA foreign_keys = ON~~", "true"},
      {"eQuery~CREATE TABLE p(id INTEGER PRIMARY KEY)~~", "true"},
      {"eQuery~CREATE TABLE c(pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)~~", "true"},
      // The deferred check fails only at COMMIT, after the row was fetched.
      {"eQuery~INSERT INTO c VALUES(?) RETURNING pid~all~1",
       ServiceOrNode(R"("Error: FOREIGN KEY constraint failed")", kNodeRefusesReturning)},
  });
  EXPECT_EQ("0", Committed("SELECT count(*) FROM c"));
}

TEST_P(QueryTest, StatementFailuresCarrySqlitesMessage) {
  // All five rows hold 'x' in b, so the unique index cannot be built. The last SELECT shows that
  // the connection still works after both errors.
  ExpectReplies({
      {"eQuery~SELECT * FROM nosuch~all~", R"("Error: no such table: nosuch")"},
      {"eQuery~CREATE UNIQUE INDEX ua ON t(b)~~", R"("Error: UNIQUE constraint failed: t.b")"},
      {"eQuery~SELECT 1~all~", "[[1]]"},
  });
}

// Without an instantiation the TEST_P bodies above would have no parameter to run with.
VELMORA_FOR_EACH_TARGET(QueryTest);

}  // namespace
}  // namespace velmora::test
