/*
 * Posts the messages for version, system data, referrer and statistics reports to the engine, then
 * checks the published events, the stored settings, the statistics manager and the log. Reading
 * events takes them, so a count covers only what was published since the last read. Changes to the
 * report interval are given 200 ms before the tests look, and are then checked in the store, in
 * the running statistics and in what was published.
 */
#include <gtest/gtest.h>

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "app/engine/message_data.h"
#include "base/message_ids.h"
#include "base/system_data.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "tests/app/engine/engine_analytics_test_support.h"
#include "webrtc/network_stats.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::LogCapture;
using brevanto_test::ParseJson;

class AnalyticsMessagesTest : public brevanto_test::AnalyticsEngineFixture {
 protected:
  AnalyticsMessagesTest() {
    peer().shouldAutoConnect() = false;
    // Takes the events published while the engine started, which would otherwise be counted in the
    // tests' first read.
    Events();
  }
  NetworkStats& Stats() { return *networks().GetNetworkStatsManager(); }
};

// Records the flag of every statistics period that closes with results.
class StatResultsListener : public sigslot::has_slots<> {
 public:
  void OnResults(bool immediate) { flags.push_back(immediate); }
  std::vector<bool> flags;
};

TEST_F(AnalyticsMessagesTest, VersionSystemAndReferrerRequestsAreAnswered) {
  FromApi(MSG_VERSION);
  FromApi(MSG_SYSTEMDATA);
  FromApi(MSG_REFERRER);
  const std::vector<brevanto_test::ApiEvent> events = Events();

  const std::vector<Json::Value> version = Named(events, "report_version_data");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0]["maj"].asInt(), 17);
  EXPECT_EQ(version[0]["min"].asInt(), 2);
  EXPECT_EQ(version[0]["bug"].asInt(), 1);
  EXPECT_EQ(version[0]["build"].asInt(), 4121);
  // The branch name differs between builds, so only its type is checked.
  EXPECT_TRUE(version[0]["branch"].isString());

  const std::vector<Json::Value> system = Named(events, "report_system_data");
  ASSERT_EQ(system.size(), 1u);
  // Built from the same system functions that describe the machine, so the test doesn't depend on
  // where it runs. Comparing the whole object also catches a member too many or too few.
  Json::Value expected(Json::objectValue);
  expected["uuid"] = engine().getUuid();
  expected["isVM"] = false;
  expected["platform"] = systemdata_get_platform_name();
  expected["osPlatform"] = systemdata_get_os();
  expected["osVersion"] = systemdata_get_os_version();
  expected["architecture"] = systemdata_get_arch();
  expected["role"] = systemdata_get_role(false);
  expected["vendor"] = systemdata_get_vendor();
  expected["model"] = systemdata_get_model();
  EXPECT_EQ(system[0], expected);

  const std::vector<Json::Value> referrer = Named(events, "report_referrer_data");
  ASSERT_EQ(referrer.size(), 1u);
  EXPECT_EQ(referrer[0], engine().getReferrerJson());
}

TEST_F(AnalyticsMessagesTest, SettingTheBaseRecordPublishesTheSystemData) {
  FromApi(MSG_SET_BASE_ANALYTICS, std::make_unique<JsonResultMsgData>(ParseJson(R"({"app":{"build":"7"}})")));
  const std::vector<Json::Value> system = Named(Events(), "report_system_data");
  ASSERT_EQ(system.size(), 1u);
  // The base record posted above has no uuid, so the one published must come from the engine.
  EXPECT_EQ(system[0]["uuid"].asString(), engine().getUuid());
}

TEST_F(AnalyticsMessagesTest, ANewDeviceRolePublishesTheSystemData) {
  // A different last role makes the first call below a real change. The second call then finds
  // "client" in place, returns false and publishes nothing.
  Store(keys::DEVICE_ROLE_LAST_APPLIED, R"("tevarel")");
  ASSERT_TRUE(engine().applyDeviceRole("client"));
  const std::vector<Json::Value> system = Sent("report_system_data");
  ASSERT_FALSE(system.empty());
  // More than one publication is accepted here; the last one has to carry the new role.
  EXPECT_EQ(system.back()["role"].asString(), systemdata_get_role(false));
  ASSERT_FALSE(engine().applyDeviceRole("client")) << "the role it has";
  EXPECT_TRUE(Sent("report_system_data").empty());
}

