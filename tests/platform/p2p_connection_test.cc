// Connections checked with STUN over loopback: the client (controlled) and its peer
// (controlling) share one user fragment and password, as the tunnel does.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/connection.h"
#include "p2p/stun.h"
#include "p2p/tcp_port.h"
#include "p2p/udp_port.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/p2p_loopback.h"

namespace cricket {
namespace {

using brevanto_test::PumpUntil;
using brevanto_test::TestNetwork;

constexpr char kUfrag[] = "user";
constexpr char kPassword[] = "tok12345";

// Counts the answered and given-up checks of a connection.
class RecordingConnection : public ProxyConnection {
 public:
  using ProxyConnection::ProxyConnection;
  int responses = 0;
  int timeouts = 0;

 protected:
  void OnConnectionRequestResponse(const ConnectionRequest&, const StunMessage&) override { ++responses; }
  void OnConnectionRequestTimeout(const ConnectionRequest&) override { ++timeouts; }
};

class RecordingUdpPort : public UDPPort {
 public:
  static std::unique_ptr<RecordingUdpPort> Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                                  const rtc::Network* network, const std::string& password) {
    std::unique_ptr<RecordingUdpPort> port(new RecordingUdpPort(thread, factory, network, password));
    if (!port->Init()) return nullptr;
    return port;
  }
  Connection* CreateConnection(const Candidate& remote, CandidateOrigin, bool grouped) override {
    if (!SupportsProtocol(remote.protocol()) || !IsCompatibleAddress(remote.address())) return nullptr;
    auto* connection = new RecordingConnection(NewWeakPtr(), 0, remote);
    AddOrReplaceConnection(connection, grouped);
    return connection;
  }

 private:
  RecordingUdpPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network,
                   const std::string& password)
      : UDPPort(thread, factory, network, 0, 0, kUfrag, password) {}
};

Candidate RemoteCandidate(const std::string& protocol, const rtc::SocketAddress& address,
                          const std::string& password = kPassword) {
  Candidate c(0, protocol, address, 1, kUfrag, password, LOCAL_PORT_TYPE, 0, "test");
  return c;
}

// Answers checks from unknown addresses by making a connection back, as the tunnel's
// server does; remembers the last such check.
class Answerer : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit Answerer(Port* port) : port_(port) { port->SignalUnknownAddress.connect(this, &Answerer::OnUnknown); }
  void OnUnknown(PortInterface*, const rtc::SocketAddress& addr, ProtocolType proto, IceMessage* request,
                 const std::string& remote_username, bool) {
    ++unknown;
    last_username = remote_username;
    request->GetString(STUN_ATTR_USERNAME, &last_request_username);
    last_had_controlled = request->Has(STUN_ATTR_ICE_CONTROLLED);
    last_had_priority = request->Has(STUN_ATTR_PRIORITY);
    Candidate remote(0, ProtoToString(proto), addr, 0, remote_username, "", PRFLX_PORT_TYPE, 0, "peer");
    connection = port_->CreateConnection(remote, PortInterface::ORIGIN_MESSAGE, false);
    if (connection) connection->SignalReadPacket.connect(this, &Answerer::OnData);
  }
  void OnData(Connection*, const char* data, size_t size, int64_t) { data_packets.emplace_back(data, size); }

  int unknown = 0;
  std::string last_username;
  std::string last_request_username;
  bool last_had_controlled = false;
  bool last_had_priority = false;
  Connection* connection = nullptr;
  std::vector<std::string> data_packets;

 private:
  Port* port_;
};

class UdpCheckTest : public ::testing::Test {
 protected:
  UdpCheckTest() : factory_(thread_.socketserver()) {}

  void MakePorts(const std::string& peer_password) {
    client_ = RecordingUdpPort::Create(&thread_, &factory_, &network_, kPassword);
    peer_ = RecordingUdpPort::Create(&thread_, &factory_, &network_, peer_password);
    ASSERT_TRUE(client_ && peer_);
    client_->SetIceRole(ICEROLE_CONTROLLED);
    peer_->SetIceRole(ICEROLE_CONTROLLING);
    client_->PrepareAddress();
    peer_->PrepareAddress();
    answerer_ = std::make_unique<Answerer>(peer_.get());
    connection_ = static_cast<RecordingConnection*>(client_->CreateConnection(
        RemoteCandidate(UDP_PROTOCOL_NAME, peer_->Candidates()[0].address()), PortInterface::ORIGIN_MESSAGE, false));
    ASSERT_TRUE(connection_);
  }

  rtc::AutoThread thread_;
  rtc::BasicPacketSocketFactory factory_;
  TestNetwork network_;
  std::unique_ptr<RecordingUdpPort> client_;
  std::unique_ptr<RecordingUdpPort> peer_;
  std::unique_ptr<Answerer> answerer_;
  RecordingConnection* connection_ = nullptr;
};

