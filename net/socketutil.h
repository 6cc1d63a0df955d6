#ifndef NET_SOCKETUTIL_H_
#define NET_SOCKETUTIL_H_

#include <cstdint>

namespace brevanto {

// Pins socket `fd` to the interface `interface_name`, so that its traffic leaves through that
// adapter whatever the routing table prefers. `family` is the socket's address family and
// must be AF_INET or AF_INET6. Returns false, with an error log line, for another family,
// an unknown interface or a refused socket option.
bool BindSocketToNetwork(int fd, const char* interface_name, int family);

// The firewall mark (SO_MARK) that every socket the engine opens for its own traffic
// carries, so that policy routing keeps that traffic off the tunnel. One value for the whole
// process; 0, the default, means no mark. Safe from any thread.
void SetEngineSocketMark(uint32_t mark);
uint32_t GetEngineSocketMark();
// Gives socket `fd` the engine's mark. True when there is no mark to give or it was set;
// false, with an error log line, when the kernel refused it (it needs CAP_NET_ADMIN).
bool ApplyEngineSocketMark(int fd);

// The mark the engine gives its own sockets while it runs, and the routing table of the
// tunnel device: policy rules send every packet without the mark to that table, whose default
// route is the tunnel, so the engine's own traffic keeps to the computer's networks.
inline constexpr uint32_t kEngineSocketMark = 0x6276;
inline constexpr uint32_t kTunnelRouteTable = 0x6276;
// The priority of the rule "not fwmark kEngineSocketMark lookup kTunnelRouteTable"; the rule
// that keeps the main table's specific routes ("lookup main suppress_prefixlength 0") sits one
// below it. Both come before the main table's own rule (32766).
inline constexpr uint32_t kTunnelRulePriority = 25206;

// Makes kEngineSocketMark the engine's mark and the packet-socket factory's creation hook
// give it to every socket it makes. When the kernel refuses marks (no CAP_NET_ADMIN) it says so
// once and leaves sockets unmarked: without the capability there is no tunnel device either.
void StartMarkingEngineSockets();

}  // namespace brevanto

#endif  // NET_SOCKETUTIL_H_
