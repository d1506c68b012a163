#include "node/statement_budget.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace velmora::node {
namespace {

using Clock = std::chrono::steady_clock;

// The progress handler runs every so many virtual machine instructions: some microseconds of work,
// so that the clock is read rarely and a statement is stopped soon after its budget.
constexpr int kInstructionsPerCheck = 1000;

std::size_t padded(std::size_t size) { return (size + 7) / 8 * 8; }

// The statement that runs on one connection, and where its answer stands. The engine writes a
// query's rows into a buffer and sends it once it holds a memory page or more: the message's
// header, the count of columns, their names, then each row, its types half a byte each, then its
// values. It then gives the loop back until the part is written, and steps on from there. The
// sizes here follow that encoding, so that the clock starts again where the engine gives the loop
// back.
struct Budget {
  Budget(Clock::duration budget, const EngineControl* node) : limit(budget), control(node) {}

  Clock::duration limit;
  const EngineControl* control;
  sqlite3_stmt* statement = nullptr;
  // The request the statement belongs to, as its SQL names it; 0 for one the node did not name.
  std::uint64_t request = 0;
  Clock::time_point since;
  std::size_t part_header = 0;
  std::size_t part = 0;
  bool part_full = false;

  std::size_t rowSize(sqlite3_stmt* row) const {
    const int columns = sqlite3_column_count(row);
    std::size_t size = padded((static_cast<std::size_t>(columns) + 1) / 2);
    for (int i = 0; i < columns; ++i) {
      switch (sqlite3_column_type(row, i)) {
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
          size += padded((text ? std::strlen(text) : 0) + 1);
          break;
        }
        case SQLITE_BLOB:
          size += 8 + padded(static_cast<std::size_t>(sqlite3_column_bytes(row, i)));
          break;
        default:
          size += 8;
      }
    }
    return size;
  }

  void begin(sqlite3_stmt* started) {
    statement = started;
    since = Clock::now();
    const char* sql = sqlite3_sql(started);
    request = sql ? taggedRequest(sql).value_or(0) : 0;
    // Stopped before it ran: interrupted now, it stops even where it would take no more
    // instructions than one check of the progress handler waits for.
    if (control && control->stopped(request)) sqlite3_interrupt(sqlite3_db_handle(started));
    part_header = 2 * 8;  // the message's header and the count of columns
    const int columns = sqlite3_column_count(started);
    for (int i = 0; i < columns; ++i) {
      const char* name = sqlite3_column_name(started, i);
      part_header += padded((name ? std::strlen(name) : 0) + 1);
    }
    part = part_header;
    part_full = false;
  }

  void row(sqlite3_stmt* row) {
    if (row != statement) return;
    part += rowSize(row);
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (part >= page) part_full = true;
  }

  // Whether the statement must stop: the node asked, or it has held the loop for longer than its
  // budget.
  bool overrun() {
    if (statement == nullptr) return false;
    if (control && control->stopped(request)) return true;
    const Clock::time_point now = Clock::now();
    if (part_full) {
      // The part was sent and the loop had its turn: this is the next part's stepping.
      part_full = false;
      part = part_header;
      since = now;
      return false;
    }
    return limit.count() > 0 && now - since > limit;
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
      budget->row(static_cast<sqlite3_stmt*>(subject));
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
  return electionTimeout(latency) / 2;
}

bool limitStatementTime(sqlite3* db, std::chrono::milliseconds budget,
                        const EngineControl* control) {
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
