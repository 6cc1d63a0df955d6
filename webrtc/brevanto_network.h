#ifndef WEBRTC_BREVANTO_NETWORK_H_
#define WEBRTC_BREVANTO_NETWORK_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <utility>

#include "net/networkdata.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/sigslot.h"
#include "webrtc/network_stats.h"

namespace brevanto {

// Network priorities, as the settings and the local API carry them.
enum NetworkPriority : int32_t {
  PRIORITY_ALWAYS = 0,
  PRIORITY_SECONDARY = 1,
  PRIORITY_BACKUP = 2,
  PRIORITY_NEVER = 100,
  PRIORITY_AUTOMATIC = 200,
};

// Directional modes of a network ("ON", "BACKUP_OFF", "STRICT_OFF").
enum NetworkDirectionalMode : int32_t {
  DIRECTIONAL_ON = 0,
  DIRECTIONAL_BACKUP_OFF = 1,
  DIRECTIONAL_STRICT_OFF = 2,
};
// Upload mode first, download mode second.
using NetworkDirectionalModePair = std::pair<NetworkDirectionalMode, NetworkDirectionalMode>;
NetworkDirectionalMode NetworkDirectionalModeFromString(const std::string& mode);

// Discovers and classifies the computer's network adapters and keeps their priorities,
// limits and usage. Until adapter discovery is built it knows no network: every count is
// 0 and every per-network setter finds nothing to change. Runs on "main".
class BrevantoNetworkManager {
 public:
  BrevantoNetworkManager() = default;
  BrevantoNetworkManager(const BrevantoNetworkManager&) = delete;
  BrevantoNetworkManager& operator=(const BrevantoNetworkManager&) = delete;

  int NumberAvailableNetworks() const { return 0; }
  int NumberAvailableGuids() const { return 0; }
  int NumberAvailableOverlimitNetworks() const { return 0; }
  int NumberAvailableNeverNetworks() const { return 0; }
  rtc::AdapterType getAdapterType(const std::string& guid) const;
  // "Ethernet" 1, "Wi-Fi" 2, "Cellular" 4, "VPN" 8, "Loopback" 16, "Bluetooth" 1024,
  // "NetworkShare Client" 2048, "NetworkShare Host" 4096; any other text "Unknown" 0.
  static rtc::AdapterType AdapterStringToType(const std::string& text);
  // Fills `out` with the network (also a share network) that matches; false for none.
  bool GetNetworkData(NetworkData* out, const std::string& guid, int family, const std::string& address) const;
  // Appends one object per network address.
  void GetNetworksJson(Json::Value& networks, bool include_ignored, bool include_obstruction_maps) const;

  void SetNetworkPriority(const std::string& guid, int32_t priority);
  void SetNetworkRateLimitBps(const std::string& guid, uint32_t download_bps, uint32_t upload_bps);
  void ResetNetworkRateLimit(uint32_t download_bps, uint32_t upload_bps);
  void SetNetworkOverlimitRateLimit(const std::string& guid, uint32_t bps);
  void SetNetworkLimit(const std::string& guid, int64_t bytes, int32_t reset_day);
  void SetNetworkDailyLimit(const std::string& guid, int64_t bytes);
  void AddNetworkDailyLimitBoost(const std::string& guid, int64_t bytes);
  void IgnoreNetworkLimit(const std::string& guid);
  void SetNetworkDirectionalModes(const std::string& guid, NetworkDirectionalMode upload,
                                  NetworkDirectionalMode download);
  void SetEnableAutomaticPriority(bool enabled) { automatic_priority_ = enabled; }
  void SetDefaultPriorityFor(const std::string& guid, bool force);
  void SetDefaultNetworkLimitsFor(const std::string& guid, bool force);
  void UpdateWifiSsid(const std::string& ssid, const std::string& bssid, const std::string& adapter);
  void UpdateCellNetwork(bool enabled, const std::string& network);
  void removeAdapter(const std::string& guid);
  void resetNetworkUsage(const std::string& guid, bool notify);
  void SetAllowedIPVersions(bool ipv4, bool ipv6);
  void OnNetworkAttemptSuccess(const std::string& guid, bool success);
  void SetPreferredDefaultNetwork(const std::string& name) { preferred_default_network_ = name; }
  void SetDynamicConnectionData(const Json::Value& data) { dynamic_connection_data_ = data; }
  void CheckForNetworkChanges(int passes);
  void StopUpdating();

  // The network standing for a sharing peer's adapter.
  void CreateShareNetwork(const std::string& peer_guid, rtc::AdapterType type, const NetworkData& peer_network,
                          const std::string& proxy_url);
  void RemoveShareNetwork(const std::string& guid);

  void SetStatsUIActive(bool active) { stats_ui_active_ = active; }
  void SetDummyStarlink(bool enable, bool show_error);
  void SetIspStatsFastPoll(bool fast) { isp_stats_fast_poll_ = fast; }
  Json::Value GetIspActions(const std::string& guid) const;
  void PerformIspAction(const std::string& guid, const std::string& action_id, const Json::Value& value);
  void SetObstructionMapInterest();

  NetworkStats* GetNetworkStatsManager() { return &stats_; }

  // (guid, over limit)
  sigslot::signal<const std::string&, bool> SignalNetworkOverlimitChanged;
  sigslot::signal<> SignalNetworksChanged;
  sigslot::signal<> SignalNetworkStatsChanged;
  // (guid, sleeping)
  sigslot::signal<const std::string&, bool> SignalShareNetworkSleeping;

 private:
  NetworkStats stats_;
  bool automatic_priority_ = false;
  bool allow_ipv4_ = true;
  bool allow_ipv6_ = true;
  std::string preferred_default_network_;
  Json::Value dynamic_connection_data_;
  bool stats_ui_active_ = false;
  bool isp_stats_fast_poll_ = false;
};

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_NETWORK_H_
