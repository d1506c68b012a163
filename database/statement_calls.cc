/*
 * Carries one statement through SQLite's C interface: text to prepared handle, values to
 * placeholders, current row to a sink. A caller prepares first, binds before stepping, and sends a
 * row only after a step has produced one. Failures come back as Results whose text is read from
 * the connection, so it has to be fetched before another call on that connection replaces it.
 */
#include "database/statement_calls.h"

#include <cstdint>
#include <optional>
#include <string>

#include "database/confinement.h"
#include "database/sql_text.h"

namespace velmora {

std::string describeCountMismatch(std::size_t values, int placeholders) {
  return std::to_string(values) + (values == 1 ? " value" : " values") + " given for " +
         std::to_string(placeholders) + (placeholders == 1 ? " placeholder" : " placeholders");
}

Result lastError(sqlite3* db) {
  if (sqlite3_errcode(db) == SQLITE_AUTH) {
    // An authorization error with no recorded refusal falls through to SQLite's own message.
    if (std::optional<std::string> why = takeConfinementRefusal()) return Result::error(*why);
  }
  return Result::error(sqlite3_errmsg(db));
}

Expected<StatementHandle> prepareSingle(sqlite3* db, std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    return Result::error("the SQL text contains a NUL character");
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // A length that does not fit an int could only be cut short; SQLite's own limit on the length
  // of an SQL text lies far below it and gives SQLite's message.
  const int length =
      sql.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(sql.size());
  const int rc = sqlite3_prepare_v2(db, sql.data(), length, &raw, &tail);
  // Taking ownership before the checks means the later error returns finalize the statement too.
  StatementHandle statement(raw);
  if (rc != SQLITE_OK) return lastError(db);
  // SQLite reports success with a null statement for text that is empty or only comments.
  if (!statement) return Result::error("the SQL text holds no statement");
  // The tail starts just after the first statement: "SELECT 1; -- x" leaves " -- x" and passes,
  // "SELECT 1; SELECT 2" leaves " SELECT 2" and is refused.
  if (!isSpaceAndComments(sql.substr(static_cast<std::size_t>(tail - sql.data())))) {
    return Result::error("the SQL text holds more than one statement");
  }
  return statement;
}

Result bindTexts(sqlite3* db, sqlite3_stmt* statement, std::span<const std::string_view> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string_view value = values[i];
    // A null pointer would bind NULL, not the empty text.
    const char* bytes = value.empty() ? "" : value.data();
    // SQLite numbers placeholders from 1, so values[0] goes to placeholder 1.
    if (sqlite3_bind_text64(statement, static_cast<int>(i + 1), bytes, value.size(), SQLITE_STATIC,
                            SQLITE_UTF8) != SQLITE_OK) {
      return Result::error(sqlite3_errmsg(db));
    }
  }
  return Result::success();
}

void sendRow(sqlite3_stmt* statement, RowSink& sink) {
  sink.beginRow();
  const int columns = sqlite3_column_count(statement);
  for (int i = 0; i < columns; ++i) {
    Value value;
    // The type is asked before the value is fetched, because a fetch that converts the value makes
    // the type unreliable.
    switch (sqlite3_column_type(statement, i)) {
      case SQLITE_INTEGER:
        value.type = Value::Type::kInteger;
        value.integer = sqlite3_column_int64(statement, i);
        break;
      case SQLITE_FLOAT:
        value.type = Value::Type::kReal;
        value.real = sqlite3_column_double(statement, i);
        break;
      case SQLITE_TEXT: {
        value.type = Value::Type::kText;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        // The byte count comes after the pointer: reading the text may have converted it.
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, i));
        if (text) value.bytes = std::string_view(text, size);
        break;
      }
      case SQLITE_BLOB: {
        value.type = Value::Type::kBlob;
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement, i));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, i));
        // SQLite returns a null pointer for a zero-length blob, which then keeps its type and the
        // initial bytes.
        if (blob) value.bytes = std::string_view(blob, size);
        break;
      }
      // NULL lands here and is sent as the untouched initial Value.
      default:
        break;
    }
    // Text and blob bytes still point into SQLite's memory, which lasts only until the statement
    // is stepped, reset or finalized.
    sink.value(value);
  }
  sink.endRow();
}

}  // namespace velmora
