// A speed test on a named adapter over the link model on the fake clock: the speed-test flow
// is held back while its connection cannot send and must be named ready again as soon as
// that connection can, by an acknowledgement freeing its window or by its pacer earning
// credit, without waiting for the channel's once-a-second state update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/packet.h"
#include "net/base/flow_manager.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "support/channel_loopback_pair.h"
#include "support/ip_packet_builder.h"
#include "support/link_model.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::ChannelLoopbackPair;
using brevanto_test::LinkModelSocketServer;
using brevanto_test::LinkSpec;

// Stands in for the packet handler: remembers when the channel named the held flows ready.
class HeldFlowNotices : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit HeldFlowNotices(BrevantoTransportChannel& channel) {
    channel.SignalFlowsReadyToSend.connect(this, &HeldFlowNotices::OnReady);
  }
  void OnReady(const std::set<uint64_t>& ready) { flows.insert(ready.begin(), ready.end()); }
  std::set<uint64_t> flows;
};

class ChannelSpeedtestTest : public ::testing::Test {
 protected:
  ChannelSpeedtestTest() : thread_(&links_) {}
  ~ChannelSpeedtestTest() override { pair_.reset(); }

  // Client links lo-0 (127.0.0.1) and lo-1 (127.0.0.2), each with one connection to a server
  // port of its own (the crossed pairs are blackholed); both sides usable.
  ChannelLoopbackPair* Connect(const LinkSpec& first, const LinkSpec& second) {
    pair_.reset();
    const std::vector<LinkSpec> specs = {first, second};
    const int n = static_cast<int>(specs.size());
    const int base = links_.next_port();
    std::vector<ChannelLoopbackPair::Link> client_links, server_links;
    for (int i = 0; i < n; ++i) {
      const std::string ip = "127.0.0." + std::to_string(i + 1);
      client_links.push_back({"lo-" + std::to_string(i), ip});
      server_links.push_back({"srv-" + std::to_string(i), "127.0.0.1"});
      links_.SetLink(rtc::SocketAddress(ip, 0), rtc::SocketAddress("127.0.0.1", 0), specs[i]);
      links_.SetLink(rtc::SocketAddress("127.0.0.1", 0), rtc::SocketAddress(ip, 0), specs[i]);
    }
    LinkSpec hole;
    hole.blackhole = true;
    for (int i = 0; i < n; ++i) {
      const rtc::SocketAddress client("127.0.0." + std::to_string(i + 1), static_cast<uint16_t>(base + n + i));
      for (int j = 0; j < n; ++j) {
        if (j == i) continue;
        const rtc::SocketAddress server("127.0.0.1", static_cast<uint16_t>(base + j));
        links_.SetLink(client, server, hole);
        links_.SetLink(server, client, hole);
      }
    }
    pair_ = std::make_unique<ChannelLoopbackPair>(thread_, clock_, client_links, server_links);
    ChannelLoopbackPair& pair = *pair_;
    if (!pair.ConnectBoth()) return nullptr;
    if (!pair.Pump([&] {
          return pair.client.usable_connections().size() == specs.size() &&
                 pair.server.usable_connections().size() == specs.size();
        })) {
      return nullptr;
    }
    for (const auto& c : pair.client.connections()) c->SendFeedbackPacket(false);
    for (const auto& c : pair.server.connections()) c->SendFeedbackPacket(false);
    Run(2000);
    pair.client.UpdateWriteConnections(true, 1500, 0);
    pair.server.UpdateWriteConnections(true, 1500, 0);
    return &pair;
  }

  void Run(int ms) {
    for (int i = 0; i < ms; ++i) {
      clock_.AdvanceTimeMillis(1);
      thread_.ProcessMessages(0);
    }
  }

  // A speed-test upload packet of one flow, `length` bytes long with the tunnel header.
  rtc::scoped_refptr<Packet> SpeedtestPacket(size_t length) {
    const size_t inner = length - Packet::HEADER_LENGTH;
    const Bytes ip = brevanto_test::IPv4(brevanto_test::kUdp,
                                         brevanto_test::Udp(5000, Packet::SPEEDTEST_PORT, Bytes(inner - 28, 3)));
    auto packet = brevanto_test::PacketWith(ip, 0);
    flows_.AssignFlow(packet.get(), nullptr);
    rtc::IPAddress server;
    rtc::IPFromString("203.0.113.5", &server);
    packet->CheckSpeedtestPacket(server);
    return packet;
  }

  rtc::ScopedFakeClock clock_;
  LinkModelSocketServer links_{7};
  brevanto_test::LinkModelThread thread_;
  FlowManager flows_;
  std::unique_ptr<ChannelLoopbackPair> pair_;
};

// The source sends its speed-test flow until the channel holds it back and then waits only
// for the channel's ready notice, as the packet handler does; nothing else refreshes the
// channel. Every hold ends within a few round trips of the narrow link, whether the window
// was full (an acknowledgement frees it) or only the pacer was out of credit.
TEST_F(ChannelSpeedtestTest, AHeldSpeedtestFlowIsReleasedAsSoonAsItsConnectionCanSend) {
  struct Case {
    const char* name;
    double rate_bps;
    int delay_ms;
  };
  const std::vector<Case> cases = {
      {"20 Mbit/s, 20 ms", 20e6, 20},
      {"2 Mbit/s, 5 ms", 2e6, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSpec narrow;
    narrow.rate_bps = c.rate_bps;
    narrow.delay_ms = c.delay_ms;
    ChannelLoopbackPair* pair = Connect(LinkSpec(), narrow);
    ASSERT_NE(pair, nullptr);
    pair->client.UpdateConnectionChooserType(CHOOSER_SPEED);
    pair->client.UpdateWriteConnections(true, 1500, 0);
    ASSERT_TRUE(pair->client.SetSpeedTestingInterface("lo-1"));
    HeldFlowNotices ready(pair->client);

    // Well under the state update's second; the round trip is 2 x delay plus queueing.
    const int64_t bound_ms = 4 * c.delay_ms + 100;
    int holds = 0;
    int64_t longest_hold_ms = 0;
    uint64_t sent = 0;
    bool held = false;
    int64_t held_since = 0;
    uint64_t flow = 0;
    for (int ms = 0; ms < 3000; ++ms) {
      if (held && ready.flows.count(flow) != 0) {
        held = false;
        longest_hold_ms = std::max(longest_hold_ms, rtc::TimeMillis() - held_since);
      }
      if (held && rtc::TimeMillis() - held_since > bound_ms) break;
      for (int i = 0; i < 1000 && !held; ++i) {
        auto packet = SpeedtestPacket(1200);
        ASSERT_TRUE(packet->IsSpeedtestPacket());
        flow = packet->GetPacketFlowIdUInt(false);
        const int rc = pair->client.SendPacket(packet.get());
        if (rc == 0) {
          ++sent;
          continue;
        }
        ASSERT_EQ(rc, BrevantoTransportChannel::kSendHeldBack);
        held = true;
        held_since = rtc::TimeMillis();
        ready.flows.clear();
        ++holds;
      }
      Run(1);
    }
    if (held) longest_hold_ms = std::max(longest_hold_ms, rtc::TimeMillis() - held_since);
    EXPECT_GT(holds, 10);
    EXPECT_LE(longest_hold_ms, bound_ms);
    EXPECT_GT(sent, 0u);
    RTC_LOG(LS_INFO) << c.name << ": " << sent << " packets sent, " << holds << " holds, longest "
                     << longest_hold_ms << " ms";
  }
}

}  // namespace
}  // namespace brevanto
