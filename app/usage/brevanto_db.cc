/*
 * Opens, creates, upgrades and closes the SQLite usage database and holds its single live
 * instance, which other code reaches through the lookups set in the constructor. Init picks the
 * file and replaces the instance; the constructor opens the file and only then starts the thread
 * whose queue carries the writes. A writer connection comes first, then the tables, then a
 * read-only connection for queries. With a temporary path the database works on a copy there,
 * which is copied back at the end. Transaction brackets queued writes with messages on that same
 * queue.
 */
#include "app/usage/brevanto_db.h"

#include <sqlite3.h>

#include <cstdio>
#include <utility>

#include "app/usage/schema.h"
#include "app/usage/statements.h"
#include "base/process_paths.h"
#include "rtc_base/logging.h"
#include "rtc_base/unix_filesystem.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/usage_limit_database.h"

namespace brevanto {
namespace {

constexpr char kFileName[] = "sql.db";
constexpr char kDamagedSuffix[] = ".damaged";
// FULLMUTEX makes SQLite serialize the calls on a connection, which may come from more than one
// thread.
constexpr int kWriterOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
// No CREATE here: the reader needs the file that the writer has already opened and set up.
constexpr int kReaderOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
constexpr char kUpgradeFailed[] = "could not upgrade brevanto database";

rtc::UnixFilesystem* Files() { return rtc::Filesystem::GetFilesystem(); }

// SQLite's verdict that the file is not a database, or a damaged one. Other failures
// (locked by another process, no permission, I/O errors, a full disk) say nothing about the
// data in the file.
bool IsDamaged(int result) {
  // Extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 255 is 11, SQLITE_CORRUPT.
  const int primary = result & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Keeps a damaged file, with its log, for a later look instead of deleting it; its stale
// "-shm" goes, since a new database takes its name.
void MoveDamagedAside(const rtc::Pathname& path) {
  const std::string file = path.pathname();
  const std::string damaged = file + kDamagedSuffix;
  RTC_LOG(LS_WARNING) << "database is damaged, moving it to " << damaged << " and reiniting";
  Files()->MoveFile(path, rtc::Pathname(damaged));
  // The log must not stay behind: SQLite would look at it as the log of the new file with the same
  // name.
  Files()->MoveFile(rtc::Pathname(file + "-wal"), rtc::Pathname(damaged + "-wal"));
  const rtc::Pathname shm(file + "-shm");
  if (Files()->IsFile(shm)) Files()->DeleteFile(shm);
}

// Moves "sql.db", with its log, from where older programs kept it to `private_path`.
void MoveFromPublicFolder(const rtc::Pathname& private_path) {
  const std::string public_folder = getPersistentDataPath();
  if (public_folder.empty()) return;
  const rtc::Pathname public_path(public_folder, kFileName);
  if (public_path.pathname() == private_path.pathname() || !Files()->IsFile(public_path)) return;
  RTC_LOG(LS_INFO) << "moving database from public to private path";
  // The main file moves last. Its presence in the public folder is what starts the move, so a move
  // that is cut short is tried again at the next start.
  for (const char* suffix : {"-wal", "-shm"}) {
    Files()->MoveFile(rtc::Pathname(public_path.pathname() + suffix), rtc::Pathname(private_path.pathname() + suffix));
  }
  Files()->MoveFile(public_path, private_path);
}

// The three lookups return null while there is no instance, so their users have to expect that.
PeerUsageStore* OpenPeerUsageStore() { return BrevantoDb::_instance.load(); }
SessionHistoryStore* OpenSessionHistoryStore() { return BrevantoDb::_instance.load(); }
StreamingHistoryStore* OpenStreamingHistoryStore() { return BrevantoDb::_instance.load(); }

// Connections' usage goes to the open database.
void WriteConnectionUsage(const std::string& guid, uint64_t bytes) {
  // Loaded once, so the test and the call see the same pointer. Without a database the bytes are
  // dropped.
  if (BrevantoDb* db = BrevantoDb::_instance.load()) db->updateUsageFor(guid, bytes);
}

}  // namespace

std::atomic<BrevantoDb*> BrevantoDb::_instance{nullptr};
bool BrevantoDb::enable_stmt_caching_ = true;

void BrevantoDb::Init(const rtc::Pathname& persistent_path, const rtc::Pathname& temp_path) {
  // The pointer is cleared before the old database is destroyed, so lookups find none meanwhile.
  // The destructor finishes its close and copy before the new instance opens what may be the same
  // file.
  delete _instance.exchange(nullptr);
  rtc::Pathname persistent = persistent_path;
  rtc::Pathname temp = temp_path;
  if (persistent.filename().empty()) {
    // The temporary-data folder here is the log folder, no place for user data: the
    // database works on its file directly.
    temp = rtc::Pathname();
    // If this folder is unknown too, the path keeps no file name; dbInit then logs that and leaves
    // the database closed.
    const std::string private_folder = getPrivateDataPath();
    if (!private_folder.empty()) {
      persistent = rtc::Pathname(private_folder, kFileName);
      MoveFromPublicFolder(persistent);
    }
  }
  // Published only when the constructor is done, so the lookups it registers give null until the
  // tables are ready.
  _instance.store(new BrevantoDb(persistent, temp));
}

void BrevantoDb::Deinit() { delete _instance.exchange(nullptr); }

BrevantoDb::BrevantoDb(const rtc::Pathname& persistent_path, const rtc::Pathname& temp_path)
    : persistent_path_(persistent_path),
      temp_path_(temp_path),
      db_thread_(rtc::Thread::Create()),
      usage_limits_(UsageLimitsOf(this)) {
  BrevantoConnection::SetDatabaseUsageWriter(&WriteConnectionUsage);
  PeerUsageStore::SetLookup(&OpenPeerUsageStore);
  SessionHistoryStore::SetLookup(&OpenSessionHistoryStore);
  StreamingHistoryStore::SetLookup(&OpenStreamingHistoryStore);
  // Runs on the constructing thread, before the database thread starts, so no queued message can
  // meet a half-opened database.
  dbInit();
  db_thread_->SetName("db", this);
  db_thread_->Start();
  db_thread_->Post(RTC_FROM_HERE, this, MSG_START_TIMERS);
}

BrevantoDb::~BrevantoDb() {
  // The thread runs what is queued, the close last, and drops the timers.
  db_thread_->Post(RTC_FROM_HERE, this, MSG_CLOSE_DATABASE);
  db_thread_->Stop();
  // Comes after Stop(), when the close has run and nothing writes to the file any more.
  copyTempToPersistent();
}

void BrevantoDb::dbInit() {
  bool opened = false;
  const rtc::Pathname& file = temp_path_.filename().empty() ? persistent_path_ : temp_path_;
  if (!temp_path_.filename().empty()) {
    // Only a missing temporary file is filled from the persistent one; an existing one is opened
    // as it is and not overwritten.
    if (!Files()->IsFile(temp_path_) && Files()->IsFile(persistent_path_)) {
      RTC_LOG(LS_INFO) << "copying persistent database to temp location";
      if (!copyDatabase(persistent_path_, temp_path_)) {
        RTC_LOG(LS_ERROR) << "could not copy database from " << persistent_path_.pathname() << " to "
                          << temp_path_.pathname();
      }
    }
    opened = openDbFile(temp_path_, true);
  } else if (!persistent_path_.filename().empty()) {
    opened = openDbFile(persistent_path_, true);
  } else {
    RTC_LOG(LS_ERROR) << "no private-data folder for the database";
  }
  if (!opened) {
    // Sets a missing folder apart from other failures, because it is the one that
    // openOnceFolderExists tries again.
    folder_missing_ = !file.filename().empty() && !Files()->IsFolder(rtc::Pathname(file.folder()));
    RTC_LOG(LS_ERROR) << "could not open database file"
                      << (folder_missing_ ? ", its folder " + file.folder() + " is missing" : std::string());
    return;
  }
  folder_missing_ = false;
  // The order matters: the tables must exist before the read-only connection opens, since that one
  // can't create them.
  setupDbTables();
  applyWriterPragmas();
  openReadDb();
}

void BrevantoDb::openOnceFolderExists() {
  if (db_ || !folder_missing_) return;
  const rtc::Pathname& file = temp_path_.filename().empty() ? persistent_path_ : temp_path_;
  if (!Files()->IsFolder(rtc::Pathname(file.folder()))) return;
  RTC_LOG(LS_INFO) << "the database's folder " << file.folder() << " is there now, opening the database";
  dbInit();
  // dbInit has set folder_missing_ anew, so a later call knows whether another try makes sense.
  if (!db_) return;
  // Queries answered without a database may have been kept.
  std::lock_guard<std::recursive_mutex> lock(cache_lock_);
  usage_limit_cache_.clear();
  peer_usage_cache_.clear();
}

// Opening alone proves little, since SQLite reads the file only when a statement needs it.
// Creating the version table forces that read, and `db_` is set only once it has worked. A damaged
// file is moved aside and the open repeated once; `retry` is false then, which ends the recursion.
bool BrevantoDb::openDbFile(const rtc::Pathname& path, bool retry) {
  db_ = nullptr;
  sqlite3* db = nullptr;
  int result = sqlite3_open_v2(path.pathname().c_str(), &db, kWriterOpenFlags, nullptr);
  if (result != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "cant initialize database because it is not available : "
                      << (db ? sqlite3_errmsg(db) : sqlite3_errstr(result));
  } else {
    sqlite3_stmt* stmt = nullptr;
    result = sqlite3_prepare_v2(db, kSqlCreateVersionTable, -1, &stmt, nullptr);
    if (result != SQLITE_OK) {
      RTC_LOG(LS_ERROR) << "could not prepare dbversion table init (" << sqlite3_errmsg(db)
                        << ") for : " << kSqlCreateVersionTable;
    } else {
      result = sqlite3_step(stmt);
      if (result == SQLITE_DONE) {
        sqlite3_finalize(stmt);
        db_ = db;
        return true;
      }
      RTC_LOG(LS_ERROR) << "could not step dbversion table init (" << sqlite3_errmsg(db)
                        << ") : " << kSqlCreateVersionTable;
    }
    // Has to precede sqlite3_close, which refuses to close a connection with an open statement. A
    // null statement is fine.
    sqlite3_finalize(stmt);
    // Closing would otherwise fold the file's log into it and delete the log: a file that
    // is not used is left as it was.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  // SQLite usually returns a handle even when opening fails, and that handle needs closing as
  // well.
  sqlite3_close(db);
  if (!retry || !IsDamaged(result)) return false;
  MoveDamagedAside(path);
  return openDbFile(path, false);
}

void BrevantoDb::setupDbTables() {
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db_, kSqlSelectVersion, -1, &query, nullptr) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "could not prepare dbversion table query (" << sqlite3_errmsg(db_)
                      << ") for : " << kSqlSelectVersion;
    sqlite3_finalize(query);
    return;
  }
  const bool has_row = sqlite3_step(query) == SQLITE_ROW;
  // Versions below 1 were never written by this program: they count as none.
  const int version = has_row ? sqlite3_column_int32(query, 0) : 0;
  sqlite3_finalize(query);
  if (has_row) RTC_LOG(LS_INFO) << "current db version is " << version;

