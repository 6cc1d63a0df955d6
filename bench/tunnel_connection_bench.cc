// The tunnel connection's send and receive paths: SetSelectiveAckList and SendPacket of a
// 1400-byte data packet (three queued numbers to acknowledge) on a usable UDP connection whose
// one socket is a kit fake connection that takes the datagram and drops it, plain and through
// the socket's DTLS session (AES-256-GCM); and OnDataReceived of a plain in-memory 1400-byte
// packet; and one 1400-byte packet sent by a client connection through its DTLS session
// (AES-256-GCM) over loopback UDP and received by a server-role connection, both ends on one
// thread. Reports the heap allocations per packet ("allocs"), counted by this program's
// operator new and OpenSSL's allocation hooks.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/packet.h"
#include "base/packet_header.h"
#include "base/packet_pool.h"
#include "bench/support/allocation_counter.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/thread.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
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
// the next connection sequence number and that number's header checksum, as the sender
// would; the checksums (the sender's work) are computed before the timing starts.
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
  uint8_t* header = packet->GetPacketData();
  // The two checksum bytes of every connection sequence number.
  std::vector<std::array<uint8_t, 2>> checksums(65536);
  for (size_t sequence = 0; sequence < checksums.size(); ++sequence) {
    packet->SetConnectionSequenceNumber(static_cast<uint16_t>(sequence));
    packet->ComputeBrevantoChecksum();
    std::memcpy(checksums[sequence].data(), header + brevanto::tunnel_header::kChecksumOffset, 2);
  }
  const char* data = reinterpret_cast<const char*>(header);
  uint16_t sequence = 0;
  auto receive_next = [&] {
    packet->SetConnectionSequenceNumber(++sequence);
    std::memcpy(header + brevanto::tunnel_header::kChecksumOffset, checksums[sequence].data(), 2);
    socket->OnReadPacket(data, packet->GetLength(), 0);
  };
  for (int i = 0; i < 64; ++i) receive_next();
  const uint64_t received_before = bench.conn().user_packets_recv();
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) receive_next();
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
  state.counters["dropped"] =
      static_cast<double>(static_cast<uint64_t>(state.iterations()) - (bench.conn().user_packets_recv() - received_before));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1400);
}
BENCHMARK(BM_TunnelConnection_ReceivePlain);

// A client connection and a server-role connection, each on its own port on 127.0.0.1,
// checked and through the DTLS handshake, the MTU gates open.
class LoopbackPair {
 public:
  LoopbackPair() : factory_(thread_.socketserver()) {
    brevanto::SetAesHardwareForTesting(true);  // AES-256-GCM
    brevanto::SSLPSKStreamAdapter::SetPSK("bench-session-token-0123456789");
    {
      brevanto::settings* store = brevanto::settings::Instance();
      rtc::CritScope lock(&store->_lock);
      Json::Value& section = (*store)[brevanto::brevantosettings::CONNECTION_SETTINGS];
      section = Json::Value(Json::objectValue);
      section[brevanto::brevantosettings::CONNECTION_ENCRYPTED] = true;
    }
    rtc::IPAddress loopback;
    rtc::IPFromString("127.0.0.1", &loopback);
    auto network = std::make_shared<brevanto::BrevantoNetwork>("bench", "bench", rtc::TruncateIP(loopback, 8), 8,
                                                               rtc::ADAPTER_TYPE_ETHERNET, nullptr);
    network->AddIP(rtc::InterfaceAddress(loopback));
    client_port_ = brevanto::BrevantoPort::Create(&thread_, &factory_, network, 0, 0, kUfrag, kPassword);
    server_port_ = brevanto::BrevantoPort::Create(&thread_, &factory_, network, 0, 0, kUfrag, kPassword);
    if (!client_port_ || !server_port_) return;
    server_port_->SetIceRole(cricket::ICEROLE_CONTROLLING);
    client_port_->PrepareAddress();
    server_port_->PrepareAddress();
    client_ = client_port_->CreateBrevantoConnection(WithPassword(server_port_->Candidates()[0]),
                                                     cricket::PortInterface::ORIGIN_MESSAGE);
    CricketConnectionWrapper::SetDtlsServerRoleForTesting(true);
    server_ = server_port_->CreateBrevantoConnection(WithPassword(client_port_->Candidates()[0]),
                                                     cricket::PortInterface::ORIGIN_MESSAGE);
    CricketConnectionWrapper::SetDtlsServerRoleForTesting(false);
    if (!client_ || !server_) return;
    client_->Ping(rtc::TimeMillis(), true);
    server_->Ping(rtc::TimeMillis(), true);
    // At most about 4 s: a lost handshake flight is resent after a second.
    for (int i = 0; i < 2000 && !(client_->IsUsableWithCrypto() && server_->IsUsableWithCrypto()); ++i) {
      thread_.ProcessMessages(2);
    }
    for (BrevantoConnection* c : {client_.get(), server_.get()}) {
      c->SetMtuGateOpen(true);
      // A 1400-byte packet is above the MTU a connection starts with under DTLS.
      c->SetUnencryptedMtuForTesting(1500);
    }
    ready_ = client_->IsUsable() && server_->IsUsable();
  }
  ~LoopbackPair() {
    for (auto* c : {&client_, &server_}) {
      if (*c) (*c)->Destroy(true);
      c->reset();
    }
    for (auto* port : {&client_port_, &server_port_}) {
      if (*port) (*port)->Deallocate();
      port->reset();
    }
    brevanto_test::Drain(thread_);
    brevanto::SSLPSKStreamAdapter::SetPSK("");
    brevanto::SetAesHardwareForTesting(std::nullopt);
  }

