// Network-sharing calls: settings, discovery, connecting to a host, peers and pairing.

#include <json/reader.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

using SettingsResult = BrevantoSDK_NetworkSharingSettingsResult;
using ConnectionResult = BrevantoSDK_NetworkSharingConnectionResult;
using SharesResult = BrevantoSDK_NetworkSharingAvailableSharesResult;
using PairResult = BrevantoSDK_NetworkSharingPairResult;

constexpr int64_t kReconnectTimeoutMs = 60000;
constexpr int64_t kPairRequestTimeoutMs = 70000;
constexpr char kUuid[] = "uuid";
constexpr char kAllow[] = "allow";

// The bytes of a Base64 text (RFC 4648 alphabet), up to its padding or to the first character
// that is not of the alphabet.
std::string DecodeBase64(const std::string& text) {
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else {
      break;  // padding or a fault
    }
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return bytes;
}

// The host uuid that a connect code names: the "u" of the JSON object that it encodes.
bool HostOfConnectCode(const char* code, std::string* uuid) {
  const std::string decoded = DecodeBase64(code);
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(decoded.data(), decoded.data() + decoded.size(), &root, &errors)) {
      return false;
    }
  } catch (const std::exception&) {  // nesting deeper than the reader allows
    return false;
  }
  if (!root.isObject() || !root.isMember("u")) return false;
  *uuid = jsonToString(root["u"]);
  return true;
}

Json::Value UuidFilter(const std::string& uuid) {
  Json::Value filter;
  filter[kUuid] = uuid;
  return filter;
}

SettingsResult RunSettingsSetter(WebsocketImpl* link, const char* request, const char* key,
                                 Json::Value value, ResultCallback<SettingsResult> callback,
                                 void* context) {
  Json::Value payload;
  payload[key] = std::move(value);
  return runPlainCall<SettingsResult>(
      link, settingCall(request, payload, events::kNetworkSharingSettings), callback, context,
      setNetworkSharingSettings);
}

// Connecting to a host: an authenticated status, or a failing report, answers the call; any
// other status report is an intermediate one and leaves the call waiting, time-out included.
ConnectionResult RunConnection(WebsocketImpl* link, const char* request, const Json::Value& payload,
                               const std::vector<std::string>& uuids, int64_t timeout,
                               ResultCallback<ConnectionResult> callback, void* context) {
  auto holder = std::make_shared<lockedResult<ConnectionResult>>();
  if (link == nullptr) {
    noWebsocketImplementation(holder->result);
    return copyResult(holder);
  }
  EventDescription description;
  description.timeout = timeout;
  link->sendRequest(description, request, payload);
  for (const std::string& uuid : uuids) {
    link->waitForEventWithMember(description, events::kPeerStatusChange, UuidFilter(uuid));
  }
  wsNonSubscriptionWrapper<ConnectionResult>(
      callback, context, link, description, holder,
      [holder](const std::string& event, const std::string&, const Json::Value& message) {
        if (event != events::kPeerStatusChange) return false;
        const Json::Value& report = jsonElement(message, 1);
        if (memberInt32(report, "peerStatus") !=
                BrevantoSDK_NetworkSharingPeerStatus_Authenticated &&
            memberInt32(report, "type") == 0) {
          return false;
        }
        setStatusChangeResult(holder->result, report);
        return true;
      });
  return copyResult(holder);
}

SharesResult RunPeerSetter(WebsocketImpl* link, const char* request, const char* uuid, bool allow,
                           ResultCallback<SharesResult> callback, void* context) {
  Json::Value payload;
  payload[kUuid] = uuid;
  payload[kAllow] = allow;
  return runPlainCall<SharesResult>(link, oneShotCall(request, payload, events::kSharesAvailable),
                                    callback, context, setNetworkSharingAvailableShares);
}

// Pairing: the peer's pair-change report answers the call; a status report for the peer
// answers it only when it reports a failure.
PairResult RunPairing(WebsocketImpl* link, const char* request, const Json::Value& payload,
                      const std::string& uuid, int64_t timeout, ResultCallback<PairResult> callback,
                      void* context) {
  auto holder = std::make_shared<lockedResult<PairResult>>();
  if (link == nullptr) {
    noWebsocketImplementation(holder->result);
    return copyResult(holder);
  }
  EventDescription description;
  description.timeout = timeout;
  link->sendRequest(description, request, payload);
  link->waitForEventWithMember(description, events::kPeerPairChange, UuidFilter(uuid));
  link->waitForEventWithMember(description, events::kPeerStatusChange, UuidFilter(uuid));
  wsNonSubscriptionWrapper<PairResult>(
      callback, context, link, description, holder,
      [holder](const std::string& event, const std::string&, const Json::Value& message) {
        const Json::Value& report = jsonElement(message, 1);
        if (event == events::kPeerStatusChange) {
          if (memberInt32(report, "type") == 0) return false;
          setPairErrorResult(holder->result, report);
          return true;
        }
        if (event != events::kPeerPairChange) return false;
        holder->result.error = false;
        setPairResult(holder->result, report);
        return true;
      });
  return copyResult(holder);
}

}  // namespace

