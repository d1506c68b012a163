// The tag by which a node knows a request it passed on, as one frame of a message: to another
// node, or to its own executor's thread.
#ifndef VELMORA_NODE_FRAMES_H_
#define VELMORA_NODE_FRAMES_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <zmq.hpp>

namespace velmora::node {

inline zmq::message_t tagFrame(std::uint64_t tag) { return zmq::message_t(&tag, sizeof tag); }

inline std::optional<std::uint64_t> tagOf(const zmq::message_t& frame) {
  if (frame.size() != sizeof(std::uint64_t)) return std::nullopt;
  std::uint64_t tag = 0;
  std::memcpy(&tag, frame.data(), sizeof tag);
  return tag;
}

}  // namespace velmora::node

#endif  // VELMORA_NODE_FRAMES_H_
