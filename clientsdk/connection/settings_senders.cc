#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/connection/command_table.h"
#include "foundation/system_log.h"

// The senders that change the engine's settings: tunnel behaviour, privacy, the streaming,
// firewall and local-proxy lists, vendor settings, traffic rules and the fixed delay.
namespace brevanto::client {
namespace {

using namespace commands;

constexpr char kFixedDelay[] = "fixed_delay";
constexpr char kResidentialProxy[] = "residential_proxy";

// A rule with one action and no conditions yet.
Json::Value BaseTrafficRule(const char* actionType, TrafficRuleChangeMethod method) {
  Json::Value rule(Json::objectValue);
  Json::Value action(Json::objectValue);
  action["type"] = actionType;
  rule["actions"].append(action);
  rule["change"] = wire(method);
  rule["conditions"] = Json::Value(Json::arrayValue);
  return rule;
}

Json::Value createBaseFixedDelayTrafficRule(TrafficRuleChangeMethod method) {
  return BaseTrafficRule(kFixedDelay, method);
}

// `rule` with its one condition, its logic and its id.
Json::Value CompleteRule(Json::Value rule, const char* conditionType, Json::Value values, const char* id) {
  Json::Value condition(Json::objectValue);
  condition["type"] = conditionType;
  condition["value"] = std::move(values);
  rule["conditions"] = Json::Value(Json::arrayValue);
  rule["conditions"].append(std::move(condition));
  rule["conditions_logic"] = "or";
  rule["id"] = id;
  return rule;
}

}  // namespace

void BrevantoHandler::setMode(BondingMode mode) { CommandSender::send(*this, kSetMode, mode); }

void BrevantoHandler::setConnectionTransportMode(TransportMode transportMode) {
  CommandSender::send(*this, kSetConnectionTransportMode, transportMode);
}

void BrevantoHandler::setTcpCca(TcpCca cca) {
  if (std::optional<std::string> command = CommandSender::text(kSetTcpCca, rawValue(cca), cca)) sendCommand(command);
}

void BrevantoHandler::setTunnelEncrypted(bool encrypted) { CommandSender::send(*this, kSetTunnelEncrypted, encrypted); }

void BrevantoHandler::setChaChaEncrypted(bool encrypted) { CommandSender::send(*this, kSetChaChaEncrypted, encrypted); }

void BrevantoHandler::setJumboPackets(bool useJumbo) { CommandSender::send(*this, kSetJumboPackets, useJumbo); }

void BrevantoHandler::setHeaderCompression(bool enable) { CommandSender::send(*this, kSetHeaderCompression, enable); }

void BrevantoHandler::setOverflowThreshold(double mbpsOverflow) {
  CommandSender::send(*this, kSetOverflowThreshold, mbpsOverflow);
}

void BrevantoHandler::setPriorityOverflowThreshold(double mbpsOverflow) {
  CommandSender::send(*this, kSetPriorityOverflowThreshold, mbpsOverflow);
}

void BrevantoHandler::setMaximumConnectRetry(uint32_t timeout) {
  CommandSender::send(*this, kSetMaximumConnectRetry, timeout);
}

void BrevantoHandler::setMaximumTransportRetry(uint32_t timeout) {
  CommandSender::send(*this, kSetMaximumTransportRetry, timeout);
}

void BrevantoHandler::setUlpReportIntervalSeconds(uint32_t interval) {
  CommandSender::send(*this, kSetUlpReportIntervalSeconds, interval);
}

void BrevantoHandler::setReportingEncryptionKey(const std::string& key128bit) {
  CommandSender::send(*this, kSetReportingEncryptionKey, key128bit);
}

void BrevantoHandler::setAdvancedIspStats(bool enabled) { CommandSender::send(*this, kSetAdvancedIspStats, enabled); }

void BrevantoHandler::setIpLeak(bool ipLeak) { CommandSender::send(*this, kSetIpLeak, ipLeak); }

void BrevantoHandler::setRequestToDisableDoH(bool requestToDisable) {
  CommandSender::send(*this, kSetRequestToDisableDoH, requestToDisable);
}

void BrevantoHandler::setDoNotStoreCredentials(bool doNotStore) {
  CommandSender::send(*this, kSetDoNotStoreCredentials, doNotStore);
}

void BrevantoHandler::setDNSServers(const std::vector<std::string>& servers) {
  CommandSender::send(*this, kSetDNSServers, servers);
}

void BrevantoHandler::setExcludedIPRanges(const std::vector<IPRange>& excludedRanges) {
  CommandSender::send(*this, kSetExcludedIPRanges, excludedRanges);
}

void BrevantoHandler::setDownstreamSubnets(const std::vector<Subnet>& subnets) {
  CommandSender::send(*this, kSetDownstreamSubnets, subnets);
}

void BrevantoHandler::setStreamingDomains(const std::vector<std::string>& domains) {
  CommandSender::send(*this, kSetStreamingDomains, domains);
}

void BrevantoHandler::setStreamingIPv4(const std::vector<std::string>& ipv4) {
  CommandSender::send(*this, kSetStreamingIPv4, ipv4);
}

void BrevantoHandler::setStreamingIPv6(const std::vector<std::string>& ipv6) {
  CommandSender::send(*this, kSetStreamingIPv6, ipv6);
}

void BrevantoHandler::setStreamingPorts(const std::vector<StreamingPort>& ports) {
  CommandSender::send(*this, kSetStreamingPorts, ports);
}

void BrevantoHandler::refreshStreamingSettings() { CommandSender::send(*this, kRefreshStreamingSettings); }

void BrevantoHandler::setFirewallMode(FirewallMode mode) { CommandSender::send(*this, kSetFirewallMode, mode); }

void BrevantoHandler::setFirewallDomains(const std::vector<std::string>& domains) {
  CommandSender::send(*this, kSetFirewallDomains, domains);
}

void BrevantoHandler::setFirewallIPv4(const std::vector<std::string>& ipv4) {
  CommandSender::send(*this, kSetFirewallIPv4, ipv4);
}

void BrevantoHandler::setFirewallIPv6(const std::vector<std::string>& ipv6) {
  CommandSender::send(*this, kSetFirewallIPv6, ipv6);
}

void BrevantoHandler::setFirewallPorts(const std::vector<FirewallPort>& ports) {
  CommandSender::send(*this, kSetFirewallPorts, ports);
}

void BrevantoHandler::setLocalProxyGlobalDomainWatchlistEnable(bool watchlistEnabled) {
  CommandSender::send(*this, kSetLocalProxyGlobalDomainWatchlistEnable, watchlistEnabled);
}

void BrevantoHandler::resetLocalProxyDomainWatchlist() { CommandSender::send(*this, kResetLocalProxyDomainWatchlist); }

void BrevantoHandler::refreshLocalProxy() { CommandSender::send(*this, kRefreshLocalProxy); }

void BrevantoHandler::setLocalProxyEnabled(bool enabled) { CommandSender::send(*this, kSetLocalProxyEnabled, enabled); }

void BrevantoHandler::setLocalProxyMatchMode(ProxyMatchMode matchMode) {
  CommandSender::send(*this, kSetLocalProxyMatchMode, matchMode);
}

void BrevantoHandler::setLocalProxyDomains(const std::vector<std::string>& domains) {
  CommandSender::send(*this, kSetLocalProxyDomains, domains);
}

void BrevantoHandler::setLocalProxyIPv4(const std::vector<std::string>& ipv4) {
  CommandSender::send(*this, kSetLocalProxyIPv4, ipv4);
}

void BrevantoHandler::setLocalProxyPorts(const std::vector<LocalProxyPort>& ports) {
  CommandSender::send(*this, kSetLocalProxyPorts, ports);
}

void BrevantoHandler::setLocalProxyDomainWatchlistEnable(const std::string& title, bool enabled) {
  CommandSender::send(*this, kSetLocalProxyDomainWatchlistEnable, title, enabled);
}

void BrevantoHandler::setLocalProxyWatchList(const LocalProxyDomainWatchListItem& domainWatchList) {
  std::optional<std::vector<LocalProxyDomainWatchListItem>> merged;
  {
    std::lock_guard<std::mutex> lock(watch_lists_mutex_);
    if (localProxyWatchLists_) {
      std::vector<LocalProxyDomainWatchListItem>& lists = *localProxyWatchLists_;
      auto same_title = std::find_if(lists.begin(), lists.end(), [&](const LocalProxyDomainWatchListItem& item) {
        return item.title == domainWatchList.title;
      });
      if (same_title != lists.end()) {
        *same_title = domainWatchList;
      } else {
        lists.push_back(domainWatchList);
      }
      // Kept as sent, so that a second change before the next report builds on this one.
      merged = lists;
    }
  }
  if (!merged) {
    foundation::SystemLog::write(
        "Not setting the domain watch list: the local proxy's watch lists are not known yet; asking for them");
    refreshLocalProxy();
    return;
  }
  CommandSender::send(*this, kSetLocalProxyWatchList, *merged);
}

void BrevantoHandler::setResidentialProxyEnabled(bool enabled) {
  CommandSender::send(*this, kSetResidentialProxyEnabled, enabled);
}

void BrevantoHandler::setVendorLocalSettings(const Json::Value& settings, bool merged) {
  CommandSender::send(*this, kSetVendorLocalSettings, settings, merged);
}

void BrevantoHandler::refreshVendorLocalSettings(JsonCompletion completionHandler) {
  CommandSender::send(*this, kRefreshVendorLocalSettings, std::move(completionHandler));
}

void BrevantoHandler::refreshVendorRemoteSettings(JsonCompletion completionHandler) {
  CommandSender::send(*this, kRefreshVendorRemoteSettings, std::move(completionHandler));
}

void BrevantoHandler::refreshFeatureFlags() { CommandSender::send(*this, kRefreshFeatureFlags); }

void BrevantoHandler::refreshTrafficRules() { CommandSender::send(*this, kRefreshTrafficRules); }

void BrevantoHandler::setTrafficRules(const std::vector<Json::Value>& rulesJson) {
  CommandSender::send(*this, kSetTrafficRules, rulesJson);
}

void BrevantoHandler::setFixedDelay(int64_t delay) { CommandSender::send(*this, kSetFixedDelay, delay); }

void BrevantoHandler::setFixedDelayDomains(const std::vector<std::string>& domains, TrafficRuleChangeMethod method) {
  setTrafficRules({CompleteRule(createBaseFixedDelayTrafficRule(method), "domains", wire(domains),
                                "fixed_delay_domains")});
}

void BrevantoHandler::setFixedDelayIPs(const std::vector<std::string>& ips, TrafficRuleChangeMethod method) {
  setTrafficRules({CompleteRule(createBaseFixedDelayTrafficRule(method), "ips", wire(ips), "fixed_delay_ips")});
}

void BrevantoHandler::setFixedDelayPorts(const std::vector<ProtocolPortPair>& ports, TrafficRuleChangeMethod method) {
  setTrafficRules({CompleteRule(createBaseFixedDelayTrafficRule(method), "ports", wire(ports), "fixed_delay_ports")});
}

void BrevantoHandler::setResidentialProxyPorts(const std::vector<ProtocolPortPair>& ports,
                                               TrafficRuleChangeMethod method) {
  setTrafficRules({CompleteRule(BaseTrafficRule(kResidentialProxy, method), "ports", wire(ports),
                                "residential_proxy_ports")});
}

}  // namespace brevanto::client
