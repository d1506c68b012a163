// A cluster whose hosts others reach: a cluster of three nodes in network namespaces, with
// credentials, and the test's own host beside them on the same network as the stranger. What
// reaches an engine's port or a node's peer endpoint without the cluster's credentials gets
// nothing, what passes between the hosts is unreadable, and a node of another cluster does not
// get in. The plain option,
// for contrast, gives everything away.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <zmq.hpp>

#include "node/front_end.h"
#include "node/socket.h"
#include "node/wire.h"
#include "tests/cluster.h"
#include "tests/harness.h"
#include "tests/service_process.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// A row's value that nothing else sends.
constexpr const char* kSecret = "quartz-heron-4711-vellum";

// Messages of the engine's wire protocol, as a client without credentials would send them.
std::string word(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}
std::string text(std::string_view value) {
  std::string bytes(value);
  bytes.append(8 - value.size() % 8, '\0');
  return bytes;
}
std::string message(std::uint8_t type, const std::string& body) {
  return word(body.size() / 8 | static_cast<std::uint64_t>(type) << 32) + body;
}

// Everything a stranger would try at once: register, ask for the leader and the members, open
// a database, change it, read it, add itself as a member. Then what came back, until the
// engine's side closed or a few seconds passed.
std::string tryInTheClear(const std::string& engine, const std::string& stranger) {
  auto connection =
      node::connectTcp(engine, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!connection) return "<no connection: " + connection.failure() + ">";
  const std::string burst = word(1) + message(1, word(0)) + message(0, word(0)) +
                            message(16, word(1)) + message(3, text("app.db") + word(0) + text("")) +
                            message(8, word(0) + text("INSERT INTO t(v) VALUES('stranger')")) +
                            message(9, word(0) + text("SELECT v FROM t")) +
                            message(12, word(99) + text(stranger));
  if (::send(connection->get(), burst.data(), burst.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(burst.size())) {
    return "";  // closed on it already
  }
  std::string answered;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (node::waitFor(connection->get(), POLLIN, deadline)) {
    char buffer[4096];
    const ssize_t n = ::recv(connection->get(), buffer, sizeof buffer, 0);
    if (n <= 0) return answered;
    answered.append(buffer, static_cast<std::size_t>(n));
  }
  return answered + "<still open after 5 s>";
}

// What a peer gets from a node's endpoint for the frames of a request forwarded by a node, as a
// node sends them: the reply's text, or empty when nothing came within a few seconds. With
// `server_key`, the connection speaks CURVE with `certificate`.
std::string forwardTo(const std::string& endpoint, const std::string& server_key = "",
                      const client::Certificate& certificate = {}) {
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::dealer);
  socket.set(zmq::sockopt::linger, 0);
  if (!server_key.empty()) {
    socket.set(zmq::sockopt::curve_serverkey, server_key);
    socket.set(zmq::sockopt::curve_publickey, certificate.public_key);
    socket.set(zmq::sockopt::curve_secretkey, certificate.secret_key);
  }
  socket.connect(endpoint);
  const std::uint64_t tag = 7;
  const std::int64_t deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    (std::chrono::system_clock::now() + 5s).time_since_epoch())
                                    .count();
  const std::string request = "eQuery~INSERT INTO t(v) VALUES('forwarded')~~";
  socket.send(zmq::buffer(node::kForwardBefore), zmq::send_flags::sndmore);
  socket.send(zmq::buffer(&tag, sizeof tag), zmq::send_flags::sndmore);
  socket.send(zmq::buffer(&deadline, sizeof deadline), zmq::send_flags::sndmore);
  socket.send(zmq::buffer(request));
  zmq::pollitem_t item = {socket.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, 3s) == 0) return "";
  std::string reply;
  zmq::message_t frame;
  while (socket.recv(frame, zmq::recv_flags::dontwait)) {
    // The tag comes back first.
    if (!reply.empty() || frame.size() != sizeof tag) reply += frame.to_string();
    if (!frame.more()) break;
  }
  return reply;
}

client::Certificate newCertificate() {
  char public_key[41];
  char secret_key[41];
  zmq_curve_keypair(public_key, secret_key);
  return {public_key, secret_key};
}

