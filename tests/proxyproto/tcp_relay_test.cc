// The TCP flow proxy's relay over loopback, with an already-connected socket linked as the
// application side: bytes arrive whole both ways (also when a side is slow), a server that
// speaks first is heard, a half-closed side still gets the whole reply, resets go through both
// ways, and a finished flow holds no relay buffer and leaves the tables.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proxyproto/net/network_manager.h"
#include "proxyproto/tcp_proxy.h"
#include "proxyproto/tcp_proxy_socket.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"
#include "support/socks_test_server.h"
#include "tests/proxyproto/network_selection_test_support.h"
#include "tests/proxyproto/tcp_conversation.h"

namespace proxyproto {
namespace {

using brevanto_test::ConnectedPair;
using brevanto_test::Converse;
using brevanto_test::Listener;
using brevanto_test::Peer;
using brevanto_test::RandomBytes;

class TcpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::ResetForTesting();
    brevanto::NetworkData loopback = proxyproto_test::Adapter("loopback", "127.0.0.1", 8);
    loopback.description = "lo";
    std::vector<std::string> gone;
    net::SetNetworkList(brevanto::NetworkDataList{loopback}, gone);
    TcpProxy::proxyInitialize();
    listener_ = Listener(&port_);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    TcpProxy::proxyCleanup();
    if (listener_ >= 0) ::close(listener_);
    net::ResetForTesting();
  }

  // Runs the thread until `done` holds; false after 60 s.
  bool Pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      thread_.ProcessMessages(5);
    }
    return true;
  }

  rtc::Socket* Wrap(int fd) {
    return static_cast<rtc::PhysicalSocketServer*>(thread_.socketserver())->WrapSocket(fd);
  }

  // Links the application to the server through the proxy and runs both conversations.
  void Run(Peer* application, Peer* server, bool linkAfterGreeting = false) {
    int app = -1, proxySide = -1;
    ASSERT_TRUE(ConnectedPair(&app, &proxySide));
    if (!server) {
      // The SOCKS server answers on this thread.
      std::shared_ptr<TcpProxySocket> flow = TcpProxy::linkConnectedSocket(
          std::unique_ptr<rtc::Socket>(Wrap(proxySide)), rtc::SocketAddress("203.0.113.5", 443), 40000, 78);
      ASSERT_NE(flow, nullptr);
      std::atomic<bool> appDone{false};
      std::thread appThread([&] {
        Converse(app, application);
        appDone = true;
      });
      EXPECT_TRUE(Pump([&] { return appDone.load(); }));
      if (!appDone) shutdown(app, SHUT_RDWR);
      appThread.join();
      return;
    }
    std::atomic<int> serverFd{-1};
    std::atomic<bool> serverDone{false}, appDone{false}, appStarted{false};
    std::thread serverThread([&] {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      serverFd = fd;
      if (fd >= 0) Converse(fd, server);
      serverDone = true;
    });
    const rtc::SocketAddress target("127.0.0.1", port_);
    std::shared_ptr<TcpProxySocket> flow;
    if (linkAfterGreeting) {
      flow = TcpProxy::createProxySocket(target.ipaddr(), port_, 40000, 77);
      ASSERT_NE(flow, nullptr);
      // The server's first bytes wait upstream before the application side is there.
      EXPECT_TRUE(Pump([&] {
        int waiting = 0;
        return flow->isConnected() && ioctl(flow->getFds(), FIONREAD, &waiting) == 0 &&
               static_cast<size_t>(waiting) >= server->send.size();
      }));
      flow->setApplicationSocket(std::unique_ptr<rtc::Socket>(Wrap(proxySide)));
    } else {
      flow = TcpProxy::linkConnectedSocket(std::unique_ptr<rtc::Socket>(Wrap(proxySide)), target, 40000, 77);
      ASSERT_NE(flow, nullptr);
    }
    std::thread appThread([&] {
      Converse(app, application);
      appDone = true;
    });
    EXPECT_TRUE(Pump([&] { return serverDone && appDone && TcpProxy::socketCount() == 0; }))
        << "server done " << serverDone << ", application done " << appDone << ", flows "
        << TcpProxy::socketCount();
    if (!serverDone || !appDone) {
      // Unblock the threads of a failed run.
      shutdown(app, SHUT_RDWR);
      if (serverFd >= 0) shutdown(serverFd, SHUT_RDWR);
    }
    serverThread.join();
    appThread.join();
    EXPECT_FALSE(flow->holdsRelayBuffer());
  }

  rtc::AutoThread thread_;
  int listener_ = -1;
  uint16_t port_ = 0;
};

