// Two tunnel connections across a veth pair whose link MTU the test sets, each end in a
// namespace of its own: the client's measurement of the path sets its MTU, opens its gate and
// starts the in-band agreement with the far end; without a measurement the settle time-out
// opens the gate and datagrams the link refuses (EMSGSIZE) step the MTU down until they pass.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "base/packet.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "support/netns_harness.h"
#include "support/p2p_loopback.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/dtls_test_support.h"
#include "webrtc/mtu_detect_request_manager.h"
#include "webrtc/socket_group_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using brevanto_test::ScopedNetns;
using N = brevanto_test::TwoPathNetwork;

BrevantoNetworkPtr NetworkOf(const std::string& name, const std::string& address) {
  rtc::IPAddress ip;
  rtc::IPFromString(address, &ip);
  auto network = std::make_shared<BrevantoNetwork>(name, name, rtc::TruncateIP(ip, 24), 24,
                                                   rtc::ADAPTER_TYPE_ETHERNET, nullptr);
  network->AddIP(rtc::InterfaceAddress(ip));
  return network;
}

cricket::Candidate WithCredentials(const cricket::Candidate& local) {
  cricket::Candidate c = local;
  c.set_username("user");
  c.set_password("password");
  return c;
}

class ConnectionMtuNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    ASSERT_TRUE(brevanto_test::BuildTwoPathNetwork(harness_, &net_)) << harness_.error();
    in_client_ = std::make_unique<ScopedNetns>(net_.client);
    ASSERT_TRUE(in_client_->entered());
    BrevantoConnection::SetMtuRequestManager(&manager_);
  }
  void TearDown() override {
    for (auto* c : {&client_, &server_}) {
      if (*c) (*c)->Destroy(true);
      c->reset();
    }
    if (client_port_) client_port_->Deallocate();
    if (server_port_) server_port_->Deallocate();
    brevanto_test::Drain(thread_);
    client_port_.reset();
    server_port_.reset();
    BrevantoConnection::SetMtuRequestManager(nullptr);
    brevanto_test::Drain(thread_);
    in_client_.reset();
  }

  bool SetLinkMtu(int mtu) {
    return harness_.Ip(net_.client, "link set va0 mtu " + std::to_string(mtu)) &&
           harness_.Ip(net_.server, "link set va1 mtu " + std::to_string(mtu));
  }

  // Runs the loop until `done`, the clock 100 ms on every 20 rounds. At most `rounds` rounds.
  bool Pump(const std::function<bool()>& done, int rounds = 3000) {
    for (int i = 0; i < rounds; ++i) {
      if (done()) return true;
      thread_.ProcessMessages(i < 50 ? 0 : 2);
      if (i % 20 == 19) clock_.AdvanceTimeMillis(100);
    }
    return done();
  }

  // The client's connection on va0 and the far end's on va1, DTLS open on both.
  void ConnectBoth() {
    client_port_ = BrevantoPort::Create(&thread_, &factory_, NetworkOf(N::kClientA, N::kClientIpA), 0, 0, "user",
                                        "password");
    {
      ScopedNetns in_server(net_.server);
      ASSERT_TRUE(in_server.entered());
      server_port_ = BrevantoPort::Create(&thread_, &factory_, NetworkOf(N::kServerA, N::kServerIpA), 0, 0, "user",
                                          "password");
    }
    ASSERT_TRUE(client_port_ && server_port_);
    server_port_->SetIceRole(cricket::ICEROLE_CONTROLLING);
    client_port_->PrepareAddress();
    server_port_->PrepareAddress();
    client_ = client_port_->CreateBrevantoConnection(WithCredentials(server_port_->Candidates()[0]),
                                                     cricket::PortInterface::ORIGIN_MESSAGE);
    CricketConnectionWrapper::SetDtlsServerRoleForTesting(true);
    server_ = server_port_->CreateBrevantoConnection(WithCredentials(client_port_->Candidates()[0]),
                                                     cricket::PortInterface::ORIGIN_MESSAGE);
    CricketConnectionWrapper::SetDtlsServerRoleForTesting(false);
    ASSERT_TRUE(client_ && server_);
    client_->Ping(rtc::TimeMillis(), true);
    server_->Ping(rtc::TimeMillis(), true);
    ASSERT_TRUE(Pump([&] { return client_->IsUsableWithCrypto() && server_->IsUsableWithCrypto(); }));
  }

  brevanto_test::NetnsHarness harness_;
  N net_;
  std::unique_ptr<ScopedNetns> in_client_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  // The DTLS key and the settings the sessions read.
  brevanto_test::SessionEnvironment environment_;
  rtc::BasicPacketSocketFactory factory_{thread_.socketserver()};
  MtuDetectRequestManager manager_;
  std::shared_ptr<BrevantoPort> client_port_;
  std::shared_ptr<BrevantoPort> server_port_;
  std::shared_ptr<BrevantoConnection> client_;
  std::shared_ptr<BrevantoConnection> server_;
};

