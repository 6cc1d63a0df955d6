// The command handler's senders against the client library's fake engine: the exact
// frames of every sender, when completions enter their slots, the timers on the fake clock
// and the watch-list merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonutil.h"
#include "clientsdk/analytics/ulp_data.h"
#include "clientsdk/client_loop_fixture.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/connection/command_table.h"
#include "foundation/timer_source.h"
#include "foundation/worker_pool.h"
#include "support/captured_stderr.h"
#include "support/json_text.h"
#include "support/wait_until.h"
#include "tests/sdklibrary/fake_engine.h"

namespace brevanto::client {
namespace {

using brevanto_test::FakeEngine;
using brevanto_test::ParseJson;
using brevanto_test::WaitUntil;
using Call = std::function<void(BrevantoHandler&)>;

// Checks what the handler's senders put on the wire and what happens to their completions.
// SendersEngineTest connects a handler to a fake engine, sends a numbered marker after each action
// and compares the frames received before it; it also moves a fake clock to test repeated requests
// and timeouts. SlotTimingTest swaps the connection for a client that notes, at each write,
// whether the completion slot was filled. The base analytics record also goes out on connecting
// and at sign-in, so tests count it or filter it by this name.
constexpr char kAnalyticsCommand[] = "set_base_analytics";

// Serves as the completion where a test needs one to be passed but has no interest in the answer.
void NoJson(const Json::Value&) {}

// Frames compared as JSON values: member order is free, [name] and [name, {}] differ.
void ExpectSameFrames(const std::vector<std::string>& got, const std::vector<std::string>& wanted,
                      const std::string& label) {
  // A fatal check, since the loop below indexes both lists by the same position. It returns from
  // this helper alone, and the calling test goes on with its next step.
  ASSERT_EQ(got.size(), wanted.size()) << label << ": " << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(ParseJson(got[i]), ParseJson(wanted[i])) << label << " frame " << i << ": " << got[i];
    // Compact: the text is what the compact writer makes of it.
    EXPECT_EQ(CompactJsonText(ParseJson(got[i])), got[i]) << label;
  }
}

// Holds one live connection per test. The tests measure by position in the engine's list of
// requests: they note its length, act, and read what was added. Since that list keeps growing for
// the whole connection, absolute counts include what SetUp caused.
class SendersEngineTest : public brevanto_test::ClientLoopFixture {
 protected:
  // Two things must have happened before a test starts: the socket is connected, and the analytics
  // record sent on connecting has reached the engine. Without the second wait that record could
  // land among the frames of the first sender under test.
  void SetUp() override {
    ClientLoopFixture::SetUp();
    socket_ = MakeSocket(probe_.Real());
    // No bus: the analytics record is ready at once.
    handler_ = MakeApplicationHandler();
    // Started after the handler exists, so that the handler is there to react to the connection
    // and send its first record.
    socket_->startSocket(engine_.port());
    ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return socket_->isConnected(); }); }));
    // The connect's "daemonReady" sends the base analytics record first.
    ASSERT_TRUE(WaitUntil([&] { return CountNamed(kAnalyticsCommand) == 1; }));
  }
  void TearDown() override {
    // The socket stops first, then the loop is flushed, and only then is the handler released,
    // while the engine and the base fixture are still alive.
    socket_->stopSocket();
    Flush();
    Release(handler_);
    ClientLoopFixture::TearDown();
  }

  // Everything the engine received since `start`, up to a marker sent after it.
  std::vector<std::string> FramesSince(size_t start) {
    // The number makes each marker unique, so the wait below cannot be satisfied by the marker of
    // an earlier call.
    const std::string marker = R"(["test_marker",)" + std::to_string(++markers_) + "]";
    // The marker takes the handler's own sending path, behind the commands under test. Once it has
    // arrived, frames that were sent before it have arrived too, so even an empty result is
    // conclusive and needs no fixed delay.
    handler_->sendCommand(marker);
    EXPECT_TRUE(engine_.WaitForRequestText(marker, 10000)) << marker;
    const std::vector<std::string> all = engine_.Requests();
    std::vector<std::string> frames;
    // Reading ends at the marker, so a frame that comes in after it is left for a later call.
    for (size_t i = start; i < all.size() && all[i] != marker; ++i) {
      // Markers are the fixture's own traffic and are not counted as a sender's frames.
      if (FakeEngine::NameOf(all[i]) != "test_marker") frames.push_back(all[i]);
    }
    return frames;
  }
  std::vector<std::string> FramesOf(const Call& call) {
    // Taken before the call, because the engine may receive the first frame before the call
    // returns.
    const size_t start = engine_.Requests().size();
    call(*handler_);
    return FramesSince(start);
  }
  size_t CountNamed(const std::string& name) {
    // Counts over the whole connection, so callers compare with an earlier count or allow for the
    // one record sent in SetUp.
    const std::vector<std::string> names = engine_.RequestNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
  }
  // Returns once every tick of the repeating timers due by now has been handed to the loop,
  // and the loop has run it.
  void SettleTimers() {
    // The waits follow the path of a tick: the timers' thread first, then the worker pool, then
    // the loop. The first blocking call returns after the work queued ahead of it, and the second
    // also covers work which that work has queued on the same thread. Flushing the loop first
    // would miss ticks still on their way to it.
    foundation::TimerSource::timersThread().BlockingCall([] {});
    foundation::TimerSource::timersThread().BlockingCall([] {});
    // If the pool does not become idle in time, this leaves the helper before the flush; the test
    // itself continues and reports its frames.
    ASSERT_TRUE(foundation::WorkerPool::shared().waitUntilIdle(10000));
    Flush();
  }

  FakeEngine engine_;
  std::shared_ptr<BrevantoHandler> handler_;
  // Grows by one with each call of FramesSince and is not reset within a test.
  int markers_ = 0;
};

