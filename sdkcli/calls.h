#ifndef SDKCLI_CALLS_H_
#define SDKCLI_CALLS_H_

// The request functions of the command-line client: one per thing the program can be told to
// do. Each makes its calls on the handle `sdk`, prints the outcome (a document on standard
// output, or the error document on standard error) and returns the exit status: 0 on success,
// 1 when a call failed. They run on the main thread; the loops' callbacks run on the client
// library's reader thread and only print.
//
// Most request functions make one synchronous call and print its record; they are generated
// from the family tables below, which the tests read as well.

#include <netinet/in.h>

#include <cstdint>

#include "sdklibrary/types.h"

// How a request function treats its call.
enum class RequestKind {
  kPlain,
  // The call carries a password or token: it is only made to an engine on this machine's
  // loopback address whose listening socket belongs to root or to this user.
  kSecret,
  // A safe-browsing connect error in the answer is printed as such and fails the action.
  kConnectErrorFails,
  kSecretConnectErrorFails,
  // A safe-browsing connect error is printed as such; codes 0 and 17 still succeed.
  kConnectErrorByCode,
};

using DomainSlot = char[50];
using AddressSlot = char[46];
using DnsServerSlot = char[100];

// Rows: X(function, (parameters), C interface call, (arguments after the handle, each
// followed by a comma), print function, RequestKind).
#define SDKCLI_STATE_CALLS(X)                                                                     \
  X(requestState, (), BrevantoSDK_GetState, (), printStateResult, kPlain)                         \
  X(requestVersion, (), BrevantoSDK_GetVersion, (), printVersionResult, kPlain)                   \
  X(requestConnectAuto, (BrevantoSDK_AutoConnectMethod method), BrevantoSDK_ConnectAuto,         \
    (method, ), printConnectResult, kPlain)                                                       \
  X(requestConnectCountry, (const char* country), BrevantoSDK_ConnectCountry, (country, ),       \
    printConnectResult, kPlain)                                                                   \
  X(requestConnectCity, (const char* country, const char* city), BrevantoSDK_ConnectCity,        \
    (country, city, ), printConnectResult, kPlain)                                                \
  X(requestConnectServer, (const char* country, const char* city, int number),                   \
    BrevantoSDK_ConnectServer, (country, city, number, ), printConnectResult, kPlain)             \
  X(requestConnectServerExact, (const char* country, const char* city, int number),              \
    BrevantoSDK_ConnectServerExact, (country, city, number, ), printConnectResult, kPlain)        \
  X(requestConnectProxy, (), BrevantoSDK_ConnectProxy, (), printConnectResult, kPlain)            \
  X(requestConnectIgnoreLast, (), BrevantoSDK_ConnectIgnoreLast, (), printConnectResult, kPlain)  \
  X(requestCurrentServer, (), BrevantoSDK_GetConnectedServer, (), printConnectResult, kPlain)     \
  X(requestServers, (), BrevantoSDK_GetDirectory, (), printDirectoryResult, kPlain)               \
  X(updateDirectory, (), BrevantoSDK_UpdateDirectory, (), printDirectoryResult, kPlain)

#define SDKCLI_ACCOUNT_CALLS(X)                                                                   \
  X(requestActivationCode, (), BrevantoSDK_GetActivationCode, (), printActivationCodeResult,     \
    kPlain)                                                                                       \
  X(requestLogin, (const char* user, const char* password), BrevantoSDK_Login,                   \
    (user, password, ), printStateResult, kSecret)                                                \
  X(loginOAuth, (const char* token), BrevantoSDK_LoginOAuth, (token, ), printStateResult,        \
    kSecret)                                                                                      \
  X(refreshOAuth, (const char* token), BrevantoSDK_RefreshOAuthToken, (token, ),                 \
    printStateResult, kSecret)                                                                    \
  X(requestLogout, (), BrevantoSDK_Logout, (), printStateResult, kPlain)                          \
  X(requestUserData, (), BrevantoSDK_GetAccountingData, (), printAccountingResult, kPlain)

#define SDKCLI_CONNECT_METHOD_CALLS(X)                                                            \
  X(requestServerSettings, (), BrevantoSDK_GetServerSettings, (), printServerSettingsResult,     \
    kPlain)                                                                                       \
  X(setConnectMethodAuto, (BrevantoSDK_AutoConnectMethod method),                                \
    BrevantoSDK_SetConnectMethodAuto, (method, ), printServerSettingsResult, kPlain)              \
  X(setConnectMethodCountry, (const char* country), BrevantoSDK_SetConnectMethodCountry,         \
    (country, ), printServerSettingsResult, kPlain)                                               \
  X(setConnectMethodCity, (const char* country, const char* city),                               \
    BrevantoSDK_SetConnectMethodCity, (country, city, ), printServerSettingsResult, kPlain)       \
  X(setConnectMethodServer, (const char* country, const char* city, int number),                 \
    BrevantoSDK_SetConnectMethodServer, (country, city, number, ), printServerSettingsResult,     \
    kPlain)                                                                                       \
  X(setConnectMethodServerExact, (const char* country, const char* city, int number),            \
    BrevantoSDK_SetConnectMethodServerExact, (country, city, number, ),                           \
    printServerSettingsResult, kPlain)

