// Session history: the session and overall streaming rows with their in-memory lists, the
// roll-up of old sessions into one summary row, disconnect reasons and disconnect reports.

#include <sqlite3.h>

#include <json/value.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/message_data.h"
#include "app/usage/brevanto_db.h"
#include "app/usage/db_messages.h"
#include "app/usage/statements.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

// The thirteen numbers of a session, in the order every statement below lists them.
#define SESSION_FIELDS                                                                                               \
  "`session_start`, `session_end`, `session_length`, `failovers`, `bytes_retrans`, `cp_detect`, `cp_success`, " \
  "`max_upload_mbps`, `max_download_mbps`, `bytes_recv`, `bytes_sent`, `encrypted_bytes_recv`, "               \
  "`encrypted_bytes_sent`"
// Checked against the column count of each result that holds these fields: 13 for the roll-up
// candidates, 14 with `num_sessions` in front, 15 with `server` and `id` behind. A new field has
// to be added to the macro, to both helpers below and to the parameter and column numbers that
// follow the thirteen.
constexpr int kSessionFieldCount = 13;

// `disconnect_reason` is left out and so starts as NULL, the state that the "is null" updates
// below look for.
const char kSqlInsertSession[] =
    "insert into `sessions` (" SESSION_FIELDS
    ", `server`, `uuid`, `session_type`) values (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)";
// Parameters 1 to 16 mean the same as in the insert, so one run of binds serves both, and ?17 is
// added for the row. The disconnect reason is not touched, so a late update cannot erase it.
const char kSqlUpdateSession[] =
    "update `sessions` set `session_start`=?1, `session_end`=?2, `session_length`=?3, `failovers`=?4, "
    "`bytes_retrans`=?5, `cp_detect`=?6, `cp_success`=?7, `max_upload_mbps`=?8, `max_download_mbps`=?9, "
    "`bytes_recv`=?10, `bytes_sent`=?11, `encrypted_bytes_recv`=?12, `encrypted_bytes_sent`=?13, `server`=?14, "
    "`uuid`=?15, `session_type`=?16 where `id`=?17";
// Reusing the highest id makes this overwrite the newest row. On an empty table MAX gives NULL,
// for which SQLite assigns a new id, so the statement then works as an insert.
const char kSqlReplaceOverallStreaming[] =
    "replace into `overall_streaming_stats` (`id`, `stream_start_time`, `stream_end_time`, `total_streams`, "
    "`unique_saves_stream`, `total_speed_saves_stream`, `total_redundant_saves_stream`, `total_failover_saves`) "
    "values ((SELECT MAX(id) FROM `overall_streaming_stats`),?1,?2,?3,?4,?5,?6,?7)";
const char kSqlInsertOverallStreaming[] =
    "insert into `overall_streaming_stats` (`stream_start_time`, `stream_end_time`, `total_streams`, "
    "`unique_saves_stream`, `total_speed_saves_stream`, `total_redundant_saves_stream`, `total_failover_saves`) "
    "values (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The null test keeps a reason that was stored earlier: without a named session, the first reason
// wins.
const char kSqlSetReasonOfNewest[] =
    "update `sessions` set `disconnect_reason`=?1, `extended_disconnect_reason`=?3 where `uuid`=?2 and "
    "`disconnect_reason` is null";
// The newest row when it has no uuid: a uuid match would reach other rows without one.
const char kSqlSetReasonOfNewestById[] =
    "update `sessions` set `disconnect_reason`=?1, `extended_disconnect_reason`=?3 where `id`=(SELECT MAX(`id`) "
    "FROM `sessions`) and `disconnect_reason` is null";
// A caller that names the session overwrites whatever reason it had, unlike the two statements
// above.
const char kSqlSetReason[] =
    "update `sessions` set `disconnect_reason`=?1, `extended_disconnect_reason`=?3 where `uuid`=?2";

const char kSqlSelectRollup[] =
    "select `num_sessions`, " SESSION_FIELDS " from `sessions_rollup` where `id`=1";
// After the thirteen numbers, `server` is column 13 and `id` column 14.
const char kSqlSelectSessions[] = "select " SESSION_FIELDS ", `server`, `id` from `sessions`";
const char kSqlSelectOverallStreaming[] =
    "select `stream_start_time`, `stream_end_time`, `total_streams`, `unique_saves_stream`, "
    "`total_speed_saves_stream`, `total_redundant_saves_stream`, `total_failover_saves` from "
    "`overall_streaming_stats`";
