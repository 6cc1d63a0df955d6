#ifndef WEBRTC_USAGE_LIMIT_DATABASE_H_
#define WEBRTC_USAGE_LIMIT_DATABASE_H_

// The usage database's calls that the adapter manager makes (per-adapter data limits and
// usage), as an interface that the usage database serves, with an in-memory implementation
// for tests and for a process without the database.

#include <json/value.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc_base/network_constants.h"

namespace brevanto {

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

// The day key of a local date: (year - 1900) x 10000 + month x 100 + day of month, the month
// counted from 1. Keys of later days are larger.
int32_t UsageDayKey(const std::tm& local);
// The first day key of the monthly period that contains the day `today` (a day key). A
// reset day of 1 or more starts it on that day of this month, or of the previous one before
// that day is reached; any other value makes it the month that ends today (from the day
// after today's date one month back). Keys of days a month lacks (the 31st of a 30-day
// month, the 30th of February) are kept: they sort after that month's last day.
int32_t UsagePeriodStart(int32_t today, int32_t reset_day);
// Today's key, from the wall clock (rtc::TimeUTCMicros, so a test clock moves it) in the
// process's local time zone.
int32_t UsageDayKeyNow();

// Per-adapter data limits and usage. Every write is queued and returns at once; the record
// getter answers from what has been written. Safe on any thread.
class UsageLimitDatabase {
 public:
  // The reset day argument that asks for the adapter's stored reset day.
  static constexpr int32_t kStoredResetDay = -255;

  // What one transaction object groups: begun when it is made, committed by `commit` or
  // when it goes, whichever comes first.
  class Transaction {
   public:
    explicit Transaction(UsageLimitDatabase* database);
    ~Transaction();
    Transaction(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    void commit();

   private:
    UsageLimitDatabase* database_;
  };

  // The process-wide database: the one installed with Install, else an in-memory one.
  static UsageLimitDatabase* Instance();
  // Null puts the in-memory one back. The caller keeps `database` alive while installed.
  static void Install(UsageLimitDatabase* database);

  virtual ~UsageLimitDatabase() = default;

  // The adapter's record for today with its usage since the start of the monthly period
  // that `reset_day` gives (kStoredResetDay: the stored one). An adapter not known yet is
  // created, and its record is zero except for the day.
  virtual std::unique_ptr<usageLimitData> getUsageLimitFor(const std::string& guid,
                                                                       int32_t reset_day) = 0;
  // Stores the monthly limit and reset day and clears the ignore mark.
  virtual void updateLimitFor(const std::string& guid, uint64_t limit, int32_t reset_day) = 0;
  // Stores the daily limit and clears the ignore mark.
  virtual void updateDailyLimitFor(const std::string& guid, uint64_t limit) = 0;
  // Adds `change` to today's extra allowance.
  virtual void addDailyLimitBoostFor(const std::string& guid, int64_t change) = 0;
  // Ignores the limits for the rest of today.
  virtual void ignoreLimitFor(const std::string& guid) = 0;
  // Adds `bytes` to the adapter's usage of today.
  virtual void updateUsageFor(const std::string& guid, uint64_t bytes) = 0;
  // Forgets the adapter's usage; its limits stay.
  virtual void resetAdapterUsage(const std::string& guid) = 0;
  // Forgets the adapter with its usage and limits.
  virtual void removeAdapter(const std::string& guid) = 0;
  virtual void updateTypeFor(const std::string& guid, rtc::AdapterType type) = 0;

  Transaction transaction() { return Transaction(this); }

 protected:
  virtual void beginTransaction() = 0;
  virtual void commitTransaction() = 0;
};

// Keeps limits and usage per adapter in memory, with the database's rules: usage per day,
// the monthly period from the reset day (0 or less: the month that ends today), the ignore
// mark valid on the day it was set, today's extra allowances, and one cached record per
// adapter for the rest of the day (dropped when the adapter is written to).
class InMemoryUsageDatabase : public UsageLimitDatabase {
 public:
  std::unique_ptr<usageLimitData> getUsageLimitFor(const std::string& guid, int32_t reset_day) override;
  void updateLimitFor(const std::string& guid, uint64_t limit, int32_t reset_day) override;
  void updateDailyLimitFor(const std::string& guid, uint64_t limit) override;
  void addDailyLimitBoostFor(const std::string& guid, int64_t change) override;
  void ignoreLimitFor(const std::string& guid) override;
  void updateUsageFor(const std::string& guid, uint64_t bytes) override;
  void resetAdapterUsage(const std::string& guid) override;
  void removeAdapter(const std::string& guid) override;
  void updateTypeFor(const std::string& guid, rtc::AdapterType type) override;

  // Test hooks: usage counted on the day `day_key`; what is stored.
  void AddUsageForTesting(const std::string& guid, int32_t day_key, uint64_t bytes);
  bool HasAdapter(const std::string& guid) const;
  std::optional<rtc::AdapterType> TypeFor(const std::string& guid) const;
  // Transactions begun and committed so far.
  int transactions_begun() const;
  int transactions_committed() const;

 protected:
  void beginTransaction() override;
  void commitTransaction() override;

 private:
  struct Adapter {
    uint64_t limit = 0;
    int32_t reset_day = 0;
    uint64_t daily_limit = 0;
    // Day key of the ignore mark; 0 when there is none.
    int32_t ignore_day = 0;
    std::map<int32_t, int64_t> boosts;   // day key -> sum of the day's changes
    std::map<int32_t, uint64_t> usage;   // day key -> bytes
    rtc::AdapterType type = rtc::ADAPTER_TYPE_UNKNOWN;
  };
  struct Cached {
    int32_t day = 0;
    usageLimitData record;
  };

  // The adapter, created when missing, with its cached record dropped. Holds mutex_.
  Adapter& Written(const std::string& guid);

  mutable std::mutex mutex_;
  std::map<std::string, Adapter> adapters_;  // guarded by mutex_
  std::map<std::string, Cached> cache_;      // guarded by mutex_
  int begun_ = 0;                            // guarded by mutex_
  int committed_ = 0;                        // guarded by mutex_
};

}  // namespace brevanto

#endif  // WEBRTC_USAGE_LIMIT_DATABASE_H_
