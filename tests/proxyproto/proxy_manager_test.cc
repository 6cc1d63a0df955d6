// The proxy manager without a proxy device (as without CAP_NET_ADMIN): what deliverPacket does
// with each kind of tunnel packet, the proxy that cannot start, the families the adapters can
// carry, and the controller around the manager.

#include "proxyproto/proxy_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/packet.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_addresses.h"
#include "proxyproto/proxy_device.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/thread.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"
#include "tests/proxyproto/network_selection_test_support.h"

namespace proxyproto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::LogCapture;

// A name the device cannot take, so that the proxy never starts, whatever the capabilities.
constexpr char kUnusableDevice[] = "nodevice0";

struct StateCounter : sigslot::has_slots<> {
  void OnState() { ++states; }
  int states = 0;
};

ProxyConfig SelectedConfig() {
  ProxyConfig config;
  config.enabled = true;
  config.ipv4 = "10.202.0.2";
  config.mtu = 1500;
  return config;
}

class ProxyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.SetDeviceName(kUnusableDevice);
    manager_.SignalStateChange.connect(&counter_, &StateCounter::OnState);
  }
  void TearDown() override { net::ResetForTesting(); }

  rtc::AutoThread thread_;
  ProxyManager manager_;
  StateCounter counter_;
};

TEST_F(ProxyManagerTest, ProxyThatCannotStartRefusesItsFlows) {
  LogCapture log(rtc::LS_INFO);
  manager_.setConfig(SelectedConfig());
  EXPECT_EQ(manager_.getMode(), PROXY_SELECTED);
  EXPECT_EQ(manager_.device(), nullptr);
  EXPECT_TRUE(log.Contains("Not able to add proxy device nodevice0"));
  EXPECT_FALSE(log.Contains("local proxy v4 started"));
  EXPECT_EQ(counter_.states, 0);
  EXPECT_TRUE(thread_.HasPending(&manager_, ProxyManager::MSG_IDLE_SWEEP));

  rtc::scoped_refptr<brevanto::Packet> syn =
      brevanto_test::PacketWith(brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(40000, 443, 1, 0, 0x02)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager_.deliverPacket(syn.get()), ProxyManager::DELIVER_REFUSED);
  EXPECT_EQ(log.Count("local proxy not started"), 1u);

  // Unusable tunnel addresses stop the start before the device.
  for (const auto& [v4, v6, line] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"10.202.0", "", "failed converting tunip4"}, {"10.202.0.2", "fd00::202::2", "failed converting tunip6"}}) {
    ProxyConfig config = SelectedConfig();
    config.ipv4 = v4;
    config.ipv6 = v6;
    manager_.setConfig(config);
    EXPECT_TRUE(log.Contains(line));
  }
  EXPECT_EQ(counter_.states, 0);
}

TEST_F(ProxyManagerTest, DeliveredPacketsByKind) {
  brevanto_test::IPv4Options to_broadcast, to_zero, to_multicast, fragment;
  to_broadcast.dst = "255.255.255.255";
  to_zero.dst = "0.0.0.0";
  to_multicast.dst = "224.0.0.251";
  fragment.flags_fragment = 0x2000;  // more fragments
  const Bytes udp = brevanto_test::Udp(5353, 5353, Bytes(12, 1));
  const Bytes tcp = brevanto_test::Tcp(40000, 443, 1, 0, 0x02);
  Bytes unknown_version = brevanto_test::IPv4(brevanto_test::kUdp, udp);
  unknown_version[0] = 0x55;
  const Bytes v6_fragment = brevanto_test::IPv6(44, brevanto_test::Extension(44, brevanto_test::kUdp), brevanto_test::kUdp,
                                                udp);
  Bytes v6_fragment_later = v6_fragment;
  v6_fragment_later[40 + 2] = 0x01;  // offset 32

  struct Case {
    const char* what;
    bool off;  // with the proxy off
    Bytes packet;
    int result;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"proxy off", true, brevanto_test::IPv4(brevanto_test::kTcp, tcp), 2, "netif input failed"},
      {"broadcast", false, brevanto_test::IPv4(brevanto_test::kUdp, udp, to_broadcast), 0,
       "broadcast or multicast destination"},
      {"0.0.0.0", false, brevanto_test::IPv4(brevanto_test::kUdp, udp, to_zero), 0, "broadcast or multicast destination"},
      {"multicast", false, brevanto_test::IPv4(brevanto_test::kUdp, udp, to_multicast), 0,
       "broadcast or multicast destination"},
      {"empty", false, Bytes{}, 0, "empty packet"},
      {"truncated IPv4", false, brevanto_test::Truncated(brevanto_test::IPv4(brevanto_test::kTcp, tcp), 12), 0,
       "truncated IPv4 header"},
      {"truncated TCP", false, brevanto_test::Truncated(brevanto_test::IPv4(brevanto_test::kTcp, tcp), 30), 0,
       "truncated TCP header"},
      {"truncated IPv6", false, brevanto_test::Truncated(brevanto_test::IPv6(brevanto_test::kUdp, udp), 30), 0,
       "truncated IPv6 header"},
      {"IPv6 extension header before TCP", false,
       brevanto_test::IPv6(0, brevanto_test::Extension(0, brevanto_test::kTcp), brevanto_test::kTcp, tcp), 0,
       "IPv6 extension headers before TCP"},
      {"unknown version", false, unknown_version, 0, "unknown IP version"},
      {"IPv4 fragment", false, brevanto_test::IPv4(brevanto_test::kUdp, udp, fragment), 0, "fragment"},
      {"IPv6 fragment", false, v6_fragment_later, 0, "fragment"},
      {"other protocol", false, brevanto_test::IPv4(47, udp), 0, "protocol without proxy"},
      {"TCP, not started", false, brevanto_test::IPv4(brevanto_test::kTcp, tcp), 2, "local proxy not started"},
      {"UDP, not started", false, brevanto_test::IPv6(brevanto_test::kUdp, udp), 2, "local proxy not started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    manager_.setConfig(c.off ? ProxyConfig() : SelectedConfig());
    rtc::scoped_refptr<brevanto::Packet> packet = brevanto_test::PacketWith(c.packet.empty() ? Bytes(1, 0x45) : c.packet);
    packet->SetPayloadLength(c.packet.size());
    EXPECT_EQ(manager_.deliverPacket(packet.get()), c.result);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    // Nothing keeps the packet.
    EXPECT_EQ(packet->CurrentRefs(), 1);
    manager_.setConfig(ProxyConfig());
  }
}

