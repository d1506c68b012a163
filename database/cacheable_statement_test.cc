/*
 * Checks that a statement is judged cacheable by its first word, in either case and after spaces,
 * tabs and line breaks only.
 */
#include <gtest/gtest.h>

#include <string>

#include "database/statement_cache.h"

namespace velmora {
namespace {

TEST(CacheableStatementTest, OnlyStatementsThatDoNothingWhenPreparedAreKept) {
  for (const std::string sql : {
           "SELECT 1",
           " \r\n\tselect 1",
           "Insert INTO t VALUES(1)",
           "UPDATE t SET a = 1",
           "delete FROM t",
           "REPLACE INTO t VALUES(1)",
           "WITH v(x) AS (SELECT 1) SELECT x FROM v",
           "VALUES(1)",
       }) {
    EXPECT_TRUE(isCacheableStatement(sql)) << sql;
  }
  // What follows the first word does not help: EXPLAIN and a leading comment are refused although
  // a SELECT comes after them. "SELECTED" shows that the whole word must match.
  for (const std::string sql : {
           "PRAGMA user_version",
           "pragma foreign_keys = ON",
           "ATTACH 'x.db' AS x",
           "DETACH x",
           "VACUUM",
           "BEGIN",
           "COMMIT",
           "CREATE TABLE t(a)",
           "ANALYZE",
           "EXPLAIN SELECT 1",
           "/* first */ SELECT 1",
           "-- first\nSELECT 1",
           "\fSELECT 1",  // not skipped, as for the implicit BEGIN
           "SELECTED",
           "",
       }) {
    EXPECT_FALSE(isCacheableStatement(sql)) << sql;
  }
}

}  // namespace
}  // namespace velmora
