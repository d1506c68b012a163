// Connect and Close: the states of the shared connection and the files they name.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/harness.h"
#include "tests/replies.h"
#include "velmora/request.h"

namespace velmora::test {
namespace {

using namespace std::string_literals;

const std::string kCannotOpen = R"("Error: unable to open database file")";

class ConnectionTest : public ServiceTest {};

TEST_F(ConnectionTest, StateTable) {
  ExpectReplies({
      // none
      {"Close", kNoneOpen},
      {"eQuery~SELECT 1~all~", kNoneOpen},
      {"mQuery~SELECT 1~", kNoneOpen},
      {"Connect~no/such/dir/x", kCannotOpen},
      {"eQuery~SELECT 1~all~", kNoneOpen},
      {"init", R"("Velmora Running")"},
      // open
      {"Connect~app", "true"},
      {"eQuery~SELECT 1~all~", "[[1]]"},
      // closed, and closing again succeeds again
      {"Close", "true"},
      {"Close", "true"},
      {"eQuery~SELECT 1~all~", kClosed},
      {"mQuery~SELECT 1~", kClosed},
      {"Connect~no/such/dir/x", kCannotOpen},
      {"eQuery~SELECT 1~all~", kClosed},
      // open again
      {"Connect~app", "true"},
      {"eQuery~SELECT 1~all~", "[[1]]"},
  });
}

TEST_F(ConnectionTest, AFailingConnectKeepsTheOpenDatabase) {
  ExpectReplies({
      {"Connect~app", "true"},
      {"eQuery~CREATE TABLE t(a)~~", "true"},
      {"eQuery~INSERT INTO t VALUES(1)~~", "true"},
      {"Connect~no/such/dir/x", kCannotOpen},
      {"Connect~a\0b"s, R"("Error: the database name contains a NUL character")"},
      {"eQuery~SELECT a FROM t~all~", "[[1]]"},
  });
  EXPECT_FALSE(std::filesystem::exists(service_.directory() / "a.db"));
}

TEST_F(ConnectionTest, TheNameIsAPlainPathWithTheSuffixAppended) {
  std::filesystem::create_directory("data");
  struct Case {
    std::string name;
    std::string file;
  };
  for (const Case& c : {
           Case{"data/app", "data/app.db"},
           Case{"", ".db"},
           Case{"app.db", "app.db.db"},
           Case{":memory:", ":memory:.db"},  // a file, never an in-memory database
           Case{"file:x?mode=ro",
                "file:x?mode=ro.db"},  // never a URI: writable, and the file named
           Case{"file:y", "file:y.db"},
       }) {
    ASSERT_EQ("true", Request(client::connectRequest(c.name).value())) << c.name;
    EXPECT_EQ("true", Request("eQuery~CREATE TABLE t(a)~~")) << c.name;
    EXPECT_EQ("true", Request(client::queryRequest("INSERT INTO t VALUES('" + c.name + "')",
                                                   client::Fetch::none(), {})
                                  .value()))
        << c.name;
    EXPECT_EQ(c.name, runWithSqlite(service_.directory() / c.file, "SELECT a FROM t")) << c.name;
  }
  const std::filesystem::path absolute = service_.directory() / "absolute";
  EXPECT_EQ("true", Request(client::connectRequest(absolute.string()).value()));
  EXPECT_TRUE(std::filesystem::exists(service_.directory() / "absolute.db"));
}

TEST_F(ConnectionTest, AFileThatIsNoDatabaseOpensAndItsFirstStatementFails) {
  { std::ofstream("junk.db") << "this is not a database, only some text in a file"; }
  ExpectReplies({
      {"Connect~junk", "true"},
      {"eQuery~SELECT * FROM sqlite_schema~all~", R"("Error: file is not a database")"},
      {"init", R"("Velmora Running")"},
  });
}

TEST_F(ConnectionTest, StatementsWaitForALockHeldElsewhere) {
  ASSERT_EQ("true", Request("Connect~app"));
  ASSERT_EQ("true", Request("eQuery~CREATE TABLE t(a)~~"));
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((service_.directory() / "app.db").c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  // Held for most of the five seconds that the service waits, so that a shorter wait fails.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  // Without a long enough busy wait this would fail with "database is locked".
  EXPECT_EQ("true", Request("eQuery~INSERT INTO t VALUES(1)~~"));
  release.join();
  sqlite3_close(other);
  EXPECT_EQ("1", Committed("SELECT a FROM t"));
}

}  // namespace
}  // namespace velmora::test