#define SDKCLI_SETTINGS_CALLS(X)                                                                  \
  X(requestConnectionSettings, (), BrevantoSDK_GetSettings, (), printSettingsResult, kPlain)      \
  X(setJumboMtu, (bool on), BrevantoSDK_SetJumboPackets, (on, ), printSettingsResult, kPlain)    \
  X(setEncryption, (bool on), BrevantoSDK_SetTunnelEncrypted, (on, ), printSettingsResult,       \
    kPlain)                                                                                       \
  X(setPacketAggregation, (bool on), BrevantoSDK_SetPacketAggregation, (on, ),                   \
    printSettingsResult, kPlain)                                                                  \
  X(setHeaderCompression, (bool on), BrevantoSDK_SetHeaderCompression, (on, ),                   \
    printSettingsResult, kPlain)                                                                  \
  X(enableDefaultRoute, (bool on), BrevantoSDK_SetEnableDefaultRoute, (on, ),                    \
    printSettingsResult, kPlain)                                                                  \
  X(setStartupConnect, (bool on), BrevantoSDK_SetStartupConnect, (on, ), printSettingsResult,    \
    kPlain)                                                                                       \
  X(setMaxRedundantSends, (uint32_t connections), BrevantoSDK_SetMaxRedundantSends,              \
    (connections, ), printSettingsResult, kPlain)                                                 \
  X(setFixedDelay, (uint32_t milliseconds), BrevantoSDK_SetFixedDelay, (milliseconds, ),         \
    printSettingsResult, kPlain)                                                                  \
  X(setMode, (BrevantoSDK_BondingMode mode), BrevantoSDK_SetMode, (mode, ), printSettingsResult, \
    kPlain)                                                                                       \
  X(setTransportMode, (BrevantoSDK_TransportMode mode), BrevantoSDK_SetConnectionTransportMode,  \
    (mode, ), printSettingsResult, kPlain)                                                        \
  X(setTcpCca, (BrevantoSDK_TcpCca algorithm), BrevantoSDK_SetTcpCca, (algorithm, ),             \
    printSettingsResult, kPlain)                                                                  \
  X(setTargetNumberOfConnections, (int upload, int download),                                    \
    BrevantoSDK_SetTargetNumberOfConnections, (upload, download, ), printSettingsResult, kPlain)  \
  X(setConnectionEncryption, (const char* adapter, bool on), BrevantoSDK_SetConnectionEncryption, \
    (adapter, on, ), printSettingsResult, kPlain)                                                 \
  X(setOverflowThreshold, (double mbps), BrevantoSDK_SetOverflowThreshold, (mbps, ),             \
    printSettingsResult, kPlain)                                                                  \
  X(setPriorityOverflowThreshold, (double mbps), BrevantoSDK_SetPriorityOverflowThreshold,       \
    (mbps, ), printSettingsResult, kPlain)                                                        \
  X(setForwardPorts,                                                                              \
    (int count, const BrevantoSDK_ProtocolPortPair* ports, const AddressSlot* hosts),             \
    BrevantoSDK_SetForwardPortsWithDestination, (static_cast<uint16_t>(count), ports, hosts, ),   \
    printSettingsResult, kPlain)                                                                  \
  X(setDownstreamSubnets, (int count, const BrevantoSDK_Subnet* subnets),                        \
    BrevantoSDK_SetDownstreamSubnets, (static_cast<uint16_t>(count), subnets, ),                  \
    printSettingsResult, kPlain)                                                                  \
  X(setMaximumConnectRetry, (uint32_t seconds), BrevantoSDK_SetMaximumConnectRetry,              \
    (seconds, ), printSettingsResult, kPlain)                                                     \
  X(setMaximumTransportRetry, (uint32_t seconds), BrevantoSDK_SetMaximumTransportRetry,          \
    (seconds, ), printSettingsResult, kPlain)                                                     \
  X(setTransportRotationMinutes, (uint32_t minutes), BrevantoSDK_SetTransportRotationMinutes,    \
    (minutes, ), printSettingsResult, kPlain)

#define SDKCLI_DIRECTORY_CALLS(X)                                                                 \
  X(requestDirectory, (), BrevantoSDK_GetDirectorySettings, (), printDirectorySettingsResult,    \
    kPlain)                                                                                       \
  X(setDirectory, (const char* domain), BrevantoSDK_SetDirectoryDomain, (domain, ),              \
    printDirectorySettingsResult, kPlain)                                                         \
  X(resetDirectory, (), BrevantoSDK_ResetDirectoryDomain, (), printDirectorySettingsResult,      \
    kPlain)                                                                                       \
  X(setGateway, (const char* uri), BrevantoSDK_SetDirectoryGatewayURI, (uri, ),                  \
    printDirectorySettingsResult, kPlain)                                                         \
  X(resetGateway, (), BrevantoSDK_ResetDirectoryGatewayURI, (), printDirectorySettingsResult,    \
    kPlain)                                                                                       \
  X(setEsniEnabled, (bool on), BrevantoSDK_SetESNIEnabled, (on, ), printDirectorySettingsResult, \
    kPlain)

