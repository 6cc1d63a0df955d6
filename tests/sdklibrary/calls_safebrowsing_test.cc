// Safe-browsing calls against the fake engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdklibrary/readers.h"
#include "tests/sdklibrary/call_harness.h"

namespace brevanto_test {
namespace {

constexpr char kSafeBrowsingSettings[] =
    R"({"initialized":true,"enabled":true,"config_set":true,"autoreport":true,)"
    R"("autoreport_interval":3600,"last_report":"2024-01-01T00:00:00Z","log_level":"trace",)"
    R"("network_override":"unsafe"})";
constexpr char kSafeBrowsingSettingsJson[] =
    R"({"autoreport":true,"autoreport_interval_seconds":3600,"enabled":true,)"
    R"("initialized":true,"last_report":"2024-01-01T00:00:00Z","log_level":"trace",)"
    R"("network_override":"unsafe"})";
constexpr char kSettingsEvent[] = "report_safe_browsing_settings";
constexpr char kConnectErrorEvent[] = "report_safe_browsing_connect_error";
constexpr char kAwaitSettings[] = "5000 report_safe_browsing_settings";
constexpr char kAwaitInitialized[] =
    R"(5000 report_safe_browsing_settings{"initialized":true} report_safe_browsing_connect_error)"
    " report_settings_error";

CallRow SafeBrowsingSettingsRow(const char* name, CallUnderTest call, const char* request,
                    const std::string& payload, const std::string& registration,
                    const char* setting) {
  return {name,         std::move(call), {Frame(request, payload)},
          registration, setting,         {Event(kSettingsEvent, kSafeBrowsingSettings)},
          kSafeBrowsingSettingsJson};
}

// The reporting calls complete only on an initialised service.
CallRow InitializedRow(const char* name, CallUnderTest call, const char* request,
                       const std::string& payload) {
  return {name,
          std::move(call),
          {Frame(request, payload)},
          kAwaitInitialized,
          "safe_browsing_token_refresh",
          {Event(kSettingsEvent, R"({"initialized":false,"enabled":false})"),
           Event(kSettingsEvent, kSafeBrowsingSettings)},
          kSafeBrowsingSettingsJson};
}

class SafeBrowsingCallsTest : public ClientTest {};

TEST_F(SafeBrowsingCallsTest, EachCallSendsItsRequestAndFillsItsRecord) {
  const std::string with_watch = std::string(kAwaitSettings) + " report_settings_error";
  const std::vector<CallRow> rows = {
      SafeBrowsingSettingsRow(
          "initSafeBrowsing", SDK_CALL(SafeBrowsingResult, initSafeBrowsing("cfg", cb, x)),
          "initialize_safe_browsing", R"({"config":"cfg"})",
          std::string(kAwaitSettings) + " report_safe_browsing_connect_error report_settings_error",
          "initialize_safe_browsing"),
      // Watches for the initialising command's settings errors.
      SafeBrowsingSettingsRow("setSafeBrowsingConfig",
                  SDK_CALL(SafeBrowsingResult, setSafeBrowsingConfig("cfg2", cb, x)),
                  "set_safe_browsing_config", R"({"config":"cfg2"})", with_watch,
                  "initialize_safe_browsing"),
      SafeBrowsingSettingsRow("setSafeBrowsingEnabled",
                  SDK_CALL(SafeBrowsingResult, setSafeBrowsingEnabled(true, cb, x)),
                  "enable_safe_browsing", R"({"enable":true})", with_watch, "enable_safe_browsing"),
      SafeBrowsingSettingsRow("setSafeBrowsingLogLevel",
                  SDK_CALL(SafeBrowsingResult,
                           setSafeBrowsingLogLevel(BrevantoSDK_SafeBrowsingLogLevel_Trace, cb, x)),
                  "set_safe_browsing_log_level", R"({"log_level":"trace"})", kAwaitSettings, ""),
      SafeBrowsingSettingsRow("setSafeBrowsingLogLevel outside the levels",
                  SDK_CALL(SafeBrowsingResult,
                           setSafeBrowsingLogLevel(static_cast<BrevantoSDK_SafeBrowsingLogLevel>(7),
                                                   cb, x)),
                  "set_safe_browsing_log_level", R"({"log_level":"unknown"})", kAwaitSettings, ""),
      SafeBrowsingSettingsRow("setSafeBrowsingSafeNetworkOverride",
                  SDK_CALL(SafeBrowsingResult,
                           setSafeBrowsingSafeNetworkOverride(
                               BrevantoSDK_SafeBrowsingSafeNetworkOverride_Safe, cb, x)),
                  "set_safe_browsing_safe_network_override", R"({"network_override":"safe"})",
                  kAwaitSettings, ""),
      InitializedRow("refreshSafeBrowsingToken",
                     SDK_CALL(SafeBrowsingResult, refreshSafeBrowsingToken("tok", cb, x)),
                     "safe_browsing_token_refresh", R"({"token":"tok"})"),
      InitializedRow(
          "reportSafeBrowsingHomeNetwork",
          SDK_CALL(SafeBrowsingResult, reportSafeBrowsingHomeNetwork(cb, x, 3, 1000, 5000000000)),
          "safe_browsing_report_home_network",
          R"({"delay":1000,"retries":3,"timeout":5000000000})"),
      InitializedRow("sendSafeBrowsingReport",
                     SDK_CALL(SafeBrowsingResult, sendSafeBrowsingReport(cb, x, 0, 5, 6)),
                     "safe_browsing_report", R"({"delay":5,"retries":0,"timeout":6})"),
      SafeBrowsingSettingsRow("setSafeBrowsingAutoReport",
                  SDK_CALL(SafeBrowsingResult, setSafeBrowsingAutoReport(true, 3600, cb, x)),
                  "set_safe_browsing_auto_report", R"({"enable":true,"interval":3600})", with_watch,
                  "set_safe_browsing_auto_report"),
      SafeBrowsingSettingsRow("getSafeBrowsing", SDK_CALL(SafeBrowsingResult, getSafeBrowsing(cb, x)),
                  "request_safe_browsing_settings", "null", kAwaitSettings, ""),
      {"getSafeBrowsingStats",
       SDK_CALL(SafeBrowsingStatsResult, getSafeBrowsingStats(cb, x)),
       {Frame("request_safe_browsing_stats")},
       "5000 report_safe_browsing_stats",
       "",
       {Event("report_safe_browsing_stats",
              R"({"min":1,"max":9,"average":12.7,"num_errors":2,"num_blocks":3,)"
              R"("failure_rate":0.5,"num_block_responses":4,)"
              R"("num_safe_browsing_lookups":5000000000,"num_safe_browsing_packets_filtered":6})")},
       R"({"average":12,"failure_rate":0.5,"max":9,"min":1,"num_block_responses":4,)"
       R"("num_blocks":3,"num_errors":2,"num_lookups":5000000000,"num_packets_filtered":6})"},
      {"listenForSafeBrowsingError",
       SDK_CALL(SafeBrowsingErrorResult, listenForSafeBrowsingError(cb, x)),
       {},
       "5000 +report_safe_browsing_lookup_error",
       "",
       {Event("report_safe_browsing_lookup_error",
              R"({"host":"bad.example","error":5,"safebro_msg":"lookup failed"})")},
       R"({"error":5,"host":"bad.example","message":"lookup failed"})"},
      {"listenForSafeBrowsingBlock",
       SDK_CALL(SafeBrowsingBlockResult, listenForSafeBrowsingBlock(cb, x)),
       {},
       "5000 +report_safe_browsing_block",
       "",
       {Event("report_safe_browsing_block", R"({"host":"ads.example"})")},
       R"({"host":"ads.example","redirected":false})"},
  };
  for (const CallRow& row : rows) RunRow(row);
}

// Some calls watch for another command's settings errors; a settings error named after their
// own request does not end them.
TEST_F(SafeBrowsingCallsTest, SettingsErrorsNamedAfterTheRequestItselfAreIgnored) {
  struct Case {
    const char* name;
    CallUnderTest call;
    const char* setting;
  };
  const std::vector<Case> cases = {
      {"setSafeBrowsingConfig", SDK_CALL(SafeBrowsingResult, setSafeBrowsingConfig("c", cb, x)),
       "set_safe_browsing_config"},
      {"sendSafeBrowsingReport",
       SDK_CALL(SafeBrowsingResult, sendSafeBrowsingReport(cb, x, 1, 2, 3)),
       "safe_browsing_report"},
      {"reportSafeBrowsingHomeNetwork",
       SDK_CALL(SafeBrowsingResult, reportSafeBrowsingHomeNetwork(cb, x, 1, 2, 3)),
       "safe_browsing_report_home_network"},
      {"setSafeBrowsingLogLevel",
       SDK_CALL(SafeBrowsingResult,
                setSafeBrowsingLogLevel(BrevantoSDK_SafeBrowsingLogLevel_Info, cb, x)),
       "set_safe_browsing_log_level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = engine_.Requests().size();
    Sink sink;
    c.call.async(*client_, &sink);
    ASSERT_TRUE(engine_.WaitForRequests(before + 1, 3000));
    engine_.SendText(Event("report_settings_error", std::string(R"({"setting":")") + c.setting +
                                                        R"(","type":11,"msg":"Locked"})"));
    Flush();
    EXPECT_EQ(sink.size(), 0u);
    engine_.SendText(Event(kSettingsEvent, kSafeBrowsingSettings));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_FALSE(sink.deliveries()[0].head.error);
  }
}

struct ConnectErrors {
  std::mutex mutex;
  std::vector<BrevantoSDK_SafeBrowsingResult> records;

  static bool Record(BrevantoSDK_SafeBrowsingResult record, void* context) {
    auto* self = static_cast<ConnectErrors*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->records.push_back(record);
    return false;
  }
};

// A connect error is no failure of the call: it travels in the record's own block.
TEST_F(SafeBrowsingCallsTest, AConnectErrorCompletesTheCallWithoutFailingIt) {
  struct Case {
    const char* payload;
    int32_t code;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{{R"({"error":7,"safebro_msg":"no route"})", 7, "no route"},
                                         {"{}", 0, ""}}) {
    SCOPED_TRACE(c.payload);
    ConnectErrors errors;
    const size_t before = engine_.Requests().size();
    client_->refreshSafeBrowsingToken("tok", &ConnectErrors::Record, &errors);
    ASSERT_TRUE(engine_.WaitForRequests(before + 1, 3000));
    engine_.SendText(Event(kConnectErrorEvent, c.payload));
    Flush();
    std::lock_guard<std::mutex> lock(errors.mutex);
    ASSERT_EQ(errors.records.size(), 1u);
    const BrevantoSDK_SafeBrowsingResult& record = errors.records[0];
    EXPECT_FALSE(record.error);
    EXPECT_TRUE(record.hasConnectError);
    EXPECT_EQ(record.connectErrorCode, c.code);
    EXPECT_STREQ(record.connectErrorMessage, c.message);
    EXPECT_EQ(
        Take(BrevantoSDK_SafeBrowsingConnectError_toJsonString(record)),
        std::string(R"({"error":)") + std::to_string(c.code) + R"(,"msg":")" + c.message + "\"}");
  }
}

TEST_F(SafeBrowsingCallsTest, SettingsReaderKeepsTheLevelAndOverrideOnUnknownWords) {
  BrevantoSDK_SafeBrowsingResult record{};
  brevantosdk::setSafeBrowsingResult(record, ParseJson(kSafeBrowsingSettings));
  brevantosdk::setSafeBrowsingResult(
      record, ParseJson(R"({"log_level":"TRACE","network_override":"Safe","last_report":")" +
                        std::string(40, 'r') + "\"}"));
  EXPECT_EQ(record.logLevel, BrevantoSDK_SafeBrowsingLogLevel_Trace);
  EXPECT_EQ(record.networkOverride, BrevantoSDK_SafeBrowsingSafeNetworkOverride_Unsafe);
  EXPECT_EQ(std::string(record.lastReport), std::string(31, 'r'));
  EXPECT_FALSE(record.configSet);
}

}  // namespace
}  // namespace brevanto_test
