#include "node/replicated.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "database/script_file.h"
#include "database/sql_text.h"
#include "database/statement_calls.h"
#include "node/engine.h"
#include "node/statement_budget.h"
#include "velmora/protocol.h"

namespace velmora::node {
namespace {

constexpr std::string_view kOpenState = "open";
constexpr std::string_view kClosedState = "closed";

// Plans kept for the statements sent lately.
constexpr std::size_t kKeptStatements = 32;
// The longest database name the engine opens (with ".db" after it): a longer one makes it close
// the connection, measured on Debian's libdqlite 1.11.1.
constexpr std::size_t kLongestName = 501;
// The engine's parameter tuple counts in one byte: a statement with more placeholders is sent
// with its values written into its text, as SQLite writes them.
constexpr std::size_t kMostParameters = 255;
// A batch goes to the engine as runs of statements of about this many bytes, each run stopping
// at its first failure as the batch must.
constexpr std::size_t kBatchPart = 256 * 1024;
// and of at most this many statements: the engine recurses once per statement of a run, and a
// run of some tens of thousands of short statements overflows its stack.
constexpr std::size_t kBatchPartStatements = 4000;

bool isNoTransaction(const EngineFailure& failure) {
  return failure.refused() && failure.message == "cannot commit - no transaction is active";
}
bool isNestedBegin(const EngineFailure& failure) {
  return failure.refused() && failure.message == "cannot start a transaction within a transaction";
}

Value valueOf(const EngineValue& value) {
  Value out;
  switch (value.type) {
    case EngineValue::kInteger:
    case EngineValue::kUnixTime:
    case EngineValue::kBoolean:
      out.type = Value::Type::kInteger;
      out.integer = value.integer;
      break;
    case EngineValue::kFloat:
      out.type = Value::Type::kReal;
      out.real = value.real;
      break;
    case EngineValue::kText:
    case EngineValue::kIso8601:
      out.type = Value::Type::kText;
      out.bytes = value.bytes;
      break;
    case EngineValue::kBlob:
      out.type = Value::Type::kBlob;
      out.bytes = value.bytes;
      break;
    case EngineValue::kNull:
      break;
  }
  return out;
}

// Hands a query's rows to the reply as the fetch mode asks, and stops the query once it has
// them. What the sink throws (a reply past its limit, memory running out) waits until the
// engine's answer is read to its end, so that the connection stays in step.
class FetchReceiver final : public RowReceiver {
 public:
  FetchReceiver(std::string_view fetch, RowSink& sink) : sink_(sink) {
    if (fetch == protocol::kFetchFirst) {
      mode_ = Mode::kFirst;
    } else if (fetch.empty()) {
      mode_ = Mode::kNone;
    } else if (fetch == protocol::kFetchAll) {
      left_ = std::numeric_limits<std::int64_t>::max();
    } else if (std::optional<std::int64_t> count = protocol::parseRowCount(fetch)) {
      left_ = *count;
    } else {
      mode_ = Mode::kNotACount;
    }
  }

