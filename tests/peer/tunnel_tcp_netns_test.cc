// The tunnel over the peer's TCP listener: the client's channel in TCP transport mode makes one
// framed TCP socket per link, and user traffic crosses in both directions.

#include <json/json.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peer/tunnel_test_support.h"
#include "rtc_base/helpers.h"

namespace brevanto_test {
namespace {

using TunnelTcpNetns = TunnelNetnsTest;

TEST_F(TunnelTcpNetns, ClientConnectsOverTcpOnEveryLinkAndTrafficCrossesBothWays) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string token = rtc::CreateRandomUuid();
  StartTunnel(token, token,
              {"--tcp-server", kPeerTcpListen, "--transport-mode", "tcp", "--trace", "{dir}/client_trace.json"});
  ASSERT_EQ(WaitForUsable(2, 30000, "tcp"), 2) << TunnelAdminText(admin_, "list");
  EXPECT_EQ(TunnelUsableConnections(TunnelAdmin(admin_, "list"), "udp"), 0);

  CheckTrafficBothWays();
  StopAndCheckLogs({token});

  // Flow ids: the client's own flows (the probe up, the stream) are numbered from 1; the
  // peer's (the probe down) from 32768; the stream's acknowledgements from the peer carry the
  // stream's id, which the client gave it.
  std::set<unsigned> client_started, peer_sent;
  unsigned stream_flow = 0, peer_probe_flow = 0;
  std::istringstream client_lines(TunnelFileText(dir_ + "/client_trace.json"));
  for (std::string line; std::getline(client_lines, line);) {
    const Json::Value entry = TunnelParseJson(line);
    if (entry["dir"].asString() != "to_channel" || entry["flow"].asUInt() == 0) continue;
    client_started.insert(entry["flow"].asUInt());
    if (entry["len"].asUInt() > 1250) stream_flow = entry["flow"].asUInt();  // full segments
  }
  std::istringstream peer_lines(TunnelFileText(dir_ + "/peer_trace.json"));
  for (std::string line; std::getline(peer_lines, line);) {
    const Json::Value entry = TunnelParseJson(line);
    if (entry["dir"].asString() != "to_channel") continue;
    peer_sent.insert(entry["flow"].asUInt());
    if (entry["len"].asUInt() == 1228) peer_probe_flow = entry["flow"].asUInt();
  }
  ASSERT_FALSE(client_started.empty());
  EXPECT_LT(*client_started.rbegin(), 0x8000u);
  EXPECT_NE(stream_flow, 0u);
  EXPECT_EQ(peer_sent.count(stream_flow), 1u) << "the peer acknowledges the stream on its flow id";
  EXPECT_GE(peer_probe_flow, 0x8000u) << "the peer's own flow";
}

}  // namespace
}  // namespace brevanto_test
