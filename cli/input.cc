#include "cli/input.h"

#include <sqlite3.h>

#include <algorithm>

#include "cli/arguments.h"

namespace velmora::cli {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return lower(x) == lower(y);
  });
}

// sqlite3_complete() reads a C string: a NUL byte in the SQL would end it early. The service
// refuses such SQL anyway; here a NUL only must not hide the ";" after it.
bool isComplete(std::string_view sql) {
  std::string text(sql);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return sqlite3_complete(text.c_str()) != 0;
}

sqlite3* openScratch() {
  sqlite3* db = nullptr;
  // Closed by the owner even when opening fails, as sqlite3_open_v2 asks.
  sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
  return db;
}

}  // namespace

LineGatherer::LineGatherer() : scratch_(openScratch(), &sqlite3_close) {}

LineGatherer::~LineGatherer() = default;

std::vector<Entry> LineGatherer::take(std::string_view line) {
  if (!gathering()) {
    const std::string_view word = trimmed(line);
    if (word.empty()) return {};
    if (isProtocolRequest(line)) return {{Entry::Kind::kRequest, std::string(line)}};
    if (word.front() == '.') return {{Entry::Kind::kDotCommand, std::string(word)}};
    const std::string_view bare =
        word.ends_with(';') ? trimmed(word.substr(0, word.size() - 1)) : word;
    for (const std::string_view builtin : {"help", "exit", "quit"}) {
      if (equalsIgnoringCase(bare, builtin)) {
        // Appended, not "." + builtin: GCC 12 warns falsely of overlapping copies there.
        std::string command(".");
        command.append(builtin);
        return {{Entry::Kind::kDotCommand, std::move(command)}};
      }
    }
    sql_.assign(line);
  } else {
    sql_.append("\n").append(line);
  }
  if (!isComplete(sql_)) return {};
  std::vector<Entry> entries = split();
  sql_.clear();
  return entries;
}

std::vector<Entry> LineGatherer::split() {
  // Each statement ends at the first ";" up to which the text is complete. What follows the last
  // stays: white space and comments where sqlite3_complete() found the whole complete.
  std::vector<Entry> entries;
  std::size_t start = 0;
  for (std::size_t end = sql_.find(';'); end != std::string::npos; end = sql_.find(';', end + 1)) {
    const std::string_view statement = std::string_view(sql_).substr(start, end + 1 - start);
    if (!isComplete(statement)) continue;
    if (!isEmptyStatement(statement))
      entries.push_back({Entry::Kind::kSql, std::string(statement)});
    start = end + 1;
  }
  sql_.erase(0, start);
  return entries;
}

std::vector<Entry> LineGatherer::finish() {
  // The statements ended before the end go as they would have gone, and what follows them as
  // one more.
  std::vector<Entry> entries = split();
  std::string rest = std::move(sql_);
  sql_.clear();
  if (!rest.empty() && !isEmptyStatement(rest))
    entries.push_back({Entry::Kind::kSql, std::move(rest)});
  return entries;
}

bool LineGatherer::isEmptyStatement(std::string_view sql) const {
  // A statement that begins with a word is none; SQLite is asked only where comments and
  // white space may be all there is, since a dump brings a hundred thousand of the others.
  if (!firstSqlWord(sql).empty()) return false;
  if (!scratch_) return false;
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(scratch_.get(), sql.data(), static_cast<int>(sql.size()),
                                    &statement, &tail);
  sqlite3_finalize(statement);
  return rc == SQLITE_OK && statement == nullptr;
}

std::string firstSqlWord(std::string_view sql) {
  sql.remove_prefix(pastSpaceAndComments(sql));
  std::string word;
  for (const char c : sql) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    word += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return word;
}

bool beginsStatement(std::string_view word) {
  static constexpr std::string_view kFirstWords[] = {
      "ALTER",    "ANALYZE",   "ATTACH",  "BEGIN",  "COMMIT", "CREATE",  "DELETE",  "DETACH",
      "DROP",     "END",       "EXPLAIN", "INSERT", "PRAGMA", "REINDEX", "RELEASE", "REPLACE",
      "ROLLBACK", "SAVEPOINT", "SELECT",  "UPDATE", "VACUUM", "VALUES",  "WITH",
  };
  return std::find(std::begin(kFirstWords), std::end(kFirstWords), word) != std::end(kFirstWords);
}

namespace {

// The escapes that the sqlite3 shell reads in a dot-command's words: \t, \n and the other C
// escapes, \NNN in octal, and a backslash before any other character stands for that character.
void appendResolved(std::string& word, std::string_view piece) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '\\' || i + 1 == piece.size()) {
      word += piece[i];
      continue;
    }
    const char c = piece[++i];
    static constexpr std::string_view kFrom = "abtnvfr";
    static constexpr std::string_view kTo = "\a\b\t\n\v\f\r";
    if (const std::size_t at = kFrom.find(c); at != std::string_view::npos) {
      word += kTo[at];
    } else if (c >= '0' && c <= '7') {
      int code = c - '0';
      for (int digits = 1;
           digits < 3 && i + 1 < piece.size() && piece[i + 1] >= '0' && piece[i + 1] <= '7';
           ++digits) {
        code = code * 8 + (piece[++i] - '0');
      }
      word += static_cast<char>(code);
    } else {
      word += c;
    }
  }
}

}  // namespace

std::variant<std::vector<std::string>, std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (isBlank(line[i])) {
      ++i;
      continue;
    }
    std::string word;
    while (i < line.size() && !isBlank(line[i])) {
      const char c = line[i];
      if (c != '\'' && c != '"') {
        std::size_t end = i;
        while (end < line.size() && !isBlank(line[end]) && line[end] != '\'' && line[end] != '"') {
          // A backslash keeps the character after it in the word.
          end += line[end] == '\\' && end + 1 < line.size() ? 2 : 1;
        }
        appendResolved(word, line.substr(i, end - i));
        i = end;
        continue;
      }
      // In "...", a backslash keeps a quote in; '...' holds its characters as they are.
      std::size_t close = i + 1;
      while (close < line.size() && line[close] != c) {
        close += c == '"' && line[close] == '\\' && close + 1 < line.size() ? 2 : 1;
      }
      if (close >= line.size()) return std::string("a ") + c + " is never closed";
      const std::string_view inside = line.substr(i + 1, close - i - 1);
      if (c == '"') {
        appendResolved(word, inside);
      } else {
        word.append(inside);
      }
      i = close + 1;
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace velmora::cli
