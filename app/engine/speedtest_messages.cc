// Speed and streaming tests. A local API client runs the test over the tunnel on the
// engine's behalf ("start_ext_speed_test", "start_ext_stream_test") and reports the result
// back; the engine waits for it at most kExtSpeedtestTimeoutMs. Results of either source are
// stored in the usage database and published with the latest stored ones; errors are only
// published.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "app/api/brevanto_api.h"
#include "app/connect/auto_connect.h"
#include "app/engine/brevanto.h"
#include "app/service/server_request.h"
#include "app/settings/connection_settings_write.h"
#include "app/usage/brevanto_db.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "base/timefunc.h"
#include "localization/translator.h"
#include "rtc_base/logging.h"
#include "settings/stat_keys.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {
namespace {

using connection_settings::RecordOf;

static const StatKeys statKeys;

constexpr int32_t kExtSpeedtestTimeoutMs = 180000;
constexpr char kErrorDisconnected[] = "{{SPEEDTEST.ERROR.DISCONNECTED}}";
constexpr char kErrorNeverAdapter[] = "{{SPEEDTEST.ERROR.NEVERADAPTER}}";
constexpr char kErrorProxy[] = "{{SPEEDTEST.ERROR.PROXY}}";
constexpr char kErrorGeneral[] = "{{SPEEDTEST.ERROR.GENERAL}}";
// A published list holds at most this many results (an error entry comes on top).
constexpr uint16_t kPublishedResults = 5;
// The compact JSON text of a client's result may take at most this many bytes.
constexpr size_t kMaxExternalResultBytes = 4096;

Json::Value StoredResults(uint16_t count) {
  BrevantoDb* db = BrevantoDb::_instance.load();
  return db ? db->getSpeedtestResultsSince(count) : Json::Value(Json::arrayValue);
}

bool IsFiniteNonNegative(const Json::Value& value) {
  return value.isNumeric() && std::isfinite(value.asDouble()) && value.asDouble() >= 0;
}

bool IsQualityLevel(const Json::Value& resolution, const Json::Value& fps) {
  if (!resolution.isString() || !fps.isInt()) return false;
  const std::string name = resolution.asString();
  const int rate = fps.asInt();
  const auto& names = Speedtest::kQualityLevelNames;
  const auto& rates = Speedtest::kQualityLevelFrameRates;
  return (name.empty() || std::find(std::begin(names), std::end(names), name) != std::end(names)) &&
         (rate == 0 || std::find(std::begin(rates), std::end(rates), rate) != std::end(rates));
}

// Whether a result a local client reported for a pending test of `kind` may be stored and
// passed on to every client: a small object of the pending kind with sound figures that
// does not say it failed.
bool IsAcceptableExternalResult(const Json::Value& result, int kind) {
  if (!result.isObject()) return false;
  if (CompactJsonText(result).size() > kMaxExternalResultBytes) return false;
  const Json::Value& error = result["error"];
  if (!error.isNull() && !(error.isBool() && !error.asBool()) && !(error.isNumeric() && error.asDouble() == 0)) {
    return false;
  }
  const Json::Value& type = result["type"];
  if (!type.isInt() || type.asInt() != kind) return false;
  if (!IsFiniteNonNegative(result["download"]) || !IsFiniteNonNegative(result["upload"])) return false;
  if (kind != Speedtest::STREAMING_TEST) return true;
  return IsFiniteNonNegative(result["loss"]) && IsFiniteNonNegative(result["jitter"]) &&
         IsQualityLevel(result["resolution"], result["fps"]);
}

}  // namespace

