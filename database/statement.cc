/*
 * Takes a request's statement through SQLite: prepareSingle compiles the text and insists on
 * exactly one statement, bindTexts attaches the values, and sendRow hands the current row to a
 * sink after the caller's step has returned one. The caller compares the counts of values and
 * placeholders before binding, and words a difference with describeCountMismatch. Failures
 * reported by SQLite are read from the connection's last error message, so they are fetched before
 * another call on it can replace them.
 */
#include "database/statement.h"

#include <cstdint>
#include <string>

namespace velmora {
namespace {

// The characters SQLite's tokenizer takes as white space.
bool isSqlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters by hand, independent of the locale; `b` is compared as it stands and
    // must be in upper case.
    const char upper = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (upper != b[i]) return false;
  }
  return true;
}

bool isWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool firstKeywordIsOneOf(std::string_view sql, std::span<const std::string_view> keywords) {
  std::size_t start = 0;
  // Narrower than isSqlSpace: a form feed stops the skip and leaves an empty keyword.
  while (start < sql.size() &&
         (sql[start] == ' ' || sql[start] == '\t' || sql[start] == '\r' || sql[start] == '\n')) {
    ++start;
  }
  std::size_t end = start;
  while (end < sql.size() && isWordCharacter(sql[end])) ++end;
  // For " insert into t", start is 1 and end is 7, giving "insert"; a text without a leading word
  // gives an empty view.
  const std::string_view keyword = sql.substr(start, end - start);
  for (const std::string_view candidate : keywords) {
    if (equalsIgnoringCase(keyword, candidate)) return true;
  }
  return false;
}

std::string describeCountMismatch(std::size_t values, int placeholders) {
  return std::to_string(values) + (values == 1 ? " value" : " values") + " given for " +
         std::to_string(placeholders) + (placeholders == 1 ? " placeholder" : " placeholders");
}

bool isSpaceAndComments(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (isSqlSpace(text[i])) {
      ++i;
    } else if (text.substr(i, 2) == "--") {
      const std::size_t eol = text.find('\n', i + 2);
      i = eol == std::string_view::npos ? text.size() : eol + 1;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? text.size() : close + 2;
    } else {
      return false;
    }
  }
  return true;
}

Result prepareSingle(sqlite3* db, std::string_view sql, Statement& statement) {
  // Checked first, so that text after the NUL cannot escape the single-statement test below.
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
  // Ownership is taken before any return, so each path below leaves the handle to `statement`.
  // SQLite sets the pointer to null when it fails to compile, and also when the text is empty or
  // only a comment.
  statement.reset(raw);
  if (rc != SQLITE_OK) return Result::error(sqlite3_errmsg(db));
  if (!statement) return Result::error("the SQL text holds no statement");
  // The tail points into `sql`, just past the first statement. For "SELECT 1; -- x" it is at
  // offset 9, and the remaining " -- x" passes; "SELECT 1; SELECT 2" fails.
  if (!isSpaceAndComments(sql.substr(static_cast<std::size_t>(tail - sql.data())))) {
    // The first statement did compile; dropping it keeps the caller from holding a runnable
    // statement along with an error.
    statement.reset();
    return Result::error("the SQL text holds more than one statement");
  }
  return Result::success();
}

Result bindTexts(sqlite3* db, sqlite3_stmt* statement, std::span<const std::string_view> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string_view value = values[i];
    // A null pointer would bind NULL, not the empty text.
    const char* bytes = value.empty() ? "" : value.data();
    // SQLite numbers placeholders from 1, hence i + 1. SQLITE_STATIC makes it keep the pointer
    // instead of a copy, so the bytes behind each view must stay unchanged while the statement
    // uses them.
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
    // The type is asked before any value is read, because a conversion by a column call would make
    // the answer undefined.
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
        // A null pointer leaves the view empty while the type stays kText, so the sink does not
        // mistake it for an SQL NULL.
        if (text) value.bytes = std::string_view(text, size);
        break;
      }
      case SQLITE_BLOB: {
        value.type = Value::Type::kBlob;
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement, i));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, i));
        // SQLite returns a null pointer for a zero-length BLOB, which therefore arrives as kBlob
        // with no bytes.
        if (blob) value.bytes = std::string_view(blob, size);
        break;
      }
      // SQL NULL lands here and goes out as the default Value, whose type is kNull.
      default:
        break;
    }
    // Handed over before the next column or step, since the bytes still belong to SQLite.
    sink.value(value);
  }
  sink.endRow();
}

}  // namespace velmora
