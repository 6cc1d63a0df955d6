// The network model's vocabulary: type, priority and mode texts, the sort order, typing by
// interface name and the rules that keep networks out of use.

#include "app/usage/brevanto_db.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brevanto {
namespace {

rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress ip;
  EXPECT_TRUE(rtc::IPFromString(text, &ip)) << text;
  return ip;
}

BrevantoNetworkPtr Net(const std::string& name, const std::string& prefix, int length,
                       rtc::AdapterType type = rtc::ADAPTER_TYPE_UNKNOWN) {
  return std::make_shared<BrevantoNetwork>(name, name, Ip(prefix), length, type, nullptr);
}

TEST(NetworkTextsTest, AdapterTypesArePairedWithTheirExactTexts) {
  const std::vector<std::pair<std::string, rtc::AdapterType>> cases = {
      {"Unknown", rtc::ADAPTER_TYPE_UNKNOWN},
      {"Ethernet", rtc::ADAPTER_TYPE_ETHERNET},
      {"Wi-Fi", rtc::ADAPTER_TYPE_WIFI},
      {"Cellular", rtc::ADAPTER_TYPE_CELLULAR},
      {"VPN", rtc::ADAPTER_TYPE_VPN},
      {"Loopback", rtc::ADAPTER_TYPE_LOOPBACK},
      {"Bluetooth", rtc::ADAPTER_TYPE_BLUETOOTH},
      {"NetworkShare Client", rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT},
      {"NetworkShare Host", rtc::ADAPTER_TYPE_NETWORKSHARE_HOST},
      {"wi-fi", rtc::ADAPTER_TYPE_UNKNOWN},
      {"WiFi", rtc::ADAPTER_TYPE_UNKNOWN},
      {"Ethernet ", rtc::ADAPTER_TYPE_UNKNOWN},
      {"", rtc::ADAPTER_TYPE_UNKNOWN},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(AdapterStringToType(text), type) << text;
}

TEST(NetworkTextsTest, PrioritiesAndDirectionalModes) {
  const std::vector<std::pair<uint32_t, std::string>> priorities = {
      {0, "ALWAYS"}, {1, "SECONDARY"}, {2, "BACKUP"}, {3, "NEVER"}, {100, "NEVER"}, {200, "AUTOMATIC"}, {201, "NEVER"},
  };
  for (const auto& [priority, text] : priorities) EXPECT_EQ(NetworkPriorityToString(priority), text) << priority;

  const std::vector<std::pair<NetworkDirectionalMode, std::string>> modes = {
      {DIRECTIONAL_ON, "ON"},
      {DIRECTIONAL_BACKUP_OFF, "BACKUP_OFF"},
      {DIRECTIONAL_STRICT_OFF, "STRICT_OFF"},
      {static_cast<NetworkDirectionalMode>(3), "UNKNOWN"},
  };
  for (const auto& [mode, text] : modes) EXPECT_EQ(NetworkDirectionalModeToString(mode), text) << mode;

  const std::vector<std::pair<std::string, NetworkDirectionalMode>> parsed = {
      {"BACKUP_OFF", DIRECTIONAL_BACKUP_OFF},
      {"backup_off", DIRECTIONAL_BACKUP_OFF},
      {"Strict_Off", DIRECTIONAL_STRICT_OFF},
      {"ON", DIRECTIONAL_ON},
      {"OFF", DIRECTIONAL_ON},
      {"", DIRECTIONAL_ON},
      {"UNKNOWN", DIRECTIONAL_ON},
      {"backup off", DIRECTIONAL_ON},
  };
  for (const auto& [text, mode] : parsed) EXPECT_EQ(NetworkDirectionalModeFromString(text), mode) << text;

  EXPECT_TRUE(CanEnableNetworkDirection(DIRECTIONAL_ON));
  EXPECT_TRUE(CanEnableNetworkDirection(DIRECTIONAL_BACKUP_OFF));
  EXPECT_FALSE(CanEnableNetworkDirection(DIRECTIONAL_STRICT_OFF));
  EXPECT_FALSE(CanEnableNetworkDirection(static_cast<NetworkDirectionalMode>(7)));
}

TEST(NetworkOrderTest, SameNameAndLengthSortByAddressOtherwiseByName) {
  struct Case {
    BrevantoNetworkPtr a, b;
    bool a_first, b_first;
  };
  const std::vector<Case> cases = {
      {Net("eth0", "10.0.1.0", 24), Net("eth0", "10.0.2.0", 24), true, false},
      // An IPv4 and an IPv6 network of one interface are equivalent.
      {Net("eth0", "10.0.1.0", 24), Net("eth0", "2001:db8::", 64), false, false},
      {Net("eth0", "10.0.1.0", 24), Net("eth0", "10.0.0.0", 16), false, false},
      {Net("eth0", "10.9.0.0", 24), Net("eth1", "10.0.0.0", 24), true, false},
      {Net("wlan0", "10.0.0.0", 24), Net("eth1", "10.0.0.0", 24), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareNetworks(c.a, c.b), c.a_first) << c.a->ToString() << " < " << c.b->ToString();
    EXPECT_EQ(CompareNetworks(c.b, c.a), c.b_first) << c.b->ToString() << " < " << c.a->ToString();
  }
}

TEST(NetworkModelTest, IgnoredIPv6Addresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"fe80::1", true},      {"febf::1", true},
      {"fec0::1", false},     {"2001:db8::211:22ff:fe33:4455", true},  // EUI-64
      {"fd00::1", true},      {"fc12::1", true},
      {"2001:db8::1", false}, {"2001:db8::ff:fe00:0:1", false},
      {"10.0.0.1", false},    {"169.254.1.1", false},
  };
  for (const auto& [text, ignored] : cases) EXPECT_EQ(IsIgnoredIPv6(Ip(text)), ignored) << text;
}

