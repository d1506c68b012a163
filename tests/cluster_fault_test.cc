// velmora-node's cluster under faults: the leader's engine or its whole node killed, its front end
// paused, a follower killed or removed, two nodes or every node killed and started again, the
// leader cut off from the others, the leader killed where each node's clients come through the
// gateway of its host. Each case runs the same clients, which insert through the nodes and record
// what they were told, and ends with the same check of that record against the rows that every
// node's engine holds; `velmora-node status` is checked while nodes are down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/cluster.h"
#include "tests/harness.h"
#include "tests/history.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using Clock = HistoryClock;

// Each row holds when its statement started on the leader's engine, in milliseconds of the wall
// clock: no write may start later than the cluster's bound after it was sent.
constexpr const char* kTable =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER NOT NULL UNIQUE, at INTEGER)";
constexpr const char* kInsert =
    "INSERT INTO t(v, at) VALUES(?, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))";
// A request starts on the leader's engine within 5 s of reaching a node, and its statement
// within an election timeout (1.125 s) of leaving the leader's node; a second more for the
// clocks of one host and the client's own sending.
constexpr auto kLatestStart = 7125ms;
// Client c inserts values from (c + 1) * kValuesPerClient up, so that no two share one.
constexpr std::int64_t kValuesPerClient = 1'000'000'000;
// A batch that takes long enough for a fault to find it in the middle.
constexpr std::int64_t kBatchRows = 50'000;
// The node runs one request at a time: between batches, the single rows have their turn.
constexpr auto kBatchPause = 1000ms;
// Bounds of a client's loop, whatever the cluster does.
constexpr int kMostRequests = 20'000;
constexpr auto kLongestRun = 180s;
// Longer than the node's own waits for a leader (3 s) and for a forwarded request (10 s).
constexpr auto kClientPatience = 20s;
// Generous: the machine is shared, and a sanitizer build is slow. The figure is printed.
constexpr auto kServedAgain = 30s;

// Clients that insert through the nodes they are given until stopped, each request recorded
// in the history with what it was told. Each client is a thread of its own.
class Workload {
 public:
  struct Client {
    int node = 0;
    std::int64_t rows = 1;  // per request: 1 is an eQuery, more an mQuery
    // After each reply, so that the others' requests do not all queue behind this one's.
    std::chrono::milliseconds pause{0};
    // How long it waits for a reply before it sends its next request.
    std::chrono::milliseconds timeout{kClientPatience};
  };

  Workload(const TestCluster& cluster, std::vector<Client> clients, History& history)
      : cluster_(cluster), clients_(std::move(clients)), history_(history) {
    for (std::size_t c = 0; c < clients_.size(); ++c) live_.push_back(std::make_unique<Live>());
    for (std::size_t c = 0; c < clients_.size(); ++c) {
      threads_.emplace_back([this, c] { run(static_cast<int>(c)); });
    }
  }
  ~Workload() { stop(); }

  void stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // Whether every client has had `count` writes acknowledged within `patience`.
  bool warmedUp(int count, std::chrono::milliseconds patience) const {
    return waitFor(patience, [&] {
      return std::all_of(live_.begin(), live_.end(),
                         [&](const auto& live) { return live->acknowledged >= count; });
    });
  }

  // Whether a write sent at `since` or later, by a client of a node other than `excluded`, was
  // acknowledged within `patience`.
  bool acknowledgedFrom(Clock::time_point since, int excluded,
                        std::chrono::milliseconds patience) const {
    return waitFor(patience, [&] {
      for (std::size_t c = 0; c < clients_.size(); ++c) {
        if (clients_[c].node != excluded &&
            live_[c]->last_acknowledged_sent >= since.time_since_epoch().count()) {
          return true;
        }
      }
      return false;
    });
  }

  // Whether a client of node `node` was answered with an error after `since`, within
  // `patience`.
  bool refusedThrough(int node, Clock::time_point since, std::chrono::milliseconds patience) const {
    return waitFor(patience, [&] {
      for (std::size_t c = 0; c < clients_.size(); ++c) {
        if (clients_[c].node == node &&
            live_[c]->last_refused >= since.time_since_epoch().count()) {
          return true;
        }
      }
      return false;
    });
  }

