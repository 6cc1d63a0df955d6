// The tunnel connection's send and receive paths: SetSelectiveAckList and SendPacket of a
// 1400-byte data packet (three queued numbers to acknowledge) on a usable UDP connection whose
// one socket is a kit fake connection that takes the datagram and drops it, plain and through
// the socket's DTLS session (AES-256-GCM); and OnDataReceived of a plain in-memory 1400-byte
// packet. Reports the heap allocations per packet ("allocs"), counted by this program's
// operator new and OpenSSL's allocation hooks.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "app/brevantosettings.h"
#include "app/settings.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "bench/support/allocation_counter.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/thread.h"
#include "tests/support/fake_p2p.h"
#include "tests/support/p2p_loopback.h"
#include "tests/webrtc/brevanto_connection_test_peer.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/dtls_session_wrapper.h"

namespace {

// OpenSSL allocates through its own functions: count those too.
const bool g_openssl_counted = brevanto_bench::CountOpenSslAllocations();

using brevanto::BrevantoConnection;
using brevanto::CricketConnectionWrapper;
using brevanto_test::FakeConnection;

// A usable UDP connection made on the loopback network's port, its one socket a fake
// connection whose server session at a linked peer completes the handshake; afterwards the
// socket drops what it sends.
class BenchConnection {
 public:
  explicit BenchConnection(bool encrypted)
      : factory_(thread_.socketserver()), client_port_(&thread_, &network_), server_port_(&thread_, &network_) {
    brevanto::SetAesHardwareForTesting(true);  // AES-256-GCM
    brevanto::SSLPSKStreamAdapter::SetPSK("bench-session-token-0123456789");
    {
      brevanto::settings* store = brevanto::settings::Instance();
      rtc::CritScope lock(&store->_lock);
      Json::Value& section = (*store)[brevanto::brevantosettings::CONNECTION_SETTINGS];
      section = Json::Value(Json::objectValue);
      section[brevanto::brevantosettings::CONNECTION_ENCRYPTED] = encrypted;
    }
    rtc::IPAddress loopback;
    rtc::IPFromString("127.0.0.1", &loopback);
    auto network = std::make_shared<brevanto::BrevantoNetwork>("bench", "bench", rtc::TruncateIP(loopback, 8), 8,
                                                               rtc::ADAPTER_TYPE_ETHERNET, nullptr);
    network->AddIP(rtc::InterfaceAddress(loopback));
    port_ = brevanto::BrevantoPort::Create(&thread_, &factory_, network, 0, 0, "user", "password");
    if (!port_) return;

    server_port_.set_local_port(40001);
    client_port_.PrepareAddress();
    server_port_.PrepareAddress();
    const cricket::Candidate& remote = server_port_.Candidates()[0];
    auto* socket = static_cast<FakeConnection*>(
        client_port_.CreateConnection(remote, cricket::PortInterface::ORIGIN_MESSAGE, false));
    auto* peer = static_cast<FakeConnection*>(
        server_port_.CreateConnection(socket->local_candidate(), cricket::PortInterface::ORIGIN_MESSAGE, true));
    socket->set_peer(peer);
    peer->set_peer(socket);
    peer_session_ = std::make_unique<brevanto::DtlsSessionWrapper>(peer, brevanto::SSL_SERVER);
    peer_session_->Initialize();
    peer_session_->Connect();

    conn_ = std::make_shared<BrevantoConnection>(port_, client_port_.NewWeakPtr(), socket, remote, rtc::IPAddress(),
                                                 rtc::IPAddress());
    if (!encrypted) brevanto::BrevantoConnectionTestPeer(*conn_).remote_encryption_mode() = CricketConnectionWrapper::UNENCRYPTED;
    socket->ReceivedPingResponse(5, "");
    for (int i = 0; i < 400 && !conn_->ConnIsReady(socket); ++i) thread_.ProcessMessages(1);
    conn_->SetMtuGateOpen(true);
    // A 1400-byte packet is above the MTU a connection starts with under DTLS.
    conn_->SetUnencryptedMtuForTesting(1500);
    ready_ = conn_->IsUsable();
    socket_ = socket;
    socket->set_peer(nullptr);
    socket->set_deliver_inline(true);
  }
  ~BenchConnection() {
    if (conn_) conn_->Destroy(true);
    conn_.reset();
    peer_session_.reset();
    if (port_) port_->Deallocate();
    port_.reset();
    brevanto_test::Drain(thread_);
    brevanto::SSLPSKStreamAdapter::SetPSK("");
    brevanto::SetAesHardwareForTesting(std::nullopt);
  }

