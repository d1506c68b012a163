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

#include "client/endpoint.h"
#include "gateway/clients.h"
#include "gateway/service_check.h"
#include "keys/zap.h"
#include "log/log.h"

namespace velmora::gateway {
namespace {

namespace fs = std::filesystem;

// The handshakes' ZAP requests come within the context of the socket (keys::kZapEndpoint):
// czmq's global one, which zproxy makes its sockets in.
using keys::kZapEndpoint;
constexpr const char* kProbeEvents = "inproc://velmora-gateway-probe";

// How often the clients directory is looked at when inotify has said nothing: it covers events
// inotify cannot give, such as those of a directory that was replaced.
constexpr int kLookIntervalMs = 1000;
// A change usually comes as a burst of events (create, write, close); the directory is read once
// they have settled.
constexpr auto kSettle = std::chrono::milliseconds(20);

constexpr std::size_t kIoThreads = 4;

struct ActorDeleter {
  void operator()(zactor_t* actor) const { zactor_destroy(&actor); }
};
using Actor = std::unique_ptr<zactor_t, ActorDeleter>;

struct SocketDeleter {
  void operator()(zsock_t* socket) const { zsock_destroy(&socket); }
};
using Socket = std::unique_ptr<zsock_t, SocketDeleter>;

struct MessageDeleter {
  void operator()(zmsg_t* message) const { zmsg_destroy(&message); }
};
using Message = std::unique_ptr<zmsg_t, MessageDeleter>;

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
  if (const std::string problem = client::endpointProblem(endpoint); !problem.empty()) {
    return std::string(option) + ": " + problem;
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

// The allow-list and what decides with it: the admission actor alone touches these once it
// runs; the main thread waits for it to end before anything here is destroyed.
struct Admission {
  fs::path clients;
  ClientKeys current;
  std::string signature;
  std::set<std::string> reported;  // skipped-file lines already logged
  Socket handler;                  // bound to kZapEndpoint; the actor takes it over

  void answer(zsock_t* socket);
  // Reads the directory again when it may have changed, or whenever `changed`, which is for
  // a change signal that can be trusted even where stat would see nothing new.
  void look(bool changed);

  struct Decision {
    keys::ZapStatus status;
    std::string text;
    std::string user;
    std::string line;
  };
  Decision decide(const keys::ZapRequest& request) const;
};

Admission::Decision Admission::decide(const keys::ZapRequest& request) const {
  if (!request.understood) {
    return {keys::ZapStatus::kNotUnderstood, "not a ZAP 1.0 request", "",
            "a handshake's ZAP request of " + std::to_string(request.frames) +
                " frames, not of version 1.0: refused"};
  }
  const std::string& peer = request.address;
  if (request.curve_key.empty()) {
    return {keys::ZapStatus::kRefused, "CURVE only", "",
            peer + " refused: a " + request.mechanism +
                " handshake, and only CURVE clients are let in"};
  }
  const std::string& key = request.curve_key;
  const auto listed = current.keys.find(key);
  if (listed == current.keys.end()) {
    return {keys::ZapStatus::kRefused, "key not listed", "",
            peer + " refused: key \"" + key + "\" listed in no file of " + clients.string()};
  }
  return {keys::ZapStatus::kAdmitted, "OK", listed->second.file,
          peer + " admitted: key \"" + key + "\" listed in " + listed->second.file};
}

void Admission::answer(zsock_t* socket) {
  Message request(zmsg_recv(socket));
  if (!request) return;
  std::vector<std::string> frames;
  for (zframe_t* frame = zmsg_first(request.get()); frame; frame = zmsg_next(request.get())) {
    frames.emplace_back(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
  }
  const keys::ZapRequest read = keys::readZapRequest(frames);
  const Decision decision = decide(read);
  // The reply is what lets the handshake go on, so it goes before the line.
  Message reply(zmsg_new());
  for (const std::string& frame :
       keys::zapAnswer(read, decision.status, decision.text, decision.user)) {
    zmsg_addmem(reply.get(), frame.data(), frame.size());
  }
  zmsg_t* sent = reply.release();
  if (zmsg_send(&sent, socket) != 0) zmsg_destroy(&sent);
  logLine(decision.line);
}

void Admission::look(bool changed) {
  std::string now = directorySignature(clients);
  if (!changed && !now.empty() && now == signature) return;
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
  for (const auto& [key, client] : next.keys) {
    const auto before = current.keys.find(key);
    if (before == current.keys.end() || before->second.name != client.name) {
      added.push_back(client.name);
    }
  }
  for (const auto& [key, client] : current.keys) {
    const auto after = next.keys.find(key);
    if (after == next.keys.end() || after->second.name != client.name) {
      removed.push_back(client.name);
    }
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

// The admission actor: answers ZAP requests and follows the clients directory.
void admit(zsock_t* pipe, void* argument) {
  Admission& admission = *static_cast<Admission*>(argument);
  Socket handler(std::move(admission.handler));
  Inotify inotify(admission.clients);
  zsock_signal(pipe, 0);

  auto last_look = std::chrono::steady_clock::now();
  for (;;) {
    zmq_pollitem_t items[] = {
        {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
        {zsock_resolve(handler.get()), 0, ZMQ_POLLIN, 0},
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
    // A change told by inotify is read before the handshakes waiting are decided.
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
      admission.look(changed);
      last_look = std::chrono::steady_clock::now();
    }
    if (items[1].revents & ZMQ_POLLIN) {
      while (zsock_events(handler.get()) & ZMQ_POLLIN) admission.answer(handler.get());
    }
  }
}

Actor startActor(zactor_fn* function, void* argument) {
  return Actor(zactor_new(function, argument));
}

}  // namespace

struct Gateway::Parts {
  std::unique_ptr<Admission> admission;
  Actor admitter;
  Actor proxy;
  std::string service;  // read by the service check
  Actor service_check;

  ~Parts() {
    // The frontend goes before the handler of its handshakes: a CURVE server whose ZAP handler
    // is gone admits every client.
    proxy.reset();
    admitter.reset();
    service_check.reset();
  }
};

Gateway::Gateway(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Gateway::~Gateway() = default;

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
  auto admission = std::make_unique<Admission>();
  admission->clients = settings.clients;
  // Taken before the first reading, so that a change during it is read again.
  admission->signature = directorySignature(settings.clients);
  keys::Result<ClientKeys> clients = readClientKeys(settings.clients);
  if (!clients) return keys::Refusal{clients.failure().reason};
  admission->current = std::move(*clients);
  admission->reported.insert(admission->current.skipped.begin(), admission->current.skipped.end());

  // czmq's own handling of SIGINT and SIGTERM stays off: the caller waits for them.
  zsys_handler_set(nullptr);
  // IPv6 on every socket, so that tcp://*:PORT takes IPv6 clients as well as IPv4 ones and an
  // IPv6 address can be given; libzmq falls back to IPv4 where the host has no IPv6.
  zsys_set_ipv6(1);
  // Every message is decrypted or encrypted in one of ZeroMQ's I/O threads: with one, as czmq
  // would have it, that thread caps what many clients get through together.
  zsys_set_io_threads(kIoThreads);
  zsys_init();
  // czmq would log to standard output, which the gateway keeps for --help and --version. It
  // has nothing to say unless something is wrong with it, and then it says it in its own form.
  zsys_set_logstream(stderr);
  for (const std::string& problem :
       {probeListen(settings.listen), checkService(settings.service)}) {
    if (!problem.empty()) return keys::Refusal{problem};
  }

  // The handler is bound before the frontend is made: a CURVE server that finds no ZAP handler
  // admits every client. zsock_new makes it in czmq's context, as zproxy makes the frontend.
  admission->handler.reset(zsock_new(ZMQ_REP));
  if (!admission->handler || zsock_bind(admission->handler.get(), "%s", kZapEndpoint) != 0) {
    return keys::Refusal{"cannot answer the handshakes' ZAP requests at " +
                         std::string(kZapEndpoint) + ": " + zmq_strerror(zmq_errno())};
  }
  // Told once the frontend listens, from the reading above, which the actor then owns.
  std::vector<std::string> start_lines = {"listening on " + settings.listen + " for " +
                                          plural(admission->current.keys.size(), "client key") +
                                          " of " + settings.clients.string() + ", forwarding to " +
                                          settings.service};
  start_lines.insert(start_lines.end(), admission->current.skipped.begin(),
                     admission->current.skipped.end());
  auto parts = std::make_unique<Parts>();
  parts->admission = std::move(admission);
  parts->admitter = startActor(admit, parts->admission.get());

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

  for (const std::string& line : start_lines) logLine(line);
  // After the lines above, which its own would otherwise come before.
  parts->service = settings.service;
  parts->service_check = startActor(watchService, &parts->service);
  return std::unique_ptr<Gateway>(new Gateway(std::move(parts)));
}

}  // namespace velmora::gateway
