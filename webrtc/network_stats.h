#ifndef WEBRTC_NETWORK_STATS_H_
#define WEBRTC_NETWORK_STATS_H_

#include <json/value.h>

#include <cstdint>

#include "rtc_base/sigslot.h"

namespace brevanto {

class JsonEventLogger;

// Per-network statistics gathered in report periods for the service. Until the adapter
// subsystem feeds it, it holds the period length and reports empty results. Runs on "main".
class NetworkStats {
 public:
  static constexpr uint64_t kDefaultReportIntervalSeconds = 900;

  NetworkStats() = default;
  NetworkStats(const NetworkStats&) = delete;
  NetworkStats& operator=(const NetworkStats&) = delete;

  // Writes and drops the pending statistics events.
  void LogStatEvents(JsonEventLogger* logger);
  // The results of the last closed period: one object per network.
  Json::Value GetStatResultJson() const { return results_; }
  uint64_t GetUlpReportIntervalSeconds() const { return report_interval_ms_ / 1000; }
  void SetUlpReportIntervalSeconds(uint64_t seconds) { report_interval_ms_ = seconds * 1000; }
  // Closes the current period and opens a new one; `immediate` asks for a report at once.
  void StartNewStatSet(bool immediate);

  // Raised with the flag given to StartNewStatSet once the period's results are ready.
  sigslot::signal<bool> SignalStatResults;

 private:
  uint64_t report_interval_ms_ = kDefaultReportIntervalSeconds * 1000;
  Json::Value results_{Json::arrayValue};
};

}  // namespace brevanto

#endif  // WEBRTC_NETWORK_STATS_H_