#define SDKCLI_PRIVACY_CALLS(X)                                                                   \
  X(requestPrivacySettings, (), BrevantoSDK_GetPrivacySettings, (), printPrivacySettingsResult,  \
    kPlain)                                                                                       \
  X(setRequestToDisableDoH, (bool on), BrevantoSDK_SetRequestToDisableDoH, (on, ),               \
    printPrivacySettingsResult, kPlain)                                                           \
  X(setDnsServers, (int count, const DnsServerSlot* servers), BrevantoSDK_SetDNSServerAddresses, \
    (static_cast<uint16_t>(count), servers, ), printPrivacySettingsResult, kPlain)                \
  X(setAdvancedIspStats, (bool on), BrevantoSDK_SetAdvancedIspStats, (on, ),                     \
    printPrivacySettingsResult, kPlain)                                                           \
  X(setAppAnalytics, (bool on), BrevantoSDK_SetAppAnalytics, (on, ), printPrivacySettingsResult, \
    kPlain)                                                                                       \
  X(setResidentialProxyEnabled, (bool on), BrevantoSDK_SetResidentialProxyEnabled, (on, ),       \
    printPrivacySettingsResult, kPlain)

// The adapter rows print every adapter of the record.
#define SDKCLI_ADAPTER_CALLS(X)                                                                   \
  X(requestAdapters, (), BrevantoSDK_GetAdapters, (), printEveryAdapter, kPlain)                  \
  X(setAdapterPriority, (const char* adapter, BrevantoSDK_ConnectionPriority priority),          \
    BrevantoSDK_SetConnectionPriorities, (adapter, priority, ), printEveryAdapter, kPlain)        \
  X(setAdapterRateLimit, (const char* adapter, int64_t downloadBps, int64_t uploadBps),          \
    BrevantoSDK_SetConnectionRateLimits, (adapter, downloadBps, uploadBps, ), printEveryAdapter,  \
    kPlain)                                                                                       \
  X(setAdapterMonthlyDataLimit, (const char* adapter, int64_t bytes, int64_t resetDay),          \
    BrevantoSDK_SetAdapterMonthlyDataLimit, (adapter, bytes, resetDay, ), printEveryAdapter,      \
    kPlain)                                                                                       \
  X(disableAdapterMonthlyDataLimit, (const char* adapter),                                       \
    BrevantoSDK_DisableAdapterMonthlyDataLimit, (adapter, ), printEveryAdapter, kPlain)           \
  X(setAdapterDailyDataLimit, (const char* adapter, int64_t bytes),                              \
    BrevantoSDK_SetAdapterDailyDataLimit, (adapter, bytes, ), printEveryAdapter, kPlain)          \
  X(disableAdapterDailyDataLimit, (const char* adapter),                                         \
    BrevantoSDK_DisableAdapterDailyDataLimit, (adapter, ), printEveryAdapter, kPlain)             \
  X(addAdapterDailyDataLimitBoost, (const char* adapter, int64_t bytes),                         \
    BrevantoSDK_AddAdapterDailyDataLimitBoost, (adapter, bytes, ), printEveryAdapter, kPlain)     \
  X(setAdapterOverlimitRatelimit, (const char* adapter, int64_t bps),                            \
    BrevantoSDK_SetAdapterOverlimitRateLimit, (adapter, bps, ), printEveryAdapter, kPlain)        \
  X(setAdapterDirectionalMode,                                                                    \
    (const char* adapter, BrevantoSDK_ConnectionDirectionalMode upload,                           \
     BrevantoSDK_ConnectionDirectionalMode download),                                             \
    BrevantoSDK_SetConnectionDirectionalMode, (adapter, upload, download, ), printEveryAdapter,   \
    kPlain)                                                                                       \
  X(resetAdapterUsage, (const char* adapter), BrevantoSDK_ResetAdapterUsage, (adapter, ),        \
    printEveryAdapter, kPlain)                                                                    \
  X(removeAdapter, (const char* adapter), BrevantoSDK_RemoveAdapter, (adapter, ),                \
    printEveryAdapter, kPlain)

#define SDKCLI_DIAGNOSTICS_CALLS(X)                                                               \
  X(requestStreamingStats, (), BrevantoSDK_GetStreamingStats, (), printStreamingStatsResult,     \
    kPlain)                                                                                       \
  X(requestLastDisconnectEvent, (), BrevantoSDK_GetLastDisconnectEvent, (),                      \
    printDisconnectEvent, kPlain)                                                                 \
  X(requestSpeedTestResults, (), BrevantoSDK_GetSpeedTestResults, (), printSpeedTestResult,      \
    kPlain)                                                                                       \
  X(startSpeedtest, (const char* adapter), BrevantoSDK_StartSpeedTest, (adapter, ),              \
    printSpeedTestResult, kPlain)                                                                 \
  X(startStreamtest, (const char* adapter), BrevantoSDK_StartStreamTest, (adapter, ),            \
    printSpeedTestResult, kPlain)                                                                 \
  X(requestSystemData, (), BrevantoSDK_GetSystemData, (), printSystemDataResult, kPlain)          \
  X(requestCaptivePortalCheck, (), BrevantoSDK_CheckForCaptivePortals, (),                       \
    printCaptivePortalResult, kPlain)                                                             \
  X(setCaptivePortalLoginOff, (), BrevantoSDK_SetCaptivePortalLoginMode, (false, nullptr, ),     \
    printCaptivePortalLoginResult, kPlain)                                                        \
  X(setCaptivePortalLoginOn, (const char* adapter), BrevantoSDK_SetCaptivePortalLoginMode,       \
    (true, adapter, ), printCaptivePortalLoginResult, kPlain)                                     \
  X(requestLogSettings, (), BrevantoSDK_GetLogSettings, (), printLogSettingsResult, kPlain)       \
  X(logDaemon, (BrevantoSDK_DaemonLogSettings settings), BrevantoSDK_SetDaemonLogSettings,       \
    (settings, ), printLogSettingsResult, kPlain)                                                 \
  X(logReport, (const char* email, const char* message, const char* path),                       \
    BrevantoSDK_SendLogReport, (email, message, path, ), printLogReportResult, kPlain)

