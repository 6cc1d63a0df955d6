// Socket groups on the kit's real sockets over loopback, against a server-role group: a UDP
// group that opens DTLS and sends encrypted both ways, and a TCP group of 4 parallel sockets
// to a listening port whose fds the group tracks and whose congestion control it sets, and
// whose sockets on both ends send each packet at once. Two groups sharing one UDP port's
// batched socket, one of whose datagrams the kernel refuses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/tcpinfo.h"
#include "net/tcp_cca.h"
#include "p2p/tcp_port.h"
#include "p2p/udp_port.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/fake_connection_wrapper.h"
#include "support/p2p_loopback.h"
#include "webrtc/dtls_test_support.h"
#include "webrtc/socket_group_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeConnectionWrapper;
using brevanto_test::MakePacket;
using brevanto_test::PacketPtr;

constexpr char kUfrag[] = "user";
constexpr char kPassword[] = "tok12345";

cricket::Candidate WithPassword(const cricket::Candidate& local) {
  cricket::Candidate c = local;
  c.set_username(kUfrag);
  c.set_password(kPassword);
  return c;
}

// A group made while the test switch is on: its sessions take the server role.
std::unique_ptr<FakeConnectionWrapper> MakeServerGroup(cricket::Port* port, cricket::Connection* first) {
  CricketConnectionWrapper::SetDtlsServerRoleForTesting(true);
  auto group = std::make_unique<FakeConnectionWrapper>(port->NewWeakPtr(), first, "lo", rtc::ADAPTER_TYPE_LOOPBACK,
                                                       true);
  CricketConnectionWrapper::SetDtlsServerRoleForTesting(false);
  return group;
}

// Reads the kernel like the group's own tracker and remembers which fds it read.
class RecordingTcpStats : public TCPKernelStatTracker {
 public:
  std::set<int> read_fds;

 protected:
  int ReadKernelStats(int fd, TcpKernelReading* reading) override {
    read_fds.insert(fd);
    return TCPKernelStatTracker::ReadKernelStats(fd, reading);
  }
};

class SocketGroupLoopbackTest : public ::testing::Test, public sigslot::has_slots<sigslot::single_threaded> {
 protected:
  SocketGroupLoopbackTest() : factory_(thread_.socketserver()) { CachedTimeMillis::Reset(); }
  ~SocketGroupLoopbackTest() override {
    for (auto* group : {client_.get(), server_.get()}) {
      if (group) group->Destroy(true);
    }
    client_.reset();
    server_.reset();
    brevanto_test::Drain(thread_);
  }

  // Runs the loop until `done`; the test clock moves 100 ms every 20 rounds so that a DTLS
  // flight that reached a session before it listened is resent. At most 2000 rounds.
  bool Pump(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      thread_.ProcessMessages(i < 50 ? 0 : 2);
      if (i % 20 == 19) clock_.AdvanceTimeMillis(100);
    }
    return done();
  }

  static std::string Bytes(const Packet& packet) {
    return std::string(reinterpret_cast<const char*>(packet.GetPacketData()), packet.GetLength());
  }
  static bool ValidChecksum(const std::string& bytes) {
    PacketPtr copy(Packet::Create(2048));
    return copy->CopyFrom(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) &&
           copy->ValidBrevantoChecksum();
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  brevanto_test::SessionEnvironment environment_;
  rtc::BasicPacketSocketFactory factory_;
  brevanto_test::TestNetwork network_;
  std::unique_ptr<FakeConnectionWrapper> client_;
  std::unique_ptr<FakeConnectionWrapper> server_;
};

