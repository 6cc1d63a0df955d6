#ifndef SDKLIBRARY_CSDKINTERFACE_H_
#define SDKLIBRARY_CSDKINTERFACE_H_

// The client library's calls as plain functions with C linkage, for the command-line front end.
// Each function forwards to the member of the client object with the same name (first letter
// in lower case), with the same arguments, and returns its record by value. A null callback
// makes a call synchronous; with a callback the call returns at once (error type 3584, the
// registration in `callbackId`) and each result reaches the callback on the library's reader
// thread, with the context given.
//
// The functions have C linkage, but the records derive from BrevantoSDK_BaseResult, so only a
// C++ compiler can include this header.
//
// Ownership: a BrevantoSDK_TrafficRulesResult carries its own `trafficRules` text; whoever
// receives the record (the synchronous caller, or the callback for each delivery) owns the text
// and frees it with BrevantoSDK_Free. The library never frees or reuses a text it handed out.

#include <netinet/in.h>

#include <cstdint>

#include "sdklibrary/types.h"
#include "sdklibrary/types_json.h"

// The opaque handle of one client object.
struct BrevantoSDK;

// The callback of a call whose record is R: the record by value and the context; for a
// subscription, true keeps it registered.
template <typename R>
using BrevantoSDK_Callback = bool (*)(R result, void* context);

