// The local flow proxy: the choice of adapter for a new flow (8 adapters, 100 custom rules,
// failover), and a 1400-byte datagram through the SOCKS client to the relay of the tests'
// SOCKS server on loopback and back, next to the same round trip over two bare UDP sockets in
// the same run. Everything runs on this program's thread, so the CPU time per iteration is the
// whole cost of one round trip. The proxy device's mapping: a 1400-byte segment mapped in and
// written to a socket pair that stands in for the device, and one read from it and mapped back
// out, next to the same write and read without a mapping. The TCP flow proxy's relay of 64 MiB
// next to the same transfer direct, and the cost of 1000 idle linked flows. Allocations per
// operation are counted by this program's operator new ("allocs"). The proxy statistics: one
// byte report on an adapter that has its entry, and one statistics pass over 16 busy adapters
// with the TCP and ICMP figures stubbed, against the adapter manager's own network statistics.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "webrtc/session_stats.h"
#include "webrtc/usage_limit_database.h"
#include "base/synchronizedratetracker.h"
#include "base/timefunc.h"
#include "bench/support/allocation_counter.h"
#include "net/networkdata.h"
#include "proxyproto/flow_mapping.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/tcp_proxy.h"
#include "proxyproto/tcp_proxy_socket.h"
#include "rtc_base/physical_socket_server.h"
#include "proxyproto/proxy_controller.h"
#include "proxyproto/proxy_stats.h"
#include "proxyproto/udp_proxy.h"
#include "rtc_base/socket.h"
#include "rtc_base/thread.h"
#include "socks/socks_proxy_client.h"
#include "socks/socks_proxy_client_socket_wrapper.h"
#include "webrtc/brevanto_network.h"
#include "support/ip_packet_builder.h"
#include "support/socks_test_server.h"

namespace {

namespace net = proxyproto::net;

constexpr size_t kDatagramSize = 1400;

void ReportAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
}

rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress address;
  rtc::IPFromString(text, &address);
  return address;
}

// Adapter i: a guid as the adapter manager makes them, 10.<i>.0.5/24, priorities 0 to 2.
brevanto::NetworkData BenchAdapter(int i) {
  brevanto::NetworkData network;
  network.guid = "6f1c2a4e-9b7d-4c3a-8e21-0000000000" + std::to_string(10 + i);
  network.name = "Adapter " + std::to_string(i);
  network.description = "enp" + std::to_string(i) + "s0";
  network.ip = Ip("10." + std::to_string(i) + ".0.5");
  network.prefixLength = 24;
  network.priority = static_cast<uint32_t>(i % 3);
  network.isp = "Example Broadband " + std::to_string(i);
  return network;
}

// Eight adapters of mixed qualities in failover mode, 100 rules for other destinations.
void SetUpSelection() {
  net::ResetForTesting();
  net::SetRoutingMode(net::ROUTING_FAILOVER);
  brevanto::NetworkDataList adapters;
  for (int i = 0; i < 8; ++i) adapters.push_back(BenchAdapter(i));
  std::vector<std::string> gone;
  net::SetNetworkList(adapters, gone);
  const net::Quality qualities[] = {net::Quality::Failing, net::Quality::Stable, net::Quality::Initial,
                                    net::Quality::Stable};
  for (int i = 0; i < 8; ++i) {
    net::SetNetworkQuality(BenchAdapter(i).guid, qualities[i % 4]);
    net::SetNetworkStats(BenchAdapter(i).guid, static_cast<uint16_t>(20 + i));
  }
  for (int i = 0; i < 100; ++i) {
    brevanto::NetworkData rule;
    rule.isp = "Example Broadband " + std::to_string(i % 8);
    net::AddCustomMappingRule(Ip("198.51.100." + std::to_string(i + 1)), rule);
  }
}

void BM_Proxy_GetBestNetwork(benchmark::State& state) {
  SetUpSelection();
  rtc::IPAddress address = Ip("203.0.113.77");
  const rtc::SocketAddress destination(address, 443);
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(net::GetBestNetwork(destination));
  ReportAllocations(state, before);
  net::ResetForTesting();
}
BENCHMARK(BM_Proxy_GetBestNetwork);

