// The operations of the protocol run on a database that the cluster's engines replicate. The
// cluster has one connection, as the service has: it lives on the leader, whose node serves
// every request, and its state (which database is open, or none, or closed) is replicated, so
// that a new leader opens the same database without a new Connect.
//
// What differs from the service's own connection, and why:
// - A database is held by the engines, in memory and in their log, not as a file of this host;
//   every name opens, since no directory has to exist.
// - A change sent to the engine is acknowledged only once a majority of the engines hold it.
// - What a failed request left pending is lost when the leader changes: the transaction lived
//   in the old leader's connection.
// - Statements the engine cannot run safely are refused before anything is sent (see guard.h);
//   so is a value holding a NUL character, which the engine would cut short.
// - The engine takes a busy timeout and does not wait: a second writer fails at once.
//
// Not thread-safe: one thread runs every operation, as the service's loop does.
#ifndef VELMORA_NODE_REPLICATED_H_
#define VELMORA_NODE_REPLICATED_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "database/operations.h"
#include "node/engine_control.h"
#include "node/guard.h"
#include "node/wire.h"

namespace velmora::node {

// The database where the cluster keeps what it knows of itself: its nodes' endpoints and the
// state of its connection. A client's names always end in ".db", so no Connect can reach it.
inline constexpr std::string_view kClusterDatabase = "velmora-cluster";
// Its tables, made by whichever node needs them first. A node's entry holds the endpoint where it
// serves clients, and its peer endpoint and CURVE public key, where the others forward to it
// (the last two added to the table of a cluster made by an earlier version, see watch.cc).
inline constexpr std::string_view kClusterSchema =
    "CREATE TABLE IF NOT EXISTS nodes(id INTEGER PRIMARY KEY, endpoint TEXT NOT NULL, peer TEXT, "
    "peer_key TEXT);"
    "CREATE TABLE IF NOT EXISTS connection(id INTEGER PRIMARY KEY CHECK (id = 1), "
    "state TEXT NOT NULL, name TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS databases(name TEXT PRIMARY KEY, pages INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS lease(id INTEGER PRIMARY KEY CHECK (id = 1), rounds INTEGER)";

struct ReplicatedSettings {
  // This node's engine, HOST:PORT.
  std::string engine;
  // What the databases may take together, in bytes: each database's size cap is what the others
  // leave of it.
  std::uint64_t database_bytes = UINT64_MAX;
  // The largest script file read.
  std::uint64_t script_file = UINT64_MAX;
  // How long one statement may hold the engine (see statement_budget.h), for the error that
  // tells of a statement stopped there.
  std::chrono::milliseconds budget{0};
  // How long after a round of replication that this node's engine led a query may start there,
  // sure to end before the engine could lose its leadership (see statement_budget.h); zero for
  // no such check.
  std::chrono::milliseconds lease{0};
  // How long after it reached the cluster a request of one statement may still take effect (see
  // statement_budget.h), for the answer to one that may have run.
  std::chrono::seconds settled{std::chrono::seconds(11)};
  // How long a statement may wait at the engine before it starts (see statement_budget.h).
  std::chrono::milliseconds start_window{std::chrono::seconds(1)};
  // Where this node stops its own engine's statements (see engine_control.h); none: with the
  // engine's INTERRUPT request, once a query has sent every row.
  EngineControl* control = nullptr;
  // How long a call to the engine may go without an answer.
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
};

class ReplicatedDatabase final : public Operations {
 public:
  // `leadership` changes whenever this node's view of the cluster's leader changes: the state of
  // the connection is read again from the cluster before the next request.
  ReplicatedDatabase(ReplicatedSettings settings, Database::FailureLog log,
                     const std::atomic<std::uint64_t>& leadership);
  ~ReplicatedDatabase() override;
  ReplicatedDatabase(const ReplicatedDatabase&) = delete;
  ReplicatedDatabase& operator=(const ReplicatedDatabase&) = delete;

  Result Connect(std::string_view Database_name) override;
  Result closeConnection() override;
  Result executeQuery(std::string_view sql, std::string_view fetch, const QueryValues& values,
                      RowSink& sink) override;
  Result executeMany(std::string_view sql, BatchRows& values) override;
  // Reads the file on this host, then runs its text.
  Result executeScript(std::string_view sqlScript) override;
  // Runs the text of a script that another node read from its host.
  Result executeScriptText(std::string_view text);

  // True once for a request that found this node's engine not the leader before anything of it
  // had run: it must go to the leader instead, and its Result is void.
  bool takeNotLeader();

