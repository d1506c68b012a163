/*
 * Runs cluster commands against engines: it finds the leader, copies a database into one checked
 * file, and adds or removes a member. Every command goes through connectToLeader, which starts
 * from the engine it is told of and follows that engine's word to the leader. dumpDatabase builds
 * its copy under a temporary name and renames it only after SQLite has checked it. joinCluster
 * repeats its whole sequence until its patience ends; the other two give the search for a leader
 * five seconds and then make their request once.
 */
#include "node/admin.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "database/sqlite_handle.h"
#include "node/replicated.h"
#include "velmora/protocol.h"

namespace velmora::node {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallPatience = 10s;

Result engineError(const std::string& address, const EngineFailure& failure) {
  if (failure.refused()) return Result::error(failure.message);
  return Result::error("cannot reach the engine at " + address + ": " + failure.message);
}

}  // namespace

// Each pass asks the engine at `address` who leads, then uses that same connection or opens one to
// the leader. The deadline is looked at only after a pass has failed, so one attempt is made even
// with a patience of zero, and an attempt begun just before the deadline may end after it.
Expected<EngineConnection> connectToLeader(const std::string& address,
                                           std::chrono::milliseconds patience,
                                           const ClusterCredentials* credentials) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    EngineReply<EngineConnection> connection =
        EngineConnection::connect(address, kCallPatience, credentials);
    if (!connection) {
      if (Clock::now() >= deadline) return engineError(address, connection.failure());
    } else if (EngineReply<LeaderInfo> leader = connection->leader(); !leader) {
      if (Clock::now() >= deadline) return engineError(address, leader.failure());
    } else if (leader->id != 0) {
      // The addresses are compared as text: another spelling of the leader's address only costs a
      // second connection.
      if (leader->address == address) return std::move(*connection);
      EngineReply<EngineConnection> direct =
          EngineConnection::connect(leader->address, kCallPatience, credentials);
      if (direct) return std::move(*direct);
      if (Clock::now() >= deadline) return engineError(leader->address, direct.failure());
    } else if (Clock::now() >= deadline) {
      return Result::error("the cluster of the engine at " + address +
                           " has no leader: most of its nodes may be down");
    }
    std::this_thread::sleep_for(200ms);
  }
}

Expected<std::uint64_t> dumpDatabase(const std::string& address, const std::string& name,
                                     const std::filesystem::path& file,
                                     const ClusterCredentials* credentials) {
  std::error_code error;
  if (std::filesystem::exists(file, error)) {
    return Result::error(file.string() + " exists already; name a new file");
  }
  Expected<EngineConnection> leader = connectToLeader(address, 5s, credentials);
  if (!leader) return std::move(leader).error();
  const std::string database = name + std::string(protocol::kDatabaseSuffix);
  EngineReply<std::vector<DumpedFile>> dumped = leader->dump(database);
  if (!dumped) return engineError(address, dumped.failure());

  // The engine gives the database and its write-ahead log, which SQLite opens together; the copy
  // becomes one file once the log is folded into it.
  const std::string partial = file.string() + ".partial-" + std::to_string(getpid());
  // Clears the temporary file and the side files SQLite may put beside it; one that does not exist
  // is no error.
  auto removePartial = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(partial + suffix, error);
    }
  };
  bool found = false;
  for (const DumpedFile& dumped_file : *dumped) {
    std::string target = partial;
    if (dumped_file.name == database) {
      // An empty file counts as no database at all.
      found = !dumped_file.bytes.empty();
    } else if (dumped_file.name == database + "-wal") {
      target += "-wal";
    } else {
      continue;
    }
    // A stream need not set errno when it fails, so an old value must not pass for the cause.
    errno = 0;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(dumped_file.bytes.data(), static_cast<std::streamsize>(dumped_file.bytes.size()));
    out.close();
    if (!out) {
      const int cause = errno;
      removePartial();
      // The name of the file asked for: the temporary one beside it is this program's affair.
      return Result::error("cannot write " + file.string() +
                           (cause != 0 ? std::string(": ") + std::strerror(cause) : std::string()));
    }
  }
  if (!found) {
    removePartial();
    return Result::error("the cluster holds no database " + name + " (Connect~" + name +
                         " makes it)");
  }
  std::uint64_t pages = 0;
  {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(partial.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite usually gives a handle even when the open fails; it must be closed, and it carries
    // the message for `why`. Null means there was no memory for one.
    SqliteHandle db(raw);
    std::string check;
    // Runs one statement to its end, keeping the first column of the last row both as text and as
    // a number: a passed integrity_check leaves "ok" in `check`, and a page_count of 12 leaves 12
    // in `pages`.
    auto run = [&](const char* sql) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr) != SQLITE_OK) return false;
      StatementHandle owned(statement);
      int step;
      while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        check = text ? text : "";
        pages = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
      }
      return step == SQLITE_DONE;
    };
    // The log must be folded in before the file is checked, for only the main file is renamed to
    // the destination.
    const bool folded = rc == SQLITE_OK && run("PRAGMA wal_checkpoint(TRUNCATE)") &&
                        run("PRAGMA journal_mode = DELETE") && run("PRAGMA integrity_check");
    const bool ok = folded && check == "ok";
    const std::string why = db ? sqlite3_errmsg(db.get()) : "out of memory";
    // Every statement that gives a row overwrites `pages`, so page_count must run last.
    if (ok) run("PRAGMA page_count");
    db.reset();
    if (!ok) {
      removePartial();
      return Result::error("the copy of " + name + " failed its check: " + (folded ? check : why));
    }
  }
  // Never over a file that appeared meanwhile.
  if (renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
    const std::string why = std::strerror(errno);
    removePartial();
    return Result::error("cannot put the copy at " + file.string() + ": " + why);
  }
  // After the rename the temporary name itself is gone; this takes away side files that may be
  // left.
  removePartial();
  return pages;
}

