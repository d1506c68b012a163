#include "node/watch.h"

#include <algorithm>

#include "node/log.h"
#include "node/replicated.h"
#include "node/wire.h"

namespace velmora::node {
namespace {

using namespace std::chrono_literals;

constexpr auto kAskPatience = 1000ms;
// Every so many polls the list of members is read again, for the engines to ask when this
// node's own does not answer.
constexpr int kMembersEvery = 50;

// What an entry of an earlier version lacks, added to its table: the nodes of a cluster made
// before the peer endpoints keep their entries, and an earlier node's own statements go on
// working. Two nodes may add the same column at once; the one that finds it there fails, and
// writes its entry all the same.
void addPeerColumns(EngineConnection& connection, std::uint32_t db) {
  TextRows columns;
  if (!connection.querySql(db, "SELECT name FROM pragma_table_info('nodes')", columns)) return;
  for (const char* column : {"peer", "peer_key"}) {
    const bool there = std::any_of(columns.rows.begin(), columns.rows.end(), [&](const auto& row) {
      return !row.empty() && row[0] == column;
    });
    if (!there) {
      (void)connection.execSql(db, std::string("ALTER TABLE nodes ADD COLUMN ") + column + " TEXT");
    }
  }
}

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
  // The socket passes to the new thread here: a ZeroMQ socket may not be used from two threads at
  // once.
  thread_ = std::thread([this] { run(); });
}

void ClusterWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A poll under way finishes first, so this can take as long as its connection attempts do.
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
      // Cleared before the poll, so that a refresh() during it brings another poll at once.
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
    next = LeaderView{};
    next.id = leader.id;
    next.engine = leader.address;
    next.self = leader.id == settings_.id;
  }
  if (next.self) {
    next.endpoint = settings_.peer;
    next.key = settings_.credentials ? settings_.credentials->curve().public_key : std::string();
  } else if (next.id != 0 && (next.endpoint.empty() || polls_ % kMembersEvery == 0)) {
    // Read again now and then, for a leader that came back under its number with another key.
    readPeer(next);
  }

  // This node's endpoint goes in the list through each new leader: a list written before this
  // node joined, or before its endpoint changed, may not hold it.
  if (next.id != 0 && registered_with_ != next.id && enter(next)) registered_with_ = next.id;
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
    changed = next.id != view_.id || next.engine != view_.engine ||
              next.endpoint != view_.endpoint || next.key != view_.key;
    view_ = next;
  }
  if (changed) (void)notices_.send(zmq::message_t(), zmq::send_flags::dontwait);
}

bool ClusterWatch::enter(const LeaderView& leader) {
  EngineReply<EngineConnection> connection =
      EngineConnection::connect(leader.engine, kAskPatience, settings_.credentials);
  if (!connection) return false;
  EngineReply<std::uint32_t> db = connection->open(kClusterDatabase);
  if (!db || !connection->execSql(*db, kClusterSchema)) return false;
  addPeerColumns(*connection, *db);
  const std::string id = std::to_string(settings_.id);
  const std::string key =
      settings_.credentials ? settings_.credentials->curve().public_key : std::string();
  // Written only when it changed: every node enters itself as soon as a leader is elected, and
  // each write would hold the cluster's database for a moment, when the new leader's node has
  // its own to make there.
  const std::string_view id_value[] = {id};
  TextRows entry;
  if (connection->querySql(*db, "SELECT endpoint, peer, peer_key FROM nodes WHERE id = ?", entry,
                           id_value) &&
      entry.rows ==
          std::vector<std::vector<std::string>>{{settings_.endpoint, settings_.peer, key}}) {
    return true;
  }
  const std::string_view values[] = {id, settings_.endpoint, settings_.peer, key};
  return static_cast<bool>(
      connection->execSql(*db,
                          "INSERT INTO nodes(id, endpoint, peer, peer_key) VALUES(?, ?, ?, ?) "
                          "ON CONFLICT(id) DO UPDATE SET endpoint = excluded.endpoint, "
                          "peer = excluded.peer, peer_key = excluded.peer_key",
                          values));
}

void ClusterWatch::readPeer(LeaderView& view) {
  EngineReply<EngineConnection> connection =
      EngineConnection::connect(view.engine, kAskPatience, settings_.credentials);
  if (!connection) return;
  EngineReply<std::uint32_t> db = connection->open(kClusterDatabase);
  if (!db) return;
  const std::string id = std::to_string(view.id);
  const std::string_view values[] = {id};
  TextRows entry;
  if (!connection->querySql(*db, "SELECT endpoint, peer, peer_key FROM nodes WHERE id = ?", entry,
                            values) ||
      entry.rows.empty() || entry.rows[0].size() != 3) {
    return;
  }
  const std::vector<std::string>& row = entry.rows[0];
  // Forwarding with credentials needs the key that the leader's peer endpoint speaks with.
  if (row[1].empty() || (settings_.credentials && row[2].empty())) {
    if (told_no_peer_ != view.id) {
      told_no_peer_ = view.id;
      logLine("the leader, node " + std::to_string(view.id) + " at " + row[0] +
              ", names no peer endpoint yet; requests taken here wait until it does, which a "
              "node of an earlier velmora-node never does: start every node of the cluster with "
              "this one and --peer");
    }
    view.endpoint.clear();
    view.key.clear();
    return;
  }
  view.endpoint = row[1];
  view.key = settings_.credentials ? row[2] : std::string();
}

}  // namespace velmora::node
