// Per-network settings and facts the engine sets and reads: priorities, limits, modes,
// public-address data, share networks and dish statistics. Until they are built they hold
// nothing, and every reading answers as it would for a network with nothing stored.

#include "rtc_base/logging.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {

uint32_t BrevantoNetworkManager::GetDefaultPriorityFor(rtc::AdapterType type) {
  switch (type) {
    case rtc::ADAPTER_TYPE_CELLULAR:
    case rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT:
    case rtc::ADAPTER_TYPE_NETWORKSHARE_HOST:
      return PRIORITY_SECONDARY;
    case rtc::ADAPTER_TYPE_BLUETOOTH:
      return PRIORITY_BACKUP;
    default:
      return PRIORITY_ALWAYS;
  }
}

uint32_t BrevantoNetworkManager::GetNetworkPriority(const std::string& guid, bool working) const {
  uint32_t base = automatic_priority_ ? PRIORITY_AUTOMATIC : PRIORITY_ALWAYS;
  if (auto saved = priorities_.find(guid); saved != priorities_.end()) base = saved->second;
  if (!working) return base;
  if (IsNetworkIgnored(guid)) return PRIORITY_NEVER;
  if (base != PRIORITY_AUTOMATIC) return base;
  const rtc::AdapterType type = getAdapterType(guid);
  if (type == rtc::ADAPTER_TYPE_BLUETOOTH) return PRIORITY_BACKUP;
  const NetworkPriority metered = getMeteredPriorityFor(guid);
  if (metered != PRIORITY_AUTOMATIC) return metered;
  return GetDefaultPriorityFor(type);
}

NetworkPriority BrevantoNetworkManager::getMeteredPriorityFor(const std::string& guid) const {
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->guid() == guid) return network->metered_priority;
  }
  return PRIORITY_AUTOMATIC;
}

void BrevantoNetworkManager::initializeAutomaticConnectionPriorityFields() {
  // "enable_automatic_priority" reads false while it is not stored.
  automatic_priority_ = false;
}

void BrevantoNetworkManager::SetPreferredDefaultNetwork(const std::string& guid) {
  RTC_LOG(LS_INFO) << "Updating preferred default network to " << guid;
  preferred_default_network_ = guid;
  force_signal_ = true;
}

bool BrevantoNetworkManager::GetNetworkData(NetworkData*, const std::string&, int, const std::string&) const {
  return false;
}

void BrevantoNetworkManager::GetNetworksJson(Json::Value&, bool, bool) const {}

void BrevantoNetworkManager::SetNetworkPriority(const std::string&, int32_t) {}
void BrevantoNetworkManager::SetNetworkRateLimitBps(const std::string&, uint32_t, uint32_t) {}
void BrevantoNetworkManager::ResetNetworkRateLimit(uint32_t, uint32_t) {}
void BrevantoNetworkManager::SetNetworkOverlimitRateLimit(const std::string&, uint32_t) {}
void BrevantoNetworkManager::SetNetworkLimit(const std::string&, int64_t, int32_t) {}
void BrevantoNetworkManager::SetNetworkDailyLimit(const std::string&, int64_t) {}
void BrevantoNetworkManager::AddNetworkDailyLimitBoost(const std::string&, int64_t) {}
void BrevantoNetworkManager::IgnoreNetworkLimit(const std::string&) {}
void BrevantoNetworkManager::SetNetworkDirectionalModes(const std::string&, NetworkDirectionalMode,
                                                        NetworkDirectionalMode) {}
void BrevantoNetworkManager::SetDefaultPriorityFor(const std::string&, bool) {}
void BrevantoNetworkManager::SetDefaultNetworkLimitsFor(const std::string&, bool) {}
void BrevantoNetworkManager::UpdateWifiSsid(const std::string&, const std::string&, const std::string&) {}
void BrevantoNetworkManager::UpdateCellNetwork(bool, const std::string&) {}
void BrevantoNetworkManager::removeAdapter(const std::string&) {}
void BrevantoNetworkManager::resetNetworkUsage(const std::string&, bool) {}

void BrevantoNetworkManager::SetAllowedIPVersions(bool ipv4, bool ipv6) {
  allow_ipv4_ = ipv4;
  allow_ipv6_ = ipv6;
  RTC_LOG(LS_INFO) << "SetAllowedIPVersions ipv4 " << ipv4 << ", ipv6 " << ipv6;
}

void BrevantoNetworkManager::OnNetworkAttemptSuccess(const std::string&, bool) {}
void BrevantoNetworkManager::CreateShareNetwork(const std::string&, rtc::AdapterType, const NetworkData&,
                                                const std::string&) {}
void BrevantoNetworkManager::RemoveShareNetwork(const std::string&) {}
void BrevantoNetworkManager::SetDummyStarlink(bool, bool) {}

Json::Value BrevantoNetworkManager::GetIspActions(const std::string&) const { return Json::Value(Json::arrayValue); }

void BrevantoNetworkManager::PerformIspAction(const std::string&, const std::string&, const Json::Value&) {}
void BrevantoNetworkManager::SetObstructionMapInterest() {}

}  // namespace brevanto
