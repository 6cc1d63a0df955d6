// Safe-browsing calls. The engine has no safe-browsing service yet: against it these calls end
// with a time-out and the listeners hear nothing.

#include <string>

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

using Result = BrevantoSDK_SafeBrowsingResult;

constexpr char kInitializeRequest[] = "initialize_safe_browsing";
constexpr char kTokenRefreshRequest[] = "safe_browsing_token_refresh";

// How a call that sends a request completes.
enum class Completion {
  kSettings,            // any settings report
  kSettingsOrError,     // any settings report, or a connect error
  kInitializedOrError,  // a settings report that says "initialized", or a connect error
};

Result RunSafeBrowsingCall(WebsocketImpl* link, const char* request, const Json::Value& payload,
                           Completion completion, const char* setting, bool subscription,
                           ResultCallback<Result> callback, void* context) {
  auto holder = std::make_shared<lockedResult<Result>>();
  if (link == nullptr) {
    noWebsocketImplementation(holder->result);
    return copyResult(holder);
  }
  EventDescription description;
  link->sendRequest(description, request, payload);
  if (completion == Completion::kInitializedOrError) {
    Json::Value filter;
    filter["initialized"] = true;
    link->waitForEventWithMember(description, events::kSafeBrowsingSettings, filter);
  } else {
    link->waitForEvent(description, events::kSafeBrowsingSettings);
  }
  if (completion != Completion::kSettings) {
    link->waitForEvent(description, events::kSafeBrowsingConnectError);
  }
  ReplyHandler handler = [holder](const std::string& event, const std::string&,
                                  const Json::Value& message) {
    Result& result = holder->result;
    const Json::Value& payload = jsonElement(message, 1);
    if (event == events::kSafeBrowsingConnectError) {
      // Not a failure of the call: the error travels in the record.
      result.hasConnectError = true;
      result.connectErrorCode = memberInt32(payload, "error");
      copyText(result.connectErrorMessage, memberText(payload, "safebro_msg"));
      return true;
    }
    if (event != events::kSafeBrowsingSettings) return false;
    result.error = false;
    setSafeBrowsingResult(result, payload);
    return true;
  };
  if (subscription) {
    wsSubscriptionWrapper<Result>(callback, context, link, description, holder,
                                  std::move(handler));
  } else {
    wsNonSubscriptionWrapper<Result>(callback, context, link, description, holder,
                                     setting != nullptr ? setting : "", std::move(handler));
  }
  return copyResult(holder);
}

Json::Value ReportPayload(uint32_t retries, uint64_t delay, uint64_t timeout) {
  Json::Value payload;
  payload["retries"] = retries;
  payload["delay"] = static_cast<Json::UInt64>(delay);
  payload["timeout"] = static_cast<Json::UInt64>(timeout);
  return payload;
}

}  // namespace

Result BrevantoSDK::initSafeBrowsing(const char* config, ResultCallback<Result> callback,
                                     void* context) {
  if (anyNull({config})) return refusedCall<Result>(invalidArgument);
  Json::Value payload;
  payload["config"] = config;
  return RunSafeBrowsingCall(websocket.get(), kInitializeRequest, payload,
                             Completion::kSettingsOrError, kInitializeRequest, false, callback,
                             context);
}

Result BrevantoSDK::setSafeBrowsingConfig(const char* config, ResultCallback<Result> callback,
                                          void* context) {
  if (anyNull({config})) return refusedCall<Result>(invalidArgument);
  Json::Value payload;
  payload["config"] = config;
  // Settings errors are watched under the initialising command's name, not this request's.
  return RunSafeBrowsingCall(websocket.get(), "set_safe_browsing_config", payload,
                             Completion::kSettings, kInitializeRequest, false, callback, context);
}

Result BrevantoSDK::setSafeBrowsingEnabled(bool enable, ResultCallback<Result> callback,
                                           void* context) {
  Json::Value payload;
  payload["enable"] = enable;
  return RunSafeBrowsingCall(websocket.get(), "enable_safe_browsing", payload,
                             Completion::kSettings, "enable_safe_browsing", false, callback,
                             context);
}

Result BrevantoSDK::setSafeBrowsingLogLevel(BrevantoSDK_SafeBrowsingLogLevel level,
                                            ResultCallback<Result> callback, void* context) {
  Json::Value payload;
  payload["log_level"] = BrevantoSDK_SafeBrowsing_LogLevel_toString(level);
  return RunSafeBrowsingCall(websocket.get(), "set_safe_browsing_log_level", payload,
                             Completion::kSettings, nullptr, false, callback, context);
}

