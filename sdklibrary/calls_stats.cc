// Statistics, disconnect-event and system-data calls.

#include <algorithm>
#include <cstdint>

#include "rtc_base/time_utils.h"
#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

// How far back the historic statistics reach.
constexpr int64_t kHistoryWindowMs = 300000;

}  // namespace

// A subscription call on the live statistics event. The historic variant below has its own event
// and its own reader.
BrevantoSDK_ConnectionStatsResult BrevantoSDK::getConnectionStats(
    ResultCallback<BrevantoSDK_ConnectionStatsResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_ConnectionStatsResult>(
      websocket.get(),
      subscriptionCall("request_connection_stats", Json::Value(), events::kConnectionStats),
      callback, context, [](BrevantoSDK_ConnectionStatsResult& r, const Json::Value& payload) {
        setConnectionStats(r, payload);
      });
}

// Asks for the snapshots of the last five minutes and hands them to the callback one by one. One
// reply can therefore cause several callbacks, which is why this method drives the websocket
// itself instead of using runPlainCall.
BrevantoSDK_ConnectionStatsResult BrevantoSDK::getHistoricConnectionStats(
    ResultCallback<BrevantoSDK_ConnectionStatsResult> callback, void* context) {
  using Result = BrevantoSDK_ConnectionStatsResult;
  // The event handler below calls the callback directly for the earlier snapshots, so there has to
  // be one.
  if (callback == nullptr) return refusedCall<Result>(callbackRequired);
  auto holder = std::make_shared<lockedResult<Result>>();
  if (!websocket) {
    // As runPlainCall is not used here, the missing websocket has to be reported by hand, through
    // the result in the holder.
    noWebsocketImplementation(holder->result);
    return copyResult(holder);
  }
  EventDescription description;
  // The engine compares this with the wall-clock times of its history.
  Json::Value payload;
  // At a clock of 1700000000000 this asks for data since 1699999700000. If the clock reads less
  // than five minutes, say 120000, the difference is negative and is raised to 0; without that,
  // the unsigned cast would turn it into a huge number.
  payload["dataSince"] =
      static_cast<Json::UInt64>(std::max<int64_t>(rtc::TimeUTCMillis() - kHistoryWindowMs, 0));
  websocket->sendRequest(description, "request_historic_connection_stats", payload);
  websocket->waitForEvent(description, events::kHistoricConnectionStats);
  // The handler captures the shared holder by value, so the result stays alive after this method
  // has returned.
  wsNonSubscriptionWrapper<Result>(
      callback, context, websocket.get(), description, holder,
      [holder, callback, context](const std::string& event, const std::string&,
                                  const Json::Value& message) {
        // Returning false leaves the call open, so an unrelated event does not complete it.
        if (event != events::kHistoricConnectionStats) return false;
        Result& result = holder->result;
        // Cleared before the list is looked at, so an empty history counts as a success and not as
        // an error.
        result.error = false;
        const Json::Value& snapshots = jsonElement(message, 1);
        // Anything but a list of snapshots completes like an empty list.
        if (!snapshots.isArray() || snapshots.empty()) return true;
        for (Json::ArrayIndex i = 0; i < snapshots.size(); ++i) {
          // The one result object is refilled for each snapshot, so a callback that wants to keep
          // a snapshot has to copy it before returning.
          setHistoricConnectionStats(result, snapshots[i]);
          // The last snapshot reaches the callback through the call's completion.
          if (i + 1 < snapshots.size()) callback(result, context);
        }
        return true;
      });
  return copyResult(holder);
}

// Takes the simple path: one request, one event, and a reader that fills the result.
BrevantoSDK_SessionStatsResult BrevantoSDK::getSessionStats(
    ResultCallback<BrevantoSDK_SessionStatsResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_SessionStatsResult>(
      websocket.get(),
      subscriptionCall("request_session_stats", Json::Value(), events::kSessionStats), callback,
      context, setSessionStats);
}

BrevantoSDK_StreamingStatsResult BrevantoSDK::getStreamingStats(
    ResultCallback<BrevantoSDK_StreamingStatsResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_StreamingStatsResult>(
      websocket.get(),
      subscriptionCall("request_streaming_stats", Json::Value(), events::kStreamingStats), callback,
      context, setStreamingStats);
}

// The request asks for a disconnect reason, and the reply is read into a disconnect-event result.
BrevantoSDK_DisconnectEventResult BrevantoSDK::getLastDisconnectEvent(
    ResultCallback<BrevantoSDK_DisconnectEventResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_DisconnectEventResult>(
      websocket.get(),
      subscriptionCall("request_disconnect_reason", Json::Value(), events::kDisconnectReason),
      callback, context, setDisconnectEvent);
}

BrevantoSDK_SystemDataResult BrevantoSDK::getSystemData(
    ResultCallback<BrevantoSDK_SystemDataResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_SystemDataResult>(
      websocket.get(), subscriptionCall("request_system_data", Json::Value(), events::kSystemData),
      callback, context, setSystemData);
}

}  // namespace brevantosdk
