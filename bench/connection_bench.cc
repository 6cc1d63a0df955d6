// Tunnel connection primitives on the data path: a packet encrypted by a client DTLS
// session and decrypted by a server session over the kit's in-memory connection pair, and
// the receive side's sequence tracker. Reports the heap allocations per packet ("allocs"),
// counted by this program's operator new.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/timefunc.h"
#include "bench/support/allocation_counter.h"
#include "rtc_base/stream.h"
#include "rtc_base/thread.h"
#include "tests/support/fake_p2p.h"
#include "tests/support/p2p_loopback.h"
#include "webrtc/connection_sequence_tracker.h"
#include "webrtc/dtls_session_wrapper.h"
#include "webrtc/openssl_psk_stream_adapter.h"

namespace {

// OpenSSL allocates through its own functions: count those too.
const bool g_openssl_counted = brevanto_bench::CountOpenSslAllocations();

using brevanto::DtlsSessionWrapper;

class Sink : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void OnPacket(cricket::Connection*, const char*, size_t size, bool decrypted) {
    packets += decrypted ? 1 : 0;
    bytes += size;
  }
  void OnOpen(cricket::Connection*) { ++opened; }
  int64_t packets = 0;
  int64_t bytes = 0;
  int opened = 0;
};

// One packet: client session encrypts, the pair hands the datagram over inside the send,
// the server session decrypts and hands the packet up.
void BM_Connection_DtlsRoundTrip(benchmark::State& state) {
  rtc::AutoThread thread;
  brevanto::SetAesHardwareForTesting(true);  // AES-256-GCM
  brevanto::SSLPSKStreamAdapter::SetPSK("bench-session-token-0123456789");
  brevanto_test::TestNetwork network;
  brevanto_test::FakePort client_port(&thread, &network);
  brevanto_test::FakePort server_port(&thread, &network);
  server_port.set_local_port(40001);
  client_port.PrepareAddress();
  server_port.PrepareAddress();
  auto* client_conn = static_cast<brevanto_test::FakeConnection*>(client_port.CreateConnection(
      server_port.Candidates()[0], cricket::PortInterface::ORIGIN_MESSAGE, false));
  auto* server_conn = static_cast<brevanto_test::FakeConnection*>(server_port.CreateConnection(
      client_port.Candidates()[0], cricket::PortInterface::ORIGIN_MESSAGE, false));
  client_conn->set_peer(server_conn);
  server_conn->set_peer(client_conn);

  DtlsSessionWrapper client(client_conn);
  DtlsSessionWrapper server(server_conn, brevanto::SSL_SERVER);
  Sink sink;
  client.SignalOpen.connect(&sink, &Sink::OnOpen);
  server.SignalOpen.connect(&sink, &Sink::OnOpen);
  server.SignalReadPacket.connect(&sink, &Sink::OnPacket);
  client.Initialize();
  server.Initialize();
  server.Connect();
  client.Connect();
  for (int i = 0; i < 200 && sink.opened < 2; ++i) thread.ProcessMessages(1);
  if (sink.opened < 2) {
    state.SkipWithError("handshake did not complete");
    return;
  }
  client_conn->set_deliver_inline(true);
  server_conn->set_deliver_inline(true);

  std::string packet(static_cast<size_t>(state.range(0)), '\x5a');
  packet[0] = '\x80';
  int error = 0;
  for (int i = 0; i < 64; ++i) client.WriteUnencryptedData(packet.data(), packet.size(), &error);
  const int64_t received_before = sink.packets;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    client.WriteUnencryptedData(packet.data(), packet.size(), &error);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
  state.counters["lost"] =
      static_cast<double>(static_cast<int64_t>(state.iterations()) - (sink.packets - received_before));
  if (!g_openssl_counted) state.SetLabel("OpenSSL allocations not counted");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  client.Cleanup();
  server.Cleanup();
  brevanto::SSLPSKStreamAdapter::SetPSK("");
  brevanto::SetAesHardwareForTesting(std::nullopt);
}
BENCHMARK(BM_Connection_DtlsRoundTrip)->Arg(1400)->Arg(16000);

// Records between two OpenSSL objects in memory, with nothing of ours but the stream BIO:
// OpenSSL's share of the figure above.
class MemoryDatagrams : public rtc::StreamInterface {
 public:
  rtc::StreamState GetState() const override { return rtc::SS_OPEN; }
  rtc::StreamResult Read(std::span<uint8_t> buffer, size_t& read, int&) override {
    if (!full_) return rtc::SR_BLOCK;
    read = std::min(buffer.size(), datagram_.size());
    std::memcpy(buffer.data(), datagram_.data(), read);
    full_ = false;
    return rtc::SR_SUCCESS;
  }
  rtc::StreamResult Write(std::span<const uint8_t> data, size_t& written, int&) override {
    peer->datagram_.assign(reinterpret_cast<const char*>(data.data()), data.size());
    peer->full_ = true;
    written = data.size();
    return rtc::SR_SUCCESS;
  }
  void Close() override {}
  MemoryDatagrams* peer = nullptr;

