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

}  // namespace

void useUtf8Locale() {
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
      text.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = text.substr(0, static_cast<std::size_t>(length));
    const char32_t c = codePoint(bytes);
    text.remove_prefix(bytes.size());
    if (c == '\n' || c == '\t' || c == '\r') {
      shown.text += '\\';
      shown.text += c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
      shown.width += 2;
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      appendEscape(shown, "\\x%02x", static_cast<unsigned>(c));
    } else if (reorders(c)) {
      appendEscape(shown, "\\u%04x", static_cast<unsigned>(c));
    } else if (const int width = wcwidth(static_cast<wchar_t>(c)); width >= 0) {
      shown.text.append(bytes);
      shown.width += static_cast<std::size_t>(width);
    } else {
      // Unknown to the locale (unassigned, or newer than its tables): its width cannot be known.
      appendEscape(shown, c <= 0xFFFF ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(c));
    }
  }
  return shown;
}

Shown cell(const Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return {"NULL", 4};
  if (const auto* text = std::get_if<std::string>(&value)) return show(*text);
  std::string number = std::holds_alternative<std::int64_t>(value)
                           ? std::to_string(std::get<std::int64_t>(value))
                           : std::string(protocol::RealText(std::get<double>(value)).view());
  const std::size_t width = number.size();
  return {std::move(number), width};
}

std::string boxTable(const Rows& rows) {
  std::size_t columns = 0;
  for (const Row& row : rows) columns = std::max(columns, row.size());
  std::vector<std::vector<Shown>> cells;
  cells.reserve(rows.size());
  std::vector<std::size_t> widths(columns, 0);
  for (const Row& row : rows) {
    std::vector<Shown>& shown = cells.emplace_back();
    shown.reserve(row.size());
    for (std::size_t c = 0; c < row.size(); ++c) {
      shown.push_back(cell(row[c]));
      widths[c] = std::max(widths[c], shown.back().width);
    }
  }

  std::string out;
  const auto rule = [&](std::string_view left, std::string_view middle, std::string_view right) {
    out.append(left);
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out.append(middle);
      appendRepeated(out, "─", widths[c] + 2);
    }
    out.append(right).append("\n");
  };
  rule("┌", "┬", "┐");
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out.append("│");
    for (std::size_t c = 0; c < columns; ++c) {
      // A row shorter than the others (no reply of the service has one) gets empty cells.
      const Shown empty;
      const Shown& shown = c < cells[r].size() ? cells[r][c] : empty;
      const std::size_t padding = widths[c] - shown.width;
      const bool right = c < rows[r].size() && isNumber(rows[r][c]);
      out.append(" ");
      if (right) out.append(padding, ' ');
      out.append(shown.text);
      if (!right) out.append(padding, ' ');
      out.append(" │");
    }
    out.append("\n");
  }
  rule("└", "┴", "┘");
  return out;
}

std::string renderReply(const Reply& reply) {
  struct Renderer {
    std::string operator()(const client::Success&) const { return "OK\n"; }
    std::string operator()(const client::NoRow&) const { return "(no row)\n"; }
    std::string operator()(const client::ErrorText& error) const {
      return show(error.text).text + "\n";
    }
    std::string operator()(const client::Text& text) const { return show(text.text).text + "\n"; }
    std::string operator()(const Row& row) const { return boxTable(Rows{row}); }
    std::string operator()(const Rows& rows) const {
      return rows.empty() ? "(no rows)\n" : boxTable(rows);
    }
  };
  return std::visit(Renderer{}, reply);
}

}  // namespace velmora::cli
