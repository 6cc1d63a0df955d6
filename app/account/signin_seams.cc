// Operations of the network-sharing flow that sign-in and the channel events call. Until
// that flow is built each one only says that it was asked.

#include "app/engine/brevanto.h"
#include "rtc_base/logging.h"

namespace brevanto {

void Brevanto::updateNetworkSharingNetworks() {
  RTC_LOG(LS_VERBOSE) << "updateNetworkSharingNetworks: not built yet";
}

}  // namespace brevanto