// MAX with two arguments is the larger of the two times, so a session whose end is still 0 is
// judged by its start. With a cutoff of 200, start 100 and end 0 qualifies, while start 100 and
// end 250 stays. The newest row is kept at any age, because onAddSessionInfo may still update it.
// The fixed order and limit make the select and the delete pick the same rows as long as both run
// in one transaction with equal parameters.
#define ROLLUP_CANDIDATES                                                                                        \
  "`id` IN (SELECT `id` FROM `sessions` WHERE MAX(`session_start`,`session_end`) < ?1 AND `id` < (SELECT " \
  "MAX(`id`) FROM `sessions`) ORDER BY `id` ASC LIMIT ?2)"
const char kSqlSelectRollupCandidates[] = "select " SESSION_FIELDS " FROM `sessions` WHERE " ROLLUP_CANDIDATES;
const char kSqlDeleteRollupCandidates[] = "delete from `sessions` WHERE " ROLLUP_CANDIDATES;
// The session fields begin at ?3, after the count and the cutoff. The whole row is replaced, so
// the values must be complete totals and not increments.
const char kSqlWriteRollup[] =
    "replace into `sessions_rollup` (`id`, `num_sessions`, `rolled_up_through`, " SESSION_FIELDS
    ") values (1,?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)";

const char kSqlMostRecentSessionId[] = "SELECT MAX(id) FROM `sessions`";
// SQLite takes a bare column beside MAX from the row that holds the maximum, so this is the uuid
// of the newest session. An empty table still gives one row, filled with NULL.
const char kSqlMostRecentSessionUuid[] = "SELECT MAX(id), uuid FROM `sessions`";
#define REASON_FIELDS "`disconnect_reason`, `session_length`, `session_end`, `uuid`, `extended_disconnect_reason`"
const char kSqlSelectReasonOf[] = "select " REASON_FIELDS " FROM `sessions` WHERE `uuid`=?1";
// Skips the newest session while it has no reason yet. With ids 7, 8 and 9, and 9 without a
// reason, row 8 is chosen even if its own reason is NULL; once 9 has one, 9 is chosen.
const char kSqlSelectLastReason[] =
    "select " REASON_FIELDS
    " FROM `sessions` WHERE `disconnect_reason` NOT NULL or `id` != (SELECT MAX(id) FROM `sessions`) ORDER BY `id` "
    "DESC LIMIT 1";
// Sessions without a uuid (NULL or empty) are no one's to report.
const char kSqlSelectDisconnectReports[] =
    "select `id`, `uuid`, `disconnect_reason`, `session_start`, `session_end`, `server`, `session_type`, "
    "`extended_disconnect_reason` from `sessions` where `id` > ?1 and `uuid` NOT NULL and `uuid` != '' and "
    "(`disconnect_reason` NOT NULL or `id` != (SELECT MAX(id) FROM `sessions`)) ORDER BY `id` ASC LIMIT ?2";
const char kSqlSelectSessionTimes[] = "select `session_start`,`session_end` FROM `sessions` WHERE `uuid`=?1";
#undef SESSION_FIELDS
#undef ROLLUP_CANDIDATES
#undef REASON_FIELDS

// Limits how many rows one transaction reads and deletes. onRollupSessions compares its result
// with the same value to decide on another round.
constexpr uint32_t kRollupBatch = 5000;

// Binds the thirteen numbers of `record` to ?first ... ?first+12.
bool BindSessionFields(sqlite3_stmt* stmt, int first, const msgSessionData& r) {
  // Offsets count from `first`, which is 1 for a session row and 3 for the roll-up row. The chain
  // stops at the first bind that fails. SQLite integers are signed 64-bit, hence SaturatedInt64
  // around the byte counters.
  const auto at = [&](int offset, auto value) { return BindValue(stmt, first + offset, value) == SQLITE_OK; };
  return at(0, r.session_start) && at(1, r.session_end) && at(2, r.session_length) && at(3, r.failovers) &&
         at(4, SaturatedInt64(r.bytes_retrans)) && at(5, r.cp_detect) && at(6, r.cp_success) &&
         at(7, r.max_upload_mbps) && at(8, r.max_download_mbps) && at(9, SaturatedInt64(r.bytes_recv)) &&
         at(10, SaturatedInt64(r.bytes_sent)) && at(11, SaturatedInt64(r.encrypted_bytes_recv)) &&
         at(12, SaturatedInt64(r.encrypted_bytes_sent));
}

