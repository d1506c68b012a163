// The ZAP exchange (ZeroMQ RFC 27), by which libzmq asks a handler bound at
// inproc://zeromq.zap.01 in a socket's context whether a peer that has finished its CURVE
// handshake may talk to the socket: what a request says, and the frames of the answer. The
// gateway and velmora-node's peer endpoint decide on their own terms, with their own sockets;
// both read and answer the requests here.
#ifndef VELMORA_KEYS_ZAP_H_
#define VELMORA_KEYS_ZAP_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::keys {

// Where libzmq sends a socket's ZAP requests, within the socket's context.
inline constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";

struct ZapRequest {
  // Whether the frames are a request of ZAP 1.0; the fields below but `id` are empty otherwise.
  bool understood = false;
  std::size_t frames = 0;
  // The request's id, which its answer repeats.
  std::string id;
  // The peer's address as libzmq gives it, an IPv4 client of a socket that also takes IPv6 as
  // a.b.c.d rather than ::ffff:a.b.c.d; "?" when none is given.
  std::string address;
  std::string mechanism;
  // The client's public key in Z85, for a CURVE request whose credentials are one key; empty
  // otherwise.
  std::string curve_key;
};

ZapRequest readZapRequest(const std::vector<std::string>& frames);

// ZAP's status codes: admitted, refused, and a request not understood.
enum class ZapStatus { kAdmitted, kRefused, kNotUnderstood };

// The frames of the answer to `request`: `text` tells why, `user` is the name the socket gets as
// the peer's (a message's "User-Id" property).
std::vector<std::string> zapAnswer(const ZapRequest& request, ZapStatus status,
                                   std::string_view text, std::string_view user = {});

}  // namespace velmora::keys

#endif  // VELMORA_KEYS_ZAP_H_
