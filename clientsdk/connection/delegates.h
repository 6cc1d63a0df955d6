#ifndef CLIENTSDK_CONNECTION_DELEGATES_H_
#define CLIENTSDK_CONNECTION_DELEGATES_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clientsdk/disconnect_reason.h"
#include "clientsdk/records/account.h"
#include "clientsdk/records/adapters.h"
#include "clientsdk/records/connection_settings.h"
#include "clientsdk/records/connection_stats.h"
#include "clientsdk/records/network_sharing.h"
#include "clientsdk/records/service_settings.h"
#include "clientsdk/records/session_records.h"
#include "clientsdk/records/session_stats.h"
#include "clientsdk/records/state.h"
#include "clientsdk/records/streaming_stats.h"
#include "clientsdk/records/traffic_filters.h"

// The interfaces through which the command handler reports what the engine says. The event
// handlers call them on the main loop, one call at a time. Dictionaries are JSON objects.
namespace brevanto::client {

// The client facade's receiver of every decoded event.
class BrevantoDelegate {
 public:
  virtual ~BrevantoDelegate() = default;
  virtual void stateDidUpdate(State state) = 0;
  virtual void rawStateDidUpdate(const Json::Value& rawState) = 0;
  virtual void accountingDataDidUpdate(const AccountingData& accountingData) = 0;
  virtual void adapterDataDidUpdate(const std::vector<AdapterData>& adapterData) = 0;
  virtual void connectionStatsDidUpdate(const std::vector<ConnectionStats>& connectionStats) = 0;
  virtual void settingsDidUpdate(const Settings& settings) = 0;
  virtual void versionDidUpdate(const Version& version) = 0;
  virtual void sessionStatsDidUpdate(const Json::Value& stats) = 0;
  virtual void serverInformationDidUpdate(const ServerInformation& serverInformation) = 0;
  virtual void networkOverLimitUpdated(const std::string& adapter) = 0;
  virtual void privacySettingsDidUpdate(const PrivacySettings& privacy) = 0;
  virtual void torrentUseReported(bool willDisconnect) = 0;
  virtual void settingError(const std::string& settingAction, BrevantoErrorType errorType,
                            const std::string& message) = 0;
  virtual void streamingStatsDidUpdate(const StreamingStats& stats) = 0;
  virtual void firewallSettingsDidUpdate(const FirewallSettings& settings) = 0;
  virtual void localProxyDomainWatchListDidUpdate(const std::string& title) = 0;
  virtual void vendorUserDataDidUpdate(const std::string& vendorUserData) = 0;
  virtual void vendorLocalSettingsDidUpdate(const Json::Value& vendorSettings) = 0;
  virtual void vendorRemoteSettingsDidUpdate(const Json::Value& vendorSettings) = 0;
  virtual void localProxySettingsDidUpdate(const LocalProxySettings& proxySettings) = 0;
  virtual void directoryDomainDidUpdate(const DirectorySettings& directory) = 0;
  virtual void disconnectReasonReported(DisconnectReason disconnectReason) = 0;
  virtual void disconnectEventReported(const DisconnectEvent& disconnectEvent) = 0;
  virtual void logSettingsReported(const DaemonLogSettings& logSettings) = 0;
  virtual void streamingSettingsReported(const StreamingSettings& settings) = 0;
  virtual void speedTestResultsReported(const std::vector<SpeedTestResultsData>& results) = 0;
  virtual void performanceTestDidStart() = 0;
  virtual void performanceTestDidCancel() = 0;
  virtual void daemonIsReady() = 0;
  virtual void serverSettingsDidUpdate(const ServerSettings& serverSettings) = 0;
  virtual void trafficRulesReported(const std::vector<Json::Value>& rules) = 0;
  virtual void ispActionsDidUpdate(const std::string& adapterID, const std::vector<IspAction>& actions) = 0;
  virtual void captivePortalsReported(const std::vector<std::string>& captiveNetworks) = 0;
  virtual void historicalConnectionStatsReported(const std::vector<ConnectionStatsGroup>& historicConnectionStats) = 0;
  virtual void loginErrorReported(const ErrorType& error) = 0;
  virtual void reportLogResult(const ErrorType& error) = 0;
  virtual void reportNetworkShareNewPeerAvailable(const Json::Value& dictionary) = 0;
  virtual void reportNetworkShareAuthRequest(const Json::Value& dictionary) = 0;
  virtual void reportNetworkShareAvailablePeers(const std::vector<NetworkSharing::Peer>& availableShares) = 0;
  virtual void reportNetworkShareSettings(const Json::Value& dictionary) = 0;
  virtual void reportNetworkShareDiscovery(const Json::Value& dictionary) = 0;
  virtual void reportNetworkSharePeerStatusChange(const Json::Value& dictionary) = 0;
};

// The facade's receiver of the safe-browsing events; each takes the event's payload as it came.
class SafeBrowsingMessageDelegate {
 public:
  virtual ~SafeBrowsingMessageDelegate() = default;
  virtual void requestedSafeBrowsingTokenRefresh() = 0;
  virtual void safeBrowsingSettingsDidUpdate(const Json::Value& settings) = 0;
  virtual void safeBrowsingSettingsStatsDidUpdate(const Json::Value& stats) = 0;
  virtual void safeBrowsingLookupErrorReported(const Json::Value& safeBrowsingLookupError) = 0;
  virtual void safeBrowsingConnectErrorReported(const Json::Value& safeBrowsingConnectError) = 0;
  virtual void safeBrowsingBlockReported(const Json::Value& safeBrowsingBlock) = 0;
  virtual void safeBrowsingMessageReported(const Json::Value& message) = 0;
};

// What an embedding program implements to receive the safe-browsing events from the facade;
// the same operations as SafeBrowsingMessageDelegate.
class SafeBrowsingInternalMessageDelegate {
 public:
  virtual ~SafeBrowsingInternalMessageDelegate() = default;
  virtual void requestedSafeBrowsingTokenRefresh() = 0;
  virtual void safeBrowsingSettingsDidUpdate(const Json::Value& settings) = 0;
  virtual void safeBrowsingSettingsStatsDidUpdate(const Json::Value& stats) = 0;
  virtual void safeBrowsingLookupErrorReported(const Json::Value& safeBrowsingLookupError) = 0;
  virtual void safeBrowsingConnectErrorReported(const Json::Value& safeBrowsingConnectError) = 0;
  virtual void safeBrowsingBlockReported(const Json::Value& safeBrowsingBlock) = 0;
  virtual void safeBrowsingMessageReported(const Json::Value& message) = 0;
};

// The network-sharing coordinator's side of the facade: the six sharing events, decoded.
class BrevantoPasDelegate {
 public:
  virtual ~BrevantoPasDelegate() = default;
  virtual void networkShareSettingsUpdated(const NetworkSharing::Settings& settings) = 0;
  virtual void networkShareDiscoveryUpdated(const NetworkSharing::PeerDiscoveryInformation& peerDiscoveryInformation) = 0;
  virtual void networkShareAvailable(const std::vector<NetworkSharing::Peer>& availableShares) = 0;
  // `errorType` is the event's "type" number (0 when missing); `errorMessage` its "msg".
  virtual void networkSharePeerStatusChange(NetworkSharing::PeerRole role, const NetworkSharing::PeerUuid& uuid,
                                            NetworkSharing::PeerStatus peerStatus,
                                            NetworkSharing::TunnelStatus tunnelStatus, int64_t errorType,
                                            const std::string& errorMessage) = 0;
  virtual void networkSharePairRequest(const NetworkSharing::PeerUuid& uuid, const std::string& displayName) = 0;
  virtual void networkShareNewPeerAvailable(const NetworkSharing::PeerUuid& uuid, const std::string& displayName) = 0;
};

// The facade's delegate interfaces that BrevantoSDKDelegate combines, one operation each.
class BrevantoAccountingDelegate {
 public:
  virtual ~BrevantoAccountingDelegate() = default;
  virtual void accountingDataDidUpdate(const AccountingData& accountingData) = 0;
};
class BrevantoAdapterDelegate {
 public:
  virtual ~BrevantoAdapterDelegate() = default;
  virtual void adapterDataDidUpdate(const std::vector<AdapterData>& adapterData) = 0;
};
class BrevantoConnectionStatsDelegate {
 public:
  virtual ~BrevantoConnectionStatsDelegate() = default;
  virtual void connectionStatsDidUpdate(const std::vector<ConnectionStats>& connectionStats) = 0;
};
class BrevantoDomainWatchListDelegate {
 public:
  virtual ~BrevantoDomainWatchListDelegate() = default;
  virtual void domainWatchListDelegate(const std::string& title) = 0;
};
class BrevantoFirewallSettingsDelegate {
 public:
  virtual ~BrevantoFirewallSettingsDelegate() = default;
  virtual void firewallSettingsDidUpdate(const FirewallSettings& settings) = 0;
};
class BrevantoLastDisconnectDelegate {
 public:
  virtual ~BrevantoLastDisconnectDelegate() = default;
  virtual void disconnectEventDidUpdate(DisconnectReason disconnectReason) = 0;
};
class BrevantoPrivacySettingsDelegate {
 public:
  virtual ~BrevantoPrivacySettingsDelegate() = default;
  virtual void privacySettingsDidUpdate(const PrivacySettings& privacySettings) = 0;
};
class BrevantoSessionStatsPeriodDelegate {
 public:
  virtual ~BrevantoSessionStatsPeriodDelegate() = default;
  virtual void sessionStatsPeriodDidUpdate(const SessionStatPeriod& sessionStatsPeriod) = 0;
};
class BrevantoSettingsDelegate {
 public:
  virtual ~BrevantoSettingsDelegate() = default;
  virtual void settingsDidUpdate(const Settings& settings) = 0;
};
class BrevantoStateDelegate {
 public:
  virtual ~BrevantoStateDelegate() = default;
  virtual void stateDidUpdate(State state) = 0;
};

// The facade's own delegate, through which it hands some results to an embedding program.
class BrevantoSDKDelegate : public BrevantoAccountingDelegate,
                            public BrevantoAdapterDelegate,
                            public BrevantoConnectionStatsDelegate,
                            public BrevantoDomainWatchListDelegate,
                            public BrevantoFirewallSettingsDelegate,
                            public BrevantoLastDisconnectDelegate,
                            public BrevantoPrivacySettingsDelegate,
                            public BrevantoSessionStatsPeriodDelegate,
                            public BrevantoSettingsDelegate,
                            public BrevantoStateDelegate {
 public:
  virtual void networkOverLimitUpdated(const std::string& adapter, const AdapterUsageData& usage) = 0;
  virtual void torrentInUse(bool willDisconnect) = 0;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_CONNECTION_DELEGATES_H_
