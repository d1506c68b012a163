// SQL that would reach beyond its database, sent to the service and to a node alike: no request
// hands out or calls a native pointer, writes the schema or a virtual table's shadow tables behind
// SQLite's back, or changes the whole process; the forms beside them that are ordinary SQL work on
// both, and the node's copy of the schema follows what the engine really holds.
#include <fstream>
#include <string>

#include "tests/target.h"

namespace velmora::test {
namespace {

const std::string kNoTokenizer = "\"Error: fts3_tokenizer() is not available: ";
const std::string kRefusedPragma = "\"Error: the cluster cannot run PRAGMA ";
const std::string kRefusedType = "\"Error: the cluster cannot make a column declared ";
const std::string kLongNames = "\"Error: the cluster cannot send the names of this query's";

class ConfinementTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ("true", Request("Connect~app"));
    ASSERT_EQ("true", Request("eQuery~CREATE TABLE t(a INTEGER, b TEXT)~~"));
  }

  // Sends each request in turn and expects its reply to begin with the text given.
  void ExpectBeginnings(const std::vector<std::pair<std::string, std::string>>& exchanges) {
    for (const auto& [request, beginning] : exchanges) {
      const std::string reply = Request(request);
      EXPECT_TRUE(reply.starts_with(beginning))
          << "request: " << request.substr(0, 120) << "\n  reply: " << reply.substr(0, 300);
    }
  }
};

TEST_P(ConfinementTest, NoFormOfTheTokenizerFunctionReachesANativePointer) {
  ExpectBeginnings({
      {"eQuery~SELECT fts3_tokenizer('simple')~all~", kNoTokenizer},
      {"eQuery~SELECT fts3_tokenizer('simple', x'4141414141414141')~all~", kNoTokenizer},
      // SQLite's own switch lets a bound pointer through, and every value of a request is bound.
      {"eQuery~SELECT fts3_tokenizer('simple', ?)~all~AAAAAAAA", kNoTokenizer},
      {"mQuery~INSERT INTO t(b) SELECT fts3_tokenizer('simple', ?)~AAAAAAAA", kNoTokenizer},
  });
  // Full-text tables, with the tokenizers that need no registering, work as before.
  ExpectReplies({
      {"eQuery~CREATE VIRTUAL TABLE f USING fts3(a)~~", "true"},
      {"eQuery~CREATE VIRTUAL TABLE p USING fts4(a, tokenize=porter)~~", "true"},
      {"mQuery~INSERT INTO f(a) VALUES(?)~hello world/^/goodbye", "true"},
      {"eQuery~SELECT a FROM f WHERE f MATCH 'hello'~all~", R"([["hello world"]])"},
      {"eQuery~SELECT 1~1~", "[1]"},
  });
}

TEST_P(ConfinementTest, NeitherTheSchemaNorAShadowTableIsWrittenBehindSqlite) {
  ASSERT_EQ("true", Request("eQuery~CREATE VIRTUAL TABLE f USING fts4(a)~~"));
  ExpectReplies({
      {"eQuery~PRAGMA writable_schema=ON~~",
       ServiceOrNode("true",
                     "\"Error: the cluster cannot run PRAGMA writable_schema = ON: the pragma "
                     "would change the database's file, its journal or the engine's memory, "
                     "which the engine cannot do safely\"")},
      {"eQuery~UPDATE sqlite_schema SET sql = 'CREATE TABLE t(x)' WHERE name = 't'~~",
       R"("Error: table sqlite_master may not be modified")"},
      {"eQuery~INSERT INTO f_content VALUES(9, 'x')~~",
       R"("Error: table f_content may not be modified")"},
      {"eQuery~SELECT load_extension('./nosuch')~all~", R"("Error: not authorized")"},
      {"eQuery~SELECT count(*) FROM f~1~", "[0]"},
  });
}

TEST_P(ConfinementTest, NoRequestChangesASettingOfTheWholeProcess) {
  for (const std::string pragma :
       {"hard_heap_limit=1", "soft_heap_limit=1", "temp_store_directory='/'"}) {
    const std::string name = pragma.substr(0, pragma.find('='));
    const std::string reply = Request("eQuery~PRAGMA " + pragma + "~~");
    EXPECT_TRUE(reply.starts_with(
        ServiceOrNode("\"Error: PRAGMA " + name +
                          " cannot be set through the service: it would change the "
                          "whole process",
                      kRefusedPragma)))
        << pragma << ": " << reply;
  }
  ExpectReplies({
      {"mQuery~INSERT INTO t(a, b) VALUES(?, ?)~1,x/^/2,y", "true"},
      {"eQuery~SELECT count(*) FROM t~1~", "[2]"},
  });
}

