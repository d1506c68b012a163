/*
 * Finds out which members of a cluster answer, which one leads and when a silent one was last
 * heard. Two paths lead there. On a node, a background thread dials the members round after round,
 * and while that node's engine leads, it writes what changed to the health database. On demand,
 * examineCluster dials the members itself, reads that record and the nodes' endpoints out of
 * copied database files, and hands the result to describeHealth as data to put into words. The
 * mutex covers only the stop flag; the times reached and the cached record are used by the
 * thread's rounds alone. checkMembership stands apart and asks whether a node still belongs.
 */
#include "node/health.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <zmq.hpp>

#include "database/sqlite_handle.h"
#include "node/front_end.h"
#include "node/replicated.h"
#include "velmora/client.h"
#include "velmora/protocol.h"

namespace velmora::node {
namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;
using Rows = std::vector<std::vector<std::string>>;

// How long the record's thread waits for a member's engine: a host that drops its packets must
// not hold the rounds back by much.
constexpr auto kReachPatience = 500ms;

bool contains(const std::vector<ServerInfo>& servers, std::uint64_t id) {
  return std::any_of(servers.begin(), servers.end(),
                     [&](const ServerInfo& server) { return server.id == id; });
}

// Wall-clock time, because one node writes the value and another may subtract it from its own
// clock in examineCluster. A difference between the two hosts' clocks therefore shows in the
// result.
double unixSeconds(WallClock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Whether the front end whose peer endpoint is `peer` answers an init forwarded to it, within
// `patience`: with `credentials`, over CURVE to `key`, as a node forwards. One that does not lead
// answers that it does not, which tells as much.
bool peerAnswers(const std::string& peer, const std::string& key,
                 const ClusterCredentials* credentials, std::chrono::milliseconds patience) {
  // The socket options, connect, send and receive report failure by throwing, so a malformed
  // endpoint or key counts as no answer instead of ending the caller.
  try {
    // Declared before the socket so that it is destroyed after it: closing a context waits until
    // its sockets are closed.
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::dealer);
    // Without this, closing the context could wait without end for frames still queued to a peer
    // that is down.
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::ipv6, 1);
    // The CURVE keys must be set before connect, as they apply only to connections made
    // afterwards.
    if (credentials) {
      socket.set(zmq::sockopt::curve_serverkey, key);
      socket.set(zmq::sockopt::curve_publickey, credentials->curve().public_key);
      socket.set(zmq::sockopt::curve_secretkey, credentials->curve().secret_key);
    }
    socket.connect(peer);
    const std::uint64_t tag = 1;
    // An absolute time in milliseconds since the epoch, by this host's clock. It goes out as eight
    // raw bytes, like the tag.
    const std::int64_t deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      (WallClock::now() + patience).time_since_epoch())
                                      .count();
    const std::string_view init = protocol::formOf(protocol::Command::kInit).keyword;
    socket.send(zmq::buffer(kForwardBefore), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(&tag, sizeof tag), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(&deadline, sizeof deadline), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(init));
    zmq::pollitem_t item = {socket.handle(), 0, ZMQ_POLLIN, 0};
    // Connecting happens in the background and does not fail for a host that is down, so running
    // out of patience here is what reveals one.
    if (zmq::poll(&item, 1, patience) == 0) return false;
    std::vector<zmq::message_t> frames;
    do {
      // ZeroMQ delivers a multipart message whole, so once the poll reports input its remaining
      // frames are there and need no wait. Reading stops at a third frame, which is enough to know
      // that this is not the two-frame answer expected.
      if (!socket.recv(frames.emplace_back(), zmq::recv_flags::dontwait)) return false;
    } while (frames.back().more() && frames.size() < 3);
    if (frames.size() != 2) return false;
    const std::string answer = frames[1].to_string();
    return answer == kNotLeader || answer == "\"" + std::string(protocol::kStatusText) + "\"";
  } catch (const zmq::error_t&) {
    return false;
  }
}

