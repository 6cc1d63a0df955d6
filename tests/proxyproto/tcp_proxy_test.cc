// The TCP flow proxy's tables and flow life, over fake upstream connections: the SYN held until
// the upstream connect and replaced by repeats, resets for flows that cannot start or are
// refused, the connect time-out and the idle sweep on the fake clock, keys that share ports,
// the flow-id operations, adapter closes and the kernel statistics of public targets only.

#include "proxyproto/tcp_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_controller.h"
#include "proxyproto/tcp_proxy_socket.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"
#include "tests/proxyproto/network_selection_test_support.h"

namespace proxyproto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::LogCapture;

// An upstream connection that connects only when told to. Its descriptor is a real, unconnected
// TCP socket, so that the kernel statistics can track it.
class FakeUpstream : public rtc::Socket {
 public:
  FakeUpstream() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~FakeUpstream() override { Close(); }

  rtc::SocketAddress GetLocalAddress() const override { return {}; }
  rtc::SocketAddress GetRemoteAddress() const override { return {}; }
  int Bind(const rtc::SocketAddress&) override { return 0; }
  int Connect(const rtc::SocketAddress&) override {
    if (connect_error != 0) {
      error_ = connect_error;
      return -1;
    }
    state_ = CS_CONNECTING;
    return 0;
  }
  int Send(const void*, size_t cb) override { return static_cast<int>(cb); }
  int SendTo(const void*, size_t cb, const rtc::SocketAddress&) override { return static_cast<int>(cb); }
  int Recv(void*, size_t, int64_t*) override {
    error_ = EWOULDBLOCK;
    return -1;
  }
  int RecvFrom(void*, size_t, rtc::SocketAddress*, int64_t*) override {
    error_ = EWOULDBLOCK;
    return -1;
  }
  int Listen(int) override { return -1; }
  rtc::Socket* Accept(rtc::SocketAddress*) override { return nullptr; }
  int Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    state_ = CS_CLOSED;
    return 0;
  }
  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }
  ConnState GetState() const override { return state_; }
  int GetOption(Option, int*) override { return -1; }
  int SetOption(Option, int) override { return -1; }
  int GetDescriptor() const override { return fd_; }
  void SetReadsEnabled(bool enabled) override { reads_enabled = enabled; }

  void Establish() {
    state_ = CS_CONNECTED;
    SignalConnectEvent(this);
  }
  void Fail(int error) {
    state_ = CS_CLOSED;
    SignalCloseEvent(this, error);
  }

  static int connect_error;
  bool reads_enabled = true;

 private:
  int fd_;
  int error_ = 0;
  ConnState state_ = CS_CLOSED;
};

int FakeUpstream::connect_error = 0;

// The adapter the next fake flow is opened on.
std::string g_next_adapter = "A";

class FakeTcpProxySocket : public TcpProxySocket {
 public:
  using TcpProxySocket::TcpProxySocket;
  FakeUpstream* upstream() const { return static_cast<FakeUpstream*>(socket.get()); }

 protected:
  bool OpenUpstream(const rtc::SocketAddress&) override {
    auto fake = std::make_unique<FakeUpstream>();
    ProxySocket* base = this;
    fake->SignalConnectEvent.connect(base, &ProxySocket::OnPrivateConnectEvent);
    fake->SignalCloseEvent.connect(base, &ProxySocket::OnPrivateCloseEvent);
    socket = std::move(fake);
    network = proxyproto_test::Adapter(g_next_adapter, "10.9.0.1");
    return true;
  }
};

std::shared_ptr<TcpProxySocket> MakeFake(const rtc::IPAddress& address, uint16_t targetPort, uint16_t clientPort,
                                         uint64_t flowId) {
  return std::make_shared<FakeTcpProxySocket>(address, targetPort, clientPort, flowId);
}

FakeUpstream* UpstreamOf(const std::shared_ptr<TcpProxySocket>& socket) {
  return static_cast<FakeTcpProxySocket*>(socket.get())->upstream();
}

rtc::scoped_refptr<brevanto::Packet> Syn(const std::string& server, uint16_t clientPort, uint16_t serverPort,
                                         uint32_t seq = 1000) {
  brevanto_test::IPv4Options options;
  options.dst = server;
  return brevanto_test::PacketWith(
      brevanto_test::IPv4(brevanto::ipproto::kTcp, brevanto_test::Tcp(clientPort, serverPort, seq, 0, 0x02), options));
}

uint64_t FlowIdOf(const std::string& server, uint16_t clientPort, uint16_t serverPort) {
  return Syn(server, clientPort, serverPort)->GetPacketFlowIdUInt(false);
}

