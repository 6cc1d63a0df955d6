// The packet handler between a real TUN device, in a network namespace the test makes, and
// a channel whose far end echoes: UDP datagrams sent in the namespace go through the read
// queue, the handler and the channel, and come back to the sender intact and in order.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "app/packetpath/packet_handler.h"
#include "base/packet.h"
#include "foundation/packet_tunnel_flow.h"
#include "net/base/packet_deque.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/signaler.h"
#include "rtc_base/thread.h"
#include "settings/settings.h"
#include "settings/stat_keys.h"
#include "support/netns_harness.h"
#include "support/scope_exit.h"
#include "support/temp_dir.h"
#include "support/tun_flow_processor.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

constexpr char kHandlerDevice[] = "brevanto0";
constexpr uint16_t kLocalPort = 40000;
constexpr uint16_t kFarPort = 9;

using brevanto_test::ScopeExit;

// Takes every packet and hands it back on the next loop turn with its addresses and ports
// swapped, as an echo from the far end would come.
class EchoChannel : public BrevantoTransportChannel {
 public:
  explicit EchoChannel(rtc::Thread* thread) : wake_(thread->socketserver()) {
    wake_.SignalEvent.connect(this, &EchoChannel::Deliver);
  }
  // Not initialised, so it names the largest tunnel packet itself.
  size_t GetSendPacketSizeLimit() const override { return brevanto::Packet::MAX_ENCAPSULATED_PACKET; }
  bool IsActive() const override { return true; }
  bool HasConnections() const override { return true; }
  int SendPacket(Packet* packet) override {
    uint8_t* ip = packet->GetPacketPayload();
    uint8_t hold[4];
    std::memcpy(hold, ip + 12, 4);
    std::memcpy(ip + 12, ip + 16, 4);
    std::memcpy(ip + 16, hold, 4);
    std::memcpy(hold, ip + 20, 2);
    std::memcpy(ip + 20, ip + 22, 2);
    std::memcpy(ip + 22, hold, 2);
    pending_.push_back(rtc::scoped_refptr<Packet>(packet));
    wake_.Signal();
    return 0;
  }

 private:
  void Deliver() {
    int error = 0;
    while (!pending_.empty()) SignalReadPacket(this, pending_.pop_front().get(), &error);
  }

  rtc::Signaler wake_;
  PacketDeque pending_;
};

TEST(PacketHandlerNetnsTest, UdpThroughTheDeviceComesBackIntactAndInOrder) {
  if (!brevanto_test::HasNetAdmin()) GTEST_SKIP() << "needs CAP_NET_ADMIN for a TUN device in a namespace; skipped";
  brevanto_test::NetnsHarness harness;
  const std::string ns = harness.AddNamespace("handler");
  ASSERT_FALSE(ns.empty()) << harness.error();
  std::string error;
  std::unique_ptr<foundation::PacketTunnelFlow> flow = brevanto_test::OpenNamespacedTun(harness, ns, kHandlerDevice, &error);
  ASSERT_NE(flow, nullptr) << error;
  int user = -1;
  ASSERT_TRUE(brevanto_test::RunInNamespace(ns, [&] { user = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
  ASSERT_GE(user, 0);
  ScopeExit close_user{[user] { close(user); }};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kLocalPort);
  inet_pton(AF_INET, "10.202.0.2", &local.sin_addr);
  ASSERT_EQ(bind(user, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);

  brevanto_test::TempDir dir;
  settings::Instance(dir.File("settings.txt"));
  // Also on a failed assertion: the bridge forgets this test's objects before they go.
  ScopeExit forget{[] {
    setBridgeTunManager(nullptr);
    proxyproto::ProxyController::Destroy();
    settings::Deinit();
  }};
  rtc::AutoThread main;
  brevanto_test::TunFlowProcessor processor(flow.get());
  auto tun = std::make_shared<TunManager>();
  tun->Initialize(&main);
  setBridgeTunManager(tun);
  auto channel = std::make_shared<EchoChannel>(&main);
  PacketHandler handler;
  handler.SetTunManager(tun);
  handler.SetMainThread(&main);
  handler.SetTransportChannel(channel);
  handler.Initialize();
  ScopeExit stop{[&] {
    handler.Cleanup();
    tun->Close(false);
    setBridgeTunManager(nullptr);
  }};
  tun->AttachToTun();
  processor.Start();

  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(kFarPort);
  inet_pton(AF_INET, "10.202.0.5", &far.sin_addr);
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back("datagram " + std::to_string(i) + std::string(static_cast<size_t>(i * 30), 'x'));
    ASSERT_EQ(sendto(user, sent.back().data(), sent.back().size(), 0, reinterpret_cast<sockaddr*>(&far), sizeof(far)),
              ssize_t(sent.back().size()));
  }
  // The read queue is a CoDel queue: on a starved machine it may drop a packet that waited
  // too long, which it counts. Every other packet comes back intact and in order.
  const auto dropped_by_queue = [&] {
    Json::Value stats;
    tun->GetStatsJson(stats);
    const StatKeys keys;
    return static_cast<size_t>(stats[keys.tun][keys.dropped_incoming].asUInt64());
  };
  std::vector<std::string> received;
  char buffer[4096];
  for (int turn = 0; turn < 5000 && received.size() + dropped_by_queue() < sent.size(); ++turn) {
    main.ProcessMessages(0);
    pollfd wait{user, POLLIN, 0};
    if (poll(&wait, 1, 1) != 1) continue;
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    const ssize_t got = recvfrom(user, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got <= 0) continue;
    EXPECT_EQ(ntohs(from.sin_port), kFarPort);
    received.emplace_back(buffer, static_cast<size_t>(got));
  }
  const size_t dropped = dropped_by_queue();
  EXPECT_LE(dropped, 2u) << "more than a starved queue would drop";
  std::vector<std::string> expected;
  for (const std::string& datagram : sent) {
    if (expected.size() < received.size() && datagram == received[expected.size()]) expected.push_back(datagram);
  }
  EXPECT_EQ(received, expected) << "what came back is the sent datagrams, intact and in order";
  EXPECT_EQ(received.size() + dropped, sent.size());
  EXPECT_EQ(handler.counters().incoming_packets, received.size());
  EXPECT_EQ(handler.counters().outgoing_packets, received.size());
  EXPECT_EQ(handler.counters().dropped_out, 0u);
}

}  // namespace
}  // namespace brevanto
