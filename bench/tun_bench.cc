// The tunnel device's path: packet flow -> BufferReadPacketData -> read queue -> ReadPackets
// (no classifier: verdict 0) -> WritePacket -> "tun-tx" -> packet flow, over a socket pair
// standing in for the device, and over a TUN device in a network namespace when the program
// may make one. Allocations are counted by replacing this program's operator new.
// BM_Tun_StreamInto / BM_Tun_StreamOutOf: each way on its own at full speed through the TUN
// device, the user's side a UDP socket on a thread of its own: what the engine thread takes
// out of the read queue, and what reaches the user's socket of what the engine writes.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "bench/support/allocation_counter.h"
#include "foundation/packet_tunnel_flow.h"
#include "net/base/packet_deque.h"
#include "rtc_base/signaler.h"
#include "rtc_base/thread.h"
#include "settings/settings.h"
#include "support/netns_harness.h"
#include "tun/tun_manager.h"
#include "tun/tun_writer.h"

namespace {

using brevanto::Packet;
using brevanto::PacketDeque;
using brevanto::TunManager;
using Clock = std::chrono::steady_clock;

constexpr size_t kPacketLength = 1400;
constexpr int kBatch = 64;

// An IPv4 UDP packet of kPacketLength bytes from 10.202.0.2:`sport` to 203.0.113.5:9.
std::vector<uint8_t> UdpPacket(uint16_t sport) {
  std::vector<uint8_t> b(kPacketLength, 0x5A);
  b[0] = 0x45;
  b[2] = kPacketLength >> 8;
  b[3] = kPacketLength & 0xFF;
  b[8] = 64;
  b[9] = 17;
  const uint8_t src[4] = {10, 202, 0, 2};
  const uint8_t dst[4] = {203, 0, 113, 5};
  std::memcpy(&b[12], src, 4);
  std::memcpy(&b[16], dst, 4);
  b[20] = sport >> 8;
  b[21] = sport & 0xFF;
  b[23] = 9;
  const size_t udp = kPacketLength - 20;
  b[24] = udp >> 8;
  b[25] = udp & 0xFF;
  b[26] = b[27] = 0;
  return b;
}

// Waits (bounded) until `fd` is readable.
bool WaitReadable(int fd) {
  pollfd wait{fd, POLLIN, 0};
  return poll(&wait, 1, 5000) == 1;
}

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

// The 1400-byte IPv4 UDP packet from 10.202.0.5:9 to the user's socket at 10.202.0.2:40000,
// with its header checksum (the kernel checks it) and no UDP checksum.
std::vector<uint8_t> UserBoundPacket() {
  std::vector<uint8_t> b = UdpPacket(9);
  TurnAround(b.data());
  const uint8_t source[4] = {10, 202, 0, 5};
  std::memcpy(&b[12], source, 4);
  // UdpPacket fills the header's unset bytes too: no TOS, id, fragmenting or checksum yet.
  b[1] = 0;
  std::memset(&b[4], 0, 4);
  b[10] = b[11] = 0;
  b[20] = 0;
  b[21] = 9;
  b[22] = 40000 >> 8;
  b[23] = 40000 & 0xFF;
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (b[i] << 8) | b[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  b[10] = static_cast<uint8_t>(~sum >> 8);
  b[11] = static_cast<uint8_t>(~sum & 0xFF);
  return b;
}

// The engine side shared by both device forms: the tunnel device with its threads, the
// host's processor stand-in, and the engine thread (the benchmark's own).
class DevicePath {
 public:
  explicit DevicePath(std::unique_ptr<foundation::PacketTunnelFlow> flow) : flow_(std::move(flow)) {
    char folder[] = "/tmp/brevanto-tun-bench-XXXXXX";
    if (mkdtemp(folder)) folder_ = folder;
    brevanto::settings::Instance(folder_ + "/settings.txt");
    brevanto::PacketManager.Init(true, brevanto::PacketPool::DEFAULT);
    flow_->SetReadHandler([this](std::span<const foundation::FlowPacket> packets) {
      brevanto::handlePacketsFromTun(packets);
      if (brevanto::handleTunReadsBlocked()) {
        pauses_.fetch_add(1, std::memory_order_relaxed);
        waiting_.store(true);
      } else {
        flow_->ReadPackets();
      }
    });
    brevanto::registerTunWriteFunction(
        [this](const uint8_t* data, size_t length) { return flow_->WritePacket(data, length); });
    brevanto::registerTunWriteBatchFunction([this](std::span<const foundation::FlowPacket> packets, size_t* written) {
      return flow_->WritePackets(packets, written);
    });
    brevanto::registerTunResumeFunction([this] {
      if (waiting_.exchange(false)) flow_->ReadPackets();
    });
    tun_ = std::make_shared<TunManager>();
    tun_->Initialize(&main_);
    brevanto::setBridgeTunManager(tun_);
    tun_->AttachToTun();
    flow_->ReadPackets();
  }
  ~DevicePath() {
    tun_->Close(false);
    brevanto::setBridgeTunManager(nullptr);
    brevanto::registerTunWriteFunction(nullptr);
    brevanto::registerTunWriteBatchFunction(nullptr);
    brevanto::registerTunResumeFunction(nullptr);
    flow_.reset();
    tun_.reset();
    brevanto::settings::Deinit();
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  // Reads `count` packets out of the read queue and writes each back to the flow; the time
  // spent in ReadPackets and WritePacket is added to `main_ns`. False when they did not come.
  // With `swap`, each packet is turned around (addresses and ports swapped, which keeps every
  // checksum) before it is written back, outside the timed calls.
  // Takes one batch out of the read queue (waiting for one, bounded) and releases it; adds
  // its packets to `taken` and the time ReadPackets took to `main_ns`. As the packet handler's
  // read pass does, the engine thread turns to its other messages (among them the manager's
  // own resume of the device's reads) after at most kBatchesPerPass batches.
  foundation::PacketTunnelFlow& flow() { return *flow_; }
  TunManager& manager() { return *tun_; }
  // Times the read handler found reads blocked and left the device unarmed.
  uint64_t pauses() const { return pauses_.load(std::memory_order_relaxed); }

  bool ReadAndRelease(uint64_t* taken, int64_t* main_ns) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      batch_.clear();
      bool more = false;
      const auto start = Clock::now();
      if (tun_->ReadPackets(batch_, more, 1 << 20, kBatch, false)) {
        *main_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        *taken += batch_.size();
        batch_.clear();
        if (++batches_in_pass_ == kBatchesPerPass || !more) {
          batches_in_pass_ = 0;
          main_.ProcessMessages(0);
        }
        return true;
      }
      batches_in_pass_ = 0;
      main_.ProcessMessages(0);
    }
    return false;
  }

  // Writes a copy of `ip` to the device through the manager, as a packet from the tunnel.
  bool WriteOne(const std::vector<uint8_t>& ip) {
    rtc::scoped_refptr<Packet> packet(brevanto::PacketManager.GetPacket(ip.size()));
    if (!packet) return false;
    std::memcpy(packet->GetPacketPayload(), ip.data(), ip.size());
    packet->SetPayloadLength(ip.size());
    tun_->WritePacket(packet.get(), nullptr);
    return true;
  }

  bool ReadAndWriteBack(int count, int64_t* main_ns, bool swap = false) {
    int got = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got < count && Clock::now() < deadline) {
      batch_.clear();
      bool more = false;
      const auto start = Clock::now();
      const bool read = tun_->ReadPackets(batch_, more, 1 << 20, kBatch, false);
      int64_t spent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      // A read that finds nothing is this benchmark polling; the packet handler reads when the
      // device signals packets, so those calls are not counted.
      if (!read) spent = 0;
      if (read && swap) {
        for (size_t i = 0; i < batch_.size(); ++i) TurnAround(batch_[i]->GetPacketPayload());
      }
      if (read) {
        const auto write_start = Clock::now();
        for (size_t i = 0; i < batch_.size(); ++i) tun_->WritePacket(batch_[i], nullptr);
        spent += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - write_start).count();
        got += static_cast<int>(batch_.size());
      } else {
        // The engine thread's own work: resuming reads.
        main_.ProcessMessages(0);
      }
      *main_ns += spent;
    }
    batch_.clear();
    return got >= count;
  }

 private:
  std::string folder_;
  rtc::AutoThread main_;
  std::unique_ptr<foundation::PacketTunnelFlow> flow_;
  std::shared_ptr<TunManager> tun_;
  std::atomic<bool> waiting_{false};
  std::atomic<uint64_t> pauses_{0};
  PacketDeque batch_;
  // The packet handler's most batches in one read pass.
  static constexpr int kBatchesPerPass = 16;
  int batches_in_pass_ = 0;
};

