// The packet handler's round trip on one engine thread: packet flow -> read queue -> read
// passes (batch cost estimator, flow table, header compression and aggregation on, the
// classifier) -> a null channel that takes every packet and hands it back on the next loop
// turn -> OnOutgoingPacket -> "tun-tx" -> packet flow. The device is a socket pair standing in
// for the TUN device, or a TUN device in a network namespace when the program may make one.
// Allocations are counted by replacing this program's operator new.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "app/packetpath/packet_handler.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "bench/support/allocation_counter.h"
#include "foundation/packet_tunnel_flow.h"
#include "net/base/packet_deque.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/signaler.h"
#include "rtc_base/thread.h"
#include "settings/settings.h"
#include "support/netns_harness.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_transport_channel.h"

namespace {

using brevanto::Packet;
using brevanto::PacketDeque;
using brevanto::PacketHandler;
using brevanto::TunManager;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 64;
constexpr int kFlows = 8;
// Packets on their way at most: four batches.
constexpr int64_t kWindow = 4 * kBatch;

// An IPv4 UDP packet of `length` bytes from 10.202.0.2:`sport` to 203.0.113.5:9.
std::vector<uint8_t> UdpPacket(size_t length, uint16_t sport) {
  std::vector<uint8_t> b(length, 0x5A);
  b[0] = 0x45;
  b[2] = static_cast<uint8_t>(length >> 8);
  b[3] = static_cast<uint8_t>(length);
  b[8] = 64;
  b[9] = 17;
  const uint8_t src[4] = {10, 202, 0, 2};
  const uint8_t dst[4] = {203, 0, 113, 5};
  std::memcpy(&b[12], src, 4);
  std::memcpy(&b[16], dst, 4);
  b[20] = static_cast<uint8_t>(sport >> 8);
  b[21] = static_cast<uint8_t>(sport);
  b[23] = 9;
  const size_t udp = length - 20;
  b[24] = static_cast<uint8_t>(udp >> 8);
  b[25] = static_cast<uint8_t>(udp);
  return b;
}

int64_t ThreadCpuNanos() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Counts the packets of `length` bytes that come back on `fd`, on a thread of its own.
class Receiver {
 public:
  Receiver(int fd, size_t length) : thread_([this, fd, length] {
      std::vector<uint8_t> buffer(16000);
      while (!stop_.load()) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 50) != 1) continue;
        while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) == ssize_t(length))
          received.fetch_add(1, std::memory_order_release);
      }
    }) {}
  ~Receiver() {
    stop_.store(true);
    thread_.join();
  }

  std::atomic<int64_t> received{0};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Swaps the IPv4 addresses and the ports of a UDP packet.
void TurnAround(uint8_t* ip) {
  uint8_t hold[4];
  std::memcpy(hold, ip + 12, 4);
  std::memcpy(ip + 12, ip + 16, 4);
  std::memcpy(ip + 16, hold, 4);
  std::memcpy(hold, ip + 20, 2);
  std::memcpy(ip + 20, ip + 22, 2);
  std::memcpy(ip + 22, hold, 2);
}

// An IPv4 TCP acknowledgement-like packet of `length` bytes from 10.202.0.2:`sport` to
// 203.0.113.5:443; TCP flows may be aggregated.
std::vector<uint8_t> TcpPacket(size_t length, uint16_t sport, uint32_t seq) {
  std::vector<uint8_t> b = UdpPacket(length, sport);
  b[9] = 6;
  b[22] = 443 >> 8;
  b[23] = 443 & 0xFF;
  b[24] = static_cast<uint8_t>(seq >> 24);
  b[25] = static_cast<uint8_t>(seq >> 16);
  b[26] = static_cast<uint8_t>(seq >> 8);
  b[27] = static_cast<uint8_t>(seq);
  std::memset(&b[28], 0, 4);
  b[32] = 0x50;  // 20-byte header
  b[33] = 0x10;  // ACK
  b[34] = 0xFF;
  b[35] = 0xFF;
  std::memset(&b[36], 0, 4);
  return b;
}

