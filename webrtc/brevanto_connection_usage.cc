// The tunnel connection's usage accounting against its network's daily and monthly data
// limits, the working priority that follows from them and the rates imposed past a limit.
#include <algorithm>
#include <atomic>
#include <limits>

#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

rtc::RecursiveCriticalSection g_own_usage_lock;
std::atomic<rtc::RecursiveCriticalSection*> g_usage_lock{&g_own_usage_lock};

std::atomic<BrevantoConnection::UsageWriter> g_database_writer{nullptr};

void WriteUsageToDatabase(const std::string& guid, uint64_t bytes) {
  if (const BrevantoConnection::UsageWriter write = g_database_writer.load()) write(guid, bytes);
}
std::atomic<BrevantoConnection::UsageWriter> g_usage_writer{&WriteUsageToDatabase};

// Counts the changes made to usage records; starts above 0, which marks a headroom never read.
std::atomic<uint64_t> g_usage_records_version{1};

// limit - used as a signed headroom: -1 when already past the limit.
int64_t Headroom(uint64_t limit, uint64_t used) {
  if (used > limit) return -1;
  return static_cast<int64_t>(std::min<uint64_t>(limit - used, std::numeric_limits<int64_t>::max()));
}

// The day's allowance, the limit plus the boost; one past 2^64 - 1 stays there, where no
// usage exceeds it.
uint64_t DailyAllowance(const usageLimitData& record) {
  uint64_t allowed = 0;
  if (__builtin_add_overflow(record.maxDaily, record.boostDaily, &allowed)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return allowed;
}

// The smaller of two limits, 0 standing for no limit on either side.
uint64_t MinLimit(uint64_t a, uint64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

}  // namespace

void BrevantoConnection::SetUsageRecordLock(rtc::RecursiveCriticalSection* lock) {
  g_usage_lock.store(lock != nullptr ? lock : &g_own_usage_lock);
}

rtc::RecursiveCriticalSection& BrevantoConnection::UsageRecordLock() { return *g_usage_lock.load(); }

void BrevantoConnection::UsageRecordsChanged() { g_usage_records_version.fetch_add(1, std::memory_order_acq_rel); }

uint64_t BrevantoConnection::UsageRecordsVersionForTesting() { return g_usage_records_version.load(); }

void BrevantoConnection::SetDatabaseUsageWriter(UsageWriter writer) { g_database_writer.store(writer); }

void BrevantoConnection::SetUsageWriterForTesting(UsageWriter writer) {
  g_usage_writer.store(writer != nullptr ? writer : &WriteUsageToDatabase);
}

void BrevantoConnection::setUsageData(usageLimitData* data) {
  RTC_LOG(LS_INFO) << ToString() << " setting data usage object " << network_->guid();
  const bool had_record = usage_data_ != nullptr;
  {
    rtc::CritScope lock(&UsageRecordLock());
    usage_data_ = data;
    usage_view_version_.store(0, std::memory_order_release);
  }
  // A network already past a mark when the connection joins it gives no new notice.
  if (!had_record) checkOverlimitState(false);
  processUsageData(true);
}

void BrevantoConnection::processUsageData(bool recheck) {
  if (usage_data_ == nullptr) return;
  const uint64_t bytes = usage_counter_.total_units();
  if (bytes > 0) {
    g_usage_writer.load()(network_->guid(), bytes);
    usageLimitData now;
    {
      rtc::CritScope lock(&UsageRecordLock());
      usage_data_->usage += bytes;
      usage_data_->usageDaily += bytes;
      now = *usage_data_;
      usage_counter_.Reset();
      UsageRecordsChanged();
    }
    RTC_LOG(LS_INFO) << "processUsageData : usage for " << network_->guid() << " is now " << now.usage << "/"
                     << now.max << " monthly, " << now.usageDaily << "/" << now.maxDaily << "+" << now.boostDaily
                     << " daily, " << (now.ignored ? "ignored" : "applied");
  }
  if (recheck) checkOverlimitState(true);
}

uint64_t BrevantoConnection::CountedMonthlyUsageLocked() const {
  return usage_data_->usage + usage_counter_.total_units();
}

uint64_t BrevantoConnection::CountedDailyUsageLocked() const {
  return usage_data_->usageDaily + usage_counter_.total_units();
}

int64_t BrevantoConnection::UsageHeadroomLocked() const {
  const usageLimitData& record = *usage_data_;
  int64_t headroom = std::numeric_limits<int64_t>::max();
  if (record.ignored) return headroom;
  if (record.max != 0) headroom = Headroom(record.max, record.usage);
  if (record.maxDaily != 0) headroom = std::min(headroom, Headroom(DailyAllowance(record), record.usageDaily));
  return headroom;
}

// Called for every packet (the chooser, the send filters and the packet's feedback byte ask
// for the working priority), so the shared lock is taken only after a record has changed.
bool BrevantoConnection::IsOverDataLimit() const {
  if (usage_data_ == nullptr) return false;
  const uint64_t version = g_usage_records_version.load(std::memory_order_acquire);
  if (usage_view_version_.load(std::memory_order_acquire) != version) {
    rtc::CritScope lock(&UsageRecordLock());
    // Read again under the lock: a change made since is then seen by the next call.
    const uint64_t current = g_usage_records_version.load(std::memory_order_acquire);
    usage_headroom_.store(UsageHeadroomLocked(), std::memory_order_relaxed);
    usage_view_version_.store(current, std::memory_order_release);
  }
  const uint64_t counted = std::min<uint64_t>(usage_counter_.total_units(), std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(counted) > usage_headroom_.load(std::memory_order_relaxed);
}

bool BrevantoConnection::isOverlimit(double fraction, bool monthly, bool daily) const {
  if (usage_data_ == nullptr) return false;
  rtc::CritScope lock(&UsageRecordLock());
  const usageLimitData& record = *usage_data_;
  if (record.ignored) return false;
  const double daily_limit = static_cast<double>(DailyAllowance(record));
  return (monthly && record.max != 0 &&
          static_cast<double>(CountedMonthlyUsageLocked()) > static_cast<double>(record.max) * fraction) ||
         (daily && record.maxDaily != 0 && static_cast<double>(CountedDailyUsageLocked()) > daily_limit * fraction);
}

int BrevantoConnection::GetWorkingPriority() const {
  if (IsOverDataLimit()) return overlimit_rate_ != 0 ? PRIORITY_BACKUP : PRIORITY_NEVER;
  return priority_;
}

void BrevantoConnection::checkOverlimitState(bool notify) {
  if (usage_data_ == nullptr) return;
  bool monthly100 = false, daily100 = false, monthly75 = false, daily75 = false;
  uint32_t notice = 0;
  {
    rtc::CritScope lock(&UsageRecordLock());
    // A check reads the record as it is now; so does the next over-limit test.
    usage_view_version_.store(0, std::memory_order_release);
    const usageLimitData& record = *usage_data_;
    if (!record.ignored) {
      const double monthly = static_cast<double>(CountedMonthlyUsageLocked());
      const double daily = static_cast<double>(CountedDailyUsageLocked());
      const double daily_limit = static_cast<double>(DailyAllowance(record));
      monthly100 = record.max != 0 && monthly > static_cast<double>(record.max);
      daily100 = record.maxDaily != 0 && daily > daily_limit;
      monthly75 = record.max != 0 && monthly > static_cast<double>(record.max) * 0.75;
      daily75 = record.maxDaily != 0 && daily > daily_limit * 0.75;
    }
    if (notify) {
      // The first crossing not yet told, one notice per check.
      if (monthly100 && !record.notifiedMonthly100) {
        notice = MSG_OVERLIMIT_100;
      } else if (daily100 && !record.notifiedDaily100) {
        notice = MSG_OVERLIMIT_100;
      } else if (monthly75 && !record.notifiedMonthly75) {
        notice = MSG_OVERLIMIT_75;
      } else if (daily75 && !record.notifiedDaily75) {
        notice = MSG_OVERLIMIT_75;
      }
    }
  }
  if (notice != 0) Post(notice);

  if (monthly100 || daily100) {
    if (overlimit_rate_ == 0) {
      RTC_LOG(LS_INFO) << "checkOverlimitState: " << ToString() << " disabling via limits";
      Post(MSG_DEALLOCATE_PORT);
    } else {
      // Both sides in bits per second: the locked bandwidth is held in bytes per second.
      const uint64_t locked_bps = MinLimit(uint64_t{bbr_.GetLockedBw()} * 8, overlimit_rate_);
      ApplyLockedRates(static_cast<uint32_t>(MinLimit(applied_recv_limit_, overlimit_rate_)),
                       static_cast<uint32_t>(locked_bps / 8));
    }
  } else if (uint64_t{bbr_.GetLockedBw()} * 8 != normal_send_limit_ || applied_recv_limit_ != normal_recv_limit_) {
    RTC_LOG(LS_INFO) << "checkOverlimitState: " << ToString() << " setting normal rate limit to "
                     << normal_recv_limit_ << " down, " << normal_send_limit_ << " up";
    ApplyLockedRates(normal_recv_limit_, normal_send_limit_ / 8);
  }

  rtc::CritScope lock(&UsageRecordLock());
  usage_data_->notifiedMonthly100 = monthly100;
  usage_data_->notifiedDaily100 = daily100;
  usage_data_->notifiedMonthly75 = monthly75;
  usage_data_->notifiedDaily75 = daily75;
}

void BrevantoConnection::ApplyLockedRates(uint32_t applied_recv_limit, uint32_t locked_bw) {
  const bool recv_changed = applied_recv_limit != applied_recv_limit_;
  applied_recv_limit_ = applied_recv_limit;
  bbr_.SetLockedBw(locked_bw);
  // The peer learns the receive limit from the locked-bandwidth message.
  if (recv_changed) Post(MSG_SEND_LOCKED_BW);
}

void BrevantoConnection::OnOverlimitMessage(bool full) {
  RTC_LOG(LS_INFO) << network_->guid() << (full ? " Connection at 100% of limit" : " Connection at 75% of limit");
  processUsageData(false);
  usageLimitData record;
  if (usage_data_ != nullptr) {
    rtc::CritScope lock(&UsageRecordLock());
    record = *usage_data_;
  }
  SignalOverlimit(this, network_->name(), record);
}

}  // namespace brevanto
