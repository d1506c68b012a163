/*
 * Scans SQL text character by character, without parsing it, to tell whether only filler is left
 * and which word comes first. Database::runQuery passes the verdict of isChangeStatement to
 * implicitBegin, so the keyword list there decides which statements open a transaction.
 */
#include "database/sql_text.h"

#include <array>

namespace velmora {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only `a` is folded, and only its ASCII letters; a lower-case letter in `b` could never
    // match.
    const char upper = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (upper != b[i]) return false;
  }
  return true;
}

bool isWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool isSpaceAndComments(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (protocol::isWhiteSpace(text[i])) {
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

bool firstKeywordIsOneOf(std::string_view sql, std::span<const std::string_view> keywords) {
  std::size_t start = 0;
  while (start < sql.size() && protocol::isWhiteSpace(sql[start]) && sql[start] != '\f') ++start;
  std::size_t end = start;
  while (end < sql.size() && isWordCharacter(sql[end])) ++end;
  // The whole word is compared: "INSERTED" does not match INSERT, and "(" gives an empty word.
  const std::string_view keyword = sql.substr(start, end - start);
  for (const std::string_view candidate : keywords) {
    if (equalsIgnoringCase(keyword, candidate)) return true;
  }
  return false;
}

bool isChangeStatement(std::string_view sql) {
  static constexpr std::array<std::string_view, 4> kChangeKeywords = {"INSERT", "UPDATE", "DELETE",
                                                                      "REPLACE"};
  return firstKeywordIsOneOf(sql, kChangeKeywords);
}

}  // namespace velmora
