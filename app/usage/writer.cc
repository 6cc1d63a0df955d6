// The writer thread "db": every change to the database and the database's timers run here,
// one message at a time, in the order of posting.

#include <sqlite3.h>

#include "app/engine/message_data.h"
#include "app/usage/brevanto_db.h"
#include "app/usage/db_messages.h"
#include "app/usage/statements.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

// One hour. The same wait precedes the first checkpoint and separates it from the later ones.
constexpr int kCheckpointIntervalMs = 3600000;
// One minute after MSG_START_TIMERS for the first rollup; after that kRollupIntervalMs, one day,
// applies.
constexpr int kFirstRollupDelayMs = 60000;
constexpr int kRollupIntervalMs = 86400000;
// The quiet time postDebouncedCopy waits for, counted from the latest request.
constexpr int kCopyDelayMs = 3000;
// Sessions older than this are folded into the summary.
constexpr uint32_t kRollupAgeSeconds = 5184000;

const char kSqlInsertSpeedtestResult[] =
    "insert into `speedtest_results` (`test_completion_time`, `result`) values (?1,?2)";

}  // namespace

// Each message goes to one handler. The database is opened on demand before the switch, except for
// a close, which would otherwise open a database just to shut it. Where MessageRecord yields null,
// the handler is not run, so handlers taking a record by reference can rely on having one.
void BrevantoDb::OnMessage(rtc::Message* msg) {
  if (msg->message_id != MSG_CLOSE_DATABASE) openOnceFolderExists();
  switch (msg->message_id) {
    case MSG_START_TIMERS:
      onStartTimers();
      break;
    case MSG_CLOSE_DATABASE:
      onCloseDatabase();
      break;
    case MSG_UPDATE_USAGE:
      if (auto* record = MessageRecord<msgUsageUpdateData>(msg)) onUpdateUsage(*record);
      break;
    case MSG_SET_LIMIT:
    // The three limit messages carry the same record type, so the handler is also given the
    // message id to tell them apart.
    case MSG_SET_DAILY_LIMIT:
    case MSG_ADD_DAILY_BOOST:
      if (auto* record = MessageRecord<msgUsageLimitData>(msg)) onSetLimit(msg->message_id, *record);
      break;
    case MSG_IGNORE_LIMIT:
      if (auto* record = MessageRecord<msgAdapterGuidData>(msg)) onIgnoreLimit(record->guid);
      break;
    case MSG_INIT_ADAPTER:
      onInitAdapter(msg);
      break;
    case MSG_REMOVE_ADAPTER:
      if (auto* record = MessageRecord<msgAdapterGuidData>(msg)) onRemoveAdapter(record->guid);
      break;
    case MSG_RESET_ADAPTER_USAGE:
      if (auto* record = MessageRecord<msgAdapterGuidData>(msg)) onResetAdapterUsage(record->guid);
      break;
    case MSG_ADD_SESSION_INFO:
      if (auto* record = MessageRecord<msgSessionData>(msg)) onAddSessionInfo(*record);
      break;
    case MSG_ADD_OVERALL_STREAMING_INFO:
      if (auto* record = MessageRecord<msgOverallStreamingData>(msg)) onAddOverallStreamingInfo(*record);
      break;
    case MSG_ADD_STREAMING_INFO:
      if (auto* record = MessageRecord<msgListStreamingData>(msg)) onAddStreamingInfo(*record);
      break;
    case MSG_DELETE_STREAMING_INFO:
      if (auto* record = MessageRecord<UInt64MessageData>(msg)) onDeleteStreamingInfo(record->data);
      break;
    case MSG_ADAPTER_TYPE_UPDATE:
      if (auto* record = MessageRecord<msgAdapterGuidData>(msg)) onAdapterTypeUpdate(*record);
      break;
    case MSG_SET_DISCONNECT_REASON:
      if (auto* record = MessageRecord<msgDisconnectReasonData>(msg)) onSetDisconnectReason(*record);
      break;
    case MSG_ADD_SPEEDTEST_RESULT:
      if (auto* record = MessageRecord<msgSpeedtestResultData>(msg)) onAddSpeedtestResult(*record);
      break;
    case MSG_SCHEDULE_ROLLUP:
      onScheduleRollup();
      break;
    case MSG_ROLLUP_SESSIONS:
      if (auto* record = MessageRecord<UInt64MessageData>(msg)) onRollupSessions(record->data);
      break;
    case MSG_REMOVE_PEER_USAGE:
      if (auto* record = MessageRecord<StringMessageData>(msg)) onRemovePeerUsage(record->data);
      break;
    // SQLite keeps a transaction per connection. Work done on that connection between the begin
    // and the commit message therefore belongs to the transaction, whichever caller posted it.
    case MSG_BEGIN_TRANSACTION:
      onTransactionStatement(kSqlBeginTransaction, "could not prepare begin transaction query for MSG_BEGIN_TRANSACTION",
                             "failed to begin transaction : ");
      break;
    case MSG_COMMIT_TRANSACTION:
      onTransactionStatement(kSqlCommit, "could not prepare commit transaction query for MSG_COMMIT_TRANSACTION",
                             "failed to commit transaction : ");
      break;
    case MSG_ROLLBACK_TRANSACTION:
      onTransactionStatement(kSqlRollback,
                             "could not prepare rollback transaction query for MSG_ROLLBACK_TRANSACTION",
                             "failed to rollback transaction : ");
      break;
    case MSG_COPY_TO_PERSISTENT:
      copyTempToPersistent();
      break;
    case MSG_WAL_CHECKPOINT:
      onWalCheckpoint();
      break;
    default:
      RTC_LOG(LS_ERROR) << "DB request unknown message type: " << msg->message_id;
      break;
  }
  // The thread deletes the record after this returns.
}