#define SDKCLI_SAFE_BROWSING_CALLS(X)                                                             \
  X(initSafeBrowsing, (const char* config), BrevantoSDK_InitSafeBrowsing, (config, ),            \
    printSafeBrowsingResult, kConnectErrorFails)                                                  \
  X(setSafeBrowsingConfig, (const char* config), BrevantoSDK_SetSafeBrowsingConfig, (config, ),  \
    printSafeBrowsingResult, kPlain)                                                              \
  X(setSafeBrowsingEnabled, (bool on), BrevantoSDK_SetSafeBrowsingEnabled, (on, ),               \
    printSafeBrowsingResult, kPlain)                                                              \
  X(setSafeBrowsingLogLevel, (BrevantoSDK_SafeBrowsingLogLevel level),                           \
    BrevantoSDK_SetSafeBrowsingLogLevel, (level, ), printSafeBrowsingResult, kPlain)              \
  X(setSafeBrowsingSafeNetworkOverride,                                                           \
    (BrevantoSDK_SafeBrowsingSafeNetworkOverride networkOverride),                                \
    BrevantoSDK_SetSafeBrowsingSafeNetworkOverride, (networkOverride, ), printSafeBrowsingResult, \
    kPlain)                                                                                       \
  X(refreshSafeBrowsingToken, (const char* token), BrevantoSDK_RefreshSafeBrowsingToken,         \
    (token, ), printSafeBrowsingResult, kSecretConnectErrorFails)                                 \
  X(reportSafeBrowsingHomeNetwork, (uint32_t retries, uint64_t delay, uint64_t timeout),         \
    BrevantoSDK_ReportSafeBrowsingHomeNetworkWithParameters, (retries, delay, timeout, ),         \
    printSafeBrowsingResult, kConnectErrorByCode)                                                 \
  X(sendSafeBrowsingReport, (uint32_t retries, uint64_t delay, uint64_t timeout),                \
    BrevantoSDK_SendSafeBrowsingReportWithParameters, (retries, delay, timeout, ),                \
    printSafeBrowsingResult, kConnectErrorByCode)                                                 \
  X(setSafeBrowsingAutoReport, (bool on, uint32_t interval),                                     \
    BrevantoSDK_SetSafeBrowsingAutoReport,                                                        \
    (on, interval, ), printSafeBrowsingResult, kPlain)                                            \
  X(getSafeBrowsingStats, (), BrevantoSDK_GetSafeBrowsingStats, (), printSafeBrowsingStatsResult, \
    kPlain)                                                                                       \
  X(getSafeBrowsingSettings, (), BrevantoSDK_GetSafeBrowsing, (), printSafeBrowsingResult,       \
    kPlain)                                                                                       \
  X(startSafeBrowsing, (const char* config), BrevantoSDK_StartSafeBrowsing, (config, ),          \
    printSafeBrowsingResult, kPlain)                                                              \
  X(stopSafeBrowsing, (), BrevantoSDK_StopSafeBrowsing, (), printSafeBrowsingResult, kPlain)

