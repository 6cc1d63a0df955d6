// The packet classifier on a real TUN device in a network namespace the test makes: the
// engine thread reads the device's packets as the packet handler does, and the classifier's
// verdicts end a firewalled TCP connect at once, decline a firewalled DNS name and clamp the
// MSS of a SYN that goes through the tunnel.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "base/packet.h"
#include "foundation/packet_tunnel_flow.h"
#include "foundation/tunnel_network_settings.h"
#include "net/base/packet_deque.h"
#include "net/socketutil.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/classifier_test_support.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/thread.h"
#include "settings/settings.h"
#include "support/netns_harness.h"
#include "support/scope_exit.h"
#include "support/temp_dir.h"
#include "support/tun_flow_processor.h"
#include "tun/tun_manager.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::NetnsHarness;
using brevanto_test::RunInNamespace;
using brevanto_test::ServiceLinks;

constexpr char kDevice[] = "brevanto0";
constexpr char kFirewalled[] = "10.232.0.1";  // the service: the firewall ends connections to it
constexpr char kAllowed[] = "10.232.0.5";     // through the tunnel
constexpr char kDnsServer[] = "10.202.0.1";   // the tunnel's gateway
constexpr uint16_t kPort = 9099;
constexpr uint16_t kMaxMtu = 1000;  // the clamp's limit is 960, below the device's own 1240

using brevanto_test::ScopeExit;

foundation::TunnelNetworkConfigurator::Options ConfiguratorOptions(const std::string& resolv_conf) {
  foundation::TunnelNetworkConfigurator::Options options;
  options.device = kDevice;
  options.mark = kEngineSocketMark;
  options.table = kTunnelRouteTable;
  options.rulePriority = kTunnelRulePriority;
  options.dns.mode = foundation::TunnelDns::Mode::kResolvConf;
  options.dns.resolvConfPath = resolv_conf;
  return options;
}

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, ip, &to.sin_addr);
  return to;
}

class ClassifierNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brevanto_test::HasNetAdmin()) GTEST_SKIP() << "needs CAP_NET_ADMIN for a TUN device in a namespace; skipped";
    ASSERT_TRUE(brevanto_test::BuildServiceLinks(harness_, {"eth1"}, &net_)) << harness_.error();
    ASSERT_TRUE(harness_.Ip(net_.client, "route add default via 10.232.1.1 dev eth1")) << harness_.error();
    std::ofstream(resolv_conf_) << "nameserver 192.0.2.1\n";
    settings::Instance(dir_.File("settings.txt"));
    settings_made_ = true;

    ASSERT_TRUE(RunInNamespace(net_.client, [&] {
      std::string error;
      flow_ = foundation::PacketTunnelFlow::OpenTunDevice(kDevice, &error);
      ASSERT_NE(flow_, nullptr) << error;
      configurator_ = foundation::TunnelNetworkConfigurator::Create(ConfiguratorOptions(resolv_conf_), &error);
      ASSERT_NE(configurator_, nullptr) << error;
    }));
    ASSERT_TRUE(flow_ && configurator_);
    registerTunSettingsFunction([this](const foundation::TunnelNetworkSettings* settings) {
      std::string error;
      EXPECT_TRUE(settings ? configurator_->Apply(*settings, &error) : configurator_->Clear(&error)) << error;
    });

    packetfiltering::AppBlocker& blocker = *classifier_.blocker;
    packetfiltering::AppBlocker::Instance = &blocker;
    blocker.setMainThread(&main_);
    blocker.SetMaxMTU(kMaxMtu);
    Json::Value rules = brevanto_test::IpRule(std::string(kFirewalled) + "/32", "firewall");
    rules.append(brevanto_test::DomainRule("blocked.example", "firewall")[0]);
    blocker.setFirewallLists(brevanto_test::J(R"({"mode":"denylist"})"), rules);
    blocker.Start(false, proxyproto::PROXY_OFF);

    processor_.emplace(flow_.get());
    // Everything the engine writes to the device is recorded on its way.
    registerTunWriteFunction([this](const uint8_t* data, size_t length) {
      {
        std::lock_guard<std::mutex> lock(written_mutex_);
        written_.emplace_back(data, data + length);
      }
      return flow_->WritePacket(data, length);
    });
    tun_ = std::make_shared<TunManager>();
    tun_->Initialize(&main_);
    setBridgeTunManager(tun_);
    ASSERT_EQ(tun_->AttachToTun(), 0);
    processor_->Start();
  }

  void TearDown() override {
    if (tun_) tun_->Close(false);
    setBridgeTunManager(nullptr);
    tun_.reset();
    processor_.reset();
    registerTunWriteFunction(nullptr);
    registerTunSettingsFunction(nullptr);
    packetfiltering::AppBlocker::Instance = nullptr;
    proxyproto::ProxyController::Destroy();
    if (settings_made_) settings::Deinit();
  }

  // Reads the device's packets on this thread, as the packet handler does, until `done`
  // holds or five seconds pass; `seen` gets every packet that goes on to the tunnel.
  bool Pump(const std::function<bool()>& done, const std::function<void(Packet&)>& seen = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      PacketDeque batch;
      bool more = false;
      if (tun_->ReadPackets(batch, more, 1 << 20, 64, false)) {
        for (size_t i = 0; i < batch.size(); ++i) {
          if (seen) seen(*batch[i]);
        }
      }
      main_.ProcessMessages(1);
      if (done()) return true;
    }
    return false;
  }

  std::vector<Bytes> Written() {
    std::lock_guard<std::mutex> lock(written_mutex_);
    return written_;
  }

  // A non-blocking TCP socket in the client namespace, connecting to `ip`.
  int ConnectFromClient(const char* ip) {
    int fd = -1;
    RunInNamespace(net_.client, [&] {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const sockaddr_in to = Address(ip, kPort);
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    });
    return fd;
  }

  NetnsHarness harness_;
  ServiceLinks net_;
  brevanto_test::TempDir dir_;
  const std::string resolv_conf_ = dir_.File("resolv.conf");
  rtc::AutoThread main_;
  brevanto_test::TestClassifier classifier_;
  std::unique_ptr<foundation::PacketTunnelFlow> flow_;
  std::unique_ptr<foundation::TunnelNetworkConfigurator> configurator_;
  std::optional<brevanto_test::TunFlowProcessor> processor_;
  std::shared_ptr<TunManager> tun_;
  std::mutex written_mutex_;
  std::vector<Bytes> written_;
  bool settings_made_ = false;
};