// Reads the thirteen numbers from the columns `first` on.
void readSessionFields(sqlite3_stmt* stmt, int first, msgSessionData& r) {
  // Must follow the order of SESSION_FIELDS, as the columns are read by position. Members outside
  // the thirteen keep their values, so callers fill in `id`, `server` or `num_sessions`
  // themselves.
  r.session_start = sqlite3_column_uint32(stmt, first);
  r.session_end = sqlite3_column_uint32(stmt, first + 1);
  r.session_length = sqlite3_column_int32(stmt, first + 2);
  r.failovers = sqlite3_column_uint32(stmt, first + 3);
  r.bytes_retrans = sqlite3_column_uint64(stmt, first + 4);
  r.cp_detect = sqlite3_column_uint32(stmt, first + 5);
  r.cp_success = sqlite3_column_uint32(stmt, first + 6);
  r.max_upload_mbps = sqlite3_column_double(stmt, first + 7);
  r.max_download_mbps = sqlite3_column_double(stmt, first + 8);
  r.bytes_recv = sqlite3_column_uint64(stmt, first + 9);
  r.bytes_sent = sqlite3_column_uint64(stmt, first + 10);
  r.encrypted_bytes_recv = sqlite3_column_uint64(stmt, first + 11);
  r.encrypted_bytes_sent = sqlite3_column_uint64(stmt, first + 12);
}

// Fits both the insert and the replace statement, which number their seven parameters alike.
bool BindOverallStreaming(sqlite3_stmt* stmt, const msgOverallStreamingData& o) {
  return BindValues(stmt, o.stream_start_time, o.stream_end_time, o.total_streams, o.unique_saves,
                    o.total_speed_saves, o.total_redundant_saves, o.total_failover_saves);
}

// The column as JSON text, null for NULL.
Json::Value TextOrNull(sqlite3_stmt* stmt, int column) {
  const char* text = sqlite3_column_chars(stmt, column);
  return text ? Json::Value(sqlite3_column_string(stmt, column)) : Json::Value();
}

std::string AsciiUpper(std::string text) {
  // The cast is needed because toupper is undefined for a negative char. For example, "tcp"
  // becomes "TCP".
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Gives the record away to the posted message and returns before anything is written, so the
// caller learns of no failure; onAddSessionInfo logs it.
void BrevantoDb::addSessionInfo(std::unique_ptr<msgSessionData> record) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_ADD_SESSION_INFO, record.release());
}

void BrevantoDb::addOverallStreamingInfo(std::unique_ptr<msgOverallStreamingData> record) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_ADD_OVERALL_STREAMING_INFO, record.release());
}

void BrevantoDb::writeSessionRows(std::unique_ptr<msgSessionData> session,
                                  std::unique_ptr<msgOverallStreamingData> streaming) {
  // Both records are posted after transaction() and before commit(), and this order has to be kept
  // if they are to be grouped.
  Transaction writes = transaction();
  addSessionInfo(std::move(session));
  addOverallStreamingInfo(std::move(streaming));
  writes.commit();
}

// An empty `uuid` stands for the newest session at the time the message is handled, not at the
// time of this call. An empty `extended_reason` is stored as NULL.
void BrevantoDb::setDisconnectReason(const std::string& uuid, const std::string& reason,
                                     const std::string& extended_reason) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_SET_DISCONNECT_REASON,
                   new msgDisconnectReasonData(uuid, reason, extended_reason));
}

void BrevantoDb::rollupOldSessions(uint64_t cutoff) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_ROLLUP_SESSIONS, new UInt64MessageData(cutoff));
}