// What the proxy hands on: held SYNs for the device, packets for the tunnel, flow signals.
struct TcpProxyOutput : sigslot::has_slots<> {
  TcpProxyOutput() {
    TcpProxy::GetSendDelayedTcpAckSignal().connect(this, &TcpProxyOutput::OnSyn);
    TcpProxy::SignalPacketToWrite.connect(this, &TcpProxyOutput::OnPacket);
    TcpProxy::SignalFlowClosed.connect(this, &TcpProxyOutput::OnClosed);
  }
  void OnSyn(const uint8_t* data, size_t length) { syns.emplace_back(data, data + length); }
  void OnPacket(const uint8_t* data, size_t length, uint64_t, int*) { packets.emplace_back(data, data + length); }
  void OnClosed(uint64_t flow) { closed.push_back(flow); }
  std::vector<Bytes> syns;
  std::vector<Bytes> packets;
  std::vector<uint64_t> closed;
};

uint8_t TcpFlagsOf(const Bytes& ip) { return ip[(ip[0] & 0x0F) * 4 + 13]; }
uint32_t TcpSeqOf(const Bytes& ip) { return brevanto_test::GetBE32(&ip[(ip[0] & 0x0F) * 4 + 4]); }

class TcpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::ResetForTesting();
    TcpProxy::proxyInitialize();
    TcpProxy::SetSocketMakerForTesting(&MakeFake);
    FakeUpstream::connect_error = 0;
    g_next_adapter = "A";
  }
  void TearDown() override {
    TcpProxy::proxyCleanup();
    TcpProxy::SetSocketMakerForTesting(nullptr);
    FakeUpstream::connect_error = 0;
    net::ResetForTesting();
  }
  std::shared_ptr<TcpProxySocket> Find(const std::string& server, uint16_t clientPort, uint16_t serverPort) {
    return TcpProxy::findSocket(proxyproto_test::Ip(server), ProxySocket::createSockKey(clientPort, serverPort));
  }

  rtc::AutoThread thread_;
  TcpProxyOutput out_;
};

TEST_F(TcpProxyTest, SynWaitsForTheUpstreamConnectAndRepeatsReplaceIt) {
  EXPECT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.5", 50000, 443, 1000).get()));
  std::shared_ptr<TcpProxySocket> socket = Find("203.0.113.5", 50000, 443);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->getFlowId(), FlowIdOf("203.0.113.5", 50000, 443));
  EXPECT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.5", 50000, 443, 2000).get()));
  EXPECT_EQ(TcpProxy::socketCount(), 1u);
  EXPECT_TRUE(out_.syns.empty());

  UpstreamOf(socket)->Establish();
  ASSERT_EQ(out_.syns.size(), 1u);
  EXPECT_EQ(TcpSeqOf(out_.syns[0]), 2000u);
  EXPECT_FALSE(socket->hasDelayedSyn());
  // Connected: a repeat goes to the device at once.
  EXPECT_FALSE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.5", 50000, 443, 2000).get()));
  EXPECT_EQ(out_.syns.size(), 1u);
  EXPECT_TRUE(out_.packets.empty());
}

TEST_F(TcpProxyTest, FlowsThatCannotStartAreResetAtOnce) {
  struct Case {
    const char* what;
    int connect_error;  // on the spot
    int close_error;    // while connecting
    std::vector<std::string> lines;
  };
  for (const Case& c : std::vector<Case>{
           {"connect fails on the spot", ENETUNREACH, 0,
            {"Failed to connect tcp proxy socket to TcpProxySocket, ", "Failed to connect new TcpProxySocket",
             "Failed to create new TcpProxySocket for 50001 to 203.0.113.5:443"}},
           {"server refuses", 0, ECONNREFUSED, {}},
       }) {
    SCOPED_TRACE(c.what);
    out_.packets.clear();
    out_.closed.clear();
    LogCapture log;
    FakeUpstream::connect_error = c.connect_error;
    EXPECT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.5", 50001, 443, 7000).get()));
    if (c.close_error != 0) {
      std::shared_ptr<TcpProxySocket> socket = Find("203.0.113.5", 50001, 443);
      ASSERT_NE(socket, nullptr);
      UpstreamOf(socket)->Fail(c.close_error);
      thread_.ProcessMessages(0);
    }
    for (const std::string& line : c.lines) EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
    ASSERT_EQ(out_.packets.size(), 1u);
    EXPECT_EQ(TcpFlagsOf(out_.packets[0]) & 0x04, 0x04);  // the reset answering the SYN
    EXPECT_EQ(brevanto_test::GetBE32(&out_.packets[0][28]), 7001u);
    EXPECT_EQ(out_.closed, std::vector<uint64_t>{FlowIdOf("203.0.113.5", 50001, 443)});
    EXPECT_EQ(TcpProxy::socketCount(), 0u);
    EXPECT_TRUE(out_.syns.empty());
  }
}

