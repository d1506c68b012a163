// The node's front end: the protocol's endpoint, served as the service serves it, for a database
// that the cluster replicates.
//
// A router takes every request. On the leader's node it runs it, one at a time, with the
// service's dispatch and reply writer on the cluster's one connection, as the service's loop
// would; elsewhere it forwards it to the leader's node and relays the answer, many at a time.
// Requests wait, a while, for a leader when none is known, and go to the new one when a leader
// refuses them before they ran. A request whose leader is lost while it runs gets an answer
// that says it may have run.
//
// An sQuery reads its file on the node that took it: a follower reads it and the text goes with
// the forwarded request.
#ifndef VELMORA_NODE_FRONT_END_H_
#define VELMORA_NODE_FRONT_END_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <zmq.hpp>

#include "database/database.h"
#include "node/credentials.h"
#include "node/replicated.h"
#include "node/watch.h"
#include "node/watchdog.h"

namespace velmora::node {

// The frames that nodes exchange beside the protocol. No request or reply of the protocol
// begins with the byte 0x01. A node takes forwarded requests only at its peer endpoint, which
// with the cluster's credentials admits only the cluster's CURVE keys (see peer_admission.h);
// one that reaches the endpoint of its clients is answered that it did not run.
//
// A request forwarded to the leader's node: [kForwardBefore, tag, deadline, request], or
// [kForwardBefore, tag, deadline, request, script text] for an sQuery whose file the forwarding
// node read. The deadline is when the request must have started, in milliseconds of the wall
// clock since 1970 as a 64-bit integer in the host's byte order (nodes share it).
inline constexpr std::string_view kForwardBefore = "\x01velmora-node forward before";
// The same without a deadline, from a node of an earlier version; and, inside a node, a request
// whose script text comes with it.
inline constexpr std::string_view kForward = "\x01velmora-node forward";
// The answer of a node that does not lead: the request did not run there.
inline constexpr std::string_view kNotLeader = "\x01velmora-node not the leader";
// The client of a request forwarded as [.., tag, ..] has gone: [kStop, tag]. No answer.
inline constexpr std::string_view kStop = "\x01velmora-node stop";
// Asks the node's own dispatch to read the file of this sQuery, not to run it.
inline constexpr std::string_view kReadScript = "\x01velmora-node read the script";
// Its answer: these bytes, then the file's text.
inline constexpr std::string_view kScriptText = "\x01velmora-node script\n";

struct FrontEndSettings {
  // Where clients are served, and where the other nodes forward.
  std::string listen;
  std::string peer;
  // The cluster's credentials, whose CURVE keys the forwarding takes; none on a plain network,
  // where it is in the clear and the peer endpoint takes any peer.
  const ClusterCredentials* credentials = nullptr;
  // The largest request frame taken, and the largest reply written.
  std::uint64_t max_request = UINT64_MAX;
  std::size_t max_reply = SIZE_MAX;
  // The largest script file read.
  std::uint64_t script_file = UINT64_MAX;
  // A request that has not started on the leader's engine within this of reaching the cluster is
  // answered that it did not run, and never starts: a client that gave up on it can tell, by
  // waiting this long (and the budget of its statements), whether it ran.
  std::chrono::milliseconds start_within{std::chrono::seconds(5)};
  // How long after it reached the cluster a request of one statement may still take effect (see
  // statement_budget.h), for the answer to one that may have run.
  std::chrono::seconds settled{std::chrono::seconds(11)};
  // How long a request waits for a leader before it is answered that there is none.
  std::chrono::milliseconds leader_patience{std::chrono::seconds(3)};
  // How long a request forwarded to a leader that has since been replaced waits for its answer.
  std::chrono::milliseconds forward_patience{std::chrono::seconds(10)};
  // Beaten by the thread that takes requests, for the engine to know that it serves; none for a
  // front end whose engine watches nothing.
  Heartbeat* heartbeat = nullptr;
};

class FrontEnd {
 public:
  FrontEnd(zmq::context_t& context, FrontEndSettings settings, ClusterWatch& watch,
           ReplicatedDatabase& database, Database::FailureLog log);
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // Binds the endpoints; the reason when it cannot.
  std::optional<std::string> bind();
  // Serves until `stopping` is set (a signal, which ends the wait at once) and returns.
  void run(const std::atomic<bool>& stopping);

  struct Router;

 private:
  std::unique_ptr<Router> router_;
};

// Whether a tcp:// endpoint's host is a wildcard, every interface of the host.
bool namesEveryInterface(std::string_view endpoint);
// The endpoint under which the others reach `bound` (--listen or --peer): a wildcard host is
// replaced by the host of the node's engine address.
std::string advertisedEndpoint(const std::string& bound, const std::string& engine);

}  // namespace velmora::node

#endif  // VELMORA_NODE_FRONT_END_H_