// Writes the row first and touches the remembered id, the start time and the in-memory list after
// SQLite has accepted it. Each failure before that returns with those unchanged.
void BrevantoDb::onAddSessionInfo(msgSessionData& record) {
  // Updates only the row that this object inserted last, recognized by its start time. After an
  // insert with start 1000 that got id 42, a recorded session with start 1000 updates row 42,
  // while one with start 2000 gets a new row.
  const bool update = record.recorded && last_session_id_ > 0 && record.session_start == last_session_start_;
  {
    // The inner scope gives the statement up before the list lock is taken.
    CachedStmt stmt = getCachedStmt(update ? kSqlUpdateSession : kSqlInsertSession);
    if (!stmt) {
      RTC_LOG(LS_ERROR) << "could not prepare session row query for MSG_ADD_SESSION_INFO";
      return;
    }
    const bool bound = BindSessionFields(stmt.get(), 1, record) &&
                       BindValue(stmt.get(), 14, record.server) == SQLITE_OK &&
                       BindValue(stmt.get(), 15, record.uuid) == SQLITE_OK &&
                       BindValue(stmt.get(), 16, record.session_type) == SQLITE_OK &&
                       (!update || BindValue(stmt.get(), 17, last_session_id_) == SQLITE_OK);
    if (!bound) {
      RTC_LOG(LS_ERROR) << kBindFailed;
      return;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
      RTC_LOG(LS_ERROR) << "failed to prepare session row : " << SqliteError(db_);
      return;
    }
  }
  if (!update) {
    // The value belongs to the connection and changes with its next insert into any such table, so
    // it is read right after the step.
    last_session_id_ = sqlite3_last_insert_rowid(db_);
    last_session_start_ = record.session_start;
  }
  // Set for updates as well, since the list search below matches by id.
  record.id = static_cast<uint64_t>(last_session_id_);

  std::lock_guard<std::recursive_mutex> lock(session_list_lock_);
  // A list that was never loaded, or was dropped by a roll-up, is left alone; the next
  // getSessionInfo reads the rows from the database.
  if (!session_list_loaded_) return;
  if (update) {
    // Searched from the back, where the last session is normally found. If the list was loaded
    // without this row, the record is appended instead.
    auto found = std::find_if(session_list_.rbegin(), session_list_.rend(),
                              [&](const msgSessionData& entry) { return entry.id == record.id; });
    if (found != session_list_.rend()) {
      *found = record;
      return;
    }
  }
  session_list_.push_back(record);
}

// Unlike sessions, no id is remembered: `recorded` alone decides whether the newest row is
// overwritten or a new one added.
void BrevantoDb::onAddOverallStreamingInfo(const msgOverallStreamingData& record) {
  RTC_LOG(LS_INFO) << "adding overall streaming info start: " << record.stream_start_time
                   << " end: " << record.stream_end_time;
  {
    CachedStmt stmt = getCachedStmt(record.recorded ? kSqlReplaceOverallStreaming : kSqlInsertOverallStreaming);
    if (!stmt) {
      RTC_LOG(LS_ERROR) << "could not prepare session row query for MSG_ADD_OVERALL_STREAMING_INFO";
      return;
    }
    if (!BindOverallStreaming(stmt.get(), record)) {
      RTC_LOG(LS_ERROR) << kBindFailed;
      return;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
      RTC_LOG(LS_ERROR) << "failed to prepare session row : " << SqliteError(db_);
      return;
    }
  }
  std::lock_guard<std::recursive_mutex> lock(overall_streaming_list_lock_);
  if (!overall_streaming_list_loaded_) return;
  // Mirrors the replace statement, which overwrites the newest row and, when there is none, adds
  // one.
  if (record.recorded && !overall_streaming_list_.empty()) {
    overall_streaming_list_.back() = record;
  } else {
    overall_streaming_list_.push_back(record);
  }
}