// Takes every packet and hands it back through its packet-received signal on the next turn
// of the loop, as a channel whose far end echoes would. No allocation per packet: the
// packets wait in a reused deque and one wake-up covers them all.
class NullChannel : public brevanto::BrevantoTransportChannel {
 public:
  explicit NullChannel(rtc::Thread* thread) : wake_(thread->socketserver()) {
    wake_.SignalEvent.connect(this, &NullChannel::Deliver);
  }
  // Not initialised, so it names the largest tunnel packet itself.
  size_t GetSendPacketSizeLimit() const override { return brevanto::Packet::MAX_ENCAPSULATED_PACKET; }
  bool IsActive() const override { return true; }
  bool HasConnections() const override { return true; }
  int SendPacket(Packet* packet) override {
    pending_.push_back(rtc::scoped_refptr<Packet>(packet));
    wake_.Signal();
    return 0;
  }

 private:
  void Deliver() {
    int error = 0;
    while (!pending_.empty()) {
      rtc::scoped_refptr<Packet> packet = pending_.pop_front();
      SignalReadPacket(this, packet.get(), &error);
    }
  }

  rtc::Signaler wake_;
  PacketDeque pending_;
};

// The engine side: the tunnel device behind the packet flow, the classifier, the packet
// handler and the null channel, on the benchmark's own thread as "main".
class HandlerPath {
 public:
  // With `turn_around`, the packets written to the flow have their addresses and ports
  // swapped (which keeps every checksum), as an echo from the far end would come back.
  HandlerPath(std::unique_ptr<foundation::PacketTunnelFlow> flow, bool turn_around) : flow_(std::move(flow)) {
    char folder[] = "/tmp/brevanto-path-bench-XXXXXX";
    if (mkdtemp(folder)) folder_ = folder;
    brevanto::settings::Instance(folder_ + "/settings.txt");
    brevanto::PacketManager.Init(true, brevanto::PacketPool::DEFAULT);
    blocker_.setMainThread(&main_);
    blocker_.Start(false, proxyproto::PROXY_SELECTED);
    brevanto::packetfiltering::AppBlocker::Instance = &blocker_;
    flow_->SetReadHandler([this](std::span<const foundation::FlowPacket> packets) {
      for (const foundation::FlowPacket& packet : packets) brevanto::handlePacketFromTun(packet.data, packet.length);
      if (brevanto::handleTunReadsBlocked()) {
        waiting_.store(true);
      } else {
        flow_->ReadPackets();
      }
    });
    if (turn_around) {
      brevanto::registerTunWriteFunction([this](const uint8_t* data, size_t length) {
        if (length > turned_.size() || length < 24) return flow_->WritePacket(data, length);
        std::memcpy(turned_.data(), data, length);
        TurnAround(turned_.data());
        return flow_->WritePacket(turned_.data(), length);
      });
    } else {
      brevanto::registerTunWriteFunction(
          [this](const uint8_t* data, size_t length) { return flow_->WritePacket(data, length); });
    }
    brevanto::registerTunResumeFunction([this] {
      if (waiting_.exchange(false)) flow_->ReadPackets();
    });
    tun_ = std::make_shared<TunManager>();
    tun_->Initialize(&main_);
    brevanto::setBridgeTunManager(tun_);
    tun_->AttachToTun();
    channel_ = std::make_shared<NullChannel>(&main_);
    handler_.SetTunManager(tun_);
    handler_.SetMainThread(&main_);
    handler_.SetTransportChannel(channel_);
    handler_.Initialize();
    handler_.SetCompressionEnabled(true);
    handler_.SetAggregationEnabled(true, static_cast<uint16_t>(Packet::MAX_ENCAPSULATED_PACKET));
    flow_->ReadPackets();
  }
  ~HandlerPath() {
    handler_.Cleanup();
    tun_->Close(false);
    brevanto::setBridgeTunManager(nullptr);
    brevanto::registerTunWriteFunction(nullptr);
    brevanto::registerTunResumeFunction(nullptr);
    flow_.reset();
    brevanto::packetfiltering::AppBlocker::Instance = nullptr;
    blocker_.Stop();
    brevanto::settings::Deinit();
    if (!folder_.empty()) std::system(("rm -rf " + folder_).c_str());
  }

