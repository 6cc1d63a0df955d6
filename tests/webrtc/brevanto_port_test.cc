// The per-network port on loopback: which sibling makes the connection of each candidate
// protocol, port ids, refusals while deallocating, deallocation once with deferred freeing,
// the TCP marks, the failing counter, the preferred-protocol bookkeeping and a destroyed
// sibling.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/websocket/websocket_factory.h"
#include "support/log_capture.h"
#include "webrtc/brevanto_connection_test_support.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_tcp_port.h"
#include "webrtc/brevanto_websocket_port.h"

namespace brevanto {
namespace {

using brevanto_test::Drain;
using brevanto_test::LogCapture;

// A WebSocket factory that makes no sockets: WebSocket connections exist but never connect.
class NoSocketWebSocketFactory : public WebSocketFactory {
 public:
  AsyncWebSocket* CreateClientWebSocket(const rtc::SocketAddress&, const rtc::SocketAddress&, const rtc::ProxyInfo&,
                                        const std::string&, int, const std::string&) override {
    return nullptr;
  }
};

cricket::Candidate ServerCandidate(const std::string& protocol, const std::string& ip = "127.0.0.1",
                                   int port = 40100) {
  rtc::IPAddress address;
  rtc::IPFromString(ip, &address);
  cricket::Candidate c(1, protocol, rtc::SocketAddress(address, port), 1, "user", "password",
                       cricket::LOCAL_PORT_TYPE, 0, "server");
  if (protocol != cricket::UDP_PROTOCOL_NAME) c.set_tcptype("passive");
  return c;
}

class BrevantoPortTest : public brevanto_test::BrevantoConnectionTest {
 protected:
  BrevantoPortTest() {
    WSPort::ResetFailedAttempts();
    port_under_test_ = BrevantoPort::Create(&thread_, &factory_, &ws_factory_, bnetwork_, bnetwork_->GetBestIP(), 0,
                                            0, "user", "password", false);
  }
  ~BrevantoPortTest() override {
    for (auto& port : server_ports_) port->Deallocate();
    server_ports_.clear();
    if (port_under_test_) port_under_test_->Deallocate();
    port_under_test_.reset();
    Drain(thread_);
    WSPort::ResetFailedAttempts();
  }

  std::shared_ptr<BrevantoConnection> Connect(const std::string& protocol, int port = 40100) {
    return port_under_test_->CreateBrevantoConnection(ServerCandidate(protocol, "127.0.0.1", port),
                                                      cricket::PortInterface::ORIGIN_MESSAGE);
  }

  // Runs the loop until `done`; the clock moves 100 ms every 20 rounds so that DTLS flights
  // are resent. At most 2000 rounds.
  bool Pump(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      thread_.ProcessMessages(i < 50 ? 0 : 2);
      if (i % 20 == 19) clock_.AdvanceTimeMillis(100);
    }
    return done();
  }

  // A UDP connection of the port that the port counts as usable: its checks answered and its
  // DTLS session open against a tunnel connection of a second port on loopback, gate open.
  std::shared_ptr<BrevantoConnection> UsableUdp() {
    auto server_port = BrevantoPort::Create(&thread_, &factory_, bnetwork_, 0, 0, "user", "password");
    if (!server_port) return nullptr;
    server_port->SetIceRole(cricket::ICEROLE_CONTROLLING);
    port_under_test_->PrepareAddress();
    server_port->PrepareAddress();
    std::shared_ptr<BrevantoConnection> c = port_under_test_->CreateBrevantoConnection(
        WithCredentials(server_port->Candidates()[0]), cricket::PortInterface::ORIGIN_MESSAGE);
    CricketConnectionWrapper::SetDtlsServerRoleForTesting(true);
    std::shared_ptr<BrevantoConnection> server = server_port->CreateBrevantoConnection(
        WithCredentials(port_under_test_->Candidates()[0]), cricket::PortInterface::ORIGIN_MESSAGE);
    CricketConnectionWrapper::SetDtlsServerRoleForTesting(false);
    if (!c || !server) return nullptr;
    c->Ping(rtc::TimeMillis(), true);
    server->Ping(rtc::TimeMillis(), true);
    if (!Pump([&] { return c->IsUsableWithCrypto() && server->IsUsableWithCrypto(); })) return nullptr;
    c->SetMtuGateOpen(true);
    server_ports_.push_back(server_port);
    return c;
  }

