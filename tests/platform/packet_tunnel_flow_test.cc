#include "foundation/packet_tunnel_flow.h"
#include "support/wait_until.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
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
#include "support/log_capture.h"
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
// Every case runs with the reads of a batch made together (where the kernel allows) and with
// one read(2) each.
class PacketTunnelFlowTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    PacketTunnelFlow::SetBatchedReadsForTesting(GetParam());
    flow_ = PacketTunnelFlow::FromDescriptor(fds[0], "brevanto-test");
    PacketTunnelFlow::SetBatchedReadsForTesting(true);
    // Batched where the kernel has the ring.
    EXPECT_EQ(flow_->batched_reads(), GetParam() && TunIoRing::Create() != nullptr);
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
  // Sends, waiting (bounded) while the pair's buffer is full.
  void SendWhenRoom(const std::string& packet) {
    ASSERT_TRUE(WaitUntil([&] { return send(peer_, packet.data(), packet.size(), 0) == ssize_t(packet.size()); }));
  }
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

TEST_P(PacketTunnelFlowTest, NothingIsReadUntilArmedThenOneBatchPerArm) {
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

TEST_P(PacketTunnelFlowTest, ABatchHoldsAtMostSixtyFourPacketsAndTheHandlerMayRearm) {
  rearm_ = true;
  for (int i = 0; i < 100; ++i) Send(std::to_string(i));
  flow_->ReadPackets();
  ASSERT_TRUE(WaitUntil([&] { return flow_->packets_read() == 100; }));
  const auto batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), PacketTunnelFlow::kMaxPacketsPerRead);
  EXPECT_EQ(batches[1].back(), "99");
}

TEST_P(PacketTunnelFlowTest, WritesReachTheOtherSideWhole) {
  const std::string packet(1400, 'w');
  EXPECT_EQ(flow_->WritePacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()), 0);
  char buffer[2000];
  ASSERT_TRUE(WaitUntil([&] { return recv(peer_, buffer, sizeof(buffer), MSG_PEEK) > 0; }));
  EXPECT_EQ(recv(peer_, buffer, sizeof(buffer), 0), 1400);
}

TEST_P(PacketTunnelFlowTest, AFullPeerAnswersEagain) {
  const std::string packet(1400, 'w');
  int result = 0;
  for (int i = 0; i < 100000 && result == 0; ++i)
    result = flow_->WritePacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
  EXPECT_EQ(result, EAGAIN);
}

TEST_P(PacketTunnelFlowTest, APeerThatGoesEndsReading) {
  close(peer_);
  peer_ = -1;
  flow_->ReadPackets();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Batches().empty());
  EXPECT_EQ(flow_->batches_read(), 0u);
}

