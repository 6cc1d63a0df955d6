/*
 * Puts a tunnel device's addresses, routes, policy rules and DNS servers in force over rtnetlink,
 * and takes them away again. Apply parses the settings into a Plan before it changes anything,
 * then brings the device and the routing table to match that plan, keeping entries that already
 * fit; rules come after the routes, and DNS comes last. Clear starts with the rules and ends with
 * the device down, carrying on past failures. The helpers work synchronously on one netlink
 * socket, which the configurator owns, and report failure as negative libnl codes that become text
 * in `reason`.
 */
#include "foundation/tunnel_network_settings.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/attr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <sstream>

#include "rtc_base/logging.h"

namespace foundation {
namespace {

// A binary address with a prefix length.
struct Prefix {
  int family = AF_UNSPEC;
  // Network byte order, as inet_pton writes it; IPv4 uses the first four bytes only.
  uint8_t bytes[16] = {};
  int length = 0;

  // Every family but AF_INET counts as 16 bytes, so the family must be set before this is used.
  size_t size() const { return family == AF_INET ? 4 : 16; }
  bool operator==(const Prefix& other) const {
    return family == other.family && length == other.length && std::memcmp(bytes, other.bytes, size()) == 0;
  }
  std::string ToString() const {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, text, sizeof(text));
    return std::string(text) + "/" + std::to_string(length);
  }
};

// A route of the tunnel's table: through the device, or a throw route.
struct TableRoute {
  Prefix destination;
  // False makes a throw route: the lookup in this table ends without a result and goes on with the
  // next policy rule, so the destination stays outside the tunnel.
  bool through_device = false;
  bool operator==(const TableRoute& other) const {
    return destination == other.destination && through_device == other.through_device;
  }
};

std::string NlError(int error) { return nl_geterror(error < 0 ? -error : error); }

// Fills the family and the bytes only; `length` stays as it was and the caller sets it. inet_pton
// gives 0 for malformed text, hence the comparison with 1.
bool ParseAddress(int family, const std::string& text, Prefix* prefix) {
  prefix->family = family;
  return inet_pton(family, text.c_str(), prefix->bytes) == 1;
}

// A dotted mask as a prefix length; -1 when the text is no contiguous mask.
int MaskLength(const std::string& mask) {
  in_addr value{};
  if (inet_pton(AF_INET, mask.c_str(), &value) != 1) return -1;
  const uint32_t bits = ntohl(value.s_addr);
  const int length = std::popcount(bits);
  const uint32_t contiguous = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
  return bits == contiguous ? length : -1;
}

// The network address of `prefix`: host bits cleared, as the kernel wants a route's destination.
Prefix Network(Prefix prefix) {
  for (size_t i = 0; i < prefix.size(); ++i) {
    const int bit = static_cast<int>(i) * 8;
    if (bit >= prefix.length) {
      prefix.bytes[i] = 0;
    } else if (bit + 8 > prefix.length) {
      prefix.bytes[i] &= static_cast<uint8_t>(0xFF << (8 - (prefix.length - bit)));
    }
  }
  return prefix;
}

// The caller owns the returned reference and drops it with nl_addr_put; null when the allocation
// fails. The prefix length is set separately because nl_addr_build knows only the bytes.
nl_addr* BuildAddress(const Prefix& prefix) {
  nl_addr* address = nl_addr_build(prefix.family, prefix.bytes, prefix.size());
  if (address) nl_addr_set_prefixlen(address, prefix.length);
  return address;
}

// Fails on a null address, on a family other than IPv4 or IPv6, and on a binary length that is not
// the family's own, so the copy below takes exactly size() bytes. The prefix length comes from the
// caller, since libnl keeps it elsewhere for device addresses than for route destinations.
bool ReadAddress(nl_addr* address, int prefix_length, Prefix* prefix) {
  if (!address) return false;
  prefix->family = nl_addr_get_family(address);
  if ((prefix->family != AF_INET && prefix->family != AF_INET6) || nl_addr_get_len(address) != prefix->size())
    return false;
  std::memcpy(prefix->bytes, nl_addr_get_binary_addr(address), prefix->size());
  prefix->length = prefix_length;
  return true;
}

bool IsLinkLocalV6(const Prefix& prefix) {
  // fe80::/10 fixes the first ten bits: all of 0xFE and the top two of the second byte. fe90::
  // matches (0x90 & 0xC0 = 0x80), fec0:: does not.
  return prefix.family == AF_INET6 && prefix.bytes[0] == 0xFE && (prefix.bytes[1] & 0xC0) == 0x80;
}

// What Apply will put in force, parsed before anything changes.
struct Plan {
  std::vector<Prefix> addresses;
  std::vector<TableRoute> routes;
  // Whether the settings carry the family at all; Apply adds the family's policy rules when true
  // and removes them when false.
  bool ipv4 = false;
  bool ipv6 = false;
};

// On false, `reason` is set and the plan may be half filled, so it must not be used.
bool MakePlan(const TunnelNetworkSettings& settings, Plan* plan, std::string* reason) {
  if (settings.ipv4) {
    plan->ipv4 = true;
    Prefix address;
    const int length = MaskLength(settings.ipv4->subnetMask);
    if (!ParseAddress(AF_INET, settings.ipv4->address, &address) || length < 0) {
      *reason = "unusable IPv4 address or mask: " + settings.ipv4->address + " " + settings.ipv4->subnetMask;
      return false;
    }
    // Host bits are kept: this is the device's own address, not a network.
    address.length = length;
    plan->addresses.push_back(address);
    // Length 0 makes this the default route, so whatever no longer prefix covers goes through the
    // device.
    plan->routes.push_back(TableRoute{Prefix{AF_INET, {}, 0}, true});
    for (const TunnelNetworkSettings::IPv4Route& excluded : settings.ipv4->excludedRoutes) {
      Prefix destination;
      const int excluded_length = MaskLength(excluded.subnetMask);
      if (!ParseAddress(AF_INET, excluded.destination, &destination) || excluded_length < 0) {
        *reason = "unusable excluded IPv4 route: " + excluded.destination + " " + excluded.subnetMask;
        return false;
      }
      destination.length = excluded_length;
      plan->routes.push_back(TableRoute{Network(destination), false});
    }
  }
  if (settings.ipv6) {
    plan->ipv6 = true;
    Prefix address;
    if (!ParseAddress(AF_INET6, settings.ipv6->address, &address) || settings.ipv6->prefixLength < 0 ||
        settings.ipv6->prefixLength > 128) {
      *reason = "unusable IPv6 address or prefix: " + settings.ipv6->address + "/" +
                std::to_string(settings.ipv6->prefixLength);
      return false;
    }
    address.length = settings.ipv6->prefixLength;
    plan->addresses.push_back(address);
    plan->routes.push_back(TableRoute{Prefix{AF_INET6, {}, 0}, true});
    for (const TunnelNetworkSettings::IPv6Route& excluded : settings.ipv6->excludedRoutes) {
      Prefix destination;
      if (!ParseAddress(AF_INET6, excluded.destination, &destination) || excluded.prefixLength < 0 ||
          excluded.prefixLength > 128) {
        *reason = "unusable excluded IPv6 route: " + excluded.destination + "/" + std::to_string(excluded.prefixLength);
        return false;
      }
      destination.length = excluded.prefixLength;
      plan->routes.push_back(TableRoute{Network(destination), false});
    }
  }
  // Two excluded ranges may name the same network.
  std::vector<TableRoute> unique;
  for (const TableRoute& route : plan->routes) {
    if (std::find(unique.begin(), unique.end(), route) == unique.end()) unique.push_back(route);
  }
  plan->routes.swap(unique);
  return true;
}

// ---- Policy rules, built with libnl's message API: libnl-route has no setter for the
// inverted match or for suppress_prefixlength.

enum class RuleKind { kUnmarkedToTable, kMainWithoutDefault };

// Adds or deletes one of two rules. kUnmarkedToTable sends packets without the mark to the
// tunnel's table; kMainWithoutDefault, one priority earlier, lets the main table answer first,
// except through its default route. Returns 0 or a negative libnl code.
int SendRule(nl_sock* socket, bool add, int family, RuleKind kind, const TunnelNetworkConfigurator::Options& options) {
  const bool to_table = kind == RuleKind::kUnmarkedToTable;
  const uint32_t table = to_table ? options.table : RT_TABLE_MAIN;
  // Lower numbers are consulted first: with rulePriority 100, the main table is asked at 99 and
  // the tunnel's table at 100.
  const uint32_t priority = to_table ? options.rulePriority : options.rulePriority - 1;
  fib_rule_hdr header{};
  header.family = static_cast<uint8_t>(family);
  // The header field holds one byte, so a table such as 1000 travels only in FRA_TABLE below.
  header.table = static_cast<uint8_t>(table < 256 ? table : RT_TABLE_UNSPEC);
  header.action = FR_ACT_TO_TBL;
  // Inverted, the rule matches packets that do not carry the mark. Marked packets pass it by and
  // reach the later rules, which keeps them out of the tunnel.
  if (add && to_table) header.flags = FIB_RULE_INVERT;

  // NLM_F_EXCL makes the kernel refuse an identical rule instead of stacking a second one. A
  // delete carries no mark or suppression, so it also matches a rule left at this priority and
  // table with a different mark.
  nl_msg* message = nlmsg_alloc_simple(add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  if (!message) return -NLE_NOMEM;
  int error = nlmsg_append(message, &header, sizeof(header), NLMSG_ALIGNTO);
  if (error >= 0) error = nla_put_u32(message, FRA_PRIORITY, priority);
  if (error >= 0) error = nla_put_u32(message, FRA_TABLE, table);
  if (error >= 0 && add && to_table) error = nla_put_u32(message, FRA_FWMARK, options.mark);
  if (error >= 0 && add && to_table) error = nla_put_u32(message, FRA_FWMASK, 0xFFFFFFFF);
  if (error >= 0 && add && !to_table) error = nla_put_u32(message, FRA_SUPPRESS_PREFIXLEN, 0);
  if (error >= 0) error = nl_send_auto(socket, message);
  nlmsg_free(message);
  if (error < 0) return error;
  // Sending only queues the request; the kernel's verdict, such as "exists" or "not found",
  // arrives with this acknowledgement.
  return nl_wait_for_ack(socket);
}

bool AddRules(nl_sock* socket, int family, const TunnelNetworkConfigurator::Options& options, std::string* reason) {
  // The suppressing rule comes first, so that a moment between the two never sends the
  // main table's own subnets into the tunnel.
  for (RuleKind kind : {RuleKind::kMainWithoutDefault, RuleKind::kUnmarkedToTable}) {
    const int error = SendRule(socket, true, family, kind, options);
    // A rule that is already there counts as success, so Apply can be repeated.
    if (error < 0 && error != -NLE_EXIST) {
      *reason = "cannot add a policy rule: " + NlError(error);
      return false;
    }
  }
  return true;
}

// Undoes AddRules in reverse order, so the rule into the tunnel's table goes while the main table
// is still asked first. A failure ends the attempts for that kind only; the other is still tried,
// and `reason` keeps the last failure.
bool RemoveRules(nl_sock* socket, int family, const TunnelNetworkConfigurator::Options& options, std::string* reason) {
  bool ok = true;
  for (RuleKind kind : {RuleKind::kUnmarkedToTable, RuleKind::kMainWithoutDefault}) {
    // Runs that died may have left more than one.
    for (int attempt = 0; attempt < 32; ++attempt) {
      const int error = SendRule(socket, false, family, kind, options);
      if (error == -NLE_OBJ_NOTFOUND) break;
      if (error < 0) {
        *reason = "cannot remove a policy rule: " + NlError(error);
        ok = false;
        break;
      }
    }
  }
  return ok;
}

// ---- Routes of the tunnel's table

struct RouteWalk {
  uint32_t table;
  std::vector<rtnl_route*> found;  // each with a reference taken
};

// Tells whether a route in the kernel already does what `wanted` asks. The destination and its
// prefix length must match, and then the kind of route.
bool SameRoute(rtnl_route* route, const TableRoute& wanted, int ifindex) {
  Prefix destination;
  nl_addr* dst = rtnl_route_get_dst(route);
  if (!ReadAddress(dst, dst ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0, &destination)) return false;
  if (!(destination == wanted.destination)) return false;
  // The interface index is compared, not the name: a device created anew under the same name has
  // another index, and a route to the old one must not count as a match.
  if (wanted.through_device) {
    return rtnl_route_get_type(route) == RTN_UNICAST && rtnl_route_get_nnexthops(route) == 1 &&
           rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, 0)) == ifindex;
  }
  return rtnl_route_get_type(route) == RTN_THROW;
}