TEST_F(TcpProxyTest, ConnectTimeOutDropsTheHeldSynAndTheNextRepeatStartsAgain) {
  rtc::ScopedFakeClock clock;
  LogCapture log;
  ASSERT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.5", 50002, 443).get()));
  std::shared_ptr<TcpProxySocket> first = Find("203.0.113.5", 50002, 443);
  clock.AdvanceTimeMillis(TcpProxySocket::kConnectTimeoutMs - 1);
  thread_.ProcessMessages(0);
  EXPECT_EQ(TcpProxy::socketCount(), 1u);
  clock.AdvanceTimeMillis(1);
  thread_.ProcessMessages(0);
  thread_.ProcessMessages(0);
  EXPECT_TRUE(log.Contains("TCP proxy connect did not complete within 30000 ms, resetting TcpProxySocket"))
      << log.Text();
  EXPECT_EQ(TcpProxy::socketCount(), 0u);
  EXPECT_TRUE(out_.packets.empty());  // the application only misses a SYN-ACK
  EXPECT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.5", 50002, 443).get()));
  std::shared_ptr<TcpProxySocket> second = Find("203.0.113.5", 50002, 443);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
}

TEST_F(TcpProxyTest, IdleSweepClosesSocketsUnconnectedOverTwoSweeps) {
  LogCapture log;
  TcpProxy::cleanupIdleSockets();
  EXPECT_FALSE(log.Contains("open TCP proxy sockets"));

  ASSERT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.5", 50003, 443).get()));
  ASSERT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.6", 50004, 443).get()));
  UpstreamOf(Find("203.0.113.6", 50004, 443))->Establish();
  TcpProxy::cleanupIdleSockets();
  EXPECT_TRUE(log.Contains("2 open TCP proxy sockets, closed 0 idle sockets")) << log.Text();
  TcpProxy::cleanupIdleSockets();
  EXPECT_TRUE(log.Contains("TCP socket timed out while connecting, closing TcpProxySocket")) << log.Text();
  EXPECT_TRUE(log.Contains("1 open TCP proxy sockets, closed 1 idle sockets")) << log.Text();
  EXPECT_EQ(Find("203.0.113.5", 50003, 443), nullptr);
  EXPECT_NE(Find("203.0.113.6", 50004, 443), nullptr);  // connected sockets are never swept
}

TEST_F(TcpProxyTest, KeysSharingPortsFindTheirOwnServer) {
  for (uint16_t port : {uint16_t{443}, uint16_t{32768}, uint16_t{65535}}) {
    SCOPED_TRACE(port);
    const uint64_t key = ProxySocket::createSockKey(50000, port);
    EXPECT_EQ(port >= 32768, (key >> 32) == 0xFFFFFFFFu);
    ASSERT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.5", 50000, port).get()));
    ASSERT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.6", 50000, port).get()));
    std::shared_ptr<TcpProxySocket> a = TcpProxy::findSocket(proxyproto_test::Ip("203.0.113.5"), key);
    std::shared_ptr<TcpProxySocket> b = TcpProxy::findSocket(proxyproto_test::Ip("203.0.113.6"), key);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(TcpProxy::findSocket(proxyproto_test::Ip("203.0.113.7"), key), nullptr);
    TcpProxy::removeSocket(a);
    EXPECT_EQ(TcpProxy::findSocket(proxyproto_test::Ip("203.0.113.5"), key), nullptr);
    EXPECT_EQ(TcpProxy::findSocket(proxyproto_test::Ip("203.0.113.6"), key), b);
    TcpProxy::removeSocket(b);
    EXPECT_EQ(TcpProxy::socketCount(), 0u);
  }
}

