#include "database/statement_cache.h"

#include <array>

#include "database/sql_text.h"
#include "database/statement_calls.h"

namespace velmora {
namespace {

// A handful of statements is what a program sends over and over; a longer text is rarely sent
// twice and would make the cache's memory and look-ups grow with it.
constexpr std::size_t kMaxEntries = 16;
constexpr std::size_t kMaxSqlBytes = 4096;

}  // namespace

bool isCacheableStatement(std::string_view sql) {
  static constexpr std::array<std::string_view, 7> kCacheableKeywords = {
      "SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE", "WITH", "VALUES"};
  return firstKeywordIsOneOf(sql, kCacheableKeywords);
}

RequestStatement::~RequestStatement() {
  if (cache_) cache_->giveBack(*this);
}

StatementCache::StatementCache(sqlite3* db) : db_(db) {
  data_version_ = dataVersion();
  // Giving a statement back then never allocates, so it cannot fail in a destructor.
  entries_.reserve(kMaxEntries);
}

unsigned StatementCache::dataVersion() const {
  unsigned version = 0;
  // Cannot fail for "main", which every connection has; were it to, a version that differs
  // every time would keep nothing.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) {
    return data_version_ + 1;
  }
  return version;
}

void StatementCache::checkDataVersion() {
  const unsigned version = dataVersion();
  if (version != data_version_) clear();
  data_version_ = version;
}

void StatementCache::clear() { entries_.clear(); }

void StatementCache::beforeCommit() { checkDataVersion(); }

void StatementCache::afterCommit() { data_version_ = dataVersion(); }

Expected<RequestStatement> StatementCache::prepare(std::string_view sql) {
  const bool cacheable = sql.size() <= kMaxSqlBytes && isCacheableStatement(sql) &&
                         sqlite3_db_name(db_, 2) == nullptr;  // 0 is main, 1 temp
  if (cacheable) {
    checkDataVersion();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->sql == sql) {
        RequestStatement statement(*this, std::move(entry->statement), std::move(entry->sql));
        entries_.erase(entry);
        return statement;
      }
    }
  } else {
    clear();
  }
  Expected<StatementHandle> prepared = prepareSingle(db_, sql);
  if (!prepared) {
    // Preparing may have failed after SQLite read the schema anew.
    clear();
    return std::move(prepared).error();
  }
  return RequestStatement(*this, std::move(*prepared),
                          cacheable ? std::string(sql) : std::string());
}

void StatementCache::giveBack(RequestStatement& statement) {
  StatementHandle handle = std::move(statement.statement_);
  sqlite3_reset(handle.get());
  sqlite3_clear_bindings(handle.get());
  const bool reprepared =
      sqlite3_stmt_status(handle.get(), SQLITE_STMTSTATUS_REPREPARE, 1 /* reset */) > 0;
  if (!statement.kept_ || reprepared) {
    clear();
    return;
  }
  if (statement.sql_.empty()) return;
  if (entries_.size() == kMaxEntries) entries_.pop_back();
  entries_.insert(entries_.begin(), Entry{std::move(statement.sql_), std::move(handle)});
}

}  // namespace velmora
