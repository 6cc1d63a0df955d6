// The facade's commands, queries and settings against the client library's fake engine: the
// exact frames of every operation, and what the completions make of the answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonutil.h"
#include "clientsdk/facade/facade_operations_fixture.h"
#include "clientsdk/records/session_stats.h"
#include "support/json_text.h"
#include "support/wait_until.h"
#include "tests/sdklibrary/fake_engine.h"

namespace brevanto::client {
namespace {

using brevanto_test::FakeEngine;
using brevanto_test::ParseJson;
using brevanto_test::WaitUntil;
using FacadeCall = std::function<void(Brevanto&)>;

// The one frame the facade sends unasked, after the connect and ahead of some sign-ins. It is
// built asynchronously, so its place among other frames is not fixed; FramesOf leaves it out and
// Count adds it up instead.
constexpr char kAnalytics[] = "set_base_analytics";

// Joins the facade over a real socket to a fake engine that keeps what it receives and sends what
// the test dictates. Tests change the facade and read its state on the loop, and wait from the
// test thread for what comes over the socket.
class FacadeEngineTest : public brevanto_test::FacadeOperationsFixture {
 protected:
  // Leaves the facade connected and its first analytics record received. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    FacadeOperationsFixture::SetUp();
    // The socket has to exist before MakeFacade, which copies the pointer into the facade's
    // environment.
    socket_ = MakeSocket(probe_.Real());
    // No profile manager is given, so operations that travel as provider messages have nowhere to
    // go and must write no frame here.
    MakeFacade(nullptr, MakeApplicationHandler());
    socket_->startSocket(engine_.port());
    // The state is polled from the test thread but read on the loop, where the socket changes it.
    ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return socket_->isConnected(); }); }));
    // The connect's "daemonReady" sends the base analytics record first.
    ASSERT_TRUE(WaitUntil([&] { return Count(kAnalytics) == 1; }));
  }
  // Stops the socket and ends the facade and its handler before the base fixture is taken down.
  // The engine is a member, so it outlives them.
  void TearDown() override {
    EndFacade();
    FacadeOperationsFixture::TearDown();
  }

  // Counts over the whole life of the engine, including what SetUp caused. For the analytics
  // record the result therefore starts at 1 and not at 0.
  size_t Count(const std::string& name) {
    // Both iterators below have to come from one list, so the names are copied once.
    const std::vector<std::string> names = engine_.RequestNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
  }
  // What the engine received for `call` (issued on the loop), up to a marker sent after it;
  // analytics records are counted apart.
  std::vector<std::string> FramesOf(const FacadeCall& call, size_t* analytics = nullptr) {
    // Frames before this index belong to earlier calls. Taken before the call is issued, so that
    // its first frame cannot be missed.
    const size_t start = engine_.Requests().size();
    // The comma gives OnLoop a value to hand back, as the calls themselves return nothing that is
    // needed.
    OnLoop([&] { return call(*facade_), 0; });
    // Some sends queue a job that writes in a job of its own.
    Flush();
    // The number makes each marker unique: the first is ["test_marker",1], the next
    // ["test_marker",2]. A repeated text would satisfy the wait at once with the marker of an
    // earlier call.
    const std::string marker = R"(["test_marker",)" + std::to_string(++markers_) + "]";
    // Goes through the same handler and socket as the commands. What the call wrote is ahead of it
    // on the connection, so once the marker has arrived the frames of the call have too.
    handler_->sendCommand(marker);
    // An ASSERT cannot be used in a function that returns a value. If the marker stays away the
    // failure is noted, and the frames received so far are still returned for the message of the
    // caller.
    EXPECT_TRUE(engine_.WaitForRequestText(marker, 10000)) << marker;
    const std::vector<std::string> all = engine_.Requests();
    std::vector<std::string> frames;
    // Reads from the mark up to this call's own marker; what arrives after it is not counted as
    // part of the call.
    for (size_t i = start; i < all.size() && all[i] != marker; ++i) {
      const std::string name = FakeEngine::NameOf(all[i]);
      // An analytics record may belong to an earlier sign-in, so it is never taken as a frame of
      // this call. A caller that wants the number passes a counter; null means that nobody asks.
      if (name == kAnalytics) {
        if (analytics) ++*analytics;
        continue;
      }
      // Drops a marker of an earlier call that came in only after its own wait had ended.
      if (name != "test_marker") frames.push_back(all[i]);
    }
    return frames;
  }
  // An event text as the engine sends it.
  static std::string Event(const std::string& type, const std::string& payload) {
    // The payload is pasted in as it stands and so has to be valid JSON.
    // Event("report_current_state", "{\"state\":2}") gives ["report_current_state",{"state":2}].
    return R"([")" + type + R"(",)" + payload + "]";
  }
  // Only hands the text to the engine. The facade takes it in later on the loop, so a test has to
  // wait for the effect before it checks anything.
  void SendEvent(const std::string& type, const std::string& payload) {
    engine_.SendText(Event(type, payload));
  }

  // Being a member, it is listening before SetUp asks for its port, and each test has an engine of
  // its own with an empty record.
  FakeEngine engine_;
  // The number of the last marker; it only grows and is touched by the test thread alone.
  int markers_ = 0;
};

// Makes a completion that ignores its answer, for rows where only the frame matters. The types are
// spelled out by the caller without references, and the lambda takes each by const reference.
template <class... Args>
auto IgnoreFacadeArgs() {
  return [](const Args&...) {};
}