// The allocations that copying the returned record makes on its own.
void BM_Proxy_CopyAdapterRecord(benchmark::State& state) {
  const brevanto::NetworkData record = BenchAdapter(1);
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    brevanto::NetworkData copy = record;
    benchmark::DoNotOptimize(copy);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Proxy_CopyAdapterRecord);

// Serves the loop until `done`, one round of socket events at a time.
template <class Done>
bool Serve(rtc::Thread& thread, Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) thread.socketserver()->Wait(1000, true);
  return done();
}

class DatagramReader : public sigslot::has_slots<> {
 public:
  void OnRead(rtc::Socket* socket) {
    rtc::SocketAddress from;
    if (socket->RecvFrom(buffer_, sizeof(buffer_), &from, nullptr) > 0) ++received;
  }
  void OnConnect(rtc::Socket*) { connected = true; }
  void OnEcho(rtc::Socket* socket) {
    rtc::SocketAddress from;
    int n;
    while ((n = socket->RecvFrom(buffer_, sizeof(buffer_), &from, nullptr)) >= 0) socket->SendTo(buffer_, n, from);
  }
  int received = 0;
  bool connected = false;

 private:
  char buffer_[65536];
};

void BM_Proxy_BareUdpRoundTrip(benchmark::State& state) {
  rtc::AutoThread thread;
  rtc::SocketServer* ss = thread.socketserver();
  std::unique_ptr<rtc::Socket> echo(ss->CreateSocket(AF_INET, SOCK_DGRAM));
  std::unique_ptr<rtc::Socket> client(ss->CreateSocket(AF_INET, SOCK_DGRAM));
  echo->Bind(rtc::SocketAddress("127.0.0.1", 0));
  client->Bind(rtc::SocketAddress("127.0.0.1", 0));
  client->Connect(echo->GetLocalAddress());
  DatagramReader reader;
  echo->SignalReadEvent.connect(&reader, &DatagramReader::OnEcho);
  client->SignalReadEvent.connect(&reader, &DatagramReader::OnRead);
  const std::string payload(kDatagramSize, 'u');
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    const int expected = reader.received + 1;
    client->Send(payload.data(), payload.size());
    if (!Serve(thread, [&] { return reader.received == expected; })) {
      state.SkipWithError("the echo did not come back");
      break;
    }
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagramSize * 2));
}
BENCHMARK(BM_Proxy_BareUdpRoundTrip);

void BM_Proxy_SocksDatagramRoundTrip(benchmark::State& state) {
  rtc::AutoThread thread;
  brevanto_test::ScriptedSocksServer::Script script;
  script.record = false;
  brevanto_test::ScriptedSocksServer server(&thread, AF_INET, script);
  socks::SocksProxyClient::Options options;
  options.network.guid = "loopback";
  options.network.ip = Ip("127.0.0.1");
  options.proxyAddress = server.address();
  options.destination = rtc::SocketAddress(Ip("198.51.100.7"), 5000);
  options.protocol = IPPROTO_UDP;
  socks::SocksProxyClientSocketWrapper socket(std::make_unique<socks::SocksProxyClient>(&thread, AF_INET, options));
  DatagramReader reader;
  socket.SignalReadEvent.connect(&reader, &DatagramReader::OnRead);
  socket.SignalConnectEvent.connect(&reader, &DatagramReader::OnConnect);
  for (int i = 0; i < 1000 && !reader.connected; ++i) thread.ProcessMessages(5);
  if (!reader.connected) {
    state.SkipWithError("the SOCKS handshake did not finish");
    return;
  }
  const std::string payload(kDatagramSize, 's');
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    const int expected = reader.received + 1;
    socket.Send(payload.data(), payload.size());
    if (!Serve(thread, [&] { return reader.received == expected; })) {
      state.SkipWithError("the relay did not answer");
      break;
    }
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagramSize * 2));
}
BENCHMARK(BM_Proxy_SocksDatagramRoundTrip);

// A SOCK_SEQPACKET pair: `device` is the proxy's end, `kernel` the stack's.
class DevicePair {
 public:
  DevicePair() {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
      device = fds[0];
      kernel = fds[1];
    }
  }
  ~DevicePair() {
    close(device);
    close(kernel);
  }
  int device = -1;
  int kernel = -1;
};

