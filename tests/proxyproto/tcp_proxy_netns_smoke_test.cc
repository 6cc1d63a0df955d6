// The TCP flow proxy end to end, in network namespaces the test makes: applications in the
// client namespace connect through the real tunnel-device path (a TUN device read by the tunnel
// manager, every flow sent to the proxy), the proxy device's stack accepts them and the proxy
// carries them over one of two veth adapters to servers in the service namespace.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "foundation/packet_tunnel_flow.h"
#include "foundation/tunnel_network_settings.h"
#include "net/base/packet_deque.h"
#include "net/socketutil.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/classifier_test_support.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_controller.h"
#include "proxyproto/tcp_proxy.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/netns_harness.h"
#include "support/temp_dir.h"
#include "support/tun_flow_processor.h"
#include "tests/proxyproto/tcp_conversation.h"
#include "tun/tun_manager.h"

namespace proxyproto {
namespace {

using brevanto_test::Converse;
using brevanto_test::LogCapture;
using brevanto_test::Peer;
using brevanto_test::RandomBytes;
using brevanto_test::ServiceLinks;

constexpr char kTunDevice[] = "brevanto0";
constexpr char kServer[] = "10.232.0.1";       // the service namespace's address, over either adapter
constexpr char kBlackhole[] = "10.232.9.9";    // routed to the service namespace, which drops it
constexpr char kUnroutable[] = "203.0.113.9";  // no adapter has a route to it
constexpr int kEngineTable = 100;

sockaddr_in AddressOf(const char* ip, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, ip, &to.sin_addr);
  return to;
}

brevanto::NetworkData AdapterOn(const ServiceLinks::Link& link) {
  brevanto::NetworkData adapter;
  adapter.guid = link.name;
  adapter.description = link.name;
  rtc::IPFromString(link.client_ip, &adapter.ip);
  adapter.prefixLength = 24;
  adapter.isp = "isp-" + link.name;
  return adapter;
}

class TcpProxyNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brevanto_test::HasNetAdmin()) GTEST_SKIP() << "needs CAP_NET_ADMIN for TUN devices in a namespace; skipped";
    ASSERT_TRUE(brevanto_test::BuildServiceLinks(harness_, {"eth1", "eth2"}, &net_)) << harness_.error();
    // The engine's sockets have routes of their own: through either adapter, eth1 preferred,
    // and none to kUnroutable. Everything else goes into the tunnel device.
    const std::string table = " table " + std::to_string(kEngineTable);
    for (const std::string& args :
         {"rule add fwmark " + std::to_string(brevanto::kEngineSocketMark) + " lookup " + std::to_string(kEngineTable) +
              " priority 5",
          "route add default via 10.232.1.1 dev eth1 metric 100" + table,
          "route add default via 10.232.2.1 dev eth2 metric 200" + table,
          std::string("route add unreachable ") + kUnroutable + table})
      ASSERT_TRUE(harness_.Ip(net_.client, args)) << harness_.error();
    std::ofstream(resolv_conf_) << "nameserver 192.0.2.1\n";
    brevanto::settings::Instance(dir_.File("settings.txt"));
    settings_made_ = true;

    // This thread is the engine's "main" and makes every engine socket in the client namespace.
    netns_.emplace(net_.client);
    ASSERT_TRUE(netns_->entered());
    brevanto::StartMarkingEngineSockets();
    std::string error;
    flow_ = foundation::PacketTunnelFlow::OpenTunDevice(kTunDevice, &error);
    ASSERT_NE(flow_, nullptr) << error;
    foundation::TunnelNetworkConfigurator::Options options;
    options.device = kTunDevice;
    options.mark = brevanto::kEngineSocketMark;
    options.table = brevanto::kTunnelRouteTable;
    options.rulePriority = brevanto::kTunnelRulePriority;
    options.dns.mode = foundation::TunnelDns::Mode::kResolvConf;
    options.dns.resolvConfPath = resolv_conf_;
    configurator_ = foundation::TunnelNetworkConfigurator::Create(options, &error);
    ASSERT_NE(configurator_, nullptr) << error;
    brevanto::registerTunSettingsFunction([this](const foundation::TunnelNetworkSettings* settings) {
      std::string failure;
      EXPECT_TRUE(settings ? configurator_->Apply(*settings, &failure) : configurator_->Clear(&failure)) << failure;
    });

    brevanto::packetfiltering::AppBlocker& blocker = *classifier_.blocker;
    brevanto::packetfiltering::AppBlocker::Instance = &blocker;
    blocker.setMainThread(&main_);
    blocker.Start(false, PROXY_ALL);

    processor_.emplace(flow_.get());
    tun_ = std::make_shared<brevanto::TunManager>();
    tun_->Initialize(&main_);
    brevanto::setBridgeTunManager(tun_);
    ASSERT_EQ(tun_->AttachToTun(), 0);
    processor_->Start();

    proxy_ = ProxyController::GetInstance(true);
    proxy_->setNetworkList(brevanto::NetworkDataList{AdapterOn(net_.links[0]), AdapterOn(net_.links[1])});
    ProxyConfig config;
    config.enabled = true;
    config.ipv4 = "10.202.0.2";
    config.mtu = 1500;
    proxy_->setFullProxy(true);
    proxy_->setConfig(config);
    ASSERT_EQ(proxy_->getMode(), PROXY_ALL);
    ASSERT_NE(proxy_->GetManager()->device(), nullptr) << "the proxy device did not come up";
  }

  void TearDown() override {
    proxy_.reset();
    ProxyController::Destroy();
    if (tun_) tun_->Close(false);
    brevanto::setBridgeTunManager(nullptr);
    tun_.reset();
    processor_.reset();
    brevanto::registerTunSettingsFunction(nullptr);
    brevanto::packetfiltering::AppBlocker::Instance = nullptr;
    configurator_.reset();
    flow_.reset();
    netns_.reset();
    for (int fd : listeners_) close(fd);
    net::ResetForTesting();
    if (settings_made_) brevanto::settings::Deinit();
  }

  // Runs the engine thread as the packet handler does until `done` holds; false after 60 s.
  bool Pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      brevanto::PacketDeque batch;
      bool more = false;
      tun_->ReadPackets(batch, more, 1 << 20, 64, false);
      main_.ProcessMessages(more ? 0 : 1);
    }
    return true;
  }

  // A listening socket in the service namespace on `ip`; its port in *port.
  int ServerListener(const char* ip, uint16_t* port) {
    int fd = -1;
    brevanto_test::RunInNamespace(net_.service, [&] { fd = brevanto_test::Listener(port, ip); });
    if (fd >= 0) listeners_.push_back(fd);
    return fd;
  }

  // A blocking TCP socket of an application in the client namespace (this thread's).
  static int ApplicationSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

  struct Conversation {
    Peer application;
    Peer server;
    std::string serverSawClient;  // the address the server's connection came from
  };

  // Runs the conversations, each an application connecting to the server and a server
  // accepting one connection on `listener`, all at once; true when every one finished.
  bool Run(std::vector<Conversation>& conversations, int listener, uint16_t port) {
    std::atomic<size_t> finished{0};
    std::vector<std::thread> threads;
    std::vector<int> serverFds(conversations.size(), -1);
    std::mutex mutex;
    size_t next = 0;
    for (size_t i = 0; i < conversations.size(); ++i) {
      threads.emplace_back([&, i] {
        const int fd = ApplicationSocket();
        const sockaddr_in to = AddressOf(kServer, port);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
          conversations[i].application.error = errno;
          close(fd);
        } else {
          Converse(fd, &conversations[i].application);
        }
        ++finished;
      });
      threads.emplace_back([&] {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        size_t mine;
        {
          std::lock_guard<std::mutex> lock(mutex);
          mine = next++;
          serverFds[mine] = fd;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        conversations[mine].serverSawClient = text;
        if (fd >= 0) Converse(fd, &conversations[mine].server);
        ++finished;
      });
    }
    const bool done = Pump([&] { return finished == threads.size(); });
    if (!done) {
      shutdown(listener, SHUT_RDWR);
      std::lock_guard<std::mutex> lock(mutex);
      for (int fd : serverFds) {
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
      }
    }
    for (std::thread& thread : threads) thread.join();
    return done;
  }

  // Connects an application to `ip`:`port` and returns the connect's result (0 or the error)
  // once known; -1 when it did not end within `ms` of pumping.
  int ConnectResult(const char* ip, uint16_t port, int* fd_out = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in to = AddressOf(ip, port);
    connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    int result = -1;
    Pump([&] {
      pollfd wait{fd, POLLOUT, 0};
      if (poll(&wait, 1, 0) != 1) return false;
      socklen_t length = sizeof(result);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length);
      return true;
    });
    if (fd_out) {
      *fd_out = fd;
    } else {
      close(fd);
    }
    return result;
  }

  brevanto_test::NetnsHarness harness_;
  ServiceLinks net_;
  brevanto_test::TempDir dir_;
  const std::string resolv_conf_ = dir_.File("resolv.conf");
  std::optional<brevanto_test::ScopedNetns> netns_;
  rtc::AutoThread main_;
  brevanto_test::TestClassifier classifier_;
  std::unique_ptr<foundation::PacketTunnelFlow> flow_;
  std::unique_ptr<foundation::TunnelNetworkConfigurator> configurator_;
  std::optional<brevanto_test::TunFlowProcessor> processor_;
  std::shared_ptr<brevanto::TunManager> tun_;
  std::shared_ptr<ProxyController> proxy_;
  std::vector<int> listeners_;
  bool settings_made_ = false;
};