// Chooses between three statements. A given uuid overwrites the reason of its rows. An empty one
// is resolved to the newest session and fills in a reason only where none is stored, by uuid if
// that session has one and by row id otherwise.
void BrevantoDb::onSetDisconnectReason(const msgDisconnectReasonData& record) {
  std::string uuid = record.uuid;
  const char* sql = kSqlSetReason;
  if (uuid.empty()) {
    // The writer's own connection: the newest row may still be in an open transaction.
    uuid = mostRecentSessionUuid(db_);
    sql = uuid.empty() ? kSqlSetReasonOfNewestById : kSqlSetReasonOfNewest;
  }
  RTC_LOG(LS_INFO) << "adding disconnect reason for " << uuid << " as " << record.reason;
  {
    CachedStmt stmt = getCachedStmt(sql);
    if (!stmt) {
      RTC_LOG(LS_ERROR) << "could not prepare session row query for MSG_SET_DISCONNECT_REASON";
      return;
    }
    // The by-id statement has no ?2, so that bind is skipped; the test compares the pointer chosen
    // above. The extended reason keeps number 3 in each variant.
    const bool bound =
        BindValue(stmt.get(), 1, record.reason) == SQLITE_OK &&
        (sql == kSqlSetReasonOfNewestById || BindValue(stmt.get(), 2, uuid) == SQLITE_OK) &&
        (record.extended_reason.empty() ? sqlite3_bind_null(stmt.get(), 3)
                                        : BindValue(stmt.get(), 3, record.extended_reason)) == SQLITE_OK;
    if (!bound) {
      RTC_LOG(LS_ERROR) << kBindFailed;
      return;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
      RTC_LOG(LS_ERROR) << "failed to set disconnect reason : " << SqliteError(db_);
      return;
    }
  }
  // Reached also when no row matched, because an UPDATE that changes nothing still ends with
  // SQLITE_DONE.
  postToEngine(MSG_REQUEST_DISCONNECT_REASON, nullptr);
}

void BrevantoDb::onRollupSessions(uint64_t cutoff) {
  // Session times are 32-bit, so the cutoff is capped instead of cut off: 4294967296 would
  // otherwise turn into 0 and select nothing. With 12000 old sessions the rounds fold 5000, 5000
  // and 2000, and the last one posts no further round. Exactly 5000 cause one more round, which
  // finds nothing.
  const uint32_t folded = rollupOldSessionsOnRunner(static_cast<uint32_t>(std::min<uint64_t>(cutoff, UINT32_MAX)));
  // A full batch may have left more behind; other writes run between the batches.
  if (folded >= kRollupBatch) rollupOldSessions(cutoff);
  if (folded > 0) postDebouncedCopy();
}

// For statements without parameters that finish in one step and return no rows, such as begin,
// commit and rollback. `name` is used for the log alone.
bool BrevantoDb::rollupStatement(const char* sql, const char* name) {
  CachedStmt stmt = getCachedStmt(sql);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "could not prepare " << name << " for session rollup";
    return false;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    RTC_LOG(LS_ERROR) << "failed to " << name << " for session rollup: " << SqliteMessage(db_);
    return false;
  }
  return true;
}

