// The schema copy: what preparing on it tells, and what loading a schema may not do.
#include "schema/schema_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::schema {
namespace {

std::vector<SchemaObject> shopSchema() {
  return {
      {false, "table", "items",
       "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, price REAL)"},
      {false, "index", "items_name", "CREATE INDEX items_name ON items(name)"},
      {false, "view", "cheap",
       "CREATE VIEW cheap AS SELECT name, price FROM items WHERE price < 1"},
      // Listed before the table it names, as a schema read in another order would.
      {false, "trigger", "log_items",
       "CREATE TRIGGER log_items AFTER INSERT ON items BEGIN INSERT INTO log VALUES(new.id); END"},
      {false, "table", "log", "CREATE TABLE log(item)"},
      {false, "table", "notes", "CREATE VIRTUAL TABLE notes USING fts5(body)"},
      {false, "table", "notes_data",
       "CREATE TABLE 'notes_data'(id INTEGER PRIMARY KEY, block BLOB)"},
      {true, "table", "scratch", "CREATE TABLE scratch(a, b)"},
  };
}

// GoogleTest builds a new fixture object for each test, so no test sees a schema or a record left
// by another.
class SchemaCopyTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may dereference copy_
  // unchecked.
  void SetUp() override {
    Expected<SchemaCopy> made = SchemaCopy::make();
    ASSERT_TRUE(made.ok());
    copy_.emplace(std::move(*made));
    ASSERT_FALSE(copy_->load(shopSchema()).isError());
  }
  // Optional because a SchemaCopy comes from make(), which can fail, and so cannot be a plain
  // member built with the fixture.
  std::optional<SchemaCopy> copy_;
};

TEST_F(SchemaCopyTest, TellsColumnsPlaceholdersAndWhetherAStatementWrites) {
  Expected<PreparedStatement> select =
      copy_->prepare("SELECT name AS n, price * 2 FROM cheap WHERE price > ?");
  ASSERT_TRUE(select.ok());
  EXPECT_EQ(2, select->columns());
  EXPECT_EQ("n", select->columnName(0));
  EXPECT_EQ("price * 2", select->columnName(1));
  // The declared type is found through the view: n is cheap.name, which is items.name, declared
  // TEXT.
  EXPECT_EQ("TEXT", select->declaredType(0).value_or("none"));
  EXPECT_FALSE(select->declaredType(1).has_value());
  EXPECT_EQ(1, select->parameters());
  EXPECT_TRUE(select->readOnly());

  Expected<PreparedStatement> insert =
      copy_->prepare("INSERT INTO items(name) VALUES(?1), (?1), (:x)");
  ASSERT_TRUE(insert.ok());
  // Both uses of ?1 are parameter 1 and :x takes the next number, 2, so three placeholders count
  // as two parameters.
  EXPECT_EQ(2, insert->parameters());
  EXPECT_EQ(0, insert->columns());
  EXPECT_FALSE(insert->readOnly());

  for (const char* sql : {"SELECT * FROM scratch", "SELECT * FROM notes WHERE notes MATCH 'x'",
                          "INSERT INTO notes VALUES(?)"}) {
    EXPECT_TRUE(copy_->prepare(sql).ok()) << sql;
  }
  // Nothing is left out, although making the fts5 table notes creates notes_data itself before the
  // list reaches that entry.
  EXPECT_EQ(std::vector<std::string>{}, copy_->leftOut());
}

