// A cluster of velmora-node processes on this machine, for tests: each node on loopback with
// ports of its own, or, where partitions are needed, in a network namespace of its own joined
// to the others by a bridge. Each node takes the others' forwarded requests at a peer endpoint
// of its own.
#ifndef VELMORA_TESTS_CLUSTER_H_
#define VELMORA_TESTS_CLUSTER_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/credentials.h"
#include "tests/service_process.h"
#include "velmora/client.h"

namespace velmora::test {

class TestCluster {
 public:
  struct Options {
    int nodes = 3;
    // Each node in a network namespace of its own, so that isolate() can cut it off; needs
    // root. A cluster that cannot make them says so in setUpError().
    bool namespaces = false;
    // Words to start each node under, before its executable: {"prlimit", "--as=N", "--"}.
    std::vector<std::string> wrapper{};
    // The engines' traffic in the clear (--insecure-plain-network), rather than over TLS with
    // credentials of the cluster's own, which it makes otherwise.
    bool plain = false;
    // With namespaces: each node serves clients on its host's loopback only, and a velmora-gateway
    // on the host brings them in with CURVE; endpoint() is then the gateway's.
    bool gateways = false;
  };

  // Starts the nodes, the first making the cluster and the others joining it, each in
  // `directory` (the working directory of every node: an sQuery's relative path is read there),
  // and waits until every node serves and knows the leader.
  TestCluster(const std::filesystem::path& directory, Options options);
  TestCluster(const std::filesystem::path& directory) : TestCluster(directory, Options{}) {}
  ~TestCluster();
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  // Why the cluster did not come up, or empty.
  const std::string& setUpError() const { return error_; }
  // Whether namespaces could not be made here, which a test takes as a reason to skip.
  bool namespacesUnavailable() const { return namespaces_unavailable_; }

  int size() const { return static_cast<int>(nodes_.size()); }
  // The cluster's credentials, or none for a plain cluster; and the options that give them (or
  // say there are none) to velmora-node and its commands.
  const node::ClusterCredentials* credentials() const {
    return credentials_ ? &*credentials_ : nullptr;
  }
  std::vector<std::string> networkOptions() const;
  // Where the nodes' engines are reached from outside their namespaces, and the test's own
  // address there (empty without namespaces).
  std::string testAddress() const;
  // The words that run a command in the namespace that joins the nodes' hosts, where every
  // packet between them passes (tcpdump -i any there sees it); empty without namespaces.
  std::vector<std::string> onTheBridge() const;
  // Node numbers count from 1. Where the node's clients connect; the endpoint where the other
  // nodes forward to it.
  const std::string& endpoint(int node) const;
  const std::string& peerEndpoint(int node) const;
  // What a client of the node gives its Client: the endpoint, and the keys for its gateway.
  client::Options clientOptions(int node, std::chrono::milliseconds timeout) const;
  // The words that run a command on the node's host (in its namespace); empty without namespaces.
  std::vector<std::string> onHost(int node) const;
  // The files of the gateways' key pair and of their one client's (secret), behind gateways.
  std::filesystem::path gatewayKey() const { return directory_ / "gateway.key"; }
  std::filesystem::path clientKey() const { return directory_ / "client.key_secret"; }
  const std::string& engine(int node) const;
  // The node whose engine leads, as any reachable engine tells; 0 when none does within
  // `patience`.
  int leader(std::chrono::milliseconds patience = std::chrono::seconds(30)) const;
  // The leader that `node`'s own engine names, when that leader names itself too; 0 when its
  // engine cannot be reached or names none. A leader that has just resumed from a pause names
  // itself until it hears of the newer term, so this is what tells that it has stepped down.
  int leaderSeenBy(int node) const;
  // A node that is not the leader.
  int follower() const;

  // Ends the node at once, its engine with it.
  void killNode(int node);
  // Ends the node's engine at once; the node starts it again. False when it had none running.
  bool killEngine(int node);
  // The pid of the node's engine, once it runs; -1 otherwise.
  pid_t enginePid(int node) const;
  // Starts the node again, with its data directory as it was, and waits until it answers.
  void startNode(int node);
  // Ends the node with SIGTERM; its exit status, once it has ended within `patience`.
  std::optional<int> stopNode(int node, std::chrono::milliseconds patience);
  // Stops the node's own process, its front end, with SIGSTOP, while its engine runs on; false
  // when it does not run. resumeNode() lets it go on.
  bool pauseNode(int node);
  void resumeNode(int node);
  // The same for the node's engine alone, its front end running on; and for both together, as a
  // host that stops would.
  bool pauseEngine(int node);
  void resumeEngine(int node);
  bool pauseHost(int node);
  void resumeHost(int node);
  // Takes the node out of the cluster through another member, then ends it; false when either
  // fails.
  bool removeNode(int node);
  // Empties the node's data directory and starts it again, joining the cluster as a new member
  // under its number.
  void rejoinNode(int node);
  // Starts the node again, for a start that must fail, and waits for its end: its exit status,
  // or none when it still runs after `patience` (it is ended then).
  std::optional<int> runNodeAgain(int node, std::chrono::milliseconds patience);
  // velmora-node's command of `words` (status, dump, remove and their arguments), with the
  // cluster's network options; and status asking the node's engine.
  ProgramRun command(std::vector<std::string> words) const;
  ProgramRun status(int node) const;
  // Starts these nodes again together, then waits until each answers: a node that has lost
  // most of the cluster answers only once enough of the others are back.
  void startNodes(const std::vector<int>& nodes);
  // Whether the node's endpoint answers init within `patience`.
  bool answers(int node, std::chrono::milliseconds patience = std::chrono::seconds(30)) const;

  // Cuts the node off from every other node, but not from the test; heal() undoes it. False
  // when the cut could not be made (a cluster without namespaces, nft failing).
  bool isolate(int node);
  void heal();

  // What the node wrote on standard output (failure lines) and error (its log).
  std::string standardOutput(int node) const;
  std::string standardError(int node) const;

  // The rows of `sql` in database `name` (a Connect's name), as a fresh connection to the
  // leader's engine reads them: only what has been committed. Rendered as "a|b;c|d", NULL as
  // "NULL", or "Error: ..." when it fails.
  std::string committed(const std::string& name, const std::string& sql) const;

  // The rows of `sql` in database `name` as the node's own engine holds it: what that node has
  // applied, leader or not, read from a copy of its files. Each value as text, NULL as "NULL".
  struct Held {
    std::string error;  // why the rows could not be read
    std::vector<std::vector<std::string>> rows;
  };
  Held heldBy(int node, const std::string& name, const std::string& sql) const;

 private:
  struct Node;
  bool setUpNamespaces();
  void tearDownNamespaces();
  void launch(int node, bool first);
  bool startGateways();

  std::filesystem::path directory_;
  Options options_;
  std::optional<node::ClusterCredentials> credentials_;
  // Behind gateways: the key that each gateway presents, and the client's keys.
  std::string gateway_public_key_;
  client::Certificate client_certificate_;
  std::string prefix_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::string error_;
  bool namespaces_unavailable_ = false;
  bool isolated_ = false;
};

// Runs `command` through the shell, quietly; its exit status.
int shell(const std::string& command);

}  // namespace velmora::test

#endif  // VELMORA_TESTS_CLUSTER_H_
