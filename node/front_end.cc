#include "node/front_end.h"

#include <zmq.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database/script_file.h"
#include "node/executor.h"
#include "node/frames.h"
#include "node/log.h"
#include "node/peer_admission.h"
#include "node/statement_budget.h"
#include "protocol/utf8.h"
#include "service/loop.h"
#include "service/peer_watch.h"
#include "service/request_cutting.h"
#include "service/service.h"
#include "velmora/protocol.h"

namespace velmora::node {
namespace {

using namespace std::chrono_literals;

// Clients take it as a request that another node may be sent.
constexpr std::string_view kNoLeader = protocol::kNoLeaderText;

using WallClock = std::chrono::system_clock;

std::int64_t wallMilliseconds(WallClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string_view viewOf(const zmq::message_t& frame) {
  return {static_cast<const char*>(frame.data()), frame.size()};
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

zmq::message_t copyOf(const zmq::message_t& frame) {
  zmq::message_t copy;
  copy.copy(const_cast<zmq::message_t&>(frame));
  return copy;
}

// A reply of the protocol's: a JSON string of "Error: " and `description`.
zmq::message_t errorReply(std::string_view description) {
  std::string text = "\"";
  text.append(protocol::kErrorPrefix).append(description).append("\"");
  return zmq::message_t(text.data(), text.size());
}

// Sends `frames` as one message; false when the socket would block.
bool sendAll(zmq::socket_t& socket, std::vector<zmq::message_t>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto flags = (i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none) |
                       zmq::send_flags::dontwait;
    if (!socket.send(frames[i], flags)) return i != 0;  // a message is all or nothing from here
  }
  return true;
}

std::vector<zmq::message_t> receiveAll(zmq::socket_t& socket) {
  std::vector<zmq::message_t> frames;
  do {
    zmq::message_t& frame = frames.emplace_back();
    if (!socket.recv(frame, zmq::recv_flags::dontwait)) {
      frames.pop_back();
      break;
    }
  } while (frames.back().more());
  return frames;
}

// The node's answers: the service's dispatch on the replicated database, and the frames
// that nodes exchange.
class NodeRequests final : public RequestHandler {
 public:
  NodeRequests(ReplicatedDatabase& database, Database::FailureLog log, std::uint64_t script_file)
      : database_(database), service_(database), log_(std::move(log)), script_file_(script_file) {}

  void answer(std::span<const zmq::message_t> frames, ReplyWriter& reply) override {
    const std::string_view first = viewOf(frames[0]);
    if (first == kReadScript && frames.size() == 2) return readScript(viewOf(frames[1]), reply);
    if (first == kForward && frames.size() == 3) {
      const std::string_view request = viewOf(frames[1]);
      if (protocol::commandOf(request) != protocol::Command::kExecuteScript) {
        return reply.finish(Result::error("a forwarded script text must come with an sQuery"));
      }
      return finish(database_.executeScriptText(viewOf(frames[2])), reply);
    }
    if (first == kForward && frames.size() == 2) {
      return finish(service_.handle(viewOf(frames[1]), reply), reply);
    }
    if (frames.size() > 1) return reply.finish(Result::error("a request must be a single frame"));
    finish(service_.handle(first, reply), reply);
  }

 private:
  void finish(const Result& result, ReplyWriter& reply) {
    if (database_.takeNotLeader()) {
      reply.clear();
      reply.buffer().append(kNotLeader);
      return;
    }
    reply.finish(result);
  }

  // Reads the file of an sQuery taken here, for the leader to run its text.
  void readScript(std::string_view request, ReplyWriter& reply) {
    const Fields fields = cutFields(request);
    if (!protocol::isValidUtf8(request) || fields.count < 2) {
      // Refused before any operation runs: the dispatch tells why.
      return reply.finish(service_.handle(request, reply));
    }
    Expected<std::string> text = readScriptFile(fields.field[1], script_file_);
    if (!text) {
      Result refused = std::move(text).error();
      log_(refused.description());
      return reply.finish(refused);
    }
    reply.clear();
    reply.buffer().append(kScriptText);
    reply.buffer().append(*text);
  }

  ReplicatedDatabase& database_;
  Service service_;
  Database::FailureLog log_;
  std::uint64_t script_file_;
};

}  // namespace

bool namesEveryInterface(std::string_view endpoint) {
  constexpr std::string_view kTcp = "tcp://";
  if (!startsWith(endpoint, kTcp)) return false;
  const std::string_view rest = endpoint.substr(kTcp.size());
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, colon);
  return host == "*" || host == "0.0.0.0" || host == "[::]" || host == "::";
}

std::string advertisedEndpoint(const std::string& bound, const std::string& engine) {
  if (!namesEveryInterface(bound)) return bound;
  std::string engine_host;
  std::string engine_port;
  if (!splitAddress(engine, engine_host, engine_port)) return bound;
  if (engine_host.find(':') != std::string::npos) engine_host = "[" + engine_host + "]";
  return "tcp://" + engine_host + bound.substr(bound.rfind(':'));
}

// How long the router and the executor look for each other's next message without sleeping.
constexpr auto kSpin = std::chrono::microseconds(300);

struct FrontEnd::Router {
  // The frontend, the watch's notices, the executor and the peer endpoint come first in the poll,
  // then the admission's sockets, then each upstream's socket and monitor.
  static constexpr std::size_t kFixedItems = 4;

