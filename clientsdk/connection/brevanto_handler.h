#ifndef CLIENTSDK_CONNECTION_BREVANTO_HANDLER_H_
#define CLIENTSDK_CONNECTION_BREVANTO_HANDLER_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clientsdk/connection/brevanto_socket.h"
#include "clientsdk/connection/client_process.h"
#include "clientsdk/connection/delegates.h"
#include "clientsdk/records/enumerations.h"
#include "clientsdk/records/network_sharing.h"
#include "clientsdk/records/ports_and_ranges.h"
#include "clientsdk/records/service_settings.h"
#include "clientsdk/records/state.h"
#include "clientsdk/records/traffic_filters.h"
#include "clientsdk/repeating_timer.h"
#include "clientsdk/tunnel_host.h"

namespace foundation {
class DefaultsStore;
class LoopTimer;
class MainLoop;
class NotificationCenter;
class SerialQueue;
}  // namespace foundation

namespace brevanto::client {

class CommandSender;
class TunnelHelper;
class ULPData;

// One callback registered for one event type.
class ptCallBacks {
 public:
  using Callback = std::function<void(const std::string& type, const Json::Value& payload)>;
  std::optional<std::string> msgType;
  Callback fnptr;
};

// The one pending completion of one kind of request. A newer completion replaces an older
// one, which is dropped uncalled. Main loop only.
template <class Arg>
class CompletionSlot {
 public:
  using Completion = std::function<void(const Arg& value)>;

  bool holds() const { return static_cast<bool>(completion_); }
  void store(Completion completion) { completion_ = std::move(completion); }
  void clear() { completion_ = nullptr; }
  // Calls the completion, which stays in the slot.
  void call(const Arg& value) const {
    const Completion completion = completion_;
    if (completion) completion(value);
  }
  // Calls the completion and empties the slot first.
  void callOnce(const Arg& value) {
    const Completion completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(value);
  }

