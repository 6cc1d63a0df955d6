// Operations of the remote-configuration and network-sharing flows that sign-in and the
// channel events call. Until those flows are built each one only says that it was asked.

#include "app/brevanto.h"
#include "rtc_base/logging.h"

namespace brevanto {

void Brevanto::toggleRemoteConfigEnabled() { RTC_LOG(LS_VERBOSE) << "toggleRemoteConfigEnabled: not built yet"; }
void Brevanto::updateNetworkSharingNetworks() {
  RTC_LOG(LS_VERBOSE) << "updateNetworkSharingNetworks: not built yet";
}

}  // namespace brevanto