// The routes of `table`, each with a reference the caller drops.
int TableRoutes(nl_sock* socket, uint32_t table, std::vector<rtnl_route*>* routes) {
  nl_cache* cache = nullptr;
  // The dump covers both address families and every table; the loop picks out the wanted table.
  const int error = rtnl_route_alloc_cache(socket, AF_UNSPEC, 0, &cache);
  if (error < 0) return error;
  for (nl_object* object = nl_cache_get_first(cache); object; object = nl_cache_get_next(object)) {
    rtnl_route* route = reinterpret_cast<rtnl_route*>(object);
    if (rtnl_route_get_table(route) != table) continue;
    // Freeing the cache drops the cache's own references, so without this one the returned
    // pointers would dangle.
    nl_object_get(object);
    routes->push_back(route);
  }
  nl_cache_free(cache);
  return 0;
}

// Builds the route, hands it to the kernel and drops the local object; the result is 0 or a
// negative libnl code.
int AddRoute(nl_sock* socket, const TableRoute& wanted, int ifindex, uint32_t table) {
  rtnl_route* route = rtnl_route_alloc();
  if (!route) return -NLE_NOMEM;
  rtnl_route_set_family(route, static_cast<uint8_t>(wanted.destination.family));
  rtnl_route_set_table(route, table);
  rtnl_route_set_protocol(route, RTPROT_STATIC);
  rtnl_route_set_type(route, wanted.through_device ? RTN_UNICAST : RTN_THROW);
  // Link scope because the route names a device and no gateway.
  rtnl_route_set_scope(route, wanted.through_device ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
  nl_addr* destination = BuildAddress(wanted.destination);
  if (destination) {
    rtnl_route_set_dst(route, destination);
    // The route holds its own reference by now; this drops the one from BuildAddress.
    nl_addr_put(destination);
  }
  if (wanted.through_device) {
    rtnl_nexthop* hop = rtnl_route_nh_alloc();
    rtnl_route_nh_set_ifindex(hop, ifindex);
    // The route takes ownership of the hop, so it is not freed here.
    rtnl_route_add_nexthop(route, hop);
  }
  // With NLM_F_REPLACE, a route in the way for the same destination is overwritten rather than
  // reported as an error.
  const int error = rtnl_route_add(socket, route, NLM_F_CREATE | NLM_F_REPLACE);
  rtnl_route_put(route);
  return error;
}

// ---- Addresses of the device

int DeviceAddresses(nl_sock* socket, int ifindex, std::vector<rtnl_addr*>* addresses) {
  nl_cache* cache = nullptr;
  const int error = rtnl_addr_alloc_cache(socket, &cache);
  if (error < 0) return error;
  for (nl_object* object = nl_cache_get_first(cache); object; object = nl_cache_get_next(object)) {
    rtnl_addr* address = reinterpret_cast<rtnl_addr*>(object);
    if (rtnl_addr_get_ifindex(address) != ifindex) continue;
    Prefix local;
    if (!ReadAddress(rtnl_addr_get_local(address), rtnl_addr_get_prefixlen(address), &local)) continue;
    // The kernel's own link-local address stays.
    if (IsLinkLocalV6(local)) continue;
    // Keeps the address alive past nl_cache_free, as in TableRoutes.
    nl_object_get(object);
    addresses->push_back(address);
  }
  nl_cache_free(cache);
  return 0;
}

int AddAddress(nl_sock* socket, int ifindex, const Prefix& prefix) {
  rtnl_addr* address = rtnl_addr_alloc();
  if (!address) return -NLE_NOMEM;
  rtnl_addr_set_ifindex(address, ifindex);
  nl_addr* local = BuildAddress(prefix);
  if (local) {
    rtnl_addr_set_local(address, local);
    nl_addr_put(local);
  }
  rtnl_addr_set_prefixlen(address, prefix.length);
  // Usable at once: a tunnel has no neighbours to detect a duplicate with.
  if (prefix.family == AF_INET6) rtnl_addr_set_flags(address, IFA_F_NODAD);
  const int error = rtnl_addr_add(socket, address, 0);
  rtnl_addr_put(address);
  // An address that is already present is what was wanted, so it counts as success.
  return error == -NLE_EXIST ? 0 : error;
}

// Brings the device up (with `mtu` when above 0) or down.
int ChangeLink(nl_sock* socket, int ifindex, bool up, int mtu) {
  rtnl_link* link = nullptr;
  rtnl_link* change = rtnl_link_alloc();
  // Fetches the link's present state as the base for rtnl_link_change; `change` holds only the
  // attributes to alter, so the others stay as they are.
  int failure = change ? rtnl_link_get_kernel(socket, ifindex, nullptr, &link) : -NLE_NOMEM;
  if (failure >= 0) {
    if (mtu > 0) rtnl_link_set_mtu(change, static_cast<unsigned>(mtu));
    if (up) {
      rtnl_link_set_flags(change, IFF_UP);
    } else {
      rtnl_link_unset_flags(change, IFF_UP);
    }
    failure = rtnl_link_change(socket, link, change, 0);
  }
  // Both objects are dropped on every path, and either may be null after a failure.
  if (link) rtnl_link_put(link);
  if (change) rtnl_link_put(change);
  return failure;
}

// Gives 0 for any failure; real interface indexes start at 1, so callers read 0 as "no such
// device". The 0 passed to libnl makes it search by name.
int LinkIndex(nl_sock* socket, const std::string& name) {
  rtnl_link* link = nullptr;
  if (rtnl_link_get_kernel(socket, 0, name.c_str(), &link) < 0) return 0;
  const int index = rtnl_link_get_ifindex(link);
  rtnl_link_put(link);
  return index;
}

std::string Describe(const TunnelNetworkSettings& settings) {
  std::ostringstream text;
  if (settings.ipv4) {
    text << "ipv4 " << settings.ipv4->address << " " << settings.ipv4->subnetMask << " excluding "
         << settings.ipv4->excludedRoutes.size() << " ranges, ";
  }
  if (settings.ipv6) {
    text << "ipv6 " << settings.ipv6->address << "/" << settings.ipv6->prefixLength << " excluding "
         << settings.ipv6->excludedRoutes.size() << " ranges, ";
  }
  text << "mtu " << settings.mtu << ", " << settings.dnsServers.size() << " DNS servers, server "
       << settings.tunnelRemoteAddress;
  return text.str();
}

}  // namespace

