// Batches and scripts: rows, failures part-way, failure lines, and what is committed when.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/replies.h"
#include "tests/target.h"
#include "velmora/request.h"

namespace velmora::test {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// A database app.db holding t(a, b) and u(a UNIQUE), both empty.
class BatchTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be looked
    // for here before any request is sent.
    if (HasFatalFailure()) return;
    ASSERT_EQ("true", Request("Connect~app"));
    ASSERT_EQ("true", Request("eQuery~CREATE TABLE t(a, b)~~"));
    ASSERT_EQ("true", Request("eQuery~CREATE TABLE u(a UNIQUE)~~"));
  }
};

// The database's file as another program reads it, which only the service has.
class BatchFileTest : public BatchTest {
 protected:
  // The header's file change counter, which every committed transaction advances by one.
  std::uint32_t FileChangeCounter() {
    std::ifstream file(Directory() / "app.db", std::ios::binary);
    unsigned char bytes[4] = {};
    // SQLite keeps the counter at byte 24 of the header as four bytes, highest first: 00 00 01 02
    // is 258. If the file cannot be opened, the bytes stay zero and so does the result.
    file.seekg(24);
    file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    return std::uint32_t{bytes[0]} << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  }
};

TEST_P(BatchTest, RowsAreCutAndBound) {
  ExpectReplies({
      {"mQuery~INSERT INTO t(a, b) VALUES(?, ?)~1,x/^/2,y/^/3,z", "true"},
      {"mQuery~INSERT INTO t(a) VALUES(?)~", "true"},  // one row of one empty value
      {"mQuery~INSERT INTO t(a, b) VALUES(?, ?)~,/^/4,", "true"},
      {"mQuery~UPDATE t SET b = ? WHERE a = ?~w,1/^/v,2", "true"},
  });
  // Rows are separated by ";" and columns by "|". The second request never set b, hence "|NULL",
  // while "," bound two empty strings, hence the bare "|". The update binds in placeholder order,
  // so "w,1" puts w into the row whose a is 1.
  EXPECT_EQ("1|w;2|v;3|z;|NULL;|;4|", Committed("SELECT a, b FROM t"));
  EXPECT_EQ(Lines{}, FailureLines());
}

TEST_P(BatchFileTest, ABatchIsOneTransaction) {
  const std::uint32_t before = FileChangeCounter();
  std::vector<client::Values> rows;
  for (int i = 0; i < 200; ++i) rows.push_back({std::to_string(i)});
  ASSERT_EQ("true", Request(client::batchRequest("INSERT INTO u(a) VALUES(?)", rows).value()));
  // One commit for 200 rows moves the counter by one. A commit for each row would have moved it by
  // 200.
  EXPECT_EQ(before + 1, FileChangeCounter());
  EXPECT_EQ("200", Committed("SELECT count(*) FROM u"));
}

TEST_P(BatchTest, AFailingRowStopsTheBatchAndLeavesEarlierRowsPending) {
  EXPECT_EQ(R"("Error: UNIQUE constraint failed: u.a")",
            Request("mQuery~INSERT INTO u(a) VALUES(?)~1/^/2/^/2/^/3"));
  EXPECT_EQ(Lines{"UNIQUE constraint failed: u.a"}, FailureLines());
  // Rows 1 and 2 went in before the duplicate stopped the batch, but their transaction is still
  // open, so nothing is committed yet. The next request decides their fate.
  EXPECT_EQ("", Committed("SELECT a FROM u"));
  EXPECT_EQ("[[1]]", Request("eQuery~SELECT 1~all~"));  // commits the pending rows
  EXPECT_EQ("1;2", Committed("SELECT a FROM u"));       // the fourth row never ran
}

TEST_P(BatchTest, ARowWithTheWrongNumberOfValuesStopsTheBatch) {
  EXPECT_EQ(R"("Error: row 2: 2 values given for 1 placeholder")",
            Request("mQuery~INSERT INTO u(a) VALUES(?)~1/^/2,3/^/4"));
  // Row 1 had run before row 2 was found to hold two values, and the same connection sees it. It
  // reads back as "1" in quotes because batch values are bound as text.
  EXPECT_EQ(R"([["1"]])", Request("eQuery~SELECT a FROM u~all~"));
}