Result BrevantoSDK::setSafeBrowsingSafeNetworkOverride(
    BrevantoSDK_SafeBrowsingSafeNetworkOverride networkOverride, ResultCallback<Result> callback,
    void* context) {
  Json::Value payload;
  payload["network_override"] =
      BrevantoSDK_SafeBrowsing_SafeNetworkOverride_toString(networkOverride);
  return RunSafeBrowsingCall(websocket.get(), "set_safe_browsing_safe_network_override", payload,
                             Completion::kSettings, nullptr, false, callback, context);
}

Result BrevantoSDK::refreshSafeBrowsingToken(const char* token, ResultCallback<Result> callback,
                                             void* context) {
  if (anyNull({token})) return refusedCall<Result>(invalidArgument);
  Json::Value payload;
  payload["token"] = token;
  return RunSafeBrowsingCall(websocket.get(), kTokenRefreshRequest, payload,
                             Completion::kInitializedOrError, kTokenRefreshRequest, false,
                             callback, context);
}

// The two report calls watch for settings errors under the token refresh's name, not their own.
Result BrevantoSDK::reportSafeBrowsingHomeNetwork(ResultCallback<Result> callback, void* context,
                                                  uint32_t retries, uint64_t delay,
                                                  uint64_t timeout) {
  return RunSafeBrowsingCall(websocket.get(), "safe_browsing_report_home_network",
                             ReportPayload(retries, delay, timeout),
                             Completion::kInitializedOrError, kTokenRefreshRequest, false,
                             callback, context);
}

Result BrevantoSDK::sendSafeBrowsingReport(ResultCallback<Result> callback, void* context,
                                           uint32_t retries, uint64_t delay, uint64_t timeout) {
  return RunSafeBrowsingCall(websocket.get(), "safe_browsing_report",
                             ReportPayload(retries, delay, timeout),
                             Completion::kInitializedOrError, kTokenRefreshRequest, false,
                             callback, context);
}

Result BrevantoSDK::setSafeBrowsingAutoReport(bool enable, uint32_t interval,
                                              ResultCallback<Result> callback, void* context) {
  Json::Value payload;
  payload["enable"] = enable;
  payload["interval"] = interval;
  return RunSafeBrowsingCall(websocket.get(), "set_safe_browsing_auto_report", payload,
                             Completion::kSettings, "set_safe_browsing_auto_report", false,
                             callback, context);
}

Result BrevantoSDK::getSafeBrowsing(ResultCallback<Result> callback, void* context) {
  return RunSafeBrowsingCall(websocket.get(), "request_safe_browsing_settings", Json::Value(),
                             Completion::kSettings, nullptr, true, callback, context);
}

BrevantoSDK_SafeBrowsingStatsResult BrevantoSDK::getSafeBrowsingStats(
    ResultCallback<BrevantoSDK_SafeBrowsingStatsResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_SafeBrowsingStatsResult>(
      websocket.get(),
      subscriptionCall("request_safe_browsing_stats", Json::Value(), events::kSafeBrowsingStats),
      callback, context, setSafeBrowsingStatsResult);
}

BrevantoSDK_SafeBrowsingErrorResult BrevantoSDK::listenForSafeBrowsingError(
    ResultCallback<BrevantoSDK_SafeBrowsingErrorResult> callback, void* context) {
  return runListener<BrevantoSDK_SafeBrowsingErrorResult>(
      websocket.get(), events::kSafeBrowsingLookupError, callback, context,
      [](BrevantoSDK_SafeBrowsingErrorResult& r, const Json::Value& payload) {
        copyText(r.host, memberText(payload, "host"));
        r.errorCode = memberInt32(payload, "error");
        copyText(r.message, memberText(payload, "safebro_msg"));
      });
}

BrevantoSDK_SafeBrowsingBlockResult BrevantoSDK::listenForSafeBrowsingBlock(
    ResultCallback<BrevantoSDK_SafeBrowsingBlockResult> callback, void* context) {
  return runListener<BrevantoSDK_SafeBrowsingBlockResult>(
      websocket.get(), events::kSafeBrowsingBlock, callback, context,
      [](BrevantoSDK_SafeBrowsingBlockResult& r, const Json::Value& payload) {
        copyText(r.host, memberText(payload, "host"));
        r.redirected = memberBool(payload, "redirected");
      });
}

}  // namespace brevantosdk
