// The velmora service: serves the databases of this host's working directory on TCP port 3000.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <zmq.hpp>

#include "service/loop.h"
#include "service/service.h"

int main() {
  // A reader of standard output that goes away must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string port = "3000";
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::rep);
  const std::string endpoint = "tcp://*:" + port;
  try {
    socket.bind(endpoint);
  } catch (const zmq::error_t& e) {
    std::fprintf(stderr, "velmora: cannot bind %s: %s\n", endpoint.c_str(), e.what());
    return EXIT_FAILURE;
  }

  velmora::Service service;
  try {
    velmora::runLoop(socket, service);
  } catch (const zmq::error_t& e) {
    std::fprintf(stderr, "velmora: the socket failed: %s\n", e.what());
  }
  return EXIT_FAILURE;
}