  if (version == kDbVersion) {
    writeVersion();
    return;
  }
  // No version row, a version below 1, one above kDbVersion and a failed upgrade all go on to the
  // fresh database below.
  if (version >= 1 && version < kDbVersion && upgradeFrom(version)) return;
  RTC_LOG(LS_INFO) << "initializing database";
  if (!execWriter(kSqlFreshDatabase, "could not prepate create clean tables")) return;
  RTC_LOG(LS_INFO) << "initialized db tables";
  writeVersion();
}

bool BrevantoDb::upgradeFrom(int version) {
  // SQLite changes the journal mode only outside a transaction; the mode does not depend on
  // the tables, so it changes before the other steps.
  if (version <= kJournalModeStepVersion && !execWriter(upgradeCommands[kJournalModeStepVersion - 1], kUpgradeFailed)) {
    return false;
  }
  // The steps and the new version are kept together or not at all: a database that the
  // process leaves mid-way keeps its old version and data and is upgraded again.
  if (!execWriter("BEGIN TRANSACTION", kUpgradeFailed)) return false;
  bool ok = true;
  // Entry from - 1 leads from version `from` to the next: a database at version 3 starts with
  // upgradeCommands[2]. The journal-mode entry is skipped because it has already run outside the
  // transaction.
  for (int from = version; ok && from < kDbVersion; ++from) {
    RTC_LOG(LS_INFO) << "upgrading brevanto db from version " << from << " to version " << from + 1;
    if (from != kJournalModeStepVersion) ok = execWriter(upgradeCommands[from - 1], kUpgradeFailed);
  }
  ok = ok && writeVersion() && execWriter("COMMIT", kUpgradeFailed);
  // Also covers a failed COMMIT, which can leave the transaction open. The result is ignored,
  // since SQLite may have rolled back by itself already.
  if (!ok) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return ok;
}

bool BrevantoDb::writeVersion() {
  char sql[128];
  std::snprintf(sql, sizeof(sql), kSqlSetVersionFormat, kDbVersion);
  sqlite3_stmt* stmt = nullptr;
  const bool ok =
      sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_DONE;
  if (ok) {
    RTC_LOG(LS_INFO) << "set version to " << kDbVersion;
  } else {
    RTC_LOG(LS_ERROR) << "could not set version data (" << sqlite3_errmsg(db_) << ") : " << sql;
  }
  sqlite3_finalize(stmt);
  return ok;
}

// `synchronous` belongs to the connection and is not stored in the file, so it is set at each
// opening. A failure is only logged: the database works without it, with more syncing.
void BrevantoDb::applyWriterPragmas() {
  char* error = nullptr;
  if (sqlite3_exec(db_, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, &error) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "PRAGMA synchronous=NORMAL failed: " << (error ? error : "");
  }
  sqlite3_free(error);
}

void BrevantoDb::openReadDb() {
  if (!db_) return;
  const rtc::Pathname& path = temp_path_.filename().empty() ? persistent_path_ : temp_path_;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.pathname().c_str(), &db, kReaderOpenFlags, nullptr) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "could not open read-only database connection: " << (db ? sqlite3_errmsg(db) : "alloc failed");
    sqlite3_close(db);
    return;
  }
  // Set only on success. QuerySum takes a null connection as the writer's.
  read_db_ = db;
  char* error = nullptr;
  if (sqlite3_exec(read_db_, "PRAGMA query_only=1;", nullptr, nullptr, &error) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "PRAGMA query_only=1 failed: " << (error ? error : "");
  }
  sqlite3_free(error);
}

