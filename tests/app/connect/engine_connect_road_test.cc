// From a connect command to CONNECTED against the recording components: the order of the
// calls, the allocation result's tunnel addresses and candidates, the forwarded ports, the
// allocation errors, late results and the proxy-only connect.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/packetpath/port_forward_helper.h"
#include "app/service/server_request.h"
#include "base/message_ids.h"
#include "rtc_base/ip_address.h"
#include "settings/brevantosettings.h"
#include "support/log_capture.h"
#include "tests/app/connect/connect_road_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::ParseJson;
using ConnectRoadTest = brevanto_test::ConnectRoadFixture;

const char kBerlin[] = R"({"country":"de","city":"berlin","num":1,"longName":"Berlin 1","id":"de-ber-1"})";

rtc::SocketAddress RoadAddress(const std::string& ip, int port) {
  rtc::IPAddress address;
  EXPECT_TRUE(rtc::IPFromString(ip, &address)) << ip;
  return rtc::SocketAddress(address, port);
}

rtc::IPAddress RoadIp(const std::string& text) {
  rtc::IPAddress address;
  if (!text.empty()) {
    EXPECT_TRUE(rtc::IPFromString(text, &address)) << text;
  }
  return address;
}

std::vector<std::string> Candidates(const brevanto_test::RecordingTransportChannel& channel) {
  std::vector<std::string> candidates;
  for (const auto& call : channel.CallsTo("AddRemoteCandidate")) {
    candidates.push_back(call.args[1].asString() + " " + call.args[0].asString() +
                         (call.args[3].asBool() ? " nat64" : ""));
  }
  return candidates;
}

// Brings the engine to CONNECTING for `server`, as a selection result does.
void ToConnecting(brevanto_test::ConnectRoadFixture& /*test*/, Brevanto& engine, const char* server) {
  engine.UpdateCurrentState(AUTO_CONNECTING);
  PostToMain(MSG_CONNECT_REQUEST, std::make_unique<ConnectMessageData>(ParseJson(server)));
}