extern "C" {

// Creates a client object: it announces a non-empty application name, connects to the engine on
// its own thread and renews the statistics subscription while statistics are wanted. Does not
// wait for the engine; never returns null.
BrevantoSDK* BrevantoSDK_CreateWithSettings(BrevantoSDK_CreateSettings settings);
// Destroys the client object, joining its threads; pending registrations are dropped without
// their callbacks. Null is ignored. Refused, with one log line, on the library's reader thread
// (inside a callback), which it would have to join.
void BrevantoSDK_Destroy(BrevantoSDK* sdk);
// Ends the registration of an asynchronous call; its callback is not called again. An unknown
// id is ignored.
void BrevantoSDK_UnregisterCallback(BrevantoSDK* sdk, uint64_t callbackId);

// Requests that await no reply; a callback, when given, is never called.
BrevantoSDK_BaseResult BrevantoSDK_EnableStatUpdates(
    BrevantoSDK* sdk, bool enable, uint8_t count, const uint32_t* periods,
    BrevantoSDK_Callback<BrevantoSDK_BaseResult> callback = nullptr, void* context = nullptr);
BrevantoSDK_BaseResult BrevantoSDK_DaemonExit(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_BaseResult> callback = nullptr,
    void* context = nullptr);
BrevantoSDK_BaseResult BrevantoSDK_EraseAllLogFiles(BrevantoSDK* sdk);

// Safe browsing on: enables it (that record is dropped), then initialises it with `config`.
// With a callback both calls are asynchronous and the callback hears both.
BrevantoSDK_SafeBrowsingResult BrevantoSDK_StartSafeBrowsing(
    BrevantoSDK* sdk, const char* config,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
// Safe browsing off: disables it (record dropped), then initialises it with the empty text.
BrevantoSDK_SafeBrowsingResult BrevantoSDK_StopSafeBrowsing(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
BrevantoSDK_SafeBrowsingResult BrevantoSDK_ReportSafeBrowsingHomeNetworkWithParameters(
    BrevantoSDK* sdk, uint32_t retries, uint64_t delay, uint64_t timeout,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
BrevantoSDK_SafeBrowsingResult BrevantoSDK_SendSafeBrowsingReportWithParameters(
    BrevantoSDK* sdk, uint32_t retries, uint64_t delay, uint64_t timeout,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context);

// Calls with the plain shape. The DSCP functions and the two host-sharing functions are not
// offered on this platform: they answer 3844 at once, send nothing and never call a callback.
BrevantoSDK_StateResult BrevantoSDK_GetState(BrevantoSDK* sdk,
                                             BrevantoSDK_Callback<BrevantoSDK_StateResult> callback,
                                             void* context);
BrevantoSDK_StateResult BrevantoSDK_Disconnect(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_StateResult> callback, void* context);
BrevantoSDK_StateResult BrevantoSDK_DisconnectWithReason(
    BrevantoSDK* sdk, const char* reason, BrevantoSDK_Callback<BrevantoSDK_StateResult> callback,
    void* context);
BrevantoSDK_StateResult BrevantoSDK_Login(BrevantoSDK* sdk, const char* username,
                                          const char* password,
                                          BrevantoSDK_Callback<BrevantoSDK_StateResult> callback,
                                          void* context);
BrevantoSDK_StateResult BrevantoSDK_LoginOAuth(
    BrevantoSDK* sdk, const char* token, BrevantoSDK_Callback<BrevantoSDK_StateResult> callback,
    void* context);
BrevantoSDK_StateResult BrevantoSDK_RefreshOAuthToken(
    BrevantoSDK* sdk, const char* token, BrevantoSDK_Callback<BrevantoSDK_StateResult> callback,
    void* context);
BrevantoSDK_StateResult BrevantoSDK_Logout(BrevantoSDK* sdk,
                                           BrevantoSDK_Callback<BrevantoSDK_StateResult> callback,
                                           void* context);
BrevantoSDK_VersionResult BrevantoSDK_GetVersion(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_VersionResult> callback, void* context);
BrevantoSDK_ConnectResult BrevantoSDK_ConnectAuto(
    BrevantoSDK* sdk, BrevantoSDK_AutoConnectMethod method,
    BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context);
BrevantoSDK_ConnectResult BrevantoSDK_ConnectCountry(
    BrevantoSDK* sdk, const char* country, BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback,
    void* context);
BrevantoSDK_ConnectResult BrevantoSDK_ConnectCity(
    BrevantoSDK* sdk, const char* country, const char* city,
    BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context);
BrevantoSDK_ConnectResult BrevantoSDK_ConnectServer(
    BrevantoSDK* sdk, const char* country, const char* city, int32_t num,
    BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context);
BrevantoSDK_ConnectResult BrevantoSDK_ConnectServerExact(
    BrevantoSDK* sdk, const char* country, const char* city, int32_t num,
    BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context);
BrevantoSDK_ConnectResult BrevantoSDK_ConnectProxy(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context);
BrevantoSDK_ConnectResult BrevantoSDK_ConnectIgnoreLast(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context);
BrevantoSDK_ConnectResult BrevantoSDK_GetConnectedServer(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context);
BrevantoSDK_ActivationCodeResult BrevantoSDK_GetActivationCode(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ActivationCodeResult> callback,
    void* context);
BrevantoSDK_DirectoryResult BrevantoSDK_GetDirectory(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DirectoryResult> callback, void* context);
BrevantoSDK_DirectoryResult BrevantoSDK_UpdateDirectory(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DirectoryResult> callback, void* context);
BrevantoSDK_AccountingResult BrevantoSDK_GetAccountingData(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_AccountingResult> callback, void* context);
BrevantoSDK_AdaptersResult BrevantoSDK_GetAdapters(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context);
BrevantoSDK_AdaptersResult BrevantoSDK_SetConnectionPriorities(
    BrevantoSDK* sdk, const char* adapterID, BrevantoSDK_ConnectionPriority priority,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context);
BrevantoSDK_AdaptersResult BrevantoSDK_SetConnectionDirectionalMode(
    BrevantoSDK* sdk, const char* adapterID, BrevantoSDK_ConnectionDirectionalMode upload,
    BrevantoSDK_ConnectionDirectionalMode download,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context);
BrevantoSDK_AdaptersResult BrevantoSDK_SetConnectionRateLimits(
    BrevantoSDK* sdk, const char* adapterID, int64_t downloadBps, int64_t uploadBps,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context);
BrevantoSDK_AdaptersResult BrevantoSDK_SetAdapterMonthlyDataLimit(
    BrevantoSDK* sdk, const char* adapterID, int64_t limit, int64_t resetDay,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context);
BrevantoSDK_AdaptersResult BrevantoSDK_DisableAdapterMonthlyDataLimit(
    BrevantoSDK* sdk, const char* adapterID,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context);
BrevantoSDK_AdaptersResult BrevantoSDK_SetAdapterDailyDataLimit(
    BrevantoSDK* sdk, const char* adapterID, int64_t limit,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context);
BrevantoSDK_AdaptersResult BrevantoSDK_DisableAdapterDailyDataLimit(
    BrevantoSDK* sdk, const char* adapterID,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context);
BrevantoSDK_AdaptersResult BrevantoSDK_AddAdapterDailyDataLimitBoost(
    BrevantoSDK* sdk, const char* adapterID, int64_t boost,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context);
BrevantoSDK_AdaptersResult BrevantoSDK_SetAdapterOverlimitRateLimit(
    BrevantoSDK* sdk, const char* adapterID, int64_t bps,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context);
BrevantoSDK_AdaptersResult BrevantoSDK_ResetAdapterUsage(
    BrevantoSDK* sdk, const char* adapterID,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context);
BrevantoSDK_AdaptersResult BrevantoSDK_RemoveAdapter(
    BrevantoSDK* sdk, const char* adapterID,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context);
BrevantoSDK_ServerSettingsResult BrevantoSDK_GetServerSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ServerSettingsResult> callback,
    void* context);
BrevantoSDK_ServerSettingsResult BrevantoSDK_SetConnectMethodAuto(
    BrevantoSDK* sdk, BrevantoSDK_AutoConnectMethod method,
    BrevantoSDK_Callback<BrevantoSDK_ServerSettingsResult> callback, void* context);
BrevantoSDK_ServerSettingsResult BrevantoSDK_SetConnectMethodCountry(
    BrevantoSDK* sdk, const char* country,
    BrevantoSDK_Callback<BrevantoSDK_ServerSettingsResult> callback, void* context);
BrevantoSDK_ServerSettingsResult BrevantoSDK_SetConnectMethodCity(
    BrevantoSDK* sdk, const char* country, const char* city,
    BrevantoSDK_Callback<BrevantoSDK_ServerSettingsResult> callback, void* context);
BrevantoSDK_ServerSettingsResult BrevantoSDK_SetConnectMethodServer(
    BrevantoSDK* sdk, const char* country, const char* city, int32_t num,
    BrevantoSDK_Callback<BrevantoSDK_ServerSettingsResult> callback, void* context);
BrevantoSDK_ServerSettingsResult BrevantoSDK_SetConnectMethodServerExact(
    BrevantoSDK* sdk, const char* country, const char* city, int32_t num,
    BrevantoSDK_Callback<BrevantoSDK_ServerSettingsResult> callback, void* context);
BrevantoSDK_SettingsResult BrevantoSDK_GetSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetJumboPackets(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetTunnelEncrypted(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetPacketAggregation(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetEnableDefaultRoute(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetHeaderCompression(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetMode(
    BrevantoSDK* sdk, BrevantoSDK_BondingMode mode,
    BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetStartupConnect(
    BrevantoSDK* sdk, bool connect, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetConnectionTransportMode(
    BrevantoSDK* sdk, BrevantoSDK_TransportMode mode,
    BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetTcpCca(
    BrevantoSDK* sdk, BrevantoSDK_TcpCca cca,
    BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetTargetNumberOfConnections(
    BrevantoSDK* sdk, int32_t upload, int32_t download,
    BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetForwardPortsWithDestination(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
    const char (*destinations)[46], BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetDownstreamSubnets(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_Subnet* subnets,
    BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetConnectionEncryption(
    BrevantoSDK* sdk, const char* adapterID, bool enable,
    BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetOverflowThreshold(
    BrevantoSDK* sdk, double speedMbps, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetPriorityOverflowThreshold(
    BrevantoSDK* sdk, double speedMbps, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetMaxRedundantSends(
    BrevantoSDK* sdk, uint32_t count, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetFixedDelay(
    BrevantoSDK* sdk, uint32_t delayMs, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetMaximumConnectRetry(
    BrevantoSDK* sdk, uint32_t value, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetMaximumTransportRetry(
    BrevantoSDK* sdk, uint32_t value, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_SettingsResult BrevantoSDK_SetTransportRotationMinutes(
    BrevantoSDK* sdk, uint32_t value, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context);
BrevantoSDK_DirectorySettingsResult BrevantoSDK_GetDirectorySettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DirectorySettingsResult> callback,
    void* context);
BrevantoSDK_DirectorySettingsResult BrevantoSDK_SetESNIEnabled(
    BrevantoSDK* sdk, bool enable,
    BrevantoSDK_Callback<BrevantoSDK_DirectorySettingsResult> callback, void* context);
BrevantoSDK_DirectorySettingsResult BrevantoSDK_SetDirectoryDomain(
    BrevantoSDK* sdk, const char* domain,
    BrevantoSDK_Callback<BrevantoSDK_DirectorySettingsResult> callback, void* context);
BrevantoSDK_DirectorySettingsResult BrevantoSDK_ResetDirectoryDomain(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DirectorySettingsResult> callback,
    void* context);
BrevantoSDK_DirectorySettingsResult BrevantoSDK_SetDirectoryGatewayURI(
    BrevantoSDK* sdk, const char* uri,
    BrevantoSDK_Callback<BrevantoSDK_DirectorySettingsResult> callback, void* context);
BrevantoSDK_DirectorySettingsResult BrevantoSDK_ResetDirectoryGatewayURI(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DirectorySettingsResult> callback,
    void* context);
BrevantoSDK_PrivacySettingsResult BrevantoSDK_GetPrivacySettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_PrivacySettingsResult> callback,
    void* context);
BrevantoSDK_PrivacySettingsResult BrevantoSDK_SetAdvancedIspStats(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_PrivacySettingsResult> callback,
    void* context);
BrevantoSDK_PrivacySettingsResult BrevantoSDK_SetAppAnalytics(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_PrivacySettingsResult> callback,
    void* context);
BrevantoSDK_PrivacySettingsResult BrevantoSDK_SetRequestToDisableDoH(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_PrivacySettingsResult> callback,
    void* context);
BrevantoSDK_PrivacySettingsResult BrevantoSDK_SetDNSServerAddresses(
    BrevantoSDK* sdk, uint16_t count, const char (*servers)[100],
    BrevantoSDK_Callback<BrevantoSDK_PrivacySettingsResult> callback, void* context);
BrevantoSDK_PrivacySettingsResult BrevantoSDK_SetResidentialProxyEnabled(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_PrivacySettingsResult> callback,
    void* context);
BrevantoSDK_ConnectionStatsResult BrevantoSDK_GetConnectionStats(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ConnectionStatsResult> callback,
    void* context);
BrevantoSDK_ConnectionStatsResult BrevantoSDK_GetHistoricConnectionStats(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ConnectionStatsResult> callback,
    void* context);
BrevantoSDK_SessionStatsResult BrevantoSDK_GetSessionStats(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SessionStatsResult> callback, void* context);
BrevantoSDK_StreamingStatsResult BrevantoSDK_GetStreamingStats(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_StreamingStatsResult> callback,
    void* context);
BrevantoSDK_DisconnectEventResult BrevantoSDK_GetLastDisconnectEvent(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DisconnectEventResult> callback,
    void* context);
BrevantoSDK_SystemDataResult BrevantoSDK_GetSystemData(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SystemDataResult> callback, void* context);
BrevantoSDK_CaptivePortalCheckResult BrevantoSDK_CheckForCaptivePortals(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_CaptivePortalCheckResult> callback,
    void* context);
BrevantoSDK_CaptivePortalLoginResult BrevantoSDK_SetCaptivePortalLoginMode(
    BrevantoSDK* sdk, bool enable, const char* adapterID,
    BrevantoSDK_Callback<BrevantoSDK_CaptivePortalLoginResult> callback, void* context);
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_GetLocalProxySettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback,
    void* context);
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyEnabled(
    BrevantoSDK* sdk, bool enable,
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyGlobalDomainWatchlistEnable(
    BrevantoSDK* sdk, bool enable,
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyDomains(
    BrevantoSDK* sdk, uint16_t count, const char (*domains)[50],
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyIPv4(
    BrevantoSDK* sdk, uint16_t count, const struct in_addr* addresses,
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyIPv6(
    BrevantoSDK* sdk, uint16_t count, const struct in6_addr* addresses,
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyPorts(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyDomainWatchlistEnable(
    BrevantoSDK* sdk, const char* title, bool enable,
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context);
BrevantoSDK_FirewallSettingsResult BrevantoSDK_GetFirewallSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_FirewallSettingsResult> callback,
    void* context);
BrevantoSDK_FirewallSettingsResult BrevantoSDK_SetFirewallMode(
    BrevantoSDK* sdk, BrevantoSDK_FirewallMode mode,
    BrevantoSDK_Callback<BrevantoSDK_FirewallSettingsResult> callback, void* context);
BrevantoSDK_FirewallSettingsResult BrevantoSDK_SetFirewallDomains(
    BrevantoSDK* sdk, uint16_t count, const char (*domains)[50],
    BrevantoSDK_Callback<BrevantoSDK_FirewallSettingsResult> callback, void* context);
BrevantoSDK_FirewallSettingsResult BrevantoSDK_SetFirewallIPv4(
    BrevantoSDK* sdk, uint16_t count, const struct in_addr* addresses,
    BrevantoSDK_Callback<BrevantoSDK_FirewallSettingsResult> callback, void* context);
BrevantoSDK_FirewallSettingsResult BrevantoSDK_SetFirewallIPv6(
    BrevantoSDK* sdk, uint16_t count, const struct in6_addr* addresses,
    BrevantoSDK_Callback<BrevantoSDK_FirewallSettingsResult> callback, void* context);
BrevantoSDK_FirewallSettingsResult BrevantoSDK_SetFirewallPorts(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
    BrevantoSDK_Callback<BrevantoSDK_FirewallSettingsResult> callback, void* context);
BrevantoSDK_SafeBrowsingResult BrevantoSDK_InitSafeBrowsing(
    BrevantoSDK* sdk, const char* config,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
BrevantoSDK_SafeBrowsingResult BrevantoSDK_SetSafeBrowsingConfig(
    BrevantoSDK* sdk, const char* config,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
BrevantoSDK_SafeBrowsingResult BrevantoSDK_SetSafeBrowsingEnabled(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback,
    void* context);
BrevantoSDK_SafeBrowsingResult BrevantoSDK_GetSafeBrowsing(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
BrevantoSDK_SafeBrowsingResult BrevantoSDK_SetSafeBrowsingLogLevel(
    BrevantoSDK* sdk, BrevantoSDK_SafeBrowsingLogLevel level,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
BrevantoSDK_SafeBrowsingResult BrevantoSDK_RefreshSafeBrowsingToken(
    BrevantoSDK* sdk, const char* token,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
BrevantoSDK_SafeBrowsingResult BrevantoSDK_SetSafeBrowsingAutoReport(
    BrevantoSDK* sdk, bool enable, uint32_t interval,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
BrevantoSDK_SafeBrowsingResult BrevantoSDK_SetSafeBrowsingSafeNetworkOverride(
    BrevantoSDK* sdk, BrevantoSDK_SafeBrowsingSafeNetworkOverride networkOverride,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context);
BrevantoSDK_SafeBrowsingStatsResult BrevantoSDK_GetSafeBrowsingStats(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingStatsResult> callback,
    void* context);
BrevantoSDK_SafeBrowsingErrorResult BrevantoSDK_ListenForSafeBrowsingError(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingErrorResult> callback,
    void* context);
BrevantoSDK_SafeBrowsingBlockResult BrevantoSDK_ListenForSafeBrowsingBlock(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingBlockResult> callback,
    void* context);
BrevantoSDK_LogSettingsResult BrevantoSDK_GetLogSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_LogSettingsResult> callback, void* context);
BrevantoSDK_LogSettingsResult BrevantoSDK_SetDaemonLogSettings(
    BrevantoSDK* sdk, BrevantoSDK_DaemonLogSettings settings,
    BrevantoSDK_Callback<BrevantoSDK_LogSettingsResult> callback, void* context);
BrevantoSDK_LogReportResult BrevantoSDK_SendLogReport(
    BrevantoSDK* sdk, const char* email, const char* message, const char* filePath,
    BrevantoSDK_Callback<BrevantoSDK_LogReportResult> callback, void* context);
BrevantoSDK_StreamingSettingsResult BrevantoSDK_GetStreamingSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_StreamingSettingsResult> callback,
    void* context);
BrevantoSDK_StreamingSettingsResult BrevantoSDK_SetStreamingDomains(
    BrevantoSDK* sdk, uint16_t count, const char (*domains)[50],
    BrevantoSDK_Callback<BrevantoSDK_StreamingSettingsResult> callback, void* context);
BrevantoSDK_StreamingSettingsResult BrevantoSDK_SetStreamingIPv4(
    BrevantoSDK* sdk, uint16_t count, const struct in_addr* addresses,
    BrevantoSDK_Callback<BrevantoSDK_StreamingSettingsResult> callback, void* context);
BrevantoSDK_StreamingSettingsResult BrevantoSDK_SetStreamingIPv6(
    BrevantoSDK* sdk, uint16_t count, const struct in6_addr* addresses,
    BrevantoSDK_Callback<BrevantoSDK_StreamingSettingsResult> callback, void* context);
BrevantoSDK_StreamingSettingsResult BrevantoSDK_SetStreamingPorts(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
    BrevantoSDK_Callback<BrevantoSDK_StreamingSettingsResult> callback, void* context);
BrevantoSDK_SpeedTestResult BrevantoSDK_GetSpeedTestResults(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SpeedTestResult> callback, void* context);
BrevantoSDK_SpeedTestResult BrevantoSDK_StartSpeedTest(
    BrevantoSDK* sdk, const char* guid, BrevantoSDK_Callback<BrevantoSDK_SpeedTestResult> callback,
    void* context);
BrevantoSDK_SpeedTestResult BrevantoSDK_StartStreamTest(
    BrevantoSDK* sdk, const char* guid, BrevantoSDK_Callback<BrevantoSDK_SpeedTestResult> callback,
    void* context);
BrevantoSDK_TrafficRulesResult BrevantoSDK_GetTrafficRules(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_TrafficRulesResult> callback, void* context);
BrevantoSDK_TrafficRulesResult BrevantoSDK_SetFixedDelayDomains(
    BrevantoSDK* sdk, uint16_t count, const char (*domains)[50],
    BrevantoSDK_TrafficRuleChangeMethod method,
    BrevantoSDK_Callback<BrevantoSDK_TrafficRulesResult> callback, void* context);
BrevantoSDK_TrafficRulesResult BrevantoSDK_SetFixedDelayIPs(
    BrevantoSDK* sdk, uint16_t count, const char (*addresses)[46],
    BrevantoSDK_TrafficRuleChangeMethod method,
    BrevantoSDK_Callback<BrevantoSDK_TrafficRulesResult> callback, void* context);
BrevantoSDK_TrafficRulesResult BrevantoSDK_SetFixedDelayPorts(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
    BrevantoSDK_TrafficRuleChangeMethod method,
    BrevantoSDK_Callback<BrevantoSDK_TrafficRulesResult> callback, void* context);
BrevantoSDK_TrafficRulesResult BrevantoSDK_SetResidentialProxyPorts(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
    BrevantoSDK_TrafficRuleChangeMethod method,
    BrevantoSDK_Callback<BrevantoSDK_TrafficRulesResult> callback, void* context);
BrevantoSDK_DSCPSettingsResult BrevantoSDK_GetDSCPSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DSCPSettingsResult> callback, void* context);
BrevantoSDK_DSCPSettingsResult BrevantoSDK_SetDSCPQueues(
    BrevantoSDK* sdk, uint8_t count, const BrevantoSDK_DSCPQueue* queues,
    BrevantoSDK_Callback<BrevantoSDK_DSCPSettingsResult> callback, void* context);
BrevantoSDK_DSCPSettingsResult BrevantoSDK_SetDSCPMonitoringTags(
    BrevantoSDK* sdk, uint8_t count, const uint8_t* tags,
    BrevantoSDK_Callback<BrevantoSDK_DSCPSettingsResult> callback, void* context);
BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_GetNetworkSharingSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback,
    void* context);
BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingClientEnabled(
    BrevantoSDK* sdk, bool enabled,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context);
BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingHostEnabled(
    BrevantoSDK* sdk, bool enabled,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context);
BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingHostTunnelRateLimit(
    BrevantoSDK* sdk, uint64_t rateLimit,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context);
BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingDisplayName(
    BrevantoSDK* sdk, const char* name,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context);
BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingPairRequestBehavior(
    BrevantoSDK* sdk, BrevantoSDK_NetworkSharingPairRequestBehavior behavior,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context);
BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingAutoPairBehavior(
    BrevantoSDK* sdk, BrevantoSDK_NetworkSharingAutoPairBehavior behavior,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context);
BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingAlwaysOnDiscovery(
    BrevantoSDK* sdk, bool enabled,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context);
BrevantoSDK_NetworkSharingDiscoveryResult BrevantoSDK_StartNetworkSharingDiscovery(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_NetworkSharingDiscoveryResult> callback,
    void* context);
BrevantoSDK_NetworkSharingDiscoveryResult BrevantoSDK_GetNetworkSharingDiscovery(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_NetworkSharingDiscoveryResult> callback,
    void* context);
BrevantoSDK_NetworkSharingConnectionResult BrevantoSDK_ConnectToNetworkShareViaConnectCode(
    BrevantoSDK* sdk, const char* code,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingConnectionResult> callback, void* context);
BrevantoSDK_NetworkSharingConnectionResult BrevantoSDK_ReconnectToNetworkShare(
    BrevantoSDK* sdk, const char* uuid,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingConnectionResult> callback, void* context);
BrevantoSDK_NetworkSharingConnectionResult BrevantoSDK_ListenForNetworkSharePeerStatusChange(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_NetworkSharingConnectionResult> callback,
    void* context);
BrevantoSDK_NetworkSharingAvailableSharesResult BrevantoSDK_GetNetworkSharesAvailable(
    BrevantoSDK* sdk,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingAvailableSharesResult> callback, void* context);
BrevantoSDK_NetworkSharingAvailableSharesResult BrevantoSDK_SetNetworkSharingPeerAutoReconnect(
    BrevantoSDK* sdk, const char* uuid, bool allow,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingAvailableSharesResult> callback, void* context);
BrevantoSDK_NetworkSharingAvailableSharesResult BrevantoSDK_SetNetworkSharingPeerAllowAsHost(
    BrevantoSDK* sdk, const char* uuid, bool allow,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingAvailableSharesResult> callback, void* context);
BrevantoSDK_NetworkSharingAvailableSharesResult BrevantoSDK_SetNetworkSharingPeerAllowAsClient(
    BrevantoSDK* sdk, const char* uuid, bool allow,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingAvailableSharesResult> callback, void* context);
BrevantoSDK_NetworkSharingPairResult BrevantoSDK_UnpairNetworkSharingPeer(
    BrevantoSDK* sdk, const char* uuid,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingPairResult> callback, void* context);
BrevantoSDK_NetworkSharingPairResult BrevantoSDK_RequestNetworkSharingPair(
    BrevantoSDK* sdk, const char* uuid,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingPairResult> callback, void* context);
BrevantoSDK_NetworkSharingPairResult BrevantoSDK_AllowNetworkSharingPair(
    BrevantoSDK* sdk, const char* uuid, bool allow,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingPairResult> callback, void* context);
BrevantoSDK_NetworkSharingPairResult BrevantoSDK_ListenForNetworkSharePairRequest(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_NetworkSharingPairResult> callback,
    void* context);
BrevantoSDK_NetworkSharingPairResult BrevantoSDK_ListenForNetworkShareNewPeerAvailable(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_NetworkSharingPairResult> callback,
    void* context);

}  // extern "C"

#endif  // SDKLIBRARY_CSDKINTERFACE_H_