Result removeNode(const std::string& address, std::uint64_t id,
                  const ClusterCredentials* credentials) {
  Expected<EngineConnection> leader = connectToLeader(address, 5s, credentials);
  if (!leader) return std::move(leader).error();
  if (EngineReply<Done> removed = leader->remove(id); !removed) {
    return engineError(address, removed.failure());
  }
  return Result::success();
}

// Most failures are kept in `why` and the next seed is tried; the last one is reported when time
// runs out. The deadline is checked only between rounds over all the seeds, and a patience of zero
// tries none.
Result joinCluster(const std::vector<std::string>& seeds, std::uint64_t id,
                   const std::string& engine, std::chrono::milliseconds patience,
                   const ClusterCredentials* credentials) {
  const auto deadline = Clock::now() + patience;
  std::string why = "no member answered";
  while (Clock::now() < deadline) {
    for (const std::string& seed : seeds) {
      Expected<EngineConnection> leader = connectToLeader(seed, 1s, credentials);
      if (!leader) {
        why = std::move(leader).error().description();
        continue;
      }
      EngineReply<std::vector<ServerInfo>> servers = leader->cluster();
      if (!servers) {
        why = engineError(seed, servers.failure()).description();
        continue;
      }
      bool member = false;
      for (const ServerInfo& server : *servers) {
        if (server.id != id) continue;
        // Final, unlike the failures around it: trying again would not change the address the
        // cluster has for this id.
        if (server.address != engine) {
          return Result::error("node " + std::to_string(id) +
                               " is a member already, with its engine at " + server.address +
                               "; give this node another --id, or remove that one first");
        }
        if (server.role == ServerInfo::kVoter) return Result::success();
        // Known but not a voter, perhaps because an earlier round added it and could not assign
        // it: skip the add and only assign.
        member = true;
      }
      if (!member) {
        if (EngineReply<Done> added = leader->add(id, engine); !added) {
          why = engineError(seed, added.failure()).description();
          continue;
        }
      }
      if (EngineReply<Done> assigned = leader->assign(id, ServerInfo::kVoter); !assigned) {
        why = engineError(seed, assigned.failure()).description();
        continue;
      }
      return Result::success();
    }
    std::this_thread::sleep_for(200ms);
  }
  return Result::error("cannot join the cluster: " + why);
}

}  // namespace velmora::node
