#ifndef CLIENTSDK_FACADE_BREVANTO_H_
#define CLIENTSDK_FACADE_BREVANTO_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/connection/delegates.h"
#include "clientsdk/facade/slot_delegates.h"
#include "clientsdk/sharing/bonjour_manager.h"
#include "clientsdk/sharing/pair_and_share_manager.h"
#include "clientsdk/vpn/tunnel_helper.h"

namespace foundation {
class DefaultsStore;
class MainLoop;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::client {

class BrevantoHandler;
class BrevantoSocket;
class PowerHelpers;

// The one object through which a program talks to the engine: it keeps the last record the
// engine reported of each kind, hands every event on to the program's delegates and
// notifications, watches the application's activation, starts and stops the tunnel
// machinery of the command handler and forwards the VPN-configuration requests to the
// profile manager.
//
// Main loop only: the command handler and the profile manager call it there, its observers
// run there, and its users call it there. The one exception is daemonMessagingIsReady(),
// which any thread may read.
class Brevanto : public BrevantoDelegate,
                 public TunnelHelperDelegate,
                 public SafeBrowsingMessageDelegate,
                 public std::enable_shared_from_this<Brevanto> {
 public:
  // Notification names; the objects are compact JSON texts.
  static constexpr char kStateDidUpdate[] = "stateDidUpdate";
  static constexpr char kRawStateDidUpdate[] = "rawStateDidUpdate";
  static constexpr char kExtensionStateUpdated[] = "extensionStateUpdated";
  static constexpr char kReadyDaemon[] = "readyDaemon";
  static constexpr char kProfileDidFail[] = "profileDidFail";
  // For clients; nothing posts it.
  static constexpr char kTorrentBlocked[] = "torrentBlocked";
  // Keys of the application-group defaults.
  static constexpr char UISECURITYKEY[] = "UIStarted";
  static constexpr char kKillswitchKey[] = "killswitch";

  using VpnCompletion = TunnelHelper::Completion;

  // What the facade reaches outside itself; each unset entry takes the process's own.
  struct Environment {
    foundation::MainLoop* loop = nullptr;
    std::shared_ptr<BrevantoHandler> handler;
    std::shared_ptr<BrevantoSocket> socket;
    // Unset: TunnelHelper::sharedInstance(). Set to null: this process has no profile
    // manager (the tunnel host is the tunnel), and the VPN requests do nothing.
    std::optional<std::shared_ptr<TunnelHelper>> tunnelHelper;
    // The process's standard defaults.
    std::shared_ptr<foundation::DefaultsStore> standardDefaults;
    // The application-group defaults. Unset: the group folder's defaults when usable. Set to
    // null: none.
    std::optional<std::shared_ptr<foundation::DefaultsStore>> securityDefaults;
    foundation::NotificationCenter* center = nullptr;
    // Unset: PowerHelpers::sharedInstance().
    std::shared_ptr<PowerHelpers> powerHelper;
    // The folder of "version.txt"; unset: clientResourceFolder().
    std::string resourceFolder;
    // One line to the system log; unset: the system log.
    std::function<void(const std::string& line)> log;
  };

  // The process's facade, made on first use and never destroyed.
  static std::shared_ptr<Brevanto> sharedInstance();
  // The same, made with `environment` when this is the first use; a program that chooses the
  // facade's surroundings calls it before anything else uses the facade.
  static std::shared_ptr<Brevanto> sharedInstance(Environment environment);
  // A facade of its own; it becomes the command handler's delegate and the profile
  // manager's, in place of any earlier facade. The handler then holds it: an owner that ends
  // it clears the handler's delegates first.
  static std::shared_ptr<Brevanto> create(Environment environment);
  ~Brevanto() override;
  Brevanto(const Brevanto&) = delete;
  Brevanto& operator=(const Brevanto&) = delete;

  // ---- The cache, as the engine last reported it.
  const std::optional<State>& state() const { return state_; }
  const std::optional<Version>& version() const { return version_; }
  const std::optional<std::vector<AdapterData>>& adapterData() const { return adapterData_; }
  const std::optional<ServerInformation>& serverInformation() const { return serverInformation_; }
  void setServerInformation(std::optional<ServerInformation> information) { serverInformation_ = std::move(information); }
  const std::optional<Settings>& settings() const { return settings_; }
  const std::optional<std::vector<ConnectionStats>>& connectionStats() const { return connectionStats_; }
  const std::optional<AccountingData>& accountingData() const { return accountingData_; }
  const std::optional<PrivacySettings>& privacySettings() const { return privacySettings_; }
  const std::optional<NEVPNStatus>& extensionState() const { return extensionState_; }
  const std::optional<DisconnectReason>& lastDisconnectReason() const { return lastDisconnectReason_; }
  // Any thread.
  bool daemonMessagingIsReady() const { return daemonMessagingIsReady_.load(); }
  int64_t currentPort() const { return currentPort_; }

  // ---- Settable state.
  bool waitUntilConnected() const { return waitUntilConnected_; }
  // Also the profile manager's.
  void setWaitUntilConnected(bool wait);
  bool hasConnectPending() const { return hasConnectPending_; }
  void setHasConnectPending(bool pending) { hasConnectPending_ = pending; }
  // Read by the profile manager, which chooses the unit and its activation by it. Any thread.
  bool useSystemExtension() const { return useSystemExtension_.load() > 0; }
  void setUseSystemExtension(bool use) { useSystemExtension_.store(use ? 1 : 0); }
  bool suppressSocketLifecycle() const;
  void setSuppressSocketLifecycle(bool suppress);
  bool sessionRespondsToLifeCycleEvents() const;
  void setSessionRespondsToLifeCycleEvents(bool responds);
  // The profile in use; null before one was adopted or without a profile manager.
  TunnelHelper::Profile vpnManager() const;
  // Made on first read.
  std::shared_ptr<PairAndShareManager> pairAndShare();
  void setPairAndShare(std::shared_ptr<PairAndShareManager> manager) { pairAndShare_ = std::move(manager); }
  std::shared_ptr<BonjourManager> bonjour();
  void setBonjour(std::shared_ptr<BonjourManager> manager) { bonjour_ = std::move(manager); }
  std::shared_ptr<PowerHelpers> powerHelper() const { return powerHelper_; }
  std::shared_ptr<foundation::DefaultsStore> securityDefaults() const { return securityDefaults_; }
  // For the network-sharing coordinator, which makes itself the sharing delegate.
  void setPasDelegate(std::weak_ptr<BrevantoPasDelegate> delegate) { pasDelegate = std::move(delegate); }

  // ---- Lifecycle.
  // Installs (true) or removes (false) the observers of the application's activation.
  void respondsToLifeCycleEvents(bool responds);
  void didBecomeActive();
  void didEnterBackground();

  // ---- Snapshot and refresh.
  // Asks for the state, version, settings, adapters, privacy settings, connected server and
  // feature flags. The completion gets true once, from the next settings or connection
  // statistics report; a newer call drops it uncalled.
  void update(std::function<void(std::optional<bool> updated)> completionHandler);
  void refreshAll();

  // ---- Tunnel.
  // 1 to 65535; any other port is refused with a log line.
  void startTunnel(int64_t port);
  // The engine's API port, without a start: the local socket opens on it whenever the
  // tunnel is connected, also one that runs already or comes back. 1 to 65535, as above.
  void setApiPort(int64_t port);
  void stopTunnel();
  // The status listener: gets the status name of every status report until stopTunnel or a
  // newer listener.
  void listenForExtensionStateUpdates(std::function<void(const std::string& status)> completionHandler);
  std::string currentExtensionState() const;
  // Whether the tunnel host that runs was started by this application (stopTunnel leaves any
  // other host running).
  bool tunnelHostStartedHere() const;
  void sendMessageToExtension(const std::string& message, bool useSocket);
  void sendBatteryState();
  Version getStaticVersion() const;

  // ---- VPN configuration, forwarded to the profile manager.
  void initializeVPNPermission(const std::optional<std::string>& profile, const std::optional<Json::Value>& onDemandRules,
                               bool startTunnel, bool waitUntilConnected, VpnCompletion completionHandler);
  void reportVpnPermissionResult(VpnCompletion completionHandler);
  void resetVpnProfile(VpnCompletion completionHandler);
  void profileIncludesAllNetworks(std::function<void(bool)> completionHandler);
  void reestablishTunnelWithoutActivation(const std::optional<std::string>& profile, VpnCompletion completionHandler);
  void checkSystemExtensionState(std::function<void(bool)> completion);

  // ---- TunnelHelperDelegate.
  void profileDidFail(const std::optional<PlatformError>& error) override;
  void tunnelStateUpdated(NEVPNStatus state) override;

  // ---- BrevantoDelegate.
  void stateDidUpdate(State state) override;
  void rawStateDidUpdate(const Json::Value& rawState) override;
  void accountingDataDidUpdate(const AccountingData& accountingData) override;
  void adapterDataDidUpdate(const std::vector<AdapterData>& adapterData) override;
  void connectionStatsDidUpdate(const std::vector<ConnectionStats>& connectionStats) override;
  void settingsDidUpdate(const Settings& settings) override;
  void versionDidUpdate(const Version& version) override;
  void sessionStatsDidUpdate(const Json::Value& stats) override;
  void serverInformationDidUpdate(const ServerInformation& serverInformation) override;
  void networkOverLimitUpdated(const std::string& adapter) override;
  void privacySettingsDidUpdate(const PrivacySettings& privacy) override;
  void torrentUseReported(bool willDisconnect) override;
  void settingError(const std::string& settingAction, BrevantoErrorType errorType, const std::string& message) override;
  void streamingStatsDidUpdate(const StreamingStats& stats) override;
  void firewallSettingsDidUpdate(const FirewallSettings& settings) override;
  void localProxyDomainWatchListDidUpdate(const std::string& title) override;
  void vendorUserDataDidUpdate(const std::string& vendorUserData) override;
  void vendorLocalSettingsDidUpdate(const Json::Value& vendorSettings) override;
  void vendorRemoteSettingsDidUpdate(const Json::Value& vendorSettings) override;
  void localProxySettingsDidUpdate(const LocalProxySettings& proxySettings) override;
  void directoryDomainDidUpdate(const DirectorySettings& directory) override;
  void disconnectReasonReported(DisconnectReason disconnectReason) override;
  void disconnectEventReported(const DisconnectEvent& disconnectEvent) override;
  void logSettingsReported(const DaemonLogSettings& logSettings) override;
  void streamingSettingsReported(const StreamingSettings& settings) override;
  void speedTestResultsReported(const std::vector<SpeedTestResultsData>& results) override;
  void performanceTestDidStart() override;
  void performanceTestDidCancel() override;
  void daemonIsReady() override;
  void serverSettingsDidUpdate(const ServerSettings& serverSettings) override;
  void trafficRulesReported(const std::vector<Json::Value>& rules) override;
  void ispActionsDidUpdate(const std::string& adapterID, const std::vector<IspAction>& actions) override;
  void captivePortalsReported(const std::vector<std::string>& captiveNetworks) override;
  void historicalConnectionStatsReported(const std::vector<ConnectionStatsGroup>& historicConnectionStats) override;
  void loginErrorReported(const ErrorType& error) override;
  void reportLogResult(const ErrorType& error) override;
  void reportNetworkShareNewPeerAvailable(const Json::Value& dictionary) override;
  void reportNetworkShareAuthRequest(const Json::Value& dictionary) override;
  void reportNetworkShareAvailablePeers(const std::vector<NetworkSharing::Peer>& availableShares) override;
  void reportNetworkShareSettings(const Json::Value& dictionary) override;
  void reportNetworkShareDiscovery(const Json::Value& dictionary) override;
  void reportNetworkSharePeerStatusChange(const Json::Value& dictionary) override;

  // ---- SafeBrowsingMessageDelegate: each goes to sbiDelegate.
  void requestedSafeBrowsingTokenRefresh() override;
  void safeBrowsingSettingsDidUpdate(const Json::Value& settings) override;
  void safeBrowsingSettingsStatsDidUpdate(const Json::Value& stats) override;
  void safeBrowsingLookupErrorReported(const Json::Value& safeBrowsingLookupError) override;
  void safeBrowsingConnectErrorReported(const Json::Value& safeBrowsingConnectError) override;
  void safeBrowsingBlockReported(const Json::Value& safeBrowsingBlock) override;
  void safeBrowsingMessageReported(const Json::Value& message) override;

  // ---- The program's delegates. The combined delegate and the safe-browsing receiver are
  // held; every slot is weak and skipped once its object is gone.
  std::shared_ptr<BrevantoSDKDelegate> delegate;
  std::weak_ptr<BrevantoStateDelegate> stateDelegate;
  std::weak_ptr<BrevantoVendorUserDataDelegate> vendorUserDataDelegate;
  std::weak_ptr<BrevantoAdapterDelegate> adapterDelegate;
  std::weak_ptr<BrevantoAccountingDelegate> accountingDelegate;
  std::weak_ptr<BrevantoSessionStatsPeriodDelegate> sessionStatsPeriodDelegate;
  std::weak_ptr<BrevantoConnectionStatsDelegate> connectionStatsDelegate;
  std::weak_ptr<BrevantoSettingsDelegate> settingsDelegate;
  std::weak_ptr<BrevantoSettingsErrorDelegate> settingsErrorDelegate;
  std::weak_ptr<BrevantoVendorLocalSettingsDelegate> vendorLocalSettingsDelegate;
  std::weak_ptr<BrevantoVendorRemoteSettingsDelegate> vendorRemoteSettingsDelegate;
  std::weak_ptr<BrevantoFirewallSettingsDelegate> firewallSettingsDelegate;
  std::weak_ptr<BrevantoDomainWatchListDelegate> localDomainWatchListDelegate;
  std::weak_ptr<BrevantoStreamingStatsDelegate> streamingStatsDelegate;
  std::weak_ptr<BrevantoTunnelDelegate> tunnelDelegate;
  std::weak_ptr<BrevantoLocalProxySettingsDelegate> localProxySettingsDelegate;
  std::weak_ptr<BrevantoDirectoryDomainDelegate> directoryDomainDelegate;
  std::weak_ptr<BrevantoConnectedServerDelegate> connectedServerDelegate;
  std::weak_ptr<BrevantoLastDisconnectDelegate> disconnectEventDelegate;
  std::weak_ptr<BrevantoLogSettingsDelegate> logSettingsDelegate;
  std::weak_ptr<BrevantoStreamingSettingsDelegate> streamingSettingsDelegate;
  std::weak_ptr<BrevantoSpeedTestResultsDelegate> speedTestResultsDelegate;
  std::weak_ptr<BrevantoServerSettingsDelegate> serverSettingsDelegate;
  std::weak_ptr<BrevantoTrafficRulesDelegate> trafficRulesDelegate;
  std::weak_ptr<BrevantoIspActionsDelegate> ispActionsDelegate;
  std::weak_ptr<BrevantoDisconnectEventDelegate> lastDisconnectEventDelegate;
  std::weak_ptr<BrevantoCaptivePortalDelegate> cpDelegate;
  std::weak_ptr<BrevantoLoginErrorDelegate> loginErrorDelegate;
  std::weak_ptr<BrevantoPasDelegate> pasDelegate;
  std::weak_ptr<BrevantoPrivacySettingsDelegate> privacySettingDelegate;
  std::weak_ptr<BrevantoLoggerDelegate> loggerDelegate;
  std::shared_ptr<SafeBrowsingInternalMessageDelegate> sbiDelegate;

  // ---- Commands, queries and settings (brevanto_commands.cc, brevanto_settings_ops.cc).
  // Each turns its arguments into engine commands through the command handler and returns at
  // once. An operation that takes a completion parks it in the handler's slot of its kind,
  // where a newer request of that kind replaces it uncalled; issue those on the main loop.
  // The others may be issued from any thread.
  using ServerCompletion =
      std::function<void(const std::optional<ServerInformation>& server, const std::optional<ErrorType>& error)>;
  using LoginCompletion = std::function<void(const std::optional<State>& state, const std::optional<ErrorType>& error)>;
  using ErrorCompletion = std::function<void(const std::optional<ErrorType>& error)>;
  using StateCompletion = std::function<void(const std::optional<State>& state)>;
  using DictionaryCompletion = std::function<void(const Json::Value& payload)>;
  using TextCompletion = std::function<void(const std::string& text)>;
  using FlagCompletion = std::function<void(bool flag)>;
  // The account operations never call it.
  using AccountCompletion = std::function<void(bool succeeded, const std::optional<ErrorType>& error)>;

  // Connect and disconnect.
  void connectAuto(AutoConnectMethod connectOption, ServerCompletion completionHandler);
  void connectAuto(const std::string& connectOption);
  void connectByCountry(const std::string& country, ServerCompletion completionHandler);
  void connectByCity(const std::string& country, const std::string& city, ServerCompletion completionHandler);
  void connectByServer(const std::string& country, const std::string& city, int64_t num,
                       ServerCompletion completionHandler);
  void connectByServerExact(const std::string& country, const std::string& city, int64_t num);
  void setConnectMethodServerExact(const std::string& country, const std::string& city, int64_t num);
  void setConnectMethodAuto(AutoConnectMethod method);
  void cancelAutoConnect();
  void disconnect();
  // An absent or empty reason sends none.
  void disconnect(const std::optional<std::string>& extendedReason);

  // Sign-in and account.
  void login(const std::string& username, const std::string& password, LoginCompletion completionHandler);
  void loginAutoAccount();
  void loginAutoAccount(LoginCompletion completionHandler);
  void loginAuto();
  void loginLocalOnly();
  void loginOAuth(const std::string& oauthAccessToken, ErrorCompletion completionHandler);
  // `serviceAccount` is not sent.
  void loginOAuth(const std::string& oauthAccessToken, const std::string& serviceAccount,
                  ErrorCompletion completionHandler);
  void refreshOAuthToken(const std::string& newOAuthAccessToken);
  void logout();
  void logout(StateCompletion completionHandler);
  void accountCheck(const std::string& email, AccountCompletion completionHandler);
  void accountCreate(const std::string& email, const std::string& password, AccountCompletion completionHandler);
  void accountPasswordChange(const std::string& email, const std::string& originalPassword,
                             const std::string& newPassword, AccountCompletion completionHandler);

  // Directory.
  void getDirectory(DictionaryCompletion completionHandler);
  void updateDirectory(DictionaryCompletion completionHandler);
  // The completion gets the reply's "domain", "" when it has none.
  void setDirectoryDomain(const std::string& domain, TextCompletion completionHandler);
  void setDirectoryWithDomain(const std::string& domain, std::function<void(const DirectorySettings&)> completionHandler);
  void resetDirectoryDomain(TextCompletion completionHandler);
  void changeDirectoryURL(const std::string& url);
  void setDirectoryGatewayURI(const std::string& gatewayUri);
  void resetDirectoryURI();
  // Asks for the directory; the flag goes nowhere.
  void setESNIEnabled(bool enable);

  // Queries.
  void getState(StateCompletion completionHandler);
  // The raw value of the last known state, 0 when none is known.
  int64_t currentBrevantoState() const;
  void getVersion(std::function<void(const Version&)> completionHandler);
  void getActivationCode(std::function<void(const ActivationCode&)> completionHandler);
  void getConnections(std::function<void(const std::optional<std::vector<AdapterData>>&)> completionHandler);
  void refreshHistoricalConnectionStats(
      std::function<void(const std::optional<std::vector<ConnectionStatsGroup>>&)> completionHandler);
  // The reply goes to vendorLocalSettingsDelegate / vendorRemoteSettingsDelegate.
  void refreshVendorLocalSettings();
  void refreshRemoteVendorSettings();
  // True on the engine's report, false when none came within 3 s; once.
  void generateLogs(FlagCompletion completionHandler);
  // Through the tunnel's provider channel; nothing without a profile manager.
  void clearSettings(FlagCompletion completionHandler);
  void getExtensionVerison(TextCompletion completionHandler);
  bool isOnDemandEnabled() const;

  // Refresh requests; the reports reach the delegates.
  void refreshState();
  void refreshAccounting();
  void refreshSettings();
  void refreshPrivacySettings();
  void refreshConnectedServer();
  void refreshVendorUserData();
  void refreshStreamingStats();
  void refreshStreamingSettings();
  void refreshFirewall();
  void refreshLocalProxy();
  void refreshLogSettings();
  void refreshLastDisconnectEvent();
  void requestServerSettings();
  void requestSessionStats();
  void requestSpeedTestResults();
  void refreshCaptivePortals();
  void refreshNetworkSharingSettings();
  void startNetworkSharingDiscovery();
  void refreshNetworkSharingDiscovery();
  void refreshNetworkSharesAvailable();
  void getIspActions(const std::string& adapterID);

  // Tests, statistics subscriptions and logs.
  void startSpeedTest(const std::optional<std::string>& guid = std::nullopt);
  void startStreamTest(const std::optional<std::string>& guid = std::nullopt);
  // Stops the test of the engine that runs in this process.
  void stopSpeedTest();
  void enableStatUpdates(bool enabled, const std::vector<double>& periods);
  void enableConnectionStatUpdates(bool enabled);
  void enableEventUpdates(bool enabled);
  void eraseAllLogFiles();

  // Connection and tunnel settings.
  void setMode(BondingMode mode);
  void setConnectionTransportMode(TransportMode transportMode);
  void setTcpCca(TcpCca cca);
  void setTunnelEncrypted(bool encrypted);
  void setChaChaEncrypted(bool encrypted);
  void setConnectionEncryption(const std::string& adapterID, bool encrypt);
  void setReportingEncryptionKey(const std::string& key128bit);
  void setOverflowThreshold(double mbpsOverflow);
  void setPriorityOverflowThreshold(double mbpsOverflow);
  void setJumboPackets(bool useJumbo);
  void setHeaderCompression(bool enable);
  void setStartupConnect(bool enabled);
  void setLanguage(const std::string& language);
  void setAppName(const std::string& name);
  void setExcludedIPRanges(const std::vector<IPRange>& excludedRanges);
  void setDownstreamSubnets(const std::vector<Subnet>& subnets);
  void setForwardPorts(const std::vector<ForwardedPort>& ports);
  void setDNSServers(const std::vector<std::string>& servers);
  void enableAutomaticConnectionPriority(bool enable);
  void setUlpReportIntervalSeconds(uint32_t interval);
  void setMaximumConnectRetry(uint32_t timeout);
  void setMaximumTransportRetry(uint32_t timeout);
  void setAdvancedIspStats(bool enabled);
  void sendFeedback(const std::string& feedback);
  // Only the file's path travels.
  void sendLogReport(const std::string& fileUrl, const std::string& message, const std::string& email);

  // Per-network settings; an adapter is named by its guid.
  void setConnectionPriorities(const std::string& connection, ConnectionPriority priority);
  void addAdapterDailyDataLimitBoost(const std::string& adapterID, int64_t additionalBytes);
  void setAdapterDailyDataLimit(const std::string& adapterID, int64_t allowedBytes);
  void disableAdapterDailyDataLimit(const std::string& adapterID);
  void setAdapterMonthlyDataLimit(const std::string& adapterID, int64_t allowedBytes, int64_t resetDay);
  void disableAdapterMonthlyDataLimit(const std::string& adapterID);
  void setConnectionRateLimit(const std::string& adapterID, int64_t downBps, int64_t upBps);
  void setConnectionRateLimit(const std::string& adapterID, int64_t bps);
  void setAdapterOverlimitRatelimit(const std::string& adapterID, int64_t bps);
  void handleNewAdapter(const std::string& adapterID);
  void handleAdapterOverlimit(const std::string& adapterID);
  void resetAdapterUsage(const std::string& adapterID);
  void removeAdapter(const std::string& adapterID);
  void enableCaptivePortalMode(const std::string& adapterID);
  void disableCaptivePortalMode();
  void setCaptivePortalEnable(bool enable, const std::string& network);
  // Without a value the member "value" is null.
  void performIspAction(const std::string& adapterID, const std::string& actionID,
                        const std::optional<Json::Value>& value = std::nullopt);

  // Privacy, sign-in storage and account data.
  void setDoNotStoreCredentials(bool doNotStore);
  void setIPLeakProtection(bool enabled);
  // Bypass allowed is leak protection off.
  void setAllowTunnelBypass(bool allowed);
  void setRequestToDisableDoH(bool disableDoH);
  void setOnDemand(bool ondemand);
  // Changes the VPN profile only; nothing without a profile manager.
  void setOnDemandWithRules(const std::optional<Json::Value>& rules, bool onDemandEnabled);
  void setResidentialProxyEnabled(bool enabled);
  void setVendorUserData(const std::string& vendorUserData);
  void setVendorLocalSettings(const Json::Value& settings, bool merged);

  // Streaming, firewall and local proxy.
  void setStreamingDomains(const std::vector<std::string>& domains);
  void setStreamingIPv4(const std::vector<std::string>& ipv4);
  void setStreamingIPv6(const std::vector<std::string>& ipv6);
  void setStreamingPorts(const std::vector<StreamingPort>& ports);
  void setFirewallMode(FirewallMode mode);
  void setFirewallDomains(const std::vector<std::string>& domains);
  void setFirewallIPv4(const std::vector<std::string>& ipv4);
  void setFirewallIPv6(const std::vector<std::string>& ipv6);
  void setFirewallPorts(const std::vector<FirewallPort>& ports);
  void setLocalProxyEnabled(bool enabled);
  void setLocalProxyMatchMode(ProxyMatchMode matchMode);
  void setLocalProxyDomains(const std::vector<std::string>& domains);
  void setLocalProxyIPv4(const std::vector<std::string>& ipv4);
  void setLocalProxyPorts(const std::vector<LocalProxyPort>& ports);
  void setLocalProxyDomainWatchlistEnable(const std::string& title, bool enabled);
  // Merged into the watch lists the engine last reported (see BrevantoHandler).
  void setLocalProxyWatchList(const LocalProxyDomainWatchListItem& domainWatchList);
  void setLocalProxyGlobalDomainWatchlistEnable(bool watchlistEnabled);
  void resetLocalProxyDomainWatchlist();

  // Traffic rules.
  void refreshTrafficRules();
  void setTrafficRules(const std::vector<Json::Value>& rulesJson);
  void setFixedDelay(int64_t delay);
  void setFixedDelayDomains(const std::vector<std::string>& domains, TrafficRuleChangeMethod method);
  void setFixedDelayIPs(const std::vector<std::string>& ips, TrafficRuleChangeMethod method);
  void setFixedDelayPorts(const std::vector<ProtocolPortPair>& ports, TrafficRuleChangeMethod method);
  void setResidentialProxyPorts(const std::vector<ProtocolPortPair>& ports, TrafficRuleChangeMethod method);

  // Network sharing.
  void setNetworkShareHostEnable(bool enable);
  void setNetworkShareClientEnable(bool enable);
  void setNetworkSharingHostTunnelRateLimit(uint64_t rateLimit);
  void setNetworkSharingAutoPairBehavior(AutoPairBehavior behavior);
  void setNetworkSharingPairRequestBehavior(NetworkSharing::PairRequestBehavior behavior);
  void setNetworkSharingDisplayName(const std::string& displayName);
  void connectToNetworkShareViaConnectCode(const NetworkSharing::ConnectCode& connectCode);
  void reconnectToNetworkShare(const NetworkSharing::PeerUuid& peerUuid);
  void requestNetworkSharingPair(const NetworkSharing::PeerUuid& peerUuid);
  void allowNetworkSharingPair(const NetworkSharing::PeerUuid& peerUuid, bool allowed);
  void unpairNetworkSharingPeer(const NetworkSharing::PeerUuid& peerUuid);
  void setNetworkSharingPeerAutoReconnect(const NetworkSharing::PeerUuid& peerUuid, bool allowed);
  void setNetworkSharingPeerAllowAsHost(const NetworkSharing::PeerUuid& peerUuid, bool allowed);
  void setNetworkSharingPeerAllowAsClient(const NetworkSharing::PeerUuid& peerUuid, bool allowed);
  void reportNetworkShare(int64_t port, const std::vector<std::string>& addresses);

  // Log settings.
  void setDaemonLogSettings(const DaemonLogSettings& daemon);

 private:
  explicit Brevanto(Environment environment);
  void Log(const std::string& line) const;
  void Post(const std::string& name, const Json::Value& object);
  // Writes `started` under "UIStarted" when there are group defaults.
  void MarkUIStarted(bool started);
  bool KillswitchOn() const;
  std::string DefaultsDescription() const;
  void SendCommand(const std::string& command, const std::optional<Json::Value>& payload);
  void CompleteUpdate();

  foundation::MainLoop& loop_;
  const std::shared_ptr<BrevantoHandler> handler_;
  const std::shared_ptr<BrevantoSocket> socket_;
  const std::shared_ptr<TunnelHelper> tunnelHelper_;
  const std::shared_ptr<foundation::DefaultsStore> standardDefaults_;
  std::shared_ptr<foundation::DefaultsStore> securityDefaults_;
  foundation::NotificationCenter& center_;
  const std::shared_ptr<PowerHelpers> powerHelper_;
  const std::string resourceFolder_;
  const std::function<void(const std::string&)> log_;

  std::optional<State> state_;
  std::optional<Version> version_;
  std::optional<std::vector<AdapterData>> adapterData_;
  std::optional<ServerInformation> serverInformation_;
  std::optional<Settings> settings_;
  std::optional<std::vector<ConnectionStats>> connectionStats_;
  std::optional<AccountingData> accountingData_;
  std::optional<PrivacySettings> privacySettings_;
  std::optional<NEVPNStatus> extensionState_;
  std::optional<DisconnectReason> lastDisconnectReason_;
  std::atomic<bool> daemonMessagingIsReady_{false};
  std::function<void(const std::string&)> pendingExtensionStateCompletionHandler_;
  bool waitUntilConnected_ = false;
  bool hasConnectPending_ = false;
  std::shared_ptr<PairAndShareManager> pairAndShare_;
  std::shared_ptr<BonjourManager> bonjour_;
  bool didActiveateObservers_ = false;
  std::vector<uint64_t> activationObservers_;
  int64_t currentPort_ = 0;
  std::function<void(std::optional<bool>)> pendingCompletionHandler_;
  // -1 while never set, which reads as false; else 0 or 1.
  std::atomic<int> useSystemExtension_{-1};
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_FACADE_BREVANTO_H_