TEST_F(UdpCheckTest, ControlledAndControllingBecomeWritableAndReceiving) {
  MakePorts(kPassword);
  EXPECT_EQ(connection_->write_state(), Connection::STATE_WRITE_INIT);
  EXPECT_TRUE(connection_->connected()) << "a datagram connection is connected from creation";
  EXPECT_FALSE(connection_->receiving());

  connection_->Ping(rtc::TimeMillis());
  ASSERT_TRUE(PumpUntil(thread_, [&] { return connection_->writable(); }));
  EXPECT_TRUE(connection_->receiving());
  EXPECT_EQ(connection_->responses, 1);
  EXPECT_EQ(answerer_->unknown, 1);
  EXPECT_EQ(answerer_->last_request_username, "user:user");
  EXPECT_EQ(answerer_->last_username, "user");
  EXPECT_TRUE(answerer_->last_had_controlled) << "the client takes the controlled role";
  EXPECT_TRUE(answerer_->last_had_priority);

  Connection* back = answerer_->connection;
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->receiving()) << "an answered check counts as received";
  back->Ping(rtc::TimeMillis());
  ASSERT_TRUE(PumpUntil(thread_, [&] { return back->writable(); }));
  EXPECT_EQ(answerer_->unknown, 1) << "the second direction finds the connection";

  rtc::PacketOptions options;
  const std::string packet = "\x80tunnel";
  EXPECT_EQ(connection_->Send(packet.data(), packet.size(), options), static_cast<int>(packet.size()));
  ASSERT_TRUE(PumpUntil(thread_, [&] { return !answerer_->data_packets.empty(); }));
  EXPECT_EQ(answerer_->data_packets.front(), packet);
}

TEST_F(UdpCheckTest, WrongPasswordNeverBecomesWritable) {
  rtc::ScopedFakeClock clock;
  MakePorts("other-pw");
  connection_->Ping(rtc::TimeMillis());
  for (int step = 0; step < 40; ++step) {
    clock.AdvanceTimeMillis(500);
    brevanto_test::Drain(thread_);
    connection_->UpdateState(rtc::TimeMillis());
  }
  EXPECT_FALSE(connection_->writable());
  EXPECT_EQ(answerer_->unknown, 0) << "a check failing its integrity test is dropped";
  EXPECT_EQ(connection_->responses, 0);
  EXPECT_EQ(connection_->timeouts, 1);
  EXPECT_EQ(connection_->write_state(), Connection::STATE_WRITE_TIMEOUT);
}

// A peer that only records checks and answers the n-th arrival (0: never).
class ScriptedPeer : public sigslot::has_slots<> {
 public:
  ScriptedPeer(rtc::SocketServer* ss, int answer_on)
      : socket_(ss->CreateSocket(AF_INET, SOCK_DGRAM)), answer_on_(answer_on) {
    EXPECT_EQ(socket_->Bind(rtc::SocketAddress("127.0.0.1", 0)), 0);
    socket_->SignalReadEvent.connect(this, &ScriptedPeer::OnRead);
  }
  rtc::SocketAddress address() const { return socket_->GetLocalAddress(); }
  void OnRead(rtc::Socket* socket) {
    char buffer[2048];
    rtc::SocketAddress from;
    const int n = socket->RecvFrom(buffer, sizeof(buffer), &from, nullptr);
    if (n <= 0) return;
    StunMessage request;
    if (!IsStunPacket(buffer, static_cast<size_t>(n)) || !request.Read(buffer, static_cast<size_t>(n))) return;
    arrivals_ms.push_back(rtc::TimeMillis());
    ids.push_back(request.transaction_id());
    if (static_cast<int>(arrivals_ms.size()) != answer_on_) return;
    StunMessage response(STUN_BINDING_RESPONSE, request.transaction_id());
    response.AddXorMappedAddress(from);
    const std::vector<uint8_t> bytes = response.Write(kPassword);
    socket->SendTo(bytes.data(), bytes.size(), from);
  }
  std::vector<int64_t> arrivals_ms;
  std::vector<std::string> ids;

 private:
  std::unique_ptr<rtc::Socket> socket_;
  const int answer_on_;
};