#define SDKCLI_RULE_LIST_CALLS(X)                                                                 \
  X(requestLocalProxySettings, (), BrevantoSDK_GetLocalProxySettings, (), printLocalProxyResult, \
    kPlain)                                                                                       \
  X(setLocalProxyEnabled, (bool on), BrevantoSDK_SetLocalProxyEnabled, (on, ),                   \
    printLocalProxyResult, kPlain)                                                                \
  X(requestStreamingBypass, (), BrevantoSDK_GetLocalProxySettings, (), printStreamingBypass,     \
    kPlain)                                                                                       \
  X(setStreamingBypass, (const char* service, bool on),                                          \
    BrevantoSDK_SetLocalProxyDomainWatchlistEnable, (service, on, ), printStreamingBypass,        \
    kPlain)                                                                                       \
  X(setLocalProxyGlobalDomainWatchlistEnable, (bool on),                                         \
    BrevantoSDK_SetLocalProxyGlobalDomainWatchlistEnable, (on, ), printStreamingBypass, kPlain)   \
  X(setLocalProxyDomains, (int count, const DomainSlot* domains),                                \
    BrevantoSDK_SetLocalProxyDomains,                                                             \
    (static_cast<uint16_t>(count), domains, ), printStreamingBypass, kPlain)                      \
  X(setLocalProxyIPv4, (int count, const in_addr* addresses), BrevantoSDK_SetLocalProxyIPv4,     \
    (static_cast<uint16_t>(count), addresses, ), printStreamingBypass, kPlain)                    \
  X(setLocalProxyIPv6, (int count, const in6_addr* addresses), BrevantoSDK_SetLocalProxyIPv6,    \
    (static_cast<uint16_t>(count), addresses, ), printStreamingBypass, kPlain)                    \
  X(setLocalProxyPorts, (int count, const BrevantoSDK_ProtocolPortPair* ports),                  \
    BrevantoSDK_SetLocalProxyPorts, (static_cast<uint16_t>(count), ports, ),                      \
    printStreamingBypass, kPlain)                                                                 \
  X(requestFirewallSettings, (), BrevantoSDK_GetFirewallSettings, (), printFirewallResult,       \
    kPlain)                                                                                       \
  X(setFirewallMode, (BrevantoSDK_FirewallMode mode), BrevantoSDK_SetFirewallMode, (mode, ),     \
    printFirewallResult, kPlain)                                                                  \
  X(setFirewallDomains, (int count, const DomainSlot* domains), BrevantoSDK_SetFirewallDomains,  \
    (static_cast<uint16_t>(count), domains, ), printFirewallResult, kPlain)                       \
  X(setFirewallIPv4, (int count, const in_addr* addresses), BrevantoSDK_SetFirewallIPv4,         \
    (static_cast<uint16_t>(count), addresses, ), printFirewallResult, kPlain)                     \
  X(setFirewallIPv6, (int count, const in6_addr* addresses), BrevantoSDK_SetFirewallIPv6,        \
    (static_cast<uint16_t>(count), addresses, ), printFirewallResult, kPlain)                     \
  X(setFirewallPorts, (int count, const BrevantoSDK_ProtocolPortPair* ports),                    \
    BrevantoSDK_SetFirewallPorts, (static_cast<uint16_t>(count), ports, ), printFirewallResult,   \
    kPlain)                                                                                       \
  X(requestStreamingSettings, (), BrevantoSDK_GetStreamingSettings, (), printStreamingResult,    \
    kPlain)                                                                                       \
  X(setStreamingDomains, (int count, const DomainSlot* domains), BrevantoSDK_SetStreamingDomains, \
    (static_cast<uint16_t>(count), domains, ), printStreamingResult, kPlain)                      \
  X(setStreamingIPv4, (int count, const in_addr* addresses), BrevantoSDK_SetStreamingIPv4,       \
    (static_cast<uint16_t>(count), addresses, ), printStreamingResult, kPlain)                    \
  X(setStreamingIPv6, (int count, const in6_addr* addresses), BrevantoSDK_SetStreamingIPv6,      \
    (static_cast<uint16_t>(count), addresses, ), printStreamingResult, kPlain)                    \
  X(setStreamingPorts, (int count, const BrevantoSDK_ProtocolPortPair* ports),                   \
    BrevantoSDK_SetStreamingPorts, (static_cast<uint16_t>(count), ports, ),                       \
    printStreamingResult, kPlain)

