// TUN offloads with the kernel's own stack: two namespaces, each with a TUN device opened
// with offloads, whose flows hand every packet read from one device to the other. A TCP
// stream from one namespace to the other arrives intact while the sending stack hands over
// packets that stand for many (split by the flow) and the flow joins the segments it writes;
// datagrams of one flow that the flow joins arrive one by one, in order.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/packet_tunnel_flow.h"
#include "support/netns_harness.h"

namespace foundation {
namespace {

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

// Hands what each flow reads to the other, then arms its next read, until stopped.
class FlowBridge {
 public:
  void Join(PacketTunnelFlow* from, PacketTunnelFlow* to) {
    from->SetReadHandler([this, from, to](std::span<const FlowPacket> packets) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      size_t written = 0;
      to->WritePackets(packets, &written);
      from->ReadPackets();
    });
  }
  // After this no handler touches the other flow, which may then go.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }

 private:
  std::mutex mutex_;
  bool stopped_ = false;
};

// Namespaces a and b, each with an offloading TUN device whose flows are bridged: the client
// end 10.202.0.7 in a, the server end 10.202.0.5 in b, each reaching the other through its
// device.
class TunOffloadNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brevanto_test::HasNetAdmin()) GTEST_SKIP() << "needs CAP_NET_ADMIN for namespaces; skipped";
    a_ = harness_.AddNamespace("offa");
    b_ = harness_.AddNamespace("offb");
    ASSERT_FALSE(a_.empty() || b_.empty()) << harness_.error();
    std::string error;
    flow_a_ = brevanto_test::OpenNamespacedTun(harness_, a_, "brevanto0", &error, true);
    ASSERT_NE(flow_a_, nullptr) << error;
    flow_b_ = brevanto_test::OpenNamespacedTun(harness_, b_, "brevanto0", &error, true);
    ASSERT_NE(flow_b_, nullptr) << error;
    ASSERT_TRUE(flow_a_->offloads() && flow_b_->offloads());
    ASSERT_TRUE(harness_.Ip(a_, "addr add 10.202.0.7/24 dev brevanto0")) << harness_.error();
    ASSERT_TRUE(harness_.Ip(b_, "addr add 10.202.0.5/24 dev brevanto0")) << harness_.error();
    bridge_.Join(flow_a_.get(), flow_b_.get());
    bridge_.Join(flow_b_.get(), flow_a_.get());
  }
  // The flows start reading (what the devices hold meanwhile waits for them).
  void Start() {
    flow_a_->ReadPackets();
    flow_b_->ReadPackets();
  }
  void TearDown() override {
    bridge_.Stop();
    flow_a_.reset();
    flow_b_.reset();
  }
  // A socket of `type` in namespace `ns`, bound to `ip`.
  int Socket(const std::string& ns, int type, const char* ip, uint16_t port) {
    int fd = -1;
    EXPECT_TRUE(brevanto_test::RunInNamespace(ns, [&] { fd = socket(AF_INET, type | SOCK_CLOEXEC, 0); }));
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = Address(ip, port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  }

  brevanto_test::NetnsHarness harness_;
  std::string a_;
  std::string b_;
  std::unique_ptr<PacketTunnelFlow> flow_a_;
  std::unique_ptr<PacketTunnelFlow> flow_b_;
  FlowBridge bridge_;
};

TEST_F(TunOffloadNetnsTest, ATcpStreamCrossesTwoOffloadingDevicesIntact) {
  const int listener = Socket(b_, SOCK_STREAM, "10.202.0.5", 5001);
  const int client = Socket(a_, SOCK_STREAM, "10.202.0.7", 0);
  ASSERT_EQ(listen(listener, 1), 0);
  sockaddr_in server_address = Address("10.202.0.5", 5001);
  Start();
  constexpr size_t kBytes = 8 << 20;
  std::vector<uint8_t> sent(kBytes);
  for (size_t i = 0; i < kBytes; ++i) sent[i] = static_cast<uint8_t>((i * 7 + (i >> 12)) & 0xFF);
  std::vector<uint8_t> received;
  received.reserve(kBytes);
  std::thread server([&] {
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) return;
    const int stream = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (stream < 0) return;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
      pollfd readable{stream, POLLIN, 0};
      if (poll(&readable, 1, 10000) != 1) break;
      const ssize_t n = recv(stream, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    }
    close(stream);
  });
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&server_address), sizeof(server_address)), 0);
  for (size_t done = 0; done < kBytes;) {
    const ssize_t n = send(client, sent.data() + done, kBytes - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(client);
  server.join();
  close(listener);

  EXPECT_EQ(received.size(), kBytes);
  EXPECT_TRUE(received == sent) << "the stream arrived changed";
  EXPECT_GT(flow_a_->packets_split(), 0u) << "the sending stack handed over packets that stand for many";
  EXPECT_GT(flow_b_->packets_joined(), 0u) << "segments were joined on the way to the receiving stack";
  EXPECT_LT(flow_b_->device_writes(), flow_a_->packets_read()) << "fewer writes than packets";
}

TEST_F(TunOffloadNetnsTest, DatagramsOfOneFlowJoinedOnTheWayArriveOneByOne) {
  const int receiver = Socket(b_, SOCK_DGRAM, "10.202.0.5", 5002);
  const int sender = Socket(a_, SOCK_DGRAM, "10.202.0.7", 0);
  const int big = 4 << 20;
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  sockaddr_in to = Address("10.202.0.5", 5002);
  // All are sent before the flows read, so that reads find them together.
  constexpr int kDatagrams = 200;
  for (int i = 0; i < kDatagrams; ++i) {
    std::vector<uint8_t> datagram(1000, static_cast<uint8_t>(i));
    ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1000);
  }
  Start();
  int arrived = 0;
  std::vector<uint8_t> buffer(2048);
  while (arrived < kDatagrams) {
    pollfd readable{receiver, POLLIN, 0};
    if (poll(&readable, 1, 5000) != 1) break;
    const ssize_t n = recv(receiver, buffer.data(), buffer.size(), 0);
    ASSERT_EQ(n, 1000);
    EXPECT_EQ(buffer[0], static_cast<uint8_t>(arrived)) << "in order";
    EXPECT_EQ(buffer[999], static_cast<uint8_t>(arrived));
    ++arrived;
  }
  EXPECT_EQ(arrived, kDatagrams);
  EXPECT_GT(flow_b_->packets_joined(), 0u) << "datagrams read together were written together";
  close(sender);
  close(receiver);
}

}  // namespace
}  // namespace foundation
