#ifndef WEBRTC_NETWORK_STATS_H_
#define WEBRTC_NETWORK_STATS_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#include "rtc_base/ip_address.h"
#include "rtc_base/sigslot.h"

namespace brevanto {

class JsonEventLogger;

// Per-network statistics gathered in report periods for the service. Until the adapter
// subsystem feeds it, it holds the period length and reports empty results. Runs on "main".
//
// Networks are told apart by a NetworkKey; each distinct key gets a network id (0 = none) by
// which every feeder names it. Until the per-network figures are kept, the feeders record
// nothing and no key gets an id, so feeders that need one skip their reports.
class NetworkStats {
 public:
  static constexpr uint64_t kDefaultReportIntervalSeconds = 900;

  // The facts that identify one network to the statistics.
  struct NetworkKey {
    std::string adapter_type;
    // A connection's local address where it differs from the network's best address.
    rtc::IPAddress public_address;
    rtc::IPAddress local_address;
    std::string interface_name;
    // The transport protocol of the feeding connection.
    std::string protocol;
    std::string ssid;
    std::string bssid;
    std::string cellular_network;
    std::string priority;
    bool encrypted = false;
    std::string cipher;
    std::string isp;
    std::string isp_type;
    std::string country_code;
  };

  NetworkStats() = default;
  virtual ~NetworkStats() = default;
  NetworkStats(const NetworkStats&) = delete;
  NetworkStats& operator=(const NetworkStats&) = delete;

  // ---- Keys and feeders; ids are network ids, counts are deltas.
  virtual uint32_t RequestNetworkId(const NetworkKey&) { return 0; }
  virtual void NetworkActive(uint32_t) {}
  virtual void NetworkInactive(uint32_t) {}
  virtual void NetworkFailing(uint32_t) {}
  virtual void SetConnected(uint32_t) {}
  virtual void UpdatePriority(uint32_t, const std::string&) {}
  virtual void UpdateIspInformation(uint32_t, const std::string&, const std::string&, const std::string&) {}
  virtual void UpdateEncryption(uint32_t, bool, const std::string&) {}
  // (id, receive kbit/s, send kbit/s, receive estimate present, send bandwidth detected,
  //  incoming utilised, outgoing utilised)
  virtual void UpdateSpeedEstimates(uint32_t, double, double, bool, bool, bool, bool) {}
  virtual void UpdatePublicIP(uint32_t, const rtc::IPAddress&) {}
  // 5: connection timeout.
  virtual void AddRequestError(uint32_t, int) {}
  // (id, wire bytes sent, wire bytes received, user bytes sent, user bytes received, packets
  //  sent, packets received, lost sent, lost received, retransmissions sent, received)
  virtual void AddUsageInfo(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t, uint64_t) {}
  virtual void AddLatencySample(uint32_t, uint16_t, int) {}
  virtual void AddTransportSocketCountSample(uint32_t, uint16_t) {}
  // (id, receive bits per second, send bits per second)
  virtual void UpdateBandwidth(uint32_t, uint64_t, uint64_t) {}
  virtual void UpdateBonding(uint32_t, uint64_t, uint64_t, uint32_t, uint32_t) {}
  virtual void UpdateCaptivePortalDetectInfo(uint32_t) {}
  virtual void UpdateCaptivePortalSuccessInfo(uint32_t) {}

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
