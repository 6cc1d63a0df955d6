// The local-proxy set-up steps (the proxy's tunnel addresses, the networks it may use, the
// blocker's IPv6 flags) and block reports from the classifier's thread racing the engine's
// exit.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/connect/engine_steering_test_support.h"
#include "app/engine/recording_transport_channel.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "settings/brevantosettings.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tun/tun_manager.h"
#include "urlfetcher/nat64.h"
#include "webrtc/fake_interface_source.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::ParseJson;
using SteeringProxyTest = brevanto_test::SteeringEngineTest;

class IPv6Proxy : public proxyproto::ProxyController {
 public:
  explicit IPv6Proxy(bool v6) : v6_(v6) {}
  bool canProxyV6() const override { return v6_; }

 private:
  bool v6_;
};

TEST_F(SteeringProxyTest, ProxyTunnelConfigurationTakesTheTunnelsAddresses) {
  SteeringTestPeer::SetTunnelIPv4(*engine_, "10.202.3.4", "10.202.3.1");
  SteeringTestPeer::SetTunnelIPv6(*engine_, "2001:db8::4/80");
  Store(keys::PRIVACY_SETTINGS, R"({"dns_addresses":["2001:db8::53","9.9.9.9"]})");
  proxyproto::ProxyConfig config;
  config.enabled = true;
  SteeringTestPeer::ConfigureProxyTunConfig(*engine_, config, false);
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.ipv4, "10.202.3.4");
  EXPECT_EQ(config.ipv4_gateway, "10.202.3.1");
  EXPECT_EQ(config.ipv6, "2001:db8::4/80");
  EXPECT_EQ(config.ipv6_gateway, "fd0c:e2b6:032b:eda4:1234:abcd:6789:0001");
  EXPECT_EQ(config.mtu, engine_->GetTunManager()->GetCurrentMtu());
  EXPECT_TRUE(config.ipv4_dns.empty() && config.ipv6_dns.empty()) << "no DNS servers unless asked";

  SteeringTestPeer::ConfigureProxyTunConfig(*engine_, config, true);
  EXPECT_EQ(config.ipv4_dns, "9.9.9.9");
  EXPECT_EQ(config.ipv6_dns, "2001:db8::53");
}

TEST_F(SteeringProxyTest, BlockerLearnsWhetherIPv6GoesThroughTunnelAndProxy) {
  struct Case {
    const char* tunnel_address;
    bool proxy_v6;
    bool tunnel_expected;
  };
  packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance;
  ASSERT_NE(blocker, nullptr);
  for (const Case& c : std::vector<Case>{{"fd0c:e2b6:032b:eda4:1234:abcd:6789:0002", true, false},
                                         {"", false, false},
                                         {"2001:db8::4/80", false, true},
                                         {"2001:db8::4/80", true, true}}) {
    SteeringTestPeer::SetTunnelIPv6(*engine_, c.tunnel_address);
    IPv6Proxy proxy(c.proxy_v6);
    SteeringTestPeer::UpdateAppBlockerIPv6Status(*engine_, proxy);
    EXPECT_EQ(blocker->tunnelSupportsIPv6(), c.tunnel_expected) << c.tunnel_address;
    EXPECT_EQ(blocker->canProxyIPv6(), c.proxy_v6) << c.tunnel_address;
  }
}

// Block reports come from the classifier's thread while "main" may be running the exit,
// which deletes the API object the reports are sent through.
TEST_F(SteeringProxyTest, BlockReportsRacingTheExitAreHandledOnMainOrDropped) {
  // The classifier's call only hands the report to "main".
  std::thread([] {
    Json::Value details(Json::objectValue);
    details["name"] = "/usr/bin/p2p";
    Brevanto::pInstance_.load()->NotifyAppBlock(details, false, false);
  }).join();
  EXPECT_TRUE(Payloads("report_torrent_use").empty()) << "nothing sent from the classifier's thread";
  main_.ProcessMessages(0);
  EXPECT_EQ(Payloads("report_torrent_use").size(), 1u);

  // The classifier sends as many reports as the test has allowed so far: "main" drains what
  // was sent (ProcessMessages(0) runs until nothing is due), which an endless stream from a
  // faster classifier thread would never let it do on a loaded machine.
  std::atomic<int> posted{0};
  std::atomic<int> allowed{100};
  std::atomic<bool> stop{false};
  std::thread classifier([&] {
    Json::Value details(Json::objectValue);
    details["name"] = "/usr/bin/torrent";
    for (int i = 0; !stop.load(); ++i) {
      if (posted.load() >= allowed.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      if (Brevanto* engine = Brevanto::pInstance_.load()) engine->NotifyAppBlock(details, true, i % 2 == 0);
      posted.fetch_add(1);
    }
  });
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return posted.load() >= 100; }));
  main_.ProcessMessages(0);
  EXPECT_FALSE(Payloads("report_torrent_use").empty()) << "reports handled on main before the exit";

  // Reports go on arriving while the engine exits and after it is gone.
  allowed.store(2000);
  engine_->Exit();
  main_.ProcessMessages(0);  // reports queued during the exit find an exiting engine
  AppMonitor::pInstance_.store(nullptr);
  allowed.store(4000);
  engine_.reset();
  main_.ProcessMessages(0);  // and those queued after it no engine at all
  stop.store(true);
  classifier.join();
  main_.ProcessMessages(0);
  EXPECT_GT(posted.load(), 0);
}

