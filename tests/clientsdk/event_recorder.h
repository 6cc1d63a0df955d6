// A delegate for the event handlers' tests that writes every call it gets as one line.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "base/jsonutil.h"
#include "clientsdk/connection/delegates.h"
#include "clientsdk/records/raw_value.h"

namespace brevanto::client {

inline std::string EventLine(const std::string& op, const std::string& arg = std::string()) {
  return arg.empty() ? op : op + " " + arg;
}
inline std::string EventText(const Json::Value& value) { return brevanto::CompactJsonText(value); }
inline std::string EventCode(const ErrorType& error) {
  return std::to_string(rawValue(error.errorType.value_or(BrevantoErrorType::none))) + " " + error.message.value_or("-");
}

// Writes every call as one line: the operation and the decisive part of what it got.
class EventRecorder : public BrevantoDelegate, public SafeBrowsingMessageDelegate {
 public:
  explicit EventRecorder(std::vector<std::string>* lines) : lines_(lines) {}
  void stateDidUpdate(State state) override { Add("state", std::to_string(rawValue(state))); }
  void rawStateDidUpdate(const Json::Value& rawState) override { Add("rawState", EventText(rawState)); }
  void accountingDataDidUpdate(const AccountingData& data) override { Add("accounting", data.email); }
  void adapterDataDidUpdate(const std::vector<AdapterData>& adapters) override {
    std::string ids;
    for (const AdapterData& adapter : adapters) ids += adapter.adapterID + ";";
    Add("adapters", ids);
  }
  void connectionStatsDidUpdate(const std::vector<ConnectionStats>& stats) override {
    std::string ids;
    for (const ConnectionStats& one : stats) ids += one.connectionUID + ";";
    Add("connectionStats", ids);
  }
  void settingsDidUpdate(const Settings& settings) override {
    Add("settings", std::to_string(static_cast<int>(settings.bondingMode)));
  }
  void versionDidUpdate(const Version& v) override {
    Add("version", std::to_string(v.maj) + "." + std::to_string(v.min) + "." + std::to_string(v.bug) + "." +
                       std::to_string(v.build));
  }
  void sessionStatsDidUpdate(const Json::Value& stats) override { Add("sessionStats", EventText(stats)); }
  void serverInformationDidUpdate(const ServerInformation& server) override { Add("server", server.city); }
  void networkOverLimitUpdated(const std::string& adapter) override { Add("overLimit", adapter); }
  void privacySettingsDidUpdate(const PrivacySettings& privacy) override {
    Add("privacy", std::to_string(privacy.dnsAddresses ? privacy.dnsAddresses->size() : 0));
  }
  void torrentUseReported(bool willDisconnect) override { Add("torrent", willDisconnect ? "true" : "false"); }
  void settingError(const std::string& action, BrevantoErrorType code, const std::string& message) override {
    Add("settingError", action + "|" + std::to_string(rawValue(code)) + "|" + message);
  }
  void streamingStatsDidUpdate(const StreamingStats& stats) override {
    Add("streamingStats", std::to_string(stats.streams.size()));
  }
  void firewallSettingsDidUpdate(const FirewallSettings&) override { Add("firewall"); }
  void localProxyDomainWatchListDidUpdate(const std::string& title) override { Add("watchListHit", "'" + title + "'"); }
  void vendorUserDataDidUpdate(const std::string& data) override { Add("vendorUserData", "'" + data + "'"); }
  void vendorLocalSettingsDidUpdate(const Json::Value& settings) override { Add("vendorLocal", EventText(settings)); }
  void vendorRemoteSettingsDidUpdate(const Json::Value& settings) override { Add("vendorRemote", EventText(settings)); }
  void localProxySettingsDidUpdate(const LocalProxySettings& settings) override {
    Add("localProxy", std::to_string(settings.domains.size()));
  }
  void directoryDomainDidUpdate(const DirectorySettings& directory) override { Add("directory", directory.domain); }
  void disconnectReasonReported(DisconnectReason reason) override {
    Add("disconnectReason", std::string(disconnectReasonText(reason)));
  }
  void disconnectEventReported(const DisconnectEvent& event) override {
    Add("disconnectEvent", std::to_string(event.sessionLength));
  }
  void logSettingsReported(const DaemonLogSettings& settings) override {
    Add("logSettings", std::to_string(settings.fileSize));
  }
  void streamingSettingsReported(const StreamingSettings& settings) override {
    Add("streamingSettings", std::to_string(settings.domains.size()));
  }
  void speedTestResultsReported(const std::vector<SpeedTestResultsData>& results) override {
    std::string cities;
    for (const SpeedTestResultsData& result : results) cities += result.city + ";";
    Add("speedResults", std::to_string(results.size()) + " " + cities);
  }
  void performanceTestDidStart() override { Add("testStarted"); }
  void performanceTestDidCancel() override { Add("testCancelled"); }
  void daemonIsReady() override { Add("daemonIsReady"); }
  void serverSettingsDidUpdate(const ServerSettings& settings) override { Add("serverSettings", settings.country); }
  void trafficRulesReported(const std::vector<Json::Value>& rules) override {
    Json::Value list(Json::arrayValue);
    for (const Json::Value& rule : rules) list.append(rule);
    Add("trafficRules", EventText(list));
  }
  void ispActionsDidUpdate(const std::string& adapterID, const std::vector<IspAction>& actions) override {
    std::string ids;
    for (const IspAction& action : actions) ids += action.id + ";";
    Add("ispActions", adapterID + " " + ids);
  }
  void captivePortalsReported(const std::vector<std::string>& networks) override {
    std::string all;
    for (const std::string& network : networks) all += network + ";";
    Add("captive", all);
  }
  void historicalConnectionStatsReported(const std::vector<ConnectionStatsGroup>& groups) override {
    Add("historicStats", std::to_string(groups.size()));
  }
  void loginErrorReported(const ErrorType& error) override { Add("loginError", EventCode(error)); }
  void reportLogResult(const ErrorType& error) override { Add("logResult", EventCode(error)); }
  void reportNetworkShareNewPeerAvailable(const Json::Value& d) override { Add("shareNewPeer", EventText(d)); }
  void reportNetworkShareAuthRequest(const Json::Value& d) override { Add("shareAuth", EventText(d)); }
  void reportNetworkShareAvailablePeers(const std::vector<NetworkSharing::Peer>& peers) override {
    std::string flags;
    for (const NetworkSharing::Peer& peer : peers) flags += peer.autoReconnect ? "r;" : "-;";
    Add("sharePeers", std::to_string(peers.size()) + " " + flags);
  }
  void reportNetworkShareSettings(const Json::Value& d) override { Add("shareSettings", EventText(d)); }
  void reportNetworkShareDiscovery(const Json::Value& d) override { Add("shareDiscovery", EventText(d)); }
  void reportNetworkSharePeerStatusChange(const Json::Value& d) override { Add("sharePeerStatus", EventText(d)); }

  void requestedSafeBrowsingTokenRefresh() override { Add("sb.tokenRefresh"); }
  void safeBrowsingSettingsDidUpdate(const Json::Value& v) override { Add("sb.settings", EventText(v)); }
  void safeBrowsingSettingsStatsDidUpdate(const Json::Value& v) override { Add("sb.stats", EventText(v)); }
  void safeBrowsingLookupErrorReported(const Json::Value& v) override { Add("sb.lookupError", EventText(v)); }
  void safeBrowsingConnectErrorReported(const Json::Value& v) override { Add("sb.connectError", EventText(v)); }
  void safeBrowsingBlockReported(const Json::Value& v) override { Add("sb.block", EventText(v)); }
  void safeBrowsingMessageReported(const Json::Value& v) override { Add("sb.message", EventText(v)); }

 private:
  void Add(const std::string& op, const std::string& arg = std::string()) { lines_->push_back(EventLine(op, arg)); }
  std::vector<std::string>* lines_;  // main loop only
};

}  // namespace brevanto::client