// A directory of this process's own, removed with what it holds.
class ScratchDirectory {
 public:
  // mkdtemp fills in the X's of the pattern in place, so the string holds the real name
  // afterwards. On failure the path stays empty, which the user of this class must check before
  // building on it.
  ScratchDirectory() {
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "velmora-node-XXXXXX").string();
    if (!error && mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDirectory() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  // A copy would remove the directory while the other object still used it.
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The rows of `sql` in the cluster's database `name` as the engine behind `connection` holds it,
// leader or not: a follower answers no query, but gives its files, which SQLite reads here.
// Each value as text, NULL as an empty one; none when the engine has no such database.
Expected<Rows> readCopy(EngineConnection& connection, std::string_view name, const char* sql) {
  // Three outcomes are kept apart: an error when the copy cannot be fetched, written or read, no
  // rows when the main file is absent or empty, and otherwise the rows of the query.
  EngineReply<std::vector<DumpedFile>> files = connection.dump(name);
  if (!files)
    return Result::error("cannot copy " + std::string(name) + ": " + files.failure().message);
  ScratchDirectory directory;
  if (directory.path().empty()) return Result::error("cannot make a temporary directory");
  const std::filesystem::path copy = directory.path() / "copy.db";
  bool found = false;
  for (const DumpedFile& file : *files) {
    std::string target = copy.string();
    // SQLite finds a write-ahead log by its name beside the database, so both files are renamed
    // alike: for a database "x", "x" becomes copy.db and "x-wal" becomes copy.db-wal. Leaving the
    // log out would lose commits not yet checkpointed into the main file.
    if (file.name == name) {
      found = !file.bytes.empty();
    } else if (file.name == std::string(name) + "-wal") {
      target += "-wal";
    } else {
      continue;
    }
    std::ofstream out(target, std::ios::binary);
    out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
    if (!out) return Result::error("cannot write a copy of " + std::string(name));
  }
  Rows rows;
  if (!found) return rows;
  sqlite3* raw = nullptr;
  // Opened for writing so that SQLite can recover the copied log and build its index beside it.
  // Without the create flag, a missing copy is an error and not a new, empty database.
  const int rc = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteHandle db(raw);
  sqlite3_stmt* statement = nullptr;
  if (rc != SQLITE_OK || sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
    // SQLite hands back a connection even when opening fails, and its message is read from that;
    // the pointer is null only when memory ran out.
    return Result::error("cannot read the copy of " + std::string(name) + ": " +
                         (db ? sqlite3_errmsg(db.get()) : "out of memory"));
  }
  // Locals are destroyed in reverse order, which matters here: the statement goes before its
  // connection, and the directory goes last, after the files in it are closed.
  StatementHandle owned(statement);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      row.emplace_back(text ? text : "");
    }
  }
  return rows;
}

// Text that is empty, not a number or too large makes stoull throw, and gives no id. Callers
// compare or test the result, so such a row is passed over.
std::optional<std::uint64_t> idOf(const std::string& text) {
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Empty text is how readCopy gives a NULL, and means that there is no time.
std::optional<double> secondsOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "node 1", "nodes 1 and 2", "nodes 1, 2 and 4".
std::string nodeList(const std::vector<ServerInfo>& servers) {
  std::string text = servers.size() == 1 ? "node " : "nodes ";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // For three servers, the second is preceded by ", " and the third by " and ".
    if (i > 0) text += i + 1 == servers.size() ? " and " : ", ";
    text += std::to_string(servers[i].id);
  }
  return text;
}

std::string roleName(std::uint64_t role) {
  switch (role) {
    case ServerInfo::kVoter:
      return "voter";
    case ServerInfo::kStandBy:
      return "stand-by";
    case ServerInfo::kSpare:
      return "spare";
    default:
      return "role " + std::to_string(role);
  }
}

}  // namespace

MemberHealth::MemberHealth(HealthSettings settings) : settings_(std::move(settings)) {}

