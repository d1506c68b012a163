// Statements kept prepared from one request to the next on one connection, so that a statement
// sent again skips SQLite's parser and planner. Keeping one must never change what it does:
//
// - Only statements whose first keyword is SELECT, INSERT, UPDATE, DELETE, REPLACE, WITH or
//   VALUES are kept: SQLite prepares those again by itself when the schema changes, and
//   preparing them does nothing. PRAGMA, ATTACH, BEGIN and the like act, or read a value, when
//   prepared; any other statement, and any script, empties the cache, since it may change the
//   schema or the settings that statements are compiled under.
// - A kept statement must be what preparing its text now would give: compiled against the
//   connection's present view of the schema. That view changes when this connection sees a
//   change made by another one, which also advances the file's data version; so the cache is
//   emptied whenever the data version moved other than by this connection's own COMMIT, after
//   any failed request, and after SQLite re-prepared a statement.
// - Nothing is kept while another database is attached, whose schema could change unseen.
// - A statement is reset, and its values unbound, before it goes back; the cache holds a few
//   statements of short texts, and dies with its connection (Connect and Close).
#ifndef VELMORA_DATABASE_STATEMENT_CACHE_H_
#define VELMORA_DATABASE_STATEMENT_CACHE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/result.h"
#include "database/sqlite_handle.h"

namespace velmora {

class StatementCache;

// The statement of one request, taken from the cache or newly prepared. Unless keep() is
// called, the request is taken as failed: the statement is finalized and the cache emptied.
class RequestStatement {
 public:
  RequestStatement(RequestStatement&& other) noexcept
      : cache_(std::exchange(other.cache_, nullptr)),
        statement_(std::move(other.statement_)),
        sql_(std::move(other.sql_)),
        kept_(other.kept_) {}
  RequestStatement& operator=(RequestStatement&&) = delete;
  RequestStatement(const RequestStatement&) = delete;
  RequestStatement& operator=(const RequestStatement&) = delete;
  ~RequestStatement();

  sqlite3_stmt* get() const { return statement_.get(); }
  // Ends the statement's run, so that a COMMIT does not meet it in progress.
  void reset() { sqlite3_reset(statement_.get()); }
  // The request succeeded: the statement may be kept for the next one with the same text.
  void keep() { kept_ = true; }

 private:
  friend class StatementCache;
  RequestStatement(StatementCache& cache, StatementHandle statement, std::string sql)
      : cache_(&cache), statement_(std::move(statement)), sql_(std::move(sql)) {}

  StatementCache* cache_;
  StatementHandle statement_;
  std::string sql_;  // empty when the statement may not be kept
  bool kept_ = false;
};

class StatementCache {
 public:
  explicit StatementCache(sqlite3* db);

  // Prepares the single statement that `sql` must hold (see prepareSingle), or hands out the one
  // kept from an earlier request with the same text.
  Expected<RequestStatement> prepare(std::string_view sql);

  void clear();

  // Brackets this connection's own COMMIT, whose change to the data version is no sign of
  // another connection's.
  void beforeCommit();
  void afterCommit();

 private:
  friend class RequestStatement;
  struct Entry {
    std::string sql;
    StatementHandle statement;
  };

  void giveBack(RequestStatement& statement);
  // Empties the cache when the data version moved since it was last looked at.
  void checkDataVersion();
  unsigned dataVersion() const;

  sqlite3* db_;
  unsigned data_version_ = 0;
  std::vector<Entry> entries_;  // the most recently used first
};

// Whether a statement of this text may be kept (the first rule above): its first keyword, read
// as isChangeStatement reads it, is SELECT, INSERT, UPDATE, DELETE, REPLACE, WITH or VALUES.
bool isCacheableStatement(std::string_view sql);

}  // namespace velmora

#endif  // VELMORA_DATABASE_STATEMENT_CACHE_H_
