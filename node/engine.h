// The replicated engine, run in a process of its own so that an abort inside it never takes the
// node's front end down.
#ifndef VELMORA_NODE_ENGINE_H_
#define VELMORA_NODE_ENGINE_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::node {

// The longest string or BLOB, and the longest row, that the engine's SQLite makes or stores.
// The engine ends with SIGSEGV on a value of 300,000,000 bytes (200,000,000 were answered), and
// no client could take such a reply from a node anyway.
inline constexpr std::int64_t kLongestValue = 128 << 20;

struct EngineSettings {
  std::uint64_t id = 0;
  // Where the engine keeps its log and snapshots.
  std::string data;
  // Where it is reached, by the other engines of the cluster and by its clients: HOST:PORT.
  std::string address;
  // The directory of the cluster's credentials (see credentials.h): the engine's traffic is then
  // TLS, through its gate (see engine_gate.h). Empty on a network that only the nodes reach,
  // where the engine listens on `address` itself and takes anything that speaks its protocol.
  std::string credentials;
  // The one-way latency the engine assumes between hosts: its heartbeats and elections follow
  // it. Lower means a faster failover and more traffic.
  std::chrono::milliseconds latency{75};
  // How long one statement may hold the engine's loop (see statement_budget.h); zero for no
  // limit.
  std::chrono::milliseconds budget{0};
  // The node's control block (see engine_control.h), inherited from it; -1 for none.
  int control_fd = -1;
  // How many log entries make a snapshot, and how many stay after it.
  unsigned snapshot_threshold = 1024;
  unsigned snapshot_trailing = 8192;
  // The read end of the pipe that the node's front end beats on (see watchdog.h), inherited
  // from it; -1 for an engine that watches no front end.
  int heartbeat_fd = -1;
};

// Where this host's node reaches the engine of `settings`: on a plain network its own address,
// else the local socket on which its gate hands out connections.
std::string nodeAddress(const EngineSettings& settings);

// Runs the engine until SIGTERM or SIGINT: the body of the engine's own process. Writes one line
// to standard error and returns 1 when the engine cannot start.
int runEngine(const EngineSettings& settings);

}  // namespace velmora::node

#endif  // VELMORA_NODE_ENGINE_H_