 private:
  std::string datagram_ = std::string(70000, '\0');
  bool full_ = false;
};

unsigned int BenchClientPsk(SSL*, const char*, char* identity, unsigned int, unsigned char* psk, unsigned int) {
  std::strcpy(identity, "brevanto");
  std::memcpy(psk, "bench-session-token", 19);
  return 19;
}
unsigned int BenchServerPsk(SSL*, const char*, unsigned char* psk, unsigned int) {
  std::memcpy(psk, "bench-session-token", 19);
  return 19;
}

void BM_Connection_OpenSslFloor(benchmark::State& state) {
  MemoryDatagrams client_end, server_end;
  client_end.peer = &server_end;
  server_end.peer = &client_end;
  SSL_CTX* client_ctx = SSL_CTX_new(DTLS_method());
  SSL_CTX* server_ctx = SSL_CTX_new(DTLS_method());
  for (SSL_CTX* ctx : {client_ctx, server_ctx}) {
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "PSK-AES256-GCM-SHA384");
  }
  SSL_CTX_set_psk_client_callback(client_ctx, BenchClientPsk);
  SSL_CTX_set_psk_server_callback(server_ctx, BenchServerPsk);
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  BIO* client_bio = BIO_new(brevanto::BIO_s_stream());
  BIO* server_bio = BIO_new(brevanto::BIO_s_stream());
  BIO_set_data(client_bio, &client_end);
  BIO_set_data(server_bio, &server_end);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  bool client_done = false, server_done = false;
  for (int i = 0; i < 100 && !(client_done && server_done); ++i) {
    client_done = client_done || SSL_connect(client) == 1;
    server_done = server_done || SSL_accept(server) == 1;
  }
  if (!client_done || !server_done) {
    state.SkipWithError("handshake did not complete");
  } else {
    std::string packet(static_cast<size_t>(state.range(0)), '\x5a');
    std::vector<char> plaintext(70000);
    for (auto _ : state) {
      SSL_write(client, packet.data(), static_cast<int>(packet.size()));
      benchmark::DoNotOptimize(SSL_read(server, plaintext.data(), static_cast<int>(plaintext.size())));
    }
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  SSL_CTX_free(server_ctx);
}
BENCHMARK(BM_Connection_OpenSslFloor)->Arg(1400);

// The 16-bit latency clock alone (one wall-clock reading): the tracker reads it once per
// packet.
void BM_Connection_LatencyClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brevanto::LatencyClock());
}
BENCHMARK(BM_Connection_LatencyClock);

// Sequence numbers as they arrive: in order, or with one pair in twenty swapped (5 % of
// the packets out of order, each swap opening a one-number gap). The tracker's due timers
// run every 16384 packets (a turn of the loop costs a system call here; at these speeds a
// timer falls due far less often).
void BM_Connection_SequenceTrackerInsert(benchmark::State& state) {
  std::unique_ptr<rtc::Thread> thread = rtc::Thread::Create();
  thread->WrapCurrent();
  const bool reorder = state.range(0) != 0;
  std::vector<uint16_t> order(65536);
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint16_t>(i + 1);
  if (reorder) {
    for (size_t i = 0; i + 1 < order.size(); i += 40) std::swap(order[i], order[i + 1]);
  }
  {
    brevanto::ConnectionSequenceTracker tracker;
    tracker.initialize_start(0);
    size_t next = 0;
    auto run_one = [&] {
      tracker.insert(order[next], false, 80);
      next = (next + 1) & 0xffff;
      if ((next & 0x3fff) == 0) thread->ProcessMessages(0);
    };
    for (int i = 0; i < 70000; ++i) run_one();  // one wrap to warm the queues up
    const int64_t before = brevanto_bench::AllocationCount();
    for (auto _ : state) run_one();
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
    state.counters["lost"] = static_cast<double>(tracker.num_lost());
    state.counters["ooo"] = static_cast<double>(tracker.num_ooo());
  }
  thread->UnwrapCurrent();
}
BENCHMARK(BM_Connection_SequenceTrackerInsert)->ArgName("reorder_5pct")->Arg(0)->Arg(1);

}  // namespace
