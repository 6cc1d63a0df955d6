#ifndef PROXYPROTO_NET_NETWORK_MANAGER_H_
#define PROXYPROTO_NET_NETWORK_MANAGER_H_

// The local proxy's choice of network adapter for each proxied flow: process-wide state behind
// free functions. It keeps its own copy of the adapter list, a quality and latency record per
// adapter, the default and captive adapters, the routing mode and the custom mapping rules
// (destination address -> the kind of adapter its flows must use), answers which adapter a
// destination goes through, and notices when the best adapter changes: then it tells the proxy
// controller and closes the proxied connections that should move.
//
// Any thread. One recursive lock, interfaceListCrit, guards the state; it is the last lock in
// the order filter lock -> DNS-cache lock -> interfaceListCrit. The proxy controller's change
// handlers run under it and take no lock ranked before it. Connections are closed only after it
// is released.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "net/networkdata.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/socket_address.h"

namespace proxyproto::net {

// How flows are spread over the adapters: 0 single (rule or subnet, captive, else default
// adapter), 1 failover (one best adapter by quality and priority), 2 round robin (over the
// adapters of the best quality level present).
enum RoutingMode : int { ROUTING_SINGLE = 0, ROUTING_FAILOVER = 1, ROUTING_ROUND_ROBIN = 2 };

// An adapter's quality as the proxy statistics judge it; a lower value is better.
enum class Quality : int { Stable = 0, Initial = 1, Failing = 2, Failed = 3, Unknown = 4 };

// Why the best adapter is being looked at again.
enum class ChangeReason : int { NetworkChanged = 0, QualityChanged = 1 };

// What the selection knows of one adapter. A record made on first use is {0, Initial}.
struct InterfaceInfo {
  uint16_t latency = 0;  // milliseconds; 0 = no sample yet
  Quality quality = Quality::Initial;
};

void SetRoutingMode(RoutingMode mode);
RoutingMode GetRoutingMode();
// "failover" and "round_robin" name their modes; any other text is single.
RoutingMode RoutingModeFromString(const std::string& text);
// "single", "failover" or "round_robin".
std::string RoutingModeToString(RoutingMode mode);
// "Stable", "Initial", "Failing", "Failed", or "Unknown" for any other value.
const char* QualityToString(Quality quality);
// Equal once Unknown counts as Initial: the two qualities are on one round-robin level.
bool AreRoundRobinQualityLevelsMatching(Quality a, Quality b);

// Replaces the adapter list (its order breaks every tie) and appends to `gone` the guids of the
// adapters that disappeared or changed their local address. Then looks at the best adapter.
void SetNetworkList(const brevanto::NetworkDataList& networks, std::vector<std::string>& gone);
// Set the default and the captive-portal adapter (empty clears); each looks at the best
// adapter afterwards.
void SetDefaultNetwork(const std::string& guid);
void SetCaptiveNetwork(const std::string& guid);
std::string GetDefaultNetwork();
std::string GetCaptiveNetwork();

// The first listed adapter with this guid (an empty guid matches any) and this family (0
// matches any); an empty record when none.
brevanto::NetworkData GetNetwork(const std::string& guid, int family);
// The adapter for a flow to `destination`; an empty record (empty guid) when there is none.
// `lowLatency` prefers the adapter with the lowest measured latency (DNS flows).
brevanto::NetworkData GetBestNetwork(const rtc::SocketAddress& destination, bool lowLatency = false);
// The same for a destination without address (any family).
brevanto::NetworkData GetBestNetwork(bool lowLatency = false);
// Whether proxied traffic currently goes through the adapter.
bool IsNetworkUsed(const std::string& guid);
// A listed adapter with this guid has an address and a priority below NEVER.
bool IsNetworkAvailable(const std::string& guid);
// Flows to `address` stay on a local network: a custom rule for the address fits a listed
// adapter, or the address is inside a listed adapter's IPv4 subnet.
bool IsForLocalNetwork(const rtc::IPAddress& address);
// `address` is inside the IPv4 subnet of `network`; IPv6 addresses never count as local.
bool IsForLocalNetwork(const rtc::IPAddress& address, const brevanto::NetworkData& network);
// The adapters that need monitoring pings to `target`.
std::set<std::string> GetPingInterfaces(const rtc::IPAddress& target);
// Calls `visit` for every listed adapter in list order, with the lock held.
void ForEachNetwork(const std::function<void(const brevanto::NetworkData&, const InterfaceInfo&)>& visit);

// Records an adapter's new quality; a change tells the proxy controller, may close the
// adapter's connections (round robin) and looks at the best adapter.
void SetNetworkQuality(const std::string& guid, Quality quality);
// Unknown for an adapter without record (none is made).
Quality GetNetworkQuality(const std::string& guid);
void SetNetworkStats(const std::string& guid, uint16_t latency);
// 0 for an adapter without record.
uint16_t GetNetworkLatency(const std::string& guid);
// Forgets every quality and latency record; the rules and the last best adapter stay.
void ResetNetworkStates();

// Flows to `destination` must use an adapter that fits `rule`. A rule that an existing rule of
// the destination already fits is not added again. Logs the rules it adds.
void AddCustomMappingRule(const rtc::IPAddress& destination, const brevanto::NetworkData& rule);
void RemoveCustomMappingRule(const rtc::IPAddress& destination);
void ClearCustomMappingRules();
// The adapter `network` fits the pattern `rule`: every set field of the rule among guid, ISP
// name, adapter type and address holds for the adapter. Take no lock.
bool InterfaceMatchesRule(const brevanto::NetworkData& rule, const brevanto::NetworkData& network);
bool InterfaceMatchesRuleList(const std::vector<brevanto::NetworkData>& rules, const brevanto::NetworkData& network);

// Closes the proxied connections of one adapter. The TCP, UDP and ICMP flow proxies each add
// one while they exist; closers run on the caller's thread, without interfaceListCrit, and must
// not add or remove closers themselves.
using SocketCloser = std::function<void(const std::string& guid)>;
// An id for RemoveSocketCloser. Once RemoveSocketCloser returned, the closer is not running
// and is never called again.
int AddSocketCloser(SocketCloser closer);
void RemoveSocketCloser(int id);
// Has every closer close the adapter's connections; nothing for an empty guid.
void CloseSocketsFor(const std::string& guid);

// Compares the best adapter with the one last seen; on a change tells the proxy controller and
// closes the connections that should move. Nothing while a captive adapter is set.
void CheckIfBestNetworkChanged(ChangeReason reason);

// Back to the state at program start (single mode, no adapters, rules, records or closers).
void ResetForTesting();

}  // namespace proxyproto::net

#endif  // PROXYPROTO_NET_NETWORK_MANAGER_H_
