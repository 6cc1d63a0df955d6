// Streaming-settings calls.

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/list_payloads.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

using StreamingResult = BrevantoSDK_StreamingSettingsResult;

// Shared by the four list setters, which differ only in request name, payload key and the way the
// list is built. The list is moved into the payload, so passing a freshly built one costs no copy
// here.
StreamingResult RunSetter(WebsocketImpl* link, const char* request, const char* key, Json::Value list,
                 ResultCallback<StreamingResult> callback, void* context) {
  Json::Value payload;
  payload[key] = std::move(list);
  // Reads back the streaming-settings event with the getter's reader, so a setter's result
  // describes the streaming settings and not just the list that was sent.
  return runPlainCall<StreamingResult>(link, settingCall(request, payload, events::kStreamingSettings),
                              callback, context, setStreamingResult);
}

}  // namespace

// The event and reader are the ones that RunSetter uses; a change to either has to suit both.
StreamingResult BrevantoSDK::getStreamingSettings(ResultCallback<StreamingResult> callback, void* context) {
  return runPlainCall<StreamingResult>(
      websocket.get(),
      subscriptionCall("request_streaming_settings", Json::Value(), events::kStreamingSettings),
      callback, context, setStreamingResult);
}

// Each domain is a fixed row of 50 characters, so the caller passes one contiguous block and not
// an array of pointers.
StreamingResult BrevantoSDK::setStreamingDomains(uint16_t count, const char (*domains)[50],
                                        ResultCallback<StreamingResult> callback, void* context) {
  // Has to come before the payload builder is called, which is given the count and the pointer as
  // they are.
  if (missingList(count, domains)) return refusedCall<StreamingResult>(invalidArgument);
  return RunSetter(websocket.get(), "set_streaming_domains", "domains",
                   domainListPayload(count, domains), callback, context);
}

// Takes binary in_addr values; turning them into a JSON list is left to the payload builder.
StreamingResult BrevantoSDK::setStreamingIPv4(uint16_t count, const struct in_addr* addresses,
                                     ResultCallback<StreamingResult> callback, void* context) {
  if (missingList(count, addresses)) return refusedCall<StreamingResult>(invalidArgument);
  return RunSetter(websocket.get(), "set_streaming_ipv4", "ipv4", ipv4ListPayload(count, addresses),
                   callback, context);
}

// The IPv6 counterpart, with its own request and key, so the two address families are set by
// separate calls.
StreamingResult BrevantoSDK::setStreamingIPv6(uint16_t count, const struct in6_addr* addresses,
                                     ResultCallback<StreamingResult> callback, void* context) {
  if (missingList(count, addresses)) return refusedCall<StreamingResult>(invalidArgument);
  return RunSetter(websocket.get(), "set_streaming_ipv6", "ipv6", ipv6ListPayload(count, addresses),
                   callback, context);
}

// Passes the port list to the shared builder, without the refusal of ranges that
// setForwardPortsWithDestination applies.
StreamingResult BrevantoSDK::setStreamingPorts(uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
                                      ResultCallback<StreamingResult> callback, void* context) {
  if (missingList(count, ports)) return refusedCall<StreamingResult>(invalidArgument);
  return RunSetter(websocket.get(), "set_streaming_ports", "ports", portListPayload(count, ports),
                   callback, context);
}

}  // namespace brevantosdk
