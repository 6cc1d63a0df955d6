#ifndef APP_ENGINE_BREVANTO_H_
#define APP_ENGINE_BREVANTO_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/engine/service_engine.h"
#include "app/engine/system_resource.h"
#include "app/service/remote_config.h"
#include "app/service/request_error_behavior.h"
#include "app/usage/brevanto_db.h"
#include "base/build_version.h"
#include "base/enum_names.h"
#include "base/json_event_logger.h"
#include "base/secure_storage_provider.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/location.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "speedtest/speedtest.h"
#include "ulp/ulp_messages.h"
#include "urlfetcher/request_helper.h"
#include "webrtc/brevanto_transport_channel.h"

namespace proxyproto {
class ProxyController;
struct ProxyConfig;
}  // namespace proxyproto

namespace networksharing {
class ShareController;
struct ShareTunnelMessage;
}  // namespace networksharing

namespace brevanto {

class ActivationCodeMsgData;
class AutoConnect;
class BrevantoAPI;
class EngineComponentFactory;
class PacketHandler;
class ServerConnectData;
class ServerRequest;
class SessionReportSource;
class TunManager;
class WebsocketServer;
struct ServerAllocationError;

// The engine: one per process, created by the daemon thread and reached through
// `pInstance_`. It owns the engine's components, handles every engine message on its thread
// "main" (and the deferred settings saves on the usage database's thread "db"), receives the
// components' signals, and serves secure storage and request enrichment to components.
// Members are used on "main" unless their comment names a lock.
class Brevanto : public rtc::MessageHandler,
                 public sigslot::has_slots<sigslot::single_threaded>,
                 public ISecureStorageProvider,
                 public RequestDataEnricher,
                 public ServiceEngine {
 public:
  // The engine; set by the daemon thread right after construction, cleared by the
  // destructor.
  static std::atomic<Brevanto*> pInstance_;
  static constexpr const char* VERSION_STRING = BUILD_VERSION;

  // Builds the components in their fixed order on the calling (daemon) thread. `factory`
  // creates them; null for the real ones.
  Brevanto(const std::string& listen_address, uint16_t api_port, uint16_t sharing_port,
           EngineComponentFactory* factory = nullptr);
  ~Brevanto() override;
  Brevanto(const Brevanto&) = delete;
  Brevanto& operator=(const Brevanto&) = delete;

  // Binds the engine to the calling thread as its main thread, starts the local API server,
  // initialises the components in order, wires their signals and loads the settings. Runs
  // once, on the daemon thread, before the message loop starts. `app_reopen`: the
  // application reopened the tunnel, so no start-up connect.
  void Initialize(bool app_reopen);
  bool IsInitialized() const { return initialized; }

  std::shared_ptr<TunManager> GetTunManager() const { return tunManager; }
  std::shared_ptr<BrevantoTransportChannel> GetTransportChannel() const { return transportChannel; }
  bool IsSleeping() const;
  void SetIsSleeping(bool sleeping);
  bool IsExiting() const;
  // The user state, under the state lock. Any thread.
  UserState GetUserState() const;
  // Tells the local API's clients that collected logs are ready ("report_generated_logs").
  void ReportGeneratedLogs();

  // Posts engine message `id` to the main thread; callable from any thread. `handler` null
  // means the engine. A delay above 0 makes it a timer. Without an engine or before
  // Initialize the message is dropped and its record released.
  static void PostToMainImpl(const webrtc::Location& posted_from, rtc::MessageHandler* handler, uint32_t id,
                             std::unique_ptr<rtc::MessageData> data, int32_t delay_ms,
                             uint32_t origin = kMessageOriginEngine);
  // Removes the pending messages of `handler` (null: the engine) with `id` from the main
  // thread and releases their records; callable from any thread.
  static void ClearFromMain(rtc::MessageHandler* handler, uint32_t id);

  // True when the local API posted `msg`.
  static bool isExternalMessage(const rtc::Message* msg);
  // True while the calling thread handles an engine message that the local API posted. The
  // settings lock-down check and the deferred save read it.
  static bool HandlingExternalMessage();
  // The name of an engine message id ("MSG_..."); null for an id without one.
  static const char* MessageName(uint32_t id);

  void OnMessage(rtc::Message* msg) override;

  // The handling of MSG_EXIT: the engine stops handling messages but MSG_CLEANUP_THREAD,
  // stops its components in order, writes the settings and tells the watchdog.
  void Exit();

  // "17.2.1.4121": the version and the build number.
  static std::string getFullVersionString();
  std::string GetUserAgentString() const;

  Json::Value EnrichData(Json::Value payload, bool encrypt) override;
  std::string getSecureStorage(const std::string& name) override;
  void setSecureStorage(const std::string& name, const std::string& value) override;
  Json::Value getSecureStorageObject(const std::string& name) override;
  void setSecureStorageObject(const std::string& name, const Json::Value& value) override;

  // ---- The analytics record, version and system data, URL-scheme links and the last-used
  // settings file (engine/analytics*.cc, engine/url_scheme.cc,
  // settings/last_used_settings.cc).

  // The analytics record: {"brevantoVersion", "brevantoData"} with the top-level members of
  // `payload` copied over them; with `encrypt`, "brevantoData" is enciphered under the
  // reporting key. Any thread; takes the state lock and the settings lock, never together
  // but in that order, and holds neither while enciphering.
  Json::Value getBaseAnalytics(Json::Value payload, bool encrypt);
  // The referrer reported: the base-analytics "referrer" object, else the referrer record
  // filled from the account data. Any thread; state lock, then settings lock inside it.
  Json::Value getReferrerJson() override;
  // A "source" or "campaign" text as kept: 2 to 48 characters, cut before the first space,
  // "(" or "["; all digits gives the empty text unless `allowNumeric`.
  static std::string sanitizeSourceCampaign(const std::string& value, bool allowNumeric);
  // The stored reporting key, or empty. Any thread.
  std::string getReportingKey() override;
  // {"uuid", "isVM", "platform", "osPlatform", "osVersion", "architecture", "role",
  // "vendor", "model"}.
  Json::Value getSystemData();
  // Send the version, system-data, referrer and request-post records to the local API's
  // clients; nothing without an API. On "main".
  void UpdateVersionData();
  void UpdateSystemData();
  void UpdateReferrerData();
  void UpdateRequestPostData();
  // Turns a link of the URL scheme into the engine messages it asks for. On "main".
  void parseUrlScheme(const std::string& url);
  // Redacts `document` in place and writes it as "lastUsedSettings.txt" in the temporary
  // data folder. On "db", or on the saving thread during the exit.
  void WriteLastUsedSettings(Json::Value& document);

  // The reaction to a blocked peer-to-peer application: the report to the API clients and,
  // with `forceDisconnect`, a disconnect two minutes later. Runs on the packet classifier's
  // thread or on "main".
  void NotifyAppBlock(const Json::Value& appDetails, bool wasDynamic, bool forceDisconnect);
  // The classifier's sink for block reports: hands them to the engine that is current, if any.
  static void NotifyCurrentEngineOfAppBlock(const Json::Value& appDetails, bool wasDynamic, bool forceDisconnect);
  // Publishes the packet classifier's `count` most recent applications.
  void UpdateRecentApps(int count);
  // Tells the packet classifier whether IPv6 goes through the tunnel and through `controller`.
  void updateAppBlockerIPv6Status(proxyproto::ProxyController* controller);

  // What the service client reads of the engine (service_engine.h).
  void PostToMainThread(const webrtc::Location& posted_from, rtc::MessageHandler* handler, uint32_t id,
                        std::unique_ptr<rtc::MessageData> data, int32_t delay_ms) override;
  void ClearFromMainThread(rtc::MessageHandler* handler, uint32_t id) override;
  ISecureStorageProvider* secureStorage() override { return this; }
  RequestDataEnricher* requestDataEnricher() override { return this; }
  RemoteConfig* remote_config() override { return &remoteConfig; }
  std::string GetDirectoryGatewayUri() override;
  std::string GetDirectoryOverrideUrl() override;
  std::string getUuid() override;
  std::string GetOauthRefreshTokenKey() override;
  bool updateOauthToken(const std::string& token, const std::string& refresh_token) override;
  Json::Value getRequestedForwardPorts() override;
  Json::Value getRequestedDownstreamSubnets() override;
  bool getUseResidentialProxies() override;
  std::string getRequestedResidentialProxyPorts() override;

  // Settings lock-down (app/settings/). On "main".
  // LOCK_TEAM or LOCK_ACCOUNT when `msg` came from the local API and changes a setting that
  // the stored team document or the account presets lock; `adapter_type` is the type of the
  // network a per-adapter message names. OK_NO_ERROR otherwise.
  LoginErrorType ignoreSettingRequest(const rtc::Message* msg, rtc::AdapterType adapter_type);
  // Tells the local API's clients that command `setting` was refused for lock `type`.
  void SendSettingsLockedError(const std::string& setting, LoginErrorType type);
  // Posts the account's locked presets (the accounting data's "premiumFeatures").
  void ApplyAccountSettings(const Json::Value& premium_features);
  // Posts the feature flags' presets that changed against the stored feature flags' ones.
  // Called before the new feature flags are stored.
  void ApplyFeatureFlagsSettings(const Json::Value& default_settings);
  // The "value" of `key` in the stored team document; null when it has none.
  Json::Value getDefaultSettingsValue(const std::string& key);
  // Posts the stored team document's per-adapter presets for the adapter `guid` alone.
  void setupNewAdapterViaDefaultSettings(const std::string& guid);

  // Settings appliers (app/settings/): each takes one settings group from the store and
  // publishes it to the local API's clients (nothing without an API module) or hands it to
  // the component that acts on it. Added members reach only the published copy. On "main".
  void UpdatePrivacySettings(bool immediate);
  void UpdateDevSettings();
  void updateNonVpnApps();
  void UpdateLogSettings();
  void UpdateFeatureFlags();
  void UpdateFirewallSettings();
  void UpdateStreamingSettings();
  void UpdateVendorLocalSettings();
  void UpdateVendorRemoteSettings();
  void UpdateVendorUserData();
  void UpdateDefaultBrevantoSettings();
  void UpdateDirectoryOverride();
  void UpdateKestoranSettings();
  void UpdateNetworkSharingSettings();
  void UpdateLoginParams();
  void UpdateConnectionSettings();
  void UpdateServerSettings();
  void applyHeaderCompression();
  void applyDscpRules();
  void updateKestoranRoutingMode();
  void reapplyDirectoryCacheFromSettings();
  // Posts the built-in streaming traffic rules (as "set_traffic_rules" would) unless the
  // stored rules already hold them.
  void CreateDefaultStreamingRules();
  // Sets the directory override domain (clearing the gateway URI); false, after publishing
  // the current state, when it is the current one or holds "://". Takes the state lock.
  bool setDirectoryDomain(const std::string& domain, bool relogin);
  // Names of the secure-storage records of the OAuth tokens, one pair per directory. Take
  // the state lock.
  std::string GetOauthSessionTokenKey() const;
  std::string GetOauthTokenPostfix() const;
  // The user-given DNS servers that are numeric addresses or "https://" URLs, in order.
  static Json::Value filterValidDNSAddresses(Json::Value addresses);
  // Rebuilds an accounting record with the accounting migration; false, and the record
  // unchanged, when the migration declines it.
  bool upgradeAccountingVersion(Json::Value& record);
  // The accounting migration from `old_record` into `record`.
  static bool upgradeAccountingVersion(const Json::Value& old_record, Json::Value& record);

  // Merges `analytics` into the base-analytics document; `force` marks a record the engine
  // gathered itself. Takes the state lock.
  void setBaseAnalytics(const Json::Value& analytics, bool force);
  // The directory and the overrides, applied (directory_settings.cc).
  void applyDirectoryCache(std::shared_ptr<Json::Value> directory);
  void updateDirectorySetting(bool relogin);
  // The end of a directory-domain or gateway change: a change is applied, and either way the
  // state and the override are published. Returns `changed`.
  bool finishDirectoryChange(bool changed, bool relogin);
  // Keeps only private servers in `directory` (in place, order kept) while the setting
  // "restrict_to_private" is on.
  static void filterDirectoryCache(const std::shared_ptr<Json::Value>& directory);

  // ---- The connect road (account/user_state.cc, connect/auto_connect_flow.cc,
  // connect/server_connect.cc). On "main".

  // The only way to change the user state; carries out what entering the state means and
  // publishes it. Setting the current state again does nothing.
  void UpdateCurrentState(UserState newState);
  // The common end of every successful connect.
  void updateStateToConnected();
  // Publishes the last allocated server with the tunnel's DNS servers.
  void UpdateConnectedServer();
  // The placeholder server of the proxy-only mode.
  void createFakeProxyServer();
  ServerDescriptor GetCurrentServer() const;
  // Resolves a connect method into a server selection and starts it.
  void doAutoConnect(std::string method, bool allowAuto, bool ignoreLast);
  // Starts the next ranked server; false when none is left.
  bool checkAutoConnectFallback();
  // True, with the reason's text key, when no network can carry a connection.
  bool areNoNetworksAvailable(std::string& reason);
  void SetFakeLocation(const Json::Value& location);
  void UpdateSystemError();

  // ---- Disconnect and reconnect, the transport channel's events, sign-in and sign-out,
  // secure storage (connect/disconnect.cc, engine/channel_events.cc, account/signin.cc,
  // account/signout.cc, secure_storage.cc). On "main" unless said otherwise.

  // The write behind setSecureStorage. False when no envelope can be made: the stored record
  // then stays as it was and one error line names the record (never its value). Any thread;
  // takes the settings lock, never the state lock.
  bool writeSecureStorage(const std::string& name, const std::string& value);
  // Turns automatic reconnection off, then disconnects (or stops a running auto-connect).
  void disconnectWithoutReconnect(const std::string& reason, const std::string& extended_reason);
  // Sets the tunnel MTU; 0 means the default.
  void applyMtu(unsigned long mtu);
  void ClearSavedCredentials();
  void incrementLoginConnectStep(int n);
  void incrementFeatureFlagsStep(int n);
  // Rebuilds the sign-in method and token times merged into the accounting data.
  void refreshAuthTokenMetadataCache();
  // Turns a private-server or proxy connect method back into the fastest server.
  void checkForPrivateServerReset();
  void setAllowConnect();

  // ---- Settings schema and loading (app/settings/settings_migration*.cc,
  // app/settings/settings_loader.cc and the small modules they call). On "main".

  // Brings the settings document to the current layout version, fills in every default,
  // hands the first values to the components, publishes the settings and asks for a save.
  // Runs only inside loadSettings, which holds the state lock and then the settings lock.
  void initializeSettings();
  // True when the secure store holds a complete saved login: a session token, or a user
  // name with a password or the local-only account's name.
  bool hasSavedCredentials();
  // Stores a changed device role in "device_role", saves and adapts the settings to it;
  // false, and nothing done, when the role is the one last applied.
  bool applyDeviceRole(const std::string& role);
  // Hands the sharing controller this device's sharing identity.
  void updateNetworkSharingUserData();
  // Where the settings code keeps and reads secrets: the engine itself unless set. Set
  // before Initialize.
  void SetSettingsSecureStorage(ISecureStorageProvider* storage) { settingsSecureStorage = storage; }
  // The usage database's sessions, read for the disconnect-report watermark; none unless set.
  void SetSessionReportSource(SessionReportSource* source) { sessionReportSource = source; }

  // ---- Traffic steering and allocation extras (brevanto_steering*.cc,
  // connect/allocation_extras*.cc, privacy/proxy_setup.cc, privacy/app_blocker.cc).
  // Handlers and publishers on "main"; the getters on any thread.

  // Publish the local-proxy settings (list values read back from their rules), the DSCP
  // settings and the traffic rules to the local API's clients; nothing without an API.
  void UpdateLocalProxySettings();
  void UpdateDSCPSettings();
  void UpdateTrafficRuleSettings();
  // True when the feature flags let the residential proxies carry `port` of `protocol`
  // ("tcp", "udp"); true when they name no allowed ports. Takes the settings lock.
  bool isResidentialProxyPortAllowed(const std::string& protocol, unsigned int port);
  // The work of a block report, on "main": the report, the delayed disconnect and the notice.
  void HandleAppBlock(const Json::Value& appDetails, bool wasDynamic, bool forceDisconnect);
  void OnRequestNonVpnApps(rtc::Message* msg);
  void OnSetNonVpnApps(rtc::Message* msg);
  void OnRequestProxiedNetwork(rtc::Message* msg);
  void OnRequestLocalProxySettings(rtc::Message* msg);
  void OnSetSteeringList(rtc::Message* msg);
  void OnSetLocalProxyMatchMode(rtc::Message* msg);
  void OnSetLocalProxyEnabled(rtc::Message* msg);
  void OnSetLocalProxyDomainWatchlist(rtc::Message* msg);
  void OnSetLocalProxyDomainWatchlistEnable(rtc::Message* msg);
  void OnSetLocalProxyBypass(rtc::Message* msg);
  void OnSetLocalProxyResetBypass(rtc::Message* msg);
  void OnRequestFirewallSettings(rtc::Message* msg);
  void OnSetFirewallMode(rtc::Message* msg);
  void OnRequestStreamingSettings(rtc::Message* msg);
  void OnSetAppLookupEnabled(rtc::Message* msg);
  void OnRequestDscpSettings(rtc::Message* msg);
  void OnSetDscpQueues(rtc::Message* msg);
  void OnRequestTrafficRules(rtc::Message* msg);
  void OnSetTrafficRules(rtc::Message* msg);
  void OnSetConnectionForwardPorts(rtc::Message* msg);
  void OnSetDownstreamSubnets(rtc::Message* msg);
  void OnSetCustomExcludeIpRanges(rtc::Message* msg);
  void OnSetResidentialProxyEnabled(rtc::Message* msg);
  // Hands the blocker the local-proxy settings with the rules; the caller holds the settings
  // lock.
  void applyProxyListsLocked();
  friend class SteeringTestPeer;

 private:
  ISecureStorageProvider* settingsSecureStorage = this;
  SessionReportSource* sessionReportSource = nullptr;
  friend class SettingsLoaderTestPeer;
  friend class SettingsMigration;

 private:
  using MessageHandlerMethod = void (Brevanto::*)(rtc::Message* msg);
  // One row of the dispatch table: the id, its name and its handler (null: the id has no
  // handling and is logged as unknown).
  struct MessageRoute {
    uint32_t id;
    const char* name;
    MessageHandlerMethod handle;
  };
  // The row of `id`; null outside the engine's id range.
  static const MessageRoute* FindRoute(uint32_t id);

  // Handlers of the dispatch table. A handler releases the record (the loop deletes
  // msg->pdata after it) or takes it by setting msg->pdata to null.
  void IgnoreMessage(rtc::Message* msg);
  void HandleLater(rtc::Message* msg);
  void OnInactiveTimeout(rtc::Message* msg);
  void OnRequestCurrentState(rtc::Message* msg);
  void OnExitMessage(rtc::Message* msg);
  void OnCleanupThread(rtc::Message* msg);
  void OnCheckNetworkChanges(rtc::Message* msg);
  void OnSetPreferredDefaultNetwork(rtc::Message* msg);
  void OnSendDebouncedEvent(rtc::Message* msg);
  void OnSaveSettings(rtc::Message* msg);
  void OnSavePersistentSettings(rtc::Message* msg);
  void OnRequestRecentApps(rtc::Message* msg);
  void OnReportExternalDisconnectEvents(rtc::Message* msg);
  // True, after telling the local API's clients, when the lock-down check refuses `msg`.
  bool RefusedAsLocked(rtc::Message* msg);
  void OnSetDefaultBrevantoSettings(rtc::Message* msg);
  void OnDefaultSettingsDone(rtc::Message* msg);
  void OnSetNetworkSharingP2pEnabled(rtc::Message* msg);
  // Network-sharing messages (engine/sharing_messages.cc, engine/sharing_tunnels.cc). The
  // client-enabled, pair-request, auto-pair and always-on-discovery settings share one handler.
  void OnSetNetworkSharingSetting(rtc::Message* msg);
  void OnSetNetworkSharingDisplayName(rtc::Message* msg);
  void OnSetNetworkSharingAllowCrossDirectory(rtc::Message* msg);
  void OnRequestNetworkSharingSettings(rtc::Message* msg);
  void OnStartNetworkSharingDiscovery(rtc::Message* msg);
  // A connect code, or a reconnect by the peer's uuid.
  void OnNetworkShareConnectMessage(rtc::Message* msg);
  void OnRequestNetworkSharingSharesAvailable(rtc::Message* msg);
  void OnGetNetworkSharingDiscovery(rtc::Message* msg);
  // Auto-reconnect, allow-as-host and pair answers: a uuid and a flag.
  void OnNetworkSharingPeerAllowMessage(rtc::Message* msg);
  // Unpair and pair requests: a uuid.
  void OnNetworkSharingPeerMessage(rtc::Message* msg);
  void OnUpdateNetworkSharingNetworks(rtc::Message* msg);
  void OnReportNetworkShare(rtc::Message* msg);
  // The copies of the controller's tunnel signals: the peer's tunnel as a share network and
  // a candidate of the channel.
  void OnShareTunnelOpened(rtc::Message* msg);
  void OnShareTunnelClosed(rtc::Message* msg);
  // The connect road's messages.
  void OnConnectRequest(rtc::Message* msg);
  void OnServerConnect(rtc::Message* msg);
  void OnReqServerSettings(rtc::Message* msg);
  void OnSetServerConnectBest(rtc::Message* msg);
  void OnSetRestrictToPrivate(rtc::Message* msg);
  void OnRequestConnectedServer(rtc::Message* msg);
  void OnAutoConnectMessage(rtc::Message* msg);
  void OnServerAutoConnect(rtc::Message* msg);
  void OnSetFakeLocationMessage(rtc::Message* msg);
  void OnRequestUserLocation(rtc::Message* msg);
  void OnAutoConnectLast(rtc::Message* msg);
  void OnRequestSystemError(rtc::Message* msg);
  void OnAutoConnectSuccessMessage(rtc::Message* msg);
  void OnAutoConnectFailureMessage(rtc::Message* msg);
  void OnRunAutoConnectTests(rtc::Message* msg);
  void OnUuidSet(rtc::Message* msg);
  void OnAutoConnectTimeout(rtc::Message* msg);
  void OnClearConnectionHandles(rtc::Message* msg);

  void OnAutoConnectSuccess(std::unique_ptr<ServerList> list);
  void OnAutoConnectFailure(const LoginConnectErrorData& error);
  void ConnectToServer(const ServerConnectData& data);
  // Sends a connection-attempt report while reports are on; without `server` it names the
  // transport channel's current server.
  void SendUlpMsg(const ulp::ClientConnects& report, const ServerDescriptor* server = nullptr);
  // The "connect" and "connectMethod" lock checks of the connect commands pass these
  // methods even when the settings are locked.
  bool SavedMethodIsNotProxy();
  // Appends the selection-step report of a connect command refused below LOGGED_IN.
  void ReportEarlyConnectError(LoginErrorType error);
  // The proxy-only connect.
  void doProxyConnect(const std::shared_ptr<proxyproto::ProxyController>& controller);

  // The settings store's save handler: defers a save to the usage database's thread "db",
  // where a burst of changes is written once. Runs on the thread that asked for the save.
  bool SaveSettingsDeferred(bool now);
  // When the oldest change that the deferred saves of the settings and of their persistent
  // copy have not written yet was made (rtc::TimeMillis); 0: none waits.
  std::mutex unsavedLock;
  int64_t firstUnsavedMs = 0;            // guarded by unsavedLock
  int64_t firstUnsavedPersistentMs = 0;  // guarded by unsavedLock

  // Publish and withdraw the engine for posters on other threads (under the posting lock).
  void SetMainThread(rtc::Thread* thread);
  void ClearInstance();

  // Flow operations that later parts of the engine fill in.
  // Migrates and applies the settings at start; sets `hasCredentials` (never clears it) when
  // a saved login was found.
  void loadSettings(bool& hasCredentials);
  bool isIPLeakProtectionEnabled();
  void enableStealthProxy();
  void ReportCurrentState();
  // Records why a tunnel went down; unless `forced`, only while a tunnel is (being) up or for
  // a named session.
  void addDisconnectEvent(const std::string& reason, bool forced, const std::string& session_uuid,
                          const std::string& extended_reason);
  // Tears the tunnel down; ends in LOGGED_IN, or stays in DISCONNECTING with `retrying`.
  void Disconnect(bool retrying);
  // True when it moved on to the next ranked server and nothing else was done. A negative
  // `max_retries` never gives up.
  bool doConnectRetry(int step, int max_retries);
  // The scheduled delay in seconds; -1 when nothing was scheduled.
  int setupNextLoginConnect();
  void doLogin(bool force);
  void Logout(bool clear_credentials);
  // Account data and captive checks (account/account_data.cc, engine/network_events.cc).
  void checkPolicyReported();
  void PostCaptiveCheckIfSingleNetwork();
  void UpdateAccountingData(bool request, bool force);
  // The local proxy's hand-over and the tunnel device for a proxy-only connect
  // (privacy/privacy_proxy.cc).
  void setLocalProxySettings();
  void enableTun();
  // The tunnel's DNS servers the tunnel may use, IPv4 first (settings/connection_settings_tuning.cc).
  Json::Value getTunnelDnsServer();
  // Local-proxy set-up steps shared by the privacy and traffic-steering flows
  // (privacy/proxy_setup.cc).
  void configureProxyTunConfig(proxyproto::ProxyConfig& config, bool with_dns);
  void setLocalProxyInterfaceList(proxyproto::ProxyController& controller);
  void updateAppBlockerIPv6Status(proxyproto::ProxyController& controller);

  // Signal slots, wired by Initialize. Each runs on the thread that raises its signal; the
  // flows that act on them fill them in (engine/slots.cc). The two sharing-tunnel slots post
  // a copy of the tunnel to "main" (engine/sharing_tunnels.cc).
  void OnNetworkSharingClientTunnelOpened(const networksharing::ShareTunnelMessage& message);
  void OnNetworkSharingClientTunnelClosed(const networksharing::ShareTunnelMessage& message);
  void OnCompleteEventLogs(const JsonEventLogger::CompleteLogs& logs);
  void OnLPDomainWatchlistHit(std::string domain);
  void OnTransportChannelStateChange();
  void OnTunnelConnectionStatsUpdated();
  void OnDisconnectMessage(disconnect_message_type reason);
  void OnTunnelStateChanged();
  void OnOverlimit(const std::string& guid, const std::string& name, uint32_t limit_type,
                   const BrevantoDb::usageLimitData& usage);
  void OnMtuChange(unsigned long mtu);
  void OnOverlimitChanged(const std::string& guid, bool over_limit);
  void OnNetworksChanged();
  void OnNetworkStatsChanged();
  void OnNetworkStatResults(bool complete);
  void UpdateNetworkUsage();
  void LogStats();
  void OnNetworkShareSleeping(const std::string& guid, bool sleeping);
  void OnDnsStuck();
  void OnDirectoryList(std::shared_ptr<Json::Value> directory);
  void OnUserObjectData(std::string data, bool from_cache);
  void OnBrevantoObjectData(std::string data, bool from_cache);
  void OnLoginError(LoginErrorType type, std::string message, std::string text, ReqestErrorBehaviorFlags flags);
  void OnLoginSuccess();
  void OnServerAllocating();
  void OnServerAllocated(ServerConnectData* data);
  void OnServerAllocationError(ServerAllocationError error);
  void OnAccountDeleteResult(bool deleted, std::string message);
  void OnSuccessfulDirectoryURL(std::string url);
  void ApplyTeamSettings(Json::Value& team_settings);
  void OnVendorRemoteSettings(Json::Value& vendor_settings);
  void OnUserSuppressedMessageResult(Json::Value result);
  void OnAccountCheckResult(LoginErrorType type, std::string message, std::string text);
  void OnAccountCreateResult(LoginErrorType type, std::string message, std::string text);
  void OnActivationCodeResult(ActivationCodeMsgData* data);
  void OnDirectoryLocation(Json::Value location);
  void OnUlpNetStatSuccess(StatisticsMarks reported);
  void OnGeoipComplete(Json::Value result);
  void OnDynamicConnectionDataComplete(Json::Value data);
  void OnCaptivityResults(Json::Value results);
  void OnForcedNag(std::string text);
  void OnServerRequestActive();
  void OnRemoteBypassList(Json::Value list);
  void OnFeatureFlagsResult(Json::Value flags);
  void OnLogReportResult(LoginErrorType type, std::string message, std::string text);
  void OnSpeedtestResult(Json::Value result);
  void OnSpeedtestError(std::string error, Speedtest::TestType type);
  void OnUserLocation(Json::Value location);
  void OnGeoipLocationRequest();
  void OnSavedSettings(Json::Value& saved);
  void OnProxyManagerStateChange();
  void OnProxyNetworkChange();
  void OnNewProxyStatsAvailable();

  rtc::Thread* mainThread = nullptr;  // written under the posting lock (engine/message_loop.cc)
  std::unique_ptr<WebsocketServer> apiServer;
  // The local API's command table and event sender.
  std::unique_ptr<BrevantoAPI> api;
  std::shared_ptr<BrevantoTransportChannel> transportChannel;
  std::shared_ptr<TunManager> tunManager;
  std::shared_ptr<PacketHandler> packetHandler;
  std::unique_ptr<networksharing::ShareController> shareController;
  UserState current_state = LOGGED_OUT;  // guarded by stateLock
  std::unique_ptr<ServerRequest> serverRequest;
  std::string tunnelIPv4Address;
  std::string tunnelIPv4Gateway;
  std::string tunnelIPv4Mask;
  std::string tunnelIPv6Address;
  RemoteConfig remoteConfig;
  std::deque<Json::Value> connectionStatsHistory;  // guarded by connectionStatsLock
  Json::Value currentConnectionStats{Json::objectValue};  // guarded by connectionStatsLock
  rtc::RecursiveCriticalSection connectionStatsLock;
  std::shared_ptr<AutoConnect> autoConnect;
  std::unique_ptr<ServerList> rankedServers;
  bool shouldAutoConnect = true;
  std::string connectMethod;
  std::string directoryOverrideUrl;  // guarded by stateLock
  std::string directoryGatewayUri;   // guarded by stateLock
  Json::Value baseAnalytics;         // guarded by stateLock
  // Written under stateLock. Also read without it by the settings store's saved signal, which
  // may come while the saving code holds the settings lock.
  std::atomic<bool> exiting{false};
  // Taken before the settings lock when both are needed.
  rtc::RecursiveCriticalSection stateLock;
  // Debug builds: stops a thread that takes the state lock while it holds the settings lock
  // without having taken the state lock first.
  void CheckStateLockOrder() const;
  // Fallback referrer: "source" and "campaign" are filled from the account data and kept.
  Json::Value referrerData;  // guarded by stateLock
  // The reporting key deciphered from the record's envelope, kept until the record changes:
  // deciphering takes far longer than the request it would be done for.
  std::mutex reportingKeyLock;
  Json::Value reportingKeyEnvelope;  // guarded by reportingKeyLock
  std::string reportingKey;          // guarded by reportingKeyLock
  // Handlers of the analytics, link and last-used settings messages.
  void OnVersion(rtc::Message* msg);
  void OnSystemData(rtc::Message* msg);
  void OnReferrer(rtc::Message* msg);
  void OnTunFd(rtc::Message* msg);
  void OnNetworkHandle(rtc::Message* msg);
  void OnSetReportingKey(rtc::Message* msg);
  void OnSetUlpReportIntervalSeconds(rtc::Message* msg);
  void OnSetUlpContextData(rtc::Message* msg);
  void OnStartNewUlpReport(rtc::Message* msg);
  void OnHandleUrlScheme(rtc::Message* msg);
  void OnWriteLastUsedSettings(rtc::Message* msg);
  friend class AnalyticsTestPeer;
  friend class EngineAnalyticsBenchPeer;
  JsonEventLogger eventLogger;
  std::shared_ptr<Speedtest> speedtest;
  bool sleeping = false;  // guarded by stateLock
  bool savedCredentialsFound = false;
  bool initialized = false;
  bool disconnectTrackingEnabled = false;
  // The connection-attempt report of the attempt in progress.
  ulp::VpnServerCfg vpnServerCfg;
  ulp::ProxyCfg proxyCfg;

  // The user state machine and the connect road.
  bool userRequestedDisconnect = false;
  bool killSwitchNotified = false;
  bool loginRequestPending = false;
  int32_t testingSpeed = 0;
  bool localOnlyLogin = false;
  std::vector<Json::Value> overlimitMessages;
  bool connectReportsEnabled = false;
  int32_t loginConnectTimeoutStep = 0;
  LoginErrorType lastErrorType = OK_NO_ERROR;
  int64_t accountingStartTime = 0;  // wall-clock seconds
  int64_t lastUserAutoConnect = 0;  // platform milliseconds
  // A usage notice waiting for the user; empty when none.
  std::string pendingNag;

  // ---- Account data and usage notices, automatic and local-only accounts, network events
  // and the per-adapter messages (account/account_data.cc, account/account_messages.cc,
  // account/usage_notices.cc, engine/adapter_messages.cc, engine/network_events.cc,
  // account/auto_account_flow.cc). On "main".

  // Converts the service's user object (`productData` false) or product data into account
  // data, stores and publishes it. `fresh`: handed in now rather than with a directory answer.
  void UpdateUserBrevantoObject(const std::string& json, bool fresh, bool productData);
  // Stores `value` (migrated; null stores nothing), works out the usage notice and, with
  // `report`, publishes the account data. `refreshNotices` re-sends the notice whatever it was.
  void UpdateAccountingData(Json::Value value, bool report, bool refreshNotices);
  // Adds the running session's usage to `data`; returns the bytes used.
  uint64_t updateLiveUsageOnAccountingData(Json::Value& data);
  // Publishes the stored account data with the live usage and "account_action".
  void reportAccountingData();
  // Drops the stored account data and publishes the empty form.
  void forgetAccountingData();
  // Migrates an account-data value to the current format in place.
  static void migrateAccountingInPlace(Json::Value& value);
  // The usage-notice level of account data whose usage is `used` bytes; empty for none.
  static std::string usageNoticeLevel(const Json::Value& data, uint64_t used);
  void OnAccountingRequest(rtc::Message* msg);
  void OnUserDataRefresh(rtc::Message* msg);
  void OnSetAccountingData(rtc::Message* msg);
  void OnSetUserMessageHandled(rtc::Message* msg);
  void OnSetShareFacebookLike(rtc::Message* msg);
  void OnShareFacebookLikeConfirmed(rtc::Message* msg);
  void OnSetPrivacyAcceptedPolicy(rtc::Message* msg);
  // Re-arms the periodic account-data refresh for the current state.
  void ArmUserDataRefresh();

  // The pending usage notices: over-limit networks, new adapters and the usage nag.
  void resendOverlimitMessages();
  void handleOverlimitMessageFor(const std::string& guid);
  void resendNewAdapterMessages();
  void handleNewAdapterMessageFor(const std::string& guid);
  void resendNagMessages();
  void handleNagMessageFor(const std::string& type);
  void OnIgnoreOverlimit(rtc::Message* msg);
  void OnHandleOverlimit(rtc::Message* msg);
  void OnHandleNewAdapter(rtc::Message* msg);
  void OnHandleNag(rtc::Message* msg);
  void OnResendNagMessages(rtc::Message* msg);
  void OnResendNewAdapterMessages(rtc::Message* msg);
  // Newly seen adapters (guid, type), oldest first, one per guid.
  std::vector<std::pair<std::string, rtc::AdapterType>> newAdapterMessages;

  // The network list and the per-adapter commands.
  void UpdateNetworks();
  void ReportCPLoginNetwork(const std::string& override_network);
  void OnNetRequest(rtc::Message* msg);
  void OnSetNetPriority(rtc::Message* msg);
  void OnSetNetRateLimit(rtc::Message* msg);
  void OnResetNetworkRateLimit(rtc::Message* msg);
  void OnSetNetworkOverlimitRate(rtc::Message* msg);
  void OnSetNetLimit(rtc::Message* msg);
  void OnSetNetDailyLimit(rtc::Message* msg);
  void OnAddNetDailyLimitBoost(rtc::Message* msg);
  void OnNewAdapter(rtc::Message* msg);
  void OnWifiLowSignal(rtc::Message* msg);
  void OnWifiSsid(rtc::Message* msg);
  void OnCellNetwork(rtc::Message* msg);
  void OnRemoveAdapter(rtc::Message* msg);
  void OnResetNetworkUsage(rtc::Message* msg);
  void OnSetCpLoginEnable(rtc::Message* msg);
  void OnSetCpLoginDisable(rtc::Message* msg);
  void OnCheckCaptiveNetworks(rtc::Message* msg);
  void OnUpdateNetworksMessage(rtc::Message* msg);
  void OnSetEnableAutomaticPriority(rtc::Message* msg);
  void OnDynamicNetworkData(rtc::Message* msg);
  void OnSetNetDirectionalModes(rtc::Message* msg);
  void OnCpLoginRecheck(rtc::Message* msg);
  // True, after telling the local API's clients, when the adapter `guid` is a sharing adapter
  // that takes no `setting`.
  bool RefusedForSharingAdapter(const std::string& guid, const char* setting);

  // Removes pending engine message `id` and posts it again after `delay_ms`.
  void RepostAfter(uint32_t id, int32_t delay_ms, std::unique_ptr<rtc::MessageData> data = nullptr);

  // The member that marks account data handed in through the local API.
  static constexpr const char* kLocalApiAccountMark = "localApiHandIn";

  // Network and statistics events.
  void UpdateStreamingStats(bool force);
  void getCurrentSystemResources(Json::Value& out);
  // Writes "badLatency" and "badLoss" of the connected connections with bytes in flight into
  // `stats`; true when either is set.
  static bool MarkStreamingConnectionIssues(const Json::Value& connections, Json::Value& stats);
  // Appends one round of statistics to the upload queues and asks for an upload when due.
  void QueueStatResults(const Json::Value& results, Json::Value tunnel_report, uint64_t interval_seconds, bool force);
  // Writes the context data that applies to one per-network result into its "contextData".
  void AddContextData(Json::Value& result) const;
  UnreportedStatistics getUlpUnreportedStats() override;
  Json::Value unreportedNetworkStats{Json::arrayValue};  // guarded by stateLock
  Json::Value unreportedTunnelStats{Json::arrayValue};   // guarded by stateLock
  // Entries ever removed from the front of each queue: the mark of its first entry.
  StatisticsMarks unreportedStatsBase;                   // guarded by stateLock
  Json::Value ulpContextData;                            // guarded by stateLock
  std::string userFeedback;                              // guarded by stateLock
  bool remoteConfigStarted = false;
  bool remoteConfigReceived = false;
  bool loginOnStartup = false;
  bool loginRequestedByNetworkChange = false;
  bool pendingAutoConnect = false;
  std::string pendingAutoConnectMethod;
  bool streamsWereActive = false;
  SystemResourceSampler systemResources;

  // Automatic accounts, local-only use, device codes and account requests.
  bool isEligibleForAutoAccount();
  void checkForAutoAccount(bool force, bool reportError);
  std::string getAutoAccountUuid();
  void OnAllowAutoAccount(rtc::Message* msg);
  void OnLoginAuto(rtc::Message* msg);
  void OnAutoAccountLogin(rtc::Message* msg);
  void OnLoginLocalOnly(rtc::Message* msg);
  void OnEnterLocalOnly(rtc::Message* msg);
  void OnRequestActivationCode(rtc::Message* msg);
  void OnAccountRequest(rtc::Message* msg);
  void OnRequestAccountDeletion(rtc::Message* msg);
  void OnSetBaseAnalytics(rtc::Message* msg);
  // Signs out before a local-only sign-in or a device-code request; `reason` names it in the
  // disconnect event.
  void SignOutFirst(const char* what, const char* reason, bool user_initiated_while_connected);
  bool autoAccountAllowed = false;

  friend class AccountDataTestPeer;

  // Disconnect, channel events and sign-in.
  void OnSessionStartTimeout(rtc::Message* msg);
  void OnDisconnectRequest(rtc::Message* msg);
  void OnReconnect(rtc::Message* msg);
  void OnSleepResume(rtc::Message* msg);
  void OnServerDisconnect(rtc::Message* msg);
  void OnTorrentDisconnect(rtc::Message* msg);
  void OnRequestDisconnectReason(rtc::Message* msg);
  void OnSetStartupConnect(rtc::Message* msg);
  void OnSetDisconnectOnExit(rtc::Message* msg);
  void OnSignalPowerState(rtc::Message* msg);
  void OnUserLogin(rtc::Message* msg);
  void OnLogin(rtc::Message* msg);
  void OnLogout(rtc::Message* msg);
  void OnUpdateOauth(rtc::Message* msg);
  void OnSetDoNotStoreCredentials(rtc::Message* msg);
  void OnLoginParamRequest(rtc::Message* msg);
  // Sets a "connection_settings" flag, saves and publishes it.
  void StoreConnectionFlag(const Json::StaticString& key, bool value);
  // True when `d` repeats the stored sign-in.
  bool RepeatsCurrentLogin(const LoginMessageData& d);
  // The stored envelope of record `name` (null when there is none), and putting one back (null
  // removes the record): a restore that needs no deciphering. Take the settings lock.
  Json::Value SecureStorageEnvelope(const std::string& name);
  void RestoreSecureStorageEnvelope(const std::string& name, const Json::Value& envelope);
  // Calls Logout keeping shouldAutoConnect as it was.
  void LogoutKeepingAutoConnect(bool clear_credentials);
  // Flows of remote configuration and network sharing that sign-in and the channel events
  // call.
  void toggleRemoteConfigEnabled();
  // Hands the sharing controller the local networks that may carry peer links
  // (engine/sharing_tunnels.cc).
  void updateNetworkSharingNetworks();

  int32_t featureFlagsRetryStep = 0;
  bool initialLoginCall = false;
  bool loginWaitingForNetwork = false;
  // Set by every write of a token or password record (any thread); taken by the accounting
  // report on "main".
  std::atomic<bool> authTokenMetadataStale{true};
  Json::Value authTokenMetadataCache;
  int32_t tunAttachError = 0;
  int32_t torrentDisconnectCount = 0;
  int64_t lastAccountingUpdate = 0;  // wall-clock seconds
  // Someone subscribed to connection statistics.
  bool statsSubscribed = false;
  bool powerPluggedIn = false;
  // Platform milliseconds of the last accepted user sign-in; 0 before the first.
  int64_t lastUserLogin = 0;

  friend class ConnectRoadTestPeer;
  friend class SignInTestPeer;

  // ---- Statistics publishing and the connection history (stats/stats_publishing.cc,
  // stats/stats_messages.cc). On "main".

  // Builds a connection-statistics report, sends it while someone subscribes (or with
  // `force`) and stores it in the history.
  void UpdateConnectionStats(bool force);
  // Appends the tunnel's aggregate entry to `connections`.
  void UpdateBrevantoTotalConnectionStats(Json::Value& connections);
  // Appends the history entry of `report` (at most kConnectionHistoryCap are kept) and keeps
  // the report as the current record.
  void storeHistoricalConnectionStats(Json::Value report);
  // Sends the history entries newer than `dataSince`, always ending with the newest.
  void UpdateHistoricTunnelConnections(uint64_t dataSince);
  void UpdateDebugStats();
  void UpdateSessionStats(bool force);
  void ClearStreamingStats();
  // The history entry of a connection-statistics report, and the 58-character packed sample
  // of one connection in it.
  static Json::Value HistoryEntryOf(const Json::Value& report);
  static std::string PackConnectionSample(const Json::Value& connection);
  void OnConnStat(rtc::Message* msg);
  void OnDebugStats(rtc::Message* msg);
  void OnStatSub(rtc::Message* msg);
  void OnStatSubTimeout(rtc::Message* msg);
  void OnHistoricConnStat(rtc::Message* msg);
  void OnRequestSessionStats(rtc::Message* msg);
  void OnRequestStreamingStats(rtc::Message* msg);
  void OnClearStreamingStats(rtc::Message* msg);
  void OnSetDummyStarlinkStats(rtc::Message* msg);
  void OnSetAdvancedIspStats(rtc::Message* msg);
  void OnSetIspStatsFastPoll(rtc::Message* msg);
  void OnGetIspActions(rtc::Message* msg);
  void OnPerformIspAction(rtc::Message* msg);
  void OnSetObstructionMapInterest(rtc::Message* msg);
  static constexpr size_t kConnectionHistoryCap = 300;
  // Periods the subscriber wants session statistics for; 0 is the current session.
  std::vector<uint32_t> sessionStatPeriods;
  // The platform milliseconds of the last history reply (0: none yet) and its dataSince.
  int64_t lastHistoryReplyMs = 0;
  uint64_t lastHistoryReplySince = 0;

  friend class StatsPublishingTestPeer;

  // ---- The directory choice, development options, vendor data, language, application
  // name, Kestoran routing, remote configuration and the service client's directory,
  // bypass-list and feature-flag results (connect/directory.cc, connect/vendor.cc,
  // service/service_results.cc). On "main".
 public:
  // Sets the directory gateway URI (clearing the override domain); false, after publishing
  // the current state, when it is the current one or neither empty nor an https URL with a
  // host. Takes the state lock.
  bool setDirectoryGatewayURI(const std::string& uri, bool relogin);

 private:
  // The remote configuration's fetched signal: the changes of the fetch, null when none.
  void OnRemoteConfigFetched(Json::Value config);
  void OnRequestDirectory(rtc::Message* msg);
  void OnDevMode(rtc::Message* msg);
  void OnDevRequestImage(rtc::Message* msg);
  void OnReqDevSettings(rtc::Message* msg);
  void OnSetDirectoryDomain(rtc::Message* msg);
  void OnSetDirectoryGatewayUri(rtc::Message* msg);
  void OnRequestDirectoryOverrideUrl(rtc::Message* msg);
  void OnRequestDefaultBrevantoSettings(rtc::Message* msg);
  void OnRequestVendorLocalSettings(rtc::Message* msg);
  void OnRequestVendorRemoteSettings(rtc::Message* msg);
  void OnSetVendorLocalSettings(rtc::Message* msg);
  void OnSetAllowConnect(rtc::Message* msg);
  void OnRequestVendorUserData(rtc::Message* msg);
  void OnSetVendorUserData(rtc::Message* msg);
  void OnSetLanguage(rtc::Message* msg);
  void OnSetAppName(rtc::Message* msg);
  void OnRequestFeatureFlags(rtc::Message* msg);
  void OnKestoranSetAllowed(rtc::Message* msg);
  void OnKestoranSetRoutingMode(rtc::Message* msg);
  void OnKestoranRefreshSettings(rtc::Message* msg);
  void OnKestoranRefreshStats(rtc::Message* msg);
  void OnKestoranSetMonitoringPingDestination(rtc::Message* msg);

  // ---- Privacy settings, the local and stealth proxy, the kill switch and the remote-config
  // switch (privacy/privacy_messages.cc, privacy/privacy_proxy.cc, super_secure_helper.cc,
  // privacy/remote_config_switch.cc). On "main".

  // The local proxy's mode, a proxyproto::ProxyMode value; 0 without a proxy controller.
  int getProxyMode();
  // Whether DNS and traffic of the tunnel may use IPv4 or IPv6.
  bool tunnelCanUseV4();
  bool tunnelCanUseV6();
  void disableStealthProxy();
  // The privacy-setting messages that carry a flag, and the ones without a record.
  void OnSetPrivacySetting(rtc::Message* msg);
  void OnReqPrivacySettings(rtc::Message* msg);
  void OnNotifyKillSwitch(rtc::Message* msg);
  void OnPolicyReported(rtc::Message* msg);

  friend class PrivacyTestPeer;

  // ---- Connection, transport and encryption setting messages and the packet-pool
  // maintenance timer (settings/connection_settings.cc,
  // settings/connection_settings_tuning.cc). On "main".

  // Stores the bonding mode word and sets the channel's chooser from it.
  void SetConnectionAlgorithm(const std::string& mode);
  // Why the congestion-control choice named `text` cannot be used with the kernel's
  // `available` choices; empty when it can.
  static std::string TcpCcaRefusal(const std::string& text, const std::set<TcpCcaValue>& available);
  void OnReqConnectionSettings(rtc::Message* msg);
  void OnSetConnectionAlgorithm(rtc::Message* msg);
  void OnSetEncryptionEnabled(rtc::Message* msg);
  void OnSetAdapterEncryptionEnabled(rtc::Message* msg);
  void OnSetGlobalRetransmission(rtc::Message* msg);
  void OnSetOverflowThreshold(rtc::Message* msg);
  void OnSetPriorityOverflowThreshold(rtc::Message* msg);
  void OnSetDevJumboPackets(rtc::Message* msg);
  void OnSetConnectionTransport(rtc::Message* msg);
  void OnSetTcpCca(rtc::Message* msg);
  void OnEnableHeaderCompression(rtc::Message* msg);
  void OnPacketPoolMaintenance(rtc::Message* msg);
  void OnSetDevLimitSingleConn(rtc::Message* msg);
  void OnSetConnectionExcludePrivateIp(rtc::Message* msg);
  void OnSetChachaEncryptionAllowed(rtc::Message* msg);
  void OnSetBondingFilterEnabled(rtc::Message* msg);
  void OnSetDnsServers(rtc::Message* msg);
  void OnSetPacketAggregation(rtc::Message* msg);
  void OnSetConnectionEnableDefaultRoute(rtc::Message* msg);
  void OnSetEventLogRetention(rtc::Message* msg);
  void OnSetNetworkParallelSockets(rtc::Message* msg);
  void OnSetMaxRedundantSends(rtc::Message* msg);
  void OnSetCtReportingEnabled(rtc::Message* msg);
  void OnSetDtReportingEnabled(rtc::Message* msg);
  void OnSetAllowedIpVersions(rtc::Message* msg);
  void OnSetRequestToDisableDoh(rtc::Message* msg);
  void OnSetUlpReportBatchingCount(rtc::Message* msg);
  // Maximum connect retry, maximum transport retry and transport rotation minutes.
  void OnSetRetryCount(rtc::Message* msg);
  void OnSetPacketPoolSize(rtc::Message* msg);
  void OnSetTargetNumConnections(rtc::Message* msg);
  void OnSetFixedDelay(rtc::Message* msg);

  friend class ConnectionSettingsTestPeer;
  friend class EngineStatsBenchPeer;

  // ---- Speed tests, log reports and diagnostics (engine/speedtest_messages.cc,
  // engine/log_reports.cc, engine/diagnostics_messages.cc; their signal slots are among the
  // slots above). On "main" unless said otherwise.
 public:
  // "staging" while the development service is in use, else "production". Any thread;
  // takes the settings lock.
  std::string getCrashReportEnvironment();

 private:
  // Sends the saved log report again, if one is kept; deletes it when it is incomplete.
  void retryLogSubmission();
  // Publishes the stored speed-test results and the current state.
  void UpdateSpeedtestResults();
  // The days of event-log summaries kept.
  uint32_t eventLogRetentionDays();
  void OnRequestLogSettings(rtc::Message* msg);
  void OnDaemonLogSettings(rtc::Message* msg);
  void OnDevCrash(rtc::Message* msg);
  void OnGenerateLogs(rtc::Message* msg);
  void OnEraseAllLogFiles(rtc::Message* msg);
  void OnStartSpeedtest(rtc::Message* msg);
  void OnCancelSpeedtest(rtc::Message* msg);
  void OnRequestSpeedtestResults(rtc::Message* msg);
  void OnReportExtSpeedtestResult(rtc::Message* msg);
  void OnExtSpeedtestTimeout(rtc::Message* msg);
  void OnSendFeedback(rtc::Message* msg);
  void OnSendLogReport(rtc::Message* msg);
  // The captive-portal state of each network named in the latest check results, by name.
  std::map<std::string, bool> captiveNetworks;

  friend class ServiceResultsTestPeer;
};

}  // namespace brevanto

#endif  // APP_ENGINE_BREVANTO_H_
