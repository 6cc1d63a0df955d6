// TCP ports and connections over loopback, and the separation of STUN from the DTLS and
// tunnel packets that share a connection, over UDP and framed TCP.
#include <gtest/gtest.h>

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

// The peer side: makes a connection back for every check from an unknown address and
// collects what reaches it as data.
class Peer : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit Peer(Port* port) : port_(port) { port->SignalUnknownAddress.connect(this, &Peer::OnUnknown); }
  void OnUnknown(PortInterface*, const rtc::SocketAddress& addr, ProtocolType proto, IceMessage*,
                 const std::string& remote_username, bool) {
    Candidate remote(0, ProtoToString(proto), addr, 0, remote_username, "", PRFLX_PORT_TYPE, 0, "peer");
    connection = port_->CreateConnection(remote, PortInterface::ORIGIN_MESSAGE, false);
    if (connection) connection->SignalReadPacket.connect(this, &Peer::OnData);
  }
  void OnData(Connection*, const char* bytes, size_t size, int64_t) { data.emplace_back(bytes, size); }

  Connection* connection = nullptr;
  std::vector<std::string> data;

 private:
  Port* port_;
};

Candidate Remote(const Candidate& local) {
  Candidate c = local;
  c.set_password(kPassword);
  return c;
}

class TcpPortTest : public ::testing::Test {
 protected:
  TcpPortTest()
      : factory_(thread_.socketserver()),
        client_(&thread_, &factory_, &network_, 0, 0, kUfrag, kPassword, /*allow_listen=*/false),
        server_(&thread_, &factory_, &network_, 0, 0, kUfrag, kPassword, /*allow_listen=*/true),
        peer_(&server_) {
    client_.SetIceRole(ICEROLE_CONTROLLED);
    server_.SetIceRole(ICEROLE_CONTROLLING);
    client_.PrepareAddress();
    server_.PrepareAddress();
  }

  // A checked client connection to the server, with the server's connection made back.
  Connection* Connect(int dscp = 0) {
    Connection* connection = client_.CreateConnectionWithDscp(Remote(server_.Candidates()[0]),
                                                              PortInterface::ORIGIN_MESSAGE, false, dscp);
    if (!connection) return nullptr;
    if (!PumpUntil(thread_, [&] { return connection->connected(); })) return nullptr;
    connection->Ping(rtc::TimeMillis());
    if (!PumpUntil(thread_, [&] { return connection->writable(); })) return nullptr;
    return connection;
  }

  rtc::AutoThread thread_;
  rtc::BasicPacketSocketFactory factory_;
  TestNetwork network_;
  TCPPort client_;
  TCPPort server_;
  Peer peer_;
};

TEST_F(TcpPortTest, CandidatesSayWhetherThePortListens) {
  ASSERT_EQ(client_.Candidates().size(), 1u);
  const Candidate& active = client_.Candidates()[0];
  EXPECT_EQ(active.tcptype(), TCPTYPE_ACTIVE_STR);
  EXPECT_EQ(active.address().port(), DISCARD_PORT);
  EXPECT_EQ(active.protocol(), TCP_PROTOCOL_NAME);
  EXPECT_EQ(active.type(), LOCAL_PORT_TYPE);

  ASSERT_EQ(server_.Candidates().size(), 1u);
  EXPECT_EQ(server_.Candidates()[0].tcptype(), TCPTYPE_PASSIVE_STR);
  EXPECT_NE(server_.Candidates()[0].address().port(), 0);
}

TEST_F(TcpPortTest, ConnectionIsConnectedFromTheSocketsConnectAndTakesOverTheAcceptedSocket) {
  Connection* connection = client_.CreateConnection(Remote(server_.Candidates()[0]), PortInterface::ORIGIN_MESSAGE,
                                                    false);
  ASSERT_NE(connection, nullptr);
  EXPECT_FALSE(connection->connected()) << "not before the socket connected";
  ASSERT_TRUE(PumpUntil(thread_, [&] { return connection->connected() && server_.incoming_count() == 1; }));
  EXPECT_NE(connection->local_candidate().address().port(), DISCARD_PORT)
      << "the local candidate carries the socket's own port";

  connection->Ping(rtc::TimeMillis());
  ASSERT_TRUE(PumpUntil(thread_, [&] { return connection->writable(); }));
  ASSERT_NE(peer_.connection, nullptr);
  EXPECT_EQ(server_.incoming_count(), 0u) << "the accepted socket now belongs to the connection";
  EXPECT_TRUE(peer_.connection->connected());
  EXPECT_GE(peer_.connection->GetSocketFd(), 0);

  peer_.connection->Ping(rtc::TimeMillis());
  ASSERT_TRUE(PumpUntil(thread_, [&] { return peer_.connection->writable(); }));
}

TEST_F(TcpPortTest, ClientSocketOfAConnectionCarriesItsDscpValue) {
  Connection* connection = Connect(46);
  ASSERT_NE(connection, nullptr);
  auto* tcp = static_cast<TCPConnection*>(connection);
  int dscp = -1;
  ASSERT_EQ(tcp->socket()->GetOption(rtc::Socket::OPT_DSCP, &dscp), 0);
  EXPECT_EQ(dscp, 46);
}