TEST_F(TcpProxyTest, FlowOperationsFindTheirSocketByFlowId) {
  ASSERT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.5", 50005, 443).get()));
  std::shared_ptr<TcpProxySocket> socket = Find("203.0.113.5", 50005, 443);
  const uint64_t flow = FlowIdOf("203.0.113.5", 50005, 443);
  ASSERT_NE(flow, 0u);
  EXPECT_EQ(TcpProxy::findSocket(flow), socket);
  EXPECT_EQ(TcpProxy::findSocket(uint64_t{0}), nullptr);

  // Linked and connected, the upstream reads follow the tunnel side's flow control.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  auto* server = static_cast<rtc::PhysicalSocketServer*>(thread_.socketserver());
  std::unique_ptr<rtc::Socket> app(server->WrapSocket(pair[0]));
  std::unique_ptr<rtc::Socket> accepted(app.release());
  EXPECT_TRUE(TcpProxy::linkProxySocketToPcb(accepted, proxyproto_test::Destination("203.0.113.5", 443),
                                             proxyproto_test::Destination("10.202.0.2", 50005)));
  EXPECT_EQ(accepted, nullptr);
  FakeUpstream* upstream = UpstreamOf(socket);
  EXPECT_FALSE(upstream->reads_enabled);  // nothing is read before the connect
  upstream->Establish();
  EXPECT_TRUE(upstream->reads_enabled);
  TcpProxy::SetFlowReadsEnabled(flow, false);
  EXPECT_FALSE(upstream->reads_enabled);
  TcpProxy::SetFlowReadsEnabled(flow, true);
  EXPECT_TRUE(upstream->reads_enabled);
  EXPECT_EQ(socket->toString(), "TcpProxySocket 203.0.113.5:443");

  TcpProxy::FlowClosed(flow);
  EXPECT_EQ(TcpProxy::findSocket(flow), nullptr);
  EXPECT_EQ(TcpProxy::socketCount(), 0u);
  EXPECT_EQ(out_.closed, std::vector<uint64_t>{flow});
  EXPECT_EQ(socket->toString(), "TcpProxySocket");
  // The application side was closed: its peer reads the end.
  char byte;
  EXPECT_EQ(read(pair[1], &byte, 1), 0);
  close(pair[1]);
}

TEST_F(TcpProxyTest, AcceptedConnectionWithoutFlowIsRefused) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  auto* server = static_cast<rtc::PhysicalSocketServer*>(thread_.socketserver());
  std::unique_ptr<rtc::Socket> accepted(server->WrapSocket(pair[0]));
  EXPECT_FALSE(TcpProxy::linkProxySocketToPcb(accepted, proxyproto_test::Destination("203.0.113.5", 443),
                                              proxyproto_test::Destination("10.202.0.2", 50006)));
  EXPECT_NE(accepted, nullptr);
  close(pair[1]);
}

TEST_F(TcpProxyTest, ClosingAnAdaptersConnectionsEndsExactlyThose) {
  g_next_adapter = "A";
  ASSERT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.5", 50007, 443).get()));
  g_next_adapter = "B";
  ASSERT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn("203.0.113.5", 50008, 443).get()));
  LogCapture log;
  net::CloseSocketsFor("C");
  EXPECT_FALSE(log.Contains("Closing TCP proxy socket"));
  EXPECT_TRUE(TcpProxy::haveConnectionsForInterface("A"));
  net::CloseSocketsFor("A");
  EXPECT_TRUE(log.Contains("Closing TCP proxy socket for interface A: TcpProxySocket")) << log.Text();
  EXPECT_FALSE(TcpProxy::haveConnectionsForInterface("A"));
  EXPECT_EQ(Find("203.0.113.5", 50007, 443), nullptr);
  EXPECT_NE(Find("203.0.113.5", 50008, 443), nullptr);
}

TEST_F(TcpProxyTest, OnlyPublicTargetsAreTrackedInTheKernelStatistics) {
  struct Case {
    const char* target;
    bool tracked;
  };
  for (const Case& c : std::vector<Case>{{"192.168.1.10", false},
                                         {"10.1.2.3", false},
                                         {"172.20.0.1", false},
                                         {"100.64.0.5", false},
                                         {"169.254.3.4", false},
                                         {"127.0.0.1", false},
                                         {"172.32.0.1", true},
                                         {"100.128.0.1", true},
                                         {"203.0.113.5", true}}) {
    SCOPED_TRACE(c.target);
    g_next_adapter = std::string("guid-") + c.target;
    ASSERT_TRUE(TcpProxy::cacheTcpSynUntilConnected(Syn(c.target, 50009, 443).get()));
    EXPECT_EQ(TcpProxy::hasSocketStats(g_next_adapter), c.tracked);
    // Without a valid reading both averages are 0.
    EXPECT_EQ(TcpProxy::getAvgRtt(g_next_adapter), 0);
    EXPECT_EQ(TcpProxy::getAvgLossRatio(g_next_adapter), 0.0f);
  }
  EXPECT_EQ(TcpProxy::getAvgRtt("no such adapter"), 0);
  TcpProxy::proxyCleanup();
  EXPECT_FALSE(TcpProxy::hasSocketStats("guid-203.0.113.5"));
  EXPECT_EQ(TcpProxy::socketCount(), 0u);
}

}  // namespace
}  // namespace proxyproto
