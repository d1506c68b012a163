/*
 * Opens stream sockets, TCP by host and port or abstract Unix sockets by name, and passes one open
 * descriptor between processes over the latter. An address is first turned into socket form by
 * resolve() or localAddress(). The new descriptor then sits in a Socket from the moment it exists,
 * so an early return or a `continue` closes it. Callers get that Socket or a line of text with the
 * reason. Deadlines are absolute times, which waitFor() turns into poll timeouts.
 */
#include "node/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

#include "node/wire.h"

namespace velmora::node {
namespace {

using namespace std::chrono_literals;

// A peer whose host has gone is found out within about this, idle or not; a peer that is only
// slow (a node paused for a while) loses nothing, since its kernel still acknowledges.
constexpr int kKeepIdleSeconds = 5;
// By these numbers alone an idle connection ends about 5 + 3 * 2 = 11 s after its last traffic.
// Once TCP_USER_TIMEOUT is set too, Linux lets that limit decide when failed probes end it.
constexpr int kKeepIntervalSeconds = 2;
constexpr int kKeepProbes = 3;
constexpr unsigned kUnacknowledgedMs = 15000;

// Never negative, since poll() takes a negative timeout as "wait for ever". Fractions are cut off:
// 0.9 ms left gives 0, a poll that only looks.
int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(left);
}

struct AddressInfoFree {
  void operator()(addrinfo* info) const noexcept { freeaddrinfo(info); }
};
using Addresses = std::unique_ptr<addrinfo, AddressInfoFree>;

// The TCP addresses of "HOST:PORT", to connect to, or to listen on when `passive`.
SocketResult<Addresses> resolve(const std::string& address, bool passive) {
  std::string host;
  std::string port;
  if (!splitAddress(address, host, port)) return "\"" + address + "\" is not HOST:PORT";
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses may come back, so callers take the family from each entry.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // Owned before `rc` is looked at, so that every way out frees the list; the deleter does not run
  // for a null pointer.
  Addresses list(found);
  if (rc != 0) return "cannot resolve " + host + ": " + gai_strerror(rc);
  return list;
}

// The abstract socket address of "@NAME": a NUL, then NAME, unterminated.
bool localAddress(const std::string& address, sockaddr_un& into, socklen_t& size) {
  into = sockaddr_un{};
  into.sun_family = AF_UNIX;
  // Drops the first character without checking that it is '@'; `address` must not be empty, or
  // substr() throws.
  const std::string_view name = std::string_view(address).substr(1);
  // The leading NUL takes one byte of sun_path, hence the + 1.
  if (name.empty() || name.size() + 1 > sizeof into.sun_path) return false;
  std::memcpy(into.sun_path + 1, name.data(), name.size());
  // An abstract name is as long as the size says, and zero bytes after it would count as part of
  // it. "@node" gives the offset of sun_path + 1 + 4.
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

}  // namespace

// Closes what this one held, then leaves `other` empty. Without the self check, moving a socket to
// itself would close it.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The time left is worked out anew on each turn, so signals that interrupt the poll do not stretch
// the wait.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd item{fd, events, 0};
    const int rc = ::poll(&item, 1, remainingMs(deadline));
    // Also true for an error or a hang-up, which poll() reports unasked; the caller's next call on
    // `fd` finds out which.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Tries the resolved addresses in order, all under the same deadline, and returns the first that
// connects. When none does, `why` holds the failure of the last one tried.
SocketResult<Socket> connectTcp(const std::string& address, Clock::time_point deadline) {
  SocketResult<Addresses> resolved = resolve(address, false);
  if (!resolved) return resolved.failure();
  const Addresses& list = *resolved;
  std::string why = "no address";
  for (const addrinfo* item = list.get(); item; item = item->ai_next) {
    // Non-blocking from the start, so that connect() returns at once with EINPROGRESS and the wait
    // is left to waitFor().
    Socket fd(::socket(item->ai_family, item->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       item->ai_protocol));
    if (!fd) {
      why = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), item->ai_addr, item->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = std::strerror(errno);
        continue;
      }
      if (!waitFor(fd.get(), POLLOUT, deadline)) {
        why = "no answer in time";
        continue;
      }
      // Writable means only that the attempt is over. SO_ERROR tells how: 0 for connected,
      // otherwise the error that connect() could not return.
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        why = std::strerror(error);
        continue;
      }
    }
    const int yes = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
  }
  return "cannot connect to " + address + ": " + why;
}

