// Speed-test and stream-test calls.

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

using Result = BrevantoSDK_SpeedTestResult;

constexpr int64_t kSpeedTestTimeoutMs = 60000;
constexpr int64_t kStreamTestTimeoutMs = 200000;

// A test on the adapter `guid` (any adapter when null), answered by the newest result.
Result RunTest(WebsocketImpl* link, const char* request, const char* guid, int64_t timeout,
               ResultCallback<Result> callback, void* context) {
  Json::Value payload;
  if (guid != nullptr) payload["guid"] = guid;
  PlainCall call = oneShotCall(request, payload, events::kSpeedTestResults);
  call.timeout = timeout;
  return runPlainCall<Result>(link, call, callback, context,
                              [](Result& r, const Json::Value& list) {
                                setSpeedTestResults(r, list, /*latestOnly=*/true);
                              });
}

}  // namespace

Result BrevantoSDK::getSpeedTestResults(ResultCallback<Result> callback, void* context) {
  return runPlainCall<Result>(
      websocket.get(),
      subscriptionCall("request_speedtest_results", Json::Value(), events::kSpeedTestResults),
      callback, context, [](Result& r, const Json::Value& list) {
        setSpeedTestResults(r, list, /*latestOnly=*/false);
      });
}

Result BrevantoSDK::startSpeedTest(const char* guid, ResultCallback<Result> callback,
                                   void* context) {
  return RunTest(websocket.get(), "speedtest", guid, kSpeedTestTimeoutMs, callback, context);
}

Result BrevantoSDK::startStreamTest(const char* guid, ResultCallback<Result> callback,
                                    void* context) {
  return RunTest(websocket.get(), "streamtest", guid, kStreamTestTimeoutMs, callback, context);
}

}  // namespace brevantosdk
