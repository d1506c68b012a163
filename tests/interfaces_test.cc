// The real executable listens on every interface of the host, IPv6 ones included: a client
// that reaches the host's loopback by either family is served.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <zmq.hpp>

#include "tests/harness.h"
#include "tests/replies.h"
#include "tests/service_process.h"

namespace velmora::test {
namespace {

// Why a socket cannot be bound to the IPv6 loopback here, or nothing when it can.
std::string noIpv6Loopback() {
  const int s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return std::string("the host has no IPv6: ") + std::strerror(errno);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const int error = errno;
  close(s);
  return bound ? "" : std::string("the host has no IPv6 loopback: ") + std::strerror(error);
}

// The reply to `init` sent on a socket of its own to `endpoint`, with IPv6 switched on as a
// client needs it for an IPv6 address.
std::string initAt(const std::string& endpoint) {
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::req);
  socket.set(zmq::sockopt::ipv6, 1);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::rcvtimeo, 20'000);
  socket.connect(endpoint);
  socket.send(zmq::str_buffer("init"));
  zmq::message_t reply;
  if (!socket.recv(reply)) return "<no reply>";
  return reply.to_string();
}

TEST(InterfacesTest, InitAnswersOnTheIpv4AndTheIpv6Loopback) {
  ScratchDirectory directory;
  ServiceProcess service(directory.path());
  EXPECT_EQ(kAlive, initAt("tcp://127.0.0.1:3000"));
  const std::string why_not = noIpv6Loopback();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EXPECT_EQ(kAlive, initAt("tcp://[::1]:3000"));
  EXPECT_EQ(kAlive, initAt("tcp://127.0.0.1:3000"));
}

}  // namespace
}  // namespace velmora::test