SocketResult<Socket> listenTcp(const std::string& address) {
  SocketResult<Addresses> resolved = resolve(address, true);
  if (!resolved) return resolved.failure();
  // Only the first address is listened on; a lookup that succeeded has at least one.
  const addrinfo* found = resolved->get();
  Socket fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  const int yes = 1;
  // The chain stops at the first call that fails, so errno is still that call's when the message
  // is built. SO_REUSEADDR has to come before bind(): it lets a restarted process take its port
  // while old connections linger in TIME_WAIT.
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return "cannot listen on " + address + ": " + std::strerror(errno);
  }
  return fd;
}

void keepWatch(int fd) {
  const int yes = 1;
  // A relay writes each part as it comes: Nagle's delay would hold a short answer back until
  // the peer's delayed acknowledgement of the part before.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedMs, sizeof kUnacknowledgedMs);
}

// A look at the first character only: "@" alone passes here, but localAddress() refuses it for its
// empty name.
bool isLocalAddress(std::string_view address) { return !address.empty() && address[0] == '@'; }

SocketResult<Socket> listenLocal(const std::string& address) {
  sockaddr_un name;
  socklen_t size = 0;
  if (!localAddress(address, name, size)) return "\"" + address + "\" is no local address";
  // An abstract name goes away with its last open descriptor, so there is no file to unlink before
  // bind().
  Socket fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&name), size) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return "cannot listen on " + address + ": " + std::strerror(errno);
  }
  return fd;
}

SocketResult<Socket> connectLocal(const std::string& address, Clock::time_point deadline) {
  sockaddr_un name;
  socklen_t size = 0;
  if (!localAddress(address, name, size)) return "\"" + address + "\" is no local address";
  Socket fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::string(std::strerror(errno));
  // A local connect does not wait for its peer's accept; the deadline bounds what follows.
  const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(
      std::max(deadline - Clock::now(), Clock::duration(1ms)));
  // Whole seconds and the rest: 2500 ms gives {2, 500000}. A deadline already past gives {0,
  // 1000}, because a zero timeval would mean no limit at all. The limit stays on the returned
  // socket and applies to each blocking call anew, not to their sum.
  timeval wait{static_cast<time_t>(limit.count() / 1000000),
               static_cast<suseconds_t>(limit.count() % 1000000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  // Can still block while the listener's queue is full; the send timeout set above bounds that
  // too.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&name), size) != 0) {
    return "cannot connect to " + address + ": " + std::strerror(errno);
  }
  return fd;
}

// The kernel supplies these credentials, not the peer. If they cannot be read, the answer is no.
bool peerIsTrusted(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::getuid() || peer.uid == 0;
}

namespace {

// A message of one byte with room for one descriptor, as SCM_RIGHTS passes it.
struct DescriptorMessage {
  // On a stream socket, a descriptor has to travel with at least one byte of ordinary data.
  char byte = 0;
  iovec data{&byte, 1};
  // CMSG_SPACE counts the header and its padding as well as the int; the alignment lets the buffer
  // be read as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};

  DescriptorMessage() {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  // `header` and `data` point into this very object, so a copy would point into the one it was
  // made from.
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

// The receiver gets a descriptor of its own for the same open socket; the caller still owns `fd`
// and closes it.
bool sendDescriptor(int channel, int fd) {
  DescriptorMessage message;
  cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  for (;;) {
    // The message is one byte long, so 1 means all of it went. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE.
    if (::sendmsg(channel, &message.header, MSG_NOSIGNAL) == 1) return true;
    if (errno != EINTR) return false;
  }
}

SocketResult<Socket> receiveDescriptor(int channel, Clock::time_point deadline) {
  if (!waitFor(channel, POLLIN, deadline)) return std::string("no answer in time");
  DescriptorMessage message;
  ssize_t n;
  do {
    // Sets close-on-exec as the descriptor arrives, leaving no moment in which another thread's
    // fork and exec could inherit it.
    n = ::recvmsg(channel, &message.header, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::string(std::strerror(errno));
  const cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  // `n` is 0 when the peer closed without sending. The exact length admits one descriptor, no more
  // and no fewer.
  if (n == 0 || !header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    return std::string("it handed over no connection");
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return Socket(fd);
}

}  // namespace velmora::node