// Destroying a thread object that is still joinable would terminate the process.
MemberHealth::~MemberHealth() { stop(); }

// Meant to be called once: assigning over a running thread terminates the process, and after
// stop() the flag stays set, so a new thread would return at its first wait.
void MemberHealth::start() {
  thread_ = std::thread([this] { run(); });
}

// Waits for a round in progress, which is not interrupted and may spend kReachPatience on one
// silent member after another. Calling it again, or without start(), does no harm, as there is
// then no thread to join.
void MemberHealth::stop() {
  {
    // The flag changes under the mutex so that the thread cannot check it, miss the notification
    // and then sleep a whole interval.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MemberHealth::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Returns the predicate's value: true ends the thread, false means that the interval has
      // passed. The wait comes first, so the first round runs one interval after start().
      if (wake_.wait_for(lock, settings_.interval, [this] { return stopping_; })) return;
    }
    // Runs without the mutex, so that stop() can set its flag while members are being dialled.
    round();
  }
}

// Followers note the times reached as well, so a node that becomes leader already knows when it
// last heard the others.
void MemberHealth::round() {
  EngineReply<EngineConnection> own =
      EngineConnection::connect(settings_.engine, kReachPatience, settings_.credentials);
  if (!own) return;
  EngineReply<LeaderInfo> leader = own->leader();
  EngineReply<std::vector<ServerInfo>> servers = own->cluster();
  if (!leader || !servers) return;
  // Taken once, before the dialling, so that the members reached in one round share one time.
  const WallClock::time_point now = WallClock::now();
  std::vector<std::uint64_t> answering;
  for (const ServerInfo& server : *servers) {
    // This node's own engine has just answered above, so it is not dialled again.
    if (server.id == settings_.id ||
        EngineConnection::connect(server.address, kReachPatience, settings_.credentials).ok()) {
      reached_[server.id] = now;
      answering.push_back(server.id);
    }
  }
  // The cached record holds only while this node leads and its writes succeed. Otherwise another
  // leader may have changed the table, or a write may have stopped halfway, so the cache is
  // dropped and the next record() reads the table again.
  if (leader->id != settings_.id || !record(*own, *servers, answering)) recorded_.reset();
}

