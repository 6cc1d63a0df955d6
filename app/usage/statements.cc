#include "app/usage/statements.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>

#include "app/usage/brevanto_db.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

// This thread's statements; registered with the database on the first miss, so that closing
// it finalizes them even after the thread ended.
thread_local std::shared_ptr<StmtMap> local_cache;

}  // namespace

const char kSqlBeginTransaction[] = "BEGIN TRANSACTION";
const char kSqlCommit[] = "COMMIT";
const char kSqlRollback[] = "ROLLBACK";

CachedStmt& CachedStmt::operator=(CachedStmt&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    release_ = other.release_;
  }
  return *this;
}

void CachedStmt::release() {
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (!stmt) return;
  if (release_ == Release::kFinalize) {
    sqlite3_finalize(stmt);
  } else {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
}

void StmtMap::FinalizeAll() {
  for (auto& [key, stmt] : statements) sqlite3_finalize(stmt);
  statements.clear();
}

int sqlite3_bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return SQLITE_TOOBIG;
  return ::sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

int sqlite3_bind_int32(sqlite3_stmt* stmt, int index, int32_t value) { return sqlite3_bind_int(stmt, index, value); }

int sqlite3_bind_uint32(sqlite3_stmt* stmt, int index, uint32_t value) {
  return sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value));
}

int64_t SaturatedInt64(uint64_t value) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(value, kMax));
}

int sqlite3_bind_uint64(sqlite3_stmt* stmt, int index, uint64_t value) {
  return sqlite3_bind_int64(stmt, index, SaturatedInt64(value));
}

const char* sqlite3_column_chars(sqlite3_stmt* stmt, int column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
}

std::string sqlite3_column_string(sqlite3_stmt* stmt, int column) {
  const char* text = sqlite3_column_chars(stmt, column);
  // The length is read after the text, which fixes the column's text form.
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
}

int32_t sqlite3_column_int32(sqlite3_stmt* stmt, int column) {
  const sqlite3_int64 value = sqlite3_column_int64(stmt, column);
  return static_cast<int32_t>(std::clamp<sqlite3_int64>(value, INT32_MIN, INT32_MAX));
}

uint32_t sqlite3_column_uint32(sqlite3_stmt* stmt, int column) {
  const sqlite3_int64 value = sqlite3_column_int64(stmt, column);
  return static_cast<uint32_t>(std::clamp<sqlite3_int64>(value, 0, UINT32_MAX));
}

uint64_t sqlite3_column_uint64(sqlite3_stmt* stmt, int column) {
  const sqlite3_int64 value = sqlite3_column_int64(stmt, column);
  return value < 0 ? 0 : static_cast<uint64_t>(value);
}

std::string SqliteMessage(sqlite3* db) { return db ? sqlite3_errmsg(db) : std::string(); }

std::string SqliteError(sqlite3* db) {
  if (!db) return std::string();
  return std::to_string(sqlite3_extended_errcode(db)) + " " + sqlite3_errmsg(db);
}

CachedStmt BrevantoDb::getCachedStmt(const char* sql, sqlite3* connection) {
  sqlite3* db = connection ? connection : db_.load();
  if (!db) return CachedStmt();
  if (!enable_stmt_caching_) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      RTC_LOG(LS_ERROR) << "Failed to prepare statement (" << SqliteMessage(db) << ") for: " << sql;
      sqlite3_finalize(stmt);
      return CachedStmt();
    }
    return CachedStmt(stmt, CachedStmt::Release::kFinalize);
  }

  if (local_cache) {
    auto found = local_cache->statements.find(StmtKey(db, sql));
    if (found != local_cache->statements.end()) return CachedStmt(found->second, CachedStmt::Release::kResetAndClear);
  } else {
    local_cache = std::make_shared<StmtMap>();
  }

  std::lock_guard<std::mutex> lock(stmt_cache_mutex_);
  std::shared_ptr<StmtMap>& registered = stmt_caches_[std::this_thread::get_id()];
  // A thread that ended may have left its map under an id that the system now reuses; no
  // one can use its statements any more.
  if (registered && registered != local_cache) registered->FinalizeAll();
  registered = local_cache;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "Failed to prepare cached statement (" << SqliteMessage(db) << ") for: " << sql;
    sqlite3_finalize(stmt);
    return CachedStmt();
  }
  local_cache->statements.emplace(StmtKey(db, sql), stmt);
  return CachedStmt(stmt, CachedStmt::Release::kResetAndClear);
}

void BrevantoDb::clearStmtCache() {
  std::lock_guard<std::mutex> lock(stmt_cache_mutex_);
  for (auto& [thread, map] : stmt_caches_) map->FinalizeAll();
  stmt_caches_.clear();
}

}  // namespace brevanto