// Adds one batch of old sessions to the summary row and deletes them, in one transaction, so that
// a session is counted either in its own row or in the summary. Returns how many were folded; 0
// means that there was nothing to do or that the batch failed and was not applied.
uint32_t BrevantoDb::rollupOldSessionsOnRunner(uint32_t cutoff) {
  if (!db_) return 0;
  msgSessionData sum;
  sum.Reset();
  // Starts from the totals stored so far, because the summary row is replaced as a whole further
  // down.
  if (std::optional<msgSessionData> summary = getSessionRollup()) sum = *summary;
  const uint32_t previous = sum.num_sessions;

  // Prepared before the transaction begins, so that a failure here can simply return.
  CachedStmt candidates = getCachedStmt(kSqlSelectRollupCandidates);
  CachedStmt deletion = getCachedStmt(kSqlDeleteRollupCandidates);
  CachedStmt write = getCachedStmt(kSqlWriteRollup);
  if (!candidates || !deletion || !write) {
    RTC_LOG(LS_ERROR) << "could not prepare statements for MSG_ROLLUP_SESSIONS";
    return 0;
  }
  if (!rollupStatement(kSqlBeginTransaction, "begin transaction")) return 0;
  // Lets go of the three statements first, so that none is still in the middle of a result when
  // ROLLBACK runs. It returns 0 so that callers can return its result directly. Error text passed
  // as `detail` is built before the rollback runs and so still describes the original failure.
  const auto roll_back = [&](const char* line, const std::string& detail) -> uint32_t {
    RTC_LOG(LS_ERROR) << line << detail;
    candidates = CachedStmt();
    deletion = CachedStmt();
    write = CachedStmt();
    rollupStatement(kSqlRollback, "rollback");
    return 0;
  };

  if (!BindValues(candidates.get(), cutoff, kRollupBatch)) return roll_back("failed to bind session rollup select", "");
  uint32_t count = 0;
  for (;;) {
    const int result = sqlite3_step(candidates.get());
    if (result == SQLITE_DONE) break;
    if (result != SQLITE_ROW) {
      return roll_back("failed reading session rollup candidates: ",
                       std::to_string(result) + " " + SqliteMessage(db_));
    }
    const int columns = sqlite3_column_count(candidates.get());
    if (columns != kSessionFieldCount) {
      return roll_back("columns returned for rollup candidates was not 13, got ", std::to_string(columns));
    }
    msgSessionData session;
    readSessionFields(candidates.get(), 0, session);
    mergeSessionData(sum, session);
    ++count;
  }
  // Ends the read before the rows it came from are deleted.
  candidates = CachedStmt();
  // Nothing qualified, yet the transaction is open and has to be closed before returning.
  if (count == 0) {
    deletion = CachedStmt();
    write = CachedStmt();
    if (!rollupStatement(kSqlCommit, "commit")) rollupStatement(kSqlRollback, "rollback");
    return 0;
  }

  sum.is_rollup = true;
  // The count goes to ?1 and the cutoff to ?2, so the thirteen sums begin at ?3.
  if (!BindValues(write.get(), sum.num_sessions, cutoff) || !BindSessionFields(write.get(), 3, sum)) {
    return roll_back("failed to bind session rollup row", "");
  }
  if (sqlite3_step(write.get()) != SQLITE_DONE) {
    return roll_back("failed to write session rollup row: ", SqliteMessage(db_));
  }
  write = CachedStmt();
  // Must get the same cutoff and limit as the select; otherwise rows could be deleted that were
  // never added to the sum.
  if (!BindValues(deletion.get(), cutoff, kRollupBatch)) return roll_back("failed to bind session rollup delete", "");
  if (sqlite3_step(deletion.get()) != SQLITE_DONE) {
    return roll_back("failed to delete rolled-up sessions: ", SqliteMessage(db_));
  }
  deletion = CachedStmt();
  // A commit that fails can leave the transaction open, which would make the next BEGIN fail, so
  // it is rolled back.
  if (!rollupStatement(kSqlCommit, "commit")) {
    rollupStatement(kSqlRollback, "rollback");
    return 0;
  }
  RTC_LOG(LS_INFO) << "rolled up " << count << " sessions older than " << cutoff << "; rollup now covers "
                   << sum.num_sessions << " sessions (was " << previous << ")";
  // The list still holds the deleted sessions and the old summary. It is dropped after the commit,
  // and the next getSessionInfo loads it again.
  std::lock_guard<std::recursive_mutex> lock(session_list_lock_);
  session_list_.clear();
  session_list_loaded_ = false;
  return count;
}

// Gives the summary as one session-like record, or nothing when no row exists or when it covers no
// sessions.
std::optional<msgSessionData> BrevantoDb::getSessionRollup() {
  if (!db_) return std::nullopt;
  CachedStmt stmt = getCachedStmt(kSqlSelectRollup, read_db_);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to get cached statement for SQL_SELECT_ROLLUP";
    return std::nullopt;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  const int columns = sqlite3_column_count(stmt.get());
  if (columns != kSessionFieldCount + 1) {
    RTC_LOG(LS_ERROR) << "columns returned for sessions_rollup was not " << kSessionFieldCount + 1 << ", got "
                      << columns;
    return std::nullopt;
  }
  const uint32_t sessions = sqlite3_column_uint32(stmt.get(), 0);
  if (sessions == 0) return std::nullopt;
  msgSessionData summary;
  summary.num_sessions = sessions;
  // Column 0 is the session count, so the fields begin at 1.
  readSessionFields(stmt.get(), 1, summary);
  // Gives the summary its own id, by which it can be told from a stored session.
  summary.id = msgSessionData::kRollupId;
  summary.is_rollup = true;
  return summary;
}

