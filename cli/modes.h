// The sqlite3 shell's output modes, as it lays them out: rows as lines of values between
// separators (list, tabs, csv, quote), as SQL (insert), as HTML rows (html), a value a line (line),
// and in aligned columns with or without borders (column, table, box, markdown). Values are
// written as the service sends them: a REAL exactly (0.30000000000000004, where the sqlite3 shell
// rounds to 15 digits), and a BLOB as the base64 text of the reply, but where the SQL forms know
// it for one.
#ifndef VELMORA_CLI_MODES_H_
#define VELMORA_CLI_MODES_H_

#include <string>
#include <string_view>
#include <vector>

#include "velmora/reply.h"

namespace velmora::cli {

using client::Rows;
using client::Value;

enum class Mode {
  kList,
  kTabs,
  kCsv,
  kQuote,
  kInsert,
  kHtml,
  kLine,
  kColumn,
  kTable,
  kBox,
  kMarkdown
};

struct ModeStyle {
  // What a NULL is written as; the SQL forms write NULL.
  std::string null_text;
  // Between the values of a row, and after each row: list, tabs, csv and quote.
  std::string column_separator = "|";
  std::string row_separator = "\n";
  // The names of the columns first: list, tabs, csv, quote, insert (a column list), html and
  // column. The bordered modes always have them.
  bool headers = false;
  // Columns of the columnar modes, in order: a width (a longer value goes on over further lines
  // of its row), negative to align to the right, 0 for as wide as the widest value.
  std::vector<int> widths;
  // The table that insert writes into.
  std::string insert_table = "table";
  // Every character that could drive a terminal is written as an escape (see show()), as it is
  // always in the columnar modes, whose cells hold one line each.
  bool for_terminal = false;
};

// `rows`, with `names` the names of their columns (none when unknown), in `mode`. `blobs`, when
// not empty, tells for each row and column whether its value is a BLOB, whose base64 text the SQL
// forms (quote, insert) write as the X'...' of its bytes. No rows write nothing at all.
std::string renderMode(Mode mode, const Rows& rows, const std::vector<std::string>& names,
                       const ModeStyle& style, const std::vector<std::vector<bool>>& blobs = {});

// `text` between two `quote`s, each `quote` in it doubled, as SQL quotes a text ('it''s') or a
// name ("a ""b""").
std::string inQuotes(std::string_view text, char quote);
// A name in double quotes, each '"' in it doubled.
std::string quotedName(std::string_view name);
// A name as SQL text: bare where SQLite reads it as that name, in double quotes otherwise.
std::string nameInSql(std::string_view name);

}  // namespace velmora::cli

#endif  // VELMORA_CLI_MODES_H_