// The change method of the engine's own list editing: replace, add or remove.
#define SDKCLI_TRAFFIC_RULE_CALLS(X)                                                              \
  X(requestTrafficRules, (), BrevantoSDK_GetTrafficRules, (), printTrafficRulesResult, kPlain)    \
  X(setFixedDelayDomains, (int count, const DomainSlot* domains),                                \
    BrevantoSDK_SetFixedDelayDomains,                                                             \
    (static_cast<uint16_t>(count), domains, BrevantoSDK_TrafficRuleChangeMethod_Replace, ),       \
    printTrafficRulesResult, kPlain)                                                              \
  X(addFixedDelayDomains, (int count, const DomainSlot* domains),                                \
    BrevantoSDK_SetFixedDelayDomains,                                                             \
    (static_cast<uint16_t>(count), domains, BrevantoSDK_TrafficRuleChangeMethod_Add, ),           \
    printTrafficRulesResult, kPlain)                                                              \
  X(remFixedDelayDomains, (int count, const DomainSlot* domains),                                \
    BrevantoSDK_SetFixedDelayDomains,                                                             \
    (static_cast<uint16_t>(count), domains, BrevantoSDK_TrafficRuleChangeMethod_Remove, ),        \
    printTrafficRulesResult, kPlain)                                                              \
  X(setFixedDelayIPs, (int count, const AddressSlot* addresses), BrevantoSDK_SetFixedDelayIPs,   \
    (static_cast<uint16_t>(count), addresses, BrevantoSDK_TrafficRuleChangeMethod_Replace, ),     \
    printTrafficRulesResult, kPlain)                                                              \
  X(addFixedDelayIPs, (int count, const AddressSlot* addresses), BrevantoSDK_SetFixedDelayIPs,   \
    (static_cast<uint16_t>(count), addresses, BrevantoSDK_TrafficRuleChangeMethod_Add, ),         \
    printTrafficRulesResult, kPlain)                                                              \
  X(remFixedDelayIPs, (int count, const AddressSlot* addresses), BrevantoSDK_SetFixedDelayIPs,   \
    (static_cast<uint16_t>(count), addresses, BrevantoSDK_TrafficRuleChangeMethod_Remove, ),      \
    printTrafficRulesResult, kPlain)                                                              \
  X(setFixedDelayPorts, (int count, const BrevantoSDK_ProtocolPortPair* ports),                  \
    BrevantoSDK_SetFixedDelayPorts,                                                               \
    (static_cast<uint16_t>(count), ports, BrevantoSDK_TrafficRuleChangeMethod_Replace, ),         \
    printTrafficRulesResult, kPlain)                                                              \
  X(addFixedDelayPorts, (int count, const BrevantoSDK_ProtocolPortPair* ports),                  \
    BrevantoSDK_SetFixedDelayPorts,                                                               \
    (static_cast<uint16_t>(count), ports, BrevantoSDK_TrafficRuleChangeMethod_Add, ),             \
    printTrafficRulesResult, kPlain)                                                              \
  X(remFixedDelayPorts, (int count, const BrevantoSDK_ProtocolPortPair* ports),                  \
    BrevantoSDK_SetFixedDelayPorts,                                                               \
    (static_cast<uint16_t>(count), ports, BrevantoSDK_TrafficRuleChangeMethod_Remove, ),          \
    printTrafficRulesResult, kPlain)                                                              \
  X(setResidentialProxyPorts, (int count, const BrevantoSDK_ProtocolPortPair* ports),            \
    BrevantoSDK_SetResidentialProxyPorts,                                                         \
    (static_cast<uint16_t>(count), ports, BrevantoSDK_TrafficRuleChangeMethod_Replace, ),         \
    printTrafficRulesResult, kPlain)                                                              \
  X(addResidentialProxyPorts, (int count, const BrevantoSDK_ProtocolPortPair* ports),            \
    BrevantoSDK_SetResidentialProxyPorts,                                                         \
    (static_cast<uint16_t>(count), ports, BrevantoSDK_TrafficRuleChangeMethod_Add, ),             \
    printTrafficRulesResult, kPlain)                                                              \
  X(remResidentialProxyPorts, (int count, const BrevantoSDK_ProtocolPortPair* ports),            \
    BrevantoSDK_SetResidentialProxyPorts,                                                         \
    (static_cast<uint16_t>(count), ports, BrevantoSDK_TrafficRuleChangeMethod_Remove, ),          \
    printTrafficRulesResult, kPlain)                                                              \
  X(requestDscpSettings, (), BrevantoSDK_GetDSCPSettings, (), printDscpSettingsResult, kPlain)    \
  X(setDscpMonitoringTags, (int count, const uint8_t* values), BrevantoSDK_SetDSCPMonitoringTags, \
    (static_cast<uint8_t>(count), values, ), printDscpSettingsResult, kPlain)                     \
  X(setDscpQueues, (int count, const BrevantoSDK_DSCPQueue* queues), BrevantoSDK_SetDSCPQueues,  \
    (static_cast<uint8_t>(count), queues, ), printDscpSettingsResult, kPlain)