SettingsResult BrevantoSDK::getNetworkSharingSettings(ResultCallback<SettingsResult> callback,
                                                      void* context) {
  return runPlainCall<SettingsResult>(
      websocket.get(),
      subscriptionCall("request_networksharing_settings", Json::Value(),
                       events::kNetworkSharingSettings),
      callback, context, setNetworkSharingSettings);
}

SettingsResult BrevantoSDK::setNetworkSharingClientEnabled(bool enabled,
                                                           ResultCallback<SettingsResult> callback,
                                                           void* context) {
  return RunSettingsSetter(websocket.get(), "set_networksharing_client_enabled", "client_enabled",
                           enabled, callback, context);
}

SettingsResult BrevantoSDK::setNetworkSharingHostEnabled(bool, ResultCallback<SettingsResult>,
                                                         void*) {
  return refusedCall<SettingsResult>(platformNotSupported);
}

SettingsResult BrevantoSDK::setNetworkSharingHostTunnelRateLimit(uint64_t,
                                                                 ResultCallback<SettingsResult>,
                                                                 void*) {
  return refusedCall<SettingsResult>(platformNotSupported);
}

SettingsResult BrevantoSDK::setNetworkSharingDisplayName(const char* name,
                                                         ResultCallback<SettingsResult> callback,
                                                         void* context) {
  if (anyNull({name})) return refusedCall<SettingsResult>(invalidArgument);
  return RunSettingsSetter(websocket.get(), "set_networksharing_display_name", "display_name", name,
                           callback, context);
}

SettingsResult BrevantoSDK::setNetworkSharingPairRequestBehavior(
    BrevantoSDK_NetworkSharingPairRequestBehavior behavior, ResultCallback<SettingsResult> callback,
    void* context) {
  // The engine's command and key are spelled so.
  return RunSettingsSetter(
      websocket.get(), "set_networksharing_ffvc_zthjtkj_behavior", "ffvc_zthjtkj_behavior",
      BrevantoSDK_NetworkSharingPairRequestBehavior_toString(behavior), callback, context);
}

SettingsResult BrevantoSDK::setNetworkSharingAutoPairBehavior(
    BrevantoSDK_NetworkSharingAutoPairBehavior behavior, ResultCallback<SettingsResult> callback,
    void* context) {
  return RunSettingsSetter(
      websocket.get(), "set_networksharing_auto_pair_behavior", "auto_pair_behavior",
      BrevantoSDK_NetworkSharingAutoPairBehavior_toString(behavior), callback, context);
}

SettingsResult BrevantoSDK::setNetworkSharingAlwaysOnDiscovery(
    bool enabled, ResultCallback<SettingsResult> callback, void* context) {
  return RunSettingsSetter(websocket.get(), "set_networksharing_always_on_discovery",
                           "always_on_discovery", enabled, callback, context);
}

namespace {

void FillDiscovery(BrevantoSDK_NetworkSharingDiscoveryResult& r, const Json::Value& report) {
  r.discoveryActive = memberBool(report, "discovering");
}

}  // namespace

BrevantoSDK_NetworkSharingDiscoveryResult BrevantoSDK::startNetworkSharingDiscovery(
    ResultCallback<BrevantoSDK_NetworkSharingDiscoveryResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_NetworkSharingDiscoveryResult>(
      websocket.get(),
      oneShotCall("start_networksharing_discovery", Json::Value(),
                  events::kNetworkSharingDiscovery),
      callback, context, FillDiscovery);
}

BrevantoSDK_NetworkSharingDiscoveryResult BrevantoSDK::getNetworkSharingDiscovery(
    ResultCallback<BrevantoSDK_NetworkSharingDiscoveryResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_NetworkSharingDiscoveryResult>(
      websocket.get(),
      subscriptionCall("get_networksharing_discovery", Json::Value(),
                       events::kNetworkSharingDiscovery),
      callback, context, FillDiscovery);
}

ConnectionResult BrevantoSDK::connectToNetworkShareViaConnectCode(
    const char* code, ResultCallback<ConnectionResult> callback, void* context) {
  std::string host;
  if (code == nullptr || !HostOfConnectCode(code, &host)) {
    return refusedCall<ConnectionResult>(invalidArgument);
  }
  Json::Value payload;
  payload["connect_code"] = code;
  // Status reports for the host and for the empty uuid answer the call.
  return RunConnection(websocket.get(), "connect_to_networkshare_connectcode", payload,
                       {host, std::string()}, kDefaultRequestTimeoutMs, callback, context);
}

