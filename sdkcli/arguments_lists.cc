// The actions whose words form lists: DNS servers, forwarded ports, downstream subnets, the
// rule lists and the DSCP values and queues. A list with more words than it holds is refused
// before any word is converted; a wrong word stops the action before anything is sent.

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "sdkcli/arguments.h"
#include "sdkcli/arguments_internal.h"
#include "sdkcli/calls.h"
#include "sdkcli/usage_lines.h"

namespace arguments {
namespace {

constexpr int kRuleListCapacity = 100;
constexpr int kDnsCapacity = 3;
constexpr int kForwardPortCapacity = 20;
constexpr int kSubnetCapacity = 20;
constexpr int kDscpCapacity = 64;

enum Verb { kSet, kAdd, kRem };

template <typename Entry>
struct Verbs {
  int (*set)(int, const Entry*);
  int (*add)(int, const Entry*);
  int (*rem)(int, const Entry*);

  int call(Verb verb, int count, const Entry* entries) const {
    switch (verb) {
      case kAdd:
        return add(count, entries);
      case kRem:
        return rem(count, entries);
      case kSet:
        break;
    }
    return set(count, entries);
  }
};

// How a rule list answers a wrong verb.
enum class BadVerb { kInvalid, kMissing };

// The verb of a rule list (w2); false with the answer in `status` when there is none.
bool readVerb(const Words& w, const char* line, BadVerb bad, Verb* verb, int* status) {
  if (w.n == 1) {
    *status = missingParameters(line);
    return false;
  }
  if (w.is(2, "set")) {
    *verb = kSet;
  } else if (w.is(2, "add")) {
    *verb = kAdd;
  } else if (w.is(2, "rem")) {
    *verb = kRem;
  } else {
    *status = bad == BadVerb::kMissing ? missingParameters(line) : invalidParameters(line);
    return false;
  }
  return true;
}

int domainList(const Words& w, const char* line, BadVerb bad, const Verbs<DomainSlot>& verbs) {
  Verb verb = kSet;
  int status = 0;
  if (!readVerb(w, line, bad, &verb, &status)) return status;
  const int count = w.n - 2;
  if (count > kRuleListCapacity) return tooManyWords(usage::kDomainsLimit, kRuleListCapacity);
  DomainSlot domains[kRuleListCapacity] = {};
  for (int i = 0; i < count; ++i) std::snprintf(domains[i], sizeof(domains[i]), "%s", w.w(3 + i));
  return verbs.call(verb, count, domains);
}

template <typename Address>
int addressList(const Words& w, const char* line, int family, const Verbs<Address>& verbs) {
  Verb verb = kSet;
  int status = 0;
  if (!readVerb(w, line, BadVerb::kInvalid, &verb, &status)) return status;
  const int count = w.n - 2;
  if (count > kRuleListCapacity) return tooManyWords(usage::kAddressesLimit, kRuleListCapacity);
  Address addresses[kRuleListCapacity] = {};
  for (int i = 0; i < count; ++i) {
    if (inet_pton(family, w.w(3 + i), &addresses[i]) != 1) return invalidParameters(line);
  }
  return verbs.call(verb, count, addresses);
}

int fixedDelayIpList(const Words& w) {
  Verb verb = kSet;
  int status = 0;
  if (!readVerb(w, usage::kFixedDelayIps, BadVerb::kMissing, &verb, &status)) return status;
  const int count = w.n - 2;
  if (count > kRuleListCapacity) return tooManyWords(usage::kAddressesLimit, kRuleListCapacity);
  AddressSlot addresses[kRuleListCapacity] = {};
  for (int i = 0; i < count; ++i) {
    std::snprintf(addresses[i], sizeof(addresses[i]), "%s", w.w(3 + i));
  }
  return Verbs<AddressSlot>{setFixedDelayIPs, addFixedDelayIPs, remFixedDelayIPs}.call(verb, count,
                                                                                       addresses);
}

// The usage lines that answer a wrong port word, by verb.
struct PortLines {
  const char* set;
  const char* add;
  const char* rem;
};

int portList(const Words& w, const char* line, BadVerb bad, const PortLines& lines,
             const Verbs<BrevantoSDK_ProtocolPortPair>& verbs) {
  Verb verb = kSet;
  int status = 0;
  if (!readVerb(w, line, bad, &verb, &status)) return status;
  const int count = w.n - 2;
  if (count > kRuleListCapacity) return tooManyWords(usage::kPortRulesLimit, kRuleListCapacity);
  BrevantoSDK_ProtocolPortPair ports[kRuleListCapacity] = {};
  if (!processPortArguments(count, w.from(3), ports, true, true)) {
    return invalidParameters(verb == kSet ? lines.set : verb == kAdd ? lines.add : lines.rem);
  }
  return verbs.call(verb, count, ports);
}

// The four rule lists of the firewall, the streaming rules or the streaming bypass; -1 when w1
// names none of them.
struct RuleLists {
  const char* domainsLine;
  const char* ipv4Line;
  const char* ipv6Line;
  const char* portsLine;
  PortLines portLines;
  Verbs<DomainSlot> domains;
  Verbs<in_addr> ipv4;
  Verbs<in6_addr> ipv6;
  Verbs<BrevantoSDK_ProtocolPortPair> ports;
};

int ruleListAction(const Words& w, const RuleLists& lists) {
  if (w.is(1, "domains")) return domainList(w, lists.domainsLine, BadVerb::kInvalid, lists.domains);
  if (w.is(1, "ipv4")) return addressList(w, lists.ipv4Line, AF_INET, lists.ipv4);
  if (w.is(1, "ipv6")) return addressList(w, lists.ipv6Line, AF_INET6, lists.ipv6);
  if (w.is(1, "ports")) {
    return portList(w, lists.portsLine, BadVerb::kInvalid, lists.portLines, lists.ports);
  }
  return -1;
}

}  // namespace

int firewallAction(const Words& w) {
  static const RuleLists kLists = {
      usage::kFirewallDomains,
      usage::kFirewallIPv4,
      usage::kFirewallIPv6,
      usage::kFirewallPorts,
      {usage::kFirewallPortsSet, usage::kFirewallPortsAdd, usage::kFirewallPortsRem},
      {setFirewallDomains, addFirewallDomains, remFirewallDomains},
      {setFirewallIPv4, addFirewallIPv4, remFirewallIPv4},
      {setFirewallIPv6, addFirewallIPv6, remFirewallIPv6},
      {setFirewallPorts, addFirewallPorts, remFirewallPorts}};
  if (w.n == 0) return missingParameters(usage::kFirewall);
  if (w.is(1, "mode")) {
    static constexpr Named kModes[] = {{"allowlist", BrevantoSDK_FirewallMode_Allowlist},
                                       {"denylist", BrevantoSDK_FirewallMode_Denylist},
                                       {"off", BrevantoSDK_FirewallMode_Off}};
    if (w.n == 1) return missingParameters(usage::kFirewallMode);
    int mode = 0;
    if (namedValue(kModes, w.w(2), &mode)) {
      return setFirewallMode(static_cast<BrevantoSDK_FirewallMode>(mode));
    }
    return invalidParameters(usage::kFirewallMode);
  }
  const int status = ruleListAction(w, kLists);
  return status >= 0 ? status : invalidParameters(usage::kFirewall);
}

int streamingAction(const Words& w) {
  static const RuleLists kLists = {
      usage::kStreamingDomains,
      usage::kStreamingIPv4,
      usage::kStreamingIPv6,
      usage::kStreamingPorts,
      {usage::kStreamingPortsSet, usage::kStreamingPortsAdd, usage::kStreamingPortsRem},
      {setStreamingDomains, addStreamingDomains, remStreamingDomains},
      {setStreamingIPv4, addStreamingIPv4, remStreamingIPv4},
      {setStreamingIPv6, addStreamingIPv6, remStreamingIPv6},
      {setStreamingPorts, addStreamingPorts, remStreamingPorts}};
  if (w.n == 0) return missingParameters(usage::kStreaming);
  const int status = ruleListAction(w, kLists);
  return status >= 0 ? status : invalidParameters(usage::kStreaming);
}

int streamingBypassAction(const Words& w) {
  static const RuleLists kLists = {
      usage::kBypassDomains,
      usage::kBypassIPv4,
      usage::kBypassIPv6,
      usage::kBypassPorts,
      {usage::kBypassPortsSet, usage::kBypassPortsAdd, usage::kBypassPortsRem},
      {setLocalProxyDomains, addLocalProxyDomains, remLocalProxyDomains},
      {setLocalProxyIPv4, addLocalProxyIPv4, remLocalProxyIPv4},
      {setLocalProxyIPv6, addLocalProxyIPv6, remLocalProxyIPv6},
      {setLocalProxyPorts, addLocalProxyPorts, remLocalProxyPorts}};
  if (w.n == 0) return missingParameters(usage::kBypass);
  if (w.is(1, "service")) {
    if (w.n == 1) return missingParameters(usage::kBypassService);
    if (w.is(2, "enable")) return setLocalProxyGlobalDomainWatchlistEnable(true);
    if (w.is(2, "disable")) return setLocalProxyGlobalDomainWatchlistEnable(false);
    if (w.n == 2) return missingParameters(usage::kBypassService);
    bool on = false;
    if (onOff(w.w(3), &on)) return setStreamingBypass(w.w(2), on);
    return invalidParameters(usage::kBypassService);
  }
  const int status = ruleListAction(w, kLists);
  return status >= 0 ? status : invalidParameters(usage::kBypass);
}

int fixedDelayAction(const Words& w) {
  if (w.n == 0) return missingParameters(usage::kFixedDelay);
  if (w.is(1, "domains")) {
    return domainList(w, usage::kFixedDelayDomains, BadVerb::kMissing,
                      {setFixedDelayDomains, addFixedDelayDomains, remFixedDelayDomains});
  }
  if (w.is(1, "ips")) return fixedDelayIpList(w);
  if (w.is(1, "ports")) {
    const char* line = usage::kFixedDelayPorts;
    return portList(w, line, BadVerb::kMissing, {line, line, line},
                    {setFixedDelayPorts, addFixedDelayPorts, remFixedDelayPorts});
  }
  uint32_t milliseconds = 0;
  if (str_to_uint32(w.w(1), &milliseconds)) return setFixedDelay(milliseconds);
  return invalidParameters(usage::kFixedDelay);
}

int residentialProxyAction(const Words& w) {
  bool on = false;
  if (w.n >= 1 && onOff(w.w(1), &on)) return setResidentialProxyEnabled(on);
  if (w.is(1, "ports")) {
    const char* line = usage::kResidentialProxyPorts;
    return portList(w, line, BadVerb::kMissing, {line, line, line},
                    {setResidentialProxyPorts, addResidentialProxyPorts, remResidentialProxyPorts});
  }
  return invalidParameters(usage::kResidentialProxy);
}

int dnsAction(const Words& w) {
  if (w.n > kDnsCapacity) return tooManyWords(usage::kDnsLimit, kDnsCapacity);
  DnsServerSlot servers[kDnsCapacity] = {};
  for (int i = 0; i < w.n; ++i) std::snprintf(servers[i], sizeof(servers[i]), "%s", w.w(1 + i));
  return setDnsServers(w.n, servers);
}

int forwardPortsAction(const Words& w) {
  if (w.n > kForwardPortCapacity) {
    return tooManyWords(usage::kForwardPortsLimit, kForwardPortCapacity);
  }
  AddressSlot hosts[kForwardPortCapacity] = {};
  char* portWords[kForwardPortCapacity] = {};
  for (int i = 0; i < w.n; ++i) {
    char* word = w.w(1 + i);
    char* colon = std::strchr(word, ':');
    if (colon != nullptr) {
      *colon = '\0';
      std::snprintf(hosts[i], sizeof(hosts[i]), "%s", word);
      word = colon + 1;
    }
    portWords[i] = word;
  }
  BrevantoSDK_ProtocolPortPair ports[kForwardPortCapacity] = {};
  if (!processPortArguments(w.n, portWords, ports, false, false)) {
    return invalidParameters(usage::kForwardPorts);
  }
  return setForwardPorts(w.n, ports, hosts);
}

int subnetsAction(const Words& w) {
  if (w.n > kSubnetCapacity) return tooManyWords(usage::kSubnetsLimit, kSubnetCapacity);
  BrevantoSDK_Subnet subnets[kSubnetCapacity] = {};
  if (!processSubnetArguments(w.n, w.from(1), subnets)) return invalidParameters(usage::kSubnets);
  return setDownstreamSubnets(w.n, subnets);
}

int dscpAction(const Words& w) {
  if (w.n == 0) return missingParameters(usage::kDscpQueues);
  if (w.is(1, "queues")) {
    if (w.n == 1) return missingParameters(usage::kDscpQueues);
    Verb verb = kSet;
    const char* line = nullptr;
    if (w.is(2, "add")) {
      verb = kAdd;
      line = usage::kDscpQueuesAdd;
    } else if (w.is(2, "set")) {
      line = usage::kDscpQueuesSet;
    } else if (w.is(2, "rem")) {
      verb = kRem;
      line = usage::kDscpQueuesRem;
    } else {
      return invalidParameters(usage::kDscpQueues);
    }
    const int words = w.n - 2;
    if (words > kDscpCapacity) return tooManyWords(usage::kDscpQueuesLimit, kDscpCapacity);
    BrevantoSDK_DSCPQueue queues[kDscpCapacity] = {};
    uint8_t queueCount = 0;
    if (!processDscpQueueArguments(words, w.from(3), &queueCount, queues, verb == kRem)) {
      return invalidParameters(line);
    }
    return Verbs<BrevantoSDK_DSCPQueue>{setDscpQueues, addDscpQueues, remDscpQueues}.call(
        verb, queueCount, queues);
  }
  if (w.is(1, "monitor")) {
    const int count = w.n - 1;
    if (count > kDscpCapacity) return tooManyWords(usage::kDscpValuesLimit, kDscpCapacity);
    uint8_t values[kDscpCapacity] = {};
    if (!processDscpArguments(count, w.from(2), values)) {
      return invalidParameters(usage::kDscpMonitor);
    }
    return setDscpMonitoringTags(count, values);
  }
  return unknownAction();
}

}  // namespace arguments
