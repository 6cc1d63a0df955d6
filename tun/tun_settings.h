#ifndef TUN_TUN_SETTINGS_H_
#define TUN_TUN_SETTINGS_H_

#include <string>

namespace brevanto {

// The network settings the tunnel device hands to the platform: for an open tunnel
// (`enable`) or for closing it. Texts are empty for a family the tunnel does not carry.
struct TunSettings {
  bool enable = false;
  bool willReconnect = false;
  std::string serverIP;
  int mtu = 0;
  std::string ipv4;
  std::string ipv4Mask;
  std::string ipv6;
  int ipv6Length = 0;
  // Items of an address, "/" and a prefix length, joined by ",".
  std::string excludeRanges;
  // Addresses separated by single spaces.
  std::string dnsServers;

  bool operator==(const TunSettings& other) const = default;
};

}  // namespace brevanto

#endif  // TUN_TUN_SETTINGS_H_