// Runs a table of operations on one connected facade and compares what the engine received with
// the frames in each row. The engine is told to send no reports here, so what is expected holds
// for a facade that has heard no settings yet.
TEST_F(FacadeEngineTest, EveryOperationWritesItsExactFrames) {
  // Filled in, yet none of these values shows up in a frame: until the engine has reported its
  // watch lists the facade has nothing to merge the item into, and asks for the lists instead.
  LocalProxyDomainWatchListItem watch;
  watch.title = "news";
  watch.enabled = true;
  watch.watchedDomains = {"a.example"};
  // Used twice, as vendor settings and as a traffic rule. In both frames the object has to arrive
  // as it was given, which shows that the facade does not interpret it.
  Json::Value vendor(Json::objectValue);
  vendor["theme"] = "dark";
  // The action's optional value. The row with it expects {"plan":"gold"}, and the row without it
  // expects the member to be present as null.
  Json::Value ispValue(Json::objectValue);
  ispValue["plan"] = "gold";
  // Four different values, so that a mix-up of the members would show: 1000 becomes file_size, 3
  // files_per_daemon and 9 total_files, all inside a "daemon" object.
  DaemonLogSettings logs;
  logs.fileSize = 1000;
  logs.filesPerDaemon = 3;
  logs.totalFiles = 9;
  // Written to the frame by name, as "WARN", and not as a number.
  logs.logLevel = LogLevel::WARN;
  // One row: a call and the frames it has to cause, in order. To cover a new operation, add a row;
  // nothing else has to change unless it brings in an analytics record.
  struct Case {
    const char* label;
    FacadeCall call;
    // An empty list is a demand too: the call must write nothing. Two entries fix the order, as in
    // disconnect, where server_disconnect goes ahead of the request for the current state.
    std::vector<std::string> frames;
    // True for sign-ins that also send the analytics record. That record is not listed in
    // `frames`, because FramesOf filters it out.
    bool analytics = false;
  };
  // The rows run in this order on the same facade. Some pairs show how near calls differ:
  // connectByServer writes "us|nyc|12" and the exact form "#us|nyc|12"; one rate of 5000000 is
  // used for both directions; setAllowTunnelBypass(true) sends ipleak false, the reverse of its
  // argument. Disabling a data limit sends a max of 0, and resetting the directory domain or
  // gateway sends an empty object. A request without arguments may be written as [name] or as
  // [name,{}], and the row has to say which.
  const std::vector<Case> cases = {
      // Connect and disconnect.
      {"connectAuto(method)",
       [](Brevanto& f) {
         // This method is written as the server "auto"; setConnectMethodAuto further down turns
         // the same value into the method "auto" with an empty country code.
         f.connectAuto(AutoConnectMethod::bysetting,
                       IgnoreFacadeArgs<std::optional<ServerInformation>, std::optional<ErrorType>>());
       },
       {R"(["server_auto_connect",{"server":"auto"}])"}},
      {"connectAuto(text)", [](Brevanto& f) { f.connectAuto("de"); }, {R"(["server_auto_connect",{"server":"de"}])"}},
      {"connectByCountry", [](Brevanto& f) { f.connectByCountry("us", nullptr); },
       {R"(["server_auto_connect",{"server":"us"}])"}},
      {"connectByCity", [](Brevanto& f) { f.connectByCity("us", "nyc", nullptr); },
       {R"(["server_auto_connect",{"server":"us|nyc"}])"}},
      {"connectByServer", [](Brevanto& f) { f.connectByServer("us", "nyc", 12, nullptr); },
       {R"(["server_auto_connect",{"server":"us|nyc|12"}])"}},
      {"connectByServerExact", [](Brevanto& f) { f.connectByServerExact("us", "nyc", 12); },
       {R"(["server_auto_connect",{"server":"#us|nyc|12"}])"}},
      {"setConnectMethodServerExact", [](Brevanto& f) { f.setConnectMethodServerExact("us", "nyc", 12); },
       {R"(["set_server_connectbest",{"connect_to_best_method":"exact","countryCode":"us|nyc|12"}])"}},
      {"setConnectMethodAuto", [](Brevanto& f) { f.setConnectMethodAuto(AutoConnectMethod::bysetting); },
       {R"(["set_server_connectbest",{"connect_to_best_method":"auto","countryCode":""}])"}},
      {"cancelAutoConnect", [](Brevanto& f) { f.cancelAutoConnect(); }, {R"(["cancel_auto_connect",{}])"}},
      {"disconnect()", [](Brevanto& f) { f.disconnect(); },
       {R"(["server_disconnect",{}])", R"(["request_current_state",{}])"}},
      {"disconnect(empty)", [](Brevanto& f) { f.disconnect(std::string()); },
       {R"(["server_disconnect",{}])", R"(["request_current_state",{}])"}},
      {"disconnect(reason)", [](Brevanto& f) { f.disconnect(std::string("user")); },
       {R"(["server_disconnect",{"extendedDisconnectReason":"user"}])", R"(["request_current_state",{}])"}},
      // Sign-in and account.
      {"login", [](Brevanto& f) { f.login("ann", "pw", nullptr); },
       {R"(["login",{"username":"ann","password":"pw"}])"}, true},
      {"loginAutoAccount()", [](Brevanto& f) { f.loginAutoAccount(); },
       {R"(["allow_auto_account",{}])", R"(["login_auto",{}])"}, true},
      {"loginAutoAccount(completion)", [](Brevanto& f) { f.loginAutoAccount(nullptr); },
       {R"(["allow_auto_account",{}])", R"(["login_auto",{}])"}, true},
      {"loginAuto", [](Brevanto& f) { f.loginAuto(); }, {R"(["login_auto",{}])"}},
      {"loginLocalOnly", [](Brevanto& f) { f.loginLocalOnly(); }, {R"(["login_local_only"])"}, true},
      {"loginOAuth", [](Brevanto& f) { f.loginOAuth("tok", nullptr); }, {R"(["login_oauth",{"oauth":"tok"}])"}, true},
      {"loginOAuth(service account)", [](Brevanto& f) { f.loginOAuth("tok", "svc", nullptr); },
       {R"(["login_oauth",{"oauth":"tok"}])"}, true},
      {"refreshOAuthToken", [](Brevanto& f) { f.refreshOAuthToken("new"); }, {R"(["update_oauth",{"oauth":"new"}])"}},
      {"logout()", [](Brevanto& f) { f.logout(); }, {R"(["logout",{}])"}},
      {"logout(completion)", [](Brevanto& f) { f.logout(IgnoreFacadeArgs<std::optional<State>>()); },
       {R"(["logout",{}])"}},
      {"accountCheck", [](Brevanto& f) { f.accountCheck("a@b", nullptr); }, {}},
      {"accountCreate", [](Brevanto& f) { f.accountCreate("a@b", "pw", nullptr); }, {}},
      {"accountPasswordChange", [](Brevanto& f) { f.accountPasswordChange("a@b", "old", "new", nullptr); }, {}},
      // Directory.
      {"getDirectory", [](Brevanto& f) { f.getDirectory(nullptr); }, {R"(["request_directory"])"}},
      {"updateDirectory", [](Brevanto& f) { f.updateDirectory(nullptr); },
       {R"(["request_directory",{"ignore_cache":true}])"}},
      {"setDirectoryDomain", [](Brevanto& f) { f.setDirectoryDomain("d.example", nullptr); },
       {R"(["set_directory_domain",{"domain":"d.example"}])"}},
      {"setDirectoryWithDomain", [](Brevanto& f) { f.setDirectoryWithDomain("d.example", nullptr); },
       {R"(["set_directory_domain",{"domain":"d.example"}])"}},
      {"resetDirectoryDomain", [](Brevanto& f) { f.resetDirectoryDomain(nullptr); },
       {R"(["set_directory_domain",{}])"}},
      {"changeDirectoryURL", [](Brevanto& f) { f.changeDirectoryURL("u.example"); },
       {R"(["set_directory_domain",{"domain":"u.example"}])"}},
      {"setDirectoryGatewayURI", [](Brevanto& f) { f.setDirectoryGatewayURI("g.example"); },
       {R"(["set_directory_gateway_uri",{"url":"g.example"}])"}},
      {"resetDirectoryURI", [](Brevanto& f) { f.resetDirectoryURI(); }, {R"(["set_directory_gateway_uri",{}])"}},
      {"setESNIEnabled", [](Brevanto& f) { f.setESNIEnabled(true); }, {R"(["request_directory"])"}},
      // Queries.
      {"getState", [](Brevanto& f) { f.getState(nullptr); }, {R"(["request_current_state",{}])"}},
      {"currentBrevantoState", [](Brevanto& f) { f.currentBrevantoState(); }, {}},
      {"getVersion", [](Brevanto& f) { f.getVersion(nullptr); }, {R"(["request_version_data"])"}},
      {"getActivationCode", [](Brevanto& f) { f.getActivationCode(nullptr); }, {R"(["request_activation_code"])"}},
      {"getConnections", [](Brevanto& f) { f.getConnections(nullptr); }, {R"(["request_networks"])"}},
      {"refreshHistoricalConnectionStats", [](Brevanto& f) { f.refreshHistoricalConnectionStats(nullptr); },
       {R"(["request_historic_connection_stats",{"dataSince":0}])"}},
      {"refreshVendorLocalSettings", [](Brevanto& f) { f.refreshVendorLocalSettings(); },
       {R"(["request_vendor_local_settings",{}])"}},
      {"refreshRemoteVendorSettings", [](Brevanto& f) { f.refreshRemoteVendorSettings(); },
       {R"(["request_vendor_remote_settings"])"}},
      {"generateLogs", [](Brevanto& f) { f.generateLogs(nullptr); }, {R"(["generate_logs"])"}},
      // Without a profile manager the two provider messages go nowhere.
      {"clearSettings", [](Brevanto& f) { f.clearSettings(nullptr); }, {}},
      {"getExtensionVerison", [](Brevanto& f) { f.getExtensionVerison(nullptr); }, {}},
      {"isOnDemandEnabled", [](Brevanto& f) { f.isOnDemandEnabled(); }, {}},
      // Refresh requests.
      {"refreshState", [](Brevanto& f) { f.refreshState(); }, {R"(["request_current_state",{}])"}},
      {"refreshAccounting", [](Brevanto& f) { f.refreshAccounting(); }, {R"(["request_accounting_data",{}])"}},
      {"refreshSettings", [](Brevanto& f) { f.refreshSettings(); }, {R"(["request_connection_settings",{}])"}},
      {"refreshPrivacySettings", [](Brevanto& f) { f.refreshPrivacySettings(); }, {R"(["request_privacy_settings"])"}},
      {"refreshConnectedServer", [](Brevanto& f) { f.refreshConnectedServer(); },
       {R"(["request_connected_server",{}])"}},
      {"refreshVendorUserData", [](Brevanto& f) { f.refreshVendorUserData(); },
       {R"(["request_vendor_user_data",{}])"}},
      {"refreshStreamingStats", [](Brevanto& f) { f.refreshStreamingStats(); }, {R"(["request_streaming_stats",{}])"}},
      {"refreshStreamingSettings", [](Brevanto& f) { f.refreshStreamingSettings(); },
       {R"(["request_streaming_settings"])"}},
      {"refreshFirewall", [](Brevanto& f) { f.refreshFirewall(); }, {R"(["request_firewall_settings"])"}},
      {"refreshLocalProxy", [](Brevanto& f) { f.refreshLocalProxy(); }, {R"(["request_localproxy_settings"])"}},
      {"refreshLogSettings", [](Brevanto& f) { f.refreshLogSettings(); }, {R"(["request_log_settings"])"}},
      {"refreshLastDisconnectEvent", [](Brevanto& f) { f.refreshLastDisconnectEvent(); },
       {R"(["request_disconnect_reason"])"}},
      {"requestServerSettings", [](Brevanto& f) { f.requestServerSettings(); }, {R"(["request_server_settings"])"}},
      {"requestSessionStats", [](Brevanto& f) { f.requestSessionStats(); }, {R"(["request_session_stats"])"}},
      {"requestSpeedTestResults", [](Brevanto& f) { f.requestSpeedTestResults(); },
       {R"(["request_speedtest_results"])"}},
      {"refreshCaptivePortals", [](Brevanto& f) { f.refreshCaptivePortals(); }, {R"(["check_captive_networks"])"}},
      {"refreshNetworkSharingSettings", [](Brevanto& f) { f.refreshNetworkSharingSettings(); },
       {R"(["request_networksharing_settings"])"}},
      {"startNetworkSharingDiscovery", [](Brevanto& f) { f.startNetworkSharingDiscovery(); },
       {R"(["start_networksharing_discovery",{}])"}},
      {"refreshNetworkSharingDiscovery", [](Brevanto& f) { f.refreshNetworkSharingDiscovery(); },
       {R"(["get_networksharing_discovery",{}])"}},
      {"refreshNetworkSharesAvailable", [](Brevanto& f) { f.refreshNetworkSharesAvailable(); },
       {R"(["request_networksharing_sharesavailable",{}])"}},
      {"getIspActions", [](Brevanto& f) { f.getIspActions("g1"); }, {R"(["get_isp_actions",{"guid":"g1"}])"}},
      // Tests, statistics subscriptions and logs.
      {"startSpeedTest()", [](Brevanto& f) { f.startSpeedTest(); }, {R"(["speedtest",{}])"}},
      {"startSpeedTest(guid)", [](Brevanto& f) { f.startSpeedTest("g1"); }, {R"(["speedtest",{"guid":"g1"}])"}},
      {"startStreamTest()", [](Brevanto& f) { f.startStreamTest(); }, {R"(["streamtest",{}])"}},
      {"startStreamTest(guid)", [](Brevanto& f) { f.startStreamTest("g1"); }, {R"(["streamtest",{"guid":"g1"}])"}},
      {"stopSpeedTest", [](Brevanto& f) { f.stopSpeedTest(); }, {}},
      {"enableConnectionStatUpdates(true)", [](Brevanto& f) { f.enableConnectionStatUpdates(true); },
       {R"(["stat_subscribe",{"enable":true,"periods":[4294967295.0]}])"}},
      {"enableConnectionStatUpdates(false)", [](Brevanto& f) { f.enableConnectionStatUpdates(false); },
       {R"(["stat_subscribe",{"enable":false}])"}},
      {"enableStatUpdates(true)", [](Brevanto& f) { f.enableStatUpdates(true, {24, 168}); },
       {R"(["stat_subscribe",{"enable":true,"periods":[24.0,168.0]}])"}},
      {"enableStatUpdates(false)", [](Brevanto& f) { f.enableStatUpdates(false, {}); },
       {R"(["stat_subscribe",{"enable":false}])"}},
      {"enableEventUpdates", [](Brevanto& f) { f.enableEventUpdates(true), f.enableEventUpdates(false); }, {}},
      {"eraseAllLogFiles", [](Brevanto& f) { f.eraseAllLogFiles(); }, {R"(["erase_all_log_files"])"}},
      // Connection and tunnel settings.
      {"setMode", [](Brevanto& f) { f.setMode(BondingMode::speed); },
       {R"(["set_connection_algorithm",{"algorithm":"SP"}])"}},
      {"setConnectionTransportMode", [](Brevanto& f) { f.setConnectionTransportMode(TransportMode::multitcp); },
       {R"(["set_connection_transport",{"transport_mode":"tcp-multi"}])"}},
      {"setTcpCca", [](Brevanto& f) { f.setTcpCca(TcpCca::auto_); }, {R"(["set_tcp_cca",{"tcp_cca":"auto"}])"}},
      {"setTunnelEncrypted", [](Brevanto& f) { f.setTunnelEncrypted(true); },
       {R"(["set_encryption_enabled",{"enable":true}])"}},
      {"setChaChaEncrypted", [](Brevanto& f) { f.setChaChaEncrypted(false); },
       {R"(["set_allow_chacha_encryption",{"enable":false}])"}},
      {"setConnectionEncryption", [](Brevanto& f) { f.setConnectionEncryption("g1", true); },
       {R"(["set_encryption_enabled",{"guid":"g1","enable":true}])"}},
      {"setReportingEncryptionKey", [](Brevanto& f) { f.setReportingEncryptionKey("k"); },
       {R"(["set_reporting_key",{"key128":"k"}])"}},
      {"setOverflowThreshold", [](Brevanto& f) { f.setOverflowThreshold(2.5); },
       {R"(["set_overflow_threshold",{"speed":2.5}])"}},
      {"setPriorityOverflowThreshold", [](Brevanto& f) { f.setPriorityOverflowThreshold(1.5); },
       {R"(["set_priority_overflow_threshold",{"speed":1.5}])"}},
      {"setJumboPackets", [](Brevanto& f) { f.setJumboPackets(true); },
       {R"(["set_dev_jumbo_packets",{"enable":true}])"}},
      {"setHeaderCompression", [](Brevanto& f) { f.setHeaderCompression(false); },
       {R"(["set_header_compression",{"enable":false}])"}},
      {"setStartupConnect", [](Brevanto& f) { f.setStartupConnect(true); },
       {R"(["set_startup_connect",{"connect":true}])"}},
      {"setLanguage", [](Brevanto& f) { f.setLanguage("de"); }, {R"(["set_language",{"language":"de"}])"}},
      {"setAppName", [](Brevanto& f) { f.setAppName("App"); }, {R"(["set_app_name",{"name":"App"}])"}},
      {"setExcludedIPRanges", [](Brevanto& f) { f.setExcludedIPRanges({IPRange{"10.0.0.0", 8}}); },
       {R"(["set_custom_exclude_ip_ranges",{"exclude_ranges":["10.0.0.0/8"]}])"}},
      {"setDownstreamSubnets", [](Brevanto& f) { f.setDownstreamSubnets({Subnet{24, "192.168.5.0"}}); },
       {R"(["set_downstream_subnets",{"downstream_subnets":[{"address":"192.168.5.0","prefix_length":24}]}])"}},
      {"setForwardPorts", [](Brevanto& f) { f.setForwardPorts({ForwardedPort{PortProtocol::udp, 53}}); },
       {R"(["set_connection_forward_ports",{"forward_ports":[{"proto":"udp","port":53}]}])"}},
      {"setDNSServers", [](Brevanto& f) { f.setDNSServers({"1.1.1.1"}); },
       {R"(["set_dns_servers",{"dns_addresses":["1.1.1.1"]}])"}},
      {"enableAutomaticConnectionPriority", [](Brevanto& f) { f.enableAutomaticConnectionPriority(true); },
       {R"(["set_enable_automatic_connection_priority",{"enable_automatic_priority":true}])"}},
      {"setUlpReportIntervalSeconds", [](Brevanto& f) { f.setUlpReportIntervalSeconds(60); },
       {R"(["set_ulp_report_interval_seconds",{"interval":60}])"}},
      {"setMaximumConnectRetry", [](Brevanto& f) { f.setMaximumConnectRetry(5); },
       {R"(["set_maximum_connect_retry",{"value":5}])"}},
      {"setMaximumTransportRetry", [](Brevanto& f) { f.setMaximumTransportRetry(6); },
       {R"(["set_maximum_transport_retry",{"value":6}])"}},
      {"setAdvancedIspStats", [](Brevanto& f) { f.setAdvancedIspStats(true); },
       {R"(["set_advanced_isp_stats",{"enable":true}])"}},
      {"sendFeedback", [](Brevanto& f) { f.sendFeedback("nice"); }, {R"(["send_feedback",{"feedback":"nice"}])"}},
      {"sendLogReport", [](Brevanto& f) { f.sendLogReport("/logs/b.zip", "msg", "a@b"); },
       {R"(["send_log_report",{"email":"a@b","message":"msg","filename":"/logs/b.zip"}])"}},
      // Per-network settings.
      {"setConnectionPriorities(never)",
       [](Brevanto& f) { f.setConnectionPriorities("g1", ConnectionPriority::never); },
       {R"(["set_network_priority",{"network":"g1","priority":100}])"}},
      {"setConnectionPriorities(automatic)",
       [](Brevanto& f) { f.setConnectionPriorities("g1", ConnectionPriority::automatic); },
       {R"(["set_network_priority",{"network":"g1","priority":200}])"}},
      {"setConnectionPriorities(backup)",
       [](Brevanto& f) { f.setConnectionPriorities("g1", ConnectionPriority::backup); },
       {R"(["set_network_priority",{"network":"g1","priority":2}])"}},
      {"addAdapterDailyDataLimitBoost", [](Brevanto& f) { f.addAdapterDailyDataLimitBoost("g1", 500); },
       {R"(["add_net_daily_limit_boost",{"network":"g1","value":500}])"}},
      {"setAdapterDailyDataLimit", [](Brevanto& f) { f.setAdapterDailyDataLimit("g1", 7); },
       {R"(["set_network_daily_limit",{"network":"g1","max":7}])"}},
      {"disableAdapterDailyDataLimit", [](Brevanto& f) { f.disableAdapterDailyDataLimit("g1"); },
       {R"(["set_network_daily_limit",{"network":"g1","max":0}])"}},
      {"setAdapterMonthlyDataLimit", [](Brevanto& f) { f.setAdapterMonthlyDataLimit("g1", 9, 3); },
       {R"(["set_network_limit",{"network":"g1","max":9,"resetDay":3}])"}},
      {"disableAdapterMonthlyDataLimit", [](Brevanto& f) { f.disableAdapterMonthlyDataLimit("g1"); },
       {R"(["set_network_limit",{"network":"g1","max":0,"resetDay":0}])"}},
      {"setConnectionRateLimit(two)", [](Brevanto& f) { f.setConnectionRateLimit("g1", 10, 20); },
       {R"(["set_network_ratelimit",{"network":"g1","downloadBps":10,"uploadBps":20}])"}},
      {"setConnectionRateLimit(one)", [](Brevanto& f) { f.setConnectionRateLimit("g1", 5000000); },
       {R"(["set_network_ratelimit",{"network":"g1","downloadBps":5000000,"uploadBps":5000000}])"}},
      {"setAdapterOverlimitRatelimit", [](Brevanto& f) { f.setAdapterOverlimitRatelimit("g1", 64); },
       {R"(["set_network_overlimit_rate",{"network":"g1","bps":64}])"}},
      {"handleNewAdapter", [](Brevanto& f) { f.handleNewAdapter("g1"); }, {R"(["handle_newadapter",{"guid":"g1"}])"}},
      {"handleAdapterOverlimit", [](Brevanto& f) { f.handleAdapterOverlimit("g1"); },
       {R"(["handle_overlimit",{"guid":"g1"}])"}},
      {"resetAdapterUsage", [](Brevanto& f) { f.resetAdapterUsage("g1"); },
       {R"(["reset_network_usage",{"guid":"g1"}])"}},
      {"removeAdapter", [](Brevanto& f) { f.removeAdapter("g1"); }, {R"(["remove_adapter",{"guid":"g1"}])"}},
      {"enableCaptivePortalMode", [](Brevanto& f) { f.enableCaptivePortalMode("g1"); },
       {R"(["set_cplogin_enable",{"network":"g1","enable":true}])"}},
      {"disableCaptivePortalMode", [](Brevanto& f) { f.disableCaptivePortalMode(); },
       {R"(["set_cplogin_enable",{"network":"","enable":false}])"}},
      {"setCaptivePortalEnable", [](Brevanto& f) { f.setCaptivePortalEnable(true, "g2"); },
       {R"(["set_cplogin_enable",{"network":"g2","enable":true}])"}},
      {"performIspAction(value)", [ispValue](Brevanto& f) { f.performIspAction("g1", "a1", ispValue); },
       {R"(["perform_isp_action",{"guid":"g1","action_id":"a1","value":{"plan":"gold"}}])"}},
      {"performIspAction()", [](Brevanto& f) { f.performIspAction("g1", "a1"); },
       {R"(["perform_isp_action",{"guid":"g1","action_id":"a1","value":null}])"}},
      // Privacy, sign-in storage and account data.
      {"setDoNotStoreCredentials", [](Brevanto& f) { f.setDoNotStoreCredentials(true); },
       {R"(["set_do_not_store_credentials",{"do_not_store_credentials":true}])"}},
      {"setIPLeakProtection", [](Brevanto& f) { f.setIPLeakProtection(true); },
       {R"(["set_privacy_ipleak",{"ipleak":true}])", R"(["request_current_state",{}])"}},
      {"setAllowTunnelBypass", [](Brevanto& f) { f.setAllowTunnelBypass(true); },
       {R"(["set_privacy_ipleak",{"ipleak":false}])", R"(["request_current_state",{}])"}},
      {"setRequestToDisableDoH", [](Brevanto& f) { f.setRequestToDisableDoH(true); },
       {R"(["set_request_to_disable_doh",{"request_to_disable_doh":true}])", R"(["request_current_state",{}])"}},
      {"setOnDemand", [](Brevanto& f) { f.setOnDemand(true); }, {R"(["set_privacy_ondemand",{"ondemand":true}])"}},
      {"setOnDemandWithRules", [](Brevanto& f) { f.setOnDemandWithRules(std::nullopt, true); }, {}},
      {"setResidentialProxyEnabled", [](Brevanto& f) { f.setResidentialProxyEnabled(true); },
       {R"(["set_residential_proxy_enabled",{"enable":true}])"}},
      {"setVendorUserData", [](Brevanto& f) { f.setVendorUserData("u"); },
       {R"(["set_vendor_user_data",{"vendorUserData":"u"}])"}},
      {"setVendorLocalSettings", [vendor](Brevanto& f) { f.setVendorLocalSettings(vendor, true); },
       {R"(["set_vendor_local_settings",{"settings":{"theme":"dark"},"merge":true}])"}},
      // Streaming, firewall and local proxy.
      {"setStreamingDomains", [](Brevanto& f) { f.setStreamingDomains({"s.example"}); },
       {R"(["set_streaming_domains",{"domains":["s.example"]}])"}},
      {"setStreamingIPv4", [](Brevanto& f) { f.setStreamingIPv4({"1.2.3.4"}); },
       {R"(["set_streaming_ipv4",{"ipv4":["1.2.3.4"]}])"}},
      {"setStreamingIPv6", [](Brevanto& f) { f.setStreamingIPv6({"::1"}); },
       {R"(["set_streaming_ipv6",{"ipv6":["::1"]}])"}},
      {"setStreamingPorts", [](Brevanto& f) { f.setStreamingPorts({StreamingPort{PortProtocol::tcp, 80, 90}}); },
       {R"(["set_streaming_ports",{"ports":[{"proto":"tcp","port":80,"portRangeEnd":90}]}])"}},
      {"setFirewallMode", [](Brevanto& f) { f.setFirewallMode(FirewallMode::denylist); },
       {R"(["set_firewall_mode",{"mode":"denylist"}])"}},
      {"setFirewallDomains", [](Brevanto& f) { f.setFirewallDomains({"f.example"}); },
       {R"(["set_firewall_domains",{"domains":["f.example"]}])"}},
      {"setFirewallIPv4", [](Brevanto& f) { f.setFirewallIPv4({"5.6.7.8"}); },
       {R"(["set_firewall_ipv4",{"ipv4":["5.6.7.8"]}])"}},
      {"setFirewallIPv6", [](Brevanto& f) { f.setFirewallIPv6({"::2"}); },
       {R"(["set_firewall_ipv6",{"ipv6":["::2"]}])"}},
      {"setFirewallPorts", [](Brevanto& f) { f.setFirewallPorts({FirewallPort{PortProtocol::udp, 1, 2}}); },
       {R"(["set_firewall_ports",{"ports":[{"proto":"udp","port":1,"portRangeEnd":2}]}])"}},
      {"setLocalProxyEnabled", [](Brevanto& f) { f.setLocalProxyEnabled(true); },
       {R"(["set_localproxy_enabled",{"enabled":true}])"}},
      {"setLocalProxyMatchMode", [](Brevanto& f) { f.setLocalProxyMatchMode(ProxyMatchMode::allowlist); },
       {R"(["set_localproxy_matchmode",{"matchMode":"allowlist"}])"}},
      {"setLocalProxyDomains", [](Brevanto& f) { f.setLocalProxyDomains({"p.example"}); },
       {R"(["set_localproxy_domains",{"domains":["p.example"]}])"}},
      {"setLocalProxyIPv4", [](Brevanto& f) { f.setLocalProxyIPv4({"9.9.9.9"}); },
       {R"(["set_localproxy_ipv4",{"ipv4":["9.9.9.9"]}])"}},
      {"setLocalProxyPorts", [](Brevanto& f) { f.setLocalProxyPorts({LocalProxyPort{PortProtocol::tcp, 8080, 8080}}); },
       {R"(["set_localproxy_ports",{"ports":[{"proto":"tcp","port":8080,"portRangeEnd":8080}]}])"}},
      {"setLocalProxyDomainWatchlistEnable", [](Brevanto& f) { f.setLocalProxyDomainWatchlistEnable("news", true); },
       {R"(["set_localproxy_domainwatchlist_enable",{"title":"news","enabled":true}])"}},
      // Before the engine reported its watch lists, the item cannot be merged: they are asked for.
      {"setLocalProxyWatchList", [watch](Brevanto& f) { f.setLocalProxyWatchList(watch); },
       {R"(["request_localproxy_settings"])"}},
      {"setLocalProxyGlobalDomainWatchlistEnable",
       [](Brevanto& f) { f.setLocalProxyGlobalDomainWatchlistEnable(false); },
       {R"(["set_localproxy_bypass",{"watchlistEnabled":false}])"}},
      {"resetLocalProxyDomainWatchlist", [](Brevanto& f) { f.resetLocalProxyDomainWatchlist(); },
       {R"(["set_localproxy_reset_bypass"])"}},
      // Traffic rules.
      {"refreshTrafficRules", [](Brevanto& f) { f.refreshTrafficRules(); }, {R"(["request_traffic_rules"])"}},
      {"setTrafficRules", [vendor](Brevanto& f) { f.setTrafficRules({vendor}); },
       {R"(["set_traffic_rules",{"rules":[{"theme":"dark"}]}])"}},
      {"setFixedDelay", [](Brevanto& f) { f.setFixedDelay(40); }, {R"(["set_fixed_delay",{"delay":40}])"}},
      {"setFixedDelayDomains",
       [](Brevanto& f) { f.setFixedDelayDomains({"d.example"}, TrafficRuleChangeMethod::update); },
       {R"(["set_traffic_rules",{"rules":[{"actions":[{"type":"fixed_delay"}],"change":"update",)"
        R"("conditions":[{"type":"domains","value":["d.example"]}],"conditions_logic":"or",)"
        R"("id":"fixed_delay_domains"}]}])"}},
      {"setFixedDelayIPs", [](Brevanto& f) { f.setFixedDelayIPs({"1.1.1.1"}, TrafficRuleChangeMethod::remove); },
       {R"(["set_traffic_rules",{"rules":[{"actions":[{"type":"fixed_delay"}],"change":"remove",)"
        R"("conditions":[{"type":"ips","value":["1.1.1.1"]}],"conditions_logic":"or","id":"fixed_delay_ips"}]}])"}},
      {"setFixedDelayPorts",
       [](Brevanto& f) {
         // A true range: 5000 goes out as "port" and 5010 as "portRangeEnd". The change method
         // becomes the rule's "change" text, while the id is fixed by the kind of rule, here
         // fixed_delay_ports.
         f.setFixedDelayPorts({ProtocolPortPair{PortProtocol::udp, 5000, 5010}}, TrafficRuleChangeMethod::replace);
       },
       {R"(["set_traffic_rules",{"rules":[{"actions":[{"type":"fixed_delay"}],"change":"replace",)"
        R"("conditions":[{"type":"ports","value":[{"proto":"udp","port":5000,"portRangeEnd":5010}]}],)"
        R"("conditions_logic":"or","id":"fixed_delay_ports"}]}])"}},
      {"setResidentialProxyPorts",
       [](Brevanto& f) {
         // A single port is a range with equal ends, and both members are still written, 443 and
         // 443. Apart from the action type and the id, the rule has the same shape as the
         // fixed-delay one.
         f.setResidentialProxyPorts({ProtocolPortPair{PortProtocol::tcp, 443, 443}}, TrafficRuleChangeMethod::update);
       },
       {R"(["set_traffic_rules",{"rules":[{"actions":[{"type":"residential_proxy"}],"change":"update",)"
        R"("conditions":[{"type":"ports","value":[{"proto":"tcp","port":443,"portRangeEnd":443}]}],)"
        R"("conditions_logic":"or","id":"residential_proxy_ports"}]}])"}},
      // Network sharing.
      {"setNetworkShareHostEnable", [](Brevanto& f) { f.setNetworkShareHostEnable(true); },
       {R"(["set_networksharing_host_enabled",{"host_enabled":true}])"}},
      {"setNetworkShareClientEnable", [](Brevanto& f) { f.setNetworkShareClientEnable(false); },
       {R"(["set_networksharing_client_enabled",{"client_enabled":false}])"}},
      {"setNetworkSharingHostTunnelRateLimit",
       [](Brevanto& f) { f.setNetworkSharingHostTunnelRateLimit(18446744073709551615u); },
       {R"(["set_networksharing_host_tunnel_rate_limit",{"host_tunnel_rate_limit":18446744073709551615}])"}},
      {"setNetworkSharingAutoPairBehavior",
       [](Brevanto& f) { f.setNetworkSharingAutoPairBehavior(AutoPairBehavior::auto_user_team); },
       {R"(["set_networksharing_auto_pair_behavior",{"auto_pair_behavior":"auto_user_team"}])"}},
      {"setNetworkSharingPairRequestBehavior",
       [](Brevanto& f) { f.setNetworkSharingPairRequestBehavior(NetworkSharing::PairRequestBehavior::reject); },
       {R"(["set_networksharing_ffvc_zthjtkj_behavior",{"ffvc_zthjtkj_behavior":"reject"}])"}},
      {"setNetworkSharingDisplayName", [](Brevanto& f) { f.setNetworkSharingDisplayName("box"); },
       {R"(["set_networksharing_display_name",{"display_name":"box"}])"}},
      {"connectToNetworkShareViaConnectCode",
       [](Brevanto& f) { f.connectToNetworkShareViaConnectCode(NetworkSharing::ConnectCode{"C0DE"}); },
       {R"(["connect_to_networkshare_connectcode",{"connect_code":"C0DE"}])"}},
      {"reconnectToNetworkShare", [](Brevanto& f) { f.reconnectToNetworkShare(NetworkSharing::PeerUuid{"p1"}); },
       {R"(["reconnect_to_networkshare",{"uuid":"p1"}])"}},
      {"requestNetworkSharingPair", [](Brevanto& f) { f.requestNetworkSharingPair(NetworkSharing::PeerUuid{"p1"}); },
       {R"(["request_networksharing_pair",{"uuid":"p1"}])"}},
      {"allowNetworkSharingPair",
       [](Brevanto& f) { f.allowNetworkSharingPair(NetworkSharing::PeerUuid{"p1"}, true); },
       {R"(["allow_networksharing_pair",{"uuid":"p1","allow":true}])"}},
      {"unpairNetworkSharingPeer", [](Brevanto& f) { f.unpairNetworkSharingPeer(NetworkSharing::PeerUuid{"p1"}); },
       {R"(["unpair_networksharing_peer",{"uuid":"p1"}])"}},
      {"setNetworkSharingPeerAutoReconnect",
       [](Brevanto& f) { f.setNetworkSharingPeerAutoReconnect(NetworkSharing::PeerUuid{"p1"}, false); },
       {R"(["set_networksharing_peer_auto_reconnect",{"uuid":"p1","allow":false}])"}},
      {"setNetworkSharingPeerAllowAsHost",
       [](Brevanto& f) { f.setNetworkSharingPeerAllowAsHost(NetworkSharing::PeerUuid{"p1"}, true); },
       {R"(["set_networksharing_peer_allow_as_host",{"uuid":"p1","allow":true}])"}},
      {"setNetworkSharingPeerAllowAsClient",
       [](Brevanto& f) { f.setNetworkSharingPeerAllowAsClient(NetworkSharing::PeerUuid{"p1"}, true); },
       {R"(["set_networksharing_peer_allow_as_client",{"uuid":"p1","allow":true}])"}},
      {"reportNetworkShare", [](Brevanto& f) { f.reportNetworkShare(7000, {"10.0.0.2"}); },
       {R"(["report_network_share",{"p":7000,"a":["10.0.0.2"]}])"}},
      // Log settings.
      {"setDaemonLogSettings", [logs](Brevanto& f) { f.setDaemonLogSettings(logs); },
       {R"(["set_daemon_log_settings",{"daemon":{"file_size":1000,"files_per_daemon":3,"total_files":9,)"
        R"("log_level":"WARN"}}])"}},
  };
  // Adds up the rows that bring an analytics record, to be compared with the engine's total after
  // the loop.
  size_t withAnalytics = 0;
  for (const Case& c : cases) {
    // No counter is passed: the record of a sign-in may arrive during a later row, so counting per
    // row would give changing results.
    const std::vector<std::string> got = FramesOf(c.call);
    // Has to be fatal, because the loop below indexes c.frames by the size of `got`. The message
    // prints what did arrive, which is the quickest way to the cause.
    ASSERT_EQ(got.size(), c.frames.size()) << c.label << ": " << ::testing::PrintToString(got);
    // Compared by position, so two right frames in the wrong order fail as well.
    for (size_t i = 0; i < got.size(); ++i) {
      // As JSON values: member order is free, while [name] and [name, {}] differ.
      EXPECT_EQ(ParseJson(got[i]), ParseJson(c.frames[i])) << c.label << " frame " << i << ": " << got[i];
    }
    // Six rows are marked: login, both forms of loginAutoAccount, loginLocalOnly and both forms of
    // loginOAuth. With the record from SetUp the engine has to reach 7.
    withAnalytics += c.analytics ? 1 : 0;
  }
  // The sign-ins send the base analytics record first, built asynchronously: one each.
  EXPECT_TRUE(WaitUntil([&] { return Count(kAnalytics) == 1 + withAnalytics; })) << Count(kAnalytics);
}

// Values that completions received, kept on the loop.
template <class T>
struct FacadeReceived {
  // Filled by the completion on the loop, so tests read it inside OnLoop.
  std::vector<T> values;
  // The lambda keeps a pointer to this object, so the object has to stay where it is for as long
  // as the completion may still be called.
  auto Sink() {
    return [this](const T& value) { values.push_back(value); };
  }
};

// An error is passed on but leaves the completion armed; a server is passed on and ends it. Beside
// that, the facade keeps the last reported server, which an error removes.
TEST_F(FacadeEngineTest, ConnectCompletionsFollowEveryAnswerAndKeepTheLastServer) {
  using Answer = std::pair<std::optional<ServerInformation>, std::optional<ErrorType>>;
  std::vector<Answer> answers;  // loop only
  // Copies both parts, since the arguments are references that need not outlive the call. One
  // vector serves both connects of this test, which is why the sizes run on to 3.
  auto record = [&answers](const std::optional<ServerInformation>& server, const std::optional<ErrorType>& error) {
    answers.emplace_back(server, error);
  };
  // An error first, then the server: the completion hears both, and the server stays.
  FramesOf([&](Brevanto& f) { f.connectByCity("us", "nyc", record); });
  // The completion is armed by now, because FramesOf returned only after the engine had the frames
  // of the call.
  SendEvent("report_connect_error", R"({"type":3,"msg":"no route"})");
  // The number is sent as the text "12" and has to come out as the integer 12 below.
  SendEvent("report_connected_server", R"({"city":"nyc","country":"us","num":"12","longName":"New York"})");
  // Waits for both answers, so the order can be checked at once afterwards.
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return answers.size(); }) == 2u; }));
  // The lambda returns nothing, which lets ASSERT be used in it; a failed one leaves the lambda
  // only and not the test.
  OnLoop([&] {
    // Each answer carries one side: the first has an error and no server.
    EXPECT_FALSE(answers[0].first.has_value());
    ASSERT_TRUE(answers[0].second.has_value());
    EXPECT_EQ(answers[0].second->errorType, BrevantoErrorType(3));
    EXPECT_EQ(answers[0].second->message, std::optional<std::string>("no route"));
    ASSERT_TRUE(answers[1].first.has_value());
    EXPECT_EQ(answers[1].first->city, "nyc");
    EXPECT_EQ(answers[1].first->num, 12);
    ASSERT_TRUE(facade_->serverInformation().has_value());
    // The facade's own copy has to equal the one the completion received.
    EXPECT_EQ(*facade_->serverInformation(), *answers[1].first);
  });
  // The slot was cleared by the server: a later report reaches no completion.
  SendEvent("report_connected_server", R"({"city":"paris","country":"fr"})");
  // No completion will announce this report, so the facade's cached server is watched instead.
  // Only once it has turned to paris does the unchanged count below prove anything.
  ASSERT_TRUE(WaitUntil([&] {
    return OnLoop([&] { return facade_->serverInformation() && facade_->serverInformation()->city == "paris"; });
  }));
  // Still the error and the server from before.
  EXPECT_EQ(OnLoop([&] { return answers.size(); }), 2u);

  // An error payload alone: no server, and the cached one is gone.
  FramesOf([&](Brevanto& f) { f.connectByServer("us", "nyc", 12, record); });
  // The facade still has paris cached from the report before, so there is something for this error
  // to remove.
  SendEvent("report_connect_error", R"({"type":1,"msg":"bad"})");
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return answers.size(); }) == 3u; }));
  OnLoop([&] {
    EXPECT_FALSE(answers[2].first.has_value());
    // A failed connect must not leave the old server looking current.
    EXPECT_FALSE(facade_->serverInformation().has_value());
    return 0;
  });
}

