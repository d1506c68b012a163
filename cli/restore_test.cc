/*
 * Checks how single-row INSERTs of literals are recognized and then gathered into one statement.
 * The first test feeds literalInsert() one statement at a time and compares the two slices it
 * returns, or expects none. The second passes such slices through takes() and add() on one
 * InsertGroup, whose state carries over from step to step until clear().
 */
#include "cli/restore.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::cli {
namespace {

TEST(RestoreTest, OnlyAnInsertOfOneRowOfLiteralsGoesWithOthers) {
  struct Case {
    std::string sql;
    std::string into;  // empty where the statement is no such INSERT
    std::string row = "";
  };
  for (const Case& c : {
           // As .dump and the sqlite3 shell's .dump write them.
           Case{"INSERT INTO t(id,v) VALUES(1,'it''s');", "INSERT INTO t(id,v) VALUES",
                "(1,'it''s')"},
           Case{"INSERT INTO \"odd name\" VALUES(-2.5e-3,X'00FF',NULL,1e999);",
                "INSERT INTO \"odd name\" VALUES", "(-2.5e-3,X'00FF',NULL,1e999)"},
           Case{"INSERT INTO t VALUES(replace('a\\nb','\\n',char(10)));", "INSERT INTO t VALUES",
                "(replace('a\\nb','\\n',char(10)))"},
           Case{"insert into main.[t] values (+1, 'x;y') ;", "insert into main.[t] values",
                "(+1, 'x;y')"},
           Case{"INSERT INTO sqlite_schema(type,name)VALUES('table','v')",
                "INSERT INTO sqlite_schema(type,name)VALUES", "('table','v')"},
           // Anything else goes on its own.
           Case{"INSERT INTO t VALUES(1), (2);", ""},
           Case{"INSERT OR REPLACE INTO t VALUES(1);", ""},
           Case{"INSERT INTO t SELECT 1;", ""},
           Case{"INSERT INTO t VALUES((SELECT max(a) FROM t) + 1);", ""},
           Case{"INSERT INTO t VALUES(random());", ""},
           Case{"INSERT INTO t VALUES(1) RETURNING a;", ""},
           Case{"INSERT INTO t VALUES(1) ON CONFLICT DO NOTHING;", ""},
           Case{"INSERT INTO t VALUES('never closed);", ""},
           Case{"UPDATE t SET a = 1;", ""},
           Case{"INSERT INTO t DEFAULT VALUES;", ""},
       }) {
    const std::optional<InsertRow> insert = literalInsert(c.sql);
    EXPECT_EQ(!c.into.empty(), insert.has_value()) << c.sql;
    // After a mismatch EXPECT_EQ lets the loop go on, so an empty optional must be skipped here
    // before it is dereferenced.
    if (!insert || c.into.empty()) continue;
    EXPECT_EQ(c.into, insert->into) << c.sql;
    EXPECT_EQ(c.row, insert->row) << c.sql;
  }
}

TEST(RestoreTest, AGroupTakesRowsOfOneTableUpToItsBounds) {
  InsertGroup group;
  const std::string one = "INSERT INTO t VALUES(1);";
  // The views in `row` point into `one`, which therefore has to outlive every add() below.
  const InsertRow row = *literalInsert(one);
  for (std::size_t i = 0; i < kMostRowsPerInsert; ++i) {
    ASSERT_TRUE(group.takes(row)) << i;
    group.add(row);
  }
  // The row count is what refuses here: 500 rows of "(1)" with their commas come to only 1999
  // bytes.
  EXPECT_FALSE(group.takes(row));
  EXPECT_EQ(kMostRowsPerInsert, group.statements().size());
  // The source has no space before its row; merged() puts one between the two slices.
  EXPECT_TRUE(group.merged().starts_with("INSERT INTO t VALUES (1),(1),"));
  EXPECT_TRUE(group.merged().ends_with(",(1);"));
  group.clear();
  group.add(row);
  EXPECT_FALSE(group.takes(*literalInsert("INSERT INTO u VALUES(1);")));
  // A "~", which no request carries, is made by the SQL.
  group.clear();
  group.add(*literalInsert("INSERT INTO t VALUES('a~b', replace('~','x','y'));"));
  EXPECT_EQ("INSERT INTO t VALUES ('a'||char(126)||'b', replace(''||char(126)||'','x','y'));",
            group.merged());
  // With a single row gathered, both forms are the same text.
  EXPECT_EQ(group.merged(), group.statements().front());
  // A row of large values fills the group sooner.
  const std::string big = "INSERT INTO t VALUES('" + std::string(kMostInsertBytes, 'x') + "');";
  // The group must still hold a row here, since an empty one takes a row of whatever size. This
  // row alone is kMostInsertBytes + 4 bytes, with its quotes and parentheses.
  EXPECT_FALSE(group.takes(*literalInsert(big)));
}

}  // namespace
}  // namespace velmora::cli