int countOf(const std::string& log, const std::string& part) {
  int count = 0;
  for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string membersOf(const TestCluster& cluster) {
  auto connection = node::EngineConnection::connect(cluster.engine(1), 10s, cluster.credentials());
  if (!connection) return "Error: " + connection.failure().message;
  auto servers = connection->cluster();
  if (!servers) return "Error: " + servers.failure().message;
  std::vector<std::string> members;
  for (const node::ServerInfo& server : *servers) {
    members.push_back(std::to_string(server.id) + "@" + server.address);
  }
  std::sort(members.begin(), members.end());
  std::string listed;
  for (const std::string& member : members) listed += (listed.empty() ? "" : " ") + member;
  return listed;
}

class ClusterSecurityTest : public ::testing::Test {
 protected:
  void start(bool plain) {
    cluster_.emplace(directory_.path(), TestCluster::Options{.namespaces = true, .plain = plain});
    if (cluster_->namespacesUnavailable()) GTEST_SKIP() << cluster_->setUpError();
    ASSERT_EQ("", cluster_->setUpError());
    client::Client client({.endpoint = cluster_->endpoint(1), .timeout = 30s});
    ASSERT_EQ("true", *client.send("Connect~app"));
    ASSERT_EQ("true", *client.send("eQuery~CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)~~"));
    ASSERT_EQ("true", *client.send("eQuery~INSERT INTO t(v) VALUES('mine')~~"));
  }

  // Another cluster's credentials, made and loaded.
  node::ClusterCredentials otherCredentials() {
    auto made = node::makeCredentials(directory_.path() / "other");
    EXPECT_TRUE(made) << made.failure().reason;
    auto loaded = node::ClusterCredentials::load(directory_.path() / "other");
    EXPECT_TRUE(loaded) << loaded.failure().reason;
    return std::move(*loaded);
  }

  ScratchDirectory directory_;
  std::optional<TestCluster> cluster_;
};

TEST_F(ClusterSecurityTest, AnEnginesPortGivesAStrangerNothing) {
  start(false);
  if (IsSkipped()) return;
  const node::ClusterCredentials other = otherCredentials();
  const std::string members = membersOf(*cluster_);
  ASSERT_EQ("1@10.231.7.1:9001 2@10.231.7.2:9001 3@10.231.7.3:9001", members);
  const std::string stranger = cluster_->testAddress();

  struct Case {
    std::string name;
    // What came back, or why nothing did.
    std::function<std::string(const std::string& engine)> attempt;
  };
  const std::vector<Case> cases = {
      {"the engine's protocol in the clear",
       [&](const std::string& engine) { return tryInTheClear(engine, stranger + ":9009"); }},
      {"TLS with another cluster's certificate",
       [&](const std::string& engine) {
         auto connection = node::EngineConnection::connect(engine, 5s, &other);
         return connection ? std::string("<connected>") : std::string();
       }},
  };
  for (const Case& c : cases) {
    for (int i = 1; i <= cluster_->size(); ++i) {
      EXPECT_EQ("", c.attempt(cluster_->engine(i))) << c.name << ", node " << i;
    }
  }
  // Nothing joined, read or changed.
  EXPECT_EQ(members, membersOf(*cluster_));
  EXPECT_EQ("mine", cluster_->committed("app", "SELECT v FROM t"));

  // One line for each engine, with the stranger's address; its next attempts are counted.
  for (int i = 1; i <= cluster_->size(); ++i) {
    const std::string log = cluster_->standardError(i);
    EXPECT_EQ(1, countOf(log, "refused ")) << log;
    EXPECT_EQ(1, countOf(log, "velmora-node: refused " + stranger + " at the engine's port " +
                                  cluster_->engine(i) + ": it speaks no TLS."))
        << log;
  }
  for (int attempt = 0; attempt < 20; ++attempt)
    EXPECT_EQ("", tryInTheClear(cluster_->engine(1), stranger + ":9009"));
  EXPECT_EQ(1, countOf(cluster_->standardError(1), "refused ")) << cluster_->standardError(1);
  // The count is told a minute after the first, or when the engine stops.
  ASSERT_TRUE(cluster_->stopNode(1, 30s).has_value());
  const std::string log = cluster_->standardError(1);
  EXPECT_EQ(1, countOf(log, "velmora-node: refused 21 more connections from " + stranger +
                                " at the engine's port in "))
      << log;
  EXPECT_EQ(2, countOf(log, "refused ")) << log;
}

// A node's peer endpoint, where the others forward their clients' requests, reached by a client
// that is not a node of the cluster: nothing is forwarded, run or answered, and the refusal is
// logged once. What reaches the endpoint of the clients in the frames of a forwarded request is
// answered that it did not run.
TEST_F(ClusterSecurityTest, APeerEndpointTakesNothingFromAStranger) {
  start(false);
  if (IsSkipped()) return;
  const int leader = cluster_->leader();
  ASSERT_NE(0, leader);
  const std::string peer = cluster_->peerEndpoint(leader);
  const std::string stranger = cluster_->testAddress();
  const client::Certificate cluster_keys = cluster_->credentials()->curve();
  const client::Certificate own_keys = newCertificate();
  const std::string refused_at = "velmora-node: refused ";
  const std::string unnamed = "a host that ZeroMQ does not name";

  struct Case {
    std::string name;
    std::function<std::string()> attempt;
    // The line that tells of it first, or empty where an earlier line told of the same peer.
    std::string logged;
  };
  const std::vector<Case> cases = {
      // ZeroMQ tells the endpoint that the handshake broke, or that its peer hung up first.
      {"ZeroMQ in the clear", [&] { return forwardTo(peer); },
       refused_at + unnamed + " at the peer endpoint " + peer + ": "},
      {"CURVE with a key of its own",
       [&] { return forwardTo(peer, cluster_keys.public_key, own_keys); },
       refused_at + stranger + " at the peer endpoint " + peer + ": its CURVE key \"" +
           own_keys.public_key + "\" is not the cluster's. "},
      {"CURVE to another server key",
       [&] { return forwardTo(peer, newCertificate().public_key, own_keys); }, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ("", c.attempt()) << c.name;
    if (!c.logged.empty()) {
      EXPECT_EQ(1, countOf(cluster_->standardError(leader), c.logged))
          << c.name << ":\n"
          << cluster_->standardError(leader);
    }
  }
  // The same frames with the cluster's keys run, which shows that the strangers' would have.
  EXPECT_EQ("true", forwardTo(peer, cluster_keys.public_key, cluster_keys));
  EXPECT_EQ(
      "\"Error: a request forwarded by a node is taken only at that node's peer endpoint (--peer), "
      "not where clients connect, and did not run; a node that forwards here runs an earlier "
      "velmora-node: start every node of the cluster with this one, and --peer\"",
      forwardTo(cluster_->endpoint(leader)));
  EXPECT_EQ("forwarded;mine", cluster_->committed("app",
                                                  "SELECT group_concat(v, ';') FROM "
                                                  "(SELECT v FROM t ORDER BY v)"));

  // The next attempts are counted, and told when the node stops.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ("", forwardTo(peer, cluster_keys.public_key, own_keys));
  }
  EXPECT_EQ(2, countOf(cluster_->standardError(leader), refused_at))
      << cluster_->standardError(leader);
  ASSERT_TRUE(cluster_->stopNode(leader, 30s).has_value());
  const std::string log = cluster_->standardError(leader);
  EXPECT_EQ(1, countOf(log, " more connections from " + stranger + " at the peer endpoint in "))
      << log;
  // ZeroMQ tries again and again where a handshake fails before ZAP.
  EXPECT_EQ(1, countOf(log, " more connections from " + unnamed + " at the peer endpoint in "))
      << log;
  EXPECT_EQ(4, countOf(log, refused_at)) << log;
}

// What tcpdump captures on the ports of the bridge between the hosts, until stopped.
class Capture {
 public:
  Capture(const TestCluster& cluster, const std::filesystem::path& file, const std::string& filter)
      : file_(file) {
    std::vector<std::string> command = cluster.onTheBridge();
    command.insert(command.end(), {"tcpdump", "-i", "any", "--immediate-mode", "-U", "-s", "0",
                                   "-w", file.string(), "tcp", "port", filter});
    process_.emplace(file.parent_path(), command, file.stem().string() + "-", false);
    // tcpdump tells when it captures.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline &&
           process_->standardError().find("listening on") == std::string::npos &&
           !process_->waitExit(0ms)) {
      std::this_thread::sleep_for(50ms);
    }
  }
  // Everything captured: tcpdump writes out what it holds when it ends.
  std::string stop() {
    kill(process_->pid(), SIGINT);
    process_->waitExit(30s);
    return readFile(file_);
  }
  std::string log() const { return process_->standardError(); }

 private:
  std::filesystem::path file_;
  std::optional<ChildProcess> process_;
};

