/*
 * Renders the rows of a result as the text of one output mode, built whole in a string and
 * returned. renderMode() picks a writer by mode, and modes of like shape share one, told apart by
 * the mode or by the separators in the style. The writers get each value's text from plain(), or
 * from literal() where the output is SQL. That text goes through show() for a terminal, and in the
 * columnar modes in any case, since their layout needs its width. No state is kept between calls.
 * The quoting helpers at the end also serve code that writes SQL of its own.
 */
#include "cli/modes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "cli/render.h"
#include "protocol/real_text.h"

namespace velmora::cli {
namespace {

// The flags may cover fewer rows or columns than the result has; a cell without a flag counts as
// no BLOB.
bool isBlobAt(const std::vector<std::vector<bool>>& blobs, std::size_t row, std::size_t column) {
  return row < blobs.size() && column < blobs[row].size() && blobs[row][column];
}

// Takes only an integer or a real: std::get throws on a NULL or a text, so callers must have dealt
// with those first.
std::string numberText(const Value& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  return std::string(protocol::RealText(std::get<double>(value)).view());
}

// A value as text, as the modes without SQL write it.
std::string plain(const Value& value, const ModeStyle& style) {
  if (std::holds_alternative<std::nullptr_t>(value)) return style.null_text;
  // No BLOB flag reaches this function, so a BLOB is written here as the text that the reply
  // carried.
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return numberText(value);
}

std::string forOutput(std::string text, const ModeStyle& style) {
  return style.for_terminal ? show(text).text : text;
}

// The bytes of standard base64 text, as a reply carries a BLOB; none for anything else.
std::optional<std::string> fromBase64(std::string_view text) {
  // The "=" of the padding gives -1 too, so it passes only where the loop below looks for it
  // before asking here.
  const auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // An empty text passes this test and gives no bytes, which is an empty BLOB and not a failure.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int s[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding may stand only in the last two places of the last group: "QQ==" is read, while
      // "Q===" fails at its second character.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        s[j] = 0;
        ++pad;
      } else if (pad > 0 || (s[j] = sextet(c)) < 0) {
        // Once a "=" has come, only another may follow, so "QQ=A" is refused as well as a
        // character outside the alphabet.
        return std::nullopt;
      }
    }
    // Four sextets of 6 bits make three bytes. "QUI=" gives 16, 20, 8 and 0, together 0x414200;
    // with one pad the last byte is left out, and "AB" remains.
    const unsigned triple = static_cast<unsigned>(s[0] << 18 | s[1] << 12 | s[2] << 6 | s[3]);
    bytes += static_cast<char>(triple >> 16);
    if (pad < 2) bytes += static_cast<char>((triple >> 8) & 0xFF);
    if (pad < 1) bytes += static_cast<char>(triple & 0xFF);
  }
  return bytes;
}

std::string quotedText(std::string_view text) { return inQuotes(text, '\''); }

// A value as an SQL literal that reads back as the same value: quote writes line breaks as they
// are, insert through replace(), as the sqlite3 shell does.
std::string literal(const Value& value, bool blob, bool lines_replaced) {
  if (std::holds_alternative<std::nullptr_t>(value)) return "NULL";
  // SQL has no word for infinity, but a number too large for a double is read as one, so 1e999
  // brings it back.
  if (const auto* real = std::get_if<double>(&value); real && std::isinf(*real)) {
    return *real > 0 ? "1e999" : "-1e999";
  }
  const auto* text = std::get_if<std::string>(&value);
  if (!text) return numberText(value);
  if (blob) {
    // A flagged value that does not decode is not lost: it falls through and is written as a text
    // literal.
    if (const std::optional<std::string> bytes = fromBase64(*text)) {
      std::string hex = "X'";
      for (const char c : *bytes) {
        char pair[3];
        // The cast keeps a byte past 0x7F from being widened as a negative int, which would print
        // as ffffff80 and be cut to "ff".
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        hex += pair;
      }
      return hex + "'";
    }
  }
  if (!lines_replaced || text->find_first_of("\r\n") == std::string::npos) return quotedText(*text);
  std::string escaped;
  for (const char c : *text) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += c;
    }
  }
  std::string sql = quotedText(escaped);
  if (text->find('\r') != std::string::npos) sql = "replace(" + sql + ",'\\r',char(13))";
  if (text->find('\n') != std::string::npos) sql = "replace(" + sql + ",'\\n',char(10))";
  return sql;
}