  // Turns the loop until `received` reaches `target` (bounded). Adds the engine thread's CPU
  // time of the turns that moved packets to `main_ns`, and records the length of each read
  // pass those turns ran in `passes_us`.
  bool PumpUntil(const std::atomic<int64_t>& received, int64_t target, int64_t* main_ns,
                 std::vector<int64_t>* passes_us) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (received.load(std::memory_order_acquire) < target) {
      if (Clock::now() > deadline) return false;
      const uint64_t in = handler_.counters().incoming_packets;
      const uint64_t out = handler_.counters().outgoing_packets;
      const int64_t start = ThreadCpuNanos();
      main_.ProcessMessages(0);
      const int64_t spent = ThreadCpuNanos() - start;
      if (handler_.counters().incoming_packets != in) passes_us->push_back(handler_.last_read_pass_us());
      if (handler_.counters().incoming_packets != in || handler_.counters().outgoing_packets != out) *main_ns += spent;
    }
    return true;
  }

  PacketHandler& handler() { return handler_; }

 private:
  std::string folder_;
  rtc::AutoThread main_;
  brevanto::packetfiltering::AppBlocker blocker_;
  std::unique_ptr<foundation::PacketTunnelFlow> flow_;
  std::shared_ptr<TunManager> tun_;
  std::shared_ptr<NullChannel> channel_;
  PacketHandler handler_;
  std::atomic<bool> waiting_{false};
  // Used on "tun-tx" only.
  std::vector<uint8_t> turned_ = std::vector<uint8_t>(16000);
};

// Sends batches of kBatch packets of `length` bytes with `send_batch`, keeping at most
// kWindow packets on their way, and pumps the loop until they are back; three warm-up batches
// first.
template <typename SendBatch>
void MeasurePath(benchmark::State& state, HandlerPath& path, int user, size_t length, size_t returned_length,
                 SendBatch send_batch) {
  Receiver receiver(user, returned_length);
  int64_t sent = 0;
  int64_t main_ns = 0;
  std::vector<int64_t> passes;
  passes.reserve(1 << 20);
  for (int i = 0; i < 3; ++i) {
    if (!send_batch()) return;
    sent += kBatch;
    if (!path.PumpUntil(receiver.received, sent, &main_ns, &passes)) {
      state.SkipWithError("packets did not come back");
      return;
    }
  }
  main_ns = 0;
  passes.clear();
  const int64_t warm = sent;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    if (!send_batch()) return;
    sent += kBatch;
    if (!path.PumpUntil(receiver.received, sent - kWindow, &main_ns, &passes)) {
      state.SkipWithError("packets did not come back");
      return;
    }
  }
  if (!path.PumpUntil(receiver.received, sent, &main_ns, &passes)) {
    state.SkipWithError("packets did not come back");
    return;
  }
  const int64_t allocations = brevanto_bench::AllocationCount() - before;
  const int64_t done = sent - warm;
  const double packets = static_cast<double>(done ? done : 1);
  state.SetBytesProcessed(done * static_cast<int64_t>(length));
  state.SetItemsProcessed(done);
  state.counters["main_ns_per_packet"] = static_cast<double>(main_ns) / packets;
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / packets;
  state.counters["dropped_out"] = static_cast<double>(path.handler().counters().dropped_out);
  // Bytes handed to the channel per byte read, and tunnel packets sent per packet read.
  PacketHandler& handler = path.handler();
  const double unoptimized = static_cast<double>(handler.optimizer().incoming_unoptimized_bytes());
  if (unoptimized > 0)
    state.counters["optimized_bytes_ratio"] =
        static_cast<double>(handler.optimizer().incoming_optimized_bytes()) / unoptimized;
  state.counters["tunnel_packets_ratio"] =
      static_cast<double>(handler.counters().incoming_packets) / static_cast<double>(sent ? sent : 1);
  if (!passes.empty()) {
    std::sort(passes.begin(), passes.end());
    state.counters["pass_p99_us"] = static_cast<double>(passes[passes.size() * 99 / 100]);
    state.counters["pass_max_us"] = static_cast<double>(passes.back());
  }
}

