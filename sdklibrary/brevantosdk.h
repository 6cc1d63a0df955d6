#ifndef SDKLIBRARY_BREVANTOSDK_H_
#define SDKLIBRARY_BREVANTOSDK_H_

#include <cjson/cJSON.h>
#include <json/value.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdklibrary/brevantosdk_calls.h"
#include "sdklibrary/types.h"

namespace brevantosdk {

class WebsocketImpl;

// The client library's one stateful object: it owns the link to the engine, announces the
// application name, renews the engine's statistics subscription while statistics are wanted
// and owns the cache of the adapters' ISP statistics. Every call of the family is a member.
// Calls may come from any thread; replies and callbacks run on the link's reader thread.
// Lock order: statsMutex before the link's locks.
class BrevantoSDK {
 public:
  // The engine's statistics subscription lapses unless renewed within this time.
  static constexpr std::chrono::milliseconds kStatsRenewalInterval{45000};

  // Registers the client's translation table, opens the link (which connects on its own
  // thread, so this neither waits for the engine nor fails without it), announces a non-empty
  // application name and starts the statistics renewal thread.
  explicit BrevantoSDK(BrevantoSDK_CreateSettings settings,
                       std::chrono::milliseconds stats_renewal_interval = kStatsRenewalInterval);
  // Stops the renewal thread, closes the link (pending registrations are dropped without their
  // callbacks, and no reply handler runs afterwards) and then frees the cached ISP statistics.
  ~BrevantoSDK();
  BrevantoSDK(const BrevantoSDK&) = delete;
  BrevantoSDK& operator=(const BrevantoSDK&) = delete;

  // Makes `name` the translator's product name and queues "set_app_name" without awaiting a
  // reply.
  BrevantoSDK_BaseResult setAppName(const char* name);
  // Records whether statistics are wanted and queues "stat_subscribe" with "enable" and, when
  // enabling with a count, the first min(count, 5) periods; awaits no reply.
  BrevantoSDK_BaseResult enableStatUpdates(bool enable, uint8_t count, const uint32_t* periods);
  // Ends the registration of an asynchronous call; an unknown id is ignored.
  void unregisterCallback(uint64_t id);

  // Every call below takes its own arguments, then a callback (null: the call waits for its
  // reply) and a context handed to the callback, and returns its record by value. Without a
  // link a call gives 3840 and sends nothing; a text argument that must be given and is null,
  // or a list pointer that is null with a count above 0, gives 3842 and sends nothing.
  // Subscriptions with a callback deliver every later report while the callback answers true.

  // --- State, version, connect and sign-in (calls_connection.cc) ---
  // "request_current_state", completed by "report_current_state"; a subscription.
  BrevantoSDK_StateResult getState(ResultCallback<BrevantoSDK_StateResult> callback,
                                   void* context);
  BrevantoSDK_VersionResult getVersion(ResultCallback<BrevantoSDK_VersionResult> callback,
                                       void* context);
  // "server_auto_connect" with the server token; completes on the connected state (filling the
  // server from the connected-server reports before it) or on a connect or sign-in error.
  BrevantoSDK_ConnectResult connectCombined(const char* token,
                                            ResultCallback<BrevantoSDK_ConnectResult> callback,
                                            void* context);
  // Methods country and exact give 3840: they need a place (connectCountry and the others).
  BrevantoSDK_ConnectResult connectAuto(BrevantoSDK_AutoConnectMethod method,
                                        ResultCallback<BrevantoSDK_ConnectResult> callback,
                                        void* context);
  BrevantoSDK_ConnectResult connectCountry(const char* country,
                                           ResultCallback<BrevantoSDK_ConnectResult> callback,
                                           void* context);
  BrevantoSDK_ConnectResult connectCity(const char* country, const char* city,
                                        ResultCallback<BrevantoSDK_ConnectResult> callback,
                                        void* context);
  BrevantoSDK_ConnectResult connectServer(const char* country, const char* city, int32_t num,
                                          ResultCallback<BrevantoSDK_ConnectResult> callback,
                                          void* context);
  BrevantoSDK_ConnectResult connectServerExact(const char* country, const char* city,
                                               int32_t num,
                                               ResultCallback<BrevantoSDK_ConnectResult> callback,
                                               void* context);
  BrevantoSDK_ConnectResult connectProxy(ResultCallback<BrevantoSDK_ConnectResult> callback,
                                         void* context);
  BrevantoSDK_ConnectResult connectIgnoreLast(ResultCallback<BrevantoSDK_ConnectResult> callback,
                                              void* context);
  // Completes on the logged-in or logged-out state. A null or empty reason sends no payload.
  BrevantoSDK_StateResult disconnectWithReason(const char* reason,
                                               ResultCallback<BrevantoSDK_StateResult> callback,
                                               void* context);
  BrevantoSDK_StateResult disconnect(ResultCallback<BrevantoSDK_StateResult> callback,
                                     void* context);
  BrevantoSDK_ActivationCodeResult getActivationCode(
      ResultCallback<BrevantoSDK_ActivationCodeResult> callback, void* context);
  // Complete on the logged-in, connected or over-limit state, or on a sign-in error.
  BrevantoSDK_StateResult login(const char* username, const char* password,
                                ResultCallback<BrevantoSDK_StateResult> callback, void* context);
  BrevantoSDK_StateResult loginOAuth(const char* token,
                                     ResultCallback<BrevantoSDK_StateResult> callback,
                                     void* context);
  BrevantoSDK_StateResult refreshOAuthToken(const char* token,
                                            ResultCallback<BrevantoSDK_StateResult> callback,
                                            void* context);
  // Completes on the logged-out state.
  BrevantoSDK_StateResult logout(ResultCallback<BrevantoSDK_StateResult> callback, void* context);

