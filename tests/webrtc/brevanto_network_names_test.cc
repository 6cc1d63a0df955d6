// Friendly names and learned adapter types: what an enumeration learns from names and
// hardware ports, how the manager keeps it, and the new-adapter messages for the engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_test_support.h"
#include "webrtc/sysfs_tree.h"

namespace brevanto {
namespace {

using brevanto_test::EnginePosts;
using brevanto_test::Enumerate;
using brevanto_test::FakeInterface;
using brevanto_test::SysfsTree;

TEST(GatherFriendlyNamesTest, NamesAndHardwarePortsGiveTypesAndPortNames) {
  SysfsTree tree;
  tree.Add({.name = "wlan0", .device_link = true, .wireless = true});
  tree.Add({.name = "eth0", .driver = "e1000e"});
  tree.Add({.name = "tun0", .link_type = 65534, .tun_flags = true});
  // This port has no driver, type or wireless marker to go by, so it should be absent from both
  // result maps below.
  tree.Add({.name = "veth1"});
  brevanto_test::ManagerSettings settings;
  BrevantoNetworkManager manager;
  // Port lookups go to the fake tree from here on, so the results do not depend on the adapters of
  // the machine running the test.
  manager.set_hardware_port_root(tree.root());
  NetEnumInputs inputs;
  // en4 has a type learned earlier. Gathering leaves such names out of its findings, so en4
  // appears in neither set of types.
  inputs.adapter_types["en4"] = rtc::ADAPTER_TYPE_CELLULAR;
  const BrevantoNetworkList networks = Enumerate(
      manager,
      {{"en0", "10.0.0.2", 24}, {"pdp_ip0", "10.1.0.2", 24}, {"en4", "10.2.0.2", 24}, {"eth0", "10.3.0.2", 24}},
      inputs);

  // With the last argument false the hardware ports are not consulted. en0 and pdp_ip0 are typed
  // from their names, while eth0 yields nothing until its port is read.
  const FriendlyNameFindings by_name = manager.GatherFriendlyNames(networks, inputs, false);
  EXPECT_EQ(by_name.types, (std::map<std::string, rtc::AdapterType>{{"en0", rtc::ADAPTER_TYPE_WIFI},
                                                                    {"pdp_ip0", rtc::ADAPTER_TYPE_CELLULAR}}))
      << "learned names are left to the learned type; names that say nothing give nothing";
  EXPECT_TRUE(by_name.names.empty());

  brevanto_test::LogCapture log(rtc::LS_INFO);
  // Reading the ports adds eth0, and also tun0 and wlan0, which have no network in the list.
  // Findings are therefore not limited to the enumerated networks.
  const FriendlyNameFindings findings = manager.GatherFriendlyNames(networks, inputs, true);
  EXPECT_EQ(findings.types, (std::map<std::string, rtc::AdapterType>{{"en0", rtc::ADAPTER_TYPE_WIFI},
                                                                     {"eth0", rtc::ADAPTER_TYPE_ETHERNET},
                                                                     {"pdp_ip0", rtc::ADAPTER_TYPE_CELLULAR},
                                                                     {"tun0", rtc::ADAPTER_TYPE_VPN},
                                                                     {"wlan0", rtc::ADAPTER_TYPE_WIFI}}));
  // A type does not imply a port name: tun0 is typed as VPN from its port, and en0 from its name,
  // yet neither gets an entry here.
  EXPECT_EQ(findings.names, (std::map<std::string, std::string>{{"eth0", "Ethernet"}, {"wlan0", "Wi-Fi"}}));
  EXPECT_TRUE(log.Contains("Friendly name: Wi-Fi, Interface Name: wlan0"));
  EXPECT_TRUE(log.Contains("Friendly name: Ethernet, Interface Name: eth0"));
  EXPECT_EQ(log.Count("Friendly name: "), 2u);
}

class ApplyFriendlyNamesTest : public ::testing::Test {
 protected:
  // The recorder is attached before any enumeration is applied, so the first announcements are
  // captured as well.
  ApplyFriendlyNamesTest() {
    manager_.set_hardware_port_root(tree_.root());
    posts_.AttachTo(manager_);
  }

  // One enumeration of `interfaces` as the manager would see it, applied to its names.
  BrevantoNetworkList Apply(const std::vector<FakeInterface>& interfaces) {
    // The snapshot carries what earlier calls learned, and the same one feeds both the enumeration
    // and the gathering. It is taken before the new findings are applied, so a type learned in
    // this call reaches enumeration in the next.
    const NetEnumInputs inputs = manager_.SnapshotEnumInputs();
    BrevantoNetworkList networks = Enumerate(manager_, interfaces, inputs);
    // Gathering only returns findings; this call stores them in the manager, sets types on the
    // networks and posts the announcements.
    manager_.ApplyFriendlyNames(&networks, manager_.GatherFriendlyNames(networks, inputs, true));
    return networks;
  }
  // Keeps the order of the list, which here is the order of the interfaces passed in, as no merge
  // sorts them by key.
  static std::vector<std::string> Types(const BrevantoNetworkList& networks) {
    std::vector<std::string> types;
    for (const BrevantoNetworkPtr& network : networks) types.push_back(network->name() + " " + ToStr(network->type()));
    return types;
  }

