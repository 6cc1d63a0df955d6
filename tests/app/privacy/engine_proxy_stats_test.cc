// The engine's use of the local proxy's statistics: the published connection statistics and
// the tunnel report of the statistics upload.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/engine/service_engine.h"
#include "net/networkdata.h"
#include "proxyproto/proxy_controller.h"
#include "proxyproto/proxy_stats.h"
#include "support/json_text.h"
#include "tests/app/privacy/engine_privacy_test_support.h"
#include "webrtc/network_stats.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;
using ProxyStatsEngineTest = brevanto_test::PrivacyEngineFixture;

// The engine's one interface, as the proxy's adapter list names it.
NetworkData Eth0() {
  NetworkData network;
  network.guid = "eth0";
  network.description = "eth0";
  rtc::IPFromString("10.0.0.5", &network.ip);
  network.prefixLength = 24;
  return network;
}

std::vector<std::string> KeysOf(const Json::Value& connections) {
  std::vector<std::string> keys;
  for (const Json::Value& connection : connections) keys.push_back(connection.get("key", "").asString());
  return keys;
}

TEST_F(ProxyStatsEngineTest, FullProxyReportsCarryTheProxyEntriesAndTotals) {
  proxy().setNetworkList(NetworkDataList{Eth0()});
  ASSERT_NE(proxy().stats().FindEntry("eth0"), nullptr) << "the engine's adapter manager knows eth0";
  proxy().ReportOutgoingBytes("eth0", 1000);
  proxy().ReportIncomingBytes("eth0", 3000);
  proxy().ReportIncomingBytes("eth0", 5);

  // Each statistics pass of the proxy publishes the connections in full proxy mode.
  proxy().forced_mode = proxyproto::PROXY_ALL;
  peer().statsSubscribed() = true;
  Events();
  proxy().SignalNewStatsAvailable();
  const std::vector<Json::Value> reports = Named(Events(), "report_connection_stats");
  peer().statsSubscribed() = false;
  ASSERT_EQ(reports.size(), 1u);
  const Json::Value& connections = reports[0]["connections"];
  EXPECT_EQ(KeysOf(connections), (std::vector<std::string>{"eth0%proxy", "brevanto%proxy"}));
  EXPECT_EQ(connections[0]["sndBytes"].asUInt64(), 1000u);
  EXPECT_EQ(connections[0]["rcvBytes"].asUInt64(), 3005u);
  EXPECT_EQ(connections[1]["guid"], "brevanto");

  // The tunnel report of the next statistics period takes the proxy's totals, which start
  // again from zero.
  factory_.channel->ScriptTunnelReport(ParseJson(R"({"tunnel":true})"));
  NetworkStats* stats = engine().GetTransportChannel()->GetNetworkManager()->GetNetworkStatsManager();
  stats->SignalStatResults(true);
  stats->SignalStatResults(true);
  // What the service client uploads.
  ServiceEngine& uploader = engine();
  const Json::Value queued = uploader.getUlpUnreportedStats().tunnel;
  ASSERT_GE(queued.size(), 2u);
  const Json::Value& first = queued[queued.size() - 2];
  EXPECT_EQ(first["tunnel"], true);
  EXPECT_EQ(first["proxyBytesSent"].asUInt64(), 1000u);
  EXPECT_EQ(first["proxyBytesRecv"].asUInt64(), 3005u);
  EXPECT_EQ(first["proxyPacketsSent"].asUInt64(), 1u);
  EXPECT_EQ(first["proxyPacketsRecv"].asUInt64(), 2u);
  EXPECT_EQ(queued[queued.size() - 1]["proxyBytesRecv"].asUInt64(), 0u);

  // Without a tunnel report nothing is queued and the totals stay for the next one.
  factory_.channel->ScriptTunnelReport(Json::Value());
  proxy().ReportOutgoingBytes("eth0", 7);
  stats->SignalStatResults(true);
  EXPECT_EQ(uploader.getUlpUnreportedStats().tunnel.size(), queued.size());
  Json::Value totals(Json::objectValue);
  proxy().GetTotalTunnelStats(totals);
  EXPECT_EQ(totals["proxyBytesSent"].asUInt64(), 7u);
}

}  // namespace
}  // namespace brevanto
