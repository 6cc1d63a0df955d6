// The facade's fan-out: what each engine event does to the cache, which delegates it reaches
// and which notification it posts. Main loop only, one event at a time.
#include <utility>

#include "clientsdk/WireFormat/typed_reads.h"
#include "clientsdk/facade/brevanto.h"
#include "clientsdk/records/raw_value.h"

namespace brevanto::client {
namespace {

// Written into the notification that stateDidUpdate builds, whereas the key below is read from the
// raw state.
constexpr char kStateKey[] = "state";
constexpr char kPendingAttemptKey[] = "pendingAttempt";

// Calls `call` on the object of a weak slot while it lives.
template <class Interface, class Call>
void ToSlot(const std::weak_ptr<Interface>& slot, Call&& call) {
  // The locked pointer keeps the target alive for the whole call, even if its owner lets go of it
  // meanwhile. An unset slot and an expired one are both skipped.
  if (const std::shared_ptr<Interface> target = slot.lock()) call(*target);
}

// A member that is a text; "" otherwise.
std::string TextMember(const Json::Value& dictionary, const char* key) {
  // A missing member and an empty text look the same to the caller.
  return readText(dictionary, key).value_or(std::string());
}

std::string Describe(const Version& version) {
  return "maj " + std::to_string(version.maj) + " min " + std::to_string(version.min) + " bug " +
         std::to_string(version.bug) + " build " + std::to_string(version.build);
}

}  // namespace

// Delegates and observers are told on every event, repeated states included; only the log line is
// limited to changes. The order is cache, main delegate, state delegate, notification.
void Brevanto::stateDidUpdate(State state) {
  // Must come before the assignment below, which would make old and new state equal and silence
  // the log.
  if (!state_ || *state_ != state) Log("State did update, " + std::to_string(static_cast<int64_t>(state)));
  // Cached before anyone is told, so a delegate that calls currentBrevantoState() from its
  // callback gets the new state.
  state_ = state;
  if (delegate) delegate->stateDidUpdate(state);
  ToSlot(stateDelegate, [&](BrevantoStateDelegate& target) { target.stateDidUpdate(state); });
  Json::Value object(Json::objectValue);
  // The notification carries the plain number: a state whose value is 3 is posted as {"state": 3}.
  object[kStateKey] = static_cast<Json::Int64>(state);
  Post(kStateDidUpdate, object);
}

void Brevanto::rawStateDidUpdate(const Json::Value& rawState) {
  Post(kRawStateDidUpdate, rawState);
  // The flag changes only if the raw state supplies it: {"pendingAttempt": false} clears it, while
  // {} leaves the earlier value. It is set after the post above, not before.
  if (const std::optional<bool> pending = readFlag(rawState, kPendingAttemptKey)) hasConnectPending_ = *pending;
}

void Brevanto::accountingDataDidUpdate(const AccountingData& accountingData) {
  // The usual pattern of this file: store first, then the main delegate, then the weak slot, so
  // that both find the facade already up to date.
  accountingData_ = accountingData;
  if (delegate) delegate->accountingDataDidUpdate(accountingData);
  ToSlot(accountingDelegate, [&](BrevantoAccountingDelegate& target) { target.accountingDataDidUpdate(accountingData); });
}

void Brevanto::adapterDataDidUpdate(const std::vector<AdapterData>& adapterData) {
  // This cache is also where networkOverLimitUpdated finds its usage figures, so it must be
  // refreshed even when no delegate is set.
  adapterData_ = adapterData;
  if (delegate) delegate->adapterDataDidUpdate(adapterData);
  ToSlot(adapterDelegate, [&](BrevantoAdapterDelegate& target) { target.adapterDataDidUpdate(adapterData); });
}

void Brevanto::connectionStatsDidUpdate(const std::vector<ConnectionStats>& connectionStats) {
  connectionStats_ = connectionStats;
  if (delegate) delegate->connectionStatsDidUpdate(connectionStats);
  ToSlot(connectionStatsDelegate,
         [&](BrevantoConnectionStatsDelegate& target) { target.connectionStatsDidUpdate(connectionStats); });
  // Called last, once the cache and both delegates have the new statistics. Accounting and adapter
  // updates do not make this call.
  CompleteUpdate();
}

void Brevanto::settingsDidUpdate(const Settings& settings) {
  settings_ = settings;
  if (delegate) delegate->settingsDidUpdate(settings);
  ToSlot(settingsDelegate, [&](BrevantoSettingsDelegate& target) { target.settingsDidUpdate(settings); });
  // As with the connection statistics, the update is completed only after the settings are stored
  // and delivered.
  CompleteUpdate();
}

void Brevanto::versionDidUpdate(const Version& version) {
  // No delegate is told of a version. The facade keeps it, and a caller who wants an answer uses
  // getVersion.
  version_ = version;
  Log("Setting version " + Describe(version));
}

void Brevanto::sessionStatsDidUpdate(const Json::Value& stats) {
  std::vector<SessionStats> periods;
  // getMemberNames is not allowed on a text, number or array, so such a payload is passed over;
  // the delegate is still called then, with an empty list.
  if (stats.isObject()) {
    // JsonCpp returns the names in text order, not by number: "168" comes before "24". Receivers
    // should go by each record's period and not by its position.
    for (const std::string& name : stats.getMemberNames()) {
      const Json::Value& value = stats[name];
      // A member that is no object is left out, so the list can be shorter than the payload.
      if (!value.isObject()) continue;
      SessionStats record = SessionStats::fromJson(value);
      // The default for names that are not numbers, such as "current". For "24" the name is parsed
      // to 24 and looked up as a period; if no period has that value, the record falls back to
      // PERIOD_CURRENT as well, so several records can share it.
      record.period = PERIODS::PERIOD_CURRENT;
      if (const std::optional<int64_t> hours = parseDecimal(name)) {
        record.period = fromRawValue<PERIODS>(static_cast<double>(*hours)).value_or(PERIODS::PERIOD_CURRENT);
      }
      periods.push_back(std::move(record));
    }
  }
  ToSlot(sessionStatsPeriodDelegate, [&](BrevantoSessionStatsPeriodDelegate& target) {
    SessionStatPeriod period;
    // Moving out of the captured list is fine because ToSlot runs the call at most once, and the
    // list is not used afterwards.
    period.periods = std::move(periods);
    target.sessionStatsPeriodDidUpdate(period);
  });
}

void Brevanto::serverInformationDidUpdate(const ServerInformation& serverInformation) {
  // Stored whether or not the slot is filled. The main delegate is not told about servers, only
  // the connected-server delegate.
  serverInformation_ = serverInformation;
  ToSlot(connectedServerDelegate,
         [&](BrevantoConnectedServerDelegate& target) { target.serverInformationDidUpdate(serverInformation); });
}

void Brevanto::networkOverLimitUpdated(const std::string& adapter) {
  // The event names only the adapter, so its usage has to come from the cached adapter data.
  // Without that data or a main delegate there is nothing to report.
  if (!adapterData_ || adapterData_->empty() || !delegate) return;
  for (const AdapterData& data : *adapterData_) {
    // The first entry with this ID wins and ends the search, so a duplicate would not be reported
    // twice. An unknown ID makes no call. The usage is as recent as the last adapterDataDidUpdate.
    if (data.adapterID == adapter) {
      delegate->networkOverLimitUpdated(adapter, data.dataUsage);
      return;
    }
  }
}

void Brevanto::privacySettingsDidUpdate(const PrivacySettings& privacy) {
  privacySettings_ = privacy;
  ToSlot(privacySettingDelegate, [&](BrevantoPrivacySettingsDelegate& target) { target.privacySettingsDidUpdate(privacy); });
  // The on-demand state of the profile is left alone: the command handler counts every
  // process as the extension, where it is never changed.
  Log(std::string("Privacy updated - on demand ") + (privacy.killswitch ? "true" : "false"));
}

void Brevanto::torrentUseReported(bool willDisconnect) {
  if (delegate) delegate->torrentInUse(willDisconnect);
}

void Brevanto::settingError(const std::string& settingAction, BrevantoErrorType errorType,
                            const std::string& message) {
  ToSlot(settingsErrorDelegate, [&](BrevantoSettingsErrorDelegate& target) {
    target.settingError(settingAction, errorType, message);
  });
}

void Brevanto::streamingStatsDidUpdate(const StreamingStats& stats) {
  ToSlot(streamingStatsDelegate, [&](BrevantoStreamingStatsDelegate& target) { target.streamingStatsDidUpdate(stats); });
}

void Brevanto::firewallSettingsDidUpdate(const FirewallSettings& settings) {
  if (delegate) delegate->firewallSettingsDidUpdate(settings);
  ToSlot(firewallSettingsDelegate,
         [&](BrevantoFirewallSettingsDelegate& target) { target.firewallSettingsDidUpdate(settings); });
}

void Brevanto::localProxyDomainWatchListDidUpdate(const std::string& title) {
  ToSlot(localDomainWatchListDelegate, [&](BrevantoDomainWatchListDelegate& target) { target.domainWatchListDelegate(title); });
}

void Brevanto::vendorUserDataDidUpdate(const std::string& vendorUserData) {
  ToSlot(vendorUserDataDelegate,
         [&](BrevantoVendorUserDataDelegate& target) { target.vendorUserDataDidUpdate(vendorUserData); });
}

void Brevanto::vendorLocalSettingsDidUpdate(const Json::Value& vendorSettings) {
  // The same delegate call that answers refreshVendorLocalSettings, so the receiver cannot tell a
  // reported change from a requested one.
  ToSlot(vendorLocalSettingsDelegate,
         [&](BrevantoVendorLocalSettingsDelegate& target) { target.localSettingsDidUpdate(vendorSettings); });
}

void Brevanto::vendorRemoteSettingsDidUpdate(const Json::Value& vendorSettings) {
  // Called directly, since events already run on the main loop; refreshRemoteVendorSettings has to
  // post its answer there first.
  ToSlot(vendorRemoteSettingsDelegate,
         [&](BrevantoVendorRemoteSettingsDelegate& target) { target.remoteSettingsDidUpdate(vendorSettings); });
}

void Brevanto::localProxySettingsDidUpdate(const LocalProxySettings& proxySettings) {
  ToSlot(localProxySettingsDelegate, [&](BrevantoLocalProxySettingsDelegate& target) {
    target.localProxySettingsDelegateDidUpdate(proxySettings);
  });
}

void Brevanto::directoryDomainDidUpdate(const DirectorySettings& directory) {
  ToSlot(directoryDomainDelegate,
         [&](BrevantoDirectoryDomainDelegate& target) { target.directoryDomainDidUpdate(directory); });
}

void Brevanto::disconnectReasonReported(DisconnectReason disconnectReason) {
  // The reason is cached before the delegate hears of it. The full event handled below is passed
  // on without being kept.
  lastDisconnectReason_ = disconnectReason;
  ToSlot(disconnectEventDelegate,
         [&](BrevantoLastDisconnectDelegate& target) { target.disconnectEventDidUpdate(disconnectReason); });
}

void Brevanto::disconnectEventReported(const DisconnectEvent& disconnectEvent) {
  // Mind the pairing of names: this slot, lastDisconnectEventDelegate, takes the full event, while
  // disconnectEventDelegate above takes only the reason.
  ToSlot(lastDisconnectEventDelegate,
         [&](BrevantoDisconnectEventDelegate& target) { target.eventDidUpdate(disconnectEvent); });
}

void Brevanto::logSettingsReported(const DaemonLogSettings& logSettings) {
  ToSlot(logSettingsDelegate, [&](BrevantoLogSettingsDelegate& target) { target.logSettingsDidUpdate(logSettings); });
}

void Brevanto::streamingSettingsReported(const StreamingSettings& settings) {
  ToSlot(streamingSettingsDelegate,
         [&](BrevantoStreamingSettingsDelegate& target) { target.streamingSettingsDidUpdate(settings); });
}

void Brevanto::speedTestResultsReported(const std::vector<SpeedTestResultsData>& results) {
  ToSlot(speedTestResultsDelegate, [&](BrevantoSpeedTestResultsDelegate& target) { target.resultsDidUpdate(results); });
}

void Brevanto::performanceTestDidStart() {
  // Start, cancel and results of a test all go to one delegate, which therefore sees them in the
  // order the engine reports them.
  ToSlot(speedTestResultsDelegate, [](BrevantoSpeedTestResultsDelegate& target) { target.performanceTestDidStart(); });
}

void Brevanto::performanceTestDidCancel() {
  ToSlot(speedTestResultsDelegate, [](BrevantoSpeedTestResultsDelegate& target) { target.performanceTestDidCancel(); });
}

void Brevanto::daemonIsReady() {
  // Set before the notification, so an observer that checks the flag in response finds it true.
  // The atomic store also lets other threads read it.
  daemonMessagingIsReady_.store(true);
  // The notification carries a null payload; its arrival is the whole message.
  Post(kReadyDaemon, Json::Value());
}

void Brevanto::serverSettingsDidUpdate(const ServerSettings& serverSettings) {
  ToSlot(serverSettingsDelegate,
         [&](BrevantoServerSettingsDelegate& target) { target.serverSettingsDidUpdate(serverSettings); });
}

void Brevanto::trafficRulesReported(const std::vector<Json::Value>& rules) {
  ToSlot(trafficRulesDelegate, [&](BrevantoTrafficRulesDelegate& target) { target.trafficRulesDidUpdate(rules); });
}

void Brevanto::ispActionsDidUpdate(const std::string& adapterID, const std::vector<IspAction>& actions) {
  ToSlot(ispActionsDelegate, [&](BrevantoIspActionsDelegate& target) { target.ispActionsDidUpdate(adapterID, actions); });
}

void Brevanto::captivePortalsReported(const std::vector<std::string>& captiveNetworks) {
  ToSlot(cpDelegate, [&](BrevantoCaptivePortalDelegate& target) { target.cpNetworksDidUpdate(captiveNetworks); });
}

void Brevanto::historicalConnectionStatsReported(const std::vector<ConnectionStatsGroup>&) {}

void Brevanto::loginErrorReported(const ErrorType& error) {
  ToSlot(loginErrorDelegate, [&](BrevantoLoginErrorDelegate& target) { target.loginErrorDidUpdate(error); });
}

void Brevanto::reportLogResult(const ErrorType& error) {
  ToSlot(loggerDelegate, [&](BrevantoLoggerDelegate& target) { target.resultReported(error); });
}

// ---- Network sharing.

void Brevanto::reportNetworkShareNewPeerAvailable(const Json::Value& dictionary) {
  // The dictionary is read inside the call, so nothing is decoded when no delegate is listening. A
  // missing uuid or display_name reaches the delegate as an empty text and does not suppress the
  // event.
  ToSlot(pasDelegate, [&](BrevantoPasDelegate& target) {
    target.networkShareNewPeerAvailable(NetworkSharing::PeerUuid{TextMember(dictionary, "uuid")},
                                        TextMember(dictionary, "display_name"));
  });
}

void Brevanto::reportNetworkShareAuthRequest(const Json::Value& dictionary) {
  ToSlot(pasDelegate, [&](BrevantoPasDelegate& target) {
    // The same two members as for a new peer, delivered through a different delegate method; the
    // uuid is what identifies the peer in both.
    target.networkSharePairRequest(NetworkSharing::PeerUuid{TextMember(dictionary, "uuid")},
                                   TextMember(dictionary, "display_name"));
  });
}

void Brevanto::reportNetworkShareAvailablePeers(const std::vector<NetworkSharing::Peer>& availableShares) {
  ToSlot(pasDelegate, [&](BrevantoPasDelegate& target) { target.networkShareAvailable(availableShares); });
}

void Brevanto::reportNetworkShareSettings(const Json::Value& dictionary) {
  ToSlot(pasDelegate, [&](BrevantoPasDelegate& target) {
    // Decoded only while a delegate lives, and not cached, so a delegate set later has to ask
    // again with refreshNetworkSharingSettings.
    target.networkShareSettingsUpdated(NetworkSharing::Settings::fromJson(dictionary));
  });
}

void Brevanto::reportNetworkShareDiscovery(const Json::Value& dictionary) {
  ToSlot(pasDelegate, [&](BrevantoPasDelegate& target) {
    target.networkShareDiscoveryUpdated(NetworkSharing::PeerDiscoveryInformation::fromJson(dictionary));
  });
}

// Turns a loose dictionary into typed values, with a cautious default for each missing one.
// {"peer_role": "host", "uuid": "a1", "peerStatus": 2} arrives as host, a1, authenticated, tunnel
// inactive, type 0 and an empty message.
void Brevanto::reportNetworkSharePeerStatusChange(const Json::Value& dictionary) {
  ToSlot(pasDelegate, [&](BrevantoPasDelegate& target) {
    // Only the exact text "host" gives the host role; a missing member or different letter case
    // gives client.
    const NetworkSharing::PeerRole role =
        TextMember(dictionary, "peer_role") == "host" ? NetworkSharing::PeerRole::host : NetworkSharing::PeerRole::client;
    NetworkSharing::PeerStatus peerStatus = NetworkSharing::PeerStatus::disconnected;
    const std::optional<int64_t> peer = readWholeNumber(dictionary, "peerStatus");
    // An empty optional compares unequal to both numbers, so a missing status stays disconnected,
    // as does a number other than 1 or 2.
    if (peer == 2) {
      peerStatus = NetworkSharing::PeerStatus::authenticated;
    } else if (peer == 1) {
      peerStatus = NetworkSharing::PeerStatus::unauthenticated;
    }
    NetworkSharing::TunnelStatus tunnelStatus = NetworkSharing::TunnelStatus::inactive;
    if (const std::optional<int64_t> tunnel = readWholeNumber(dictionary, "tunnelStatus")) {
      // A number that matches no tunnel status falls back to inactive, the same result as when the
      // member is absent.
      tunnelStatus = fromRawValue<NetworkSharing::TunnelStatus>(*tunnel).value_or(NetworkSharing::TunnelStatus::inactive);
    }
    target.networkSharePeerStatusChange(role, NetworkSharing::PeerUuid{TextMember(dictionary, "uuid")}, peerStatus,
                                        tunnelStatus, readWholeNumber(dictionary, "type").value_or(0),
                                        TextMember(dictionary, "msg"));
  });
}

// ---- Profile failures and safe browsing.

void Brevanto::profileDidFail(const std::optional<PlatformError>& error) {
  // The optional is passed on as it is, so the delegate must expect a failure that comes without
  // error details.
  ToSlot(tunnelDelegate, [&](BrevantoTunnelDelegate& target) { target.profileDidFail(error); });
}

void Brevanto::requestedSafeBrowsingTokenRefresh() {
  // Safe-browsing events go to sbiDelegate, which is tested and called directly instead of through
  // ToSlot.
  if (sbiDelegate) sbiDelegate->requestedSafeBrowsingTokenRefresh();
}

void Brevanto::safeBrowsingSettingsDidUpdate(const Json::Value& settings) {
  // From here on the payloads are handed over undecoded and nothing is cached: without a delegate
  // the event is lost, and a delegate has to check the shape of the JSON itself.
  if (sbiDelegate) sbiDelegate->safeBrowsingSettingsDidUpdate(settings);
}

void Brevanto::safeBrowsingSettingsStatsDidUpdate(const Json::Value& stats) {
  if (sbiDelegate) sbiDelegate->safeBrowsingSettingsStatsDidUpdate(stats);
}

void Brevanto::safeBrowsingLookupErrorReported(const Json::Value& safeBrowsingLookupError) {
  if (sbiDelegate) sbiDelegate->safeBrowsingLookupErrorReported(safeBrowsingLookupError);
}

void Brevanto::safeBrowsingConnectErrorReported(const Json::Value& safeBrowsingConnectError) {
  if (sbiDelegate) sbiDelegate->safeBrowsingConnectErrorReported(safeBrowsingConnectError);
}

void Brevanto::safeBrowsingBlockReported(const Json::Value& safeBrowsingBlock) {
  if (sbiDelegate) sbiDelegate->safeBrowsingBlockReported(safeBrowsingBlock);
}

void Brevanto::safeBrowsingMessageReported(const Json::Value& message) {
  if (sbiDelegate) sbiDelegate->safeBrowsingMessageReported(message);
}

}  // namespace brevanto::client
