#include "service/peer_watch.h"

#include <poll.h>
#include <zmq.h>

#include <cstring>

namespace velmora {
namespace {

// Between two looks: a person who gave up on a request does not notice so short a wait.
constexpr std::chrono::milliseconds kLookEvery{10};

}  // namespace

bool PeerWatch::Ends::operator==(const Ends& other) const {
  return local_size == other.local_size && peer_size == other.peer_size &&
         std::memcmp(&local, &other.local, local_size) == 0 &&
         std::memcmp(&peer, &other.peer, peer_size) == 0;
}

bool PeerWatch::endsOf(int fd, Ends& ends) {
  ends.local_size = sizeof ends.local;
  ends.peer_size = sizeof ends.peer;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &ends.local_size) == 0 &&
         getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &ends.peer_size) == 0 &&
         ends.local_size <= sizeof ends.local && ends.peer_size <= sizeof ends.peer;
}

void PeerWatch::follow(const zmq::message_t& frame) {
  // -1 for a message that came over no connection of a stream transport.
  fd_ = zmq_msg_get(frame.handle(), ZMQ_SRCFD);
  gone_ = false;
  next_look_ = {};
  // Closed already: ZeroMQ may hand over a request whose connection ended since it arrived.
  if (fd_ >= 0) gone_ = !endsOf(fd_, ends_);
}

bool PeerWatch::clientGone() {
  if (fd_ < 0 || gone_) return gone_;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_look_) return false;
  next_look_ = now + kLookEvery;
  Ends ends;
  if (!endsOf(fd_, ends) || !(ends == ends_)) return gone_ = true;
  // The peer has closed its end, and ZeroMQ has not closed this one yet.
  pollfd item{fd_, POLLRDHUP, 0};
  if (poll(&item, 1, 0) > 0 && (item.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    gone_ = true;
  }
  return gone_;
}

}  // namespace velmora