TEST(UdpCheckScheduleTest, ChecksAreResentUntilAnsweredOrGivenUp) {
  struct Case {
    int answer_on;
    std::vector<int64_t> expected_offsets;
    bool writable;
    int timeouts;
  };
  const std::vector<Case> cases = {
      {0, {0, 500, 1500, 3500}, false, 1},
      {1, {0}, true, 0},
      {3, {0, 500, 1500}, true, 0},
      {4, {0, 500, 1500, 3500}, true, 0},
  };
  for (const Case& c : cases) {
    rtc::ScopedFakeClock clock;
    rtc::AutoThread thread;
    rtc::BasicPacketSocketFactory factory(thread.socketserver());
    TestNetwork network;
    auto client = RecordingUdpPort::Create(&thread, &factory, &network, kPassword);
    ASSERT_TRUE(client);
    client->SetIceRole(ICEROLE_CONTROLLED);
    client->PrepareAddress();
    ScriptedPeer peer(thread.socketserver(), c.answer_on);
    auto* connection = static_cast<RecordingConnection*>(client->CreateConnection(
        RemoteCandidate(UDP_PROTOCOL_NAME, peer.address()), PortInterface::ORIGIN_MESSAGE, false));
    ASSERT_TRUE(connection);
    const int64_t start = rtc::TimeMillis();
    connection->Ping(start);
    for (int ms = 0; ms <= 6000; ms += 100) {
      brevanto_test::Drain(thread);
      clock.AdvanceTimeMillis(100);
    }
    std::vector<int64_t> offsets;
    for (int64_t t : peer.arrivals_ms) offsets.push_back(t - start);
    EXPECT_EQ(offsets, c.expected_offsets) << "answer on " << c.answer_on;
    for (const std::string& id : peer.ids) EXPECT_EQ(id, peer.ids.front()) << "a resend is the same transaction";
    EXPECT_EQ(connection->writable(), c.writable) << "answer on " << c.answer_on;
    EXPECT_EQ(connection->responses, c.writable ? 1 : 0);
    EXPECT_EQ(connection->timeouts, c.timeouts) << "answer on " << c.answer_on;
    EXPECT_EQ(connection->pending_requests(), 0u);
  }
}

TEST(UdpCheckScheduleTest, UnansweredChecksStepTheWriteState) {
  rtc::ScopedFakeClock clock;
  rtc::AutoThread thread;
  rtc::BasicPacketSocketFactory factory(thread.socketserver());
  TestNetwork network;
  auto client = RecordingUdpPort::Create(&thread, &factory, &network, kPassword);
  ASSERT_TRUE(client);
  client->PrepareAddress();
  ScriptedPeer silent(thread.socketserver(), 0);
  auto* connection = static_cast<RecordingConnection*>(client->CreateConnection(
      RemoteCandidate(UDP_PROTOCOL_NAME, silent.address()), PortInterface::ORIGIN_MESSAGE, false));
  ASSERT_TRUE(connection);
  int state_changes = 0;
  struct Counter : sigslot::has_slots<sigslot::single_threaded> {
    int* n;
    void On(Connection*) { ++*n; }
  } counter;
  counter.n = &state_changes;
  connection->SignalStateChange.connect(&counter, &Counter::On);

  connection->ReceivedPingResponse(20, "");
  ASSERT_TRUE(connection->writable());
  const int64_t start = rtc::TimeMillis();
  connection->Ping(start);

  struct Step {
    int64_t at;
    Connection::WriteState state;
    int timeouts;
  };
  for (const Step& s : std::vector<Step>{{4999, Connection::STATE_WRITABLE, 0},
                                         {5000, Connection::STATE_WRITE_UNRELIABLE, 1},
                                         {14999, Connection::STATE_WRITE_UNRELIABLE, 1},
                                         {15000, Connection::STATE_WRITE_TIMEOUT, 1}}) {
    clock.AdvanceTimeMillis(start + s.at - rtc::TimeMillis());
    brevanto_test::Drain(thread);
    connection->UpdateState(rtc::TimeMillis());
    EXPECT_EQ(connection->write_state(), s.state) << "at " << s.at << " ms";
    EXPECT_EQ(connection->timeouts, s.timeouts) << "at " << s.at << " ms";
  }
  EXPECT_GE(state_changes, 3);

  connection->ReceivedPingResponse(20, "");
  EXPECT_EQ(connection->write_state(), Connection::STATE_WRITABLE) << "an answer makes it writable again";
}

TEST(UdpCheckScheduleTest, ReceivingFollowsTheReceivingTimeout) {
  rtc::ScopedFakeClock clock;
  rtc::AutoThread thread;
  rtc::BasicPacketSocketFactory factory(thread.socketserver());
  TestNetwork network;
  auto client = RecordingUdpPort::Create(&thread, &factory, &network, kPassword);
  ASSERT_TRUE(client);
  client->PrepareAddress();
  Connection* connection = client->CreateConnection(
      RemoteCandidate(UDP_PROTOCOL_NAME, rtc::SocketAddress("127.0.0.1", 9)), PortInterface::ORIGIN_MESSAGE, false);
  ASSERT_TRUE(connection);
  connection->set_receiving_timeout(45000);
  connection->ReceivedPing();
  EXPECT_TRUE(connection->receiving());
  clock.AdvanceTimeMillis(45000);
  connection->UpdateState(rtc::TimeMillis());
  EXPECT_TRUE(connection->receiving());
  clock.AdvanceTimeMillis(1);
  connection->UpdateState(rtc::TimeMillis());
  EXPECT_FALSE(connection->receiving());
}

}  // namespace
}  // namespace cricket
