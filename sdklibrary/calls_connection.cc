// State, version, connect, disconnect and sign-in calls.

#include <string>

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

constexpr int64_t kConnectTimeoutMs = 60000;
constexpr int64_t kDisconnectTimeoutMs = 10000;
constexpr int64_t kActivationTimeoutMs = 30000;
constexpr int64_t kSignInTimeoutMs = 60000;
constexpr char kConnectRequest[] = "server_auto_connect";
constexpr char kStateRequest[] = "request_current_state";
constexpr char kPlaceSeparator[] = "|";
constexpr char kExactPrefix[] = "#";

Json::Value StateFilter(BrevantoSDK_State state) {
  Json::Value filter;
  filter["state"] = static_cast<Json::Int>(state);
  return filter;
}

}  // namespace

BrevantoSDK_StateResult BrevantoSDK::getState(ResultCallback<BrevantoSDK_StateResult> callback,
                                              void* context) {
  return runPlainCall<BrevantoSDK_StateResult>(
      websocket.get(), subscriptionCall(kStateRequest, Json::Value(), events::kCurrentState),
      callback, context, [](BrevantoSDK_StateResult& r, const Json::Value& payload) {
        r.state = stateFromPayload(payload);
      });
}

BrevantoSDK_VersionResult BrevantoSDK::getVersion(
    ResultCallback<BrevantoSDK_VersionResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_VersionResult>(
      websocket.get(), oneShotCall("request_version_data", Json::Value(), events::kVersionData),
      callback, context, [](BrevantoSDK_VersionResult& r, const Json::Value& payload) {
        // Each number keeps its low 16 bits.
        r.maj = static_cast<uint16_t>(memberInt32(payload, "maj"));
        r.min = static_cast<uint16_t>(memberInt32(payload, "min"));
        r.bug = static_cast<uint16_t>(memberInt32(payload, "bug"));
        r.build = static_cast<uint16_t>(memberInt32(payload, "build"));
      });
}

BrevantoSDK_ConnectResult BrevantoSDK::connectToken(
    const std::string& token, ResultCallback<BrevantoSDK_ConnectResult> callback, void* context) {
  auto holder = std::make_shared<lockedResult<BrevantoSDK_ConnectResult>>();
  if (!websocket) {
    noWebsocketImplementation(holder->result);
    return copyResult(holder);
  }
  EventDescription description;
  description.timeout = kConnectTimeoutMs;
  Json::Value payload;
  payload["server"] = token;
  websocket->sendRequest(description, kConnectRequest, payload);
  websocket->subscribeToEvent(description, events::kConnectedServer);
  websocket->waitForEventWithMember(description, events::kCurrentState,
                                    StateFilter(BrevantoSDK_State_Connected));
  websocket->waitForEvent(description, events::kConnectError);
  websocket->waitForEvent(description, events::kLoginError);
  wsNonSubscriptionWrapper<BrevantoSDK_ConnectResult>(
      callback, context, websocket.get(), description, holder, kConnectRequest,
      [holder](const std::string& event, const std::string&, const Json::Value& message) {
        return connectCallback(holder->result, event, message);
      });
  return copyResult(holder);
}

BrevantoSDK_ConnectResult BrevantoSDK::connectCombined(
    const char* token, ResultCallback<BrevantoSDK_ConnectResult> callback, void* context) {
  if (anyNull({token})) return refusedCall<BrevantoSDK_ConnectResult>(invalidArgument);
  return connectToken(token, callback, context);
}

BrevantoSDK_ConnectResult BrevantoSDK::connectAuto(
    BrevantoSDK_AutoConnectMethod method, ResultCallback<BrevantoSDK_ConnectResult> callback,
    void* context) {
  const char* token = "auto";  // also for proxy: only connectProxy sends "proxy"
  switch (method) {
    case BrevantoSDK_AutoConnectMethod_Closest:
      token = "user";
      break;
    case BrevantoSDK_AutoConnectMethod_Private:
      token = "userprivate";
      break;
    case BrevantoSDK_AutoConnectMethod_Public:
      token = "userpublic";
      break;
    case BrevantoSDK_AutoConnectMethod_Last:
      token = "last";
      break;
    case BrevantoSDK_AutoConnectMethod_P2p:
      token = "p2p";
      break;
    case BrevantoSDK_AutoConnectMethod_IgnoreLast:
      token = "ignorelast";
      break;
    case BrevantoSDK_AutoConnectMethod_Country:
    case BrevantoSDK_AutoConnectMethod_Exact:
      return refusedCall<BrevantoSDK_ConnectResult>(noWebsocketImplementation);
    default:
      break;
  }
  return connectToken(token, callback, context);
}

