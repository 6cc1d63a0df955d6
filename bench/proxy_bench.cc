// The local flow proxy: the choice of adapter for a new flow (8 adapters, 100 custom rules,
// failover), and a 1400-byte datagram through the SOCKS client to the relay of the tests'
// SOCKS server on loopback and back, next to the same round trip over two bare UDP sockets in
// the same run. Everything runs on this program's thread, so the CPU time per iteration is the
// whole cost of one round trip. Allocations per operation are counted by this program's
// operator new ("allocs").

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/allocation_counter.h"
#include "net/networkdata.h"
#include "proxyproto/net/network_manager.h"
#include "rtc_base/socket.h"
#include "rtc_base/thread.h"
#include "socks/socks_proxy_client.h"
#include "socks/socks_proxy_client_socket_wrapper.h"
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

}  // namespace
