// The tunnel end to end over two emulated links: the test peer in the server namespace, the
// test client (the engine's channel) in the client namespace, user traffic through their TUN
// devices, and link 1 blackholed while it flows.

#include <json/json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "peer/tunnel_test_support.h"
#include "rtc_base/helpers.h"

namespace brevanto_test {
namespace {

using TunnelNetns = TunnelNetnsTest;

TEST_F(TunnelNetns, TrafficBothWaysKeepsFlowingWhenLinkOneGoesDark) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string token = rtc::CreateRandomUuid();
  StartTunnel(token, token, {"--server", kPeerListen});
  ASSERT_EQ(WaitForUsable(2, 30000), 2) << "peer connections over both links";

  const std::string probe = BuildProgramPath("brevanto_test_probe");
  const std::string server_ip = "10.202.0.1";
  const std::string client_ip = "10.202.0.2";
  const pid_t up_receiver = harness_.StartProcess(
      network_.server, {probe, "udp-recv", "--listen", server_ip + ":40600", "--seconds", "40"}, dir_ + "/up.json");
  const pid_t down_receiver = harness_.StartProcess(
      network_.client, {probe, "udp-recv", "--listen", client_ip + ":40601", "--seconds", "40"}, dir_ + "/down.json");
  const pid_t stream_receiver = harness_.StartProcess(
      network_.server,
      {probe, "tcp-recv", "--listen", server_ip + ":40602", "--bytes", "3000000", "--seed", "11", "--seconds", "40"},
      dir_ + "/stream.json");
  ASSERT_TRUE(TunnelWaitForLine(dir_ + "/up.json", "listening", 5000) &&
              TunnelWaitForLine(dir_ + "/down.json", "listening", 5000) &&
              TunnelWaitForLine(dir_ + "/stream.json", "listening", 5000));

  const std::vector<pid_t> senders = {
      harness_.StartProcess(network_.client,
                            {probe, "udp-send", "--to", server_ip + ":40600", "--kbit", "1000", "--seconds", "12"},
                            dir_ + "/up-send.log"),
      harness_.StartProcess(network_.server,
                            {probe, "udp-send", "--to", client_ip + ":40601", "--kbit", "1000", "--seconds", "12"},
                            dir_ + "/down-send.log"),
      harness_.StartProcess(network_.client,
                            {probe, "tcp-send", "--to", server_ip + ":40602", "--bytes", "3000000", "--seed", "11",
                             "--seconds", "40"},
                            dir_ + "/stream-send.log")};
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::string dark = LinkCommand(network_.links[0], "set both blackhole=1");
  ASSERT_EQ(dark.rfind("ok ", 0), 0u) << dark;

  for (pid_t sender : senders) EXPECT_EQ(harness_.WaitProcess(sender, 45000), 0);
  for (pid_t receiver : {up_receiver, down_receiver, stream_receiver})
    EXPECT_EQ(harness_.WaitProcess(receiver, 45000), 0);

  for (const char* name : {"up.json", "down.json"}) {
    const Json::Value report = TunnelLastJson(dir_ + "/" + name);
    SCOPED_TRACE(std::string(name) + ": " + report.toStyledString());
    EXPECT_TRUE(report["end_seen"].asBool()) << "the last datagram, sent long after the blackhole, arrived";
    EXPECT_EQ(report["duplicates"].asUInt64(), 0u);
    EXPECT_EQ(report["reordered"].asUInt64(), 0u);
    // 1 Mbit/s of 1200-byte datagrams for 12 s is 1250; 5 s of it went before the blackhole.
    EXPECT_GT(report["received"].asUInt64(), 900u);
  }
  const Json::Value stream = TunnelLastJson(dir_ + "/stream.json");
  EXPECT_TRUE(stream["intact"].asBool()) << stream.toStyledString();
  EXPECT_EQ(stream["received"].asUInt64(), 3000000u);
  EXPECT_FALSE(TunnelFileText(dir_ + "/peer_trace.json").empty());
  StopAndCheckLogs({token});
}

TEST_F(TunnelNetns, AWrongTokenGetsNoConnectionAndNoLogShowsEitherToken) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string peer_token = rtc::CreateRandomUuid();
  const std::string client_token = rtc::CreateRandomUuid();
  StartTunnel(peer_token, client_token, {"--server", kPeerListen});
  // The client's checks reach the listener over both links for a while; none is answered.
  EXPECT_EQ(WaitForUsable(1, 8000), 0);
  const Json::Value list = TunnelAdmin(admin_, "list");
  ASSERT_TRUE(list["connections"].isArray()) << "the peer answers on its admin socket";
  EXPECT_EQ(list["connections"].size(), 0u);
  StopAndCheckLogs({peer_token, client_token, peer_token.substr(0, 8), client_token.substr(0, 8)});
}

}  // namespace
}  // namespace brevanto_test
