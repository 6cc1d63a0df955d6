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

  // 12 s of datagrams (1250 each way), 5 s of them before link one goes dark; the last one,
  // sent long after the blackhole, must arrive too.
  TrafficRun run;
  run.udp_seconds = 12;
  run.stream_bytes = 3000000;
  run.seed = 11;
  run.first_port = 40600;
  run.listen_seconds = 90;
  run.min_received = 900;
  run.max_reordered = 24;  // three times the datagrams of the default run
  run.during = [&] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::string dark = LinkCommand(network_.links[0], "set both blackhole=1");
    EXPECT_EQ(dark.rfind("ok ", 0), 0u) << dark;
  };
  CheckTrafficBothWays(run);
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