  static cricket::Candidate WithCredentials(const cricket::Candidate& local) {
    cricket::Candidate c = local;
    c.set_username("user");
    c.set_password("password");
    return c;
  }

  // The far ends of UsableUdp, deallocated before the port under test goes.
  std::vector<std::shared_ptr<BrevantoPort>> server_ports_;
  NoSocketWebSocketFactory ws_factory_;
  std::shared_ptr<BrevantoPort> port_under_test_;
};

TEST_F(BrevantoPortTest, EachProtocolGoesThroughItsSibling) {
  ASSERT_TRUE(port_under_test_) << "no loopback UDP socket";
  struct Case {
    const char* protocol;
    const char* ip;
    bool made;
    size_t udp_kit, tcp_kit, ws_kit;  // kit connections each port holds afterwards
  };
  const std::vector<Case> cases = {
      {"udp", "127.0.0.1", true, 1, 0, 0},  {"tcp", "127.0.0.1", true, 1, 1, 0},
      {"https", "127.0.0.1", true, 1, 1, 1}, {"ssltcp", "127.0.0.1", false, 1, 1, 1},
      {"udp", "::1", false, 1, 1, 1},        {"tcp", "::1", false, 1, 1, 1},
      {"UDP", "127.0.0.1", false, 1, 1, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.protocol) + " " + row.ip);
    const size_t before = port_under_test_->NumberOfConnections();
    std::shared_ptr<BrevantoConnection> c = port_under_test_->CreateBrevantoConnection(
        ServerCandidate(row.protocol, row.ip), cricket::PortInterface::ORIGIN_MESSAGE);
    EXPECT_EQ(c != nullptr, row.made);
    EXPECT_EQ(port_under_test_->NumberOfConnections(), before + (row.made ? 1 : 0));
    EXPECT_EQ(port_under_test_->owned_connections().size(), row.udp_kit);
    EXPECT_EQ(port_under_test_->tcp_port()->owned_connections().size(), row.tcp_kit);
    EXPECT_EQ(port_under_test_->websocket_port()->owned_connections().size(), row.ws_kit);
    if (c) {
      EXPECT_EQ(c->port(), port_under_test_) << "the UDP port owns every connection";
    }
  }
  EXPECT_TRUE(port_under_test_->has_created_connection());
  for (const char* protocol : {"udp", "tcp", "https"}) {
    EXPECT_EQ(port_under_test_->NumberOfConnectionsForProtocol(protocol), 1u) << protocol;
    EXPECT_EQ(port_under_test_->GetConnectionsForIp(bnetwork_->GetBestIP(), protocol).size(), 1u) << protocol;
  }
  EXPECT_TRUE(port_under_test_->GetConnectionForRemoteAddress(ServerCandidate("tcp").address(), "tcp"));
  EXPECT_FALSE(port_under_test_->GetConnectionForRemoteAddress(ServerCandidate("tcp").address(), "ssltcp"));
  EXPECT_FALSE(port_under_test_->GetConnectionForRemoteAddress(ServerCandidate("tcp", "127.0.0.1", 9).address(),
                                                               "tcp"));
}

TEST_F(BrevantoPortTest, SecondConnectionToOneTcpServerKeepsBothTunnelConnections) {
  ASSERT_TRUE(port_under_test_);
  std::shared_ptr<BrevantoConnection> first = Connect("tcp");
  std::shared_ptr<BrevantoConnection> second = Connect("tcp");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(port_under_test_->NumberOfConnectionsForProtocol("tcp"), 2u);
  EXPECT_EQ(port_under_test_->tcp_port()->connections().size(), 1u) << "the newer takes the address over";
}