// The completion depends on the step and not on the final state: going from 1 to 2 completes a
// login, while going from 0 straight to 2 does not, though both end in loggedIn.
TEST_F(FacadeEngineTest, SignInCompletesOnlyWhenTheLoggingInPhaseEnds) {
  struct Case {
    const char* label;
    // The raw state the engine reports before the login is issued.
    int before;
    bool completes;
  };
  // Both rounds use one facade. The second starts from loggedIn, left by the first, and so passes
  // through 2, 1 and 2; the report of 1 gives it the phase that round one lacks.
  for (const Case& c : {Case{"from 0", 0, false}, Case{"from 1", 1, true}}) {
    // Belongs to one round, and the completion refers to it. That is why the handler's slot is
    // emptied before the round ends: in the round from 0 the completion is still waiting there.
    std::vector<std::pair<std::optional<State>, std::optional<ErrorType>>> answers;  // loop only
    // For the second round this builds the text {"state":1}.
    SendEvent("report_current_state", R"({"state":)" + std::to_string(c.before) + "}");
    ASSERT_TRUE(WaitUntil([&] {
      // The state is empty until a first report, so it is tested before its raw value is read.
      return OnLoop([&] { return facade_->state() && rawValue(*facade_->state()) == c.before; });
    })) << c.label;
    // Issued only after the earlier state is in place, so that the next report is the one step
    // this login sees.
    FramesOf([&](Brevanto& f) {
      f.login("ann", "pw", [&answers](const std::optional<State>& state, const std::optional<ErrorType>& error) {
        answers.emplace_back(state, error);
      });
    });
    // 2 is the raw value of loggedIn, as the wait that follows shows.
    SendEvent("report_current_state", R"({"state":2})");
    ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return facade_->state() == State::loggedIn; }); })) << c.label;
    // The state may be visible before the completion has run. Letting the queue run out keeps the
    // round that expects no answer from passing too early.
    Flush();
    OnLoop([&] {
      // Fatal within the lambda, since answers[0] is read next.
      ASSERT_EQ(answers.size(), c.completes ? 1u : 0u) << c.label;
      if (c.completes) {
        EXPECT_EQ(answers[0].first, State::loggedIn);
        // A successful login still brings an error object, with the type `none`. Callers have to
        // look at the type and not at whether an error is present.
        ASSERT_TRUE(answers[0].second.has_value());
        EXPECT_EQ(answers[0].second->errorType, BrevantoErrorType::none);
      }
    });
    // Each round ends with no completion left behind.
    OnLoop([&] { return handler_->loginCompletionHandler.clear(), 0; });
  }
}

