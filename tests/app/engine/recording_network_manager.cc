#include "tests/app/engine/recording_network_manager.h"

#include <utility>

namespace brevanto_test {

std::vector<RecordingNetworkManager::Call> RecordingNetworkManager::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingNetworkManager::CallNames() const {
  std::vector<std::string> names;
  for (const Call& call : Calls()) names.push_back(call.name);
  return names;
}

void RecordingNetworkManager::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void RecordingNetworkManager::Record(const std::string& name, Json::Value args) const {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({name, std::move(args)});
}

void RecordingNetworkManager::RaiseOnMain(std::function<void(brevanto::BrevantoNetworkManager&)> raise) {
  if (!main_thread_) return;
  main_thread_->PostTask([this, raise = std::move(raise)] { raise(*this); });
}

void RecordingNetworkManager::ScriptAvailability(int available, int overlimit, int never) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = Availability{available, overlimit, never};
}

void RecordingNetworkManager::ClearAvailabilityScript() {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.reset();
}

int RecordingNetworkManager::NumberAvailableNetworks() const {
  Record("NumberAvailableNetworks");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_) return script_->available;
  }
  return BrevantoNetworkManager::NumberAvailableNetworks();
}

int RecordingNetworkManager::NumberAvailableOverlimitNetworks() const {
  Record("NumberAvailableOverlimitNetworks");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_) return script_->overlimit;
  }
  return BrevantoNetworkManager::NumberAvailableOverlimitNetworks();
}

int RecordingNetworkManager::NumberAvailableNeverNetworks() const {
  Record("NumberAvailableNeverNetworks");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_) return script_->never;
  }
  return BrevantoNetworkManager::NumberAvailableNeverNetworks();
}

void RecordingNetworkManager::CreateShareNetwork(const std::string& guid, rtc::AdapterType type,
                                                 const brevanto::NetworkData& peer,
                                                 const std::string& peer_network_name) {
  Json::Value args(Json::arrayValue);
  args.append(guid);
  args.append(static_cast<int>(type));
  args.append(peer_network_name);
  Record("CreateShareNetwork", std::move(args));
  BrevantoNetworkManager::CreateShareNetwork(guid, type, peer, peer_network_name);
}

namespace {

template <class... Args>
Json::Value ArgList(Args&&... args) {
  Json::Value list(Json::arrayValue);
  (list.append(Json::Value(std::forward<Args>(args))), ...);
  return list;
}

}  // namespace

void RecordingNetworkManager::ScriptAdapterType(const std::string& guid, rtc::AdapterType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  types_[guid] = type;
}

void RecordingNetworkManager::ScriptNetworksJson(Json::Value networks) {
  std::lock_guard<std::mutex> lock(mutex_);
  networks_ = std::move(networks);
}

void RecordingNetworkManager::ScriptRequestNetworks(std::vector<std::string> names, int guids) {
  std::lock_guard<std::mutex> lock(mutex_);
  request_networks_ = std::make_pair(std::move(names), guids);
}

rtc::AdapterType RecordingNetworkManager::getAdapterType(const std::string& guid) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = types_.find(guid);
    if (found != types_.end()) return found->second;
  }
  return BrevantoNetworkManager::getAdapterType(guid);
}

void RecordingNetworkManager::GetNetworksJson(Json::Value& networks, bool include_ignored,
                                              bool include_obstruction_maps) {
  Json::Value flags(Json::arrayValue);
  flags.append(include_ignored);
  flags.append(include_obstruction_maps);
  Record("GetNetworksJson", flags);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (networks_) {
      networks = *networks_;
      return;
    }
  }
  BrevantoNetworkManager::GetNetworksJson(networks, include_ignored, include_obstruction_maps);
}

void RecordingNetworkManager::GetRequestNetworks(std::vector<brevanto::RequestHelper::InterfaceEntry>& list,
                                                 bool allow_ipv6) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request_networks_) {
      list.clear();
      for (const std::string& name : request_networks_->first) {
        brevanto::RequestHelper::InterfaceEntry entry;
        entry.name = name;
        entry.address = "10.0.0.5";
        list.push_back(entry);
      }
      return;
    }
  }
  BrevantoNetworkManager::GetRequestNetworks(list, allow_ipv6);
}

int RecordingNetworkManager::NumberAvailableGuids() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request_networks_) return request_networks_->second;
  }
  return BrevantoNetworkManager::NumberAvailableGuids();
}

void RecordingNetworkManager::OnNetworkAttemptSuccess(const std::string& guid, bool signal_change) {
  Record("OnNetworkAttemptSuccess", ArgList(guid, signal_change));
  BrevantoNetworkManager::OnNetworkAttemptSuccess(guid, signal_change);
}

void RecordingNetworkManager::SetNetworkLimit(const std::string& guid, int64_t limit, int32_t reset_day) {
  Record("SetNetworkLimit", ArgList(guid, Json::Int64(limit), reset_day));
  BrevantoNetworkManager::SetNetworkLimit(guid, limit, reset_day);
}

void RecordingNetworkManager::SetNetworkDailyLimit(const std::string& guid, int64_t limit) {
  Record("SetNetworkDailyLimit", ArgList(guid, Json::Int64(limit)));
  BrevantoNetworkManager::SetNetworkDailyLimit(guid, limit);
}

