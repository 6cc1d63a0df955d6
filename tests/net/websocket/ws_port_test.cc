// The WebSocket port and connection on the test clock, over a factory whose sockets have no
// manager behind them: the test tells each socket how its WebSocket fares (the messages the
// manager would post) and reads what it sends from the socket's private end.
#include "net/websocket/ws_port.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/websocket/async_websocket.h"
#include "net/websocket/websocket_factory.h"
#include "net/websocket/websocket_test_support.h"
#include "p2p/candidate.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "support/p2p_loopback.h"

namespace brevanto {
namespace {

constexpr char kUfrag[] = "wsufrag";
constexpr char kPassword[] = "wspassword123";

// Makes unmanaged sockets (or none), and remembers each request.
class FakeWebSocketFactory : public WebSocketFactory {
 public:
  struct Request {
    int64_t at_ms;
    rtc::SocketAddress local;
    rtc::SocketAddress remote;
    int options;
    std::string interface_name;
  };

  AsyncWebSocket* CreateClientWebSocket(const rtc::SocketAddress& local_address,
                                        const rtc::SocketAddress& remote_address, const rtc::ProxyInfo&,
                                        const std::string&, int options, const std::string& interface_name) override {
    requests.push_back({rtc::TimeMillis(), local_address, remote_address, options, interface_name});
    if (!make_sockets) return nullptr;
    const rtc::SocketAddress local = socket_local_address.IsNil() ? local_address : socket_local_address;
    auto* socket = new AsyncWebSocket(local, remote_address, interface_name, 0, false);
    socket->InitializeWrappedSocket();
    sockets.push_back(socket);
    return socket;
  }

  bool make_sockets = true;
  // Overrides the local address of the sockets made.
  rtc::SocketAddress socket_local_address;
  std::vector<Request> requests;
  // Every socket made, newest last; they belong to their connections.
  std::vector<AsyncWebSocket*> sockets;
};

cricket::Candidate ServerCandidate(const std::string& ip, int port = 443, const std::string& protocol = "https",
                                   const std::string& tcptype = "passive") {
  cricket::Candidate c(1, protocol, brevanto_test::ServerAddress(ip, port), 1, "", "", cricket::LOCAL_PORT_TYPE, 0,
                       "server");
  c.set_tcptype(tcptype);
  return c;
}

class WSPortTest : public ::testing::Test {
 protected:
  WSPortTest()
      : network_("10.1.2.3", "eth0", 24),
        other_network_("10.9.9.9", "eth1", 24),
        port_(&thread_, &factory_, &network_, 0, 0, kUfrag, kPassword, false) {
    WSPort::ResetFailedAttempts();
  }
  ~WSPortTest() override { WSPort::ResetFailedAttempts(); }