// Answers from memory once the list is loaded, unless `refresh` asks for the database. The summary
// of rolled-up sessions, if there is one, comes first, followed by the stored sessions. The query
// does not select `uuid` or `session_type`, so records loaded here lack them.
std::vector<msgSessionData> BrevantoDb::getSessionInfo(bool refresh) {
  if (!refresh) {
    // The lock ends with this block and is not held while the database is read.
    std::lock_guard<std::recursive_mutex> lock(session_list_lock_);
    if (session_list_loaded_) return session_list_;
  }
  std::vector<msgSessionData> sessions;
  if (!db_) return sessions;
  if (std::optional<msgSessionData> summary = getSessionRollup()) sessions.push_back(std::move(*summary));
  CachedStmt stmt = getCachedStmt(kSqlSelectSessions, read_db_);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to get cached statement for SQL_SELECT_SESSIONS";
    return sessions;
  }
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(stmt.get());
    if (columns != kSessionFieldCount + 2) {
      RTC_LOG(LS_ERROR) << "columns returned for sessions was not " << kSessionFieldCount + 2 << ", got " << columns;
      // An early return hands back what was read so far without storing it, so the next call tries
      // the database again.
      return sessions;
    }
    msgSessionData& session = sessions.emplace_back();
    readSessionFields(stmt.get(), 0, session);
    session.server = sqlite3_column_string(stmt.get(), 13);
    // A negative id would become a huge number in the unsigned field, so it is raised to 0 first.
    session.id = static_cast<uint64_t>(std::max<int64_t>(sqlite3_column_int64(stmt.get(), 14), 0));
  }
  std::lock_guard<std::recursive_mutex> lock(session_list_lock_);
  session_list_ = sessions;
  session_list_loaded_ = true;
  return sessions;
}

// Works like getSessionInfo, with a list and a lock of its own.
std::vector<msgOverallStreamingData> BrevantoDb::getOverallStreamingInfo(bool refresh) {
  if (!refresh) {
    std::lock_guard<std::recursive_mutex> lock(overall_streaming_list_lock_);
    if (overall_streaming_list_loaded_) return overall_streaming_list_;
  }
  std::vector<msgOverallStreamingData> rows;
  if (!db_) return rows;
  CachedStmt stmt = getCachedStmt(kSqlSelectOverallStreaming, read_db_);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to get cached statement for SQL_SELECT_OVERALL_STREAMING_INFO";
    return rows;
  }
  // A stream count this high is a counter that wrapped below 0.
  constexpr uint32_t kWrappedStreams = 4026531839u;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(stmt.get());
    if (columns != 7) {
      RTC_LOG(LS_ERROR) << "columns returned for overall_streaming_stats was not 7, got " << columns;
      return rows;
    }
    msgOverallStreamingData& row = rows.emplace_back();
    row.stream_start_time = sqlite3_column_uint32(stmt.get(), 0);
    row.stream_end_time = sqlite3_column_uint32(stmt.get(), 1);
    row.total_streams = sqlite3_column_uint32(stmt.get(), 2);
    row.unique_saves = sqlite3_column_uint32(stmt.get(), 3);
    row.total_speed_saves = sqlite3_column_uint32(stmt.get(), 4);
    row.total_redundant_saves = sqlite3_column_uint32(stmt.get(), 5);
    row.total_failover_saves = sqlite3_column_uint32(stmt.get(), 6);
    // The same bound as upgrade step 23, where it is written as >= 4026531840. The correction
    // applies to the returned row and the list; the stored row is not changed.
    if (row.total_streams > kWrappedStreams) {
      RTC_LOG(LS_WARNING) << "overall_streaming_stats row has wrapped total_streams " << row.total_streams
                          << "; counting it as 0";
      row.total_streams = 0;
    }
  }
  std::lock_guard<std::recursive_mutex> lock(overall_streaming_list_lock_);
  overall_streaming_list_ = rows;
  overall_streaming_list_loaded_ = true;
  return rows;
}

uint64_t BrevantoDb::getMostRecentSessionId() {
  if (!db_) return 0;
  CachedStmt stmt = getCachedStmt(kSqlMostRecentSessionId, read_db_);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for getMostRecentSessionId";
    return 0;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return 0;
  return sqlite3_column_uint64(stmt.get(), 0);
}

// Reads on the read connection and so sees committed rows, while onSetDisconnectReason passes the
// writing connection to include a row not committed yet.
std::string BrevantoDb::getMostRecentSessionUuid() { return mostRecentSessionUuid(read_db_); }

std::string BrevantoDb::mostRecentSessionUuid(sqlite3* connection) {
  if (!db_) return std::string();
  CachedStmt stmt = getCachedStmt(kSqlMostRecentSessionUuid, connection);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for getMostRecentSessionUuid";
    return std::string();
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::string();
  return sqlite3_column_string(stmt.get(), 1);
}

