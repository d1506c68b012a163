// Connect and Close: the states of the shared connection and the files they name.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/harness.h"
#include "tests/replies.h"
#include "tests/target.h"
#include "velmora/request.h"

namespace velmora::test {
namespace {

using namespace std::string_literals;

const std::string kCannotOpen = R"("Error: unable to open database file")";

class ConnectionTest : public EndToEndTest {};

// Database files made, and locked, by other programs: only the service has them.
class ConnectionFileTest : public EndToEndTest {};

TEST_P(ConnectionTest, StateTable) {
  // A node holds its databases under their names, so that every name opens.
  const std::string bad_path = ServiceOrNode(kCannotOpen, "true");
  ExpectReplies({
      // none
      {"Close", kNoneOpen},
      {"eQuery~SELECT 1~all~", kNoneOpen},
      {"mQuery~SELECT 1~", kNoneOpen},
      {"Connect~no/such/dir/x", bad_path},
      {"eQuery~SELECT 1~all~", ServiceOrNode(kNoneOpen, "[[1]]")},
      {"init", R"("Velmora Running")"},
      // open
      {"Connect~app", "true"},
      {"eQuery~SELECT 1~all~", "[[1]]"},
      // closed, and closing again succeeds again
      {"Close", "true"},
      {"Close", "true"},
      {"eQuery~SELECT 1~all~", kClosed},
      {"mQuery~SELECT 1~", kClosed},
      {"Connect~no/such/dir/x", bad_path},
      {"eQuery~SELECT 1~all~", ServiceOrNode(kClosed, "[[1]]")},
      // open again
      {"Connect~app", "true"},
      {"eQuery~SELECT 1~all~", "[[1]]"},
  });
}

TEST_P(ConnectionTest, AFailingConnectKeepsTheOpenDatabase) {
  ExpectReplies({
      {"Connect~app", "true"},
      {"eQuery~CREATE TABLE t(a)~~", "true"},
      {"eQuery~INSERT INTO t VALUES(1)~~", "true"},
  });
  // A node opens every name but one that holds a NUL.
  if (!OnNode()) {
    EXPECT_EQ(kCannotOpen, Request("Connect~no/such/dir/x"));
  }
  ExpectReplies({
      {"Connect~a\0b"s, R"("Error: the database name contains a NUL character")"},
      {"eQuery~SELECT a FROM t~all~", "[[1]]"},
  });
  if (!OnNode()) {
    EXPECT_FALSE(std::filesystem::exists(Directory() / "a.db"));
  }
}

TEST_P(ConnectionTest, TheNameIsAPlainPathWithTheSuffixAppended) {
  std::filesystem::create_directory("data");
  struct Case {
    std::string name;
    std::string file;
  };
  const std::filesystem::path absolute = Directory() / "absolute";
  for (const Case& c : {
           Case{"data/app", "data/app.db"},
           Case{"", ".db"},
           Case{"app.db", "app.db.db"},
           Case{":memory:", ":memory:.db"},  // a file, never an in-memory database
           Case{absolute.string(), "absolute.db"},
           Case{"file:x?mode=ro",
                "file:x?mode=ro.db"},  // never a URI: writable, and the file named
           Case{"file:y", "file:y.db"},
       }) {
    if (OnNode() && c.name.starts_with("file:")) {
      // The node's engine would take it for a URI.
      EXPECT_EQ(kNodeRefusesUri, Request(client::connectRequest(c.name).value())) << c.name;
      continue;
    }
    ASSERT_EQ("true", Request(client::connectRequest(c.name).value())) << c.name;
    EXPECT_EQ("true", Request("eQuery~CREATE TABLE t(a)~~")) << c.name;
    EXPECT_EQ("true", Request(client::queryRequest("INSERT INTO t VALUES('" + c.name + "')",
                                                   client::Fetch::none(), {})
                                  .value()))
        << c.name;
    // A node holds each database under its file's name, in its engine.
    EXPECT_EQ(c.name, OnNode() ? target_->committed(c.name, "SELECT a FROM t")
                               : runWithSqlite(Directory() / c.file, "SELECT a FROM t"))
        << c.name;
  }
}

TEST_P(ConnectionFileTest, AFileThatIsNoDatabaseOpensAndItsFirstStatementFails) {
  { std::ofstream("junk.db") << "this is not a database, only some text in a file"; }
  ExpectReplies({
      {"Connect~junk", "true"},
      {"eQuery~SELECT * FROM sqlite_schema~all~", R"("Error: file is not a database")"},
      {"init", R"("Velmora Running")"},
  });
}

TEST_P(ConnectionFileTest, StatementsWaitForALockHeldElsewhere) {
  ASSERT_EQ("true", Request("Connect~app"));
  ASSERT_EQ("true", Request("eQuery~CREATE TABLE t(a)~~"));
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((Directory() / "app.db").c_str(), &other));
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

VELMORA_FOR_EACH_TARGET(ConnectionTest);
VELMORA_ON_SERVICE_ONLY(ConnectionFileTest);

}  // namespace
}  // namespace velmora::test