// Compares what should be recorded with the cached table and writes only the differences, so a
// steady cluster causes no writes. Returns false when the table's contents are no longer certain,
// upon which round() drops the cache.
bool MemberHealth::record(EngineConnection& leader, const std::vector<ServerInfo>& servers,
                          const std::vector<std::uint64_t>& answering) {
  // What the record should say of each member that this node knows of: NULL while it answers,
  // and the last time this node reached it once it no longer does. A member that this node has
  // never reached keeps what another leader wrote of it.
  std::map<std::uint64_t, std::optional<double>> wanted;
  for (const ServerInfo& server : servers) {
    if (std::find(answering.begin(), answering.end(), server.id) != answering.end()) {
      wanted[server.id] = std::nullopt;
    } else if (auto reached = reached_.find(server.id); reached != reached_.end()) {
      // To the millisecond, as it is written, so that what is read back compares equal.
      wanted[server.id] = std::round(unixSeconds(reached->second) * 1000) / 1000;
    }
  }
  // No row says what NULL says.
  auto unchanged = [&](const auto& entry) {
    // Needs the cache to be filled, so callers test or load it first. With no row held for a
    // member, wanting NULL counts as unchanged, while wanting a time counts as a change.
    auto held = recorded_->find(entry.first);
    return held == recorded_->end() ? !entry.second : held->second == entry.second;
  };
  if (recorded_ && std::all_of(wanted.begin(), wanted.end(), unchanged)) return true;

  EngineReply<std::uint32_t> db = leader.open(kHealthDatabase);
  if (!db) return false;
  // After a change of leader or a failed write, the table is made if need be and read. The cache
  // is created only once both calls succeed, so a failed read is never taken for an empty table.
  if (!recorded_) {
    TextRows rows;
    if (!leader.execSql(*db, kHealthSchema) ||
        !leader.querySql(*db, "SELECT id, lost FROM heard", rows)) {
      return false;
    }
    recorded_.emplace();
    for (const std::vector<std::string>& row : rows.rows) {
      if (std::optional<std::uint64_t> id = idOf(row.at(0))) {
        (*recorded_)[*id] = secondsOf(row.at(1));
      }
    }
  }
  // Values travel as text, so a NULL is sent as an empty string and NULLIF turns it back. The
  // upsert keeps one row per member.
  EngineReply<StatementInfo> statement =
      leader.prepare(*db,
                     "INSERT INTO heard(id, lost) VALUES(?, NULLIF(?, '')) "
                     "ON CONFLICT(id) DO UPDATE SET lost = excluded.lost");
  if (!statement) return false;
  for (const auto& entry : wanted) {
    if (unchanged(entry)) continue;
    char lost[32] = "";
    // Three decimals match the rounding above: a time of 12.34567 was rounded to 12.346 and is
    // written as "12.346", which reads back as the same double. More or fewer digits would make
    // the entry seem changed.
    if (entry.second) std::snprintf(lost, sizeof lost, "%.3f", *entry.second);
    const std::string id = std::to_string(entry.first);
    const std::string_view values[] = {id, lost};
    // The cache takes an entry only after its write succeeds. A failure leaves the remaining
    // entries unwritten, and the next round sorts out which ones got through by reading the table.
    if (!leader.exec(*db, statement->id, values)) return false;
    (*recorded_)[entry.first] = entry.second;
  }
  return true;
}

std::size_t ClusterHealth::voters() const {
  return static_cast<std::size_t>(std::count_if(
      members.begin(), members.end(),
      [](const MemberState& member) { return member.server.role == ServerInfo::kVoter; }));
}

std::size_t ClusterHealth::reachableVoters() const {
  return static_cast<std::size_t>(
      std::count_if(members.begin(), members.end(), [](const MemberState& member) {
        return member.server.role == ServerInfo::kVoter && member.reachable;
      }));
}

