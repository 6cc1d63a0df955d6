// The engine host's packet-flow processor, each way, 1400-byte packets in batches of 64:
//  - read: a flow hands a batch over -> the processor's read step -> readPacketsFromTun ->
//    the tunnel device's BufferReadPacketsData into pooled packets;
//  - write: writePacketToTun -> the registered function -> the processor -> the flow.
// From memory (a flow that makes no system call) for the processor's own cost, then over a
// socket pair and, with CAP_NET_ADMIN, a TUN device in a namespace made for the run.
// Allocations are counted by this program's operator new.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "bench/support/allocation_counter.h"
#include "clientsdk/linux_tunnel_provider.h"
#include "clientsdk/packet_processor.h"
#include "clientsdk/tunnel_provider.h"
#include "foundation/packet_tunnel_flow.h"
#include "net/base/packet_deque.h"
#include "rtc_base/thread.h"
#include "settings/settings.h"
#include "support/netns_harness.h"
#include "tun/tun_manager.h"

namespace {

using brevanto::PacketDeque;
using brevanto::PacketProcessor;
using brevanto::TunManager;
using Clock = std::chrono::steady_clock;

constexpr size_t kPacketLength = 1400;
constexpr int kBatch = 64;

std::vector<uint8_t> Ipv4Packet(uint16_t id) {
  std::vector<uint8_t> b(kPacketLength, 0x5A);
  b[0] = 0x45;
  b[2] = kPacketLength >> 8;
  b[3] = kPacketLength & 0xFF;
  b[4] = id >> 8;
  b[5] = id & 0xFF;
  b[8] = 64;
  b[9] = 17;
  const uint8_t src[4] = {10, 202, 0, 2};
  const uint8_t dst[4] = {203, 0, 113, 5};
  std::memcpy(&b[12], src, 4);
  std::memcpy(&b[16], dst, 4);
  return b;
}

// A flow in memory: hands the same batch over on each Deliver, and writes go nowhere.
class MemoryFlow : public brevanto::TunnelPacketFlow {
 public:
  MemoryFlow() {
    for (int i = 0; i < kBatch; ++i) packets_.push_back(Ipv4Packet(static_cast<uint16_t>(i)));
    for (const std::vector<uint8_t>& packet : packets_) batch_.push_back({packet.data(), packet.size()});
  }
  void setReadHandler(ReadHandler handler) override { handler_ = std::move(handler); }
  void readPackets() override { ++armed; }
  int writePacket(const uint8_t* bytes, size_t length, int family) override {
    sink_ += bytes[length - 1] + family;
    return 0;
  }
  void Deliver() { handler_(std::span<const foundation::FlowPacket>(batch_)); }

  int64_t armed = 0;

 private:
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<foundation::FlowPacket> batch_;
  ReadHandler handler_;
  uint64_t sink_ = 0;
};

// The engine's tunnel device behind the bridge, attached, with pooled packets.
class EngineDevice {
 public:
  EngineDevice() {
    char folder[] = "/tmp/brevanto-host-bench-XXXXXX";
    if (mkdtemp(folder)) folder_ = folder;
    brevanto::settings::Instance(folder_ + "/settings.txt");
    brevanto::PacketManager.Init(true, brevanto::PacketPool::DEFAULT);
    tun_->Initialize(&main_);
    brevanto::setBridgeTunManager(tun_);
    tun_->AttachToTun();
  }
  ~EngineDevice() {
    tun_->Close(false);
    brevanto::setBridgeTunManager(nullptr);
    tun_.reset();
    brevanto::settings::Deinit();
    if (!folder_.empty()) std::system(("rm -rf " + folder_).c_str());
  }
  // Takes the packets out of the read queue (the packet handler's work, not measured); the
  // number taken.
  int Drain() {
    int taken = 0;
    for (int i = 0; i < 1000; ++i) {
      batch_.clear();
      bool more = false;
      if (!tun_->ReadPackets(batch_, more, 1 << 20, kBatch, false)) break;
      taken += static_cast<int>(batch_.size());
    }
    batch_.clear();
    main_.ProcessMessages(0);
    return taken;
  }

