// Operations of the engine that the connect road calls but other flows own (the local proxy,
// the tunnel device's DNS). Until those flows are built each one only says that it was asked.

#include "app/brevanto.h"
#include "rtc_base/logging.h"

namespace brevanto {

void Brevanto::setLocalProxySettings() { RTC_LOG(LS_VERBOSE) << "setLocalProxySettings: not built yet"; }
void Brevanto::enableTun() { RTC_LOG(LS_VERBOSE) << "enableTun: not built yet"; }
Json::Value Brevanto::getTunnelDnsServer() { return Json::Value(Json::arrayValue); }

}  // namespace brevanto