// There is one place for a directory completion, so a second request takes it from the first. The
// second part shows how setDirectoryDomain turns the same report into a plain text.
TEST_F(FacadeEngineTest, DirectoryCompletionsGoToTheLatestRequestAndReadTheDomain) {
  FacadeReceived<Json::Value> first;
  FacadeReceived<Json::Value> second;
  // FramesOf waits for its marker, so the first request is in place before the second replaces it.
  FramesOf([&](Brevanto& f) { f.getDirectory(first.Sink()); });
  FramesOf([&](Brevanto& f) { f.getDirectory(second.Sink()); });
  // A single report answers both requests that were sent.
  SendEvent("report_directory_settings", R"({"domain":"d.example"})");
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return second.values.size(); }) == 1u; }));
  // Gives a call to the first completion the time to turn up before its absence is checked.
  Flush();
  OnLoop([&] {
    EXPECT_TRUE(first.values.empty());
    // getDirectory hands over the whole payload, unlike setDirectoryDomain below, which takes one
    // member out of it.
    EXPECT_EQ(second.values[0], ParseJson(R"({"domain":"d.example"})"));
    return 0;
  });

  // Each reply with the text the completion has to get. A missing member, a number in its place
  // and an empty object all give an empty text; none of them may throw or leave the caller without
  // an answer.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {R"({"domain":"d.example"})", "d.example"},
      {R"({"other":1})", ""},
      {R"({"domain":5})", ""},
      {R"({})", ""},
  };
  for (const auto& [reply, domain] : replies) {
    // New in each round, so the wait for one value cannot be met by the round before.
    FacadeReceived<std::string> got;
    // The requested domain is the same in all rounds. The result therefore has to come from the
    // reply: three of the four rounds end with an empty text although d.example was asked for.
    FramesOf([&](Brevanto& f) { f.setDirectoryDomain("d.example", got.Sink()); });
    SendEvent("report_directory_settings", reply);
    // Waits for exactly one answer, also where the reply names no domain.
    ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return got.values.size(); }) == 1u; })) << reply;
    EXPECT_EQ(OnLoop([&] { return got.values[0]; }), domain) << reply;
  }
}