TEST_F(SchemaCopyTest, RecordsWhatTheStatementTouches) {
  Expected<PreparedStatement> insert = copy_->prepare("INSERT INTO items(name) VALUES('x')");
  ASSERT_TRUE(insert.ok());
  bool inserts_items = false;
  bool fires_trigger = false;
  // Preparing the INSERT also compiles the trigger it fires, so the write to log is reported under
  // the trigger's name. The flags accumulate because the order of the two reports does not matter.
  for (const Access& access : insert->accesses()) {
    inserts_items |= access.action == SQLITE_INSERT && access.first == "items";
    fires_trigger |= access.action == SQLITE_INSERT && access.first == "log" &&
                     access.trigger_or_view == "log_items";
  }
  EXPECT_TRUE(inserts_items);
  EXPECT_TRUE(fires_trigger);

  Expected<PreparedStatement> attach = copy_->prepare("ATTACH 'other.db' AS other");
  ASSERT_TRUE(attach.ok());
  ASSERT_FALSE(attach->accesses().empty());
  EXPECT_EQ(SQLITE_ATTACH, attach->accesses().front().action);

  Expected<PreparedStatement> pragma = copy_->prepare("PRAGMA main.journal_mode = delete");
  ASSERT_TRUE(pragma.ok());
  ASSERT_EQ(1u, pragma->accesses().size());
  EXPECT_EQ(SQLITE_PRAGMA, pragma->accesses()[0].action);
  EXPECT_EQ("journal_mode", pragma->accesses()[0].first);
  EXPECT_EQ("delete", pragma->accesses()[0].second);
  EXPECT_EQ("main", pragma->accesses()[0].database);
  EXPECT_TRUE(pragma->accesses()[0].has_second);
  // Without a value SQLite passes a null second argument, which has_second keeps apart from an
  // empty value.
  Expected<PreparedStatement> reading = copy_->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(reading.ok());
  ASSERT_EQ(1u, reading->accesses().size());
  EXPECT_FALSE(reading->accesses()[0].has_second);
}

TEST_F(SchemaCopyTest, RefusesWhatTheServiceRefusesWithTheSameWords) {
  // The second-statement and comment-only texts break the one-statement rule; the other three
  // messages are SQLite's own, behind the same prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM nosuch", "Error: no such table: nosuch"},
      {"SELECT nosuch FROM items", "Error: no such column: nosuch"},
      {"SELECT 1; SELECT 2", "Error: the SQL text holds more than one statement"},
      {"-- nothing", "Error: the SQL text holds no statement"},
      {"SELEC 1", "Error: near \"SELEC\": syntax error"},
  };
  for (const auto& [sql, error] : cases) {
    Expected<PreparedStatement> prepared = copy_->prepare(sql);
    ASSERT_FALSE(prepared.ok()) << sql;
    EXPECT_EQ(error, std::move(prepared).error().text()) << sql;
  }
}

TEST(SchemaCopyLoadTest, LeavesOutWhatCannotBeMadeAndRunsNothingButCreates) {
  Expected<SchemaCopy> made = SchemaCopy::make();
  ASSERT_TRUE(made.ok());
  SchemaCopy& copy = *made;
  const std::vector<SchemaObject> hostile = {
      {false, "table", "t", "CREATE TABLE t(a)"},
      {false, "table", "odd", "CREATE VIRTUAL TABLE odd USING no_such_module(x)"},
      // A schema table holds whatever its writer put there.
      {false, "table", "x", "ATTACH 'planted.db' AS planted"},
      {false, "table", "y", "CREATE TABLE y(a); ATTACH 'planted2.db' AS p2"},
  };
  ASSERT_FALSE(copy.load(hostile).isError());
  // The entry y is not listed: its CREATE TABLE succeeds and the ATTACH after it is not run. The
  // names keep the order of the input.
  EXPECT_EQ((std::vector<std::string>{"odd", "x"}), copy.leftOut());
  // SQLite returns null for a schema name that is not attached, so this shows that neither ATTACH
  // ran.
  EXPECT_EQ(nullptr, sqlite3_db_filename(copy.handle(), "planted"));
  EXPECT_EQ(nullptr, sqlite3_db_filename(copy.handle(), "p2"));
  // The prepared statement is a temporary that dies at the end of this line, as it must before the
  // copy is loaded again.
  EXPECT_TRUE(copy.prepare("SELECT a FROM t").ok());

  // Loading again replaces the schema as a whole.
  ASSERT_FALSE(
      copy.load(std::vector<SchemaObject>{{false, "table", "u", "CREATE TABLE u(b)"}}).isError());
  EXPECT_FALSE(copy.prepare("SELECT a FROM t").ok());
  EXPECT_TRUE(copy.prepare("SELECT b FROM u").ok());
}

}  // namespace
}  // namespace velmora::schema
