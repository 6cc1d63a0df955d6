// The outbound proxy sockets' common base: socket keys, error classes, proxy addresses and
// credentials, the openers' failures, read retries on the fake clock, closing through the
// thread's queue and the byte reports to the controller.

#include "proxyproto/proxy_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "tests/proxyproto/network_selection_test_support.h"

namespace proxyproto {
namespace {

using brevanto_test::LogCapture;

// A proxy socket that counts what the base calls.
class CountingProxySocket : public ProxySocket {
 public:
  bool connectProxy() override { return false; }
  int64_t sendData(const uint8_t*, size_t length) override { return static_cast<int64_t>(length); }
  std::string toString() override { return "CountingProxySocket"; }
  void closeProxy(bool closeStack) override {
    ++closes;
    ProxySocket::closeProxy(closeStack);
  }
  void OnReadEvent(rtc::Socket*) override { ++reads; }

  // Gives it an upstream socket of the thread's socket server.
  rtc::Socket* Adopt(int type) {
    socket.reset(rtc::Thread::Current()->socketserver()->CreateSocket(AF_INET, type));
    socket->SignalCloseEvent.connect(static_cast<ProxySocket*>(this), &ProxySocket::OnPrivateCloseEvent);
    return socket.get();
  }
  int retries() const { return readRetryCount; }

