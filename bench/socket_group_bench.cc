// The socket group's send path: a 1400-byte tunnel packet through a group of 1 or 8 ready
// write sockets over the kit's fake connections (which take the datagram and drop it), plain
// and through each socket's DTLS session (AES-256-GCM); and a cached sending-health answer.
// Reports the heap allocations per packet ("allocs"), counted by this program's operator new
// and OpenSSL's allocation hooks.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/packet.h"
#include "base/timefunc.h"
#include "bench/support/allocation_counter.h"
#include "rtc_base/thread.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tests/support/fake_connection_wrapper.h"
#include "tests/support/fake_p2p.h"
#include "tests/support/p2p_loopback.h"
#include "webrtc/dtls_session_wrapper.h"

namespace {

// OpenSSL allocates through its own functions: count those too.
const bool g_openssl_counted = brevanto_bench::CountOpenSslAllocations();

using brevanto::CricketConnectionWrapper;
using brevanto::DtlsSessionWrapper;
using brevanto_test::FakeConnection;

// A group of `sockets` ready write sockets, each with a server session at a linked peer for
// the handshake; afterwards the sockets drop what they send.
class BenchGroup {
 public:
  BenchGroup(size_t sockets, bool encrypted) : client_port_(&thread_, &network_), server_port_(&thread_, &network_) {
    brevanto::SetAesHardwareForTesting(true);  // AES-256-GCM
    brevanto::SSLPSKStreamAdapter::SetPSK("bench-session-token-0123456789");
    {
      brevanto::settings* store = brevanto::settings::Instance();
      rtc::CritScope lock(&store->_lock);
      Json::Value& section = (*store)[brevanto::brevantosettings::CONNECTION_SETTINGS];
      section = Json::Value(Json::objectValue);
      section[brevanto::brevantosettings::CONNECTION_ENCRYPTED] = encrypted;
    }
    server_port_.set_local_port(40001);
    client_port_.PrepareAddress();
    server_port_.PrepareAddress();
    for (size_t i = 0; i < sockets; ++i) {
      auto* conn = static_cast<FakeConnection*>(client_port_.CreateConnection(
          server_port_.Candidates()[0], cricket::PortInterface::ORIGIN_MESSAGE, i > 0));
      conns_.push_back(conn);
      Link(conn);
      if (i == 0) {
        group_ = std::make_unique<brevanto_test::FakeConnectionWrapper>(client_port_.NewWeakPtr(), conn, "bench",
                                                                        rtc::ADAPTER_TYPE_ETHERNET, true);
      } else {
        group_->AddGroupedConnection(conn);
      }
    }
    if (!encrypted) group_->remote_encryption_mode_ = CricketConnectionWrapper::UNENCRYPTED;
    for (FakeConnection* conn : conns_) conn->ReceivedPingResponse(5, "");
    for (int i = 0; i < 400 && group_->number_internal_write_connections() < sockets; ++i) thread_.ProcessMessages(1);
    ready_ = group_->number_internal_write_connections() == sockets;
    for (FakeConnection* conn : conns_) {
      conn->set_peer(nullptr);
      conn->set_deliver_inline(true);
    }
  }
  ~BenchGroup() {
    group_->Destroy(true);
    group_.reset();
    peers_.clear();
    brevanto_test::Drain(thread_);
    brevanto::SSLPSKStreamAdapter::SetPSK("");
    brevanto::SetAesHardwareForTesting(std::nullopt);
  }

  bool ready() const { return ready_; }
  brevanto_test::FakeConnectionWrapper& group() { return *group_; }

 private:
  void Link(FakeConnection* conn) {
    auto* peer = static_cast<FakeConnection*>(server_port_.CreateConnection(
        conn->local_candidate(), cricket::PortInterface::ORIGIN_MESSAGE, true));
    conn->set_peer(peer);
    peer->set_peer(conn);
    auto session = std::make_unique<DtlsSessionWrapper>(peer, brevanto::SSL_SERVER);
    session->Initialize();
    session->Connect();
    peers_.push_back(std::move(session));
  }

  rtc::AutoThread thread_;
  brevanto_test::TestNetwork network_;
  brevanto_test::FakePort client_port_;
  brevanto_test::FakePort server_port_;
  std::vector<FakeConnection*> conns_;
  std::vector<std::unique_ptr<DtlsSessionWrapper>> peers_;
  std::unique_ptr<brevanto_test::FakeConnectionWrapper> group_;
  bool ready_ = false;
};

void SendPackets(benchmark::State& state, bool encrypted) {
  BenchGroup bench(static_cast<size_t>(state.range(0)), encrypted);
  if (!bench.ready()) {
    state.SkipWithError("sockets did not become ready");
    return;
  }
  std::unique_ptr<brevanto::Packet> packet(brevanto::Packet::Create(2048));
  packet->SetLength(1400);
  // Every socket's send record exists after the first packets: they are made once per socket.
  uint16_t flow = 0;
  for (int i = 0; i < 64; ++i) {
    packet->SetFlowId(flow++);
    bench.group().Send(packet.get(), false);
  }
  const int64_t before = brevanto_bench::AllocationCount();
  int64_t failed = 0;
  for (auto _ : state) {
    packet->SetFlowId(flow++);
    failed += bench.group().Send(packet.get(), false) < 1;
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
  state.counters["failed"] = static_cast<double>(failed);
  if (!g_openssl_counted) state.SetLabel("OpenSSL allocations not counted");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1400);
}

void BM_SocketGroup_SendPlain(benchmark::State& state) { SendPackets(state, false); }
BENCHMARK(BM_SocketGroup_SendPlain)->Arg(1)->Arg(8);

void BM_SocketGroup_SendDtls(benchmark::State& state) { SendPackets(state, true); }
BENCHMARK(BM_SocketGroup_SendDtls)->Arg(1)->Arg(8);

// A sending-health answer asked again within one event, as the upper half does per packet.
void BM_SocketGroup_CachedPredicate(benchmark::State& state) {
  BenchGroup bench(8, true);
  if (!bench.ready()) {
    state.SkipWithError("sockets did not become ready");
    return;
  }
  brevanto::CachedTimeMillis::Reset();
  bench.group().HasSocketAbleToSend();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench.group().HasSocketAbleToSend());
  }
}
BENCHMARK(BM_SocketGroup_CachedPredicate);

}  // namespace
