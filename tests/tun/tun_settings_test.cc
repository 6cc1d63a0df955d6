#include <gtest/gtest.h>

#include "app/hostbridge/host_bridge.h"
#include "base/outside_addresses.h"
#include "foundation/tunnel_network_settings.h"
#include "rtc_base/thread.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tun/tun_manager.h"
#include "tun/tun_test_support.h"

namespace brevanto {
namespace {

// Records every set of settings handed to the platform.
class RecordingTunManager : public TunManager {
 public:
  std::vector<TunSettings> applied;

 protected:
  void ApplyPlatformSettings(const TunSettings& settings) override {
    applied.push_back(settings);
    TunManager::ApplyPlatformSettings(settings);
  }
};

class TunSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Instance(dir_.File("settings.txt"));
    proxyproto::net::SetRoutingMode(proxyproto::net::ROUTING_SINGLE);
  }
  void TearDown() override {
    proxyproto::ProxyController::SetInstanceForTesting(nullptr);
    proxyproto::net::SetRoutingMode(proxyproto::net::ROUTING_SINGLE);
    settings::Deinit();
  }
  void SetGroupMember(const Json::StaticString& group, const Json::StaticString& key, const Json::Value& value) {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[group][key] = value;
  }

  brevanto_test::TempDir dir_;
  rtc::AutoThread main_;
};

struct SettingsCase {
  const char* name;
  bool proxy;  // a controller exists
  proxyproto::ProxyMode mode;
  bool canV4, canV6;
  proxyproto::net::RoutingMode routing;
  std::string ipv4;
  std::string ipv6;  // as given to SetIPv6Address
  std::vector<std::string> systemDns;
  Json::Value dnsAddresses;
  TunSettings expected;  // enable, willReconnect and mtu are checked separately
};