void Brevanto::OnStartSpeedtest(rtc::Message* msg) {
  auto* record = RecordOf<SpeedtestMessageData>(msg);
  if (!record) return;
  const bool streaming = record->streaming_test;
  const Speedtest::TestType kind = streaming ? Speedtest::STREAMING_TEST : Speedtest::SPEED_TEST;
  const std::string guid = record->guid();

  const UserState state = GetUserState();
  if (state != CONNECTED) {
    RTC_LOG(LS_INFO) << "Ignoring request for speedtest in state " << ToStr(state);
    OnSpeedtestError(kErrorDisconnected, kind);
    return;
  }
  const Json::Value server = serverRequest ? serverRequest->getLastAllocatedServerJsonObj() : Json::Value();
  const bool proxy = server.isObject() && server["country"] == AutoConnect::METHOD_PROXY;
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!guid.empty() && manager && manager->GetNetworkPriority(guid, true) == PRIORITY_NEVER) {
    RTC_LOG(LS_INFO) << "Ignoring request for speedtest on NEVER priority adapter " << guid;
    OnSpeedtestError(kErrorNeverAdapter, kind);
    return;
  }
  if (proxy) {
    RTC_LOG(LS_INFO) << "Ignoring request for speedtest while connected to proxy";
    OnSpeedtestError(kErrorProxy, kind);
    return;
  }

  const char* what = streaming ? "Got request to start streaming test" : "Got request to start speedtest";
  if (guid.empty()) {
    RTC_LOG(LS_INFO) << what;
  } else {
    RTC_LOG(LS_INFO) << what << " on " << guid;
  }
  if (transportChannel) transportChannel->SetSpeedTestingInterface(guid);
  if (api) {
    if (streaming) {
      api->StartExtStreamTest();
    } else {
      api->StartExtSpeedTest(guid);
    }
  }
  // A second start replaces a test that still runs.
  testingSpeed = kind;
  RepostAfter(MSG_EXT_SPEEDTEST_TIMEOUT, kExtSpeedtestTimeoutMs);
  ReportCurrentState();
}

void Brevanto::OnCancelSpeedtest(rtc::Message*) {
  RTC_LOG(LS_INFO) << "Got request to cancel speedtest";
  if (testingSpeed != 0) {
    testingSpeed = 0;
    ClearFromMain(nullptr, MSG_EXT_SPEEDTEST_TIMEOUT);
    if (transportChannel) transportChannel->SetSpeedTestingInterface("");
    if (api) api->CancelExtSpeedTest();
  }
  ReportCurrentState();
}

void Brevanto::OnRequestSpeedtestResults(rtc::Message*) { UpdateSpeedtestResults(); }

// Any local client may report, and what it reports goes to every client and into the
// database: only a sound result for the pending test is taken.
void Brevanto::OnReportExtSpeedtestResult(rtc::Message* msg) {
  auto* record = RecordOf<JsonResultMsgData>(msg);
  if (!record || testingSpeed == 0) return;
  const Speedtest::TestType kind = static_cast<Speedtest::TestType>(testingSpeed);
  testingSpeed = 0;
  ClearFromMain(nullptr, MSG_EXT_SPEEDTEST_TIMEOUT);
  if (!IsAcceptableExternalResult(record->data, kind)) {
    RTC_LOG(LS_INFO) << "External speedtest reported an error or an unusable result";
    OnSpeedtestError(kErrorGeneral, kind);
    return;
  }
  OnSpeedtestResult(std::move(record->data));
}

void Brevanto::OnExtSpeedtestTimeout(rtc::Message*) {
  if (testingSpeed == 0) return;
  RTC_LOG(LS_INFO) << "External speedtest timed out, reporting error";
  const Speedtest::TestType kind = static_cast<Speedtest::TestType>(testingSpeed);
  testingSpeed = 0;
  OnSpeedtestError(kErrorGeneral, kind);
}

void Brevanto::OnSpeedtestResult(Json::Value result) {
  if (transportChannel) {
    transportChannel->EnrichSpeedtestResults(result);
    transportChannel->SetSpeedTestingInterface("");
  }
  RTC_LOG(LS_INFO) << "Got a speedtest report " << result.toStyledString();
  Json::Value list(Json::arrayValue);
  if (BrevantoDb* db = BrevantoDb::_instance.load()) {
    list = db->getSpeedtestResultsSince(kPublishedResults - 1);
    db->addSpeedtestResult(result);
  }
  if (!api) return;
  list.append(std::move(result));
  api->ReportSpeedtestResults(list);
  ReportCurrentState();
}

void Brevanto::OnSpeedtestError(std::string error, Speedtest::TestType type) {
  RTC_LOG(LS_INFO) << "Got an error running the speedtest";
  if (transportChannel) transportChannel->SetSpeedTestingInterface("");
  Json::Value list = StoredResults(kPublishedResults);
  if (!api) return;
  Json::Value entry(Json::objectValue);
  entry[statKeys.time] = TimeUTCISO8601();
  entry["error"] = true;
  entry["msg"] = localization::translate(error);
  entry["type"] = static_cast<int>(type);
  list.append(std::move(entry));
  api->ReportSpeedtestResults(list);
  ReportCurrentState();
}

void Brevanto::UpdateSpeedtestResults() {
  const Json::Value list = StoredResults(kPublishedResults);
  if (!api) return;
  api->ReportSpeedtestResults(list);
  ReportCurrentState();
}

}  // namespace brevanto
