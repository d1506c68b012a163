// The velmora service: serves the databases of this host's working directory on TCP port 3000.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <zmq.hpp>

#include "service/loop.h"
#include "service/memory_budget.h"
#include "service/service.h"

namespace {

std::int64_t asOption(std::uint64_t bytes) {
  // ZeroMQ takes -1 for no limit.
  return bytes >= static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(bytes);
}

std::size_t asSize(std::uint64_t bytes) {
  return bytes >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(bytes);
}

}  // namespace

int main() {
  // A reader of standard output that goes away must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string port = "3000";
  const std::string endpoint = "tcp://*:" + port;
  try {
    const velmora::MemoryBudget budget = velmora::MemoryBudget::of(velmora::readMemoryFacts());
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::rep);
    // A larger frame ends its sender's connection before anything is allocated for it.
    socket.set(zmq::sockopt::maxmsgsize, asOption(budget.request));
    // Every interface, IPv6 ones included; where the host has no IPv6, libzmq binds IPv4 alone.
    socket.set(zmq::sockopt::ipv6, 1);
    try {
      socket.bind(endpoint);
    } catch (const zmq::error_t& e) {
      std::fprintf(stderr, "velmora: cannot bind %s: %s\n", endpoint.c_str(), e.what());
      return EXIT_FAILURE;
    }

    // A request whose client has gone is stopped: its reply would reach nobody.
    velmora::PeerWatch peers;
    velmora::Service service(velmora::Database::writeToStandardOutput,
                             {.sqlite_heap = budget.sqlite_heap, .script_file = budget.request},
                             &peers);
    velmora::runLoop(socket, service, asSize(budget.reply), &peers);
  } catch (const zmq::error_t& e) {
    std::fprintf(stderr, "velmora: the socket failed: %s\n", e.what());
  } catch (const std::exception& e) {
    // Only memory running out before the first request is read.
    std::fprintf(stderr, "velmora: cannot start: %s\n", e.what());
  }
  return EXIT_FAILURE;
}