TEST_F(SocketGroupLoopbackTest, UdpGroupOpensDtlsAgainstAServerGroupAndSendsEncrypted) {
  std::unique_ptr<cricket::UDPPort> client_port =
      cricket::UDPPort::Create(&thread_, &factory_, &network_, 0, 0, kUfrag, kPassword);
  std::unique_ptr<cricket::UDPPort> server_port =
      cricket::UDPPort::Create(&thread_, &factory_, &network_, 0, 0, kUfrag, kPassword);
  ASSERT_TRUE(client_port && server_port) << "no loopback UDP sockets";
  client_port->PrepareAddress();
  server_port->PrepareAddress();
  cricket::Connection* client_conn = client_port->CreateConnection(
      WithPassword(server_port->Candidates()[0]), cricket::PortInterface::ORIGIN_MESSAGE, false);
  cricket::Connection* server_conn = server_port->CreateConnection(
      WithPassword(client_port->Candidates()[0]), cricket::PortInterface::ORIGIN_MESSAGE, false);
  ASSERT_TRUE(client_conn && server_conn);

  server_ = MakeServerGroup(server_port.get(), server_conn);
  client_ = std::make_unique<FakeConnectionWrapper>(client_port->NewWeakPtr(), client_conn, "lo",
                                                    rtc::ADAPTER_TYPE_LOOPBACK, true);
  EXPECT_EQ(client_->GetDtlsSession(client_conn)->role(), SSL_CLIENT);
  EXPECT_EQ(server_->GetDtlsSession(server_conn)->role(), SSL_SERVER);

  client_->Ping(rtc::TimeMillis());
  server_->Ping(rtc::TimeMillis());
  ASSERT_TRUE(Pump([&] { return client_->IsUsable() && server_->IsUsable(); }));
  EXPECT_TRUE(client_->EncryptionConnected());
  EXPECT_NE(client_->GetEncryptionCipher(), "NONE");

  PacketPtr up = MakePacket(3, 1200);
  ASSERT_EQ(client_->Send(up.get(), false), static_cast<int>(up->GetLength()));
  EXPECT_EQ(up->GetSentPort(), client_port->Candidates()[0].address().port());
  PacketPtr down = MakePacket(4, 80);
  ASSERT_GT(server_->Send(down.get(), false), 0);
  ASSERT_TRUE(Pump([&] { return !server_->received.empty() && !client_->received.empty(); }));
  EXPECT_EQ(server_->received[0].bytes, Bytes(*up));
  EXPECT_TRUE(server_->received[0].decrypted);
  EXPECT_TRUE(ValidChecksum(server_->received[0].bytes));
  EXPECT_EQ(client_->received[0].bytes, Bytes(*down));
  EXPECT_TRUE(client_->received[0].decrypted);
  EXPECT_GT(client_->encrypted_bytes_sent(), up->GetLength()) << "records carry more than the packet";
}

