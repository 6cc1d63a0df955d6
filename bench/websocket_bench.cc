// The WebSocket tunnel transport: the engine's send of one packet into its local stream, and
// packets through the client manager and TLS to a loopback sink (the tests' WebSocket server,
// built in). Reports heap allocations per packet ("allocs"), counted by this program's
// operator new.

#include <benchmark/benchmark.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/process_paths.h"
#include "bench/support/allocation_counter.h"
#include "net/websocket/async_websocket.h"
#include "net/websocket/test_websocket_server.h"
#include "net/websocket/websocket_factory.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

constexpr char kHostName[] = "ws-bench.brevanto.invalid";

class ReadyWatch : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void OnReadyToSend(rtc::AsyncPacketSocket*) { ready = true; }
  void OnConnect(rtc::AsyncPacketSocket*) { connected = true; }
  bool ready = false;
  bool connected = false;
};

// AsyncWebSocket::Send of one packet on the network thread. The manager's end is emptied
// outside the timing every 32 packets, so that every timed send finds room.
void BM_WebSocket_AsyncSend(benchmark::State& state) {
  rtc::AutoThread thread;
  brevanto::AsyncWebSocket socket(rtc::SocketAddress("127.0.0.1", 0), rtc::SocketAddress("127.0.0.1", 443), "lo", 0,
                                  false);
  socket.InitializeWrappedSocket();
  const int private_fd = socket.GetPrivateFd();
  const std::string packet(static_cast<size_t>(state.range(0)), '\x5a');
  const rtc::PacketOptions options;
  char buffer[65536];
  auto drain = [&] {
    while (read(private_fd, buffer, sizeof(buffer)) > 0) {
    }
  };
  // Warm: the output buffer reaches its size.
  socket.Send(packet.data(), packet.size(), options);
  drain();
  int64_t refused = 0;
  int since_drain = 0;
  const int64_t allocations_before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    if (socket.Send(packet.data(), packet.size(), options) < 0) ++refused;
    if (++since_drain == 32) {
      state.PauseTiming();
      drain();
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - allocations_before),
                                                benchmark::Counter::kAvgIterations);
  state.counters["refused"] = static_cast<double>(refused);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WebSocket_AsyncSend)->Arg(1400);

// The same frame written with one bare send() on a local stream pair, for comparison: the
// system call's own cost.
void BM_WebSocket_SendSyscallFloor(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  const std::string frame(static_cast<size_t>(state.range(0)) + 2, '\x5a');
  char buffer[65536];
  int since_drain = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(send(fds[1], frame.data(), frame.size(), MSG_NOSIGNAL));
    if (++since_drain == 32) {
      state.PauseTiming();
      while (read(fds[0], buffer, sizeof(buffer)) > 0) {
      }
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_WebSocket_SendSyscallFloor)->Arg(1400);

// Packets of one size through the client manager and TLS to a sink server on loopback; one
// iteration is a burst that the sink has received in full.
void BM_WebSocket_ThroughputToSink(benchmark::State& state) {
  brevanto_test::TempDir dir;
  brevanto_test::TestCa ca(dir.path());
  const brevanto_test::ServerCertificate certificate = ca.IssueServerCertificate({kHostName});
  if (!ca.ok() || !certificate.ok() || !ca.WriteCaBundle(dir.path())) {
    state.SkipWithError("no test CA");
    return;
  }
  const std::string previous_resource_path = getResourcePath();
  setResourcePath(dir.path().c_str());
  {
    brevanto_test::TestWebSocketServer::Options options;
    options.cert_path = certificate.cert_path;
    options.key_path = certificate.key_path;
    options.mode = brevanto_test::TestWebSocketServer::Mode::kSink;
    options.keep_received = false;
    brevanto_test::TestWebSocketServer server(options);
    rtc::AutoThread thread;
    auto factory = std::make_unique<brevanto::WebSocketFactory>();
    rtc::SocketAddress remote(kHostName, server.port());
    rtc::IPAddress loopback;
    rtc::IPFromString("127.0.0.1", &loopback);
    remote.SetResolvedIP(loopback);
    std::unique_ptr<brevanto::AsyncWebSocket> socket(
        factory->CreateClientWebSocket(rtc::SocketAddress("127.0.0.1", 0), remote, rtc::ProxyInfo(), "", 0, ""));
    ReadyWatch watch;
    if (socket) {
      socket->SignalReadyToSend.connect(&watch, &ReadyWatch::OnReadyToSend);
      socket->SignalConnect.connect(&watch, &ReadyWatch::OnConnect);
    }
    for (int i = 0; i < 2000 && socket && !watch.connected; ++i) thread.ProcessMessages(5);
    if (!server.ok() || !watch.connected) {
      state.SkipWithError("no WebSocket to the sink");
    } else {
      const std::string packet(static_cast<size_t>(state.range(0)), '\x5a');
      const rtc::PacketOptions options;
      constexpr int kBurst = 20000;
      const uint64_t framed = packet.size() + 2;
      uint64_t expected = 0;
      int64_t allocations = 0;
      for (auto _ : state) {
        const int64_t before = brevanto_bench::AllocationCount();
        for (int sent = 0; sent < kBurst;) {
          if (socket->Send(packet.data(), packet.size(), options) >= 0) {
            ++sent;
            continue;
          }
          // Refused, whether held or dropped: ready-to-send follows once the stream takes more.
          watch.ready = false;
          for (int i = 0; i < 10000 && !watch.ready; ++i) thread.ProcessMessages(1);
        }
        allocations += brevanto_bench::AllocationCount() - before;
        expected += kBurst * framed;
        for (int i = 0; i < 100000 && server.BytesReceived() < expected; ++i)
          std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      state.counters["allocs"] =
          benchmark::Counter(static_cast<double>(allocations) / kBurst, benchmark::Counter::kAvgIterations);
      state.counters["Gbit/s"] = benchmark::Counter(
          static_cast<double>(state.iterations()) * kBurst * static_cast<double>(packet.size()) * 8 / 1e9,
          benchmark::Counter::kIsRate);
      state.SetItemsProcessed(state.iterations() * kBurst);
    }
    socket.reset();
    factory.reset();
  }
  setResourcePath(previous_resource_path.c_str());
}
BENCHMARK(BM_WebSocket_ThroughputToSink)->Arg(1400)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
