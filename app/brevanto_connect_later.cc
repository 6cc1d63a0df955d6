// Operations of the engine that the connect road calls but other flows own (the policy
// report, accounting, the local proxy, the tunnel device's DNS, the default settings). Until those flows are built each one only says that it was asked.

#include "app/brevanto.h"
#include "rtc_base/logging.h"

namespace brevanto {

void Brevanto::checkPolicyReported() { RTC_LOG(LS_VERBOSE) << "checkPolicyReported: not built yet"; }
void Brevanto::PostCaptiveCheckIfSingleNetwork() {
  RTC_LOG(LS_VERBOSE) << "PostCaptiveCheckIfSingleNetwork: not built yet";
}
void Brevanto::UpdateAccountingData(bool, bool) { RTC_LOG(LS_VERBOSE) << "UpdateAccountingData: not built yet"; }
void Brevanto::setLocalProxySettings() { RTC_LOG(LS_VERBOSE) << "setLocalProxySettings: not built yet"; }
void Brevanto::enableTun() { RTC_LOG(LS_VERBOSE) << "enableTun: not built yet"; }
Json::Value Brevanto::getTunnelDnsServer() { return Json::Value(Json::arrayValue); }

}  // namespace brevanto
