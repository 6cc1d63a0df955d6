// The p2p kit on the data path: one datagram through two connections over loopback UDP,
// and the test that tells STUN from the DTLS and tunnel packets sharing a socket. Reports
// the heap allocations per packet ("allocs"), counted by this program's operator new.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/allocation_counter.h"
#include "p2p/connection.h"
#include "p2p/stun.h"
#include "p2p/udp_port.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/network.h"
#include "rtc_base/thread.h"

namespace {

class Sink : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void OnRead(cricket::Connection*, const char*, size_t size, int64_t) {
    ++packets;
    bytes += size;
  }
  int64_t packets = 0;
  int64_t bytes = 0;
};

cricket::Candidate CandidateOf(const cricket::Port& port) {
  cricket::Candidate c = port.Candidates()[0];
  c.set_password("tok12345");
  return c;
}

// Send on one connection, then one turn of the loop that reads it into the other.
void BM_P2p_UdpSendReceive(benchmark::State& state) {
  rtc::AutoThread thread;
  rtc::BasicPacketSocketFactory factory(thread.socketserver());
  rtc::IPAddress loopback;
  rtc::IPFromString("127.0.0.1", &loopback);
  rtc::Network network("lo", "lo", rtc::TruncateIP(loopback, 8), 8, rtc::ADAPTER_TYPE_LOOPBACK);
  network.AddIP(rtc::InterfaceAddress(loopback));
  auto a = cricket::UDPPort::Create(&thread, &factory, &network, 0, 0, "user", "tok12345");
  auto b = cricket::UDPPort::Create(&thread, &factory, &network, 0, 0, "user", "tok12345");
  if (!a || !b) {
    state.SkipWithError("no loopback UDP sockets");
    return;
  }
  a->PrepareAddress();
  b->PrepareAddress();
  cricket::Connection* from = a->CreateConnection(CandidateOf(*b), cricket::PortInterface::ORIGIN_MESSAGE, false);
  cricket::Connection* to = b->CreateConnection(CandidateOf(*a), cricket::PortInterface::ORIGIN_MESSAGE, false);
  Sink sink;
  to->SignalReadPacket.connect(&sink, &Sink::OnRead);
  std::string packet(static_cast<size_t>(state.range(0)), '\x5a');
  packet[0] = '\x80';
  rtc::PacketOptions options;
  // Warm up: first packets grow nothing afterwards.
  for (int i = 0; i < 16; ++i) {
    from->Send(packet.data(), packet.size(), options);
    thread.ProcessMessages(0);
  }
  const int64_t received_before = sink.packets;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    from->Send(packet.data(), packet.size(), options);
    thread.ProcessMessages(0);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
  const int64_t received = sink.packets - received_before;
  state.counters["lost"] = static_cast<double>(static_cast<int64_t>(state.iterations()) - received);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_P2p_UdpSendReceive)->Arg(1400);

// The same three system calls (sendto, epoll_wait, recvfrom) on bare descriptors: the
// kernel's share of the figure above on this machine.
void BM_P2p_UdpSyscallFloor(benchmark::State& state) {
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  epoll_ctl(ep, EPOLL_CTL_ADD, rx, &ev);
  std::vector<char> packet(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    sendto(tx, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    epoll_event out[8];
    benchmark::DoNotOptimize(epoll_wait(ep, out, 8, 0));
    benchmark::DoNotOptimize(recvfrom(rx, buffer.data(), buffer.size(), 0, nullptr, nullptr));
  }
  close(ep);
  close(tx);
  close(rx);
}
BENCHMARK(BM_P2p_UdpSyscallFloor)->Arg(1400);

// The STUN test on what a connection receives: a tunnel packet, a tunnel header whose
// clock byte falls in STUN's range, and a real check (its fingerprint computed).
void BM_P2p_IsStunPacket(benchmark::State& state) {
  std::vector<std::string> packets(3);
  packets[0] = std::string(1400, '\x5a');
  packets[0][0] = '\x80';
  packets[1] = std::string(1400, '\x5a');
  packets[1][0] = '\x02';
  cricket::StunMessage check(cricket::STUN_BINDING_REQUEST, cricket::StunMessage::GenerateTransactionId());
  check.AddString(cricket::STUN_ATTR_USERNAME, "user:user");
  check.AddUInt32(cricket::STUN_ATTR_PRIORITY, 0x6e0001ff);
  check.AddUInt64(cricket::STUN_ATTR_ICE_CONTROLLED, 1);
  const std::vector<uint8_t> bytes = check.Write("tok12345");
  packets[2].assign(bytes.begin(), bytes.end());
  const std::string& packet = packets[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    benchmark::DoNotOptimize(packet.data());
    benchmark::DoNotOptimize(cricket::IsStunPacket(packet.data(), packet.size()));
  }
}
BENCHMARK(BM_P2p_IsStunPacket)->ArgName("tunnel_stun_clock_check")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