  // --- Directory, connected server, accounting (calls_directory.cc) ---
  BrevantoSDK_DirectoryResult getDirectory(ResultCallback<BrevantoSDK_DirectoryResult> callback,
                                           void* context);
  // As getDirectory, asking the engine to bypass its cache.
  BrevantoSDK_DirectoryResult updateDirectory(
      ResultCallback<BrevantoSDK_DirectoryResult> callback, void* context);
  BrevantoSDK_ConnectResult getConnectedServer(ResultCallback<BrevantoSDK_ConnectResult> callback,
                                               void* context);
  BrevantoSDK_AccountingResult getAccountingData(
      ResultCallback<BrevantoSDK_AccountingResult> callback, void* context);
  BrevantoSDK_DirectorySettingsResult getDirectorySettings(
      ResultCallback<BrevantoSDK_DirectorySettingsResult> callback, void* context);
  // A null domain (or address) sends no payload: the engine goes back to its default.
  BrevantoSDK_DirectorySettingsResult setDirectoryDomain(
      const char* domain, ResultCallback<BrevantoSDK_DirectorySettingsResult> callback,
      void* context);
  BrevantoSDK_DirectorySettingsResult resetDirectoryDomain(
      ResultCallback<BrevantoSDK_DirectorySettingsResult> callback, void* context);
  BrevantoSDK_DirectorySettingsResult setDirectoryGatewayURI(
      const char* uri, ResultCallback<BrevantoSDK_DirectorySettingsResult> callback,
      void* context);
  BrevantoSDK_DirectorySettingsResult resetDirectoryGatewayURI(
      ResultCallback<BrevantoSDK_DirectorySettingsResult> callback, void* context);
  // The engine has no ESNI: true gives 3844 without sending; false reads the directory
  // settings (which report it off).
  BrevantoSDK_DirectorySettingsResult setESNIEnabled(
      bool enable, ResultCallback<BrevantoSDK_DirectorySettingsResult> callback, void* context);

