#ifndef SDKLIBRARY_PLAIN_CALL_H_
#define SDKLIBRARY_PLAIN_CALL_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sdklibrary/brevantosdk_calls.h"
#include "sdklibrary/json_values.h"
#include "sdklibrary/websockets.h"

// The shape of most calls: one request, one awaited report whose payload a reader turns into
// the record.
namespace brevantosdk {

enum class CallKind {
  kSubscription,  // with a callback, every later report is delivered while it answers true
  kOneShot,
};

struct PlainCall {
  const char* request;
  Json::Value payload;  // null: the request carries no payload
  const char* event;
  CallKind kind;
  // One-shot calls only: the setting whose "report_settings_error" ends the call; empty: none.
  std::string setting;
  int64_t timeout = kDefaultRequestTimeoutMs;
};

inline PlainCall subscriptionCall(const char* request, Json::Value payload, const char* event) {
  return PlainCall{request, std::move(payload), event, CallKind::kSubscription, std::string()};
}

// A one-shot call that no settings error ends.
inline PlainCall oneShotCall(const char* request, Json::Value payload, const char* event) {
  return PlainCall{request, std::move(payload), event, CallKind::kOneShot, std::string()};
}

// The request of a setter that watches for the settings error of its own command.
inline PlainCall settingCall(const char* request, Json::Value payload, const char* event) {
  return PlainCall{request, std::move(payload), event, CallKind::kOneShot, request};
}

template <typename R>
using Filler = std::function<void(R& record, const Json::Value& payload)>;

// Sends the call's request (or gives 3840 without a link) and completes on its event, which
// clears the record's error flag and hands the payload (element 1) to `fill`.
template <typename R>
R runPlainCall(WebsocketImpl* link, const PlainCall& call, ResultCallback<R> callback,
               void* context, Filler<R> fill) {
  auto holder = std::make_shared<lockedResult<R>>();
  if (link == nullptr) {
    noWebsocketImplementation(holder->result);
    return copyResult(holder);
  }
  EventDescription description;
  description.timeout = call.timeout;
  link->sendRequest(description, call.request, call.payload);
  link->waitForEvent(description, call.event);
  ReplyHandler handler = [holder, event = std::string(call.event), fill = std::move(fill)](
                             const std::string& name, const std::string&,
                             const Json::Value& message) {
    if (name != event) return false;
    holder->result.error = false;
    fill(holder->result, jsonElement(message, 1));
    return true;
  };
  if (call.kind == CallKind::kSubscription) {
    wsSubscriptionWrapper<R>(callback, context, link, description, holder, std::move(handler));
  } else {
    wsNonSubscriptionWrapper<R>(callback, context, link, description, holder, call.setting,
                                std::move(handler));
  }
  return copyResult(holder);
}

// A call that sends nothing and hears every event named `event` while its callback, which it
// requires (3843, even without a link), answers true; it never times out.
template <typename R>
R runListener(WebsocketImpl* link, const char* event, ResultCallback<R> callback, void* context,
              Filler<R> fill) {
  auto holder = std::make_shared<lockedResult<R>>();
  if (callback == nullptr) {
    callbackRequired(holder->result);
    return copyResult(holder);
  }
  if (link == nullptr) {
    noWebsocketImplementation(holder->result);
    return copyResult(holder);
  }
  EventDescription description;
  link->subscribeToEvent(description, event);
  ReplyHandler handler = [holder, name = std::string(event), fill = std::move(fill)](
                             const std::string& delivered, const std::string&,
                             const Json::Value& message) {
    if (delivered != name) return false;
    holder->result.error = false;
    fill(holder->result, jsonElement(message, 1));
    return true;
  };
  wsSubscriptionWrapper<R>(callback, context, link, description, holder, std::move(handler));
  return copyResult(holder);
}

// A record that carries an argument refusal (3842) or another error set by `refuse`.
template <typename R>
R refusedCall(void (*refuse)(BrevantoSDK_BaseResult&)) {
  R result{};
  refuse(result);
  return result;
}

}  // namespace brevantosdk

#endif  // SDKLIBRARY_PLAIN_CALL_H_
