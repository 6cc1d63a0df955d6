// The facade's setting operations: each hands one engine setting to the command handler's
// sender of the same purpose, which writes the command. None stores a completion, so any
// thread may call them.
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/facade/brevanto.h"

namespace brevanto::client {

// ---- Connection and tunnel settings.

void Brevanto::setMode(BondingMode mode) { handler_->setMode(mode); }

void Brevanto::setConnectionTransportMode(TransportMode transportMode) {
  handler_->setConnectionTransportMode(transportMode);
}

void Brevanto::setTcpCca(TcpCca cca) { handler_->setTcpCca(cca); }

void Brevanto::setTunnelEncrypted(bool encrypted) { handler_->setTunnelEncrypted(encrypted); }

void Brevanto::setChaChaEncrypted(bool encrypted) { handler_->setChaChaEncrypted(encrypted); }

void Brevanto::setConnectionEncryption(const std::string& adapterID, bool encrypt) {
  handler_->setConnectionEncryption(adapterID, encrypt);
}

void Brevanto::setReportingEncryptionKey(const std::string& key128bit) {
  handler_->setReportingEncryptionKey(key128bit);
}

void Brevanto::setOverflowThreshold(double mbpsOverflow) { handler_->setOverflowThreshold(mbpsOverflow); }

void Brevanto::setPriorityOverflowThreshold(double mbpsOverflow) {
  handler_->setPriorityOverflowThreshold(mbpsOverflow);
}

void Brevanto::setJumboPackets(bool useJumbo) { handler_->setJumboPackets(useJumbo); }

void Brevanto::setHeaderCompression(bool enable) { handler_->setHeaderCompression(enable); }

void Brevanto::setStartupConnect(bool enabled) { handler_->setStartupConnect(enabled); }

void Brevanto::setLanguage(const std::string& language) { handler_->setLanguage(language); }

void Brevanto::setAppName(const std::string& name) { handler_->setAppName(name); }

void Brevanto::setExcludedIPRanges(const std::vector<IPRange>& excludedRanges) {
  handler_->setExcludedIPRanges(excludedRanges);
}

void Brevanto::setDownstreamSubnets(const std::vector<Subnet>& subnets) { handler_->setDownstreamSubnets(subnets); }

void Brevanto::setForwardPorts(const std::vector<ForwardedPort>& ports) { handler_->setForwardPorts(ports); }

void Brevanto::setDNSServers(const std::vector<std::string>& servers) { handler_->setDNSServers(servers); }

void Brevanto::enableAutomaticConnectionPriority(bool enable) { handler_->enableAutomaticConnectionPriority(enable); }

void Brevanto::setUlpReportIntervalSeconds(uint32_t interval) { handler_->setUlpReportIntervalSeconds(interval); }

void Brevanto::setMaximumConnectRetry(uint32_t timeout) { handler_->setMaximumConnectRetry(timeout); }

void Brevanto::setMaximumTransportRetry(uint32_t timeout) { handler_->setMaximumTransportRetry(timeout); }

void Brevanto::setAdvancedIspStats(bool enabled) { handler_->setAdvancedIspStats(enabled); }

void Brevanto::sendFeedback(const std::string& feedback) { handler_->sendFeedback(feedback); }

void Brevanto::sendLogReport(const std::string& fileUrl, const std::string& message, const std::string& email) {
  handler_->sendLogReport(fileUrl, message, email);
}

// ---- Per-network settings.

void Brevanto::setConnectionPriorities(const std::string& connection, ConnectionPriority priority) {
  handler_->setConnectionPriorities(connection, priority);
}

void Brevanto::addAdapterDailyDataLimitBoost(const std::string& adapterID, int64_t additionalBytes) {
  handler_->addAdapterDailyDataLimitBoost(adapterID, additionalBytes);
}

void Brevanto::setAdapterDailyDataLimit(const std::string& adapterID, int64_t allowedBytes) {
  handler_->setAdapterDailyDataLimit(adapterID, allowedBytes);
}

void Brevanto::disableAdapterDailyDataLimit(const std::string& adapterID) {
  handler_->setAdapterDailyDataLimit(adapterID, 0);
}

void Brevanto::setAdapterMonthlyDataLimit(const std::string& adapterID, int64_t allowedBytes, int64_t resetDay) {
  handler_->setAdapterMonthlyDataLimit(adapterID, allowedBytes, resetDay);
}

void Brevanto::setConnectionRateLimit(const std::string& adapterID, int64_t downBps, int64_t upBps) {
  handler_->setConnectionRateLimit(adapterID, downBps, upBps);
}

void Brevanto::disableAdapterMonthlyDataLimit(const std::string& adapterID) {
  handler_->setAdapterMonthlyDataLimit(adapterID, 0, 0);
}

void Brevanto::setConnectionRateLimit(const std::string& adapterID, int64_t bps) {
  handler_->setConnectionRateLimit(adapterID, bps, bps);
}

void Brevanto::setAdapterOverlimitRatelimit(const std::string& adapterID, int64_t bps) {
  handler_->setAdapterOverlimitRatelimit(adapterID, bps);
}

void Brevanto::handleNewAdapter(const std::string& adapterID) { handler_->handleNewAdapter(adapterID); }

void Brevanto::handleAdapterOverlimit(const std::string& adapterID) { handler_->handleAdapterOverlimit(adapterID); }

void Brevanto::resetAdapterUsage(const std::string& adapterID) { handler_->resetAdapterUsage(adapterID); }

void Brevanto::removeAdapter(const std::string& adapterID) { handler_->removeAdapter(adapterID); }

void Brevanto::enableCaptivePortalMode(const std::string& adapterID) { handler_->enableCaptivePortalMode(adapterID); }

void Brevanto::disableCaptivePortalMode() { handler_->disableCaptivePortalMode(); }

void Brevanto::setCaptivePortalEnable(bool enable, const std::string& network) {
  handler_->setCaptivePortalEnable(enable, network);
}

void Brevanto::performIspAction(const std::string& adapterID, const std::string& actionID,
                                const std::optional<Json::Value>& value) {
  handler_->performIspAction(adapterID, actionID, value);
}

// ---- Privacy, sign-in storage and account data.

void Brevanto::setDoNotStoreCredentials(bool doNotStore) { handler_->setDoNotStoreCredentials(doNotStore); }

void Brevanto::setIPLeakProtection(bool enabled) { handler_->setIpLeak(enabled); }

void Brevanto::setAllowTunnelBypass(bool allowed) { handler_->setIpLeak(!allowed); }

void Brevanto::setRequestToDisableDoH(bool disableDoH) { handler_->setRequestToDisableDoH(disableDoH); }

void Brevanto::setOnDemand(bool ondemand) { handler_->setOnDemand(ondemand); }

void Brevanto::setOnDemandWithRules(const std::optional<Json::Value>& rules, bool onDemandEnabled) {
  if (tunnelHelper_) tunnelHelper_->setOndemand(rules, onDemandEnabled);
}

void Brevanto::setResidentialProxyEnabled(bool enabled) { handler_->setResidentialProxyEnabled(enabled); }

void Brevanto::setVendorUserData(const std::string& vendorUserData) { handler_->setVendorUserData(vendorUserData); }

void Brevanto::setVendorLocalSettings(const Json::Value& settings, bool merged) {
  handler_->setVendorLocalSettings(settings, merged);
}

// ---- Streaming, firewall and local proxy.

void Brevanto::setStreamingDomains(const std::vector<std::string>& domains) { handler_->setStreamingDomains(domains); }

void Brevanto::setStreamingIPv4(const std::vector<std::string>& ipv4) { handler_->setStreamingIPv4(ipv4); }

void Brevanto::setStreamingIPv6(const std::vector<std::string>& ipv6) { handler_->setStreamingIPv6(ipv6); }

void Brevanto::setStreamingPorts(const std::vector<StreamingPort>& ports) { handler_->setStreamingPorts(ports); }

void Brevanto::setFirewallMode(FirewallMode mode) { handler_->setFirewallMode(mode); }

void Brevanto::setFirewallDomains(const std::vector<std::string>& domains) { handler_->setFirewallDomains(domains); }

void Brevanto::setFirewallIPv4(const std::vector<std::string>& ipv4) { handler_->setFirewallIPv4(ipv4); }

void Brevanto::setFirewallIPv6(const std::vector<std::string>& ipv6) { handler_->setFirewallIPv6(ipv6); }

void Brevanto::setFirewallPorts(const std::vector<FirewallPort>& ports) { handler_->setFirewallPorts(ports); }

void Brevanto::setLocalProxyEnabled(bool enabled) { handler_->setLocalProxyEnabled(enabled); }

void Brevanto::setLocalProxyMatchMode(ProxyMatchMode matchMode) { handler_->setLocalProxyMatchMode(matchMode); }

void Brevanto::setLocalProxyDomains(const std::vector<std::string>& domains) {
  handler_->setLocalProxyDomains(domains);
}

void Brevanto::setLocalProxyIPv4(const std::vector<std::string>& ipv4) { handler_->setLocalProxyIPv4(ipv4); }

void Brevanto::setLocalProxyPorts(const std::vector<LocalProxyPort>& ports) { handler_->setLocalProxyPorts(ports); }

void Brevanto::setLocalProxyDomainWatchlistEnable(const std::string& title, bool enabled) {
  handler_->setLocalProxyDomainWatchlistEnable(title, enabled);
}

void Brevanto::setLocalProxyWatchList(const LocalProxyDomainWatchListItem& domainWatchList) {
  handler_->setLocalProxyWatchList(domainWatchList);
}

void Brevanto::setLocalProxyGlobalDomainWatchlistEnable(bool watchlistEnabled) {
  handler_->setLocalProxyGlobalDomainWatchlistEnable(watchlistEnabled);
}

void Brevanto::resetLocalProxyDomainWatchlist() { handler_->resetLocalProxyDomainWatchlist(); }

// ---- Traffic rules.

void Brevanto::refreshTrafficRules() { handler_->refreshTrafficRules(); }

void Brevanto::setTrafficRules(const std::vector<Json::Value>& rulesJson) { handler_->setTrafficRules(rulesJson); }

void Brevanto::setFixedDelay(int64_t delay) { handler_->setFixedDelay(delay); }

void Brevanto::setFixedDelayDomains(const std::vector<std::string>& domains, TrafficRuleChangeMethod method) {
  handler_->setFixedDelayDomains(domains, method);
}

void Brevanto::setFixedDelayIPs(const std::vector<std::string>& ips, TrafficRuleChangeMethod method) {
  handler_->setFixedDelayIPs(ips, method);
}

void Brevanto::setFixedDelayPorts(const std::vector<ProtocolPortPair>& ports, TrafficRuleChangeMethod method) {
  handler_->setFixedDelayPorts(ports, method);
}

void Brevanto::setResidentialProxyPorts(const std::vector<ProtocolPortPair>& ports, TrafficRuleChangeMethod method) {
  handler_->setResidentialProxyPorts(ports, method);
}

// ---- Network sharing.

void Brevanto::setNetworkShareHostEnable(bool enable) { handler_->setNetworkShareHostEnable(enable); }

void Brevanto::setNetworkShareClientEnable(bool enable) { handler_->setNetworkShareClientEnable(enable); }

void Brevanto::setNetworkSharingHostTunnelRateLimit(uint64_t rateLimit) {
  handler_->setNetworkSharingHostTunnelRateLimit(rateLimit);
}

void Brevanto::setNetworkSharingAutoPairBehavior(AutoPairBehavior behavior) {
  handler_->setNetworkSharingAutoPairBehavior(behavior);
}

void Brevanto::setNetworkSharingPairRequestBehavior(NetworkSharing::PairRequestBehavior behavior) {
  handler_->setNetworkSharingPairRequestBehavior(behavior);
}

void Brevanto::setNetworkSharingDisplayName(const std::string& displayName) {
  handler_->setNetworkSharingDisplayName(displayName);
}

void Brevanto::connectToNetworkShareViaConnectCode(const NetworkSharing::ConnectCode& connectCode) {
  handler_->connectToNetworkShareViaConnectCode(connectCode);
}

void Brevanto::reconnectToNetworkShare(const NetworkSharing::PeerUuid& peerUuid) {
  handler_->reconnectToNetworkShare(peerUuid);
}

void Brevanto::requestNetworkSharingPair(const NetworkSharing::PeerUuid& peerUuid) {
  handler_->requestNetworkSharingPair(peerUuid);
}

void Brevanto::allowNetworkSharingPair(const NetworkSharing::PeerUuid& peerUuid, bool allowed) {
  handler_->allowNetworkSharingPair(peerUuid, allowed);
}

void Brevanto::unpairNetworkSharingPeer(const NetworkSharing::PeerUuid& peerUuid) {
  handler_->unpairNetworkSharingPeer(peerUuid);
}

void Brevanto::setNetworkSharingPeerAutoReconnect(const NetworkSharing::PeerUuid& peerUuid, bool allowed) {
  handler_->setNetworkSharingPeerAutoReconnect(peerUuid, allowed);
}

void Brevanto::setNetworkSharingPeerAllowAsHost(const NetworkSharing::PeerUuid& peerUuid, bool allowed) {
  handler_->setNetworkSharingPeerAllowAsHost(peerUuid, allowed);
}

void Brevanto::setNetworkSharingPeerAllowAsClient(const NetworkSharing::PeerUuid& peerUuid, bool allowed) {
  handler_->setNetworkSharingPeerAllowAsClient(peerUuid, allowed);
}

void Brevanto::reportNetworkShare(int64_t port, const std::vector<std::string>& addresses) {
  handler_->reportNetworkShare(port, addresses);
}

// ---- Log settings.

void Brevanto::setDaemonLogSettings(const DaemonLogSettings& daemon) { handler_->setDaemonLogSettings(daemon); }

}  // namespace brevanto::client