TEST_F(TcpProxyNetnsTest, ConversationsArriveWhole) {
  uint16_t port = 0;
  const int listener = ServerListener(kServer, &port);
  ASSERT_GE(listener, 0);
  struct Case {
    const char* what;
    size_t flows, up, down;
    bool serverGreets, serverAnswersAtEnd;
  };
  for (const Case& c : std::vector<Case>{{"one large flow both ways", 1, 8 << 20, 8 << 20, false, false},
                                         {"many flows in parallel", 8, 1 << 20, 2 << 20, false, false},
                                         {"a server that greets first", 1, 64, 16, true, false},
                                         {"a client that shuts down its sending first", 1, 1000, 4 << 20, false,
                                          true}}) {
    SCOPED_TRACE(c.what);
    std::vector<Conversation> conversations(c.flows);
    for (size_t i = 0; i < c.flows; ++i) {
      // Every flow carries the same bytes: the servers take the connections in any order.
      conversations[i].application.send = RandomBytes(c.up, 1);
      conversations[i].server.send = RandomBytes(c.down, 2);
      if (c.serverGreets) conversations[i].application.sendAfterBytes = c.down;
      conversations[i].server.readFirst = c.serverAnswersAtEnd;
    }
    ASSERT_TRUE(Run(conversations, listener, port));
    for (const Conversation& conversation : conversations) {
      EXPECT_EQ(conversation.application.error, 0);
      EXPECT_EQ(conversation.server.error, 0);
      EXPECT_TRUE(conversation.server.received == conversation.application.send);
      EXPECT_TRUE(conversation.application.received == conversation.server.send);
      EXPECT_TRUE(conversation.application.ended && conversation.server.ended);
      EXPECT_EQ(conversation.serverSawClient, net_.links[0].client_ip);  // the preferred adapter
    }
    EXPECT_TRUE(Pump([] { return TcpProxy::socketCount() == 0; }));
  }
}

