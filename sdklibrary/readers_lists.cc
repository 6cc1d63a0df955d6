// Readers of the captive-portal, local-proxy and firewall reports and of the traffic lists
// that the local-proxy, firewall and streaming reports share.

#include <arpa/inet.h>

#include <string>

#include "sdklibrary/calls_common.h"
#include "sdklibrary/json_values.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

constexpr uint32_t kMaxCaptiveNetworks = 275;
constexpr size_t kMaxServices = 100;

bool Iterable(const Json::Value& value) { return value.isArray() || value.isObject(); }

// Copies each element's text into `out`, at most N; false when an element did not fit whole
// (more than N of them, or a text cut to the field).
template <size_t N, size_t M>
bool ReadTexts(char (&out)[N][M], uint16_t& count, const Json::Value& list) {
  count = 0;
  bool exact = true;
  if (!Iterable(list)) return true;
  for (const Json::Value& element : list) {
    if (count == N) return false;
    const std::string text = jsonToString(element);
    if (text.size() >= M) exact = false;
    copyText(out[count++], text);
  }
  return exact;
}

// Converts each element's text with inet_pton into the next slot; a text that does not
// convert is skipped rather than stored as the zero address.
template <typename Address, size_t N>
bool ReadAddresses(int family, Address (&out)[N], uint16_t& count, const Json::Value& list) {
  count = 0;
  bool exact = true;
  if (!Iterable(list)) return true;
  for (const Json::Value& element : list) {
    if (count == N) return false;
    Address address{};
    if (inet_pton(family, jsonToString(element).c_str(), &address) != 1) {
      exact = false;
      continue;
    }
    out[count++] = address;
  }
  return exact;
}

template <size_t N>
bool ReadPorts(BrevantoSDK_ProtocolPortPair (&out)[N], uint16_t& count, const Json::Value& list) {
  count = 0;
  bool exact = true;
  if (!Iterable(list)) return true;
  for (const Json::Value& element : list) {
    if (count == N) return false;
    BrevantoSDK_ProtocolPortPair& port = out[count++];
    const std::string proto = memberText(element, "proto");
    if (proto == "tcp") {
      port.protocol = BrevantoSDK_PortProtocol_Tcp;
    } else if (proto == "udp") {
      port.protocol = BrevantoSDK_PortProtocol_Udp;
    } else if (proto == "icmp") {
      port.protocol = BrevantoSDK_PortProtocol_Icmp;
    } else {
      exact = false;  // the protocol is left as it was
    }
    port.port = static_cast<uint16_t>(memberInt64(element, "port"));
    port.portRangeEnd = static_cast<uint16_t>(memberInt64(element, "portRangeEnd"));
  }
  return exact;
}

}  // namespace

template <typename Record>
void setTrafficLists(Record& result, const Json::Value& payload) {
  uint32_t inexact = 0;
  if (!ReadTexts(result.domains, result.domainsCount, jsonMember(payload, "domains"))) {
    inexact |= BrevantoSDK_TrafficList_Domains;
  }
  if (!ReadAddresses(AF_INET, result.ipv4, result.ipv4Count, jsonMember(payload, "ipv4"))) {
    inexact |= BrevantoSDK_TrafficList_IPv4;
  }
  if (!ReadAddresses(AF_INET6, result.ipv6, result.ipv6Count, jsonMember(payload, "ipv6"))) {
    inexact |= BrevantoSDK_TrafficList_IPv6;
  }
  if (!ReadPorts(result.ports, result.portsCount, jsonMember(payload, "ports"))) {
    inexact |= BrevantoSDK_TrafficList_Ports;
  }
  result.inexactLists = inexact;
}

template void setTrafficLists(BrevantoSDK_StreamingSettingsResult&, const Json::Value&);
template void setTrafficLists(BrevantoSDK_FirewallSettingsResult&, const Json::Value&);
template void setTrafficLists(BrevantoSDK_LocalProxySettingsResult&, const Json::Value&);

void setCaptiveNetworksResult(BrevantoSDK_CaptivePortalCheckResult& result,
                              const Json::Value& payload) {
  result.adapterCount = 0;
  const Json::Value& networks = jsonMember(payload, "networks");
  if (!Iterable(networks)) return;
  for (const Json::Value& network : networks) {
    if (result.adapterCount == kMaxCaptiveNetworks) break;
    copyText(result.adapterIDs[result.adapterCount++], jsonToString(network));
  }
}

void setLocalProxyResult(BrevantoSDK_LocalProxySettingsResult& result, const Json::Value& payload) {
  result.enabled = memberBool(payload, "enabled");
  result.domainWatchlistEnabled = memberBool(payload, "watchlist_enabled");
  const std::string match_mode = memberText(payload, "matchMode");
  if (match_mode == "allowlist") result.matchMode = 0;
  if (match_mode == "denylist") result.matchMode = 1;
  setTrafficLists(result, payload);

  result.serviceCount = 0;
  const Json::Value& services = jsonMember(payload, "domain_watchlist");
  if (!Iterable(services)) return;
  for (const Json::Value& entry : services) {
    if (result.serviceCount == kMaxServices) break;
    BrevantoSDK_LocalProxyService& service = result.services[result.serviceCount++];
    copyText(service.title, memberText(entry, "title"));
    service.enabled = memberBool(entry, "enabled");
    ReadTexts(service.watchedDomains, service.watchedDomainCount,
              jsonMember(entry, "watchedDomains"));
    ReadTexts(service.proxiedDomains, service.proxiedDomainCount,
              jsonMember(entry, "proxiedDomains"));
  }
}

void setFirewallResult(BrevantoSDK_FirewallSettingsResult& result, const Json::Value& payload) {
  const std::string mode = memberText(payload, "mode");
  result.mode = mode == "allowlist"  ? BrevantoSDK_FirewallMode_Allowlist
                : mode == "denylist" ? BrevantoSDK_FirewallMode_Denylist
                                     : BrevantoSDK_FirewallMode_Off;
  setTrafficLists(result, payload);
}

}  // namespace brevantosdk