// A version report is turned into a record. A request for logs ends in one of two ways, by a
// report or by the timeout, and in both it has to answer exactly once.
TEST_F(FacadeEngineTest, VersionAndLogsCompletions) {
  FacadeReceived<Version> versions;
  FramesOf([&](Brevanto& f) { f.getVersion(versions.Sink()); });
  // The build is above what the other parts use, 4121, and comes as a number of its own and not as
  // part of a dotted text.
  SendEvent("report_version_data", R"({"maj":17,"min":2,"bug":1,"build":4121})");
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return versions.values.size(); }) == 1u; }));
  OnLoop([&] {
    EXPECT_EQ(versions.values[0].maj, 17);
    EXPECT_EQ(versions.values[0].build, 4121);
    return 0;
  });

  // No report within 3 s: false, once.
  FacadeReceived<bool> logs;
  FramesOf([&](Brevanto& f) { f.generateLogs(logs.Sink()); });
  // Moves the test's clock to one millisecond before the limit, 2999 of 3000, where there must be
  // no answer yet.
  Advance(BrevantoHandler::kLogsTimeoutMs - 1);
  EXPECT_TRUE(OnLoop([&] { return logs.values.empty(); }));
  // Reaches the limit, and with it the answer false.
  Advance(1);
  // Another whole period goes by to show that the timeout does not fire a second time.
  Advance(BrevantoHandler::kLogsTimeoutMs);
  // Comparing the whole list checks the value and the number of answers together.
  EXPECT_EQ(OnLoop([&] { return logs.values; }), std::vector<bool>{false});
  // A report in time: true, once.
  FacadeReceived<bool> reported;
  FramesOf([&](Brevanto& f) { f.generateLogs(reported.Sink()); });
  // The payload is empty: the arrival of the report is what counts, not its content.
  SendEvent("report_generated_logs", "{}");
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return reported.values.size(); }) == 1u; }));
  // Passes the limit of a request that was answered in time. If its timer were still effective, a
  // false would follow the true.
  Advance(BrevantoHandler::kLogsTimeoutMs);
  EXPECT_EQ(OnLoop([&] { return reported.values; }), std::vector<bool>{true});
}

