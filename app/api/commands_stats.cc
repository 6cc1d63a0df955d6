// Local API commands for statistics and reports, the statistics subscription, the
// external speed and streaming tests, the engine's logs and log reports, the dish (ISP)
// actions, the usage-report collection and the developer switches. The requests of this
// family without fields post through post_only_cb, the disconnect events and the test
// result through post_payload_cb.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <json/writer.h>

#include "app/api/brevanto_api.h"
#include "app/api/commands.h"
#include "app/api/websocket_event_protocol.h"
#include "app/service/log_report_file.h"
#include "base/enum_names.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace api_commands {

#ifdef BREVANTO_DEV_COMMANDS
const bool kDevCommandsBuiltIn = true;
#else
const bool kDevCommandsBuiltIn = false;
#endif

namespace {

constexpr char kLogReportNotSupported[] = "{{LOG_REPORT.NOT_SUPPORTED}}";

void PostFlag(uint32_t id, const Json::Value& command, const char* key, bool fallback) {
  PostToMainFromApi(id, std::make_unique<BoolMessageData>(ReadBoolField(CommandPayload(command), key, fallback)));
}

void PostText(uint32_t id, const Json::Value& command, const char* key, const char* fallback = "") {
  PostToMainFromApi(id, std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), key, fallback)));
}

// A point in time as an unsigned 64-bit count: a whole number as it is, any other number
// with its fraction cut off, saturating at both ends.
uint64_t ReadSince(const Json::Value& payload, const char* key) {
  if (HasField(payload, key) && payload[key].isUInt64()) return payload[key].asUInt64();
  const double since = ReadRealField(payload, key);
  if (!(since > 0)) return 0;
  // 2^64 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 18446744073709551616.0;
  if (since >= kLimit) return UINT64_MAX;
  return static_cast<uint64_t>(since);
}

std::string CompactText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

void PostSpeedtest(bool streaming_test, const Json::Value& command) {
  PostToMainFromApi(MSG_START_SPEEDTEST, std::make_unique<SpeedtestMessageData>(
                                             streaming_test, ReadTextField(CommandPayload(command), "guid")));
}

}  // namespace

// Stamped with the engine's clock when read, so that the engine can tell which report
// already covered it.
void historic_conn_stat_cb(Json::Value command) {
  const uint64_t since = ReadSince(CommandPayload(command), "dataSince");
  PostToMainFromApi(MSG_HISTORIC_CONN_STAT, std::make_unique<HistoricStatsRequestData>(since, rtc::TimeMillis()));
}

void dev_mode_cb(Json::Value command) { PostFlag(MSG_DEV_MODE, command, "enable", false); }

void dev_request_image_cb(Json::Value command) { PostText(MSG_DEV_REQUEST_IMAGE, command, "request_image", "latest"); }

void stat_subscribe_cb(Json::Value command) {
  Json::Value payload = TakeCommandPayload(command);
  Json::Value periods = TakeJsonField(payload, "periods");
  const bool enable = ReadBoolField(payload, "enable");
  PostToMainFromApi(MSG_STAT_SUB, std::make_unique<StatSubscribeMessageData>(enable, std::move(periods)));
}

// Log settings come as an object of members (or nothing, which changes nothing); any
// other value is refused.
void set_daemon_log_settings_cb(Json::Value command) {
  Json::Value payload = TakeCommandPayload(command);
  Json::Value settings = TakeJsonField(payload, "daemon");
  if (!settings.isObject() && !settings.isNull()) {
    RTC_LOG(LS_WARNING) << "Ignoring set_daemon_log_settings whose daemon settings are not an object";
    return;
  }
  PostToMainFromApi(MSG_DAEMON_LOG_SETTINGS, std::make_unique<JsonResultMsgData>(std::move(settings)));
}

void set_advanced_isp_stats_cb(Json::Value command) { PostFlag(MSG_SET_ADVANCED_ISP_STATS, command, "enable", true); }

