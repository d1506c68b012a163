// The service's bounds on memory, in-process with small limits: a reply that would pass its
// limit, SQLite's heap, and the size of a script file.
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/loop.h"
#include "tests/harness.h"
#include "tests/replies.h"

namespace velmora::test {
namespace {

constexpr std::size_t kMiB = 1 << 20;
const std::string kPastOneMiB =
    R"("Error: the reply would pass 1 MiB; fetch fewer or smaller rows")";
const std::string kOutOfMemory = R"("Error: out of memory")";
const std::string kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";

// "SELECT x FROM ..." over the whole numbers 1 to `n`.
std::string numbers(std::size_t n) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
         std::to_string(n) + ") SELECT x FROM c";
}

// The reply that lists the rows 1 to `n` of numbers().
std::string numberRows(std::size_t n) {
  std::string rows = "[";
  for (std::size_t i = 1; i <= n; ++i) rows += (i > 1 ? ",[" : "[") + std::to_string(i) + "]";
  return rows + "]";
}

// The service in-process, as ServiceHarness runs it, with limits of its own.
class LimitedService {
 public:
  LimitedService(std::size_t max_reply, DatabaseLimits limits)
      : service_([](std::string_view) {}, limits),
        server_(context_, zmq::socket_type::rep),
        client_(context_, {.endpoint = kEndpoint, .timeout = std::chrono::milliseconds(0)}) {
    server_.bind(kEndpoint);
    loop_ = std::thread([this, max_reply] { runLoop(server_, service_, max_reply); });
  }
  ~LimitedService() {
    context_.shutdown();
    loop_.join();
    // SQLite's heap is the process's: the next test in it starts unbounded.
    sqlite3_hard_heap_limit64(0);
  }

  std::string request(std::string_view text) {
    auto reply = client_.send(text);
    return reply ? std::move(*reply) : "<" + reply.failure().message() + ">";
  }
  // What another program reading app.db sees: only what has been committed.
  std::string committed(const std::string& sql) {
    return runWithSqlite(scratch_.path() / "app.db", sql);
  }
  const std::filesystem::path& directory() const { return scratch_.path(); }

 private:
  static constexpr const char* kEndpoint = "inproc://velmora-memory-limits";

  ScratchDirectory scratch_;
  Service service_;
  zmq::context_t context_;
  zmq::socket_t server_;
  client::Client client_;
  std::thread loop_;
};

TEST(MemoryLimitTest, AReplyPastItsLimitBecomesAnErrorAndTheServiceGoesOn) {
  LimitedService service(kMiB, {});
  ASSERT_EQ("true", service.request("Connect~app"));
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
  };
  // A row of one text of n characters is ["..."]: n + 4 bytes.
  constexpr std::size_t kDigitsAtTheLimit = kMiB - 4;
  const std::vector<Case> cases = {
      {"an endless fetch of every row", "eQuery~" + kEndless + "~all~", kPastOneMiB},
      {"an endless fetch of a billion rows", "eQuery~" + kEndless + "~1000000000~", kPastOneMiB},
      {"a count of rows that fit", "eQuery~" + numbers(1000) + "~1000000000~", numberRows(1000)},
      {"one row exactly at the limit",
       "eQuery~SELECT hex(zeroblob(" + std::to_string(kDigitsAtTheLimit / 2) + "))~1~",
       "[\"" + std::string(kDigitsAtTheLimit, '0') + "\"]"},
      {"one row a byte past it",
       "eQuery~SELECT hex(zeroblob(" + std::to_string(kDigitsAtTheLimit / 2) + ")) || '0'~1~",
       kPastOneMiB},
      {"a blob whose base64 passes it", "eQuery~SELECT zeroblob(800000)~all~", kPastOneMiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply, service.request(c.request)) << c.name;
    EXPECT_EQ(kAlive, service.request("init")) << c.name;
    EXPECT_EQ("[[1]]", service.request("eQuery~SELECT 1~all~")) << c.name;
  }
}

TEST(MemoryLimitTest, AChangeWhoseRowsPassTheLimitStaysPending) {
  LimitedService service(kMiB, {});
  ASSERT_EQ("true", service.request("Connect~app"));
  ASSERT_EQ("true", service.request("eQuery~CREATE TABLE t(a)~~"));
  EXPECT_EQ(
      kPastOneMiB,
      service.request("eQuery~INSERT INTO t(a) VALUES(7) RETURNING hex(zeroblob(600000))~1~"));
  // As for any statement that fails after its implicit BEGIN: nothing is committed and nothing
  // rolled back, and the statement was ended, so that the next request's COMMIT succeeds.
  EXPECT_EQ("0", service.committed("SELECT count(*) FROM t"));
  EXPECT_EQ("[7]", service.request("eQuery~SELECT a FROM t~1~"));
  EXPECT_EQ("7", service.committed("SELECT a FROM t"));
}

TEST(MemoryLimitTest, SqliteFailsWithItsOwnErrorPastItsHeapLimit) {
  LimitedService service(SIZE_MAX, {.sqlite_heap = 32 * kMiB});
  EXPECT_EQ(32 * static_cast<sqlite3_int64>(kMiB), sqlite3_hard_heap_limit64(-1));
  ASSERT_EQ("true", service.request("Connect~app"));
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"one value larger than the heap", "eQuery~SELECT length(randomblob(50000000))~1~",
       kOutOfMemory},
      {"a string grown past it",
       "eQuery~SELECT length(replace(zeroblob(20000000), x'00', 'ab'))~1~", kOutOfMemory},
      {"a sort spilled to files as usual", "eQuery~" + numbers(300000) + " ORDER BY -x~1~",
       "[300000]"},
      {"temporary tables kept in memory", "eQuery~PRAGMA temp_store = MEMORY~~", "true"},
      {"a sort that may only grow in memory",
       "eQuery~" + numbers(100000000) + " ORDER BY random()~1~", kOutOfMemory},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply, service.request(c.request)) << c.name;
    EXPECT_EQ(kAlive, service.request("init")) << c.name;
    EXPECT_EQ("[[1]]", service.request("eQuery~SELECT 1~all~")) << c.name;
  }
}

TEST(MemoryLimitTest, AScriptFileLargerThanItsLimitIsNotRead) {
  LimitedService service(SIZE_MAX, {.script_file = 1000});
  ASSERT_EQ("true", service.request("Connect~app"));
  const std::string statement = "CREATE TABLE IF NOT EXISTS t(a);";
  writeFile(service.directory() / "fits.sql",
            statement + std::string(1000 - statement.size(), ' '));
  writeFile(service.directory() / "over.sql",
            statement + std::string(1001 - statement.size(), ' '));
  EXPECT_EQ(R"("Error: cannot read the script file \"over.sql\": it is larger than 1000 bytes")",
            service.request("sQuery~over.sql"));
  EXPECT_EQ("", service.committed("SELECT name FROM sqlite_schema"));
  EXPECT_EQ("true", service.request("sQuery~fits.sql"));
  EXPECT_EQ("t", service.committed("SELECT name FROM sqlite_schema"));
}

}  // namespace
}  // namespace velmora::test