  // Waits until the request that `client` has in flight has run a third of the time its
  // previous one took, so that a fault injected now finds it in the middle; false when that
  // does not happen within `patience`.
  bool midway(int client, std::chrono::milliseconds patience) const {
    const Live& live = *live_.at(static_cast<std::size_t>(client));
    return waitFor(patience, [&] {
      const Clock::rep since = live.in_flight_since;
      return since != 0 && live.last_took > 0 &&
             Clock::now().time_since_epoch().count() - since >= live.last_took / 3;
    });
  }

 private:
  struct Live {
    std::atomic<int> acknowledged{0};
    // When the request in flight was sent, 0 while none is; how long the last one took.
    std::atomic<Clock::rep> in_flight_since{0};
    std::atomic<Clock::rep> last_took{0};
    std::atomic<Clock::rep> last_acknowledged_sent{0};
    // When a request was last answered with an error.
    std::atomic<Clock::rep> last_refused{0};
  };

  template <typename Condition>
  static bool waitFor(std::chrono::milliseconds patience, Condition condition) {
    const auto deadline = Clock::now() + patience;
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  void run(int c) {
    const Client plan = clients_[static_cast<std::size_t>(c)];
    Live& live = *live_[static_cast<std::size_t>(c)];
    std::vector<Write>& record = history_.of(c);
    client::Client client(cluster_.clientOptions(plan.node, plan.timeout));
    const auto deadline = Clock::now() + kLongestRun;
    const std::int64_t end = (c + 2) * kValuesPerClient;
    std::int64_t next = (c + 1) * kValuesPerClient;
    for (int i = 0;
         i < kMostRequests && !stop_ && Clock::now() < deadline && next + plan.rows <= end; ++i) {
      Write write{.client = c, .node = plan.node, .first = next, .count = plan.rows};
      next += plan.rows;
      std::string request;
      if (write.count == 1) {
        request = std::string("eQuery~") + kInsert + "~~" + std::to_string(write.first);
      } else {
        request = std::string("mQuery~") + kInsert + "~";
        for (std::int64_t v = write.first; v < write.first + write.count; ++v) {
          if (v != write.first) request += "/^/";
          request += std::to_string(v);
        }
      }
      write.sent = Clock::now();
      write.sent_at = std::chrono::system_clock::now();
      live.in_flight_since = write.sent.time_since_epoch().count();
      auto reply = client.send(request);
      write.answered = Clock::now();
      live.in_flight_since = 0;
      live.last_took = (write.answered - write.sent).count();
      write.reply = reply ? *reply : "<" + reply.failure().message() + ">";
      const bool acknowledged = write.reply == "true";
      record.push_back(std::move(write));
      if (acknowledged) {
        live.last_acknowledged_sent = record.back().sent.time_since_epoch().count();
        ++live.acknowledged;
      } else if (record.back().reply.starts_with("\"Error: ")) {
        live.last_refused = record.back().answered.time_since_epoch().count();
      }
      // A cluster that refuses is not asked again at once.
      std::this_thread::sleep_for(acknowledged ? plan.pause : std::max(plan.pause, 50ms));
    }
  }

  const TestCluster& cluster_;
  std::vector<Client> clients_;
  History& history_;
  std::vector<std::unique_ptr<Live>> live_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// kNewestFollower is a follower other than node 1, which starts a cluster of its own when its
// data is gone, and so cannot join again under its number.
enum class Target { kLeader, kFollower, kNewestFollower, kEveryNode };

struct FaultCase {
  const char* name;
  Target target;
  // What strikes the target (0: every node), false when it cannot, and what ends the fault;
  // without an end the cluster must recover by itself.
  bool (*inject)(TestCluster&, int target);
  void (*end)(TestCluster&, int target);
  // Whether clients go through the target too, not only through the other nodes.
  bool clients_through_target = false;
  // Whether the target, cut off, must refuse its clients' writes while the fault lasts.
  bool target_refuses = false;
  // Whether the target could not reach the others while the fault lasted, and so may have told
  // its clients that there was no leader while the others served.
  bool target_cut_off = false;
  // Whether the leader must move to another node while the fault lasts.
  bool leader_moves = false;
  // Whether a request in flight at the fault must be told that it may have run: the leader
  // lost its engine or its connection to the others with requests in the middle.
  bool in_flight_told_maybe = false;
  // Whether the cluster serves nothing until the fault ends: the fault is ended before service
  // is expected.
  bool majority_lost = false;
  // How long the fault lasts at least, from the strike to its end.
  std::chrono::seconds lasts{0};
  // Whether the target, once the fault has ended, serves as a follower, its engine not leading.
  bool resumes_as_follower = false;
  // What is checked while the fault lasts, once the cluster serves again where it can.
  void (*check)(TestCluster&, int target) = nullptr;
  bool namespaces = false;
  // Whether each node serves its clients on its host's loopback only, behind a gateway there.
  bool gateways = false;
  // What the target's log says once the fault has struck it, where the harness's blow could
  // miss without a sign otherwise.
  const char* logged = nullptr;
  // Whether requests were held up by the fault for longer than the cluster lets one start:
  // none may start later than its bound.
  bool held_up = false;
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

bool killNode(TestCluster& cluster, int node) {
  cluster.killNode(node);
  return true;
}
void startNode(TestCluster& cluster, int node) { cluster.startNode(node); }
bool killAll(TestCluster& cluster, int) {
  for (int node = 1; node <= cluster.size(); ++node) cluster.killNode(node);
  return true;
}
void startAll(TestCluster& cluster, int) {
  std::vector<int> nodes;
  for (int node = 1; node <= cluster.size(); ++node) nodes.push_back(node);
  cluster.startNodes(nodes);
}
// The target and one node more, so that one node is left of three.
int secondOf(int target) { return target == 1 ? 2 : 1; }
bool killTwo(TestCluster& cluster, int target) {
  cluster.killNode(secondOf(target));
  cluster.killNode(target);
  return true;
}
void startTwo(TestCluster& cluster, int target) { cluster.startNodes({secondOf(target), target}); }

// `velmora-node status` as a test reads it: each member's state (leader, follower, unreachable)
// and the rest of its line, and the last line.
struct Status {
  struct Member {
    std::string state;
    std::string rest;
  };
  ProgramRun run;
  std::map<int, Member> members;
  std::string summary;

  Member of(int node) const {
    const auto found = members.find(node);
    return found == members.end() ? Member{} : found->second;
  }
};
Status statusOf(const TestCluster& cluster, int asked) {
  Status status;
  status.run = cluster.status(asked);
  std::istringstream lines(status.run.out);
  for (std::string line; std::getline(lines, line);) {
    // "node N  engine HOST:PORT  ROLE  serves ENDPOINT  STATE  HEALTH"
    std::istringstream words(line);
    std::string node, number, engine, address, role, serves, endpoint, state;
    if (!(words >> node >> number >> engine >> address >> role >> serves >> endpoint >> state) ||
        node != "node") {
      status.summary = line;
      continue;
    }
    Status::Member& member = status.members[std::stoi(number)];
    member.state = state;
    std::getline(words >> std::ws, member.rest);
  }
  return status;
}
std::string shown(const Status& status) {
  return "exit status " + std::to_string(status.run.status) + ":\n" + status.run.out +
         status.run.err;
}

// With one node down of three: it is unreachable, and once the leader's node has written down
// when it went, since when; the others answer, and there is a majority.
void statusShowsOneDown(TestCluster& cluster, int target) {
  const int asked = secondOf(target);
  Status status;
  for (auto deadline = Clock::now() + kServedAgain; Clock::now() < deadline;) {
    status = statusOf(cluster, asked);
    if (status.of(target).rest.starts_with("last heard ") &&
        status.of(target).rest.find(" s ago") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(0, status.run.status) << shown(status);
  EXPECT_EQ("unreachable", status.of(target).state) << shown(status);
  EXPECT_TRUE(status.of(target).rest.starts_with("last heard ") &&
              status.of(target).rest.ends_with(" s ago, front end does not answer"))
      << shown(status);
  for (int node = 1; node <= cluster.size(); ++node) {
    if (node == target) continue;
    EXPECT_TRUE(status.of(node).state == "leader" || status.of(node).state == "follower")
        << shown(status);
    EXPECT_EQ("heard now, front end answers", status.of(node).rest) << shown(status);
  }
  EXPECT_TRUE(status.summary.starts_with("2 of 3 voters reachable; node ")) << shown(status);
}

// With two nodes down of three: both unreachable, and no majority, which the exit status says.
void statusShowsTwoDown(TestCluster& cluster, int target) {
  int left = 1;
  while (left == target || left == secondOf(target)) ++left;
  const Status status = statusOf(cluster, left);
  EXPECT_EQ(1, status.run.status) << shown(status);
  EXPECT_EQ("unreachable", status.of(target).state) << shown(status);
  EXPECT_EQ("unreachable", status.of(secondOf(target)).state) << shown(status);
  EXPECT_EQ("follower", status.of(left).state) << shown(status);
  EXPECT_TRUE(status.of(target).rest.ends_with(", front end does not answer")) << shown(status);
  EXPECT_TRUE(
      status.summary.starts_with("1 of 3 voters reachable, fewer than the 2 that a "
                                 "leader needs"))
      << shown(status);
}

// A node removed from the cluster and started again with its data refuses to run, in one line.
void removedNodeRefusesToRun(TestCluster& cluster, int target) {
  const std::optional<int> status = cluster.runNodeAgain(target, kServedAgain);
  EXPECT_EQ(1, status) << cluster.standardError(target);
  const std::string log = cluster.standardError(target);
  const std::string line = "node " + std::to_string(target) + " was removed from the cluster";
  const std::size_t at = log.rfind(line);
  ASSERT_NE(std::string::npos, at) << log;
  EXPECT_EQ(log.size() - 1, log.find('\n', at)) << "more after the line: " << log.substr(at);
}

const FaultCase kLoopbackCases[] = {
    {.name = "LeaderEngineKilled",
     .target = Target::kLeader,
     .inject = [](TestCluster& cluster, int node) { return cluster.killEngine(node); },
     .end = nullptr,
     .clients_through_target = true,
     .in_flight_told_maybe = true,
     .logged = "the engine was killed by signal 9"},
    {.name = "LeaderNodeKilled",
     .target = Target::kLeader,
     .inject = killNode,
     .end = startNode,
     .leader_moves = true,
     .in_flight_told_maybe = true},
    {.name = "FollowerNodeKilled",
     .target = Target::kFollower,
     .inject = killNode,
     .end = startNode,
     .check = statusShowsOneDown},
    {.name = "EveryNodeRestarted",
     .target = Target::kEveryNode,
     .inject = killAll,
     .end = startAll,
     .clients_through_target = true,
     .majority_lost = true},
    {.name = "LeaderAndFollowerKilled",
     .target = Target::kLeader,
     .inject = killTwo,
     .end = startTwo,
     .majority_lost = true,
     .check = statusShowsTwoDown},
    // Its engine runs on, and leads, while the followers send it every request they take: the
    // engine sees its front end stop beating, and hands the leadership on.
    {.name = "LeaderFrontEndPaused",
     .target = Target::kLeader,
     .inject = [](TestCluster& cluster, int node) { return cluster.pauseNode(node); },
     .end = [](TestCluster& cluster, int node) { cluster.resumeNode(node); },
     .clients_through_target = true,
     .target_cut_off = true,
     .leader_moves = true,
     .lasts = 8s,
     .resumes_as_follower = true,
     .logged = "the engine handed the leadership to node "},
    // Its front end runs on, and sees another engine lead: what it had sent the paused engine
    // is told that it may have run, and the rest goes to the new leader.
    {.name = "LeaderEnginePaused",
     .target = Target::kLeader,
     .inject = [](TestCluster& cluster, int node) { return cluster.pauseEngine(node); },
     .end = [](TestCluster& cluster, int node) { cluster.resumeEngine(node); },
     .clients_through_target = true,
     .target_cut_off = true,
     .leader_moves = true,
     .lasts = 8s,
     .resumes_as_follower = true,
     .held_up = true},
    // The whole host stops, with requests that the followers forwarded to it: once it runs again
    // it starts none of them, their time long past.
    {.name = "LeaderHostPaused",
     .target = Target::kLeader,
     .inject = [](TestCluster& cluster, int node) { return cluster.pauseHost(node); },
     .end = [](TestCluster& cluster, int node) { cluster.resumeHost(node); },
     .target_cut_off = true,
     .leader_moves = true,
     .in_flight_told_maybe = true,
     .lasts = 8s,
     .resumes_as_follower = true,
     .held_up = true},
    {.name = "FollowerRemoved",
     .target = Target::kNewestFollower,
     .inject = [](TestCluster& cluster, int node) { return cluster.removeNode(node); },
     .end = [](TestCluster& cluster, int node) { cluster.rejoinNode(node); },
     .check = removedNodeRefusesToRun},
};

const FaultCase kNamespaceCases[] = {
    {.name = "LeaderCutOff",
     .target = Target::kLeader,
     .inject = [](TestCluster& cluster, int node) { return cluster.isolate(node); },
     .end = [](TestCluster& cluster, int) { cluster.heal(); },
     .clients_through_target = true,
     .target_refuses = true,
     .leader_moves = true,
     .namespaces = true},
    // The layout of a cluster whose clients come from elsewhere: each node's clients reach it
    // through the gateway of its host, and the nodes forward to one another's peer endpoints.
    {.name = "LeaderNodeKilledBehindGateways",
     .target = Target::kLeader,
     .inject = killNode,
     .end = startNode,
     .leader_moves = true,
     .in_flight_told_maybe = true,
     .namespaces = true,
     .gateways = true},
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Every node's rows, once they agree or `patience` has passed: a follower applies what the
// leader has committed a moment later.
std::vector<NodeRows> finalRows(const TestCluster& cluster, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    std::vector<NodeRows> nodes;
    for (int node = 1; node <= cluster.size(); ++node) {
      TestCluster::Held held = cluster.heldBy(node, "app", "SELECT id, v FROM t ORDER BY id");
      NodeRows& rows = nodes.emplace_back(NodeRows{.node = node, .error = held.error});
      for (const std::vector<std::string>& row : held.rows) {
        rows.rows.emplace_back(std::stoll(row.at(0)), std::stoll(row.at(1)));
      }
    }
    const bool agree = std::all_of(nodes.begin(), nodes.end(), [&](const NodeRows& node) {
      return node.error.empty() && node.rows == nodes.front().rows;
    });
    if (agree || Clock::now() > deadline) return nodes;
    std::this_thread::sleep_for(200ms);
  }
}

class ClusterFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(ClusterFaultTest, EveryAcknowledgedWriteSurvivesInOneOrder) {
  const FaultCase& fault = GetParam();
  ScratchDirectory directory;
  TestCluster cluster(directory.path(),
                      {.namespaces = fault.namespaces, .gateways = fault.gateways});
  if (cluster.namespacesUnavailable()) GTEST_SKIP() << cluster.setUpError();
  ASSERT_EQ("", cluster.setUpError());
  {
    client::Client setup(cluster.clientOptions(1, kClientPatience));
    ASSERT_EQ("true", *setup.send("Connect~app"));
    ASSERT_EQ("true", *setup.send(std::string("eQuery~") + kTable + "~~"));
  }
  const int leader = cluster.leader();
  ASSERT_NE(0, leader);
  int target = 0;
  if (fault.target == Target::kLeader) target = leader;
  if (fault.target == Target::kFollower) target = cluster.follower();
  if (fault.target == Target::kNewestFollower)
    target = leader == cluster.size() ? 2 : cluster.size();

  // Two clients of single rows through each node but the target, and one of batches through a
  // node that neither leads nor is struck, where there is one.
  std::vector<Workload::Client> clients;
  int batch_node = 0;
  for (int node = 1; node <= cluster.size(); ++node) {
    if (node == target && !fault.clients_through_target) continue;
    clients.push_back({.node = node});
    clients.push_back({.node = node});
    if (node != target && (batch_node == 0 || batch_node == leader)) batch_node = node;
  }
  clients.push_back({.node = batch_node, .rows = kBatchRows, .pause = kBatchPause});
  const int batch = static_cast<int>(clients.size()) - 1;
  if (fault.leader_moves) {
    // Fresh requests through a node that is not struck, none waiting long for one that went to
    // the old leader: the first of them acknowledged tells when the cluster served again.
    clients.push_back({.node = batch_node, .pause = 50ms, .timeout = 250ms});
  }
  // The harness's own writes after the fault, one through each node, have the last list.
  const int last_writes = static_cast<int>(clients.size());
  History history(last_writes + 1);

  Workload workload(cluster, clients, history);
  ASSERT_TRUE(workload.warmedUp(2, 120s));
  ASSERT_TRUE(workload.midway(batch, 120s));
  const Clock::time_point struck = Clock::now();
  ASSERT_TRUE(fault.inject(cluster, target)) << "the fault could not be made";
  // The fault came into force somewhere between the two: a request sent meanwhile was in flight.
  const Clock::time_point injected = Clock::now();
  Clock::time_point ended = Clock::time_point::max();
  if (fault.majority_lost) {
    // Nothing serves until the nodes are back.
    std::this_thread::sleep_for(1s);
    if (fault.check) fault.check(cluster, target);
    fault.end(cluster, target);
    ended = Clock::now();
  }
  // A client of a node cut off is served only once the fault has ended: it does not count.
  const int excluded = fault.target_refuses ? target : 0;
  EXPECT_TRUE(workload.acknowledgedFrom(struck, excluded, kServedAgain))
      << "no write was acknowledged within " << kServedAgain.count() << " s of the fault";
  if (fault.leader_moves) {
    int moved = 0;
    for (auto deadline = Clock::now() + kServedAgain; Clock::now() < deadline;) {
      moved = cluster.leader();
      if (moved != 0 && moved != target) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(moved != 0 && moved != target) << "the leader is still node " << moved;
  }
  if (fault.target_refuses) {
    // Its clients may wait for a leader a while before they are told there is none.
    EXPECT_TRUE(workload.refusedThrough(target, struck, kServedAgain))
        << "no client of node " << target << " was told of the fault within "
        << kServedAgain.count() << " s";
  }
  if (!fault.majority_lost) {
    if (fault.check) fault.check(cluster, target);
    // The cluster goes on without the target for a while.
    std::this_thread::sleep_for(1s);
    std::this_thread::sleep_until(struck + fault.lasts);
    if (fault.end) {
      fault.end(cluster, target);
      ended = Clock::now();
    }
  }
  if (fault.resumes_as_follower) {
    EXPECT_TRUE(cluster.answers(target)) << "node " << target << " does not answer once resumed";
    // Resumed, it believes it leads until it hears of the newer term: within an election
    // timeout it must name the new leader as the one it follows.
    int followed = 0;
    for (auto deadline = Clock::now() + kServedAgain; Clock::now() < deadline;) {
      followed = cluster.leaderSeenBy(target);
      if (followed != 0 && followed != target) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(followed != 0 && followed != target)
        << "node " << target << " still leads once resumed (it names " << followed << ")";
  }
  std::this_thread::sleep_for(1s);
  workload.stop();

  // Every node serves writes again: the one the fault struck has rejoined.
  {
    std::vector<Write>& record = history.of(last_writes);
    std::int64_t next = (last_writes + 1) * kValuesPerClient;
    for (int node = 1; node <= cluster.size(); ++node) {
      client::Client client(cluster.clientOptions(node, kClientPatience));
      const auto deadline = Clock::now() + kServedAgain;
      bool served = false;
      while (!served && Clock::now() < deadline) {
        Write write{.client = last_writes, .node = node, .first = next++};
        write.sent = Clock::now();
        write.sent_at = std::chrono::system_clock::now();
        auto reply =
            client.send(std::string("eQuery~") + kInsert + "~~" + std::to_string(write.first));
        write.answered = Clock::now();
        write.reply = reply ? *reply : "<" + reply.failure().message() + ">";
        served = write.reply == "true";
        record.push_back(std::move(write));
        if (!served) std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(served) << "node " << node << " does not serve a write: " << record.back().reply;
    }
  }

  const std::vector<Write> writes = history.writes();
  std::vector<int> cut_off;
  if (fault.target_refuses || fault.target_cut_off) cut_off.push_back(target);
  const std::vector<std::string> faults = checkHistory(writes, finalRows(cluster, 30s), cut_off);
  EXPECT_TRUE(faults.empty()) << joined(faults);
  if (!faults.empty()) {
    for (int i = 1; i <= cluster.size(); ++i) {
      ADD_FAILURE() << "node " << i << "'s log:\n" << cluster.standardError(i);
    }
    for (const Write& write : writes) {
      if (write.reply == "true") continue;
      ADD_FAILURE() << "client " << write.client << " through node " << write.node << ": sent "
                    << seconds(write.sent - struck) << " s after the fault, answered "
                    << seconds(write.answered - struck) << " s after it: " << write.reply;
    }
  }

  if (fault.in_flight_told_maybe) {
    const bool told = std::any_of(writes.begin(), writes.end(), [&](const Write& write) {
      return write.sent < struck && write.answered > struck &&
             write.reply.find("may have run") != std::string::npos;
    });
    EXPECT_TRUE(told) << "no request in flight at the fault was told that it may have run";
  }
  if (fault.target_refuses) {
    // A write sent once the cut was made, and answered before it ended, cannot have reached the
    // others; one sent while the cut was being made may have. A write sent during the cut may be
    // acknowledged once it has ended: the others have it.
    for (const Write& write : writes) {
      if (write.node != target || write.sent < injected || write.answered > ended) continue;
      EXPECT_NE("true", write.reply)
          << "a write through node " << target << ", cut off, was acknowledged: sent "
          << seconds(write.sent - injected) << " s after the cut was made";
    }
  }
  if (fault.logged) {
    EXPECT_NE(std::string::npos, cluster.standardError(target).find(fault.logged))
        << cluster.standardError(target);
  }
  if (fault.held_up) {
    // When each write's statement started, by the value it wrote.
    std::map<std::int64_t, std::int64_t> started;
    const std::string rows = cluster.committed("app", "SELECT v, at FROM t");
    for (std::size_t at = 0; at < rows.size();) {
      const std::size_t end = std::min(rows.find(';', at), rows.size());
      const std::string row = rows.substr(at, end - at);
      const std::size_t bar = row.find('|');
      if (bar != std::string::npos) started[std::stoll(row)] = std::stoll(row.substr(bar + 1));
      at = end + 1;
    }
    int late = 0;
    for (const Write& write : writes) {
      const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
                             (write.sent_at + kLatestStart).time_since_epoch())
                             .count();
      for (std::int64_t v = write.first; v < write.first + write.count; ++v) {
        auto found = started.find(v);
        if (found != started.end() && found->second > bound && late++ < 5) {
          ADD_FAILURE() << "value " << v << " through node " << write.node << " started "
                        << (found->second - bound) << " ms after its bound: " << write.reply;
        }
      }
    }
    EXPECT_EQ(0, late) << "writes started after their bound";
  }

  std::size_t acknowledged = 0;
  for (const Write& write : writes) acknowledged += toldBy(write.reply) == Told::kDone;
  const std::optional<Write> first = firstAcknowledgedFrom(writes, struck, excluded);
  std::cout << fault.name << ": " << writes.size() << " writes, " << acknowledged
            << " acknowledged; the first write sent after the fault was acknowledged "
            << (first ? std::to_string(seconds(first->answered - struck)) + " s after it"
                      : std::string("never"))
            << "\n";
}

std::string caseName(const testing::TestParamInfo<FaultCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Loopback, ClusterFaultTest, testing::ValuesIn(kLoopbackCases), caseName);
INSTANTIATE_TEST_SUITE_P(Namespaces, ClusterFaultTest, testing::ValuesIn(kNamespaceCases),
                         caseName);

}  // namespace
}  // namespace velmora::test