TEST_F(BrevantoPortTest, PortIdsCountFromOneAndWrapPastZero) {
  BrevantoPort::SetNextPortIdForTesting(std::numeric_limits<uint64_t>::max());
  auto last = BrevantoPort::Create(&thread_, &factory_, bnetwork_, 0, 0, "user", "password");
  auto wrapped = BrevantoPort::Create(&thread_, &factory_, bnetwork_, 0, 0, "user", "password");
  auto next = BrevantoPort::Create(&thread_, &factory_, bnetwork_, 0, 0, "user", "password");
  ASSERT_TRUE(last && wrapped && next);
  EXPECT_EQ(last->PortId(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(wrapped->PortId(), 1u);
  EXPECT_EQ(next->PortId(), 2u);
}

TEST_F(BrevantoPortTest, DeallocatingPortRefusesConnections) {
  ASSERT_TRUE(port_under_test_);
  port_under_test_->Deallocate();
  LogCapture log;
  for (const char* protocol : {"udp", "tcp", "https"}) EXPECT_FALSE(Connect(protocol)) << protocol;
  EXPECT_TRUE(log.Contains("In process of deallocating, not creating new connection"));
  EXPECT_FALSE(port_under_test_->has_created_connection());
}

TEST_F(BrevantoPortTest, DeallocateOnceAndFreeConnectionsAfterTheCallChain) {
  ASSERT_TRUE(port_under_test_);
  int destroyed_notices = 0;
  port_under_test_->SubscribePortDestroyed(&destroyed_notices, [&](cricket::PortInterface*) { ++destroyed_notices; });
  std::weak_ptr<BrevantoConnection> udp = Connect("udp");
  std::weak_ptr<BrevantoConnection> tcp = Connect("tcp");
  ASSERT_FALSE(udp.expired() || tcp.expired());
  LogCapture log;
  port_under_test_->Deallocate();
  port_under_test_->Deallocate();
  EXPECT_EQ(destroyed_notices, 1);
  EXPECT_EQ(port_under_test_->NumberOfConnections(), 0u);
  EXPECT_FALSE(udp.expired() || tcp.expired()) << "still alive until the call chain returned";
  Drain(thread_);
  EXPECT_TRUE(udp.expired() && tcp.expired());
  EXPECT_TRUE(log.Contains("with 2 connections"));
  EXPECT_TRUE(log.Contains("Deleting connection: "));
}

TEST_F(BrevantoPortTest, TcpMarksFromConnectionsThatWentAway) {
  struct Case {
    const char* name;
    bool proven_before;    // an earlier TCP connection had feedback
    bool feedback;         // the departing TCP connection had feedback
    bool udp_usable;
    bool proven, inactive;
  };
  const std::vector<Case> cases = {
      {"feedback proves tcp", false, true, true, true, false},
      {"no feedback while udp works", false, false, true, false, true},
      {"no feedback, udp not working either", false, false, false, false, false},
      {"proven tcp is never marked inactive", true, false, true, true, false},
  };
  int server_port = 40200;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    port_under_test_ = BrevantoPort::Create(&thread_, &factory_, &ws_factory_, bnetwork_, bnetwork_->GetBestIP(), 0,
                                            0, "user", "password", false);
    ASSERT_TRUE(port_under_test_);
    if (row.proven_before) {
      std::shared_ptr<BrevantoConnection> earlier = Connect("tcp", ++server_port);
      ASSERT_TRUE(earlier);
      BrevantoConnectionTestPeer(*earlier).time_last_feedback_recv() = 5;
      earlier->Destroy(true);
    }
    std::shared_ptr<BrevantoConnection> udp;
    if (row.udp_usable) {
      udp = UsableUdp();
      ASSERT_TRUE(udp && udp->IsUsable());
    }
    std::shared_ptr<BrevantoConnection> tcp = Connect("tcp", ++server_port);
    ASSERT_TRUE(tcp);
    if (row.feedback) BrevantoConnectionTestPeer(*tcp).time_last_feedback_recv() = 5;
    LogCapture log;
    tcp->Destroy(true);
    EXPECT_EQ(port_under_test_->NumberOfConnectionsForProtocol("tcp"), 0u);
    EXPECT_EQ(port_under_test_->tcp_proven(), row.proven);
    EXPECT_EQ(port_under_test_->tcp_inactive(), row.inactive);
    EXPECT_EQ(log.Contains("Setting tcp inactive from conn "), row.inactive);
    if (row.inactive) {
      port_under_test_->reset_tcp_inactive();
      EXPECT_FALSE(port_under_test_->tcp_inactive());
    }
    tcp.reset();
    udp.reset();
    for (auto& port : server_ports_) port->Deallocate();
    server_ports_.clear();
    port_under_test_->Deallocate();
    port_under_test_.reset();
    Drain(thread_);
  }
}

TEST_F(BrevantoPortTest, FailingCounterRisesAndRecoversOneStepPerCheck) {
  ASSERT_TRUE(port_under_test_);
  for (int i = 0; i < 16; ++i) port_under_test_->check_failing();
  EXPECT_EQ(port_under_test_->failing_seconds(), 16u);
  EXPECT_TRUE(port_under_test_->is_failing());

  std::shared_ptr<BrevantoConnection> udp = UsableUdp();
  ASSERT_TRUE(udp && udp->IsUsable());
  LogCapture log;
  port_under_test_->check_failing();
  EXPECT_EQ(port_under_test_->failing_seconds(), 15u);
  EXPECT_FALSE(port_under_test_->is_failing());
  EXPECT_TRUE(log.Contains("BrevantoPort::set_failing 0, sec = 15: "));
  for (int i = 0; i < 20; ++i) port_under_test_->check_failing();
  EXPECT_EQ(port_under_test_->failing_seconds(), 0u) << "never below zero";

  udp->SetMtuGateOpen(false);
  port_under_test_->set_ignored(true);
  LogCapture quiet;
  port_under_test_->check_failing();
  EXPECT_EQ(port_under_test_->failing_seconds(), 1u);
  EXPECT_FALSE(quiet.Contains("BrevantoPort::set_failing")) << "an ignored port counts without logging";
}

TEST_F(BrevantoPortTest, PreferredProtocolBookkeeping) {
  ASSERT_TRUE(port_under_test_);
  port_under_test_->note_preferred_usable(100);
  port_under_test_->note_preferred_usable(200);
  EXPECT_EQ(port_under_test_->preferred_usable_since(), 100) << "the first time is kept";
  port_under_test_->note_preferred_retry(300);
  port_under_test_->note_preferred_retry(400);
  EXPECT_EQ(port_under_test_->preferred_retry_attempts(), 2);
  EXPECT_EQ(port_under_test_->preferred_retry_time(), 400);
  port_under_test_->clear_preferred_usable();
  EXPECT_EQ(port_under_test_->preferred_usable_since(), 0);
  port_under_test_->note_preferred_usable(500);
  port_under_test_->reset_preferred_retry();
  EXPECT_EQ(port_under_test_->preferred_retry_attempts(), 0);
  EXPECT_EQ(port_under_test_->preferred_retry_time(), 0);
  EXPECT_EQ(port_under_test_->preferred_usable_since(), 0);
}

TEST_F(BrevantoPortTest, SiblingsAnnounceCandidatesThroughThePort) {
  ASSERT_TRUE(port_under_test_);
  struct Counter : sigslot::has_slots<sigslot::single_threaded> {
    int tcp = 0, ws = 0;
    void OnTcp(BrevantoPort*) { ++tcp; }
    void OnWs(BrevantoPort*) { ++ws; }
  } counter;
  port_under_test_->SignalTcpCandidateReady.connect(&counter, &Counter::OnTcp);
  port_under_test_->SignalWSCandidateReady.connect(&counter, &Counter::OnWs);
  EXPECT_FALSE(port_under_test_->TcpReady());
  port_under_test_->PrepareAddress();
  Drain(thread_);
  EXPECT_EQ(counter.tcp, 1);
  EXPECT_EQ(counter.ws, 1);
  EXPECT_TRUE(port_under_test_->TcpReady());
  EXPECT_TRUE(port_under_test_->WSReady());
  EXPECT_EQ(port_under_test_->Candidates().size(), 1u) << "the UDP candidate stays the port's own";
  port_under_test_->SetIceRoles(cricket::ICEROLE_CONTROLLED);
  EXPECT_EQ(port_under_test_->tcp_port()->GetIceRole(), cricket::ICEROLE_CONTROLLED);
  EXPECT_EQ(port_under_test_->websocket_port()->GetIceRole(), cricket::ICEROLE_CONTROLLED);
}

TEST_F(BrevantoPortTest, DestroyedTcpSiblingLeavesTheWebSocketSibling) {
  ASSERT_TRUE(port_under_test_);
  port_under_test_->PrepareAddress();
  LogCapture log;
  port_under_test_->tcp_port()->Destroy();
  EXPECT_TRUE(log.Contains("TCP Port Destroyed "));
  EXPECT_FALSE(port_under_test_->TcpReady());
  EXPECT_FALSE(Connect("tcp"));
  EXPECT_TRUE(port_under_test_->WSReady());
  EXPECT_TRUE(Connect("https"));
  Drain(thread_);
}

TEST_F(BrevantoPortTest, ViableWebSocketCandidatesFollowTheFailedAttempts) {
  ASSERT_TRUE(port_under_test_);
  const cricket::Candidate bad = ServerCandidate("https", "127.0.0.2");
  const cricket::Candidate good = ServerCandidate("https", "127.0.0.3");
  for (int i = 0; i < WSPort::kMaxFailedAttempts; ++i) port_under_test_->websocket_port()->incrementFailedConnections(bad);
  EXPECT_FALSE(port_under_test_->viableWebSocketCandidates({bad}));
  EXPECT_TRUE(port_under_test_->viableWebSocketCandidates({bad, good}));
  EXPECT_FALSE(port_under_test_->viableWebSocketCandidates({}));
}

TEST_F(BrevantoPortTest, PortWithoutWebSocketFactoryHasNoWebSocketSibling) {
  auto port = BrevantoPort::Create(&thread_, &factory_, bnetwork_, 0, 0, "user", "password");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->websocket_port(), nullptr);
  EXPECT_FALSE(port->CreateBrevantoConnection(ServerCandidate("https"), cricket::PortInterface::ORIGIN_MESSAGE));
  EXPECT_FALSE(port->WSReady());
}

TEST_F(BrevantoPortTest, NoFreeConnectionIdLeavesTheListUnchanged) {
  ASSERT_TRUE(port_under_test_);
  std::set<uint8_t>& used = BrevantoConnectionTestPeer::used_conn_ids();
  for (int id = 1; id <= 255; ++id) used.insert(static_cast<uint8_t>(id));
  for (const char* protocol : {"udp", "tcp", "https"}) {
    SCOPED_TRACE(protocol);
    LogCapture log;
    EXPECT_FALSE(Connect(protocol));
    EXPECT_TRUE(log.Contains("BrevantoConnection allocated with no available conn id; dropping"));
    EXPECT_EQ(port_under_test_->NumberOfConnections(), 0u);
  }
  EXPECT_FALSE(port_under_test_->has_created_connection());
  Drain(thread_);
  used.clear();
}

}  // namespace
}  // namespace brevanto
