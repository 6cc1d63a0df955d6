#include <string>
#include <vector>

#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/connection/command_table.h"

// The senders of the captive-portal login, the on-demand and start-up switches, the
// language, speed-test results, vendor user data, forwarded ports, log files, the bulk
// refresh and network sharing.
namespace brevanto::client {

using namespace commands;

void BrevantoHandler::setOnDemand(bool ondemand) { CommandSender::send(*this, kSetOnDemand, ondemand); }

void BrevantoHandler::setCaptivePortalEnable(bool enable, const std::string& network) {
  CommandSender::send(*this, kSetCaptivePortalEnable, enable, network);
}

void BrevantoHandler::enableCaptivePortalMode(const std::string& adapterID) { setCaptivePortalEnable(true, adapterID); }

void BrevantoHandler::disableCaptivePortalMode() { setCaptivePortalEnable(false, std::string()); }

void BrevantoHandler::refreshCaptivePortal() { CommandSender::send(*this, kRefreshCaptivePortal); }

void BrevantoHandler::setStartupConnect(bool enabled) { CommandSender::send(*this, kSetStartupConnect, enabled); }

void BrevantoHandler::setLanguage(const std::string& language) { CommandSender::send(*this, kSetLanguage, language); }

void BrevantoHandler::requestSpeedTestResults() { CommandSender::send(*this, kRequestSpeedTestResults); }

void BrevantoHandler::setVendorUserData(const std::string& vendorUserData) {
  CommandSender::send(*this, kSetVendorUserData, vendorUserData);
}

void BrevantoHandler::requestServerSettings() { CommandSender::send(*this, kRequestServerSettings); }

void BrevantoHandler::setForwardPorts(const std::vector<ForwardedPort>& ports) {
  CommandSender::send(*this, kSetForwardPorts, ports);
}

void BrevantoHandler::eraseAllLogFiles() { CommandSender::send(*this, kEraseAllLogFiles); }

void BrevantoHandler::sendLogReport(const std::filesystem::path& fileUrl, const std::string& message,
                                    const std::string& email) {
  CommandSender::send(*this, kSendLogReport, email, message, fileUrl.string());
}

void BrevantoHandler::refreshAll() {
  CommandSender::send(*this, kRefreshAll);
  refreshHistoricalConnectionStats();
}

void BrevantoHandler::setNetworkShareClientEnable(bool enable) {
  CommandSender::send(*this, kSetNetworkShareClientEnable, enable);
}

void BrevantoHandler::setNetworkShareHostEnable(bool enable) {
  CommandSender::send(*this, kSetNetworkShareHostEnable, enable);
}

void BrevantoHandler::setNetworkSharingHostTunnelRateLimit(uint64_t rateLimit) {
  CommandSender::send(*this, kSetNetworkSharingHostTunnelRateLimit, rateLimit);
}

void BrevantoHandler::setNetworkSharingAutoPairBehavior(AutoPairBehavior behavior) {
  CommandSender::send(*this, kSetNetworkSharingAutoPairBehavior, behavior);
}

void BrevantoHandler::setNetworkSharingDisplayName(const std::string& displayName) {
  CommandSender::send(*this, kSetNetworkSharingDisplayName, displayName);
}

void BrevantoHandler::setNetworkSharingPairRequestBehavior(NetworkSharing::PairRequestBehavior behavior) {
  CommandSender::send(*this, kSetNetworkSharingPairRequestBehavior, behavior);
}

void BrevantoHandler::connectToNetworkShareViaConnectCode(const NetworkSharing::ConnectCode& connectCode) {
  CommandSender::send(*this, kConnectToNetworkShareViaConnectCode, connectCode);
}

void BrevantoHandler::reconnectToNetworkShare(const NetworkSharing::PeerUuid& peerUuid) {
  CommandSender::send(*this, kReconnectToNetworkShare, peerUuid);
}

void BrevantoHandler::requestNetworkSharingPair(const NetworkSharing::PeerUuid& peerUuid) {
  CommandSender::send(*this, kRequestNetworkSharingPair, peerUuid);
}

void BrevantoHandler::allowNetworkSharingPair(const NetworkSharing::PeerUuid& peerUuid, bool allowed) {
  CommandSender::send(*this, kAllowNetworkSharingPair, peerUuid, allowed);
}

void BrevantoHandler::unpairNetworkSharingPeer(const NetworkSharing::PeerUuid& peerUuid) {
  CommandSender::send(*this, kUnpairNetworkSharingPeer, peerUuid);
}

void BrevantoHandler::setNetworkSharingPeerAutoReconnect(const NetworkSharing::PeerUuid& peerUuid, bool allowed) {
  CommandSender::send(*this, kSetNetworkSharingPeerAutoReconnect, peerUuid, allowed);
}

void BrevantoHandler::setNetworkSharingPeerAllowAsHost(const NetworkSharing::PeerUuid& peerUuid, bool allowed) {
  CommandSender::send(*this, kSetNetworkSharingPeerAllowAsHost, peerUuid, allowed);
}

void BrevantoHandler::setNetworkSharingPeerAllowAsClient(const NetworkSharing::PeerUuid& peerUuid, bool allowed) {
  CommandSender::send(*this, kSetNetworkSharingPeerAllowAsClient, peerUuid, allowed);
}

void BrevantoHandler::reportNetworkShare(int64_t port, const std::vector<std::string>& addresses) {
  CommandSender::send(*this, kReportNetworkShare, port, addresses);
}

}  // namespace brevanto::client
