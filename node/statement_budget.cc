#include "node/statement_budget.h"

#include <cstdint>
#include <new>
#include <optional>

namespace velmora::node {
namespace {

using Clock = std::chrono::steady_clock;

// The progress handler runs every so many virtual machine instructions: some microseconds of work,
// so that the clock is read rarely and a statement is stopped soon after its budget.
constexpr int kInstructionsPerCheck = 1000;

// The statement that runs on one connection.
struct Budget {
  Budget(Clock::duration budget, EngineControl* node) : limit(budget), control(node) {}

  Clock::duration limit;
  EngineControl* control;
  sqlite3_stmt* statement = nullptr;
  // The request the statement belongs to, as its SQL names it; 0 for one the node did not name.
  std::uint64_t request = 0;
  Clock::time_point since;

  void begin(sqlite3_stmt* started) {
    statement = started;
    since = Clock::now();
    const char* sql = sqlite3_sql(started);
    const std::optional<RequestTag> tag = sql ? taggedRequest(sql) : std::nullopt;
    request = tag ? tag->request : 0;
    // Stopped, or late, before it ran: interrupted now, it stops even where it would take no more
    // instructions than one check of the progress handler waits for.
    const bool late = tag && since > tag->start_by;
    if (late && control) control->refuseLate(request);
    if (late || (control && control->stopped(request))) {
      sqlite3_interrupt(sqlite3_db_handle(started));
    }
  }

  // Whether the statement must stop: the node asked, or it has run for longer than its budget.
  bool overrun() const {
    if (statement == nullptr) return false;
    if (control && control->stopped(request)) return true;
    return limit.count() > 0 && Clock::now() - since > limit;
  }
};

int trace(unsigned event, void* context, void* subject, void* detail) {
  auto* budget = static_cast<Budget*>(context);
  switch (event) {
    case SQLITE_TRACE_STMT: {
      // A statement starting is told with its own text; a trigger's program starting inside it,
      // with a comment that names the trigger.
      auto* statement = static_cast<sqlite3_stmt*>(subject);
      if (detail == sqlite3_sql(statement)) budget->begin(statement);
      break;
    }
    case SQLITE_TRACE_ROW:
      // A row that comes out past the budget, after an instruction that ran long (a sort, say),
      // is the last: the engine then fails the query with the rows it holds, in the same message,
      // rather than sending them as a part and stepping on.
      if (budget->overrun())
        sqlite3_interrupt(sqlite3_db_handle(static_cast<sqlite3_stmt*>(subject)));
      break;
    case SQLITE_TRACE_PROFILE:
      if (subject == budget->statement) budget->statement = nullptr;
      break;
    case SQLITE_TRACE_CLOSE:
      delete budget;
      break;
  }
  return 0;
}

int progress(void* context) { return static_cast<Budget*>(context)->overrun() ? 1 : 0; }

}  // namespace

std::chrono::milliseconds electionTimeout(std::chrono::milliseconds latency) {
  return latency * 15;
}

std::chrono::milliseconds statementBudget(std::chrono::milliseconds latency) {
  return electionTimeout(latency) * 2 / 3;
}

std::chrono::milliseconds queryLease(std::chrono::milliseconds latency) {
  return electionTimeout(latency) / 6;
}

std::chrono::milliseconds startWindow(std::chrono::milliseconds latency) {
  return electionTimeout(latency);
}

std::chrono::seconds settledAfter(std::chrono::milliseconds latency,
                                  std::chrono::milliseconds start_within) {
  const std::chrono::milliseconds latest = start_within + 2 * startWindow(latency) +
                                           statementBudget(latency) + 2 * electionTimeout(latency);
  return std::chrono::ceil<std::chrono::seconds>(latest);
}

std::string mayHaveRun(std::chrono::seconds settled) {
  return "it may have run or not: a request of one statement takes effect no later than " +
         std::to_string(settled.count()) +
         " s after it reached the cluster, so wait that long, then check before sending it again";
}

bool limitStatementTime(sqlite3* db, std::chrono::milliseconds budget, EngineControl* control) {
  auto* state = new (std::nothrow) Budget(budget, control);
  if (state == nullptr) return false;
  if (sqlite3_trace_v2(
          db, SQLITE_TRACE_STMT | SQLITE_TRACE_ROW | SQLITE_TRACE_PROFILE | SQLITE_TRACE_CLOSE,
          &trace, state) != SQLITE_OK) {
    delete state;
    return false;
  }
  sqlite3_progress_handler(db, kInstructionsPerCheck, &progress, state);
  return true;
}

}  // namespace velmora::node
