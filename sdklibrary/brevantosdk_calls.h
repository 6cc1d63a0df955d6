#ifndef SDKLIBRARY_BREVANTOSDK_CALLS_H_
#define SDKLIBRARY_BREVANTOSDK_CALLS_H_

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sdklibrary/calls_common.h"
#include "sdklibrary/json_values.h"
#include "sdklibrary/websockets.h"

// The request and reply wrapper that every call of the client object runs in: it registers the
// call's request with the engine link and either blocks the caller until the reply has been
// handled (no callback) or returns at once and hands each handled reply to the caller's
// callback on the link's reader thread.
namespace brevantosdk {

// One call's result record and its lock, shared by the call, its registration and its
// completion step; starts all zero.
template <typename R>
struct lockedResult {
  std::mutex mutex;
  R result{};
};

// The caller's callback: a copy of the record and the caller's context; for a subscription,
// true keeps it registered.
template <typename R>
using ResultCallback = bool (*)(R result, void* context);

// A call's own reading of an event (name, raw text, parsed message with the payload at
// element 1), run under the record lock; true when the event completes the call.
using ReplyHandler = std::function<bool(const std::string& event, const std::string& raw,
                                        const Json::Value& message)>;
// Runs the caller's callback after a completion; returns its answer (false without one).
using CompletionStep = std::function<bool()>;

inline constexpr char kSettingsErrorEvent[] = "report_settings_error";

template <typename R>
void wsWrapper(WebsocketImpl* link, EventDescription& description,
               const std::shared_ptr<lockedResult<R>>& holder, wsWrapperOptions options,
               ReplyHandler handler, CompletionStep completion) {
  struct Completion {
    std::mutex mutex;
    std::condition_variable signal;
    bool done = false;  // guarded by mutex
  };
  const auto state = std::make_shared<Completion>();
  {
    std::lock_guard<std::mutex> lock(holder->mutex);
    holder->result.error = false;
    holder->result.errorType = BrevantoSDK_ErrorType_None;
    // Waiting on the reader thread would block the only thread that can answer.
    if (!options.async && WebsocketImpl::isInReaderThread()) {
      synchronousCalledFromAsynchronousCallback(holder->result);
      return;
    }
    if (options.async) asyncMode(holder->result);
  }
  if (!options.settingName.empty()) link->waitForEvent(description, kSettingsErrorEvent);

  auto reply = [state, holder, async = options.async, subscription = options.subscription,
                setting = options.settingName, handler = std::move(handler),
                completion = std::move(completion)](const std::string& event,
                                                    const std::string& raw,
                                                    const Json::Value& message) -> Delivery {
    std::unique_lock<std::mutex> record_lock(holder->mutex);
    if (event == kSettingsErrorEvent && !setting.empty()) {
      const Json::Value& payload = jsonElement(message, 1);
      if (!jsonHasMember(payload, "setting") ||
          jsonToString(jsonMember(payload, "setting")) != setting ||
          !jsonHasMember(payload, "msg")) {
        return Delivery::Declined();  // another setting's error: keep waiting
      }
      setResultError(holder->result, jsonToInt32(jsonMember(payload, "type")),
                     jsonToString(jsonMember(payload, "msg")));
    } else if (event == WebsocketImpl::kErrorEvent) {
      int32_t type = BrevantoSDK_ErrorType_SdkError;
      std::string text = "Error from SDK";
      if (jsonHasMember(message, "type")) type = jsonToInt32(jsonMember(message, "type"));
      if (jsonHasMember(message, "msg")) text = jsonToString(jsonMember(message, "msg"));
      setResultError(holder->result, type, text);
    } else if (!handler(event, raw, message)) {
      return Delivery::Declined();
    }
    if (async) {
      const bool keep = completion();
      return !subscription || !keep;
    }
    std::lock_guard<std::mutex> done_lock(state->mutex);
    state->done = true;
    state->signal.notify_one();
    return true;
  };

  // The link times the registration until an event completes it; a synchronous call also keeps
  // a deadline of its own, so that it ends even should the link's sweep never run.
  const bool timed = description.timeout != 0 && !description.awaitedEvents.empty();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(description.timeout);
  const uint64_t id = link->getResult(description, std::move(reply));
  {
    std::lock_guard<std::mutex> lock(holder->mutex);
    holder->result.callbackId = id;
  }
  if (options.async) return;

  std::unique_lock<std::mutex> lock(state->mutex);
  const auto done = [&state] { return state->done; };
  if (!timed) {
    state->signal.wait(lock, done);
    return;
  }
  if (state->signal.wait_until(lock, deadline, done)) return;
  lock.unlock();
  link->removeCallback(id);  // waits for a delivery under way; no other follows
  lock.lock();
  if (state->done) return;
  std::lock_guard<std::mutex> record_lock(holder->mutex);
  if (link->isConnected()) {
    setResultError(holder->result, BrevantoSDK_ErrorType_Timeout, "Timeout");
  } else {
    setResultError(holder->result, BrevantoSDK_ErrorType_NoConnection, "Unable to connect");
  }
}

// For calls whose callback is called at every completion while it answers true.
template <typename R, typename Callback>
void wsSubscriptionWrapper(Callback& callback, void* context, WebsocketImpl* link,
                           EventDescription& description,
                           const std::shared_ptr<lockedResult<R>>& holder, ReplyHandler handler) {
  const Callback caller_callback = callback;
  wsWrapper<R>(link, description, holder, wsSubscriptionOptions(caller_callback != nullptr),
               std::move(handler), [caller_callback, holder, context]() -> bool {
                 return caller_callback != nullptr ? caller_callback(holder->result, context)
                                                   : false;
               });
}

// For calls that complete once; the callback's answer is ignored.
template <typename R, typename Callback>
void wsNonSubscriptionWrapper(Callback& callback, void* context, WebsocketImpl* link,
                              EventDescription& description,
                              const std::shared_ptr<lockedResult<R>>& holder,
                              const std::string& setting_name, ReplyHandler handler) {
  const Callback caller_callback = callback;
  wsWrapper<R>(link, description, holder,
               wsNonsubscriptionOptions(caller_callback != nullptr, setting_name),
               std::move(handler), [caller_callback, holder, context]() -> bool {
                 if (caller_callback != nullptr) caller_callback(holder->result, context);
                 return false;
               });
}

template <typename R, typename Callback>
void wsNonSubscriptionWrapper(Callback& callback, void* context, WebsocketImpl* link,
                              EventDescription& description,
                              const std::shared_ptr<lockedResult<R>>& holder,
                              ReplyHandler handler) {
  wsNonSubscriptionWrapper<R>(callback, context, link, description, holder, std::string(),
                              std::move(handler));
}

// The record under its lock, copied out at the end of a call.
template <typename R>
R copyResult(const std::shared_ptr<lockedResult<R>>& holder) {
  std::lock_guard<std::mutex> lock(holder->mutex);
  return holder->result;
}

}  // namespace brevantosdk

#endif  // SDKLIBRARY_BREVANTOSDK_CALLS_H_
