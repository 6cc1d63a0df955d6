#ifndef APP_USAGE_BREVANTO_DB_H_
#define APP_USAGE_BREVANTO_DB_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Json {
class Value;
}
namespace rtc {
class Thread;
}

namespace brevanto {

// The usage and statistics database, one per process, with its own thread "db" where its
// work (and the engine's deferred settings saves) runs. The tables come with the usage
// database subsystem; until then it is the thread and its life cycle.
class BrevantoDb {
 public:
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

  // Creates the database and starts its thread; empty paths select the process's default
  // folders. Does nothing when it exists already.
  static void Init(const std::string& persistent_path, const std::string& private_path);
  // Stops the thread (pending work is dropped) and destroys the database.
  static void Deinit();
  // The database; null when it does not exist.
  static std::atomic<BrevantoDb*> _instance;

  ~BrevantoDb();
  BrevantoDb(const BrevantoDb&) = delete;
  BrevantoDb& operator=(const BrevantoDb&) = delete;

  rtc::Thread* thread() { return thread_.get(); }

  // Adds `bytes` to the stored usage of the network `guid`. The usage tables come with the
  // usage database; until then nothing is stored (the network's usage record in memory is
  // its callers' to update).
  void updateUsageFor(const std::string& guid, uint64_t bytes);

 private:
  BrevantoDb(const std::string& persistent_path, const std::string& private_path);

  std::string persistent_path_;
  std::string private_path_;
  std::unique_ptr<rtc::Thread> thread_;
};

}  // namespace brevanto

#endif  // APP_USAGE_BREVANTO_DB_H_