TEST_F(TcpRelayTest, BytesArriveWholeBothWays) {
  struct Case {
    const char* what;
    size_t up, down;
    size_t slowApp, slowServer;
  };
  for (const Case& c : std::vector<Case>{{"both ways at once", 8 << 20, 8 << 20, 0, 0},
                                         {"download to a slow reader", 0, 4 << 20, 1000, 0},
                                         {"upload to a slow reader", 4 << 20, 0, 0, 1000},
                                         {"nothing", 0, 0, 0, 0}}) {
    SCOPED_TRACE(c.what);
    Peer application, server;
    application.send = RandomBytes(c.up, 1);
    application.readSlowly = c.slowApp;
    server.send = RandomBytes(c.down, 2);
    server.readSlowly = c.slowServer;
    Run(&application, &server);
    EXPECT_EQ(server.received.size(), c.up);
    EXPECT_TRUE(server.received == application.send);
    EXPECT_EQ(application.received.size(), c.down);
    EXPECT_TRUE(application.received == server.send);
    EXPECT_TRUE(application.ended);
    EXPECT_TRUE(server.ended);
    EXPECT_EQ(application.error, 0);
    EXPECT_EQ(server.error, 0);
  }
}

TEST_F(TcpRelayTest, ServerThatSpeaksFirstIsHeard) {
  for (bool linkAfterGreeting : {false, true}) {
    SCOPED_TRACE(linkAfterGreeting ? "greeting waits at link time" : "greeting after link");
    Peer application, server;
    server.send = {'2', '2', '0', ' ', 'h', 'i', '\r', '\n'};
    application.sendAfterBytes = server.send.size();  // says nothing before the greeting
    application.send = {'Q', 'U', 'I', 'T', '\r', '\n'};
    Run(&application, &server, linkAfterGreeting);
    EXPECT_TRUE(application.received == server.send);
    EXPECT_TRUE(server.received == application.send);
  }
}

TEST_F(TcpRelayTest, HalfClosedApplicationGetsTheWholeReply) {
  Peer application, server;
  application.send = RandomBytes(1000, 3);
  server.readFirst = true;  // answers only after the request's end
  server.send = RandomBytes(6 << 20, 4);
  Run(&application, &server);
  EXPECT_TRUE(server.ended);
  EXPECT_TRUE(server.received == application.send);
  EXPECT_TRUE(application.received == server.send);
  EXPECT_TRUE(application.ended);
}

TEST_F(TcpRelayTest, ResetsGoThroughBothWays) {
  struct Case {
    const char* what;
    bool serverResets;
  };
  for (const Case& c : std::vector<Case>{{"server resets", true}, {"application resets", false}}) {
    SCOPED_TRACE(c.what);
    Peer application, server;
    Peer& resetting = c.serverResets ? server : application;
    Peer& other = c.serverResets ? application : server;
    resetting.reset = true;
    resetting.sendAfterBytes = 3;  // once the flow carried bytes
    other.send = {'a', 'b', 'c'};  // then reads until the end or an error
    Run(&application, &server);
    EXPECT_EQ(other.error, ECONNRESET);
    EXPECT_FALSE(other.ended);
  }
}

TEST_F(TcpRelayTest, BytesArriveWholeThroughSocks) {
  brevanto_test::ScriptedSocksServer::Script script;
  script.credentials = std::make_pair(std::string("user"), std::string("pass:word"));
  script.echoStream = true;
  script.record = false;
  brevanto_test::ScriptedSocksServer socks(&thread_, AF_INET, script);
  brevanto::NetworkData adapter = proxyproto_test::Adapter("socks", "127.0.0.1", 8);
  adapter.description = "lo";
  adapter.proxyUrl = "socks5://" + socks.address().ToString();
  adapter.proxyCredentials = "user:pass:word";
  std::vector<std::string> gone;
  net::SetNetworkList(brevanto::NetworkDataList{adapter}, gone);

  Peer application;
  application.send = RandomBytes(4 << 20, 5);
  application.stopAfter = application.send.size();
  application.readSlowly = 4096;
  Run(&application, nullptr);
  EXPECT_EQ(application.error, 0);
  EXPECT_EQ(application.received.size(), application.send.size());
  EXPECT_TRUE(application.received == application.send);
}

}  // namespace
}  // namespace proxyproto
