// The manager's switches of the engine's settings: the preferred default network and the
// allowed address families.

#include "rtc_base/logging.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {

void BrevantoNetworkManager::SetPreferredDefaultNetwork(const std::string& guid) {
  RTC_LOG(LS_INFO) << "Updating preferred default network to " << guid;
  preferred_default_network_ = guid;
  force_signal_ = true;
}

void BrevantoNetworkManager::SetAllowedIPVersions(bool ipv4, bool ipv6) {
  allow_ipv4_ = ipv4;
  allow_ipv6_ = ipv6;
  RTC_LOG(LS_INFO) << "SetAllowedIPVersions ipv4 " << ipv4 << ", ipv6 " << ipv6;
}

}  // namespace brevanto
