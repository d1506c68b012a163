/*
 * Reads the parts of a request's text and decides whether a field can be carried by it. Fields are
 * joined by "~", values by "," and rows by "/^/", and nothing here escapes them, so refuse() turns
 * down a text holding a separator that would split it. A refusal keeps its reason apart from its
 * position, and message() joins the two through describe().
 */
#include "velmora/protocol.h"

#include <cstdio>
#include <limits>

#include "protocol/utf8.h"

namespace velmora::protocol {
namespace {

// std::isspace without a locale: what the program's locale counts as white space must not change
// what a request means.
bool isCountSpace(char c) { return isWhiteSpace(c) || c == '\v'; }

}  // namespace

// Gives nothing for an empty text, a lone sign or any character but a digit after one optional
// sign: "+-5" and "- 5" both fail.
std::optional<std::int64_t> parseRowCount(std::string_view text) {
  while (!text.empty() && isCountSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isCountSpace(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, so the count saturates instead of overflowing: after
    // 922337203685477580 a 7 still fits, an 8 gives kMax. Later digits leave it there, but are
    // still checked.
    count = count > (kMax - digit) / 10 ? kMax : count * 10 + digit;
  }
  // The count is at most kMax, so its negation cannot overflow.
  return negative ? -count : count;
}

std::optional<Command> commandOf(std::string_view request) {
  // Without a separator, find() gives npos and the whole request is the first field.
  const std::string_view first = request.substr(0, request.find(kFieldSeparator));
  for (const CommandForm& form : kCommands) {
    if (form.whole_request ? request == form.keyword : first == form.keyword) return form.command;
  }
  return std::nullopt;
}

std::string describe(const Position& position) {
  switch (position.field) {
    case Position::Field::kSql:
      return "the SQL";
    case Position::Field::kDatabaseName:
      return "the database name";
    case Position::Field::kScriptPath:
      return "the script path";
    case Position::Field::kValue:
      break;
  }
  std::string name = "value " + std::to_string(position.value);
  // Row 0 means the value belongs to no row; otherwise the name reads like "row 2 value 3".
  if (position.row > 0) name = "row " + std::to_string(position.row) + " " + name;
  return name;
}

std::string Refusal::message() const {
  if (!position) return reason;
  return describe(*position) + " " + reason;
}

namespace {

// Why `text`, which is not UTF-8, is not: its first byte that starts no well-formed sequence.
std::string notUtf8(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  for (const unsigned char* p = begin; p < end;) {
    const int length = utf8SequenceAt(p, end);
    if (length < 0) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02X", *p);
      // Counted from 1: "ab" followed by FF reports byte 3.
      return "is not UTF-8: its byte " + std::to_string(p - begin + 1) + " (" + byte +
             ") starts no well-formed sequence";
    }
    p += length;
  }
  return "";
}

}  // namespace

std::optional<Refusal> refuse(std::string_view text, const Position& position,
                              bool ends_a_row_before_another) {
  const auto refusal = [&](std::string reason) {
    return std::optional<Refusal>(Refusal{position, std::move(reason)});
  };
  if (text.find(kFieldSeparator) != std::string_view::npos) {
    return refusal("holds \"~\", which the protocol cannot carry");
  }
  // The service answers a request that is not UTF-8 with an error of the whole request, which
  // tells nobody which field, or which line of a file, to mend.
  if (!isValidUtf8(text)) return refusal(notUtf8(text));
  // Commas and row separators are ordinary text in the SQL, a name or a path.
  if (position.field != Position::Field::kValue) return std::nullopt;
  if (text.find(kValueSeparator) != std::string_view::npos) {
    return refusal("holds \",\", which would split it into two values");
  }
  if (position.row == 0) return std::nullopt;
  if (text.find(kRowSeparator) != std::string_view::npos) {
    return refusal("holds \"/^/\", which would split its row in two");
  }
  // "a/^" joined to "b" gives "a/^/^/b", whose first "/^/" starts inside the value: it would split
  // into "a" and "^/b".
  if (ends_a_row_before_another && text.ends_with(kRowSeparator.substr(0, 2))) {
    return refusal("ends with \"/^\", which would run into the row separator");
  }
  return std::nullopt;
}

}  // namespace velmora::protocol