// Runs all statements in `sql` one after the other and stops at the first that fails; without a
// surrounding transaction the earlier ones stay in effect.
bool BrevantoDb::execWriter(const std::string& sql, const char* failure) {
  char* error = nullptr;
  const bool ok = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  if (!ok) RTC_LOG(LS_ERROR) << failure << " (" << (error ? error : "") << ") : " << sql;
  sqlite3_free(error);
  return ok;
}

bool BrevantoDb::walCheckpoint(bool truncate) {
  if (!db_) return false;
  RTC_LOG(LS_INFO) << "running WAL checkpoint (" << (truncate ? "truncate" : "passive") << ")";
  int log_frames = -1;
  const int mode = truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE;
  if (sqlite3_wal_checkpoint_v2(db_, "main", mode, &log_frames, nullptr) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << "WAL checkpoint failed: " << sqlite3_errmsg(db_);
    return false;
  }
  // True only if no frames are left in the log. A successful truncate reports 0, while a passive
  // run with 12 frames in the log gives false even if all were copied. Outside WAL mode SQLite
  // reports -1, which counts as empty.
  return log_frames <= 0;
}

int32_t BrevantoDb::currentDay() const { return UsageDayKeyNow(); }

// Returns before the transaction has begun. It covers the writes posted to the same thread from
// here until the end message, including those that other code posts meanwhile.
BrevantoDb::Transaction::Transaction(rtc::MessageHandler* handler, rtc::Thread* thread)
    : handler_(handler), thread_(thread) {
  if (thread_) thread_->Post(RTC_FROM_HERE, handler_, MSG_BEGIN_TRANSACTION);
}

// The source is marked as ended, so its destructor posts nothing and the transaction is closed
// once, by the new owner.
BrevantoDb::Transaction::Transaction(Transaction&& other) noexcept
    : handler_(other.handler_), thread_(other.thread_), ended_(std::exchange(other.ended_, true)) {}

// Leaving the scope commits, also on an early return; to give the writes up, call rollback()
// first.
BrevantoDb::Transaction::~Transaction() { commit(); }

void BrevantoDb::Transaction::commit() { end(MSG_COMMIT_TRANSACTION); }

void BrevantoDb::Transaction::rollback() { end(MSG_ROLLBACK_TRANSACTION); }

void BrevantoDb::Transaction::end(uint32_t message_id) {
  // The first ending wins: after rollback(), the commit from the destructor does nothing.
  if (ended_) return;
  ended_ = true;
  if (thread_) thread_->Post(RTC_FROM_HERE, handler_, message_id);
}

}  // namespace brevanto
