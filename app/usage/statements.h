#ifndef APP_USAGE_STATEMENTS_H_
#define APP_USAGE_STATEMENTS_H_

// Prepared statements of the usage database: the handle that the statement cache hands out,
// the per-thread cache itself, and the binding and column helpers that every query and
// write of the database uses for its numbers and texts.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "rtc_base/logging.h"

namespace brevanto {

// A prepared statement lent by BrevantoDb::getCachedStmt. Going away (or being assigned
// over) resets a cached statement and clears its bindings, so that it is ready for the next
// user of this thread; an uncached one is finalized. Move-only.
class CachedStmt {
 public:
  enum class Release { kResetAndClear, kFinalize };

  CachedStmt() = default;
  CachedStmt(sqlite3_stmt* stmt, Release release) : stmt_(stmt), release_(release) {}
  CachedStmt(CachedStmt&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), release_(other.release_) {}
  CachedStmt& operator=(CachedStmt&& other) noexcept;
  ~CachedStmt() { release(); }
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  Release release_ = Release::kResetAndClear;
};

// The writer's transaction statements.
extern const char kSqlBeginTransaction[];
extern const char kSqlCommit[];
extern const char kSqlRollback[];

// One thread's prepared statements, by connection and SQL text. Every SQL text of the
// database code is a constant, so the text's address names the statement.
using StmtKey = std::pair<sqlite3*, const char*>;
struct StmtKeyHash {
  size_t operator()(const StmtKey& key) const {
    return std::hash<const void*>()(key.first) * 31 + std::hash<const void*>()(key.second);
  }
};
struct StmtMap {
  std::unordered_map<StmtKey, sqlite3_stmt*, StmtKeyHash> statements;
  // Finalizes every statement and empties the map.
  void FinalizeAll();
};

// Binding and reading numbers and texts. Unsigned values are stored as SQLite's signed
// 64-bit integers: above INT64_MAX they are stored as INT64_MAX; read back they are clamped
// to the range of their type.
int sqlite3_bind_text(sqlite3_stmt* stmt, int index, const std::string& text);
int sqlite3_bind_int32(sqlite3_stmt* stmt, int index, int32_t value);
int sqlite3_bind_uint32(sqlite3_stmt* stmt, int index, uint32_t value);
int sqlite3_bind_uint64(sqlite3_stmt* stmt, int index, uint64_t value);
// The column's text; null for NULL.
const char* sqlite3_column_chars(sqlite3_stmt* stmt, int column);
// The column's text; empty for NULL.
std::string sqlite3_column_string(sqlite3_stmt* stmt, int column);
int32_t sqlite3_column_int32(sqlite3_stmt* stmt, int column);
uint32_t sqlite3_column_uint32(sqlite3_stmt* stmt, int column);
uint64_t sqlite3_column_uint64(sqlite3_stmt* stmt, int column);

// Binding several values to ?1, ?2, ... in order. Unsigned 64-bit values have no overload:
// callers saturate them (SaturatedInt64) so that none is stored as a negative number.
inline int BindValue(sqlite3_stmt* stmt, int index, int32_t value) { return sqlite3_bind_int(stmt, index, value); }
inline int BindValue(sqlite3_stmt* stmt, int index, uint32_t value) {
  return sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value));
}
inline int BindValue(sqlite3_stmt* stmt, int index, int64_t value) { return sqlite3_bind_int64(stmt, index, value); }
inline int BindValue(sqlite3_stmt* stmt, int index, double value) { return sqlite3_bind_double(stmt, index, value); }
int BindValue(sqlite3_stmt* stmt, int index, uint64_t value) = delete;
inline int BindValue(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text(stmt, index, text);
}
template <class... Values>
bool BindValues([[maybe_unused]] sqlite3_stmt* stmt, const Values&... values) {
  int index = 0;
  return ((BindValue(stmt, ++index, values) == SQLITE_OK) && ...);
}
// `value` as SQLite stores it: above INT64_MAX it is INT64_MAX.
int64_t SaturatedInt64(uint64_t value);

// The failure line of a value that cannot be bound.
inline constexpr char kBindFailed[] = "failed to bind values";

// The connection's last result code and message, "<code> <message>", for failure lines.
std::string SqliteError(sqlite3* db);
// The connection's last message; empty without a connection.
std::string SqliteMessage(sqlite3* db);

// One write of the writer thread: the statement `sql` on the writer connection of `db` (a
// BrevantoDb) with `values` bound to ?1, ?2, ... Logs `no_statement` when it cannot be
// prepared, "failed to bind values" when a value cannot be bound, and `failure` followed by
// SQLite's code and message (`with_code`) or its message alone when it does not complete.
template <class Db, class... Values>
bool RunWrite(Db& db, const char* sql, const char* no_statement, const char* failure, bool with_code,
              const Values&... values) {
  CachedStmt stmt = db.getCachedStmt(sql);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << no_statement;
    return false;
  }
  if (!BindValues(stmt.get(), values...)) {
    RTC_LOG(LS_ERROR) << kBindFailed;
    return false;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    RTC_LOG(LS_ERROR) << failure << (with_code ? SqliteError(db.db()) : SqliteMessage(db.db()));
    return false;
  }
  return true;
}

}  // namespace brevanto

#endif  // APP_USAGE_STATEMENTS_H_
