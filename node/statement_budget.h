// How long one statement may run on the engine. The engine runs every statement, its Raft
// heartbeats and its elections on one thread: a statement that computes for longer than the
// election timeout starves the heartbeats, the followers elect another leader, and the engine
// that led ends when it next writes an answer of several parts (libdqlite 1.11.1 frees the
// statement under the query it resumes). So the engine stops any statement that has run for
// longer than its budget, with SQLite's "interrupted", which the node turns into an error that
// names the budget. The whole statement counts, the parts of a long answer included: a query of
// endless rows ends too, and an answer is never long in the making when a leader is lost.
#ifndef VELMORA_NODE_STATEMENT_BUDGET_H_
#define VELMORA_NODE_STATEMENT_BUDGET_H_

#include <sqlite3.h>

#include <chrono>
#include <string>

#include "node/engine_control.h"

namespace velmora::node {

// The engine's election timeout at `latency`: libdqlite 1.11.1 sets Raft's election timeout to 15
// times the assumed latency, and its heartbeat timeout to 1.5 times.
std::chrono::milliseconds electionTimeout(std::chrono::milliseconds latency);

// The budget of a statement at `latency`: two thirds of the election timeout. A follower waits
// at least the election timeout after the leader's last heartbeat before it starts an election,
// and the heartbeat before a statement was sent at most 1.5 times the latency before it: this
// leaves a third of the timeout for a busy machine's delays (measured: bench/budget).
std::chrono::milliseconds statementBudget(std::chrono::milliseconds latency);

// How long after a round of replication that the engine led a query may start on it: a sixth of
// the election timeout. A leader keeps its leadership for at least the election timeout after a
// majority acknowledged it, and a query ends within its budget, so that a query started within the
// lease ends before the leadership can be lost, even to a partition, with a sixth to spare.
std::chrono::milliseconds queryLease(std::chrono::milliseconds latency);

// How long a statement may wait at its engine before it starts, once its node sent it: an
// election timeout. Past it the engine does not run it (see engine_control.h): it was paused, or
// overwhelmed, and has lost its leadership, or soon will.
std::chrono::milliseconds startWindow(std::chrono::milliseconds latency);

// How long after it reached the cluster a request of one statement may still take effect, at
// `latency`, when a node starts requests within `start_within` of their arrival: the deadline,
// the window of its statement and of its COMMIT, the budget, and a failover of twice the election
// timeout, in which a change that a majority holds is committed by the next leader. Rounded up to
// a whole second, for a person to wait.
std::chrono::seconds settledAfter(std::chrono::milliseconds latency,
                                  std::chrono::milliseconds start_within);

// "it may have run or not: ..., so wait N s and check before sending it again".
std::string mayHaveRun(std::chrono::seconds settled);

// Times every statement of `db`, a connection of the engine just opened, against `budget`, on the
// thread that runs its statements, and stops a statement whose request the node names in
// `control` (see engine_control.h), where there is one. What it keeps is freed when the
// connection closes.
bool limitStatementTime(sqlite3* db, std::chrono::milliseconds budget, EngineControl* control);

}  // namespace velmora::node

#endif  // VELMORA_NODE_STATEMENT_BUDGET_H_