TEST_F(ConnectRoadTest, OneConnectFromCommandToConnected) {
  peer().shouldAutoConnect() = false;
  engine().UpdateCurrentState(LOGGED_IN);
  peer().connectReportsEnabled() = true;
  Run(10);
  Events();
  brevanto_test::LogCapture log(rtc::LS_INFO);

  PostToMainFromApi(MSG_SERVER_AUTO_CONNECT, std::make_unique<StringMessageData>("de|berlin"));
  Run(10);
  EXPECT_EQ(engine().GetUserState(), AUTO_CONNECTING);
  const auto runs = selector().Calls();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].name, "run");
  EXPECT_EQ(runs[0].selection, "de|berlin");
  EXPECT_FALSE(runs[0].exact);
  EXPECT_TRUE(Pending(MSG_AUTO_CONNECT_TIMEOUT));
  EXPECT_EQ(Stored(keys::SERVER_SETTINGS)["connect_to_best_method"].asString(), "country");
  EXPECT_EQ(Stored(keys::SERVER_SETTINGS)["connect_country"].asString(), "de|berlin");

  // A repeat within the debounce waits for the rest of it.
  Run(1000);
  PostToMainFromApi(MSG_SERVER_AUTO_CONNECT, std::make_unique<StringMessageData>("de|berlin"));
  Run(1);
  EXPECT_TRUE(log.Contains("ms ago, waiting ")) << log.Text();
  EXPECT_TRUE(Pending(MSG_SERVER_AUTO_CONNECT));
  main_.Clear(&engine(), MSG_SERVER_AUTO_CONNECT);

  // The selection's best server.
  auto list = std::make_unique<ServerList>();
  list->push_back(ParseJson(kBerlin));
  list->push_back(ParseJson(R"({"country":"de","city":"berlin","num":2,"longName":"Berlin 2"})"));
  PostToMain(MSG_AUTO_CONNECT_SUCCESS, std::make_unique<ServerTestData>(std::move(list)));
  Run(1);
  EXPECT_EQ(engine().GetUserState(), CONNECTING);
  EXPECT_FALSE(Pending(MSG_AUTO_CONNECT_TIMEOUT));
  EXPECT_TRUE(Pending(MSG_SESSION_START_TIMEOUT));
  ASSERT_EQ(service().CallsTo("AllocateServer").size(), 1u);
  EXPECT_EQ(service().CallsTo("AllocateServer")[0].args[0]["longName"].asString(), "Berlin 1");
  EXPECT_EQ(channel().CallNames(), (std::vector<std::string>{"SetCurrentServer"}));
  EXPECT_EQ(peer().rankedServers()->size(), 2u) << "the server being tried stays first in the list";

  // The allocation.
  service().brevanto::ServerRequest::SetLastServer(ParseJson(kBerlin));
  ServerConnectData data;
  data.udp_candidates = {RoadAddress("198.51.100.7", 443)};
  data.udp_candidates_v6 = {RoadAddress("2001:db8::7", 443)};
  data.tcp_candidates = {RoadAddress("198.51.100.7", 80)};
  data.tunnel_ipv4 = RoadIp("10.20.0.9");
  data.tunnel_ipv4_gateway = RoadIp("10.20.0.1");
  data.tunnel_ipv4_mask = RoadIp("255.255.0.0");
  data.token = "session-token";
  Run(5000);
  Events();
  service().SignalServerAllocated(&data);
  EXPECT_EQ(peer().TunnelAddresses(), (std::vector<std::string>{"10.20.0.9", "10.20.0.1", "255.255.0.0",
                                                                "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002"}));
  const std::vector<Json::Value> servers = Named(Events(), "report_connected_server");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["longName"].asString(), "Berlin 1");
  EXPECT_TRUE(servers[0].isMember("dnsIP"));
  EXPECT_TRUE(Pending(MSG_SERVER_CONNECT));
  Run(1);
  EXPECT_TRUE(log.Contains("Got a server connect message: 198.51.100.7:443"));
  EXPECT_EQ(channel().CallNames(),
            (std::vector<std::string>{"SetCurrentServer", "AddRemoteCandidate", "AddRemoteCandidate",
                                      "AddRemoteCandidate", "SetDnsServers", "Connect"}));
  EXPECT_EQ(channel().CallsTo("AddRemoteCandidate")[0].args[2].asString(), "session-token");
  // The session-start time-out was armed again by the hand-over: 20 s from now.
  Run(19990);
  EXPECT_TRUE(Pending(MSG_SESSION_START_TIMEOUT));

  // The transport reports its first connection.
  engine().updateStateToConnected();
  Run(1);
  EXPECT_EQ(engine().GetUserState(), CONNECTED);
  EXPECT_FALSE(Pending(MSG_SESSION_START_TIMEOUT));
  EXPECT_TRUE(Pending(MSG_CHECK_CAPTIVE_NETWORKS));
  EXPECT_EQ(Stored(keys::SERVER_SETTINGS)["last_server"]["longName"].asString(), "Berlin 1");
  EXPECT_EQ(service().CallsTo("ClearConnectionHandles").size(), 1u);
  EXPECT_EQ(service().CallsTo("RequestDirectoryList").size(), 1u);

  std::vector<int> states;
  for (const Json::Value& report : Named(Events(), "report_current_state")) states.push_back(report["state"].asInt());
  EXPECT_EQ(states, (std::vector<int>{CONNECTED}));
  EXPECT_TRUE(service().CallsTo("SendUlpClientConnectsRequest").empty())
      << "a successful attempt is reported when its first connection is up";
}