std::unique_ptr<TunnelNetworkConfigurator> TunnelNetworkConfigurator::Create(const Options& options,
                                                                             std::string* error) {
  std::string reason;
  // Ordinary packets have mark 0, so a zero mark would turn the inverted rule round. Table 0 means
  // "unspecified". The priority must be at least 2 because the suppressing rule sits one below it,
  // and 0 is where the kernel keeps the rule for its local table.
  if (options.device.empty() || options.mark == 0 || options.table == 0 || options.rulePriority < 2) {
    reason = "a device name, a mark, a table and a rule priority above 1 are needed";
  } else {
    nl_sock* socket = nl_socket_alloc();
    const int connected = socket ? nl_connect(socket, NETLINK_ROUTE) : -NLE_NOMEM;
    if (connected < 0) {
      reason = "cannot reach rtnetlink: " + NlError(connected);
      if (socket) nl_socket_free(socket);
    } else {
      std::unique_ptr<TunnelDns> dns = TunnelDns::Create(options.dns);
      if (!dns) {
        reason = "no way to set the tunnel's DNS servers";
        // Until the configurator exists, each failing path frees the socket itself; afterwards the
        // destructor does.
        nl_socket_free(socket);
      } else {
        std::unique_ptr<TunnelNetworkConfigurator> configurator(
            new TunnelNetworkConfigurator(options, socket, std::move(dns)));
        std::string leftovers;
        // Starts from a clean table in case an earlier run ended without Clear. The outcome is not
        // checked, so a failure here does not stop Create. Device addresses are left for Apply to
        // sort out.
        configurator->RemoveRulesAndRoutes(&leftovers);
        configurator->dns_->RemoveLeftovers();
        RTC_LOG(LS_INFO) << "Tunnel network settings for " << options.device << ", DNS through "
                         << configurator->DnsDescription();
        return configurator;
      }
    }
  }
  RTC_LOG(LS_ERROR) << "Tunnel network settings: " << reason;
  if (error) *error = reason;
  return nullptr;
}

