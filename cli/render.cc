/*
 * Turns replies into text, either as a bordered table or plain line for a reader, or as JSON. For
 * display, text first goes through show(), which replaces what could upset a terminal with escapes
 * and counts the columns the rest takes; cut() and boxTable() then work from those counts and do
 * not measure bytes. The counts come from wcwidth() and so depend on the process's LC_CTYPE, which
 * makes useUtf8Locale() the call to make before anything is shown. The JSON functions bypass
 * show(): they escape only what JSON needs and keep the text whole.
 */
#include "cli/render.h"

#include <langinfo.h>
#include <wchar.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/real_text.h"
#include "protocol/utf8.h"

namespace velmora::cli {
namespace {

// The code point of the well-formed sequence `bytes` (as utf8SequenceAt measured it).
char32_t codePoint(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() == 1) return lead;
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for sequences of
  // two, three or four bytes. For 中 (E4 B8 AD) that gives 4, then 0x138, then 0x4E2D as each
  // further byte adds its six bits.
  char32_t c = lead & (0x7F >> bytes.size());
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  }
  return c;
}

// Marks that make a terminal, or the person reading it, put text in another order than it has.
bool reorders(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The escapes are plain ASCII, so the length snprintf returns serves as bytes and columns alike.
// The longest format in use, \U with eight digits, takes 10 characters and fits the buffer with
// its terminator.
void appendEscape(Shown& shown, const char* format, unsigned value) {
  char escape[16];
  const int length = std::snprintf(escape, sizeof escape, format, value);
  shown.text.append(escape, static_cast<std::size_t>(length));
  shown.width += static_cast<std::size_t>(length);
}

bool isNumber(const Value& value) {
  return std::holds_alternative<std::int64_t>(value) || std::holds_alternative<double>(value);
}

void appendRepeated(std::string& out, std::string_view piece, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
}

// Whether `shown` is `marker` in zero or more pairs of single quotes.
bool looksLike(std::string_view shown, std::string_view marker) {
  // Peels one pair of quotes a turn, so with the marker NULL both NULL and ''NULL'' match, while
  // 'NULL does not. The size test keeps a lone quote from counting as a pair.
  for (;;) {
    if (shown == marker) return true;
    if (shown.size() < 2 || shown.front() != '\'' || shown.back() != '\'') return false;
    shown = shown.substr(1, shown.size() - 2);
  }
}

// The value must hold an integer or a double: with any other alternative std::get throws.
std::string number(const Value& value) {
  return std::holds_alternative<std::int64_t>(value)
             ? std::to_string(std::get<std::int64_t>(value))
             : std::string(protocol::RealText(std::get<double>(value)).view());
}

// The widths each column gets so that a table of columns `natural` wide takes at most `width`
// columns, borders included: the largest cap under which they fit, what is left over going one
// column each to the columns cut, from the left; never less than one column each.
std::vector<std::size_t> fitted(const std::vector<std::size_t>& natural, std::size_t width) {
  // Each column costs a space on either side and a bar, plus one bar to close the row: three
  // columns need 10.
  const std::size_t borders = 1 + 3 * natural.size();
  std::size_t total = borders;
  for (const std::size_t w : natural) total += w;
  // A width of 0 means no limit.
  if (width == 0 || total <= width || natural.empty()) return natural;
  // Room for at least one column each, even if the table then exceeds `width`; this is what makes
  // a cap of 1 fit in the search below.
  const std::size_t room = width > borders + natural.size() ? width - borders : natural.size();
  const auto sum = [&](std::size_t cap) {
    std::size_t s = 0;
    for (const std::size_t w : natural) s += std::min(w, cap);
    return s;
  };
  std::size_t low = 1;
  std::size_t high = *std::max_element(natural.begin(), natural.end());
  while (low < high) {
    // Rounded up, so that `low = middle` always moves forward; rounded down, the loop would never
    // end once high is low + 1.
    const std::size_t middle = low + (high - low + 1) / 2;
    if (sum(middle) <= room) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  std::vector<std::size_t> widths;
  // What remains is too little to raise the cap for all the cut columns. Natural widths 10, 3 and
  // 8 in a width of 24 leave room for 14: a cap of 5 uses 13, a cap of 6 would use 15, so the
  // spare column goes to the first and the result is 6, 3 and 5.
  std::size_t left = room > sum(low) ? room - sum(low) : 0;
  for (const std::size_t w : natural) {
    std::size_t given = std::min(w, low);
    if (w > low && left > 0) {
      ++given;
      --left;
    }
    widths.push_back(given);
  }
  return widths;
}

// A JSON string, as the service writes one: '"', '\\' and the C0 controls escaped, the rest as
// it is (a reply's text is valid UTF-8 already).
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        // Without the cast, bytes of a multibyte character would be negative where char is signed,
        // and would be escaped as controls.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out.append(escape);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

void useUtf8Locale() {
  // The user's own locale is kept when its encoding is UTF-8, since wcwidth() then takes the code
  // points that show() hands it.
  const char* chosen = std::setlocale(LC_CTYPE, "");
  if (chosen && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  // Should this fail too, every character beyond ASCII is shown as an escape: still aligned.
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

Shown show(std::string_view text) {
  Shown shown;
  shown.text.reserve(text.size());
  while (!text.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const int length = protocol::utf8SequenceAt(p, p + text.size());
    if (length < 0) {
      // Byte by byte, so that every byte of an ill-formed sequence can be seen.
      appendEscape(shown, "\\x%02x", static_cast<unsigned char>(text[0]));
      // Only one byte is dropped, so a well-formed sequence that starts at the next byte is still
      // recognised.
      text.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = text.substr(0, static_cast<std::size_t>(length));
    const char32_t c = codePoint(bytes);
    text.remove_prefix(bytes.size());
    // Controls and reordering marks are tested before wcwidth() is asked, because a mark given a
    // width, even zero, would otherwise be copied through as it is.
    if (c == '\n' || c == '\t' || c == '\r') {
      shown.text += '\\';
      shown.text += c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
      shown.width += 2;
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      appendEscape(shown, "\\x%02x", static_cast<unsigned>(c));
    } else if (reorders(c)) {
      appendEscape(shown, "\\u%04x", static_cast<unsigned>(c));
    } else if (const int width = wcwidth(static_cast<wchar_t>(c)); width >= 0) {
      // A combining mark has width 0: its bytes are added but the count stays the same.
      shown.text.append(bytes);
      shown.width += static_cast<std::size_t>(width);
    } else {
      // Unknown to the locale (unassigned, or newer than its tables): its width cannot be known.
      appendEscape(shown, c <= 0xFFFF ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(c));
    }
  }
  return shown;
}

// Shortens text that show() has made, keeping one column for the ellipsis. The result can be
// narrower than `width`: 中中中 cut to 4 becomes 中…, 3 columns, as a second wide character would
// leave no place for the ellipsis. Callers that align must pad by the width returned.
Shown cut(const Shown& shown, std::size_t width) {
  if (shown.width <= width) return shown;
  Shown out;
  if (width == 0) return out;
  std::string_view text = shown.text;
  while (!text.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const int length = protocol::utf8SequenceAt(p, p + text.size());
    // show() gives only well-formed text; anything else is taken a byte at a time.
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 1;
    const std::string_view bytes = text.substr(0, size);
    const int measured = length > 0 ? wcwidth(static_cast<wchar_t>(codePoint(bytes))) : 1;
    const std::size_t columns = measured > 0 ? static_cast<std::size_t>(measured) : 0;
    // `width` is at least 1 here, so the subtraction cannot wrap. Marks of width 0 still pass when
    // the columns are full, and so stay with their character.
    if (out.width + columns > width - 1) break;
    out.text.append(bytes);
    out.width += columns;
    text.remove_prefix(size);
  }
  out.text.append("…");
  out.width += 1;
  return out;
}

Shown cell(const Value& value, std::string_view null_text) {
  if (std::holds_alternative<std::nullptr_t>(value)) return show(null_text);
  if (const auto* text = std::get_if<std::string>(&value)) {
    Shown shown = show(*text);
    // Quotes keep a text apart from a real NULL: with the marker NULL, the text NULL is shown as
    // 'NULL', and the text 'NULL' as ''NULL''. Both sides are compared as shown, since that is
    // what the reader sees.
    if (looksLike(shown.text, show(null_text).text)) {
      shown.text = "'" + shown.text + "'";
      shown.width += 2;
    }
    return shown;
  }
  std::string written = number(value);
  // Digits, signs and the like are ASCII, so bytes equal columns. The size is taken before the
  // string is moved from.
  const std::size_t width = written.size();
  return {std::move(written), width};
}

// Works in passes: every cell is shown and measured, the widths are fitted to the style's limit,
// the cells are cut to them, and only then is anything drawn. The padding relies on that order.
std::string boxTable(const Rows& rows, const TableStyle& style) {
  std::size_t columns = style.header.size();
  for (const Row& row : rows) columns = std::max(columns, row.size());
  std::vector<Shown> header;
  std::vector<std::size_t> widths(columns, 0);
  for (std::size_t c = 0; c < style.header.size(); ++c) {
    header.push_back(show(style.header[c]));
    widths[c] = header.back().width;
  }
  std::vector<std::vector<Shown>> cells;
  cells.reserve(rows.size());
  for (const Row& row : rows) {
    std::vector<Shown>& shown = cells.emplace_back();
    shown.reserve(row.size());
    for (std::size_t c = 0; c < row.size(); ++c) {
      shown.push_back(cell(row[c], style.null_text));
      widths[c] = std::max(widths[c], shown.back().width);
    }
  }
  widths = fitted(widths, style.width);
  for (std::size_t c = 0; c < header.size(); ++c) header[c] = cut(header[c], widths[c]);
  for (std::vector<Shown>& row : cells) {
    for (std::size_t c = 0; c < row.size(); ++c) row[c] = cut(row[c], widths[c]);
  }

  std::string out;
  const auto rule = [&](std::string_view left, std::string_view middle, std::string_view right) {
    out.append(left);
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out.append(middle);
      // Two more than the column's width, for the spaces on either side of its text.
      appendRepeated(out, "─", widths[c] + 2);
    }
    out.append(right).append("\n");
  };
  // A row shorter than the others (no reply of the service has one) gets empty cells.
  const auto line = [&](const std::vector<Shown>& shown, const Row* values) {
    out.append("│");
    for (std::size_t c = 0; c < columns; ++c) {
      const Shown empty;
      const Shown& text = c < shown.size() ? shown[c] : empty;
      // Unsigned: a text wider than its column would wrap to a huge padding, which the cut above
      // rules out.
      const std::size_t padding = widths[c] - text.width;
      // Decided by the original value and not by its text, so a text of digits stays to the left
      // and a number stays to the right even when cut. The header passes no values and is aligned
      // left.
      const bool right = values && c < values->size() && isNumber((*values)[c]);
      out.append(" ");
      if (right) out.append(padding, ' ');
      out.append(text.text);
      if (!right) out.append(padding, ' ');
      out.append(" │");
    }
    out.append("\n");
  };
  rule("┌", "┬", "┐");
  if (!header.empty()) {
    line(header, nullptr);
    rule("├", "┼", "┤");
  }
  for (std::size_t r = 0; r < rows.size(); ++r) line(cells[r], &rows[r]);
  rule("└", "┴", "┘");
  return out;
}

// Picks the layout by the alternative the reply holds. A single row is drawn as a table of one
// row, and error and plain texts go through show(), so each comes out as one line.
std::string renderReply(const Reply& reply, const TableStyle& style) {
  struct Renderer {
    const TableStyle& style;
    std::string operator()(const client::Success&) const { return "OK\n"; }
    std::string operator()(const client::NoRow&) const { return "(no row)\n"; }
    std::string operator()(const client::ErrorText& error) const {
      return show(error.text).text + "\n";
    }
    std::string operator()(const client::Text& text) const { return show(text.text).text + "\n"; }
    std::string operator()(const Row& row) const { return boxTable(Rows{row}, style); }
    std::string operator()(const Rows& rows) const {
      return rows.empty() ? "(no rows)\n" : boxTable(rows, style);
    }
  };
  return std::visit(Renderer{style}, reply);
}

// Names are matched to values by position; a value beyond the last name gets the empty key.
std::string jsonObject(const Row& row, const std::vector<std::string>& names) {
  std::string out = "{";
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (c > 0) out += ',';
    appendJsonString(out, c < names.size() ? names[c] : std::string());
    out += ':';
    const Value& value = row[c];
    if (std::holds_alternative<std::nullptr_t>(value)) {
      out.append("null");
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      appendJsonString(out, *text);
    } else {
      out.append(number(value));
    }
  }
  out += '}';
  return out;
}

// One object a line, with the comma ending the line before; no rows give [] and a line break.
std::string jsonObjects(const Rows& rows, const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out.append(",\n");
    out.append(jsonObject(rows[r], names));
  }
  out.append("]\n");
  return out;
}

}  // namespace velmora::cli
