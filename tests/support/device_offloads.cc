/*
 * Walks a fixed list of ethtool settings, writing 0 to each through a short-lived socket, and
 * stops at the first real refusal. Settings changed before that stay off.
 */
#include "support/device_offloads.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brevanto_test {

bool DisableOffloads(const std::string& device, std::string* error) {
  // ifr_name must also hold the terminator: with IFNAMSIZ at 16, the longest name taken has 15
  // characters.
  if (device.empty() || device.size() >= IFNAMSIZ) {
    *error = "bad device name";
    return false;
  }
  // No traffic uses this socket; it gives ioctl a handle in the calling thread's network
  // namespace, where the device name is looked up.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  struct Step {
    uint32_t command;
    const char* name;
  };
  // Segmentation goes before the checksums it depends on.
  static constexpr Step kSteps[] = {{ETHTOOL_STSO, "tso"},         {ETHTOOL_SGSO, "gso"},
                                    {ETHTOOL_SGRO, "gro"},         {ETHTOOL_STXCSUM, "tx-checksum"},
                                    {ETHTOOL_SRXCSUM, "rx-checksum"}, {ETHTOOL_SSG, "scatter-gather"}};
  bool ok = true;
  for (const Step& step : kSteps) {
    ethtool_value value{};
    value.cmd = step.command;
    value.data = 0;
    ifreq request{};
    // The terminator is not copied; the zeroed request already supplies it.
    std::memcpy(request.ifr_name, device.c_str(), device.size());
    request.ifr_data = reinterpret_cast<char*>(&value);
    // A device without the feature refuses to change it; that leaves it off all the same.
    if (ioctl(fd, SIOCETHTOOL, &request) != 0 && errno != EOPNOTSUPP) {
      *error = std::string(step.name) + " off on " + device + ": " + std::strerror(errno);
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

}  // namespace brevanto_test
