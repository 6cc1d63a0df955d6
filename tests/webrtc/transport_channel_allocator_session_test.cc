// The channel's ports through the tunnel's port allocator: a usable network gets a port pinned
// to its adapter, with its TCP sibling, and the port reaches the channel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_port_allocator.h"
#include "webrtc/brevanto_transport_channel_port_session.h"
#include "webrtc/transport_channel_fixture.h"

namespace brevanto {
namespace {

// The allocator pins every socket to its adapter; some systems refuse that without privilege.
bool CanPinToLoopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  const bool pinned = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", std::strlen("lo")) == 0;
  ::close(fd);
  return pinned;
}

class ChannelAllocatorSessionTest : public brevanto_test::TransportChannelTest {
 protected:
  ChannelAllocatorSessionTest() {
    bool changed = false;
    std::vector<std::string> removed;
    manager_.MergeNetworkList({brevanto_test::MakeNetwork("lo", "127.0.0.1")}, &changed, &removed);
    channel_.SetPortSessionFactory([this](rtc::Thread*, rtc::PacketSocketFactory* factory, BrevantoNetworkManager*,
                                          const std::string& ufrag, const std::string& password) {
      auto session = std::make_unique<AllocatorChannelPortSession>(&manager_, factory, nullptr, ufrag, password);
      allocator_session_ = session->session();
      return session;
    });
  }
  // The channel's session points at the manager, so it goes first.
  ~ChannelAllocatorSessionTest() override {
    channel_.Reset();
    brevanto_test::Drain(thread_);
  }

  BrevantoNetworkManager manager_;
  BrevantoPortAllocatorSession* allocator_session_ = nullptr;
};

TEST_F(ChannelAllocatorSessionTest, AnAllocatedPortReachesTheChannel) {
  if (!CanPinToLoopback()) GTEST_SKIP() << "sockets cannot be bound to the loopback device here";
  channel_.Connect();
  brevanto_test::Drain(thread_);
  ASSERT_NE(allocator_session_, nullptr);
  ASSERT_EQ(allocator_session_->ports().size(), 1u);
  ASSERT_EQ(channel_.ports().size(), 1u);
  const std::shared_ptr<BrevantoPort>& port = channel_.ports()[0];
  EXPECT_EQ(port, allocator_session_->ports()[0].port) << "the channel holds the allocator's own port";
  EXPECT_EQ(port->network()->guid(), "lo");
  EXPECT_EQ(port->username_fragment(), "user");
  EXPECT_NE(port->tcp_port(), nullptr) << "the allocator's port has its TCP sibling";
  EXPECT_NE(channel_.GetPortState(port->PortId()), nullptr);
}

}  // namespace
}  // namespace brevanto
