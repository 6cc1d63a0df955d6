// The UDP proxy's flow table over loopback: a flow's key goes with its last socket, however
// the socket ends, so that the table does not grow with every flow ever seen.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_manager.h"
#include "proxyproto/udp_proxy.h"
#include "rtc_base/thread.h"
#include "support/ip_packet_builder.h"
#include "tests/proxyproto/network_selection_test_support.h"

namespace proxyproto {
namespace {

using brevanto_test::Bytes;

class UdpFlowTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::ResetForTesting();
    UdpProxy::proxyCleanup();
    receiver_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(receiver_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override {
    UdpProxy::proxyCleanup();
    net::ResetForTesting();
    if (receiver_ >= 0) close(receiver_);
  }

  // The loopback adapter as the only and default one.
  void UseLoopback() {
    brevanto::NetworkData loopback = proxyproto_test::Adapter("L", "127.0.0.1", 8);
    loopback.description = "lo";
    std::vector<std::string> gone;
    net::SetNetworkList({loopback}, gone);
    net::SetDefaultNetwork("L");
  }

  // A tunnel datagram from the client's `source_port` to the receiver.
  int Send(uint16_t source_port) {
    brevanto_test::IPv4Options options;
    options.dst = "127.0.0.1";
    Bytes ip = brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(source_port, port_, Bytes{1, 2, 3}),
                                   options);
    return UdpProxy::checkIncomingFlowIp(ip.data(), ip.size(), ip.data(), nullptr);
  }

  // Whether a datagram reached the receiver within five seconds.
  bool Received() {
    pollfd p{receiver_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    char buffer[64];
    return recv(receiver_, buffer, sizeof(buffer), 0) == 3;
  }

  rtc::AutoThread thread_;
  int receiver_ = -1;
  uint16_t port_ = 0;
};

TEST_F(UdpFlowTableTest, EndedFlowsLeaveNoKeys) {
  struct Case {
    const char* how;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"idle at two sweeps",
       [] {
         UdpProxy::cleanupIdleSockets();
         UdpProxy::cleanupIdleSockets();
       }},
      {"adapter closed", [] { UdpProxy::closeConnectionsForInterface("L"); }},
      {"each socket closed by its own close event",
       [this] {
         for (const auto& entry : UdpProxy::flows()) {
           for (const auto& socket : entry.second) socket->OnCloseEvent(nullptr, ECONNREFUSED);
         }
         thread_.ProcessMessages(0);
       }},
  };
  UseLoopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    for (uint16_t source : {40001, 40002}) {
      ASSERT_EQ(Send(source), ProxyManager::DELIVER_TAKEN);
      ASSERT_TRUE(Received());
    }
    ASSERT_EQ(UdpProxy::flows().size(), 2u);
    c.end();
    EXPECT_TRUE(UdpProxy::flows().empty()) << UdpProxy::flows().size() << " keys left";
  }
}

TEST_F(UdpFlowTableTest, AFlowWithoutSocketLeavesNoKey) {
  // No adapter: the socket cannot be opened.
  EXPECT_EQ(Send(40003), ProxyManager::DELIVER_REFUSED);
  EXPECT_TRUE(UdpProxy::flows().empty());
}

}  // namespace
}  // namespace proxyproto
