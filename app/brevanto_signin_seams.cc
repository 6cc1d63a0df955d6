// Operations of the account-data, automatic-account, privacy and network-sharing flows that
// sign-in and the channel events call. Until those flows are built each one only says that
// it was asked.

#include "app/brevanto.h"
#include "rtc_base/logging.h"

namespace brevanto {

bool Brevanto::isEligibleForAutoAccount() {
  RTC_LOG(LS_VERBOSE) << "isEligibleForAutoAccount: not built yet";
  return false;
}
void Brevanto::checkForAutoAccount(bool, bool) { RTC_LOG(LS_VERBOSE) << "checkForAutoAccount: not built yet"; }
void Brevanto::forgetAccountingData() { RTC_LOG(LS_VERBOSE) << "forgetAccountingData: not built yet"; }
void Brevanto::toggleRemoteConfigEnabled() { RTC_LOG(LS_VERBOSE) << "toggleRemoteConfigEnabled: not built yet"; }
void Brevanto::updateNetworkSharingNetworks() {
  RTC_LOG(LS_VERBOSE) << "updateNetworkSharingNetworks: not built yet";
}

}  // namespace brevanto