TunnelNetworkConfigurator::TunnelNetworkConfigurator(const Options& options, nl_sock* socket,
                                                     std::unique_ptr<TunnelDns> dns)
    : options_(options), socket_(socket), dns_(std::move(dns)) {}

// Closes the socket only: addresses, routes and rules live in the kernel and stay until Clear
// removes them.
TunnelNetworkConfigurator::~TunnelNetworkConfigurator() { nl_socket_free(socket_); }

std::string TunnelNetworkConfigurator::DnsDescription() const { return dns_->Description(); }

// An empty `reason` is the sign to go on: the first failure fills it and later steps are skipped.
// Nothing is rolled back then, so what was already changed stays until the next Apply or Clear.
bool TunnelNetworkConfigurator::Apply(const TunnelNetworkSettings& settings, std::string* error) {
  std::string reason;
  Plan plan;
  // Looked up on every call, since a device created again gets a new index.
  const int ifindex = LinkIndex(socket_, options_.device);
  if (ifindex == 0) {
    reason = "no device " + options_.device;
  } else if (MakePlan(settings, &plan, &reason)) {
    RTC_LOG(LS_INFO) << "Applying tunnel network settings to " << options_.device << ": " << Describe(settings);
    int failure = 0;

    // The device: MTU, up, exactly the planned addresses.
    failure = ChangeLink(socket_, ifindex, true, settings.mtu);
    if (failure < 0) reason = "cannot set the MTU or bring the device up: " + NlError(failure);

    std::vector<rtnl_addr*> addresses;
    if (reason.empty() && (failure = DeviceAddresses(socket_, ifindex, &addresses)) < 0)
      reason = "cannot list the device's addresses: " + NlError(failure);
    std::vector<Prefix> present;
    // Runs to the end even after a failure, because each address holds a reference that must be
    // dropped.
    for (rtnl_addr* address : addresses) {
      Prefix local;
      ReadAddress(rtnl_addr_get_local(address), rtnl_addr_get_prefixlen(address), &local);
      if (std::find(plan.addresses.begin(), plan.addresses.end(), local) != plan.addresses.end()) {
        present.push_back(local);
      } else if (reason.empty() && (failure = rtnl_addr_delete(socket_, address, 0)) < 0) {
        reason = "cannot remove address " + local.ToString() + ": " + NlError(failure);
      }
      rtnl_addr_put(address);
    }
    for (const Prefix& wanted : plan.addresses) {
      if (!reason.empty() || std::find(present.begin(), present.end(), wanted) != present.end()) continue;
      if ((failure = AddAddress(socket_, ifindex, wanted)) < 0)
        reason = "cannot add address " + wanted.ToString() + ": " + NlError(failure);
    }

    // The table: exactly the planned routes, before the rules send anything to it.
    std::vector<rtnl_route*> routes;
    if (reason.empty() && (failure = TableRoutes(socket_, options_.table, &routes)) < 0)
      reason = "cannot list the routes: " + NlError(failure);
    std::vector<TableRoute> kept;
    // The same scheme as for the addresses: matching routes stay, others are deleted, and every
    // reference is dropped whatever happens.
    for (rtnl_route* route : routes) {
      auto match = std::find_if(plan.routes.begin(), plan.routes.end(),
                                [&](const TableRoute& wanted) { return SameRoute(route, wanted, ifindex); });
      if (match != plan.routes.end()) {
        kept.push_back(*match);
      } else if (reason.empty() && (failure = rtnl_route_delete(socket_, route, 0)) < 0) {
        reason = "cannot remove a route: " + NlError(failure);
      }
      rtnl_route_put(route);
    }
    for (const TableRoute& wanted : plan.routes) {
      if (!reason.empty() || std::find(kept.begin(), kept.end(), wanted) != kept.end()) continue;
      if ((failure = AddRoute(socket_, wanted, ifindex, options_.table)) < 0)
        reason = "cannot add route " + wanted.destination.ToString() + ": " + NlError(failure);
    }

    // The rules, per family carried.
    for (const auto& [family, carried] : {std::pair{AF_INET, plan.ipv4}, std::pair{AF_INET6, plan.ipv6}}) {
      if (!reason.empty()) break;
      if (carried) {
        AddRules(socket_, family, options_, &reason);
      } else {
        RemoveRules(socket_, family, options_, &reason);
      }
    }

    // Last, so that the servers are named only once the routes towards them are in force.
    if (reason.empty()) dns_->Apply(ifindex, settings.dnsServers, &reason);
    if (reason.empty()) return true;
  }
  RTC_LOG(LS_ERROR) << "Tunnel network settings for " << options_.device << " not applied: " << reason;
  if (error) *error = reason;
  return false;
}

