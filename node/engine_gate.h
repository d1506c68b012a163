// What stands between an engine and the network when its cluster has credentials. The engine
// listens only where its own process can reach it (the engine takes no connection from any other
// process there); this gate, in the engine's process, so that Raft's traffic never waits on the
// node's front end:
// - listens on the engine's address, takes a connection only once a TLS handshake has shown the
//   cluster's credentials on both sides, and relays it to the engine;
// - dials the other engines for the engine's own connections, over the same TLS;
// - hands this host's node, on a local socket that only its user may use, connections straight to
//   the engine, with no TLS and no relay, for the requests it serves.
// A peer refused is logged once, with its address; what it tries again within a minute is
// counted, and told in one line a minute.
#ifndef VELMORA_NODE_ENGINE_GATE_H_
#define VELMORA_NODE_ENGINE_GATE_H_

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "node/credentials.h"
#include "node/refusal_log.h"
#include "node/socket.h"

namespace velmora::node {

// Where this host's node asks the engine at `address` for connections.
std::string localEngineAddress(const std::string& address);

// A thread with a small stack, joined with its owner. A relay's loops need little stack, and an
// engine's process under an address-space limit must not spend it on the default 8 MiB of each.
class GateThread {
 public:
  GateThread() = default;
  GateThread(const GateThread&) = delete;
  GateThread& operator=(const GateThread&) = delete;
  ~GateThread() { join(); }

  // Runs `body`; false when no thread could be made, and `body` did not run.
  bool start(std::function<void()> body);
  void join();

 private:
  static void* run(void* self);
  std::function<void()> body_;
  pthread_t thread_{};
  bool running_ = false;
};

class EngineGate {
 public:
  // Listens on `address`, the engine's HOST:PORT, and on localEngineAddress(address).
  static SocketResult<std::unique_ptr<EngineGate>> open(ClusterCredentials credentials,
                                                        const std::string& address);
  // Stops taking connections, ends every connection relayed, and waits for their threads.
  ~EngineGate();
  EngineGate(const EngineGate&) = delete;
  EngineGate& operator=(const EngineGate&) = delete;

  // Takes connections, for the engine that listens at `engine` (a local address of this process).
  void start(std::string engine);

  // The engine's connect function: a connection to the engine at `address` over TLS, handed to
  // the engine as a local socket in `fd`. Blocks for a few seconds at most; 0 on success.
  static int dial(void* gate, const char* address, int* fd);

  class Relay;

 private:
  EngineGate(ClusterCredentials credentials, std::string address, Socket network, Socket local);
  void accept();
  void hand(Socket channel);
  // Runs the handshake of a connection from `host`, then its relay, on a thread of its own.
  void admit(std::shared_ptr<Relay> relay, std::string host);
  // Notes a peer refused, or how an attempt to reach another engine ended.
  void refused(const std::string& peer, const std::string& why);
  void dialed(const std::string& address, const std::string& why);
  void reap();

  ClusterCredentials credentials_;
  std::string address_;
  std::string engine_;
  Socket network_;
  Socket local_;
  Socket wake_;
  std::atomic<bool> stopping_{false};
  GateThread acceptor_;

  std::mutex mutex_;
  struct Running {
    std::shared_ptr<Relay> relay;
    GateThread thread;
  };
  // Runs `body` for `relay`, listed until reaped; false when no thread could be made.
  bool launch(std::shared_ptr<Relay> relay, std::function<void()> body);
  std::list<Running> relays_;
  int handshaking_ = 0;

  RefusalLog refusals_;
  // By engine address: why it could not be reached last, until it is reached again.
  std::map<std::string, std::string> unreached_;
};

}  // namespace velmora::node

#endif  // VELMORA_NODE_ENGINE_GATE_H_