  // --- Adapters (calls_adapters.cc); each answers with the whole adapter list ---
  BrevantoSDK_AdaptersResult getAdapters(ResultCallback<BrevantoSDK_AdaptersResult> callback,
                                         void* context);
  // Priority 3 (never) is sent as 100, 4 (automatic) as 200; other values outside 0 to 4
  // give 3842.
  BrevantoSDK_AdaptersResult setConnectionPriorities(
      const char* adapterID, BrevantoSDK_ConnectionPriority priority,
      ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context);
  BrevantoSDK_AdaptersResult setConnectionDirectionalMode(
      const char* adapterID, BrevantoSDK_ConnectionDirectionalMode upload,
      BrevantoSDK_ConnectionDirectionalMode download,
      ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context);
  BrevantoSDK_AdaptersResult setConnectionRateLimit(
      const char* adapterID, int64_t downloadBps, int64_t uploadBps,
      ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context);
  BrevantoSDK_AdaptersResult setAdapterMonthlyDataLimit(
      const char* adapterID, int64_t limit, int64_t resetDay,
      ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context);
  BrevantoSDK_AdaptersResult disableAdapterMonthlyDataLimit(
      const char* adapterID, ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context);
  BrevantoSDK_AdaptersResult setAdapterDailyDataLimit(
      const char* adapterID, int64_t limit, ResultCallback<BrevantoSDK_AdaptersResult> callback,
      void* context);
  BrevantoSDK_AdaptersResult disableAdapterDailyDataLimit(
      const char* adapterID, ResultCallback<BrevantoSDK_AdaptersResult> callback, void* context);
  BrevantoSDK_AdaptersResult addAdapterDailyDataLimitBoost(
      const char* adapterID, int64_t boost, ResultCallback<BrevantoSDK_AdaptersResult> callback,
      void* context);
  BrevantoSDK_AdaptersResult setAdapterOverlimitRatelimit(
      const char* adapterID, int64_t bps, ResultCallback<BrevantoSDK_AdaptersResult> callback,
      void* context);
  BrevantoSDK_AdaptersResult resetAdapterUsage(const char* adapterID,
                                               ResultCallback<BrevantoSDK_AdaptersResult> callback,
                                               void* context);
  BrevantoSDK_AdaptersResult removeAdapter(const char* adapterID,
                                           ResultCallback<BrevantoSDK_AdaptersResult> callback,
                                           void* context);
  // Fill an adapters record from the engine's adapter list, keeping each adapter's
  // "isp_stats" in this object's store (reader thread only).
  void setAdaptersResult(BrevantoSDK_AdaptersResult& result, const Json::Value& list);
  void setAdapterData(BrevantoSDK_AdapterData& adapter, const Json::Value& object);

  // --- Connect method and connection settings (calls_settings.cc) ---
  BrevantoSDK_ServerSettingsResult getServerSettings(
      ResultCallback<BrevantoSDK_ServerSettingsResult> callback, void* context);
  BrevantoSDK_ServerSettingsResult setConnectMethodCombined(
      const char* method, const char* countryCode,
      ResultCallback<BrevantoSDK_ServerSettingsResult> callback, void* context);
  // Closest, private, public, p2p and proxy; any other method gives 3842 (even without link).
  BrevantoSDK_ServerSettingsResult setConnectMethodAuto(
      BrevantoSDK_AutoConnectMethod method,
      ResultCallback<BrevantoSDK_ServerSettingsResult> callback, void* context);
  BrevantoSDK_ServerSettingsResult setConnectMethodCountry(
      const char* country, ResultCallback<BrevantoSDK_ServerSettingsResult> callback,
      void* context);
  BrevantoSDK_ServerSettingsResult setConnectMethodCity(
      const char* country, const char* city,
      ResultCallback<BrevantoSDK_ServerSettingsResult> callback, void* context);
  BrevantoSDK_ServerSettingsResult setConnectMethodServer(
      const char* country, const char* city, int32_t num,
      ResultCallback<BrevantoSDK_ServerSettingsResult> callback, void* context);
  BrevantoSDK_ServerSettingsResult setConnectMethodServerExact(
      const char* country, const char* city, int32_t num,
      ResultCallback<BrevantoSDK_ServerSettingsResult> callback, void* context);
  BrevantoSDK_SettingsResult getSettings(ResultCallback<BrevantoSDK_SettingsResult> callback,
                                         void* context);
  BrevantoSDK_SettingsResult setEnableDefaultRoute(
      bool enabled, ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);
  BrevantoSDK_SettingsResult setJumboPackets(bool enable,
                                             ResultCallback<BrevantoSDK_SettingsResult> callback,
                                             void* context);
  BrevantoSDK_SettingsResult setTunnelEncrypted(
      bool enable, ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);
  BrevantoSDK_SettingsResult setPacketAggregation(
      bool enable, ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);
  BrevantoSDK_SettingsResult setHeaderCompression(
      bool enable, ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);
  BrevantoSDK_SettingsResult setMode(BrevantoSDK_BondingMode mode,
                                     ResultCallback<BrevantoSDK_SettingsResult> callback,
                                     void* context);
  BrevantoSDK_SettingsResult setStartupConnect(
      bool connect, ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);
  // Modes proxy and share give 3842.
  BrevantoSDK_SettingsResult setConnectionTransportMode(
      BrevantoSDK_TransportMode mode, ResultCallback<BrevantoSDK_SettingsResult> callback,
      void* context);
  BrevantoSDK_SettingsResult setTcpCca(BrevantoSDK_TcpCca cca,
                                       ResultCallback<BrevantoSDK_SettingsResult> callback,
                                       void* context);
  BrevantoSDK_SettingsResult setTargetNumberOfConnections(
      int32_t upload, int32_t download, ResultCallback<BrevantoSDK_SettingsResult> callback,
      void* context);
  // The first min(count, 20) ports, each with destinations[i] when that is given and not
  // empty. A port 0 or a port range among them gives 3842: the engine forwards single ports.
  BrevantoSDK_SettingsResult setForwardPortsWithDestination(
      uint16_t count, const BrevantoSDK_ProtocolPortPair* ports, const char (*destinations)[46],
      ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);
  BrevantoSDK_SettingsResult setDownstreamSubnets(
      uint16_t count, const BrevantoSDK_Subnet* subnets,
      ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);
  BrevantoSDK_SettingsResult setConnectionEncryption(
      const char* adapterID, bool enable, ResultCallback<BrevantoSDK_SettingsResult> callback,
      void* context);
  BrevantoSDK_SettingsResult setFixedDelay(uint32_t delayMs,
                                           ResultCallback<BrevantoSDK_SettingsResult> callback,
                                           void* context);
  BrevantoSDK_SettingsResult setOverflowThreshold(
      double speedMbps, ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);
  BrevantoSDK_SettingsResult setPriorityOverflowThreshold(
      double speedMbps, ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);
  BrevantoSDK_SettingsResult setMaxRedundantSends(
      uint32_t count, ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);