 private:
  std::string folder_;
  rtc::AutoThread main_;
  std::shared_ptr<TunManager> tun_ = std::make_shared<TunManager>();
  PacketDeque batch_;
};

void Report(benchmark::State& state, int64_t packets, int64_t ns, int64_t allocations) {
  state.SetItemsProcessed(packets);
  state.counters["ns_per_packet"] = static_cast<double>(ns) / static_cast<double>(packets ? packets : 1);
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(packets ? packets : 1);
}

void BM_TunnelHost_ReadFromMemory(benchmark::State& state) {
  EngineDevice device;
  PacketProcessor processor;
  auto flow = std::make_shared<MemoryFlow>();
  processor.setPacketFlow(flow);
  flow->Deliver();  // warm-up: the pool's first packets
  device.Drain();
  int64_t packets = 0, ns = 0, allocations = 0;
  for (auto _ : state) {
    const int64_t before = brevanto_bench::AllocationCount();
    const auto start = Clock::now();
    flow->Deliver();
    const auto spent = Clock::now() - start;
    allocations += brevanto_bench::AllocationCount() - before;
    ns += std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
    if (device.Drain() != kBatch) {
      state.SkipWithError("the batch did not reach the read queue");
      return;
    }
    packets += kBatch;
  }
  Report(state, packets, ns, allocations);
}
BENCHMARK(BM_TunnelHost_ReadFromMemory)->UseManualTime();

// The processor's and the bridge's share of the read alone: no tunnel device behind the bridge,
// so every packet is dropped there at once (and the loop pauses, which Deliver ignores).
void BM_TunnelHost_ReadStepWithoutDevice(benchmark::State& state) {
  PacketProcessor processor;
  auto flow = std::make_shared<MemoryFlow>();
  processor.setPacketFlow(flow);
  int64_t packets = 0, ns = 0, allocations = 0;
  for (auto _ : state) {
    const int64_t before = brevanto_bench::AllocationCount();
    const auto start = Clock::now();
    flow->Deliver();
    const auto spent = Clock::now() - start;
    allocations += brevanto_bench::AllocationCount() - before;
    ns += std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
    packets += kBatch;
  }
  Report(state, packets, ns, allocations);
}
BENCHMARK(BM_TunnelHost_ReadStepWithoutDevice)->UseManualTime();

// The engine's writes through the bridge into `flow`; one iteration is kBatch writes.
void MeasureWrites(benchmark::State& state, std::shared_ptr<brevanto::TunnelPacketFlow> flow,
                   const std::function<void()>& after_batch) {
  PacketProcessor processor;
  processor.setPacketFlow(flow);
  brevanto::registerTunWriteFunction([&processor](const uint8_t* bytes, size_t length) {
    return processor.writePacketToPacketFlow(bytes, length);
  });
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < kBatch; ++i) packets.push_back(Ipv4Packet(static_cast<uint16_t>(i)));
  int64_t count = 0, ns = 0, allocations = 0;
  for (auto _ : state) {
    const int64_t before = brevanto_bench::AllocationCount();
    const auto start = Clock::now();
    for (const std::vector<uint8_t>& packet : packets) {
      if (brevanto::writePacketToTun(packet.data(), packet.size()) != 0) {
        state.SkipWithError("the flow refused a write");
        brevanto::registerTunWriteFunction(nullptr);
        return;
      }
    }
    const auto spent = Clock::now() - start;
    allocations += brevanto_bench::AllocationCount() - before;
    ns += std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
    if (after_batch) after_batch();
    count += kBatch;
  }
  brevanto::registerTunWriteFunction(nullptr);
  Report(state, count, ns, allocations);
}

void BM_TunnelHost_WriteToMemory(benchmark::State& state) { MeasureWrites(state, std::make_shared<MemoryFlow>(), nullptr); }
BENCHMARK(BM_TunnelHost_WriteToMemory)->UseManualTime();