TEST_P(ConfinementTest, FunctionsInTheSchemaRunAsSqliteRunsThem) {
  ExpectReplies({
      {"eQuery~CREATE TABLE g(b TEXT, j AS (b ->> 'k'), CHECK (json_valid(b)))~~", "true"},
      {"eQuery~CREATE INDEX g_k ON g(json_extract(b, '$.k'))~~", "true"},
      {"eQuery~CREATE VIEW gv AS SELECT json_extract(b, '$.k') AS k FROM g~~", "true"},
      {"eQuery~CREATE TABLE log(k INTEGER)~~", "true"},
      {"eQuery~CREATE TRIGGER gt AFTER INSERT ON g BEGIN "
       "INSERT INTO log(k) VALUES(json_extract(new.b, '$.k')); END~~",
       "true"},
      {R"(eQuery~INSERT INTO g(b) VALUES('{"k":3}')~~)", "true"},
      // The index's expression fails before the CHECK is looked at.
      {"eQuery~INSERT INTO g(b) VALUES('not json')~~", R"("Error: malformed JSON")"},
      {"eQuery~SELECT j FROM g~all~", "[[3]]"},
      {"eQuery~SELECT k FROM gv~all~", "[[3]]"},
      {"eQuery~SELECT k FROM log~all~", "[[3]]"},
      {"eQuery~SELECT count(*) FROM g WHERE json_extract(b, '$.k') = 3~1~", "[1]"},
      // Its CHECK makes SQLite read the table as it adds the column.
      {"eQuery~ALTER TABLE t ADD COLUMN ck INTEGER CHECK(ck > 0)~~", "true"},
      {"eQuery~INSERT INTO t(a, ck) VALUES(1, 0)~~", R"("Error: CHECK constraint failed: ck > 0")"},
      {"eQuery~CREATE VIRTUAL TABLE temp.ds USING dbstat(main)~~", "true"},
      {"eQuery~SELECT count(*) > 0 FROM ds~1~", "[1]"},
  });
}

// A script whose rolled-back CREATE TABLE leaves no table, but would leave one in a copy of the
// schema that followed what the statements seemed to do: the table made then, of a type the
// engine aborts on, must be refused as any other.
TEST_P(ConfinementTest, ATableMadeAndRolledBackIsGoneForTheNodesGuardToo) {
  for (const std::string type : {"DATETIME", "BOOLEAN"}) {
    SCOPED_TRACE(type);
    std::ofstream(Directory() / "z.sql", std::ios::trunc)
        << "BEGIN; CREATE TABLE z(a TEXT); ROLLBACK;\n"
        << "CREATE TABLE IF NOT EXISTS z(a " << type << ");\n"
        << "INSERT INTO z VALUES(" << (type == "BOOLEAN" ? "'yes'" : "1.5") << ");\n"
        << "BEGIN; DROP TABLE z; CREATE TABLE z(a TEXT); ROLLBACK;\n";
    const std::string script = Request("sQuery~z.sql");
    EXPECT_TRUE(script.starts_with(ServiceOrNode("true", kRefusedType + type))) << script;
    EXPECT_EQ(ServiceOrNode(type == "BOOLEAN" ? R"([["yes"]])" : "[[1.5]]",
                            R"("Error: no such table: z")"),
              Request("eQuery~SELECT a FROM z~all~"));
    EXPECT_EQ("true", Request("eQuery~DROP TABLE IF EXISTS z~~"));
  }
  EXPECT_EQ("[1]", Request("eQuery~SELECT 1~1~"));
}

TEST_P(ConfinementTest, ManyValuesAndLongNamesGetAnAnswer) {
  // Past 255 values the node writes them into the statement, whose columns are then named after
  // them: 255 values "a" and one of 1,941 characters name columns of more than 4 KiB.
  std::string sql = "eQuery~SELECT ?";
  std::string values;
  for (int i = 1; i < 256; ++i) {
    sql += ",?";
    values += "a,";
  }
  values += std::string(1941, 'x');
  const std::string reply = Request(sql + "~all~" + values);
  EXPECT_TRUE(reply.starts_with(ServiceOrNode("[[\"a\",\"a\",", kLongNames)))
      << reply.substr(0, 200);
  // The engine takes database names of up to 501 bytes; a file's name, up to 255 with ".db".
  EXPECT_EQ(ServiceOrNode(R"("Error: unable to open database file")", "true"),
            Request("Connect~" + std::string(501, 'n')));
  EXPECT_EQ(ServiceOrNode(R"("Error: unable to open database file")",
                          "\"Error: the database name is 502 bytes long, and the cluster's engine "
                          "takes names of up to 501 bytes; choose a shorter one\""),
            Request("Connect~" + std::string(502, 'n')));
  EXPECT_EQ("true", Request("Connect~app"));
  EXPECT_EQ("[[0]]", Request("eQuery~SELECT count(*) FROM t~all~"));
}

// SQLite makes its statistics table itself: the node's copy of the schema must hold it too.
TEST_P(ConfinementTest, WhatAnalyzeMadeIsRead) {
  ExpectReplies({
      {"eQuery~CREATE INDEX ta ON t(a)~~", "true"},
      {"mQuery~INSERT INTO t(a) VALUES(?)~1/^/2", "true"},
      {"eQuery~ANALYZE~~", "true"},
      {"eQuery~SELECT tbl, idx, stat FROM sqlite_stat1~all~", R"([["t","ta","2 1"]])"},
      {"Connect~app", "true"},
      {"eQuery~SELECT count(*) FROM sqlite_stat1~1~", "[1]"},
  });
}

VELMORA_FOR_EACH_TARGET(ConfinementTest);

}  // namespace
}  // namespace velmora::test