#define SDKCLI_NETWORK_SHARING_CALLS(X)                                                           \
  X(requestNetworkSharingSettings, (), BrevantoSDK_GetNetworkSharingSettings, (),                \
    printNetworkSharingSettingsResult, kPlain)                                                    \
  X(setNetworkSharingClientEnabled, (bool on), BrevantoSDK_SetNetworkSharingClientEnabled,       \
    (on, ), printNetworkSharingSettingsResult, kPlain)                                            \
  X(setNetworkSharingHostEnabled, (bool on), BrevantoSDK_SetNetworkSharingHostEnabled, (on, ),   \
    printNetworkSharingSettingsResult, kPlain)                                                    \
  X(setNetworkSharingHostTunnelRateLimit, (uint64_t bps),                                        \
    BrevantoSDK_SetNetworkSharingHostTunnelRateLimit, (bps, ), printNetworkSharingSettingsResult, \
    kPlain)                                                                                       \
  X(setNetworkSharingDisplayname, (const char* name), BrevantoSDK_SetNetworkSharingDisplayName,  \
    (name, ), printNetworkSharingSettingsResult, kPlain)                                          \
  X(setNetworkSharingPairRequestBehavior,                                                         \
    (BrevantoSDK_NetworkSharingPairRequestBehavior behavior),                                     \
    BrevantoSDK_SetNetworkSharingPairRequestBehavior, (behavior, ),                               \
    printNetworkSharingSettingsResult, kPlain)                                                    \
  X(setAutoPairBehavior, (BrevantoSDK_NetworkSharingAutoPairBehavior behavior),                  \
    BrevantoSDK_SetNetworkSharingAutoPairBehavior, (behavior, ),                                  \
    printNetworkSharingSettingsResult, kPlain)                                                    \
  X(setAlwaysOnDiscovery, (bool on), BrevantoSDK_SetNetworkSharingAlwaysOnDiscovery, (on, ),     \
    printNetworkSharingSettingsResult, kPlain)                                                    \
  X(requestNetworkSharingDiscovery, (), BrevantoSDK_GetNetworkSharingDiscovery, (),              \
    printNetworkSharingDiscoveryResult, kPlain)                                                   \
  X(startNetworkSharingDiscovery, (), BrevantoSDK_StartNetworkSharingDiscovery, (),              \
    printNetworkSharingDiscoveryResult, kPlain)                                                   \
  X(requestNetworkSharingAvailableShares, (), BrevantoSDK_GetNetworkSharesAvailable, (),         \
    printNetworkSharingAvailableSharesResult, kPlain)                                             \
  X(connectNetworkSharingViaConnectCode, (const char* code),                                     \
    BrevantoSDK_ConnectToNetworkShareViaConnectCode, (code, ),                                    \
    printNetworkSharingConnectionResult, kPlain)                                                  \
  X(reconnectNetworkSharing, (const char* uuid), BrevantoSDK_ReconnectToNetworkShare, (uuid, ),  \
    printNetworkSharingConnectionResult, kPlain)                                                  \
  X(setNetworksharingPeerAutoReconnect, (const char* uuid, bool on),                             \
    BrevantoSDK_SetNetworkSharingPeerAutoReconnect, (uuid, on, ),                                 \
    printNetworkSharingAvailableSharesResult, kPlain)                                             \
  X(setNetworksharingPeerAllowHost, (const char* uuid, bool on),                                 \
    BrevantoSDK_SetNetworkSharingPeerAllowAsHost, (uuid, on, ),                                   \
    printNetworkSharingAvailableSharesResult, kPlain)                                             \
  X(setNetworksharingPeerAllowClient, (const char* uuid, bool on),                               \
    BrevantoSDK_SetNetworkSharingPeerAllowAsClient, (uuid, on, ),                                 \
    printNetworkSharingAvailableSharesResult, kPlain)                                             \
  X(requestNetworkSharingPair, (const char* uuid), BrevantoSDK_RequestNetworkSharingPair,        \
    (uuid, ), printNetworkSharingPairResult, kPlain)                                              \
  X(allowNetworkSharingPair, (const char* uuid, bool allow), BrevantoSDK_AllowNetworkSharingPair, \
    (uuid, allow, ), printNetworkSharingPairResult, kPlain)                                       \
  X(unpairNetworkSharingPeer, (const char* uuid), BrevantoSDK_UnpairNetworkSharingPeer, (uuid, ), \
    printNetworkSharingPairResult, kPlain)

#define SDKCLI_ALL_CALLS(X)       \
  SDKCLI_STATE_CALLS(X)           \
  SDKCLI_ACCOUNT_CALLS(X)         \
  SDKCLI_CONNECT_METHOD_CALLS(X)  \
  SDKCLI_SETTINGS_CALLS(X)        \
  SDKCLI_DIRECTORY_CALLS(X)       \
  SDKCLI_PRIVACY_CALLS(X)         \
  SDKCLI_ADAPTER_CALLS(X)         \
  SDKCLI_DIAGNOSTICS_CALLS(X)     \
  SDKCLI_SAFE_BROWSING_CALLS(X)   \
  SDKCLI_RULE_LIST_CALLS(X)       \
  SDKCLI_TRAFFIC_RULE_CALLS(X)    \
  SDKCLI_NETWORK_SHARING_CALLS(X)

