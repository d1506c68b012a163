// The sockets under the engines' connections: a TCP connection made by a deadline, with what
// keeps it from staying half-open for ever, and the local socket through which an engine's
// process hands this host's node a connection of its own.
#ifndef VELMORA_NODE_SOCKET_H_
#define VELMORA_NODE_SOCKET_H_

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/failure.h"

namespace velmora::node {

using Clock = std::chrono::steady_clock;

// A socket descriptor, closed with its owner.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Why a socket could not be had: one line.
template <typename T>
using SocketResult = client::Outcome<T, std::string>;

// Waits until `fd` is ready for `events`; false at the deadline or on a poll failure.
bool waitFor(int fd, short events, Clock::time_point deadline);

// A non-blocking TCP connection to `address` ("HOST:PORT", "[IPV6]:PORT"), made by `deadline`,
// with Nagle's delay off. The reason names the address.
SocketResult<Socket> connectTcp(const std::string& address, Clock::time_point deadline);

// Listens on `address` ("HOST:PORT"), the host named as the others reach it. The reason names
// the address.
SocketResult<Socket> listenTcp(const std::string& address);

// Has the connection `fd` fail when its peer's host is gone (keepalive probes while it is idle,
// and a limit on how long sent bytes may go unacknowledged), and send without Nagle's delay.
void keepWatch(int fd);

// Local addresses: "@NAME", an abstract Unix socket of this network namespace.
bool isLocalAddress(std::string_view address);

// Listens on the local address `address`.
SocketResult<Socket> listenLocal(const std::string& address);
// A connection to the local address `address`, blocking, made by `deadline`.
SocketResult<Socket> connectLocal(const std::string& address, Clock::time_point deadline);

// Whether the peer of the local connection `fd` runs as this process's user, or as root.
bool peerIsTrusted(int fd);

// Sends the descriptor `fd` over the local connection `channel`.
bool sendDescriptor(int channel, int fd);
// The descriptor that the other end of `channel` sent, by `deadline`.
SocketResult<Socket> receiveDescriptor(int channel, Clock::time_point deadline);

}  // namespace velmora::node

#endif  // VELMORA_NODE_SOCKET_H_