TEST_F(ConnectionMtuNetnsTest, MeasurementSetsTheMtuOpensTheGateAndAgreesWithTheFarEnd) {
  ASSERT_TRUE(SetLinkMtu(1400)) << harness_.error();
  int listener = -1;
  {
    ScopedNetns in_server(net_.server);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    rtc::SocketAddress(N::kServerIpA, 80).ToSockAddrStorage(&address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
  }
  LogCapture log;
  ConnectBoth();
  ASSERT_TRUE(Pump([&] { return client_->mtu_decided(); }));
  EXPECT_TRUE(log.Contains("Reporting MTU result of 1400 to handler "));
  EXPECT_TRUE(client_->mtu_gate_open());
  EXPECT_TRUE(client_->IsUsable());
  // The path's 1400 bytes less the outer IPv4 and UDP headers and the tunnel header, then
  // DTLS's share. The far end, which could not measure, takes the decision as its own.
  EXPECT_EQ(client_->unencrypted_mtu(), 1352u);
  EXPECT_EQ(client_->mtu(), 1315u);
  EXPECT_TRUE(Pump([&] { return log.Contains("Received a MTU_DECISION of size 1352"); }));
  EXPECT_TRUE(Pump([&] { return server_->unencrypted_mtu() == 1352; }));
  EXPECT_TRUE(server_->mtu_decided());
  // A packet the channel sizes to the agreed MTU fills the path's datagram and passes both
  // ways: nothing steps down.
  for (BrevantoConnection* from : {client_.get(), server_.get()}) {
    BrevantoConnection* to = from == client_.get() ? server_.get() : client_.get();
    const uint64_t received_before = to->user_packets_recv();
    PacketRef packet(brevanto_test::MakePacket(3, from->mtu()).release());
    packet->SetConnectionSequenceNumber(from->GetNextTxSequenceNumber());
    from->SendPacket(packet.get(), false);
    EXPECT_TRUE(Pump([&] { return to->user_packets_recv() > received_before; }));
  }
  EXPECT_FALSE(log.Contains("Decreasing unencrypted MTU size of "));
  EXPECT_EQ(client_->unencrypted_mtu(), 1352u);
  ::close(listener);
}

TEST_F(ConnectionMtuNetnsTest, WithoutMeasurementOversizeSendsStepTheMtuDownUntilPacketsPass) {
  ASSERT_TRUE(SetLinkMtu(1000)) << harness_.error();
  LogCapture log;
  ConnectBoth();
  EXPECT_FALSE(client_->mtu_gate_open()) << "nothing listens on port 80: the measurement fails";
  clock_.AdvanceTimeMillis(2000);
  ASSERT_TRUE(Pump([&] { return client_->mtu_gate_open(); }));
  EXPECT_TRUE(log.Contains("MTU settle timeout, marking connection usable: "));
  EXPECT_EQ(client_->unencrypted_mtu(), 1300u);

  const uint64_t received_before = server_->user_packets_recv();
  // Bounded: at most (1300 - 548) / 20 + 1 refusals before the floor.
  for (int i = 0; i < 40 && server_->user_packets_recv() == received_before; ++i) {
    // Whole packets of the connection's MTU, as the channel sizes them.
    PacketRef packet(brevanto_test::MakePacket(3, client_->mtu() - Packet::HEADER_LENGTH).release());
    packet->SetConnectionSequenceNumber(client_->GetNextTxSequenceNumber());
    client_->SendPacket(packet.get(), false);
    Pump([&] { return server_->user_packets_recv() > received_before; }, 100);
  }
  EXPECT_GT(server_->user_packets_recv(), received_before) << "a packet of the lowered MTU passed";
  EXPECT_LT(client_->unencrypted_mtu(), 1000u);
  EXPECT_GE(client_->unencrypted_mtu(), 548u);
  EXPECT_TRUE(log.Contains("Decreasing unencrypted MTU size of "));
}

}  // namespace
}  // namespace brevanto
