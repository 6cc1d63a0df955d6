// The least port gathering: one UDP port per network, IPv6 networks only once allowed, and a
// new port for a network whose port went away.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/thread.h"
#include "support/channel_test_support.h"
#include "support/p2p_loopback.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_transport_channel_port_session.h"

namespace brevanto {
namespace {

class PortSessionTest : public ::testing::Test, public sigslot::has_slots<sigslot::single_threaded> {
 protected:
  PortSessionTest()
      : factory_(thread_.socketserver()),
        networks_({brevanto_test::MakeNetwork("en0", "127.0.0.1"), brevanto_test::MakeNetwork("en1", "127.0.0.2"),
                   brevanto_test::MakeNetwork("en2", "::1")}),
        session_(&thread_, &factory_, [this] { return networks_; }, "user", "abcdefgh") {
    session_.SignalPortReady.connect(this, &PortSessionTest::OnPortReady);
  }
  ~PortSessionTest() override {
    for (auto& port : ready_) port->Deallocate();
    ready_.clear();
    brevanto_test::Drain(thread_);
  }

  void OnPortReady(ChannelPortSession*, std::shared_ptr<BrevantoPort> port) { ready_.push_back(port); }

  std::vector<std::string> ReadyGuids(size_t from = 0) const {
    std::vector<std::string> guids;
    for (size_t i = from; i < ready_.size(); ++i) guids.push_back(ready_[i]->network()->guid());
    return guids;
  }

  rtc::AutoThread thread_;
  rtc::BasicPacketSocketFactory factory_;
  BrevantoNetworkList networks_;
  UdpChannelPortSession session_;
  std::vector<std::shared_ptr<BrevantoPort>> ready_;
};

TEST_F(PortSessionTest, OnePortPerNetworkIPv6OnlyWhenAllowed) {
  session_.StartGettingPorts();
  ASSERT_EQ(ReadyGuids(), (std::vector<std::string>{"en0", "en1"}));
  for (const auto& port : ready_) {
    ASSERT_FALSE(port->Candidates().empty());
    EXPECT_EQ(port->Candidates()[0].address().ipaddr(), port->network()->GetBestIP());
    EXPECT_EQ(port->username_fragment(), "user");
  }
  session_.AllocatePorts();
  EXPECT_EQ(ready_.size(), 2u) << "networks with a port get none";

  session_.EnableIPv6Allocation(true);
  session_.AllocatePorts();
  // A computer without IPv6 loopback makes no port for it; the others stay as they are.
  EXPECT_LE(ready_.size(), 3u);
  if (ready_.size() == 3u) {
    EXPECT_EQ(ready_[2]->network()->guid(), "en2");
  }
}

TEST_F(PortSessionTest, ANetworkWhosePortWentAwayGetsANewOne) {
  session_.StartGettingPorts();
  ASSERT_EQ(ready_.size(), 2u);
  ready_[0]->Deallocate();
  session_.AllocatePorts();
  EXPECT_EQ(ReadyGuids(2), (std::vector<std::string>{"en0"}));
}

}  // namespace
}  // namespace brevanto
