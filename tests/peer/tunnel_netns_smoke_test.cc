// The tunnel end to end over two emulated links: the test peer in the server namespace, the
// test client (the engine's channel) in the client namespace, user traffic through their TUN
// devices, and link 1 blackholed while it flows.

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "peer/tunnel_test_support.h"
#include "rtc_base/helpers.h"

namespace brevanto_test {
namespace {

using TunnelNetns = TunnelNetnsTest;

// The MTU of the client's TUN device (0 when it cannot be read).
int ClientTunMtu(const std::string& ns) {
  int mtu = 0;
  RunInNamespace(ns, [&] {
    ifreq request{};
    std::strncpy(request.ifr_name, BondedNetwork::kClientTun, sizeof(request.ifr_name) - 1);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ioctl(fd, SIOCGIFMTU, &request) == 0) mtu = request.ifr_mtu;
    if (fd >= 0) close(fd);
  });
  return mtu;
}

// The MTU of the client's last "Client: tunnel MTU N applied" log line (0 before there is one).
int LoggedTunnelMtu(const std::string& log) {
  const std::string marker = "Client: tunnel MTU ";
  const size_t at = log.rfind(marker);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + marker.size());
}

TEST_F(TunnelNetns, TrafficBothWaysKeepsFlowingWhenLinkOneGoesDark) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string token = rtc::CreateRandomUuid();
  StartTunnel(token, token, {"--server", kPeerListen});
  ASSERT_EQ(WaitForUsable(2, 30000), 2) << "peer connections over both links";

  // The client's device follows the tunnel MTU its channel announces once the links are
  // measured: their 1500 bytes less the outer IPv4 and UDP headers, the tunnel header and
  // DTLS's share. A device MTU above the tunnel's would have every full-size packet split in
  // two; one below it would leave a 1400-byte packet in two pieces.
  constexpr int kMeasuredTunnelMtu = 1500 - 20 - 8 - 20 - 37;
  int logged = 0;
  for (int waited = 0; waited < 10000 && logged != kMeasuredTunnelMtu; waited += 100) {
    logged = LoggedTunnelMtu(TunnelFileText(dir_ + "/client_0"));
    if (logged != kMeasuredTunnelMtu) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(logged, kMeasuredTunnelMtu);
  EXPECT_EQ(ClientTunMtu(network_.client), logged);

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
