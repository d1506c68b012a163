// What velmora-cli learns of a statement from the schema copy: names, placeholders, and the
// statements whose effect does not outlast their request.
#include "cli/schema_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::cli {
namespace {

using namespace std::string_literals;
using Control = TransactionControl;

TEST(SchemaViewTest, TellsTransactionControlAndSchemaChangesFromWhatSqliteAuthorizes) {
  SchemaView view;
  view.load({{std::int64_t{0}, "table"s, "t"s, "CREATE TABLE t(a, b)"s}});
  struct Case {
    std::string sql;
    Control control;
    bool changes_schema;
  };
  for (const Case& c : {
           Case{"BEGIN", Control::kBegin, false},
           Case{"begin immediate transaction", Control::kBegin, false},
           Case{"COMMIT", Control::kCommit, false},
           Case{"END TRANSACTION", Control::kCommit, false},
           Case{"ROLLBACK", Control::kRollback, false},
           Case{"SAVEPOINT s", Control::kSavepoint, false},
           Case{"RELEASE s", Control::kRelease, false},
           Case{"ROLLBACK TO s", Control::kRollback, false},
           // Only SQLite's reading counts, not the text.
           Case{"SELECT 'BEGIN' AS \"COMMIT\"", Control::kNone, false},
           Case{"/* BEGIN; */ INSERT INTO t VALUES('ROLLBACK', 1)", Control::kNone, false},
           Case{"CREATE TABLE n(a)", Control::kNone, true},
           Case{"CREATE TEMP VIEW v AS SELECT a FROM t", Control::kNone, true},
           Case{"CREATE INDEX i ON t(a)", Control::kNone, true},
           Case{"ALTER TABLE t ADD COLUMN c", Control::kNone, true},
           Case{"DROP TABLE t", Control::kNone, true},
           Case{"ATTACH 'other.db' AS other", Control::kNone, true},
           Case{"PRAGMA user_version = 3", Control::kNone, false},
       }) {
    const std::optional<StatementShape> shape = view.shape(c.sql);
    ASSERT_TRUE(shape.has_value()) << c.sql << ": " << view.whyNone();
    EXPECT_EQ(c.control, shape->transaction) << c.sql;
    EXPECT_EQ(c.changes_schema, shape->changes_schema) << c.sql;
  }
}

TEST(SchemaViewTest, NamesColumnsAndCountsPlaceholdersOfTheSchemaItIsGiven) {
  SchemaView view;
  // Rows as the schema query gives them: 0 for main, 1 for temp.
  view.load({
      {std::int64_t{0}, "table"s, "t"s, "CREATE TABLE t(a INTEGER, \"b c\")"s},
      {std::int64_t{0}, "view"s, "v"s, "CREATE VIEW v AS SELECT a AS alias FROM t"s},
      {std::int64_t{1}, "table"s, "scratch"s, "CREATE TABLE scratch(x)"s},
  });
  struct Case {
    std::string sql;
    std::vector<std::string> columns;
    int parameters;
    bool read_only;
  };
  for (const Case& c : {
           Case{"SELECT * FROM t", {"a", "b c"}, 0, true},
           Case{"SELECT alias, ?, a + ?2 FROM v, t", {"alias", "?", "a + ?2"}, 2, true},
           Case{"SELECT * FROM scratch", {"x"}, 0, true},
           Case{"INSERT INTO t VALUES(?, :b)", {}, 2, false},
           Case{"UPDATE t SET a = ? RETURNING a * 2 AS twice", {"twice"}, 1, false},
       }) {
    const std::optional<StatementShape> shape = view.shape(c.sql);
    ASSERT_TRUE(shape.has_value()) << c.sql << ": " << view.whyNone();
    EXPECT_EQ(c.columns, shape->columns) << c.sql;
    EXPECT_EQ(c.parameters, shape->parameters) << c.sql;
    EXPECT_EQ(c.read_only, shape->read_only) << c.sql;
  }
  // What the copy cannot prepare is unknown, with the service's words for why.
  EXPECT_FALSE(view.shape("SELECT * FROM side.t").has_value());
  EXPECT_EQ("Error: no such table: side.t", view.whyNone());

  // Rows of another form leave nothing behind of the schema before.
  view.load({{"t"s}});
  EXPECT_FALSE(view.shape("SELECT * FROM t").has_value());
  EXPECT_TRUE(view.shape("SELECT 1").has_value());
}

}  // namespace
}  // namespace velmora::cli
