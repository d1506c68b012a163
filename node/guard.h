// What the cluster's engine can run safely, decided from what SQLite itself makes of a statement
// prepared on a copy of the database's schema: an allow-list of the actions SQLite's authorizer
// reports, of pragmas, and of column types. Whatever is not on it is refused with an error that
// says why, before anything is sent.
#ifndef VELMORA_NODE_GUARD_H_
#define VELMORA_NODE_GUARD_H_

#include <span>
#include <string>
#include <string_view>

#include "database/result.h"
#include "schema/schema_copy.h"

namespace velmora::node {

// How a statement is sent, and what it does to the connection.
struct Plan {
  // Sent as a query, for a statement that returns rows; otherwise as an exec. The engine
  // replicates only what an exec changes: a change sent as a query is lost.
  bool query = false;
  // Changes no data (a read, or a transaction statement).
  bool read_only = true;
  // May change the schema, so that the copy must be read again after it.
  bool schema = false;
  // What it does to the transaction of the connection.
  enum class Transaction {
    kNone,
    kBegins,  // BEGIN, or a SAVEPOINT, which begins one outside a transaction
    kEnds,    // COMMIT, END or ROLLBACK
    kOther,   // RELEASE or ROLLBACK TO, which may or may not end it
  };
  Transaction transaction = Transaction::kNone;
  int parameters = 0;
};

// A statement checked, with its plan and its statement as prepared on the copy.
struct Planned {
  Plan plan;
  schema::PreparedStatement statement;
};

// The plan for the statement `sql`, prepared on `copy`: or the error Result, which is SQLite's
// own for a statement that does not prepare, the one-statement rule's, or a refusal from the
// table below.
Expected<Planned> planStatement(schema::SchemaCopy& copy, std::string_view sql);

// One form of statement that the cluster refuses, and why: the table the documentation shows is
// made from this list, which the guard's refusals quote.
struct RefusedForm {
  std::string_view form;    // for a person, in the documentation: "ATTACH and DETACH"
  std::string_view reason;  // the refusal's description after the form's name
};
std::span<const RefusedForm> refusedForms();

// The refused forms as a Markdown table, for the documentation.
std::string refusedFormsTable();

// The error Result for a value that the engine cannot carry as it is: one holding a NUL, which it
// would cut short there. `where` names it: "value 2", "row 3 value 1".
Result refuseValue(std::string_view where);

// The pragmas a statement may read, and those it may set, in the cluster.
std::span<const std::string_view> readablePragmas();
std::span<const std::string_view> settablePragmas();

}  // namespace velmora::node

#endif  // VELMORA_NODE_GUARD_H_