TEST_F(SocketGroupLoopbackTest, ADatagramTheKernelRefusesAtTheFlushIsChargedToItsPacketAlone) {
  // The far end: a plain loopback socket the test reads.
  const int far = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(far, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::getsockname(far, reinterpret_cast<sockaddr*>(&address), &length);
  std::unique_ptr<cricket::UDPPort> port =
      cricket::UDPPort::Create(&thread_, &factory_, &network_, 0, 0, kUfrag, kPassword);
  ASSERT_TRUE(port) << "no loopback UDP socket";
  port->PrepareAddress();
  auto remote = [](const rtc::SocketAddress& at) {
    cricket::Candidate c;
    c.set_protocol(cricket::UDP_PROTOCOL_NAME);
    c.set_address(at);
    return WithPassword(c);
  };
  // One group sends to the far end; the other to the broadcast address, which the kernel
  // refuses without the socket's permission.
  cricket::Connection* good = port->CreateConnection(remote(rtc::SocketAddress("127.0.0.1", ntohs(address.sin_port))),
                                                     cricket::PortInterface::ORIGIN_MESSAGE, false);
  cricket::Connection* bad = port->CreateConnection(remote(rtc::SocketAddress("255.255.255.255", 9)),
                                                    cricket::PortInterface::ORIGIN_MESSAGE, false);
  ASSERT_TRUE(good && bad);
  client_ = std::make_unique<FakeConnectionWrapper>(port->NewWeakPtr(), good, "lo", rtc::ADAPTER_TYPE_LOOPBACK, false);
  server_ = std::make_unique<FakeConnectionWrapper>(port->NewWeakPtr(), bad, "lo", rtc::ADAPTER_TYPE_LOOPBACK, false);
  FakeConnectionWrapper& refused_group = *server_;

  // All three leave in one batch, plain; each send succeeds when it is queued.
  PacketPtr first = MakePacket(1, 300);
  PacketPtr refused = MakePacket(2, 400);
  refused->SetFlowSequenceNumber(77);
  refused->SetConnectionSequenceNumber(777);
  PacketPtr last = MakePacket(3, 500);
  EXPECT_EQ(client_->Send(first.get(), true), static_cast<int>(first->GetLength()));
  EXPECT_EQ(refused_group.Send(refused.get(), true), static_cast<int>(refused->GetLength()));
  EXPECT_EQ(client_->Send(last.get(), true), static_cast<int>(last->GetLength()));
  EXPECT_TRUE(refused_group.deferred_failures.empty());
  brevanto_test::Drain(thread_);

  ASSERT_EQ(refused_group.deferred_failures.size(), 1u);
  EXPECT_EQ(refused_group.deferred_failures[0].second, EACCES);
  EXPECT_EQ(refused_group.deferred_failures[0].first.flow_id, 2);
  EXPECT_EQ(refused_group.deferred_failures[0].first.flow_sequence, 77);
  EXPECT_EQ(refused_group.deferred_failures[0].first.connection_sequence, 777);
  EXPECT_FALSE(refused_group.InWriteList(bad)) << "a socket that cannot send leaves sending";
  EXPECT_TRUE(client_->deferred_failures.empty());
  EXPECT_TRUE(client_->InWriteList(good));
  for (const PacketPtr* sent : {&first, &last}) {
    pollfd readable{far, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    char bytes[2048];
    const ssize_t n = ::recv(far, bytes, sizeof(bytes), 0);
    EXPECT_EQ(std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0), Bytes(**sent));
  }
  ::close(far);
  client_->Destroy(true);
  server_->Destroy(true);
  client_.reset();
  server_.reset();
  brevanto_test::Drain(thread_);
}

class SocketGroupTcpLoopbackTest : public SocketGroupLoopbackTest {
 protected:
  SocketGroupTcpLoopbackTest()
      : client_port_(&thread_, &factory_, &network_, 0, 0, kUfrag, kPassword, /*allow_listen=*/false),
        server_port_(&thread_, &factory_, &network_, 0, 0, kUfrag, kPassword, /*allow_listen=*/true) {
    client_port_.SetIceRole(cricket::ICEROLE_CONTROLLED);
    server_port_.SetIceRole(cricket::ICEROLE_CONTROLLING);
    client_port_.PrepareAddress();
    server_port_.PrepareAddress();
    server_port_.SignalUnknownAddress.connect(this, &SocketGroupTcpLoopbackTest::OnUnknownAddress);
  }

  // The server side: every client socket's first check makes a socket back, the first the
  // server group's own, the others grouped with it.
  void OnUnknownAddress(cricket::PortInterface*, const rtc::SocketAddress& addr, cricket::ProtocolType proto,
                        cricket::IceMessage*, const std::string& remote_username, bool) {
    cricket::Candidate remote(0, cricket::ProtoToString(proto), addr, 0, remote_username, kPassword,
                              cricket::PRFLX_PORT_TYPE, 0, "client");
    cricket::Connection* conn = server_port_.CreateConnection(remote, cricket::PortInterface::ORIGIN_MESSAGE, false);
    if (!conn) return;
    if (!server_) {
      server_ = MakeServerGroup(&server_port_, conn);
      server_->udp = false;
      server_->SetMaxNumParallelConnections(4);
    } else {
      server_->AddGroupedConnection(conn);
    }
  }

  cricket::TCPPort client_port_;
  cricket::TCPPort server_port_;
};

TEST_F(SocketGroupTcpLoopbackTest, FourParallelSocketsTrackedAndUnderOneCongestionControl) {
  cricket::Connection* first = client_port_.CreateConnection(WithPassword(server_port_.Candidates()[0]),
                                                             cricket::PortInterface::ORIGIN_MESSAGE, false);
  ASSERT_NE(first, nullptr);
  client_ = std::make_unique<FakeConnectionWrapper>(client_port_.NewWeakPtr(), first, "lo",
                                                    rtc::ADAPTER_TYPE_LOOPBACK, true);
  client_->udp = false;
  auto recording = std::make_unique<RecordingTcpStats>();
  RecordingTcpStats* stats = recording.get();
  client_->SetTcpStatTrackerForTesting(std::move(recording));
  client_->SetMaxNumParallelConnections(4);
  client_->SetCurrentNumParallelConnections(4);
  EXPECT_EQ(client_->number_internal_connections(), 4u);

  ASSERT_TRUE(Pump([&] {
    return client_->number_internal_write_connections() == 4 && server_ &&
           server_->number_internal_write_connections() == 4;
  })) << "client " << client_->number_internal_write_connections() << " server "
      << (server_ ? server_->number_internal_write_connections() : 0);

  std::set<int> fds;
  std::set<uint16_t> ports;
  for (const auto& weak : client_->write_conns_) {
    EXPECT_GE(weak->GetSocketFd(), 0);
    fds.insert(weak->GetSocketFd());
    ports.insert(CricketConnectionWrapper::GetConnectionPort(weak.get()));
  }
  EXPECT_EQ(fds.size(), 4u);
  EXPECT_EQ(ports.size(), 4u) << "parallel sockets have local ports of their own";
  stats->update(0, false);
  EXPECT_EQ(stats->read_fds, fds) << "the group registered exactly its sending sockets";
  EXPECT_TRUE(stats->valid());

  // Every flow reaches the server, whichever socket carries it.
  for (uint16_t flow = 0; flow < 8; ++flow) {
    PacketPtr packet = MakePacket(flow, 600);
    ASSERT_GT(client_->Send(packet.get(), false), 0) << flow;
  }
  ASSERT_TRUE(Pump([&] { return server_->received.size() == 8; }));
  std::set<cricket::Connection*> carried;
  for (const auto& r : server_->received) {
    EXPECT_TRUE(r.decrypted);
    carried.insert(r.conn);
  }
  EXPECT_EQ(carried.size(), 4u) << "the flows spread over the 4 sockets";

  const std::set<TcpCcaValue> available = TcpCcaAvailable();
  const TcpCcaValue choice = available.count(TcpCcaValue::kReno) ? TcpCcaValue::kReno : TcpCcaValue::kCubic;
  if (!available.count(choice)) GTEST_SKIP() << "the kernel offers neither reno nor cubic to this process";
  const CricketConnectionWrapper::TcpCcaApplyCounts counts = client_->TcpCcaApplyToAllOwnedSockets(choice);
  EXPECT_EQ(counts.applied, 4u);
  EXPECT_EQ(counts.failed, 0u);
  for (int fd : fds) {
    char name[16] = {};
    socklen_t length = sizeof(name);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length), 0);
    EXPECT_STREQ(name, ToString(choice)) << fd;
  }
}

