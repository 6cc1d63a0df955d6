// Adapter usage and data limits: the adapter registry, the writes and their writer steps,
// the usage-limit record and the sharing peers' usage summary with their day caches.

#include <json/value.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/usage/brevanto_db.h"
#include "app/usage/db_messages.h"
#include "app/usage/statements.h"
#include "base/jsonutil.h"
#include "base/mathutils.h"
#include "base/message_ids.h"
#include "base/timefunc.h"
#include "networksharing/peer_adapter_guid.h"
#include "rtc_base/logging.h"
#include "webrtc/usage_limit_database.h"

namespace brevanto {
namespace {

const char kSqlSelectAdapterId[] = "select `id` from `interface` where `guid`=?1";
const char kSqlInsertAdapter[] = "insert into `interface` (`guid`) values (?1)";
// Every day of the adapters of type 4 (cellular), summed, becomes a day of the new "cellular" row.
const char kSqlCombineCellular[] =
    "INSERT OR IGNORE INTO `intf_netw_stats` (`interface_id`,`network_id`,`day`,`usage`) SELECT ?1,0, "
    "`intf_netw_stats`.`day`, sum(`intf_netw_stats`.`usage`)  FROM `interface` JOIN `intf_netw_stats` WHERE "
    "`interface`.`type`=4  AND `intf_netw_stats`.`interface_id` = `interface`.`id` GROUP BY `intf_netw_stats`.`day`";
const char kSqlSelectLimits[] =
    "select `usage_limit`,`reset_day`, `ignore_date`, `usage_daily_limit` from `limits` where `interface_id` = ?1";
// The period has no upper bound: every row from day ?2 on counts, so the query relies on later
// dates having larger day keys. Without rows sum() gives NULL, which QuerySum turns into 0.
const char kSqlSelectUsageSumMonthly[] =
    "select sum(`usage`) from `intf_netw_stats` where `interface_id` = ?1 and `day` >= ?2";
const char kSqlSelectUsageSumDaily[] = "select sum(`usage`) from `intf_netw_stats` where `interface_id` = ?1 and `day`= ?2";
// Boosts are separate rows that add up and may be negative: 500 and -200 on one day give 300,
// while 500 and -800 give a negative sum that QuerySum reads as 0.
const char kSqlSelectDailyBoost[] =
    "select sum(`usage_daily_extra`) from `limits_boost` where `interface_id` = ?1 and `network_id`=0 and `day`= ?2";
// A peer uuid comes from other devices: it is matched as an exact prefix, never as a pattern.
const char kSqlSelectPeerUsage[] =
    "select sum(`intf_netw_stats`.`usage`) from `intf_netw_stats` join `interface` where "
    "`intf_netw_stats`.`interface_id` =`interface`.`id` and substr(`interface`.`guid`, 1, length(?1)) = ?1 and "
    "`intf_netw_stats`.`day`>=?2";

const char kSqlSelectUsage[] = "select `usage` from `intf_netw_stats` where `interface_id`=?1 and `day`=?2";
// Makes the day's row without a usage value, so that kSqlUpdateUsage has a row to change. A row
// that is already there is left alone.
const char kSqlInsertOrIgnoreUsage[] =
    "insert or ignore into `intf_netw_stats` (`interface_id`, `network_id`,`day`) values (?1,0,?2)";
// Writes a total, not an increment: onUpdateUsage adds in C++, where the sum can saturate instead
// of overflowing in SQL.
const char kSqlUpdateUsage[] =
    " update `intf_netw_stats` set `day`=?1, `usage`=?2 where `interface_id`=?3 and `network_id`=0 and `day`=?4";
const char kSqlInsertOrIgnoreLimits[] = "insert or ignore into `limits` (`interface_id`, `network_id`) values (?1,0)";
// Setting a limit also clears `ignore_date`, so an "ignore" given earlier the same day ends with
// the new limit. kSqlUpdateDailyLimit does the same.
const char kSqlUpdateLimits[] =
    "update `limits`  set `usage_limit`=?1,`reset_day`=?2,`ignore_date`=0 where `interface_id`=?3 and `network_id`=0";
const char kSqlUpdateDailyLimit[] =
    "update `limits`  set `usage_daily_limit`=?1,`ignore_date`=0 where `interface_id`=?2 and `network_id`=0";
const char kSqlInsertLimitsBoost[] =
    "insert into `limits_boost` (`interface_id`, `network_id`, `day`, `usage_daily_extra`) values (?1,0,?2,?3)";
// Stores a day key, not a flag. getUsageLimitFor compares it with today, so the ignoring lapses
// with the next day and nobody has to reset it.
const char kSqlUpdateIgnoreLimit[] = "update `limits` set `ignore_date`=?1 where `interface_id`=?2 and `network_id`=0";
const char kSqlDeleteAdapterUsage[] = "delete from `intf_netw_stats` where `interface_id`=?1";
const char kSqlDeleteAdapterLimits[] = "delete from `limits` where `interface_id`=?1";
const char kSqlDeleteAdapterLimitsBoost[] = "delete from `limits_boost` where `interface_id`=?1";
const char kSqlDeleteInterface[] = "delete from `interface` where `id`=?1";
const char kSqlUpdateType[] = "update `interface` set `type`=?1 where `id`=?2";
// Finds the usage rows through `interface`, so it has to run before kSqlDeletePeerAdapters removes
// the rows it looks up.
const char kSqlDeletePeerUsage[] =
    "delete from `intf_netw_stats` where `intf_netw_stats`.`interface_id` in (Select `interface`.`id` from "
    "`interface` where substr(`interface`.`guid`, 1, length(?1)) = ?1)";
const char kSqlDeletePeerAdapters[] = "delete from `interface` where substr(`interface`.`guid`, 1, length(?1)) = ?1";

constexpr char kCellularGuid[] = "cellular";
constexpr char kPeerAsHost[] = "peer_as_host";
constexpr char kPeerAsClient[] = "peer_as_client";
// The order matches `starts` in getPeerUsageData, which pairs the two by index. Each period
// includes today, which lets applyPeerUsageDelta add new bytes to all of them.
constexpr const char* kPeerUsagePeriods[] = {"today", "week", "month", "total"};
// 7 * 86400 seconds.
constexpr int64_t kWeekSeconds = 604800;
// 30 * 86400 seconds: a rolling thirty days, not a calendar month or the reset-day period of the
// limits.
constexpr int64_t kMonthSeconds = 2592000;
// The length of a peer uuid; any other text names no peer.
constexpr size_t kPeerUuidLength = 36;

void PostToEngineMain(uint32_t id, std::unique_ptr<rtc::MessageData> data) {
  Brevanto::PostToMainImpl(RTC_FROM_HERE, nullptr, id, std::move(data), 0);
}
// Atomic because the poster can be replaced while another thread is posting to the engine.
std::atomic<BrevantoDb::EnginePoster> g_engine_poster{&PostToEngineMain};

// Checks the length alone, not the characters. The length matters because the SQL matches by
// prefix: an empty text would match every guid, and a shortened one could match the adapters of
// several peers. `what` only names the operation in the log.
bool IsPeerUuid(const std::string& peer_uuid, const char* what) {
  if (peer_uuid.size() == kPeerUuidLength) return true;
  RTC_LOG(LS_WARNING) << what << ": a peer uuid has " << kPeerUuidLength << " characters, got " << peer_uuid.size()
                      << "; nothing done";
  return false;
}

// The sum that a one-number query on `connection` gives for `values`: 0 for NULL, for no row
// and on failure, negative sums read as 0. A sum beyond SQLite's integer range, which SQLite
// reports as an error, is the largest stored value.
template <class... Values>
int64_t QuerySum(BrevantoDb& db, sqlite3* connection, const char* sql, const char* no_statement,
                 const Values&... values) {
  // A null `connection` means the writer's connection, as the error lookup below also assumes. The
  // values bind in order, the first to ?1.
  CachedStmt stmt = db.getCachedStmt(sql, connection);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << no_statement;
    return 0;
  }
  if (!BindValues(stmt.get(), values...)) {
    RTC_LOG(LS_ERROR) << kBindFailed;
    return 0;
  }
  const int result = sqlite3_step(stmt.get());
  if (result == SQLITE_ROW) return std::max<int64_t>(sqlite3_column_int64(stmt.get(), 0), 0);
  // The message has to come from the connection that ran the statement, since SQLite keeps the
  // last error per connection.
  sqlite3* used = connection ? connection : db.db();
  // SQLITE_ERROR is a general code, so the text tells an overflowing sum() from other errors. The
  // overflow becomes 9223372036854775807: a huge usage then still reads as huge and not as 0.
  if (result == SQLITE_ERROR && SqliteMessage(used) == "integer overflow") return std::numeric_limits<int64_t>::max();
  return 0;
}

// The day key of the local date `seconds_ago` seconds before now.
int32_t DayKeyAgo(int64_t seconds_ago) {
  const std::time_t then = static_cast<std::time_t>(TimeUTCSeconds() - seconds_ago);
  std::tm local = {};
  // localtime_r fills the caller's own struct. Plain localtime shares one buffer between threads,
  // and this runs on whichever thread asks for the peer usage.
  localtime_r(&then, &local);
  return UsageDayKey(local);
}

// The data-limit seam of the adapter manager over the database.
class BrevantoDbLimits final : public UsageLimitDatabase {
 public:
  // Only keeps the pointer and must not use it here: BrevantoDb makes this object in its own
  // initializer list, before the database is open. The database has to outlive it.
  explicit BrevantoDbLimits(BrevantoDb* db) : db_(db) {}