  // Asks the engine to stop the statement sent last, if it still runs. From any thread.
  void stopRunning();
  // The request in progress has nobody to answer any more: its statement is stopped where that
  // undoes no more than its own work, and no statement of it starts after this. From any thread.
  void abandonRunning();

  // The size cap the open database has, in bytes; none without an open database. For tests and
  // the status.
  std::optional<std::uint64_t> sizeCap() const;

 private:
  struct Session;
  enum class State { kNone, kOpen, kClosed };
  enum class Transaction { kClosed, kOpen, kUnknown };

  // Reads the replicated state after a change of leadership, and opens its database.
  Result ready();
  Expected<Session*> openSession();
  Expected<Session*> connectSession(const std::string& name);
  Result loadSchema(Session& session);
  // The schema cookies of the session's main and temp databases, as one text.
  Expected<std::string> readCookies(Session& session);
  // Reads the copy again where the engine's schema may differ from it.
  Result followSchema(Session& session);
  // The guard's plan, kept with the session for as long as its schema holds.
  Expected<const Planned*> plan(Session& session, std::string_view sql);
  Result writeState(State state, const std::string& name);
  Expected<std::uint64_t> capFor(const std::string& name, std::uint64_t page_size);
  // Records the size of the open database, for the caps of the others.
  Result leaveSession();
  // Closes the open database's connection, discarding what it left pending.
  void dropSession();
  void track(Session& session, Plan::Transaction effect);
  // BEGIN, for a change statement when no transaction is open.
  Result implicitBegin(Session& session, bool change);

  Result runQuery(std::string_view sql, std::string_view fetch, const QueryValues& values,
                  RowSink& sink);
  Result runMany(std::string_view sql, BatchRows& values);
  Result runScript(std::string_view text);
  Result commit(Session& session);
  Result logged(Result result);

  // `sql` named, at its head, as a statement of its own for the engine to stop.
  std::string tagged(std::string_view sql, bool interruptible = false);
  // The Result for a request abandoned before its next statement, or none.
  std::optional<Result> abandoned();
  // The Result for a call to the engine that failed, as the request stands.
  Result failed(const EngineFailure& failure);
  // The Result for a statement that the engine's budget stopped.
  Result overBudget();
  // Makes sure, before a query, that the engine led a round of replication lately enough for the
  // query to end before it could lose its leadership: a query answering in parts when the engine
  // loses it ends the engine.
  Result holdLease();
  // Notes that a call with an effect was sent and did not fail for want of leadership.
  void ran() { request_.may_have_run = true; }
  // failed() for a call that may change the database: unless the engine refused it as not the
  // leader, before it did anything, a leader that lost its leadership meanwhile may still have
  // replicated it, and the new leader commits it; sending it there again would run it twice.
  Result failedAfterChange(const EngineFailure& failure) {
    if (!failure.notLeader()) ran();
    return failed(failure);
  }
  template <typename Operation>
  Result serve(Operation&& operation);

  ReplicatedSettings settings_;
  Database::FailureLog log_;
  const std::atomic<std::uint64_t>& leadership_;
  std::optional<std::uint64_t> loaded_leadership_;

  std::optional<EngineConnection> cluster_;
  std::uint32_t cluster_db_ = 0;
  State state_ = State::kNone;
  std::string name_;
  std::unique_ptr<Session> session_;
  // A session opened by connectSession() and not yet made the connection.
  std::unique_ptr<Session> pending_;
  Transaction transaction_ = Transaction::kClosed;

  struct Request {
    bool may_have_run = false;
    // Whether the guard's plan found it a query, which can have changed nothing: unknown, and
    // so false, until its statement is planned.
    bool read_only = false;
    // Whether a transaction was open when it started: what an earlier request left pending.
    bool after_pending = false;
  };
  Request request_;
  bool not_leader_ = false;
  std::uint64_t next_statement_ = 1;
  // When the last round of replication that the engine led was sent.
  std::optional<Clock::time_point> lease_from_;
  std::atomic<std::uint64_t> running_{0};
  // Whether stopping the statement sent last undoes no more than the request's own work.
  std::atomic<bool> interruptible_{false};
  // The request in progress is abandoned: its client has gone.
  std::atomic<bool> abandoned_{false};
  // When the statement sent last left for the engine.
  Clock::time_point sent_at_;
  std::vector<std::string_view> row_;
};

}  // namespace velmora::node

#endif  // VELMORA_NODE_REPLICATED_H_