TEST_F(ProxyManagerTest, FamiliesFollowTheAdapters) {
  EXPECT_FALSE(manager_.canProxyV4());
  EXPECT_FALSE(manager_.canProxyV6());
  std::vector<std::string> gone;
  manager_.setNetworkList({proxyproto_test::Adapter("A", "10.1.0.5")}, gone);
  EXPECT_TRUE(manager_.canProxyV4());
  EXPECT_FALSE(manager_.canProxyV6());
  manager_.setNetworkList({proxyproto_test::Adapter("B", "2001:db8:1::5", 64)}, gone);
  EXPECT_FALSE(manager_.canProxyV4());
  EXPECT_TRUE(manager_.canProxyV6());
  EXPECT_EQ(gone, std::vector<std::string>{"A"});
}

TEST(ProxyDeviceNameTest, FollowsTheTunnelDevice) {
  struct Case {
    const char* tunnel;
    const char* proxy;
  };
  for (const Case& c : std::vector<Case>{{"brevanto0", "brevantopx0"},
                                         {"brevanto-h64", "brevantopx-h64"},
                                         {"brevanto12345", "brevantopx12345"},
                                         // Only the end of a long name fits the kernel's 15 characters.
                                         {"brevanto-test-9", "brevantopxest-9"},
                                         {"brevanto", "brevantopx"},
                                         {"tun7", "brevantopxtun7"}}) {
    EXPECT_EQ(ProxyDeviceNameFor(c.tunnel), c.proxy) << c.tunnel;
  }
  EXPECT_EQ(ProxyDeviceNameFor("brevanto0"), kProxyDeviceName);
}

// A manager made after the host named the device opens that one.
TEST(ProxyDeviceNameTest, ManagersTakeTheDefaultNameOfTheirTime) {
  rtc::AutoThread thread;
  LogCapture log(rtc::LS_INFO);
  EXPECT_EQ(DefaultProxyDeviceName(), kProxyDeviceName);
  SetDefaultProxyDeviceName(kUnusableDevice);
  {
    ProxyManager manager;
    manager.setConfig(SelectedConfig());
    EXPECT_EQ(manager.device(), nullptr);
  }
  SetDefaultProxyDeviceName(kProxyDeviceName);
  net::ResetForTesting();
  EXPECT_TRUE(log.Contains(std::string("Not able to add proxy device ") + kUnusableDevice)) << log.Text();
}

TEST(ProxyControllerTest, DestroyLeavesHeldControllersHarmless) {
  ProxyController::Destroy();
  EXPECT_EQ(ProxyController::GetInstance(false), nullptr);
  std::shared_ptr<ProxyController> held = ProxyController::GetInstance(true);
  EXPECT_EQ(ProxyController::GetInstance(true), held);
  ASSERT_NE(held->GetManager(), nullptr);
  ProxyController::Destroy();
  EXPECT_EQ(ProxyController::GetInstance(false), nullptr);
  EXPECT_EQ(held->GetManager(), nullptr);
  held->setConfig(SelectedConfig());
  held->setFullProxy(true);
  EXPECT_EQ(held->getMode(), PROXY_OFF);
  rtc::scoped_refptr<brevanto::Packet> packet = brevanto_test::PacketWith(Bytes(40, 0x45));
  EXPECT_EQ(held->deliverPacket(packet.get()), ProxyController::DELIVER_REFUSED);
  std::shared_ptr<ProxyController> fresh = ProxyController::GetInstance(true);
  EXPECT_NE(fresh, held);
  ProxyController::Destroy();
  net::ResetForTesting();
}

TEST(ProxyControllerTest, ConfigurationsEqualButForTheMtu) {
  ProxyConfig a = SelectedConfig();
  ProxyConfig b = a;
  b.mtu = 1280;
  EXPECT_TRUE(a == b);
  for (std::string ProxyConfig::*field : {&ProxyConfig::ipv4, &ProxyConfig::ipv4_gateway, &ProxyConfig::ipv4_dns,
                                          &ProxyConfig::ipv6, &ProxyConfig::ipv6_gateway, &ProxyConfig::ipv6_dns}) {
    ProxyConfig changed = a;
    changed.*field += "x";
    EXPECT_FALSE(a == changed);
  }
  b.enabled = false;
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace proxyproto