// Deletes every route in the configured table, whoever added it, so that table must belong to this
// tunnel alone. `error` must not be null; it keeps the last failure. Rules go before routes, so
// lookups stop arriving before the table is emptied.
bool TunnelNetworkConfigurator::RemoveRulesAndRoutes(std::string* error) {
  bool ok = true;
  // RemoveRules stands left of && so that IPv6 is still handled after IPv4 has failed.
  for (int family : {AF_INET, AF_INET6}) ok = RemoveRules(socket_, family, options_, error) && ok;
  std::vector<rtnl_route*> routes;
  const int listed = TableRoutes(socket_, options_.table, &routes);
  if (listed < 0) {
    *error = "cannot list the routes: " + NlError(listed);
    ok = false;
  }
  for (rtnl_route* route : routes) {
    const int failure = rtnl_route_delete(socket_, route, 0);
    // A route may vanish between the listing and this call; being gone is the goal, so it is no
    // failure.
    if (failure < 0 && failure != -NLE_OBJ_NOTFOUND) {
      *error = "cannot remove a route: " + NlError(failure);
      ok = false;
    }
    rtnl_route_put(route);
  }
  return ok;
}

// Tries every step whatever failed before, and reports the last failure. It can be called when
// nothing was applied.
bool TunnelNetworkConfigurator::Clear(std::string* error) {
  RTC_LOG(LS_INFO) << "Clearing tunnel network settings of " << options_.device;
  std::string reason;
  bool ok = RemoveRulesAndRoutes(&reason);
  const int ifindex = LinkIndex(socket_, options_.device);
  // The device may already be gone, and its addresses with it; the rules, routes and DNS servers
  // are still cleared.
  if (ifindex != 0) {
    std::vector<rtnl_addr*> addresses;
    const int listed = DeviceAddresses(socket_, ifindex, &addresses);
    if (listed < 0) {
      reason = "cannot list the device's addresses: " + NlError(listed);
      ok = false;
    }
    for (rtnl_addr* address : addresses) {
      const int failure = rtnl_addr_delete(socket_, address, 0);
      if (failure < 0 && failure != -NLE_OBJ_NOTFOUND) {
        reason = "cannot remove an address: " + NlError(failure);
        ok = false;
      }
      rtnl_addr_put(address);
    }
  }
  std::string dns_reason;
  if (!dns_->Clear(&dns_reason)) {
    reason = dns_reason;
    ok = false;
  }
  // Down, as before the first settings: the kernel then takes away what it gave the device on
  // its own while it was up (its IPv6 link-local address, the fe80::/64, local and multicast
  // routes).
  if (ifindex != 0) {
    // An MTU of 0 tells ChangeLink to leave the MTU as it is.
    const int failure = ChangeLink(socket_, ifindex, false, 0);
    if (failure < 0) {
      reason = "cannot take the device down: " + NlError(failure);
      ok = false;
    }
  }
  if (!ok) {
    RTC_LOG(LS_ERROR) << "Tunnel network settings of " << options_.device << " not fully cleared: " << reason;
    if (error) *error = reason;
  }
  return ok;
}

}  // namespace foundation