// Takes three delegate roles in one object and keeps each kind of update in a list of its own, in
// order of arrival. The tests read the lists on the loop, where the facade calls it.
class RecordingVendorDelegate : public BrevantoVendorLocalSettingsDelegate,
                                public BrevantoVendorRemoteSettingsDelegate,
                                public BrevantoSessionStatsPeriodDelegate {
 public:
  void localSettingsDidUpdate(const Json::Value& localSettings) override { local.push_back(localSettings); }
  void remoteSettingsDidUpdate(const Json::Value& remoteSettings) override { remote.push_back(remoteSettings); }
  // One entry per update, which may itself hold several periods.
  void sessionStatsPeriodDidUpdate(const SessionStatPeriod& sessionStatsPeriod) override {
    periods.push_back(sessionStatsPeriod);
  }
  std::vector<Json::Value> local;
  std::vector<Json::Value> remote;
  std::vector<SessionStatPeriod> periods;
};

// A refresh arms a completion that also hands the settings to the delegate. The next report then
// arrives twice, once as an event and once through that completion.
TEST_F(FacadeEngineTest, ArmedVendorRefreshesReachTheirDelegatesTwice) {
  auto delegate = std::make_shared<RecordingVendorDelegate>();
  OnLoop([&] {
    // The same object fills both places; the separate lists tell the two kinds of settings apart.
    facade_->vendorLocalSettingsDelegate = delegate;
    facade_->vendorRemoteSettingsDelegate = delegate;
    return 0;
  });
  // Before a refresh, a report comes through the event path only.
  SendEvent("report_vendor_local_settings", R"({"n":0})");
  // Sets the base for the count below: an unrequested report gives one update and not two.
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return delegate->local.size(); }) == 1u; }));
  // Arms the local settings only; the remote ones need the call of their own that follows.
  FramesOf([](Brevanto& f) { f.refreshVendorLocalSettings(); });
  FramesOf([](Brevanto& f) { f.refreshRemoteVendorSettings(); });
  // The values differ, 0 before and now 1 and 2, so an update that went to the wrong delegate or
  // came from the earlier report would be seen.
  SendEvent("report_vendor_local_settings", R"({"n":1})");
  SendEvent("report_vendor_remote_settings", R"({"n":2})");
  ASSERT_TRUE(WaitUntil([&] {
    // Local has 1 from before plus 2, so 3; remote has 2. Both are read in one job, which gives a
    // single view of the two lists.
    return OnLoop([&] { return delegate->local.size() == 3u && delegate->remote.size() == 2u; });
  }));
  // Lets queued work finish before the entries are compared.
  Flush();
  OnLoop([&] {
    // Index 0 is the report from before the refresh, so the doubled one starts at 1.
    EXPECT_EQ(delegate->local[1], ParseJson(R"({"n":1})"));
    EXPECT_EQ(delegate->local[2], ParseJson(R"({"n":1})"));
    EXPECT_EQ(delegate->remote[0], ParseJson(R"({"n":2})"));
    EXPECT_EQ(delegate->remote[1], ParseJson(R"({"n":2})"));
    facade_->vendorLocalSettingsDelegate.reset();
    facade_->vendorRemoteSettingsDelegate.reset();
    return 0;
  });
}