  bool row(std::span<const EngineValue> values) override {
    ++rows_;
    try {
      switch (mode_) {
        case Mode::kFirst:
          send(values);
          return false;
        case Mode::kRows:
          if (left_ <= 0) return false;
          begin();
          send(values);
          return --left_ > 0;
        case Mode::kNone:
        case Mode::kNotACount:
          return false;
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    return false;
  }

  // The Result once the query has been read to its end.
  Result finish() {
    if (error_) std::rethrow_exception(error_);
    switch (mode_) {
      case Mode::kFirst:
        return rows_ > 0 ? Result::row() : Result::noRow();
      case Mode::kNone:
        return Result::success();
      case Mode::kNotACount:
        return Result::error(kNotARowCount);
      case Mode::kRows:
        break;
    }
    begin();
    sink_.endRows();
    return Result::rows();
  }

 private:
  enum class Mode { kFirst, kNone, kRows, kNotACount };

  void begin() {
    if (!begun_) sink_.beginRows();
    begun_ = true;
  }
  void send(std::span<const EngineValue> values) {
    sink_.beginRow();
    for (const EngineValue& value : values) sink_.value(valueOf(value));
    sink_.endRow();
  }

  RowSink& sink_;
  Mode mode_ = Mode::kRows;
  std::int64_t left_ = 0;
  std::size_t rows_ = 0;
  bool begun_ = false;
  std::exception_ptr error_;
};

// The reply of a change, which returns no rows, by the fetch mode: the count is read only once
// the change has run.
Result fetchAfterChange(std::string_view fetch, RowSink& sink) {
  if (fetch == protocol::kFetchFirst) return Result::noRow();
  if (fetch.empty()) return Result::success();
  if (fetch != protocol::kFetchAll && !protocol::parseRowCount(fetch)) {
    return Result::error(kNotARowCount);
  }
  sink.beginRows();
  sink.endRows();
  return Result::rows();
}

// Reads every row, and keeps none: a script's statements run to their end.
class Discard final : public RowReceiver {
 public:
  bool row(std::span<const EngineValue>) override { return true; }
};

// Notes whether a statement yielded a row, and stops it there.
class FirstRow final : public RowReceiver {
 public:
  bool row(std::span<const EngineValue>) override {
    seen = true;
    return false;
  }
  bool seen = false;
};

std::int64_t numberOf(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

struct ReplicatedDatabase::Session {
  Session(EngineConnection c, std::uint32_t d, std::string n, schema::SchemaCopy s)
      : connection(std::move(c)), db(d), name(std::move(n)), copy(std::move(s)) {}

  EngineConnection connection;
  std::uint32_t db;
  std::string name;
  schema::SchemaCopy copy;
  // The copy is read again before the next statement is planned: a statement changed the schema.
  bool stale = true;
  // The schema may have gone back to an earlier one (a rollback, a statement that failed): its
  // cookies tell, before the next statement is planned.
  bool check_cookies = false;
  // The schema cookies of main and temp when the copy was read: each schema change advances its
  // database's, and a rollback takes it back with the change.
  std::string cookies;
  std::uint64_t cap_bytes = 0;

  // The guard's plans of the statements sent lately, the most recently used first: a plan
  // depends only on the text and the schema, and preparing it on the copy costs a point
  // query a tenth of its time. They go before the copy does, and with each schema it loads.
  struct KeptPlan {
    std::string sql;
    Planned planned;
  };
  std::vector<std::unique_ptr<KeptPlan>> plans;
};

ReplicatedDatabase::ReplicatedDatabase(ReplicatedSettings settings, Database::FailureLog log,
                                       const std::atomic<std::uint64_t>& leadership)
    : settings_(std::move(settings)), log_(std::move(log)), leadership_(leadership) {}

ReplicatedDatabase::~ReplicatedDatabase() = default;

bool ReplicatedDatabase::takeNotLeader() { return std::exchange(not_leader_, false); }

std::optional<std::uint64_t> ReplicatedDatabase::sizeCap() const {
  if (!session_) return std::nullopt;
  return session_->cap_bytes;
}

Result ReplicatedDatabase::failed(const EngineFailure& failure) {
  // An engine that lost its leadership closed the databases that its clients had open, and may
  // lead again by the next request, which then finds none open on the session: the request did
  // not run, and the session is to be opened again, as after any change of leader.
  const bool closed_by_engine = failure.refused() && (failure.code & 0xff) == SQLITE_NOTFOUND &&
                                failure.message == "no database opened";
  const bool leadership = failure.notLeader() || closed_by_engine ||
                          (failure.refused() && failure.code == kLeadershipLostCode);
  if (failure.refused() && !leadership) {
    // The limit is the node's, not SQLite's default: say so.
    if ((failure.code & 0xff) == SQLITE_TOOBIG) {
      return Result::error(
          "string or blob too big: the cluster's engine takes values and rows of up to " +
          std::to_string(kLongestValue >> 20) + " MiB");
    }
    // A statement that failed may have rolled back a transaction that changed the schema.
    if (session_) session_->check_cookies = true;
    if ((failure.code & 0xff) == SQLITE_INTERRUPT && abandoned_.load()) {
      return Result::error(kClientGone);
    }
    if ((failure.code & 0xff) == SQLITE_INTERRUPT) {
      // The engine interrupts a statement that waited there past its window before it started,
      // or ran past its budget, and one this node asked it to stop, whose reply nobody reads.
      if (settings_.control && settings_.control->refusedLate(running_.load())) {
        return Result::error(
            "the statement waited at the cluster's engine for longer than " +
            std::to_string(settings_.start_window.count()) +
            " ms, and did not run there: the engine was held up, and its node gave up on it");
      }
      return overBudget();
    }
    return Result::error(failure.message);
  }
  // The connection's state is no longer known here: what it held is read again from the
  // cluster before the next request.
  session_.reset();
  cluster_.reset();
  loaded_leadership_.reset();
  lease_from_.reset();
  transaction_ = Transaction::kClosed;
  // What cannot have changed anything goes to the leader instead, whoever that is by then: a
  // request that nothing of had run, and a query. But not after the engine ended while it had
  // the request: the request may be what ended it, and would end each new leader's in turn.
  const bool clean = leadership || !failure.sent;
  if (clean && (!request_.may_have_run || request_.read_only)) {
    not_leader_ = true;
    return Result::error("this node's engine is not the cluster's leader");
  }
  const std::string engine_failed = "this node's engine failed (" + failure.message + ")";
  if (request_.read_only) {
    return Result::error(engine_failed +
                         " while the query ran; the query changed nothing, but the node does not "
                         "send it again, since it may be what ended the engine: look for the "
                         "cause in the node's log before sending it again");
  }
  if (!request_.may_have_run) {
    return Result::error(engine_failed +
                         " before the request ran; it did not run, so it may be "
                         "sent again");
  }
  const std::string why = leadership ? "the cluster's leader changed" : engine_failed;
  return Result::error(why + " while the request ran; " + mayHaveRun(settings_.settled));
}

std::string ReplicatedDatabase::tagged(std::string_view sql, bool interruptible) {
  const std::uint64_t statement = next_statement_++;
  interruptible_.store(interruptible);
  running_.store(statement);
  sent_at_ = Clock::now();
  std::string text = requestTag({statement, sent_at_ + settings_.start_window});
  text += sql;
  return text;
}

void ReplicatedDatabase::stopRunning() {
  if (settings_.control) settings_.control->stop(running_.load());
}

void ReplicatedDatabase::abandonRunning() {
  abandoned_.store(true);
  // SQLite rolls back the whole transaction of a change it interrupts, and with it what an
  // earlier request, or this one's rows before, left pending: such a statement runs to its end.
  if (interruptible_.load()) stopRunning();
}

std::optional<Result> ReplicatedDatabase::abandoned() {
  if (!abandoned_.load()) return std::nullopt;
  return Result::error(kClientGone);
}

Result ReplicatedDatabase::holdLease() {
  if (settings_.lease.count() == 0 || !cluster_) return Result::success();
  const Clock::time_point now = Clock::now();
  if (lease_from_ && now - *lease_from_ < settings_.lease) return Result::success();
  // A change that a majority acknowledges: each of them then waits an election timeout before it
  // would elect another leader, and this engine checks that long before it steps down.
  EngineReply<ExecInfo> round = cluster_->execSql(cluster_db_,
                                                  "INSERT INTO lease(id, rounds) VALUES(1, 1) ON "
                                                  "CONFLICT(id) DO UPDATE SET rounds = rounds + 1");
  if (!round) return failed(round.failure());
  lease_from_ = now;
  return Result::success();
}

Result ReplicatedDatabase::overBudget() {
  std::string description =
      "the statement ran for longer than the cluster's budget of " +
      std::to_string(settings_.budget.count()) +
      " ms for one statement, and was stopped: the leader's engine cannot keep its heartbeats "
      "going through a longer one";
  if (!request_.read_only && transaction_ != Transaction::kClosed) {
    // SQLite rolls back the whole transaction of a change it interrupts.
    description += "; the transaction it ran in was rolled back, with every change it held";
    transaction_ = Transaction::kClosed;
  }
  description +=
      ". Make the statement cheaper (an index, a LIMIT, a batch in smaller parts), or start every "
      "node with a larger --latency-ms, which raises the budget and slows failover";
  return Result::error(description);
}

template <typename Operation>
Result ReplicatedDatabase::serve(Operation&& operation) {
  request_ = Request{};
  not_leader_ = false;
  abandoned_.store(false);
  return guarded([&] {
    if (Result r = ready(); r.isError()) return r;
    request_.after_pending = transaction_ != Transaction::kClosed;
    return operation();
  });
}

Result ReplicatedDatabase::logged(Result result) {
  if (result.isError() && !not_leader_) log_(result.description());
  return result;
}

Result ReplicatedDatabase::ready() {
  const std::uint64_t leadership = leadership_.load();
  if (loaded_leadership_ == leadership && cluster_ && cluster_->isOpen()) {
    return Result::success();
  }
  session_.reset();
  cluster_.reset();
  lease_from_.reset();
  transaction_ = Transaction::kClosed;
  EngineReply<EngineConnection> connected =
      EngineConnection::connect(settings_.engine, settings_.timeout);
  if (!connected) return failed(connected.failure());
  EngineConnection& connection = *connected;
  EngineReply<std::uint32_t> db = connection.open(kClusterDatabase);
  if (!db) return failed(db.failure());
  // A follower refuses this, which tells whether this node's engine leads.
  if (EngineReply<ExecInfo> made = connection.execSql(*db, kClusterSchema); !made) {
    return failed(made.failure());
  }
  TextRows rows;
  if (EngineReply<Done> read = connection.querySql(*db, "SELECT state, name FROM connection", rows);
      !read) {
    return failed(read.failure());
  }
  state_ = State::kNone;
  name_.clear();
  if (!rows.rows.empty() && rows.rows[0].size() == 2) {
    state_ = rows.rows[0][0] == kOpenState ? State::kOpen : State::kClosed;
    name_ = rows.rows[0][1];
  }
  cluster_ = std::move(connection);
  cluster_db_ = *db;
  loaded_leadership_ = leadership;
  return Result::success();
}

Expected<std::uint64_t> ReplicatedDatabase::capFor(const std::string& name,
                                                   std::uint64_t page_size) {
  TextRows rows;
  const std::string_view values[] = {name};
  EngineReply<Done> read = cluster_->querySql(
      cluster_db_, "SELECT coalesce(sum(pages), 0) FROM databases WHERE name <> ?", rows, values);
  if (!read) return failed(read.failure());
  const std::uint64_t others =
      rows.rows.empty() || rows.rows[0].empty()
          ? 0
          : static_cast<std::uint64_t>(std::max<std::int64_t>(0, numberOf(rows.rows[0][0])));
  const std::uint64_t total = settings_.database_bytes / page_size;
  return total > others ? total - others : 1;
}

Expected<ReplicatedDatabase::Session*> ReplicatedDatabase::connectSession(const std::string& name) {
  EngineReply<EngineConnection> connected =
      EngineConnection::connect(settings_.engine, settings_.timeout);
  if (!connected) return failed(connected.failure());
  // A query whose receiver has all it wants stops at once, not once it has sent every row.
  connected->setStopper([this] {
    if (settings_.control == nullptr) return false;
    stopRunning();
    return true;
  });
  EngineReply<std::uint32_t> db = connected->open(name + std::string(protocol::kDatabaseSuffix));
  if (!db) return failed(db.failure());
  TextRows size;
  if (EngineReply<Done> read = connected->querySql(*db, "PRAGMA page_size", size); !read) {
    return failed(read.failure());
  }
  const std::uint64_t page_size =
      size.rows.empty() ? 4096 : static_cast<std::uint64_t>(numberOf(size.rows[0][0]));
  Expected<std::uint64_t> cap = capFor(name, page_size > 0 ? page_size : 4096);
  if (!cap) return std::move(cap).error();
  // SQLite fails a change that would grow the database past this with "database or disk is
  // full"; a database already larger can still shrink.
  // Settings of the engine's connection that would otherwise differ from a connection of the
  // single-host service, or fail where it works:
  // - the engine turns foreign keys on; SQLite, and so the service, leaves them off;
  // - temporary tables in a file go through the engine's file system, which aborts the engine
  //   once they outgrow the cache; in memory they are held to the same cap as the database;
  // - a transaction that outgrows the cache spills pages to the log before it commits, which
  //   the engine's file system fails as "disk I/O error" at some later statement.
  // The engine runs a pragma that returns nothing only as an exec, and one that returns its
  // new value only as a query. The caps come last: a change of temp_store closes the
  // temporary database, and its cap with it.
  for (std::string_view setting :
       {"PRAGMA foreign_keys = OFF", "PRAGMA temp_store = MEMORY", "PRAGMA cache_spill = OFF"}) {
    if (EngineReply<ExecInfo> r = connected->execSql(*db, setting); !r) return failed(r.failure());
  }
  const std::string pages = std::to_string(*cap);
  for (const std::string& setting :
       {"PRAGMA max_page_count = " + pages, "PRAGMA temp.max_page_count = " + pages}) {
    TextRows set;
    if (EngineReply<Done> r = connected->querySql(*db, setting, set); !r) {
      return failed(r.failure());
    }
  }
  Expected<schema::SchemaCopy> copy = schema::SchemaCopy::make();
  if (!copy) return std::move(copy).error();
  auto session = std::make_unique<Session>(std::move(*connected), *db, name, std::move(*copy));
  session->cap_bytes = *cap * page_size;
  Session* raw = session.get();
  pending_ = std::move(session);
  return raw;
}

Expected<ReplicatedDatabase::Session*> ReplicatedDatabase::openSession() {
  if (state_ == State::kNone) return Result::error(kNoDatabaseOpen);
  if (state_ == State::kClosed) return Result::error(kDatabaseClosed);
  if (session_ && session_->name == name_) return session_.get();
  Expected<Session*> opened = connectSession(name_);
  if (!opened) return opened;
  session_ = std::move(pending_);
  transaction_ = Transaction::kClosed;
  return session_.get();
}

Expected<std::string> ReplicatedDatabase::readCookies(Session& session) {
  std::string cookies;
  for (std::string_view pragma : {"PRAGMA main.schema_version", "PRAGMA temp.schema_version"}) {
    TextRows rows;
    if (EngineReply<Done> read = session.connection.querySql(session.db, pragma, rows); !read) {
      return failed(read.failure());
    }
    cookies += rows.rows.empty() || rows.rows[0].empty() ? "?" : rows.rows[0][0];
    cookies += ' ';
  }
  return cookies;
}

Result ReplicatedDatabase::loadSchema(Session& session) {
  Expected<std::string> cookies = readCookies(session);
  if (!cookies) return std::move(cookies).error();
  TextRows rows;
  if (Result r = holdLease(); r.isError()) return r;
  if (EngineReply<Done> read = session.connection.querySql(session.db, schema::kSchemaQuery, rows);
      !read) {
    return failed(read.failure());
  }
  std::vector<schema::SchemaObject> objects;
  for (std::vector<std::string>& row : rows.rows) {
    if (row.size() != 4) continue;
    objects.push_back({row[0] != "0", std::move(row[1]), std::move(row[2]), std::move(row[3])});
  }
  session.plans.clear();
  if (Result loaded = session.copy.load(objects); loaded.isError()) return loaded;
  session.stale = false;
  session.check_cookies = false;
  session.cookies = std::move(*cookies);
  return Result::success();
}

Result ReplicatedDatabase::followSchema(Session& session) {
  if (!session.stale && session.check_cookies) {
    Expected<std::string> cookies = readCookies(session);
    if (!cookies) return std::move(cookies).error();
    session.check_cookies = false;
    if (*cookies != session.cookies) session.stale = true;
  }
  if (session.stale) return loadSchema(session);
  return Result::success();
}

Expected<const Planned*> ReplicatedDatabase::plan(Session& session, std::string_view sql) {
  if (Result followed = followSchema(session); followed.isError()) return followed;
  auto kept = std::find_if(session.plans.begin(), session.plans.end(),
                           [&](const auto& entry) { return entry->sql == sql; });
  if (kept != session.plans.end()) {
    std::rotate(session.plans.begin(), kept, kept + 1);
    return &session.plans.front()->planned;
  }
  Expected<Planned> planned = planStatement(session.copy, sql);
  if (!planned) return std::move(planned).error();
  if (session.plans.size() >= kKeptStatements) session.plans.pop_back();
  session.plans.insert(session.plans.begin(), std::make_unique<Session::KeptPlan>(Session::KeptPlan{
                                                  std::string(sql), std::move(*planned)}));
  return &session.plans.front()->planned;
}

Result ReplicatedDatabase::writeState(State state, const std::string& name) {
  const std::string_view values[] = {state == State::kOpen ? kOpenState : kClosedState, name};
  EngineReply<ExecInfo> written = cluster_->execSql(
      cluster_db_,
      tagged("INSERT INTO connection(id, state, name) VALUES(1, ?, ?) "
             "ON CONFLICT(id) DO UPDATE SET state = excluded.state, name = excluded.name"),
      values);
  if (!written) return failedAfterChange(written.failure());
  ran();
  return Result::success();
}

Result ReplicatedDatabase::leaveSession() {
  if (!session_) return Result::success();
  // Its size, for the caps of the others: only the open database grows.
  TextRows pages;
  if (EngineReply<Done> read =
          session_->connection.querySql(session_->db, "PRAGMA page_count", pages);
      !read) {
    return failed(read.failure());
  }
  const std::string count = pages.rows.empty() ? "0" : pages.rows[0][0];
  const std::string_view values[] = {session_->name, count};
  EngineReply<ExecInfo> written =
      cluster_->execSql(cluster_db_,
                        "INSERT INTO databases(name, pages) VALUES(?, ?) "
                        "ON CONFLICT(name) DO UPDATE SET pages = excluded.pages",
                        values);
  if (!written) return failed(written.failure());
  return Result::success();
}

void ReplicatedDatabase::dropSession() {
  if (session_ && transaction_ != Transaction::kClosed) {
    // What it left pending goes, as it would with the connection's close: said outright, so that
    // the engine holds no lock of it when the next connection writes.
    (void)session_->connection.execSql(session_->db, "ROLLBACK");
  }
  session_.reset();
  transaction_ = Transaction::kClosed;
}

Result ReplicatedDatabase::Connect(std::string_view Database_name) {
  return serve([&] {
    if (Database_name.find('\0') != std::string_view::npos) {
      return Result::error("the database name contains a NUL character");
    }
    // The engine opens its databases with URIs allowed: such a name would pick the file system
    // and options of the open, and one naming another file system aborts the engine.
    if (Database_name.starts_with("file:")) {
      return Result::error(
          "a database name that starts with \"file:\" is taken as a URI by the cluster's engine; "
          "choose another name");
    }
    if (Database_name.size() > kLongestName) {
      return Result::error("the database name is " + std::to_string(Database_name.size()) +
                           " bytes long, and the cluster's engine takes names of up to " +
                           std::to_string(kLongestName) + " bytes; choose a shorter one");
    }
    const std::string name(Database_name);
    if (Result r = leaveSession(); r.isError()) return r;
    Expected<Session*> opened = connectSession(name);
    if (!opened) return std::move(opened).error();
    if (Result r = writeState(State::kOpen, name); r.isError()) {
      pending_.reset();
      return r;
    }
    dropSession();
    session_ = std::move(pending_);
    state_ = State::kOpen;
    name_ = name;
    return Result::success();
  });
}

Result ReplicatedDatabase::closeConnection() {
  return serve([&] {
    if (state_ == State::kNone) return Result::error(kNoDatabaseOpen);
    if (Result r = leaveSession(); r.isError()) return r;
    if (Result r = writeState(State::kClosed, name_); r.isError()) return r;
    dropSession();
    state_ = State::kClosed;
    return Result::success();
  });
}

Result ReplicatedDatabase::commit(Session& session) {
  if (transaction_ == Transaction::kClosed) return Result::success();
  EngineReply<ExecInfo> committed = session.connection.execSql(session.db, tagged("COMMIT"));
  if (committed || isNoTransaction(committed.failure())) {
    if (committed) ran();
    transaction_ = Transaction::kClosed;
    return Result::success();
  }
  transaction_ = Transaction::kUnknown;
  return failedAfterChange(committed.failure());
}

namespace {

// The statement's text with `values` written in as SQLite writes them: the same TEXT values the
// statement would have bound, as quoted literals.
Expected<std::string> expanded(sqlite3* db, sqlite3_stmt* statement,
                               std::span<const std::string_view> values) {
  Result bound = bindTexts(db, statement, values);
  std::string text;
  if (!bound.isError()) {
    char* written = sqlite3_expanded_sql(statement);
    if (written) {
      text = written;
      sqlite3_free(written);
    } else {
      bound = Result::error("out of memory");
    }
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (bound.isError()) return bound;
  return text;
}

}  // namespace

void ReplicatedDatabase::track(Session& session, Plan::Transaction effect) {
  // A ROLLBACK, or a ROLLBACK TO, takes back what the transaction did to the schema.
  if (effect == Plan::Transaction::kEnds || effect == Plan::Transaction::kOther) {
    session.check_cookies = true;
  }
  switch (effect) {
    case Plan::Transaction::kNone:
      break;
    case Plan::Transaction::kBegins:
      transaction_ = Transaction::kOpen;
      break;
    case Plan::Transaction::kEnds:
      transaction_ = Transaction::kClosed;
      break;
    case Plan::Transaction::kOther:
      transaction_ = Transaction::kUnknown;
      break;
  }
}

Result ReplicatedDatabase::implicitBegin(Session& session, bool change) {
  if (!change || transaction_ == Transaction::kOpen) return Result::success();
  // Its answer is awaited before the statement goes: the engine's socket sends a second small
  // answer only once the first is acknowledged, which a client's delayed acknowledgement holds
  // back for tens of milliseconds.
  EngineReply<ExecInfo> began = session.connection.execSql(session.db, tagged("BEGIN"));
  if (began) {
    ran();
    transaction_ = Transaction::kOpen;
    return Result::success();
  }
  if (isNestedBegin(began.failure())) {
    transaction_ = Transaction::kOpen;
    return Result::success();
  }
  return failed(began.failure());
}

Result ReplicatedDatabase::runQuery(std::string_view sql, std::string_view fetch,
                                    const QueryValues& values, RowSink& sink) {
  Expected<Session*> opened = openSession();
  if (!opened) return std::move(opened).error();
  Session& session = **opened;
  Expected<const Planned*> planned = plan(session, sql);
  if (!planned) return std::move(planned).error();
  const Plan& plan = (*planned)->plan;
  request_.read_only = plan.read_only;
  const auto placeholders = static_cast<std::size_t>(plan.parameters);
  const std::size_t given = values.cut(row_, placeholders);
  if (given != placeholders) return Result::error(describeCountMismatch(given, plan.parameters));
  for (std::size_t i = 0; i < row_.size(); ++i) {
    if (row_[i].find('\0') != std::string_view::npos) {
      return refuseValue(protocol::describe({protocol::Position::Field::kValue, 0, i + 1}));
    }
  }

  // The values go in the statement's text where the engine's tuple cannot carry them.
  std::string text;
  if (placeholders > kMostParameters) {
    Expected<std::string> written =
        expanded(session.copy.handle(), (*planned)->statement.get(), row_);
    if (!written) return std::move(written).error();
    text = std::move(*written);
    // Its columns are named after the literals now: the engine's answer must carry those names.
    if (plan.query) {
      if (Expected<Planned> checked = planStatement(session.copy, text); !checked) {
        return std::move(checked).error();
      }
    }
  }

  if (Result r = implicitBegin(session, isChangeStatement(sql)); r.isError()) return r;
  EngineConnection& connection = session.connection;
  const std::string sent_sql = tagged(text.empty() ? sql : std::string_view(text),
                                      plan.read_only || !request_.after_pending);
  const std::span<const std::string_view> sent_values =
      text.empty() ? std::span<const std::string_view>(row_) : std::span<const std::string_view>();
  if (plan.query) {
    if (Result r = holdLease(); r.isError()) return r;
  }
  EngineReply<Done> sent = plan.query ? connection.sendQuerySql(session.db, sent_sql, sent_values)
                                      : connection.sendExecSql(session.db, sent_sql, sent_values);
  if (!sent) return failed(sent.failure());

  Result result = Result::success();
  if (plan.query) {
    FetchReceiver receiver(fetch, sink);
    EngineReply<Done> read = connection.receiveRows(session.db, receiver);
    if (!read) {
      if (transaction_ == Transaction::kOpen) transaction_ = Transaction::kUnknown;
      return failed(read.failure());
    }
    ran();
    result = receiver.finish();
  } else {
    EngineReply<ExecInfo> done = connection.receiveExec();
    if (!done) {
      if (transaction_ == Transaction::kOpen) transaction_ = Transaction::kUnknown;
      return failedAfterChange(done.failure());
    }
    ran();
    result = fetchAfterChange(fetch, sink);
  }
  if (plan.schema) session.stale = true;
  track(session, plan.transaction);
  if (result.isError()) return result;
  if (Result r = commit(session); r.isError()) return r;
  return result;
}

Result ReplicatedDatabase::runMany(std::string_view sql, BatchRows& values) {
  Expected<Session*> opened = openSession();
  if (!opened) return std::move(opened).error();
  Session& session = **opened;
  Expected<const Planned*> planned = plan(session, sql);
  if (!planned) return std::move(planned).error();
  const Plan& plan = (*planned)->plan;
  request_.read_only = plan.read_only;
  const auto most = static_cast<std::size_t>(plan.parameters);
  const bool change = isChangeStatement(sql);
  sqlite3_stmt* prepared = (*planned)->statement.get();
  // The transaction opens before the first row is looked at, as the service's does: a batch
  // that fails at its first row leaves one open all the same, for the next request to end.
  if (Result r = implicitBegin(session, change); r.isError()) return r;
  // Each row's statement goes in a run of statements, which the engine runs in turn up to the
  // first that fails, as a batch must stop. Where the statement's text ends inside a comment,
  // the next would be lost in it: each goes alone.
  std::string joined = sqlite3_sql(prepared);
  joined += "\n;";
  const bool runs = !plan.query && sqlite3_complete(joined.c_str());

  // One run is at the engine while the next is written here; a run goes only once the one
  // before it has succeeded.
  std::string part;
  std::string part_tag;
  std::size_t part_statements = 0;
  bool outstanding = false;
  auto collect = [&]() -> Result {
    if (!outstanding) return Result::success();
    outstanding = false;
    EngineReply<ExecInfo> done = session.connection.receiveExec();
    if (!done) {
      if (transaction_ == Transaction::kOpen) transaction_ = Transaction::kUnknown;
      return failedAfterChange(done.failure());
    }
    ran();
    return Result::success();
  };
  auto send = [&](bool wait) -> Result {
    if (Result r = collect(); r.isError()) return r;
    if (std::optional<Result> gone = abandoned()) return *gone;
    if (!part.empty()) {
      if (EngineReply<Done> sent = session.connection.sendExecSql(session.db, part); !sent) {
        return failed(sent.failure());
      }
      outstanding = true;
      part.clear();
      part_statements = 0;
    }
    return wait ? collect() : Result::success();
  };
  auto flush = [&]() { return send(true); };

  for (std::size_t number = 1, given; (given = values.next(row_, most)) > 0; ++number) {
    if (given != most) {
      if (Result r = flush(); r.isError()) return r;
      return Result::error("row " + std::to_string(number) + ": " +
                           describeCountMismatch(given, plan.parameters));
    }
    for (std::size_t i = 0; i < row_.size(); ++i) {
      if (row_[i].find('\0') != std::string_view::npos) {
        if (Result r = flush(); r.isError()) return r;
        return refuseValue(protocol::describe({protocol::Position::Field::kValue, number, i + 1}));
      }
    }
    if (plan.query) {
      // A statement that may yield rows: the batch fails at the first row it yields.
      if (Result r = holdLease(); r.isError()) return r;
      FirstRow first;
      EngineReply<Done> read = Done{};
      if (most > kMostParameters) {
        Expected<std::string> written = expanded(session.copy.handle(), prepared, row_);
        if (!written) return std::move(written).error();
        if (Expected<Planned> checked = planStatement(session.copy, *written); !checked) {
          return std::move(checked).error();
        }
        read = session.connection.querySql(session.db, tagged(*written, true), first);
      } else {
        read = session.connection.querySql(session.db, tagged(sql, true), first, row_);
      }
      if (!read) return failed(read.failure());
      ran();
      if (first.seen) return Result::error(kBatchReturnsRows);
      continue;
    }
    Expected<std::string> written = expanded(session.copy.handle(), prepared, row_);
    if (!written) return std::move(written).error();
    // Every statement of a part names it, for the engine to stop the part's statements.
    if (part.empty()) part_tag = tagged("");
    part += part_tag;
    part += *written;
    part += "\n;";
    if (!runs || part.size() >= kBatchPart || ++part_statements >= kBatchPartStatements) {
      if (Result r = send(!runs); r.isError()) return r;
    }
  }
  if (Result r = flush(); r.isError()) return r;
  if (plan.schema) session.stale = true;
  return commit(session);
}

Result ReplicatedDatabase::runScript(std::string_view text) {
  Expected<Session*> opened = openSession();
  if (!opened) return std::move(opened).error();
  Session& session = **opened;
  request_.read_only = false;
  if (Result r = commit(session); r.isError()) return r;
  const std::string script(text);
  const char* next = script.c_str();
  const char* const end = next + script.size();
  while (next < end) {
    if (Result r = followSchema(session); r.isError()) return r;
    // SQLite tells where the statement ends; the copy knows the schema the earlier statements
    // made.
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(session.copy.handle(), next, -1, &raw, &tail);
    StatementHandle found(raw);
    if (rc != SQLITE_OK) return Result::error(sqlite3_errmsg(session.copy.handle()));
    if (tail <= next) break;
    const std::string_view statement(next, static_cast<std::size_t>(tail - next));
    next = tail;
    if (!found) continue;  // white space or a comment
    found.reset();
    Expected<Planned> planned = planStatement(session.copy, statement);
    if (!planned) return std::move(planned).error();
    const Plan& plan = planned->plan;
    if (std::optional<Result> gone = abandoned()) return *gone;
    const bool interruptible = plan.read_only || transaction_ == Transaction::kClosed;
    if (plan.query) {
      Discard rows;
      if (Result r = holdLease(); r.isError()) return r;
      if (EngineReply<Done> read =
              session.connection.querySql(session.db, tagged(statement, interruptible), rows);
          !read) {
        return failed(read.failure());
      }
    } else if (EngineReply<ExecInfo> done =
                   session.connection.execSql(session.db, tagged(statement, interruptible));
               !done) {
      if (transaction_ == Transaction::kOpen) transaction_ = Transaction::kUnknown;
      return failedAfterChange(done.failure());
    }
    ran();
    track(session, plan.transaction);
    if (plan.schema) session.stale = true;
  }
  return commit(session);
}

Result ReplicatedDatabase::executeQuery(std::string_view sql, std::string_view fetch,
                                        const QueryValues& values, RowSink& sink) {
  return serve([&] { return runQuery(sql, fetch, values, sink); });
}

Result ReplicatedDatabase::executeMany(std::string_view sql, BatchRows& values) {
  return logged(serve([&] { return runMany(sql, values); }));
}

Result ReplicatedDatabase::executeScript(std::string_view sqlScript) {
  return logged(guarded([&] {
    Expected<std::string> read = readScriptFile(sqlScript, settings_.script_file);
    if (!read) return std::move(read).error();
    const std::string& text = *read;
    return serve([&] { return runScript(text); });
  }));
}

Result ReplicatedDatabase::executeScriptText(std::string_view text) {
  return logged(serve([&] { return runScript(text); }));
}

}  // namespace velmora::node
