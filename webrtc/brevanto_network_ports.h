#ifndef WEBRTC_BREVANTO_NETWORK_PORTS_H_
#define WEBRTC_BREVANTO_NETWORK_PORTS_H_

#include <map>
#include <string>

#include "rtc_base/network_constants.h"

namespace brevanto {

// What the kernel tells about an interface's hardware: the port name the user would call it
// by (empty for a tunnel) and the adapter type it implies.
struct HardwarePort {
  std::string name;
  rtc::AdapterType type = rtc::ADAPTER_TYPE_UNKNOWN;
};

// Reads the hardware facts of `device` from `root`/`device`/ (a sysfs network class entry:
// "tun_flags", "uevent", "type", "wireless", "phy80211", "device" and its "driver"). The first
// matching rule wins: tunnels (tun and tap devices, WireGuard, devices without a link layer
// other than raw-IP modems, IP tunnels) are VPN without a name; then Wi-Fi, mobile broadband,
// tethered phones,
// Bluetooth PAN, bridges and Ethernet devices. False for anything else (veth, dummy, vlan,
// bond, ...) and for an entry that cannot be read. Runs on any thread; starts no process.
bool ReadHardwarePort(const std::string& root, const std::string& device, HardwarePort* port);

// ReadHardwarePort for every entry of `root`, by device name.
std::map<std::string, HardwarePort> ReadHardwarePorts(const std::string& root);

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_NETWORK_PORTS_H_
