// A tunnel connection made by a real UDP port over loopback against an in-test responder (a
// socket group on the kit's UDP port whose DTLS session takes the server role): it becomes
// usable and the responder decrypts its data and feedback packets. And two tunnel connections
// back to back over loopback: feedback, data, latency, jitter and MOS both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/timefunc.h"
#include "p2p/udp_port.h"
#include "support/log_capture.h"
#include "webrtc/brevanto_connection_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeConnectionWrapper;
using brevanto_test::LogCapture;
using brevanto_test::PacketPtr;

constexpr char kUfrag[] = "user";
constexpr char kPassword[] = "password";

cricket::Candidate WithPassword(const cricket::Candidate& local) {
  cricket::Candidate c = local;
  c.set_username(kUfrag);
  c.set_password(kPassword);
  return c;
}

class ConnectionLoopbackTest : public brevanto_test::BrevantoConnectionTest {
 protected:
  ~ConnectionLoopbackTest() override {
    if (responder_) responder_->Destroy(true);
    responder_.reset();
    if (conn_) conn_->Destroy(true);
    conn_.reset();
    brevanto_test::Drain(thread_);
  }

  // Runs the loop until `done`; the clock moves 100 ms every 20 rounds so that a DTLS flight
  // that reached a session before it listened is resent. At most 2000 rounds.
  bool Pump(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      thread_.ProcessMessages(i < 50 ? 0 : 2);
      if (i % 20 == 19) clock_.AdvanceTimeMillis(100);
    }
    return done();
  }

  static PacketPtr Parse(const std::string& bytes) {
    PacketPtr packet(Packet::Create(4096));
    EXPECT_TRUE(packet->CopyFrom(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return packet;
  }

  std::unique_ptr<FakeConnectionWrapper> responder_;
};

TEST_F(ConnectionLoopbackTest, ConnectionBecomesUsableAndTheResponderReadsItsPackets) {
  ASSERT_TRUE(bport_) << "no loopback UDP socket";
  std::unique_ptr<cricket::UDPPort> server_port =
      cricket::UDPPort::Create(&thread_, &factory_, &network_, 0, 0, kUfrag, kPassword);
  ASSERT_TRUE(server_port) << "no loopback UDP socket";
  server_port->SetIceRole(cricket::ICEROLE_CONTROLLING);
  bport_->PrepareAddress();
  server_port->PrepareAddress();

  conn_ = bport_->CreateBrevantoConnection(WithPassword(server_port->Candidates()[0]),
                                           cricket::PortInterface::ORIGIN_MESSAGE);
  ASSERT_TRUE(conn_);
  EXPECT_EQ(bport_->connections().size(), 1u);
  cricket::Connection* server_conn = server_port->CreateConnection(WithPassword(bport_->Candidates()[0]),
                                                                   cricket::PortInterface::ORIGIN_MESSAGE, false);
  ASSERT_TRUE(server_conn);
  CricketConnectionWrapper::SetDtlsServerRoleForTesting(true);
  responder_ = std::make_unique<FakeConnectionWrapper>(server_port->NewWeakPtr(), server_conn, "lo",
                                                       rtc::ADAPTER_TYPE_LOOPBACK, true);
  CricketConnectionWrapper::SetDtlsServerRoleForTesting(false);

  BrevantoConnection& c = *conn_;
  c.Ping(rtc::TimeMillis(), true);
  responder_->Ping(rtc::TimeMillis());
  ASSERT_TRUE(Pump([&] { return c.IsUsableWithCrypto() && responder_->IsUsable(); }));
  EXPECT_FALSE(c.IsUsable()) << "the MTU gate is still closed";
  c.SetMtuGateOpen(true);
  ASSERT_TRUE(c.IsUsable());
  EXPECT_TRUE(c.EncryptionConnected());

  // The peer's transmit tick waiting for its echo, numbers to acknowledge behind a gap.
  BrevantoConnectionTestPeer peer = Peer();
  peer.remote_id() = 7;
  const uint16_t echo_tick = 4242;
  peer.echo_rx_tick() = LatencyClock();
  peer.echo_tx_tick() = echo_tick;
  peer.tracker().initialize_start(100);
  for (uint16_t seq : {101, 104, 105}) peer.tracker().insert(seq, false, 0);
  clock_.AdvanceTimeMillis(30);
  CachedTimeMillis::Reset();

  PacketRef data = SharedDataPacket(3, 1000);
  data->SetConnectionSequenceNumber(c.GetNextTxSequenceNumber());
  const size_t data_length_before_acks = data->GetLength();
  c.SetSelectiveAckList(data.get());
  ASSERT_GT(data->GetLength(), data_length_before_acks);
  ASSERT_EQ(c.SendPacket(data.get(), false), static_cast<int>(data->GetLength()));
  c.SendFeedbackPacket(false);

  ASSERT_TRUE(Pump([&] { return responder_->received.size() >= 2; }));
  ASSERT_EQ(responder_->received.size(), 2u);
  for (const auto& received : responder_->received) {
    EXPECT_TRUE(received.decrypted);
    PacketPtr packet = Parse(received.bytes);
    EXPECT_TRUE(packet->ValidBrevantoChecksum());
    // No feedback has come from the peer yet; a new connection starts filtered.
    EXPECT_TRUE(packet->GetFlags() & Packet::FEEDBACK_REQUEST_PACKET);
    EXPECT_TRUE(packet->GetFlags() & Packet::POOR_CONNECTION_PACKET);
    EXPECT_EQ(packet->GetLastRxTxTime(), static_cast<uint16_t>(echo_tick + 30)) << "advanced by the wait here";
    EXPECT_EQ(packet->GetLastRxSequenceNumber(), 101);
  }

  PacketPtr got_data = Parse(responder_->received[0].bytes);
  EXPECT_FALSE(got_data->GetFlags() & Packet::MESSAGING_PACKET);
  EXPECT_EQ(got_data->GetFlowId(), 3);
  Packet::ConnectionSequenceGroups groups;
  got_data->GetConnectionSequenceGroups(groups);
  ASSERT_EQ(groups.count(7), 1u);
  EXPECT_EQ(groups[7], (std::vector<uint16_t>{104, 105}));

  PacketPtr feedback = Parse(responder_->received[1].bytes);
  EXPECT_TRUE(feedback->GetFlags() & Packet::MESSAGING_PACKET);
  EXPECT_EQ(feedback->GetFlowSequenceNumber(), Packet::FEEDBACK_MESSAGE);
  EXPECT_EQ(feedback->GetFeedbackConnId(), c.Id());
  EXPECT_EQ(feedback->GetFeedbackPortId(), c.PortId());
  EXPECT_EQ(c.sent_total_packets(), 2u);
}

}  // namespace
}  // namespace brevanto

