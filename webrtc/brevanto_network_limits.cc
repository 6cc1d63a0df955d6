// Data limits: the usage record of each network guid, the over-limit tests, the user's
// limit changes and the refresh of the records when the day changes.

#include "webrtc/brevanto_network_limits.h"

#include <limits>
#include <vector>

#include "base/jsonutil.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/usage_limit_database.h"

namespace brevanto {

using Record = usageLimitData;

usageLimitData* NetworkLimitMap::GetNetworkLimits(const std::string& guid) {
  rtc::CritScope lock(&lock_);
  std::unique_ptr<Record>& record = records_[guid];
  if (!record) record = owner_->usage_database()->getUsageLimitFor(guid, UsageLimitDatabase::kStoredResetDay);
  return record.get();
}

usageLimitData* NetworkLimitMap::FindNetworkLimits(const std::string& guid) const {
  rtc::CritScope lock(&lock_);
  auto found = records_.find(guid);
  return found == records_.end() ? nullptr : found->second.get();
}

bool NetworkLimitMap::IsOverlimitDaily(const Record* record) {
  if (!record || record->ignored || record->maxDaily == 0) return false;
  // The allowance plus the boost can pass 2^64 - 1, which no usage exceeds.
  uint64_t allowed = 0;
  if (__builtin_add_overflow(record->maxDaily, record->boostDaily, &allowed)) return false;
  return record->usageDaily > allowed;
}

bool NetworkLimitMap::IsOverlimitMonthly(const Record* record) {
  return record && !record->ignored && record->max != 0 && record->usage > record->max;
}

bool NetworkLimitMap::IsOverlimit(const Record* record) {
  return IsOverlimitDaily(record) || IsOverlimitMonthly(record);
}

void NetworkLimitMap::ResetFor(const std::string& guid, bool with_limits) {
  {
    rtc::CritScope lock(&lock_);
    if (auto found = records_.find(guid); found != records_.end()) {
      Record& record = *found->second;
      record.usage = 0;
      record.usageDaily = 0;
      if (with_limits) {
        record.max = 0;
        record.maxDaily = 0;
        record.boostDaily = 0;
        record.resetDay = 0;
      }
      record.ignored = false;
      // Day 0 is never today: the next daily check reads the record again.
      record.day = 0;
      record.notifiedMonthly75 = false;
      record.notifiedMonthly100 = false;
      record.notifiedDaily75 = false;
      record.notifiedDaily100 = false;
      BrevantoConnection::UsageRecordsChanged();
    }
  }
  owner_->usage_database()->resetAdapterUsage(guid);
}

void NetworkLimitMap::CheckDailyUpdate() {
  std::vector<std::string> no_longer_over;
  bool refreshed = false;
  {
    rtc::CritScope lock(&lock_);
    const int32_t today = UsageDayKeyNow();
    for (auto& [guid, record] : records_) {
      if (record->day == today) continue;
      const bool was = IsOverlimit(record.get());
      const std::unique_ptr<Record> fetched =
          owner_->usage_database()->getUsageLimitFor(guid, UsageLimitDatabase::kStoredResetDay);
      RTC_LOG(LS_INFO) << "CheckDailyUpdate : usage for " << LogSafePrefix(guid) << " retreived as " << fetched->usage
                       << " monthly, " << fetched->usageDaily << " daily" << (fetched->ignored ? "ignored" : "applied");
      record->usage = fetched->usage;
      record->usageDaily = fetched->usageDaily;
      record->boostDaily = fetched->boostDaily;
      record->ignored = fetched->ignored;
      record->day = fetched->day;
      refreshed = true;
      if (was && !IsOverlimit(record.get())) no_longer_over.push_back(guid);
    }
    if (refreshed) BrevantoConnection::UsageRecordsChanged();
  }
  // Slots run without the lock, so that one that waits for another thread cannot block it.
  for (const std::string& guid : no_longer_over) owner_->SignalNetworkOverlimitChanged(guid, false);
  if (refreshed) owner_->SignalNetworkStatsChanged();
}

void BrevantoNetworkManager::AttachNetworkLimits(const BrevantoNetworkList& networks) {
  for (const BrevantoNetworkPtr& network : networks) network->limit_data = limits_.FindNetworkLimits(network->guid());
}

void BrevantoNetworkManager::AnnounceOverlimitChange(const std::string& guid, bool was, bool now) {
  if (was == now) return;
  RTC_LOG(LS_INFO) << "Network " << guid << " overlimit changed: " << (now ? 1 : 0);
  SignalNetworkOverlimitChanged(guid, now);
}

void BrevantoNetworkManager::SetNetworkLimit(const std::string& guid, int64_t limit, int32_t reset_day) {
  RTC_LOG(LS_INFO) << "BrevantoNetworkManager::SetNetworkLimit(" << LogSafePrefix(guid) << "," << limit << ","
                   << reset_day << ")";
  if (limit < 0) {
    RTC_LOG(LS_ERROR) << "negative value for network limit used. ignoring";
    return;
  }
  // The record is read before the change is stored, so that a record fetched now does not
  // already hold it (a boost would count twice, a limit would never flip).
  Record* record = limits_.GetNetworkLimits(guid);
  usage_database_->updateLimitFor(guid, static_cast<uint64_t>(limit), reset_day);
  bool was = false;
  bool now = false;
  {
    rtc::CritScope lock(&limits_.lock());
    was = NetworkLimitMap::IsOverlimit(record);
    const int32_t previous_reset_day = record->resetDay;
    record->ignored = false;
    record->max = static_cast<uint64_t>(limit);
    record->resetDay = reset_day;
    if (reset_day != previous_reset_day) {
      // Another reset day is another monthly period, with its own usage.
      record->usage = usage_database_->getUsageLimitFor(guid, reset_day)->usage;
    }
    now = NetworkLimitMap::IsOverlimit(record);
    BrevantoConnection::UsageRecordsChanged();
  }
  SignalNetworkLimitChanged(guid, record);
  AnnounceOverlimitChange(guid, was, now);
  scheduleNetworkChangeSignal(false);
}

void BrevantoNetworkManager::SetNetworkDailyLimit(const std::string& guid, int64_t limit) {
  if (limit < 0) {
    RTC_LOG(LS_ERROR) << "negative value for network daily limit used. ignoring";
    return;
  }
  RTC_LOG(LS_INFO) << "BrevantoNetworkManager::SetNetworkDailyLimit(" << LogSafePrefix(guid) << "," << limit << ")";
  Record* record = limits_.GetNetworkLimits(guid);
  usage_database_->updateDailyLimitFor(guid, static_cast<uint64_t>(limit));
  bool was = false;
  bool now = false;
  {
    rtc::CritScope lock(&limits_.lock());
    was = NetworkLimitMap::IsOverlimit(record);
    record->ignored = false;
    record->maxDaily = static_cast<uint64_t>(limit);
    now = NetworkLimitMap::IsOverlimit(record);
    BrevantoConnection::UsageRecordsChanged();
  }
  SignalNetworkLimitChanged(guid, record);
  AnnounceOverlimitChange(guid, was, now);
  scheduleNetworkChangeSignal(false);
}

void BrevantoNetworkManager::AddNetworkDailyLimitBoost(const std::string& guid, int64_t change) {
  RTC_LOG(LS_INFO) << "BrevantoNetworkManager::AddNetworkDailyLimitBoost(" << LogSafePrefix(guid) << "," << change
                   << ")";
  Record* record = limits_.GetNetworkLimits(guid);
  usage_database_->addDailyLimitBoostFor(guid, change);
  bool was = false;
  bool now = false;
  {
    rtc::CritScope lock(&limits_.lock());
    was = NetworkLimitMap::IsOverlimit(record);
    const __int128 boost = static_cast<__int128>(record->boostDaily) + change;
    if (boost < 1) {
      record->boostDaily = 0;
    } else if (boost > std::numeric_limits<uint64_t>::max()) {
      record->boostDaily = std::numeric_limits<uint64_t>::max();
    } else {
      record->boostDaily = static_cast<uint64_t>(boost);
    }
    now = NetworkLimitMap::IsOverlimit(record);
    BrevantoConnection::UsageRecordsChanged();
  }
  SignalNetworkLimitChanged(guid, record);
  AnnounceOverlimitChange(guid, was, now);
  scheduleNetworkChangeSignal(false);
}

void BrevantoNetworkManager::IgnoreNetworkLimit(const std::string& guid) {
  RTC_LOG(LS_INFO) << "BrevantoNetworkManager::IgnoreNetworkLimit(" << LogSafePrefix(guid) << ")";
  Record* record = limits_.GetNetworkLimits(guid);
  usage_database_->ignoreLimitFor(guid);
  bool was = false;
  {
    rtc::CritScope lock(&limits_.lock());
    was = NetworkLimitMap::IsOverlimit(record);
    record->ignored = true;
    BrevantoConnection::UsageRecordsChanged();
  }
  SignalNetworkLimitChanged(guid, record);
  if (was) {
    RTC_LOG(LS_INFO) << "Network " << guid << " overlimit changed with limit ignore";
    SignalNetworkOverlimitChanged(guid, false);
  }
  scheduleNetworkChangeSignal(false);
}

bool BrevantoNetworkManager::IsNetworkOverlimit(const std::string& guid) const {
  rtc::CritScope lock(&limits_.lock());
  return NetworkLimitMap::IsOverlimit(limits_.FindNetworkLimits(guid));
}

bool BrevantoNetworkManager::IsNetworkOverlimitDaily(const std::string& guid) const {
  rtc::CritScope lock(&limits_.lock());
  return NetworkLimitMap::IsOverlimitDaily(limits_.FindNetworkLimits(guid));
}

bool BrevantoNetworkManager::IsNetworkOverlimitMonthly(const std::string& guid) const {
  rtc::CritScope lock(&limits_.lock());
  return NetworkLimitMap::IsOverlimitMonthly(limits_.FindNetworkLimits(guid));
}

}  // namespace brevanto