// Only an engine that cannot be reached, or that does not list its members, is an error. Later
// failures just leave fields of the result unset, so a partly broken cluster can still be
// described.
Expected<ClusterHealth> examineCluster(const std::string& address,
                                       std::chrono::milliseconds patience,
                                       const ClusterCredentials* credentials) {
  EngineReply<EngineConnection> asked = EngineConnection::connect(address, patience, credentials);
  if (!asked) {
    return Result::error("cannot reach the engine at " + address + ": " + asked.failure().message);
  }
  EngineReply<std::vector<ServerInfo>> servers = asked->cluster();
  if (!servers) {
    return Result::error("the engine at " + address +
                         " does not list its cluster's members: " + servers.failure().message);
  }
  ClusterHealth health;
  for (const ServerInfo& server : *servers) health.members.emplace_back().server = server;

  // Every member at once, so that members that are down cost one wait, not one each.
  std::vector<std::future<std::optional<LeaderInfo>>> engines;
  // The tasks keep references into the members, so the vector is filled beforehand and must not
  // grow while they run.
  for (const MemberState& member : health.members) {
    // The async policy forces a thread for each task; the default policy may defer the work until
    // get(), which would make the waits add up.
    engines.push_back(std::async(std::launch::async, [&member, patience, credentials]() {
      std::optional<LeaderInfo> named;
      if (EngineReply<EngineConnection> connection =
              EngineConnection::connect(member.server.address, patience, credentials)) {
        if (EngineReply<LeaderInfo> leader = connection->leader()) named = *leader;
      }
      return named;
    }));
  }
  std::string leader_address;
  for (std::size_t i = 0; i < health.members.size(); ++i) {
    MemberState& member = health.members[i];
    // Reachable means that the engine said who leads, not merely that it accepted a connection. A
    // member leads only by its own word, not by what others say of it.
    const std::optional<LeaderInfo> named = engines[i].get();
    member.reachable = named.has_value();
    member.leads = named && named->id == member.server.id;
    // During a change of leader two members may both name themselves. Both are then marked as
    // leading, and the first in the list is taken as the cluster's leader.
    if (member.leads && health.leader == 0) {
      health.leader = member.server.id;
      leader_address = member.server.address;
    }
  }

  // The endpoints that the nodes wrote, and the record of those that went, from the leader's
  // copy: a follower's lags it by what the leader has committed and not yet told it. Without a
  // leader, from the engine asked.
  EngineReply<EngineConnection> source = std::move(asked);
  // When the leader cannot be reached again, the engine first asked remains the source.
  if (!leader_address.empty() && leader_address != address) {
    if (EngineReply<EngineConnection> leader =
            EngineConnection::connect(leader_address, patience, credentials)) {
      source = std::move(leader);
    }
  }
  // Both start as empty rows, so that without an open source the loops below find nothing to fill
  // in.
  Expected<Rows> endpoints = Rows{};
  Expected<Rows> lost = Rows{};
  if (source->isOpen()) {
    endpoints =
        readCopy(*source, kClusterDatabase, "SELECT id, endpoint, peer, peer_key FROM nodes");
    // A table that only nodes of an earlier version wrote has no peer endpoints.
    if (!endpoints)
      endpoints = readCopy(*source, kClusterDatabase, "SELECT id, endpoint FROM nodes");
    // Fails when the database exists without this table. Such an error is treated below as no
    // rows.
    lost = readCopy(*source, kHealthDatabase, "SELECT id, lost FROM heard WHERE lost IS NOT NULL");
  }
  const WallClock::time_point now = WallClock::now();
  for (MemberState& member : health.members) {
    for (const std::vector<std::string>& row : endpoints ? *endpoints : Rows{}) {
      if (row.size() < 2 || idOf(row[0]) != member.server.id) continue;
      member.endpoint = row[1];
      // The fallback query gives two columns, which leaves the peer fields empty and sends the
      // check below to the client endpoint.
      if (row.size() == 4) {
        member.peer = row[2];
        member.peer_key = row[3];
      }
    }
    for (const std::vector<std::string>& row : lost ? *lost : Rows{}) {
      // A member that has just come back may still have a time on record until the leader clears
      // it, so rows of reachable members are ignored.
      if (member.reachable || row.size() != 2 || idOf(row[0]) != member.server.id) continue;
      if (std::optional<double> at = secondsOf(row[1])) {
        // With 100.0 recorded and the clock at 107.5, the member has been silent for 7.5 seconds.
        member.silent_for = std::chrono::duration<double>(unixSeconds(now) - *at);
      }
    }
  }

  // A second parallel batch, started only now because its tasks read the endpoints filled in
  // above.
  std::vector<std::future<bool>> front_ends;
  for (const MemberState& member : health.members) {
    front_ends.push_back(std::async(std::launch::async, [&member, patience, credentials]() {
      // The peer endpoint is preferred, but with credentials it is usable only if the peer's key
      // is known, as CURVE needs the server's public key. Once this way is chosen, its failure is
      // final and the client endpoint is not tried.
      if (!member.peer.empty() && (!credentials || !member.peer_key.empty())) {
        return peerAnswers(member.peer, member.peer_key, credentials, patience);
      }
      if (member.endpoint.empty()) return false;
      client::Client client({.endpoint = member.endpoint, .timeout = patience});
      client::Outcome<std::string> reply =
          client.send(protocol::formOf(protocol::Command::kInit).keyword);
      return reply && *reply == "\"" + std::string(protocol::kStatusText) + "\"";
    }));
  }
  for (std::size_t i = 0; i < health.members.size(); ++i) {
    health.members[i].front_end_answers = front_ends[i].get();
  }
  return health;
}

