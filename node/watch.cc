#include "node/watch.h"

#include <algorithm>

#include "node/replicated.h"
#include "node/wire.h"

namespace velmora::node {
namespace {

using namespace std::chrono_literals;

constexpr auto kAskPatience = 1000ms;
// Every so many polls the list of members is read again, for the engines to ask when this
// node's own does not answer.
constexpr int kMembersEvery = 50;

class FirstText final : public RowReceiver {
 public:
  bool row(std::span<const EngineValue> values) override {
    if (!values.empty() && values[0].type == EngineValue::kText) text = values[0].bytes;
    return false;
  }
  std::string text;
};

// The leader as `address`'s engine knows it.
EngineReply<LeaderInfo> askLeader(const std::string& address,
                                  const ClusterCredentials* credentials) {
  EngineReply<EngineConnection> connection =
      EngineConnection::connect(address, kAskPatience, credentials);
  if (!connection) return connection.failure();
  return connection->leader();
}

}  // namespace

ClusterWatch::ClusterWatch(WatchSettings settings, zmq::context_t& context)
    : settings_(std::move(settings)), notices_(context, zmq::socket_type::pair) {
  notices_.set(zmq::sockopt::linger, 0);
  notices_.bind(kNotices);
}

ClusterWatch::~ClusterWatch() { stop(); }

void ClusterWatch::start() {
  thread_ = std::thread([this] { run(); });
}

void ClusterWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

LeaderView ClusterWatch::view() const {
  std::lock_guard lock(mutex_);
  return view_;
}

void ClusterWatch::refresh() {
  {
    std::lock_guard lock(mutex_);
    asked_ = true;
  }
  wake_.notify_all();
}

void ClusterWatch::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, settings_.interval, [this] { return stopping_ || asked_; });
      if (stopping_) return;
      asked_ = false;
    }
    poll();
  }
}

void ClusterWatch::poll() {
  // This node's engine first; while it does not answer (it may be starting again), the others.
  std::vector<std::string> engines{settings_.engine};
  for (const std::vector<std::string>* list : {&members_, &settings_.seeds}) {
    for (const std::string& address : *list) {
      if (std::find(engines.begin(), engines.end(), address) == engines.end()) {
        engines.push_back(address);
      }
    }
  }
  LeaderInfo leader;
  for (const std::string& address : engines) {
    EngineReply<LeaderInfo> asked = askLeader(address, settings_.credentials);
    if (asked) {
      leader = *asked;
      break;
    }
  }

  LeaderView next = view();
  if (leader.id != next.id || leader.address != next.engine) {
    next = LeaderView{leader.id, leader.address, {}, leader.id == settings_.id};
  }
  if (next.id != 0 && next.endpoint.empty()) {
    if (next.self) {
      next.endpoint = settings_.endpoint;
    } else if (EngineReply<EngineConnection> connection =
                   EngineConnection::connect(next.engine, kAskPatience, settings_.credentials)) {
      if (EngineReply<std::uint32_t> db = connection->open(kClusterDatabase)) {
        const std::string id = std::to_string(next.id);
        const std::string_view values[] = {id};
        FirstText endpoint;
        if (connection->querySql(*db, "SELECT endpoint FROM nodes WHERE id = ?", endpoint,
                                 values)) {
          next.endpoint = endpoint.text;
        }
      }
    }
  }

  // This node's endpoint goes in the list through each new leader: a list written before this
  // node joined, or before its endpoint changed, may not hold it.
  if (next.id != 0 && registered_with_ != next.id) {
    if (EngineReply<EngineConnection> connection =
            EngineConnection::connect(next.engine, kAskPatience, settings_.credentials)) {
      EngineReply<std::uint32_t> db = connection->open(kClusterDatabase);
      if (db && connection->execSql(*db, kClusterSchema)) {
        const std::string id = std::to_string(settings_.id);
        const std::string_view values[] = {id, settings_.endpoint};
        if (connection->execSql(*db,
                                "INSERT INTO nodes(id, endpoint) VALUES(?, ?) "
                                "ON CONFLICT(id) DO UPDATE SET endpoint = excluded.endpoint",
                                values)) {
          registered_with_ = next.id;
        }
      }
    }
  }
  if (next.id != 0 && ++polls_ % kMembersEvery == 1) {
    if (EngineReply<EngineConnection> connection =
            EngineConnection::connect(next.engine, kAskPatience, settings_.credentials)) {
      if (EngineReply<std::vector<ServerInfo>> servers = connection->cluster()) {
        members_.clear();
        for (const ServerInfo& server : *servers) members_.push_back(server.address);
      }
    }
  }

  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (next.id != view_.id || next.engine != view_.engine) leadership_.fetch_add(1);
    changed = next.id != view_.id || next.engine != view_.engine || next.endpoint != view_.endpoint;
    view_ = next;
  }
  if (changed) (void)notices_.send(zmq::message_t(), zmq::send_flags::dontwait);
}

}  // namespace velmora::node
