#ifndef WEBRTC_NETWORK_STATS_H_
#define WEBRTC_NETWORK_STATS_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/bintracker.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/sigslot.h"

namespace brevanto {

class JsonEventLogger;
struct ServerDescriptor;

// Per-network statistics gathered in report periods for the service: traffic, loss, latency,
// bandwidth, bonding, estimates, request errors and captive-portal events. When a period
// closes its entries become the statistics result and "statistic" event-log entries.
// Runs on "main" only and has no lock; callers on other threads post their calls to "main".
//
// Networks are told apart by a NetworkKey; each distinct key gets a network id (from 1, never
// reused) by which every feeder names it.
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

    // Type, interface and protocol; public addresses where both have one; the cellular
    // network of a Cellular key, SSID and BSSID of a Wi-Fi key.
    bool operator==(const NetworkKey& other) const;
  };

  // The figures of one network id in one period.
  struct StatEntry {
    bool active = false;
    uint32_t active_since = 0;  // ProcessTime32
    uint32_t active_time_ms = 0;
    uint64_t start_time = 0;  // UTC seconds
    uint64_t end_time = 0;    // UTC seconds
    uint64_t bytes_sent = 0, bytes_recv = 0;
    uint64_t user_bytes_sent = 0, user_bytes_recv = 0;
    uint64_t packets_sent = 0, packets_recv = 0;
    uint64_t packets_dropped_sent = 0, packets_dropped_recv = 0;
    uint64_t retransmits_sent = 0, retransmits_recv = 0;
    uint64_t max_download = 0, max_upload = 0;
    uint32_t request_errors = 0;
    uint32_t failing = 0;
    uint64_t bonded_bytes = 0, non_bonded_bytes = 0;
    uint32_t bonding_seconds = 0, bonding_events = 0;
    uint32_t captive_portal_detected = 0, captive_portal_success = 0;
    uint32_t fully_utilized_recv = 0, fully_utilized_send = 0;
    double estimate_down = 0, estimate_up = 0;
    double estimate_down_max = 0, estimate_up_max = 0;
    bool detected_estimate_down = false, detected_estimate_up = false;
    bool connected = false;
    Json::Value isp_stats;
    std::map<uint32_t, uint32_t> errors_by_type;
    BinTracker latency{0, 1000, 10};
    BinTracker jitter{0, 1000, 10};
    uint32_t latency_samples = 0, jitter_samples = 0;
    uint16_t max_transport_sockets = 0;
  };

  NetworkStats() = default;
  virtual ~NetworkStats() = default;
  NetworkStats(const NetworkStats&) = delete;
  NetworkStats& operator=(const NetworkStats&) = delete;

  // ---- Keys and feeders; ids are network ids, counts are deltas. A feeder first closes a
  // period that has run its length, then counts into the id's entry of the open period
  // (created when absent, also for an id no key carries).
  virtual uint32_t RequestNetworkId(const NetworkKey& key);
  // A copy of the stored key; an all-empty key for an unknown id.
  NetworkKey GetNetworkKeyForId(uint32_t id) const;
  virtual void NetworkActive(uint32_t id);
  virtual void NetworkInactive(uint32_t id);
  virtual void NetworkFailing(uint32_t id);
  virtual void SetConnected(uint32_t id);
  // The key updates change only a stored key; an unknown id changes nothing.
  virtual void UpdatePriority(uint32_t id, const std::string& priority);
  virtual void UpdateIspInformation(uint32_t id, const std::string& isp, const std::string& isp_type,
                                    const std::string& country_code);
  virtual void UpdateEncryption(uint32_t id, bool encrypted, const std::string& cipher);
  // (id, receive kbit/s, send kbit/s, receive estimate present, send bandwidth detected,
  //  incoming utilised, outgoing utilised)
  virtual void UpdateSpeedEstimates(uint32_t id, double down, double up, bool detected_down, bool detected_up,
                                    bool fully_utilized_recv, bool fully_utilized_send);
  virtual void UpdatePublicIP(uint32_t id, const rtc::IPAddress& address);
  // A RequestErrorType; 5: connection timeout.
  virtual void AddRequestError(uint32_t id, int error);
  // (id, wire bytes sent, wire bytes received, user bytes sent, user bytes received, packets
  //  sent, packets received, lost sent, lost received, retransmissions sent, received)
  virtual void AddUsageInfo(uint32_t id, uint64_t bytes_sent, uint64_t bytes_recv, uint64_t user_bytes_sent,
                            uint64_t user_bytes_recv, uint64_t packets_sent, uint64_t packets_recv,
                            uint64_t dropped_sent, uint64_t dropped_recv, uint64_t retransmits_sent,
                            uint64_t retransmits_recv);
  // A negative jitter is no jitter sample.
  virtual void AddLatencySample(uint32_t id, uint16_t latency_ms, int jitter_ms);
  virtual void AddTransportSocketCountSample(uint32_t id, uint16_t count);
  // (id, receive bits per second, send bits per second)
  virtual void UpdateBandwidth(uint32_t id, uint64_t down, uint64_t up);
  virtual void UpdateBonding(uint32_t id, uint64_t bonded_bytes, uint64_t non_bonded_bytes, uint32_t seconds,
                             uint32_t events);
  virtual void UpdateCaptivePortalDetectInfo(uint32_t id);
  virtual void UpdateCaptivePortalSuccessInfo(uint32_t id);
  // SSID and BSSID are set only on a stored key that has neither; true when they were.
  bool UpdateWifiInfo(uint32_t id, const std::string& ssid, const std::string& bssid);
  // The entries of every key of the guid take the dish figures; true when any changed.
  bool UpdateIspStatsByGuid(const std::string& guid, const Json::Value& stats);
  // Every key of the guid takes the ISP name; true when any changed.
  bool UpdateIspNameByGuid(const std::string& guid, const std::string& isp);

  // ---- Periods and settings
  void CheckStatTime();
  // Closes the open period (its results and events) and opens a new one; `immediate` asks
  // for a report at once and is passed on with the results signal.
  void StartNewStatSet(bool immediate);
  void EndSession() { StartNewStatSet(false); }
  // A different UUID after a first one closes the period of the old session.
  void SetSessionUUID(const std::string& uuid);
  void SetScreenState(bool on) { screen_on_ = on; }
  void SetOverflowThreshold(double threshold) { overflow_threshold_ = threshold; }
  void SetCurrentServerDescription(const ServerDescriptor& server);
  uint64_t GetUlpReportIntervalSeconds() const { return report_interval_ms_ / 1000; }
  void SetUlpReportIntervalSeconds(uint64_t seconds) { report_interval_ms_ = seconds * 1000; }
  // The results of the last closed period that had any: one object per network.
  Json::Value GetStatResultJson() const { return results_; }
  // Writes and drops the pending "statistic" events.
  void LogStatEvents(JsonEventLogger* logger);

  // Raised with the flag given to StartNewStatSet once the period's results are ready.
  sigslot::signal<bool> SignalStatResults;

  static Json::Value ValueOrNullIfZero(double value) { return value == 0 ? Json::Value() : Json::Value(value); }

 private:
  using EntryMap = std::map<uint32_t, StatEntry>;

  // Closes the period when it has run its length (or none is open), then the id's entry.
  StatEntry& EntryFor(uint32_t id);
  EntryMap& CurrentEntries() { return screen_on_ ? entries_screen_on_ : entries_screen_off_; }
  NetworkKey* FindKey(uint32_t id);
  void CreateStatJsonResults(Json::Value& results);
  void CreateStatElement(uint32_t id, StatEntry& entry, Json::Value& results);
  void CreateEventLogJson(std::vector<Json::Value>& events);
  void CreateEventElement(uint32_t id, const StatEntry& entry, std::vector<Json::Value>& events, bool screen);
  void PopulateNetKeyJson(uint32_t id, Json::Value& object, bool type_key);

  Json::Value results_{Json::arrayValue};
  std::vector<Json::Value> pending_events_;
  uint32_t period_start_ = 0;  // ProcessTime32; 0: no period open
  uint32_t next_network_id_ = 1;
  bool screen_on_ = false;
  std::string session_uuid_;
  double overflow_threshold_ = 0;
  std::map<uint32_t, NetworkKey> keys_;
  EntryMap entries_screen_off_;
  EntryMap entries_screen_on_;
  bool server_is_private_ = false;
  std::string server_name_;
  uint64_t report_interval_ms_ = kDefaultReportIntervalSeconds * 1000;
};

}  // namespace brevanto

#endif  // WEBRTC_NETWORK_STATS_H_