// The period of each entry is taken from its member name: "24" is the day, "720" the month, and a
// name that is no number, "abc", falls back to the current period.
TEST_F(FacadeEngineTest, SessionStatisticsPeriodsFollowTheMemberNames) {
  auto delegate = std::make_shared<RecordingVendorDelegate>();
  OnLoop([&] {
    facade_->sessionStatsPeriodDelegate = delegate;
    // Calls the facade directly, without the engine. The object under "720" is empty and still
    // counts as an entry, whereas "168" is dropped because its value is not an object.
    facade_->sessionStatsDidUpdate(ParseJson(R"({"24":{"dataRx":1},"abc":{"dataRx":2},"168":5,"720":{}})"));
    return 0;
  });
  OnLoop([&] {
    // The whole report makes one update that holds all periods, not one update for each member.
    ASSERT_EQ(delegate->periods.size(), 1u);
    const SessionStatPeriod& got = delegate->periods[0];
    std::vector<PERIODS> periods;
    for (const SessionStats& stats : got.periods) periods.push_back(stats.period);
    // Sorted by raw value, so the check does not depend on the order in which the members are
    // visited.
    std::sort(periods.begin(), periods.end(), [](PERIODS a, PERIODS b) { return rawValue(a) < rawValue(b); });
    // "168" holds a number and is skipped.
    EXPECT_EQ(periods, (std::vector<PERIODS>{PERIODS::PERIOD_CURRENT, PERIODS::PERIOD_DAY, PERIODS::PERIOD_MONTH}));
  });
}