// Six networks give three names: c has an empty provider, d has none and e has a number, so all
// three are skipped. "Fast Net" stays twice because duplicates aren't merged.
TEST_F(AnalyticsMessagesTest, TheRequestPostDataListsOneProviderPerNetwork) {
  networks().ScriptNetworksJson(ParseJson(R"([
      {"guid":"a","isp":"Fast Net"}, {"guid":"b","isp":"Fast Net"}, {"guid":"c","isp":""},
      {"guid":"d"}, {"guid":"e","isp":7}, {"guid":"f","isp":"Sky Link"}])"));
  engine().UpdateRequestPostData();
  const std::vector<Json::Value> sent = Sent("report_request_post_data");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["brevantoData"]["isps"], ParseJson(R"(["Fast Net","Fast Net","Sky Link"])"));
  EXPECT_EQ(sent[0]["brevantoData"]["version"].asString(), "17.2.1.4121") << "the record goes unenciphered";
  EXPECT_EQ(sent[0]["brevantoVersion"].asString(), "17.2.1.4121");
}

TEST_F(AnalyticsMessagesTest, AnAccountUpdatePublishesTheReferrerAndTheRequestPostData) {
  FromApi(MSG_ACCOUNTING);
  const std::vector<brevanto_test::ApiEvent> events = Events();
  EXPECT_EQ(CountNamed(events, "report_referrer_data"), 1u);
  EXPECT_EQ(CountNamed(events, "report_request_post_data"), 1u);
}

// Expects a build for a platform other than Android, where the two messages log an error and
// publish nothing.
TEST_F(AnalyticsMessagesTest, DescriptorMessagesOfAnotherPlatformOnlyLogAnError) {
  LogCapture log(rtc::LS_ERROR);
  FromApi(MSG_TUNFD, std::make_unique<TunFdMessageData>("7", ""));
  FromApi(MSG_NETWORKHANDLE, std::make_unique<NetworkHandleMessageData>("wwan0", "cell", 1));
  EXPECT_TRUE(log.Contains("Tried to set tun fd on non Android platform"));
  EXPECT_TRUE(log.Contains("Tried to set mobile handle on non Android platform"));
  EXPECT_EQ(ForegroundEventNames(), std::vector<std::string>{});
}

TEST_F(AnalyticsMessagesTest, TheReportIntervalIsStoredAppliedAndPublished) {
  struct Case {
    uint32_t given;
    uint32_t stored;
  };
  // 0 isn't stored as it is but becomes 900, while 60 and 86400 are kept unchanged.
  for (const Case& c : {Case{0, 900}, Case{60, 60}, Case{86400, 86400}}) {
    FromApi(MSG_SET_ULP_REPORT_INTERVAL_SECONDS, std::make_unique<UIntMessageData>(c.given));
    Run(200);
    const Json::Value group = Stored(keys::CONNECTION_SETTINGS);
    // JsonCpp compares the kind of number as well as its value, so a signed 900 wouldn't equal
    // this unsigned one.
    EXPECT_EQ(group["ulp_report_interval_seconds"], Json::Value(Json::UInt(c.stored))) << c.given;
    EXPECT_TRUE(group["ulp_report_interval_seconds"].isUInt()) << c.given;
    EXPECT_EQ(Stats().GetUlpReportIntervalSeconds(), c.stored) << c.given;
    const std::vector<Json::Value> published = Sent("report_connection_settings");
    ASSERT_EQ(published.size(), 1u) << c.given;
  }
}

