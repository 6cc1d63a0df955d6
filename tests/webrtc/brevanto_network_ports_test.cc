// Hardware ports from the kernel's network class folder, on hand-made trees.

#include "webrtc/brevanto_network_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "webrtc/sysfs_tree.h"

namespace brevanto {
namespace {

using brevanto_test::SysfsTree;
using Device = SysfsTree::Device;

// Folds the found flag, the name and the type into one string, so a single comparison covers all
// three. When found is false the port is not looked at. An empty name with type 8 comes out as ""
// 8, which stays distinct from nothing.
std::string Describe(bool found, const HardwarePort& port) {
  return found ? "\"" + port.name + "\" " + std::to_string(port.type) : "nothing";
}

// The last three rows each satisfy two rules and so pin the order: tun_flags goes before wireless
// (8, not 2), wireless before the wwan DEVTYPE (2, not 4), and the bnep driver before the bridge
// DEVTYPE (1024, not 1).
TEST(HardwarePortTest, TheFirstMatchingRuleNamesAndTypesTheDevice) {
  struct Case {
    Device device;
    std::string port;
  };
  // A plain device needs a driver or a device link to count as Ethernet: enp0s1 has the link and
  // gives 1, veth0 has neither and gives nothing. The link type still matters, as ib0 has the link
  // but type 32 and gives nothing.
  const std::vector<Case> cases = {
      {{.name = "tun0", .link_type = 65534, .tun_flags = true}, "\"\" 8"},
      {{.name = "tap0", .link_type = 1, .tun_flags = true}, "\"\" 8"},
      {{.name = "wg0", .link_type = 65534, .devtype = "wireguard"}, "\"\" 8"},
      {{.name = "wgx", .link_type = 1, .devtype = "wireguard"}, "\"\" 8"},
      {{.name = "raw0", .link_type = 65534}, "\"\" 8"},
      {{.name = "ipip0", .link_type = 768}, "\"\" 8"},
      {{.name = "sit0", .link_type = 776}, "\"\" 8"},
      {{.name = "gre0", .link_type = 778}, "\"\" 8"},
      {{.name = "wlan0", .device_link = true, .wireless = true}, "\"Wi-Fi\" 2"},
      {{.name = "wlp2s0", .device_link = true, .phy80211 = true}, "\"Wi-Fi\" 2"},
      // A modem in raw-IP mode has no link layer but is no tunnel.
      {{.name = "wwan0", .link_type = 65534, .devtype = "wwan", .device_link = true}, "\"Mobile Broadband\" 4"},
      {{.name = "wwan1", .devtype = "wwan", .device_link = true}, "\"Mobile Broadband\" 4"},
      {{.name = "eth1", .driver = "ipheth"}, "\"iPhone USB\" 4"},
      {{.name = "usb0", .driver = "rndis_host"}, "\"USB Tethered Phone\" 4"},
      {{.name = "usb1", .driver = "cdc_ether"}, "\"USB Tethered Phone\" 4"},
      {{.name = "bnep0", .devtype = "bluetooth"}, "\"Bluetooth PAN\" 1024"},
      {{.name = "bnep1", .driver = "bnep"}, "\"Bluetooth PAN\" 1024"},
      {{.name = "br0", .devtype = "bridge"}, "\"Bridge\" 1"},
      {{.name = "eth0", .driver = "e1000e"}, "\"Ethernet\" 1"},
      {{.name = "enp0s1", .device_link = true}, "\"Ethernet\" 1"},
      {{.name = "ib0", .link_type = 32, .device_link = true}, "nothing"},
      {{.name = "veth0"}, "nothing"},
      {{.name = "dummy0"}, "nothing"},
      {{.name = "bond0", .devtype = "bond"}, "nothing"},
      {{.name = "eth0.10", .devtype = "vlan"}, "nothing"},
      {{.name = "lo", .link_type = 772}, "nothing"},
      // First match wins.
      {{.name = "tunw", .link_type = 65534, .tun_flags = true, .wireless = true}, "\"\" 8"},
      {{.name = "wlanx", .devtype = "wwan", .wireless = true}, "\"Wi-Fi\" 2"},
      {{.name = "brx", .devtype = "bridge", .driver = "bnep"}, "\"Bluetooth PAN\" 1024"},
  };
  SysfsTree tree;
  for (const Case& c : cases) tree.Add(c.device);
  for (const Case& c : cases) {
    // A fresh port for each device, so a field left over from the row before cannot make a
    // comparison pass.
    HardwarePort port;
    const bool found = ReadHardwarePort(tree.root(), c.device.name, &port);
    EXPECT_EQ(Describe(found, port), c.port) << c.device.name;
  }

  // The whole folder reads the same, device by device.
  const std::map<std::string, HardwarePort> ports = ReadHardwarePorts(tree.root());
  // The map has no entry for a device without a port, so absence here has to match the rows where
  // the single read returned false.
  for (const Case& c : cases) {
    auto found = ports.find(c.device.name);
    EXPECT_EQ(found == ports.end() ? "nothing" : Describe(true, found->second), c.port) << c.device.name;
  }
}

TEST(HardwarePortTest, UnreadableEntriesGiveNoPortName) {
  SysfsTree tree;
  tree.Add({.name = "eth0", .device_link = true});
  tree.Add({.name = "eth1", .device_link = true});
  tree.Add({.name = "eth2", .driver = "ipheth"});
  tree.Add({.name = "eth3"});
  // "type" turned into a folder, "uevent" into a folder, a driver link that leads nowhere
  // and one that loops, a device entry that is a dangling link.
  std::filesystem::remove(tree.Path("eth0/type"));
  // The name still exists but cannot be read as a file. The file has to go first, because a folder
  // cannot be created over it.
  std::filesystem::create_directories(tree.Path("eth0/type"));
  std::filesystem::remove(tree.Path("eth1/uevent"));
  std::filesystem::create_directories(tree.Path("eth1/uevent"));
  // The driver link sits in the folder that the device link points to. The link target is used as
  // it stands, so it must resolve from the working directory and not relative to the link.
  const std::string driver = std::filesystem::read_symlink(tree.Path("eth2/device")).string() + "/driver";
  std::filesystem::remove(driver);
  // A link to itself fails to resolve although the name exists. The ipheth rule can then no longer
  // match, and eth2 falls through from "iPhone USB" 4 to "Ethernet" 1.
  std::filesystem::create_symlink(driver, driver);
  std::filesystem::remove_all(tree.Path("eth3"));
  // The folder listing still shows eth3, but nothing can be read through it. The old entry was
  // removed because a link cannot be created under a name that is taken.
  std::filesystem::create_symlink(tree.Path("gone"), tree.Path("eth3"));

  struct Case {
    std::string device;
    std::string port;
  };
  const std::vector<Case> cases = {
      {"eth0", "nothing"},         // no link type: not known to be Ethernet
      {"eth1", "\"Ethernet\" 1"},  // no uevent: no DEVTYPE, the other facts stand
      {"eth2", "\"Ethernet\" 1"},  // no driver
      {"eth3", "nothing"},        {"missing", "nothing"},
  };
  for (const Case& c : cases) {
    HardwarePort port;
    const bool found = ReadHardwarePort(tree.root(), c.device, &port);
    EXPECT_EQ(Describe(found, port), c.port) << c.device;
  }
  // A root that does not exist gives an empty map, not an exception.
  EXPECT_TRUE(ReadHardwarePorts(tree.Path("no-such-folder")).empty());
}

}  // namespace
}  // namespace brevanto