// The defaults set here are the answer for an unknown uuid and for each failure, so a caller gets
// the same five members in every case. An empty `uuid` asks for the last session that has a reason
// or has been followed by a newer one.
Json::Value BrevantoDb::getDisconnectReason(const std::string& uuid) {
  Json::Value reason(Json::objectValue);
  reason["sessionUUID"] = uuid;
  reason["disconnectReason"] = "NONE";
  reason["extendedDisconnectReason"] = Json::Value();
  reason["sessionLength"] = 0;
  reason["sessionEnd"] = 0;
  if (!db_) return reason;
  CachedStmt stmt = getCachedStmt(uuid.empty() ? kSqlSelectLastReason : kSqlSelectReasonOf, read_db_);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for getDisconnectReason";
    return reason;
  }
  if (!uuid.empty() && !BindValues(stmt.get(), uuid)) {
    RTC_LOG(LS_ERROR) << kBindFailed;
    return reason;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return reason;
  // A NULL reason leaves "NONE" in place.
  if (sqlite3_column_chars(stmt.get(), 0)) reason["disconnectReason"] = sqlite3_column_string(stmt.get(), 0);
  reason["sessionLength"] = Json::UInt(sqlite3_column_uint32(stmt.get(), 1));
  reason["sessionEnd"] = Json::UInt(sqlite3_column_uint32(stmt.get(), 2));
  // Replaces the empty uuid of the request with that of the session found.
  if (sqlite3_column_chars(stmt.get(), 3)) reason["sessionUUID"] = sqlite3_column_string(stmt.get(), 3);
  if (sqlite3_column_chars(stmt.get(), 4)) reason["extendedDisconnectReason"] = sqlite3_column_string(stmt.get(), 4);
  return reason;
}

// Lists up to `limit` sessions with an id above `watermark`, oldest first, so the last id returned
// can serve as the next watermark. Take sessions 41 to 44, each with a uuid, and no reason yet for
// 44: watermark 40 with limit 2 gives 41 and 42, then watermark 42 gives 43. Session 44 follows
// once it has a reason or a newer session exists.
Json::Value BrevantoDb::getDisconnectReportsSince(uint64_t watermark, uint32_t limit) {
  Json::Value reports(Json::arrayValue);
  if (!db_) return reports;
  CachedStmt stmt = getCachedStmt(kSqlSelectDisconnectReports, read_db_);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for getDisconnectReportsSince";
    return reports;
  }
  if (!BindValues(stmt.get(), SaturatedInt64(watermark), limit)) {
    RTC_LOG(LS_ERROR) << kBindFailed;
    return reports;
  }
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(stmt.get());
    if (columns != 8) {
      RTC_LOG(LS_ERROR) << "unexpected column count: " << columns;
      break;
    }
    Json::Value report(Json::objectValue);
    report["id"] = Json::UInt64(sqlite3_column_uint64(stmt.get(), 0));
    report["sessionUUID"] = sqlite3_column_string(stmt.get(), 1);
    // A session without a stored reason is reported as "UNKNOWN", where getDisconnectReason says
    // "NONE". The extended reason is the last column of the query, hence index 7.
    const Json::Value reason = TextOrNull(stmt.get(), 2);
    report["disconnectReason"] = reason.isNull() ? Json::Value("UNKNOWN") : reason;
    report["extendedDisconnectReason"] = TextOrNull(stmt.get(), 7);
    report["sessionStart"] = Json::UInt(sqlite3_column_uint32(stmt.get(), 3));
    report["sessionEnd"] = Json::UInt(sqlite3_column_uint32(stmt.get(), 4));
    report["server"] = TextOrNull(stmt.get(), 5);
    report["tunnel_type"] = AsciiUpper(sqlite3_column_string(stmt.get(), 6));
    reports.append(std::move(report));
  }
  return reports;
}

// Writes `*start` and `*end` only when it returns true. If several rows share the uuid, the first
// one SQLite returns is used.
bool BrevantoDb::getSessionTimes(const std::string& uuid, uint32_t* start, uint32_t* end) {
  if (!db_) return false;
  CachedStmt stmt = getCachedStmt(kSqlSelectSessionTimes, read_db_);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for getSessionTimes";
    return false;
  }
  if (!BindValues(stmt.get(), uuid)) {
    RTC_LOG(LS_ERROR) << kBindFailed;
    return false;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return false;
  *start = sqlite3_column_uint32(stmt.get(), 0);
  *end = sqlite3_column_uint32(stmt.get(), 1);
  return true;
}

}  // namespace brevanto