TEST_P(BatchTest, RefusedBatchesRunNoRow) {
  // The first batch stores the row that the refused deletions would remove, so the final check
  // shows that none of them ran. An empty last field still counts as one row of one value, which
  // is why a DELETE without placeholders is refused.
  ExpectReplies({
      {"mQuery~INSERT INTO t(a) VALUES(?)~1~", "true"},
      {"mQuery~DELETE FROM t~", R"("Error: row 1: 1 value given for 0 placeholders")"},
      {"mQuery~DELETE FROM t; DELETE FROM u~",
       R"("Error: the SQL text holds more than one statement")"},
      {"mQuery~DELETE FROM t\0~"s, R"("Error: the SQL text contains a NUL character")"},
      {"mQuery~DELET FROM t~", R"("Error: near \"DELET\": syntax error")"},
  });
  EXPECT_EQ("1", Committed("SELECT a FROM t"));
  EXPECT_EQ(4u, FailureLines().size());
}

TEST_P(BatchTest, ABatchStatementMustNotYieldRows) {
  const std::string kYields = R"("Error: a batch statement must not return rows")";
  // The failure line lacks the JSON wrapping of the reply. Below, 8 characters come off the front,
  // the quote and "Error: ", and 9 off the length, which also drops the closing quote.
  const std::string returning = ServiceOrNode(kYields, kNodeRefusesReturning);
  ExpectReplies({
      {"mQuery~SELECT ?~a", kYields},
      {"mQuery~INSERT INTO t(a) VALUES(?) RETURNING a~1/^/2", returning},
  });
  EXPECT_EQ("0", Committed("SELECT count(*) FROM t"));
  // A failure line is the reply's description.
  EXPECT_EQ(
      (Lines{"a batch statement must not return rows", returning.substr(8, returning.size() - 9)}),
      FailureLines());
}

TEST_P(BatchTest, ScriptsRunInOrderWithLineBreaksMadeLf) {
  writeFile("setup.sql",
            "CREATE TABLE s(x);\r\n"
            "INSERT INTO s VALUES('a\r\nb');\r"
            "INSERT INTO s VALUES('c\rd');\n"
            "-- a comment; with a semicolon\r\n"
            "CREATE TRIGGER s_copy AFTER INSERT ON s BEGIN INSERT INTO t(a) VALUES(new.x); END;\n"
            "INSERT INTO s VALUES('e');\n"
            "SELECT * FROM s;");
  // Line breaks are changed inside string literals too, so "a\r\nb" is stored as "a\nb". The
  // semicolons within the trigger's body must not end its statement. The trigger is created after
  // the first two inserts, so "e" is the one value copied to t. The rows of the final SELECT are
  // dropped, and the reply is just "true".
  EXPECT_EQ("true", Request("sQuery~setup.sql~ignored"));
  EXPECT_EQ(R"([["a\nb"],["c\nd"],["e"]])", Request("eQuery~SELECT x FROM s~all~"));
  EXPECT_EQ(R"([["e"]])", Request("eQuery~SELECT a FROM t~all~"));
  EXPECT_EQ(Lines{}, FailureLines());
}

TEST_P(BatchTest, AFailingScriptStatementStopsTheScript) {
  writeFile("fail.sql",
            "CREATE TABLE a(x); INSERT INTO a VALUES(1); INSERT INTO nosuch VALUES(2); "
            "INSERT INTO a VALUES(3);");
  EXPECT_EQ(R"("Error: no such table: nosuch")", Request("sQuery~fail.sql"));
  EXPECT_EQ(Lines{"no such table: nosuch"}, FailureLines());
  // Unlike a failed batch, a failed script leaves its earlier statements committed at once: 1 is
  // there without another request, and 3 was never inserted.
  EXPECT_EQ("1", Committed("SELECT x FROM a"));
}

TEST_P(BatchTest, AScriptsOwnTransactionIsCommittedAtItsEnd) {
  // This script opens a transaction and never ends it, yet both rows must be found committed
  // afterwards.
  writeFile("begin.sql", "BEGIN; INSERT INTO t(a) VALUES(1); INSERT INTO t(a) VALUES(2);");
  writeFile("selects.sql", "SELECT * FROM t; SELECT 1;\n-- nothing else\n");
  writeFile("empty.sql", "");
  ExpectReplies({
      {"sQuery~begin.sql", "true"},
      {"sQuery~selects.sql", "true"},
      {"sQuery~empty.sql", "true"},
  });
  EXPECT_EQ("1;2", Committed("SELECT a FROM t"));
}