TEST_F(ClassifierNetnsTest, AFirewalledConnectFailsAtOnce) {
  const int fd = ConnectFromClient(kFirewalled);
  ASSERT_GE(fd, 0);
  ScopeExit closer{[fd] { close(fd); }};
  int error = 0;
  ASSERT_TRUE(Pump([&] {
    pollfd wait{fd, POLLOUT, 0};
    if (poll(&wait, 1, 0) != 1) return false;
    socklen_t length = sizeof(error);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return true;
  })) << "the connect did not end";
  EXPECT_TRUE(error == EHOSTUNREACH || error == ECONNREFUSED) << std::strerror(error);

  // The connect ends on the first of the two answers; the other follows.
  bool unreachable = false, reset = false;
  Pump([&] {
    for (const Bytes& packet : Written()) {
      if (packet.size() < 40 || (packet[0] >> 4) != 4) continue;
      const size_t header = (packet[0] & 0x0F) * 4;
      if (packet[9] == 1 && packet[header] == 3) unreachable = true;
      if (packet[9] == 6 && (packet[header + 13] & brevanto_test::kRst)) reset = true;
    }
    return unreachable && reset;
  });
  EXPECT_TRUE(unreachable) << "no ICMP unreachable written";
  EXPECT_TRUE(reset) << "no reset written";
}

TEST_F(ClassifierNetnsTest, AFirewalledNameGetsNxdomain) {
  int fd = -1;
  RunInNamespace(net_.client, [&] { fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
  ASSERT_GE(fd, 0);
  ScopeExit closer{[fd] { close(fd); }};
  const Bytes query = brevanto_test::DnsQueryFor("www.blocked.example", brevanto_test::kTypeA);
  const sockaddr_in to = Address(kDnsServer, 53);
  ASSERT_EQ(sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            ssize_t(query.size()));
  Bytes answer(512);
  ssize_t got = -1;
  ASSERT_TRUE(Pump([&] {
    got = recv(fd, answer.data(), answer.size(), 0);
    return got > 0;
  })) << "no answer within five seconds";
  ASSERT_GE(got, 12);
  EXPECT_EQ(brevanto_test::GetBE16(answer.data()), brevanto_test::GetBE16(query.data())) << "the query's id";
  EXPECT_TRUE(answer[2] & 0x80) << "a response";
  EXPECT_EQ(answer[3] & 0x0F, 3) << "NXDOMAIN";
}

TEST_F(ClassifierNetnsTest, ASynLeavesWithItsMssClamped) {
  const int fd = ConnectFromClient(kAllowed);
  ASSERT_GE(fd, 0);
  ScopeExit closer{[fd] { close(fd); }};
  std::optional<Bytes> syn;
  ASSERT_TRUE(Pump([&] { return syn.has_value(); },
                   [&](Packet& packet) {
                     const Bytes ip = brevanto_test::PayloadOf(packet);
                     if (ip.size() < 40 || (ip[0] >> 4) != 4 || ip[9] != 6) return;
                     const size_t header = (ip[0] & 0x0F) * 4;
                     if ((ip[header + 13] & brevanto_test::kSyn) && brevanto_test::GetBE16(ip.data() + header + 2) == kPort)
                       syn = ip;
                   }))
      << "no SYN within five seconds";
  const size_t header = ((*syn)[0] & 0x0F) * 4;
  // Linux puts the MSS option first.
  ASSERT_EQ((*syn)[header + 20], 2);
  EXPECT_EQ(brevanto_test::GetBE16(syn->data() + header + 22), kMaxMtu - 40);
  EXPECT_TRUE(brevanto_test::TransportChecksumValid(*syn, header, 6));
}

}  // namespace
}  // namespace brevanto