TEST_F(ConnectRoadTest, ResultsAfterSignOutChangeNothing) {
  peer().shouldAutoConnect() = false;
  engine().UpdateCurrentState(LOGGED_IN);
  ToConnecting(*this, engine(), kBerlin);
  Run(1);
  ASSERT_EQ(engine().GetUserState(), CONNECTING);
  engine().UpdateCurrentState(LOGGED_OUT);
  channel().ClearCalls();
  service().ClearCalls();
  Events();
  const std::vector<std::string> addresses = peer().TunnelAddresses();

  auto list = std::make_unique<ServerList>();
  list->push_back(ParseJson(kBerlin));
  PostToMain(MSG_AUTO_CONNECT_SUCCESS, std::make_unique<ServerTestData>(std::move(list)));
  ServerConnectData data;
  data.udp_candidates = {RoadAddress("198.51.100.7", 443)};
  data.tunnel_ipv4 = RoadIp("10.99.0.2");
  service().SignalServerAllocated(&data);
  ServerAllocationError error;
  error.error = SERVER_ERROR;
  error.message = "{{SERVERREQ.ALLOC}}";
  service().SignalServerAllocationError(error);
  Run(1);

  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
  EXPECT_FALSE(Pending(MSG_CONNECT_REQUEST));
  EXPECT_FALSE(Pending(MSG_SERVER_CONNECT));
  EXPECT_TRUE(channel().Calls().empty());
  EXPECT_TRUE(service().CallsTo("AllocateServer").empty());
  EXPECT_EQ(peer().TunnelAddresses(), addresses);
  EXPECT_EQ(ForegroundEventNames(), std::vector<std::string>{});
  EXPECT_EQ(peer().lastErrorType(), SERVER_ERROR) << "an error is still remembered";
}

TEST_F(ConnectRoadTest, AllocationAddressesAndCandidateOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> ipv4;  // address, gateway, mask; "" leaves it unset
    std::string ipv6;
    bool server_ipv6;
    std::vector<std::string> tunnel;
    std::vector<std::string> candidates;
  };
  const std::vector<Case> cases = {
      {"all given, IPv6 candidates",
       {"10.20.0.9", "10.20.0.1", "255.255.0.0"},
       "fd00::9",
       true,
       {"10.20.0.9", "10.20.0.1", "255.255.0.0", "fd00::9/80"},
       {"udp 198.51.100.7:443", "udp 198.51.100.8:443", "tcp 198.51.100.7:80", "https 198.51.100.7:8443",
        "udp [2001:db8::7]:443", "tcp [2001:db8::7]:80", "https [2001:db8::7]:8443"}},
      {"no IPv4 address keeps every default, no IPv6 candidates give two NAT64 ones",
       {"", "10.20.0.1", "255.255.0.0"},
       "",
       false,
       {"10.202.0.2", "10.202.0.1", "255.255.255.0", "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002"},
       {"udp 198.51.100.7:443", "udp 198.51.100.8:443", "tcp 198.51.100.7:80", "https 198.51.100.7:8443",
        "udp [64:ff9b::c633:6407]:443 nat64", "tcp [64:ff9b::c633:6407]:80 nat64"}},
      {"gateway and mask that are not IPv4 keep their defaults",
       {"10.20.0.9", "2001:db8::1", ""},
       "10.0.0.1",
       true,
       {"10.20.0.9", "10.202.0.1", "255.255.255.0", "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002"},
       {"udp 198.51.100.7:443", "udp 198.51.100.8:443", "tcp 198.51.100.7:80", "https 198.51.100.7:8443",
        "udp [2001:db8::7]:443", "tcp [2001:db8::7]:80", "https [2001:db8::7]:8443"}},
  };
  peer().shouldAutoConnect() = false;
  for (const Case& c : cases) {
    engine().UpdateCurrentState(LOGGED_IN);
    ToConnecting(*this, engine(), kBerlin);
    Run(1);
    ASSERT_EQ(engine().GetUserState(), CONNECTING) << c.name;
    channel().ClearCalls();
    ServerConnectData data;
    data.udp_candidates = {RoadAddress("198.51.100.7", 443), RoadAddress("198.51.100.8", 443)};
    data.tcp_candidates = {RoadAddress("198.51.100.7", 80)};
    data.https_candidates = {RoadAddress("198.51.100.7", 8443)};
    if (c.server_ipv6) {
      data.udp_candidates_v6 = {RoadAddress("2001:db8::7", 443)};
      data.tcp_candidates_v6 = {RoadAddress("2001:db8::7", 80)};
      data.https_candidates_v6 = {RoadAddress("2001:db8::7", 8443)};
    }
    data.tunnel_ipv4 = RoadIp(c.ipv4[0]);
    data.tunnel_ipv4_gateway = RoadIp(c.ipv4[1]);
    data.tunnel_ipv4_mask = RoadIp(c.ipv4[2]);
    data.tunnel_ipv6 = RoadIp(c.ipv6);
    service().SignalServerAllocated(&data);
    Run(1);
    EXPECT_EQ(peer().TunnelAddresses(), c.tunnel) << c.name;
    EXPECT_EQ(Candidates(channel()), c.candidates) << c.name;
    engine().UpdateCurrentState(LOGGED_IN);
  }
}

