// velmora-node's shares of its memory budget, with each node under an address-space limit: the
// databases' caps, which grow a database only to "database or disk is full", and the request
// frame's limit.
#include <gtest/gtest.h>

#include <string>

#include "tests/cluster.h"
#include "tests/harness.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// 1 GiB: the budget's smallest limit, so the databases together get 128 MiB and a request frame
// 16 MiB.
constexpr const char* kAddressSpace = "--as=1073741824";
constexpr std::uint64_t kDatabasesCap = 128ull << 20;
constexpr std::size_t kLargestFrame = 16u << 20;

// Eight megabytes of rows a statement, until the database is full.
const std::string kGrow =
    "eQuery~WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
    "INSERT INTO t SELECT randomblob(4000) FROM c~~";

class NodeMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitized()) GTEST_SKIP() << "AddressSanitizer's shadow memory needs a large address space";
    cluster_.emplace(
        directory_.path(),
        TestCluster::Options{
            .nodes = 3, .namespaces = false, .wrapper = {"/usr/bin/prlimit", kAddressSpace, "--"}});
    ASSERT_EQ("", cluster_->setUpError());
    client_.emplace(
        client::Options{.endpoint = cluster_->endpoint(cluster_->follower()), .timeout = 60s});
  }
  std::string Request(const std::string& text) {
    auto reply = client_->send(text);
    return reply ? *reply : "<" + reply.failure().message() + ">";
  }
  // Grows the open database until a statement fails; that statement's reply.
  std::string GrowUntilFull() {
    std::string reply;
    for (int i = 0; i < 40 && (reply = Request(kGrow)) == "true"; ++i) {
    }
    return reply;
  }
  std::uint64_t Pages(const std::string& name) {
    return std::stoull(cluster_->committed(name, "PRAGMA page_count"));
  }

  ScratchDirectory directory_;
  std::optional<TestCluster> cluster_;
  std::optional<client::Client> client_;
};

TEST_F(NodeMemoryTest, ADatabaseGrowsToItsCapAndTheNextOneGetsWhatItLeaves) {
  ASSERT_EQ("true", Request("Connect~first"));
  ASSERT_EQ("true", Request("eQuery~CREATE TABLE t(x)~~"));
  EXPECT_EQ(R"("Error: database or disk is full")", GrowUntilFull());
  const std::uint64_t first = Pages("first");
  EXPECT_LE(first * 4096, kDatabasesCap);
  EXPECT_GT(first * 4096, kDatabasesCap - (16u << 20)) << "the cap is far below the budget's";
  // A full database still takes a change that needs no new page, and the node goes on.
  EXPECT_EQ("true", Request("eQuery~DELETE FROM t WHERE rowid <= 100~~"));
  EXPECT_EQ("[[1]]", Request("eQuery~SELECT 1~all~"));

  ASSERT_EQ("true", Request("Connect~second"));
  ASSERT_EQ("true", Request("eQuery~CREATE TABLE t(x)~~"));
  EXPECT_EQ(R"("Error: database or disk is full")", GrowUntilFull());
  EXPECT_LE((first + Pages("second")) * 4096, kDatabasesCap);
  for (int node = 1; node <= cluster_->size(); ++node) {
    EXPECT_EQ(std::string::npos, cluster_->standardError(node).find("the engine"))
        << "an engine ended: " << cluster_->standardError(node);
  }
}

TEST_F(NodeMemoryTest, AFrameOverTheRequestLimitIsDroppedAndOthersAreServed) {
  ASSERT_EQ("true", Request("Connect~app"));
  client::Client big({.endpoint = cluster_->endpoint(cluster_->leader()), .timeout = 3s});
  auto dropped = big.send("eQuery~SELECT length(?)~all~" + std::string(kLargestFrame, 'x'));
  // The connection is dropped before anything is read of the frame: no reply, at once or never.
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.failure().kind() == client::Failure::Kind::kTimeout ||
              dropped.failure().kind() == client::Failure::Kind::kUnreachable)
      << dropped.failure().message();
  const std::string fits(kLargestFrame - 1024, 'x');
  EXPECT_EQ("[[" + std::to_string(fits.size()) + "]]",
            Request("eQuery~SELECT length(?)~all~" + fits));
}

}  // namespace
}  // namespace velmora::test