// The device is a SOCK_SEQPACKET pair; the benchmark plays the user's side on the other end,
// and the packets come back unchanged. UDP, or TCP packets whose runs are aggregated.
void BM_PacketPath_RoundTripSocketPair(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const bool tcp = state.range(1) != 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const int buffer = 4 << 20;
  for (int fd : fds) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  }
  const int user = fds[1];
  {
    HandlerPath path(foundation::PacketTunnelFlow::FromDescriptor(fds[0], "brevanto-pair"), false);
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < kBatch; ++i) {
      const auto sport = static_cast<uint16_t>(40000 + i % kFlows);
      packets.push_back(tcp ? TcpPacket(length, sport, static_cast<uint32_t>(i)) : UdpPacket(length, sport));
    }
    MeasurePath(state, path, user, length, length, [&] {
      for (const auto& packet : packets) {
        if (send(user, packet.data(), packet.size(), 0) != ssize_t(packet.size())) {
          state.SkipWithError("the flow does not take packets");
          return false;
        }
      }
      return true;
    });
  }
  close(user);
}
BENCHMARK(BM_PacketPath_RoundTripSocketPair)
    ->ArgNames({"bytes", "tcp"})
    ->Args({1400, 0})
    ->Args({64, 0})
    ->Args({64, 1})
    ->UseRealTime();

// The device is a TUN device in a network namespace made for the run: a UDP socket there
// sends to an address behind the device, and the packets the engine writes back, turned
// around, reach that socket again through the kernel.
void BM_PacketPath_RoundTripTunDevice(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  if (!brevanto_test::HasNetAdmin()) {
    state.SkipWithError("needs CAP_NET_ADMIN for a TUN device in a namespace");
    return;
  }
  brevanto_test::NetnsHarness harness;
  const std::string ns = harness.AddNamespace("pathbench");
  std::string error;
  std::unique_ptr<foundation::PacketTunnelFlow> flow = brevanto_test::OpenNamespacedTun(harness, ns, "brevanto0", &error);
  int user = -1;
  brevanto_test::RunInNamespace(ns, [&] { user = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (!flow || user < 0) {
    state.SkipWithError("the namespaced TUN device could not be set up");
    if (user >= 0) close(user);
    return;
  }
  const int buffer = 4 << 20;
  setsockopt(user, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  setsockopt(user, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(40000);
  inet_pton(AF_INET, "10.202.0.2", &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(9);
  inet_pton(AF_INET, "10.202.0.5", &remote.sin_addr);
  if (bind(user, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    state.SkipWithError("bind");
    close(user);
    return;
  }
  {
    HandlerPath path(std::move(flow), true);
    const std::vector<uint8_t> datagram(length - 28, 0x5A);
    MeasurePath(state, path, user, length, datagram.size(), [&] {
      for (int i = 0; i < kBatch; ++i) {
        if (sendto(user, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) !=
            ssize_t(datagram.size())) {
          state.SkipWithError("the namespace does not take datagrams");
          return false;
        }
      }
      return true;
    });
  }
  close(user);
}
BENCHMARK(BM_PacketPath_RoundTripTunDevice)->ArgName("bytes")->Arg(1400)->Arg(64)->UseRealTime();

}  // namespace
