// Statements kept prepared between requests: each request must see exactly what a statement
// prepared for it alone would. Every statement below is sent at least twice before the change
// it must see, so that it is the kept one that meets the change.
#include <sqlite3.h>

#include <string>

#include "tests/harness.h"
#include "tests/replies.h"

namespace velmora::test {
namespace {

const std::string kNoTransactionOpen = "true";  // the reply to BEGIN when none is open

class StatementCacheTest : public ServiceTest {
 protected:
  void SetUp() override { ASSERT_EQ("true", Request("Connect~app")); }
  // Runs `sql` through a connection of another program to the file `name`.db.
  static void RunElsewhere(const std::string& name, const std::string& sql) {
    ASSERT_EQ("", runWithSqlite(name + ".db", sql, Access::kWrite)) << sql;
  }
};

TEST_F(StatementCacheTest, ChangesOnThisConnectionReachKeptStatements) {
  ExpectReplies({
      {"eQuery~CREATE TABLE t(a INTEGER)~~", "true"},
      {"eQuery~INSERT INTO t(a) VALUES(?)~~1", "true"},
      {"eQuery~SELECT * FROM t~all~", "[[1]]"},
      {"eQuery~SELECT * FROM t~all~", "[[1]]"},
      {"eQuery~ALTER TABLE t ADD COLUMN b DEFAULT 'x'~~", "true"},
      {"eQuery~SELECT * FROM t~all~", R"([[1,"x"]])"},
      {"eQuery~INSERT INTO t(a) VALUES(?)~~2", "true"},
      {"eQuery~DROP TABLE t~~", "true"},
      // Refused at preparing, as a new statement would be: before its values are counted, and
      // before any implicit BEGIN, so that no transaction is left open.
      {"eQuery~INSERT INTO t(a) VALUES(?)~~", R"("Error: no such table: t")"},
      {"eQuery~INSERT INTO t(a) VALUES(?)~~3", R"("Error: no such table: t")"},
      {"eQuery~BEGIN~~", kNoTransactionOpen},
      // A temporary table changes no file, and hides the table of the same name.
      {"eQuery~CREATE TABLE u(a INTEGER)~~", "true"},
      {"eQuery~INSERT INTO u(a) VALUES(?)~~1", "true"},
      {"eQuery~INSERT INTO u(a) VALUES(?)~~2", "true"},
      {"eQuery~CREATE TEMP TABLE u(b)~~", "true"},
      {"eQuery~INSERT INTO u(a) VALUES(?)~~", R"("Error: table u has no column named a")"},
      {"eQuery~BEGIN~~", kNoTransactionOpen},
      // The settings a statement is compiled under.
      {"eQuery~CREATE TABLE p(id INTEGER PRIMARY KEY)~~", "true"},
      {"eQuery~CREATE TABLE c(pid REFERENCES p(id))~~", "true"},
      {"eQuery~INSERT INTO c(pid) VALUES(?)~~1", "true"},
      {"eQuery~INSERT INTO c(pid) VALUES(?)~~1", "true"},
      {"eQuery~PRAGMA foreign_keys = ON~~", "true"},
      {"eQuery~INSERT INTO c(pid) VALUES(?)~~1", R"("Error: FOREIGN KEY constraint failed")"},
  });
}

TEST_F(StatementCacheTest, ChangesByAnotherConnectionReachKeptStatements) {
  ExpectReplies({
      {"eQuery~CREATE TABLE t(a)~~", "true"},
      {"eQuery~CREATE TABLE gone(a)~~", "true"},
      {"eQuery~INSERT INTO gone(a) VALUES(?)~~1", "true"},
      {"eQuery~INSERT INTO gone(a) VALUES(?)~~2", "true"},
      {"eQuery~SELECT a FROM t~all~", "[]"},
      {"eQuery~SELECT a FROM t~all~", "[]"},
  });
  RunElsewhere("app", "INSERT INTO t VALUES(5); DROP TABLE gone; CREATE TABLE fresh(a)");
  ExpectReplies({
      // Prepared anew: SQLite reads the changed schema while preparing it.
      {"eQuery~SELECT a FROM fresh~all~", "[]"},
      {"eQuery~INSERT INTO gone(a) VALUES(?)~~", R"("Error: no such table: gone")"},
      {"eQuery~INSERT INTO gone(a) VALUES(?)~~3", R"("Error: no such table: gone")"},
      {"eQuery~BEGIN~~", kNoTransactionOpen},
      {"eQuery~SELECT a FROM t~all~", "[[5]]"},
      // Again, with the change seen by a request that commits a change of its own.
      {"eQuery~CREATE TABLE gone(a)~~", "true"},
      {"eQuery~INSERT INTO gone(a) VALUES(?)~~1", "true"},
      {"eQuery~INSERT INTO gone(a) VALUES(?)~~2", "true"},
  });
  RunElsewhere("app", "DROP TABLE gone; CREATE TABLE newer(a)");
  ExpectReplies({
      {"eQuery~INSERT INTO newer(a) VALUES(?)~~1", "true"},
      {"eQuery~INSERT INTO gone(a) VALUES(?)~~", R"("Error: no such table: gone")"},
  });
}

TEST_F(StatementCacheTest, AStatementThatFailedIsPreparedAnew) {
  ASSERT_EQ("true", Request("eQuery~CREATE TABLE gone(a)~~"));
  RunElsewhere("app", "DROP TABLE gone");
  ExpectReplies({
      // Reads the file's header, which tells of a change but not of the new schema.
      {"eQuery~PRAGMA user_version~1~", "[0]"},
      // Prepared against the schema read before; SQLite finds the table gone only when it runs,
      // after the implicit BEGIN.
      {"eQuery~INSERT INTO gone(a) VALUES(?)~~1", R"("Error: no such table: gone")"},
      {"eQuery~INSERT INTO gone(a) VALUES(?)~~", R"("Error: no such table: gone")"},
  });
}

TEST_F(StatementCacheTest, ChangesToAnAttachedDatabaseReachKeptStatements) {
  ExpectReplies({
      {"eQuery~ATTACH 'aux.db' AS aux~~", "true"},
      {"eQuery~CREATE TABLE aux.x(a)~~", "true"},
      {"eQuery~INSERT INTO x(a) VALUES(?)~~1", "true"},
      {"eQuery~INSERT INTO x(a) VALUES(?)~~2", "true"},
  });
  RunElsewhere("aux", "DROP TABLE x; CREATE TABLE y(a)");
  ExpectReplies({
      {"eQuery~SELECT a FROM y~all~", "[]"},
      {"eQuery~INSERT INTO x(a) VALUES(?)~~", R"("Error: no such table: x")"},
      {"eQuery~DETACH aux~~", "true"},
      {"eQuery~ATTACH 'aux.db' AS aux~~", "true"},
      {"eQuery~SELECT a FROM y~all~", "[]"},
  });
}

TEST_F(StatementCacheTest, KeptStatementsBelongToTheirConnection) {
  ExpectReplies({
      {"eQuery~CREATE TABLE t(a)~~", "true"},
      {"eQuery~INSERT INTO t(a) VALUES(?)~~app", "true"},
      {"Connect~other", "true"},
      {"eQuery~CREATE TABLE t(a)~~", "true"},
      {"eQuery~INSERT INTO t(a) VALUES(?)~~other", "true"},
      {"Connect~app", "true"},
      {"eQuery~SELECT a FROM t~all~", R"([["app"]])"},
      {"eQuery~SELECT a FROM t~all~", R"([["app"]])"},
      {"Connect~other", "true"},
      {"eQuery~SELECT a FROM t~all~", R"([["other"]])"},
      {"Close", "true"},
      {"eQuery~SELECT a FROM t~all~", kClosed},
      {"Connect~app", "true"},
      {"eQuery~SELECT a FROM t~all~", R"([["app"]])"},
      {"Connect~empty", "true"},
      {"eQuery~SELECT a FROM t~all~", R"("Error: no such table: t")"},
  });
}

TEST_F(StatementCacheTest, AKeptStatementIsResetAfterItsRequest) {
  ExpectReplies({
      {"eQuery~CREATE TABLE t(a INTEGER)~~", "true"},
      {"mQuery~INSERT INTO t(a) VALUES(?)~1/^/2/^/3", "true"},
      {"eQuery~SELECT a FROM t~1~", "[1]"},
      {"eQuery~SELECT a FROM t~1~", "[1]"},
      {"eQuery~SELECT a FROM t~2~", "[[1],[2]]"},
  });
  // A statement left part-way would still hold its read lock, and this write would be refused.
  RunElsewhere("app", "INSERT INTO t VALUES(4)");
  ExpectReplies({
      {"eQuery~SELECT a FROM t~1~", "[1]"},
      {"eQuery~SELECT a FROM t~all~", "[[1],[2],[3],[4]]"},
  });
}

}  // namespace
}  // namespace velmora::test
