#include "velmora/client.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

namespace velmora::client {
namespace {

using Clock = std::chrono::steady_clock;

// Between rounds of a cluster's endpoints that found no leader: an election takes some hundreds
// of milliseconds, and each node has held the request a while before it answered so.
constexpr std::chrono::milliseconds kRoundPause{100};

// The text holds nothing that JSON escapes, so the node's reply is it between quotes, and a
// reply is told by comparing its text: every reply of a call to a cluster goes past here, and
// one of many megabytes would otherwise be parsed once more for it.
static_assert(protocol::kNoLeaderText.find_first_of("\"\\") == std::string_view::npos);

bool isNoLeader(std::string_view reply) {
  // The whole reply: an error of the SQL's own (a trigger's RAISE) may begin the same way.
  static const std::string kReply = [] {
    std::string text = "\"";
    text += protocol::kErrorPrefix;
    text += protocol::kNoLeaderText;
    return text + '"';
  }();
  return reply == kReply;
}

std::string seconds(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

bool isZ85Key(const std::string& key) {
  std::uint8_t bytes[32];
  return key.size() == 40 && zmq_z85_decode(bytes, key.c_str()) != nullptr;
}

// Why the keys of `options` cannot be used, or empty when they can (or none are set).
std::string checkKeys(const Options& options) {
  if (options.server_key.empty()) return "";
  if (!isZ85Key(options.server_key)) return "the server key is not a Z85 key of 40 characters";
  if (!isZ85Key(options.certificate.public_key) || !isZ85Key(options.certificate.secret_key)) {
    return "a server key needs this client's certificate too: a public and a secret Z85 key of "
           "40 characters each";
  }
  return "";
}

// What becomes of a request whose reply a call stopped waiting for. The call closes its
// connection, and the service stops a request whose client has gone; velmora-gateway, which
// CURVE stands for here, keeps its own connection to the service open.
std::string afterGivingUp(const Options& options) {
  if (!options.server_key.empty()) {
    return "the request may still run on the service behind the gateway";
  }
  std::string told =
      "its connection is closed, which stops the request on the service, but it may have run "
      "already";
  // The nodes of a cluster: what they took from a client starts within a deadline, or never.
  if (options.endpoints.size() > 1) {
    told +=
        "; a cluster starts a request within 5 s of taking it, so that one of one statement has "
        "run, or never will, 11 s after it was sent (at the nodes' default --latency-ms)";
  }
  return told;
}

// What the socket monitor tells; the rest of its events say nothing a call needs.
constexpr int kWatchedEvents =
    ZMQ_EVENT_CONNECT_DELAYED | ZMQ_EVENT_CLOSED | ZMQ_EVENT_CONNECT_RETRIED |
    ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
    ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

}  // namespace

// One REQ socket and the monitor of its connection. A socket that missed a reply accepts no
// further request, so a failed call drops the whole connection and the next call makes another.
class Client::Connection {
 public:
  Connection(zmq::context_t& context, const Options& options, std::string endpoint,
             bool wait_for_service)
      : options_(options),
        endpoint_(std::move(endpoint)),
        wait_for_service_(wait_for_service),
        socket_(context, zmq::socket_type::req) {
    // Unsent requests are dropped when a socket is abandoned, so that closing never waits.
    socket_.set(zmq::sockopt::linger, 0);
    // A name may resolve to an IPv6 address first, as localhost often does.
    socket_.set(zmq::sockopt::ipv6, 1);
    if (!options_.server_key.empty()) {
      socket_.set(zmq::sockopt::curve_serverkey, options_.server_key);
      socket_.set(zmq::sockopt::curve_publickey, options_.certificate.public_key);
      socket_.set(zmq::sockopt::curve_secretkey, options_.certificate.secret_key);
    }
    // A monitor endpoint is an inproc name of the context, which other clients share.
    static std::atomic<unsigned long> next{0};
    const std::string monitor = "inproc://velmora-client-monitor-" + std::to_string(next++);
    if (zmq_socket_monitor(socket_.handle(), monitor.c_str(), kWatchedEvents) != 0) {
      throw zmq::error_t();
    }
    monitor_.emplace(context, zmq::socket_type::pair);
    monitor_->set(zmq::sockopt::linger, 0);
    monitor_->connect(monitor);
    socket_.connect(endpoint_);
  }

