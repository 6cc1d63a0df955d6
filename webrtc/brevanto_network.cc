#include "webrtc/brevanto_network.h"

#include "base/string_utils.h"
#include "rtc_base/logging.h"

namespace brevanto {

NetworkDirectionalMode NetworkDirectionalModeFromString(const std::string& mode) {
  // Clients send the names in any case.
  const std::string name = toLower(mode);
  if (name == "backup_off") return DIRECTIONAL_BACKUP_OFF;
  if (name == "strict_off") return DIRECTIONAL_STRICT_OFF;
  return DIRECTIONAL_ON;
}

rtc::AdapterType BrevantoNetworkManager::getAdapterType(const std::string&) const {
  return rtc::ADAPTER_TYPE_UNKNOWN;
}

rtc::AdapterType BrevantoNetworkManager::AdapterStringToType(const std::string& text) {
  static const struct {
    const char* text;
    rtc::AdapterType type;
  } kTypes[] = {
      {"Ethernet", rtc::ADAPTER_TYPE_ETHERNET},
      {"Wi-Fi", rtc::ADAPTER_TYPE_WIFI},
      {"Cellular", rtc::ADAPTER_TYPE_CELLULAR},
      {"VPN", rtc::ADAPTER_TYPE_VPN},
      {"Loopback", rtc::ADAPTER_TYPE_LOOPBACK},
      {"Bluetooth", rtc::ADAPTER_TYPE_BLUETOOTH},
      {"NetworkShare Client", rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT},
      {"NetworkShare Host", rtc::ADAPTER_TYPE_NETWORKSHARE_HOST},
  };
  for (const auto& entry : kTypes) {
    if (text == entry.text) return entry.type;
  }
  return rtc::ADAPTER_TYPE_UNKNOWN;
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
void BrevantoNetworkManager::CheckForNetworkChanges(int) {}
void BrevantoNetworkManager::StopUpdating() {}
void BrevantoNetworkManager::CreateShareNetwork(const std::string&, rtc::AdapterType, const NetworkData&,
                                                const std::string&) {}
void BrevantoNetworkManager::RemoveShareNetwork(const std::string&) {}
void BrevantoNetworkManager::SetDummyStarlink(bool, bool) {}

Json::Value BrevantoNetworkManager::GetIspActions(const std::string&) const { return Json::Value(Json::arrayValue); }

void BrevantoNetworkManager::PerformIspAction(const std::string&, const std::string&, const Json::Value&) {}
void BrevantoNetworkManager::SetObstructionMapInterest() {}

}  // namespace brevanto
