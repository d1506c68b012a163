// What a hop between the clients and the service costs at the least: libzmq's own proxy, a ROUTER
// frontend and a DEALER backend as velmora-gateway has them, with or without CURVE on the
// frontend. velmora-gateway is measured against it.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <zmq.hpp>

#include "bench/bench.h"
#ifdef VELMORA_BENCH_CURVE
#include "keys/keys.h"
#endif

namespace velmora::bench {
namespace {

// As many as velmora-gateway runs (gateway/gateway.cc): they encrypt and decrypt its messages,
// so a proxy with fewer would be a lower ceiling than the gateway's own.
constexpr int kGatewayIoThreads = 4;

}  // namespace

int proxy(std::span<char* const> args) {
  const std::string service = args[0];
  zmq::context_t context(kGatewayIoThreads);
  zmq::socket_t frontend(context, zmq::socket_type::router);
  zmq::socket_t backend(context, zmq::socket_type::dealer);
  if (args.size() > 1) {
#ifdef VELMORA_BENCH_CURVE
    const keys::Result<keys::KeyFile> key = keys::loadSecretCertificate(args[1]);
    if (!key) throw std::runtime_error(key.failure().reason);
    // Without a ZAP handler libzmq admits every client key: the gateway's own handler decides on a
    // client once, at its handshake, which no timed request waits for.
    frontend.set(zmq::sockopt::curve_server, true);
    frontend.set(zmq::sockopt::curve_publickey, key->certificate.public_key);
    frontend.set(zmq::sockopt::curve_secretkey, key->certificate.secret_key);
#else
    throw std::invalid_argument("this build has no key files (configure with the gateway)");
#endif
  }
  // Any free port, as the bare reply server.
  frontend.bind("tcp://*:*");
  backend.connect(service);
  std::printf("endpoint=%s\n", frontend.get(zmq::sockopt::last_endpoint).c_str());
  std::fflush(stdout);
  // Returns only when the context ends, which nothing here does.
  zmq::proxy(frontend, backend);
  throw std::runtime_error("the proxy stopped");
}

}  // namespace velmora::bench