  ~Connection() {
    // The monitor stops before its socket closes, so that it never writes to a closed pair.
    zmq_socket_monitor(socket_.handle(), nullptr, 0);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `request` and waits for its reply until `deadline` (none: no limit).
  Outcome<std::string> exchange(std::string_view request,
                                std::optional<Clock::time_point> deadline);
  // After a failed exchange: whether its request may have reached the peer.
  bool mayHaveDelivered() const { return may_have_delivered_; }

 private:
  // What the monitor has told since the last look: a failure that no reply can follow, if any.
  std::optional<Failure> readEvents();
  Failure unreachable(bool resolved) const;
  Failure rejected(int event, std::uint32_t value) const;

  const Options& options_;
  const std::string endpoint_;
  const bool wait_for_service_;
  zmq::socket_t socket_;
  std::optional<zmq::socket_t> monitor_;
  // Whether the socket tried to connect since its last retry, and whether it ever got through.
  bool attempted_ = false;
  bool handshook_ = false;
  // Whether a connection is up, as far as the events read tell.
  bool connected_ = false;
  // Whether the request of the exchange under way has been queued, and whether a connection
  // was up since then, over which it may have gone: a request queued while none is up waits
  // in the socket for the next, and goes nowhere if none comes.
  bool queued_ = false;
  bool may_have_delivered_ = false;
};

std::optional<Failure> Client::Connection::readEvents() {
  for (;;) {
    zmq::message_t event;
    zmq::message_t address;
    if (!monitor_->recv(event, zmq::recv_flags::dontwait)) return std::nullopt;
    // Every event is two frames: its number and value, then the endpoint.
    if (event.more()) (void)monitor_->recv(address, zmq::recv_flags::none);
    if (event.size() < 6) continue;
    std::uint16_t number;
    std::uint32_t value;
    std::memcpy(&number, event.data(), sizeof number);
    std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof number, sizeof value);
    switch (number) {
      case ZMQ_EVENT_CONNECT_DELAYED:
      case ZMQ_EVENT_CLOSED:
        attempted_ = true;
        break;
      case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
        handshook_ = true;
        connected_ = true;
        if (queued_) may_have_delivered_ = true;
        break;
      case ZMQ_EVENT_DISCONNECTED:
        connected_ = false;
        break;
      case ZMQ_EVENT_CONNECT_RETRIED: {
        // A retry follows a failed attempt; with no attempt at all, the name did not resolve.
        const bool resolved = attempted_;
        attempted_ = false;
        if (!wait_for_service_) return unreachable(resolved);
        break;
      }
      case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
      case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
      case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
        return rejected(number, value);
      default:
        break;
    }
  }
}

Failure Client::Connection::unreachable(bool resolved) const {
  const std::string& endpoint = endpoint_;
  if (!resolved) {
    return Failure(Failure::Kind::kUnreachable,
                   "nothing answers at " + endpoint + ": its host name does not resolve");
  }
  if (handshook_) {
    return Failure(Failure::Kind::kUnreachable,
                   "the connection to " + endpoint +
                       " was lost and nothing answers there now; the request may have run");
  }
  return Failure(Failure::Kind::kUnreachable,
                 "nothing answers at " + endpoint + ": connection refused");
}

Failure Client::Connection::rejected(int event, std::uint32_t value) const {
  const std::string& endpoint = endpoint_;
  const bool curve = !options_.server_key.empty();
  std::string why;
  if (event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
    why = value == 400 ? endpoint + " refused this client's key"
                       : endpoint + " could not check this client's key (status " +
                             std::to_string(value) + ")";
  } else if (curve) {
    // A server that cannot open the client's first message closes the connection without a
    // word, as one that speaks no CURVE may do before it says so.
    why = endpoint +
          " ended the CURVE handshake: it is not the server of the key given, or speaks no CURVE";
  } else {
    // Told apart they are not: the peer may close before its reason arrives.
    why = endpoint +
          " ended the ZeroMQ handshake of a client without keys: it may speak only CURVE (give "
          "its public key as the server key, and this client's certificate), or no ZeroMQ";
  }
  return Failure(Failure::Kind::kRejected, why);
}

Outcome<std::string> Client::Connection::exchange(std::string_view request,
                                                  std::optional<Clock::time_point> deadline) {
  const std::string& endpoint = endpoint_;
  const auto timedOut = [&] {
    return Failure(Failure::Kind::kTimeout,
                   "no reply from " + endpoint + " within " + seconds(options_.timeout) + "; " +
                       afterGivingUp(options_) + ", so do not send a write again blindly");
  };
  // What happened since the last exchange comes first: a connection lost since then, which
  // the request could not have used.
  queued_ = false;
  may_have_delivered_ = false;
  if (std::optional<Failure> failure = readEvents()) return std::move(*failure);
  queued_ = true;
  may_have_delivered_ = connected_;
  // A REQ socket queues a request until a peer takes it: this does not wait for one.
  if (!socket_.send(zmq::buffer(request.data(), request.size()), zmq::send_flags::dontwait)) {
    return Failure(Failure::Kind::kTransport, "could not queue the request for " + endpoint);
  }
  for (;;) {
    zmq::pollitem_t items[] = {{socket_.handle(), 0, ZMQ_POLLIN, 0},
                               {monitor_->handle(), 0, ZMQ_POLLIN, 0}};
    std::chrono::milliseconds wait{-1};
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return timedOut();
      wait = left;
    }
    if (zmq_poll(items, 2, static_cast<long>(wait.count())) < 0) {
      if (zmq_errno() == EINTR) {
        return Failure(Failure::Kind::kInterrupted, "stopped waiting for the reply from " +
                                                        endpoint + "; " + afterGivingUp(options_));
      }
      throw zmq::error_t();
    }
    if (items[1].revents & ZMQ_POLLIN) {
      if (std::optional<Failure> failure = readEvents()) return std::move(*failure);
    }
    if (items[0].revents & ZMQ_POLLIN) break;
  }
  zmq::message_t reply;
  (void)socket_.recv(reply, zmq::recv_flags::none);
  if (!reply.more()) return reply.to_string();
  // The service never sends more than one frame.
  return Failure(Failure::Kind::kBadReply, "the reply has more than one frame");
}

namespace {

std::vector<std::string> endpointsOf(const Options& options) {
  if (options.endpoints.empty()) return {options.endpoint};
  return options.endpoints;
}

}  // namespace

Client::Client(Options options)
    : options_(std::move(options)),
      endpoints_(endpointsOf(options_)),
      own_context_(std::make_unique<zmq::context_t>()),
      context_(own_context_.get()) {}

Client::Client(zmq::context_t& context, Options options)
    : options_(std::move(options)), endpoints_(endpointsOf(options_)), context_(&context) {}

// The connection goes before a context of our own, whose destruction would wait for it.
Client::~Client() { connection_.reset(); }

Outcome<Client::Connection*> Client::connection(std::size_t at, bool wait_for_service) {
  if (connection_ && connected_to_ == at) return connection_.get();
  connection_.reset();
  if (const std::string why = checkKeys(options_); !why.empty()) {
    return Failure(Failure::Kind::kTransport, why);
  }
  try {
    connection_ =
        std::make_unique<Connection>(*context_, options_, endpoints_[at], wait_for_service);
    connected_to_ = at;
  } catch (const zmq::error_t& error) {
    return Failure(Failure::Kind::kTransport,
                   "cannot connect to " + endpoints_[at] + ": " + error.what());
  } catch (const std::bad_alloc&) {
    return Failure(Failure::Kind::kTransport, "out of memory");
  }
  return connection_.get();
}

Outcome<std::string> Client::sendTo(std::size_t at, std::string_view request,
                                    std::optional<Clock::time_point> deadline,
                                    bool wait_for_service, bool* unsent) {
  if (unsent) *unsent = true;
  Outcome<Connection*> connection = this->connection(at, wait_for_service);
  if (!connection) return connection.failure();
  Outcome<std::string> reply = Failure(Failure::Kind::kTransport, "");
  try {
    reply = (*connection)->exchange(request, deadline);
  } catch (const zmq::error_t& error) {
    reply = Failure(Failure::Kind::kTransport,
                    "request to " + endpoints_[at] + " failed: " + error.what());
  } catch (const std::bad_alloc&) {
    reply = Failure(Failure::Kind::kTransport, "out of memory");
  }
  if (!reply) {
    if (unsent) *unsent = !connection_->mayHaveDelivered();
    // Whatever failed, the socket may hold a request whose reply would come late: start afresh.
    connection_.reset();
  }
  return reply;
}

Outcome<std::string> Client::send(std::string_view request) {
  // The time limit counts from the call, connecting included.
  std::optional<Clock::time_point> deadline;
  if (options_.timeout.count() > 0) deadline = Clock::now() + options_.timeout;
  if (endpoints_.size() == 1) {
    return sendTo(0, request, deadline, options_.wait_for_service, nullptr);
  }
  const auto expired = [&] { return deadline && Clock::now() >= *deadline; };
  const std::size_t first = current_;
  for (;;) {
    // A node that nothing answers at is passed over at once, even when waiting for the
    // service: another node may answer meanwhile.
    std::optional<std::string> no_leader;
    std::string unreachable;
    for (std::size_t turn = 0; turn < endpoints_.size(); ++turn) {
      // A call past its limit sends nothing more: the request would be queued, and dropped.
      if (turn > 0 && expired()) break;
      const std::size_t at = (first + turn) % endpoints_.size();
      bool unsent = false;
      Outcome<std::string> reply = sendTo(at, request, deadline, false, &unsent);
      if (reply && !isNoLeader(*reply)) {
        current_ = at;
        return reply;
      }
      if (reply) {
        no_leader = std::move(*reply);
      } else if (reply.failure().kind() == Failure::Kind::kUnreachable && unsent) {
        if (!unreachable.empty()) unreachable += "; ";
        unreachable += reply.failure().message();
      } else {
        return reply;
      }
    }
    if (!no_leader && !options_.wait_for_service) {
      return Failure(Failure::Kind::kUnreachable, unreachable);
    }
    if (deadline && Clock::now() + kRoundPause >= *deadline) {
      if (no_leader) return std::move(*no_leader);
      return Failure(Failure::Kind::kUnreachable, unreachable);
    }
    // As a wait for a reply does, a signal ends the pause; nothing is in flight during it.
    if (::poll(nullptr, 0, static_cast<int>(kRoundPause.count())) < 0 && errno == EINTR) {
      return Failure(Failure::Kind::kInterrupted,
                     "stopped waiting for a node of the cluster to answer; the request did "
                     "not run");
    }
  }
}

Outcome<Reply> Client::call(std::string_view request) {
  Outcome<std::string> text = send(request);
  if (!text) return text.failure();
  return parseReply(*text);
}

Outcome<Reply> Client::callBuilt(const Outcome<std::string>& request) {
  if (!request) return request.failure();
  return call(std::string_view(*request));
}

Outcome<Reply> Client::init() { return call(std::string_view(initRequest())); }

Outcome<Reply> Client::close() { return call(std::string_view(closeRequest())); }

Outcome<Reply> Client::connect(std::string_view name) { return callBuilt(connectRequest(name)); }

Outcome<Reply> Client::query(std::string_view sql, const Fetch& fetch, const Values& values) {
  return callBuilt(queryRequest(sql, fetch, values));
}

Outcome<Reply> Client::batch(std::string_view sql, const std::vector<Values>& rows) {
  return callBuilt(batchRequest(sql, rows));
}

Outcome<Reply> Client::script(std::string_view path) { return callBuilt(scriptRequest(path)); }

}  // namespace velmora::client
