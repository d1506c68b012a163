#include "gateway/gateway.h"

#include <czmq.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/clients.h"

namespace velmora::gateway {
namespace {

namespace fs = std::filesystem;

// czmq logs here, and only zauth logs at all once the gateway runs: its VERBOSE lines are how
// the gateway learns, for each handshake that reaches authentication, the peer's address, the
// client's key and zauth's decision.
constexpr const char* kLogEndpoint = "inproc://velmora-gateway-log";
constexpr const char* kProbeEvents = "inproc://velmora-gateway-probe";

// How often the clients directory is looked at when inotify has said nothing: it covers events
// inotify cannot give, such as those of a directory that was replaced.
constexpr int kLookIntervalMs = 1000;
// A change usually comes as a burst of events (create, write, close); the directory is read once
// they have settled.
constexpr auto kSettle = std::chrono::milliseconds(20);

struct ActorDeleter {
  void operator()(zactor_t* actor) const { zactor_destroy(&actor); }
};
using Actor = std::unique_ptr<zactor_t, ActorDeleter>;

struct SocketDeleter {
  void operator()(zsock_t* socket) const { zsock_destroy(&socket); }
};
using Socket = std::unique_ptr<zsock_t, SocketDeleter>;

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string plural(std::size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string endpointProblem(const char* option, const std::string& endpoint, bool listening) {
  const std::string named = std::string(option) + " " + endpoint;
  if (endpoint.empty()) return std::string(option) + " needs an endpoint, such as tcp://HOST:PORT";
  // zsock_attach, which zproxy hands the endpoints to, cuts at "," and reads a leading "@" or
  // ">" as bind or connect, and refuses more than 255 characters by an assertion.
  if (endpoint.size() > 255) return std::string(option) + ": an endpoint of over 255 characters";
  if (endpoint.find(',') != std::string::npos) return named + ": one endpoint, without \",\"";
  if (endpoint.front() == '@' || endpoint.front() == '>') {
    return named + ": an endpoint begins with its transport, such as tcp://";
  }
  if (listening && (endpoint.ends_with(":*") || endpoint.ends_with("://*") ||
                    endpoint.ends_with(":0") || endpoint.find(":!") != std::string::npos)) {
    return named + ": give a port; one the system picks would be known to no client";
  }
  return "";
}

// Binds a socket to `endpoint` and closes it again, so that a failure is told here: zproxy ends
// the process on an assertion when its frontend cannot bind. libzmq closes a listener in its I/O
// thread, some time after the call that asks it to, so the probe waits for the monitor's word
// that the port is free again before zproxy binds it.
std::string probeListen(const std::string& endpoint) {
  Socket probe(zsock_new(ZMQ_ROUTER));
  Socket events(zsock_new(ZMQ_PAIR));
  if (!probe || !events) return "cannot make a socket to try --listen " + endpoint;
  const bool monitored =
      zmq_socket_monitor(zsock_resolve(probe.get()), kProbeEvents, ZMQ_EVENT_CLOSED) == 0 &&
      zsock_connect(events.get(), "%s", kProbeEvents) == 0;
  if (zsock_bind(probe.get(), "%s", endpoint.c_str()) == -1) {
    return "cannot listen on " + endpoint + ": " + zmq_strerror(zmq_errno());
  }
  char* bound = zsock_last_endpoint(probe.get());
  const bool unbound = bound && zsock_unbind(probe.get(), "%s", bound) == 0;
  zstr_free(&bound);
  if (monitored && unbound) {
    zsock_set_rcvtimeo(events.get(), 5000);
    for (;;) {
      zmsg_t* event = zmsg_recv(events.get());
      if (!event) break;
      zframe_t* head = zmsg_first(event);
      std::uint16_t number = 0;
      if (head && zframe_size(head) >= sizeof number) {
        std::memcpy(&number, zframe_data(head), sizeof number);
      }
      zmsg_destroy(&event);
      if (number == ZMQ_EVENT_CLOSED) break;
    }
  }
  if (monitored) zmq_socket_monitor(zsock_resolve(probe.get()), nullptr, 0);
  return "";
}

std::string checkService(const std::string& endpoint) {
  Socket dealer(zsock_new(ZMQ_DEALER));
  if (!dealer) return "cannot make a socket to try --service " + endpoint;
  if (zsock_connect(dealer.get(), "%s", endpoint.c_str()) == -1) {
    return "cannot connect to --service " + endpoint + ": " + zmq_strerror(zmq_errno());
  }
  return "";
}

// What the watcher actor works on. It alone touches these once it runs, zauth's pipe included;
// the main thread waits for it to end before anything here is destroyed.
struct Watch {
  fs::path clients;
  KeyMirror* mirror = nullptr;
  zactor_t* auth = nullptr;
  ClientKeys current;
  std::string signature;
  std::set<std::string> reported;  // skipped-file lines already logged
  std::string address;             // of the ZAP request zauth is deciding
  Socket log;                      // subscribed to czmq's log; the actor takes it over

  void onLogLine(std::string_view line);
  void look();
};

void Watch::onLogLine(std::string_view line) {
  const std::size_t at = line.find("zauth: ");
  if (at == std::string_view::npos) {
    // czmq's own errors and warnings, which nothing the gateway does should cause.
    if (line.starts_with("E:") || line.starts_with("W:")) logLine(std::string(line));
    return;
  }
  const std::string_view message = line.substr(at + std::strlen("zauth: "));
  constexpr std::string_view kRequest = "ZAP request ";
  constexpr std::string_view kAddress = "ipaddress=";
  constexpr std::string_view kAllowed = "- allowed (CURVE) client_key=";
  constexpr std::string_view kDenied = "- denied (CURVE) client_key=";
  if (message.starts_with(kRequest)) {
    const std::size_t found = message.find(kAddress);
    std::string_view peer =
        found == std::string_view::npos ? "?" : message.substr(found + kAddress.size());
    // An IPv4 client of a socket that also takes IPv6 comes as ::ffff:a.b.c.d.
    constexpr std::string_view kMapped = "::ffff:";
    if (peer.starts_with(kMapped) && peer.find('.') != std::string_view::npos) {
      peer.remove_prefix(kMapped.size());
    }
    address = std::string(peer);
  } else if (message.starts_with(kAllowed)) {
    const std::string key(message.substr(kAllowed.size()));
    const auto known = current.keys.find(key);
    logLine(address + " admitted: " +
            (known != current.keys.end() ? known->second.name : "key \"" + key + "\""));
  } else if (message.starts_with(kDenied)) {
    const std::string key(message.substr(kDenied.size()));
    logLine(address + " refused: key \"" + key + "\" is not in " + clients.string());
  }
}

void Watch::look() {
  std::string now = directorySignature(clients);
  if (now == signature) return;
  signature = std::move(now);
  keys::Result<ClientKeys> read = readClientKeys(clients);
  ClientKeys next;
  if (read) {
    next = std::move(*read);
  } else {
    next.skipped.push_back(read.failure().reason + ": no key is admitted");
  }
  for (const std::string& line : next.skipped) {
    if (!reported.contains(line)) logLine(line);
  }
  reported = std::set<std::string>(next.skipped.begin(), next.skipped.end());

  std::vector<std::string> added;
  std::vector<std::string> removed;
  bool keys_changed = false;
  for (const auto& [key, client] : next.keys) {
    const auto before = current.keys.find(key);
    if (before == current.keys.end()) keys_changed = true;
    if (before == current.keys.end() || before->second.name != client.name) {
      added.push_back(client.name);
    }
  }
  for (const auto& [key, client] : current.keys) {
    const auto after = next.keys.find(key);
    if (after == next.keys.end()) keys_changed = true;
    if (after == next.keys.end() || after->second.name != client.name) {
      removed.push_back(client.name);
    }
  }
  if (keys_changed) {
    if (const std::string failure = mirror->update(next); !failure.empty()) logLine(failure);
    // A fresh store reads the mirror whole, whatever its own change check would make of it.
    zstr_sendx(auth, "CURVE", mirror->path().c_str(), nullptr);
    zsock_wait(auth);
  }
  if (!added.empty() || !removed.empty()) {
    std::string line = clients.string() + ": now " + plural(next.keys.size(), "key");
    if (!added.empty()) line += "; added " + joined(added);
    if (!removed.empty()) line += "; removed " + joined(removed);
    logLine(line);
  }
  current = std::move(next);
}

class Inotify {
 public:
  explicit Inotify(const fs::path& directory)
      : directory_(directory), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watch();
  }
  ~Inotify() {
    if (fd_ >= 0) close(fd_);
  }
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;
  int fd() const { return fd_; }

  // Reads the events waiting; true if any came. A watch that was lost (its directory removed
  // or moved) is set up again, for a directory made anew under the same name.
  bool drain() {
    bool any = false;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      any = true;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) watching_ = false;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    return any;
  }
  void watch() {
    if (fd_ < 0 || watching_) return;
    watching_ = inotify_add_watch(fd_, directory_.c_str(),
                                  IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR) >= 0;
  }

