// Whether the peer whose request the loop serves is still connected: the service stops a request
// that nobody is left to read the reply of.
#ifndef VELMORA_SERVICE_PEER_WATCH_H_
#define VELMORA_SERVICE_PEER_WATCH_H_

#include <sys/socket.h>

#include <chrono>
#include <zmq.hpp>

#include "database/database.h"

namespace velmora {

// Follows the TCP connection that a request came over, by the file descriptor that ZeroMQ tells
// for its message (ZMQ_SRCFD), on the loop's own thread: the descriptor is ZeroMQ's, and is only
// looked at, never read from. The connection is gone when its peer has closed it, or when the
// descriptor is closed or names another connection since: a descriptor freed by a connection that
// ended can be the next connection's, so the addresses of both ends are kept and compared.
// A message that came over no TCP connection (inproc) is never told gone. Looking costs three
// system calls, so between two looks of one request some milliseconds pass, and the answer of the
// last look stands in the meantime.
class PeerWatch final : public ClientWatch {
 public:
  // Follows the connection over which `frame`, the first frame of a request, came, until the next
  // call or forget().
  void follow(const zmq::message_t& frame);
  void forget() {
    fd_ = -1;
    gone_ = false;
  }
  bool clientGone() override;

 private:
  // The addresses of a connection's two ends.
  struct Ends {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = 0;
    socklen_t peer_size = 0;
    bool operator==(const Ends& other) const;
  };
  // False when `fd` is no connected socket (any more).
  static bool endsOf(int fd, Ends& ends);

  int fd_ = -1;
  bool gone_ = false;
  Ends ends_;
  std::chrono::steady_clock::time_point next_look_{};
};

}  // namespace velmora

#endif  // VELMORA_SERVICE_PEER_WATCH_H_