  bool ready() const { return ready_; }
  rtc::Thread& thread() { return thread_; }
  BrevantoConnection& client() { return *client_; }
  BrevantoConnection& server() { return *server_; }

 private:
  static constexpr char kUfrag[] = "user";
  static constexpr char kPassword[] = "password";

  static cricket::Candidate WithPassword(const cricket::Candidate& local) {
    cricket::Candidate c = local;
    c.set_username(kUfrag);
    c.set_password(kPassword);
    return c;
  }

  rtc::AutoThread thread_;
  rtc::BasicPacketSocketFactory factory_;
  std::shared_ptr<brevanto::BrevantoPort> client_port_;
  std::shared_ptr<brevanto::BrevantoPort> server_port_;
  std::shared_ptr<BrevantoConnection> client_;
  std::shared_ptr<BrevantoConnection> server_;
  bool ready_ = false;
};

// SendPacket of a 1400-byte data packet on the client, then turns of the loop until the
// server connection has read, decrypted and processed it (its feedback answers, at most one
// per 100 ms, are read by the client in the same turns). "lost" counts packets the server
// did not see within 16 turns.
void BM_TunnelConnection_LoopbackDtlsSendReceive(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.ready()) {
    state.SkipWithError("connections did not become usable over loopback");
    return;
  }
  // Received datagrams take pooled packets, as in the engine.
  brevanto::PacketManager.Init(true, brevanto::PacketPool::DEFAULT);
  BrevantoConnection& client = pair.client();
  BrevantoConnection& server = pair.server();
  std::unique_ptr<brevanto::Packet> packet(brevanto::Packet::Create(2048));
  uint16_t sequence = 0;
  int64_t lost = 0;
  auto send_receive = [&] {
    const uint64_t before = server.user_packets_recv();
    Refill(*packet, ++sequence);
    if (client.SendPacket(packet.get(), false) < 1) {
      ++lost;
      return;
    }
    for (int turn = 0; turn < 16 && server.user_packets_recv() == before; ++turn) pair.thread().ProcessMessages(0);
    lost += server.user_packets_recv() == before;
  };
  for (int i = 0; i < 256; ++i) send_receive();
  lost = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) send_receive();
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["Mbit"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1400 * 8 / 1e6,
                                                benchmark::Counter::kIsRate);
  if (!g_openssl_counted) state.SetLabel("OpenSSL allocations not counted");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1400);
}
BENCHMARK(BM_TunnelConnection_LoopbackDtlsSendReceive);

}  // namespace