void set_isp_stats_fast_poll_cb(Json::Value command) { PostFlag(MSG_SET_ISP_STATS_FAST_POLL, command, "enable", true); }

void get_isp_actions_cb(Json::Value command) {
  std::string network = ReadTextField(CommandPayload(command), "guid");
  if (network.empty()) return;
  PostToMainFromApi(MSG_GET_ISP_ACTIONS, std::make_unique<StringMessageData>(std::move(network)));
}

void perform_isp_action_cb(Json::Value command) {
  Json::Value payload = TakeCommandPayload(command);
  std::string network = ReadTextField(payload, "guid");
  std::string action = ReadTextField(payload, "action_id");
  if (network.empty() || action.empty()) return;
  PostToMainFromApi(
      MSG_PERFORM_ISP_ACTION,
      std::make_unique<IspActionMessageData>(std::move(network), std::move(action), TakeJsonField(payload, "value")));
}

// Only builds with the developer commands let a client crash the engine on purpose.
void dev_crash_cb(Json::Value command) {
  if (!kDevCommandsBuiltIn) {
    RTC_LOG(LS_WARNING) << "Ignoring dev_crash: this build has no developer commands";
    return;
  }
  PostText(MSG_DEV_CRASH, command, "value");
}

void speedtest_cb(Json::Value command) { PostSpeedtest(false, command); }

void streamtest_cb(Json::Value command) { PostSpeedtest(true, command); }

void set_ulp_report_interval_seconds_cb(Json::Value command) {
  PostToMainFromApi(MSG_SET_ULP_REPORT_INTERVAL_SECONDS,
                    std::make_unique<UIntMessageData>(ReadUIntField(CommandPayload(command), "interval")));
}

void set_dummy_starlink_stats_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  Json::Value settings(Json::objectValue);
  settings["enable"] = ReadBoolField(payload, "enable");
  settings["show_error"] = ReadBoolField(payload, "show_error");
  RTC_LOG(LS_INFO) << "set_dummy_starlink_stats " << CompactText(settings);
  PostToMainFromApi(MSG_SET_DUMMY_STARLINK_STATS, std::make_unique<JsonResultMsgData>(std::move(settings)));
}

void set_ulp_context_data_cb(Json::Value command) {
  Json::Value payload = TakeCommandPayload(command);
  PostToMainFromApi(MSG_SET_ULP_CONTEXT_DATA,
                    std::make_unique<JsonResultMsgData>(TakeJsonField(payload, "context_data")));
}

void start_new_ulp_report_cb(Json::Value command) {
  PostFlag(MSG_START_NEW_ULP_REPORT, command, "trigger_immediate_send", false);
}

void send_feedback_cb(Json::Value command) { PostText(MSG_SEND_FEEDBACK, command, "feedback"); }

// The daemon uploads the named file, so only the engine's own logs may be named (or none,
// for a report without a file). A refusal is answered here, naming neither the e-mail
// address nor the message.
void send_log_report_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string email = ReadTextField(payload, "email");
  std::string filename = ReadTextField(payload, "filename");
  std::string message = ReadTextField(payload, "message");
  if (!filename.empty() &&
      CheckLogReportFile(filename, /*allow_retry_copy=*/false, /*canonical=*/nullptr) != LogReportFileCheck::kAllowed) {
    RTC_LOG(LS_WARNING) << "Refusing send_log_report: the file is not one of the engine's logs";
    WebsocketEventProtocol::sendEvent(BrevantoAPI::LogResultEvent(INVALID_ARGUMENT, kLogReportNotSupported, ""));
    return;
  }
  PostToMainFromApi(MSG_SEND_LOG_REPORT, std::make_unique<SendLogReportMessageData>(
                                             std::move(email), std::move(message), std::move(filename), std::string()));
}

}  // namespace api_commands
}  // namespace brevanto
