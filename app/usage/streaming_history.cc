// Stream history: the ended streams of the last day in `streaming_stats`, one row per stream
// holding its record as JSON text, and their in-memory list.

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/engine/message_data.h"
#include "app/usage/brevanto_db.h"
#include "app/usage/db_messages.h"
#include "app/usage/statements.h"
#include "net/base/streaming_records.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

const char kSqlDeleteStreamingBefore[] = "delete from `streaming_stats` where `start_time` < ?1";
const char kSqlDeleteAllStreaming[] = "delete from `streaming_stats`";
const char kSqlSelectStreaming[] = "select `flow_id`, `start_time`, `session_json` from `streaming_stats`";

// SQLite takes at most 999 host parameters in one statement, three per row.
constexpr size_t kRowsPerStatement = 333;

// "replace into `streaming_stats` (...) values (?1, ?2, ?3), (?4, ?5, ?6), ..." for `rows` rows.
std::string ReplaceStreamingSql(size_t rows) {
  std::string sql = "replace into `streaming_stats` (`flow_id`, `start_time`, `session_json`) values ";
  for (size_t i = 0; i < rows; ++i) {
    const size_t k = 3 * i + 1;
    sql += "(?" + std::to_string(k) + ", ?" + std::to_string(k + 1) + ", ?" + std::to_string(k + 2) + "), ";
  }
  sql.resize(sql.size() - 2);
  return sql;
}

}  // namespace

void BrevantoDb::addStreamingInfo(std::unique_ptr<msgListStreamingData> records) {
  if (!records || records->rows.empty()) return;
  db_thread_->Post(RTC_FROM_HERE, this, MSG_ADD_STREAMING_INFO, records.release());
}

void BrevantoDb::clearStreamingInfo(uint64_t cutoff) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_DELETE_STREAMING_INFO, new UInt64MessageData(cutoff));
}

void BrevantoDb::replaceOldStreamingRows(uint64_t cutoff, std::unique_ptr<msgListStreamingData> records) {
  Transaction writes = transaction();
  if (cutoff != 0) clearStreamingInfo(cutoff);
  addStreamingInfo(std::move(records));
  writes.commit();
}

void BrevantoDb::onAddStreamingInfo(const msgListStreamingData& records) {
  const std::vector<msgStreamingData>& rows = records.rows;
  // Every row is written: a long list takes several statements of the same message.
  for (size_t first = 0; first < rows.size(); first += kRowsPerStatement) {
    const size_t count = std::min(kRowsPerStatement, rows.size() - first);
    if (writeStreamingRows(&rows[first], count)) updateStreamingList(&rows[first], count);
  }
}

bool BrevantoDb::writeStreamingRows(const msgStreamingData* rows, size_t count) {
  const std::string sql = ReplaceStreamingSql(count);
  sqlite3_stmt* raw = nullptr;
  if (!db_ || sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    const std::string message = SqliteMessage(db_);
    RTC_LOG(LS_ERROR) << "could not prepare streaming_stats row query(" << message << ") for : " << sql << " : "
                      << message;
    sqlite3_finalize(raw);
    return false;
  }
  CachedStmt stmt(raw, CachedStmt::Release::kFinalize);
  for (size_t i = 0; i < count; ++i) {
    const int k = static_cast<int>(3 * i + 1);
    if (BindValue(raw, k, SaturatedInt64(rows[i].flow_id)) != SQLITE_OK ||
        BindValue(raw, k + 1, SaturatedInt64(rows[i].start_time)) != SQLITE_OK ||
        BindValue(raw, k + 2, rows[i].session_json) != SQLITE_OK) {
      RTC_LOG(LS_ERROR) << kBindFailed;
      return false;
    }
  }
  if (sqlite3_step(raw) != SQLITE_DONE) {
    RTC_LOG(LS_ERROR) << "failed to prepare session row : " << SqliteError(db_);
    return false;
  }
  return true;
}

void BrevantoDb::updateStreamingList(const msgStreamingData* rows, size_t count) {
  std::lock_guard<std::recursive_mutex> lock(streaming_list_lock_);
  if (!streaming_list_loaded_) return;
  // Where each flow id sits in the list; the table keys its rows by flow id.
  std::unordered_map<uint64_t, size_t> index;
  index.reserve(streaming_list_.size() + count);
  for (size_t i = 0; i < streaming_list_.size(); ++i) index.emplace(streaming_list_[i].flow_id, i);
  for (size_t i = 0; i < count; ++i) {
    const msgStreamingData& row = rows[i];
    auto [at, added] = index.emplace(row.flow_id, streaming_list_.size());
    if (added) {
      streaming_list_.push_back(row);
    } else {
      streaming_list_[at->second].start_time = row.start_time;
      streaming_list_[at->second].session_json = row.session_json;
    }
  }
}

void BrevantoDb::onDeleteStreamingInfo(uint64_t cutoff) {
  const bool done = cutoff == 0 ? RunWrite(*this, kSqlDeleteAllStreaming,
                                           "could not prepare remove streaming_stats row for MSG_DELETE_STREAMING_INFO",
                                           "failed to prepare remove streaming_stats row: ", true)
                                : RunWrite(*this, kSqlDeleteStreamingBefore,
                                           "could not prepare remove streaming_stats row for MSG_DELETE_STREAMING_INFO",
                                           "failed to prepare remove streaming_stats row: ", true,
                                           SaturatedInt64(cutoff));
  if (!done) return;
  std::lock_guard<std::recursive_mutex> lock(streaming_list_lock_);
  if (!streaming_list_loaded_) return;
  std::erase_if(streaming_list_,
                [cutoff](const msgStreamingData& row) { return cutoff == 0 || row.start_time < cutoff; });
}

std::vector<msgStreamingData> BrevantoDb::getStreamingInfo(bool refresh) {
  if (!refresh) {
    std::lock_guard<std::recursive_mutex> lock(streaming_list_lock_);
    if (streaming_list_loaded_) return streaming_list_;
  }
  std::vector<msgStreamingData> rows;
  if (!db_) return rows;
  CachedStmt stmt = getCachedStmt(kSqlSelectStreaming, read_db_);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for getStreamingInfo";
    return rows;
  }
  int result = SQLITE_ROW;
  while ((result = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(stmt.get());
    if (columns != 3) {
      RTC_LOG(LS_ERROR) << "columns returned for session_stats was not 3, got " << columns;
      return rows;
    }
    rows.emplace_back(sqlite3_column_uint64(stmt.get(), 0), sqlite3_column_uint64(stmt.get(), 1),
                      sqlite3_column_string(stmt.get(), 2));
  }
  // A read that broke off is not kept as the list.
  if (result != SQLITE_DONE) {
    RTC_LOG(LS_ERROR) << "failed reading streaming_stats : " << SqliteError(read_db_);
    return rows;
  }
  std::lock_guard<std::recursive_mutex> lock(streaming_list_lock_);
  streaming_list_ = rows;
  streaming_list_loaded_ = true;
  return rows;
}

}  // namespace brevanto