// A small packet written while the one before is unacknowledged must not wait for that
// acknowledgement (up to a round trip plus the peer's delayed acknowledgement): on a link of
// real round trip the tunnel's acknowledgements and latency echoes came late, its congestion
// control read the wait as a queue and the tunnel over TCP carried a few percent of the link.
// Both ends: the client's own sockets and the sockets the server group took over from its
// listener.
TEST_F(SocketGroupTcpLoopbackTest, EverySocketOnBothEndsSendsEachPacketAtOnce) {
  cricket::Connection* first = client_port_.CreateConnection(WithPassword(server_port_.Candidates()[0]),
                                                             cricket::PortInterface::ORIGIN_MESSAGE, false);
  ASSERT_NE(first, nullptr);
  client_ = std::make_unique<FakeConnectionWrapper>(client_port_.NewWeakPtr(), first, "lo",
                                                    rtc::ADAPTER_TYPE_LOOPBACK, true);
  client_->udp = false;
  client_->SetMaxNumParallelConnections(2);
  client_->SetCurrentNumParallelConnections(2);
  ASSERT_TRUE(Pump([&] {
    return client_->number_internal_write_connections() == 2 && server_ &&
           server_->number_internal_write_connections() == 2;
  }));

  for (FakeConnectionWrapper* group : {client_.get(), server_.get()}) {
    const char* end = group == client_.get() ? "client" : "server";
    ASSERT_EQ(group->all_conns_.size(), 2u) << end;
    for (const auto& weak : group->all_conns_) {
      ASSERT_TRUE(weak) << end;
      const int fd = weak->GetSocketFd();
      ASSERT_GE(fd, 0) << end;
      int on = 0;
      socklen_t length = sizeof(on);
      ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0) << end;
      EXPECT_NE(on, 0) << end << " socket " << fd << " holds small packets back";
    }
  }
}

}  // namespace
}  // namespace brevanto