ConnectionResult BrevantoSDK::reconnectToNetworkShare(const char* uuid,
                                                      ResultCallback<ConnectionResult> callback,
                                                      void* context) {
  if (anyNull({uuid})) return refusedCall<ConnectionResult>(invalidArgument);
  Json::Value payload;
  payload[kUuid] = uuid;
  return RunConnection(websocket.get(), "reconnect_to_networkshare", payload, {uuid},
                       kReconnectTimeoutMs, callback, context);
}

ConnectionResult BrevantoSDK::listenForNetworkSharePeerStatusChange(
    ResultCallback<ConnectionResult> callback, void* context) {
  return runListener<ConnectionResult>(
      websocket.get(), events::kPeerStatusChange, callback, context,
      [](ConnectionResult& r, const Json::Value& report) {
        setStatusChangeResult(r, report);
        r.error = false;  // the report's type and message stay for the listener to read
      });
}

SharesResult BrevantoSDK::getNetworkSharesAvailable(ResultCallback<SharesResult> callback,
                                                    void* context) {
  return runPlainCall<SharesResult>(websocket.get(),
                                    subscriptionCall("request_networksharing_sharesavailable",
                                                     Json::Value(), events::kSharesAvailable),
                                    callback, context, setNetworkSharingAvailableShares);
}

SharesResult BrevantoSDK::setNetworkSharingPeerAutoReconnect(const char* uuid, bool allow,
                                                             ResultCallback<SharesResult> callback,
                                                             void* context) {
  if (anyNull({uuid})) return refusedCall<SharesResult>(invalidArgument);
  return RunPeerSetter(websocket.get(), "set_networksharing_peer_auto_reconnect", uuid, allow,
                       callback, context);
}

SharesResult BrevantoSDK::setNetworkSharingPeerAllowAsHost(const char* uuid, bool allow,
                                                           ResultCallback<SharesResult> callback,
                                                           void* context) {
  if (anyNull({uuid})) return refusedCall<SharesResult>(invalidArgument);
  return RunPeerSetter(websocket.get(), "set_networksharing_peer_allow_as_host", uuid, allow,
                       callback, context);
}

SharesResult BrevantoSDK::setNetworkSharingPeerAllowAsClient(const char* uuid, bool allow,
                                                             ResultCallback<SharesResult> callback,
                                                             void* context) {
  if (anyNull({uuid})) return refusedCall<SharesResult>(invalidArgument);
  return RunPeerSetter(websocket.get(), "set_networksharing_peer_allow_as_client", uuid, allow,
                       callback, context);
}

PairResult BrevantoSDK::unpairNetworkSharingPeer(const char* uuid,
                                                 ResultCallback<PairResult> callback,
                                                 void* context) {
  if (anyNull({uuid})) return refusedCall<PairResult>(invalidArgument);
  Json::Value payload;
  payload[kUuid] = uuid;
  return runPlainCall<PairResult>(
      websocket.get(), oneShotCall("unpair_networksharing_peer", payload, events::kPeerPairChange),
      callback, context, setPairResult);
}

PairResult BrevantoSDK::requestNetworkSharingPair(const char* uuid,
                                                  ResultCallback<PairResult> callback,
                                                  void* context) {
  if (anyNull({uuid})) return refusedCall<PairResult>(invalidArgument);
  Json::Value payload;
  payload[kUuid] = uuid;
  return RunPairing(websocket.get(), "request_networksharing_pair", payload, uuid,
                    kPairRequestTimeoutMs, callback, context);
}

PairResult BrevantoSDK::allowNetworkSharingPair(const char* uuid, bool allow,
                                                ResultCallback<PairResult> callback,
                                                void* context) {
  if (anyNull({uuid})) return refusedCall<PairResult>(invalidArgument);
  Json::Value payload;
  payload[kUuid] = uuid;
  payload[kAllow] = allow;
  return RunPairing(websocket.get(), "allow_networksharing_pair", payload, uuid,
                    kDefaultRequestTimeoutMs, callback, context);
}

PairResult BrevantoSDK::listenForNetworkSharePairRequest(ResultCallback<PairResult> callback,
                                                         void* context) {
  return runListener<PairResult>(websocket.get(), events::kPairRequest, callback, context,
                                 setPairResult);
}

PairResult BrevantoSDK::listenForNetworkShareNewPeerAvailable(ResultCallback<PairResult> callback,
                                                              void* context) {
  return runListener<PairResult>(websocket.get(), events::kNewPeerAvailable, callback, context,
                                 setPairResult);
}

}  // namespace brevantosdk
