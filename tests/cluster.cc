/*
 * Runs a cluster of real node processes for tests, on loopback ports or with a network namespace
 * for each node, and injects faults into it. The constructor does the setup in a fixed order:
 * network, credentials, node addresses, gateways, node 1 as the first member, then the others
 * joining through it. A step that fails leaves its reason in error_ and ends the setup early.
 * Tests then stop, pause, kill or cut off nodes by number, and read results through the current
 * leader or from a copy of one node's files. The destructor ends the processes, removes the
 * network and searches the logs for sanitizer reports.
 */
#include "tests/cluster.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "database/sqlite_handle.h"
#include "keys/keys.h"
#include "node/wire.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using node::EngineConnection;

// The subnet of a cluster in namespaces: the tests that make one hold a lock of their own, so no
// two use it at once.
constexpr const char* kSubnet = "10.231.7.";
// isolate() creates the table under this name and heal() deletes it by the same name, so both must
// go on using this constant.
constexpr const char* kPartitionTable = "velmora_partition";

// Tries fixed paths first, so ip is found even where PATH lacks the sbin directories. The bare
// name at the end leaves the search to PATH.
std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "ip";
}

// Turns a query's rows into one string that a test can compare: columns are joined by '|' and rows
// by ';'. The rows (1, a) and (2, null) become "1|a;2|NULL".
class Rendered final : public node::RowReceiver {
 public:
  bool row(std::span<const node::EngineValue> values) override {
    if (!text.empty()) text += ';';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text += '|';
      const node::EngineValue& value = values[i];
      switch (value.type) {
        case node::EngineValue::kInteger:
          text += std::to_string(value.integer);
          break;
        // A stream's default format keeps six significant digits and drops trailing zeros:
        // 0.1234567 becomes "0.123457", and 2.0 becomes "2", which looks the same as an integer.
        case node::EngineValue::kFloat: {
          std::ostringstream out;
          out << value.real;
          text += out.str();
          break;
        }
        case node::EngineValue::kNull:
          text += "NULL";
          break;
        default:
          text += value.bytes;
      }
    }
    return true;
  }
  std::string text;
};

}  // namespace

// Gives the command's exit code, or -1 if it did not exit normally. The redirection is appended to
// the text, so in a list of commands it would silence just the last one.
int shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Node n sits at index n - 1 of nodes_, since numbers start at 1. The addresses and paths outlive
// a process, so a node started again gets the same ones.
struct TestCluster::Node {
  int number = 0;
  std::string engine;
  std::string endpoint;
  std::string peer;
  // Where the node itself serves clients: its endpoint, or behind a gateway its host's loopback.
  std::string listen;
  std::string data;
  std::string netns;
  // Counts the launches and goes into the output files' names, so a restart does not overwrite
  // what the earlier process wrote. outputs and errors gain one path for each launch, oldest
  // first.
  int incarnation = 0;
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<ChildProcess> gateway;
  std::vector<std::filesystem::path> outputs;
  std::vector<std::filesystem::path> errors;
};

