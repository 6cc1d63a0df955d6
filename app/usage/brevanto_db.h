#ifndef APP_USAGE_BREVANTO_DB_H_
#define APP_USAGE_BREVANTO_DB_H_

#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/usage/disconnect_reason_store.h"
#include "app/usage/session_report_source.h"
#include "net/base/streaming_history_store.h"
#include "net/base/streaming_records.h"
#include "networksharing/peer_usage_store.h"
#include "webrtc/session_history_store.h"
#include "webrtc/session_records.h"
#include "webrtc/usage_limit_database.h"
#include "rtc_base/pathname.h"
#include "rtc_base/thread.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brevanto {

class CachedStmt;
struct StmtMap;

// The usage and statistics database, one per process, in the SQLite file "sql.db". Every
// change is a message to its own writer thread "db", run in the order of posting (other
// components post their own work there too); queries run on the caller's thread over a
// second, read-only connection. Without a file it stays usable: writes log their failure
// and queries return their empty result; a file whose folder did not exist yet is opened by
// the writer before its first write after the folder appeared. The engine reaches it
// through the data-limit, disconnect-reason, session-report, peer-usage, session-history and
// streaming-history seams.
class BrevantoDb : public rtc::MessageHandler,
                   public DisconnectReasonStore,
                   public SessionReportSource,
                   public PeerUsageStore,
                   public SessionHistoryStore,
                   public StreamingHistoryStore {
 public:
  // The writer thread's messages; the handler is always the database object.
  enum : uint32_t {
    MSG_START_TIMERS = 100,
    MSG_CLOSE_DATABASE = 101,
    MSG_UPDATE_USAGE = 102,
    MSG_SET_LIMIT = 103,
    MSG_SET_DAILY_LIMIT = 104,
    MSG_ADD_DAILY_BOOST = 105,
    MSG_IGNORE_LIMIT = 106,
    MSG_INIT_ADAPTER = 107,
    MSG_REMOVE_ADAPTER = 108,
    MSG_RESET_ADAPTER_USAGE = 109,
    MSG_ADD_SESSION_INFO = 110,
    MSG_ADD_STREAMING_INFO = 111,
    MSG_ADD_OVERALL_STREAMING_INFO = 112,
    MSG_DELETE_STREAMING_INFO = 113,
    MSG_ADAPTER_TYPE_UPDATE = 114,
    MSG_SET_DISCONNECT_REASON = 115,
    MSG_ADD_SPEEDTEST_RESULT = 116,
    MSG_SCHEDULE_ROLLUP = 117,
    MSG_ROLLUP_SESSIONS = 118,
    MSG_REMOVE_PEER_USAGE = 119,
    MSG_BEGIN_TRANSACTION = 200,
    MSG_COMMIT_TRANSACTION = 201,
    MSG_ROLLBACK_TRANSACTION = 202,
    MSG_COPY_TO_PERSISTENT = 203,
    MSG_WAL_CHECKPOINT = 204,
  };

  // One network's usage against its data limits (webrtc/usage_limit_database.h).
  using usageLimitData = brevanto::usageLimitData;

  // A sharing peer's usage summary (getPeerUsageData) and the day key it was made for.
  struct peerUsageEntry {
    Json::Value usage;
    int32_t day = 0;
  };

  // Records of the writer's messages (db_messages.h).
  class msgUsageLimitData;
  class msgAdapterGuidData;
  class msgUsageUpdateData;
  class msgDisconnectReasonData;
  class msgSpeedtestResultData;

  // Brackets the writes posted to the writer thread while it lives in one SQLite
  // transaction: begun when it is made, committed by `commit` or when it goes, dropped by
  // `rollback`. Writes that other threads post meanwhile join it. Any thread; it must end
  // before the database goes.
  class Transaction {
   public:
    Transaction(rtc::MessageHandler* handler, rtc::Thread* thread);
    Transaction(Transaction&& other) noexcept;
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;

    void commit();
    void rollback();

   private:
    void end(uint32_t message_id);

    rtc::MessageHandler* handler_;
    rtc::Thread* thread_;
    bool ended_ = false;
  };

  // Replaces the database (if any) by one on `persistent_path`. Empty paths select
  // "sql.db" in the process's private-data folder, after moving one left in the
  // persistent-data folder there. A temporary path with a file name names a working copy:
  // it is made from the persistent file when missing, both connections use it, and it is
  // copied back a few seconds after writes that ask for it and when the database goes.
  static void Init(const rtc::Pathname& persistent_path, const rtc::Pathname& temp_path);
  // Closes the database after the writes already posted and destroys it.
  static void Deinit();
  // The database; null when there is none.
  static std::atomic<BrevantoDb*> _instance;
  static bool enable_stmt_caching_;

  ~BrevantoDb() override;
  BrevantoDb(const BrevantoDb&) = delete;
  BrevantoDb& operator=(const BrevantoDb&) = delete;

  // The writer thread. Runs on it only.
  void OnMessage(rtc::Message* msg) override;

  rtc::Thread* thread() override { return db_thread_.get(); }
  // The writer and the read-only connection; null when not open.
  sqlite3* db() const { return db_; }
  sqlite3* read_db() const { return read_db_; }

  Transaction transaction() { return Transaction(this, db_thread_.get()); }

  // The calling thread's prepared statement for `sql` on `connection` (null: the writer
  // connection), empty when it cannot be prepared. `sql` must be a constant: its address
  // keys the cache. Release the handle before asking for the same text again on this thread.
  CachedStmt getCachedStmt(const char* sql, sqlite3* connection = nullptr);

  // Checkpoints the writer connection's log; true when the log is empty afterwards.
  bool walCheckpoint(bool truncate);
  // Posts MSG_COPY_TO_PERSISTENT 3 s from now, in place of one already pending: a burst of
  // writes copies once.
  void postDebouncedCopy();

  // Copies the database with its "-wal" and "-shm" files onto `target`, each written beside
  // its target, synced and renamed over it, the main file last; companions that `source`
  // lacks are removed from the target. A missing source is no error.
  static bool copyDatabase(const rtc::Pathname& source, const rtc::Pathname& target);
  bool copyPersistentToTemp();
  bool copyTempToPersistent();

  // Today's day key (UsageDayKey).
  int32_t currentDay() const;

  // Adapter usage and data limits. The writes post to the writer thread and return at once;
  // an adapter's row is made by its first write. Any thread.
  void updateUsageFor(const std::string& guid, uint64_t bytes);
  // The monthly limit and the day of the month its period starts on; clears the ignore mark.
  void updateLimitFor(const std::string& guid, uint64_t limit, int32_t reset_day);
  // The daily limit; clears the ignore mark.
  void updateDailyLimitFor(const std::string& guid, uint64_t limit);
  // Adds `boost` (may be negative) to today's extra daily allowance.
  void addDailyLimitBoostFor(const std::string& guid, int64_t boost);
  // Suspends both limits for the rest of today.
  void ignoreLimitFor(const std::string& guid);
  void initAdapter(const std::string& guid);
  // Forgets the adapter with its usage, limits and boosts.
  void removeAdapter(const std::string& guid);
  // Forgets the adapter's usage; its limits stay.
  void resetAdapterUsage(const std::string& guid);
  void updateTypeFor(const std::string& guid, uint32_t type);
  // Forgets the adapters of the sharing peer `peer_uuid` and their usage.
  void removePeerUsageData(const std::string& peer_uuid) override;

  // The adapter's usage and limits today, with the monthly period of `reset_day`
  // (kStoredResetDay: the stored one; only then is the day's cache used). An adapter without
  // a row gets an all-zero record and its row is made. Caller's thread.
  std::unique_ptr<usageLimitData> getUsageLimitFor(const std::string& guid, int32_t reset_day);
  // {"peer_as_host": {"today", "week", "month", "total"}}: bytes the peer's host adapters
  // used today and over the last 7 and 30 days and in all, cached for the day.
  Json::Value getPeerUsageData(const std::string& peer_uuid) override;
  // The adapter's row id, made first with `create` (the writer thread only); -1 when there
  // is none or it fails. A null connection is the writer's.
  int32_t getAdapterId(const std::string& guid, bool create, sqlite3* connection = nullptr);
  uint64_t usageLimitCacheHits();
  uint64_t usageLimitCacheMisses();
  uint64_t peerUsageCacheHits();
  uint64_t peerUsageCacheMisses();
  // The data-limit seam of the adapter manager, served by this database.
  UsageLimitDatabase* usageLimits() { return usage_limits_.get(); }

  // Sessions. The writes post to the writer thread; the getters run on the caller's thread.
  void addSessionInfo(std::unique_ptr<msgSessionData> record);
  void addOverallStreamingInfo(std::unique_ptr<msgOverallStreamingData> record);
  void writeSessionRows(std::unique_ptr<msgSessionData> session,
                        std::unique_ptr<msgOverallStreamingData> streaming) override;
  void setDisconnectReason(const std::string& uuid, const std::string& reason,
                           const std::string& extended_reason) override;
  // Folds the sessions that ended before `cutoff` (UTC seconds) into the summary row.
  void rollupOldSessions(uint64_t cutoff);
  // One batch of that on the writer thread: the number of sessions folded, 0 on failure.
  uint32_t rollupOldSessionsOnRunner(uint32_t cutoff);
  // The summary row first, if any, then every session row; kept current by the writer.
  std::vector<msgSessionData> getSessionInfo(bool refresh) override;
  std::optional<msgSessionData> getSessionRollup();
  std::vector<msgOverallStreamingData> getOverallStreamingInfo(bool refresh) override;
  uint64_t getMostRecentSessionId() override;
  std::string getMostRecentSessionUuid();
  Json::Value getDisconnectReportsSince(uint64_t watermark, uint32_t limit) override;
  Json::Value getDisconnectReason(const std::string& uuid) override;
  bool getSessionTimes(const std::string& uuid, uint32_t* start, uint32_t* end);

  // Engine messages that the database posts (a new adapter, a stored disconnect reason) go
  // through this; null restores the engine's main thread.
  using EnginePoster = void (*)(uint32_t id, std::unique_ptr<rtc::MessageData> data);
  static void SetEnginePosterForTesting(EnginePoster poster);

  // Stream history. The writes post to the writer thread; an empty list posts nothing. A
  // cutoff of 0 deletes every row, any other the rows of streams that started before it.
  void addStreamingInfo(std::unique_ptr<msgListStreamingData> records);
  void clearStreamingInfo(uint64_t cutoff) override;
  void replaceOldStreamingRows(uint64_t cutoff, std::unique_ptr<msgListStreamingData> records) override;
  // The stored rows; kept current by the writer. Caller's thread.
  std::vector<msgStreamingData> getStreamingInfo(bool refresh) override;

  // Speed-test results, newest first.
  void addSpeedtestResult(const Json::Value& result);
  Json::Value getSpeedtestResultsSince(uint16_t count);
  // Row ids of applications and servers, created on request; -1 when there is none.
  int32_t getAppId(const std::string& path, bool create);
  int32_t getServerId(const Json::Value& server, bool create);

 private:
  BrevantoDb(const rtc::Pathname& persistent_path, const rtc::Pathname& temp_path);

  // Opening, on the constructing thread; again on the writer thread by openOnceFolderExists.
  void dbInit();
  // Opens the database when the last open failed for want of the file's folder and the folder
  // is there now. Writer thread.
  void openOnceFolderExists();
  bool openDbFile(const rtc::Pathname& path, bool retry);
  void setupDbTables();
  // Brings a database of `version` to the current one in one transaction; false when a
  // step failed (nothing of it is kept then).
  bool upgradeFrom(int version);
  bool writeVersion();
  void applyWriterPragmas();
  void openReadDb();
  // Runs `sql` on the writer connection; false (after logging `failure` and SQLite's
  // message) when it fails.
  bool execWriter(const std::string& sql, const char* failure);

  void clearStmtCache();

  // The writer's steps.
  void onStartTimers();
  void onCloseDatabase();
  void onAddSpeedtestResult(const msgSpeedtestResultData& record);
  void onUpdateUsage(const msgUsageUpdateData& record);
  void onSetLimit(uint32_t id, const msgUsageLimitData& record);
  void onIgnoreLimit(const std::string& guid);
  void onInitAdapter(rtc::Message* msg);
  void onRemoveAdapter(const std::string& guid);
  void onResetAdapterUsage(const std::string& guid);
  void onAdapterTypeUpdate(const msgAdapterGuidData& record);
  void onRemovePeerUsage(const std::string& peer_uuid);
  void onAddSessionInfo(msgSessionData& record);
  void onAddOverallStreamingInfo(const msgOverallStreamingData& record);
  void onAddStreamingInfo(const msgListStreamingData& records);
  // One statement of at most 333 rows; false (logged) when nothing was written.
  bool writeStreamingRows(const msgStreamingData* rows, size_t count);
  void updateStreamingList(const msgStreamingData* rows, size_t count);
  void onDeleteStreamingInfo(uint64_t cutoff);
  void onSetDisconnectReason(const msgDisconnectReasonData& record);
  void onRollupSessions(uint64_t cutoff);
  void onScheduleRollup();
  void onTransactionStatement(const char* sql, const char* no_statement, const char* failure);
  void onWalCheckpoint();

  // Cache upkeep after the writer's statements.
  void invalidateForAdapterWrite(const std::string& guid);
  void applyPeerUsageDelta(const std::string& guid, uint64_t bytes, int32_t day);
  void invalidateForPeerRemoval(const std::string& peer_uuid);
  // The uuid of the newest session row on `connection`; empty when there is none.
  std::string mostRecentSessionUuid(sqlite3* connection);
  // Runs a roll-up's BEGIN, COMMIT or ROLLBACK; false (logged) when it fails.
  bool rollupStatement(const char* sql, const char* name);
  void postToEngine(uint32_t id, std::unique_ptr<rtc::MessageData> data);

  rtc::Pathname persistent_path_;
  rtc::Pathname temp_path_;
  std::unique_ptr<rtc::Thread> db_thread_;
  // Set on the constructing thread, and by the writer when it opens or closes the database;
  // readers on any thread take them as they find them.
  std::atomic<sqlite3*> db_{nullptr};
  std::atomic<sqlite3*> read_db_{nullptr};
  // The last open failed because the file's folder was missing: the constructing thread, then
  // the writer thread.
  bool folder_missing_ = false;

  // Day-scoped read caches and their counters, guarded by cache_lock_, which is never held
  // while a query runs.
  std::recursive_mutex cache_lock_;
  std::unordered_map<std::string, usageLimitData> usage_limit_cache_;
  std::unordered_map<std::string, peerUsageEntry> peer_usage_cache_;
  uint64_t usage_limit_cache_hits_ = 0;
  uint64_t usage_limit_cache_misses_ = 0;
  uint64_t peer_usage_cache_hits_ = 0;
  uint64_t peer_usage_cache_misses_ = 0;
  std::unique_ptr<UsageLimitDatabase> usage_limits_;

  // The summary and session rows as last read, kept current by the writer.
  std::recursive_mutex session_list_lock_;
  std::vector<msgSessionData> session_list_;  // guarded by session_list_lock_
  bool session_list_loaded_ = false;          // guarded by session_list_lock_
  std::recursive_mutex overall_streaming_list_lock_;
  std::vector<msgOverallStreamingData> overall_streaming_list_;  // guarded by overall_streaming_list_lock_
  bool overall_streaming_list_loaded_ = false;                   // guarded by overall_streaming_list_lock_
  std::recursive_mutex streaming_list_lock_;
  std::vector<msgStreamingData> streaming_list_;  // guarded by streaming_list_lock_
  bool streaming_list_loaded_ = false;            // guarded by streaming_list_lock_
  // The session row the writer inserted last in this run, and its start; writer thread only.
  int64_t last_session_id_ = 0;
  uint32_t last_session_start_ = 0;

  std::mutex stmt_cache_mutex_;
  // Every thread's statement map, so that closing reaches them all. Guarded by stmt_cache_mutex_.
  std::unordered_map<std::thread::id, std::shared_ptr<StmtMap>> stmt_caches_;
};

// The data limits that `db` keeps, for the adapter manager. `db` outlives it.
std::unique_ptr<UsageLimitDatabase> UsageLimitsOf(BrevantoDb* db);

}  // namespace brevanto

#endif  // APP_USAGE_BREVANTO_DB_H_
