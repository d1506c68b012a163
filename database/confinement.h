// What SQL from whoever reaches the service may do beyond its database. Every connection that runs
// a client's SQL (the service's, a node's engine's, and the schema copies where statements are
// prepared) is confined the same way: no SQL may hand out or call a native pointer, load code,
// write the schema or a virtual table's shadow tables behind SQLite's back, or change a setting of
// the whole process. Everything else SQLite offers stays, as its defaults have it; docs/protocol.md
// tells what is refused, and why.
#ifndef VELMORA_DATABASE_CONFINEMENT_H_
#define VELMORA_DATABASE_CONFINEMENT_H_

#include <optional>
#include <string>

#include "database/result.h"
#include "database/sqlite_handle.h"

namespace velmora {

// Confines `db`, a connection just opened, before it runs anything. Sets an authorizer, which a
// caller that needs its own (the schema copy) replaces, and then answers for the pragmas that act
// on the whole process itself. The error Result when SQLite refuses a setting.
Result confine(sqlite3* db);

// Why the authorizer that confine() set refused the statement whose prepare just failed with
// SQLITE_AUTH on this thread, once; none when it refused nothing since.
std::optional<std::string> takeConfinementRefusal();

}  // namespace velmora

#endif  // VELMORA_DATABASE_CONFINEMENT_H_