TEST_F(TunSettingsTest, SettingsFollowFamiliesProxyRoutingAndDns) {
  const std::string stealth = TunManager::kStealthIPv6Address;
  Json::Value v4_and_v6(Json::arrayValue);
  v4_and_v6.append("2001:db8::53");
  v4_and_v6.append("192.0.2.53");
  const std::string excluded = TunManager::kDefaultExcludeRange;
  const std::vector<SettingsCase> cases = {
      {"IPv4 only: the gateway answers DNS", false, proxyproto::PROXY_OFF, false, false,
       proxyproto::net::ROUTING_SINGLE, "10.202.0.2", "", {}, Json::Value(),
       {true, true, "127.0.0.1", 1280, "10.202.0.2", "255.255.255.0", "", 0, excluded, "10.202.0.1"}},
      {"IPv6 carried, IPv4 DNS first", false, proxyproto::PROXY_OFF, false, false, proxyproto::net::ROUTING_SINGLE,
       "10.202.0.2", "fd00::2/64", {}, Json::Value(),
       {true, true, "127.0.0.1", 1280, "10.202.0.2", "255.255.255.0", "fd00::2", 64, excluded, "10.202.0.1"}},
      {"stealth IPv6 that the proxy carries", true, proxyproto::PROXY_SELECTED, false, true,
       proxyproto::net::ROUTING_SINGLE, "10.202.0.2", stealth + "/126", {}, Json::Value(),
       {true, true, "127.0.0.1", 1280, "10.202.0.2", "255.255.255.0", stealth, 126, excluded, "10.202.0.1"}},
      {"stealth IPv6 outside single routing", true, proxyproto::PROXY_SELECTED, false, true,
       proxyproto::net::ROUTING_FAILOVER, "10.202.0.2", stealth + "/126", {}, Json::Value(),
       {true, true, "127.0.0.1", 1280, "10.202.0.2", "255.255.255.0", "", 0, excluded, "10.202.0.1"}},
      {"full proxy: system servers, then the configured ones", true, proxyproto::PROXY_ALL, false, false,
       proxyproto::net::ROUTING_SINGLE, "10.202.0.2", "fd00::2/64", {"198.51.100.1", "198.51.100.2"}, v4_and_v6,
       {true, true, "127.0.0.1", 1280, "10.202.0.2", "255.255.255.0", "fd00::2", 64, excluded,
        "198.51.100.1 198.51.100.2 192.0.2.53 2001:db8::53"}},
      {"full proxy in failover: no system servers, no IPv6", true, proxyproto::PROXY_ALL, false, true,
       proxyproto::net::ROUTING_FAILOVER, "10.202.0.2", "fd00::2/64", {"198.51.100.1"}, Json::Value("192.0.2.53"),
       {true, true, "127.0.0.1", 1280, "10.202.0.2", "255.255.255.0", "", 0, excluded, "192.0.2.53"}},
      {"full proxy without configured servers: the public resolver", true, proxyproto::PROXY_ALL, false, false,
       proxyproto::net::ROUTING_FAILOVER, "10.202.0.2", "", {}, Json::Value(),
       {true, true, "127.0.0.1", 1280, "10.202.0.2", "255.255.255.0", "", 0, excluded, kFallbackDnsServerV4}},
      {"full proxy, no tunnel IPv4 and none to proxy", true, proxyproto::PROXY_ALL, false, false,
       proxyproto::net::ROUTING_FAILOVER, "", "", {}, Json::Value(),
       {true, true, "127.0.0.1", 1280, "", "", "", 0, excluded, ""}},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<brevanto_test::FakeProxy> proxy;
    if (c.proxy) {
      proxy = std::make_shared<brevanto_test::FakeProxy>();
      proxy->mode = c.mode;
      proxy->v4 = c.canV4;
      proxy->v6 = c.canV6;
    }
    proxyproto::ProxyController::SetInstanceForTesting(proxy);
    proxyproto::net::SetRoutingMode(c.routing);
    SetGroupMember(brevantosettings::PRIVACY_SETTINGS, brevantosettings::DNS_ADDRESSES, c.dnsAddresses);
    RecordingTunManager tun;
    tun.SetIPv4Address(c.ipv4, "10.202.0.1", c.ipv4.empty() ? "" : "255.255.255.0");
    if (!c.ipv6.empty()) tun.SetIPv6Address(c.ipv6);
    tun.SetSystemDnsServers(c.systemDns);
    tun.UpdateExcludeRanges();
    tun.UpdateTunSettings(true, true);
    ASSERT_EQ(tun.applied.size(), 1u);
    const TunSettings& got = tun.applied.back();
    EXPECT_EQ(got.ipv4, c.expected.ipv4);
    EXPECT_EQ(got.ipv4Mask, c.expected.ipv4Mask);
    EXPECT_EQ(got.ipv6, c.expected.ipv6);
    EXPECT_EQ(got.ipv6Length, c.expected.ipv6Length);
    EXPECT_EQ(got.dnsServers, c.expected.dnsServers);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(TunSettingsTest, CustomExcludeRangesFollowTheDefault) {
  Json::Value ranges(Json::arrayValue);
  ranges.append("192.0.2.0/24");
  ranges.append("2001:db8::/32");
  SetGroupMember(brevantosettings::CONNECTION_SETTINGS, brevantosettings::CUSTOM_EXCLUDE_IP_RANGES, ranges);
  RecordingTunManager tun;
  tun.UpdateExcludeRanges();
  tun.UpdateTunSettings(true, false);
  ASSERT_EQ(tun.applied.size(), 1u);
  EXPECT_EQ(tun.applied[0].excludeRanges, "239.255.255.250/32,192.0.2.0/24,2001:db8::/32");
}

TEST_F(TunSettingsTest, UnchangedSettingsAreSkippedAndCloseAlwaysApplies) {
  RecordingTunManager tun;
  tun.Initialize(&main_);
  tun.SetTunnelServerAddress("203.0.113.9");
  brevanto_test::LogCapture log;
  tun.AttachToTun();
  ASSERT_EQ(tun.applied.size(), 1u) << "the second update of the attach changes nothing";
  EXPECT_EQ(tun.applied[0].serverIP, "203.0.113.9");
  tun.ApplyDNSSettings();
  EXPECT_EQ(tun.applied.size(), 1u);
  EXPECT_TRUE(log.Contains("Tun settings have not changed, not applying settings"));

  tun.AdjustMtu(1280);
  EXPECT_EQ(tun.applied.size(), 1u);
  tun.AdjustMtu(1400);
  ASSERT_EQ(tun.applied.size(), 2u);
  EXPECT_EQ(tun.applied[1].mtu, 1400);

  tun.Close(true);
  ASSERT_EQ(tun.applied.size(), 3u);
  EXPECT_FALSE(tun.applied[2].enable);
  EXPECT_TRUE(tun.applied[2].willReconnect);
  tun.Close(true);
  EXPECT_EQ(tun.applied.size(), 3u);
  EXPECT_TRUE(log.Contains("Tun already closed"));

  // A new MTU while closed is only stored; the next attach uses it.
  tun.AdjustMtu(1300);
  EXPECT_EQ(tun.applied.size(), 3u);
  tun.AttachToTun();
  ASSERT_EQ(tun.applied.size(), 4u);
  EXPECT_EQ(tun.applied[3].mtu, 1300);
  tun.Close(false);
}

TEST_F(TunSettingsTest, BridgeSplitsTheTextsIntoPlatformSettings) {
  std::vector<std::optional<foundation::TunnelNetworkSettings>> seen;
  registerTunSettingsFunction([&](const foundation::TunnelNetworkSettings* settings) {
    seen.push_back(settings ? std::optional<foundation::TunnelNetworkSettings>(*settings) : std::nullopt);
  });
  objcSetTunSettings(true, true, "203.0.113.9", 1400, "10.202.0.2", "255.255.255.0", "fd00::2", 64,
                     "239.255.255.250/32,192.0.2.0/24,2001:db8::/32,bogus/8", "10.202.0.1 fd00::1 ");
  objcSetTunSettings(true, true, "203.0.113.9", 1400, "10.202.0.2", "", "", 0, "2001:db8::/32", "10.202.0.1");
  brevanto_test::LogCapture log;
  objcSetTunSettings(false, false, "", 0, "", "", "", 0, "", "");
  registerTunSettingsFunction(nullptr);
  ASSERT_EQ(seen.size(), 3u);

  const foundation::TunnelNetworkSettings& full = *seen[0];
  EXPECT_EQ(full.tunnelRemoteAddress, "203.0.113.9");
  EXPECT_EQ(full.mtu, 1400);
  ASSERT_TRUE(full.ipv4 && full.ipv6);
  EXPECT_EQ(full.ipv4->address, "10.202.0.2");
  ASSERT_EQ(full.ipv4->excludedRoutes.size(), 2u);
  EXPECT_EQ(full.ipv4->excludedRoutes[0].subnetMask, "255.255.255.255");
  EXPECT_EQ(full.ipv4->excludedRoutes[1].destination, "192.0.2.0");
  EXPECT_EQ(full.ipv4->excludedRoutes[1].subnetMask, "255.255.255.0");
  ASSERT_EQ(full.ipv6->excludedRoutes.size(), 1u);
  EXPECT_EQ(full.ipv6->excludedRoutes[0].prefixLength, 32);
  EXPECT_EQ(full.dnsServers, (std::vector<std::string>{"10.202.0.1", "fd00::1"}));

  EXPECT_FALSE(seen[1]->ipv4) << "IPv4 needs both address and mask";
  EXPECT_FALSE(seen[1]->ipv6);
  EXPECT_FALSE(seen[2]);
  EXPECT_TRUE(log.Contains("Calling setTunnelNetworkSettings(nil) to restore default routes"));
}

TEST_F(TunSettingsTest, DnsServerOfFamilyReadsStringOrArrayAndFallsBack) {
  TunManager tun;
  Json::Value both(Json::arrayValue);
  both.append("2001:db8::53");
  both.append("192.0.2.53");
  SetGroupMember(brevantosettings::PRIVACY_SETTINGS, brevantosettings::DNS_ADDRESSES, both);
  EXPECT_EQ(tun.GetFirstDnsServerOfFamily(AF_INET, false), "192.0.2.53");
  EXPECT_EQ(tun.GetFirstDnsServerOfFamily(AF_INET6, false), "2001:db8::53");
  SetGroupMember(brevantosettings::PRIVACY_SETTINGS, brevantosettings::DNS_ADDRESSES, Json::Value("2001:db8::53"));
  EXPECT_EQ(tun.GetFirstDnsServerOfFamily(AF_INET, true), "");
  EXPECT_EQ(tun.GetFirstDnsServerOfFamily(AF_INET, false), kFallbackDnsServerV4);

  tun.SetIPv6Address(std::string(TunManager::kStealthIPv6Address) + "/126");
  EXPECT_EQ(tun.GetDnsServerV6(), "");
  tun.SetIPv6Address("fd00::2");
  EXPECT_EQ(tun.GetDnsServerV6(), TunManager::kTunnelIPv6DnsServer);
}

}  // namespace
}  // namespace brevanto