  void Advance(int64_t ms) {
    clock_.AdvanceTimeMillis(ms);
    for (int i = 0; i < 4; ++i) thread_.ProcessMessages(0);
  }
  void Deliver(AsyncWebSocket* socket, uint32_t message) {
    socket->PostMessage(message);
    for (int i = 0; i < 4; ++i) thread_.ProcessMessages(0);
  }
  WSConnection* Create(const cricket::Candidate& candidate,
                       cricket::PortInterface::CandidateOrigin origin = cricket::PortInterface::ORIGIN_MESSAGE) {
    return static_cast<WSConnection*>(port_.CreateConnection(candidate, origin, false));
  }
  bool Owns(cricket::Connection* connection) const {
    for (cricket::Connection* c : port_.owned_connections())
      if (c == connection) return true;
    return false;
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  FakeWebSocketFactory factory_;
  brevanto_test::TestNetwork network_;
  brevanto_test::TestNetwork other_network_;
  WSPort port_;
};

TEST_F(WSPortTest, OneActiveLocalCandidateOnTheDiscardPort) {
  EXPECT_EQ(port_.GetProtocol(), cricket::PROTO_HTTPS);
  port_.PrepareAddress();
  ASSERT_EQ(port_.Candidates().size(), 1u);
  const cricket::Candidate& c = port_.Candidates()[0];
  EXPECT_EQ(c.address().ToString(), "10.1.2.3:9");
  EXPECT_EQ(c.protocol(), "https");
  EXPECT_EQ(c.tcptype(), "active");
  EXPECT_EQ(c.type(), "local");
  EXPECT_EQ(c.priority() >> 24, cricket::ICE_TYPE_PREFERENCE_HOST_TCP);
  EXPECT_EQ(cricket::ICE_TYPE_PREFERENCE_HOST_TCP, 90u);

  struct Case {
    const char* protocol;
    bool supported;
  };
  for (const Case& c : std::vector<Case>{
           {"https", true}, {"ssltcp", true}, {"HTTPS", false}, {"tcp", false}, {"udp", false}, {"", false}})
    EXPECT_EQ(port_.SupportsProtocol(c.protocol), c.supported) << c.protocol;
  int value = 0;
  EXPECT_EQ(port_.SetOption(rtc::Socket::OPT_NODELAY, 1), -1);
  EXPECT_EQ(port_.GetOption(rtc::Socket::OPT_NODELAY, &value), -1);

  brevanto_test::LogCapture log(rtc::LS_WARNING);
  WSPort listening(&thread_, &factory_, &network_, 0, 0, kUfrag, kPassword, true);
  EXPECT_TRUE(log.Contains(": WS server socket creation failed; continuing anyway."));
}

TEST_F(WSPortTest, CreateConnectionRefusesCandidatesItCannotUse) {
  // An address that failed too often on this network.
  for (int i = 0; i < WSPort::kMaxFailedAttempts; ++i)
    port_.incrementFailedConnections(ServerCandidate("203.0.113.99"));
  using Origin = cricket::PortInterface::CandidateOrigin;
  struct Case {
    const char* what;
    cricket::Candidate candidate;
    Origin origin;
  };
  const std::vector<Case> cases = {
      {"udp candidate", ServerCandidate("203.0.113.5", 443, "udp", ""), Origin::ORIGIN_MESSAGE},
      {"tcp candidate", ServerCandidate("203.0.113.5", 443, "tcp", "passive"), Origin::ORIGIN_MESSAGE},
      {"active server", ServerCandidate("203.0.113.5", 443, "https", "active"), Origin::ORIGIN_MESSAGE},
      {"no TCP type, port 0", ServerCandidate("203.0.113.5", 0, "https", ""), Origin::ORIGIN_MESSAGE},
      {"from another port, no TCP type", ServerCandidate("203.0.113.5", 443, "https", ""), Origin::ORIGIN_OTHER_PORT},
      {"from another port", ServerCandidate("203.0.113.5"), Origin::ORIGIN_OTHER_PORT},
      {"ssltcp from this port", ServerCandidate("203.0.113.5", 443, "ssltcp", "passive"), Origin::ORIGIN_THIS_PORT},
      {"other address family", ServerCandidate("2001:db8::5"), Origin::ORIGIN_MESSAGE},
      {"too many failures", ServerCandidate("203.0.113.99"), Origin::ORIGIN_MESSAGE},
  };
  for (const Case& c : cases) EXPECT_EQ(port_.CreateConnection(c.candidate, c.origin, false), nullptr) << c.what;
  EXPECT_TRUE(factory_.requests.empty());

  struct Accepted {
    const char* what;
    cricket::Candidate candidate;
    Origin origin;
    int options;
  };
  const std::vector<Accepted> accepted = {
      {"https, passive", ServerCandidate("203.0.113.5"), Origin::ORIGIN_MESSAGE, 0},
      {"https without TCP type", ServerCandidate("203.0.113.6", 8443, "https", ""), Origin::ORIGIN_THIS_PORT, 0},
      {"ssltcp from a message", ServerCandidate("203.0.113.7", 443, "ssltcp", "passive"), Origin::ORIGIN_MESSAGE, 1},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.what);
    factory_.requests.clear();
    WSConnection* connection = Create(c.candidate, c.origin);
    ASSERT_NE(connection, nullptr);
    ASSERT_EQ(factory_.requests.size(), 1u);
    const FakeWebSocketFactory::Request& request = factory_.requests[0];
    EXPECT_EQ(request.local.ToString(), "10.1.2.3:0");
    EXPECT_EQ(request.remote, c.candidate.address());
    EXPECT_EQ(request.remote.hostname(), brevanto_test::kServerHostName) << "the host name travels with the address";
    EXPECT_EQ(request.options, c.options);
    EXPECT_EQ(request.interface_name, "eth0");
    EXPECT_FALSE(connection->connected()) << "connected before its WebSocket is up";
  }
}

TEST_F(WSPortTest, AConnectionTakesItsAddressOverEvenWhenAskedToGroup) {
  WSConnection* first = static_cast<WSConnection*>(
      port_.CreateConnection(ServerCandidate("203.0.113.5"), cricket::PortInterface::ORIGIN_MESSAGE, true));
  WSConnection* second = static_cast<WSConnection*>(
      port_.CreateConnection(ServerCandidate("203.0.113.5"), cricket::PortInterface::ORIGIN_MESSAGE, true));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(port_.grouped_connections().empty());
  EXPECT_EQ(port_.GetConnection(ServerCandidate("203.0.113.5").address()), second);
  EXPECT_TRUE(Owns(first));
}

TEST_F(WSPortTest, ChecksOfAReplacedConnectionTravelOnItsOwnSocket) {
  WSConnection* first = Create(ServerCandidate("203.0.113.5"));
  WSConnection* second = Create(ServerCandidate("203.0.113.5"));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(port_.GetConnection(first->remote_candidate().address()), second);
  for (WSConnection* connection : {first, second}) Deliver(connection->socket(), MSG_WS_CONNECTED);

  struct Case {
    WSConnection* pinging;
    WSConnection* silent;
  };
  for (const Case& c : std::vector<Case>{{first, second}, {second, first}}) {
    c.pinging->Ping(rtc::TimeMillis());
    const int pinging_fd = c.pinging->socket()->GetPrivateFd();
    const int silent_fd = c.silent->socket()->GetPrivateFd();
    pollfd p[2] = {{pinging_fd, POLLIN, 0}, {silent_fd, POLLIN, 0}};
    ASSERT_EQ(poll(p, 2, 1000), 1);
    EXPECT_TRUE(p[0].revents & POLLIN) << "the check did not leave on the pinging connection's socket";
    EXPECT_FALSE(p[1].revents & POLLIN) << "the check left on another connection's socket";
    char drain[4096];
    while (read(pinging_fd, drain, sizeof(drain)) > 0) {
    }
  }
}

TEST_F(WSPortTest, AnAddressIsGivenUpPerNetworkAfterElevenFailures) {
  WSPort other_port(&thread_, &factory_, &other_network_, 0, 0, kUfrag, kPassword, false);
  const cricket::Candidate server = ServerCandidate("203.0.113.5");
  brevanto_test::LogCapture log(rtc::LS_INFO);
  for (int i = 0; i < 10; ++i) port_.incrementFailedConnections(server);
  EXPECT_TRUE(port_.isViableCandidate(server)) << "ten failures still leave it viable";
  port_.incrementFailedConnections(server);
  EXPECT_FALSE(port_.isViableCandidate(server));
  EXPECT_TRUE(log.Contains("Not creating HTTPS connection for " + network_.ToString() +
                           ", 203.0.113.5 because of too many failed attempts"));
  EXPECT_TRUE(other_port.isViableCandidate(server)) << "another network keeps its own count";
  EXPECT_EQ(port_.CreateConnection(server, cricket::PortInterface::ORIGIN_MESSAGE, false), nullptr);

  // However often it fails later, the count does not wrap around to viable.
  for (int i = 0; i < 300; ++i) port_.incrementFailedConnections(server);
  EXPECT_FALSE(port_.isViableCandidate(server));

  WSPort::ResetFailedAttempts();
  EXPECT_TRUE(port_.isViableCandidate(server));
  EXPECT_EQ(WSPort::FailedAttemptEntries(), 0u);
}

TEST_F(WSPortTest, TheOldestFailedAddressIsForgottenAfterTenOthers) {
  const cricket::Candidate first = ServerCandidate("198.51.100.100");
  for (int i = 0; i < WSPort::kMaxFailedAttempts; ++i) port_.incrementFailedConnections(first);
  ASSERT_FALSE(port_.isViableCandidate(first));
  for (int i = 1; i <= 10; ++i) port_.incrementFailedConnections(ServerCandidate("198.51.100." + std::to_string(i)));
  EXPECT_TRUE(port_.isViableCandidate(first)) << "the oldest address's count should be gone";
  EXPECT_EQ(WSPort::RememberedAddresses(), 10u);
  EXPECT_EQ(WSPort::FailedAttemptEntries(), 10u);
}

TEST_F(WSPortTest, SocketsThatCannotBeMadeAreRetriedOnAGrowingDelayThenGivenUp) {
  factory_.make_sockets = false;
  brevanto_test::LogCapture log(rtc::LS_INFO);
  WSConnection* connection = Create(ServerCandidate("203.0.113.5"));
  ASSERT_NE(connection, nullptr);
  bool destroyed = false;
  struct Spy : sigslot::has_slots<sigslot::single_threaded> {
    bool* flag;
    void OnDestroyed(cricket::Connection*) { *flag = true; }
  } spy;
  spy.flag = &destroyed;
  connection->SignalDestroyed.connect(&spy, &Spy::OnDestroyed);

  for (int step = 0; step < 500 && !destroyed; ++step) Advance(100);
  ASSERT_TRUE(destroyed) << "the connection was never given up";
  ASSERT_EQ(factory_.requests.size(), 11u) << "one attempt and ten retries";
  std::vector<int64_t> delays;
  for (size_t i = 1; i < factory_.requests.size(); ++i)
    delays.push_back(factory_.requests[i].at_ms - factory_.requests[i - 1].at_ms);
  EXPECT_EQ(delays, (std::vector<int64_t>{1000, 1000, 1000, 1000, 1000, 2000, 3000, 4000, 5000, 6000}));
  EXPECT_EQ(log.Count("Retrying connect, "), 10u);
  EXPECT_TRUE(log.Contains("Retrying connect, 9 remaining"));
  EXPECT_TRUE(log.Contains("Retrying connect, 0 remaining"));
  EXPECT_EQ(port_.owned_connections().size(), 0u);
}

TEST_F(WSPortTest, SocketsThatCloseBeforeTheyConnectCountAgainstTheAddress) {
  WSConnection* connection = Create(ServerCandidate("203.0.113.5"));
  ASSERT_NE(connection, nullptr);
  bool destroyed = false;
  struct Spy : sigslot::has_slots<sigslot::single_threaded> {
    bool* flag;
    void OnDestroyed(cricket::Connection*) { *flag = true; }
  } spy;
  spy.flag = &destroyed;
  connection->SignalDestroyed.connect(&spy, &Spy::OnDestroyed);

  std::vector<int64_t> delays;
  int closes = 0;
  for (int round = 0; round < 20 && !destroyed; ++round) {
    ASSERT_FALSE(factory_.sockets.empty());
    const size_t made = factory_.sockets.size();
    Deliver(factory_.sockets.back(), MSG_WS_CLOSE);
    ++closes;
    const int64_t closed_at = rtc::TimeMillis();
    for (int step = 0; step < 100 && factory_.sockets.size() == made && !destroyed; ++step) Advance(100);
    if (factory_.sockets.size() > made) delays.push_back(factory_.requests.back().at_ms - closed_at);
  }
  ASSERT_TRUE(destroyed);
  EXPECT_EQ(closes, 11) << "a connection that always fails goes with its eleventh close";
  EXPECT_EQ(delays, (std::vector<int64_t>{1000, 1000, 1000, 1000, 1000, 2000, 3000, 4000, 5000, 6000}));
  // The address is spent on this network, and only here.
  EXPECT_EQ(Create(ServerCandidate("203.0.113.5")), nullptr);
  WSPort other_port(&thread_, &factory_, &other_network_, 0, 0, kUfrag, kPassword, false);
  EXPECT_NE(other_port.CreateConnection(ServerCandidate("203.0.113.5"), cricket::PortInterface::ORIGIN_MESSAGE, false),
            nullptr);
}

TEST_F(WSPortTest, AnEstablishedConnectionThatClosesStopsSendingAndGoesAfterFiveSeconds) {
  WSConnection* connection = Create(ServerCandidate("203.0.113.5"));
  ASSERT_NE(connection, nullptr);
  AsyncWebSocket* socket = connection->socket();
  ASSERT_NE(socket, nullptr);
  const int private_fd = socket->GetPrivateFd();
  Deliver(socket, MSG_WS_CONNECTING);
  Deliver(socket, MSG_WS_CONNECTED);
  EXPECT_TRUE(connection->connected());

  // Not writable yet: data waits for a working path.
  EXPECT_EQ(connection->Send("data", 4, {}), -1);
  EXPECT_EQ(connection->GetError(), ENOTCONN);
  connection->ReceivedPingResponse(10, "answer");
  ASSERT_EQ(connection->Send("data", 4, {}), 4);
  pollfd p{private_fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  char bytes[16];
  ASSERT_EQ(read(private_fd, bytes, sizeof(bytes)), 6);
  EXPECT_EQ(std::string(bytes, 6), brevanto_test::Frame("data"));
  EXPECT_EQ(port_.SendTo("check", 5, connection->remote_candidate().address(), {}, false), 5)
      << "the port sends through the connection's socket";

  bool destroyed = false;
  struct Spy : sigslot::has_slots<sigslot::single_threaded> {
    bool* flag;
    void OnDestroyed(cricket::Connection*) { *flag = true; }
  } spy;
  spy.flag = &destroyed;
  connection->SignalDestroyed.connect(&spy, &Spy::OnDestroyed);

  const size_t requests = factory_.requests.size();
  Deliver(socket, MSG_WS_CLOSE);
  EXPECT_FALSE(connection->connected());
  EXPECT_TRUE(connection->pretending_to_be_writable());
  EXPECT_EQ(connection->Send("data", 4, {}), -1);
  EXPECT_EQ(connection->GetSocketFd(), -1);
  EXPECT_EQ(port_.SendTo("check", 5, connection->remote_candidate().address(), {}, false), -1);
  Advance(4999);
  EXPECT_FALSE(destroyed);
  Advance(1);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(factory_.requests.size(), requests) << "an established connection is never reconnected";
  EXPECT_EQ(WSPort::FailedAttemptEntries(), 0u) << "a close after the connect is no failed attempt";
}

TEST_F(WSPortTest, AConnectionWhoseSocketIsBoundElsewhereStillConnects) {
  struct Case {
    const char* what;
    const char* local;
    const char* log_line;  // null: none of the warnings
  };
  const std::vector<Case> cases = {
      {"on the network", "10.1.2.3", ": Connection established to "},
      {"loopback", "127.0.0.1", "Still allowing it since it's localhost."},
      {"elsewhere", "192.0.2.200", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    factory_.socket_local_address = rtc::SocketAddress(c.local, 0);
    brevanto_test::LogCapture log(rtc::LS_INFO);
    WSConnection* connection = Create(ServerCandidate("203.0.113.5"));
    ASSERT_NE(connection, nullptr);
    Deliver(connection->socket(), MSG_WS_CONNECTED);
    EXPECT_TRUE(connection->connected());
    if (c.log_line) {
      EXPECT_TRUE(log.Contains(c.log_line));
    } else {
      EXPECT_FALSE(log.Contains("Still allowing it"));
      EXPECT_FALSE(log.Contains(": Connection established to "));
    }
  }
}

TEST_F(WSPortTest, SendToAnUnknownAddressFailsWithoutAnError) {
  brevanto_test::LogCapture log(rtc::LS_ERROR);
  EXPECT_EQ(port_.SendTo("x", 1, rtc::SocketAddress("203.0.113.77", 443), {}, false), -1);
  EXPECT_EQ(port_.GetError(), 0);
  EXPECT_TRUE(log.Contains(": Attempted to send to an unknown destination: "));
  EXPECT_TRUE(log.Contains("Did not find connection for "));

  WSConnection* connection = Create(ServerCandidate("203.0.113.5"));
  ASSERT_NE(connection, nullptr);
  brevanto_test::LogCapture info(rtc::LS_INFO);
  EXPECT_EQ(port_.SendTo("x", 1, connection->remote_candidate().address(), {}, false), -1);
  EXPECT_TRUE(info.Contains("SendTo, not connected"));
}

TEST_F(WSPortTest, TheSocketDescriptorIsTheTcpConnectionsWhileOpen) {
  WSConnection* connection = Create(ServerCandidate("203.0.113.5"));
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->GetSocketFd(), -1) << "no TCP connection known yet";
  connection->socket()->SetNetworkFd(42);
  EXPECT_EQ(connection->GetSocketFd(), 42);
  Deliver(connection->socket(), MSG_WS_CLOSE);
  EXPECT_EQ(connection->GetSocketFd(), -1);
}

}  // namespace
}  // namespace brevanto