// CPU time, in nanoseconds, that this process's thread named `name` has used so far (the
// first such thread); 0 when there is none.
int64_t ThreadCpuNanoseconds(const std::string& name) {
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::FILE* comm = std::fopen((task.path() / "comm").c_str(), "r");
    if (!comm) continue;
    char text[32] = {};
    const bool named = std::fgets(text, sizeof(text), comm) && std::string(text).rfind(name, 0) == 0;
    std::fclose(comm);
    if (!named) continue;
    std::FILE* stat = std::fopen((task.path() / "stat").c_str(), "r");
    if (!stat) return 0;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof(line), stat) != nullptr;
    std::fclose(stat);
    if (!read) return 0;
    // Fields 14 and 15, user and system time in clock ticks, follow the ")" that ends the name.
    const char* rest = std::strrchr(line, ')');
    unsigned long long user = 0, system = 0;
    if (!rest || std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
      return 0;
    return static_cast<int64_t>((user + system) * (1000000000ULL / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK))));
  }
  return 0;
}

void Report(benchmark::State& state, int64_t packets, int64_t main_ns, int64_t allocations) {
  state.SetBytesProcessed(packets * static_cast<int64_t>(kPacketLength) * 2);
  state.SetItemsProcessed(packets);
  state.counters["main_ns_per_packet"] = static_cast<double>(main_ns) / static_cast<double>(packets ? packets : 1);
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocations) / static_cast<double>(packets ? packets : 1);
}