  int closes = 0;
  int reads = 0;
};

int g_close_callbacks = 0;
void CountCloseCallback(ProxySocket*) { ++g_close_callbacks; }

// A controller that keeps the byte reports.
class ByteRecordingController : public ProxyController {
 public:
  void ReportOutgoingBytes(const std::string& guid, uint32_t bytes) override { reports.push_back({guid, bytes, true}); }
  void ReportIncomingBytes(const std::string& guid, uint32_t bytes) override { reports.push_back({guid, bytes, false}); }
  struct Report {
    std::string guid;
    uint32_t bytes;
    bool outgoing;
  };
  std::vector<Report> reports;
};

TEST(ProxySocketStaticsTest, SocketKeys) {
  struct Case {
    uint16_t a, b;
    uint64_t key;
  };
  for (const Case& c : std::vector<Case>{{1234, 80, 0x5004D2},
                                         {1234, 40000, 0xFFFFFFFF9C4004D2},
                                         {0, 53, 0x350000},
                                         {65535, 0x8000, 0xFFFFFFFF8000FFFF},
                                         {0, 0, 0}})
    EXPECT_EQ(ProxySocket::createSockKey(c.a, c.b), c.key) << c.a << " " << c.b;
  EXPECT_EQ(ProxySocket::createSockKey(1234, 80), 5244114u);
}

TEST(ProxySocketStaticsTest, ErrorClasses) {
  struct Case {
    int error;
    bool close, temporary;
  };
  for (const Case& c : std::vector<Case>{{EBADF, true, false},        {EXDEV, true, false},
                                         {EINVAL, true, false},       {EPIPE, true, false},
                                         {ENOTSOCK, true, false},     {EADDRNOTAVAIL, true, false},
                                         {ENETDOWN, true, false},     {ENETUNREACH, true, false},
                                         {ENETRESET, true, false},    {ECONNABORTED, true, false},
                                         {ECONNRESET, true, false},   {ETIMEDOUT, true, false},
                                         {ECONNREFUSED, true, false}, {EHOSTDOWN, true, false},
                                         {EHOSTUNREACH, true, true},  {EAGAIN, false, true},
                                         {EINPROGRESS, false, true},  {ENOBUFS, false, true},
                                         {0, false, false},           {ENOENT, false, false},
                                         {EINTR, false, false},       {EMSGSIZE, false, false}}) {
    EXPECT_EQ(ProxySocket::isCloseError(c.error), c.close) << c.error;
    EXPECT_EQ(ProxySocket::isTemporaryError(c.error), c.temporary) << c.error;
  }
}

TEST(ProxySocketStaticsTest, ProxyUrls) {
  struct Case {
    const char* url;
    const char* address;  // null: "Invalid proxy url"
  };
  for (const Case& c : std::vector<Case>{
           {"socks5://10.0.0.1:1080", "10.0.0.1:1080"},
           {"10.0.0.1:1080", "10.0.0.1:1080"},
           {"socks5h://proxy.example.net:3128", "proxy.example.net:3128"},
           {"socks5://[2001:db8::1]:1080", "[2001:db8::1]:1080"},
           {"socks5://10.0.0.1:65535", "10.0.0.1:65535"},
           {"socks5://10.0.0.1", nullptr},
           {"socks5://", nullptr},
           {"", nullptr},
           {"socks5://:1080", nullptr},
           {"socks5://10.0.0.1:0", nullptr},
           {"socks5://10.0.0.1:65536", nullptr},
           {"socks5://10.0.0.1:10x", nullptr},
           {"socks5://10.0.0.1:", nullptr},
           {"socks5://2001:db8::1:1080", nullptr},
           {"socks5://[2001:db8::1]1080", nullptr},
           {"socks5://[10.0.0.1]:1080", nullptr},
           {"socks5://user:pw@10.0.0.1:1080", nullptr},
           {"socks5://10.0.0.1:1080/", nullptr},
       }) {
    rtc::SocketAddress address;
    const bool parsed = ProxySocket::ParseProxyUrl(c.url, &address);
    EXPECT_EQ(parsed, c.address != nullptr) << c.url;
    if (parsed && c.address) {
      EXPECT_EQ(address.ToString(), c.address) << c.url;
    }
  }
}

TEST(ProxySocketStaticsTest, CredentialsSplitAtTheFirstColon) {
  struct Case {
    const char* text;
    bool ok;
    const char* user;
    const char* password;
  };
  for (const Case& c : std::vector<Case>{{"user:secret", true, "user", "secret"},
                                         {"user:se:cr:et", true, "user", "se:cr:et"},
                                         {":", true, "", ""},
                                         {"nocolon", false, "", ""},
                                         {"", false, "", ""}}) {
    std::string user, password;
    EXPECT_EQ(ProxySocket::SplitCredentials(c.text, &user, &password), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

class ProxySocketTest : public ::testing::Test {
 protected:
  void SetUp() override { g_close_callbacks = 0; }
  void TearDown() override { net::ResetForTesting(); }

  rtc::AutoThread thread_;
};

TEST_F(ProxySocketTest, OpenersFailWithTheirLogLines) {
  brevanto::NetworkData no_interface = proxyproto_test::Adapter("A", "127.0.0.1", 8);
  no_interface.description.clear();
  brevanto::NetworkData bad_url = proxyproto_test::Adapter("B", "127.0.0.1", 8);
  bad_url.proxyUrl = "socks5://10.0.0.1";
  bad_url.proxyCredentials = "user:secret";
  brevanto::NetworkData no_credentials = bad_url;
  no_credentials.proxyUrl = "socks5://127.0.0.1:1";
  no_credentials.proxyCredentials.clear();
  const rtc::SocketAddress destination = proxyproto_test::Destination("203.0.113.5");
  struct Case {
    const char* what;
    brevanto::NetworkData record;
    bool socks;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"no interface name", no_interface, false, "Failed to bind socket to 127.0.0.1, A: "},
           {"proxy url", bad_url, true, "Invalid proxy url"},
           {"no credentials", no_credentials, true, "Invalid proxy credentials"},
       }) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    CountingProxySocket socket;
    const bool opened = c.socks ? socket.CreateSocksSocket(c.record, destination, AF_INET, SOCK_STREAM, IPPROTO_TCP)
                                : socket.CreateLocalSocket(c.record, destination, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(socket.isOpen());
    EXPECT_EQ(socket.getFds(), -1);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    EXPECT_FALSE(log.Contains("secret"));
  }

  // Without an adapter for the destination nothing is opened.
  LogCapture log;
  CountingProxySocket socket;
  EXPECT_FALSE(socket.CreateSocket(destination, AF_INET, SOCK_STREAM, IPPROTO_TCP));
  EXPECT_TRUE(log.Contains("Failed to get best network for "));
}

TEST_F(ProxySocketTest, SocksSocketConnectsThroughTheProxy) {
  brevanto::NetworkData record = proxyproto_test::Adapter("S", "127.0.0.1", 8);
  record.proxyUrl = "socks5://127.0.0.1:9";
  record.proxyCredentials = "user:pass:word";
  CountingProxySocket socket;
  ASSERT_TRUE(socket.CreateSocksSocket(record, proxyproto_test::Destination("203.0.113.5"), AF_INET, SOCK_STREAM,
                                       IPPROTO_TCP));
  EXPECT_TRUE(socket.isOpen());  // connecting until the SOCKS handshake is done
  EXPECT_EQ(socket.getFds(), -1);
  socket.closeProxy(true);
  EXPECT_FALSE(socket.isOpen());
}

TEST_F(ProxySocketTest, ReadRetriesGrowByTenMilliseconds) {
  rtc::ScopedFakeClock clock;
  CountingProxySocket socket;
  socket.Adopt(SOCK_DGRAM);
  for (int i = 0; i < 3; ++i) socket.RetryReadEvent();
  struct Step {
    int advance_ms;
    int reads;
  };
  for (const Step& step : std::vector<Step>{{0, 1}, {9, 1}, {1, 2}, {9, 2}, {1, 3}, {100, 3}}) {
    clock.AdvanceTimeMillis(step.advance_ms);
    thread_.ProcessMessages(0);
    EXPECT_EQ(socket.reads, step.reads) << "after " << step.advance_ms;
  }
  // A handled read drops the pending retry and starts over at once.
  socket.RetryReadEvent();
  EXPECT_EQ(socket.retries(), 4);
  socket.HandledReadEvent();
  EXPECT_FALSE(thread_.HasPending(&socket, ProxySocket::MSG_READ_RETRY));
  socket.RetryReadEvent();
  thread_.ProcessMessages(0);
  EXPECT_EQ(socket.reads, 4);
  // Resuming reads retries once, for data that came meanwhile.
  socket.HandledReadEvent();
  socket.SetReadsEnabled(false);
  socket.SetReadsEnabled(true);
  thread_.ProcessMessages(0);
  EXPECT_EQ(socket.reads, 5);
}

TEST_F(ProxySocketTest, TwoCloseNotificationsCloseOnce) {
  auto socket = std::make_unique<CountingProxySocket>();
  socket->setOnCloseCallback(&CountCloseCallback);
  rtc::Socket* upstream = socket->Adopt(SOCK_DGRAM);
  const int fd = upstream->GetDescriptor();
  upstream->SignalCloseEvent(upstream, ECONNRESET);
  upstream->SignalCloseEvent(upstream, ECONNRESET);
  socket->ScheduleClose();
  thread_.ProcessMessages(0);
  EXPECT_EQ(socket->closes, 1);
  EXPECT_EQ(g_close_callbacks, 1);
  EXPECT_EQ(socket->GetClosedFd(), fd);
  EXPECT_FALSE(socket->isOpen());
  // Without an upstream socket a close has nothing to close, but still calls back.
  socket->ScheduleClose();
  thread_.ProcessMessages(0);
  EXPECT_EQ(g_close_callbacks, 2);
}

TEST_F(ProxySocketTest, OpenWhileConnectingClosedAfterwards) {
  auto* server = static_cast<rtc::PhysicalSocketServer*>(thread_.socketserver());
  std::unique_ptr<rtc::Socket> listener(server->CreateSocket(AF_INET, SOCK_STREAM));
  ASSERT_EQ(listener->Bind(rtc::SocketAddress("127.0.0.1", 0)), 0);
  ASSERT_EQ(listener->Listen(4), 0);
  CountingProxySocket socket;
  EXPECT_FALSE(socket.isOpen());
  rtc::Socket* upstream = socket.Adopt(SOCK_STREAM);
  upstream->Connect(listener->GetLocalAddress());
  EXPECT_TRUE(socket.isOpen());
  socket.closeProxy(true);
  EXPECT_FALSE(socket.isOpen());
  EXPECT_GE(socket.GetClosedFd(), 0);
}

TEST_F(ProxySocketTest, BytesAreReportedPerAdapter) {
  auto controller = std::make_shared<ByteRecordingController>();
  ProxyController::SetInstanceForTesting(controller);
  CountingProxySocket socket;
  socket.SetUsedInterface(proxyproto_test::Adapter("G", "10.1.0.5"));
  socket.SignalOutboundBandwidthTracking(1400);
  socket.SignalInboundBandwidthTracking((uint64_t{1} << 32) + 7);
  ProxyController::SetInstanceForTesting(nullptr);
  socket.SignalOutboundBandwidthTracking(1);  // no controller: nothing
  ASSERT_EQ(controller->reports.size(), 2u);
  EXPECT_EQ(controller->reports[0].guid, "G");
  EXPECT_EQ(controller->reports[0].bytes, 1400u);
  EXPECT_TRUE(controller->reports[0].outgoing);
  EXPECT_EQ(controller->reports[1].bytes, 7u);
  EXPECT_FALSE(controller->reports[1].outgoing);
}

TEST_F(ProxySocketTest, UnknownMessageIsLogged) {
  LogCapture log;
  CountingProxySocket socket;
  thread_.Post(RTC_FROM_HERE, &socket, 7);
  thread_.ProcessMessages(0);
  EXPECT_TRUE(log.Contains("Proxy socket got unknown message type 7"));
}

TEST(ProxyReadBufferTest, OneBufferUntilCleanup) {
  Proxy::proxyInitialize();
  uint8_t* buffer = Proxy::ReadBuffer();
  ASSERT_NE(buffer, nullptr);
  Proxy::proxyInitialize();
  EXPECT_EQ(Proxy::ReadBuffer(), buffer);
  buffer[Proxy::kReadBufferSize - 1] = 1;
  Proxy::proxyCleanup();
  EXPECT_NE(Proxy::ReadBuffer(), nullptr);
}

}  // namespace
}  // namespace proxyproto
