// How velmora-cli shows replies to a person: rows as a table in box borders, and every character
// that could move a terminal's cursor or change its state made visible instead.
#ifndef VELMORA_CLI_RENDER_H_
#define VELMORA_CLI_RENDER_H_

#include <cstddef>
#include <string>
#include <string_view>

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

// One column value as a cell: NULL, INTEGER exactly, REAL as the service writes it (3.0, 0.1,
// 1e+300, Infinity), TEXT through show().
Shown cell(const Value& value);

// `rows` in box borders, one line each, with no header: replies carry no column names. Numbers
// are aligned right, everything else left.
std::string boxTable(const Rows& rows);

// What table mode prints for `reply`: "OK" for success, "(no row)" for a single-row query that
// found none, "(no rows)" for an empty list, a text through show(), rows as boxTable(). Every
// form ends with a line break.
std::string renderReply(const Reply& reply);

}  // namespace velmora::cli

#endif  // VELMORA_CLI_RENDER_H_
