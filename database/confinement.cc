#include "database/confinement.h"

#include <array>
#include <utility>

namespace velmora {
namespace {

// The refusal of the statement being prepared on this thread: each connection is used by one
// thread at a time, and its prepare reads this right after SQLite gives up.
thread_local std::optional<std::string> refusal;

// Pragmas whose setting SQLite applies to the whole process, whatever connection runs them: a
// client lowering the heap limit would fail every later request of every database, and moving
// the temporary files' directory would move them for every connection. Reading them is harmless.
constexpr std::array<const char*, 4> kProcessPragmas = {
    "hard_heap_limit", "soft_heap_limit", "temp_store_directory", "data_store_directory"};

int authorize(void* /*unused*/, int action, const char* first, const char* second,
              const char* /*database*/, const char* /*trigger_or_view*/) {
  if (action != SQLITE_PRAGMA || first == nullptr || second == nullptr) return SQLITE_OK;
  for (const char* name : kProcessPragmas) {
    if (sqlite3_stricmp(first, name) == 0) {
      refusal = std::string("PRAGMA ") + name +
                " cannot be set through the service: it would change the whole process, every "
                "connection and client, not this connection alone";
      return SQLITE_DENY;
    }
  }
  return SQLITE_OK;
}

// fts3_tokenizer(NAME) answers the address of a tokenizer's native methods, and
// fts3_tokenizer(NAME, POINTER) registers methods at any address, which the next full-text table
// then calls: a road from SQL to code of the client's choosing. SQLite's switch for it lets the
// second form through when its value is bound, and every value a client sends is bound, so the
// function itself goes. The built-in tokenizers need no registering.
void refuseTokenizer(sqlite3_context* context, int /*count*/, sqlite3_value** /*values*/) {
  sqlite3_result_error(context,
                       "fts3_tokenizer() is not available: it reads and registers native code "
                       "pointers; the built-in tokenizers (simple, porter, unicode61) need no "
                       "registering",
                       -1);
}

}  // namespace

Result confine(sqlite3* db) {
  struct Setting {
    int option;
    int value;
  };
  // DEFENSIVE refuses writes to the schema table (writable_schema), to the shadow tables of
  // virtual tables and to the file's header fields that SQLite keeps consistent, which can make a
  // database that crashes its reader; the others are off already in SQLite's defaults of Debian's
  // build but for the tokenizer, and are said here so that no build's defaults can turn them on.
  for (const Setting setting :
       {Setting{SQLITE_DBCONFIG_DEFENSIVE, 1}, Setting{SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
        Setting{SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0}}) {
    if (sqlite3_db_config(db, setting.option, setting.value, nullptr) != SQLITE_OK) {
      return Result::error(sqlite3_errmsg(db));
    }
  }
  for (const int arguments : {1, 2}) {
    if (sqlite3_create_function_v2(db, "fts3_tokenizer", arguments, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                   nullptr, &refuseTokenizer, nullptr, nullptr,
                                   nullptr) != SQLITE_OK) {
      return Result::error(sqlite3_errmsg(db));
    }
  }
  if (sqlite3_set_authorizer(db, &authorize, nullptr) != SQLITE_OK) {
    return Result::error(sqlite3_errmsg(db));
  }
  return Result::success();
}

std::optional<std::string> takeConfinementRefusal() { return std::exchange(refusal, std::nullopt); }

}  // namespace velmora