TEST_F(ConnectRoadTest, ForwardedPortsOnPrivateServersOnly) {
  Store(keys::ACCOUNTING_DATA, R"({"bytesAvail":100})");
  Store(keys::CONNECTION_SETTINGS, R"({"forward_ports":[
      {"port":8080,"proto":"tcp"}, {"port":5000,"proto":"udp"}, {"port":22},
      {"port":"80","proto":"tcp"}, {"port":70000,"proto":"tcp"}, {"port":-1,"proto":"udp"},
      7, {"port":53,"proto":"icmp"}, {"port":8081,"proto":"tcp"}]})");
  struct Case {
    const char* server;
    std::vector<uint16_t> tcp;
    std::vector<uint16_t> udp;
    size_t invalid_logged;
  };
  const std::vector<Case> cases = {
      {R"({"longName":"Private 1","private":"yes"})", {8081, 8080}, {5000}, 5},
      {R"({"longName":"Public 1","private":"no"})", {}, {}, 0},
  };
  peer().shouldAutoConnect() = false;
  for (const Case& c : cases) {
    PortForwardHelper::ClosePorts();
    engine().UpdateCurrentState(LOGGED_IN);
    ToConnecting(*this, engine(), c.server);
    Run(1);
    service().brevanto::ServerRequest::SetLastServer(ParseJson(c.server));
    ServerConnectData data;
    brevanto_test::LogCapture log(rtc::LS_WARNING);
    service().SignalServerAllocated(&data);
    EXPECT_EQ(PortForwardHelper::openPortsTcp, c.tcp) << c.server;
    EXPECT_EQ(PortForwardHelper::openPortsUdp, c.udp) << c.server;
    EXPECT_EQ(log.Count("invalid forward port setting"), c.invalid_logged) << c.server;
    engine().UpdateCurrentState(LOGGED_IN);
  }
}

TEST_F(ConnectRoadTest, AllocationErrorsReportAndFollowTheirHints) {
  struct Case {
    const char* name;
    ReqestErrorBehaviorFlags flags;
    std::string message;
    bool error_sent;
    bool should_auto_connect_after;
    bool ranked_kept;
  };
  ReqestErrorBehaviorFlags no_retry;
  no_retry.noRetry = true;
  ReqestErrorBehaviorFlags no_fallback;
  no_fallback.noFallback = true;
  const std::vector<Case> cases = {
      {"no hints", {}, "{{SERVERREQ.ALLOC}}", true, true, true},
      {"no retry", no_retry, "{{SERVERREQ.ALLOC}}", true, false, true},
      {"no fallback", no_fallback, "{{SERVERREQ.ALLOC}}", true, true, false},
      {"empty message", {}, "", false, true, true},
  };
  for (const Case& c : cases) {
    peer().shouldAutoConnect() = false;
    engine().UpdateCurrentState(LOGGED_IN);
    peer().connectReportsEnabled() = true;
    peer().rankedServers() = std::make_unique<ServerList>(ServerList{ParseJson(kBerlin)});
    ToConnecting(*this, engine(), kBerlin);
    Run(1);
    ASSERT_EQ(engine().GetUserState(), CONNECTING) << c.name;
    Events();
    service().ClearCalls();
    ServerAllocationError error;
    error.error = SERVER_ERROR;
    error.message = c.message;
    error.http_status = 503;
    error.flags = c.flags;
    ServerDescriptor::parse(ParseJson(kBerlin), &error.server);
    service().SignalServerAllocationError(error);

    EXPECT_EQ(peer().lastErrorType(), SERVER_ERROR) << c.name;
    EXPECT_EQ(Named(Events(), "report_connect_error").size(), c.error_sent ? 1u : 0u) << c.name;
    EXPECT_EQ(peer().shouldAutoConnect(), c.should_auto_connect_after) << c.name;
    EXPECT_EQ(peer().rankedServers() != nullptr, c.ranked_kept) << c.name;
    const auto reports = service().CallsTo("SendUlpClientConnectsRequest");
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].args[0]["indirect_object"]["server"].asString(), error.server.name) << c.name;
    // The retry that follows the error starts a fresh attempt record; the report keeps the
    // allocation's answer.
    EXPECT_EQ(reports[0].args[0]["direct_object"]["vpn_server_cfg"]["allocation"]["http_status"].asInt(), 503)
        << c.name << ": " << reports[0].args[0].toStyledString();
  }
}

