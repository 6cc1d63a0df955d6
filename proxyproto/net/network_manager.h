#ifndef PROXYPROTO_NET_NETWORK_MANAGER_H_
#define PROXYPROTO_NET_NETWORK_MANAGER_H_

// The local proxy's choice of network for proxied flows: process-wide state behind free
// functions. So far it keeps only the custom mapping rules (destination address -> the kind
// of network its flows must use) and answers the local-network test from them; the adapter
// list, qualities and the choice itself come with the proxy. Any thread: one recursive lock,
// the network-list lock, guards the state; it is the last lock in the order filter lock ->
// DNS-cache lock -> network-list lock.

#include "net/networkdata.h"
#include "rtc_base/ip_address.h"

namespace proxyproto::net {

// The adapter `network` fits the pattern `rule`: every set field of the rule among guid,
// ISP name and adapter type equals the adapter's. Takes no lock.
bool InterfaceMatchesRule(const brevanto::NetworkData& rule, const brevanto::NetworkData& network);

// Flows to `destination` must use a network that fits `rule`. A rule that an existing rule of
// the destination already fits is not added again. Logs the rules it adds.
void AddCustomMappingRule(const rtc::IPAddress& destination, const brevanto::NetworkData& rule);
// Removes every rule.
void ClearCustomMappingRules();

// Flows to `address` stay on a local network. With no adapter list kept yet, that is the case
// only when a custom mapping rule covers the address.
bool IsForLocalNetwork(const rtc::IPAddress& address);

}  // namespace proxyproto::net

#endif  // PROXYPROTO_NET_NETWORK_MANAGER_H_