// The lists that the program edits entry by entry: it reads the whole list, changes it and
// writes it back. A list that the read did not hold exactly, or an addition that would pass
// the list's capacity, is refused and nothing is written.
// Rows: X(add function, rem function, entry type, name in messages, record, read call, write
// call, print function, list member, count member).
#define SDKCLI_EDITED_LISTS(X)                                                                    \
  X(addFirewallDomains, remFirewallDomains, DomainSlot, "firewall domains",                      \
    BrevantoSDK_FirewallSettingsResult, BrevantoSDK_GetFirewallSettings,                          \
    BrevantoSDK_SetFirewallDomains, printFirewallResult, domains, domainsCount)                   \
  X(addFirewallIPv4, remFirewallIPv4, in_addr, "firewall ipv4",                                  \
    BrevantoSDK_FirewallSettingsResult, BrevantoSDK_GetFirewallSettings,                          \
    BrevantoSDK_SetFirewallIPv4, printFirewallResult, ipv4, ipv4Count)                            \
  X(addFirewallIPv6, remFirewallIPv6, in6_addr, "firewall ipv6",                                 \
    BrevantoSDK_FirewallSettingsResult, BrevantoSDK_GetFirewallSettings,                          \
    BrevantoSDK_SetFirewallIPv6, printFirewallResult, ipv6, ipv6Count)                            \
  X(addFirewallPorts, remFirewallPorts, BrevantoSDK_ProtocolPortPair, "firewall ports",          \
    BrevantoSDK_FirewallSettingsResult, BrevantoSDK_GetFirewallSettings,                          \
    BrevantoSDK_SetFirewallPorts, printFirewallResult, ports, portsCount)                         \
  X(addStreamingDomains, remStreamingDomains, DomainSlot, "streaming domains",                   \
    BrevantoSDK_StreamingSettingsResult, BrevantoSDK_GetStreamingSettings,                        \
    BrevantoSDK_SetStreamingDomains, printStreamingResult, domains, domainsCount)                 \
  X(addStreamingIPv4, remStreamingIPv4, in_addr, "streaming ipv4",                               \
    BrevantoSDK_StreamingSettingsResult, BrevantoSDK_GetStreamingSettings,                        \
    BrevantoSDK_SetStreamingIPv4, printStreamingResult, ipv4, ipv4Count)                          \
  X(addStreamingIPv6, remStreamingIPv6, in6_addr, "streaming ipv6",                              \
    BrevantoSDK_StreamingSettingsResult, BrevantoSDK_GetStreamingSettings,                        \
    BrevantoSDK_SetStreamingIPv6, printStreamingResult, ipv6, ipv6Count)                          \
  X(addStreamingPorts, remStreamingPorts, BrevantoSDK_ProtocolPortPair, "streaming ports",       \
    BrevantoSDK_StreamingSettingsResult, BrevantoSDK_GetStreamingSettings,                        \
    BrevantoSDK_SetStreamingPorts, printStreamingResult, ports, portsCount)                       \
  X(addLocalProxyDomains, remLocalProxyDomains, DomainSlot, "streamingbypass domains",           \
    BrevantoSDK_LocalProxySettingsResult, BrevantoSDK_GetLocalProxySettings,                      \
    BrevantoSDK_SetLocalProxyDomains, printStreamingBypass, domains, domainsCount)                \
  X(addLocalProxyIPv4, remLocalProxyIPv4, in_addr, "streamingbypass ipv4",                       \
    BrevantoSDK_LocalProxySettingsResult, BrevantoSDK_GetLocalProxySettings,                      \
    BrevantoSDK_SetLocalProxyIPv4, printStreamingBypass, ipv4, ipv4Count)                         \
  X(addLocalProxyIPv6, remLocalProxyIPv6, in6_addr, "streamingbypass ipv6",                      \
    BrevantoSDK_LocalProxySettingsResult, BrevantoSDK_GetLocalProxySettings,                      \
    BrevantoSDK_SetLocalProxyIPv6, printStreamingBypass, ipv6, ipv6Count)                         \
  X(addLocalProxyPorts, remLocalProxyPorts, BrevantoSDK_ProtocolPortPair,                        \
    "streamingbypass ports", BrevantoSDK_LocalProxySettingsResult,                                \
    BrevantoSDK_GetLocalProxySettings, BrevantoSDK_SetLocalProxyPorts, printStreamingBypass,      \
    ports, portsCount)                                                                            \
  X(addDscpQueues, remDscpQueues, BrevantoSDK_DSCPQueue, "dscp queues",                          \
    BrevantoSDK_DSCPSettingsResult, BrevantoSDK_GetDSCPSettings, BrevantoSDK_SetDSCPQueues,       \
    printDscpSettingsResult, dscpQueues, dscpQueuesCount)

#define SDKCLI_DECLARE_CALL(name, params, call, args, print, kind) int name params;
SDKCLI_ALL_CALLS(SDKCLI_DECLARE_CALL)
#undef SDKCLI_DECLARE_CALL

#define SDKCLI_DECLARE_EDIT(add, rem, Entry, ...) \
  int add(int count, const Entry* entries);       \
  int rem(int count, const Entry* entries);
SDKCLI_EDITED_LISTS(SDKCLI_DECLARE_EDIT)
#undef SDKCLI_DECLARE_EDIT

// Calls with a shape of their own.
// Disconnects with `reason` when it is neither null nor empty, else without one.
int requestDisconnect(const char* reason);
// Ask the engine to erase its log files, or to exit. Both first ask for the engine's state, so
// that an unreachable engine is reported (and the request, which awaits no answer, is not
// lost); otherwise they print nothing and succeed once the request is on its way.
int logErase();
int requestExit();

// Loops that print every update as it comes (each document followed by one blank line). A
// duration of 0 or less never ends, unless every request of the loop learns that the engine
// cannot be reached; otherwise the loop ends that many seconds after its first document. Status
// 0 once any document came, 1 when only error documents did (or the registration failed).
// Live statistics: the state, the adapters and the connection, session and streaming
// statistics, and with `networkSharing` the sharing events; `filterIds` limits the adapters
// and connections shown (count 0: all).
int requestStats(int duration, uint8_t periodCount, const uint32_t* periods, bool networkSharing,
                 int filterCount, const char* const* filterIds);
// Every snapshot of the engine's recent history whose time is at most `maxAgeSeconds` old
// (0 or less: all), filtered like the live connections.
int requestHistoricTunnelStats(int maxAgeSeconds, int filterCount, const char* const* filterIds);
// One session-statistics document for the periods; 1 when the call fails.
int requestSessionStats(uint8_t periodCount, const uint32_t* periods);
// The safe-browsing listeners count their duration from the start while no event has come.
int listenForSafeBrowsingErrors(int duration);
int listenForSafeBrowsingBlocks(int duration);

// The adapters of the record, every one of them.
void printEveryAdapter(const BrevantoSDK_AdaptersResult* result);

#endif  // SDKCLI_CALLS_H_