TEST_F(ConnectRoadTest, ConnectRequestsOutsideTheirStatesOrWithoutNetworksEndAtOnce) {
  peer().shouldAutoConnect() = false;
  peer().connectReportsEnabled() = true;
  // Wrong state.
  engine().UpdateCurrentState(CONNECTED);
  PostToMain(MSG_CONNECT_REQUEST, std::make_unique<ConnectMessageData>(ParseJson(kBerlin)));
  Run(1);
  EXPECT_EQ(engine().GetUserState(), CONNECTED);
  EXPECT_EQ(peer().vpnServerCfg().allocation.task.error, INVALID_ARGUMENT);
  EXPECT_EQ(service().CallsTo("SendUlpClientConnectsRequest").size(), 1u);
  EXPECT_TRUE(service().CallsTo("AllocateServer").empty());

  // No network.
  networks().ScriptAvailability(0, 0, 0);
  engine().UpdateCurrentState(AUTO_CONNECTING);
  Events();
  PostToMain(MSG_CONNECT_REQUEST, std::make_unique<ConnectMessageData>(ParseJson(kBerlin)));
  Run(1);
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
  const std::vector<Json::Value> errors = Named(Events(), "report_connect_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["type"].asInt(), NETWORK_ERROR);
  EXPECT_EQ(peer().vpnServerCfg().allocation.task.error, NETWORK_ERROR);
  EXPECT_EQ(service().CallsTo("SendUlpClientConnectsRequest").size(), 2u);
  EXPECT_TRUE(service().CallsTo("AllocateServer").empty());
}

TEST_F(ConnectRoadTest, TheProxyOnlyConnectUsesFixedAddressesAndNeedsNoServer) {
  Store(keys::KESTORAN_SETTINGS, R"({"allowed":true})");
  Store(keys::ACCOUNTING_DATA, R"({"bytesAvail":0})");
  peer().shouldAutoConnect() = false;
  peer().connectReportsEnabled() = true;
  engine().UpdateCurrentState(LOGGED_IN);
  Events();
  PostToMainFromApi(MSG_SERVER_AUTO_CONNECT, std::make_unique<StringMessageData>("user"));
  Run(10);
  EXPECT_EQ(engine().GetUserState(), CONNECTED);
  EXPECT_TRUE(selector().Calls().empty()) << "no server selection";
  EXPECT_TRUE(service().CallsTo("AllocateServer").empty());
  EXPECT_EQ(peer().TunnelAddresses(), (std::vector<std::string>{"10.202.0.2", "10.202.0.1", "255.255.255.0",
                                                                "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002/126"}));
  const std::vector<std::string> calls = channel().CallNames();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "UpdateConnectionUUID");
  EXPECT_EQ(calls[1], "StartTunnelStatsSession");
  EXPECT_EQ(calls.back(), "InitiateTunnelStatsLog");
  EXPECT_EQ(peer().connectMethod(), "proxy");
  EXPECT_EQ(service().CallsTo("SendUlpClientConnectsRequest").size(), 1u) << "the proxy attempt is reported";
}

}  // namespace
}  // namespace brevanto
