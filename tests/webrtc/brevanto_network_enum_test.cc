// Turning interface lists into networks: which addresses become networks, with what type and
// facts, and the dual-stack post-processing.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "webrtc/brevanto_network.h"
#include "webrtc/fake_interface_source.h"
#include "webrtc/network_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeInterface;
using brevanto_test::IfAddrsList;

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// "name key best-address type[ ignored][ ssid=...][ cell=...]" per network.
std::vector<std::string> Describe(const BrevantoNetworkList& networks) {
  std::vector<std::string> lines;
  for (const BrevantoNetworkPtr& network : networks) {
    std::ostringstream line;
    line << network->key() << " " << network->GetBestIP().ToString() << " " << network->type();
    if (network->ignored()) line << " ignored";
    if (!network->ssid.empty()) line << " ssid=" << network->ssid << "/" << network->bssid;
    if (!network->cell_network_name.empty()) line << " cell=" << network->cell_network_name;
    if (network->scope_id() != 0) line << " scope=" << network->scope_id();
    lines.push_back(line.str());
  }
  return lines;
}

TEST(ConvertIfAddrsTest, UsableAddressesBecomeNetworks) {
  struct Case {
    const char* what;
    std::vector<FakeInterface> interfaces;
    std::vector<std::string> networks;
  };
  const std::vector<Case> cases = {
      {"an IPv4 address", {{"eth0", "10.0.0.5", 24}}, {"eth0%10.0.0.0/24 10.0.0.5 0"}},
      {"a global IPv6 address keeps its scope id",
       {{"eth0", "2001:db8:1::5", 64, kUp, 3}},
       {"eth0%2001:db8:1::/64 2001:db8:1::5 0 scope=3"}},
      {"an interface that is down", {{"eth0", "10.0.0.5", 24, 0}}, {}},
      {"a loopback interface", {{"lo", "127.0.0.1", 8, kUp | IFF_LOOPBACK}}, {}},
      {"an entry without a netmask", {{"eth0", "10.0.0.5", -1}}, {}},
      {"an entry without an address", {{"eth0", "", 24}}, {}},
      {"a link-local IPv4 address", {{"eth0", "169.254.7.8", 16}}, {}},
      {"link-local, unique-local and MAC-based IPv6",
       {{"eth0", "fe80::1", 64}, {"eth0", "fd00::1", 64}, {"eth0", "2001:db8::211:22ff:fe33:4455", 64}},
       {}},
      {"IPv4 and two global IPv6 addresses give three networks of one guid",
       {{"eth0", "10.0.0.5", 24}, {"eth0", "2001:db8:1::5", 64}, {"eth0", "2001:db8:2::5", 64}},
       {"eth0%10.0.0.0/24 10.0.0.5 0", "eth0%2001:db8:1::/64 2001:db8:1::5 0", "eth0%2001:db8:2::/64 2001:db8:2::5 0"}},
      {"names type the networks and ignored ones are kept, marked",
       {{"en4", "192.168.1.20", 24}, {"utun2", "10.8.0.2", 24}, {"docker0", "172.17.0.1", 16}},
       {"en4%192.168.1.0/24 192.168.1.20 1", "utun2%10.8.0.0/24 10.8.0.2 8 ignored",
        "docker0%172.17.0.0/16 172.17.0.1 0 ignored"}},
      {"the system's order is kept",
       {{"wlan0", "192.168.1.20", 24}, {"eth0", "10.0.0.5", 24}},
       {"wlan0%192.168.1.0/24 192.168.1.20 0", "eth0%10.0.0.0/24 10.0.0.5 0"}},
  };
  brevanto_test::ManagerSettings settings;
  BrevantoNetworkManager manager;
  for (const Case& c : cases) {
    IfAddrsList list(c.interfaces);
    BrevantoNetworkList networks;
    manager.ConvertIfAddrs(list.head(), true, &networks, NetEnumInputs());
    EXPECT_EQ(Describe(networks), c.networks) << c.what;
  }
}

