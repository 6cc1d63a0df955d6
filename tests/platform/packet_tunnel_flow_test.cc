#include "foundation/packet_tunnel_flow.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/signaler.h"
#include "rtc_base/thread.h"
#include "support/netns_harness.h"

namespace foundation {
namespace {

using brevanto_test::WaitUntil;


class SignalerTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  void SetUp() override {
    thread_ = rtc::Thread::CreateWithSocketServer();
    thread_->Start();
    thread_->BlockingCall([this] {
      signaler_ = std::make_unique<rtc::Signaler>(thread_->socketserver(), &flag_);
      signaler_->SignalEvent.connect(this, &SignalerTest::OnEvent);
    });
  }
  void TearDown() override {
    thread_->BlockingCall([this] { signaler_.reset(); });
    thread_->Stop();
  }
  void OnEvent() {
    ++events_;
    if (signal_again_.exchange(false)) signaler_->Signal();
  }

  std::unique_ptr<rtc::Thread> thread_;
  std::unique_ptr<rtc::Signaler> signaler_;
  std::atomic<bool> flag_{false};
  std::atomic<int> events_{0};
  std::atomic<bool> signal_again_{false};
};

TEST_F(SignalerTest, SignalsBeforeTheLoopRunsGiveOneEventAndClearTheFlag) {
  ASSERT_TRUE(signaler_->IsValid());
  std::mutex mutex;
  std::condition_variable go;
  bool released = false;
  bool holding = false;
  thread_->PostTask([&] {
    std::unique_lock<std::mutex> lock(mutex);
    holding = true;
    go.notify_all();
    go.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
  });
  {
    // The loop must be inside the task before the signals, so that none is consumed early.
    std::unique_lock<std::mutex> lock(mutex);
    go.wait_for(lock, std::chrono::seconds(10), [&] { return holding; });
  }
  flag_ = true;
  for (int i = 0; i < 5; ++i) signaler_->Signal();
  EXPECT_TRUE(signaler_->pending());
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  go.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return events_.load() == 1; }));
  thread_->BlockingCall([] {});
  EXPECT_EQ(events_.load(), 1);
  EXPECT_FALSE(flag_.load());
  EXPECT_FALSE(signaler_->pending());
}

TEST_F(SignalerTest, ASignalFromTheSlotBringsOneMoreEvent) {
  signal_again_ = true;
  signaler_->Signal();
  ASSERT_TRUE(WaitUntil([&] { return events_.load() == 2; }));
  thread_->BlockingCall([] {});
  EXPECT_EQ(events_.load(), 2);
}

// A packet flow over one end of a SOCK_SEQPACKET pair; the test plays the device's other side.
class PacketTunnelFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    flow_ = PacketTunnelFlow::FromDescriptor(fds[0], "brevanto-test");
    flow_->SetReadHandler([this](std::span<const FlowPacket> packets) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<std::string> batch;
      for (const FlowPacket& packet : packets)
        batch.emplace_back(reinterpret_cast<const char*>(packet.data), packet.length);
      batches_.push_back(batch);
      if (rearm_) flow_->ReadPackets();
    });
  }
  void TearDown() override {
    flow_.reset();
    if (peer_ >= 0) close(peer_);
  }
  void Send(const std::string& packet) { ASSERT_EQ(send(peer_, packet.data(), packet.size(), 0), ssize_t(packet.size())); }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }

  int peer_ = -1;
  std::unique_ptr<PacketTunnelFlow> flow_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> batches_;
  bool rearm_ = false;
};

TEST_F(PacketTunnelFlowTest, NothingIsReadUntilArmedThenOneBatchPerArm) {
  for (int i = 0; i < 3; ++i) Send("p" + std::to_string(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Batches().empty()) << "no read was armed";

  flow_->ReadPackets();
  ASSERT_TRUE(WaitUntil([&] { return Batches().size() == 1; }));
  EXPECT_EQ(Batches()[0], (std::vector<std::string>{"p0", "p1", "p2"}));
  EXPECT_FALSE(flow_->read_armed());

  // Armed twice while nothing waits: one read, for the next packet only.
  flow_->ReadPackets();
  flow_->ReadPackets();
  Send("p3");
  ASSERT_TRUE(WaitUntil([&] { return Batches().size() == 2; }));
  EXPECT_EQ(Batches()[1], std::vector<std::string>{"p3"});
  Send("p4");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Batches().size(), 2u) << "the next batch waits for the next arm";
  flow_->ReadPackets();
  ASSERT_TRUE(WaitUntil([&] { return Batches().size() == 3; }));
  EXPECT_EQ(Batches()[2], std::vector<std::string>{"p4"});
  EXPECT_EQ(flow_->batches_read(), 3u);
  EXPECT_EQ(flow_->packets_read(), 5u);
}

TEST_F(PacketTunnelFlowTest, ABatchHoldsAtMostSixtyFourPacketsAndTheHandlerMayRearm) {
  rearm_ = true;
  for (int i = 0; i < 100; ++i) Send(std::to_string(i));
  flow_->ReadPackets();
  ASSERT_TRUE(WaitUntil([&] { return flow_->packets_read() == 100; }));
  const auto batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), PacketTunnelFlow::kMaxPacketsPerRead);
  EXPECT_EQ(batches[1].back(), "99");
}

TEST_F(PacketTunnelFlowTest, WritesReachTheOtherSideWhole) {
  const std::string packet(1400, 'w');
  EXPECT_EQ(flow_->WritePacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()), 0);
  char buffer[2000];
  ASSERT_TRUE(WaitUntil([&] { return recv(peer_, buffer, sizeof(buffer), MSG_PEEK) > 0; }));
  EXPECT_EQ(recv(peer_, buffer, sizeof(buffer), 0), 1400);
}

TEST_F(PacketTunnelFlowTest, AFullPeerAnswersEagain) {
  const std::string packet(1400, 'w');
  int result = 0;
  for (int i = 0; i < 100000 && result == 0; ++i)
    result = flow_->WritePacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
  EXPECT_EQ(result, EAGAIN);
}

TEST_F(PacketTunnelFlowTest, APeerThatGoesEndsReading) {
  close(peer_);
  peer_ = -1;
  flow_->ReadPackets();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Batches().empty());
  EXPECT_EQ(flow_->batches_read(), 0u);
}

TEST(PacketTunnelFlowDeviceTest, DeviceNamesCarryThePrefix) {
  for (const char* name : {"tun0", "brevanto-this-name-is-far-too-long", "brevanto%d"}) {
    std::string error;
    EXPECT_EQ(PacketTunnelFlow::OpenTunDevice(name, &error), nullptr) << name;
    EXPECT_FALSE(error.empty());
  }
}

TEST(PacketTunnelFlowDeviceTest, OpensATunDeviceInAFreshNamespace) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  brevanto_test::NetnsHarness harness;
  const std::string ns = harness.AddNamespace("flow");
  ASSERT_FALSE(ns.empty()) << harness.error();
  std::unique_ptr<PacketTunnelFlow> flow;
  ASSERT_TRUE(brevanto_test::RunInNamespace(ns, [&] {
    std::string error;
    flow = PacketTunnelFlow::OpenTunDevice("brevanto0", &error);
    EXPECT_NE(flow, nullptr) << error;
  }));
  ASSERT_NE(flow, nullptr);
  EXPECT_TRUE(harness.Ip(ns, "link show brevanto0"));
  flow.reset();
  EXPECT_FALSE(harness.Ip(ns, "link show brevanto0")) << "the device goes with its descriptor";
}

}  // namespace
}  // namespace foundation
