// The tunnel device behind a packet flow over a socket pair, with the stand-in of the host's
// packet-flow processor between them.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "app/hostbridge/host_bridge.h"
#include "base/packet.h"
#include "foundation/packet_tunnel_flow.h"
#include "net/base/packet_deque.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/settings.h"
#include "support/pool_pressure.h"
#include "support/temp_dir.h"
#include "support/tun_flow_processor.h"
#include "support/wait_until.h"
#include "tun/tun_manager.h"
#include "tun/tun_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::WaitUntil;

using brevanto_test::Bytes;

class TunFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Instance(dir_.File("settings.txt"));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    flow_ = foundation::PacketTunnelFlow::FromDescriptor(fds[0], "brevanto-pair");
    processor_.emplace(flow_.get());
    tun_ = std::make_shared<TunManager>();
    tun_->Initialize(&main_);
    setBridgeTunManager(tun_);
    tun_->AttachToTun();
    processor_->Start();
  }
  void TearDown() override {
    tun_->Close(false);
    setBridgeTunManager(nullptr);
    processor_.reset();
    flow_.reset();
    tun_.reset();
    proxyproto::ProxyController::Destroy();
    close(peer_);
    settings::Deinit();
  }
  void Send(const Bytes& packet) { ASSERT_EQ(send(peer_, packet.data(), packet.size(), 0), ssize_t(packet.size())); }
  size_t ReadAll() {
    PacketDeque batch;
    bool more = false;
    size_t total = 0;
    for (int i = 0; i < 100 && tun_->ReadPackets(batch, more, 1 << 20, 64, false); ++i) {
      total += batch.size();
      batch.clear();
    }
    return total;
  }

  brevanto_test::TempDir dir_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  int peer_ = -1;
  std::unique_ptr<foundation::PacketTunnelFlow> flow_;
  std::optional<brevanto_test::TunFlowProcessor> processor_;
  std::shared_ptr<TunManager> tun_;
};

TEST_F(TunFlowTest, PacketsTravelBothWays) {
  const Bytes out = brevanto_test::UdpWithVerdict(4000, 5000, 0, 1400);
  Send(out);
  // The flow counts a batch before its handler has put it in the read queue.
  PacketDeque batch;
  bool more = false;
  ASSERT_TRUE(WaitUntil([&] { return tun_->ReadPackets(batch, more, 1 << 20, 64, false); }));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(Bytes(batch[0]->GetPacketPayload(), batch[0]->GetPacketPayload() + batch[0]->GetPayloadLength()), out);

  // Back to the user: the same packet as if it came from the tunnel.
  int error = -1;
  ASSERT_TRUE(tun_->WritePacket(batch[0], &error));
  uint8_t buffer[2000];
  ASSERT_TRUE(WaitUntil([&] { return recv(peer_, buffer, sizeof(buffer), MSG_PEEK) > 0; }));
  EXPECT_EQ(recv(peer_, buffer, sizeof(buffer), 0), ssize_t(out.size()));
}

TEST_F(TunFlowTest, BlockedReadsWaitAndOneReadIsArmedAfterTheResume) {
  std::optional<brevanto_test::GlobalPoolPressure> pressure;
  pressure.emplace();
  Send(brevanto_test::UdpWithVerdict(4000, 5000, 0, 40));
  ASSERT_TRUE(WaitUntil([&] { return processor_->waiting(); }));
  EXPECT_FALSE(flow_->read_armed());
  Send(brevanto_test::UdpWithVerdict(4000, 5000, 0, 40));

  // Packets freed: the pool's signal brings the check, which resumes the platform.
  pressure.reset();
  main_.ProcessMessages(0);
  ASSERT_TRUE(WaitUntil([&] { return flow_->batches_read() == 2; }));
  EXPECT_EQ(processor_->waits(), 1);
  EXPECT_FALSE(processor_->waiting());
  ASSERT_TRUE(WaitUntil([&] { return flow_->read_armed(); })) << "the processor re-armed after the batch";

  // A resume while the platform reads changes nothing: still one armed read.
  const uint64_t batches = flow_->batches_read();
  objcResumeTunReads();
  Send(brevanto_test::UdpWithVerdict(4000, 5000, 0, 40));
  ASSERT_TRUE(WaitUntil([&] { return flow_->batches_read() == batches + 1; }));
  EXPECT_GE(ReadAll(), 1u);
}

}  // namespace
}  // namespace brevanto
