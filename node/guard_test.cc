// The guard's decision for one statement, made on a copy of a schema without any engine: every
// form the cluster refuses, beside the look-alikes that it must let through, and how what it lets
// through is sent.
#include "node/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/schema_copy.h"

namespace velmora::node {
namespace {

// The refusal of each form begins so.
const std::string kReturning = "Error: the cluster cannot run a change that returns rows: ";
const std::string kMadeType = "Error: the cluster cannot make a column declared ";
const std::string kReadType = "Error: the cluster cannot read a column declared ";
const std::string kNames = "Error: the cluster cannot send the names of this query's columns";
const std::string kPragma = "Error: the cluster cannot run PRAGMA ";
const std::string kAttach = "Error: the cluster cannot run ATTACH: ";
const std::string kDetach = "Error: the cluster cannot run DETACH: ";
const std::string kVacuum = "Error: the cluster cannot run VACUUM: ";
const std::string kReindex = "Error: the cluster cannot run REINDEX: ";

// SELECT 1 AS column_00000000, ...: `n` columns of names of 15 characters.
std::string namedColumns(int n) {
  std::string sql = "SELECT ";
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "column_%08d", i);
    sql += (i ? ", 1 AS " : "1 AS ") + std::string(name);
  }
  return sql;
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Expected<schema::SchemaCopy> made = schema::SchemaCopy::make();
    ASSERT_TRUE(made) << std::move(made).error().text();
    copy_.emplace(std::move(*made));
    // A schema as an engine may hold it: one column of a converted type was made before the
    // guard refused them.
    const std::vector<schema::SchemaObject> objects = {
        {false, "table", "t", "CREATE TABLE t(a INTEGER, b TEXT)"},
        {false, "table", "flags", "CREATE TABLE flags(f BOOLEAN)"},
        {true, "table", "ds", "CREATE VIRTUAL TABLE ds USING dbstat(main)"},
    };
    ASSERT_FALSE(copy_->load(objects).isError());
    ASSERT_TRUE(copy_->leftOut().empty()) << copy_->leftOut().front();
  }

  // The refusal's text, or "" for a statement let through.
  std::string refusal(const std::string& sql) {
    Expected<Planned> planned = planStatement(*copy_, sql);
    return planned ? "" : std::move(planned).error().text();
  }

  std::optional<schema::SchemaCopy> copy_;
};

TEST_F(GuardTest, EveryRefusedFormIsRefusedWithItsReason) {
  struct Case {
    std::string sql;
    std::string refusal;  // its beginning
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t(a) VALUES(1) RETURNING a", kReturning},
      {"UPDATE t SET b = 'x' RETURNING *", kReturning},
      {"WITH c(x) AS (VALUES(1)) DELETE FROM t WHERE a IN (SELECT x FROM c) RETURNING b",
       kReturning},
      {"REPLACE INTO t(a) VALUES(2) RETURNING rowid", kReturning},
      {"EXPLAIN INSERT INTO t(a) VALUES(3)", kReturning},
      {"CREATE TABLE d(x BOOLEAN)", kMadeType + "BOOLEAN"},
      {"CREATE TABLE d(x datetime)", kMadeType + "datetime"},
      {"CREATE TEMP TABLE d(x DATE)", kMadeType + "DATE"},
      {"CREATE TABLE d(x REAL, y TIMESTAMP AS (x))", kMadeType + "TIMESTAMP"},
      {"ALTER TABLE t ADD COLUMN c DATETIME", kMadeType + "DATETIME"},
      {"SELECT f FROM flags", kReadType + "BOOLEAN"},
      {"SELECT * FROM (SELECT f AS g FROM flags)", kReadType + "BOOLEAN"},
      {"SELECT 1 AS " + std::string(5000, 'n'), kNames},
      // Its names and the first row's types end just past the engine's buffer of 4 KiB.
      {namedColumns(248), kNames},
      {"ATTACH 'other.db' AS other", kAttach},
      {"DETACH other", kDetach},
      {"VACUUM", kVacuum},
      {"/* why not */ VACUUM INTO 'copy.db'", kVacuum},
      {"REINDEX t", kReindex},
      {"PRAGMA journal_mode = DELETE", kPragma},
      {"PRAGMA main.page_size=8192", kPragma},
      {"PRAGMA writable_schema=ON", kPragma},
      {"PRAGMA hard_heap_limit=1", kPragma},
      {"PRAGMA mmap_size=1000000", kPragma},
  };
  for (const Case& c : cases) {
    const std::string got = refusal(c.sql);
    EXPECT_TRUE(got.starts_with(c.refusal)) << c.sql.substr(0, 80) << "\n  got: " << got;
  }
}