// Each character is looked at once, so the "&" of an entity just written is not escaped again.
// Bytes of UTF-8 past ASCII go through as they are.
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The sqlite3 shell's quoting, valid RFC 4180: a text is quoted when it is empty (which a NULL's
// empty field must not look like), or holds the separator, a '"', a "'", a space, a control
// character, DEL or any byte past ASCII; each '"' in it doubled.
std::string csvValue(std::string_view text, bool is_text, std::string_view separator) {
  // The separator is searched for apart because a "," is not among the characters tested. An empty
  // one is left out, since it would be found in every text and quote them all.
  const bool quoted =
      (is_text && text.empty()) ||
      std::any_of(text.begin(), text.end(),
                  [](char c) {
                    // Where char is signed, a byte past ASCII would be negative and compare as
                    // less than 0x20, so the ranges are tested on the unsigned value.
                    const auto byte = static_cast<unsigned char>(c);
                    return byte < 0x20 || byte >= 0x7F || c == ' ' || c == '"' || c == '\'';
                  }) ||
      (!separator.empty() && text.find(separator) != std::string_view::npos);
  if (!quoted) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string delimited(const Rows& rows, const std::vector<std::string>& names,
                      const ModeStyle& style, Mode mode,
                      const std::vector<std::vector<bool>>& blobs) {
  std::string out;
  const auto line = [&](const std::vector<std::string>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += style.column_separator;
      out += values[i];
    }
    out += style.row_separator;
  };
  if (style.headers && !names.empty()) {
    std::vector<std::string> header;
    for (const std::string& name : names) {
      header.push_back(mode == Mode::kQuote ? forOutput(quotedText(name), style)
                       : mode == Mode::kCsv
                           ? csvValue(forOutput(name, style), false, style.column_separator)
                           : forOutput(name, style));
    }
    line(header);
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::string> values;
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const Value& value = rows[r][c];
      std::string text;
      if (mode == Mode::kQuote) {
        text = literal(value, isBlobAt(blobs, r, c), false);
      } else if (mode == Mode::kCsv) {
        // Made safe first, so that a line break shown as \n needs no quotes.
        values.push_back(csvValue(forOutput(plain(value, style), style),
                                  std::holds_alternative<std::string>(value),
                                  style.column_separator));
        continue;
      } else {
        text = plain(value, style);
      }
      // Here quote mode has its quotes already, so show() sees the finished literal; csv mode goes
      // the other way round, above.
      values.push_back(forOutput(std::move(text), style));
    }
    line(values);
  }
  return out;
}

std::string inserts(const Rows& rows, const std::vector<std::string>& names, const ModeStyle& style,
                    const std::vector<std::vector<bool>>& blobs) {
  std::string into = "INSERT INTO " + nameInSql(style.insert_table);
  // The column list is written only with headers on; without it the statement relies on the order
  // of the table's columns.
  if (style.headers && !names.empty()) {
    into += '(';
    for (std::size_t i = 0; i < names.size(); ++i) {
      into.append(i > 0 ? "," : "").append(nameInSql(names[i]));
    }
    into += ')';
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string line = into + " VALUES(";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      line.append(c > 0 ? "," : "").append(literal(rows[r][c], isBlobAt(blobs, r, c), true));
    }
    // The line break is added after forOutput(), so that show() does not turn the end of the
    // statement into visible text.
    out += forOutput(line + ");", style) + "\n";
  }
  return out;
}

std::string htmlRows(const Rows& rows, const std::vector<std::string>& names,
                     const ModeStyle& style) {
  std::string out;
  const auto line = [&](const std::vector<std::string>& cells, std::string_view tag) {
    out += "<TR>";
    for (const std::string& cell : cells) {
      // Escaping comes last, so that whatever show() puts into the text is escaped too.
      out.append("<").append(tag).append(">").append(escapeHtml(forOutput(cell, style)));
      out.append("</").append(tag).append(">\n");
    }
    out += "</TR>\n";
  };
  if (style.headers && !names.empty()) line(names, "TH");
  for (const client::Row& row : rows) {
    std::vector<std::string> cells;
    for (const Value& value : row) cells.push_back(plain(value, style));
    line(cells, "TD");
  }
  return out;
}

std::string records(const Rows& rows, const std::vector<std::string>& names,
                    const ModeStyle& style) {
  // The sqlite3 shell aligns the names to the longest, and to five columns at least.
  std::size_t width = 5;
  std::vector<Shown> shown_names;
  for (const std::string& name : names) {
    // The width is measured by show() in both cases, but the name itself stays unchanged when the
    // output is not for a terminal.
    shown_names.push_back(style.for_terminal ? show(name) : Shown{name, show(name).width});
    width = std::max(width, shown_names.back().width);
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += "\n";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const Shown name = c < shown_names.size() ? shown_names[c] : Shown{};
      // Names are aligned right: with "id" and "total" the width is 5, so "id" gets three spaces
      // before it and the " = " signs stand in one column.
      out.append(width - std::min(width, name.width), ' ').append(name.text).append(" = ");
      out.append(forOutput(plain(rows[r][c], style), style)).append("\n");
    }
  }
  return out;
}