// Both timers are one-shot messages whose handlers post the next one. Run this once: a second run
// would start a second chain of each.
void BrevantoDb::onStartTimers() {
  db_thread_->PostDelayed(RTC_FROM_HERE, kCheckpointIntervalMs, this, MSG_WAL_CHECKPOINT);
  db_thread_->PostDelayed(RTC_FROM_HERE, kFirstRollupDelayMs, this, MSG_SCHEDULE_ROLLUP);
}

void BrevantoDb::onCloseDatabase() {
  // Cached statements must go first, since sqlite3_close refuses with SQLITE_BUSY while a prepared
  // statement is left on the connection.
  clearStmtCache();
  const auto close = [](std::atomic<sqlite3*>& connection, const char* failure) {
    // The exchange takes the pointer out in one step: other threads reading the atomic see null
    // from here on, and a repeated close finds nothing to do.
    sqlite3* db = connection.exchange(nullptr);
    if (!db) return;
    // A refused close leaves the connection open, so its error text can still be read below.
    if (sqlite3_close(db) != SQLITE_OK) {
      RTC_LOG(LS_ERROR) << failure << sqlite3_errmsg(db);
      // Freed once its last statement is.
      sqlite3_close_v2(db);
    }
  };
  // The read-only connection goes first, leaving the writable one to close last: in WAL mode a
  // read-only last connection can't checkpoint and remove the log.
  close(read_db_, "could not close read-only database : ");
  close(db_, "could not close database : ");
}

void BrevantoDb::onAddSpeedtestResult(const msgSpeedtestResultData& record) {
  CachedStmt stmt = getCachedStmt(kSqlInsertSpeedtestResult);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "could not prepare limit row query for MSG_ADD_SPEEDTEST_RESULT";
    return;
  }
  // Parameters are numbered from 1. If either bind fails, the function returns before the step, so
  // no partly filled row is written.
  if (sqlite3_bind_int32(stmt.get(), 1, static_cast<int32_t>(record.completion_time)) != SQLITE_OK ||
      sqlite3_bind_text(stmt.get(), 2, record.result) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << kBindFailed;
    return;
  }
  // An insert yields no rows, so SQLITE_DONE is its success code. On failure the result is logged
  // and dropped, not retried.
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    RTC_LOG(LS_ERROR) << "failed to prepare limit row : " << SqliteError(db_);
  }
}

void BrevantoDb::onScheduleRollup() {
  const uint32_t now = TimeUTCSeconds32();
  // The subtraction is unsigned and would wrap to a huge cutoff on a clock near zero. With now at
  // 1700000000 the cutoff is 1694816000, 60 days earlier.
  if (now > kRollupAgeSeconds) {
    // Posted rather than called, so the rollup waits behind the messages already queued.
    db_thread_->Post(RTC_FROM_HERE, this, MSG_ROLLUP_SESSIONS, new UInt64MessageData(now - kRollupAgeSeconds));
  }
  // Posted even when the clock was too low for a cutoff, so the daily chain goes on.
  db_thread_->PostDelayed(RTC_FROM_HERE, kRollupIntervalMs, this, MSG_SCHEDULE_ROLLUP);
}

// Shared by begin, commit and rollback, which return no rows and so finish in one step. SQLite
// refuses a begin inside an open transaction; such a failure is only logged, and the poster isn't
// told.
void BrevantoDb::onTransactionStatement(const char* sql, const char* no_statement, const char* failure) {
  CachedStmt stmt = getCachedStmt(sql);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << no_statement;
    return;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) RTC_LOG(LS_ERROR) << failure << sqlite3_errmsg(db_);
}

void BrevantoDb::onWalCheckpoint() {
  walCheckpoint(true);
  // Posted after the checkpoint has run, so a slow one delays the next instead of letting them
  // pile up.
  db_thread_->PostDelayed(RTC_FROM_HERE, kCheckpointIntervalMs, this, MSG_WAL_CHECKPOINT);
}

// Restarts the wait at each call, so a burst ends in one copy: calls at 0, 2 and 4 seconds copy
// once, at 7 seconds. Calls that keep coming less than 3 seconds apart keep putting it off.
void BrevantoDb::postDebouncedCopy() {
  db_thread_->Clear(this, MSG_COPY_TO_PERSISTENT);
  db_thread_->PostDelayed(RTC_FROM_HERE, kCopyDelayMs, this, MSG_COPY_TO_PERSISTENT);
}

}  // namespace brevanto