// Three different numbers keep the outcomes apart: 120 is set before the lock, 600 is the team's
// value and 30 is the refused request. Both the store and the running statistics must still show
// 120.
TEST_F(AnalyticsMessagesTest, ALockedReportIntervalIsRefusedAndLeftAlone) {
  FromApi(MSG_SET_ULP_REPORT_INTERVAL_SECONDS, std::make_unique<UIntMessageData>(120));
  Run(200);
  // Takes the publication caused by setting 120; left in place, it would be counted by the last
  // check of this test.
  Events();
  Store(keys::DEFAULT_BREVANTO_SETTINGS, R"({"ulpReportIntervalSeconds":{"locked":true,"value":600}})");
  FromApi(MSG_SET_ULP_REPORT_INTERVAL_SECONDS, std::make_unique<UIntMessageData>(30));
  Run(200);
  const std::vector<brevanto_test::ApiEvent> events = Events();
  const std::vector<Json::Value> errors = Named(events, "report_settings_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["setting"].asString(), "set_ulp_report_interval_seconds");
  EXPECT_EQ(errors[0]["type"].asInt(), LOCK_TEAM);
  EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS)["ulp_report_interval_seconds"].asUInt(), 120u);
  EXPECT_EQ(Stats().GetUlpReportIntervalSeconds(), 120u);
  EXPECT_EQ(CountNamed(events, "report_connection_settings"), 0u);
}

// Each message replaces the data instead of merging into it: after the second one "global" is
// gone, and a null value clears everything. Clearing is logged like any other change, hence three
// log lines.
TEST_F(AnalyticsMessagesTest, ContextDataIsReplacedWhole) {
  LogCapture log(rtc::LS_INFO);
  FromApi(MSG_SET_ULP_CONTEXT_DATA, std::make_unique<JsonResultMsgData>(ParseJson(R"({"global":{"site":"a"}})")));
  EXPECT_EQ(analytics().UlpContextData(), ParseJson(R"({"global":{"site":"a"}})"));
  FromApi(MSG_SET_ULP_CONTEXT_DATA, std::make_unique<JsonResultMsgData>(ParseJson(R"({"per_interface":{}})")));
  EXPECT_EQ(analytics().UlpContextData(), ParseJson(R"({"per_interface":{}})"));
  FromApi(MSG_SET_ULP_CONTEXT_DATA, std::make_unique<JsonResultMsgData>(Json::Value()));
  EXPECT_TRUE(analytics().UlpContextData().isNull());
  EXPECT_EQ(log.Count("Setting ULP context data"), 3u);
}

TEST_F(AnalyticsMessagesTest, ANewReportClosesThePeriodAndPassesItsFlag) {
  // A sigslot receiver disconnects itself when destroyed, so the signal holds no dangling target
  // after the test.
  StatResultsListener listener;
  Stats().SignalStatResults.connect(&listener, &StatResultsListener::OnResults);
  LogCapture log(rtc::LS_INFO);
  NetworkStats::NetworkKey key;
  key.adapter_type = "Ethernet";
  key.interface_name = "eth-test";
  const uint32_t id = Stats().RequestNetworkId(key);
  // The network is connected and made active once, before the loop, and stays so. That is enough
  // for both periods to close with results, without activating it again for the second.
  Stats().SetConnected(id);
  Stats().NetworkActive(id);
  for (bool immediate : {true, false}) {
    // A period has results once a connected network was active in it.
    Run(1000);
    FromApi(MSG_START_NEW_ULP_REPORT, std::make_unique<BoolMessageData>(immediate));
  }
  EXPECT_EQ(listener.flags, (std::vector<bool>{true, false}));
  EXPECT_EQ(log.Count("Starting new ULP report"), 2u);
}

// Each of these handlers needs a record. Posting the bare id has to end in a logged error, with
// the settings left as they were and nothing published.
TEST_F(AnalyticsMessagesTest, MessagesWithoutTheirRecordChangeNothing) {
  const Json::Value before = Stored(keys::CONNECTION_SETTINGS);
  for (uint32_t id : {MSG_SET_REPORTING_KEY, MSG_SET_ULP_REPORT_INTERVAL_SECONDS, MSG_SET_ULP_CONTEXT_DATA,
                      MSG_START_NEW_ULP_REPORT, MSG_HANDLE_URL_SCHEME}) {
    // A new capture for each id, so that an error logged for an earlier id can't satisfy the check
    // for this one.
    LogCapture log(rtc::LS_ERROR);
    FromApi(id);
    EXPECT_TRUE(log.Contains("without its record")) << id;
  }
  Run(200);
  EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS), before);
  EXPECT_TRUE(Named(Events(), "report_connection_settings").empty());
}

}  // namespace
}  // namespace brevanto