// A socket pair stands in for the device: one end is the flow's, the other the system's.
bool SocketPair(int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
  const int buffer = 4 << 20;
  for (int i = 0; i < 2; ++i) {
    setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  }
  return true;
}

void BM_TunnelHost_WriteToSocketPair(benchmark::State& state) {
  int fds[2];
  if (!SocketPair(fds)) {
    state.SkipWithError("socketpair");
    return;
  }
  auto flow = std::make_shared<brevanto::LinuxPacketFlow>(foundation::PacketTunnelFlow::FromDescriptor(fds[0], "brevanto-bench"));
  std::vector<uint8_t> back(kPacketLength + 100);
  MeasureWrites(state, flow, [&] {
    while (recv(fds[1], back.data(), back.size(), 0) > 0) {
    }
  });
  close(fds[1]);
}
BENCHMARK(BM_TunnelHost_WriteToSocketPair)->UseManualTime();

// The whole read: the batch is sent into the socket pair, the flow's thread reads it and runs
// the processor's read step; the time runs until the batch is in the engine's read queue.
void BM_TunnelHost_ReadFromSocketPair(benchmark::State& state) {
  int fds[2];
  if (!SocketPair(fds)) {
    state.SkipWithError("socketpair");
    return;
  }
  EngineDevice device;
  PacketProcessor processor;
  auto flow = std::make_shared<brevanto::LinuxPacketFlow>(foundation::PacketTunnelFlow::FromDescriptor(fds[0], "brevanto-bench"));
  processor.setPacketFlow(flow);
  processor.readIPPackets();
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < kBatch; ++i) packets.push_back(Ipv4Packet(static_cast<uint16_t>(i)));
  int64_t count = 0, ns = 0, allocations = 0;
  for (auto _ : state) {
    const uint64_t read_before = flow->device().packets_read();
    const int64_t before = brevanto_bench::AllocationCount();
    const auto start = Clock::now();
    for (const std::vector<uint8_t>& packet : packets) send(fds[1], packet.data(), packet.size(), 0);
    const auto deadline = start + std::chrono::seconds(5);
    while (flow->device().packets_read() < read_before + kBatch || flow->device().read_armed() == false) {
      if (Clock::now() > deadline) {
        state.SkipWithError("the batch was not read");
        return;
      }
    }
    const auto spent = Clock::now() - start;
    allocations += brevanto_bench::AllocationCount() - before;
    ns += std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
    count += device.Drain();
  }
  flow.reset();
  close(fds[1]);
  Report(state, count, ns, allocations);
}
BENCHMARK(BM_TunnelHost_ReadFromSocketPair)->UseManualTime();

// Writes into a TUN device in a namespace made for the run; the kernel takes each packet
// (and drops it: nothing answers behind the device).
void BM_TunnelHost_WriteToTunDevice(benchmark::State& state) {
  if (!brevanto_test::HasNetAdmin()) {
    state.SkipWithError("needs CAP_NET_ADMIN for a TUN device in a namespace");
    return;
  }
  brevanto_test::NetnsHarness harness;
  const std::string ns = harness.AddNamespace("hostbench");
  std::unique_ptr<foundation::PacketTunnelFlow> device;
  brevanto_test::RunInNamespace(ns, [&] {
    std::string error;
    device = foundation::PacketTunnelFlow::OpenTunDevice("brevanto0", &error);
  });
  if (!device || !harness.Ip(ns, "addr add 10.202.0.2/24 dev brevanto0") ||
      !harness.Ip(ns, "link set brevanto0 mtu 1500 up")) {
    state.SkipWithError("the namespaced TUN device could not be set up");
    return;
  }
  MeasureWrites(state, std::make_shared<brevanto::LinuxPacketFlow>(std::move(device)), nullptr);
}
BENCHMARK(BM_TunnelHost_WriteToTunDevice)->UseManualTime();

}  // namespace