BrevantoSDK_ConnectResult BrevantoSDK::connectCountry(
    const char* country, ResultCallback<BrevantoSDK_ConnectResult> callback, void* context) {
  return connectCombined(country, callback, context);
}

BrevantoSDK_ConnectResult BrevantoSDK::connectCity(
    const char* country, const char* city, ResultCallback<BrevantoSDK_ConnectResult> callback,
    void* context) {
  if (anyNull({country, city})) return refusedCall<BrevantoSDK_ConnectResult>(invalidArgument);
  return connectToken(std::string(country) + kPlaceSeparator + city, callback, context);
}

BrevantoSDK_ConnectResult BrevantoSDK::connectServer(
    const char* country, const char* city, int32_t num,
    ResultCallback<BrevantoSDK_ConnectResult> callback, void* context) {
  if (anyNull({country, city})) return refusedCall<BrevantoSDK_ConnectResult>(invalidArgument);
  return connectToken(
      std::string(country) + kPlaceSeparator + city + kPlaceSeparator + std::to_string(num),
      callback, context);
}

BrevantoSDK_ConnectResult BrevantoSDK::connectServerExact(
    const char* country, const char* city, int32_t num,
    ResultCallback<BrevantoSDK_ConnectResult> callback, void* context) {
  if (anyNull({country, city})) return refusedCall<BrevantoSDK_ConnectResult>(invalidArgument);
  return connectToken(std::string(kExactPrefix) + country + kPlaceSeparator + city +
                          kPlaceSeparator + std::to_string(num),
                      callback, context);
}

BrevantoSDK_ConnectResult BrevantoSDK::connectProxy(
    ResultCallback<BrevantoSDK_ConnectResult> callback, void* context) {
  return connectToken("proxy", callback, context);
}

BrevantoSDK_ConnectResult BrevantoSDK::connectIgnoreLast(
    ResultCallback<BrevantoSDK_ConnectResult> callback, void* context) {
  return connectToken("ignorelast", callback, context);
}

BrevantoSDK_StateResult BrevantoSDK::disconnectWithReason(
    const char* reason, ResultCallback<BrevantoSDK_StateResult> callback, void* context) {
  auto holder = std::make_shared<lockedResult<BrevantoSDK_StateResult>>();
  if (!websocket) {
    noWebsocketImplementation(holder->result);
    return copyResult(holder);
  }
  EventDescription description;
  description.timeout = kDisconnectTimeoutMs;
  Json::Value payload;
  if (reason != nullptr && reason[0] != '\0') payload["extendedDisconnectReason"] = reason;
  websocket->sendRequest(description, "server_disconnect", payload);
  websocket->waitForEventWithMember(description, events::kCurrentState,
                                    StateFilter(BrevantoSDK_State_LoggedIn));
  websocket->waitForEventWithMember(description, events::kCurrentState,
                                    StateFilter(BrevantoSDK_State_LoggedOut));
  wsNonSubscriptionWrapper<BrevantoSDK_StateResult>(
      callback, context, websocket.get(), description, holder,
      [holder](const std::string& event, const std::string&, const Json::Value& message) {
        if (event != events::kCurrentState) return false;
        holder->result.error = false;
        holder->result.state = stateFromPayload(jsonElement(message, 1));
        return true;
      });
  return copyResult(holder);
}

BrevantoSDK_StateResult BrevantoSDK::disconnect(ResultCallback<BrevantoSDK_StateResult> callback,
                                                void* context) {
  return disconnectWithReason(nullptr, callback, context);
}

