/*
 * Checks the exact text of the events that the API module sends, and when it sends them. The
 * fixture opens an in-process client queue, so a call on the API object goes through sendEvent
 * into that queue, and the test pops the text and compares it. Debounced reports take a detour: a
 * flush is posted to the test's own thread and runs only when the test advances the fake clock and
 * then processes messages. Popping removes events, so each check sees what was sent since the
 * previous one.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "app/api/api_test_client.h"
#include "app/api/brevanto_api.h"
#include "app/api/websocket_event_protocol.h"
#include "app/packetpath/appmonitor.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/json_text.h"

namespace brevanto {
namespace {

using brevanto_test::LogCollector;

using brevanto_test::ParseJson;

// The API module with its debounce flushes posted to the test's own thread, as the engine
// would post them to "main".
class TestApi : public BrevantoAPI {
 protected:
  void PostDebounceFlush(const std::string& name, int delay_ms) override {
    // The name is captured by value because the flush runs after this call has returned.
    // Thread::Current() is the fixture's AutoThread, and the delay counts in fake time, so nothing
    // is sent until a test calls RunMainLoop.
    rtc::Thread::Current()->PostDelayedTask([this, name] { sendDebouncedEvent(name); }, delay_ms);
  }
};

// Reads the events the API module sends through the in-process client queue.
class ApiEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before setupQueue, which returns 0 while there is no queue object.
    WebsocketEventProtocol::initialize();
    queue_ = WebsocketEventProtocol::setupQueue();
    ASSERT_NE(queue_, 0);
  }
  void TearDown() override {
    // The host notices are static and would otherwise stay set for the next test.
    BrevantoAPI::setHostNotices(nullptr, nullptr);
    WebsocketEventProtocol::cleanup();
  }

  // Every event sent so far, oldest first.
  std::vector<std::string> Sent() {
    std::vector<std::string> events;
    // popEvent returns an empty string when nothing is left, and this ends the loop. The queue is
    // emptied on the way, so a second call returns only newer events.
    for (std::string event; !(event = WebsocketEventProtocol::popEvent(queue_)).empty();) events.push_back(event);
    return events;
  }
  std::string SentOne() {
    std::vector<std::string> events = Sent();
    EXPECT_EQ(events.size(), 1u);
    // With no event the result is an empty string, so the caller's comparison fails as well
    // instead of reading past the end of the vector.
    return events.empty() ? std::string() : events[0];
  }
  // Runs the debounce flushes that are due.
  void RunMainLoop() { thread_.ProcessMessages(0); }

  // Member order matters: the clock comes first, so that the members below it start, run and end
  // on fake time. The thread is created before the API object that posts to it, and the monitor
  // has to exist for sendEvent to accept anything.
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  AppMonitor monitor_;
  TestApi api_;
  uint8_t queue_ = 0;
};

// An event is a two-element array of name and payload, without spaces, keys sorted at every level,
// closed by a line feed. A payload given as text is parsed as JSON if possible and otherwise sent
// as a string: 42 becomes a number, while hello, the empty text and {broken become strings.
TEST_F(ApiEventsTest, EventTextIsCompactSortedJsonWithALineFeed) {
  struct Case {
    std::string payload;
    std::string text;
  };
  EXPECT_EQ(api_.buildApiString("x"), "[\"x\",{}]\n");
  for (const Case& c : std::vector<Case>{
           {"42", "[\"x\",42]\n"},
           {"hello", "[\"x\",\"hello\"]\n"},
           {"", "[\"x\",\"\"]\n"},
           {R"({ "b" : 1, "a" : [1, 2, {"d":null,"c":true}] })", "[\"x\",{\"a\":[1,2,{\"c\":true,\"d\":null}],\"b\":1}]\n"},
           {"[\"q\\\"uote\"]", "[\"x\",[\"q\\\"uote\"]]\n"},
           {"{broken", "[\"x\",\"{broken\"]\n"},
       }) {
    EXPECT_EQ(api_.buildApiString("x", c.payload), c.text) << c.payload;
  }
  Json::Value payload;
  payload["Zed"] = 1;
  payload["alpha"] = 2.5;
  // Keys are sorted by byte value, so "Zed" comes before "alpha" because upper-case letters
  // precede lower-case ones in ASCII.
  EXPECT_EQ(api_.buildApiString("x", payload), "[\"x\",{\"Zed\":1,\"alpha\":2.5}]\n") << "byte order of keys";
  // Passing the payload as a temporary must give the same text as passing a named value.
  EXPECT_EQ(api_.buildApiString("x", Json::Value(payload)), "[\"x\",{\"Zed\":1,\"alpha\":2.5}]\n");
}

TEST_F(ApiEventsTest, StateReport) {
  // The two flags have different values, so swapped arguments would show: the third becomes
  // pendingAttempt, the fourth shouldAutoConnect.
  api_.UpdateState(6, "a1b2", true, false, 3);
  EXPECT_EQ(SentOne(),
            "[\"report_current_state\",{\"pendingAttempt\":true,\"sessionUUID\":\"a1b2\",\"shouldAutoConnect\":false,"
            "\"state\":6,\"testingSpeed\":3}]\n");
}

TEST_F(ApiEventsTest, EventsWithoutPayloadCarryAnEmptyObject) {
  LogCollector logs;
  struct Case {
    std::function<void()> emit;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{
           {[&] { api_.ReportGeneratedLogs(); }, "report_generated_logs"},
           {[&] { api_.NotifyKillSwitch(); }, "notify_killswitch"},
           {[&] { api_.DefaultBrevantoSettingsDone(); }, "default_brevanto_settings_done"},
           {[&] { api_.StartExtStreamTest(); }, "start_ext_stream_test"},
           {[&] { api_.CancelExtSpeedTest(); }, "cancel_ext_speed_test"},
       }) {
    c.emit();
    // SentOne also checks that the call produced exactly one event, without the clock having
    // moved.
    EXPECT_EQ(SentOne(), std::string("[\"") + c.name + "\",{}]\n");
  }
  EXPECT_TRUE(logs.Contains("Sending cancel_ext_speed_test message"));
}

// Fixes the payload each call builds from its arguments. The result codes travel as plain numbers,
// for example NETWORK_ERROR as 1, CREDENTIAL_ERROR as 3 and ACCOUNT_ERROR as 5, so renumbering the
// enumerators would change what clients receive. Adapter types travel as display text such as
// "Wi-Fi".
TEST_F(ApiEventsTest, EventsWithBuiltPayloads) {
  LogCollector logs;
  const Json::Value details = ParseJson(R"({"app":"torrent"})");
  const Json::Value usage = ParseJson(R"({"usage":5,"max":10})");
  struct Case {
    std::function<void()> emit;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {[&] { api_.ReportIspActions("g1", ParseJson("[1]")); }, R"(["report_isp_actions",{"actions":[1],"guid":"g1"}])"},
           {[&] { api_.NotifyAppBlock(details, true, false); },
            R"(["report_torrent_use",{"appDetails":{"app":"torrent"},"forceDisconnect":false,"wasDynamic":true}])"},
           {[&] { api_.SignalNewAdapterDetected("g2", rtc::ADAPTER_TYPE_WIFI); },
            R"(["report_new_adapter_detected",{"guid":"g2","type":"Wi-Fi"}])"},
           {[&] { api_.NotifyOverlimit("g3", "", rtc::ADAPTER_TYPE_NETWORKSHARE_HOST, 512, usage); },
            R"(["report_network_overlimit",{"guid":"g3","name":"","overlimitRate":512,"type":"NetworkShare Host","usage":{"max":10,"usage":5}}])"},
           {[&] { api_.OnSuccessfulDirectoryURL("https://d"); },
            R"(["report_successful_directory_url",{"directoryURL":"https://d"}])"},
           {[&] { api_.UpdateDirectoryOverride("dom", "gw"); },
            R"(["report_directory_settings",{"domain":"dom","enableEsni":false,"gatewayUri":"gw"}])"},
           {[&] { api_.UpdateVendorUserData("v"); }, R"(["report_vendor_user_data",{"vendorUserData":"v"}])"},
           {[&] { api_.ReportCPLoginNetwork(true, "n"); }, R"(["report_cplogin_network",{"enabled":true,"network":"n"}])"},
           {[&] { api_.StartExtSpeedTest("g4"); }, R"(["start_ext_speed_test",{"guid":"g4"}])"},
           {[&] { api_.UpdateNonVpnApps(ParseJson(R"(["a"])")); }, R"(["report_non_vpn_apps",{"non_vpn_apps":["a"]}])"},
           {[&] { api_.ReportAccountDeletionResult(true, "done"); },
            R"(["report_account_deletion_result",{"deletionSuccess":true,"msg":"done"}])"},
           {[&] { api_.ReportActivationCodeResult(OK_NO_ERROR, "m", "C0DE", "https://a"); },
            R"(["report_activation_code",{"activation_code":"C0DE","activation_url":"https://a","msg":"m","type":0}])"},
           {[&] { api_.ReportLogResult(SERVER_ERROR, "m", "T1"); },
            R"(["report_log_result",{"msg":"m","ticket_id":"T1","type":2}])"},
           {[&] { api_.ReportAccountCheckResult(ACCOUNT_ERROR, "m", "new"); },
            R"(["report_account_check_result",{"createType":"new","msg":"m","type":5}])"},
           {[&] { api_.ReportAccountCreateResult(OK_NO_ERROR, "m", "link"); },
            R"(["report_account_create_result",{"createType":"link","msg":"m","type":0}])"},
           {[&] { api_.SendLoginError(CREDENTIAL_ERROR, "bad"); }, R"(["report_login_error",{"msg":"bad","type":3}])"},
           {[&] { api_.SendConnectError(NETWORK_ERROR, "down"); }, R"(["report_connect_error",{"msg":"down","type":1}])"},
       }) {
    c.emit();
    // The table leaves out the line feed that ends each event, so it is added here.
    EXPECT_EQ(SentOne(), c.text + "\n");
  }
  EXPECT_TRUE(logs.Contains("NotifyOverlimit(g3)"));
  EXPECT_TRUE(logs.Contains("Got request to start StartExtSpeedTest test on g4"));
}

TEST_F(ApiEventsTest, MessagesAreTranslated) {
  // A message of the form {{KEY}} is replaced by its translated text before sending; the error
  // code goes out as a number, here 11 for LOCK_TEAM.
  api_.SendSettingsError("set_x", LOCK_TEAM, "{{SETTINGERROR.LOCK_TEAM}}");
  EXPECT_EQ(SentOne(),
            "[\"report_settings_error\",{\"msg\":\"Setting locked by server configuration\",\"setting\":\"set_x\","
            "\"type\":11}]\n");
  // Text that is not a translation key passes through unchanged.
  api_.SendLoginError(CREDENTIAL_ERROR, "not a key");
  EXPECT_EQ(ParseJson(SentOne())[1]["msg"].asString(), "not a key");
}

// The debounced column decides when a report is expected: false means within the call itself, true
// means not before the interval has passed. The reports have different names and each is called
// once, so none replaces another and all must arrive.
TEST_F(ApiEventsTest, SettingsReportsAreDebouncedOthersSentAtOnce) {
  const Json::Value payload = ParseJson(R"({"k":1})");
  struct Case {
    std::function<void()> emit;
    const char* name;
    bool debounced;
  };
  const std::vector<Case> cases = {
      {[&] { api_.UpdateConnectionStats(payload); }, "report_connection_stats", false},
      {[&] { api_.UpdateDebugStats(payload); }, "report_debug_stats", false},
      {[&] { api_.UpdateNetworks(payload); }, "report_networks", true},
      {[&] { api_.UpdateAccountingData(payload); }, "report_accounting_data", false},
      {[&] { api_.UpdateVersionData(payload); }, "report_version_data", false},
      {[&] { api_.UpdateSystemData(payload); }, "report_system_data", false},
      {[&] { api_.UpdateReferrerData(payload); }, "report_referrer_data", false},
      {[&] { api_.UpdateRequestPostData(payload); }, "report_request_post_data", false},
      {[&] { api_.UpdateServerSettings(payload); }, "report_server_settings", true},
      {[&] { api_.UpdateDevSettings(payload); }, "report_dev_settings", true},
      {[&] { api_.UpdateLogSettings(payload); }, "report_log_settings", true},
      {[&] { api_.UpdateConnectionSettings(payload); }, "report_connection_settings", true},
      {[&] { api_.UpdatePrivacySettings(payload, false); }, "report_privacy_settings", true},
      {[&] { api_.UpdateDSCPSettings(payload); }, "report_dscp_settings", true},
      {[&] { api_.UpdateTrafficRules(payload); }, "report_traffic_rules", true},
      {[&] { api_.UpdateRecentApps(payload); }, "report_recent_apps", false},
      {[&] { api_.ReportLoginParams(payload); }, "report_login_params", false},
      {[&] { api_.UpdateUserLocation(payload); }, "report_user_location", false},
      {[&] { api_.ReportSessionStats(payload); }, "report_session_stats", false},
      {[&] { api_.ReportStreamingStats(payload); }, "report_streaming_stats", false},
      {[&] { api_.UpdateLocalProxySettings(payload); }, "report_localproxy_settings", true},
      {[&] { api_.UpdateFirewallSettings(payload); }, "report_firewall_settings", true},
      {[&] { api_.UpdateStreamingSettings(payload); }, "report_streaming_settings", true},
      {[&] { api_.UpdateDefaultBrevantoSettings(payload); }, "report_default_brevanto_settings", false},
      {[&] { api_.UpdateVendorRemoteSettings(payload); }, "report_vendor_remote_settings", false},
      {[&] { api_.UpdateVendorLocalSettings(payload); }, "report_vendor_local_settings", false},
      {[&] { api_.ReportLastDisconnectReason(payload); }, "report_disconnect_reason", false},
      {[&] { api_.ReportSpeedtestResults(payload); }, "report_speedtest_results", false},
      {[&] { api_.ReportNetworkSharingSettings(payload); }, "report_networksharing_settings", false},
      {[&] { api_.UpdateFeatureFlags(payload); }, "report_feature_flags", false},
      {[&] { api_.UpdateKestoranSettings(payload); }, "kestoran_report_settings", false},
  };
  std::vector<std::string> immediate;
  std::vector<std::string> expected_later;
  for (const Case& c : cases) {
    c.emit();
    const std::string text = std::string("[\"") + c.name + "\",{\"k\":1}]\n";
    if (c.debounced) {
      expected_later.push_back(text);
    } else {
      immediate.push_back(text);
    }
  }
  // Guards the table itself: a report moved from one group to the other changes this count.
  EXPECT_EQ(expected_later.size(), 11u);
  // The clock has not moved and no flush has run, so a debounced report that was sent too early
  // would turn up here as an extra event.
  EXPECT_EQ(Sent(), immediate) << "in the order of the calls";
  clock_.AdvanceTimeMillis(BrevantoAPI::kDebounceIntervalMs);
  RunMainLoop();
  std::vector<std::string> later = Sent();
  // Both lists are sorted because the test does not depend on the order in which flushes due at
  // the same moment run.
  std::sort(later.begin(), later.end());
  std::sort(expected_later.begin(), expected_later.end());
  EXPECT_EQ(later, expected_later);
}

// With the interval called D, the calls fall at 0, 10, ... 90 ms and the loop ends at 100 ms.
// Advancing by D - 11 gives D + 89, one millisecond before the last call's flush is due; one more
// gives D + 90, and the single event carries the last payload, [9]. Each call therefore starts the
// wait anew and replaces the pending payload.
TEST_F(ApiEventsTest, ABurstOfReportsSendsTheLastOneIntervalAfterTheLastCall) {
  for (int i = 0; i < 10; ++i) {
    Json::Value networks(Json::arrayValue);
    networks.append(i);
    api_.UpdateNetworks(networks);
    clock_.AdvanceTimeMillis(10);
    // Runs whatever flushes are due after each step, so one that was not put off by the next call
    // would be seen.
    RunMainLoop();
    EXPECT_TRUE(Sent().empty()) << i;
  }
  // The last call was 10 ms ago.
  clock_.AdvanceTimeMillis(BrevantoAPI::kDebounceIntervalMs - 11);
  RunMainLoop();
  EXPECT_TRUE(Sent().empty());
  clock_.AdvanceTimeMillis(1);
  RunMainLoop();
  EXPECT_EQ(Sent(), std::vector<std::string>{"[\"report_networks\",[9]]\n"});
  clock_.AdvanceTimeMillis(1000);
  RunMainLoop();
  EXPECT_TRUE(Sent().empty()) << "sent once";
}

// The second argument selects immediate sending. Such a report bypasses the pending entry and
// leaves it as it was, so the earlier payload still arrives, after the newer one.
TEST_F(ApiEventsTest, ImmediatePrivacyReportDoesNotCancelAPendingOne) {
  api_.UpdatePrivacySettings(ParseJson(R"({"v":"debounced"})"), false);
  api_.UpdatePrivacySettings(ParseJson(R"({"v":"now"})"), true);
  EXPECT_EQ(Sent(), std::vector<std::string>{"[\"report_privacy_settings\",{\"v\":\"now\"}]\n"});
  clock_.AdvanceTimeMillis(BrevantoAPI::kDebounceIntervalMs);
  RunMainLoop();
  EXPECT_EQ(Sent(), std::vector<std::string>{"[\"report_privacy_settings\",{\"v\":\"debounced\"}]\n"});
}

TEST_F(ApiEventsTest, WithoutAnEngineLoopADebouncedEventStaysPending) {
  BrevantoAPI plain;  // its flush goes to an engine that does not run here
  plain.UpdateNetworks(ParseJson("[1]"));
  clock_.AdvanceTimeMillis(1000);
  RunMainLoop();
  EXPECT_TRUE(Sent().empty());
  // Calling the flush by hand shows that the event had been kept with its payload. Flushing takes
  // it out of the pending set, so the second call has nothing to send.
  plain.sendDebouncedEvent("report_networks");
  EXPECT_EQ(Sent(), std::vector<std::string>{"[\"report_networks\",[1]]\n"});
  plain.sendDebouncedEvent("report_networks");
  EXPECT_TRUE(Sent().empty()) << "nothing pending any more";
}

// Server entries are cut down to a fixed set of keys before they are sent, so an unknown field
// such as "secret" cannot reach a client. The directory list uses a short form, while the
// connected server also carries longName and the two IP addresses.
TEST_F(ApiEventsTest, ServerEntriesAreReduced) {
  const Json::Value entry = ParseJson(R"({
      "country": "DE", "city": "Berlin", "num": 7, "premiumOnly": "yes", "private": "no", "torrent": true,
      "selfHosted": "yes", "displayName": "", "residentialProxy": "YES", "routerOnly": "yes", "dc": "fra1",
      "longName": "Berlin 7", "publicIP": "192.0.2.1", "dnsIP": "192.0.2.53", "secret": "not sent"})");
  // A null list is reported as an empty array, so clients still get an event of the usual shape.
  api_.UpdateDirectoryList(nullptr);
  EXPECT_EQ(SentOne(), "[\"report_directory\",[]]\n");

  Json::Value list(Json::arrayValue);
  list.append(entry);
  // An element that is not an object is not skipped: it yields the six basic keys, all null.
  list.append("not an object");
  api_.UpdateDirectoryList(&list);
  // The basic keys are present even without a value, as lat and lon show with null. The optional
  // ones appear when they are set: premiumOnly "yes" is sent as premium, while residentialProxy
  // "YES" and the empty displayName leave no key behind.
  EXPECT_EQ(SentOne(),
            "[\"report_directory\",[{\"city\":\"Berlin\",\"country\":\"DE\",\"dc\":\"fra1\",\"lat\":null,\"lon\":null,"
            "\"num\":7,\"premium\":\"yes\",\"routerOnly\":\"yes\",\"selfHosted\":\"yes\"},"
            "{\"city\":null,\"country\":null,\"dc\":null,\"lat\":null,\"lon\":null,\"num\":null}]]\n");

  Json::Value located = entry;
  located["latitude"] = 52.5;
  located["longitude"] = 13.4;
  located["displayName"] = 12;
  api_.UpdateConnectedServer(located);
  const Json::Value sent = ParseJson(SentOne())[1];
  EXPECT_EQ(sent["lat"].asDouble(), 52.5);
  EXPECT_EQ(sent["lon"].asDouble(), 13.4);
  EXPECT_EQ(sent["displayName"].asInt(), 12) << "a number reads as non-empty text";
  EXPECT_EQ(sent["longName"].asString(), "Berlin 7");
  EXPECT_EQ(sent["publicIP"].asString(), "192.0.2.1");
  EXPECT_EQ(sent["dnsIP"].asString(), "192.0.2.53");
  EXPECT_FALSE(sent.isMember("secret"));
  EXPECT_FALSE(sent.isMember("private"));
  EXPECT_FALSE(sent.isMember("torrent"));

  // Objects and arrays cannot be converted to text by jsoncpp. In a text field they count as not
  // set, so the key is left out and the rest of the entry is still reduced.
  Json::Value odd = entry;
  odd["displayName"] = ParseJson(R"({"x":1})");
  odd["premiumOnly"] = ParseJson("[\"yes\"]");
  const Json::Value reduced = BrevantoAPI::compressServerEntry(odd, false);
  EXPECT_FALSE(reduced.isMember("displayName"));
  EXPECT_FALSE(reduced.isMember("premium"));
}

TEST_F(ApiEventsTest, RepeatedNagsAreSuppressedForTwoSeconds) {
  const Json::Value accounting = ParseJson(R"({"used":1})");
  api_.SignalNag("limit", accounting);
  clock_.AdvanceTimeMillis(1000);
  api_.SignalNag("limit", accounting);
  EXPECT_EQ(Sent(), std::vector<std::string>{"[\"report_nag\",{\"accounting\":{\"used\":1},\"type\":\"limit\"}]\n"});
  // The time is now 3000 ms, which is 3000 after the nag that was sent and 2000 after the one held
  // back, so "limit" goes out again.
  clock_.AdvanceTimeMillis(2000);
  api_.SignalNag("limit", accounting);
  api_.SignalNag("other", accounting);
  api_.SignalNag("", accounting);
  api_.SignalNag("", accounting);
  // "limit", "other" and both nags with an empty type: a different type is not held back by the
  // previous one, and an empty type is not held back even when it repeats at once.
  EXPECT_EQ(Sent().size(), 4u);
}

// The second argument is a time limit: samples newer than it are sent, and the newest one is added
// even if it is older, so a client with any history to show gets at least one sample.
TEST_F(ApiEventsTest, HistoricStatisticsAlwaysEndWithTheNewestSample) {
  std::deque<Json::Value> history;
  api_.UpdateHistoricTunnelConnections(history, 0);
  EXPECT_EQ(SentOne(), "[\"report_historic_connection_stats\",[]]\n");
  for (int t : {100, 200, 300}) history.push_back(ParseJson("{\"time\":" + std::to_string(t) + "}"));
  // All three samples are older than 1000, so only the last, 300, is sent.
  api_.UpdateHistoricTunnelConnections(history, 1000);
  EXPECT_EQ(SentOne(), "[\"report_historic_connection_stats\",[{\"time\":300}]]\n");
  // A sample whose time is not a number is left out and does not disturb the others. With the
  // limit at 150, samples 200 and 300 qualify, and 300 is not sent twice for being the newest.
  history.push_front(ParseJson(R"({"time":"bad"})"));
  api_.UpdateHistoricTunnelConnections(history, 150);
  EXPECT_EQ(SentOne(), "[\"report_historic_connection_stats\",[{\"time\":200},{\"time\":300}]]\n");
}

// Lives outside the fixture because RecordNotice is a plain function and cannot reach a test's
// locals. It keeps its contents between tests, so a test has to clear it first.
std::vector<std::string> notices;
void RecordNotice(const std::string& message) { notices.push_back(message); }

TEST_F(ApiEventsTest, CaptivePortalAndStreamingBypassAlsoNotifyTheHost) {
  LogCollector logs;
  notices.clear();
  const Json::Value networks = ParseJson(R"(["cafe"])");
  api_.ReportCaptiveNetworks(networks);
  EXPECT_EQ(SentOne(), "[\"report_captive_networks\",{\"networks\":[\"cafe\"]}]\n");
  EXPECT_TRUE(notices.empty()) << "no host notices set";
  // The first function receives captive portal notices, the second streaming bypass notices; both
  // record into the same list, which therefore also shows their order.
  BrevantoAPI::setHostNotices(RecordNotice, RecordNotice);
  api_.ReportCaptiveNetworks(networks);
  api_.ReportLPDomainWatchlistHit("Stream");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"[\"report_captive_networks\",{\"networks\":[\"cafe\"]}]\n",
                                              "[\"report_localproxy_domainwatchlist_hit\",{\"title\":\"Stream\"}]\n"}));
  // The host gets the networks as indented JSON text and the title as it is, whereas the events
  // carry both inside an object in compact form.
  EXPECT_EQ(notices, (std::vector<std::string>{networks.toStyledString(), "Stream"}));
  EXPECT_TRUE(logs.Contains("ReportCaptiveNetworks " + networks.toStyledString()));
}

// Repetition is suppressed in the log alone: the second "disk full" adds no log line, but clients
// still receive all three events.
TEST_F(ApiEventsTest, RepeatedSystemErrorsAreLoggedOnceButAlwaysSent) {
  LogCollector logs;
  api_.ReportSystemError("disk full");
  api_.ReportSystemError("disk full");
  api_.ReportSystemError("other");
  EXPECT_EQ(Sent().size(), 3u);
  EXPECT_EQ(logs.Count("ReportSystemError(disk full)"), 1);
  EXPECT_EQ(logs.Count("ReportSystemError(other)"), 1);
}

TEST_F(ApiEventsTest, OtherPartsSendThroughTheSenderInterface) {
  IWsApiSender& sender = api_;
  // The interface splits the work in two: buildApiString makes the complete text including the
  // line feed, and send passes that text on as it is.
  sender.send(sender.buildApiString("report_networksharing_discovery", ParseJson(R"({"discovering":true})")));
  EXPECT_EQ(SentOne(), "[\"report_networksharing_discovery\",{\"discovering\":true}]\n");
}

}  // namespace
}  // namespace brevanto
