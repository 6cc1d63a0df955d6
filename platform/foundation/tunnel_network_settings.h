#ifndef PLATFORM_FOUNDATION_TUNNEL_NETWORK_SETTINGS_H_
#define PLATFORM_FOUNDATION_TUNNEL_NETWORK_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/tunnel_dns.h"

struct nl_sock;

namespace foundation {

// The network settings of a tunnel device: its addresses, the routes it carries and those it
// leaves out, its MTU and the DNS servers behind it. A family is carried only when its
// settings are present; a carried family takes the default route of that family.
struct TunnelNetworkSettings {
  struct IPv4Route {
    std::string destination;  // "198.51.100.0"
    std::string subnetMask;   // "255.255.255.0"
  };
  struct IPv6Route {
    std::string destination;  // "2001:db8::"
    int prefixLength = 128;
  };
  struct IPv4Settings {
    std::string address;
    std::string subnetMask;
    std::vector<IPv4Route> excludedRoutes;
  };
  struct IPv6Settings {
    std::string address;
    int prefixLength = 128;
    std::vector<IPv6Route> excludedRoutes;
  };

  // The tunnel server's address; the engine's own sockets are kept off the tunnel by their
  // mark, so it is only reported.
  std::string tunnelRemoteAddress;
  std::optional<IPv4Settings> ipv4;
  std::optional<IPv6Settings> ipv6;
  // 0 leaves the device's MTU as it is.
  int mtu = 0;
  std::vector<std::string> dnsServers;
};

// Puts TunnelNetworkSettings in force on a tunnel device of the network namespace it was made
// in, over rtnetlink (libnl), and takes them away again:
//  - the device gets exactly the settings' addresses, the MTU, and is brought up;
//  - routing table `table` holds a default route through the device for every carried family
//    and a "throw" route for every excluded range of a carried family;
//  - per carried family two policy rules send everything that lacks the engine's socket mark
//    to that table: "lookup main suppress_prefixlength 0" at `rulePriority` - 1 (the main
//    table's own specific routes still win) and "not fwmark `mark` lookup `table`" at
//    `rulePriority`; a throw route hands the lookup back to the rules that follow, which end
//    in the main table;
//  - the DNS servers through TunnelDns (systemd-resolved or a managed resolv.conf).
// Clear() removes the rules, the table's routes, the device's addresses and the DNS servers,
// and takes the device down, which takes the kernel's own entries for it (IPv6 link-local
// address and routes) with it.
// Creating one first removes what an earlier run left behind (rules at the two priorities,
// routes of the table, a managed resolv.conf), as after a crash.
//
// Not thread-safe: use it from one thread.
class TunnelNetworkConfigurator {
 public:
  struct Options {
    std::string device;
    uint32_t mark = 0;
    uint32_t table = 0;
    uint32_t rulePriority = 0;
    TunnelDns::Options dns;
  };

  // Null, with a reason in `error`, when rtnetlink cannot be reached or the options are
  // unusable (no device name, a mark, table or priority of 0, a priority of 1).
  static std::unique_ptr<TunnelNetworkConfigurator> Create(const Options& options, std::string* error);
  ~TunnelNetworkConfigurator();
  TunnelNetworkConfigurator(const TunnelNetworkConfigurator&) = delete;
  TunnelNetworkConfigurator& operator=(const TunnelNetworkConfigurator&) = delete;

  // Replaces whatever was in force. Settings that do not parse are refused before anything
  // changes; a kernel refusal part way leaves what was done so far (a later Apply or Clear
  // tidies it). False with a reason in `error`.
  bool Apply(const TunnelNetworkSettings& settings, std::string* error);
  // Removes everything Apply puts in force. False with a reason when a step failed; the other
  // steps are still made.
  bool Clear(std::string* error);

  const Options& options() const { return options_; }
  // The DNS path in use ("systemd-resolved" or the resolv.conf path).
  std::string DnsDescription() const;

 private:
  TunnelNetworkConfigurator(const Options& options, nl_sock* socket, std::unique_ptr<TunnelDns> dns);

  // Removes the rules at the two priorities and the table's routes, for both families.
  bool RemoveRulesAndRoutes(std::string* error);

  const Options options_;
  nl_sock* const socket_;
  std::unique_ptr<TunnelDns> dns_;
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_TUNNEL_NETWORK_SETTINGS_H_
