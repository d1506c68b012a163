#include "cli/restore.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "cli/input.h"

namespace velmora::cli {
namespace {

// The tokens of the little SQL that an INSERT of literals holds.
class Tokens {
 public:
  explicit Tokens(std::string_view sql) : sql_(sql) {}

  // Where the next token starts; where the last one ended.
  std::size_t at() {
    skipSpace();
    return at_;
  }
  std::size_t end() const { return at_; }
  bool atEnd() { return at() == sql_.size(); }
  // A keyword, or a word of `words`, in any letter case.
  bool word(std::string_view expected) {
    const std::size_t start = at();
    std::size_t end = start;
    while (end < sql_.size() && isWordCharacter(sql_[end])) ++end;
    if (end - start != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (lower(sql_[start + i]) != lower(expected[i])) return false;
    }
    at_ = end;
    return true;
  }
  bool punctuation(char c) {
    if (at() < sql_.size() && sql_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // A name, bare or in any of SQLite's quotes.
  bool name() {
    const std::size_t start = at();
    if (start >= sql_.size()) return false;
    const char c = sql_[start];
    if (c == '"' || c == '`') return quoted(c);
    if (c == '[') return quoted(']');
    std::size_t end = start;
    while (end < sql_.size() && isWordCharacter(sql_[end])) ++end;
    if (end == start || (sql_[start] >= '0' && sql_[start] <= '9')) return false;
    at_ = end;
    return true;
  }
  // A literal: a number with its sign, a text, a BLOB, NULL, TRUE or FALSE.
  bool literal() {
    const std::size_t start = at();
    if (start >= sql_.size()) return false;
    if (sql_[start] == '\'') return quoted('\'');
    if ((sql_[start] == 'x' || sql_[start] == 'X') && start + 1 < sql_.size() &&
        sql_[start + 1] == '\'') {
      ++at_;
      return quoted('\'');
    }
    if (word("NULL") || word("TRUE") || word("FALSE")) return true;
    std::size_t end = start;
    if (sql_[end] == '-' || sql_[end] == '+') ++end;
    const std::size_t digits = end;
    while (end < sql_.size() && (isWordCharacter(sql_[end]) || sql_[end] == '.' ||
                                 ((sql_[end] == '-' || sql_[end] == '+') &&
                                  (sql_[end - 1] == 'e' || sql_[end - 1] == 'E')))) {
      ++end;
    }
    if (end == digits ||
        !(std::isdigit(static_cast<unsigned char>(sql_[digits])) || sql_[digits] == '.')) {
      return false;
    }
    at_ = end;
    return true;
  }

 private:
  static bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  // From an opening quote to its closing one, which doubled stands for itself but in [...].
  bool quoted(char close) {
    std::size_t i = at_ + 1;
    for (; i < sql_.size(); ++i) {
      if (sql_[i] != close) continue;
      if (close != ']' && i + 1 < sql_.size() && sql_[i + 1] == close) {
        ++i;
        continue;
      }
      at_ = i + 1;
      return true;
    }
    return false;
  }
  void skipSpace() { at_ = pastSpaceAndComments(sql_, at_); }

  std::string_view sql_;
  std::size_t at_ = 0;
};

// A literal, or one of the functions that dumps write around literals, of literals.
bool term(Tokens& tokens, int depth = 0) {
  if (tokens.literal()) return true;
  static constexpr std::array<std::string_view, 3> kFunctions = {"replace", "char", "unistr"};
  if (depth > 8 ||
      std::none_of(kFunctions.begin(), kFunctions.end(),
                   [&](std::string_view function) { return tokens.word(function); }) ||
      !tokens.punctuation('(')) {
    return false;
  }
  do {
    if (!term(tokens, depth + 1)) return false;
  } while (tokens.punctuation(','));
  return tokens.punctuation(')');
}

}  // namespace

std::optional<InsertRow> literalInsert(std::string_view sql) {
  Tokens tokens(sql);
  const std::size_t start = tokens.at();
  if (!tokens.word("INSERT") || !tokens.word("INTO") || !tokens.name()) return std::nullopt;
  if (tokens.punctuation('.') && !tokens.name()) return std::nullopt;
  if (tokens.punctuation('(')) {
    do {
      if (!tokens.name()) return std::nullopt;
    } while (tokens.punctuation(','));
    if (!tokens.punctuation(')')) return std::nullopt;
  }
  if (!tokens.word("VALUES")) return std::nullopt;
  const std::size_t row_start = tokens.at();
  if (!tokens.punctuation('(')) return std::nullopt;
  do {
    if (!term(tokens)) return std::nullopt;
  } while (tokens.punctuation(','));
  if (!tokens.punctuation(')')) return std::nullopt;
  const std::size_t row_end = tokens.end();
  tokens.punctuation(';');
  if (!tokens.atEnd()) return std::nullopt;
  std::string_view into = sql.substr(start, row_start - start);
  while (!into.empty() && (into.back() == ' ' || into.back() == '\n' || into.back() == '\t' ||
                           into.back() == '\r')) {
    into.remove_suffix(1);
  }
  return InsertRow{into, sql.substr(row_start, row_end - row_start)};
}

bool InsertGroup::takes(const InsertRow& insert) const {
  if (empty()) return true;
  return insert.into == into_ && statements_.size() < kMostRowsPerInsert &&
         rows_.size() + insert.row.size() < kMostInsertBytes;
}

void InsertGroup::add(const InsertRow& insert) {
  // A "~" of a row of literals stands in a text, which the protocol cannot carry: it is made
  // there, as SQL makes it.
  std::string row;
  for (const char c : insert.row) {
    if (c == '~') {
      row += "'||char(126)||'";
    } else {
      row += c;
    }
  }
  if (empty()) {
    into_.assign(insert.into);
  } else {
    rows_ += ',';
  }
  rows_.append(row);
  statements_.push_back(into_ + " " + row + ";");
}

std::string InsertGroup::merged() const { return into_ + " " + rows_ + ";"; }

void InsertGroup::clear() {
  into_.clear();
  rows_.clear();
  statements_.clear();
}

}  // namespace velmora::cli