// Sends a batch with `send_batch`, lets the engine read it and write it back (turned around
// when `turn_around`), and reads every packet back on `user`, `returned_length` bytes each;
// three warm-up batches first.
template <typename SendBatch>
void MeasureDevicePath(benchmark::State& state, DevicePath& path, int user, size_t returned_length, bool turn_around,
                       SendBatch send_batch) {
  std::vector<uint8_t> back(kPacketLength + 100);
  int64_t done = 0;
  int64_t main_ns = 0;
  int64_t allocations = 0;
  int warmup = 3;
  for (auto _ : state) {
    const int64_t before = brevanto_bench::AllocationCount();
    if (!send_batch()) return;
    int64_t spent = 0;
    if (!path.ReadAndWriteBack(kBatch, &spent, turn_around)) {
      state.SkipWithError("packets did not reach the read queue");
      return;
    }
    for (int i = 0; i < kBatch; ++i) {
      if (!WaitReadable(user) || recv(user, back.data(), back.size(), 0) != ssize_t(returned_length)) {
        state.SkipWithError("packets did not come back");
        return;
      }
    }
    if (warmup > 0) {
      --warmup;
      continue;
    }
    allocations += brevanto_bench::AllocationCount() - before;
    main_ns += spent;
    done += kBatch;
  }
  Report(state, done, main_ns, allocations);
}

// The device is a SOCK_SEQPACKET pair; the benchmark plays the user's side on the other end.
void BM_Tun_DevicePathSocketPair(benchmark::State& state) {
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
  DevicePath path(foundation::PacketTunnelFlow::FromDescriptor(fds[0], "brevanto-pair"));
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < kBatch; ++i) packets.push_back(UdpPacket(static_cast<uint16_t>(40000 + i % 8)));

  MeasureDevicePath(state, path, user, kPacketLength, false, [&] {
    for (const auto& packet : packets) {
      if (send(user, packet.data(), packet.size(), 0) != ssize_t(packet.size())) {
        state.SkipWithError("the flow does not take packets");
        return false;
      }
    }
    return true;
  });
  close(user);
}
BENCHMARK(BM_Tun_DevicePathSocketPair)->UseRealTime();

