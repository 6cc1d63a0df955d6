#ifndef TESTS_APP_ENGINE_RECORDING_NETWORK_MANAGER_H_
#define TESTS_APP_ENGINE_RECORDING_NETWORK_MANAGER_H_

// The adapter manager of engine tests, made by RecordingTransportChannel in place of the
// real one. It is the real manager (it enumerates whatever interface source the test gives
// it) that also records the calls the engine's connect road makes of it, can answer the
// availability counts a test scripts, and lets a test raise its signals on "main".

#include <json/value.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc_base/thread.h"
#include "webrtc/brevanto_network.h"

namespace brevanto_test {

class RecordingNetworkManager : public brevanto::BrevantoNetworkManager {
 public:
  struct Call {
    std::string name;
    Json::Value args;
  };

  // Made on the thread that becomes "main".
  RecordingNetworkManager() : main_thread_(rtc::Thread::Current()) {}

  std::vector<Call> Calls() const;
  std::vector<std::string> CallNames() const;
  void ClearCalls();
  // Posts `raise` to "main", where it runs with this manager, for example
  // [](brevanto::BrevantoNetworkManager& m) { m.SignalNetworksChanged(); }.
  void RaiseOnMain(std::function<void(brevanto::BrevantoNetworkManager&)> raise);

  // From now on the three counts answer these numbers instead of the enumerated networks.
  void ScriptAvailability(int available, int overlimit, int never);
  // Back to the enumerated networks.
  void ClearAvailabilityScript();

  int NumberAvailableNetworks() const override;
  int NumberAvailableOverlimitNetworks() const override;
  int NumberAvailableNeverNetworks() const override;
  // From now on `guid` has adapter type `type`; the other guids keep the enumerated types.
  void ScriptAdapterType(const std::string& guid, rtc::AdapterType type);
  // From now on the network list answers `networks` instead of the enumerated networks.
  void ScriptNetworksJson(Json::Value networks);
  // From now on the request networks are `names` (one address each) and the available guids
  // number `guids`.
  void ScriptRequestNetworks(std::vector<std::string> names, int guids);

  rtc::AdapterType getAdapterType(const std::string& guid) const override;
  void GetNetworksJson(Json::Value& networks, bool include_ignored, bool include_obstruction_maps) override;
  void GetRequestNetworks(std::vector<brevanto::RequestHelper::InterfaceEntry>& list, bool allow_ipv6) override;
  int NumberAvailableGuids() const override;
  // The per-adapter appliers are recorded with their arguments and then applied.
  void OnNetworkAttemptSuccess(const std::string& guid, bool signal_change) override;
  void SetNetworkLimit(const std::string& guid, int64_t limit, int32_t reset_day) override;
  void SetNetworkDailyLimit(const std::string& guid, int64_t limit) override;
  void AddNetworkDailyLimitBoost(const std::string& guid, int64_t change) override;
  void IgnoreNetworkLimit(const std::string& guid) override;
  void SetNetworkRateLimitBps(const std::string& guid, uint32_t download_bps, uint32_t upload_bps) override;
  void ResetNetworkRateLimit(uint32_t download_bps, uint32_t upload_bps) override;
  void SetNetworkOverlimitRateLimit(const std::string& guid, uint32_t bps) override;
  void SetDefaultNetworkLimitsFor(const std::string& guid, bool force) override;
  void UpdateWifiSsid(std::string ssid, std::string bssid, std::string adapter) override;
  void UpdateCellNetwork(bool enabled, const std::string& network) override;
  void SetNetworkPriority(const std::string& guid, uint32_t priority) override;
  void SetDefaultPriorityFor(const std::string& guid, bool force) override;
  void SetEnableAutomaticPriority(bool enabled) override;
  void SetAllowedIPVersions(bool ipv4, bool ipv6) override;
  void SetNetworkDirectionalModes(const std::string& guid, brevanto::NetworkDirectionalModePair modes) override;
  void removeAdapter(const std::string& guid) override;
  void resetNetworkUsage(const std::string& guid, bool with_limits) override;
  // Recorded as [guid, adapter type, peer network name].
  void CreateShareNetwork(const std::string& guid, rtc::AdapterType type, const brevanto::NetworkData& peer,
                          const std::string& peer_network_name) override;
  // The statistics-view and dish calls are only recorded; GetIspActions answers
  // [{"id":"reboot"}] for any guid.
  void SetStatsUIActive(bool active) override;
  void SetIspStatsFastPoll(bool on) override;
  void SetObstructionMapInterest() override;
  Json::Value GetIspActions(const std::string& guid) const override;
  bool PerformIspAction(const std::string& guid, const std::string& action_id, const Json::Value& value) override;
  void SetDummyStarlink(bool enable, bool show_error) override;

 private:
  struct Availability {
    int available = 0;
    int overlimit = 0;
    int never = 0;
  };
  void Record(const std::string& name, Json::Value args = Json::Value(Json::arrayValue)) const;

  rtc::Thread* const main_thread_;
  mutable std::mutex mutex_;  // guards calls_ and script_
  mutable std::vector<Call> calls_;
  std::optional<Availability> script_;
  std::map<std::string, rtc::AdapterType> types_;
  std::optional<Json::Value> networks_;
  std::optional<std::pair<std::vector<std::string>, int>> request_networks_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_ENGINE_RECORDING_NETWORK_MANAGER_H_
