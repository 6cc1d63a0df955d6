#include "webrtc/usage_limit_database.h"

#include <json/value.h>

#include <atomic>
#include <utility>

#include "base/timefunc.h"

namespace brevanto {
namespace {

std::atomic<UsageLimitDatabase*> g_installed{nullptr};

int32_t DayKey(int year_since_1900, int month, int day) { return year_since_1900 * 10000 + month * 100 + day; }

std::tm LocalNow() {
  const std::time_t now = static_cast<std::time_t>(TimeUTCSeconds());
  std::tm local = {};
  localtime_r(&now, &local);
  return local;
}

}  // namespace

Json::Value usageLimitData::toJsonValue() const {
  Json::Value value(Json::objectValue);
  value["usage"] = Json::UInt64(usage);
  value["max"] = Json::UInt64(max);
  value["usageDaily"] = Json::UInt64(usageDaily);
  value["maxDaily"] = Json::UInt64(maxDaily);
  value["resetDay"] = resetDay;
  value["ignored"] = ignored;
  value["boostDaily"] = Json::UInt64(boostDaily);
  Json::Value& notified = value["notified"];
  notified["monthly"]["u75"] = notifiedMonthly75;
  notified["monthly"]["u100"] = notifiedMonthly100;
  notified["daily"]["u75"] = notifiedDaily75;
  notified["daily"]["u100"] = notifiedDaily100;
  return value;
}

int32_t UsagePeriodStart(int32_t today, int32_t reset_day) {
  const int year = today / 10000;
  const int month = today / 100 % 100;
  const int day = today % 100;
  const int previous_year = month == 1 ? year - 1 : year;
  const int previous_month = month == 1 ? 12 : month - 1;
  if (reset_day >= 1) {
    if (day >= reset_day) return DayKey(year, month, reset_day);
    return DayKey(previous_year, previous_month, reset_day);
  }
  return DayKey(previous_year, previous_month, day + 1);
}

int32_t UsageDayKey(const std::tm& local) { return DayKey(local.tm_year, local.tm_mon + 1, local.tm_mday); }

int32_t UsageDayKeyNow() { return UsageDayKey(LocalNow()); }

UsageLimitDatabase::Transaction::Transaction(UsageLimitDatabase* database) : database_(database) {
  database_->beginTransaction();
}

UsageLimitDatabase::Transaction::Transaction(Transaction&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)) {}

UsageLimitDatabase::Transaction::~Transaction() { commit(); }

void UsageLimitDatabase::Transaction::commit() {
  if (database_) std::exchange(database_, nullptr)->commitTransaction();
}

UsageLimitDatabase* UsageLimitDatabase::Instance() {
  if (UsageLimitDatabase* installed = g_installed.load()) return installed;
  static InMemoryUsageDatabase process_wide;
  return &process_wide;
}

void UsageLimitDatabase::Install(UsageLimitDatabase* database) { g_installed.store(database); }

std::unique_ptr<usageLimitData> InMemoryUsageDatabase::getUsageLimitFor(const std::string& guid,
                                                                                    int32_t reset_day) {
  const int32_t today_key = UsageDayKeyNow();
  auto record = std::make_unique<usageLimitData>();
  record->day = today_key;

  std::lock_guard<std::mutex> lock(mutex_);
  auto found = adapters_.find(guid);
  if (found == adapters_.end()) {
    adapters_[guid];
    return record;
  }
  const bool stored_reset_day = reset_day == kStoredResetDay;
  if (stored_reset_day) {
    auto cached = cache_.find(guid);
    if (cached != cache_.end() && cached->second.day == today_key) {
      return std::make_unique<usageLimitData>(cached->second.record);
    }
  }

  const Adapter& adapter = found->second;
  record->resetDay = stored_reset_day ? adapter.reset_day : reset_day;
  record->ignored = adapter.ignore_day == today_key;
  record->max = adapter.limit;
  record->maxDaily = adapter.daily_limit;
  const int32_t start = UsagePeriodStart(today_key, record->resetDay);
  for (auto day = adapter.usage.lower_bound(start); day != adapter.usage.end() && day->first <= today_key; ++day) {
    record->usage += day->second;
  }
  if (auto usage = adapter.usage.find(today_key); usage != adapter.usage.end()) record->usageDaily = usage->second;
  if (auto boost = adapter.boosts.find(today_key); boost != adapter.boosts.end() && boost->second > 0) {
    record->boostDaily = static_cast<uint64_t>(boost->second);
  }
  if (stored_reset_day) cache_[guid] = Cached{today_key, *record};
  return record;
}

InMemoryUsageDatabase::Adapter& InMemoryUsageDatabase::Written(const std::string& guid) {
  cache_.erase(guid);
  return adapters_[guid];
}

void InMemoryUsageDatabase::updateLimitFor(const std::string& guid, uint64_t limit, int32_t reset_day) {
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter& adapter = Written(guid);
  adapter.limit = limit;
  adapter.reset_day = reset_day;
  adapter.ignore_day = 0;
}

void InMemoryUsageDatabase::updateDailyLimitFor(const std::string& guid, uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter& adapter = Written(guid);
  adapter.daily_limit = limit;
  adapter.ignore_day = 0;
}

void InMemoryUsageDatabase::addDailyLimitBoostFor(const std::string& guid, int64_t change) {
  const int32_t today = UsageDayKeyNow();
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t& sum = Written(guid).boosts[today];
  if (__builtin_add_overflow(sum, change, &sum)) sum = change < 0 ? INT64_MIN : INT64_MAX;
}

void InMemoryUsageDatabase::ignoreLimitFor(const std::string& guid) {
  const int32_t today = UsageDayKeyNow();
  std::lock_guard<std::mutex> lock(mutex_);
  Written(guid).ignore_day = today;
}

void InMemoryUsageDatabase::updateUsageFor(const std::string& guid, uint64_t bytes) {
  const int32_t today = UsageDayKeyNow();
  std::lock_guard<std::mutex> lock(mutex_);
  Written(guid).usage[today] += bytes;
}

void InMemoryUsageDatabase::resetAdapterUsage(const std::string& guid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (adapters_.count(guid)) Written(guid).usage.clear();
}

void InMemoryUsageDatabase::removeAdapter(const std::string& guid) {
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.erase(guid);
  adapters_.erase(guid);
}

void InMemoryUsageDatabase::updateTypeFor(const std::string& guid, rtc::AdapterType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  adapters_[guid].type = type;
}

void InMemoryUsageDatabase::AddUsageForTesting(const std::string& guid, int32_t day_key, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Written(guid).usage[day_key] += bytes;
}

bool InMemoryUsageDatabase::HasAdapter(const std::string& guid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return adapters_.count(guid) > 0;
}

std::optional<rtc::AdapterType> InMemoryUsageDatabase::TypeFor(const std::string& guid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = adapters_.find(guid);
  if (found == adapters_.end()) return std::nullopt;
  return found->second.type;
}

int InMemoryUsageDatabase::transactions_begun() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return begun_;
}

int InMemoryUsageDatabase::transactions_committed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return committed_;
}

void InMemoryUsageDatabase::beginTransaction() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++begun_;
}

void InMemoryUsageDatabase::commitTransaction() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++committed_;
}

}  // namespace brevanto
