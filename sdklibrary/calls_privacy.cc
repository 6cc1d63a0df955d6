// Privacy-settings and DNS-server calls.

#include <algorithm>

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

using PrivacyResult = BrevantoSDK_PrivacySettingsResult;

constexpr uint16_t kMaxDnsServers = 3;

PrivacyResult RunPrivacySetter(WebsocketImpl* link, const char* request, const char* key,
                               Json::Value value, ResultCallback<PrivacyResult> callback,
                               void* context) {
  Json::Value payload;
  payload[key] = std::move(value);
  return runPlainCall<PrivacyResult>(
      link, settingCall(request, std::move(payload), events::kPrivacySettings), callback, context,
      setPrivacySettings);
}

}  // namespace

PrivacyResult BrevantoSDK::getPrivacySettings(ResultCallback<PrivacyResult> callback,
                                              void* context) {
  return runPlainCall<PrivacyResult>(
      websocket.get(),
      subscriptionCall("request_privacy_settings", Json::Value(), events::kPrivacySettings),
      callback, context, setPrivacySettings);
}

PrivacyResult BrevantoSDK::setAdvancedIspStats(bool enable, ResultCallback<PrivacyResult> callback,
                                               void* context) {
  return RunPrivacySetter(websocket.get(), "set_advanced_isp_stats", "enable", enable, callback,
                          context);
}

PrivacyResult BrevantoSDK::setAppAnalytics(bool enable, ResultCallback<PrivacyResult> callback,
                                           void* context) {
  return RunPrivacySetter(websocket.get(), "set_privacy_app_analytics", "app_analytics", enable,
                          callback, context);
}

PrivacyResult BrevantoSDK::setRequestToDisableDoH(bool enable,
                                                  ResultCallback<PrivacyResult> callback,
                                                  void* context) {
  // The engine reads this key; its report carries the value as "request_disable_doh".
  return RunPrivacySetter(websocket.get(), "set_request_to_disable_doh", "request_to_disable_doh",
                          enable, callback, context);
}

PrivacyResult BrevantoSDK::setDNSServers(uint16_t count, const char (*servers)[100],
                                         ResultCallback<PrivacyResult> callback, void* context) {
  if (missingList(count, servers)) return refusedCall<PrivacyResult>(invalidArgument);
  Json::Value list(Json::arrayValue);
  for (uint16_t i = 0; i < std::min(count, kMaxDnsServers); ++i) list.append(fieldText(servers[i]));
  return RunPrivacySetter(websocket.get(), "set_dns_servers", "dns_addresses", std::move(list),
                          callback, context);
}

}  // namespace brevantosdk