TEST_F(GuardTest, LookAlikesOfRefusedFormsGoThrough) {
  const std::vector<std::string> allowed = {
      "SELECT 'RETURNING', 'BOOLEAN', 'ATTACH'",
      "INSERT INTO t(a, b) VALUES(1, 'returning')",
      "SELECT CAST(1.5 AS DATETIME), CAST('x' AS BOOLEAN)",
      "CREATE TABLE d(x DATETIME(6), y \"BOOL\", z TEXT)",
      "SELECT 1 AS " + std::string(4000, 'n'),
      namedColumns(247),
      "PRAGMA journal_mode",
      "PRAGMA foreign_keys = ON",
      "PRAGMA table_info(t)",
      // Its CHECK reads the table to check it: a column of its own that the engine never sends.
      "ALTER TABLE t ADD COLUMN ck INTEGER CHECK(ck > 0)",
      // Functions in the schema, as SQLite with its defaults takes them.
      "CREATE TABLE g(b TEXT, j AS (b ->> 'k'))",
      "CREATE TABLE h(j TEXT CHECK(json_valid(j)))",
      "CREATE INDEX lower_b ON t(lower(b))",
      "CREATE VIEW v AS SELECT json_extract(b, '$.k') AS k FROM t",
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET b = json_set(b, '$.x', 1); END",
      "CREATE VIRTUAL TABLE temp.other USING dbstat(main)",
      // A temporary virtual table of the schema loaded.
      "SELECT count(*) FROM ds",
  };
  for (const std::string& sql : allowed) {
    EXPECT_EQ("", refusal(sql)) << sql.substr(0, 80);
  }
}

TEST_F(GuardTest, WhatGoesThroughIsSentAsItMustBe) {
  struct Case {
    std::string sql;
    bool query;
    bool read_only;
    bool schema;
    Plan::Transaction transaction;
  };
  using T = Plan::Transaction;
  const std::vector<Case> cases = {
      {"SELECT a FROM t", true, true, false, T::kNone},
      {"INSERT INTO t(a) VALUES(?)", false, false, false, T::kNone},
      {"CREATE TABLE d(x)", false, false, true, T::kNone},
      {"ALTER TABLE t ADD COLUMN ck INTEGER CHECK(ck > 0)", false, false, true, T::kNone},
      {"DROP TABLE IF EXISTS missing", false, false, true, T::kNone},
      {"BEGIN", false, true, false, T::kBegins},
      {"SAVEPOINT s", false, true, false, T::kBegins},
      {"RELEASE s", false, true, false, T::kOther},
      {"ROLLBACK", false, true, false, T::kEnds},
      {"PRAGMA foreign_keys", true, true, false, T::kNone},
  };
  for (const Case& c : cases) {
    Expected<Planned> planned = planStatement(*copy_, c.sql);
    ASSERT_TRUE(planned) << c.sql << ": " << std::move(planned).error().text();
    const Plan& plan = planned->plan;
    EXPECT_EQ(c.query, plan.query) << c.sql;
    EXPECT_EQ(c.read_only, plan.read_only) << c.sql;
    EXPECT_EQ(c.schema, plan.schema) << c.sql;
    EXPECT_EQ(c.transaction, plan.transaction) << c.sql;
  }
}

}  // namespace
}  // namespace velmora::node