  // Reads at once on the calling thread. The other overrides only queue their work on the database
  // thread.
  std::unique_ptr<BrevantoDb::usageLimitData> getUsageLimitFor(const std::string& guid, int32_t reset_day) override {
    return db_->getUsageLimitFor(guid, reset_day);
  }
  void updateLimitFor(const std::string& guid, uint64_t limit, int32_t reset_day) override {
    db_->updateLimitFor(guid, limit, reset_day);
  }
  void updateDailyLimitFor(const std::string& guid, uint64_t limit) override { db_->updateDailyLimitFor(guid, limit); }
  void addDailyLimitBoostFor(const std::string& guid, int64_t change) override {
    db_->addDailyLimitBoostFor(guid, change);
  }
  void ignoreLimitFor(const std::string& guid) override { db_->ignoreLimitFor(guid); }
  void updateUsageFor(const std::string& guid, uint64_t bytes) override { db_->updateUsageFor(guid, bytes); }
  void resetAdapterUsage(const std::string& guid) override { db_->resetAdapterUsage(guid); }
  void removeAdapter(const std::string& guid) override { db_->removeAdapter(guid); }
  void updateTypeFor(const std::string& guid, rtc::AdapterType type) override {
    db_->updateTypeFor(guid, static_cast<uint32_t>(type));
  }