// The prefix has at most eight characters, "vmc" and five digits of the process id. Names built on
// it, such as vmc12345a2, thus stay within the 15 characters that Linux allows an interface, and
// differ between test processes that run side by side.
TestCluster::TestCluster(const std::filesystem::path& directory, Options options)
    : directory_(directory), options_(options), prefix_("vmc" + std::to_string(getpid() % 100000)) {
  if (options_.namespaces && !setUpNamespaces()) return;
  if (!options_.plain) {
    const std::filesystem::path credentials = directory_ / "credentials";
    auto made = node::makeCredentials(credentials);
    // Loads only what was made; otherwise the failure of the making is carried over, so the one
    // check below reports the reason of whichever step failed.
    auto loaded = made ? node::ClusterCredentials::load(credentials)
                       : node::CredentialsResult<node::ClusterCredentials>(made.failure());
    if (!loaded) {
      error_ = "cannot make the cluster's credentials: " + loaded.failure().reason;
      return;
    }
    credentials_.emplace(std::move(*loaded));
  }
  for (int i = 1; i <= options_.nodes; ++i) {
    auto node = std::make_unique<Node>();
    node->number = i;
    if (options_.namespaces) {
      const std::string host = std::string(kSubnet) + std::to_string(i);
      node->engine = host + ":9001";
      node->endpoint = "tcp://" + host + ":3000";
      node->peer = "tcp://" + host + ":3002";
      node->netns = prefix_ + "n" + std::to_string(i);
    } else {
      node->engine = "127.0.0.1:" + std::to_string(freeLoopbackPort());
      node->endpoint = "tcp://127.0.0.1:" + std::to_string(freeLoopbackPort());
      node->peer = "tcp://127.0.0.1:" + std::to_string(freeLoopbackPort());
    }
    node->listen = node->endpoint;
    // Each namespace has its own loopback, so every node can listen on this same address without a
    // clash.
    if (options_.gateways) node->listen = "tcp://127.0.0.1:3000";
    node->data = (directory_ / ("node" + std::to_string(i) + "-data")).string();
    nodes_.push_back(std::move(node));
  }
  if (options_.gateways && !startGateways()) return;
  // Only this launch goes without --join, so node 1 founds the cluster. It must lead before the
  // others start, because they join through its engine.
  launch(1, true);
  if (leader() != 1) {
    error_ = "node 1 did not become the leader of its new cluster: " + standardError(1);
    return;
  }
  // One at a time: the cluster takes one change of its members at once.
  for (int i = 2; i <= size(); ++i) startNode(i);
  // startNode() waits for an answer but drops the result, so a node that failed to come up is
  // noticed here.
  for (int i = 1; i <= size(); ++i) {
    if (!answers(i)) {
      error_ = "node " + std::to_string(i) + " does not answer: " + standardError(i);
      return;
    }
  }
  // Every node forwards to the leader once its view knows the leader's endpoint.
  for (int i = 1; i <= size(); ++i) {
    client::Client client(clientOptions(i, 10s));
    bool served = false;
    // A reply without "has no leader" counts as served, even if it reports some other error; a
    // failed send is tried again. The pauses add up to 10 s, and each send may add its own
    // timeout.
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
      auto reply = client.send("Close");
      served = reply && reply->find("has no leader") == std::string::npos;
      if (!served) std::this_thread::sleep_for(100ms);
    }
    if (!served) {
      error_ = "node " + std::to_string(i) + " does not reach the leader: " + standardError(i);
      return;
    }
  }
}