TEST_F(TcpPortTest, RefusesCandidatesItCannotConnectTo) {
  Candidate good = Remote(server_.Candidates()[0]);
  struct Case {
    const char* what;
    Candidate candidate;
    PortInterface::CandidateOrigin origin;
  };
  Candidate udp = good;
  udp.set_protocol(UDP_PROTOCOL_NAME);
  Candidate active = good;
  active.set_tcptype(TCPTYPE_ACTIVE_STR);
  Candidate v6 = good;
  v6.set_address(rtc::SocketAddress("::1", good.address().port()));
  Candidate no_port = good;
  no_port.set_tcptype("");
  no_port.set_address(rtc::SocketAddress("127.0.0.1", 0));
  for (const Case& c : std::vector<Case>{{"udp protocol", udp, PortInterface::ORIGIN_MESSAGE},
                                         {"active candidate", active, PortInterface::ORIGIN_MESSAGE},
                                         {"other address family", v6, PortInterface::ORIGIN_MESSAGE},
                                         {"no type and no port", no_port, PortInterface::ORIGIN_MESSAGE},
                                         {"learned on another port", good, PortInterface::ORIGIN_OTHER_PORT}}) {
    EXPECT_EQ(client_.CreateConnection(c.candidate, c.origin, false), nullptr) << c.what;
  }
  EXPECT_TRUE(client_.owned_connections().empty());
}

TEST_F(TcpPortTest, ClosedSocketLeavesTheConnectionNotConnected) {
  Connection* connection = Connect();
  ASSERT_NE(connection, nullptr);
  ASSERT_NE(peer_.connection, nullptr);
  static_cast<TCPConnection*>(peer_.connection)->socket()->Close();
  ASSERT_TRUE(PumpUntil(thread_, [&] { return !connection->connected(); }));
  rtc::PacketOptions options;
  EXPECT_EQ(connection->Send("x", 1, options), -1);
  EXPECT_EQ(connection->GetError(), ENOTCONN);
  EXPECT_EQ(client_.owned_connections().size(), 1u) << "the kit never destroys a connection itself";
}

// One packet of the demultiplexing table and whether it must reach the layer above.
struct DemuxCase {
  const char* what;
  std::string packet;
  bool goes_up;
};

std::vector<DemuxCase> DemuxCases() {
  StunMessage check(STUN_BINDING_REQUEST, StunMessage::GenerateTransactionId());
  check.AddString(STUN_ATTR_USERNAME, "user:user");
  const std::vector<uint8_t> stun = check.Write("not-the-password");
  std::string bad_fingerprint(stun.begin(), stun.end());
  bad_fingerprint.back() ^= 0x01;
  std::string dtls = "\x16\xfe\xfd";
  dtls += std::string(60, '\x01');
  // Tunnel headers start with a clock byte of any value; these look most like STUN.
  std::string header_with_cookie(40, '\x00');
  header_with_cookie[4] = '\x21';
  header_with_cookie[5] = '\x12';
  header_with_cookie[6] = '\xa4';
  header_with_cookie[7] = '\x42';
  std::vector<DemuxCase> cases = {
      {"STUN check", std::string(stun.begin(), stun.end()), false},
      {"STUN with a broken fingerprint", bad_fingerprint, true},
      {"DTLS handshake record", dtls, true},
      {"tunnel header with the magic cookie", header_with_cookie, true},
  };
  for (int first : {0, 1, 2, 3, 20, 63, 0x80, 0xff}) {
    std::string header(1400, '\x5a');
    header[0] = static_cast<char>(first);
    cases.push_back({"tunnel header", header, true});
  }
  return cases;
}

void ExpectDemultiplexed(rtc::Thread& thread, Connection* from, Peer& peer, const char* transport) {
  const std::vector<DemuxCase> cases = DemuxCases();
  std::vector<std::string> expected;
  rtc::PacketOptions options;
  for (const DemuxCase& c : cases) {
    ASSERT_EQ(from->Send(c.packet.data(), c.packet.size(), options), static_cast<int>(c.packet.size()))
        << transport << ": " << c.what;
    if (c.goes_up) expected.push_back(c.packet);
  }
  // A final marker tells that everything before it was handled.
  const std::string marker = "\x42marker";
  from->Send(marker.data(), marker.size(), options);
  expected.push_back(marker);
  ASSERT_TRUE(PumpUntil(thread, [&] { return !peer.data.empty() && peer.data.back() == marker; })) << transport;
  ASSERT_EQ(peer.data.size(), expected.size()) << transport;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(peer.data[i], expected[i]) << transport << " packet " << i;
}

TEST_F(TcpPortTest, StunStaysInTheConnectionAndEverythingElseGoesUpOverFramedTcp) {
  Connection* connection = Connect();
  ASSERT_NE(connection, nullptr);
  ASSERT_NE(peer_.connection, nullptr);
  ExpectDemultiplexed(thread_, connection, peer_, "tcp");
}

TEST(UdpDemuxTest, StunStaysInTheConnectionAndEverythingElseGoesUpOverUdp) {
  rtc::AutoThread thread;
  rtc::BasicPacketSocketFactory factory(thread.socketserver());
  TestNetwork network;
  auto client = UDPPort::Create(&thread, &factory, &network, 0, 0, kUfrag, kPassword);
  auto server = UDPPort::Create(&thread, &factory, &network, 0, 0, kUfrag, kPassword);
  ASSERT_TRUE(client && server);
  client->PrepareAddress();
  server->PrepareAddress();
  Peer peer(server.get());
  Connection* connection =
      client->CreateConnection(Remote(server->Candidates()[0]), PortInterface::ORIGIN_MESSAGE, false);
  ASSERT_NE(connection, nullptr);
  connection->Ping(rtc::TimeMillis());
  ASSERT_TRUE(PumpUntil(thread, [&] { return connection->writable(); }));
  ExpectDemultiplexed(thread, connection, peer, "udp");
}

}  // namespace
}  // namespace cricket