class ClusterCaptureTest : public ClusterSecurityTest,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(ClusterCaptureTest, WhatPassesBetweenTheHostsHoldsARowOnlyInThePlain) {
  const bool plain = GetParam();
  if (shell("command -v tcpdump") != 0) {
    GTEST_SKIP() << "tcpdump is not installed (scripts/install-deps brings it)";
  }
  start(plain);
  if (IsSkipped()) return;
  Capture engines(*cluster_, directory_.path() / "engines.pcap", "9001");
  Capture peers(*cluster_, directory_.path() / "peers.pcap", "3002");
  // The client speaks to its node in the clear: there the value passes as the client sent it,
  // which shows that the captures see it.
  Capture clients(*cluster_, directory_.path() / "clients.pcap", "3000");
  for (const Capture* capture : {&engines, &peers, &clients}) {
    ASSERT_NE(std::string::npos, capture->log().find("listening on")) << capture->log();
  }

  const int follower = cluster_->follower();
  client::Client client({.endpoint = cluster_->endpoint(follower), .timeout = 30s});
  ASSERT_EQ("true", *client.send(std::string("eQuery~INSERT INTO t(v) VALUES(?)~~") + kSecret));
  // Every node holds it, so it has passed between the engines.
  for (int i = 1; i <= cluster_->size(); ++i) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool held = false;
    while (!held && std::chrono::steady_clock::now() < deadline) {
      const TestCluster::Held rows = cluster_->heldBy(i, "app", "SELECT count(*) FROM t");
      held = rows.error.empty() && rows.rows == std::vector<std::vector<std::string>>{{"2"}};
      if (!held) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(held) << "node " << i;
  }
  const std::string between_engines = engines.stop();
  const std::string between_nodes = peers.stop();
  const std::string from_the_client = clients.stop();
  EXPECT_NE(std::string::npos, from_the_client.find(kSecret)) << clients.log();
  // Pages and log entries passed: far more than a few packets' headers.
  EXPECT_GT(between_engines.size(), 20'000u);
  EXPECT_EQ(plain, between_engines.find(kSecret) != std::string::npos)
      << between_engines.size() << " bytes captured";
  // The follower forwarded the request to the leader's peer endpoint.
  EXPECT_GT(between_nodes.size(), 1'000u);
  EXPECT_EQ(plain, between_nodes.find(kSecret) != std::string::npos)
      << between_nodes.size() << " bytes captured";
}

INSTANTIATE_TEST_SUITE_P(Traffic, ClusterCaptureTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& traffic) {
                           return traffic.param ? "Plain" : "WithCredentials";
                         });

TEST_F(ClusterSecurityTest, ANodeWithAnotherClustersCredentialsCannotJoin) {
  start(false);
  if (IsSkipped()) return;
  otherCredentials();
  const std::string members = membersOf(*cluster_);
  const std::string stranger = cluster_->testAddress();
  // On the test's own host, the one address of the cluster's network outside the namespaces.
  ChildProcess intruder(
      directory_.path(),
      {VELMORA_NODE_BINARY, "--id", "4", "--data", (directory_.path() / "node4-data").string(),
       "--raft", stranger + ":9001", "--listen", "tcp://" + stranger + ":3000", "--peer",
       "tcp://" + stranger + ":3002", "--join", cluster_->engine(1), "--credentials",
       (directory_.path() / "other").string()},
      "intruder-", true);
  // It tries for a minute, then gives up with one line.
  const std::optional<int> status = intruder.waitExit(150s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string told = intruder.standardError();
  EXPECT_NE(
      std::string::npos,
      told.find("velmora-node: cannot join the cluster: cannot reach the engine at " +
                cluster_->engine(1) + ": it presented a certificate that is not this cluster's"))
      << told;
  EXPECT_EQ(members, membersOf(*cluster_));
  EXPECT_EQ("mine", cluster_->committed("app", "SELECT v FROM t"));
  // Hundreds of attempts, and a line or two for them.
  const std::string log = cluster_->standardError(1);
  EXPECT_EQ(1, countOf(log, "velmora-node: refused " + stranger + " at the engine's port ")) << log;
  EXPECT_LE(countOf(log, "refused "), 2) << log;
}

}  // namespace
}  // namespace velmora::test
