// velmora-gateway in front of a node of a velmora-node cluster: the gateway knows nothing of
// clusters, and needs nothing, since a node speaks the service's protocol on its endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "keys/keys.h"
#include "tests/cluster.h"
#include "tests/harness.h"
#include "tests/service_process.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

keys::KeyFile makeKeys(const fs::path& path, const std::string& label) {
  keys::Result<keys::KeyFile> made = keys::writeCertificatePair(path, label);
  EXPECT_TRUE(made.ok()) << made.failure().reason;
  return made.ok() ? *made : keys::KeyFile{};
}

std::string textOf(const client::Outcome<std::string>& reply) {
  return reply ? *reply : "<" + reply.failure().message() + ">";
}

// The gateway in front of a follower: its CURVE client gets the replies a direct client of that
// node gets, and keeps being served when the leader's node ends, with every acknowledged write
// kept once.
TEST(GatewayClusterTest, ServesAFollowersClientsAcrossTheLeadersEnd) {
  ScratchDirectory directory;
  TestCluster cluster(directory.path());
  ASSERT_EQ("", cluster.setUpError());
  const int leader = cluster.leader();
  ASSERT_NE(0, leader);
  const int follower = cluster.follower();

  const fs::path clients = directory.path() / "clients";
  fs::create_directories(clients);
  const keys::KeyFile server = makeKeys(directory.path() / "gateway.key", "");
  const keys::KeyFile alice = makeKeys(clients / "alice", "alice");
  const int port = freeLoopbackPort();
  ASSERT_NE(0, port);
  const std::string listen = "tcp://127.0.0.1:" + std::to_string(port);
  ChildProcess gateway(
      directory.path(),
      {VELMORA_GATEWAY, "--listen", listen, "--service", cluster.endpoint(follower), "--key",
       (directory.path() / "gateway.key_secret").string(), "--clients", clients.string()},
      "gateway-", false);
  ASSERT_EQ(0, gateway.startError());
  // The client tells at once that nothing listens yet, so the test waits for the gateway's
  // line that it does.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (gateway.standardError().find("listening on ") == std::string::npos &&
         !gateway.waitExit(0ms) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }

  // Generous: a write after the kill waits for an election on a busy machine.
  client::Client through({.endpoint = listen,
                          .timeout = 20s,
                          .server_key = server.certificate.public_key,
                          .certificate = alice.certificate});
  client::Client direct({.endpoint = cluster.endpoint(follower), .timeout = 20s});
  ASSERT_EQ(R"("Velmora Running")", textOf(through.send("init"))) << gateway.standardError();

  // Each request through the gateway, then the same directly: the session is the cluster's, so
  // the second sees what the first did, and every pair is chosen to be answered alike.
  const std::vector<std::string> requests = {
      "Connect~app",
      "eQuery~CREATE TABLE IF NOT EXISTS t(i INTEGER, s TEXT)~~",
      "eQuery~INSERT INTO t VALUES(?, ?)~~-1,before",
      "eQuery~SELECT count(*), min(i), max(s) FROM t~all~",
      "eQuery~SELEC 1~~",
      "eQuery~ATTACH 'x.db' AS x~~",
      "Bogus~x",
  };
  for (const std::string& request : requests) {
    const std::string gateway_reply = textOf(through.send(request));
    EXPECT_EQ(textOf(direct.send(request)), gateway_reply) << request;
    EXPECT_FALSE(gateway_reply.starts_with("<")) << request << ": " << gateway_reply;
  }
  EXPECT_EQ("[[2,-1,\"before\"]]", textOf(through.send("eQuery~SELECT count(*), min(i), max(s) "
                                                       "FROM t~all~")));

  cluster.killNode(leader);
  std::vector<int> acknowledged;
  std::vector<int> unsure;  // told that it may have run
  std::vector<std::string> refused;
  int served = 0;
  for (int i = 0; i < 200 && served < 20; ++i) {
    const std::string told =
        textOf(through.send("eQuery~INSERT INTO t VALUES(?, 'after')~~" + std::to_string(i)));
    if (told == "true") {
      acknowledged.push_back(i);
      ++served;
    } else if (told.find("may have run") != std::string::npos) {
      unsure.push_back(i);
    } else {
      refused.push_back(std::to_string(i) + ": " + told);
    }
  }
  EXPECT_EQ(20, served) << testing::PrintToString(refused) << gateway.standardError();
  // Only the write in flight when the leader ended can be unsure; every other one was served or
  // told it did not run, and a reply here went to no one else.
  EXPECT_LE(unsure.size(), 1u);
  std::string expected;
  for (const int i : acknowledged) {
    if (!expected.empty()) expected += ',';
    expected += std::to_string(i);
  }
  std::string after = "s = 'after'";
  if (!unsure.empty()) {
    const std::string i = std::to_string(unsure.front());
    const std::string times = cluster.committed("app", "SELECT count(*) FROM t WHERE i = " + i);
    EXPECT_TRUE(times == "0" || times == "1") << times;
    after += " AND i <> " + i;
  }
  EXPECT_EQ(expected, cluster.committed("app",
                                        "SELECT group_concat(i) FROM (SELECT i FROM t "
                                        "WHERE " +
                                            after + " ORDER BY i)"));
}

}  // namespace
}  // namespace velmora::test