TEST(ConvertIfAddrsTest, InputsDecideFamiliesTypesAndFacts) {
  const std::vector<FakeInterface> interfaces = {
      {"en0", "192.168.1.20", 24}, {"en0", "2001:db8:1::20", 64}, {"en7", "10.1.0.2", 24},
      {"wlan1", "10.2.0.2", 24},   {"docker0", "172.17.0.1", 16},
  };
  NetEnumInputs learned;
  learned.adapter_types = {{"en7", rtc::ADAPTER_TYPE_CELLULAR}, {"wlan1", rtc::ADAPTER_TYPE_WIFI}};
  learned.cell_network_name = "Carrier";
  learned.wifi_ssids = {{"en0", "Home"}, {"*", "Any"}};
  learned.wifi_bssids = {{"wlan1", "aa:bb"}};
  NetEnumInputs no_ipv6 = learned;
  no_ipv6.ipv6_allowed = false;
  NetEnumInputs no_ipv4 = learned;
  no_ipv4.ipv4_allowed = false;

  struct Case {
    const char* what;
    const NetEnumInputs& inputs;
    bool include_ignored;
    std::vector<std::string> networks;
  };
  const std::vector<Case> cases = {
      {"learned types win and carry the Wi-Fi and cellular facts",
       learned,
       true,
       {"en0%192.168.1.0/24 192.168.1.20 2 ssid=Home/", "en0%2001:db8:1::/64 2001:db8:1::20 2 ssid=Home/",
        "en7%10.1.0.0/24 10.1.0.2 4 cell=Carrier", "wlan1%10.2.0.0/24 10.2.0.2 2 ssid=Any/aa:bb",
        "docker0%172.17.0.0/16 172.17.0.1 0 ignored"}},
      {"ignored networks left out",
       learned,
       false,
       {"en0%192.168.1.0/24 192.168.1.20 2 ssid=Home/", "en0%2001:db8:1::/64 2001:db8:1::20 2 ssid=Home/",
        "en7%10.1.0.0/24 10.1.0.2 4 cell=Carrier", "wlan1%10.2.0.0/24 10.2.0.2 2 ssid=Any/aa:bb"}},
      {"IPv6 not allowed",
       no_ipv6,
       false,
       {"en0%192.168.1.0/24 192.168.1.20 2 ssid=Home/", "en7%10.1.0.0/24 10.1.0.2 4 cell=Carrier",
        "wlan1%10.2.0.0/24 10.2.0.2 2 ssid=Any/aa:bb"}},
      {"IPv4 not allowed", no_ipv4, true, {"en0%2001:db8:1::/64 2001:db8:1::20 2 ssid=Home/"}},
  };
  brevanto_test::ManagerSettings settings;
  BrevantoNetworkManager manager;
  IfAddrsList list(interfaces);
  for (const Case& c : cases) {
    BrevantoNetworkList networks;
    manager.ConvertIfAddrs(list.head(), c.include_ignored, &networks, c.inputs);
    EXPECT_EQ(Describe(networks), c.networks) << c.what;
  }
}

TEST(PostProcessCreatedNetworksTest, DualStackAndOneIPv6NetworkPerInterface) {
  struct Case {
    const char* what;
    std::vector<FakeInterface> interfaces;
    std::vector<std::string> kept;  // key and dual-stack flag
    std::set<std::string> dual_stack;
  };
  const std::vector<Case> cases = {
      {"IPv4 with two IPv6 prefixes",
       {{"eth0", "2001:db8:1::5", 64}, {"eth0", "10.0.0.5", 24}, {"eth0", "2001:db8:2::5", 64}},
       {"eth0%2001:db8:1::/64 dual", "eth0%10.0.0.0/24 dual"},
       {"eth0"}},
      {"IPv6 only",
       {{"eth0", "2001:db8:2::5", 64}, {"eth0", "2001:db8:1::5", 64}},
       {"eth0%2001:db8:2::/64 single"},
       {}},
      {"IPv4 only", {{"eth0", "10.0.0.5", 24}}, {"eth0%10.0.0.0/24 single"}, {}},
      {"families on different interfaces",
       {{"eth0", "10.0.0.5", 24}, {"eth1", "2001:db8:1::5", 64}},
       {"eth0%10.0.0.0/24 single", "eth1%2001:db8:1::/64 single"},
       {}},
      {"ignored networks are left as they are",
       {{"docker0", "172.17.0.1", 16}, {"docker0", "2001:db8:1::1", 64}, {"docker0", "2001:db8:2::1", 64}},
       {"docker0%172.17.0.0/16 single", "docker0%2001:db8:1::/64 single", "docker0%2001:db8:2::/64 single"},
       {}},
  };
  brevanto_test::ManagerSettings settings;
  BrevantoNetworkManager manager;
  for (const Case& c : cases) {
    IfAddrsList list(c.interfaces);
    BrevantoNetworkList networks;
    manager.ConvertIfAddrs(list.head(), true, &networks, NetEnumInputs());
    std::set<std::string> dual_stack;
    manager.PostProcessCreatedNetworks(networks, &dual_stack);
    std::vector<std::string> kept;
    for (const BrevantoNetworkPtr& network : networks) {
      kept.push_back(network->key() + (network->dual_stack ? " dual" : " single"));
    }
    EXPECT_EQ(kept, c.kept) << c.what;
    EXPECT_EQ(dual_stack, c.dual_stack) << c.what;
  }
}

}  // namespace
}  // namespace brevanto