// Packets of every length come in the order they were sent, byte for byte, over batches.
TEST_P(PacketTunnelFlowTest, BatchesComeWholeAndInOrderWhateverTheLengths) {
  rearm_ = true;
  const size_t kLengths[] = {1, 20, 1400, 9000, 40, 60000, 576};
  std::vector<std::string> sent;
  for (int i = 0; i < 150; ++i) {
    std::string packet(kLengths[i % std::size(kLengths)], static_cast<char>('a' + i % 26));
    const std::string mark = std::to_string(i);
    packet.replace(0, std::min(mark.size(), packet.size()), mark, 0, std::min(mark.size(), packet.size()));
    sent.push_back(packet);
  }
  flow_->ReadPackets();
  for (const std::string& packet : sent) SendWhenRoom(packet);
  ASSERT_TRUE(WaitUntil([&] { return flow_->packets_read() == sent.size(); }));
  std::vector<std::string> got;
  for (const auto& batch : Batches()) {
    EXPECT_LE(batch.size(), PacketTunnelFlow::kMaxPacketsPerRead);
    got.insert(got.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(got, sent);
}

// A batch of writes goes in order, empty packets skipped; on a full peer the first write
// refused ends the batch, and `written` counts exactly the packets that arrived.
TEST_P(PacketTunnelFlowTest, BatchWritesGoInOrderAndStopAtTheFirstRefused) {
  std::vector<std::string> packets;
  for (int i = 0; i < 300; ++i) {
    packets.push_back(i == 3 ? std::string() : std::to_string(i) + std::string(1400, static_cast<char>('A' + i % 26)));
  }
  std::vector<FlowPacket> views;
  for (const std::string& p : packets) views.push_back({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
  // Whole batches until the peer, which reads nothing, is full; what each call says went is
  // what the peer must hold.
  std::vector<std::string> expected;
  int result = 0;
  for (int round = 0; round < 1000 && result == 0; ++round) {
    size_t written = 0;
    result = flow_->WritePackets(views, &written);
    ASSERT_LE(written, views.size());
    if (result != 0) {
      EXPECT_LT(written, views.size());
    }
    for (size_t i = 0; i < written; ++i) {
      if (!packets[i].empty()) expected.push_back(packets[i]);
    }
  }
  ASSERT_EQ(result, EAGAIN);
  std::vector<std::string> arrived;
  char buffer[2000];
  for (ssize_t got; (got = recv(peer_, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) arrived.emplace_back(buffer, got);
  EXPECT_EQ(arrived, expected);
}

// The other end goes after a few packets: they come in one batch, and nothing is read after.
TEST_P(PacketTunnelFlowTest, AnEndBehindPacketsDeliversThemThenStopsReading) {
  for (int i = 0; i < 5; ++i) Send("q" + std::to_string(i));
  close(peer_);
  peer_ = -1;
  brevanto_test::LogCapture log;
  flow_->ReadPackets();
  ASSERT_TRUE(WaitUntil([&] { return Batches().size() == 1; }));
  EXPECT_EQ(Batches()[0], (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4"}));
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Packet flow brevanto-test ended"); }));
  flow_->ReadPackets();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Batches().size(), 1u);
  EXPECT_EQ(flow_->packets_read(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Reads, PacketTunnelFlowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Batched" : "OneEach";
                         });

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

// Which of the offload requests the kernel stand-in refuses.
enum class Refused { kNothing, kHeaderLength, kEveryOffload, kUdpSegmentation };
std::atomic<Refused> g_refused{Refused::kNothing};

int RefusingOffloadControl(int fd, unsigned long request, void* argument) {
  // UDP segmentation of IPv4 and IPv6 (kernel 6.2).
  const bool udp = (reinterpret_cast<unsigned long>(argument) & 0x60) != 0;
  const Refused refused = g_refused.load();
  if ((request == TUNSETVNETHDRSZ && refused == Refused::kHeaderLength) ||
      (request == TUNSETOFFLOAD &&
       (refused == Refused::kEveryOffload || (refused == Refused::kUdpSegmentation && udp)))) {
    errno = EINVAL;
    return -1;
  }
  return ioctl(fd, request, argument);
}

// Where the kernel refuses offloads the device opens plain, one warning says so, and the flow
// reads it as what it is: a datagram routed into the device arrives whole.
TEST(PacketTunnelFlowDeviceTest, OffloadsTheKernelRefusesLeaveAPlainDeviceThatCarriesPackets) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  PacketTunnelFlow::SetOffloadControlForTesting(&RefusingOffloadControl);
  struct Case {
    Refused refused;
    bool offloads;
  };
  for (const Case& c : std::vector<Case>{{Refused::kNothing, true},
                                          {Refused::kUdpSegmentation, true},
                                          {Refused::kHeaderLength, false},
                                          {Refused::kEveryOffload, false}}) {
    SCOPED_TRACE(static_cast<int>(c.refused));
    g_refused = c.refused;
    brevanto_test::LogCapture log;
    brevanto_test::NetnsHarness harness;
    const std::string ns = harness.AddNamespace("offl");
    ASSERT_FALSE(ns.empty()) << harness.error();
    std::string error;
    std::unique_ptr<PacketTunnelFlow> flow = brevanto_test::OpenNamespacedTun(harness, ns, "brevanto0", &error, true);
    ASSERT_NE(flow, nullptr) << error;
    EXPECT_EQ(flow->offloads(), c.offloads);
    EXPECT_EQ(log.Count("the kernel refused offloads"), c.offloads ? 0u : 1u) << log.Text();

    const std::string payload = "through a device that took what it could";
    std::mutex mutex;
    bool found = false;
    bool stopped = false;
    PacketTunnelFlow* const reader = flow.get();
    flow->SetReadHandler([&, reader](std::span<const FlowPacket> packets) {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) return;
      for (const FlowPacket& packet : packets) {
        // An IPv4 header of 20 bytes and a UDP header, then the payload.
        if (packet.length == 28 + payload.size() && (packet.data[0] >> 4) == 4 &&
            std::string(reinterpret_cast<const char*>(packet.data) + 28, payload.size()) == payload) {
          found = true;
        }
      }
      reader->ReadPackets();
    });
    flow->ReadPackets();
    int sender = -1;
    ASSERT_TRUE(brevanto_test::RunInNamespace(ns, [&] { sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.202.0.9", &to.sin_addr);
    EXPECT_TRUE(WaitUntil([&] {
      sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      std::lock_guard<std::mutex> lock(mutex);
      return found;
    })) << "the datagram arrived whole";
    close(sender);
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
    }
    flow.reset();
  }
  PacketTunnelFlow::SetOffloadControlForTesting(nullptr);
}

}  // namespace
}  // namespace foundation