TEST_F(TcpProxyNetnsTest, SynAckComesAfterTheUpstreamHandshake) {
  uint16_t port = 0;
  const int listener = ServerListener(kServer, &port);
  ASSERT_GE(listener, 0);
  // At the application's SYN-ACK, the server must already hold the upstream connection.
  std::atomic<int> synAcks{0}, early{0};
  brevanto::registerTunWriteFunction([&](const uint8_t* data, size_t length) {
    if (length >= 40 && (data[0] >> 4) == 4 && data[9] == 6) {
      const size_t header = (data[0] & 0x0F) * 4;
      if ((data[header + 13] & 0x12) == 0x12) {
        ++synAcks;
        pollfd pending{listener, POLLIN, 0};
        if (poll(&pending, 1, 0) != 1) ++early;
      }
    }
    return flow_->WritePacket(data, length);
  });
  EXPECT_EQ(ConnectResult(kServer, port), 0);
  EXPECT_GE(synAcks.load(), 1);
  EXPECT_EQ(early.load(), 0);
  brevanto::registerTunWriteFunction([this](const uint8_t* data, size_t length) { return flow_->WritePacket(data, length); });
}

TEST_F(TcpProxyNetnsTest, FlowsThatCannotStartFailAtOnce) {
  uint16_t closedPort = 0;
  const int unused = ServerListener(kServer, &closedPort);
  ASSERT_GE(unused, 0);
  close(unused);
  listeners_.pop_back();
  EXPECT_EQ(ConnectResult(kServer, closedPort), ECONNREFUSED) << "a server that refuses";
  EXPECT_EQ(ConnectResult(kUnroutable, 443), ECONNREFUSED) << "an upstream connect that cannot reach the server";
  // The failed flows' sockets go once the proxy's thread has handled the failures.
  EXPECT_TRUE(Pump([] { return TcpProxy::socketCount() == 0; }));
}