TestCluster::~TestCluster() {
  for (auto& node : nodes_) {
    // A node that a test paused would not end by SIGTERM.
    if (node->process) kill(node->process->pid(), SIGCONT);
    // The processes must end before the network is removed and before the logs are read:
    // LeakSanitizer writes its report as a process exits, so an earlier search would miss it.
    node->process.reset();
    node->gateway.reset();
  }
  if (options_.namespaces) tearDownNamespaces();
  // What a sanitizer found in a node, or in its engine, which shares its standard error.
  for (int i = 1; i <= size(); ++i) {
    const std::string log = standardError(i);
    for (const char* report :
         {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
      if (log.find(report) != std::string::npos) {
        ADD_FAILURE() << "node " << i << " reported " << report << ":\n" << log;
        break;
      }
    }
  }
}

// Sets namespaces_unavailable_ on each failure, which tells a machine that cannot offer the
// network apart from a cluster that did not come up.
bool TestCluster::setUpNamespaces() {
  if (geteuid() != 0) {
    namespaces_unavailable_ = true;
    error_ = "network namespaces need root";
    return false;
  }
  const std::string ip = ipProgram();
  const std::string hub = prefix_ + "h";
  // Clears leftovers of an earlier process that had the same prefix; "netns add" would fail on a
  // name that exists.
  tearDownNamespaces();
  std::vector<std::string> commands = {
      ip + " netns add " + hub,
      ip + " -n " + hub + " link set lo up",
      ip + " -n " + hub + " link add br0 type bridge",
      ip + " -n " + hub + " link set br0 up",
      // The test's own way in, from the host's namespace.
      ip + " link add " + prefix_ + "r type veth peer name " + prefix_ + "q netns " + hub,
      ip + " addr add " + kSubnet + "100/24 dev " + prefix_ + "r",
      ip + " link set " + prefix_ + "r up",
      ip + " -n " + hub + " link set " + prefix_ + "q master br0 up",
  };
  for (int i = 1; i <= options_.nodes; ++i) {
    const std::string ns = prefix_ + "n" + std::to_string(i);
    const std::string inside = prefix_ + "a" + std::to_string(i);
    const std::string outside = prefix_ + "b" + std::to_string(i);
    commands.push_back(ip + " netns add " + ns);
    commands.push_back(ip + " -n " + ns + " link set lo up");
    commands.push_back(ip + " link add " + inside + " netns " + ns + " type veth peer name " +
                       outside + " netns " + hub);
    commands.push_back(ip + " -n " + ns + " addr add " + kSubnet + std::to_string(i) + "/24 dev " +
                       inside);
    commands.push_back(ip + " -n " + ns + " link set " + inside + " up");
    commands.push_back(ip + " -n " + hub + " link set " + outside + " master br0 up");
  }
  for (const std::string& command : commands) {
    if (shell(command) != 0) {
      namespaces_unavailable_ = true;
      error_ = "cannot make the test's network: " + command + " failed";
      tearDownNamespaces();
      return false;
    }
  }
  // isolate() needs nft. Checking for it now makes the lack show as an unavailable network rather
  // than as a partition that fails in the middle of a test.
  if (shell("command -v nft") != 0) {
    namespaces_unavailable_ = true;
    error_ = "nft is not installed (scripts/install-deps brings nftables)";
    tearDownNamespaces();
    return false;
  }
  return true;
}

// Ignores failures, so it can run before anything exists or after half a setup. It counts by
// options_.nodes because nodes_ is still empty when setUpNamespaces() calls it. Deleting one end
// of a veth pair removes the other too.
void TestCluster::tearDownNamespaces() {
  const std::string ip = ipProgram();
  for (int i = 1; i <= options_.nodes; ++i) {
    shell(ip + " netns del " + prefix_ + "n" + std::to_string(i));
  }
  shell(ip + " netns del " + prefix_ + "h");
  shell(ip + " link del " + prefix_ + "r");
}

// Starts the process and returns without waiting for it to serve; callers wait with answers() or
// leader().
void TestCluster::launch(int number, bool first) {
  Node& node = *nodes_[static_cast<std::size_t>(number - 1)];
  std::vector<std::string> command;
  // The words run from the outside in: the namespace, then the wrapper, then the node. "ip netns
  // exec" replaces itself with the command it runs, so the child's process id stays valid for the
  // signals sent later.
  if (!node.netns.empty()) command = {ipProgram(), "netns", "exec", node.netns};
  command.insert(command.end(), options_.wrapper.begin(), options_.wrapper.end());
  command.insert(command.end(),
                 {VELMORA_NODE_BINARY, "--id", std::to_string(number), "--data", node.data,
                  "--raft", node.engine, "--listen", node.listen, "--peer", node.peer});
  const std::vector<std::string> network = networkOptions();
  command.insert(command.end(), network.begin(), network.end());
  // Every start but the founding one names node 1's engine, restarts included, so node 1 started
  // again is given its own address.
  if (!first) command.insert(command.end(), {"--join", engine(1)});
  const std::string name =
      "node" + std::to_string(number) + "-" + std::to_string(++node.incarnation) + "-";
  node.outputs.push_back(directory_ / (name + "stdout.txt"));
  node.errors.push_back(directory_ / (name + "stderr.txt"));
  // The new process is made before the assignment destroys the old ChildProcess. A caller should
  // have ended the old one first, as both would use the same data directory and ports.
  node.process = std::make_unique<ChildProcess>(directory_, command, name, true);
}

std::vector<std::string> TestCluster::networkOptions() const {
  if (options_.plain) return {"--insecure-plain-network"};
  return {"--credentials", (directory_ / "credentials").string()};
}

std::string TestCluster::testAddress() const {
  return options_.namespaces ? std::string(kSubnet) + "100" : std::string();
}

std::vector<std::string> TestCluster::onTheBridge() const {
  if (!options_.namespaces) return {};
  return {ipProgram(), "netns", "exec", prefix_ + "h"};
}

// The at() throws std::out_of_range for a number outside the cluster; 0 wraps round to a huge
// index and throws as well.
const std::string& TestCluster::endpoint(int node) const {
  return nodes_.at(static_cast<std::size_t>(node - 1))->endpoint;
}

const std::string& TestCluster::peerEndpoint(int node) const {
  return nodes_.at(static_cast<std::size_t>(node - 1))->peer;
}

// The key and certificate are filled in by startGateways(), so a client made before that call
// could not use them to get through a gateway.
client::Options TestCluster::clientOptions(int node, std::chrono::milliseconds timeout) const {
  return {.endpoint = endpoint(node),
          .timeout = timeout,
          .server_key = gateway_public_key_,
          .certificate = client_certificate_};
}

std::vector<std::string> TestCluster::onHost(int node) const {
  const std::string& netns = nodes_.at(static_cast<std::size_t>(node - 1))->netns;
  if (netns.empty()) return {};
  return {ipProgram(), "netns", "exec", netns};
}

// Must run after nodes_ is filled, as it rewrites each node's endpoint, and before any client is
// made from clientOptions().
bool TestCluster::startGateways() {
#ifdef VELMORA_GATEWAY_BINARY
  if (!options_.namespaces) {
    error_ = "a cluster behind gateways needs namespaces, where each host has a loopback";
    return false;
  }
  const std::filesystem::path clients = directory_ / "clients";
  std::filesystem::create_directories(clients);
  keys::Result<keys::KeyFile> server = keys::writeCertificatePair(gatewayKey(), "gateway");
  keys::Result<keys::KeyFile> client =
      keys::writeCertificatePair(directory_ / "client.key", "client");
  if (!server || !client) {
    error_ = "cannot make the gateways' keys: " +
             (server ? client.failure().reason : server.failure().reason);
    return false;
  }
  std::filesystem::copy_file(directory_ / "client.key", clients / "client.key");
  gateway_public_key_ = server->certificate.public_key;
  client_certificate_ = client->certificate;
  for (auto& node : nodes_) {
    // The gateway of each host on the address the cluster's network reaches, the node behind it
    // on the host's loopback.
    std::vector<std::string> command = onHost(node->number);
    // From here on clients reach the gateway on port 3001, while the node keeps its loopback
    // address in listen.
    node->endpoint = "tcp://" + std::string(kSubnet) + std::to_string(node->number) + ":3001";
    command.insert(command.end(), {VELMORA_GATEWAY_BINARY, "--listen", node->endpoint, "--service",
                                   node->listen, "--key", keys::secretPath(gatewayKey()).string(),
                                   "--clients", clients.string()});
    node->gateway = std::make_unique<ChildProcess>(
        directory_, command, "gateway" + std::to_string(node->number) + "-", true);
  }
  // All gateways are started before the first wait, so they come up side by side. Each wait has
  // its own 30 s and ends early if the gateway has exited.
  for (auto& node : nodes_) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (node->gateway->standardError().find("listening on ") == std::string::npos) {
      if (node->gateway->waitExit(0ms) || std::chrono::steady_clock::now() > deadline) {
        error_ = "the gateway of node " + std::to_string(node->number) +
                 " does not listen: " + node->gateway->standardError();
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  return true;
#else
  error_ = "a cluster behind gateways needs velmora-gateway, which this build has not";
  return false;
#endif
}

const std::string& TestCluster::engine(int node) const {
  return nodes_.at(static_cast<std::size_t>(node - 1))->engine;
}

// The patience is checked only between attempts, so a send under way can overrun it by its own
// timeout of 2 s. The expected reply includes its quotation marks.
bool TestCluster::answers(int node, std::chrono::milliseconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  client::Client client(clientOptions(node, 2s));
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = client.send("init");
    if (reply && *reply == "\"Velmora Running\"") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Returns the first leader that confirms itself, or 0 when the patience runs out.
int TestCluster::leader(std::chrono::milliseconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 1; i <= size(); ++i) {
      // The engine that the others name must name itself too: a deposed leader can be named
      // for a while by a node that has not heard of the election.
      if (const int named = leaderSeenBy(i); named != 0) return named;
    }
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// Asks twice: this node's engine for the leader, then the engine at the address it gave. If node 3
// still names 1 but engine 1 already names 2, the ids differ and the result is 0, the same as for
// no leader or no connection.
int TestCluster::leaderSeenBy(int node) const {
  auto connection = EngineConnection::connect(engine(node), 1s, credentials());
  if (!connection) return 0;
  auto info = connection->leader();
  if (!info || info->id == 0) return 0;
  auto confirm = EngineConnection::connect(info->address, 1s, credentials());
  if (!confirm) return 0;
  auto again = confirm->leader();
  return again && again->id == info->id ? static_cast<int>(info->id) : 0;
}

// Picks node 1 unless it leads, and then node 2, so the cluster needs at least two nodes.
int TestCluster::follower() const {
  const int lead = leader();
  return lead == 1 ? 2 : 1;
}

void TestCluster::killNode(int node) {
  Node& entry = *nodes_.at(static_cast<std::size_t>(node - 1));
  if (entry.process) entry.process->killNow();
}

pid_t TestCluster::enginePid(int node) const {
  const Node& entry = *nodes_.at(static_cast<std::size_t>(node - 1));
  if (!entry.process) return -1;
  // A child is listed under the thread that made it: the node's first engine under its main
  // thread, an engine started again under the thread that watches it.
  const std::filesystem::path tasks = "/proc/" + std::to_string(entry.process->pid()) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      // One that has ended and is not reaped yet is no engine to kill.
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      // The line starts with the process id, the name in brackets and the state, so "412 (x) Z"
      // marks a child that has ended. If the child is reaped meanwhile, the read fails and the
      // child is passed over.
      std::string pid, name, state;
      if (stat >> pid >> name >> state && state != "Z") return child;
    }
  }
  return -1;
}

bool TestCluster::killEngine(int node) {
  const pid_t engine_pid = enginePid(node);
  // The test for a positive id is vital: enginePid() gives -1 when it finds none, and kill() with
  // -1 signals every process that the caller may signal.
  return engine_pid > 0 && kill(engine_pid, SIGKILL) == 0;
}

void TestCluster::startNode(int node) { startNodes({node}); }

// Gives the raw wait status, not an exit code: 0 means a normal exit with code 0. It is empty if
// the node was never started or is still running when the patience ends.
std::optional<int> TestCluster::stopNode(int node, std::chrono::milliseconds patience) {
  Node& entry = *nodes_.at(static_cast<std::size_t>(node - 1));
  if (!entry.process) return std::nullopt;
  kill(entry.process->pid(), SIGTERM);
  return entry.process->waitExit(patience);
}

// Stops the node's process alone; its engine is a separate process and runs on. SIGSTOP cannot be
// caught, so the node gets no chance to react.
bool TestCluster::pauseNode(int node) {
  const Node& entry = *nodes_.at(static_cast<std::size_t>(node - 1));
  return entry.process && kill(entry.process->pid(), SIGSTOP) == 0;
}

void TestCluster::resumeNode(int node) {
  const Node& entry = *nodes_.at(static_cast<std::size_t>(node - 1));
  if (entry.process) kill(entry.process->pid(), SIGCONT);
}

bool TestCluster::pauseEngine(int node) {
  const pid_t engine = enginePid(node);
  return engine > 0 && kill(engine, SIGSTOP) == 0;
}

void TestCluster::resumeEngine(int node) {
  const pid_t engine = enginePid(node);
  if (engine > 0) kill(engine, SIGCONT);
}

// If the engine cannot be stopped, the node is left running.
bool TestCluster::pauseHost(int node) {
  // The engine first: a front end stopped first could not be told of an engine that went on.
  return pauseEngine(node) && pauseNode(node);
}

// Wakes them in the reverse order of pauseHost(), so the node already runs when its engine goes
// on.
void TestCluster::resumeHost(int node) {
  resumeNode(node);
  resumeEngine(node);
}

// Runs the node's program as a one-off tool in the test's own namespace, with the network options
// after the given words. status(2) thus becomes "status --raft", the address of engine 2, and then
// the credentials or the plain-network switch.
ProgramRun TestCluster::command(std::vector<std::string> words) const {
  words.insert(words.begin(), VELMORA_NODE_BINARY);
  const std::vector<std::string> network = networkOptions();
  words.insert(words.end(), network.begin(), network.end());
  return runProgram(words);
}

bool TestCluster::removeNode(int node) {
  // The request goes through a node that stays in the cluster.
  const int through = node == 1 ? 2 : 1;
  if (command({"remove", "--raft", engine(through), std::to_string(node)}).status != 0) {
    return false;
  }
  // An empty result does not equal 0, so a node that fails to end within 30 s makes this false, as
  // does a bad exit.
  return stopNode(node, 30s) == 0;
}

// Deleting the data makes the node start with nothing of its old state. Its process must have
// ended before, or it would still be using the directory.
void TestCluster::rejoinNode(int node) {
  std::error_code ignored;
  std::filesystem::remove_all(nodes_.at(static_cast<std::size_t>(node - 1))->data, ignored);
  startNode(node);
}

// For a node that is expected to end by itself. The result follows the shell's convention: the
// exit code, or 128 plus the signal, so an abort by signal 6 gives 134. A node that outlasts the
// patience is killed and gives no value.
std::optional<int> TestCluster::runNodeAgain(int node, std::chrono::milliseconds patience) {
  launch(node, false);
  Node& entry = *nodes_.at(static_cast<std::size_t>(node - 1));
  std::optional<int> status = entry.process->waitExit(patience);
  if (!status) {
    entry.process->killNow();
    return std::nullopt;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

ProgramRun TestCluster::status(int node) const {
  return command({"status", "--raft", engine(node)});
}

void TestCluster::startNodes(const std::vector<int>& nodes) {
  // All are launched before the first wait, so nodes that need one another for a majority can come
  // up together.
  for (const int node : nodes) launch(node, false);
  for (const int node : nodes) answers(node);
}

bool TestCluster::isolate(int number) {
  std::string others;
  for (int i = 1; i <= size(); ++i) {
    if (i == number) continue;
    if (!others.empty()) others += ", ";
    others += kSubnet + std::to_string(i);
  }
  const std::string rules = std::string("table inet ") + kPartitionTable +
                            " { chain input { type filter hook input priority 0; ip saddr { " +
                            others +
                            " } drop; }; chain output { type filter hook output priority 0; ip "
                            "daddr { " +
                            others + " } drop; }; }";
  const std::string ns = nodes_.at(static_cast<std::size_t>(number - 1))->netns;
  if (ns.empty()) return false;
  // The single quotes keep the shell from reading the semicolons and braces of the rules.
  isolated_ = shell(ipProgram() + " netns exec " + ns + " nft '" + rules + "'") == 0;
  return isolated_;
}

void TestCluster::heal() {
  // Tries every node, since isolated_ does not say which one was cut off. The deletion fails
  // harmlessly where there is no such table.
  for (int i = 1; i <= size(); ++i) {
    shell(ipProgram() + " netns exec " + nodes_[static_cast<std::size_t>(i - 1)]->netns +
          " nft delete table inet " + kPartitionTable);
  }
  isolated_ = false;
}

std::string TestCluster::standardOutput(int node) const {
  std::string text;
  for (const auto& path : nodes_.at(static_cast<std::size_t>(node - 1))->outputs) {
    text += readFile(path);
  }
  return text;
}

// Joins the logs of all launches, oldest first, so the destructor also finds a report from a
// process that was since replaced.
std::string TestCluster::standardError(int node) const {
  std::string text;
  for (const auto& path : nodes_.at(static_cast<std::size_t>(node - 1))->errors) {
    text += readFile(path);
  }
  return text;
}

// Gives the rows as Rendered writes them, or a text that begins with "Error: ". At least one
// attempt is made, and the last error is returned once the time is up.
std::string TestCluster::committed(const std::string& name, const std::string& sql) const {
  // The leader may change under the read, after a test's faults or on a machine too busy for
  // its heartbeats: the read goes to whichever node leads by then.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string error;
  do {
    const int lead = leader();
    if (lead == 0) {
      error = "Error: no leader";
    } else if (auto connection = EngineConnection::connect(engine(lead), 10s, credentials());
               !connection) {
      error = "Error: " + connection.failure().message;
    } else if (auto db = connection->open(name + ".db"); !db) {
      error = "Error: " + db.failure().message;
    } else {
      // Made anew for each attempt, so rows received before a read failed do not mix with those of
      // the next.
      Rendered rows;
      auto read = connection->querySql(*db, sql, rows);
      if (read) return rows.text;
      error = "Error: " + read.failure().message;
      // A refusal other than the leader's is the answer, not a change of leader.
      if (read.failure().refused() && !read.failure().notLeader() &&
          read.failure().code != node::kLeadershipLostCode) {
        return error;
      }
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return error;
}

TestCluster::Held TestCluster::heldBy(int node, const std::string& name,
                                      const std::string& sql) const {
  const std::string database = name + ".db";
  auto connection = EngineConnection::connect(engine(node), 10s, credentials());
  if (!connection) return {"cannot reach the engine: " + connection.failure().message, {}};
  // A follower serves no query, but gives its files: the database and its write-ahead log.
  auto files = connection->dump(database);
  if (!files) return {"cannot dump " + database + ": " + files.failure().message, {}};
  const std::string copy = (directory_ / ("node" + std::to_string(node) + "-copy.db")).string();
  // A log left from an earlier call must go before the new copy is written, since SQLite would
  // take it for the log of the new database.
  auto removeCopy = [&] {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy + suffix, ignored);
  };
  removeCopy();
  for (const node::DumpedFile& file : *files) {
    if (file.name != database && file.name != database + "-wal") continue;
    // The suffix is kept because SQLite looks for the log beside the database under the same name
    // plus "-wal". For database "t.db", the file "t.db-wal" leaves "-wal" and becomes
    // "node2-copy.db-wal"; "t.db" itself leaves nothing.
    std::ofstream out(copy + file.name.substr(database.size()), std::ios::binary);
    out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
  }
  Held held;
  {
    sqlite3* raw = nullptr;
    // Without the create flag a missing copy is an error instead of an empty database. Write
    // access lets SQLite recover the write-ahead log and make its shared-memory file.
    const int rc = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // Takes ownership before rc is checked, because SQLite can hand out a connection that needs
    // closing even when the open fails. It is null only when memory ran out.
    SqliteHandle db(raw);
    sqlite3_stmt* statement = nullptr;
    if (rc != SQLITE_OK ||
        sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      removeCopy();
      return {std::string("cannot read the copy: ") + (db ? sqlite3_errmsg(db.get()) : "no memory"),
              {}};
    }
    // Declared after db and so destroyed before it: the statement is finalized before its
    // connection closes.
    StatementHandle owned(statement);
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::string>& values = held.rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        // SQLite returns a null pointer for an SQL NULL. The text is copied at once, as the
        // pointer does not outlive the next step.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        values.emplace_back(text ? text : "NULL");
      }
    }
    // An error in the middle of the read replaces the rows gathered so far, so a caller never
    // takes a partial result for the whole.
    if (step != SQLITE_DONE)
      held = {std::string("cannot read the copy: ") + sqlite3_errmsg(db.get()), {}};
  }
  removeCopy();
  return held;
}

}  // namespace velmora::test