TEST_P(BatchTest, AScriptFirstCommitsWhatAnEarlierRequestLeftPending) {
  writeFile("fail.sql", "INSERT INTO nosuch VALUES(1);");
  ASSERT_EQ("true", Request("mQuery~INSERT INTO t(a) VALUES(?)~1/^/2"));
  // The deletion has run by the time the fetch field "x" is refused, which leaves it waiting in an
  // open transaction.
  ASSERT_EQ(kNotACount, Request("eQuery~DELETE FROM t~x~"));  // the deletion is pending
  EXPECT_EQ(R"("Error: no such table: nosuch")", Request("sQuery~fail.sql"));
  // Zero shows that the deletion was committed before the script's first statement failed. Had it
  // been rolled back, the count would be 2.
  EXPECT_EQ("0", Committed("SELECT count(*) FROM t"));
}

TEST_P(BatchTest, AScriptThatCannotBeReadRunsNothingAndCommitsNothing) {
  std::filesystem::create_directory("dir.sql");
  // E9 would begin a three-byte sequence in UTF-8, but a quote follows it, so the file is refused
  // as text.
  writeFile("latin1.sql", "INSERT INTO t(a) VALUES('caf\xE9');");
  // The s suffix keeps the bytes after the NUL, where a plain literal would end the file's text.
  writeFile("nul.sql", "INSERT INTO t(a) VALUES(1);\0INSERT INTO t(a) VALUES(2);"s);
  ASSERT_EQ("true", Request("mQuery~INSERT INTO t(a) VALUES(?)~1"));
  ASSERT_EQ(kNotACount, Request("eQuery~DELETE FROM t~x~"));  // the deletion is pending
  ExpectReplies({
      {"sQuery~missing.sql",
       R"("Error: cannot read the script file \"missing.sql\": No such file or directory")"},
      {"sQuery~dir.sql", R"("Error: cannot read the script file \"dir.sql\": it is a directory")"},
      {"sQuery~/dev/zero",
       R"("Error: cannot read the script file \"/dev/zero\": not a regular file")"},
      {"sQuery~latin1.sql",
       R"("Error: cannot read the script file \"latin1.sql\": it is not valid UTF-8 text")"},
      {"sQuery~nul.sql",
       R"("Error: cannot read the script file \"nul.sql\": it contains a NUL character")"},
      {"sQuery~nul.sql\0.txt"s,
       "\"Error: cannot read the script file \\\"nul.sql\\u0000.txt\\\": the path contains a NUL "
       "character\""},
  });
  EXPECT_EQ(6u, FailureLines().size());
  // The row is still there, so none of the six scripts committed the waiting deletion. Close then
  // discards it, and the row outlives that too.
  EXPECT_EQ("1", Committed("SELECT a FROM t"));
  EXPECT_EQ("true", Request("Close"));  // drops the pending delete
  EXPECT_EQ("1", Committed("SELECT a FROM t"));
}

TEST_P(BatchTest, AScriptIsReadBeforeTheConnectionIsChecked) {
  writeFile("ok.sql", "SELECT 1;");
  ASSERT_EQ("true", Request("Close"));
  // With the database closed, the missing file is still reported as missing. A script that can be
  // read gets as far as the check for an open database.
  ExpectReplies({
      {"sQuery~missing.sql",
       R"("Error: cannot read the script file \"missing.sql\": No such file or directory")"},
      {"sQuery~ok.sql", kClosed},
  });
  EXPECT_EQ((Lines{"cannot read the script file \"missing.sql\": No such file or directory",
                   "the database is closed; send Connect~name to open one"}),
            FailureLines());
}

// A TEST_P body runs only when its fixture is instantiated, so a new fixture needs a line of its
// own here.
VELMORA_FOR_EACH_TARGET(BatchTest);
VELMORA_ON_SERVICE_ONLY(BatchFileTest);

}  // namespace
}  // namespace velmora::test