TEST_F(SendersEngineTest, EverySenderWritesItsExactFrames) {
  // This value and the two below are captured by reference in the table's calls, so they have to
  // live as long as the table does.
  Json::Value isp_value(Json::objectValue);
  isp_value["plan"] = "gold";
  Json::Value vendor(Json::objectValue);
  vendor["theme"] = "dark";
  vendor["n"] = 2;
  // Sent as given: the expected frame holds the same members, with nothing added by the sender.
  Json::Value rule = ParseJson(R"({"id":"mine","change":"update","actions":[{"type":"block"}]})");
  struct Case {
    const char* label;
    Call call;
    std::vector<std::string> frames;
    // Whether the base analytics record goes out too, in a place of its own.
    bool analytics = false;
  };
  // Expected texts are compared as JSON, where a bare name and a name with an empty object are
  // different frames, so each row fixes which form its command uses. Some senders issue a second
  // request, such as request_current_state after a disconnect or a changed leak setting, and its
  // order is checked too. Speeds are doubles: 3 must go out as 3.0, since an integer and a real
  // number compare as unequal.
  const std::vector<Case> cases = {
      // Connection and account.
      {"connectAuto(method)", [](BrevantoHandler& h) { h.connectAuto(AutoConnectMethod::closestPrivate, NoJson); },
       {R"(["server_auto_connect",{"server":"userprivate"}])"}},
      {"connectAuto(text) empty", [](BrevantoHandler& h) { h.connectAuto(std::string()); },
       {R"(["server_auto_connect",{"server":""}])"}},
      {"connectByCity", [](BrevantoHandler& h) { h.connectByCity("US", "Dallas", NoJson); },
       {R"(["server_auto_connect",{"server":"US|Dallas"}])"}},
      {"connectByCountry", [](BrevantoHandler& h) { h.connectByCountry("DE", NoJson); },
       {R"(["server_auto_connect",{"server":"DE"}])"}},
      {"connectByServerExact", [](BrevantoHandler& h) { h.connectByServerExact("US", "Dallas", 3); },
       {R"(["server_auto_connect",{"server":"#US|Dallas|3"}])"}},
      {"setConnectMethodServerExact negative",
       [](BrevantoHandler& h) { h.setConnectMethodServerExact("US", "Dallas", -2); },
       {R"(["set_server_connectbest",{"connect_to_best_method":"exact","countryCode":"US|Dallas|-2"}])"}},
      {"setConnectMethodAuto", [](BrevantoHandler& h) { h.setConnectMethodAuto(AutoConnectMethod::bysetting); },
       {R"(["set_server_connectbest",{"connect_to_best_method":"auto","countryCode":""}])"}},
      {"disconnect()", [](BrevantoHandler& h) { h.disconnect(); },
       {R"(["server_disconnect",{}])", R"(["request_current_state",{}])"}},
      {"disconnect(empty)", [](BrevantoHandler& h) { h.disconnect(std::string()); },
       {R"(["server_disconnect",{}])", R"(["request_current_state",{}])"}},
      {"disconnect(reason)", [](BrevantoHandler& h) { h.disconnect("user quit"); },
       {R"(["server_disconnect",{"extendedDisconnectReason":"user quit"}])", R"(["request_current_state",{}])"}},
      {"getState", [](BrevantoHandler& h) { h.getState(NoJson); }, {R"(["request_current_state",{}])"}},
      {"login", [](BrevantoHandler& h) { h.login("ann", "p\"w", NoJson); },
       {R"(["login",{"username":"ann","password":"p\"w"}])"}, true},
      {"loginAutoAccount()", [](BrevantoHandler& h) { h.loginAutoAccount(); },
       {R"(["allow_auto_account",{}])", R"(["login_auto",{}])"}, true},
      {"loginAutoAccount(completion)", [](BrevantoHandler& h) { h.loginAutoAccount(NoJson); },
       {R"(["allow_auto_account",{}])", R"(["login_auto",{}])"}, true},
      {"loginOAuth", [](BrevantoHandler& h) { h.loginOAuth("tok", NoJson); }, {R"(["login_oauth",{"oauth":"tok"}])"},
       true},
      {"loginLocalOnly", [](BrevantoHandler& h) { h.loginLocalOnly(); }, {R"(["login_local_only"])"}, true},
      {"refreshOAuthToken", [](BrevantoHandler& h) { h.refreshOAuthToken("new"); },
       {R"(["update_oauth",{"oauth":"new"}])"}},
      {"getActivationCode", [](BrevantoHandler& h) { h.getActivationCode([](const ActivationCode&) {}); },
       {R"(["request_activation_code"])"}},
      {"setAppName", [](BrevantoHandler& h) { h.setAppName("Brevanto"); }, {R"(["set_app_name",{"name":"Brevanto"}])"}},
      // Tunnel behaviour.
      {"setMode", [](BrevantoHandler& h) { h.setMode(BondingMode::streaming); },
       {R"(["set_connection_algorithm",{"algorithm":"STR"}])"}},
      {"setConnectionTransportMode", [](BrevantoHandler& h) { h.setConnectionTransportMode(TransportMode::multitcp); },
       {R"(["set_connection_transport",{"transport_mode":"tcp-multi"}])"}},
      {"setTcpCca", [](BrevantoHandler& h) { h.setTcpCca(TcpCca::westwood); },
       {R"(["set_tcp_cca",{"tcp_cca":"westwood"}])"}},
      {"setTunnelEncrypted", [](BrevantoHandler& h) { h.setTunnelEncrypted(true); },
       {R"(["set_encryption_enabled",{"enable":true}])"}},
      {"setChaChaEncrypted", [](BrevantoHandler& h) { h.setChaChaEncrypted(false); },
       {R"(["set_allow_chacha_encryption",{"enable":false}])"}},
      {"setJumboPackets", [](BrevantoHandler& h) { h.setJumboPackets(true); },
       {R"(["set_dev_jumbo_packets",{"enable":true}])"}},
      {"setHeaderCompression", [](BrevantoHandler& h) { h.setHeaderCompression(true); },
       {R"(["set_header_compression",{"enable":true}])"}},
      {"setOverflowThreshold", [](BrevantoHandler& h) { h.setOverflowThreshold(12.5); },
       {R"(["set_overflow_threshold",{"speed":12.5}])"}},
      {"setPriorityOverflowThreshold", [](BrevantoHandler& h) { h.setPriorityOverflowThreshold(3); },
       {R"(["set_priority_overflow_threshold",{"speed":3.0}])"}},
      {"setMaximumConnectRetry", [](BrevantoHandler& h) { h.setMaximumConnectRetry(4294967295u); },
       {R"(["set_maximum_connect_retry",{"value":4294967295}])"}},
      {"setMaximumTransportRetry", [](BrevantoHandler& h) { h.setMaximumTransportRetry(7); },
       {R"(["set_maximum_transport_retry",{"value":7}])"}},
      {"setUlpReportIntervalSeconds", [](BrevantoHandler& h) { h.setUlpReportIntervalSeconds(60); },
       {R"(["set_ulp_report_interval_seconds",{"interval":60}])"}},
      {"setReportingEncryptionKey", [](BrevantoHandler& h) { h.setReportingEncryptionKey("00ff"); },
       {R"(["set_reporting_key",{"key128":"00ff"}])"}},
      {"setAdvancedIspStats", [](BrevantoHandler& h) { h.setAdvancedIspStats(true); },
       {R"(["set_advanced_isp_stats",{"enable":true}])"}},
      // Privacy and addressing.
      {"setIpLeak", [](BrevantoHandler& h) { h.setIpLeak(true); },
       {R"(["set_privacy_ipleak",{"ipleak":true}])", R"(["request_current_state",{}])"}},
      {"setRequestToDisableDoH", [](BrevantoHandler& h) { h.setRequestToDisableDoH(false); },
       {R"(["set_request_to_disable_doh",{"request_to_disable_doh":false}])", R"(["request_current_state",{}])"}},
      {"setDoNotStoreCredentials", [](BrevantoHandler& h) { h.setDoNotStoreCredentials(true); },
       {R"(["set_do_not_store_credentials",{"do_not_store_credentials":true}])"}},
      {"setDNSServers empty", [](BrevantoHandler& h) { h.setDNSServers({}); },
       {R"(["set_dns_servers",{"dns_addresses":[]}])"}},
      {"setDNSServers in order", [](BrevantoHandler& h) { h.setDNSServers({"9.9.9.9", "1.1.1.1", "9.9.9.9"}); },
       {R"(["set_dns_servers",{"dns_addresses":["9.9.9.9","1.1.1.1","9.9.9.9"]}])"}},
      {"setExcludedIPRanges",
       [](BrevantoHandler& h) { h.setExcludedIPRanges({{"10.0.0.0", 8}, {"fd00::", 64}}); },
       {R"(["set_custom_exclude_ip_ranges",{"exclude_ranges":["10.0.0.0/8","fd00::/64"]}])"}},
      {"setDownstreamSubnets", [](BrevantoHandler& h) { h.setDownstreamSubnets({{24, "192.168.5.0"}}); },
       {R"(["set_downstream_subnets",{"downstream_subnets":[{"address":"192.168.5.0","prefix_length":24}]}])"}},
      // Streaming and firewall lists.
      {"setStreamingDomains", [](BrevantoHandler& h) { h.setStreamingDomains({"a.tv"}); },
       {R"(["set_streaming_domains",{"domains":["a.tv"]}])"}},
      {"setStreamingIPv4", [](BrevantoHandler& h) { h.setStreamingIPv4({"1.2.3.4"}); },
       {R"(["set_streaming_ipv4",{"ipv4":["1.2.3.4"]}])"}},
      {"setStreamingIPv6", [](BrevantoHandler& h) { h.setStreamingIPv6({}); },
       {R"(["set_streaming_ipv6",{"ipv6":[]}])"}},
      {"setStreamingPorts",
       [](BrevantoHandler& h) { h.setStreamingPorts({{PortProtocol::udp, 5000, 5010}, {PortProtocol::tcp, 80, 0}}); },
       {R"(["set_streaming_ports",{"ports":[{"proto":"udp","port":5000,"portRangeEnd":5010},)"
        R"({"proto":"tcp","port":80,"portRangeEnd":0}]}])"}},
      {"refreshStreamingSettings", [](BrevantoHandler& h) { h.refreshStreamingSettings(); },
       {R"(["request_streaming_settings"])"}},
      {"setFirewallMode", [](BrevantoHandler& h) { h.setFirewallMode(FirewallMode::denylist); },
       {R"(["set_firewall_mode",{"mode":"denylist"}])"}},
      {"setFirewallDomains", [](BrevantoHandler& h) { h.setFirewallDomains({"x.org"}); },
       {R"(["set_firewall_domains",{"domains":["x.org"]}])"}},
      {"setFirewallIPv4", [](BrevantoHandler& h) { h.setFirewallIPv4({"5.6.7.8"}); },
       {R"(["set_firewall_ipv4",{"ipv4":["5.6.7.8"]}])"}},
      {"setFirewallIPv6", [](BrevantoHandler& h) { h.setFirewallIPv6({"::1"}); },
       {R"(["set_firewall_ipv6",{"ipv6":["::1"]}])"}},
      {"setFirewallPorts", [](BrevantoHandler& h) { h.setFirewallPorts({{PortProtocol::tcp, 22, 0}}); },
       {R"(["set_firewall_ports",{"ports":[{"proto":"tcp","port":22,"portRangeEnd":0}]}])"}},
      // Local proxy and residential proxy.
      {"setLocalProxyGlobalDomainWatchlistEnable",
       [](BrevantoHandler& h) { h.setLocalProxyGlobalDomainWatchlistEnable(false); },
       {R"(["set_localproxy_bypass",{"watchlistEnabled":false}])"}},
      {"resetLocalProxyDomainWatchlist", [](BrevantoHandler& h) { h.resetLocalProxyDomainWatchlist(); },
       {R"(["set_localproxy_reset_bypass"])"}},
      {"refreshLocalProxy", [](BrevantoHandler& h) { h.refreshLocalProxy(); }, {R"(["request_localproxy_settings"])"}},
      {"setLocalProxyEnabled", [](BrevantoHandler& h) { h.setLocalProxyEnabled(true); },
       {R"(["set_localproxy_enabled",{"enabled":true}])"}},
      {"setLocalProxyMatchMode", [](BrevantoHandler& h) { h.setLocalProxyMatchMode(ProxyMatchMode::denylist); },
       {R"(["set_localproxy_matchmode",{"matchMode":"denylist"}])"}},
      {"setLocalProxyDomains", [](BrevantoHandler& h) { h.setLocalProxyDomains({}); },
       {R"(["set_localproxy_domains",{"domains":[]}])"}},
      {"setLocalProxyIPv4", [](BrevantoHandler& h) { h.setLocalProxyIPv4({}); },
       {R"(["set_localproxy_ipv4",{"ipv4":[]}])"}},
      {"setLocalProxyPorts", [](BrevantoHandler& h) { h.setLocalProxyPorts({{PortProtocol::tcp, 443, 0}}); },
       {R"(["set_localproxy_ports",{"ports":[{"proto":"tcp","port":443,"portRangeEnd":0}]}])"}},
      {"setLocalProxyPorts empty", [](BrevantoHandler& h) { h.setLocalProxyPorts({}); },
       {R"(["set_localproxy_ports",{"ports":[]}])"}},
      {"setLocalProxyDomainWatchlistEnable", [](BrevantoHandler& h) { h.setLocalProxyDomainWatchlistEnable("T", false); },
       {R"(["set_localproxy_domainwatchlist_enable",{"title":"T","enabled":false}])"}},
      {"setResidentialProxyEnabled", [](BrevantoHandler& h) { h.setResidentialProxyEnabled(true); },
       {R"(["set_residential_proxy_enabled",{"enable":true}])"}},
      // Vendor settings and feature flags.
      {"setVendorLocalSettings", [&](BrevantoHandler& h) { h.setVendorLocalSettings(vendor, true); },
       {R"(["set_vendor_local_settings",{"settings":{"theme":"dark","n":2},"merge":true}])"}},
      {"refreshVendorLocalSettings", [](BrevantoHandler& h) { h.refreshVendorLocalSettings(NoJson); },
       {R"(["request_vendor_local_settings",{}])"}},
      {"refreshVendorRemoteSettings", [](BrevantoHandler& h) { h.refreshVendorRemoteSettings(NoJson); },
       {R"(["request_vendor_remote_settings"])"}},
      {"refreshFeatureFlags", [](BrevantoHandler& h) { h.refreshFeatureFlags(); }, {R"(["request_feature_flags"])"}},
      // Adapters and data limits.
      {"refreshConnections", [](BrevantoHandler& h) { h.refreshConnections(NoJson); }, {R"(["request_networks"])"}},
      {"setConnectionPriorities never", [](BrevantoHandler& h) { h.setConnectionPriorities("g1", ConnectionPriority::never); },
       {R"(["set_network_priority",{"network":"g1","priority":100}])"}},
      {"setConnectionPriorities automatic",
       [](BrevantoHandler& h) { h.setConnectionPriorities("g1", ConnectionPriority::automatic); },
       {R"(["set_network_priority",{"network":"g1","priority":200}])"}},
      {"enableAutomaticConnectionPriority", [](BrevantoHandler& h) { h.enableAutomaticConnectionPriority(true); },
       {R"(["set_enable_automatic_connection_priority",{"enable_automatic_priority":true}])"}},
      {"setConnectionRateLimit", [](BrevantoHandler& h) { h.setConnectionRateLimit("g1", 5000000000, -1); },
       {R"(["set_network_ratelimit",{"network":"g1","downloadBps":5000000000,"uploadBps":-1}])"}},
      {"setAdapterDailyDataLimit", [](BrevantoHandler& h) { h.setAdapterDailyDataLimit("g1", 1024); },
       {R"(["set_network_daily_limit",{"network":"g1","max":1024}])"}},
      {"setAdapterMonthlyDataLimit", [](BrevantoHandler& h) { h.setAdapterMonthlyDataLimit("g1", 1 << 30, 15); },
       {R"(["set_network_limit",{"network":"g1","max":1073741824,"resetDay":15}])"}},
      {"addAdapterDailyDataLimitBoost", [](BrevantoHandler& h) { h.addAdapterDailyDataLimitBoost("g1", 10); },
       {R"(["add_net_daily_limit_boost",{"network":"g1","value":10}])"}},
      {"setAdapterOverlimitRatelimit", [](BrevantoHandler& h) { h.setAdapterOverlimitRatelimit("g1", 64000); },
       {R"(["set_network_overlimit_rate",{"network":"g1","bps":64000}])"}},
      {"setConnectionEncryption", [](BrevantoHandler& h) { h.setConnectionEncryption("g1", false); },
       {R"(["set_encryption_enabled",{"guid":"g1","enable":false}])"}},
      {"handleNewAdapter", [](BrevantoHandler& h) { h.handleNewAdapter("g2"); }, {R"(["handle_newadapter",{"guid":"g2"}])"}},
      {"resetAdapterUsage", [](BrevantoHandler& h) { h.resetAdapterUsage("g2"); },
       {R"(["reset_network_usage",{"guid":"g2"}])"}},
      {"removeAdapter", [](BrevantoHandler& h) { h.removeAdapter("g2"); }, {R"(["remove_adapter",{"guid":"g2"}])"}},
      {"getIspActions", [](BrevantoHandler& h) { h.getIspActions("g2"); }, {R"(["get_isp_actions",{"guid":"g2"}])"}},
      {"performIspAction without value", [](BrevantoHandler& h) { h.performIspAction("g2", "a1"); },
       {R"(["perform_isp_action",{"guid":"g2","action_id":"a1","value":null}])"}},
      {"performIspAction with value", [&](BrevantoHandler& h) { h.performIspAction("g2", "a1", isp_value); },
       {R"(["perform_isp_action",{"guid":"g2","action_id":"a1","value":{"plan":"gold"}}])"}},
      {"handleAdapterOverlimit", [](BrevantoHandler& h) { h.handleAdapterOverlimit("g3"); },
       {R"(["handle_overlimit",{"guid":"g3"}])"}},
      // Directory.
      {"updateDirectory", [](BrevantoHandler& h) { h.updateDirectory(NoJson); },
       {R"(["request_directory",{"ignore_cache":true}])"}},
      {"setDirectoryURL", [](BrevantoHandler& h) { h.setDirectoryURL("d.example"); },
       {R"(["set_directory_domain",{"domain":"d.example"}])"}},
      {"setDirectoryDomain", [](BrevantoHandler& h) { h.setDirectoryDomain("d.example", NoJson); },
       {R"(["set_directory_domain",{"domain":"d.example"}])"}},
      {"resetDirectoryDomain", [](BrevantoHandler& h) { h.resetDirectoryDomain(NoJson); },
       {R"(["set_directory_domain",{}])"}},
      {"setDirectoryGatewayURI", [](BrevantoHandler& h) { h.setDirectoryGatewayURI("https://gw"); },
       {R"(["set_directory_gateway_uri",{"url":"https://gw"}])"}},
      {"resetDirectoryURI", [](BrevantoHandler& h) { h.resetDirectoryURI(); }, {R"(["set_directory_gateway_uri",{}])"}},
      // Statistics, tests, logs and signals.
      {"refreshHistoricalConnectionStats(completion)",
       [](BrevantoHandler& h) { h.refreshHistoricalConnectionStats(NoJson); },
       {R"(["request_historic_connection_stats",{"dataSince":0}])"}},
      {"refreshHistoricalConnectionStats()", [](BrevantoHandler& h) { h.refreshHistoricalConnectionStats(); },
       {R"(["request_historic_connection_stats",{"dataSince":0}])"}},
      {"startSpeedTest()", [](BrevantoHandler& h) { h.startSpeedTest(); }, {R"(["speedtest",{}])"}},
      {"startSpeedTest(guid)", [](BrevantoHandler& h) { h.startSpeedTest("g1"); }, {R"(["speedtest",{"guid":"g1"}])"}},
      {"startStreamTest()", [](BrevantoHandler& h) { h.startStreamTest(); }, {R"(["streamtest",{}])"}},
      {"generateLogs", [](BrevantoHandler& h) { h.generateLogs([](bool) {}); }, {R"(["generate_logs"])"}},
      {"refreshLogSettings", [](BrevantoHandler& h) { h.refreshLogSettings(); }, {R"(["request_log_settings"])"}},
      {"setDaemonLogSettings", [](BrevantoHandler& h) { h.setDaemonLogSettings({1048576, 3, 9, LogLevel::WARN}); },
       {R"(["set_daemon_log_settings",{"daemon":{"file_size":1048576,"files_per_daemon":3,"total_files":9,)"
        R"("log_level":"WARN"}}])"}},
      {"refreshLastDisconnectEvent", [](BrevantoHandler& h) { h.refreshLastDisconnectEvent(); },
       {R"(["request_disconnect_reason"])"}},
      {"refreshNetworkSharingSettings", [](BrevantoHandler& h) { h.refreshNetworkSharingSettings(); },
       {R"(["request_networksharing_settings"])"}},
      {"sendFeedback", [](BrevantoHandler& h) { h.sendFeedback("great"); }, {R"(["send_feedback",{"feedback":"great"}])"}},
      {"signalPowerStateChange", [](BrevantoHandler& h) { h.signalPowerStateChange(false); },
       {R"(["signal_power_state",{"pluggedIn":false}])"}},
      // Captive portal, switches, language and other requests.
      {"setOnDemand", [](BrevantoHandler& h) { h.setOnDemand(true); }, {R"(["set_privacy_ondemand",{"ondemand":true}])"}},
      {"setCaptivePortalEnable", [](BrevantoHandler& h) { h.setCaptivePortalEnable(false, "G"); },
       {R"(["set_cplogin_enable",{"enable":false,"network":"G"}])"}},
      {"enableCaptivePortalMode", [](BrevantoHandler& h) { h.enableCaptivePortalMode("G"); },
       {R"(["set_cplogin_enable",{"network":"G","enable":true}])"}},
      {"disableCaptivePortalMode", [](BrevantoHandler& h) { h.disableCaptivePortalMode(); },
       {R"(["set_cplogin_enable",{"network":"","enable":false}])"}},
      {"refreshCaptivePortal", [](BrevantoHandler& h) { h.refreshCaptivePortal(); }, {R"(["check_captive_networks"])"}},
      {"setStartupConnect", [](BrevantoHandler& h) { h.setStartupConnect(true); },
       {R"(["set_startup_connect",{"connect":true}])"}},
      {"setLanguage", [](BrevantoHandler& h) { h.setLanguage("de"); }, {R"(["set_language",{"language":"de"}])"}},
      {"requestSpeedTestResults", [](BrevantoHandler& h) { h.requestSpeedTestResults(); },
       {R"(["request_speedtest_results"])"}},
      {"setVendorUserData", [](BrevantoHandler& h) { h.setVendorUserData("u"); },
       {R"(["set_vendor_user_data",{"vendorUserData":"u"}])"}},
      {"requestServerSettings", [](BrevantoHandler& h) { h.requestServerSettings(); }, {R"(["request_server_settings"])"}},
      {"setForwardPorts", [](BrevantoHandler& h) { h.setForwardPorts({{PortProtocol::udp, 5000}}); },
       {R"(["set_connection_forward_ports",{"forward_ports":[{"proto":"udp","port":5000}]}])"}},
      {"setForwardPorts empty", [](BrevantoHandler& h) { h.setForwardPorts({}); },
       {R"(["set_connection_forward_ports",{"forward_ports":[]}])"}},
      {"eraseAllLogFiles", [](BrevantoHandler& h) { h.eraseAllLogFiles(); }, {R"(["erase_all_log_files"])"}},
      {"sendLogReport path with spaces",
       [](BrevantoHandler& h) { h.sendLogReport("/tmp/my logs/a b.zip", "it broke", "a@b.c"); },
       {R"(["send_log_report",{"email":"a@b.c","message":"it broke","filename":"/tmp/my logs/a b.zip"}])"}},
      {"refreshAll", [](BrevantoHandler& h) { h.refreshAll(); },
       {R"(["request_accounting_data",{}])", R"(["request_connection_settings",{}])", R"(["request_networks",{}])",
        R"(["request_historic_connection_stats",{"dataSince":0}])"}},
      // Network sharing.
      {"setNetworkShareClientEnable", [](BrevantoHandler& h) { h.setNetworkShareClientEnable(true); },
       {R"(["set_networksharing_client_enabled",{"client_enabled":true}])"}},
      {"setNetworkShareHostEnable", [](BrevantoHandler& h) { h.setNetworkShareHostEnable(false); },
       {R"(["set_networksharing_host_enabled",{"host_enabled":false}])"}},
      {"setNetworkSharingHostTunnelRateLimit max",
       [](BrevantoHandler& h) { h.setNetworkSharingHostTunnelRateLimit(std::numeric_limits<uint64_t>::max()); },
       {R"(["set_networksharing_host_tunnel_rate_limit",{"host_tunnel_rate_limit":18446744073709551615}])"}},
      {"setNetworkSharingAutoPairBehavior", [](BrevantoHandler& h) { h.setNetworkSharingAutoPairBehavior(AutoPairBehavior::auto_user_team); },
       {R"(["set_networksharing_auto_pair_behavior",{"auto_pair_behavior":"auto_user_team"}])"}},
      {"setNetworkSharingDisplayName empty", [](BrevantoHandler& h) { h.setNetworkSharingDisplayName(""); },
       {R"(["set_networksharing_display_name",{"display_name":""}])"}},
      {"setNetworkSharingPairRequestBehavior",
       [](BrevantoHandler& h) { h.setNetworkSharingPairRequestBehavior(NetworkSharing::PairRequestBehavior::ask); },
       {R"(["set_networksharing_ffvc_zthjtkj_behavior",{"ffvc_zthjtkj_behavior":"ask"}])"}},
      {"connectToNetworkShareViaConnectCode", [](BrevantoHandler& h) { h.connectToNetworkShareViaConnectCode({"C0DE"}); },
       {R"(["connect_to_networkshare_connectcode",{"connect_code":"C0DE"}])"}},
      {"reconnectToNetworkShare", [](BrevantoHandler& h) { h.reconnectToNetworkShare({"u1"}); },
       {R"(["reconnect_to_networkshare",{"uuid":"u1"}])"}},
      {"requestNetworkSharingPair", [](BrevantoHandler& h) { h.requestNetworkSharingPair({"u1"}); },
       {R"(["request_networksharing_pair",{"uuid":"u1"}])"}},
      {"allowNetworkSharingPair false", [](BrevantoHandler& h) { h.allowNetworkSharingPair({"u1"}, false); },
       {R"(["allow_networksharing_pair",{"uuid":"u1","allow":false}])"}},
      {"unpairNetworkSharingPeer", [](BrevantoHandler& h) { h.unpairNetworkSharingPeer({"u1"}); },
       {R"(["unpair_networksharing_peer",{"uuid":"u1"}])"}},
      {"setNetworkSharingPeerAutoReconnect", [](BrevantoHandler& h) { h.setNetworkSharingPeerAutoReconnect({"u1"}, true); },
       {R"(["set_networksharing_peer_auto_reconnect",{"uuid":"u1","allow":true}])"}},
      {"setNetworkSharingPeerAllowAsHost", [](BrevantoHandler& h) { h.setNetworkSharingPeerAllowAsHost({"u1"}, true); },
       {R"(["set_networksharing_peer_allow_as_host",{"uuid":"u1","allow":true}])"}},
      {"setNetworkSharingPeerAllowAsClient", [](BrevantoHandler& h) { h.setNetworkSharingPeerAllowAsClient({"u1"}, false); },
       {R"(["set_networksharing_peer_allow_as_client",{"uuid":"u1","allow":false}])"}},
      {"reportNetworkShare no addresses", [](BrevantoHandler& h) { h.reportNetworkShare(4500, {}); },
       {R"(["report_network_share",{"p":4500,"a":[]}])"}},
      {"reportNetworkShare", [](BrevantoHandler& h) { h.reportNetworkShare(4500, {"10.0.0.2", "fe80::1"}); },
       {R"(["report_network_share",{"p":4500,"a":["10.0.0.2","fe80::1"]}])"}},
      // Traffic rules and fixed delay.
      {"refreshTrafficRules", [](BrevantoHandler& h) { h.refreshTrafficRules(); }, {R"(["request_traffic_rules"])"}},
      {"setTrafficRules", [&](BrevantoHandler& h) { h.setTrafficRules({rule}); },
       {R"(["set_traffic_rules",{"rules":[{"id":"mine","change":"update","actions":[{"type":"block"}]}]}])"}},
      {"setTrafficRules empty", [](BrevantoHandler& h) { h.setTrafficRules({}); },
       {R"(["set_traffic_rules",{"rules":[]}])"}},
      {"setFixedDelay", [](BrevantoHandler& h) { h.setFixedDelay(0); }, {R"(["set_fixed_delay",{"delay":0}])"}},
      {"setFixedDelayDomains", [](BrevantoHandler& h) { h.setFixedDelayDomains({"d.com"}, TrafficRuleChangeMethod::update); },
       {R"(["set_traffic_rules",{"rules":[{"id":"fixed_delay_domains","change":"update",)"
        R"("actions":[{"type":"fixed_delay"}],"conditions":[{"type":"domains","value":["d.com"]}],)"
        R"("conditions_logic":"or"}]}])"}},
      {"setFixedDelayIPs remove", [](BrevantoHandler& h) { h.setFixedDelayIPs({}, TrafficRuleChangeMethod::remove); },
       {R"(["set_traffic_rules",{"rules":[{"id":"fixed_delay_ips","change":"remove",)"
        R"("actions":[{"type":"fixed_delay"}],"conditions":[{"type":"ips","value":[]}],"conditions_logic":"or"}]}])"}},
      {"setFixedDelayPorts",
       [](BrevantoHandler& h) {
         // Both entries must stay in one condition, in the given order. A single port is sent with
         // portRangeEnd 0, as port 80 is here; the member is not left out.
         h.setFixedDelayPorts({{PortProtocol::udp, 5000, 5010}, {PortProtocol::tcp, 80, 0}},
                              TrafficRuleChangeMethod::replace);
       },
       {R"(["set_traffic_rules",{"rules":[{"id":"fixed_delay_ports","change":"replace",)"
        R"("actions":[{"type":"fixed_delay"}],"conditions":[{"type":"ports","value":[)"
        R"({"proto":"udp","port":5000,"portRangeEnd":5010},{"proto":"tcp","port":80,"portRangeEnd":0}]}],)"
        R"("conditions_logic":"or"}]}])"}},
      {"setResidentialProxyPorts",
       [](BrevantoHandler& h) { h.setResidentialProxyPorts({{PortProtocol::tcp, 443, 0}}, TrafficRuleChangeMethod::replace); },
       {R"(["set_traffic_rules",{"rules":[{"id":"residential_proxy_ports","change":"replace",)"
        R"("actions":[{"type":"residential_proxy"}],"conditions":[{"type":"ports","value":[)"
        R"({"proto":"tcp","port":443,"portRangeEnd":0}]}],"conditions_logic":"or"}]}])"}},
      // Numbers JSON cannot carry: nothing goes out, the follow-ups still do.
      {"setOverflowThreshold NaN", [](BrevantoHandler& h) { h.setOverflowThreshold(std::nan("")); }, {}},
      {"setVendorLocalSettings infinite",
       [](BrevantoHandler& h) {
         Json::Value bad(Json::objectValue);
         // A JSON value in memory can hold infinity although JSON text has no form for it, so the
         // refusal comes when the command is serialized, not when the value is built.
         bad["x"] = std::numeric_limits<double>::infinity();
         h.setVendorLocalSettings(bad, false);
       },
       {}},
      {"performIspAction NaN", [](BrevantoHandler& h) { h.performIspAction("g2", "a1", Json::Value(std::nan(""))); }, {}},
      {"setTrafficRules NaN", [](BrevantoHandler& h) { h.setTrafficRules({Json::Value(-std::numeric_limits<double>::infinity())}); },
       {}},
  };
  // All rows run over the same connection and handler, so each takes its own starting position and
  // its own count of analytics records.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Earlier sign-in rows have already added records, so only the difference from this count says
    // something about the current row.
    const size_t analytics_before = CountNamed(kAnalyticsCommand);
    const size_t start = engine_.Requests().size();
    c.call(*handler_);
    // The record is built apart from the sign-in command and may follow it late. Waiting here,
    // before the marker is sent, keeps it inside this row's range and out of the next row's.
    if (c.analytics) {
      ASSERT_TRUE(WaitUntil([&] { return CountNamed(kAnalyticsCommand) == analytics_before + 1; }));
    }
    std::vector<std::string> frames = FramesSince(start);
    // Where the record falls among the sign-in frames is not fixed, so it is taken out before the
    // ordered comparison and checked by count alone.
    frames.erase(std::remove_if(frames.begin(), frames.end(),
                                [](const std::string& f) { return FakeEngine::NameOf(f) == kAnalyticsCommand; }),
                 frames.end());
    ExpectSameFrames(frames, c.frames, c.label);
    // Catches both errors: a sign-in that sends the record twice, and a sender outside sign-in
    // that sends it at all.
    EXPECT_EQ(CountNamed(kAnalyticsCommand), analytics_before + (c.analytics ? 1 : 0));
  }
}

// A refused payload must leave a trace in the log without revealing its contents. The cases cover
// different ways of serializing a command, each with its own failure text, and a sender called
// after a refused one.
TEST_F(SendersEngineTest, RefusedPayloadsSendNothingAndTheLogNamesOnlyTheCommand) {
  const double nan = std::nan("");
  struct Case {
    const char* label;
    Call call;
    // The complete end of the log line. Anything added after it, such as a piece of the payload,
    // breaks the match, because the check appends the newline.
    std::string line;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      {"through commandJSON", [&](BrevantoHandler& h) { h.setOverflowThreshold(nan); },
       "Could not serialize command set_overflow_threshold", {}},
      {"own serialisation",
       [](BrevantoHandler& h) {
         Json::Value settings(Json::objectValue);
         // This member could be serialized without trouble; the infinite ratio next to it causes
         // the refusal. It is here so that a log line with the payload in it would be noticed.
         settings["password"] = "hunter2";
         settings["ratio"] = std::numeric_limits<double>::infinity();
         h.setVendorLocalSettings(settings, true);
       },
       "Could not serialize set_vendor_local_settings", {}},
      {"own failure text", [&](BrevantoHandler& h) { h.performIspAction("g2", "a1", Json::Value(nan)); },
       "Could not serialize perform_isp_action for g2/a1", {}},
      {"the follow-up still goes out", [&](BrevantoHandler& h) {
         // The refusal concerns this command alone. The request on the next line must still go
         // out, so the expected list has exactly one frame.
         h.setTrafficRules({Json::Value(nan)});
         h.refreshTrafficRules();
       },
       "Could not serialize set_traffic_rules", {R"(["request_traffic_rules"])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Opened before the command runs and kept until the checks are done, because the refusal is
    // logged while the command is being handled.
    brevanto_test::CapturedStderr log(dir_.File("stderr"));
    // FramesOf returns after its marker has reached the engine, so the command's handling lies
    // behind it when the log is read.
    ExpectSameFrames(FramesOf(c.call), c.frames, c.label);
    EXPECT_EQ(log.Count(c.line + "\n"), 1u) << log.Text();
    EXPECT_EQ(log.Count("hunter2"), 0u);
  }
}

// The same two sign-in calls are made in both roles. Those of the tunnel host must produce their
// own command alone, while the application's handler adds the analytics record. The second half
// then looks into that record.
TEST_F(SendersEngineTest, SignInSendsTheAnalyticsRecordExceptInTheTunnelHost) {
  ULPData::Environment analytics;
  analytics.loop = &loop_;
  analytics.defaults = defaults_;
  // Points to a socket path inside the test's directory, so building the record does not depend on
  // the session bus of the machine that runs the test.
  analytics.sessionBusAddress = "unix:path=" + dir_.File("no-bus");
  BrevantoHandler::Environment env;
  env.loop = &loop_;
  // Both handlers write to the same socket, so the engine sees the frames of either of them in one
  // list.
  env.socket = socket_;
  env.defaults = defaults_;
  env.center = &center_;
  // The role is what this handler is built for: with an analytics builder supplied as well, a
  // missing record can only be due to the role.
  env.role = ProcessRole::tunnelHost;
  env.analytics = ULPData::create(std::move(analytics));
  std::shared_ptr<BrevantoHandler> host_handler = BrevantoHandler::create(std::move(env));

  size_t start = engine_.Requests().size();
  host_handler->login("ann", "pw", NoJson);
  host_handler->loginLocalOnly();
  // Anything the analytics builder could have started has reached the socket by now.
  ASSERT_TRUE(foundation::WorkerPool::shared().waitUntilIdle(10000));
  // Runs after the wait for the pool, because work finished there may still have to pass through
  // the loop before it is sent.
  Flush();
  // The frames are not filtered here, so a single analytics record would make the count differ and
  // fail the comparison.
  ExpectSameFrames(FramesSince(start),
                   {R"(["login",{"username":"ann","password":"pw"}])", R"(["login_local_only"])"}, "tunnel host");
  // Released before the second half, which is about the application's handler and should see no
  // other sender on the socket.
  Release(host_handler);

  // Set after the connection's record has gone out. Finding the campaign in the next record shows
  // that the stored values are read again at sign-in and not kept from the first time.
  ASSERT_TRUE(defaults_->setString(ULPData::kCampaignKey, "spring"));
  start = engine_.Requests().size();
  handler_->loginLocalOnly();
  // The first of the two was sent on connecting in SetUp, and the tunnel host's sign-ins added
  // none.
  ASSERT_TRUE(WaitUntil([&] { return CountNamed(kAnalyticsCommand) == 2; }));
  std::vector<std::string> record;
  for (const std::string& frame : FramesSince(start)) {
    // Picks the record out by name, since the sign-in command itself is in the same range.
    if (FakeEngine::NameOf(frame) == kAnalyticsCommand) record.push_back(frame);
  }
  ASSERT_EQ(record.size(), 1u);
  // A frame is an array of name and payload. The record sits under "json" as an object, so it can
  // be indexed directly without a second parse.
  const Json::Value json = ParseJson(record[0])[1]["json"];
  // These values depend on the machine and its locale, so the test asks for strings and not for
  // particular contents.
  for (const char* key : {"osVersion", "architecture", "modelName", "iso2Language", "iso2Country"}) {
    EXPECT_TRUE(json["environment"][key].isString()) << key << " in " << record[0];
  }
  EXPECT_EQ(json["environment"]["permissions"], ParseJson(R"({"notifications":false})"));
  // The comparison covers the whole object: fields of the referrer that were not set must still be
  // present, as empty strings.
  EXPECT_EQ(json["referrer"], ParseJson(R"({"campaign":"spring","source":"","term":""})"));
}

// One timeline, in which each step continues from the state the last one left. It fixes that a
// running subscription keeps the periods it was started with, and that new ones take effect after
// it has been disabled.
TEST_F(SendersEngineTest, StatisticsSubscriptionGoesOutAtOnceThenEvery30Seconds) {
  // The periods are passed as whole numbers but sent as real ones, so 0 and 2 must appear as 0.0
  // and 2.0.
  const std::string first = R"(["stat_subscribe",{"enable":true,"periods":[0.0,2.0]}])";
  const std::string off = R"(["stat_subscribe",{"enable":false}])";
  const int64_t interval = BrevantoHandler::kStatsIntervalMs;
  struct Step {
    const char* label;
    // May be empty, in which case the step only moves the clock or waits.
    Call call;
    int64_t advance_ms;
    std::vector<std::string> frames;
  };
  // The steps around the interval split it into 29,999 ms without a frame and 1 ms that brings
  // one, so a timer that fires early fails as clearly as one that fires late. After the second
  // enabling with period 1, the next frame still carries 0.0 and 2.0. Reordering the steps changes
  // what they mean.
  const std::vector<Step> steps = {
      {"enabling subscribes at once", [](BrevantoHandler& h) { h.enableStatUpdates(true, {0, 2}); }, 0, {first}},
      {"nothing before 30 s", nullptr, interval - 1, {}},
      {"the next at 30 s", nullptr, 1, {first}},
      {"a second enabling changes nothing", [](BrevantoHandler& h) { h.enableStatUpdates(true, {1}); }, 0, {}},
      {"the running one keeps its periods", nullptr, interval, {first}},
      {"disabling sends enable false", [](BrevantoHandler& h) { h.enableStatUpdates(false); }, 0, {off}},
      {"and stops the timer", nullptr, 3 * interval, {}},
      {"enabling again takes the new periods", [](BrevantoHandler& h) { h.enableStatUpdates(true, {1}); }, 0,
       {R"(["stat_subscribe",{"enable":true,"periods":[1.0]}])"}},
      {"a refused list is skipped, the timer goes on", [](BrevantoHandler& h) {
         // Disabling sends one frame at once. The enabling that follows is refused when it tries
         // to send and again at the next tick, so the step expects the disabling frame alone.
         h.enableStatUpdates(false);
         h.enableStatUpdates(true, {std::nan("")});
       },
       interval, {off}},
  };
  // Covers all the steps, so the counts at the end are totals for the whole timeline.
  brevanto_test::CapturedStderr log(dir_.File("stderr"));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    const size_t start = engine_.Requests().size();
    if (step.call) step.call(*handler_);
    // The call may only have queued its work on the loop. Flushing first lets the timer start
    // before the clock moves; otherwise the interval would be counted from too late a moment.
    Flush();
    if (step.advance_ms) Advance(step.advance_ms);
    ExpectSameFrames(FramesSince(start), step.frames, step.label);
  }
  // Two refusals for one enabling: the first attempt and the one at 30 seconds. The second is the
  // proof that a failed attempt does not stop the timer.
  EXPECT_EQ(log.Count("Cannot serialize data\n"), 2u) << log.Text();
  // Three lines for the first period list: on enabling, at 30 seconds, and at the tick after the
  // ignored second enabling. The later subscription with period 1.0 logs a different text and is
  // not counted.
  EXPECT_EQ(log.Count("Subscribing to stats " + first + "\n"), 3u);
}

// Unlike the subscription above, enabling sends nothing at once, and enabling again while it is
// running starts the wait afresh.
TEST_F(SendersEngineTest, StreamingStatisticsAreAskedFor180SecondsAfterTheLastEnabling) {
  const std::string request = R"(["request_streaming_stats",{}])";
  // The constant is in seconds and the clock moves in milliseconds, so 180 becomes 180000.
  const int64_t interval = static_cast<int64_t>(BrevantoHandler::kStreamingStatsInterval * 1000);
  struct Step {
    const char* label;
    // Empty means that the setting is left alone and only time passes; true and false are both
    // real calls.
    std::optional<bool> enable;
    int64_t advance_ms;
    std::vector<std::string> frames;
  };
  // The restart is shown by three steps. Half an interval passes, which leaves 90 seconds of the
  // old wait. After enabling again, 179,999 ms go by without a request, although the old wait
  // would have ended halfway through, and one more millisecond brings it.
  const std::vector<Step> steps = {
      {"nothing at once", true, 0, {}},
      {"nothing before 180 s", std::nullopt, interval - 1, {}},
      {"the first at 180 s", std::nullopt, 1, {request}},
      {"then every 180 s", std::nullopt, interval, {request}},
      {"enabling again restarts the wait", std::nullopt, interval / 2, {}},
      {"", true, interval - 1, {}},
      {"", std::nullopt, 1, {request}},
      {"disabling stops it", false, 3 * interval, {}},
  };
  brevanto_test::CapturedStderr log(dir_.File("stderr"));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    const size_t start = engine_.Requests().size();
    if (step.enable) handler_->enableEventUpdates(*step.enable);
    // Moves the clock directly and leaves the waiting to SettleTimers, because these ticks start
    // on the timers' thread and not on the loop.
    if (step.advance_ms) clock_.AdvanceTimeMillis(step.advance_ms);
    // Also needed in steps that expect nothing: without it a tick still on its way would be missed
    // here and show up in the next step.
    SettleTimers();
    ExpectSameFrames(FramesSince(start), step.frames, step.label);
  }
  // The line is written once for each call, including the one that disables: true, true and false
  // make three.
  EXPECT_EQ(log.Count("Enabling event updates\n"), 3u);
}

// The engine gives no answer here, so a completion can be called by its timeout alone, with false.
// The second half overlaps two requests to show that a timer acts for its own request and not for
// whatever request is pending when it fires.
TEST_F(SendersEngineTest, ALogRequestTimesOutAfter3SecondsAndNeverFailsANewerOne) {
  brevanto_test::Inbox<std::string> calls;
  // Makes a completion that records its name and result, so the list shows which request was
  // finished and in what order. It refers to the list above, which must outlive the pending
  // requests.
  auto completion = [&calls](const std::string& name) {
    return [&calls, name](bool generated) { calls.Add(name + (generated ? " true" : " false")); };
  };
  const int64_t timeout = BrevantoHandler::kLogsTimeoutMs;

  handler_->generateLogs(completion("alone"));
  // Makes sure that the request and its timer are in place before the clock moves. The same is
  // done after each of the later requests.
  Flush();
  // With a timeout of 3000 ms this stops at 2999, and the next millisecond completes the wait.
  Advance(timeout - 1);
  EXPECT_EQ(calls.Size(), 0u);
  Advance(1);
  EXPECT_EQ(calls.Items(), std::vector<std::string>{"alone false"});

  // The first request's timer fires 1 s after the second request and finds a newer one.
  handler_->generateLogs(completion("first"));
  Flush();
  // Counting from the first request, the second one is made at 2000 ms, so their timers are due at
  // 3000 and 5000 ms.
  Advance(2000);
  handler_->generateLogs(completion("second"));
  Flush();
  // Reaches 3000 ms, when the first timer fires. The list must stay as it was: the first
  // completion has been replaced and is not called, and the second must not be failed 2 seconds
  // early.
  Advance(timeout - 2000);
  EXPECT_EQ(calls.Items(), std::vector<std::string>{"alone false"});
  // Reaches 4999 ms, one millisecond before the second request has had its full 3 seconds.
  Advance(1999);
  EXPECT_EQ(calls.Items(), std::vector<std::string>{"alone false"});
  Advance(1);
  EXPECT_EQ(calls.Items(), (std::vector<std::string>{"alone false", "second false"}));
  // Long enough for a leftover or repeating timer to show itself; the total must stay at two.
  Advance(10 * timeout);
  EXPECT_EQ(calls.Size(), 2u);
  // A pending request does not hold back a newer one: all three went out to the engine.
  EXPECT_TRUE(WaitUntil([&] { return CountNamed("generate_logs") == 3; }));
}

// The command carries the complete set of lists, so changing one of them requires the others to be
// sent along. The handler takes them from the last report and from its own changes since then.
TEST_F(SendersEngineTest, AWatchListIsMergedIntoTheLastReportedLists) {
  brevanto_test::Inbox<Json::Value> reports;
  // Used as a signal: when the payload arrives here, the handler has dealt with the report and the
  // next change can build on it.
  handler_->registerCallBacks("report_localproxy_settings",
                              [&reports](const std::string&, const Json::Value& payload) { reports.Add(payload); });
  // The members are the title, the enabled flag, the watched domains and the proxied domains, as
  // the expected frames below show.
  LocalProxyDomainWatchListItem news{"news", true, {"n.example"}, {"cdn.n.example"}};

  // Before any report nothing is set: the lists are asked for.
  {
    brevanto_test::CapturedStderr log(dir_.File("stderr"));
    // Sending a set with just this list would wipe out lists the engine may already hold. The
    // change is dropped, and the settings are requested so that a later attempt has something to
    // merge into.
    ExpectSameFrames(FramesOf([&](BrevantoHandler& h) { h.setLocalProxyWatchList(news); }),
                     {R"(["request_localproxy_settings"])"}, "before a report");
    EXPECT_EQ(log.Count("Not setting the domain watch list"), 1u) << log.Text();
  }

  engine_.SendText(
      R"(["report_localproxy_settings",{"enabled":true,"domain_watchlist":[)"
      R"({"title":"video","enabled":true,"watchedDomains":["v.example"],"proxiedDomains":[]},)"
      R"({"title":"news","enabled":false,"watchedDomains":["old.example"],"proxiedDomains":[]}]}])");
  // The change below must not overtake the report, or it would be dropped like the first one.
  ASSERT_TRUE(reports.WaitFor(1));

  const std::string video = R"({"title":"video","enabled":true,"watchedDomains":["v.example"],"proxiedDomains":[]})";
  const std::string new_news =
      R"({"title":"news","enabled":true,"watchedDomains":["n.example"],"proxiedDomains":["cdn.n.example"]})";
  const std::string shop = R"({"title":"shop","enabled":false,"watchedDomains":[],"proxiedDomains":[]})";
  // Titles decide the match. "news" stays second, and its fields are replaced as a whole: it
  // becomes enabled and old.example disappears, since domains are not joined with the earlier
  // ones.
  ExpectSameFrames(FramesOf([&](BrevantoHandler& h) { h.setLocalProxyWatchList(news); }),
                   {R"(["set_localproxy_domainwatchlist",{"domain_watchlist":[)" + video + "," + new_news + "]}]"},
                   "same title replaced in place");
  // A second change before the engine reports again builds on the first.
  ExpectSameFrames(FramesOf([](BrevantoHandler& h) { h.setLocalProxyWatchList({"shop", false, {}, {}}); }),
                   {R"(["set_localproxy_domainwatchlist",{"domain_watchlist":[)" + video + "," + new_news + "," +
                    shop + "]}]"},
                   "new title appended");

  // A report replaces what was kept.
  engine_.SendText(R"(["report_localproxy_settings",{"domain_watchlist":[]}])");
  // Until this report has been handled, the handler still holds the video and news lists, and the
  // next command would carry them.
  ASSERT_TRUE(reports.WaitFor(2));
  // The engine's empty list counts as a report, unlike having none at all: the change is sent.
  // Lists from the earlier merges do not come back.
  ExpectSameFrames(FramesOf([](BrevantoHandler& h) { h.setLocalProxyWatchList({"shop", false, {}, {}}); }),
                   {R"(["set_localproxy_domainwatchlist",{"domain_watchlist":[)" + shop + "]}]"}, "after a report");
}

// A client object that connects at once and records, for every write, whether the slot under
// test held a completion at that moment.
class SlotProbeClient : public WebSocketClient {
 public:
  // One entry per write, pairing the text with the state of the slot at that moment. Looking at
  // the slot after the write would be too late to tell whether an answer could have come first.
  struct Write {
    std::string text;
    bool slotHeld;
  };
  // The two pointers refer to members of the fixture, which therefore must outlive the client.
  // Passing the probe by pointer lets a test change it after the client has been created.
  SlotProbeClient(WebSocketClient::EventReceiver receiver, std::function<bool()>* held,
                  brevanto_test::Inbox<Write>* writes)
      : receiver_(std::move(receiver)), held_(held), writes_(writes) {}
  // Reports the connection from within the call itself, with no network involved.
  void connect() override {
    WebSocketEvent connected;
    connected.kind = WebSocketEvent::Kind::connected;
    receiver_(connected);
  }
  // An empty probe gives false, so writes made while no case is active are recorded without
  // looking into the handler.
  void write(const std::string& text) override { writes_->Add({text, *held_ && (*held_)()}); }
  void disconnect(uint16_t) override {}

 private:
  WebSocketClient::EventReceiver receiver_;
  std::function<bool()>* held_;
  brevanto_test::Inbox<Write>* writes_;
};

// Replaces the network client with the probe and leaves the handler and socket as they are. Slots
// belong to the main loop, so the tests change and read them inside OnLoop and collect the writes
// through the inbox.
class SlotTimingTest : public brevanto_test::ClientLoopFixture {
 protected:
  void SetUp() override {
    ClientLoopFixture::SetUp();
    socket_ = MakeSocket([this](int, foundation::MainLoop&, WebSocketClient::EventReceiver receiver) {
      return std::make_unique<SlotProbeClient>(std::move(receiver), &held_, &writes_);
    });
    BrevantoHandler::Environment env;
    env.loop = &loop_;
    env.socket = socket_;
    env.defaults = defaults_;
    env.center = &center_;
    // In this role sign-in sends its own command and no analytics record, so the first write after
    // a call is the command under test.
    env.role = ProcessRole::tunnelHost;
    handler_ = BrevantoHandler::create(std::move(env));
    // The port is only passed along; the probe client opens no connection to it.
    socket_->startSocket(9330);
    ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return socket_->isConnected(); }); }));
  }
  void TearDown() override {
    // The probe reaches into the handler, so it is removed on the loop before the handler is
    // released. A late write then finds it empty.
    OnLoop([this] { held_ = nullptr; });
    Release(handler_);
    ClientLoopFixture::TearDown();
  }

  // The client holds the address of this member, so assigning a new probe takes effect at its next
  // write.
  std::function<bool()> held_;  // main loop only
  brevanto_test::Inbox<SlotProbeClient::Write> writes_;
  std::shared_ptr<BrevantoHandler> handler_;
};