BrevantoSDK_ActivationCodeResult BrevantoSDK::getActivationCode(
    ResultCallback<BrevantoSDK_ActivationCodeResult> callback, void* context) {
  PlainCall call =
      subscriptionCall("request_activation_code", Json::Value(), events::kActivationCode);
  call.timeout = kActivationTimeoutMs;
  return runPlainCall<BrevantoSDK_ActivationCodeResult>(
      websocket.get(), call, callback, context,
      [](BrevantoSDK_ActivationCodeResult& r, const Json::Value& payload) {
        const int32_t type = memberInt32(payload, "type");
        if (type != 0) {
          // The code and address of an earlier report stay.
          setResultError(r, type, memberText(payload, "msg"));
          return;
        }
        copyText(r.activationCode, memberText(payload, "activation_code"));
        copyText(r.activationUrl, memberText(payload, "activation_url"));
      });
}

BrevantoSDK_StateResult BrevantoSDK::signIn(const char* request, const Json::Value& payload,
                                            ResultCallback<BrevantoSDK_StateResult> callback,
                                            void* context) {
  auto holder = std::make_shared<lockedResult<BrevantoSDK_StateResult>>();
  if (!websocket) {
    noWebsocketImplementation(holder->result);
    return copyResult(holder);
  }
  EventDescription description;
  description.timeout = kSignInTimeoutMs;
  websocket->sendRequest(description, request, payload);
  for (const BrevantoSDK_State state :
       {BrevantoSDK_State_LoggedIn, BrevantoSDK_State_Connected, BrevantoSDK_State_OverLimit}) {
    websocket->waitForEventWithMember(description, events::kCurrentState, StateFilter(state));
  }
  websocket->waitForEvent(description, events::kLoginError);
  wsNonSubscriptionWrapper<BrevantoSDK_StateResult>(
      callback, context, websocket.get(), description, holder,
      [holder](const std::string& event, const std::string&, const Json::Value& message) {
        return loginCallback(&holder->result, event, message);
      });
  return copyResult(holder);
}

BrevantoSDK_StateResult BrevantoSDK::login(const char* username, const char* password,
                                           ResultCallback<BrevantoSDK_StateResult> callback,
                                           void* context) {
  if (anyNull({username, password})) return refusedCall<BrevantoSDK_StateResult>(invalidArgument);
  Json::Value payload;
  payload["username"] = username;
  payload["password"] = password;
  return signIn("login", payload, callback, context);
}

BrevantoSDK_StateResult BrevantoSDK::loginOAuth(const char* token,
                                                ResultCallback<BrevantoSDK_StateResult> callback,
                                                void* context) {
  if (anyNull({token})) return refusedCall<BrevantoSDK_StateResult>(invalidArgument);
  Json::Value payload;
  payload["oauth"] = token;
  return signIn("login_oauth", payload, callback, context);
}

BrevantoSDK_StateResult BrevantoSDK::refreshOAuthToken(
    const char* token, ResultCallback<BrevantoSDK_StateResult> callback, void* context) {
  if (anyNull({token})) return refusedCall<BrevantoSDK_StateResult>(invalidArgument);
  Json::Value payload;
  payload["oauth"] = token;
  return signIn("update_oauth", payload, callback, context);
}

BrevantoSDK_StateResult BrevantoSDK::logout(ResultCallback<BrevantoSDK_StateResult> callback,
                                            void* context) {
  auto holder = std::make_shared<lockedResult<BrevantoSDK_StateResult>>();
  if (!websocket) {
    noWebsocketImplementation(holder->result);
    return copyResult(holder);
  }
  EventDescription description;
  websocket->sendRequest(description, "logout");
  websocket->sendRequest(description, kStateRequest);
  websocket->waitForEventWithMember(description, events::kCurrentState,
                                    StateFilter(BrevantoSDK_State_LoggedOut));
  wsNonSubscriptionWrapper<BrevantoSDK_StateResult>(
      callback, context, websocket.get(), description, holder,
      [holder](const std::string& event, const std::string&, const Json::Value& message) {
        return loginCallback(&holder->result, event, message);
      });
  return copyResult(holder);
}

}  // namespace brevantosdk