void RecordingNetworkManager::AddNetworkDailyLimitBoost(const std::string& guid, int64_t change) {
  Record("AddNetworkDailyLimitBoost", ArgList(guid, Json::Int64(change)));
  BrevantoNetworkManager::AddNetworkDailyLimitBoost(guid, change);
}

void RecordingNetworkManager::IgnoreNetworkLimit(const std::string& guid) {
  Record("IgnoreNetworkLimit", ArgList(guid));
  BrevantoNetworkManager::IgnoreNetworkLimit(guid);
}

void RecordingNetworkManager::SetNetworkRateLimitBps(const std::string& guid, uint32_t download_bps,
                                                     uint32_t upload_bps) {
  Record("SetNetworkRateLimitBps", ArgList(guid, download_bps, upload_bps));
  BrevantoNetworkManager::SetNetworkRateLimitBps(guid, download_bps, upload_bps);
}

void RecordingNetworkManager::ResetNetworkRateLimit(uint32_t download_bps, uint32_t upload_bps) {
  Record("ResetNetworkRateLimit", ArgList(download_bps, upload_bps));
  BrevantoNetworkManager::ResetNetworkRateLimit(download_bps, upload_bps);
}

void RecordingNetworkManager::SetNetworkOverlimitRateLimit(const std::string& guid, uint32_t bps) {
  Record("SetNetworkOverlimitRateLimit", ArgList(guid, bps));
  BrevantoNetworkManager::SetNetworkOverlimitRateLimit(guid, bps);
}

void RecordingNetworkManager::SetDefaultNetworkLimitsFor(const std::string& guid, bool force) {
  Record("SetDefaultNetworkLimitsFor", ArgList(guid, force));
  BrevantoNetworkManager::SetDefaultNetworkLimitsFor(guid, force);
}

void RecordingNetworkManager::UpdateWifiSsid(std::string ssid, std::string bssid, std::string adapter) {
  Record("UpdateWifiSsid", ArgList(ssid, bssid, adapter));
  BrevantoNetworkManager::UpdateWifiSsid(std::move(ssid), std::move(bssid), std::move(adapter));
}

void RecordingNetworkManager::UpdateCellNetwork(bool enabled, const std::string& network) {
  Record("UpdateCellNetwork", ArgList(enabled, network));
  BrevantoNetworkManager::UpdateCellNetwork(enabled, network);
}

void RecordingNetworkManager::SetNetworkPriority(const std::string& guid, uint32_t priority) {
  Record("SetNetworkPriority", ArgList(guid, priority));
  BrevantoNetworkManager::SetNetworkPriority(guid, priority);
}

void RecordingNetworkManager::SetDefaultPriorityFor(const std::string& guid, bool force) {
  Record("SetDefaultPriorityFor", ArgList(guid, force));
  BrevantoNetworkManager::SetDefaultPriorityFor(guid, force);
}

void RecordingNetworkManager::SetEnableAutomaticPriority(bool enabled) {
  Record("SetEnableAutomaticPriority", ArgList(enabled));
  BrevantoNetworkManager::SetEnableAutomaticPriority(enabled);
}

void RecordingNetworkManager::SetAllowedIPVersions(bool ipv4, bool ipv6) {
  Record("SetAllowedIPVersions", ArgList(ipv4, ipv6));
  BrevantoNetworkManager::SetAllowedIPVersions(ipv4, ipv6);
}

void RecordingNetworkManager::SetNetworkDirectionalModes(const std::string& guid,
                                                         brevanto::NetworkDirectionalModePair modes) {
  Record("SetNetworkDirectionalModes", ArgList(guid, static_cast<int>(modes.upload), static_cast<int>(modes.download)));
  BrevantoNetworkManager::SetNetworkDirectionalModes(guid, modes);
}

void RecordingNetworkManager::removeAdapter(const std::string& guid) {
  Record("removeAdapter", ArgList(guid));
  BrevantoNetworkManager::removeAdapter(guid);
}

void RecordingNetworkManager::resetNetworkUsage(const std::string& guid, bool with_limits) {
  Record("resetNetworkUsage", ArgList(guid, with_limits));
  BrevantoNetworkManager::resetNetworkUsage(guid, with_limits);
}

void RecordingNetworkManager::SetStatsUIActive(bool active) { Record("SetStatsUIActive", ArgList(active)); }

void RecordingNetworkManager::SetIspStatsFastPoll(bool on) { Record("SetIspStatsFastPoll", ArgList(on)); }

void RecordingNetworkManager::SetObstructionMapInterest() { Record("SetObstructionMapInterest"); }

Json::Value RecordingNetworkManager::GetIspActions(const std::string& guid) const {
  Record("GetIspActions", ArgList(guid));
  Json::Value actions(Json::arrayValue);
  actions.append(Json::Value(Json::objectValue))["id"] = "reboot";
  return actions;
}

bool RecordingNetworkManager::PerformIspAction(const std::string& guid, const std::string& action_id,
                                               const Json::Value& value) {
  Record("PerformIspAction", ArgList(guid, action_id, value));
  return true;
}

void RecordingNetworkManager::SetDummyStarlink(bool enable, bool show_error) {
  Record("SetDummyStarlink", ArgList(enable, show_error));
}

}  // namespace brevanto_test