TEST_F(SlotTimingTest, CompletionsEnterTheirSlotsBeforeOrAfterTheWrite) {
  using H = BrevantoHandler;
  struct Case {
    const char* label;
    Call call;
    // Looks at the slot that the row's call should fill. For refreshConnections it also requires
    // the flag that marks the networks as requested.
    std::function<bool(H&)> held;
  };
  const std::vector<Case> cases = {
      {"connectAuto", [](H& h) { h.connectAuto(AutoConnectMethod::last, NoJson); },
       [](H& h) { return h.serverCompletionHandler.holds(); }},
      {"getState", [](H& h) { h.getState(NoJson); }, [](H& h) { return h.pendingCompletionHandler.holds(); }},
      {"login", [](H& h) { h.login("a", "b", NoJson); }, [](H& h) { return h.loginCompletionHandler.holds(); }},
      {"getActivationCode", [](H& h) { h.getActivationCode([](const ActivationCode&) {}); },
       [](H& h) { return h.activationCodeCompletionHandler.holds(); }},
      {"refreshVendorLocalSettings", [](H& h) { h.refreshVendorLocalSettings(NoJson); },
       [](H& h) { return h.vendorLocalSettingsCompletionHandler.holds(); }},
      {"refreshVendorRemoteSettings", [](H& h) { h.refreshVendorRemoteSettings(NoJson); },
       [](H& h) { return h.vendorRemoteSettingsCompletionHandler.holds(); }},
      {"refreshConnections", [](H& h) { h.refreshConnections(NoJson); },
       [](H& h) { return h.adapterCompletionHandler.holds() && h.networksRequested; }},
      {"updateDirectory", [](H& h) { h.updateDirectory(NoJson); },
       [](H& h) { return h.directoryCompletionHandler.holds(); }},
      {"setDirectoryDomain", [](H& h) { h.setDirectoryDomain("d", NoJson); },
       [](H& h) { return h.directoryCompletionHandler.holds(); }},
      {"resetDirectoryDomain", [](H& h) { h.resetDirectoryDomain(NoJson); },
       [](H& h) { return h.directoryCompletionHandler.holds(); }},
      {"refreshHistoricalConnectionStats", [](H& h) { h.refreshHistoricalConnectionStats(NoJson); },
       [](H& h) { return h.statCompletionHandler.holds(); }},
      {"generateLogs", [](H& h) { h.generateLogs([](bool) {}); },
       [](H& h) { return h.logsCompletionHandler.holds(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing the slots and installing the probe happen in one task on the loop, so no write can
    // fall between the two.
    OnLoop([&] {
      // The slots in this list take a JSON value and share a type. The two below take other
      // arguments, so they cannot be in the list and are cleared by name.
      for (auto* slot : {&handler_->serverCompletionHandler, &handler_->pendingCompletionHandler,
                         &handler_->loginCompletionHandler, &handler_->vendorLocalSettingsCompletionHandler,
                         &handler_->vendorRemoteSettingsCompletionHandler, &handler_->adapterCompletionHandler,
                         &handler_->directoryCompletionHandler, &handler_->statCompletionHandler}) {
        slot->clear();
      }
      handler_->activationCodeCompletionHandler.clear();
      handler_->logsCompletionHandler.clear();
      // Without this reset, a flag left from an earlier use could make the refreshConnections row
      // pass.
      handler_->networksRequested = false;
      // Copies the row's check into the probe, so the probe does not depend on the loop variable
      // once it is stored in the fixture.
      held_ = [this, held = c.held] { return held(*handler_); };
    });
    // The index of the first write that this call causes, which is the one examined below.
    const size_t before = writes_.Size();
    c.call(*handler_);
    ASSERT_TRUE(writes_.WaitFor(before + 1));
    // Lets work still queued for this call finish, so that it cannot store a completion after the
    // next row has cleared the slots.
    Flush();
    // An answer can never arrive before its completion.
    EXPECT_TRUE(writes_.Items()[before].slotHeld) << writes_.Items()[before].text;
  }
}

// A slot's timing shows when a request cannot be written. The test puts an old completion in the
// slot, sends a row whose value cannot be serialized, and then calls the slot to see which of the
// two it holds.
TEST_F(SlotTimingTest, ARefusedPayloadLeavesTheSlotAsTheRowSays) {
  using commands::Row;
  using commands::Slot;
  using commands::SlotTiming;
  struct Case {
    SlotTiming timing;
    // Which completion the slot holds after the refused request: the new one or the old one.
    bool newStored;
  };
  // beforeSend has stored the new completion by the time the serialization fails, and
  // afterSendAlways stores it regardless. afterSendWhenWritten stores after a successful write
  // alone, so the old completion stays and can still receive its own answer.
  for (const Case& c : std::vector<Case>{
           {SlotTiming::beforeSend, true}, {SlotTiming::afterSendWhenWritten, false}, {SlotTiming::afterSendAlways, true}}) {
    SCOPED_TRACE(static_cast<int>(c.timing));
    // A row made for this test, with one member and the statistics slot. The timing is its only
    // varying part, so the outcome does not depend on how a real command is set up.
    const Row<1, Slot<Json::Value>> row{.command = "test_request", .members = {"ratio"},
                                        .slot = {&BrevantoHandler::statCompletionHandler, c.timing}};
    std::vector<std::string> called;
    // Without an earlier completion, "not replaced" and "emptied" would look the same.
    OnLoop([&] { handler_->statCompletionHandler.store([&called](const Json::Value&) { called.push_back("old"); }); });
    const size_t writes = writes_.Size();
    // The single value is NaN, so no text can be made and the sender must return false in all
    // three timings.
    EXPECT_FALSE(CommandSender::send(*handler_, row, [&called](const Json::Value&) { called.push_back("new"); },
                                     std::nan("")));
    // Gives the loop the chance to run a store that was queued there before the slot is examined.
    Flush();
    OnLoop([&] { handler_->statCompletionHandler.callOnce(Json::Value()); });
    // Exactly one entry: the slot holds one completion, and a new one replaces the old without
    // calling it.
    EXPECT_EQ(called, std::vector<std::string>{c.newStored ? "new" : "old"});
    // Read after the flush, so a write that was merely queued would be counted too.
    EXPECT_EQ(writes_.Size(), writes);
  }
}

}  // namespace
}  // namespace brevanto::client