// The networks the proxy may use, from an adapter manager that enumerates five fake
// interfaces and reports them with scripted priorities and types.
class ProxyNetworkFactory : public brevanto_test::QuietEngineFactory {
 public:
  std::shared_ptr<BrevantoTransportChannel> CreateTransportChannel() override {
    auto created = std::make_shared<brevanto_test::RecordingTransportChannel>();
    channel = created.get();
    return created;
  }
  brevanto_test::RecordingTransportChannel* channel = nullptr;
};

class SteeringProxyNetworksTest : public ::testing::Test {
 protected:
  SteeringProxyNetworksTest() {
    monitor_.SetAbortsEnabled(false);
    SetNat64Lookup([] { return std::vector<rtc::IPAddress>(); });
    source_.Set({{"eth0", "10.0.0.5", 24}, {"eth1", "10.1.0.5", 24}, {"eth2", "10.2.0.5", 24},
                 {"eth3", "10.3.0.5", 24}, {"eth4", "10.4.0.5", 24}});
    engine_ = std::make_unique<Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    engine_->remote_config()->SetEnabled(false);
    manager()->set_os_interface_source(&source_);
    manager()->set_hardware_port_root(ports_.path());
  }
  ~SteeringProxyNetworksTest() override {
    AppMonitor::pInstance_.store(nullptr);
    engine_.reset();
    SetNat64Lookup(nullptr);
  }

  BrevantoNetworkManager* manager() { return engine_->GetTransportChannel()->GetNetworkManager(); }

  // The reported networks by address once the fake interfaces have been enumerated. The
  // enumeration runs on the manager's own thread, so this polls, bounded.
  std::map<std::string, Json::Value> EnumeratedByAddress(const std::vector<std::string>& wanted) {
    std::map<std::string, Json::Value> by_ip;
    const auto all_there = [&] {
      for (const std::string& ip : wanted) {
        if (!by_ip.count(ip)) return false;
      }
      return true;
    };
    for (int i = 0; i < 400 && !all_there(); ++i) {
      manager()->CheckForNetworkChanges(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      clock_.AdvanceTimeMillis(100);
      main_.ProcessMessages(0);
      Json::Value entries(Json::arrayValue);
      manager()->GetNetworksJson(entries, false, false);
      by_ip.clear();
      for (const Json::Value& entry : entries) by_ip[entry["ip"].asString()] = entry;
    }
    return by_ip;
  }

  brevanto_test::EngineTestFolders folders_;
  ProxyNetworkFactory factory_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  AppMonitor monitor_;
  brevanto_test::TempDir ports_;
  brevanto_test::FakeInterfaceSource source_;
  std::unique_ptr<Brevanto> engine_;
};

TEST_F(SteeringProxyNetworksTest, ProxyGetsTheUsableNetworksOnly) {
  const std::vector<std::string> wanted = {"10.0.0.5", "10.1.0.5", "10.2.0.5", "10.3.0.5", "10.4.0.5"};
  std::map<std::string, Json::Value> by_ip = EnumeratedByAddress(wanted);
  for (const std::string& ip : wanted) ASSERT_EQ(by_ip.count(ip), 1u) << ip;

  // Usable: eth0 as it is, and a sharing client with a proxy. Kept out: a network set to never,
  // the sharing host's adapter and a sharing client without a proxy.
  Json::Value scripted(Json::arrayValue);
  scripted.append(by_ip["10.0.0.5"]);
  Json::Value never = by_ip["10.1.0.5"];
  never["workingPriority"] = PRIORITY_NEVER;
  scripted.append(never);
  Json::Value host = by_ip["10.2.0.5"];
  host["type"] = "NetworkShare Host";
  scripted.append(host);
  Json::Value client_with_proxy = by_ip["10.3.0.5"];
  client_with_proxy["type"] = "NetworkShare Client";
  client_with_proxy["proxy_url"] = "socks5://10.3.0.1:1080";
  scripted.append(client_with_proxy);
  Json::Value client_without_proxy = by_ip["10.4.0.5"];
  client_without_proxy["type"] = "NetworkShare Client";
  scripted.append(client_without_proxy);
  scripted.append(ParseJson(R"({"guid":"gone","ip":"10.9.9.9","type":"Ethernet"})"));
  scripted.append(ParseJson(R"({"guid":"no-address","ip":"","type":"Ethernet"})"));
  factory_.channel->network_manager()->ScriptNetworksJson(scripted);

  proxyproto::ProxyController proxy;
  SteeringTestPeer::SetLocalProxyInterfaceList(*engine_, proxy);
  std::vector<std::string> addresses;
  for (const NetworkData& data : proxy.getNetworkList()) addresses.push_back(data.ip.ToString());
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.5", "10.3.0.5"}));
}

}  // namespace
}  // namespace brevanto
