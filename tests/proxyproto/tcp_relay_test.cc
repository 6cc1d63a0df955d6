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

namespace proxyproto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

int Listener(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A connected loopback TCP pair: the application's end and the end the proxy takes.
bool ConnectedPair(int* application, int* proxySide) {
  uint16_t port = 0;
  const int listener = Listener(&port);
  if (listener < 0) return false;
  *application = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = connect(*application, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  (*proxySide = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
  ::close(listener);
  return ok;
}

void ResetOnClose(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

// One end of a conversation, on its own thread with a non-blocking socket.
struct Peer {
  Bytes send;                 // sent, then the sending side is shut down
  bool readFirst = false;     // reads up to the end before sending
  size_t sendAfterBytes = 0;  // waits for this many bytes before sending
  bool reset = false;         // resets instead of sending
  size_t readSlowly = 0;      // reads at most this many bytes per turn (0: any)
  size_t stopAfter = 0;       // done once this many bytes came, without waiting for the end (0: off)

  Bytes received;
  bool ended = false;  // read the orderly end
  int error = 0;       // a read or write failed
};

// Runs `peer` on `fd` until it read the end (or failed) and sent everything; bounded in time.
void Converse(int fd, Peer* peer) {
  const int flags = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof(flags));
  size_t sent = 0;
  bool shut = false;
  std::vector<uint8_t> buffer(64 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && peer->error == 0) {
    const bool mayWrite = !(peer->readFirst && !peer->ended) && peer->received.size() >= peer->sendAfterBytes;
    if (peer->reset && mayWrite) {
      ResetOnClose(fd);
      ::close(fd);
      return;
    }
    const bool writing = mayWrite && !shut;
    if ((peer->ended || (peer->stopAfter && peer->received.size() >= peer->stopAfter)) && !writing) break;
    pollfd p{fd, static_cast<short>((peer->ended ? 0 : POLLIN) | (writing ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) < 0) break;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      const size_t want = peer->readSlowly ? peer->readSlowly : buffer.size();
      const ssize_t n = recv(fd, buffer.data(), want, MSG_DONTWAIT);
      if (n > 0) peer->received.insert(peer->received.end(), buffer.begin(), buffer.begin() + n);
      if (n == 0) peer->ended = true;
      if (n < 0 && errno != EAGAIN) peer->error = errno;
      if (peer->readSlowly) std::this_thread::yield();
    }
    if (writing && (p.revents & POLLOUT)) {
      if (sent < peer->send.size()) {
        const ssize_t n = ::send(fd, peer->send.data() + sent, peer->send.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) peer->error = errno;
      }
      if (sent == peer->send.size()) {
        shutdown(fd, SHUT_WR);
        shut = true;
      }
    }
  }
  ::close(fd);
}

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