  // --- Privacy settings and DNS servers (calls_privacy.cc) ---
  BrevantoSDK_PrivacySettingsResult getPrivacySettings(
      ResultCallback<BrevantoSDK_PrivacySettingsResult> callback, void* context);
  BrevantoSDK_PrivacySettingsResult setAdvancedIspStats(
      bool enable, ResultCallback<BrevantoSDK_PrivacySettingsResult> callback, void* context);
  BrevantoSDK_PrivacySettingsResult setAppAnalytics(
      bool enable, ResultCallback<BrevantoSDK_PrivacySettingsResult> callback, void* context);
  BrevantoSDK_PrivacySettingsResult setRequestToDisableDoH(
      bool enable, ResultCallback<BrevantoSDK_PrivacySettingsResult> callback, void* context);
  // The first min(count, 3) servers.
  BrevantoSDK_PrivacySettingsResult setDNSServers(
      uint16_t count, const char (*servers)[100],
      ResultCallback<BrevantoSDK_PrivacySettingsResult> callback, void* context);

  // --- Statistics (calls_stats.cc) ---
  BrevantoSDK_ConnectionStatsResult getConnectionStats(
      ResultCallback<BrevantoSDK_ConnectionStatsResult> callback, void* context);
  // The last five minutes of connection statistics; the callback, which is required (3843),
  // receives every snapshot in order.
  BrevantoSDK_ConnectionStatsResult getHistoricConnectionStats(
      ResultCallback<BrevantoSDK_ConnectionStatsResult> callback, void* context);
  BrevantoSDK_SessionStatsResult getSessionStats(
      ResultCallback<BrevantoSDK_SessionStatsResult> callback, void* context);
  BrevantoSDK_StreamingStatsResult getStreamingStats(
      ResultCallback<BrevantoSDK_StreamingStatsResult> callback, void* context);
  BrevantoSDK_DisconnectEventResult getLastDisconnectEvent(
      ResultCallback<BrevantoSDK_DisconnectEventResult> callback, void* context);
  BrevantoSDK_SystemDataResult getSystemData(
      ResultCallback<BrevantoSDK_SystemDataResult> callback, void* context);

