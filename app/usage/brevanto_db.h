#ifndef APP_USAGE_BREVANTO_DB_H_
#define APP_USAGE_BREVANTO_DB_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "rtc_base/pathname.h"
#include "rtc_base/thread.h"

struct sqlite3;

namespace Json {
class Value;
}

namespace brevanto {

class CachedStmt;
struct StmtMap;

// The usage and statistics database, one per process, in the SQLite file "sql.db". Every
// change is a message to its own writer thread "db", run in the order of posting (other
// components post their own work there too); queries run on the caller's thread over a
// second, read-only connection. Without a file it stays usable: writes log their failure
// and queries return their empty result.
class BrevantoDb : public rtc::MessageHandler {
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

  // One network's usage against its data limits, in bytes; a limit of 0 is no limit.
  struct usageLimitData {
    bool ignored = false;
    uint64_t usage = 0;
    uint64_t max = 0;
    uint64_t usageDaily = 0;
    uint64_t maxDaily = 0;
    uint64_t boostDaily = 0;
    // Day of the month the monthly period starts on; 0 is a rolling month.
    int32_t resetDay = 0;
    // The day key (UsageDayKey) the record was computed for.
    int32_t day = 0;
    bool notifiedMonthly75 = false;
    bool notifiedMonthly100 = false;
    bool notifiedDaily75 = false;
    bool notifiedDaily100 = false;

    // {"usage", "max", "usageDaily", "maxDaily", "resetDay", "ignored", "boostDaily",
    //  "notified": {"monthly": {"u75", "u100"}, "daily": {"u75", "u100"}}}
    Json::Value toJsonValue() const;
  };

  // Records of the writer's messages (db_messages.h).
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

  rtc::Thread* thread() { return db_thread_.get(); }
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

  // Adds `bytes` to the stored usage of the network `guid`. The usage tables come with the
  // usage database; until then nothing is stored (the network's usage record in memory is
  // its callers' to update).
  void updateUsageFor(const std::string& guid, uint64_t bytes);

  // Speed-test results, newest first.
  void addSpeedtestResult(const Json::Value& result);
  Json::Value getSpeedtestResultsSince(uint16_t count);
  // Row ids of applications and servers, created on request; -1 when there is none.
  int32_t getAppId(const std::string& path, bool create);
  int32_t getServerId(const Json::Value& server, bool create);

 private:
  BrevantoDb(const rtc::Pathname& persistent_path, const rtc::Pathname& temp_path);

  // Opening, on the constructing thread.
  void dbInit();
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
  void onScheduleRollup();
  void onTransactionStatement(const char* sql, const char* no_statement, const char* failure);
  void onWalCheckpoint();

  rtc::Pathname persistent_path_;
  rtc::Pathname temp_path_;
  std::unique_ptr<rtc::Thread> db_thread_;
  sqlite3* db_ = nullptr;
  sqlite3* read_db_ = nullptr;

  std::mutex stmt_cache_mutex_;
  // Every thread's statement map, so that closing reaches them all. Guarded by stmt_cache_mutex_.
  std::unordered_map<std::thread::id, std::shared_ptr<StmtMap>> stmt_caches_;
};

}  // namespace brevanto

#endif  // APP_USAGE_BREVANTO_DB_H_