// A mapping with one established flow, its client's 1400-byte segment and the kernel's.
struct MappedFlow {
  MappedFlow() {
    mapping.SetListenerPort(AF_INET, 41000);
    brevanto_test::IPv4Options client;
    client.src = "10.202.0.2";
    client.dst = "203.0.113.5";
    brevanto_test::Bytes syn = brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(40000, 443, 1, 0, 0x02), client);
    mapping.MapIn(syn.data(), syn.size(), 0);
    const brevanto_test::Bytes data(kDatagramSize - 40, 'd');
    in = brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(40000, 443, 2, 9, 0x10, data), client);
    brevanto_test::IPv4Options kernel;
    kernel.src = std::to_string(syn[16]) + "." + std::to_string(syn[17]) + "." + std::to_string(syn[18]) + "." +
                 std::to_string(syn[19]);
    kernel.dst = "198.18.0.2";
    out = brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(41000, 40000, 9, 2, 0x10, data), kernel);
  }
  proxyproto::FlowMapping mapping;
  brevanto_test::Bytes in;
  brevanto_test::Bytes out;
};

// A segment of the application into the device, mapped or (for the cost of the system calls
// alone) as it is.
void BM_Proxy_SegmentIntoDevice(benchmark::State& state, bool map) {
  DevicePair pair;
  MappedFlow flow;
  uint8_t segment[kDatagramSize];
  uint8_t received[2048];
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    std::memcpy(segment, flow.in.data(), flow.in.size());
    if ((map && flow.mapping.MapIn(segment, flow.in.size(), 1) != proxyproto::FlowMapping::In::kMapped) ||
        write(pair.device, segment, flow.in.size()) < 0 || read(pair.kernel, received, sizeof(received)) <= 0) {
      state.SkipWithError("the segment did not go through");
      break;
    }
  }
  ReportAllocations(state, before);
}
BENCHMARK_CAPTURE(BM_Proxy_SegmentIntoDevice, WriteReadOnly, false);
BENCHMARK_CAPTURE(BM_Proxy_SegmentIntoDevice, MapIn, true);

void BM_Proxy_MapOutFromDevice(benchmark::State& state) {
  DevicePair pair;
  MappedFlow flow;
  uint8_t received[2048];
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    ssize_t got = -1;
    if (write(pair.kernel, flow.out.data(), flow.out.size()) >= 0) got = read(pair.device, received, sizeof(received));
    if (got <= 0 || !flow.mapping.MapOut(received, static_cast<size_t>(got), 1)) {
      state.SkipWithError("the segment was not mapped out");
      break;
    }
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Proxy_MapOutFromDevice);

// The mappings alone, each on a fresh copy of its segment, for the cost beyond the system calls.
void BM_Proxy_MappingOnly(benchmark::State& state, bool in) {
  MappedFlow flow;
  const brevanto_test::Bytes& original = in ? flow.in : flow.out;
  uint8_t segment[kDatagramSize];
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    std::memcpy(segment, original.data(), original.size());
    const bool mapped = in ? flow.mapping.MapIn(segment, original.size(), 1) == proxyproto::FlowMapping::In::kMapped
                           : flow.mapping.MapOut(segment, original.size(), 1);
    if (!mapped) {
      state.SkipWithError("the segment was not mapped");
      break;
    }
    benchmark::DoNotOptimize(segment);
  }
  ReportAllocations(state, before);
}
BENCHMARK_CAPTURE(BM_Proxy_MappingOnly, In, true);
BENCHMARK_CAPTURE(BM_Proxy_MappingOnly, Out, false);


// ---- The TCP flow proxy's relay: an application socket linked to an upstream connection to a
// server on loopback, relayed by this program's thread; the application writes and the server
// reads on threads of their own. Next to it, the same transfer straight over loopback.

constexpr size_t kRelayTransfer = 64 << 20;
constexpr size_t kRelayChunk = 64 << 10;

