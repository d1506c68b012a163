// Who may forward requests to this node: its peer endpoint is a CURVE server with the cluster's
// key pair, and only a peer that proves it holds one of the cluster's CURVE keys finishes its
// handshake there; a forwarding node is a CURVE client with the same pair. The keys taken are
// those of the cluster's credentials (ClusterCredentials::curveKeys), decided by a ZAP handler
// in the endpoint's context, which sees each peer's address. A handshake that fails before it
// reaches ZAP (ZeroMQ without CURVE, another server key, a peer that hangs up) is told by a
// monitor of the endpoint, which names no address. Each refusal is logged once, the next ones
// counted (see refusal_log.h). Nothing that a refused peer sends reaches the node. ZeroMQ asks
// the handler of the context about CURVE handshakes, and about those in the clear only of a
// socket with a ZAP domain, which no socket of the node sets: the clients' endpoint and the
// node's own sockets are not decided here.
//
// Used by the front end's thread alone, which polls its sockets.
#ifndef VELMORA_NODE_PEER_ADMISSION_H_
#define VELMORA_NODE_PEER_ADMISSION_H_

#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "node/credentials.h"
#include "node/refusal_log.h"

namespace velmora::node {

class PeerAdmission {
 public:
  // For the peer endpoint at `endpoint`, as the lines name it.
  PeerAdmission(zmq::context_t& context, const ClusterCredentials& credentials,
                const std::string& endpoint);
  // Tells the counts not told yet.
  ~PeerAdmission();
  PeerAdmission(const PeerAdmission&) = delete;
  PeerAdmission& operator=(const PeerAdmission&) = delete;

  // Binds the ZAP handler and makes `peers` the CURVE server it decides for; the reason when it
  // cannot. Call before `peers` binds, and keep this until `peers` is closed: a CURVE server
  // whose context has no ZAP handler admits every client.
  std::optional<std::string> guard(zmq::socket_t& peers);

  // What to poll; serve() once any is readable.
  std::vector<zmq::pollitem_t> items();
  // Answers the ZAP requests waiting and notes the handshakes that failed.
  void serve();
  // Tells the counts of refusals whose minute has passed.
  void summarise() { refusals_.summarise(false); }

 private:
  void answer();
  void noteFailure();

  const ClusterCredentials& credentials_;
  zmq::socket_t handler_;
  zmq::socket_t monitor_;
  RefusalLog refusals_;
};

}  // namespace velmora::node

#endif  // VELMORA_NODE_PEER_ADMISSION_H_
