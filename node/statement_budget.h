// How long one statement may hold the engine's loop. The engine runs every statement, its Raft
// heartbeats and its elections on one thread: a statement that computes for longer than the
// election timeout starves the heartbeats, the followers elect another leader, and the engine
// that led ends when it next writes an answer of several parts (libdqlite 1.11.1 frees the
// statement under the query it resumes). So the engine stops any statement that has held the loop
// for longer than its budget, with SQLite's "interrupted", which the node turns into an error that
// names the budget.
//
// Only the time a statement holds the loop counts: a query that answers in several parts gives the
// loop back after each part, so each part's stepping is timed on its own.
#ifndef VELMORA_NODE_STATEMENT_BUDGET_H_
#define VELMORA_NODE_STATEMENT_BUDGET_H_

#include <sqlite3.h>

#include <chrono>

#include "node/engine_control.h"

namespace velmora::node {

// The engine's election timeout at `latency`: libdqlite 1.11.1 sets Raft's election timeout to 15
// times the assumed latency, and its heartbeat timeout to 1.5 times.
std::chrono::milliseconds electionTimeout(std::chrono::milliseconds latency);

// The budget of a statement at `latency`: half the election timeout, which leaves a leader that ran
// a statement of its whole budget time for a heartbeat before any follower's election timer ends,
// on a machine busy enough to delay it by a few heartbeats.
std::chrono::milliseconds statementBudget(std::chrono::milliseconds latency);

// Times every statement of `db`, a connection of the engine just opened, against `budget`, on the
// thread that runs its statements, and stops a statement whose request the node names in
// `control` (see engine_control.h), where there is one. What it keeps is freed when the
// connection closes.
bool limitStatementTime(sqlite3* db, std::chrono::milliseconds budget,
                        const EngineControl* control);

}  // namespace velmora::node

#endif  // VELMORA_NODE_STATEMENT_BUDGET_H_
