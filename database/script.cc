#include "database/connection.h"
#include "database/database.h"
#include "database/script_file.h"

namespace velmora {

Result Database::runScript(std::string_view sqlScript) {
  Expected<std::string> read = readScriptFile(sqlScript, limits_.script_file);
  if (!read) return std::move(read).error();
  const std::string& text = *read;
  Expected<Connection*> opened = open();
  if (!opened) return std::move(opened).error();
  Connection& connection = **opened;
  sqlite3* db = connection.handle();
  // A script may change anything that kept statements were compiled under.
  connection.statements().clear();
  if (Result r = connection.commit(); r.isError()) return r;

  const char* next = text.c_str();
  const char* const end = next + text.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The text holds no NUL but its terminator: with -1, SQLite measures each statement against
    // its length limit rather than all the rest of the script.
    const int rc = sqlite3_prepare_v2(db, next, -1, &raw, &tail);
    StatementHandle statement(raw);
    if (rc != SQLITE_OK) return connection.sqliteError();
    if (tail <= next) break;
    next = tail;
    if (!statement) continue;  // white space or a comment
    if (clientGone()) return stopped();
    // In a transaction the script opened, an interrupted write would undo the statements before
    // it too.
    setStoppable(sqlite3_stmt_readonly(statement.get()) || sqlite3_get_autocommit(db));
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    if (step != SQLITE_DONE) return connection.sqliteError();
  }
  setStoppable(false);
  return connection.commit();
}

}  // namespace velmora