// One cell of a columnar mode: its lines, each at most the column's set width.
std::vector<Shown> cellLines(std::string_view text, std::size_t wrap) {
  const Shown whole = show(text);
  // A wrap of 0 means no limit. Every path returns at least one line, on which the call of front()
  // for the header relies.
  if (wrap == 0 || whole.width <= wrap) return {whole};
  std::vector<Shown> lines;
  Shown line;
  std::string_view rest = whole.text;
  while (!rest.empty()) {
    // show() gives only well-formed UTF-8: a lead byte and its continuation bytes.
    std::size_t size = 1;
    while (size < rest.size() && (static_cast<unsigned char>(rest[size]) & 0xC0) == 0x80) ++size;
    const std::size_t columns = show(rest.substr(0, size)).width;
    // Breaks fall between characters, not words: "abcdefg" at 3 gives "abc", "def" and "g". A
    // character wider than the limit still goes on an empty line, so no blank line is pushed
    // before it.
    if (line.width > 0 && line.width + columns > wrap) {
      lines.push_back(std::move(line));
      // The move may leave the old width behind, so the line must be reset before it is measured
      // again.
      line = {};
    }
    line.text.append(rest.substr(0, size));
    line.width += columns;
    rest.remove_prefix(size);
  }
  lines.push_back(std::move(line));
  return lines;
}

std::string columnar(Mode mode, const Rows& rows, const std::vector<std::string>& names,
                     const ModeStyle& style) {
  std::size_t columns = names.size();
  // Rows may differ in length; the longest sets the number of columns, and shorter ones are filled
  // with blank cells.
  for (const client::Row& row : rows) columns = std::max(columns, row.size());
  std::vector<std::size_t> widths(columns, 0);
  std::vector<bool> right(columns, false);
  std::vector<std::size_t> wrap(columns, 0);
  for (std::size_t c = 0; c < columns && c < style.widths.size(); ++c) {
    const int set = style.widths[c];
    // The sign only says which side to align to: -8 means 8 columns, aligned right. Going through
    // long avoids overflow for the lowest int where long is wider. The set width is a minimum as
    // well as the wrap limit, since widths only grow from here.
    wrap[c] = widths[c] = static_cast<std::size_t>(set < 0 ? -static_cast<long>(set) : set);
    right[c] = set < 0;
  }
  // Only column mode obeys the headers setting; the bordered modes show the names whenever there
  // are some.
  const bool headers = !names.empty() && (mode != Mode::kColumn || style.headers);
  // Shown or not, the names make the columns as wide as they are, as in the sqlite3 shell; a
  // name wider than its column's set width is cut there.
  std::vector<std::vector<Shown>> header;
  for (std::size_t c = 0; c < names.size(); ++c) {
    header.push_back({cellLines(names[c], wrap[c]).front()});
  }
  std::vector<std::vector<std::vector<Shown>>> cells;
  bool multi_line = false;
  for (const client::Row& row : rows) {
    auto& shown = cells.emplace_back();
    for (std::size_t c = 0; c < columns; ++c) {
      shown.push_back(cellLines(c < row.size() ? plain(row[c], style) : "", wrap[c]));
      multi_line = multi_line || shown.back().size() > 1;
    }
  }
  for (const auto& row : cells) {
    for (std::size_t c = 0; c < columns; ++c) {
      for (const Shown& line : row[c]) widths[c] = std::max(widths[c], line.width);
    }
  }
  for (std::size_t c = 0; c < header.size(); ++c) {
    for (const Shown& line : header[c]) widths[c] = std::max(widths[c], line.width);
  }

  const bool box = mode == Mode::kBox;
  const std::string_view bar = box ? "│" : "|";
  // What starts a line, stands between two cells, and ends a line.
  std::string first;
  std::string between = "  ";
  std::string last;
  if (mode != Mode::kColumn) {
    first.append(bar).append(" ");
    between.assign(" ").append(bar).append(" ");
    last.assign(" ").append(bar);
  }
  std::string out;
  // Reads the widths by reference, so it may be called only once they are final. The 2 is for the
  // space on each side of a cell: a width of 3 gives five dashes.
  const auto rule = [&](std::string_view left, std::string_view middle, std::string_view right_end,
                        std::string_view dash) {
    out.append(left);
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out.append(middle);
      for (std::size_t i = 0; i < widths[c] + 2; ++i) out.append(dash);
    }
    out.append(right_end).append("\n");
  };
  // The lines of one row of cells; a header is centred in the bordered modes.
  const auto row_lines = [&](const std::vector<std::vector<Shown>>& row, bool is_header) {
    std::size_t height = 1;
    for (const auto& cell : row) height = std::max(height, cell.size());
    for (std::size_t l = 0; l < height; ++l) {
      std::string line = first;
      for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0) line.append(between);
        const Shown empty;
        // A cell with fewer lines than the tallest of its row is padded with blanks, which keeps
        // the columns after it in place.
        const Shown& text = c < row.size() && l < row[c].size() ? row[c][l] : empty;
        const std::size_t space = widths[c] - std::min(widths[c], text.width);
        std::size_t before = right[c] ? space : 0;
        // Centring overrides right alignment for these headers. An odd space leans left: 5 becomes
        // 2 before and 3 after.
        if (is_header && mode != Mode::kColumn) before = space / 2;
        line.append(before, ' ').append(text.text).append(space - before, ' ');
      }
      out.append(line).append(last).append("\n");
    }
  };
  if (mode == Mode::kTable) rule("+", "+", "+", "-");
  if (box) rule("┌", "┬", "┐", "─");
  if (headers) {
    row_lines(header, true);
    if (mode == Mode::kColumn) {
      for (std::size_t c = 0; c < columns; ++c) {
        // Without borders the dashes are as long as the column itself, and the gap matches the two
        // spaces between cells.
        out.append(c > 0 ? "  " : "").append(widths[c], '-');
      }
      out += "\n";
    }
    if (mode == Mode::kTable) rule("+", "+", "+", "-");
    if (box) rule("├", "┼", "┤", "─");
    if (mode == Mode::kMarkdown) rule("|", "|", "|", "-");
  }
  for (std::size_t r = 0; r < cells.size(); ++r) {
    // Rows of several lines are set apart, as the sqlite3 shell sets them.
    if (r > 0 && multi_line) {
      // One cell of several lines anywhere sets multi_line for the whole result, so then all rows
      // are set apart, even those of one line. Markdown gets nothing between its rows.
      if (mode == Mode::kColumn) out += "\n";
      if (mode == Mode::kTable) rule("+", "+", "+", "-");
      if (box) rule("├", "┼", "┤", "─");
    }
    row_lines(cells[r], false);
  }
  if (mode == Mode::kTable) rule("+", "+", "+", "-");
  if (box) rule("└", "┴", "┘", "─");
  return out;
}

}  // namespace

