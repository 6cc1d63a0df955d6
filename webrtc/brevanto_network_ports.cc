// Hardware ports from the kernel's network class folder: what kind of device stands behind
// an interface name, and the name a user would call it by.

#include "webrtc/brevanto_network_ports.h"

#include <fcntl.h>
#include <linux/if_arp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace brevanto {
namespace {

// Entries of this folder are small texts; anything longer is not what we look for.
constexpr size_t kMaxEntryBytes = 4096;

constexpr char kPortWifi[] = "Wi-Fi";
constexpr char kPortMobileBroadband[] = "Mobile Broadband";
constexpr char kPortIphoneUsb[] = "iPhone USB";
constexpr char kPortTetheredPhone[] = "USB Tethered Phone";
constexpr char kPortBluetoothPan[] = "Bluetooth PAN";
constexpr char kPortBridge[] = "Bridge";
constexpr char kPortEthernet[] = "Ethernet";

// The text of a small file; empty when it cannot be read (missing, a folder, no access).
std::string ReadEntry(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buffer[kMaxEntryBytes];
  const ssize_t n = read(fd, buffer, sizeof(buffer));
  close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The value of "KEY=" in a uevent text.
std::string UeventValue(std::string_view uevent, std::string_view key) {
  size_t start = 0;
  while (start < uevent.size()) {
    size_t end = uevent.find('\n', start);
    if (end == std::string_view::npos) end = uevent.size();
    const std::string_view line = uevent.substr(start, end - start);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    start = end + 1;
  }
  return std::string();
}

// The link-layer type number, -1 when unknown.
int LinkType(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return -1;
  return static_cast<int>(value);
}

// The last path element of where a link points, empty when it is no readable link.
std::string LinkTargetName(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return std::string();
  const std::string_view text(target, static_cast<size_t>(n));
  const size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

bool IsTunnelLinkType(int link_type) {
  switch (link_type) {
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return true;
    default:
      return false;
  }
}

bool Found(HardwarePort* port, const char* name, rtc::AdapterType type) {
  port->name = name;
  port->type = type;
  return true;
}

}  // namespace

bool ReadHardwarePort(const std::string& root, const std::string& device, HardwarePort* port) {
  const std::string dir = root + "/" + device + "/";
  const std::string uevent = ReadEntry(dir + "uevent");
  const std::string devtype = UeventValue(uevent, "DEVTYPE");
  const int link_type = LinkType(ReadEntry(dir + "type"));

  // Modems in raw-IP mode have no link layer either; their device type tells them apart.
  const bool wwan = devtype == "wwan";
  if (Exists(dir + "tun_flags") || devtype == "wireguard" || (IsTunnelLinkType(link_type) && !wwan)) {
    return Found(port, "", rtc::ADAPTER_TYPE_VPN);
  }
  if (Exists(dir + "wireless") || Exists(dir + "phy80211")) return Found(port, kPortWifi, rtc::ADAPTER_TYPE_WIFI);
  if (wwan) return Found(port, kPortMobileBroadband, rtc::ADAPTER_TYPE_CELLULAR);
  const std::string driver = LinkTargetName(dir + "device/driver");
  if (driver == "ipheth") return Found(port, kPortIphoneUsb, rtc::ADAPTER_TYPE_CELLULAR);
  if (driver == "rndis_host" || driver == "cdc_ether")
    return Found(port, kPortTetheredPhone, rtc::ADAPTER_TYPE_CELLULAR);
  if (devtype == "bluetooth" || driver == "bnep") return Found(port, kPortBluetoothPan, rtc::ADAPTER_TYPE_BLUETOOTH);
  if (devtype == "bridge") return Found(port, kPortBridge, rtc::ADAPTER_TYPE_ETHERNET);
  if (Exists(dir + "device") && link_type == ARPHRD_ETHER)
    return Found(port, kPortEthernet, rtc::ADAPTER_TYPE_ETHERNET);
  return false;
}

std::map<std::string, HardwarePort> ReadHardwarePorts(const std::string& root) {
  std::map<std::string, HardwarePort> ports;
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string device = it->path().filename().string();
    HardwarePort port;
    if (ReadHardwarePort(root, device, &port)) ports.emplace(device, std::move(port));
  }
  return ports;
}

}  // namespace brevanto