 protected:
  // Begin and commit travel through the same queue as the writes, so writes posted between the two
  // run inside the transaction.
  void beginTransaction() override { db_->thread()->Post(RTC_FROM_HERE, db_, BrevantoDb::MSG_BEGIN_TRANSACTION); }
  void commitTransaction() override { db_->thread()->Post(RTC_FROM_HERE, db_, BrevantoDb::MSG_COMMIT_TRANSACTION); }

 private:
  BrevantoDb* const db_;
};

}  // namespace

std::unique_ptr<UsageLimitDatabase> UsageLimitsOf(BrevantoDb* db) { return std::make_unique<BrevantoDbLimits>(db); }

void BrevantoDb::SetEnginePosterForTesting(EnginePoster poster) {
  // Null puts the normal poster back, so g_engine_poster is never null and postToEngine can call
  // it without a check.
  g_engine_poster.store(poster ? poster : &PostToEngineMain);
}

void BrevantoDb::postToEngine(uint32_t id, std::unique_ptr<rtc::MessageData> data) {
  g_engine_poster.load()(id, std::move(data));
}

// Only queues the write, so a query made right after it from another thread can still return the
// old sum. The same holds for the other posting methods below.
void BrevantoDb::updateUsageFor(const std::string& guid, uint64_t bytes) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_UPDATE_USAGE, new msgUsageUpdateData(guid, bytes));
}

void BrevantoDb::updateLimitFor(const std::string& guid, uint64_t limit, int32_t reset_day) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_SET_LIMIT, new msgUsageLimitData(guid, limit, reset_day));
}

void BrevantoDb::updateDailyLimitFor(const std::string& guid, uint64_t limit) {
  // The reset day 0 is a filler: onSetLimit reads it only for MSG_SET_LIMIT. The boost message
  // below passes one for the same reason.
  db_thread_->Post(RTC_FROM_HERE, this, MSG_SET_DAILY_LIMIT, new msgUsageLimitData(guid, limit, 0));
}

// The signed boost travels in the record's unsigned value and onSetLimit casts it back: -100 is
// carried as 18446744073709551516 and becomes -100 again.
void BrevantoDb::addDailyLimitBoostFor(const std::string& guid, int64_t boost) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_ADD_DAILY_BOOST,
                   new msgUsageLimitData(guid, static_cast<uint64_t>(boost), 0));
}

void BrevantoDb::ignoreLimitFor(const std::string& guid) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_IGNORE_LIMIT, new msgAdapterGuidData(guid));
}

void BrevantoDb::initAdapter(const std::string& guid) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_INIT_ADAPTER, new msgAdapterGuidData(guid));
}

