// Speed-test and stream-test calls.

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

using SpeedTestResult = BrevantoSDK_SpeedTestResult;

// One minute, in milliseconds.
constexpr int64_t kSpeedTestTimeoutMs = 60000;
// The stream test gets 200 seconds, more than three times the limit of the speed test.
constexpr int64_t kStreamTestTimeoutMs = 200000;

// A test on the adapter `guid` (any adapter when null), answered by the newest result.
SpeedTestResult RunTest(WebsocketImpl* link, const char* request, const char* guid, int64_t timeout,
               ResultCallback<SpeedTestResult> callback, void* context) {
  // With no guid the payload stays JSON null instead of becoming an empty object, since only the
  // subscript below creates the object.
  Json::Value payload;
  if (guid != nullptr) payload["guid"] = guid;
  // Waits on the event that getSpeedTestResults also reads, but as a one-shot call. The
  // description is kept in a variable so that its timeout can be replaced before it is run.
  PlainCall call = oneShotCall(request, payload, events::kSpeedTestResults);
  // Must be set before runPlainCall is given the description.
  call.timeout = timeout;
  return runPlainCall<SpeedTestResult>(link, call, callback, context,
                              [](SpeedTestResult& r, const Json::Value& list) {
                                // The event carries a list of results; a caller who started one
                                // test wants its newest entry, not the earlier ones.
                                setSpeedTestResults(r, list, /*latestOnly=*/true);
                              });
}

}  // namespace

// Reads the same event as the tests but asks for no new test, and keeps the whole list instead of
// only the newest result.
SpeedTestResult BrevantoSDK::getSpeedTestResults(ResultCallback<SpeedTestResult> callback, void* context) {
  return runPlainCall<SpeedTestResult>(
      websocket.get(),
      subscriptionCall("request_speedtest_results", Json::Value(), events::kSpeedTestResults),
      callback, context, [](SpeedTestResult& r, const Json::Value& list) {
        setSpeedTestResults(r, list, /*latestOnly=*/false);
      });
}

// The guid may be null, in which case the request names no adapter.
SpeedTestResult BrevantoSDK::startSpeedTest(const char* guid, ResultCallback<SpeedTestResult> callback,
                                   void* context) {
  return RunTest(websocket.get(), "speedtest", guid, kSpeedTestTimeoutMs, callback, context);
}

// Differs from startSpeedTest in the request name and the longer time limit; the result type and
// the way it is read are the same.
SpeedTestResult BrevantoSDK::startStreamTest(const char* guid, ResultCallback<SpeedTestResult> callback,
                                    void* context) {
  return RunTest(websocket.get(), "streamtest", guid, kStreamTestTimeoutMs, callback, context);
}

}  // namespace brevantosdk
