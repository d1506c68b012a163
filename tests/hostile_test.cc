// Requests built to hurt, sent to the real executable: each gets its one reply, and the service
// goes on serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/replies.h"
#include "tests/service_process.h"
#include "velmora/request.h"

namespace velmora::test {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// "SELECT x FROM ..." over the whole numbers 1 to `n`.
std::string numbers(std::size_t n) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
         std::to_string(n) + ") SELECT x FROM c";
}

// The service, connected to app.db, which holds an empty table t(a).
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("true", client_.request("Connect~app"));
    ASSERT_EQ("true", client_.request("eQuery~CREATE TABLE t(a)~~"));
  }
  void TearDown() override { EXPECT_EQ(kAlive, client_.request("init")); }

  // The largest requests take seconds, and many times that under the sanitizers on a small,
  // busy machine: the timeout only stops a test that hangs.
  static constexpr std::chrono::minutes kPatience{5};

  ScratchDirectory directory_;
  ServiceProcess service_{directory_.path()};
  PortClient client_{kPatience};
};

TEST_F(HostileTest, OversizedAndDeepRequests) {
  constexpr std::size_t k100MB = 100 << 20;
  struct Case {
    std::string name;
    std::function<std::string()> request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"a 100 MB frame", [] { return "eQuery~SELECT length(?)~1~" + std::string(k100MB, 'x'); },
       "[104857600]"},
      {"a 100 MB frame that ends in a byte that is not UTF-8",
       [] { return "eQuery~SELECT 1~1~" + std::string(k100MB, 'x') + "\xC3"; },
       R"("Error: the request is not valid UTF-8")"},
      {"a million fields", [] { return "eQuery~SELECT 1~all~" + std::string(1000000, '~'); },
       "[[1]]"},
      {"a million values for one placeholder",
       [] { return "eQuery~SELECT ?~all~" + std::string(999999, ','); },
       R"("Error: 1000000 values given for 1 placeholder")"},
      {"an SQL text of 1 MB",
       [] { return "eQuery~SELECT length('" + std::string(1 << 20, 'y') + "')~1~"; }, "[1048576]"},
      {"a fetch count of 10^30",
       [] { return "eQuery~" + numbers(3) + "~1" + std::string(30, '0') + "~"; }, "[[1],[2],[3]]"},
      {"a fetch count of -10^30",
       [] { return "eQuery~" + numbers(3) + "~-1" + std::string(30, '0') + "~"; }, "[]"},
      {"nesting deeper than the parser's stack",
       [] { return "eQuery~SELECT " + repeat("(", 100000) + "1" + repeat(")", 100000) + "~1~"; },
       R"("Error: parser stack overflow")"},
      {"an expression deeper than its limit",
       [] { return "eQuery~SELECT 1" + repeat(" + 1", 100000) + "~1~"; },
       "\"Error: Expression tree is too large (maximum depth 1000)\""},
      {"a subquery nesting deeper than the parser's stack",
       [] { return "eQuery~SELECT " + repeat("(SELECT ", 5000) + "1" + repeat(")", 5000) + "~1~"; },
       R"("Error: parser stack overflow")"},
      {"JSON nested a hundred thousand deep",
       [] { return "eQuery~SELECT json('" + repeat("[", 100000) + repeat("]", 100000) + "')~1~"; },
       R"("Error: malformed JSON")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply, client_.request(c.request())) << c.name;
    EXPECT_EQ(kAlive, client_.request("init")) << c.name;
  }
}

TEST_F(HostileTest, MillionsOfValuesTakeNoMoreMemoryThanTheirText) {
  // A value is a view of 16 bytes: cut up whole, a frame of commas would take sixteen times its
  // own size, and keep it for later requests.
  constexpr std::size_t kSize = 64 << 20;
  const long before = service_.residentKilobytes();
  EXPECT_EQ(R"("Error: 67108865 values given for 1 placeholder")",
            client_.request("eQuery~SELECT ?~all~" + std::string(kSize, ',')));
  EXPECT_EQ(R"("Error: row 1: 67108865 values given for 1 placeholder")",
            client_.request("mQuery~INSERT INTO t(a) VALUES(?)~" + std::string(kSize, ',')));
  EXPECT_EQ(R"([[1]])", client_.request("eQuery~SELECT 1~all~"));
  // Room for the frames themselves, which AddressSanitizer holds back after they are freed.
  const long frames = 4 * static_cast<long>(kSize >> 10);
  EXPECT_LT(service_.peakResidentKilobytes() - before, frames);
  EXPECT_LT(service_.residentKilobytes() - before, frames);
}

TEST_F(HostileTest, ABatchOfAMillionTinyRows) {
  std::string rows = "0";
  for (int i = 1; i < 1000000; ++i) rows += "/^/" + std::to_string(i);
  EXPECT_EQ("true", client_.request("mQuery~INSERT INTO t(a) VALUES(?)~" + rows));
  EXPECT_EQ("[1000000,499999500000]", client_.request("eQuery~SELECT count(*), sum(a) FROM t~1~"));
}

TEST_F(HostileTest, AScriptFileOf50MB) {
  std::size_t statements = 0;
  {
    std::ofstream script("big.sql", std::ios::binary);
    script << "BEGIN;\n";
    for (std::size_t size = 0; size < (50u << 20); ++statements) {
      const std::string statement =
          "INSERT INTO t(a) VALUES(" + std::to_string(statements) + "); -- padding padding\n";
      script << statement;
      size += statement.size();
    }
  }
  EXPECT_EQ("true", client_.request("sQuery~big.sql"));
  EXPECT_EQ("[" + std::to_string(statements) + "]",
            client_.request("eQuery~SELECT count(*) FROM t~1~"));
  EXPECT_EQ("", service_.standardOutput());
}

TEST_F(HostileTest, AReplyOfAMillionRows) {
  std::string expected = "[";
  for (int i = 1; i <= 1000000; ++i) expected += (i > 1 ? ",[" : "[") + std::to_string(i) + "]";
  expected += "]";
  EXPECT_EQ(
      expected,
      client_.request(client::queryRequest(numbers(1000000), client::Fetch::all(), {}).value()));
}

TEST_F(HostileTest, ASlowStatementDelaysTheOthersAndBreaksNothing) {
  PortClient slow{kPatience};
  slow.send(client::queryRequest("INSERT INTO t(a) " + numbers(3000000), client::Fetch::none(), {})
                .value());
  ASSERT_TRUE(waitForWriteLock("app.db")) << "the slow statement never started";

  PortClient other{kPatience};
  EXPECT_EQ(kAlive, other.request("init"));
  // One request at a time: the slow statement had ended, and committed, before the other was
  // read. (Which reply reaches its client first is up to the two connections.)
  EXPECT_EQ("3000000", runWithSqlite("app.db", "SELECT count(*) FROM t"));
  EXPECT_EQ("true", slow.receive(kPatience).value_or("<no reply>"));
}

TEST_F(HostileTest, APeerThatSpeaksNoZeroMq) {
  for (const std::string& bytes : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                                   std::string(1 << 16, '\xFF'), std::string(1 << 16, '\0')}) {
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(3000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // The service may drop the connection part-way; all that matters is that it goes on.
    (void)!send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    close(peer);
    EXPECT_EQ(kAlive, client_.request("init"));
  }
}

}  // namespace
}  // namespace velmora::test