namespace brevanto {
namespace {

// Two tunnel connections back to back over loopback UDP, built from the same classes: a client
// and one whose DTLS sessions take the server role.
class BackToBackTest : public ConnectionLoopbackTest {
 protected:
  ~BackToBackTest() override {
    if (server_) server_->Destroy(true);
    server_.reset();
    if (server_port_) server_port_->Deallocate();
    brevanto_test::Drain(thread_);
  }

  // Both connections usable with their DTLS sessions open, each named by the other's feedback.
  void ConnectBoth() {
    ASSERT_TRUE(bport_) << "no loopback UDP socket";
    server_port_ = BrevantoPort::Create(&thread_, &factory_, bnetwork_, 0, 0, kUfrag, kPassword);
    ASSERT_TRUE(server_port_) << "no loopback UDP socket";
    server_port_->SetIceRole(cricket::ICEROLE_CONTROLLING);
    bport_->PrepareAddress();
    server_port_->PrepareAddress();

    conn_ = bport_->CreateBrevantoConnection(WithPassword(server_port_->Candidates()[0]),
                                             cricket::PortInterface::ORIGIN_MESSAGE);
    ASSERT_TRUE(conn_);
    CricketConnectionWrapper::SetDtlsServerRoleForTesting(true);
    server_ = server_port_->CreateBrevantoConnection(WithPassword(bport_->Candidates()[0]),
                                                     cricket::PortInterface::ORIGIN_MESSAGE);
    CricketConnectionWrapper::SetDtlsServerRoleForTesting(false);
    ASSERT_TRUE(server_);
    BrevantoConnection& client = *conn_;
    BrevantoConnection& server = *server_;

    client.Ping(rtc::TimeMillis(), true);
    server.Ping(rtc::TimeMillis(), true);
    ASSERT_TRUE(Pump([&] { return client.IsUsableWithCrypto() && server.IsUsableWithCrypto(); }));
    client.SetMtuGateOpen(true);
    server.SetMtuGateOpen(true);
    ASSERT_TRUE(client.IsUsable());
    ASSERT_TRUE(server.IsUsable());

    client.SendFeedbackPacket(false);
    server.SendFeedbackPacket(false);
    ASSERT_TRUE(Pump([&] { return client.RemoteId() != 0 && server.RemoteId() != 0; }));
  }

