#include "node/engine_gate.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "node/log.h"
#include "node/wire.h"

namespace velmora::node {
namespace {

using namespace std::chrono_literals;

// How long a peer that connected has for its handshake, and how long the engine's own
// connection to another engine may take, its handshake included: the engine tries again soon.
constexpr auto kHandshakePatience = 5s;
constexpr auto kDialPatience = 2s;
// Peers in their handshake at once; one more is refused at once, so that a flood of connections
// costs neither threads nor memory without bound.
constexpr int kMostHandshakes = 64;
constexpr std::size_t kRelayBuffer = 64 * 1024;

constexpr std::size_t kThreadStack = 256 * 1024;

std::string hostOf(const sockaddr_storage& peer, socklen_t size) {
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), size, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return "an unknown address";
  }
  return host;
}

}  // namespace

std::string localEngineAddress(const std::string& address) {
  return "@velmora-node engine " + address;
}

bool GateThread::start(std::function<void()> body) {
  body_ = std::move(body);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kThreadStack);
  running_ = pthread_create(&thread_, &attributes, &GateThread::run, this) == 0;
  pthread_attr_destroy(&attributes);
  return running_;
}

void GateThread::join() {
  if (running_) pthread_join(thread_, nullptr);
  running_ = false;
}

void* GateThread::run(void* self) {
  static_cast<GateThread*>(self)->body_();
  return nullptr;
}

// One connection between another host and the engine: TLS on the network's side, plain on the
// engine's, both directions in one thread, which polls both sockets. An engine's message is
// mostly answered by one on the same connection: with a thread for each direction, each message
// and its answer woke two threads in turn; one thread that sleeps until either side has bytes is
// woken once (a single INSERT through the leader: 0.93 of the plain cluster's rate, from 0.90).
class EngineGate::Relay {
 public:
  explicit Relay(Socket network) : network_(std::move(network)) {}

  int network() const { return network_.get(); }
  void setSession(TlsSession session) { tls_.emplace(std::move(session)); }

  // Relays until either side ends or fails, then ends both.
  void run(Socket engine) {
    {
      std::lock_guard lock(mutex_);
      engine_ = std::move(engine);
      if (stopped_) return;
    }
    for (const int fd : {network_.get(), engine_.get()}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    keepWatch(network_.get());
    relay();
    stop();
  }

  // Ends both sides, from any thread: whatever waits on either returns.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ::shutdown(network_.get(), SHUT_RDWR);
    if (engine_) ::shutdown(engine_.get(), SHUT_RDWR);
  }

  bool finished() const { return finished_.load(); }
  void finish() { finished_.store(true); }

 private:
  // Bytes read from one side and not yet taken by the other.
  struct Held {
    std::vector<char> bytes = std::vector<char>(kRelayBuffer);
    std::size_t from = 0;
    std::size_t to = 0;
    bool empty() const { return from == to; }
    const char* data() const { return bytes.data() + from; }
    std::size_t size() const { return to - from; }
  };