int LoopbackListener(uint16_t* port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void WriteAll(int fd) {
  std::vector<uint8_t> chunk(kRelayChunk, 0x5A);
  for (size_t sent = 0; sent < kRelayTransfer;) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kRelayTransfer - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
}

size_t ReadAll(int fd) {
  std::vector<uint8_t> chunk(kRelayChunk);
  size_t got = 0;
  for (ssize_t n; (n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0;) got += static_cast<size_t>(n);
  return got;
}

void UseLoopbackAdapter() {
  net::ResetForTesting();
  brevanto::NetworkData loopback;
  loopback.guid = "loopback";
  loopback.description = "lo";
  loopback.ip = Ip("127.0.0.1");
  loopback.prefixLength = 8;
  std::vector<std::string> gone;
  net::SetNetworkList(brevanto::NetworkDataList{loopback}, gone);
}

void BM_Proxy_TcpTransfer(benchmark::State& state, bool relayed) {
  rtc::AutoThread thread;
  UseLoopbackAdapter();
  proxyproto::TcpProxy::proxyInitialize();
  uint16_t serverPort = 0, appPort = 0;
  const int server = LoopbackListener(&serverPort, 8);
  const int appListener = LoopbackListener(&appPort, 8);
  int64_t allocations = 0;
  size_t received = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
      const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      received = ReadAll(fd);
      ::close(fd);
      done = true;
    });
    const int app = ConnectLoopback(relayed ? appPort : serverPort);
    std::shared_ptr<proxyproto::TcpProxySocket> flow;
    if (relayed) {
      const int proxySide = accept4(appListener, nullptr, nullptr, SOCK_CLOEXEC);
      auto* sockets = static_cast<rtc::PhysicalSocketServer*>(thread.socketserver());
      flow = proxyproto::TcpProxy::linkConnectedSocket(std::unique_ptr<rtc::Socket>(sockets->WrapSocket(proxySide)),
                                                       rtc::SocketAddress("127.0.0.1", serverPort), 40000, 1);
    }
    std::thread writer([&] { WriteAll(app); });
    const int64_t before = brevanto_bench::AllocationCount();
    while (!done) thread.ProcessMessages(relayed ? 1 : 5);
    allocations += brevanto_bench::AllocationCount() - before;
    writer.join();
    reader.join();
    ::close(app);
    flow.reset();
    proxyproto::TcpProxy::proxyCleanup();
    if (received != kRelayTransfer) state.SkipWithError("the transfer was cut short");
  }
  ::close(server);
  ::close(appListener);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRelayTransfer));
  state.counters["allocs_per_chunk"] = static_cast<double>(allocations) /
                                       static_cast<double>(state.iterations() * (kRelayTransfer / kRelayChunk));
  net::ResetForTesting();
}
BENCHMARK_CAPTURE(BM_Proxy_TcpTransfer, Direct, false)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_Proxy_TcpTransfer, Relayed, true)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The kernel's TCP socket memory, in pages, from /proc/net/sockstat.
long KernelTcpPages() {
  std::ifstream sockstat("/proc/net/sockstat");
  std::string word;
  while (sockstat >> word) {
    if (word != "TCP:") continue;
    std::string line;
    std::getline(sockstat, line);
    const size_t at = line.find("mem ");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + 4));
  }
  return -1;
}