// The three account operations neither write a frame nor call their completion, so a caller must
// not wait for one. The current state is read as 0 as long as no report has come.
TEST_F(FacadeEngineTest, AccountOperationsNeverAnswerAndStateIsZeroBeforeAnyReport) {
  // Atomic, so a call would be counted from whichever thread it came.
  std::atomic<int> calls{0};
  auto count = [&calls](bool, const std::optional<ErrorType>&) { calls.fetch_add(1); };
  // Here 0 stands for no state known; the engine can also report 0 itself, as the sign-in test
  // does, and this getter alone does not tell the two apart.
  EXPECT_EQ(OnLoop([&] { return facade_->currentBrevantoState(); }), 0);
  // All three go out in one call, so a frame from any of them makes the list non-empty.
  EXPECT_TRUE(FramesOf([&](Brevanto& f) {
                f.accountCheck("a@b", count);
                f.accountCreate("a@b", "pw", count);
                f.accountPasswordChange("a@b", "old", "new", count);
              }).empty());
  // A completion might be queued instead of called at once; this lets such a job run before the
  // count is read.
  Flush();
  EXPECT_EQ(calls.load(), 0);
  // Shows that the 0 above was only the value before a report: the getter follows the engine and
  // returns the raw number 6.
  SendEvent("report_current_state", R"({"state":6})");
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return facade_->currentBrevantoState(); }) == 6; }));
}

}  // namespace
}  // namespace brevanto::client
