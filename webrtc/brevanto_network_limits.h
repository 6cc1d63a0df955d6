#ifndef WEBRTC_BREVANTO_NETWORK_LIMITS_H_
#define WEBRTC_BREVANTO_NETWORK_LIMITS_H_

#include <map>
#include <memory>
#include <string>

#include "rtc_base/critical_section.h"
#include "webrtc/usage_limit_database.h"

namespace brevanto {

class BrevantoNetworkManager;

// The usage record of every network guid that has been asked for, shared by pointer with the
// network objects and the tunnel connections, which count their traffic into it. Records
// belong to the map and live as long as it does, so a pointer handed out stays valid.
//
// Used on "main" and on other threads (the local proxy's usage flush). Every lookup, insert,
// daily refresh and in-place change holds lock(); whoever else reads or changes a record's
// fields holds it too. Signals of the owner are raised on the calling thread, without the lock.
class NetworkLimitMap {
 public:
  explicit NetworkLimitMap(BrevantoNetworkManager* owner) : owner_(owner) {}
  NetworkLimitMap(const NetworkLimitMap&) = delete;
  NetworkLimitMap& operator=(const NetworkLimitMap&) = delete;

  // The guid's record, fetched from the usage database and kept when it is not held yet;
  // never null (an adapter the database does not know gets an empty record).
  usageLimitData* GetNetworkLimits(const std::string& guid);
  // The record held for the guid; null when none is held. Reads no database.
  usageLimitData* FindNetworkLimits(const std::string& guid) const;

  // Usage equal to a limit is not over it; an ignored record and a missing one never are.
  static bool IsOverlimitDaily(const usageLimitData* record);
  static bool IsOverlimitMonthly(const usageLimitData* record);
  static bool IsOverlimit(const usageLimitData* record);

  // Zeroes the usage (and with `with_limits` the limits) of a held record, drops its ignore
  // mark, notices and day, and has the database forget the adapter's usage.
  void ResetFor(const std::string& guid, bool with_limits);
  // Refreshes every record computed for another day than today from the database; a record
  // that stops being over its limits is announced, and any refresh is announced as a
  // statistics change.
  void CheckDailyUpdate();

  rtc::RecursiveCriticalSection& lock() const { return lock_; }

 private:
  BrevantoNetworkManager* const owner_;
  mutable rtc::RecursiveCriticalSection lock_;
  std::map<std::string, std::unique_ptr<usageLimitData>> records_;  // guarded by lock_
};

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_NETWORK_LIMITS_H_