void BrevantoDb::removeAdapter(const std::string& guid) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_REMOVE_ADAPTER, new msgAdapterGuidData(guid));
}

void BrevantoDb::resetAdapterUsage(const std::string& guid) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_RESET_ADAPTER_USAGE, new msgAdapterGuidData(guid));
}

void BrevantoDb::updateTypeFor(const std::string& guid, uint32_t type) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_ADAPTER_TYPE_UPDATE, new msgAdapterGuidData(guid, type));
}

// The uuid is not checked here; onRemovePeerUsage does that on the database thread before it
// deletes anything.
void BrevantoDb::removePeerUsageData(const std::string& peer_uuid) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_REMOVE_PEER_USAGE, new StringMessageData(peer_uuid));
}

// `connection` serves the first lookup alone; the insert and the lookup after it use the writer.
// The result -1 stands for both "no row" and "failed", so callers can't tell them apart. With
// `create`, call it from the writer steps, because it writes.
int32_t BrevantoDb::getAdapterId(const std::string& guid, bool create, sqlite3* connection) {
  // The select of the row, on `on`; a row's id, -1 without one, nullopt on failure.
  const auto select = [&](sqlite3* on, const char* no_statement) -> std::optional<int32_t> {
    CachedStmt stmt = getCachedStmt(kSqlSelectAdapterId, on);
    if (!stmt) {
      RTC_LOG(LS_ERROR) << no_statement;
      return std::nullopt;
    }
    if (!BindValues(stmt.get(), guid)) {
      RTC_LOG(LS_ERROR) << kBindFailed;
      return std::nullopt;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    return sqlite3_column_int32(stmt.get(), 0);
  };

  const std::optional<int32_t> found = select(connection, "failed to make prepared statement for getAdapterId");
  // A failed lookup ends here even with `create`: the row may well exist, and inserting on a mere
  // failure to look could add the adapter again.
  if (!found) return -1;
  if (*found != -1 || !create) return *found;

  if (!RunWrite(*this, kSqlInsertAdapter, "failed to make prepared statement for insert adapter",
                "failed to insert new client row : ", false, guid)) {
    return -1;
  }
  // Reads the id back with a null connection, so on the writer, which sees its own insert at once.
  const std::optional<int32_t> created = select(nullptr, "failed to make prepared statement for select adapter id");
  if (!created) return -1;
  if (*created == -1) {
    RTC_LOG(LS_ERROR) << "still no interface row for " << guid << ", failing" << " : " << SqliteMessage(db_);
    return -1;
  }
  // Reached only when this call made the row, so the engine hears of an adapter when it is created
  // and not on later lookups.
  postToEngine(MSG_NEW_ADAPTER, std::make_unique<NewAdapterMessageData>(guid, false));
  // The fresh "cellular" row takes over the history of the type 4 adapters: 100 and 50 bytes on
  // the same day become one row of 150. The source rows stay. This runs only on creation, and the
  // ids come from the row just made.
  if (guid == kCellularGuid) {
    RunWrite(*this, kSqlCombineCellular, "failed to make prepared statement for combine cellular",
             ("failed to combine old data rows for " + guid + ", failing : ").c_str(), false, *created);
  }
  return *created;
}

// Gives the limits and the usage of the current period for one adapter, from the cache or through
// the read connection. Only queries for the stored reset day use the cache: its key is the guid
// alone, so a record worked out for another reset day would be handed to the wrong caller.
std::unique_ptr<BrevantoDb::usageLimitData> BrevantoDb::getUsageLimitFor(const std::string& guid, int32_t reset_day) {
  const int32_t today = currentDay();
  const bool stored_reset_day = reset_day == UsageLimitDatabase::kStoredResetDay;
  if (stored_reset_day) {
    std::lock_guard<std::recursive_mutex> lock(cache_lock_);
    auto cached = usage_limit_cache_.find(guid);
    // An entry of an earlier day counts as absent, since the daily sums, the ignore state and the
    // period start all depend on today.
    if (cached != usage_limit_cache_.end() && cached->second.day == today) {
      ++usage_limit_cache_hits_;
      return std::make_unique<usageLimitData>(cached->second);
    }
  }
  auto record = std::make_unique<usageLimitData>();
  record->day = today;
  // Returned without being kept, so a query made once the database is open reads the tables.
  if (!db_) return record;

  // Must not create: the read connection can't write, and the insert belongs on the database
  // thread. The message posted below does it there.
  const int32_t id = getAdapterId(guid, false, read_db_);
  if (id == -1) {
    // The writer makes the row; until then the adapter has used nothing.
    db_thread_->Post(RTC_FROM_HERE, this, MSG_INIT_ADAPTER, new StringMessageData(guid));
    return record;
  }

  // Stays false when the row is missing or the query fails; the record then keeps its default
  // limits, while the usage is still summed.
  bool has_limits = false;
  {
    CachedStmt stmt = getCachedStmt(kSqlSelectLimits, read_db_);
    if (!stmt) {
      RTC_LOG(LS_ERROR) << "failed to get cached statement for SQL_SELECT_LIMITS";
    } else if (!BindValues(stmt.get(), id)) {
      RTC_LOG(LS_ERROR) << kBindFailed;
    } else if (sqlite3_step(stmt.get()) == SQLITE_ROW) {
      has_limits = true;
      record->max = sqlite3_column_uint64(stmt.get(), 0);
      // A reset day given by the caller takes precedence over the stored one, for this answer
      // only; nothing is written.
      record->resetDay = stored_reset_day ? sqlite3_column_int32(stmt.get(), 1) : reset_day;
      // True only on the day the limit was ignored. Both sides are compared as 64-bit numbers, so
      // a stored 4294967295 can't turn into -1.
      record->ignored = static_cast<int64_t>(sqlite3_column_uint32(stmt.get(), 2)) == today;
      record->maxDaily = sqlite3_column_uint64(stmt.get(), 3);
    }
  }
  const int32_t start = UsagePeriodStart(today, has_limits ? record->resetDay : 0);
  // QuerySum never returns a negative number, so the casts to unsigned here and below keep the
  // value.
  record->usage = static_cast<uint64_t>(QuerySum(*this, read_db_, kSqlSelectUsageSumMonthly,
                                                 "failed to get cached statement for SQL_SELECT_USAGE_SUM_MONTHLY", id,
                                                 start));
  record->usageDaily = static_cast<uint64_t>(QuerySum(
      *this, read_db_, kSqlSelectUsageSumDaily, "failed to get cached statement for SQL_SELECT_USAGE_SUM_DAILY", id, today));
  record->boostDaily = static_cast<uint64_t>(QuerySum(*this, read_db_, kSqlSelectDailyBoost,
                                                      "failed to get cached statement for SQL_SELECT_DAILY_BOOST", id,
                                                      today));
  if (stored_reset_day) {
    // The lock is taken again only now, so that the queries above don't block other users of the
    // caches. Misses count just the answers that are stored: a missing adapter row or a caller's
    // own reset day adds none.
    std::lock_guard<std::recursive_mutex> lock(cache_lock_);
    usage_limit_cache_[guid] = *record;
    ++usage_limit_cache_misses_;
  }
  return record;
}

// Sums what the adapters of one peer used, as an object with one member "peer_as_host" that holds
// a number for each period. The answer is kept for the day; applyPeerUsageDelta keeps it current
// as usage is written, and other adapter writes drop it.
Json::Value BrevantoDb::getPeerUsageData(const std::string& peer_uuid) {
  const int32_t today = currentDay();
  {
    std::lock_guard<std::recursive_mutex> lock(cache_lock_);
    auto cached = peer_usage_cache_.find(peer_uuid);
    if (cached != peer_usage_cache_.end() && cached->second.day == today) {
      ++peer_usage_cache_hits_;
      return cached->second.usage;
    }
  }
  Json::Value result(Json::objectValue);
  Json::Value& host = result[kPeerAsHost] = Json::Value(Json::objectValue);
  // All periods start as 0, so a rejected uuid gets an answer of the same shape. That answer is
  // neither cached nor counted as a miss.
  for (const char* period : kPeerUsagePeriods) host[period] = Json::UInt64(0);
  if (!IsPeerUuid(peer_uuid, "peer usage")) return result;

  // The host-role guid built from the uuid is bound as a prefix, so the sums cover every adapter
  // whose guid begins with it.
  const std::string prefix = networksharing::getPeerAsHostAdapterGuid(peer_uuid, "");
  // First days of the periods, in the order of kPeerUsagePeriods. The 0 for "total" lets the
  // query's `day` >= ?2 take in the whole history.
  const int32_t starts[] = {today, DayKeyAgo(kWeekSeconds), DayKeyAgo(kMonthSeconds), 0};
  for (size_t i = 0; i < std::size(starts); ++i) {
    host[kPeerUsagePeriods[i]] = Json::UInt64(static_cast<uint64_t>(QuerySum(
        *this, read_db_, kSqlSelectPeerUsage, "could not prepare usage table query for getPeerUsageData", prefix,
        starts[i])));
  }
  std::lock_guard<std::recursive_mutex> lock(cache_lock_);
  // Dated with the day read at the start: if midnight passes during the queries, the entry is
  // already old and the next call sums again.
  peer_usage_cache_[peer_uuid] = peerUsageEntry{result, today};
  ++peer_usage_cache_misses_;
  return result;
}

uint64_t BrevantoDb::usageLimitCacheHits() {
  // The counters change under this lock, so they are read under it too.
  std::lock_guard<std::recursive_mutex> lock(cache_lock_);
  return usage_limit_cache_hits_;
}

uint64_t BrevantoDb::usageLimitCacheMisses() {
  std::lock_guard<std::recursive_mutex> lock(cache_lock_);
  return usage_limit_cache_misses_;
}

uint64_t BrevantoDb::peerUsageCacheHits() {
  std::lock_guard<std::recursive_mutex> lock(cache_lock_);
  return peer_usage_cache_hits_;
}

uint64_t BrevantoDb::peerUsageCacheMisses() {
  std::lock_guard<std::recursive_mutex> lock(cache_lock_);
  return peer_usage_cache_misses_;
}

// Called after the rows are written. Dropped before the write, an entry could be rebuilt from the
// old rows and stay wrong for the rest of the day. An adapter that belongs to a peer also costs
// that peer its summary.
void BrevantoDb::invalidateForAdapterWrite(const std::string& guid) {
  if (guid.empty()) return;
  std::lock_guard<std::recursive_mutex> lock(cache_lock_);
  usage_limit_cache_.erase(guid);
  const std::string peer = networksharing::extractPeerUuid(guid);
  if (!peer.empty()) peer_usage_cache_.erase(peer);
}

// Adds the written bytes to the peer's cached summary instead of dropping it, which spares four
// sums over the usage table after each usage write. The adapter's own limit record is simply
// dropped. An entry that can't be adjusted with certainty is erased, and the next query rebuilds
// it.
void BrevantoDb::applyPeerUsageDelta(const std::string& guid, uint64_t bytes, int32_t day) {
  if (guid.empty()) return;
  std::lock_guard<std::recursive_mutex> lock(cache_lock_);
  usage_limit_cache_.erase(guid);
  const std::string peer = networksharing::extractPeerUuid(guid);
  auto entry = peer.empty() ? peer_usage_cache_.end() : peer_usage_cache_.find(peer);
  // Nothing cached, nothing to adjust: the next getPeerUsageData reads the new row from the table.
  if (entry == peer_usage_cache_.end()) return;
  std::string first_part;
  const char* role = nullptr;
  // A host guid counts only if its first part is this very peer; with another first part the role
  // stays unset and the entry is dropped below.
  if (networksharing::isPeerAsHostAdapterGuid(guid, &first_part) && first_part == peer) {
    role = kPeerAsHost;
  } else if (networksharing::isPeerAsClientAdapterGuid(guid)) {
    role = kPeerAsClient;
  }
  Json::Value& usage = entry->second.usage;
  // `role` is tested first because the later tests use it as a key. getPeerUsageData fills in only
  // "peer_as_host", so for its entries a write in the client role ends here and erases the
  // summary.
  if (!role || entry->second.day != day || !usage.isObject() || !usage.isMember(role) || !usage[role].isObject()) {
    peer_usage_cache_.erase(entry);
    return;
  }
  Json::Value& counts = usage[role];
  for (const char* period : kPeerUsagePeriods) {
    // A count that is absent or no unsigned number starts from 0. The addition saturates, so a
    // full counter stays at its maximum and does not wrap to a small one.
    const uint64_t before = counts[period].isUInt64() ? counts[period].asUInt64() : 0;
    counts[period] = Json::UInt64(SaturatingAdd(before, bytes));
  }
}

// A removed peer may have many adapters, so the limit records are searched for its uuid instead of
// being erased by guid.
void BrevantoDb::invalidateForPeerRemoval(const std::string& peer_uuid) {
  if (peer_uuid.empty()) return;
  std::lock_guard<std::recursive_mutex> lock(cache_lock_);
  peer_usage_cache_.erase(peer_uuid);
  for (auto entry = usage_limit_cache_.begin(); entry != usage_limit_cache_.end();) {
    if (networksharing::extractPeerUuid(entry->first) == peer_uuid) {
      // erase() returns the entry after the erased one. The loop therefore advances in only one of
      // the two branches; stepping on from an erased iterator would be undefined.
      entry = usage_limit_cache_.erase(entry);
    } else {
      ++entry;
    }
  }
}

// Adds bytes to today's row in three steps: read the old value, make sure there is a row, write
// the new total. Read and write don't interleave with another update, because the updates are
// queued on the one database thread.
void BrevantoDb::onUpdateUsage(const msgUsageUpdateData& record) {
  const std::string& guid = record.guid;
  const int32_t id = getAdapterId(guid, true);
  if (id == -1) {
    invalidateForAdapterWrite(guid);
    return;
  }
  // Read once, so that the select, the insert, the update and the cache all mean the same day even
  // if midnight passes in between.
  const int32_t today = currentDay();
  // Stays 0 when the day has no row yet. The block below ends the use of the select before the
  // writes start.
  uint64_t current = 0;
  {
    CachedStmt stmt = getCachedStmt(kSqlSelectUsage);
    if (!stmt) {
      RTC_LOG(LS_ERROR) << "could not get cached statement for SQL_SELECT_USAGE";
    } else if (!BindValues(stmt.get(), id, today)) {
      RTC_LOG(LS_ERROR) << kBindFailed;
    } else if (sqlite3_step(stmt.get()) == SQLITE_ROW) {
      current = sqlite3_column_uint64(stmt.get(), 0);
    }
  }
  RunWrite(*this, kSqlInsertOrIgnoreUsage, "could not get cached statement for SQL_INSERT_OR_IGNORE_INTF_NETW",
           "failed to insert usage value row : ", true, id, today);
  // With 700 stored, 300 more bytes write 1000. The total is also capped at 9223372036854775807,
  // since SQLite's integers are signed and a larger value would be stored as negative.
  RunWrite(*this, kSqlUpdateUsage, "could not get cached statement for SQL_UPDATE_INTF_NETW_STATS",
           "failed to update usage value row : ", true, today, SaturatedInt64(SaturatingAdd(current, record.bytes)),
           id, today);
  applyPeerUsageDelta(guid, record.bytes, today);
}

// Serves three messages, told apart by `message_id`: a boost, the period limit and, as the
// remaining case, the daily limit. The caches are dropped and the copy is scheduled even if no
// adapter id was found.
void BrevantoDb::onSetLimit(uint32_t message_id, const msgUsageLimitData& record) {
  const std::string& guid = record.guid;
  const int32_t id = getAdapterId(guid, true);
  if (id >= 0) {
    if (message_id == MSG_ADD_DAILY_BOOST) {
      const int64_t boost = static_cast<int64_t>(record.value);
      RTC_LOG(LS_INFO) << "adding daily boost of " << boost << " in db for " << LogSafePrefix(guid);
      // A boost is a new row for today and no update, so several on one day add up and none
      // carries over to tomorrow.
      RunWrite(*this, kSqlInsertLimitsBoost, "could not get cached statement for SQL_INSERT_LIMITS_BOOST",
               "failed to prepare limit row : ", true, id, currentDay(), boost);
    } else {
      if (message_id == MSG_SET_LIMIT) {
        RTC_LOG(LS_INFO) << "setting limit to " << record.value << " on " << record.reset_day << " in db for "
                         << LogSafePrefix(guid);
      } else {
        RTC_LOG(LS_INFO) << "setting daily limit to " << record.value << " in db for " << LogSafePrefix(guid);
      }
      // Makes the row only if there is none. The update after it changes its own columns, so
      // setting a daily limit keeps the period limit and the reset day.
      RunWrite(*this, kSqlInsertOrIgnoreLimits, "could not get cached statement for SQL_INSERT_OR_IGNORE_LIMITS",
               "failed to prepare limit row : ", true, id);
      // Both limits saturate: a limit stored negative would read back as no limit at all.
      if (message_id == MSG_SET_LIMIT) {
        RunWrite(*this, kSqlUpdateLimits, "could not get cached statement for SQL_UPDATE_LIMITS",
                 "failed to insert limit row : ", false, SaturatedInt64(record.value), record.reset_day, id);
      } else {
        RunWrite(*this, kSqlUpdateDailyLimit, "could not get cached statement for SQL_UPDATE_DAILY_LIMIT",
                 "failed to insert limit row : ", false, SaturatedInt64(record.value), id);
      }
    }
  }
  invalidateForAdapterWrite(guid);
  postDebouncedCopy();
}

void BrevantoDb::onIgnoreLimit(const std::string& guid) {
  const int32_t id = getAdapterId(guid, true);
  if (id >= 0) {
    RTC_LOG(LS_INFO) << "setting ignore date in db for " << LogSafePrefix(guid);
    // An adapter may have no limits row yet, and the update alone would then change nothing.
    RunWrite(*this, kSqlInsertOrIgnoreLimits, "could not get cached statement for SQL_INSERT_OR_IGNORE_LIMITS",
             "failed to prepare ignore limit row: ", true, id);
    RunWrite(*this, kSqlUpdateIgnoreLimit, "could not get cached statement for SQL_UPDATE_IGNORE_LIMIT",
             "failed to insert ignore date row : ", false, currentDay(), id);
  }
  invalidateForAdapterWrite(guid);
  postDebouncedCopy();
}

// Takes two kinds of record: initAdapter posts a msgAdapterGuidData, getUsageLimitFor a
// StringMessageData. A message with neither is ignored.
void BrevantoDb::onInitAdapter(rtc::Message* msg) {
  std::string guid;
  if (auto* record = MessageRecord<msgAdapterGuidData>(msg)) {
    guid = record->guid;
  } else if (auto* text = MessageRecord<StringMessageData>(msg)) {
    guid = text->data;
  } else {
    return;
  }
  getAdapterId(guid, true);
  invalidateForAdapterWrite(guid);
}

void BrevantoDb::onRemoveAdapter(const std::string& guid) {
  // Does not create: a row made only to be deleted would also announce a new adapter to the
  // engine.
  const int32_t id = getAdapterId(guid, false);
  if (id >= 0) {
    struct Step {
      const char* table;
      const char* sql;
      const char* no_statement;
    };
    // The `interface` row goes last. The other tables know only its id, so if the removal stops
    // half-way, the guid still leads to the rows left over and a second removal can finish.
    static constexpr Step kSteps[] = {
        {"intf_netw_stats", kSqlDeleteAdapterUsage, "could not get cached statement for SQL_DELETE_ADAPTER_USAGE"},
        {"limits", kSqlDeleteAdapterLimits, "could not get cached statement for SQL_DELETE_ADAPTER_LIMITS"},
        {"limits_boost", kSqlDeleteAdapterLimitsBoost,
         "could not get cached statement for SQL_DELETE_ADAPTER_LIMITS_BOOST"},
        {"interface", kSqlDeleteInterface, "could not get cached statement for SQL_DELETE_INTERFACE"},
    };
    for (const Step& step : kSteps) {
      RTC_LOG(LS_INFO) << "removing from " << step.table << " for " << LogSafePrefix(guid);
      RunWrite(*this, step.sql, step.no_statement, "failed to prepare remove network row: ", true, id);
    }
  }
  invalidateForAdapterWrite(guid);
  postDebouncedCopy();
}

// Deletes the usage of every day, not just of the current period. The adapter, its limits and its
// boosts stay.
void BrevantoDb::onResetAdapterUsage(const std::string& guid) {
  const int32_t id = getAdapterId(guid, false);
  if (id >= 0) {
    RTC_LOG(LS_INFO) << "resetting usage in intf_netw_stats for " << LogSafePrefix(guid);
    RunWrite(*this, kSqlDeleteAdapterUsage, "could not get cached statement for SQL_DELETE_ADAPTER_USAGE",
             "failed to prepare reset usage row: ", true, id);
  }
  invalidateForAdapterWrite(guid);
  postDebouncedCopy();
}

void BrevantoDb::onAdapterTypeUpdate(const msgAdapterGuidData& record) {
  const int32_t id = getAdapterId(record.guid, true);
  if (id < 0) return;
  // The queries behind the two caches don't read `type`, so no cache entry is dropped. The type
  // does matter to kSqlCombineCellular, which picks the adapters of type 4 when the "cellular" row
  // is made.
  RunWrite(*this, kSqlUpdateType, "could not prepare update type row query for MSG_ADAPTER_TYPE_UPDATE",
           "failed to update type row : ", false, record.value, id);
}

void BrevantoDb::onRemovePeerUsage(const std::string& peer_uuid) {
  if (!IsPeerUuid(peer_uuid, "removing peer usage")) return;
  // The adapters of a peer are the ones whose guid begins with its uuid.
  RunWrite(*this, kSqlDeletePeerUsage, "could not prepare delete peer usage row query for MSG_REMOVE_PEER_USAGE",
           "failed to delete peer usage row : ", false, peer_uuid);
  // Second, because the delete above finds the usage rows through these.
  RunWrite(*this, kSqlDeletePeerAdapters, "could not prepare delete peer adapter row query for MSG_REMOVE_PEER_USAGE",
           "failed to delete peer  row : ", false, peer_uuid);
  invalidateForPeerRemoval(peer_uuid);
  postDebouncedCopy();
}

}  // namespace brevanto