  // `count` data packets each way, one at a time, with 5 ms of wire time each way on the fake
  // clock: every echo comes back 10 ms later.
  void Exchange(int count) {
    BrevantoConnection& client = *conn_;
    BrevantoConnection& server = *server_;
    const uint64_t client_before = client.user_packets_recv();
    const uint64_t server_before = server.user_packets_recv();
    for (int i = 0; i < count; ++i) {
      const uint64_t n = static_cast<uint64_t>(i + 1);
      PacketRef to_server = SharedDataPacket(3, 1000);
      to_server->SetConnectionSequenceNumber(client.GetNextTxSequenceNumber());
      client.SetSelectiveAckList(to_server.get());
      ASSERT_GT(client.SendPacket(to_server.get(), false), 0) << "packet " << n;
      clock_.AdvanceTimeMillis(5);
      ASSERT_TRUE(Pump([&] { return server.user_packets_recv() >= server_before + n; })) << "packet " << n;
      PacketRef to_client = SharedDataPacket(4, 1000);
      to_client->SetConnectionSequenceNumber(server.GetNextTxSequenceNumber());
      server.SetSelectiveAckList(to_client.get());
      ASSERT_GT(server.SendPacket(to_client.get(), false), 0) << "packet " << n;
      clock_.AdvanceTimeMillis(5);
      ASSERT_TRUE(Pump([&] { return client.user_packets_recv() >= client_before + n; })) << "packet " << n;
    }
  }

  std::shared_ptr<BrevantoPort> server_port_;
  std::shared_ptr<BrevantoConnection> server_;
};

TEST_F(BackToBackTest, FeedbackNamesEachSidesIdAndDataFlowsBothWays) {
  ASSERT_NO_FATAL_FAILURE(ConnectBoth());
  BrevantoConnection& client = *conn_;
  BrevantoConnection& server = *server_;
  EXPECT_EQ(client.RemoteId(), server.Id());
  EXPECT_EQ(server.RemoteId(), client.Id());
  EXPECT_EQ(client.RemotePortId(), server.PortId());

  ASSERT_NO_FATAL_FAILURE(Exchange(20));
  EXPECT_EQ(client.user_packets_recv(), 20u);
  EXPECT_EQ(server.user_packets_recv(), 20u);
  BrevantoConnectionTestPeer client_peer(client);
  EXPECT_GT(client_peer.packet_latency_avg().num_samples(), 0u) << "latency samples";
  EXPECT_GT(client_peer.packet_latency_avg().current_value(), 0);
  EXPECT_LE(client_peer.packet_latency_avg().current_value(), 10) << "at most the 10 ms round trip";
  EXPECT_GT(client_peer.jitter_avg().num_samples(), 0u) << "jitter samples";
  EXPECT_GT(client_peer.mos_avg().num_samples(), 0u) << "MOS samples";
  EXPECT_EQ(BrevantoConnectionTestPeer(server).tracker().last_in_order(), 20) << "in-order numbers tracked";
}

// The client knew the peer under another id (the server side made its connection anew): the
// server's next feedback restarts the client's DTLS sessions, the server side accepts the new
// handshake on the session it keeps, and traffic resumes both ways.
TEST_F(BackToBackTest, FeedbackWithAnotherRemoteIdRestartsDtlsAndTrafficResumes) {
  ASSERT_NO_FATAL_FAILURE(ConnectBoth());
  BrevantoConnection& client = *conn_;
  BrevantoConnection& server = *server_;
  ASSERT_NO_FATAL_FAILURE(Exchange(3));
  const uint64_t client_sent_before = client.encrypted_bytes_sent();
  const uint64_t server_recv_before = server.encrypted_bytes_recv();

  BrevantoConnectionTestPeer(client).remote_id() = static_cast<uint8_t>(server.Id() + 1);
  {
    LogCapture log;
    server.SendFeedbackPacket(false);
    ASSERT_TRUE(Pump([&] { return client.RemoteId() == server.Id(); }));
    brevanto_test::Drain(thread_);
    EXPECT_TRUE(log.Contains("Restarting all DTLS sessions"));
    EXPECT_TRUE(log.Contains("Restarting DtlsSessionWrapper"));
    ASSERT_TRUE(Pump([&] { return client.IsUsableWithCrypto() && server.IsUsableWithCrypto(); }))
        << "no new handshake";
    EXPECT_TRUE(log.Contains("New DTLS handshake from the peer")) << "the server side took the new hello";
  }
  EXPECT_GT(client.encrypted_bytes_sent(), client_sent_before);
  EXPECT_GT(server.encrypted_bytes_recv(), server_recv_before);
  ASSERT_TRUE(client.IsUsable());
  ASSERT_TRUE(server.IsUsable());

  ASSERT_NO_FATAL_FAILURE(Exchange(5));
  EXPECT_EQ(client.user_packets_recv(), 8u);
  EXPECT_EQ(server.user_packets_recv(), 8u);
  EXPECT_EQ(BrevantoConnectionTestPeer(server).tracker().last_in_order(), 8) << "numbering went on";
}

}  // namespace
}  // namespace brevanto