  // Moves what either side has ready; false once either side has ended or failed.
  bool step(Held& to_engine, Held& to_network, bool& moved) {
    if (to_engine.empty()) {
      const ssize_t n = tls_->receive(to_engine.bytes.data(), to_engine.bytes.size());
      if (n == 0 || (n < 0 && n != TlsSession::kAgain)) return false;
      if (n > 0) {
        to_engine.from = 0;
        to_engine.to = static_cast<std::size_t>(n);
      }
    }
    if (!to_engine.empty()) {
      const ssize_t n = ::send(engine_.get(), to_engine.data(), to_engine.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) {
        to_engine.from += static_cast<std::size_t>(n);
        moved = true;
      }
    }
    if (to_network.empty()) {
      const ssize_t n = ::recv(engine_.get(), to_network.bytes.data(), to_network.bytes.size(), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (n > 0) {
        to_network.from = 0;
        to_network.to = static_cast<std::size_t>(n);
      }
    }
    if (!to_network.empty()) {
      // A record that the socket did not take goes again with the same bytes, as TLS requires.
      const ssize_t n = tls_->send(to_network.data(), to_network.size());
      if (n < 0 && n != TlsSession::kAgain) return false;
      if (n > 0) {
        to_network.from += static_cast<std::size_t>(n);
        moved = true;
      }
    }
    return true;
  }

  void relay() {
    Held to_engine;
    Held to_network;
    for (;;) {
      bool moved = false;
      if (!step(to_engine, to_network, moved)) return;
      // Records decrypted already are read before any poll, which would not tell of them.
      if (moved || (to_engine.empty() && tls_->pending())) continue;
      pollfd fds[2] = {{network_.get(), 0, 0}, {engine_.get(), 0, 0}};
      if (to_engine.empty()) fds[0].events |= POLLIN;
      if (!to_network.empty()) fds[0].events |= tls_->wantsToWrite() ? POLLOUT : POLLIN;
      if (to_network.empty()) fds[1].events |= POLLIN;
      if (!to_engine.empty()) fds[1].events |= POLLOUT;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    }
  }

  Socket network_;
  std::optional<TlsSession> tls_;
  std::mutex mutex_;
  Socket engine_;
  bool stopped_ = false;
  std::atomic<bool> finished_{false};
};

SocketResult<std::unique_ptr<EngineGate>> EngineGate::open(ClusterCredentials credentials,
                                                           const std::string& address) {
  SocketResult<Socket> network = listenTcp(address);
  if (!network) return network.failure();
  SocketResult<Socket> local = listenLocal(localEngineAddress(address));
  if (!local) return local.failure();
  return std::unique_ptr<EngineGate>(
      new EngineGate(std::move(credentials), address, std::move(*network), std::move(*local)));
}

EngineGate::EngineGate(ClusterCredentials credentials, std::string address, Socket network,
                       Socket local)
    : credentials_(std::move(credentials)),
      address_(std::move(address)),
      network_(std::move(network)),
      local_(std::move(local)),
      wake_(::eventfd(0, EFD_CLOEXEC)),
      refusals_("the engine's port " + address_, "the engine's port",
                "Every node and command of the cluster needs --credentials with the cluster's "
                "directory") {
  // A connection that poll() told of may be gone by the accept(), which must not wait then.
  for (const Socket* listening : {&network_, &local_}) {
    ::fcntl(listening->get(), F_SETFL, ::fcntl(listening->get(), F_GETFL) | O_NONBLOCK);
  }
}

EngineGate::~EngineGate() {
  {
    // Under the lock, so that no connection dialled meanwhile joins the list after it is taken.
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  const std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) {
    // Nothing to do: the acceptor looks at stopping_ at least once a second.
  }
  acceptor_.join();
  std::list<Running> relays;
  {
    std::lock_guard lock(mutex_);
    relays.swap(relays_);
  }
  for (Running& running : relays) running.relay->stop();
  for (Running& running : relays) running.thread.join();
  refusals_.summarise(true);
}

void EngineGate::start(std::string engine) {
  engine_ = std::move(engine);
  if (!acceptor_.start([this] { accept(); })) {
    logLine("no thread to take the engine's connections: the engine is reached by none");
  }
}

void EngineGate::accept() {
  while (!stopping_.load()) {
    pollfd items[] = {
        {network_.get(), POLLIN, 0}, {local_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int rc = ::poll(items, 3, 1000);
    refusals_.summarise(false);
    reap();
    if (rc <= 0 || (items[2].revents & POLLIN)) continue;
    if (items[1].revents & POLLIN) {
      Socket channel(::accept4(local_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (channel) hand(std::move(channel));
    }
    if (items[0].revents & POLLIN) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      Socket connection(::accept4(network_.get(), reinterpret_cast<sockaddr*>(&peer), &size,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!connection) continue;
      const std::string host = hostOf(peer, size);
      {
        std::lock_guard lock(mutex_);
        if (handshaking_ >= kMostHandshakes) {
          connection.reset();
        } else {
          ++handshaking_;
        }
      }
      if (!connection) {
        refused(host, "too many connections were in their handshake at once");
        continue;
      }
      admit(std::make_shared<Relay>(std::move(connection)), host);
    }
  }
}

bool EngineGate::launch(std::shared_ptr<Relay> relay, std::function<void()> body) {
  std::lock_guard lock(mutex_);
  // Under the lock, so that no relay joins the list after the gate's end has taken it.
  if (stopping_.load()) return false;
  Running& running = relays_.emplace_back();
  running.relay = std::move(relay);
  if (running.thread.start(std::move(body))) return true;
  relays_.pop_back();
  return false;
}

void EngineGate::admit(std::shared_ptr<Relay> relay, std::string host) {
  const bool launched = launch(relay, [this, relay, host] {
    CredentialsResult<TlsSession> session =
        TlsSession::handshake(relay->network(), credentials_, TlsSession::Side::kServer,
                              Clock::now() + kHandshakePatience);
    {
      std::lock_guard handshakes(mutex_);
      --handshaking_;
    }
    if (!session) {
      if (!stopping_.load()) refused(host, session.failure().reason);
    } else if (SocketResult<Socket> engine =
                   connectLocal(engine_, Clock::now() + kHandshakePatience);
               !engine) {
      logLine("cannot relay a connection to the engine: " + engine.failure());
    } else {
      relay->setSession(std::move(*session));
      relay->run(std::move(*engine));
    }
    relay->finish();
  });
  if (!launched) {
    std::lock_guard lock(mutex_);
    --handshaking_;
  }
}

void EngineGate::hand(Socket channel) {
  if (!peerIsTrusted(channel.get())) {
    refused("a local process of another user", "only the node's own user may use the engine");
    return;
  }
  SocketResult<Socket> engine = connectLocal(engine_, Clock::now() + kHandshakePatience);
  if (!engine) {
    logLine("cannot hand the node a connection to the engine: " + engine.failure());
    return;
  }
  sendDescriptor(channel.get(), engine->get());
}

int EngineGate::dial(void* arg, const char* address, int* fd) {
  auto* gate = static_cast<EngineGate*>(arg);
  if (gate->stopping_.load()) return 1;
  const Clock::time_point deadline = Clock::now() + kDialPatience;
  SocketResult<Socket> connection = connectTcp(address, deadline);
  if (!connection) {
    gate->dialed(address, connection.failure());
    return 1;
  }
  CredentialsResult<TlsSession> session = TlsSession::handshake(
      connection->get(), gate->credentials_, TlsSession::Side::kClient, deadline);
  if (!session) {
    gate->dialed(address, session.failure().reason);
    return 1;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    gate->dialed(address, std::string("no local socket: ") + std::strerror(errno));
    return 1;
  }
  auto relayed = std::make_shared<Socket>(pair[0]);
  Socket given(pair[1]);
  auto relay = std::make_shared<Relay>(std::move(*connection));
  relay->setSession(std::move(*session));
  if (!gate->launch(relay, [relay, relayed] {
        relay->run(std::move(*relayed));
        relay->finish();
      })) {
    return 1;
  }
  gate->dialed(address, {});
  *fd = given.release();
  return 0;
}

void EngineGate::refused(const std::string& peer, const std::string& why) {
  refusals_.refused(peer, why);
}

void EngineGate::dialed(const std::string& address, const std::string& why) {
  std::lock_guard lock(mutex_);
  if (why.empty()) {
    unreached_.erase(address);
    return;
  }
  std::string& last = unreached_[address];
  if (last == why) return;
  last = why;
  logLine("cannot reach the engine at " + address + ": " + why);
}

void EngineGate::reap() {
  std::list<Running> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = relays_.begin(); it != relays_.end();) {
      if (it->relay->finished()) {
        done.splice(done.end(), relays_, it++);
      } else {
        ++it;
      }
    }
  }
  for (Running& running : done) running.thread.join();
}

}  // namespace velmora::node
