// A client address that reaches the peer's UDP listener after another one is already connected
// (a link that comes up late) gets a connection of its own.

#include <gtest/gtest.h>

#include <string>

#include "peer/tunnel_test_support.h"
#include "rtc_base/helpers.h"

namespace brevanto_test {
namespace {

using TunnelLateLinkNetns = TunnelNetnsTest;

TEST_F(TunnelLateLinkNetns, ALinkThatComesUpLaterJoinsTheSession) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string token = rtc::CreateRandomUuid();
  ASSERT_NO_FATAL_FAILURE(StartPeer(token, {}));
  const std::string dark = LinkCommand(network_.links[1], "set both blackhole=1");
  ASSERT_EQ(dark.rfind("ok ", 0), 0u) << dark;
  ASSERT_NO_FATAL_FAILURE(StartClient(token, {"--server", kPeerListen}));
  ASSERT_EQ(WaitForUsable(1, 30000), 1) << TunnelAdminText(admin_, "list");

  const std::string lit = LinkCommand(network_.links[1], "set both blackhole=0");
  ASSERT_EQ(lit.rfind("ok ", 0), 0u) << lit;
  EXPECT_EQ(WaitForUsable(2, 30000), 2) << TunnelAdminText(admin_, "list");
  StopAndCheckLogs({token});
}

}  // namespace
}  // namespace brevanto_test
