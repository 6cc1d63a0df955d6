// The peer takes one session after the other: a client that ends its session (its disconnect
// message) leaves the peer ready for the next client with the same token, whose traffic then
// crosses both ways.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "peer/tunnel_test_support.h"
#include "rtc_base/helpers.h"
#include "support/wait_until.h"

namespace brevanto_test {
namespace {

using TunnelSessionsNetns = TunnelNetnsTest;

TEST_F(TunnelSessionsNetns, TheNextClientGetsAFreshSessionAfterTheFirstEndedItsOwn) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string token = rtc::CreateRandomUuid();
  StartTunnel(token, token, {"--server", kPeerListen});
  ASSERT_EQ(WaitForUsable(2, 30000, "udp"), 2) << TunnelAdminText(admin_, "list");

  // The client's stop sends its disconnect message; the peer's next session waits.
  ASSERT_TRUE(harness_.StopProcess(client_));
  ASSERT_TRUE(WaitForFileText(dir_ + "/peer_0", "Peer: session 2 waits for its client", std::chrono::seconds(10)))
      << TunnelFileText(dir_ + "/peer_0").substr(0, 4000);
  EXPECT_EQ(TunnelUsableConnections(TunnelAdmin(admin_, "list")), 0) << "nothing of the first session is left";

  unlink((dir_ + "/client.token").c_str());
  ASSERT_NO_FATAL_FAILURE(StartClient(token, {"--server", kPeerListen}));
  ASSERT_EQ(WaitForUsable(2, 30000, "udp"), 2) << TunnelAdminText(admin_, "list");
  CheckTrafficBothWays();
  StopAndCheckLogs({token});
}

}  // namespace
}  // namespace brevanto_test
