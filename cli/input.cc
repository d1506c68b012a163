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
  return split();
}

std::vector<Entry> LineGatherer::split() {
  // Each statement ends at the first ";" up to which the text is complete; what follows the
  // last one is white space and comments, as sqlite3_complete() found the whole complete.
  std::vector<Entry> entries;
  std::size_t start = 0;
  for (std::size_t end = sql_.find(';'); end != std::string::npos; end = sql_.find(';', end + 1)) {
    const std::string_view statement = std::string_view(sql_).substr(start, end + 1 - start);
    if (!isComplete(statement)) continue;
    if (!isEmptyStatement(statement))
      entries.push_back({Entry::Kind::kSql, std::string(statement)});
    start = end + 1;
  }
  sql_.clear();
  return entries;
}

std::optional<Entry> LineGatherer::finish() {
  std::string sql = std::move(sql_);
  sql_.clear();
  if (sql.empty() || isEmptyStatement(sql)) return std::nullopt;
  return Entry{Entry::Kind::kSql, std::move(sql)};
}

bool LineGatherer::isEmptyStatement(std::string_view sql) const {
  if (!scratch_) return false;
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(scratch_.get(), sql.data(), static_cast<int>(sql.size()),
                                    &statement, &tail);
  sqlite3_finalize(statement);
  return rc == SQLITE_OK && statement == nullptr;
}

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
        word += c;
        ++i;
        continue;
      }
      const std::size_t close = line.find(c, i + 1);
      if (close == std::string_view::npos) {
        return std::string("a ") + c + " is never closed";
      }
      word.append(line.substr(i + 1, close - i - 1));
      i = close + 1;
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace velmora::cli