  bool ready() const { return ready_; }
  BrevantoConnection& conn() { return *conn_; }
  cricket::Connection* socket() { return socket_; }

 private:
  rtc::AutoThread thread_;
  rtc::BasicPacketSocketFactory factory_;
  brevanto_test::TestNetwork network_;
  brevanto_test::FakePort client_port_;
  brevanto_test::FakePort server_port_;
  std::unique_ptr<brevanto::DtlsSessionWrapper> peer_session_;
  std::shared_ptr<brevanto::BrevantoPort> port_;
  std::shared_ptr<BrevantoConnection> conn_;
  cricket::Connection* socket_ = nullptr;
  bool ready_ = false;
};

// A data packet of 1400 bytes as the channel hands it over, the acknowledgement list not yet
// appended.
void Refill(brevanto::Packet& packet, uint16_t sequence) {
  packet.SetLength(1400);
  packet.SetFlags(0);
  packet.SetFlowId(3);
  packet.SetConnectionSequenceNumber(sequence);
}

void SendPackets(benchmark::State& state, bool encrypted) {
  BenchConnection bench(encrypted);
  if (!bench.ready()) {
    state.SkipWithError("connection did not become usable");
    return;
  }
  BrevantoConnection& conn = bench.conn();
  // Received numbers behind a gap, acknowledged with every packet.
  brevanto::BrevantoConnectionTestPeer peer(conn);
  peer.remote_id() = 7;
  peer.tracker().initialize_start(100);
  for (uint16_t seq : {101, 104, 105, 107}) peer.tracker().insert(seq, false, 0);

  std::unique_ptr<brevanto::Packet> packet(brevanto::Packet::Create(2048));
  uint16_t sequence = 0;
  for (int i = 0; i < 64; ++i) {
    Refill(*packet, ++sequence);
    conn.SetSelectiveAckList(packet.get());
    conn.SendPacket(packet.get(), false);
  }
  const int64_t before = brevanto_bench::AllocationCount();
  int64_t failed = 0;
  for (auto _ : state) {
    Refill(*packet, ++sequence);
    conn.SetSelectiveAckList(packet.get());
    failed += conn.SendPacket(packet.get(), false) < 1;
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
  state.counters["failed"] = static_cast<double>(failed);
  if (!g_openssl_counted) state.SetLabel("OpenSSL allocations not counted");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1400);
}

void BM_TunnelConnection_SendPlain(benchmark::State& state) { SendPackets(state, false); }
BENCHMARK(BM_TunnelConnection_SendPlain);

void BM_TunnelConnection_SendDtls(benchmark::State& state) { SendPackets(state, true); }
BENCHMARK(BM_TunnelConnection_SendDtls);

// OnDataReceived of a plain 1400-byte data packet held in memory, read by the connection's
// socket, on a connection whose both ends run without encryption. Each round gives the packet
// the next connection sequence number and its header checksum (an MD4 of 18 bytes), as the
// sender would; both are timed.
void BM_TunnelConnection_ReceivePlain(benchmark::State& state) {
  BenchConnection bench(false);
  if (!bench.ready()) {
    state.SkipWithError("connection did not become usable");
    return;
  }
  // Received datagrams take pooled packets, as in the engine.
  brevanto::PacketManager.Init(true, brevanto::PacketPool::DEFAULT);
  cricket::Connection* socket = bench.socket();
  std::unique_ptr<brevanto::Packet> packet(brevanto::Packet::Create(2048));
  Refill(*packet, 0);
  const char* data = reinterpret_cast<const char*>(packet->GetPacketData());
  uint16_t sequence = 0;
  auto receive_next = [&] {
    packet->SetConnectionSequenceNumber(++sequence);
    packet->ComputeBrevantoChecksum();
    socket->OnReadPacket(data, packet->GetLength(), 0);
  };
  for (int i = 0; i < 64; ++i) receive_next();
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) receive_next();
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1400);
}
BENCHMARK(BM_TunnelConnection_ReceivePlain);

}  // namespace
