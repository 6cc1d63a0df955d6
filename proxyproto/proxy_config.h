#ifndef PROXYPROTO_PROXY_CONFIG_H_
#define PROXYPROTO_PROXY_CONFIG_H_

#include <string>

namespace proxyproto {

// How the local flow proxy is used: off, for selected flows, for a captive-portal sign-in,
// or for all traffic (full or stealth proxy). Only off and selected are ever configured; the
// other two follow from the captive adapter and the full and stealth switches.
enum ProxyMode : int { PROXY_OFF = 0, PROXY_SELECTED = 1, PROXY_CAPTIVE = 2, PROXY_ALL = 3 };

// The local flow proxy's configuration as the engine sets it: whether the proxy is enabled,
// the tunnel device's address, gateway and first DNS server per family (an empty IPv6 address
// means no IPv6) and the tunnel's MTU. Two configurations are equal when all but the MTU are.
struct ProxyConfig {
  bool enabled = false;
  std::string ipv4;
  std::string ipv4_gateway;
  std::string ipv4_dns;
  std::string ipv6;
  std::string ipv6_gateway;
  std::string ipv6_dns;
  int mtu = 0;

  bool operator==(const ProxyConfig& other) const {
    return enabled == other.enabled && ipv4 == other.ipv4 && ipv4_gateway == other.ipv4_gateway &&
           ipv4_dns == other.ipv4_dns && ipv6 == other.ipv6 && ipv6_gateway == other.ipv6_gateway &&
           ipv6_dns == other.ipv6_dns;
  }
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXY_CONFIG_H_