// The device is a TUN device in a network namespace made for the run: a UDP socket there
// sends to an address behind the device, and the packets the engine writes back, turned
// around, reach that socket again through the kernel.
void BM_Tun_DevicePathTunDevice(benchmark::State& state) {
  if (!brevanto_test::HasNetAdmin()) {
    state.SkipWithError("needs CAP_NET_ADMIN for a TUN device in a namespace");
    return;
  }
  brevanto_test::NetnsHarness harness;
  const std::string ns = harness.AddNamespace("tunbench");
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
  inet_pton(AF_INET, "10.202.0.2", &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(9);
  inet_pton(AF_INET, "10.202.0.5", &remote.sin_addr);
  if (bind(user, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    state.SkipWithError("bind");
    return;
  }
  DevicePath path(std::move(flow));
  const std::vector<uint8_t> datagram(kPacketLength - 28, 0x5A);
  MeasureDevicePath(state, path, user, datagram.size(), true, [&] {
    for (int i = 0; i < kBatch; ++i) {
      if (sendto(user, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) !=
          ssize_t(datagram.size())) {
        state.SkipWithError("the namespace does not take datagrams");
        return false;
      }
    }
    return true;
  });
  close(user);
}
BENCHMARK(BM_Tun_DevicePathTunDevice)->UseRealTime();

// The engine thread's share alone: packets put in the read queue as the bridge does, then
// read with ReadPackets and handed to WritePacket, with a platform write that costs nothing.
void BM_Tun_MainReadWrite(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  close(fds[1]);
  DevicePath path(foundation::PacketTunnelFlow::FromDescriptor(fds[0], "brevanto-idle"));
  brevanto::registerTunWriteFunction([](const uint8_t*, size_t) { return 0; });
  brevanto::registerTunWriteBatchFunction([](std::span<const foundation::FlowPacket> batch, size_t* written) {
    *written = batch.size();
    return 0;
  });
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < kBatch; ++i) packets.push_back(UdpPacket(static_cast<uint16_t>(40000 + i % 8)));
  int64_t done = 0;
  int64_t main_ns = 0;
  int64_t allocations = 0;
  int warmup = 3;
  for (auto _ : state) {
    const int64_t before = brevanto_bench::AllocationCount();
    for (const auto& packet : packets) brevanto::handlePacketFromTun(packet.data(), packet.size());
    int64_t spent = 0;
    if (!path.ReadAndWriteBack(kBatch, &spent)) {
      state.SkipWithError("packets did not reach the read queue");
      return;
    }
    if (warmup > 0) {
      --warmup;
      continue;
    }
    allocations += brevanto_bench::AllocationCount() - before;
    main_ns += spent;
    done += kBatch;
  }
  Report(state, done, main_ns, allocations);
}
BENCHMARK(BM_Tun_MainReadWrite)->UseRealTime();

// The namespaced TUN device and a UDP socket of the user's at 10.202.0.2:40000 behind it, or
// a reason to skip.
struct StreamSetUp {
  brevanto_test::NetnsHarness harness;
  std::unique_ptr<DevicePath> path;
  int user = -1;
  std::string skip;
  explicit StreamSetUp(bool offloads, bool batched_reads = true) {
    if (!brevanto_test::HasNetAdmin()) {
      skip = "needs CAP_NET_ADMIN for a TUN device in a namespace";
      return;
    }
    const std::string ns = harness.AddNamespace("tunstream");
    std::string error;
    foundation::PacketTunnelFlow::SetBatchedReadsForTesting(batched_reads);
    std::unique_ptr<foundation::PacketTunnelFlow> flow =
        brevanto_test::OpenNamespacedTun(harness, ns, "brevanto0", &error, offloads);
    foundation::PacketTunnelFlow::SetBatchedReadsForTesting(true);
    brevanto_test::RunInNamespace(ns, [&] { user = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (!flow || user < 0) {
      skip = "the namespaced TUN device could not be set up";
      return;
    }
    const int buffer = 8 << 20;
    setsockopt(user, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(user, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(40000);
    inet_pton(AF_INET, "10.202.0.2", &local.sin_addr);
    if (bind(user, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      skip = "bind";
      return;
    }
    path = std::make_unique<DevicePath>(std::move(flow));
  }
  ~StreamSetUp() {
    path.reset();
    if (user >= 0) close(user);
  }
};

void ReportStream(benchmark::State& state, uint64_t packets, double seconds) {
  state.counters["Gbit_per_s"] = static_cast<double>(packets * kPacketLength) * 8 / seconds / 1e9;
  state.counters["packets_per_s"] = static_cast<double>(packets) / seconds;
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}

// Into the engine: the user's socket sends 1372-byte datagrams (1400-byte packets) to an
// address behind the device as fast as it can; one iteration is one batch the engine thread
// takes out of the read queue. The first argument opens the device with offloads (1) or
// without; the second has the flow make a batch's reads in one system call (1) or one read(2)
// each (0); the third has the user's socket send 44 datagrams at a time with UDP segmentation
// (1), which a device with offloads takes as one packet that the flow splits.
void BM_Tun_StreamInto(benchmark::State& state) {
  StreamSetUp setup(state.range(0) != 0, state.range(1) != 0);
  if (!setup.skip.empty()) {
    state.SkipWithError(setup.skip.c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> offered{0};
  std::thread sender([&] {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(9);
    inet_pton(AF_INET, "10.202.0.5", &remote.sin_addr);
    // With segmentation each message is 44 datagrams' worth that the kernel cuts.
    const bool segmented = state.range(2) != 0;
    constexpr int kSegments = 44;
    const int segment = static_cast<int>(kPacketLength - 28);
    if (segmented && setsockopt(setup.user, SOL_UDP, UDP_SEGMENT, &segment, sizeof(segment)) != 0) return;
    std::vector<uint8_t> datagram((kPacketLength - 28) * (segmented ? kSegments : 1), 0x5A);
    const int burst = segmented ? 1 : 32;
    constexpr int kBurst = 32;
    mmsghdr messages[kBurst];
    iovec iov{datagram.data(), datagram.size()};
    for (mmsghdr& m : messages) {
      m.msg_hdr = msghdr{};
      m.msg_hdr.msg_name = &remote;
      m.msg_hdr.msg_namelen = sizeof(remote);
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = sendmmsg(setup.user, messages, burst, 0);
      if (n > 0) offered.fetch_add(static_cast<uint64_t>(n) * (segmented ? kSegments : 1), std::memory_order_relaxed);
    }
  });
  uint64_t taken = 0;
  int64_t main_ns = 0;
  const uint64_t read_before = setup.path->flow().packets_read();
  const uint64_t batches_before = setup.path->flow().batches_read();
  const uint64_t pauses_before = setup.path->pauses();
  const int64_t reader_before = ThreadCpuNanoseconds("tun-flow");
  const auto start = Clock::now();
  for (auto _ : state) {
    int64_t spent = 0;
    if (!setup.path->ReadAndRelease(&taken, &spent)) {
      state.SkipWithError("packets stopped reaching the read queue");
      break;
    }
    main_ns += spent;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t reader_ns = ThreadCpuNanoseconds("tun-flow") - reader_before;
  stop.store(true);
  sender.join();
  ReportStream(state, taken, seconds);
  state.counters["offered_per_s"] = static_cast<double>(offered.load()) / seconds;
  // What the device's reader took from the kernel, and in how many wake-ups.
  const uint64_t read = setup.path->flow().packets_read() - read_before;
  state.counters["read_per_s"] = static_cast<double>(read) / seconds;
  state.counters["packets_per_wakeup"] =
      static_cast<double>(read) / static_cast<double>(std::max<uint64_t>(1, setup.path->flow().batches_read() - batches_before));
  state.counters["main_ns_per_packet"] = static_cast<double>(main_ns) / static_cast<double>(taken ? taken : 1);
  // The reader thread's CPU time per packet it read (clock-tick resolution), the share of the
  // run it was busy, and how often it stopped because the engine said reads were blocked.
  state.counters["reader_ns_per_packet"] = static_cast<double>(reader_ns) / static_cast<double>(read ? read : 1);
  state.counters["reader_busy"] = static_cast<double>(reader_ns) / 1e9 / seconds;
  state.counters["pauses_per_s"] = static_cast<double>(setup.path->pauses() - pauses_before) / seconds;
  state.counters["batched_reads"] = setup.path->flow().batched_reads() ? 1 : 0;
}
BENCHMARK(BM_Tun_StreamInto)
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 1})
    ->Args({1, 0, 1})
    ->Args({0, 1, 1})
    ->UseRealTime()
    ->MinTime(2);

// Out of the engine: the engine thread writes packets to the user's socket through the writer
// as fast as the device takes them (at most 4096 written and not yet received); the user's
// socket reads them with recvmmsg on a thread of its own. One iteration is one packet written.
// The first argument opens the device with offloads (1) or without; the second lets a plain
// device's writes of one drain step go in one system call (1) or one write(2) each (0).
void BM_Tun_StreamOutOf(benchmark::State& state) {
  StreamSetUp setup(state.range(0) != 0, state.range(1) != 0);
  if (!setup.skip.empty()) {
    state.SkipWithError(setup.skip.c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    constexpr int kSlots = 64;
    std::vector<uint8_t> buffers(kSlots * 2048);
    mmsghdr messages[kSlots];
    iovec iovs[kSlots];
    pollfd readable{setup.user, POLLIN, 0};
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kSlots; ++i) {
        iovs[i] = iovec{&buffers[i * 2048], 2048};
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_iov = &iovs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(setup.user, messages, kSlots, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      } else {
        poll(&readable, 1, 10);
      }
    }
  });
  const std::vector<uint8_t> packet = UserBoundPacket();
  uint64_t written = 0;
  uint64_t waits = 0;
  int64_t main_ns = 0;
  const int64_t allocations_before = brevanto_bench::AllocationCount();
  const auto start = Clock::now();
  for (auto _ : state) {
    // Bounded: what the device has not delivered yet stays below 4096 packets.
    for (int i = 0; i < 1000000 && written - received.load(std::memory_order_relaxed) > 4096; ++i) {
      ++waits;
      std::this_thread::yield();
    }
    const auto write_start = Clock::now();
    if (!setup.path->WriteOne(packet)) {
      state.SkipWithError("packet pool exhausted");
      break;
    }
    main_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - write_start).count();
    ++written;
  }
  // What is still on its way, for at most 2 s.
  for (int i = 0; i < 200 && received.load() < written; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t allocations = brevanto_bench::AllocationCount() - allocations_before;
  stop.store(true);
  reader.join();
  ReportStream(state, received.load(), seconds);
  state.counters["lost"] = static_cast<double>(written - std::min<uint64_t>(written, received.load()));
  state.counters["main_ns_per_packet"] = static_cast<double>(main_ns) / static_cast<double>(written ? written : 1);
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(written ? written : 1);
}
BENCHMARK(BM_Tun_StreamOutOf)->Args({0, 1})->Args({1, 1})->Args({0, 0})->UseRealTime()->MinTime(2);

// Bursts of packets queued back to back to a writer whose platform write is free: the wakes
// of "tun-tx" per packet.
class NullWriter : public brevanto::TunWriter {
 public:
  std::atomic<int64_t> written{0};

 protected:
  bool WriteInternal(uint64_t, const uint8_t*, size_t, int*) override {
    written.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool WritePacketInternal(Packet*, int*) override {
    written.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

void BM_Tun_WriterBurst(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  auto thread = rtc::Thread::CreateWithSocketServer();
  thread->Start();
  NullWriter writer;
  thread->BlockingCall([&] { writer.Start(); });
  rtc::scoped_refptr<Packet> packet(Packet::Create(kPacketLength + Packet::HEADER_LENGTH + 100));
  packet->SetPayloadLength(kPacketLength);
  int64_t queued = 0;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) writer.WritePacket(packet.get(), nullptr);
    queued += burst;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (writer.written.load(std::memory_order_relaxed) < queued && Clock::now() < deadline) {
    }
  }
  thread->BlockingCall([&] { writer.Stop(); });
  thread->Stop();
  state.SetItemsProcessed(queued);
  state.counters["wakes_per_packet"] =
      static_cast<double>(writer.LoopWakeups()) / static_cast<double>(queued ? queued : 1);
}
BENCHMARK(BM_Tun_WriterBurst)->Arg(64)->Arg(1000)->UseRealTime();

}  // namespace