// 1000 linked flows with nothing to carry: the engine heap each takes (the flow, its sockets and
// table entries), the relay buffers held, and the kernel's TCP memory beside it.
void BM_Proxy_TcpIdleConnections(benchmark::State& state) {
  constexpr int kFlows = 1000;
  rtc::AutoThread thread;
  UseLoopbackAdapter();
  proxyproto::TcpProxy::proxyInitialize();
  auto* sockets = static_cast<rtc::PhysicalSocketServer*>(thread.socketserver());
  uint16_t serverPort = 0, appPort = 0;
  const int server = LoopbackListener(&serverPort, 4096);
  const int appListener = LoopbackListener(&appPort, 4096);
  for (auto _ : state) {
    std::vector<int> ends;
    const long pagesBefore = KernelTcpPages();
    const size_t heapBefore = mallinfo2().uordblks;
    std::vector<std::shared_ptr<proxyproto::TcpProxySocket>> flows;
    for (int i = 0; i < kFlows; ++i) {
      const int app = ConnectLoopback(appPort);
      const int proxySide = accept4(appListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (app < 0 || proxySide < 0) {
        state.SkipWithError("out of descriptors");
        break;
      }
      ends.push_back(app);
      flows.push_back(proxyproto::TcpProxy::linkConnectedSocket(
          std::unique_ptr<rtc::Socket>(sockets->WrapSocket(proxySide)), rtc::SocketAddress("127.0.0.1", serverPort),
          static_cast<uint16_t>(20000 + i), static_cast<uint64_t>(i + 1)));
    }
    for (int spins = 0; spins < 10000; ++spins) {
      size_t connected = 0;
      for (const auto& flow : flows) connected += flow && flow->isConnected();
      if (connected == flows.size()) break;
      thread.ProcessMessages(1);
    }
    for (int i = 0; i < kFlows; ++i) {
      const int accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (accepted >= 0) ends.push_back(accepted);
    }
    const size_t heapAfter = mallinfo2().uordblks;
    size_t buffers = 0;
    for (const auto& flow : flows) buffers += flow && flow->holdsRelayBuffer();
    state.counters["heap_per_conn"] = static_cast<double>(heapAfter - heapBefore) / kFlows;
    state.counters["relay_buffers_held"] = static_cast<double>(buffers);
    state.counters["kernel_tcp_kib_per_conn"] =
        static_cast<double>(KernelTcpPages() - pagesBefore) * 4.0 / kFlows;
    flows.clear();
    proxyproto::TcpProxy::proxyCleanup();
    for (int fd : ends) ::close(fd);
  }
  ::close(server);
  ::close(appListener);
  net::ResetForTesting();
}
BENCHMARK(BM_Proxy_TcpIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The UDP flow proxy: a datagram from the tunnel to a loopback echo (or DNS responder)
// and its reply on the proxy's tunnel signal, against the bare pair of the same sizes.

// A network namespace of the calling thread's own with its loopback up, so that a responder
// can take port 53; the thread goes back to its namespace at the end of the scope.
class PrivateLoopback {
 public:
  PrivateLoopback() {
    previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ < 0 || unshare(CLONE_NEWNET) != 0) return;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ok_ = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 && ((request.ifr_flags |= IFF_UP), true) &&
          ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) close(fd);
  }
  ~PrivateLoopback() {
    if (previous_ >= 0) {
      setns(previous_, CLONE_NEWNET);
      close(previous_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int previous_ = -1;
  bool ok_ = false;
};

// Counts the proxy's datagrams for the tunnel.
struct TunnelCounter : sigslot::has_slots<> {
  void OnPacket(const uint8_t*, size_t, uint64_t, int*) { ++packets; }
  int packets = 0;
};

// Answers every datagram with `answer` bytes (0: echoes it).
class Responder : public sigslot::has_slots<> {
 public:
  explicit Responder(size_t answer) : answer_(answer) {}
  void OnRead(rtc::Socket* socket) {
    rtc::SocketAddress from;
    int n;
    while ((n = socket->RecvFrom(buffer_, sizeof(buffer_), &from, nullptr)) >= 0)
      socket->SendTo(buffer_, answer_ ? answer_ : static_cast<size_t>(n), from);
  }

 private:
  size_t answer_;
  char buffer_[65536];
};

constexpr size_t kDnsQuerySize = 33;
constexpr size_t kDnsAnswerSize = 49;

// A DNS query of `size` bytes: id 0x1234, one question.
std::string DnsQuery(size_t size) {
  std::string query(size, '\0');
  query[0] = 0x12;
  query[1] = 0x34;
  query[5] = 1;
  const char name[] = "\x07" "example" "\x03" "com";
  std::memcpy(&query[12], name, sizeof(name));  // with its zero byte
  query[12 + sizeof(name) + 1] = 1;            // type A
  query[12 + sizeof(name) + 3] = 1;            // class IN
  return query;
}

void BM_Proxy_UdpFlow(benchmark::State& state, bool dns) {
  PrivateLoopback loopback;
  if (!loopback.ok()) {
    state.SkipWithError("needs a network namespace of its own (CAP_SYS_ADMIN)");
    return;
  }
  rtc::AutoThread thread;
  auto controller = std::make_shared<proxyproto::ProxyController>();
  proxyproto::ProxyController::SetInstanceForTesting(controller);
  net::ResetForTesting();
  brevanto::NetworkData lo;
  lo.guid = "lo";
  lo.description = "lo";
  lo.ip = Ip("127.0.0.1");
  lo.prefixLength = 8;
  std::vector<std::string> gone;
  net::SetNetworkList({lo}, gone);
  net::SetDefaultNetwork("lo");
  std::unique_ptr<rtc::Socket> server(thread.socketserver()->CreateSocket(AF_INET, SOCK_DGRAM));
  server->Bind(rtc::SocketAddress("127.0.0.1", dns ? 53 : 0));
  Responder responder(dns ? kDnsAnswerSize : 0);
  server->SignalReadEvent.connect(&responder, &Responder::OnRead);
  TunnelCounter counter;
  proxyproto::UdpProxy::SignalPacketToWrite.connect(&counter, &TunnelCounter::OnPacket);
  brevanto_test::IPv4Options o;
  o.src = "10.202.0.2";
  o.dst = "127.0.0.1";
  const std::string payload = dns ? DnsQuery(kDnsQuerySize) : std::string(kDatagramSize, 'u');
  brevanto_test::Bytes ip = brevanto_test::IPv4(
      brevanto_test::kUdp,
      brevanto_test::Udp(40000, server->GetLocalAddress().port(), brevanto_test::Bytes(payload.begin(), payload.end())),
      o);
  int64_t before = brevanto_bench::AllocationCount();
  bool warm = false;
  for (auto _ : state) {
    const int expected = counter.packets + 1;
    proxyproto::UdpProxy::checkIncomingFlowIp(ip.data(), ip.size(), ip.data(), nullptr);
    if (!Serve(thread, [&] { return counter.packets == expected; })) {
      state.SkipWithError("the reply did not come back");
      break;
    }
    // The flow's socket is made by the first datagram.
    if (!warm) before = brevanto_bench::AllocationCount();
    warm = true;
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size() * 2));
  proxyproto::UdpProxy::proxyCleanup();
  proxyproto::ProxyController::SetInstanceForTesting(nullptr);
  net::ResetForTesting();
}
BENCHMARK_CAPTURE(BM_Proxy_UdpFlow, Datagram1400, false);
BENCHMARK_CAPTURE(BM_Proxy_UdpFlow, DnsQuery, true);

// The bare pair with the DNS sizes, for the DNS row.
void BM_Proxy_BareDnsRoundTrip(benchmark::State& state) {
  rtc::AutoThread thread;
  rtc::SocketServer* ss = thread.socketserver();
  std::unique_ptr<rtc::Socket> server(ss->CreateSocket(AF_INET, SOCK_DGRAM));
  std::unique_ptr<rtc::Socket> client(ss->CreateSocket(AF_INET, SOCK_DGRAM));
  server->Bind(rtc::SocketAddress("127.0.0.1", 0));
  client->Bind(rtc::SocketAddress("127.0.0.1", 0));
  client->Connect(server->GetLocalAddress());
  Responder responder(kDnsAnswerSize);
  DatagramReader reader;
  server->SignalReadEvent.connect(&responder, &Responder::OnRead);
  client->SignalReadEvent.connect(&reader, &DatagramReader::OnRead);
  const std::string query = DnsQuery(kDnsQuerySize);
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    const int expected = reader.received + 1;
    client->Send(query.data(), query.size());
    if (!Serve(thread, [&] { return reader.received == expected; })) {
      state.SkipWithError("the answer did not come back");
      break;
    }
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Proxy_BareDnsRoundTrip);

// ---- Proxy statistics.

// Figures of healthy adapters, as the TCP and ICMP proxies would give them.
class StubFigures : public proxyproto::ProxyFigures {
 public:
  void UpdateTcpSocketStats(const std::string&, uint64_t) override {}
  uint16_t TcpAvgRtt(const std::string&) override { return 30; }
  float TcpAvgLossRatio(const std::string&) override { return 0.01f; }
  rtc::IPAddress MonitoringPingAddress() override { return Ip("192.0.2.53"); }
  uint16_t MonitoringLatency(const std::string&) override { return 25; }
  bool FailingMonitoringPing(const std::string&) override { return false; }
  uint16_t MonitoringPingFailures(const std::string&) override { return 0; }
  uint32_t ComputedFailureTimeoutMs(const std::string&) override { return 500; }
  void SetHighUsageActive(const std::string&, bool) override {}
  void ResetMonitoringLatencyToBaseline(const std::string&) override {}
  void SendMonitoringPing(const std::string&) override {}
};

// A started ProxyStats over `count` adapters that the adapter manager and the network
// selection know (failover mode), with a settings file in a fresh folder.
class StatsFixture {
 public:
  explicit StatsFixture(int count) {
    char pattern[] = "/tmp/brevanto-proxy-bench.XXXXXX";
    if (mkdtemp(pattern)) folder_ = pattern;
    brevanto::settings::Deinit();
    brevanto::settings::Instance(folder_ + "/settings.txt");
    net::ResetForTesting();
    net::SetRoutingMode(net::ROUTING_FAILOVER);
    manager_ = std::make_unique<brevanto::BrevantoNetworkManager>(&database_);
    brevanto::BrevantoNetworkList networks;
    brevanto::NetworkDataList adapters;
    for (int i = 0; i < count; ++i) {
      brevanto::NetworkData adapter = BenchAdapter(i);
      adapter.guid = adapter.description;
      auto network = std::make_shared<brevanto::BrevantoNetwork>(adapter.guid, adapter.guid,
                                                                 rtc::TruncateIP(adapter.ip, 24), 24,
                                                                 rtc::ADAPTER_TYPE_ETHERNET, nullptr);
      network->AddIP(rtc::InterfaceAddress(adapter.ip));
      networks.push_back(network);
      adapters.push_back(adapter);
      guids.push_back(adapter.guid);
    }
    bool changed = false;
    std::vector<std::string> removed;
    manager_->MergeNetworkList(networks, &changed, &removed);
    std::vector<std::string> gone;
    net::SetNetworkList(adapters, gone);
    stats.SetFiguresForTesting(&figures_);
    stats.Initialize(manager_.get());
    stats.UpdateInterfaces(adapters, {});
    stats.StartStatsUpdating();
  }
  ~StatsFixture() {
    stats.Reset();
    manager_.reset();
    net::ResetForTesting();
    brevanto::settings::Deinit();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  rtc::AutoThread thread;
  proxyproto::ProxyStats stats;
  std::vector<std::string> guids;

 private:
  std::string folder_;
  brevanto::InMemoryUsageDatabase database_;
  StubFigures figures_;
  std::unique_ptr<brevanto::BrevantoNetworkManager> manager_;
};

void BM_ProxyStats_AddBytesUsed(benchmark::State& state) {
  StatsFixture fixture(16);
  const std::string guid = fixture.guids[7];
  // With a session to count into, as while connected.
  auto session = std::make_shared<brevanto::SessionStats>("proxy", "bench");
  fixture.stats.setSessionStats(session);
  fixture.stats.AddOutgoingBytesUsed(guid, 1);
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    fixture.stats.AddOutgoingBytesUsed(guid, 1400);
    fixture.stats.AddIncomingBytesUsed(guid, 1400);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
  // Two reports per iteration.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ProxyStats_AddBytesUsed);

void BM_ProxyStats_Pass16Adapters(benchmark::State& state) {
  StatsFixture fixture(16);
  uint32_t now = brevanto::ProcessTime32();
  brevanto::SynchronizedRateTracker::UpdateRates(now);
  for (auto _ : state) {
    state.PauseTiming();
    // A busy second on every adapter: traffic in both directions, DNS and TCP connects.
    for (const std::string& guid : fixture.guids) {
      for (int i = 0; i < 20; ++i) {
        fixture.stats.AddOutgoingBytesUsed(guid, 1400);
        fixture.stats.AddIncomingBytesUsed(guid, 1400);
      }
      fixture.stats.AddDNSAttempt(guid);
      fixture.stats.AddDNSSuccess(guid);
      fixture.stats.AddTCPProxyConnectAttempt(guid);
      fixture.stats.AddTCPProxyConnectSuccess(guid);
    }
    now += 1000;
    brevanto::SynchronizedRateTracker::UpdateRates(now);
    state.ResumeTiming();
    fixture.stats.LogStats();
  }
}
BENCHMARK(BM_ProxyStats_Pass16Adapters)->Unit(benchmark::kMicrosecond);

}  // namespace
