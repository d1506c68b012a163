/*
 * Decides the CURVE handshakes of the peer endpoint and logs those that fail. guard() sets up two
 * sources: a ZAP socket, where libzmq asks whether a client's key is admitted, and a monitor,
 * which tells of handshakes that broke down. The owner polls both through items() and calls
 * serve(), which empties them. Refusals with a known reason from either go to one RefusalLog.
 */
#include "node/peer_admission.h"

#include <zmq.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "keys/zap.h"
#include "node/log.h"

namespace velmora::node {
namespace {

// An inproc name belongs to its context and can be bound there once at a time, so a context holds
// one guarded endpoint.
constexpr const char* kMonitor = "inproc://velmora-node-peer-handshakes";
// Who a refusal that the monitor tells is from: libzmq gives a failed handshake's event the
// endpoint that listens, not the peer's address.
constexpr const char* kUnnamed = "a host that ZeroMQ does not name";

// Takes one whole message without blocking; empty when none waits. ZeroMQ delivers a multipart
// message whole, so once its first frame is here the others are too.
std::vector<std::string> receiveFrames(zmq::socket_t& socket) {
  std::vector<std::string> frames;
  zmq::message_t frame;
  do {
    if (!socket.recv(frame, zmq::recv_flags::dontwait)) return frames;
    frames.emplace_back(static_cast<const char*>(frame.data()), frame.size());
  } while (frame.more());
  return frames;
}

// `value` is a protocol error code only with the protocol failure event, so the event without
// detail is sorted out before the switch reads it.
std::string handshakeFailure(std::uint16_t event, std::uint32_t value) {
  if (event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) {
    return "it hung up during its handshake, as a client of ZeroMQ in the clear or of CURVE to "
           "another server key does";
  }
  switch (value) {
    case ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH:
      return "it speaks ZeroMQ without CURVE";
    case ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC:
    case ZMQ_PROTOCOL_ERROR_ZMTP_KEY_EXCHANGE:
      return "its CURVE handshake is for another server key than the cluster's";
    default:
      return "its handshake is not the ZeroMQ that this endpoint speaks";
  }
}

}  // namespace

PeerAdmission::PeerAdmission(zmq::context_t& context, const ClusterCredentials& credentials,
                             const std::string& endpoint)
    : credentials_(credentials),
      handler_(context, zmq::socket_type::rep),
      monitor_(context, zmq::socket_type::pair),
      refusals_("the peer endpoint " + endpoint, "the peer endpoint",
                "Only the nodes of the cluster forward there, with the CURVE key of its "
                "credentials; a client belongs at a node's --listen, or at velmora-gateway") {
  handler_.set(zmq::sockopt::linger, 0);
  monitor_.set(zmq::sockopt::linger, 0);
}

PeerAdmission::~PeerAdmission() { refusals_.summarise(true); }

std::optional<std::string> PeerAdmission::guard(zmq::socket_t& peers) {
  try {
    // Goes first: when the bind fails, as it does if another handler holds the address in this
    // context, `peers` is left untouched.
    handler_.bind(keys::kZapEndpoint);
  } catch (const zmq::error_t& e) {
    return std::string("cannot decide the peer endpoint's handshakes at ") + keys::kZapEndpoint +
           ": " + e.what();
  }
  const client::Certificate& own = credentials_.curve();
  peers.set(zmq::sockopt::curve_server, 1);
  peers.set(zmq::sockopt::curve_publickey, own.public_key);
  peers.set(zmq::sockopt::curve_secretkey, own.secret_key);
  // Handshakes refused through ZAP have an event of their own, left out here: answer() already
  // reports them, with their address, and they would be counted twice.
  if (zmq_socket_monitor(
          peers.handle(), kMonitor,
          ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) != 0) {
    return std::string("cannot watch the peer endpoint's handshakes: ") + zmq_strerror(zmq_errno());
  }
  monitor_.connect(kMonitor);
  return std::nullopt;
}

std::vector<zmq::pollitem_t> PeerAdmission::items() {
  return {{handler_.handle(), 0, ZMQ_POLLIN, 0}, {monitor_.handle(), 0, ZMQ_POLLIN, 0}};
}

void PeerAdmission::serve() {
  while (handler_.get(zmq::sockopt::events) & ZMQ_POLLIN) answer();
  while (monitor_.get(zmq::sockopt::events) & ZMQ_POLLIN) noteFailure();
}

void PeerAdmission::answer() {
  // A REP socket must answer each request before it can receive the next; an empty read took no
  // request, so it owes no answer.
  const std::vector<std::string> frames = receiveFrames(handler_);
  if (frames.empty()) return;
  const keys::ZapRequest request = keys::readZapRequest(frames);
  const std::vector<std::string>& taken = credentials_.curveKeys();
  // A request without a CURVE key is not admitted, even if the list held an empty entry.
  const bool admitted = !request.curve_key.empty() &&
                        std::find(taken.begin(), taken.end(), request.curve_key) != taken.end();
  const std::vector<std::string> answer = keys::zapAnswer(
      request,
      request.understood ? (admitted ? keys::ZapStatus::kAdmitted : keys::ZapStatus::kRefused)
                         : keys::ZapStatus::kNotUnderstood,
      admitted ? "OK" : "not a key of the cluster");
  // The answer is what lets the handshake go on, so it goes before the line.
  for (std::size_t i = 0; i < answer.size(); ++i) {
    (void)handler_.send(zmq::buffer(answer[i]),
                        i + 1 < answer.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  if (admitted) return;
  if (!request.understood) {
    logLine("a ZAP request of " + std::to_string(request.frames) +
            " frames at the peer endpoint, not of version 1.0: its handshake was refused");
  } else if (request.curve_key.empty()) {
    refusals_.refused(request.address, "it speaks ZeroMQ without CURVE");
  } else {
    refusals_.refused(request.address,
                      "its CURVE key \"" + request.curve_key + "\" is not the cluster's");
  }
}

void PeerAdmission::noteFailure() {
  const std::vector<std::string> event = receiveFrames(monitor_);
  // The first frame of a monitor event packs a 16-bit number and a 32-bit value into 6 bytes. The
  // value starts at offset 2, which need not be aligned for it, hence the copies.
  if (event.empty() || event[0].size() < sizeof(std::uint16_t) + sizeof(std::uint32_t)) return;
  std::uint16_t number = 0;
  std::uint32_t value = 0;
  std::memcpy(&number, event[0].data(), sizeof number);
  std::memcpy(&value, event[0].data() + sizeof number, sizeof value);
  refusals_.refused(kUnnamed, handshakeFailure(number, value));
}

}  // namespace velmora::node