 private:
  fs::path directory_;
  int fd_;
  bool watching_ = false;
};

// The watcher actor: follows the clients directory and turns zauth's log into the gateway's.
void watcher(zsock_t* pipe, void* argument) {
  Watch& watch = *static_cast<Watch*>(argument);
  Socket log(std::move(watch.log));
  Inotify inotify(watch.clients);
  zsock_signal(pipe, 0);

  auto last_look = std::chrono::steady_clock::now();
  for (;;) {
    zmq_pollitem_t items[] = {
        {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
        {zsock_resolve(log.get()), 0, ZMQ_POLLIN, 0},
        {nullptr, inotify.fd(), ZMQ_POLLIN, 0},
    };
    const int ready = zmq_poll(items, inotify.fd() >= 0 ? 3 : 2, kLookIntervalMs);
    if (ready < 0 && zmq_errno() != EINTR) break;
    if (items[0].revents & ZMQ_POLLIN) {
      char* command = zstr_recv(pipe);
      const bool end = !command || std::strcmp(command, "$TERM") == 0;
      zstr_free(&command);
      if (end) break;
    }
    if (items[1].revents & ZMQ_POLLIN) {
      zmq_msg_t line;
      zmq_msg_init(&line);
      while (zmq_msg_recv(&line, zsock_resolve(log.get()), ZMQ_DONTWAIT) >= 0) {
        watch.onLogLine(
            std::string_view(static_cast<const char*>(zmq_msg_data(&line)), zmq_msg_size(&line)));
      }
      zmq_msg_close(&line);
    }
    bool changed = false;
    if (inotify.fd() >= 0 && (items[2].revents & ZMQ_POLLIN)) {
      changed = inotify.drain();
      while (changed) {
        std::this_thread::sleep_for(kSettle);
        if (!inotify.drain()) break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (changed || now - last_look >= std::chrono::milliseconds(kLookIntervalMs)) {
      inotify.watch();
      watch.look();
      last_look = std::chrono::steady_clock::now();
    }
  }
}

Actor startActor(zactor_fn* function, void* argument) {
  return Actor(zactor_new(function, argument));
}

}  // namespace

void logLine(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

struct Gateway::Parts {
  bool log_sender = false;
  std::unique_ptr<KeyMirror> mirror;
  Actor auth;
  std::unique_ptr<Watch> watch;
  Actor watcher;
  Actor proxy;

  ~Parts() {
    // The watcher uses zauth's pipe and the mirror; the proxy's handshakes use zauth.
    watcher.reset();
    proxy.reset();
    auth.reset();
    mirror.reset();
    if (log_sender) zsys_set_logsender(nullptr);
  }
};

Gateway::Gateway(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Gateway::~Gateway() = default;

namespace {
constexpr std::size_t kIoThreads = 4;
}  // namespace

keys::Result<std::unique_ptr<Gateway>> Gateway::start(const Settings& settings) {
  if (!zmq_has("curve")) return keys::Refusal{"the libzmq linked in has no CURVE security"};
  for (const std::string& problem : {endpointProblem("--listen", settings.listen, true),
                                     endpointProblem("--service", settings.service, false)}) {
    if (!problem.empty()) return keys::Refusal{problem};
  }
  keys::Result<keys::KeyFile> key = keys::loadSecretCertificate(settings.key_file);
  if (!key) return keys::Refusal{key.failure().reason};

  struct stat status {};
  if (stat(settings.clients.c_str(), &status) != 0) {
    return keys::Refusal{settings.clients.string() + ": " + std::strerror(errno)};
  }
  if (!S_ISDIR(status.st_mode)) {
    return keys::Refusal{settings.clients.string() + ": not a directory"};
  }
  auto watch = std::make_unique<Watch>();
  watch->clients = settings.clients;
  // Taken before the first reading, so that a change during it is read again.
  watch->signature = directorySignature(settings.clients);
  keys::Result<ClientKeys> clients = readClientKeys(settings.clients);
  if (!clients) return keys::Refusal{clients.failure().reason};
  watch->current = std::move(*clients);
  watch->reported.insert(watch->current.skipped.begin(), watch->current.skipped.end());

  // czmq's own handling of SIGINT and SIGTERM stays off: the caller waits for them.
  zsys_handler_set(nullptr);
  // IPv6 on every socket, so that tcp://*:PORT takes IPv6 clients as well as IPv4 ones and an
  // IPv6 address can be given; libzmq falls back to IPv4 where the host has no IPv6.
  zsys_set_ipv6(1);
  // Every message is decrypted or encrypted in one of ZeroMQ's I/O threads: with one, as czmq
  // would have it, that thread caps what many clients get through together.
  zsys_set_io_threads(kIoThreads);
  zsys_init();
  zsys_set_logstream(nullptr);
  for (const std::string& problem :
       {probeListen(settings.listen), checkService(settings.service)}) {
    if (!problem.empty()) return keys::Refusal{problem};
  }

  auto parts = std::make_unique<Parts>();
  zsys_set_logsender(kLogEndpoint);
  parts->log_sender = true;
  keys::Result<std::unique_ptr<KeyMirror>> mirror = KeyMirror::create();
  if (!mirror) return keys::Refusal{mirror.failure().reason};
  parts->mirror = std::move(*mirror);
  if (const std::string failure = parts->mirror->update(watch->current); !failure.empty()) {
    return keys::Refusal{failure};
  }

  // zauth is the ZAP handler of every socket in czmq's context; it must run, and know the keys,
  // before the frontend accepts a handshake, since a CURVE server without a ZAP handler admits
  // every client.
  parts->auth = startActor(zauth, nullptr);
  zstr_sendx(parts->auth.get(), "VERBOSE", nullptr);
  zsock_wait(parts->auth.get());
  zstr_sendx(parts->auth.get(), "CURVE", parts->mirror->path().c_str(), nullptr);
  zsock_wait(parts->auth.get());

  // Subscribed before zauth's first handshake, whose lines would otherwise be lost.
  watch->log.reset(zsock_new_sub(nullptr, ""));
  if (!watch->log || zsock_connect(watch->log.get(), "%s", kLogEndpoint) != 0) {
    return keys::Refusal{"cannot follow czmq's log at " + std::string(kLogEndpoint)};
  }
  watch->mirror = parts->mirror.get();
  watch->auth = parts->auth.get();
  parts->watch = std::move(watch);
  parts->watcher = startActor(watcher, parts->watch.get());

  // zproxy applies CURVE to a socket only as it makes it, at FRONTEND: a CURVE command sent
  // after it would leave the frontend bound in plain text. So the keys go first.
  parts->proxy = startActor(zproxy, nullptr);
  zstr_sendx(parts->proxy.get(), "CURVE", "FRONTEND", key->certificate.public_key.c_str(),
             key->certificate.secret_key.c_str(), nullptr);
  zsock_wait(parts->proxy.get());
  const std::string frontend = "@" + settings.listen;
  zstr_sendx(parts->proxy.get(), "FRONTEND", "ROUTER", frontend.c_str(), nullptr);
  zsock_wait(parts->proxy.get());
  const std::string backend = ">" + settings.service;
  zstr_sendx(parts->proxy.get(), "BACKEND", "DEALER", backend.c_str(), nullptr);
  zsock_wait(parts->proxy.get());

  const std::size_t admitted = parts->watch->current.keys.size();
  std::unique_ptr<Gateway> gateway(new Gateway(std::move(parts)));
  gateway->start_lines_.push_back(
      "listening on " + settings.listen + " for " + plural(admitted, "client key") + " of " +
      settings.clients.string() + ", forwarding to " + settings.service);
  for (const std::string& skipped : gateway->parts_->watch->current.skipped) {
    gateway->start_lines_.push_back(skipped);
  }
  return gateway;
}

}  // namespace velmora::gateway
