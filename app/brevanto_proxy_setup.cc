// Steps that prepare the local flow proxy: its tunnel addresses, the networks it may use and
// what the application blocker learns about IPv6. Until the traffic-steering flow fills them
// in each one only says that it was asked.

#include "app/brevanto.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"

namespace brevanto {

void Brevanto::configureProxyTunConfig(proxyproto::ProxyConfig&, bool) {
  RTC_LOG(LS_VERBOSE) << "configureProxyTunConfig: not built yet";
}

void Brevanto::setLocalProxyInterfaceList(proxyproto::ProxyController&) {
  RTC_LOG(LS_VERBOSE) << "setLocalProxyInterfaceList: not built yet";
}

void Brevanto::updateAppBlockerIPv6Status(proxyproto::ProxyController&) {
  RTC_LOG(LS_VERBOSE) << "updateAppBlockerIPv6Status: not built yet";
}

}  // namespace brevanto