TEST(NetworkModelTest, ANewNetworkStartsWithItsDefaults) {
  BrevantoDb::usageLimitData record;
  BrevantoNetwork network("eth0", "eth0", Ip("10.0.0.0"), 24, rtc::ADAPTER_TYPE_ETHERNET, &record);
  EXPECT_EQ(network.guid(), "eth0");
  EXPECT_EQ(network.key(), "eth0%10.0.0.0/24");
  EXPECT_EQ(network.mtu, 1500u);
  EXPECT_EQ(network.metered_priority, PRIORITY_AUTOMATIC);
  EXPECT_EQ(network.limit_data, &record);
  EXPECT_FALSE(network.dual_stack);
  EXPECT_FALSE(network.sleeping);
  EXPECT_EQ(network.GetPortCreateErrors(), 0);
  network.AddPortCreateError();
  network.AddPortCreateError();
  EXPECT_EQ(network.GetPortCreateErrors(), 2);
  network.ResetPortCreateErrors();
  EXPECT_EQ(network.GetPortCreateErrors(), 0);
}

TEST(NetworkModelTest, BindingNameIsThePeersNetworkOnlyForAShareClientThatHasOne) {
  struct Case {
    rtc::AdapterType type;
    std::string peer_network;
    std::string binding;
  };
  const std::vector<Case> cases = {
      {rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT, "en5", "en5"},
      {rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT, "", "peer-guid"},
      {rtc::ADAPTER_TYPE_NETWORKSHARE_HOST, "en5", "peer-guid"},
      {rtc::ADAPTER_TYPE_ETHERNET, "en5", "peer-guid"},
  };
  for (const Case& c : cases) {
    BrevantoNetwork network("peer-guid", "peer-guid", Ip("10.0.0.0"), 24, c.type, nullptr);
    network.set_peer_network_name(c.peer_network);
    EXPECT_EQ(network.binding_name(), c.binding) << c.type << " " << c.peer_network;
  }
}

TEST(NetworkManagerModelTest, InterfaceNamesGiveTypes) {
  const std::vector<std::pair<std::string, rtc::AdapterType>> cases = {
      {"en0", rtc::ADAPTER_TYPE_WIFI},       {"en01", rtc::ADAPTER_TYPE_WIFI},
      {"en10", rtc::ADAPTER_TYPE_ETHERNET},  {"en5", rtc::ADAPTER_TYPE_ETHERNET},
      {"en", rtc::ADAPTER_TYPE_UNKNOWN},     {"enx", rtc::ADAPTER_TYPE_UNKNOWN},
      {"enp3s0", rtc::ADAPTER_TYPE_UNKNOWN}, {"pdp_ip0", rtc::ADAPTER_TYPE_CELLULAR},
      {"utun3", rtc::ADAPTER_TYPE_VPN},      {"eth0", rtc::ADAPTER_TYPE_UNKNOWN},
      {"", rtc::ADAPTER_TYPE_UNKNOWN},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(BrevantoNetworkManager::GetAdapterTypeFromName(name), type) << name;
  }
}

TEST(NetworkManagerModelTest, IgnoreRules) {
  struct Case {
    std::string name;
    std::string prefix;
    rtc::AdapterType type;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"eth0", "10.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, false},
      {"eth0", "10.0.0.0", rtc::ADAPTER_TYPE_VPN, true},
      {"eth0", "10.0.0.0", rtc::ADAPTER_TYPE_LOOPBACK, true},
      {"wg0", "10.0.0.0", rtc::ADAPTER_TYPE_UNKNOWN, false},
      {"utun3", "10.0.0.0", rtc::ADAPTER_TYPE_UNKNOWN, true},
      {"vmnet8", "10.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"vnic0", "10.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"vboxnet1", "10.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"quindlevar0", "10.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"brevanto0", "10.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"ipsec0", "10.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"docker0", "172.17.0.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"docker_gwbridge", "172.18.0.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"bridge100", "10.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"virbr0", "192.168.122.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"br-lan", "10.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"br-0123abcd", "10.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"br-wan0", "10.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, false},
      {"br0", "10.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, false},
      {"eth0", "0.1.2.0", rtc::ADAPTER_TYPE_ETHERNET, true},
      {"eth0", "1.0.0.0", rtc::ADAPTER_TYPE_ETHERNET, false},
      {"eth0", "::", rtc::ADAPTER_TYPE_ETHERNET, false},
  };
  brevanto_test::ManagerSettings settings;
  BrevantoNetworkManager manager;
  for (const Case& c : cases) {
    EXPECT_EQ(manager.IsIgnoredNetwork(*Net(c.name, c.prefix, 24, c.type)), c.ignored)
        << c.name << " " << c.prefix << " type " << c.type;
  }
}

TEST(NetworkManagerModelTest, AdapterTypeOfAGuidFallsBackToTheName) {
  brevanto_test::ManagerSettings settings;
  BrevantoNetworkManager manager;
  EXPECT_EQ(manager.getAdapterType("pdp_ip1"), rtc::ADAPTER_TYPE_CELLULAR);
  EXPECT_TRUE(manager.IsCellular("pdp_ip1"));
  EXPECT_EQ(manager.getAdapterType("en3"), rtc::ADAPTER_TYPE_ETHERNET);
  EXPECT_EQ(manager.getAdapterType("eth0"), rtc::ADAPTER_TYPE_UNKNOWN);
  EXPECT_FALSE(manager.IsCellular("eth0"));
}

}  // namespace
}  // namespace brevanto