  SysfsTree tree_;
  brevanto_test::ManagerSettings settings_;
  BrevantoNetworkManager manager_;
  EnginePosts posts_;
};

TEST_F(ApplyFriendlyNamesTest, NewAndRetypedAdaptersAreAnnouncedOnce) {
  // This driver makes the port both Cellular and "iPhone USB", although the interface name alone
  // would not tell.
  tree_.Add({.name = "en8", .driver = "ipheth"});
  tree_.Add({.name = "eth0", .driver = "e1000e"});
  tree_.Add({.name = "br0", .devtype = "bridge"});
  tree_.Add({.name = "docker0", .devtype = "bridge"});
  const std::vector<FakeInterface> interfaces = {
      {"en8", "172.20.10.2", 28}, {"eth0", "10.0.0.5", 24}, {"docker0", "172.17.0.1", 16}};

  BrevantoNetworkList networks = Apply(interfaces);
  EXPECT_EQ(Types(networks), (std::vector<std::string>{"en8 Cellular", "eth0 Ethernet", "docker0 Ethernet"}));
  // The trailing flag tells a new adapter (false) from one whose type changed (true).
  EXPECT_EQ(posts_.Take(), (std::vector<std::string>{"341 en8 false", "341 eth0 false", "341 br0 false"}))
      << "the ignored docker0 is typed but not announced by its network; br0 has no network but a port";
  EXPECT_EQ(manager_.getAdapterType("en8"), rtc::ADAPTER_TYPE_CELLULAR);
  EXPECT_EQ(manager_.getAdapterType("br0"), rtc::ADAPTER_TYPE_ETHERNET);

  // Covers three sources: names read from ports, an empty answer for the unknown wlan9, and a type
  // word that is answered with a placeholder in double braces.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"en8", "iPhone USB"}, {"eth0", "Ethernet"}, {"br0", "Bridge"},
      {"docker0", "Bridge"}, {"wlan9", ""},        {"cellular", "{{ADAPTERTYPES.Cellular}}"},
  };
  for (const auto& [name, friendly] : names) EXPECT_EQ(manager_.getFriendlyName(name), friendly) << name;

  Apply(interfaces);
  EXPECT_TRUE(posts_.Take().empty()) << "nothing new the second time";

  // The phone's port turns out to be a plain Ethernet port: announced again, as retyped.
  std::filesystem::remove(std::filesystem::read_symlink(tree_.Path("en8/device")).string() + "/driver");
  networks = Apply(interfaces);
  EXPECT_EQ(posts_.Take(), (std::vector<std::string>{"341 en8 true"}));
  EXPECT_EQ(manager_.getFriendlyName("en8"), "Ethernet");
  EXPECT_EQ(manager_.getAdapterType("en8"), rtc::ADAPTER_TYPE_ETHERNET);
  // The previous call enumerated with the old learned type and then stored Ethernet. This call's
  // snapshot holds the new type, so no further announcement follows.
  EXPECT_EQ(Types(Apply(interfaces))[0], "en8 Ethernet") << "the next enumeration types it from what was learned";
  EXPECT_TRUE(posts_.Take().empty());
}

TEST_F(ApplyFriendlyNamesTest, AdaptersWithoutAPortNameAreNamedByTheirType) {
  tree_.Add({.name = "tun0", .link_type = 65534, .tun_flags = true});
  BrevantoNetworkList networks = Apply({{"pdp_ip0", "10.1.0.2", 24}, {"eth3", "10.3.0.2", 24}});
  // pdp_ip0 is typed by its name and announced. eth3 has no port in the tree and a name that says
  // nothing, and tun0, unlike br0 in the test above, has no port name to be announced under.
  EXPECT_EQ(posts_.Take(), (std::vector<std::string>{"341 pdp_ip0 false"}));
  EXPECT_EQ(manager_.getFriendlyName("pdp_ip0"), "{{ADAPTERTYPES.Cellular}}");
  EXPECT_EQ(manager_.getFriendlyName("eth3"), "") << "nothing learned about it";
  EXPECT_EQ(manager_.getFriendlyName("tun0"), "") << "a device without a network and without a port name";

  // A tunnel's network is ignored: it is learned as VPN and named, never announced.
  networks = Enumerate(manager_, {{"tun0", "10.8.0.2", 24}});
  // Type and flag are put on the network directly, before gathering, so the outcome does not hang
  // on how the enumeration would have classed a tun device.
  networks[0]->set_type(rtc::ADAPTER_TYPE_VPN);
  networks[0]->set_ignored(true);
  manager_.ApplyFriendlyNames(&networks, manager_.GatherFriendlyNames(networks, manager_.SnapshotEnumInputs(), true));
  EXPECT_TRUE(posts_.Take().empty());
  EXPECT_EQ(manager_.getAdapterType("tun0"), rtc::ADAPTER_TYPE_VPN);
  // With a network present the VPN type now supplies a name, where the same port gave an empty one
  // before.
  EXPECT_EQ(manager_.getFriendlyName("tun0"), "{{ADAPTERTYPES.VPN}}");
}

}  // namespace
}  // namespace brevanto