TEST_F(TcpProxyNetnsTest, BlackholedServerGetsNoSynAckUntilTheTimeOut) {
  rtc::ScopedFakeClock clock;
  LogCapture log;
  int fd = -1;
  // The application's connect stays open: the SYN waits for an upstream connect that never ends.
  const sockaddr_in to = AddressOf(kBlackhole, 443);
  fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  ASSERT_TRUE(Pump([] { return TcpProxy::socketCount() == 1; }));
  for (int i = 0; i < 50; ++i) Pump([] { return true; });
  pollfd wait{fd, POLLOUT, 0};
  EXPECT_EQ(poll(&wait, 1, 0), 0) << "the application was answered";
  clock.AdvanceTimeMillis(30000);
  EXPECT_TRUE(Pump([&] { return log.Contains("TCP proxy connect did not complete within 30000 ms, resetting"); }));
  EXPECT_TRUE(Pump([] { return TcpProxy::socketCount() == 0; }));
  close(fd);
}

TEST_F(TcpProxyNetnsTest, ResetsGoThroughBothWays) {
  uint16_t port = 0;
  const int listener = ServerListener(kServer, &port);
  ASSERT_GE(listener, 0);
  for (bool serverResets : {true, false}) {
    SCOPED_TRACE(serverResets ? "server resets" : "application resets");
    std::vector<Conversation> conversations(1);
    Peer& resetting = serverResets ? conversations[0].server : conversations[0].application;
    Peer& other = serverResets ? conversations[0].application : conversations[0].server;
    resetting.reset = true;
    resetting.sendAfterBytes = 3;
    other.send = {'a', 'b', 'c'};
    ASSERT_TRUE(Run(conversations, listener, port));
    EXPECT_EQ(other.error, ECONNRESET);
    EXPECT_TRUE(Pump([] { return TcpProxy::socketCount() == 0; }));
  }
}

TEST_F(TcpProxyNetnsTest, ClosingAnAdaptersConnectionsMovesNewFlows) {
  uint16_t port = 0;
  const int listener = ServerListener(kServer, &port);
  ASSERT_GE(listener, 0);
  // Two idle flows on the preferred adapter.
  std::vector<int> applications;
  for (int i = 0; i < 2; ++i) {
    int fd = -1;
    ASSERT_EQ(ConnectResult(kServer, port, &fd), 0);
    applications.push_back(fd);
  }
  ASSERT_TRUE(Pump([] { return TcpProxy::socketCount() == 2; }));
  EXPECT_TRUE(TcpProxy::haveConnectionsForInterface("eth1"));
  for (int i = 0; i < 2; ++i) {
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    listeners_.push_back(accepted);
  }
  // The preferred adapter goes: its flows end, a new one takes the other adapter.
  proxy_->setNetworkList(brevanto::NetworkDataList{AdapterOn(net_.links[1])});
  net::CloseSocketsFor("eth1");
  for (int fd : applications) {
    char byte;
    EXPECT_TRUE(Pump([&] {
      const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN);
    })) << "a flow of the closed adapter stayed open";
    close(fd);
  }
  std::vector<Conversation> conversations(1);
  conversations[0].application.send = RandomBytes(100000, 9);
  conversations[0].server.send = RandomBytes(100000, 10);
  ASSERT_TRUE(Run(conversations, listener, port));
  EXPECT_EQ(conversations[0].serverSawClient, net_.links[1].client_ip);
  EXPECT_TRUE(conversations[0].server.received == conversations[0].application.send);
}

}  // namespace
}  // namespace proxyproto