  struct Upstream {
    std::uint64_t leader = 0;
    std::string endpoint;
    std::string key;
    zmq::socket_t socket;
    zmq::socket_t monitor;
    std::size_t in_flight = 0;
    // Since when it is no longer the leader's, or its connection was lost.
    std::optional<Clock::time_point> retired;
    bool connected = false;
    bool handshake_failed = false;
  };

  struct Pending {
    std::vector<zmq::message_t> envelope;
    std::vector<zmq::message_t> body;
    bool from_peer = false;
    std::optional<std::string> script;
    // Waiting for a leader, queued for the executor, with the executor, or sent to the
    // leader's node.
    enum class At { kWaiting, kQueued, kHere, kUpstream } at = At::kWaiting;
    // For the executor: read the file of an sQuery here, for the leader to run.
    bool read_only = false;
    // When it came: a request waits for a leader this long at most, however often it went.
    Clock::time_point arrived = Clock::now();
    // When it must have started on the leader's engine: never later.
    WallClock::time_point deadline;
    // After a refusal, when it may go again.
    std::optional<Clock::time_point> not_before;
    int refusals = 0;
    // The one more try that a request out of patience gets while a leader is known: a node that
    // was slow to refuse it must not make it miss a leader elected meanwhile. Due once granted,
    // used once the request has gone on it.
    enum class LastTry { kNone, kDue, kUsed } last_try = LastTry::kNone;
    Upstream* upstream = nullptr;
    // The connection a client's request came over, followed while the request waits or runs: a
    // request whose client has gone is stopped.
    std::unique_ptr<PeerWatch> client;
    bool gone = false;
  };

  Router(zmq::context_t& context, FrontEndSettings settings, ClusterWatch& watch,
         ReplicatedDatabase& database, Database::FailureLog log)
      : context_(context),
        settings_(std::move(settings)),
        watch_(watch),
        frontend_(context, zmq::socket_type::router),
        peers_(context, zmq::socket_type::router),
        notices_(context, zmq::socket_type::pair),
        database_(database),
        requests_(database, std::move(log), settings_.script_file),
        direct_service_(database),
        direct_(direct_service_),
        reply_(settings_.max_reply),
        executor_(context, requests_, settings_.max_reply, kSpin),
        leader_lost_("the cluster's leader went away while it had the request; " +
                     mayHaveRun(settings_.settled)) {
    for (zmq::socket_t* socket : {&frontend_, &peers_}) {
      socket->set(zmq::sockopt::linger, 0);
      socket->set(zmq::sockopt::ipv6, 1);
      if (settings_.max_request < static_cast<std::uint64_t>(INT64_MAX)) {
        socket->set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(settings_.max_request));
      }
    }
    if (settings_.credentials) admission_.emplace(context, *settings_.credentials, settings_.peer);
    notices_.set(zmq::sockopt::linger, 0);
    notices_.connect(ClusterWatch::kNotices);
  }

  std::optional<std::string> bind() {
    if (admission_) {
      if (std::optional<std::string> why = admission_->guard(peers_)) return why;
    }
    for (const auto& [socket, endpoint] :
         {std::pair{&frontend_, &settings_.listen}, std::pair{&peers_, &settings_.peer}}) {
      try {
        socket->bind(*endpoint);
      } catch (const zmq::error_t& e) {
        return "cannot listen on " + *endpoint + ": " + e.what();
      }
    }
    return std::nullopt;
  }

