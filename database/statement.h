// Preparing, binding and reading the statements that requests carry.
#ifndef VELMORA_DATABASE_STATEMENT_H_
#define VELMORA_DATABASE_STATEMENT_H_

#include <span>
#include <string>
#include <string_view>

#include "database/result.h"
#include "database/sqlite_handle.h"

namespace velmora {

// Prepares the single statement that `sql` must hold into `statement`. Fails when `sql` holds a
// NUL (SQLite would silently stop reading there), SQLite cannot prepare it, it holds no
// statement at all, or anything but white space and comments follows the first statement.
Result prepareSingle(sqlite3* db, std::string_view sql, Statement& statement);

// True when `text` holds only white space and SQL comments ("--" to the end of the line,
// "/* */", an unterminated "/*" running to the end).
bool isSpaceAndComments(std::string_view text);

// Binds `values` as TEXT to the placeholders 1..n of `statement`, without copying them: they
// must outlive its stepping. The caller has checked that there are exactly as many values as
// placeholders (see describeCountMismatch); fails only when SQLite refuses a value.
Result bindTexts(sqlite3* db, sqlite3_stmt* statement, std::span<const std::string_view> values);

// True when the first keyword of `sql`, after spaces, tabs, CRs and LFs, is one of `keywords`
// (written in upper case) in any letter case. A text that starts with anything else, a comment
// included, has no first keyword.
bool firstKeywordIsOneOf(std::string_view sql, std::span<const std::string_view> keywords);

// "2 values given for 1 placeholder".
std::string describeCountMismatch(std::size_t values, int placeholders);

// Sends the current row of `statement` to `sink` as one row.
void sendRow(sqlite3_stmt* statement, RowSink& sink);

}  // namespace velmora

#endif  // VELMORA_DATABASE_STATEMENT_H_