std::string renderMode(Mode mode, const Rows& rows, const std::vector<std::string>& names,
                       const ModeStyle& style, const std::vector<std::vector<bool>>& blobs) {
  // Without rows nothing is written, not even the headers, whatever the mode.
  if (rows.empty()) return "";
  switch (mode) {
    case Mode::kList:
    case Mode::kTabs:
    case Mode::kCsv:
    case Mode::kQuote:
      return delimited(rows, names, style, mode, blobs);
    case Mode::kInsert:
      return inserts(rows, names, style, blobs);
    case Mode::kHtml:
      return htmlRows(rows, names, style);
    case Mode::kLine:
      return records(rows, names, style);
    case Mode::kColumn:
    case Mode::kTable:
    case Mode::kBox:
    case Mode::kMarkdown:
      return columnar(mode, rows, names, style);
  }
  return "";
}

// A quote inside is doubled, as SQL reads it: it's becomes 'it''s'. A backslash has no special
// meaning here and stays single.
std::string inQuotes(std::string_view text, char quote) {
  std::string quoted(1, quote);
  for (const char c : text) {
    if (c == quote) quoted += quote;
    quoted += c;
  }
  return quoted + quote;
}

std::string quotedName(std::string_view name) { return inQuotes(name, '"'); }

// A name stays bare only when it is made of ASCII letters, digits and "_", does not start with a
// digit and is no SQLite keyword. So t1 stays as it is, while order, 1st and an empty name are put
// in double quotes.
std::string nameInSql(std::string_view name) {
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (const char c : name) {
    plain &= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  // The keyword check takes the length, so the name need not end in a NUL; it is asked only about
  // names that passed the test above.
  if (plain && sqlite3_keyword_check(name.data(), static_cast<int>(name.size())) == 0) {
    return std::string(name);
  }
  return quotedName(name);
}

}  // namespace velmora::cli