  // --- Captive portals, local proxy, firewall, engine exit (calls_lists.cc) ---
  // Queues "exit" without awaiting a reply.
  BrevantoSDK_BaseResult daemonExit();
  BrevantoSDK_CaptivePortalCheckResult checkForCaptivePortals(
      ResultCallback<BrevantoSDK_CaptivePortalCheckResult> callback, void* context);
  // Enabling needs an adapter (3842 without, even without link); disabling may name none.
  BrevantoSDK_CaptivePortalLoginResult setCaptivePortalLoginMode(
      bool enable, const char* adapterID,
      ResultCallback<BrevantoSDK_CaptivePortalLoginResult> callback, void* context);
  // The list setters send the first min(count, 100) entries.
  BrevantoSDK_LocalProxySettingsResult getLocalProxySettings(
      ResultCallback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
  BrevantoSDK_LocalProxySettingsResult setLocalProxyEnabled(
      bool enable, ResultCallback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
  BrevantoSDK_LocalProxySettingsResult setLocalProxyDomains(
      uint16_t count, const char (*domains)[50],
      ResultCallback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
  BrevantoSDK_LocalProxySettingsResult setLocalProxyIPv4(
      uint16_t count, const struct in_addr* addresses,
      ResultCallback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
  BrevantoSDK_LocalProxySettingsResult setLocalProxyIPv6(
      uint16_t count, const struct in6_addr* addresses,
      ResultCallback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
  BrevantoSDK_LocalProxySettingsResult setLocalProxyPorts(
      uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
      ResultCallback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
  BrevantoSDK_LocalProxySettingsResult setLocalProxyGlobalDomainWatchlistEnable(
      bool enable, ResultCallback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
  BrevantoSDK_LocalProxySettingsResult setLocalProxyDomainWatchlistEnable(
      const char* title, bool enable,
      ResultCallback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
  BrevantoSDK_FirewallSettingsResult getFirewallSettings(
      ResultCallback<BrevantoSDK_FirewallSettingsResult> callback, void* context);
  BrevantoSDK_FirewallSettingsResult setFirewallMode(
      BrevantoSDK_FirewallMode mode, ResultCallback<BrevantoSDK_FirewallSettingsResult> callback,
      void* context);
  BrevantoSDK_FirewallSettingsResult setFirewallDomains(
      uint16_t count, const char (*domains)[50],
      ResultCallback<BrevantoSDK_FirewallSettingsResult> callback, void* context);
  BrevantoSDK_FirewallSettingsResult setFirewallPorts(
      uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
      ResultCallback<BrevantoSDK_FirewallSettingsResult> callback, void* context);
  BrevantoSDK_FirewallSettingsResult setFirewallIPv4(
      uint16_t count, const struct in_addr* addresses,
      ResultCallback<BrevantoSDK_FirewallSettingsResult> callback, void* context);
  BrevantoSDK_FirewallSettingsResult setFirewallIPv6(
      uint16_t count, const struct in6_addr* addresses,
      ResultCallback<BrevantoSDK_FirewallSettingsResult> callback, void* context);

  // --- Safe browsing (calls_safebrowsing.cc); the engine has no such service yet ---
  // Completes on a settings report or on a connect error, which travels in the record's
  // connect-error block with `error` false.
  BrevantoSDK_SafeBrowsingResult initSafeBrowsing(
      const char* config, ResultCallback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
  BrevantoSDK_SafeBrowsingResult setSafeBrowsingConfig(
      const char* config, ResultCallback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
  BrevantoSDK_SafeBrowsingResult setSafeBrowsingEnabled(
      bool enable, ResultCallback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
  BrevantoSDK_SafeBrowsingResult setSafeBrowsingLogLevel(
      BrevantoSDK_SafeBrowsingLogLevel level,
      ResultCallback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
  BrevantoSDK_SafeBrowsingResult setSafeBrowsingSafeNetworkOverride(
      BrevantoSDK_SafeBrowsingSafeNetworkOverride networkOverride,
      ResultCallback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
  // These three complete only on a settings report that says "initialized", or on a connect
  // error.
  BrevantoSDK_SafeBrowsingResult refreshSafeBrowsingToken(
      const char* token, ResultCallback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
  BrevantoSDK_SafeBrowsingResult reportSafeBrowsingHomeNetwork(
      ResultCallback<BrevantoSDK_SafeBrowsingResult> callback, void* context, uint32_t retries,
      uint64_t delay, uint64_t timeout);
  BrevantoSDK_SafeBrowsingResult sendSafeBrowsingReport(
      ResultCallback<BrevantoSDK_SafeBrowsingResult> callback, void* context, uint32_t retries,
      uint64_t delay, uint64_t timeout);
  BrevantoSDK_SafeBrowsingResult setSafeBrowsingAutoReport(
      bool enable, uint32_t interval, ResultCallback<BrevantoSDK_SafeBrowsingResult> callback,
      void* context);
  BrevantoSDK_SafeBrowsingResult getSafeBrowsing(
      ResultCallback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
  BrevantoSDK_SafeBrowsingStatsResult getSafeBrowsingStats(
      ResultCallback<BrevantoSDK_SafeBrowsingStatsResult> callback, void* context);
  // Listeners need a callback (3843, tested before the link) and never time out.
  BrevantoSDK_SafeBrowsingErrorResult listenForSafeBrowsingError(
      ResultCallback<BrevantoSDK_SafeBrowsingErrorResult> callback, void* context);
  BrevantoSDK_SafeBrowsingBlockResult listenForSafeBrowsingBlock(
      ResultCallback<BrevantoSDK_SafeBrowsingBlockResult> callback, void* context);

  // --- Log settings and log report (calls_logs.cc) ---
  BrevantoSDK_LogSettingsResult getLogSettings(
      ResultCallback<BrevantoSDK_LogSettingsResult> callback, void* context);
  BrevantoSDK_LogSettingsResult setDaemonLogSettings(
      BrevantoSDK_DaemonLogSettings settings,
      ResultCallback<BrevantoSDK_LogSettingsResult> callback, void* context);
  // Queues "erase_all_log_files" without awaiting a reply.
  BrevantoSDK_BaseResult eraseAllLogFiles();
  // Asks the engine to upload the file at `filePath` (sent as its canonical absolute path)
  // with a contact address and a message. An empty or null address or path, or a path whose
  // status cannot be read, gives 3842; a null message is sent as the empty text.
  BrevantoSDK_LogReportResult sendLogReport(const char* email, const char* message,
                                            const char* filePath,
                                            ResultCallback<BrevantoSDK_LogReportResult> callback,
                                            void* context);

  // --- Streaming settings (calls_streaming.cc); setters send the first min(count, 100) ---
  BrevantoSDK_StreamingSettingsResult getStreamingSettings(
      ResultCallback<BrevantoSDK_StreamingSettingsResult> callback, void* context);
  BrevantoSDK_StreamingSettingsResult setStreamingDomains(
      uint16_t count, const char (*domains)[50],
      ResultCallback<BrevantoSDK_StreamingSettingsResult> callback, void* context);
  BrevantoSDK_StreamingSettingsResult setStreamingIPv4(
      uint16_t count, const struct in_addr* addresses,
      ResultCallback<BrevantoSDK_StreamingSettingsResult> callback, void* context);
  BrevantoSDK_StreamingSettingsResult setStreamingIPv6(
      uint16_t count, const struct in6_addr* addresses,
      ResultCallback<BrevantoSDK_StreamingSettingsResult> callback, void* context);
  BrevantoSDK_StreamingSettingsResult setStreamingPorts(
      uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
      ResultCallback<BrevantoSDK_StreamingSettingsResult> callback, void* context);

  // --- Speed and stream tests (calls_speedtest.cc) ---
  // Up to five stored results in report order.
  BrevantoSDK_SpeedTestResult getSpeedTestResults(
      ResultCallback<BrevantoSDK_SpeedTestResult> callback, void* context);
  // Run a test, on the adapter `guid` when it is not null, and answer with the newest result.
  BrevantoSDK_SpeedTestResult startSpeedTest(const char* guid,
                                             ResultCallback<BrevantoSDK_SpeedTestResult> callback,
                                             void* context);
  BrevantoSDK_SpeedTestResult startStreamTest(
      const char* guid, ResultCallback<BrevantoSDK_SpeedTestResult> callback, void* context);

  // --- Retries, residential proxy, traffic rules, DSCP (calls_rules.cc) ---
  BrevantoSDK_SettingsResult setMaximumConnectRetry(
      uint32_t value, ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);
  BrevantoSDK_SettingsResult setMaximumTransportRetry(
      uint32_t value, ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);
  BrevantoSDK_SettingsResult setTransportRotationMinutes(
      uint32_t value, ResultCallback<BrevantoSDK_SettingsResult> callback, void* context);
  BrevantoSDK_PrivacySettingsResult setResidentialProxyEnabled(
      bool enable, ResultCallback<BrevantoSDK_PrivacySettingsResult> callback, void* context);
  // Every record these calls hand out carries its own `trafficRules` text: whoever receives the
  // record (the synchronous caller, or the callback for each delivery) owns that text and
  // frees it with BrevantoSDK_Free. The library never frees or reuses a text it handed out.
  BrevantoSDK_TrafficRulesResult getTrafficRules(
      ResultCallback<BrevantoSDK_TrafficRulesResult> callback, void* context);
  // Sends a rule change list (a JSON array text); null, unparsable or not an array: 3842.
  BrevantoSDK_TrafficRulesResult setTrafficRules(
      const char* rules, ResultCallback<BrevantoSDK_TrafficRulesResult> callback, void* context);
  BrevantoSDK_TrafficRulesResult setFixedDelayDomains(
      uint16_t count, const char (*domains)[50], BrevantoSDK_TrafficRuleChangeMethod method,
      ResultCallback<BrevantoSDK_TrafficRulesResult> callback, void* context);
  BrevantoSDK_TrafficRulesResult setFixedDelayIPs(
      uint16_t count, const char (*addresses)[46], BrevantoSDK_TrafficRuleChangeMethod method,
      ResultCallback<BrevantoSDK_TrafficRulesResult> callback, void* context);
  BrevantoSDK_TrafficRulesResult setFixedDelayPorts(
      uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
      BrevantoSDK_TrafficRuleChangeMethod method,
      ResultCallback<BrevantoSDK_TrafficRulesResult> callback, void* context);
  BrevantoSDK_TrafficRulesResult setResidentialProxyPorts(
      uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
      BrevantoSDK_TrafficRuleChangeMethod method,
      ResultCallback<BrevantoSDK_TrafficRulesResult> callback, void* context);
  // Rule change builders: one rule with the action and the id, conditions from the list.
  Json::Value createBaseTrafficRuleForAction(BrevantoSDK_TrafficRuleChangeMethod method,
                                             const char* action);
  Json::Value createDomainTrafficRules(int count, const char (*domains)[50],
                                       BrevantoSDK_TrafficRuleChangeMethod method,
                                       const char* action, const char* id);
  Json::Value createIPTrafficRules(int count, const char (*addresses)[46],
                                   BrevantoSDK_TrafficRuleChangeMethod method, const char* action,
                                   const char* id);
  Json::Value createPortTrafficRules(int count, const BrevantoSDK_ProtocolPortPair* ports,
                                     BrevantoSDK_TrafficRuleChangeMethod method,
                                     const char* action, const char* id);
  // Not offered on this platform: 3844 at once, nothing sent, the callback never called.
  BrevantoSDK_DSCPSettingsResult getDSCPSettings(
      ResultCallback<BrevantoSDK_DSCPSettingsResult> callback, void* context);
  BrevantoSDK_DSCPSettingsResult setDSCPQueues(
      uint8_t count, const BrevantoSDK_DSCPQueue* queues,
      ResultCallback<BrevantoSDK_DSCPSettingsResult> callback, void* context);
  BrevantoSDK_DSCPSettingsResult setDSCPMonitoringTags(
      uint8_t count, const uint8_t* tags, ResultCallback<BrevantoSDK_DSCPSettingsResult> callback,
      void* context);

  // --- Network sharing (calls_networksharing.cc) ---
  BrevantoSDK_NetworkSharingSettingsResult getNetworkSharingSettings(
      ResultCallback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context);
  BrevantoSDK_NetworkSharingSettingsResult setNetworkSharingClientEnabled(
      bool enabled, ResultCallback<BrevantoSDK_NetworkSharingSettingsResult> callback,
      void* context);
  // Not offered on this platform: 3844 at once, nothing sent, the callback never called.
  BrevantoSDK_NetworkSharingSettingsResult setNetworkSharingHostEnabled(
      bool enabled, ResultCallback<BrevantoSDK_NetworkSharingSettingsResult> callback,
      void* context);
  BrevantoSDK_NetworkSharingSettingsResult setNetworkSharingHostTunnelRateLimit(
      uint64_t rateLimit, ResultCallback<BrevantoSDK_NetworkSharingSettingsResult> callback,
      void* context);
  BrevantoSDK_NetworkSharingSettingsResult setNetworkSharingDisplayName(
      const char* name, ResultCallback<BrevantoSDK_NetworkSharingSettingsResult> callback,
      void* context);
  BrevantoSDK_NetworkSharingSettingsResult setNetworkSharingPairRequestBehavior(
      BrevantoSDK_NetworkSharingPairRequestBehavior behavior,
      ResultCallback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context);
  BrevantoSDK_NetworkSharingSettingsResult setNetworkSharingAutoPairBehavior(
      BrevantoSDK_NetworkSharingAutoPairBehavior behavior,
      ResultCallback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context);
  BrevantoSDK_NetworkSharingSettingsResult setNetworkSharingAlwaysOnDiscovery(
      bool enabled, ResultCallback<BrevantoSDK_NetworkSharingSettingsResult> callback,
      void* context);
  BrevantoSDK_NetworkSharingDiscoveryResult startNetworkSharingDiscovery(
      ResultCallback<BrevantoSDK_NetworkSharingDiscoveryResult> callback, void* context);
  BrevantoSDK_NetworkSharingDiscoveryResult getNetworkSharingDiscovery(
      ResultCallback<BrevantoSDK_NetworkSharingDiscoveryResult> callback, void* context);
  // The code is Base64 of a JSON object whose "u" names the host (3842 otherwise). Completes on
  // the host's authenticated status or on a failing status report.
  BrevantoSDK_NetworkSharingConnectionResult connectToNetworkShareViaConnectCode(
      const char* code, ResultCallback<BrevantoSDK_NetworkSharingConnectionResult> callback,
      void* context);
  BrevantoSDK_NetworkSharingConnectionResult reconnectToNetworkShare(
      const char* uuid, ResultCallback<BrevantoSDK_NetworkSharingConnectionResult> callback,
      void* context);
  BrevantoSDK_NetworkSharingConnectionResult listenForNetworkSharePeerStatusChange(
      ResultCallback<BrevantoSDK_NetworkSharingConnectionResult> callback, void* context);
  BrevantoSDK_NetworkSharingAvailableSharesResult getNetworkSharesAvailable(
      ResultCallback<BrevantoSDK_NetworkSharingAvailableSharesResult> callback, void* context);
  BrevantoSDK_NetworkSharingAvailableSharesResult setNetworkSharingPeerAutoReconnect(
      const char* uuid, bool allow,
      ResultCallback<BrevantoSDK_NetworkSharingAvailableSharesResult> callback, void* context);
  BrevantoSDK_NetworkSharingAvailableSharesResult setNetworkSharingPeerAllowAsHost(
      const char* uuid, bool allow,
      ResultCallback<BrevantoSDK_NetworkSharingAvailableSharesResult> callback, void* context);
  BrevantoSDK_NetworkSharingAvailableSharesResult setNetworkSharingPeerAllowAsClient(
      const char* uuid, bool allow,
      ResultCallback<BrevantoSDK_NetworkSharingAvailableSharesResult> callback, void* context);
  BrevantoSDK_NetworkSharingPairResult unpairNetworkSharingPeer(
      const char* uuid, ResultCallback<BrevantoSDK_NetworkSharingPairResult> callback,
      void* context);
  BrevantoSDK_NetworkSharingPairResult requestNetworkSharingPair(
      const char* uuid, ResultCallback<BrevantoSDK_NetworkSharingPairResult> callback,
      void* context);
  BrevantoSDK_NetworkSharingPairResult allowNetworkSharingPair(
      const char* uuid, bool allow, ResultCallback<BrevantoSDK_NetworkSharingPairResult> callback,
      void* context);
  BrevantoSDK_NetworkSharingPairResult listenForNetworkSharePairRequest(
      ResultCallback<BrevantoSDK_NetworkSharingPairResult> callback, void* context);
  BrevantoSDK_NetworkSharingPairResult listenForNetworkShareNewPeerAvailable(
      ResultCallback<BrevantoSDK_NetworkSharingPairResult> callback, void* context);

 private:
  friend struct BrevantoSDKTestPeer;  // tests reach the link

  BrevantoSDK_ConnectResult connectToken(const std::string& token,
                                         ResultCallback<BrevantoSDK_ConnectResult> callback,
                                         void* context);
  BrevantoSDK_StateResult signIn(const char* request, const Json::Value& payload,
                                 ResultCallback<BrevantoSDK_StateResult> callback, void* context);
  void statsEnabledRunner();

  char appName[32];
  std::unique_ptr<WebsocketImpl> websocket;
  const std::chrono::milliseconds statsRenewalInterval;
  bool statsEnabled = false;  // guarded by statsMutex
  bool running = false;       // guarded by statsMutex
  std::condition_variable_any statsCondition;
  std::thread statsThread;
  std::recursive_mutex statsMutex;
  // Each adapter's last "isp_stats" tree by adapter ID; written only on the reader thread,
  // trees replaced and freed under ispStatsMutex(). Entries are never erased while the
  // object lives, so a record's `ispStats` slot stays valid.
  std::map<std::string, cJSON*> adapterIspStats;
};

}  // namespace brevantosdk

#endif  // SDKLIBRARY_BREVANTOSDK_H_
