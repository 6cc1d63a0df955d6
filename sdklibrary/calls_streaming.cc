// Streaming-settings calls.

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/list_payloads.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

using Result = BrevantoSDK_StreamingSettingsResult;

Result RunSetter(WebsocketImpl* link, const char* request, const char* key, Json::Value list,
                 ResultCallback<Result> callback, void* context) {
  Json::Value payload;
  payload[key] = std::move(list);
  return runPlainCall<Result>(link, settingCall(request, payload, events::kStreamingSettings),
                              callback, context, setStreamingResult);
}

}  // namespace

Result BrevantoSDK::getStreamingSettings(ResultCallback<Result> callback, void* context) {
  return runPlainCall<Result>(
      websocket.get(),
      subscriptionCall("request_streaming_settings", Json::Value(), events::kStreamingSettings),
      callback, context, setStreamingResult);
}

Result BrevantoSDK::setStreamingDomains(uint16_t count, const char (*domains)[50],
                                        ResultCallback<Result> callback, void* context) {
  if (missingList(count, domains)) return refusedCall<Result>(invalidArgument);
  return RunSetter(websocket.get(), "set_streaming_domains", "domains",
                   domainListPayload(count, domains), callback, context);
}

Result BrevantoSDK::setStreamingIPv4(uint16_t count, const struct in_addr* addresses,
                                     ResultCallback<Result> callback, void* context) {
  if (missingList(count, addresses)) return refusedCall<Result>(invalidArgument);
  return RunSetter(websocket.get(), "set_streaming_ipv4", "ipv4", ipv4ListPayload(count, addresses),
                   callback, context);
}

Result BrevantoSDK::setStreamingIPv6(uint16_t count, const struct in6_addr* addresses,
                                     ResultCallback<Result> callback, void* context) {
  if (missingList(count, addresses)) return refusedCall<Result>(invalidArgument);
  return RunSetter(websocket.get(), "set_streaming_ipv6", "ipv6", ipv6ListPayload(count, addresses),
                   callback, context);
}

Result BrevantoSDK::setStreamingPorts(uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
                                      ResultCallback<Result> callback, void* context) {
  if (missingList(count, ports)) return refusedCall<Result>(invalidArgument);
  return RunSetter(websocket.get(), "set_streaming_ports", "ports", portListPayload(count, ports),
                   callback, context);
}

}  // namespace brevantosdk
