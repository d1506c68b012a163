// The health of a cluster's members: what `velmora-node status` tells of each, and the record it
// reads of members that have gone.
//
// Each node keeps, in a thread of its own, when it last reached the engine of every member. The
// leader's node writes down, in a database of the cluster's own, when it last reached a member
// that no longer answers, and clears that once the member answers again: one write for each
// change, none while nothing changes. `status` reaches every member's engine and front end
// itself and reads that record from the leader, or from the member asked when there is none, so
// that a member that is down says since when, even when too few members run for a leader.
//
// The times are the hosts' clocks: the time since a member was last heard from is as right as
// the clocks of the leader's host and of the host that asks agree.
#ifndef VELMORA_NODE_HEALTH_H_
#define VELMORA_NODE_HEALTH_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/result.h"
#include "node/wire.h"

namespace velmora::node {

// The record, in a database of its own, so that writing it never holds a lock that the front
// ends' writes of the cluster's own database need. Like that one, its name has no ".db", so no
// Connect reaches it. `lost` is the Unix time in seconds when the leader's node last reached the
// member before it stopped answering; NULL while it answers.
inline constexpr std::string_view kHealthDatabase = "velmora-health";
inline constexpr std::string_view kHealthSchema =
    "CREATE TABLE IF NOT EXISTS heard(id INTEGER PRIMARY KEY, lost REAL)";

struct HealthSettings {
  std::uint64_t id = 0;
  std::string engine;  // this node's engine, as the node reaches it
  // What the other engines take, or none on a plain network.
  const ClusterCredentials* credentials = nullptr;
  std::chrono::milliseconds interval{std::chrono::seconds(1)};
};

// The node's thread that reaches the members and keeps the record while this node leads.
class MemberHealth {
 public:
  explicit MemberHealth(HealthSettings settings);
  ~MemberHealth();
  MemberHealth(const MemberHealth&) = delete;
  MemberHealth& operator=(const MemberHealth&) = delete;

  void start();
  void stop();

 private:
  void run();
  void round();
  // Writes what has changed since the record was last written or read; false when the engine
  // refused, and the record is read again next time.
  bool record(EngineConnection& leader, const std::vector<ServerInfo>& servers,
              const std::vector<std::uint64_t>& answering);

  HealthSettings settings_;
  // When each member's engine last answered this node, by the hosts' clock.
  std::map<std::uint64_t, std::chrono::system_clock::time_point> reached_;
  // What the record holds, as this node wrote or read it; only while it leads.
  std::optional<std::map<std::uint64_t, std::optional<double>>> recorded_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// A member as `status` finds it.
struct MemberState {
  ServerInfo server;
  std::string endpoint;  // where its front end serves; empty when the cluster does not say
  // Where the other nodes forward to it, and the CURVE key it takes them with (empty on a plain
  // network); empty when it runs an earlier version, which took them at `endpoint`.
  std::string peer;
  std::string peer_key;
  bool reachable = false;  // its engine answered
  bool leads = false;
  // For a member that does not answer: how long ago the leader's node last reached it, when the
  // record says.
  std::optional<std::chrono::duration<double>> silent_for;
  bool front_end_answers = false;
};

struct ClusterHealth {
  std::vector<MemberState> members;
  std::uint64_t leader = 0;  // 0 when no reachable engine leads

  std::size_t voters() const;
  std::size_t reachableVoters() const;
  bool majorityReachable() const { return 2 * reachableVoters() > voters(); }
};

// Reaches every member of the cluster that the engine at `address` belongs to, their engines
// (with `credentials`, or none on a plain network) and their front ends, within `patience` each,
// all at once. A front end is asked at its peer endpoint, as a node that forwards asks it, so
// that one whose clients' endpoint is its host's alone is asked all the same. The error says why
// the engine at `address` could not tell the members.
Expected<ClusterHealth> examineCluster(const std::string& address,
                                       std::chrono::milliseconds patience,
                                       const ClusterCredentials* credentials);

// One line for each member, then one that says whether the cluster can serve, and what to do
// when it cannot.
std::vector<std::string> describeHealth(const ClusterHealth& health);

// For a node started again with its data: the error, one line for a person, when the cluster
// that its engine at `engine` (as the node reaches it) belonged to has removed node `id` since.
// Asks its own engine, then the leader that the other members know, within `patience` each; when
// no leader answers, the node is taken to be a member still.
Result checkMembership(const std::string& engine, std::uint64_t id,
                       std::chrono::milliseconds patience, const ClusterCredentials* credentials);

}  // namespace velmora::node

#endif  // VELMORA_NODE_HEALTH_H_
