#ifndef TESTS_WEBRTC_SYSFS_TREE_H_
#define TESTS_WEBRTC_SYSFS_TREE_H_

// A hand-made copy of the kernel's network class folder (/sys/class/net) for the hardware
// port tests: one entry per device with the files and links the port rules read.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace brevanto_test {

class SysfsTree {
 public:
  // What one device shows. Empty texts leave the file or link out.
  struct Device {
    std::string name;
    int link_type = 1;         // "type": 1 Ethernet, 65534 none, 768 ipip, ...
    std::string devtype = "";  // "DEVTYPE=" of "uevent"
    std::string driver = "";   // "device/driver" points to a driver of this name
    bool device_link = false;  // "device" (implied by a driver)
    bool tun_flags = false;
    bool wireless = false;  // "wireless/"
    bool phy80211 = false;  // "phy80211" link
  };

  SysfsTree() { std::filesystem::create_directories(root()); }

  std::string root() const { return dir_.File("class/net"); }

  void Add(const Device& device) {
    const std::string entry = root() + "/" + device.name;
    std::filesystem::create_directories(entry);
    if (device.link_type >= 0) WriteFileText(entry + "/type", std::to_string(device.link_type) + "\n");
    WriteFileText(entry + "/uevent", "INTERFACE=" + device.name + "\n" +
                                         (device.devtype.empty() ? "" : "DEVTYPE=" + device.devtype + "\n") +
                                         "IFINDEX=7\n");
    if (device.tun_flags) WriteFileText(entry + "/tun_flags", "0x1002\n");
    if (device.wireless) std::filesystem::create_directories(entry + "/wireless");
    if (device.phy80211) Link(dir_.File("class/ieee80211/phy0"), entry + "/phy80211");
    if (device.device_link || !device.driver.empty()) {
      const std::string hardware = dir_.File("devices/" + device.name);
      std::filesystem::create_directories(hardware);
      Link(hardware, entry + "/device");
      if (!device.driver.empty()) Link(dir_.File("bus/drivers/" + device.driver), hardware + "/driver");
    }
  }

  // A path inside the tree, for tests that break entries.
  std::string Path(const std::string& relative) const { return root() + "/" + relative; }

 private:
  static void Link(const std::string& target, const std::string& link) {
    std::filesystem::create_directories(target);
    std::filesystem::create_symlink(target, link);
  }

  TempDir dir_;
};

}  // namespace brevanto_test

#endif  // TESTS_WEBRTC_SYSFS_TREE_H_
