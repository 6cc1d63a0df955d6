/*
 * Sets up network devices over rtnetlink with libnl. Each public function opens a socket of its
 * own through Connect, and AddLocalStackFamily then changes the link, adds the address and adds
 * the route, stopping at the first step that fails. The helpers for these steps return a negative
 * libnl code on failure, which NlText turns into words for `reason`; in AddLocalStackFamily a
 * `reason` still empty at the end means success.
 */
#include "foundation/local_stack_device.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <memory>

namespace foundation {
namespace {

std::string NlText(int error) { return nl_geterror(error < 0 ? -error : error); }

struct SocketFree {
  void operator()(nl_sock* socket) const { nl_socket_free(socket); }
};
struct AddrPut {
  void operator()(nl_addr* address) const { nl_addr_put(address); }
};
using NlSocket = std::unique_ptr<nl_sock, SocketFree>;
using NlAddr = std::unique_ptr<nl_addr, AddrPut>;

NlSocket Connect(std::string* reason) {
  NlSocket socket(nl_socket_alloc());
  // A failed allocation becomes -NLE_NOMEM, so both kinds of failure reach the one message below.
  const int connected = socket ? nl_connect(socket.get(), NETLINK_ROUTE) : -NLE_NOMEM;
  if (connected >= 0) return socket;
  *reason = "cannot reach rtnetlink: " + NlText(connected);
  return nullptr;
}

// Sets the MTU and, with `up`, the up flag of the device; 0 or a libnl error.
int ChangeLink(nl_sock* socket, const std::string& device, int mtu, bool up) {
  rtnl_link* link = nullptr;
  int error = rtnl_link_get_kernel(socket, 0, device.c_str(), &link);
  if (error < 0) return error;
  // An empty object that carries just the attributes to change. An `mtu` of 0 or less leaves the
  // device's MTU alone.
  rtnl_link* change = rtnl_link_alloc();
  if (!change) {
    rtnl_link_put(link);
    return -NLE_NOMEM;
  }
  if (mtu > 0) rtnl_link_set_mtu(change, static_cast<unsigned>(mtu));
  if (up) rtnl_link_set_flags(change, IFF_UP);
  error = rtnl_link_change(socket, link, change, 0);
  rtnl_link_put(change);
  rtnl_link_put(link);
  return error;
}

int AddAddress(nl_sock* socket, int ifindex, nl_addr* local) {
  rtnl_addr* address = rtnl_addr_alloc();
  if (!address) return -NLE_NOMEM;
  rtnl_addr_set_ifindex(address, ifindex);
  rtnl_addr_set_local(address, local);
  rtnl_addr_set_prefixlen(address, nl_addr_get_prefixlen(local));
  // Usable at once: nothing else is on the device to detect a duplicate with.
  if (nl_addr_get_family(local) == AF_INET6) rtnl_addr_set_flags(address, IFA_F_NODAD);
  const int error = rtnl_addr_add(socket, address, 0);
  rtnl_addr_put(address);
  // An address that is already there counts as added.
  return error == -NLE_EXIST ? 0 : error;
}

int AddLocalRoute(nl_sock* socket, int ifindex, nl_addr* range) {
  rtnl_route* route = rtnl_route_alloc();
  if (!route) return -NLE_NOMEM;
  rtnl_route_set_family(route, static_cast<uint8_t>(nl_addr_get_family(range)));
  rtnl_route_set_table(route, RT_TABLE_LOCAL);
  rtnl_route_set_protocol(route, RTPROT_STATIC);
  rtnl_route_set_type(route, RTN_LOCAL);
  rtnl_route_set_scope(route, RT_SCOPE_HOST);
  rtnl_route_set_dst(route, range);
  rtnl_nexthop* hop = rtnl_route_nh_alloc();
  rtnl_route_nh_set_ifindex(hop, ifindex);
  // From here the route owns `hop` and frees it in rtnl_route_put.
  rtnl_route_add_nexthop(route, hop);
  // Never over another device's: a range that is local on another device stays with it (the
  // route goes with its device, so nothing of a run that ended is in the way).
  const int error = rtnl_route_add(socket, route, NLM_F_CREATE | NLM_F_EXCL);
  rtnl_route_put(route);
  // Unlike AddAddress, this passes -NLE_EXIST on, since the route in the way may be another
  // device's.
  return error;
}

NlAddr Parse(const std::string& text) {
  nl_addr* address = nullptr;
  // AF_UNSPEC takes the family from the text, so one function serves IPv4 and IPv6.
  if (nl_addr_parse(text.c_str(), AF_UNSPEC, &address) < 0) return nullptr;
  return NlAddr(address);
}

}  // namespace

bool AddLocalStackFamily(const std::string& device, int mtu, const LocalStackFamily& family, std::string* error) {
  std::string reason;
  const NlAddr local = Parse(family.address);
  const NlAddr range = Parse(family.localRange);
  NlSocket socket;
  // Unparsed text or mixed families are refused before a socket is opened, with the device still
  // unchanged.
  if (!local || !range || nl_addr_get_family(local.get()) != nl_addr_get_family(range.get())) {
    reason = "unusable addresses " + family.address + " and " + family.localRange;
  } else if ((socket = Connect(&reason))) {
    const unsigned ifindex = if_nametoindex(device.c_str());
    int failure = 0;
    // An unknown name ends the call before the first change. ChangeLink goes first among the steps
    // because the kernel refuses an IPv6 route on a device that is down.
    if (ifindex == 0) {
      reason = "no device " + device;
    } else if ((failure = ChangeLink(socket.get(), device, mtu, true)) < 0) {
      reason = "cannot set the MTU or bring " + device + " up: " + NlText(failure);
    } else if ((failure = AddAddress(socket.get(), static_cast<int>(ifindex), local.get())) < 0) {
      reason = "cannot add address " + family.address + " to " + device + ": " + NlText(failure);
    } else if ((failure = AddLocalRoute(socket.get(), static_cast<int>(ifindex), range.get())) < 0) {
      reason = "cannot add local route " + family.localRange + " on " + device + ": " + NlText(failure);
    }
  }
  if (reason.empty()) return true;
  if (error) *error = reason;
  return false;
}

bool SetDeviceMtu(const std::string& device, int mtu, std::string* error) {
  std::string reason;
  if (NlSocket socket = Connect(&reason)) {
    // `up` is false here, so a device that is down stays down.
    const int failure = ChangeLink(socket.get(), device, mtu, false);
    if (failure >= 0) return true;
    reason = "cannot set the MTU of " + device + ": " + NlText(failure);
  }
  if (error) *error = reason;
  return false;
}

}  // namespace foundation