std::vector<std::string> describeHealth(const ClusterHealth& health) {
  std::vector<std::string> lines;
  for (const MemberState& member : health.members) {
    std::string state = member.leads ? "leader" : member.reachable ? "follower" : "unreachable";
    // Padded to the 11 characters of the longest state so that what follows lines up: "leader"
    // gets five spaces, "follower" three.
    state.resize(std::string_view("unreachable").size(), ' ');
    std::string heard = "heard now";
    if (!member.reachable) {
      char ago[64] = "last heard: not known";
      if (member.silent_for) {
        std::snprintf(ago, sizeof ago, "last heard %.1f s ago", member.silent_for->count());
      }
      heard = ago;
    }
    const std::string front_end = member.endpoint.empty()    ? "front end not known"
                                  : member.front_end_answers ? "front end answers"
                                                             : "front end does not answer";
    lines.push_back("node " + std::to_string(member.server.id) + "  engine " +
                    member.server.address + "  " + roleName(member.server.role) + "  serves " +
                    (member.endpoint.empty() ? "-" : member.endpoint) + "  " + state + "  " +
                    heard + ", " + front_end);
  }
  const std::size_t voters = health.voters();
  const std::size_t reachable = health.reachableVoters();
  std::string summary =
      std::to_string(reachable) + " of " + std::to_string(voters) + " voters reachable";
  if (!health.majorityReachable()) {
    // The smallest majority: 2 of 3 voters, 3 of 4, 3 of 5.
    summary += ", fewer than the " + std::to_string(voters / 2 + 1) +
               " that a leader needs: the cluster serves nothing until more of them run; start "
               "the nodes that do not answer";
  } else if (health.leader == 0) {
    summary += ", but none leads: the cluster is electing a leader; ask again in a moment";
  } else {
    summary += "; node " + std::to_string(health.leader) + " leads";
  }
  lines.push_back(std::move(summary));
  return lines;
}

// Fails only on evidence of removal. Whatever cannot be reached or does not answer counts as
// success, so a node can start while the other members are down.
Result checkMembership(const std::string& engine, std::uint64_t id,
                       std::chrono::milliseconds patience, const ClusterCredentials* credentials) {
  EngineReply<EngineConnection> own = EngineConnection::connect(engine, patience, credentials);
  if (!own) return Result::success();
  EngineReply<std::vector<ServerInfo>> known = own->cluster();
  if (!known) return Result::success();
  auto removed = [&](const std::vector<ServerInfo>& members) {
    return Result::error("node " + std::to_string(id) +
                         " was removed from the cluster, whose members are now " +
                         nodeList(members) +
                         "; to make it a member again, empty its data directory and start it "
                         "with --join and the engine address of a member");
  };
  if (!contains(*known, id)) return removed(*known);
  // Its engine did not hear of its removal if it was down then, or was left out of the change:
  // the leader knows.
  for (const ServerInfo& server : *known) {
    if (server.id == id) continue;
    EngineReply<EngineConnection> other =
        EngineConnection::connect(server.address, patience, credentials);
    if (!other) continue;
    EngineReply<LeaderInfo> leader = other->leader();
    // An id of 0 means that this member knows of no leader. One that still names this very node
    // would only lead back to its own engine's list, already looked at above.
    if (!leader || leader->id == 0 || leader->id == id) continue;
    EngineReply<EngineConnection> leading =
        EngineConnection::connect(leader->address, patience, credentials);
    if (!leading) continue;
    EngineReply<std::vector<ServerInfo>> members = leading->cluster();
    if (!members) continue;
    // The first leader reached decides, and no further member is asked. For node 3, if node 1
    // names node 2 as leader and node 2 lists only 1 and 2, the error says that the members are
    // now "nodes 1 and 2".
    return contains(*members, id) ? Result::success() : removed(*members);
  }
  return Result::success();
}

}  // namespace velmora::node
