// How velmora-cli shows replies to a person: rows as a table in box borders, and every character
// that could move a terminal's cursor or change its state made visible instead.
#ifndef VELMORA_CLI_RENDER_H_
#define VELMORA_CLI_RENDER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/reply.h"

namespace velmora::cli {

using client::Reply;
using client::Row;
using client::Rows;
using client::Value;

// Makes the display widths below those of UTF-8 text, whatever the user's locale: replies are
// always UTF-8, and the table's borders are written in UTF-8 too. The user's own locale is kept
// when its character set is UTF-8 already; otherwise C.UTF-8 is used.
void useUtf8Locale();

// What a terminal is given for `text`, and how many columns it takes there.
struct Shown {
  std::string text;
  std::size_t width = 0;
};

// `text` with line breaks, tabs, ESC and the other C0 controls, DEL, the C1 controls
// U+0080-U+009F and the marks that reorder text shown as escapes (\n, \t, \r, \x1b, \x85,
// \u202e), as is everything the locale knows no width for (\u2028, \U0001fae8); a byte that is
// not UTF-8 becomes \xff. A backslash is shown as it is: the JSON output is the exact one.
Shown show(std::string_view text);

// At most `width` columns of `shown`: all of it when it fits, otherwise as much as fits before
// an ellipsis ("…"), which takes the last column. A character is never split, and one that is
// two columns wide and does not fit is left out whole.
Shown cut(const Shown& shown, std::size_t width);

// How tables look.
struct TableStyle {
  // What a NULL shows as.
  std::string null_text = "NULL";
  // The columns a table may take, its borders included; 0 for no limit. Columns are narrowed,
  // the widest first, and their cells cut() until the table fits, as far as one column each
  // allows.
  std::size_t width = 0;
  // The names of the columns, for a first row set apart by a rule; none when empty.
  std::vector<std::string> header{};
};

// One column value as a cell: NULL as `null_text`, INTEGER exactly, REAL as the service writes
// it (3.0, 0.1, 1e+300, Infinity), TEXT through show(). So that a NULL never looks like a text,
// a text shown just like `null_text`, or like it in one or more pairs of single quotes, is shown
// in one pair more: the text NULL as 'NULL', the text 'NULL' as ''NULL''.
Shown cell(const Value& value, std::string_view null_text = "NULL");

// `rows` in box borders, one line each, after the style's header if it has one. Numbers are
// aligned right, everything else left, and the names of the header left, through show().
std::string boxTable(const Rows& rows, const TableStyle& style = {});

// `rows` as a JSON array of objects, a row a line, each value under the name of its column;
// values are written as the service writes them (3.0, Infinity, strings with '"', '\' and the
// C0 controls escaped). A row of a single-row reply is one object.
std::string jsonObjects(const Rows& rows, const std::vector<std::string>& names);
std::string jsonObject(const Row& row, const std::vector<std::string>& names);

// What table mode prints for `reply`: "OK" for success, "(no row)" for a single-row query that
// found none, "(no rows)" for an empty list, a text through show(), rows as boxTable(). Every
// form ends with a line break.
std::string renderReply(const Reply& reply, const TableStyle& style = {});

}  // namespace velmora::cli

#endif  // VELMORA_CLI_RENDER_H_