  void run(const std::atomic<bool>& stopping) {
    view_ = watch_.view();
    while (!stopping.load()) {
      if (settings_.heartbeat) settings_.heartbeat->beat();
      std::vector<zmq::pollitem_t> items = {
          {frontend_.handle(), 0, ZMQ_POLLIN, 0},
          {notices_.handle(), 0, ZMQ_POLLIN, 0},
          {executor_.socket().handle(), 0, ZMQ_POLLIN, 0},
          {peers_.handle(), 0, ZMQ_POLLIN, 0},
      };
      if (admission_) {
        for (const zmq::pollitem_t& item : admission_->items()) items.push_back(item);
      }
      const std::size_t fixed = items.size();
      std::vector<Upstream*> polled;
      for (Upstream& upstream : upstreams_) {
        items.push_back({upstream.socket.handle(), 0, ZMQ_POLLIN, 0});
        items.push_back({upstream.monitor.handle(), 0, ZMQ_POLLIN, 0});
        polled.push_back(&upstream);
      }
      const bool busy = !waiting_.empty() || !upstreams_.empty();
      // While the executor runs what it was just handed, this thread looks again at once rather
      // than sleeping: a sleeping thread woken for a point query's reply costs more than the
      // query took at the engine, on a busy host several times more.
      const bool spinning = executor_.busy() && Clock::now() < spin_until_;
      if (spinning) std::this_thread::yield();
      try {
        zmq::poll(items.data(), items.size(),
                  spinning ? std::chrono::milliseconds(0)
                  : busy   ? 20ms
                           : 200ms);
      } catch (const zmq::error_t& e) {
        if (e.num() == EINTR) continue;
        if (e.num() == ETERM) return;
        throw;
      }
      if (items[1].revents & ZMQ_POLLIN) {
        while (!receiveAll(notices_).empty()) {
        }
        onView(watch_.view());
      }
      if (items[2].revents & ZMQ_POLLIN) onExecuted();
      if (admission_ && std::any_of(items.begin() + kFixedItems, items.begin() + fixed,
                                    [](const zmq::pollitem_t& item) { return item.revents; })) {
        admission_->serve();
      }
      if (items[3].revents & ZMQ_POLLIN) {
        for (int i = 0; i < 256; ++i) {
          std::vector<zmq::message_t> frames = receiveAll(peers_);
          if (frames.empty()) break;
          onPeer(std::move(frames));
        }
      }
      if (items[0].revents & ZMQ_POLLIN) {
        for (int i = 0; i < 256; ++i) {
          std::vector<zmq::message_t> frames = receiveAll(frontend_);
          if (frames.empty()) break;
          onClient(std::move(frames));
        }
      }
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (items[fixed + 2 * i].revents & ZMQ_POLLIN) {
          for (;;) {
            std::vector<zmq::message_t> frames = receiveAll(polled[i]->socket);
            if (frames.empty()) break;
            onUpstream(*polled[i], std::move(frames));
          }
        }
        if (items[fixed + 1 + 2 * i].revents & ZMQ_POLLIN) onMonitor(*polled[i]);
      }
      tick();
    }
  }

  static bool isForwarded(const std::vector<zmq::message_t>& frames) {
    return frames.size() >= 3 &&
           (viewOf(frames[1]) == kForwardBefore || viewOf(frames[1]) == kForward);
  }

  // A message at the peer endpoint: a request another node forwards, [routing id, kForwardBefore,
  // tag, deadline, request...] or [routing id, kForward, tag, request...], or the word that the
  // client of one has gone, [routing id, kStop, tag]; anything else is dropped.
  void onPeer(std::vector<zmq::message_t> frames) {
    if (frames.size() == 3 && viewOf(frames[1]) == kStop) return onStop(frames[0], frames[2]);
    const WallClock::time_point latest = WallClock::now() + settings_.start_within;
    const bool with_deadline = frames.size() >= 5 && viewOf(frames[1]) == kForwardBefore &&
                               frames[3].size() == sizeof(std::int64_t);
    if (!with_deadline && !(frames.size() >= 4 && viewOf(frames[1]) == kForward)) return;
    Pending pending;
    pending.from_peer = true;
    pending.deadline = latest;
    std::size_t request = 3;
    if (with_deadline) {
      std::int64_t milliseconds = 0;
      std::memcpy(&milliseconds, frames[3].data(), sizeof milliseconds);
      // Never later than this node would have set it, whatever the other node's clock says.
      pending.deadline =
          std::min(latest, WallClock::time_point(std::chrono::milliseconds(milliseconds)));
      request = 4;
    }
    pending.envelope.push_back(std::move(frames[0]));
    pending.envelope.push_back(std::move(frames[2]));
    pending.body.emplace_back(kForward.data(), kForward.size());
    for (std::size_t i = request; i < frames.size(); ++i) {
      pending.body.push_back(std::move(frames[i]));
    }
    if (!view_.self) {
      std::vector<zmq::message_t> answer;
      for (const zmq::message_t& frame : pending.envelope) answer.push_back(copyOf(frame));
      answer.emplace_back(kNotLeader.data(), kNotLeader.size());
      sendAll(peers_, answer);
      return;
    }
    const std::uint64_t tag = next_tag_++;
    Pending& kept = pending_[tag] = std::move(pending);
    if (late(tag, kept)) return;
    execute(tag, kept, false);
  }

  // A forwarded request at the endpoint of clients: whoever sent it, a client that passes itself
  // off as a node or a node of an earlier version, it runs nothing, skips no check, and is told so
  // as a forwarding node reads an answer.
  void refuseForwarded(std::vector<zmq::message_t>& frames) {
    std::vector<zmq::message_t> answer;
    answer.push_back(std::move(frames[0]));
    answer.push_back(std::move(frames[2]));
    answer.push_back(errorReply(
        "a request forwarded by a node is taken only at that node's peer endpoint (--peer), not "
        "where clients connect, and did not run; a node that forwards here runs an earlier "
        "velmora-node: start every node of the cluster with this one, and --peer"));
    sendAll(frontend_, answer);
  }

  // A message on the frontend: a client's request.
  void onClient(std::vector<zmq::message_t> frames) {
    if (isForwarded(frames)) return refuseForwarded(frames);
    // As a reply socket reads it: the routing envelope ends with the first empty frame, and a
    // message without one is dropped.
    std::size_t delimiter = 1;
    while (delimiter < frames.size() && frames[delimiter].size() != 0) ++delimiter;
    if (delimiter + 1 >= frames.size()) return;
    Pending pending;
    pending.deadline = WallClock::now() + settings_.start_within;
    pending.client = std::make_unique<PeerWatch>();
    // The routing frame is the socket's own; the request's frames came over the connection.
    pending.client->follow(frames.back());
    for (std::size_t i = 0; i <= delimiter; ++i) pending.envelope.push_back(std::move(frames[i]));
    for (std::size_t i = delimiter + 1; i < frames.size(); ++i) {
      pending.body.push_back(std::move(frames[i]));
    }
    const std::uint64_t tag = next_tag_++;
    route(tag, pending_[tag] = std::move(pending));
  }

  static bool isScript(const zmq::message_t& request) {
    const std::string_view text = viewOf(request);
    return protocol::commandOf(text) == protocol::Command::kExecuteScript &&
           protocol::isValidUtf8(text);
  }

  // Whether the dispatch answers the request before any operation runs (init, and what it
  // refuses: several frames, text that is not UTF-8, an unknown command, a missing field): such a
  // request is answered here, with no leader needed, in the words the leader would use.
  static bool answeredWithoutDatabase(const Pending& pending) {
    if (pending.body.size() > 1) return true;
    const std::string_view text = viewOf(pending.body[0]);
    if (!protocol::isValidUtf8(text)) return true;
    const std::optional<protocol::Command> command = protocol::commandOf(text);
    if (!command || *command == protocol::Command::kInit) return true;
    return cutFields(text).count < protocol::formOf(*command).min_fields;
  }

  // Answers a request that can no longer start in time: it never will.
  bool late(std::uint64_t tag, Pending& pending) {
    if (WallClock::now() <= pending.deadline) return false;
    answer(tag, errorReply("the request could not start on the cluster within " +
                           std::to_string(settings_.start_within.count() / 1000) +
                           " s of reaching it, and did not run; it may be sent again"));
    return true;
  }

  void route(std::uint64_t tag, Pending& pending) {
    if (answeredWithoutDatabase(pending)) return execute(tag, pending, false);
    if (late(tag, pending)) return;
    const bool held = pending.not_before && Clock::now() < *pending.not_before;
    if (view_.id == 0 || held || (!view_.self && view_.endpoint.empty())) {
      return wait(tag, pending);
    }
    if (view_.self) {
      tried(pending);
      return execute(tag, pending, false);
    }
    if (isScript(pending.body[0]) && !pending.script) return execute(tag, pending, true);
    Upstream& upstream = upstreamFor(view_);
    std::vector<zmq::message_t> frames;
    frames.emplace_back(kForwardBefore.data(), kForwardBefore.size());
    frames.push_back(tagFrame(tag));
    const std::int64_t deadline = wallMilliseconds(pending.deadline);
    frames.emplace_back(&deadline, sizeof deadline);
    frames.push_back(copyOf(pending.body[0]));
    if (pending.script) frames.emplace_back(pending.script->data(), pending.script->size());
    // Not yet connected to a leader just elected: that is no try, and the request keeps its last.
    if (!upstream.connected || !sendAll(upstream.socket, frames)) return wait(tag, pending);
    tried(pending);
    pending.at = Pending::At::kUpstream;
    pending.upstream = &upstream;
    ++upstream.in_flight;
  }

  static void tried(Pending& pending) {
    if (pending.last_try == Pending::LastTry::kDue) pending.last_try = Pending::LastTry::kUsed;
  }

  void wait(std::uint64_t tag, Pending& pending) {
    if (pending.at != Pending::At::kWaiting) {
      pending.at = Pending::At::kWaiting;
      pending.upstream = nullptr;
    }
    if (std::find(waiting_.begin(), waiting_.end(), tag) == waiting_.end()) {
      waiting_.push_back(tag);
    }
  }

  // Runs the request here, as the service's loop would run it: this node leads, or the request
  // needs no leader, or it is an sQuery whose file is read here (`read_only`). What needs no
  // database is answered at once; the rest waits its turn for the executor, in the order it came.
  void execute(std::uint64_t tag, Pending& pending, bool read_only) {
    pending.upstream = nullptr;
    if (!pending.from_peer && !read_only && answeredWithoutDatabase(pending)) {
      pending.at = Pending::At::kHere;
      return executed(tag, pending, answerRequest(direct_, pending.body, reply_));
    }
    pending.at = Pending::At::kQueued;
    pending.read_only = read_only;
    queued_.push_back(tag);
    feed();
  }

  // Gives the executor the next request queued for it, when it has none.
  void feed() {
    while (!executor_.busy() && !queued_.empty()) {
      const std::uint64_t tag = queued_.front();
      queued_.pop_front();
      auto found = pending_.find(tag);
      if (found == pending_.end() || found->second.at != Pending::At::kQueued) continue;
      Pending& pending = found->second;
      if (!pending.read_only && late(tag, pending)) continue;
      pending.at = Pending::At::kHere;
      running_ = tag;
      executor_.run(tag, framesToRun(pending));
      spin_until_ = Clock::now() + kSpin;
    }
  }

  void onExecuted() {
    while (std::optional<Executor::Finished> finished = executor_.finished()) {
      auto found = pending_.find(finished->tag);
      if (found != pending_.end() && found->second.at == Pending::At::kHere) {
        executed(finished->tag, found->second, std::move(finished->reply));
      }
    }
    feed();
  }

  static std::vector<zmq::message_t> framesToRun(const Pending& pending) {
    const bool read_only = pending.read_only;
    std::vector<zmq::message_t> frames;
    if (read_only) {
      frames.emplace_back(kReadScript.data(), kReadScript.size());
      frames.push_back(copyOf(pending.body[0]));
    } else if (pending.script) {
      frames.emplace_back(kForward.data(), kForward.size());
      frames.push_back(copyOf(pending.body[0]));
      frames.emplace_back(pending.script->data(), pending.script->size());
    } else {
      for (const zmq::message_t& frame : pending.body) frames.push_back(copyOf(frame));
    }
    return frames;
  }

  void answer(std::uint64_t tag, zmq::message_t reply) {
    auto found = pending_.find(tag);
    if (found == pending_.end()) return;
    std::vector<zmq::message_t> frames = std::move(found->second.envelope);
    frames.push_back(std::move(reply));
    sendAll(found->second.from_peer ? peers_ : frontend_, frames);
    pending_.erase(found);
  }

  void executed(std::uint64_t tag, Pending& pending, zmq::message_t reply) {
    const std::string_view text = viewOf(reply);
    if (pending.from_peer) return answer(tag, std::move(reply));
    if (text == kNotLeader) return refused(tag, pending);
    if (startsWith(text, kScriptText)) {
      pending.script = std::string(text.substr(kScriptText.size()));
      return route(tag, pending);
    }
    answer(tag, std::move(reply));
  }

  void onUpstream(Upstream& upstream, std::vector<zmq::message_t> frames) {
    if (frames.size() != 2) return;
    const std::optional<std::uint64_t> tag = tagOf(frames[0]);
    if (!tag) return;
    auto found = pending_.find(*tag);
    if (found == pending_.end() || found->second.upstream != &upstream) return;
    Pending& pending = found->second;
    --upstream.in_flight;
    if (viewOf(frames[1]) == kNotLeader) return refused(*tag, pending);
    answer(*tag, std::move(frames[1]));
  }

  // A node that does not lead refused the request before it ran, as one does while its view of
  // the cluster lags its engine's: it goes again, to the leader the view knows by then, after a
  // pause that grows with each refusal. A count of refusals would give up on a request that
  // came early in an election, while later ones are already served.
  void refused(std::uint64_t tag, Pending& pending) {
    ++pending.refusals;
    if (outOfPatience(pending)) return answer(tag, errorReply(kNoLeader));
    if (pending.last_try != Pending::LastTry::kDue) {
      pending.not_before = Clock::now() + 25ms * (1 << std::min(pending.refusals, 4));
    }
    watch_.refresh();
    wait(tag, pending);
  }

  // Whether a request has waited for a leader for as long as it may: it then goes once more if
  // the view knows a leader, straight away, and is answered that there is none only after that,
  // and only while the view knows none. A view that still names a leader that refuses lags an
  // election that the others have won, as a loaded follower's can by a second or more: the
  // request goes on until its deadline, which late() answers.
  bool outOfPatience(Pending& pending) {
    if (Clock::now() - pending.arrived <= settings_.leader_patience) return false;
    const bool leader_known = view_.id != 0 && (view_.self || !view_.endpoint.empty());
    switch (pending.last_try) {
      case Pending::LastTry::kUsed:
        return !leader_known;
      case Pending::LastTry::kDue:
        return false;
      case Pending::LastTry::kNone:
        if (!leader_known) return true;
        pending.last_try = Pending::LastTry::kDue;
        pending.not_before.reset();
        return false;
    }
    return true;
  }

  void onMonitor(Upstream& upstream) {
    for (;;) {
      std::vector<zmq::message_t> event = receiveAll(upstream.monitor);
      if (event.empty()) return;
      if (event[0].size() < sizeof(std::uint16_t)) continue;
      std::uint16_t number = 0;
      std::memcpy(&number, event[0].data(), sizeof number);
      if (number == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
        upstream.connected = true;
      } else if (number == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL ||
                 number == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
        forwardingRefused(upstream);
      } else if (number == ZMQ_EVENT_DISCONNECTED) {
        upstream.connected = false;
        // What was sent on the connection that broke gets no answer.
        failInFlight(upstream);
      }
    }
  }

  void failInFlight(Upstream& upstream) {
    std::vector<std::uint64_t> lost;
    for (auto& [tag, pending] : pending_) {
      if (pending.at == Pending::At::kUpstream && pending.upstream == &upstream) {
        lost.push_back(tag);
      }
    }
    for (const std::uint64_t tag : lost) answer(tag, errorReply(leader_lost_));
    upstream.in_flight = 0;
  }

  // A leader's peer endpoint that did not take this node's handshake: told once for each, whether
  // the socket tries again or gives up; nothing is sent there meanwhile.
  void forwardingRefused(Upstream& upstream) {
    if (upstream.handshake_failed) return;
    upstream.handshake_failed = true;
    logLine("the peer endpoint of node " + std::to_string(upstream.leader) + ", " +
            upstream.endpoint +
            ", refused this node's CURVE handshake: the nodes' credentials differ; give every "
            "node the same --credentials");
  }

  // The socket that forwards to the leader's peer endpoint: a CURVE client with the cluster's
  // pair, to the key that the leader's node entered beside its endpoint, or in the clear on a
  // plain network.
  zmq::socket_t forwardingSocket(const LeaderView& view) {
    zmq::socket_t socket(context_, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::ipv6, 1);
    socket.set(zmq::sockopt::immediate, 1);
    // A leader whose host goes silent is noticed within the timeout, not never.
    socket.set(zmq::sockopt::heartbeat_ivl, 250);
    socket.set(zmq::sockopt::heartbeat_timeout, 1500);
    if (settings_.credentials) {
      const client::Certificate& own = settings_.credentials->curve();
      socket.set(zmq::sockopt::curve_serverkey, view.key);
      socket.set(zmq::sockopt::curve_publickey, own.public_key);
      socket.set(zmq::sockopt::curve_secretkey, own.secret_key);
    }
    return socket;
  }

  static bool leadsTo(const Upstream& upstream, const LeaderView& view) {
    return upstream.leader == view.id && upstream.endpoint == view.endpoint &&
           upstream.key == view.key;
  }

  Upstream& upstreamFor(const LeaderView& view) {
    for (Upstream& upstream : upstreams_) {
      if (!upstream.retired && leadsTo(upstream, view)) return upstream;
    }
    Upstream& upstream = upstreams_.emplace_back();
    upstream.leader = view.id;
    upstream.endpoint = view.endpoint;
    upstream.key = view.key;
    upstream.socket = forwardingSocket(view);
    const std::string monitor = "inproc://velmora-node-upstream-" + std::to_string(next_monitor_++);
    zmq_socket_monitor(upstream.socket.handle(), monitor.c_str(),
                       ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED |
                           ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH);
    upstream.monitor = zmq::socket_t(context_, zmq::socket_type::pair);
    upstream.monitor.set(zmq::sockopt::linger, 0);
    upstream.monitor.connect(monitor);
    try {
      upstream.socket.connect(view.endpoint);
    } catch (const zmq::error_t& e) {
      // Nothing is sent on a socket that never connects: requests wait for another leader.
      logLine("cannot forward to node " + std::to_string(view.id) + " at " + view.endpoint +
              ", the peer endpoint it entered: " + e.what() + "; start it with a --peer or " +
              "--advertise-peer that the other nodes can connect to");
    }
    return upstream;
  }

  void onView(const LeaderView& view) {
    if (view.id != view_.id || view.endpoint != view_.endpoint || view.key != view_.key) {
      if (view.id == 0) {
        logLine("no leader is known");
      } else if (view.self) {
        logLine("this node is the leader");
      } else if (!view.endpoint.empty()) {
        logLine("the leader is node " + std::to_string(view.id) + ", at " + view.endpoint);
      }
    }
    view_ = view;
    if (!view_.self && view_.id != 0 && executor_.busy()) {
      // Another engine leads: what this one has cannot succeed, and may be held there for as long
      // as it is paused. Its client is told now, and the engine asked to stop it.
      auto found = pending_.find(running_);
      if (found != pending_.end() && found->second.at == Pending::At::kHere &&
          !found->second.read_only) {
        database_.stopRunning();
        answer(running_, errorReply(leader_lost_));
      }
    }
    if (!view_.self) {
      // What has not started here yet goes to the leader instead; a script file still to read
      // is read here all the same.
      std::deque<std::uint64_t> kept;
      for (const std::uint64_t tag : queued_) {
        auto found = pending_.find(tag);
        if (found == pending_.end() || found->second.at != Pending::At::kQueued) continue;
        if (found->second.read_only) {
          kept.push_back(tag);
        } else if (found->second.from_peer) {
          answer(tag, zmq::message_t(kNotLeader.data(), kNotLeader.size()));
        } else {
          wait(tag, found->second);
        }
      }
      queued_ = std::move(kept);
    }
    for (Upstream& upstream : upstreams_) {
      if (!upstream.retired && !leadsTo(upstream, view)) {
        upstream.retired = Clock::now();
      }
    }
  }

  // Another node's client has gone: what it forwarded for that client stops here too.
  void onStop(const zmq::message_t& routing, const zmq::message_t& tag) {
    for (auto& [local, pending] : pending_) {
      if (!pending.from_peer || viewOf(pending.envelope[0]) != viewOf(routing) ||
          viewOf(pending.envelope[1]) != viewOf(tag)) {
        continue;
      }
      return stopFor(local, pending);
    }
  }

  // Stops a request whose client has gone. What waits goes without an answer, which would reach
  // nobody; what runs here is stopped where that undoes no more than its own work; what another
  // node runs is stopped there.
  void stopFor(std::uint64_t tag, Pending& pending) {
    pending.gone = true;
    switch (pending.at) {
      case Pending::At::kWaiting:
      case Pending::At::kQueued:
        pending_.erase(tag);
        return;
      case Pending::At::kHere:
        if (!pending.read_only) database_.abandonRunning();
        return;
      case Pending::At::kUpstream: {
        std::vector<zmq::message_t> frames;
        frames.emplace_back(kStop.data(), kStop.size());
        frames.push_back(tagFrame(tag));
        sendAll(pending.upstream->socket, frames);
        --pending.upstream->in_flight;
        pending_.erase(tag);
        return;
      }
    }
  }

  void stopWhereClientsHaveGone() {
    std::vector<std::uint64_t> gone;
    for (auto& [tag, pending] : pending_) {
      if (pending.client && !pending.gone && pending.client->clientGone()) gone.push_back(tag);
    }
    for (const std::uint64_t tag : gone) {
      auto found = pending_.find(tag);
      if (found != pending_.end()) stopFor(tag, found->second);
    }
  }

  // Answers what waits for the executor past its time now, rather than once its turn comes.
  void refuseLateQueued() {
    for (const std::uint64_t tag : queued_) {
      auto found = pending_.find(tag);
      if (found != pending_.end() && found->second.at == Pending::At::kQueued &&
          !found->second.read_only) {
        late(tag, found->second);
      }
    }
  }

  void tick() {
    stopWhereClientsHaveGone();
    refuseLateQueued();
    const auto now = Clock::now();
    if (admission_) admission_->summarise();
    std::vector<std::uint64_t> waiting = std::move(waiting_);
    waiting_.clear();
    for (const std::uint64_t tag : waiting) {
      auto found = pending_.find(tag);
      if (found == pending_.end() || found->second.at != Pending::At::kWaiting) continue;
      if (outOfPatience(found->second)) {
        answer(tag, errorReply(kNoLeader));
        continue;
      }
      if (late(tag, found->second)) continue;
      route(tag, found->second);
    }
    for (auto upstream = upstreams_.begin(); upstream != upstreams_.end();) {
      if (upstream->retired &&
          (upstream->in_flight == 0 || now - *upstream->retired > settings_.forward_patience)) {
        failInFlight(*upstream);
        upstream = upstreams_.erase(upstream);
      } else {
        ++upstream;
      }
    }
  }

  zmq::context_t& context_;
  FrontEndSettings settings_;
  ClusterWatch& watch_;
  zmq::socket_t frontend_;
  // Before the peer endpoint, which must close first: see PeerAdmission::guard.
  std::optional<PeerAdmission> admission_;
  zmq::socket_t peers_;
  zmq::socket_t notices_;
  // Used by the executor's thread alone, but for stopRunning().
  ReplicatedDatabase& database_;
  // The requests that need the database, run by the executor's thread alone.
  NodeRequests requests_;
  // What answers the requests that need no database, on this thread: init, and what the
  // dispatch refuses before any operation runs, in the leader's words.
  Service direct_service_;
  ServiceRequests direct_;
  ReplyWriter reply_;
  Executor executor_;
  std::deque<std::uint64_t> queued_;
  // The request the executor has, or had last.
  std::uint64_t running_ = 0;
  Clock::time_point spin_until_;
  const std::string leader_lost_;
  LeaderView view_;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::vector<std::uint64_t> waiting_;
  std::list<Upstream> upstreams_;
  std::uint64_t next_tag_ = 1;
  int next_monitor_ = 0;
};

FrontEnd::FrontEnd(zmq::context_t& context, FrontEndSettings settings, ClusterWatch& watch,
                   ReplicatedDatabase& database, Database::FailureLog log)
    : router_(std::make_unique<Router>(context, std::move(settings), watch, database,
                                       std::move(log))) {}

FrontEnd::~FrontEnd() = default;

std::optional<std::string> FrontEnd::bind() { return router_->bind(); }

void FrontEnd::run(const std::atomic<bool>& stopping) { router_->run(stopping); }

}  // namespace velmora::node