 private:
  Completion completion_;
};

// The single object through which the client layer talks to the engine's local API: it
// writes command texts on the local socket, parses every event text that comes back on its
// parse queue and hands it to the callbacks registered for its type, keeps one pending
// completion per request kind, and in the tunnel host starts the messaging with the engine.
//
// Threads: sends, completion slots, delegates and the handlers' user-facing work on the main
// loop; parsing and delivery on "com.brevanto.messageParseQueue", one event at a time in
// arrival order; commandJSON and the senders on the caller's. `currentState` is guarded by
// `state_mutex_`, the registry by `callbacks_mutex_`, the delegates by `delegates_mutex_`,
// the repeating timers by `timers_mutex_` and the kept watch lists by `watch_lists_mutex_`;
// `shouldPoll` is atomic.
class BrevantoHandler : public WsMessageDelegate,
                        public TunnelCommandHandler,
                        public std::enable_shared_from_this<BrevantoHandler> {
 public:
  static constexpr char kParseQueueName[] = "com.brevanto.messageParseQueue";
  // Standard defaults key of the slow parse and delivery threshold in ms.
  static constexpr char kParseThresholdKey[] = "BREVANTO_LOG_PARSE_MS";
  static constexpr int64_t kDefaultParseThresholdMs = 50;
  static constexpr int64_t kInitialTimeoutSeconds = 20;
  static constexpr double kExtensionMessagingInterval = 1.0;
  static constexpr int64_t kStatsIntervalMs = 30000;
  static constexpr double kStreamingStatsInterval = 180.0;
  static constexpr int64_t kLogsTimeoutMs = 3000;
  // Notifications posted for two engine events; the object is the payload as compact JSON.
  static constexpr char kKestoranStatsNotification[] = "reportKestoranStats";
  static constexpr char kKestoranSettingsNotification[] = "reportKestoranSettings";

  // What the handler reaches outside itself; each empty entry takes the process's own.
  struct Environment {
    foundation::MainLoop* loop = nullptr;
    std::shared_ptr<BrevantoSocket> socket;
    std::shared_ptr<foundation::DefaultsStore> defaults;
    foundation::NotificationCenter* center = nullptr;
    // Unset: processRole().
    std::optional<ProcessRole> role;
    // The clock that times parsing and delivery, in microseconds.
    std::function<int64_t()> monotonicMicros;
    // Unset: ULPData::instance().
    std::shared_ptr<ULPData> analytics;
    // The profile manager that the application's watch on the VPN uses; unset:
    // TunnelHelper::sharedInstance(), made when the watch first needs it.
    std::function<std::shared_ptr<TunnelHelper>()> tunnelHelper;
  };

  // The process's handler, made on first use and never destroyed.
  static std::shared_ptr<BrevantoHandler> sharedInstance();
  static std::shared_ptr<BrevantoHandler> create(Environment environment);
  ~BrevantoHandler() override;
  BrevantoHandler(const BrevantoHandler&) = delete;
  BrevantoHandler& operator=(const BrevantoHandler&) = delete;

  // ---- Commands.
  // The wire text of a command: [command] without a payload, [command, payload] with one
  // (even an empty one), compact. Nothing, with a log line that names only the command, when
  // the payload holds a number that JSON cannot carry. Any thread.
  static std::optional<std::string> commandJSON(const std::string& command,
                                                const std::optional<Json::Value>& payload = std::nullopt);
  // Writes `command` on the local socket, from the main loop; nothing for an absent text.
  void sendCommand(const std::optional<std::string>& command);

  // ---- Command senders. Each writes its command texts through sendCommand and returns at
  // once; any thread. A completion goes into its slot on the main loop, in order with the
  // writes, and is called by the handler of the answering event.
  using JsonCompletion = CompletionSlot<Json::Value>::Completion;
  using FlagCompletion = CompletionSlot<bool>::Completion;
  using ActivationCodeCompletion = CompletionSlot<ActivationCode>::Completion;

  // Connection and account.
  void connectAuto(AutoConnectMethod options, JsonCompletion completionHandler);
  void connectAuto(const std::string& option);
  void connectByCity(const std::string& country, const std::string& city, JsonCompletion completionHandler);
  void connectByCountry(const std::string& country, JsonCompletion completionHandler);
  void connectByServerExact(const std::string& country, const std::string& city, int64_t num);
  void setConnectMethodServerExact(const std::string& country, const std::string& city, int64_t num);
  void setConnectMethodAuto(AutoConnectMethod method);
  // An absent or empty reason sends none.
  void disconnect(const std::optional<std::string>& extendedReason = std::nullopt);
  void getState(JsonCompletion completionHandler);
  void login(const std::string& username, const std::string& password, JsonCompletion completionHandler);
  void loginAutoAccount();
  void loginAutoAccount(JsonCompletion completionHandler);
  void loginOAuth(const std::string& oauthAccessToken, JsonCompletion completionHandler);
  void loginLocalOnly();
  void refreshOAuthToken(const std::string& newOAuthAccessToken);
  void getActivationCode(ActivationCodeCompletion completionHandler);
  void setAppName(const std::string& name);
  // Sends the base analytics record once the builder delivers it; nothing in the tunnel host.
  void createULPData(const std::optional<std::string>& serviceName);

  // Tunnel behaviour.
  void setMode(BondingMode mode);
  void setConnectionTransportMode(TransportMode transportMode);
  void setTcpCca(TcpCca cca);
  void setTunnelEncrypted(bool encrypted);
  void setChaChaEncrypted(bool encrypted);
  void setJumboPackets(bool useJumbo);
  void setHeaderCompression(bool enable);
  // Megabits per second.
  void setOverflowThreshold(double mbpsOverflow);
  void setPriorityOverflowThreshold(double mbpsOverflow);
  void setMaximumConnectRetry(uint32_t timeout);
  void setMaximumTransportRetry(uint32_t timeout);
  void setUlpReportIntervalSeconds(uint32_t interval);
  void setReportingEncryptionKey(const std::string& key128bit);
  void setAdvancedIspStats(bool enabled);

  // Privacy and addressing.
  void setIpLeak(bool ipLeak);
  void setRequestToDisableDoH(bool requestToDisable);
  void setDoNotStoreCredentials(bool doNotStore);
  void setDNSServers(const std::vector<std::string>& servers);
  void setExcludedIPRanges(const std::vector<IPRange>& excludedRanges);
  void setDownstreamSubnets(const std::vector<Subnet>& subnets);

  // Streaming and firewall lists.
  void setStreamingDomains(const std::vector<std::string>& domains);
  void setStreamingIPv4(const std::vector<std::string>& ipv4);
  void setStreamingIPv6(const std::vector<std::string>& ipv6);
  void setStreamingPorts(const std::vector<StreamingPort>& ports);
  void refreshStreamingSettings();
  void setFirewallMode(FirewallMode mode);
  void setFirewallDomains(const std::vector<std::string>& domains);
  void setFirewallIPv4(const std::vector<std::string>& ipv4);
  void setFirewallIPv6(const std::vector<std::string>& ipv6);
  void setFirewallPorts(const std::vector<FirewallPort>& ports);

  // Local proxy and residential proxy.
  void setLocalProxyGlobalDomainWatchlistEnable(bool watchlistEnabled);
  void resetLocalProxyDomainWatchlist();
  void refreshLocalProxy();
  void setLocalProxyEnabled(bool enabled);
  void setLocalProxyMatchMode(ProxyMatchMode matchMode);
  void setLocalProxyDomains(const std::vector<std::string>& domains);
  void setLocalProxyIPv4(const std::vector<std::string>& ipv4);
  void setLocalProxyPorts(const std::vector<LocalProxyPort>& ports);
  void setLocalProxyDomainWatchlistEnable(const std::string& title, bool enabled);
  // The engine replaces its watch lists whole, so the item is merged into the lists of the
  // last "report_localproxy_settings": it replaces the list with its title, or is appended,
  // and the merged lists go out. Before any such report nothing is set; the settings are
  // asked for instead.
  void setLocalProxyWatchList(const LocalProxyDomainWatchListItem& domainWatchList);
  void setResidentialProxyEnabled(bool enabled);

  // Vendor settings and feature flags.
  void setVendorLocalSettings(const Json::Value& settings, bool merged);
  void refreshVendorLocalSettings(JsonCompletion completionHandler);
  void refreshVendorRemoteSettings(JsonCompletion completionHandler);
  void refreshFeatureFlags();

  // Adapters and data limits; an adapter is named by its id. Byte counts and rates as given.
  void refreshConnections(JsonCompletion completionHandler);
  void setConnectionPriorities(const std::string& connection, ConnectionPriority priority);
  void enableAutomaticConnectionPriority(bool enable);
  void setConnectionRateLimit(const std::string& adapterID, int64_t downBps, int64_t upBps);
  void setAdapterDailyDataLimit(const std::string& adapterID, int64_t allowedBytes);
  void setAdapterMonthlyDataLimit(const std::string& adapterID, int64_t allowedBytes, int64_t resetDay);
  void addAdapterDailyDataLimitBoost(const std::string& adapterID, int64_t additionalBytes);
  void setAdapterOverlimitRatelimit(const std::string& adapterID, int64_t bps);
  void setConnectionEncryption(const std::string& adapterID, bool encrypt);
  void handleNewAdapter(const std::string& adapterID);
  void resetAdapterUsage(const std::string& adapterID);
  void removeAdapter(const std::string& adapterID);
  void getIspActions(const std::string& adapterID);
  // Without a value the member "value" is null.
  void performIspAction(const std::string& adapterID, const std::string& actionID,
                        const std::optional<Json::Value>& value = std::nullopt);
  void handleAdapterOverlimit(const std::string& adapterID);

  // Directory.
  void updateDirectory(JsonCompletion completionHandler);
  void setDirectoryURL(const std::string& domain);
  void setDirectoryDomain(const std::string& domain, JsonCompletion completionHandler);
  void resetDirectoryDomain(JsonCompletion completionHandler);
  void setDirectoryGatewayURI(const std::string& gatewayUri);
  void resetDirectoryURI();

  // Statistics. Enabling subscribes at once and again every 30 s until disabled; while a
  // subscription runs, enabling again changes nothing, its periods included.
  void enableStatUpdates(bool enabled, const std::vector<double>& periods = {});
  // Asks for the streaming statistics every 180 s from now (each enabling restarts the wait)
  // until disabled.
  void enableEventUpdates(bool enabled);
  void refreshHistoricalConnectionStats(JsonCompletion completionHandler);
  void refreshHistoricalConnectionStats();

  // Tests, logs and signals.
  void startSpeedTest(const std::optional<std::string>& guid = std::nullopt);
  void startStreamTest(const std::optional<std::string>& guid = std::nullopt);
  // The completion gets true from the report of the logs, or false when none came within
  // 3 s of this call; a newer call replaces it uncalled.
  void generateLogs(FlagCompletion completionHandler);
  void refreshLogSettings();
  void setDaemonLogSettings(const DaemonLogSettings& daemon);
  void refreshLastDisconnectEvent();
  void refreshNetworkSharingSettings();
  void sendFeedback(const std::string& feedback);
  void signalPowerStateChange(bool pluggedIn);

  // Captive portal, switches, language and other requests.
  void setOnDemand(bool ondemand);
  void setCaptivePortalEnable(bool enable, const std::string& network);
  void enableCaptivePortalMode(const std::string& adapterID);
  void disableCaptivePortalMode();
  void refreshCaptivePortal();
  void setStartupConnect(bool enabled);
  void setLanguage(const std::string& language);
  void requestSpeedTestResults();
  void setVendorUserData(const std::string& vendorUserData);
  void requestServerSettings();
  void setForwardPorts(const std::vector<ForwardedPort>& ports);
  void eraseAllLogFiles();
  // Only the file's path travels; the file is neither read nor checked here.
  void sendLogReport(const std::filesystem::path& fileUrl, const std::string& message, const std::string& email);
  // Accounting data, connection settings, adapters and historic statistics, in this order.
  void refreshAll();

  // Network sharing.
  void setNetworkShareClientEnable(bool enable);
  void setNetworkShareHostEnable(bool enable);
  void setNetworkSharingHostTunnelRateLimit(uint64_t rateLimit);
  void setNetworkSharingAutoPairBehavior(AutoPairBehavior behavior);
  void setNetworkSharingDisplayName(const std::string& displayName);
  void setNetworkSharingPairRequestBehavior(NetworkSharing::PairRequestBehavior behavior);
  void connectToNetworkShareViaConnectCode(const NetworkSharing::ConnectCode& connectCode);
  void reconnectToNetworkShare(const NetworkSharing::PeerUuid& peerUuid);
  void requestNetworkSharingPair(const NetworkSharing::PeerUuid& peerUuid);
  void allowNetworkSharingPair(const NetworkSharing::PeerUuid& peerUuid, bool allowed);
  void unpairNetworkSharingPeer(const NetworkSharing::PeerUuid& peerUuid);
  void setNetworkSharingPeerAutoReconnect(const NetworkSharing::PeerUuid& peerUuid, bool allowed);
  void setNetworkSharingPeerAllowAsHost(const NetworkSharing::PeerUuid& peerUuid, bool allowed);
  void setNetworkSharingPeerAllowAsClient(const NetworkSharing::PeerUuid& peerUuid, bool allowed);
  void reportNetworkShare(int64_t port, const std::vector<std::string>& addresses);

  // Traffic rules and fixed delay. Each builder sends one rule with its fixed id.
  void refreshTrafficRules();
  void setTrafficRules(const std::vector<Json::Value>& rulesJson);
  // Milliseconds.
  void setFixedDelay(int64_t delay);
  void setFixedDelayDomains(const std::vector<std::string>& domains, TrafficRuleChangeMethod method);
  void setFixedDelayIPs(const std::vector<std::string>& ips, TrafficRuleChangeMethod method);
  void setFixedDelayPorts(const std::vector<ProtocolPortPair>& ports, TrafficRuleChangeMethod method);
  void setResidentialProxyPorts(const std::vector<ProtocolPortPair>& ports, TrafficRuleChangeMethod method);

  // ---- State.
  State currentState() const;
  void setCurrentState(State state);
  // True in every process.
  bool isExtension() const { return true; }
  // Whether this process runs the engine's speed and stream tests: the tunnel host only, so
  // that a test runs wherever the engine runs, once, with or without the application.
  bool supportsExtPerformanceTest() const { return supportsExtPerformanceTest_; }
  bool shouldPoll() const { return should_poll_.load(); }
  void setShouldPoll(bool poll) { should_poll_.store(poll); }

  std::shared_ptr<BrevantoDelegate> delegate() const;
  void setDelegate(std::shared_ptr<BrevantoDelegate> delegate);
  std::shared_ptr<SafeBrowsingMessageDelegate> sbDelegate() const;
  void setSbDelegate(std::shared_ptr<SafeBrowsingMessageDelegate> delegate);

  // ---- Completion slots, main loop only.
  CompletionSlot<Json::Value> pendingCompletionHandler;
  CompletionSlot<Json::Value> serverCompletionHandler;
  CompletionSlot<Json::Value> versionCompletionHandler;
  CompletionSlot<Json::Value> adapterCompletionHandler;
  CompletionSlot<Json::Value> directoryCompletionHandler;
  CompletionSlot<Json::Value> statCompletionHandler;
  CompletionSlot<bool> logsCompletionHandler;
  CompletionSlot<Json::Value> loginCompletionHandler;
  CompletionSlot<Json::Value> vendorLocalSettingsCompletionHandler;
  CompletionSlot<Json::Value> vendorRemoteSettingsCompletionHandler;
  CompletionSlot<bool> clearSettingsCompletionHandler;
  CompletionSlot<std::string> extensionVersionCompletionHandler;
  CompletionSlot<ActivationCode> activationCodeCompletionHandler;
  // Set when the adapters were asked for with a completion.
  bool networksRequested = false;

  // ---- The request time-out countdown (never armed). Main loop only.
  int64_t timeoutSeconds() const { return timeoutSeconds_; }
  void updateTimeoutTimer();

  // ---- Event registry and parsing.
  void registerCallBacks(const std::string& aType, ptCallBacks::Callback aFnptr);
  void registerAllCallBacks();
  // Socket texts; "" and "[]" are ignored, any other text is parsed on the parse queue.
  void messageReceived(const std::string& message) override;
  // Event texts that reached the process otherwise.
  void parseMessageData(std::string jsonData);
  // Parse queue only.
  void parseMessageDataOnQueue(std::string_view jsonData, int64_t messageLength);

  // ---- Messaging with the engine in the tunnel host.
  void startTunnel(bool startMessaging, bool startTimer, int port) override;
  void startExtensionMessaging(int64_t port);
  // On the socket's current port.
  void startExtensionMessaging() override;
  void suspendExtensionMessagingTimer() override;
  // Nothing before the first start.
  std::optional<RepeatingTimer::State> extensionMessagingTimerState() const;

  // ---- The application's watch on the VPN (tunnel_watch.cc). Main loop unless stated.
  static constexpr int64_t kTunnelPollIntervalMs = 500;
  static constexpr int kStateWaitAttempts = 10;
  static constexpr int64_t kStateWaitIntervalMs = 500;
  // What the watch asks of the client facade; an unset entry is skipped.
  struct FacadeHooks {
    // The facade's engine state; nothing while it has none.
    std::function<std::optional<State>()> state;
    // The facade's refresh; the completion gets whether it updated, when known.
    std::function<void(std::function<void(std::optional<bool> updated)> completion)> update;
    // Sets the foreground flag "UIStarted" in the shared defaults.
    std::function<void()> markUIStarted;
  };
  // Any thread; takes effect for the work queued after it.
  void setFacadeHooks(FacadeHooks hooks);
  // Stops the poll timer and asks the tunnel to stop. Any thread.
  void stopTunnel();
  // Stops and drops the poll timer; also the answer to "profileDidFail". Any thread.
  void stopTunnelTimer();
  // The poll tick: the "[]" poll while a settings wipe waits for its answer, then the check.
  void sendMessage();
  // Reloads the profiles while the tunnel is down and the poll timer runs.
  void checkTunnel();
  // The answer to "applicationWillBecomeActive". Any thread.
  void didBecomeActive();
  // The observer of the VPN status while subscribed. Any thread.
  void tunnelStateUpdated();
  // Says "goodbye" and stops the poll timer. Nothing calls it: it is there for an owner. Any
  // thread.
  void didEnterBackground();
  bool tunnelTimerRunning() const;
  bool subscribedToVpnStatus() const { return vpnStatusObserver_.has_value(); }

  // ---- Event handlers, called on the parse queue with the event's type and delivered payload.
  void localproxyDomainWatchListHit(const std::string& type, const Json::Value& payload);
  void firewallSettingsReported(const std::string& type, const Json::Value& payload);
  void vendorRemoteSettingReported(const std::string& type, const Json::Value& payload);
  void vendorLocalSettingReported(const std::string& type, const Json::Value& payload);
  void settingErrorReported(const std::string& type, const Json::Value& payload);
  void stateReported(const std::string& type, const Json::Value& payload);
  void connectedServerReported(const std::string& type, const Json::Value& payload);
  void connectionSettingsReported(const std::string& type, const Json::Value& payload);
  void directoryReported(const std::string& type, const Json::Value& payload);
  void sessionStatsReported(const std::string& type, const Json::Value& payload);
  void connectionStatsReported(const std::string& type, const Json::Value& payload);
  void version(const std::string& type, const Json::Value& payload);
  void loginErrorReported(const std::string& type, const Json::Value& payload);
  void connectErrorReported(const std::string& type, const Json::Value& payload);
  void networksReported(const std::string& type, const Json::Value& payload);
  void historicConnectionStatsReported(const std::string& type, const Json::Value& payload);
  void accountingDataReported(const std::string& type, const Json::Value& payload);
  void logsGenerated(const std::string& type, const Json::Value& payload);
  void networkOverLimit(const std::string& type, const Json::Value& payload);
  void nagReported(const std::string& type, const Json::Value& payload);
  void privacySettingsReported(const std::string& type, const Json::Value& payload);
  void torrentUseReported(const std::string& type, const Json::Value& payload);
  void directoryResultReported(const std::string& type, const Json::Value& payload);
  void streamStatsReported(const std::string& type, const Json::Value& payload);
  void vendorDataReported(const std::string& type, const Json::Value& payload);
  void localProxySettingsUpdated(const std::string& type, const Json::Value& payload);
  void safeBrowsingReported(const std::string& type, const Json::Value& payload);
  void safeBrowsingStatsReported(const std::string& type, const Json::Value& payload);
  void safeBrowsingErrorReported(const std::string& type, const Json::Value& payload);
  void disconnectReasonReported(const std::string& type, const Json::Value& payload);
  void logSettingsReported(const std::string& type, const Json::Value& payload);
  void safeBrowsingConnectErrorReported(const std::string& type, const Json::Value& payload);
  void safeBrowsingBlockReported(const std::string& type, const Json::Value& payload);
  void clearSettingsReported(const std::string& type, const Json::Value& payload);
  void extensionVersionReported(const std::string& type, const Json::Value& payload);
  void streamingSettingsReported(const std::string& type, const Json::Value& payload);
  void speedTestResultsReported(const std::string& type, const Json::Value& payload);
  void serverSettingsReported(const std::string& type, const Json::Value& payload);
  void captiveNetworksReported(const std::string& type, const Json::Value& payload);
  void requestedSafeBrowsingTokenRefresh(const std::string& type, const Json::Value& payload);
  void reportRequestPostData(const std::string& type, const Json::Value& payload);
  void reportMsgFromSafeBrowsing(const std::string& type, const Json::Value& payload);
  void reportLogResult(const std::string& type, const Json::Value& payload);
  void reportFeatureFlags(const std::string& type, const Json::Value& payload);
  void reportNetworkShareNewPeerAvailable(const std::string& type, const Json::Value& payload);
  void reportNetworkShareAuthRequest(const std::string& type, const Json::Value& payload);
  void reportNetworkShareAvailablePeers(const std::string& type, const Json::Value& payload);
  void reportNetworkShareSettings(const std::string& type, const Json::Value& payload);
  void reportNetworkShareDiscovery(const std::string& type, const Json::Value& payload);
  void reportNetworkSharePeerStatusChange(const std::string& type, const Json::Value& payload);
  // The engine's link to a host ended: in the application, whose browser resolves that host
  // again, the payload {"uuid"} is posted as the browser's notice. In the tunnel host the
  // engine has posted it already.
  void reportNetworkShareResolveAgain(const std::string& type, const Json::Value& payload);
  void reportActivationCode(const std::string& type, const Json::Value& payload);
  void reportDevSettings(const std::string& type, const Json::Value& payload);
  void reportStartExtSpeedTest(const std::string& type, const Json::Value& payload);
  void reportStartExtStreamTest(const std::string& type, const Json::Value& payload);
  void reportCancelExtSpeedTest(const std::string& type, const Json::Value& payload);
  void trafficRulesReported(const std::string& type, const Json::Value& payload);
  void ispActionsReported(const std::string& type, const Json::Value& payload);
  // The observer of "daemonReady" on the notification center, from any thread: sends the base
  // analytics record, then tells the delegate, on the main loop.
  void daemonIsReadyReported();
  // Post kKestoranStatsNotification and kKestoranSettingsNotification on the parse queue.
  void postKestoranStats(const std::string& type, const Json::Value& payload);
  void postKestoranSettings(const std::string& type, const Json::Value& payload);

 private:
  friend class CommandSender;

  explicit BrevantoHandler(Environment environment);
  // The text of [command] or [command, payload]; nothing, after `failureLine`, when the
  // payload holds a number that JSON cannot carry.
  static std::optional<std::string> commandText(const std::string& command, const std::optional<Json::Value>& payload,
                                                const std::string& failureLine);
  // Runs job(handler) on the main loop, after the work queued so far, while the handler exists.
  void onLoop(std::function<void(BrevantoHandler& handler)> job);
  // One statistics subscription with the periods of the timer's `userInfo`. Main loop only.
  void getConnectionStats(const Json::Value& userInfo);
  std::vector<ptCallBacks> matchingCallbacks(const std::string& type) const;
  // Marks `payload` as the one being handed to the handlers on this thread, while it lives.
  class DispatchedPayload {
   public:
    explicit DispatchedPayload(const std::shared_ptr<const Json::Value>& payload);
    ~DispatchedPayload();
    DispatchedPayload(const DispatchedPayload&) = delete;
    DispatchedPayload& operator=(const DispatchedPayload&) = delete;

   private:
    const std::shared_ptr<const Json::Value>* const outer_;
  };
  // `payload` for a main-loop job: the dispatched payload itself when it is that one, so that
  // jobs share it instead of copying it, and a copy of any other.
  static std::shared_ptr<const Json::Value> sharedPayload(const Json::Value& payload);
  int64_t parseThresholdMs() const;
  // Runs job(handler, delegate) on the main loop while the handler exists; the delegate is
  // read there and is null when none is set.
  void toDelegate(std::function<void(BrevantoHandler& handler, BrevantoDelegate* delegate)> job);
  // The same for the safe-browsing delegate, whose calls are skipped while none is set.
  void toSbDelegate(std::function<void(SafeBrowsingMessageDelegate& delegate)> call);
  // Posts `name` with `object` from the main loop, whether or not the handler still exists.
  void postFromLoop(const std::string& name, const Json::Value& object);
  void vendorSettingsReported(const std::string& type, const char* event, const Json::Value& payload,
                              void (BrevantoDelegate::*call)(const Json::Value&),
                              CompletionSlot<Json::Value> BrevantoHandler::*slot);
  void externalTestStarted(const std::string& type, const char* event, bool streaming, const Json::Value& payload);
  void sharingNoticeReported(const std::string& type, const char* event, const Json::Value& payload,
                             void (BrevantoDelegate::*call)(const Json::Value&), const char* notice);

  std::shared_ptr<TunnelHelper> Helper();
  void SubscribeToVpnStatus();
  void UnsubscribeFromVpnStatus();
  // One step of the wait for a state after activation.
  void StateWait(int attempt);
  void ObserveApplication();

  foundation::MainLoop& loop_;
  const std::shared_ptr<BrevantoSocket> socket_;
  const std::shared_ptr<foundation::DefaultsStore> defaults_;
  foundation::NotificationCenter& center_;
  const std::function<int64_t()> monotonicMicros_;
  const ProcessRole role_;
  const bool supportsExtPerformanceTest_;
  const std::shared_ptr<ULPData> analytics_;
  std::unique_ptr<foundation::SerialQueue> messageParseQueue_;

  mutable std::mutex state_mutex_;
  State currentState_ = State::unknown;  // guarded by state_mutex_

  mutable std::mutex callbacks_mutex_;
  std::vector<ptCallBacks> registeredCallbacks_;  // guarded by callbacks_mutex_

  mutable std::mutex delegates_mutex_;
  std::shared_ptr<BrevantoDelegate> delegate_;               // guarded by delegates_mutex_
  std::shared_ptr<SafeBrowsingMessageDelegate> sbDelegate_;  // guarded by delegates_mutex_

  mutable std::mutex timers_mutex_;
  std::unique_ptr<RepeatingTimer> extensionMessagingTimer_;  // guarded by timers_mutex_
  std::unique_ptr<RepeatingTimer> extensionStatsTimer_;      // guarded by timers_mutex_

  // The watch lists of the last "report_localproxy_settings", with the changes sent since.
  mutable std::mutex watch_lists_mutex_;
  std::optional<std::vector<LocalProxyDomainWatchListItem>> localProxyWatchLists_;  // guarded by watch_lists_mutex_

  std::atomic<bool> should_poll_{false};
  // {"connections": the last "connections" member of the connection statistics}. Parse queue
  // only; the main-loop jobs share it, so a new one replaces it rather than changing it.
  std::shared_ptr<const Json::Value> statsDictionary_ = std::make_shared<const Json::Value>(Json::objectValue);
  uint64_t daemonReadyObserver_ = 0;

  // Main loop only.
  int64_t timeoutSeconds_ = kInitialTimeoutSeconds;
  std::shared_ptr<foundation::LoopTimer> timer_;
  std::shared_ptr<foundation::LoopTimer> statsTimer_;
  // Counts the log requests, so that a time-out fails only its own request.
  uint64_t logsGeneration_ = 0;
  std::shared_ptr<foundation::LoopTimer> tunnelTimer_;
  std::optional<uint64_t> vpnStatusObserver_;
  std::shared_ptr<TunnelHelper> tunnelHelper_;
  FacadeHooks facade_;

  std::function<std::shared_ptr<TunnelHelper>()> makeTunnelHelper_;  // set at construction
  std::vector<uint64_t> applicationObservers_;                       // set at construction
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_CONNECTION_BREVANTO_HANDLER_H_
