#include "keys/zap.h"

#include <zmq.h>

#include <cstdint>

namespace velmora::keys {
namespace {

constexpr std::size_t kCurveKeyBytes = 32;

// An IPv4 client of a socket that also takes IPv6 comes as ::ffff:a.b.c.d.
std::string peerAddress(std::string_view address) {
  constexpr std::string_view kMapped = "::ffff:";
  if (address.starts_with(kMapped) && address.find('.') != std::string_view::npos) {
    address.remove_prefix(kMapped.size());
  }
  return address.empty() ? "?" : std::string(address);
}

}  // namespace

// A request is version, request id, domain, address, identity, mechanism and the credentials:
// for CURVE, the client's 32-byte public key.
ZapRequest readZapRequest(const std::vector<std::string>& frames) {
  ZapRequest request;
  request.frames = frames.size();
  if (frames.size() > 1) request.id = frames[1];
  if (frames.size() < 6 || frames[0] != "1.0") return request;
  request.understood = true;
  request.address = peerAddress(frames[3]);
  request.mechanism = frames[5];
  if (request.mechanism == "CURVE" && frames.size() == 7 && frames[6].size() == kCurveKeyBytes) {
    char key[41];
    zmq_z85_encode(key, reinterpret_cast<const std::uint8_t*>(frames[6].data()), kCurveKeyBytes);
    request.curve_key = key;
  }
  return request;
}

std::vector<std::string> zapAnswer(const ZapRequest& request, ZapStatus status,
                                   std::string_view text, std::string_view user) {
  const char* code = status == ZapStatus::kAdmitted  ? "200"
                     : status == ZapStatus::kRefused ? "400"
                                                     : "500";
  // Version, request id, status code and text, user id, and metadata (none).
  return {"1.0", request.id, code, std::string(text), std::string(user), std::string()};
}

}  // namespace velmora::keys
