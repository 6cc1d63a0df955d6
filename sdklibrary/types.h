/*
 * Defines the data that the client library passes through its C-callable functions. Result records
 * derive from a common head that tells whether the call failed, and add plain fields and
 * fixed-size arrays, mostly with a count beside them. A reader checks the head first and then
 * reads only as many entries as the count gives. Nearly everything is stored inside the record;
 * the pointers for ISP statistics and traffic rules have ownership rules of their own. Field order
 * and array sizes form the binary layout, so a change to them requires the library and its callers
 * to be built together.
 */
#ifndef SDKLIBRARY_TYPES_H_
#define SDKLIBRARY_TYPES_H_

// Plain result records, enumerations and error codes of the command-line client's library.
// Records carry no constructors and are copied by value; every record begins with
// BrevantoSDK_BaseResult (as its base), so a record can be handed wherever its head is wanted.
// Enumerations are 32-bit and may hold any value the engine sends; their _toString functions
// map unknown values to a fixed fallback text and never return null.

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

// A forward declaration is enough, because the records hold only a pointer to this type; code that
// looks inside the tree needs the cJSON header itself.
struct cJSON;

// ---------------------------------------------------------------------------------------------
// Error codes and enumerations

// Codes below 3584 come from the engine and pass through unchanged; 3584 and 3840 to 3846 are
// the library's own.
enum BrevantoSDK_ErrorType : int32_t {
  // The numbers are also positions in the text table of BrevantoSDK_ErrorType_toString, so neither
  // can be changed alone.
  BrevantoSDK_ErrorType_None = 0,
  BrevantoSDK_ErrorType_Network = 1,
  BrevantoSDK_ErrorType_Server = 2,
  BrevantoSDK_ErrorType_InvalidCredentials = 3,
  BrevantoSDK_ErrorType_Directory = 4,
  BrevantoSDK_ErrorType_Account = 5,
  BrevantoSDK_ErrorType_TooManyRequests = 6,
  BrevantoSDK_ErrorType_OAuthTokenExpired = 7,
  BrevantoSDK_ErrorType_VpnAdapter = 8,
  // Number 9 has no name here, yet it may still arrive from the engine; its text is "Unknown
  // error".
  BrevantoSDK_ErrorType_DeviceLimit = 10,
  BrevantoSDK_ErrorType_LockedByServer = 11,
  BrevantoSDK_ErrorType_LockedByAccount = 12,
  // Has the same text as BrevantoSDK_ErrorType_InvalidArgument, 3842, which is the library's own
  // code.
  BrevantoSDK_ErrorType_EngineInvalidArgument = 13,
  // A marker for a call that continues asynchronously, not a failure: the head keeps error false
  // with it. Testing errorType against 0 would therefore take a started call for a failed one.
  BrevantoSDK_ErrorType_AsyncCall = 3584,
  // Start of the block that the text function indexes by subtracting 3840; codes added to it must
  // follow on without gaps or have filler texts.
  BrevantoSDK_ErrorType_SdkError = 3840,
  BrevantoSDK_ErrorType_Timeout = 3841,
  BrevantoSDK_ErrorType_InvalidArgument = 3842,
  BrevantoSDK_ErrorType_CallbackRequired = 3843,
  BrevantoSDK_ErrorType_PlatformNotSupported = 3844,
  BrevantoSDK_ErrorType_NoConnection = 3845,
  BrevantoSDK_ErrorType_SyncFromCallback = 3846,
};

// State of the client as a whole, not of one adapter. The numbers do not run in order of progress:
// OverLimit, 7, comes after Connected, 6, so "at least Connected" is no valid test.
enum BrevantoSDK_State : int32_t {
  BrevantoSDK_State_LoggedOut = 0,
  BrevantoSDK_State_LoggingIn = 1,
  BrevantoSDK_State_LoggedIn = 2,
  BrevantoSDK_State_AutoConnecting = 3,
  BrevantoSDK_State_Connecting = 4,
  BrevantoSDK_State_Disconnecting = 5,
  BrevantoSDK_State_Connected = 6,
  BrevantoSDK_State_OverLimit = 7,
  // The library's replacement for engine values outside 0 to 7: a received 12 is stored as 8, so
  // the original number is not kept in the record.
  BrevantoSDK_State_Unknown = 8,
};

// Closest is 0, so a zero-filled settings record reads as "closest" and not as unset.
enum BrevantoSDK_AutoConnectMethod : int32_t {
  BrevantoSDK_AutoConnectMethod_Closest = 0,
  BrevantoSDK_AutoConnectMethod_Private = 1,
  BrevantoSDK_AutoConnectMethod_Public = 2,
  BrevantoSDK_AutoConnectMethod_Last = 3,
  BrevantoSDK_AutoConnectMethod_P2p = 4,
  BrevantoSDK_AutoConnectMethod_Auto = 5,
  BrevantoSDK_AutoConnectMethod_Country = 6,
  BrevantoSDK_AutoConnectMethod_Exact = 7,
  BrevantoSDK_AutoConnectMethod_Proxy = 8,
  BrevantoSDK_AutoConnectMethod_IgnoreLast = 9,
};

// Used for a single adapter. Its numbers do not match BrevantoSDK_State, where 2 means logged in
// and 6 connected, so the two must not be cast into each other.
enum BrevantoSDK_ConnectionState : int32_t {
  BrevantoSDK_ConnectionState_Disconnected = 0,
  BrevantoSDK_ConnectionState_Connecting = 1,
  BrevantoSDK_ConnectionState_Connected = 2,
};

// WiFi is 0, so a zero-filled adapter record looks like a Wi-Fi adapter. There is no enumerator
// for an unknown type; unlisted numbers only become "Unknown" as text.
enum BrevantoSDK_NetworkType : int32_t {
  BrevantoSDK_NetworkType_WiFi = 0,
  BrevantoSDK_NetworkType_Ethernet = 1,
  BrevantoSDK_NetworkType_Cellular = 2,
  BrevantoSDK_NetworkType_Vpn = 3,
  BrevantoSDK_NetworkType_Loopback = 4,
  BrevantoSDK_NetworkType_Bluetooth = 5,
  BrevantoSDK_NetworkType_NetworkShareClient = 6,
  BrevantoSDK_NetworkType_NetworkShareHost = 7,
};

// The numbers are no ranking to sort by: Automatic, 4, stands after Never, 3.
enum BrevantoSDK_ConnectionPriority : int32_t {
  BrevantoSDK_ConnectionPriority_Always = 0,
  BrevantoSDK_ConnectionPriority_Secondary = 1,
  BrevantoSDK_ConnectionPriority_Backup = 2,
  BrevantoSDK_ConnectionPriority_Never = 3,
  BrevantoSDK_ConnectionPriority_Automatic = 4,
};

// Serves both as the configured mode in the settings and as the mode reported with the streaming
// statistics.
enum BrevantoSDK_BondingMode : int32_t {
  BrevantoSDK_BondingMode_Speed = 0,
  BrevantoSDK_BondingMode_Redundant = 1,
  BrevantoSDK_BondingMode_Streaming = 2,
};

// Auto is 2 here, so a zero-filled field means Tcp and not automatic choice.
enum BrevantoSDK_TransportMode : int32_t {
  BrevantoSDK_TransportMode_Tcp = 0,
  BrevantoSDK_TransportMode_Udp = 1,
  BrevantoSDK_TransportMode_Auto = 2,
  BrevantoSDK_TransportMode_Https = 3,
  BrevantoSDK_TransportMode_TcpMulti = 4,
  BrevantoSDK_TransportMode_Proxy = 5,
  BrevantoSDK_TransportMode_Share = 6,
};

// Auto is 0 here, unlike in BrevantoSDK_TransportMode. Bbr, 1, and Bbr1, 3, are separate values
// with separate texts, "bbr" and "bbr1".
enum BrevantoSDK_TcpCca : int32_t {
  BrevantoSDK_TcpCca_Auto = 0,
  BrevantoSDK_TcpCca_Bbr = 1,
  BrevantoSDK_TcpCca_System = 2,
  BrevantoSDK_TcpCca_Bbr1 = 3,
  BrevantoSDK_TcpCca_Bbr2 = 4,
  BrevantoSDK_TcpCca_Bbr3 = 5,
  BrevantoSDK_TcpCca_Cubic = 6,
  BrevantoSDK_TcpCca_Htcp = 7,
  BrevantoSDK_TcpCca_Hybla = 8,
  BrevantoSDK_TcpCca_Illinois = 9,
  BrevantoSDK_TcpCca_Reno = 10,
  BrevantoSDK_TcpCca_Vegas = 11,
  BrevantoSDK_TcpCca_Westwood = 12,
};

// There is no value for another protocol, and Tcp is 0. An engine text outside these three is
// reported through the Ports bit of inexactLists.
enum BrevantoSDK_PortProtocol : int32_t {
  BrevantoSDK_PortProtocol_Tcp = 0,
  BrevantoSDK_PortProtocol_Udp = 1,
  BrevantoSDK_PortProtocol_Icmp = 2,
};

// Off takes 0, so the list modes start at 1; the local-proxy record numbers its two list modes
// from 0 instead.
enum BrevantoSDK_FirewallMode : int32_t {
  BrevantoSDK_FirewallMode_Off = 0,
  BrevantoSDK_FirewallMode_Allowlist = 1,
  BrevantoSDK_FirewallMode_Denylist = 2,
};

// Free is 0, so a zero-filled record reads as a free account; check the head for an error before
// using it.
enum BrevantoSDK_AccountPaymentType : int32_t {
  BrevantoSDK_AccountPaymentType_Free = 0,
  BrevantoSDK_AccountPaymentType_Monthly = 1,
  BrevantoSDK_AccountPaymentType_Yearly = 2,
};

// What is suggested to the user for the account; value 2 has the text "connect to internet and
// retry login".
enum BrevantoSDK_AccountAction : int32_t {
  BrevantoSDK_AccountAction_None = 0,
  BrevantoSDK_AccountAction_RetryLogin = 1,
  BrevantoSDK_AccountAction_ConnectAndRetryLogin = 2,
};

// Unknown, 0, and None, 17, are different answers. A test for "no reason" by comparing with 0
// would miss None.
enum BrevantoSDK_DisconnectReason : int32_t {
  BrevantoSDK_DisconnectReason_Unknown = 0,
  BrevantoSDK_DisconnectReason_Connectivity = 1,
  BrevantoSDK_DisconnectReason_Airplane = 2,
  BrevantoSDK_DisconnectReason_Reboot = 3,
  BrevantoSDK_DisconnectReason_Update = 4,
  BrevantoSDK_DisconnectReason_Crash = 5,
  BrevantoSDK_DisconnectReason_Sleep = 6,
  BrevantoSDK_DisconnectReason_UserInitiated = 7,
  BrevantoSDK_DisconnectReason_Torrent = 8,
  BrevantoSDK_DisconnectReason_ServiceStop = 9,
  BrevantoSDK_DisconnectReason_StartTimeout = 10,
  BrevantoSDK_DisconnectReason_InactiveTimeout = 11,
  BrevantoSDK_DisconnectReason_SettingChangeReconnect = 12,
  BrevantoSDK_DisconnectReason_DnsTimeout = 13,
  BrevantoSDK_DisconnectReason_TunnelTimeout = 14,
  BrevantoSDK_DisconnectReason_OverQuota = 15,
  BrevantoSDK_DisconnectReason_SafeNetwork = 16,
  BrevantoSDK_DisconnectReason_None = 17,
};

// The numbers rise with severity, so levels can be compared: Warn, 2, is above Info, 1.
enum BrevantoSDK_LogLevel : int32_t {
  BrevantoSDK_LogLevel_Verbose = 0,
  BrevantoSDK_LogLevel_Info = 1,
  BrevantoSDK_LogLevel_Warn = 2,
  BrevantoSDK_LogLevel_Error = 3,
};

// Not in order of severity: Trace, 3, and Warning, 4, follow Error, 2. A numeric comparison of
// levels gives wrong results here, and so does a cast from BrevantoSDK_LogLevel.
enum BrevantoSDK_SafeBrowsingLogLevel : int32_t {
  BrevantoSDK_SafeBrowsingLogLevel_Debug = 0,
  BrevantoSDK_SafeBrowsingLogLevel_Info = 1,
  BrevantoSDK_SafeBrowsingLogLevel_Error = 2,
  BrevantoSDK_SafeBrowsingLogLevel_Trace = 3,
  BrevantoSDK_SafeBrowsingLogLevel_Warning = 4,
};

// Three values instead of a flag, so that the absence of an override stays distinct from both
// forced answers.
enum BrevantoSDK_SafeBrowsingSafeNetworkOverride : int32_t {
  BrevantoSDK_SafeBrowsingSafeNetworkOverride_None = 0,
  BrevantoSDK_SafeBrowsingSafeNetworkOverride_Unsafe = 1,
  BrevantoSDK_SafeBrowsingSafeNetworkOverride_Safe = 2,
};

// Stopped is 0, and it is also what an unlisted value is shown as.
enum BrevantoSDK_StreamHealth : int32_t {
  BrevantoSDK_StreamHealth_Stopped = 0,
  BrevantoSDK_StreamHealth_Poor = 1,
  BrevantoSDK_StreamHealth_Good = 2,
};

enum BrevantoSDK_SpeedTestType : int32_t {
  BrevantoSDK_SpeedTestType_Speed = 0,
  BrevantoSDK_SpeedTestType_Streaming = 1,
};

// Unauthenticated is 1, so a non-zero status does not yet mean an authenticated peer; compare with
// Authenticated.
enum BrevantoSDK_NetworkSharingPeerStatus : int32_t {
  BrevantoSDK_NetworkSharingPeerStatus_Disconnected = 0,
  BrevantoSDK_NetworkSharingPeerStatus_Unauthenticated = 1,
  BrevantoSDK_NetworkSharingPeerStatus_Authenticated = 2,
};

// Only 1 stands for an active tunnel. The values from 2 on are non-zero too, but name conditions
// such as a missing network or an error, so the field must not be tested like a flag.
enum BrevantoSDK_NetworkSharingTunnelStatus : int32_t {
  BrevantoSDK_NetworkSharingTunnelStatus_Inactive = 0,
  BrevantoSDK_NetworkSharingTunnelStatus_Active = 1,
  BrevantoSDK_NetworkSharingTunnelStatus_DisabledOnClient = 2,
  BrevantoSDK_NetworkSharingTunnelStatus_DisabledOnHost = 3,
  BrevantoSDK_NetworkSharingTunnelStatus_NoNetworksAvailable = 4,
  BrevantoSDK_NetworkSharingTunnelStatus_TunnelError = 5,
  BrevantoSDK_NetworkSharingTunnelStatus_NotAuthenticated = 6,
  BrevantoSDK_NetworkSharingTunnelStatus_NetworksOverLimit = 7,
  BrevantoSDK_NetworkSharingTunnelStatus_HostVpnNotConnected = 8,
  BrevantoSDK_NetworkSharingTunnelStatus_Paused = 9,
};

// Ask is 0, so neither a zero-filled record nor the text of an unlisted value reads as accepting a
// request.
enum BrevantoSDK_NetworkSharingPairRequestBehavior : int32_t {
  BrevantoSDK_NetworkSharingPairRequestBehavior_Ask = 0,
  BrevantoSDK_NetworkSharingPairRequestBehavior_Accept = 1,
  BrevantoSDK_NetworkSharingPairRequestBehavior_Reject = 2,
};

// Manual is 0 and also the fallback text, so an unlisted value is never shown as automatic
// pairing.
enum BrevantoSDK_NetworkSharingAutoPairBehavior : int32_t {
  BrevantoSDK_NetworkSharingAutoPairBehavior_Manual = 0,
  BrevantoSDK_NetworkSharingAutoPairBehavior_AutoUser = 1,
  BrevantoSDK_NetworkSharingAutoPairBehavior_AutoUserTeam = 2,
};

// Client is 0, so a zero-filled record names a role; the number alone cannot show that the field
// was left unset.
enum BrevantoSDK_NetworkSharingPeerRole : int32_t {
  BrevantoSDK_NetworkSharingPeerRole_Client = 0,
  BrevantoSDK_NetworkSharingPeerRole_Host = 1,
};

// On is 0 and both other values are forms of off, the reverse of a C flag: a condition such as if
// (upload) is true when the direction is restricted.
enum BrevantoSDK_ConnectionDirectionalMode : int32_t {
  BrevantoSDK_ConnectionDirectionalMode_On = 0,
  BrevantoSDK_ConnectionDirectionalMode_StrictOff = 1,
  BrevantoSDK_ConnectionDirectionalMode_BackupOff = 2,
};

// Off is 2 and therefore non-zero, so compare with the enumerators and do not use the value as a
// flag.
enum BrevantoSDK_DSCPReplication : int32_t {
  BrevantoSDK_DSCPReplication_Auto = 0,
  BrevantoSDK_DSCPReplication_On = 1,
  BrevantoSDK_DSCPReplication_Off = 2,
};

// Has the same numbers as BrevantoSDK_DSCPReplication but is its own type, so the compiler refuses
// to assign one to the other without a cast.
enum BrevantoSDK_DSCPPriority : int32_t {
  BrevantoSDK_DSCPPriority_Auto = 0,
  BrevantoSDK_DSCPPriority_On = 1,
  BrevantoSDK_DSCPPriority_Off = 2,
};

// Client is both value 0 and the text shown for unlisted roles.
enum BrevantoSDK_DeviceRole : int32_t {
  BrevantoSDK_DeviceRole_Client = 0,
  BrevantoSDK_DeviceRole_Router = 1,
  BrevantoSDK_DeviceRole_Tevarel = 2,
};

// How a traffic-rule call changes the engine's list: add to it, replace it or remove from it.
enum BrevantoSDK_TrafficRuleChangeMethod : int32_t {
  // Add is 0, so a zero-filled method leaves the existing rules in place and does not replace or
  // remove them.
  BrevantoSDK_TrafficRuleChangeMethod_Add = 0,
  BrevantoSDK_TrafficRuleChangeMethod_Replace = 1,
  BrevantoSDK_TrafficRuleChangeMethod_Remove = 2,
};

// Bits of the `inexactLists` field of the streaming, firewall and local-proxy records: the lists
// that the record does not hold exactly as the engine reported them (an entry was skipped, the
// list had more than 100 entries, a domain was cut, or a port had a protocol text other than
// "tcp", "udp" or "icmp"). Such a list must not be written back as if it were whole.
enum BrevantoSDK_TrafficList : uint32_t {
  // Each list has its own bit, so several can be marked at once: domains and ports together give 1
  // | 8 = 9. Test a single list with &, not with ==; 0 means that no list was marked.
  BrevantoSDK_TrafficList_Domains = 1,
  BrevantoSDK_TrafficList_IPv4 = 2,
  BrevantoSDK_TrafficList_IPv6 = 4,
  BrevantoSDK_TrafficList_Ports = 8,
};

// ---------------------------------------------------------------------------------------------
// Head of every record, create settings

struct BrevantoSDK_BaseResult {
  bool error;                          // the call failed (false with the async marker 3584)
  BrevantoSDK_ErrorType errorType;     // 0 on success
  // Room for 199 bytes of text and the terminator.
  char errorMessage[200];
  // 64 bits wide on every platform, so it must not be stored in a plain int.
  uint64_t callbackId;                 // registration of an asynchronous call
};

struct BrevantoSDK_CreateSettings {
  // Holds at most 31 bytes and the terminator.
  char appName[32];  // empty: the client announces no name
  char host[46];     // IPv4 address or a name that resolves to one
  // In host byte order, as the default 9330 is assigned directly; it needs htons before it goes
  // into a socket address.
  uint16_t port;
};

// ---------------------------------------------------------------------------------------------
// State, version, server and connect records

struct BrevantoSDK_StateResult : BrevantoSDK_BaseResult {
  BrevantoSDK_State state;  // 8 when the engine sent a value outside 0 to 7
};

// To compare versions, go through maj, min, bug and build in this order as numbers; compared as
// text, 10 would sort before 9.
struct BrevantoSDK_VersionResult : BrevantoSDK_BaseResult {
  uint16_t maj;
  uint16_t min;
  uint16_t bug;
  uint16_t build;
};

// One server as it appears inside other results, without an error head of its own. With the usual
// alignment it takes 1016 bytes, and the name functions receive it by value, so each of those
// calls copies all of it.
struct BrevantoSDK_ServerInformation {
  // A code and not a display name: it completes the translation key "LOCATION.COUNTRY.", just as
  // city completes "LOCATION.CITY.".
  char country[10];
  char city[20];
  // Shown as "#" and the number only when it is above 0.
  int32_t num;
  bool isPrivate;
  bool isPremium;
  // Puts a translated prefix before the place name, but only when friendlyName is empty.
  bool isSelfHosted;
  bool torrentAllowed;
  bool residentialProxy;
  // Only the first publicIPCount of the 12 slots are meaningful, so a reader must stop at the
  // count.
  uint16_t publicIPCount;
  // 46 bytes hold the longest IPv6 text, 45 characters, and its terminator.
  char publicIP[12][46];
  uint16_t dnsIPCount;
  char dnsIP[3][46];
  char dataCenter[20];
  // The size equals that of the library's static name buffer, so even a full name of 256 bytes
  // passes through BrevantoSDK_ServerInformation_toString whole.
  char friendlyName[257];  // at most 256 bytes, never cut inside a UTF-8 character
};

// The server is meaningful only when the head shows no error.
struct BrevantoSDK_ConnectResult : BrevantoSDK_BaseResult {
  BrevantoSDK_ServerInformation server;
};

// The 1024 slots of 1016 bytes take 1,040,384 bytes whether used or not. A local copy puts about a
// megabyte on the stack, so pass it by pointer or reference and keep it on the heap where threads
// have small stacks.
struct BrevantoSDK_DirectoryResult : BrevantoSDK_BaseResult {
  uint32_t serverCount;
  BrevantoSDK_ServerInformation servers[1024];
};

// The place fields have the same sizes as in BrevantoSDK_ServerInformation, so a text from either
// record fits the other.
struct BrevantoSDK_ServerSettingsResult : BrevantoSDK_BaseResult {
  BrevantoSDK_AutoConnectMethod connectMethod;
  char country[10];
  char city[20];
  int32_t num;
};

// Each text field holds at most 99 bytes and its terminator.
struct BrevantoSDK_DirectorySettingsResult : BrevantoSDK_BaseResult {
  char domain[100];
  bool enableEsni;
  char gatewayUri[100];
};

// ---------------------------------------------------------------------------------------------
// Account and device records

struct BrevantoSDK_AccountingResult : BrevantoSDK_BaseResult {
  char email[250];
  bool isAutoAccount;
  // Byte counts need 64 bits, as 32 bits end at about 2 GB; the minutes below fit into 32.
  int64_t bytesAvailable;
  int64_t bytesUsed;
  bool isTeam;
  int32_t minutesAvailable;
  int32_t minutesUsed;
  BrevantoSDK_AccountPaymentType paymentType;
  // tm_year counts from 1900, so 2030 is stored as 130. An unknown date has 0 there and would
  // print as the year 1900 if it were formatted without a check.
  struct tm dataPeriodEnd;        // year field 0: unknown
  struct tm subscriptionEndDate;  // year field 0: unknown
  BrevantoSDK_AccountAction action;
};

struct BrevantoSDK_ActivationCodeResult : BrevantoSDK_BaseResult {
  // Six characters and the terminator.
  char activationCode[7];
  char activationUrl[256];
};

struct BrevantoSDK_SystemDataResult : BrevantoSDK_BaseResult {
  // 36 characters, the length of a UUID written with hyphens, and the terminator.
  char uuid[37];
  char vendor[100];
  char model[100];
  BrevantoSDK_DeviceRole role;
};

// The identifier is text of at most 31 bytes, so it must be handled as a string and not parsed
// into a number.
struct BrevantoSDK_LogReportResult : BrevantoSDK_BaseResult {
  char ticketId[32];
};

// The reason is a code for program logic, while extendedDisconnectReason is separate text of at
// most 255 bytes that can accompany it.
struct BrevantoSDK_DisconnectEventResult : BrevantoSDK_BaseResult {
  BrevantoSDK_DisconnectReason reason;
  int64_t sessionEnd;
  int64_t sessionLength;
  char extendedDisconnectReason[256];
};

// ---------------------------------------------------------------------------------------------
// Adapter records

struct BrevantoSDK_AdapterUsageData {
  // The counters and limits are signed 64-bit values, so subtracting usage from a limit can go
  // below zero without wrapping around.
  int64_t usageMonthly;
  int64_t usageDaily;
  int64_t usageMonthlyLimit;
  int64_t usageMonthlyResetDay;
  int64_t usageDailyLimit;
  int64_t usageDailyBoost;
  int64_t overlimitRatelimit;
};

// One adapter inside BrevantoSDK_AdaptersResult, without an error head of its own. A copy of the
// record copies the ispStats pointer and not the tree behind it, so copies share the client's
// cached data.
struct BrevantoSDK_AdapterData {
  char adapterID[100];
  char name[100];
  char description[100];
  // Separate from offline, so both fields have to be read to describe the adapter.
  BrevantoSDK_ConnectionState state;
  bool offline;
  BrevantoSDK_NetworkType type;
  BrevantoSDK_ConnectionPriority priority;
  char connectedNetworkName[100];
  char connectedNetworkBSSID[100];
  // Because -1 stands for no value in these three rates, 0 is a real figure; leave out -1 before
  // adding up or showing them.
  int64_t rateLimitBps;  // -1: none
  int64_t downloadBps;   // -1: none
  int64_t uploadBps;     // -1: none
  BrevantoSDK_AdapterUsageData dataUsage;
  // Same type as priority but a field of its own; the two can differ, so neither can stand in for
  // the other.
  BrevantoSDK_ConnectionPriority workingPriority;
  char isp[100];
  char ispType[50];
  // The client object's cached ISP statistics of this adapter; valid while the client lives.
  // The tree may be replaced by a later adapters report: read it under ispStatsMutex()
  // (sdklibrary/isp_stats.h), as the record's JSON form does.
  struct cJSON** ispStats;
  // A mode for the direction and not a speed; the speeds are uploadBps and downloadBps.
  BrevantoSDK_ConnectionDirectionalMode upload;
  BrevantoSDK_ConnectionDirectionalMode download;
};

// On a 64-bit platform an adapter entry takes 776 bytes, so the 275 slots come to 213,400 bytes.
// Avoid needless copies by value.
struct BrevantoSDK_AdaptersResult : BrevantoSDK_BaseResult {
  uint32_t adapterCount;
  BrevantoSDK_AdapterData adapters[275];
};

// Carries identifiers only. The adapter details come from BrevantoSDK_AdaptersResult, matched by
// comparing the adapterID text, not by array position.
struct BrevantoSDK_CaptivePortalCheckResult : BrevantoSDK_BaseResult {
  uint32_t adapterCount;
  char adapterIDs[275][100];
};

struct BrevantoSDK_CaptivePortalLoginResult : BrevantoSDK_BaseResult {
  bool enabled;
  char adapterID[100];
};

// ---------------------------------------------------------------------------------------------
// Settings records

struct BrevantoSDK_ProtocolPortPair {
  // A range has one protocol for all its ports; the same range for tcp and udp needs two pairs.
  BrevantoSDK_PortProtocol protocol;
  uint16_t port;
  uint16_t portRangeEnd;  // 0: a single port
};

struct BrevantoSDK_Subnet {
  char address[46];
  uint8_t prefixLength;
};

// An override tied to an adapter by its identifier. The position in the array says nothing about
// which adapter is meant.
struct BrevantoSDK_PerConnectionEncryption {
  char adapterID[100];
  bool encrypted;
};

struct BrevantoSDK_PerConnectionDscpExpose {
  char adapterID[100];
  bool expose;
};

// Like the other per-connection entries, this is looked up by adapterID; an adapter without an
// entry has no value here.
struct BrevantoSDK_PerConnectionParallelSockets {
  char adapterID[100];
  uint16_t sockets;
};

// Upload and download have separate targets, so a change to one must carry the other along.
struct BrevantoSDK_TargetNumberOfConnections {
  int32_t upload;
  int32_t download;
};

// Collects the general settings in one large record. Each array of entries has its count directly
// before it, apart from destIp, which shares the count of forwardedPorts.
struct BrevantoSDK_SettingsResult : BrevantoSDK_BaseResult {
  bool jumboPackets;
  bool encrypted;
  bool allowChaChaEncryption;
  BrevantoSDK_BondingMode bondingMode;
  bool startupConnect;
  BrevantoSDK_TransportMode transportMode;
  BrevantoSDK_TcpCca tcpCca;
  // Also limits destIp: forwardedPorts[3] belongs to destIp[3], so removing or sorting entries in
  // one array must be repeated in the other.
  uint16_t forwardedPortCount;
  BrevantoSDK_ProtocolPortPair forwardedPorts[20];
  uint16_t downstreamSubnetCount;
  BrevantoSDK_Subnet downstreamSubnets[20];
  // The switch is separate from the entries below, so a non-zero count does not by itself mean
  // that they are in force.
  bool perConnectionEncryptionEnabled;
  // 16 bits are needed, as 275 entries do not fit into a uint8_t, which ends at 255.
  uint16_t perConnectionEncryptionCount;
  BrevantoSDK_PerConnectionEncryption perConnectionEncryptionSettings[275];
  uint16_t perConnectionDscpExposeCount;
  BrevantoSDK_PerConnectionDscpExpose perConnectionDscpExpose[275];
  uint16_t perConnectionParallelSocketsCount;
  BrevantoSDK_PerConnectionParallelSockets perConnectionParallelSockets[275];
  // The two thresholds are floating-point values, so do not test them for equality after
  // arithmetic.
  double overflowThreshold;
  double priorityOverflowThreshold;
  bool packetAggregation;
  bool enableDefaultRoute;
  bool headerCompression;
  // A two-letter code and the terminator.
  char language[3];
  bool enableAutomaticPriority;
  uint64_t ulpReportIntervalSeconds;
  uint32_t maxRedundant;
  uint32_t maximumConnectRetry;
  uint32_t maximumTransportRetry;
  uint32_t transportRotationMinutes;
  // Text, unlike the numeric settings around it, so it cannot be compared or calculated with as a
  // number.
  char packetPoolSize[20];
  BrevantoSDK_TargetNumberOfConnections targetNumberOfConnections;
  bool pepEnabled;
  uint32_t fixedDelay;  // ms
  uint32_t driver;
  // Stands at the end of the record, far from the ports it completes; only the first
  // forwardedPortCount rows are meaningful.
  char destIp[20][46];  // destination of forwardedPorts[i]; empty: none
};

struct BrevantoSDK_PrivacySettingsResult : BrevantoSDK_BaseResult {
  bool killswitch;
  bool dnsleak;
  bool ipleak;
  // At most 3, the number of rows below; each address is text of up to 99 bytes.
  uint16_t dnsAddressCount;
  char dnsAddresses[3][100];
  bool doNotStoreCredentials;
  bool requestToDisableDoH;
  bool apiProtection;
  bool advancedIspStats;
  bool appAnalytics;
  bool residentialProxyEnabled;
};

// The streaming, firewall and local-proxy records each carry the same four lists of 100 slots.
struct BrevantoSDK_StreamingSettingsResult : BrevantoSDK_BaseResult {
  uint16_t domainsCount;
  // Room for 49 bytes and the terminator per name. A longer domain is cut, and the Domains bit of
  // inexactLists shows it.
  char domains[100][50];
  uint16_t ipv4Count;
  // Binary addresses in network byte order, unlike the text addresses of the server and settings
  // records; use inet_ntop to print them.
  struct in_addr ipv4[100];
  uint16_t ipv6Count;
  struct in6_addr ipv6[100];
  uint16_t portsCount;
  BrevantoSDK_ProtocolPortPair ports[100];
  uint32_t inexactLists;  // BrevantoSDK_TrafficList bits; not part of the JSON form
};

// The mode and the lists are separate fields: with mode Off the lists can still hold entries, so a
// filled list does not show that it is applied.
struct BrevantoSDK_FirewallSettingsResult : BrevantoSDK_BaseResult {
  BrevantoSDK_FirewallMode mode;
  uint16_t domainsCount;
  char domains[100][50];
  uint16_t ipv4Count;
  struct in_addr ipv4[100];
  uint16_t ipv6Count;
  struct in6_addr ipv6[100];
  uint16_t portsCount;
  BrevantoSDK_ProtocolPortPair ports[100];
  uint32_t inexactLists;  // BrevantoSDK_TrafficList bits; not part of the JSON form
};

// One named service with two domain lists of its own. Each list has its own count and room for 12
// names of up to 49 bytes.
struct BrevantoSDK_LocalProxyService {
  char title[30];
  bool enabled;
  uint16_t watchedDomainCount;
  char watchedDomains[12][50];
  uint16_t proxiedDomainCount;
  char proxiedDomains[12][50];
};

struct BrevantoSDK_LocalProxySettingsResult : BrevantoSDK_BaseResult {
  bool enabled;
  bool domainWatchlistEnabled;
  // Numbered differently from BrevantoSDK_FirewallMode, where an allowlist is 1 and a denylist 2.
  // Casting between them would turn this denylist, 1, into a firewall allowlist.
  int32_t matchMode;  // 0 allowlist, 1 denylist
  uint16_t domainsCount;
  char domains[100][50];
  uint16_t ipv4Count;
  struct in_addr ipv4[100];
  uint16_t ipv6Count;
  struct in6_addr ipv6[100];
  uint16_t portsCount;
  BrevantoSDK_ProtocolPortPair ports[100];
  // At most 100. The bits of inexactLists cover domains, the two address lists and ports; there is
  // none for services.
  uint16_t serviceCount;
  BrevantoSDK_LocalProxyService services[100];
  // Check this before sending a list back to the engine, for example after adding one domain;
  // entries missing from the record would otherwise be lost there.
  uint32_t inexactLists;  // BrevantoSDK_TrafficList bits; not part of the JSON form
};

struct BrevantoSDK_DaemonLogSettings {
  int32_t fileSize;
  int32_t filesPerDaemon;
  int32_t totalFiles;
  // Uses the daemon's order of levels, not the one for safe browsing.
  BrevantoSDK_LogLevel logLevel;
};

struct BrevantoSDK_LogSettingsResult : BrevantoSDK_BaseResult {
  BrevantoSDK_DaemonLogSettings daemon;
};

// Treatment of the packets that carry one DSCP value. The value is stored in the entry, so the
// array index must not be taken for it.
struct BrevantoSDK_DSCPQueue {
  uint8_t dscp;  // 0 to 63
  BrevantoSDK_DSCPPriority priority;
  BrevantoSDK_DSCPReplication replication;
  uint8_t retransmissionAttempts;
};

struct BrevantoSDK_DSCPSettingsResult : BrevantoSDK_BaseResult {
  // Reaches 64 at most, one entry for each DSCP value from 0 to 63, which fits into 8 bits.
  uint8_t dscpQueuesCount;
  BrevantoSDK_DSCPQueue dscpQueues[64];
  // Counts a list of its own: monitoringTags holds bare tags and need not match dscpQueues
  // position by position.
  uint8_t monitoringTagCount;
  uint8_t monitoringTags[64];
};

// The one result here that hands allocated memory to its receiver. Copying the record copies only
// the pointer, so all copies share one text and it may be released only once.
struct BrevantoSDK_TrafficRulesResult : BrevantoSDK_BaseResult {
  // The engine's rule list as JSON text, allocated by the library with the C allocator, or
  // null; the receiver of the record releases it with BrevantoSDK_Free.
  char* trafficRules;
};

// ---------------------------------------------------------------------------------------------
// Statistics records

struct BrevantoSDK_ConnectionStats {
  int64_t inFlight;
  int64_t inFlightWindow;
  bool connected;
  bool sleeping;
  // Names the adapter, while connectionID names the connection; use connectionID to tell apart two
  // connections over one adapter.
  char adapterID[100];
  char connectionID[100];
  char localIp[46];
  double lossReceive;
  double lossSend;
  // Whole milliseconds, so a latency below one millisecond cannot be expressed.
  int64_t latencyMs;
  char privateIp[46];
  BrevantoSDK_TransportMode protocol;
  uint32_t numberOfSockets;
  char remoteIp[46];
  int64_t totalBps;
  int64_t sendBps;
  int64_t receiveBps;
  // The estimates are floating-point figures in Mbps, while the rates above are whole numbers in
  // Bps; bring them to one unit before comparing them.
  double sendEstimateMbps;
  double receiveEstimateMbps;
  int32_t jitterMs;
  float mos;
  // Running amounts of data, not to be mixed with the rates sendBps and receiveBps.
  uint64_t sendBytes;
  uint64_t receiveBytes;
  bool congested;
  bool uploadCongested;
  bool downloadCongested;
  bool bondingFiltered;
  bool slowConnection;
  bool poorConnection;
};

// A snapshot without an error head, so it can also be used apart from a call result;
// BrevantoSDK_ConnectionStatsResult adds the head.
struct BrevantoSDK_ConnectionStatsGroup {
  uint64_t time;
  // Limits the 275 slots; entries from this index on are not part of the snapshot.
  uint16_t numConnections;
  BrevantoSDK_ConnectionStats connections[275];
  bool isHistoric;  // a historic snapshot: fewer figures per connection
};

// The head is listed first so that it lies at the start of the record. The snapshot follows it, so
// a pointer to BrevantoSDK_ConnectionStatsGroup has a different address; let the compiler convert
// it and do not use reinterpret_cast.
struct BrevantoSDK_ConnectionStatsResult : BrevantoSDK_BaseResult,
                                           BrevantoSDK_ConnectionStatsGroup {};

// Traffic of one DSCP value, counted twice: the transport fields stand apart from the plain ones,
// so adding both would mix two measurements.
struct BrevantoSDK_SessionDscpStats {
  uint8_t dscp;
  uint64_t bytesReceived;
  uint64_t bytesSent;
  double sendBps;
  double receiveBps;
  uint64_t transportBytesReceived;
  uint64_t transportBytesSent;
  double transportSendBps;
  double transportReceiveBps;
};

// The counters are unsigned, so a difference between two samples wraps to a huge number if a
// counter was reset in between; compare before subtracting.
struct BrevantoSDK_SessionTunStats {
  uint64_t packetsIn;
  uint64_t packetsOut;
  uint64_t bytesIn;
  uint64_t bytesOut;
  uint64_t bufferWaits;
  uint64_t packetWaits;
  uint64_t readQueue;
  uint64_t droppedIncoming;
};

// Shares four field names with BrevantoSDK_SessionTunStats, but it is a separate set of counters.
struct BrevantoSDK_SessionPacketHandlerStats {
  uint64_t packetsIn;
  uint64_t packetsOut;
  uint64_t bytesIn;
  uint64_t bytesOut;
  uint64_t retries;
};

struct BrevantoSDK_SessionCaptivePortalStats {
  uint64_t detections;
  uint64_t successes;
};

// The saves are split by cause. They are separate fields next to uniqueSaves, so do not assume
// that the causes add up to it.
struct BrevantoSDK_SessionStreamingStats {
  uint64_t totalFailoverSaves;
  uint64_t totalSpeedModeSaves;
  uint64_t totalRedundantModeSaves;
  uint64_t totalStreams;
  uint64_t uniqueSaves;
};

struct BrevantoSDK_SessionStats {
  // 168 hours are 7 days and 720 are 30 days. As 0 and -1 are markers, sort them out before using
  // the value as a length of time.
  int32_t period;  // hours: 0 current session, 24, 168, 720, -1 whole history, or any other
  int64_t bytesReceived;
  int64_t bytesSent;
  int64_t encryptedBytesReceived;
  int64_t encryptedBytesSent;
  double maxDownloadSpeed;
  double maxUploadSpeed;
  int32_t daysSinceFirst;
  int64_t numFailovers;
  int64_t numSessions;
  int64_t retransBytes;
  int64_t periodStartTime;
  int64_t totalConnectedMinutes;
  double mbpsDownBenefit;
  double mbpsUpBenefit;
  BrevantoSDK_SessionTunStats tun;
  BrevantoSDK_SessionPacketHandlerStats packetHandler;
  BrevantoSDK_SessionCaptivePortalStats captivePortal;
  BrevantoSDK_SessionStreamingStats streaming;
  // Number of entries used in dscp; each entry names its own DSCP value, so the index is not that
  // value.
  uint16_t dscpCount;
  BrevantoSDK_SessionDscpStats dscp[64];
};

// Five slots, enough for the current session, 24, 168 and 720 hours and the whole history. Find a
// period by its period field and not by position.
struct BrevantoSDK_SessionStatsResult : BrevantoSDK_BaseResult {
  uint8_t numPeriods;
  BrevantoSDK_SessionStats periods[5];
};

// One stream, identified by id; groupId is a separate number, and name and domain are descriptive
// texts that can be cut to their field size.
struct BrevantoSDK_StreamStats {
  bool active;
  uint64_t duration;
  uint64_t id;
  uint64_t groupId;
  uint64_t startTime;
  double uploadSpeed;
  double downloadSpeed;
  // Kept beside the momentary speeds, so a display has to choose one kind and use it for both
  // directions.
  double averageUploadSpeed;
  double averageDownloadSpeed;
  uint64_t redundantModeSaves;
  uint64_t speedModeSaves;
  uint64_t failoverSaves;
  char name[50];
  BrevantoSDK_StreamHealth health;
  char remoteIp[46];
  uint16_t remotePort;
  char protocol[32];
  char domain[256];
  uint8_t dscp;
  bool userPriority;
  double retransmitRate;
  double rtt;
};

struct BrevantoSDK_StreamingStatsResult : BrevantoSDK_BaseResult {
  BrevantoSDK_BondingMode bondingMode;
  // At most 10 entries are stored, so this record cannot serve as a full list when more streams
  // exist.
  uint32_t numStreams;
  BrevantoSDK_StreamStats streams[10];
  bool badLoss;
  bool badLatency;
  bool badCpu;
  bool badMemory;
};

// One past test with its own outcome. isError and errorMessage belong to that test, so a result
// whose head reports success can still contain failed tests; check both before using the figures.
struct BrevantoSDK_SpeedTestEntry {
  int64_t time;  // seconds since 1970 UTC
  char country[10];
  char city[20];
  uint16_t numConnections;
  double downloadSpeed;
  double uploadSpeed;
  bool isError;
  char errorMessage[200];
  BrevantoSDK_SpeedTestType type;
  // Five characters and the terminator, just enough for a text such as "1080p".
  char resolution[6];
  uint16_t fps;
  uint16_t jitter;
  uint16_t latency;
  double loss;
};

struct BrevantoSDK_SpeedTestResult : BrevantoSDK_BaseResult {
  // At most 5, the number of slots; a larger test history cannot be held.
  uint16_t resultsCount;
  BrevantoSDK_SpeedTestEntry results[5];
};

// ---------------------------------------------------------------------------------------------
// Safe-browsing records

// A safe-browsing record is a connect-error record by its leading part.
struct BrevantoSDK_SafeBrowsingConnectError : BrevantoSDK_BaseResult {
  // Independent of error in the head: the call itself can succeed and still report a connect
  // error, so both have to be checked.
  bool hasConnectError;
  int32_t connectErrorCode;
  char connectErrorMessage[200];
};

// Inherits the connect-error part, so it can be passed by pointer or reference where that record
// is expected. Passing it by value would cut off the fields below.
struct BrevantoSDK_SafeBrowsingResult : BrevantoSDK_SafeBrowsingConnectError {
  bool initialized;
  bool configSet;
  bool enabled;
  BrevantoSDK_SafeBrowsingLogLevel logLevel;
  BrevantoSDK_SafeBrowsingSafeNetworkOverride networkOverride;
  bool autoreport;
  uint32_t autoreportInterval;
  char lastReport[32];
};

// errorCode and message describe the reported safe-browsing error, while errorType and
// errorMessage in the head describe the call; do not swap them when printing.
struct BrevantoSDK_SafeBrowsingErrorResult : BrevantoSDK_BaseResult {
  int32_t errorCode;
  char message[200];
  // Room for 252 bytes and the terminator.
  char host[253];
};

struct BrevantoSDK_SafeBrowsingBlockResult : BrevantoSDK_BaseResult {
  bool redirected;
  char host[253];
};

// The figures are separate counters and summary values; failureRate is a ready double and need not
// be worked out from the counts.
struct BrevantoSDK_SafeBrowsingStatsResult : BrevantoSDK_BaseResult {
  uint32_t min;
  uint32_t max;
  uint32_t average;
  uint32_t numErrors;
  uint32_t numBlocks;
  double failureRate;
  uint32_t numBlockResponses;
  uint64_t numLookups;
  uint64_t numPacketsFiltered;
};

// ---------------------------------------------------------------------------------------------
// Network-sharing records

struct BrevantoSDK_NetworkSharingSettingsResult : BrevantoSDK_BaseResult {
  bool clientEnabled;
  bool hostEnabled;
  uint64_t hostTunnelRateLimit;
  // At most 142 bytes and the terminator; copy it as a whole, since a shortened code is a
  // different one.
  char hostConnectCode[143];
  char displayName[33];
  BrevantoSDK_NetworkSharingPairRequestBehavior pairRequestBehavior;
  // Stored next to autoPairBehavior, which has more choices than a flag; read and write them as
  // two separate settings.
  bool sameUserAutoPair;
  bool alwaysOnDiscovery;
  BrevantoSDK_NetworkSharingAutoPairBehavior autoPairBehavior;
};

// Describes one direction of sharing with one peer, so uuid and role together tell what it
// concerns; the same uuid can appear with the other role.
struct BrevantoSDK_NetworkSharingConnectionResult : BrevantoSDK_BaseResult {
  BrevantoSDK_NetworkSharingPeerRole role;
  char uuid[37];
  BrevantoSDK_NetworkSharingPeerStatus peerStatus;
  BrevantoSDK_NetworkSharingTunnelStatus tunnelStatus;
};

// The periods can overlap, as today also lies within the total, so the four figures must not be
// added together.
struct BrevantoSDK_NetworkSharingUsage {  // bytes
  uint64_t today;
  uint64_t week;
  uint64_t month;
  uint64_t total;
};

// One direction of sharing with a peer.
struct BrevantoSDK_NetworkSharingConnection {
  BrevantoSDK_NetworkSharingPeerStatus peerStatus;
  BrevantoSDK_NetworkSharingTunnelStatus tunnelStatus;
  bool allowed;
  BrevantoSDK_NetworkSharingUsage usage;
};

// A peer can act in both roles, so its two directions carry separate states, permissions and
// usage; a change in one says nothing about the other.
struct BrevantoSDK_NetworkSharingPeer {
  char uuid[37];
  bool autoReconnect;
  bool haveAuthToken;
  bool supportsHost;
  // Up to 32 bytes and the terminator. Names need not be unique, so identify a peer by uuid.
  char displayName[33];
  char appName[33];
  BrevantoSDK_NetworkSharingConnection peerAsClient;  // the peer uses this computer's tunnel
  BrevantoSDK_NetworkSharingConnection peerAsHost;    // this computer uses the peer's tunnel
};

struct BrevantoSDK_NetworkSharingAvailableSharesResult : BrevantoSDK_BaseResult {
  // Number of peers stored, at most 32.
  uint16_t peerCount;
  BrevantoSDK_NetworkSharingPeer peers[32];
};

struct BrevantoSDK_NetworkSharingDiscoveryResult : BrevantoSDK_BaseResult {
  bool discoveryActive;
};

// haveAuthToken only says whether a token exists; the token itself is not part of the record.
struct BrevantoSDK_NetworkSharingPairResult : BrevantoSDK_BaseResult {
  char uuid[37];
  char displayName[33];
  bool haveAuthToken;
};

// ---------------------------------------------------------------------------------------------
// Texts

extern "C" {

// This and the other enumeration functions return constant texts that the caller must neither
// change nor release, and that a later call does not overwrite, unlike the server names below.
const char* BrevantoSDK_ErrorType_toString(BrevantoSDK_ErrorType value);
const char* BrevantoSDK_State_toString(BrevantoSDK_State value);
const char* BrevantoSDK_AutoConnectMethod_toString(BrevantoSDK_AutoConnectMethod value);
const char* BrevantoSDK_ConnectionState_toString(BrevantoSDK_ConnectionState value);
const char* BrevantoSDK_NetworkType_toString(BrevantoSDK_NetworkType value);
const char* BrevantoSDK_ConnectionPriority_toString(BrevantoSDK_ConnectionPriority value);
const char* BrevantoSDK_BondingMode_toString(BrevantoSDK_BondingMode value);
const char* BrevantoSDK_TransportMode_toString(BrevantoSDK_TransportMode value);
const char* BrevantoSDK_TcpCca_toString(BrevantoSDK_TcpCca value);
const char* BrevantoSDK_PortProtocol_toString(BrevantoSDK_PortProtocol value);
const char* BrevantoSDK_FirewallMode_toString(BrevantoSDK_FirewallMode value);
const char* BrevantoSDK_AccountPaymentType_toString(BrevantoSDK_AccountPaymentType value);
const char* BrevantoSDK_AccountAction_toString(BrevantoSDK_AccountAction value);
const char* BrevantoSDK_DisconnectReason_toString(BrevantoSDK_DisconnectReason value);
const char* BrevantoSDK_LogLevel_toString(BrevantoSDK_LogLevel value);
const char* BrevantoSDK_SafeBrowsing_LogLevel_toString(BrevantoSDK_SafeBrowsingLogLevel value);
const char* BrevantoSDK_SafeBrowsing_SafeNetworkOverride_toString(
    BrevantoSDK_SafeBrowsingSafeNetworkOverride value);
const char* BrevantoSDK_StreamHealth_toString(BrevantoSDK_StreamHealth value);
const char* BrevantoSDK_SpeedTestType_toString(BrevantoSDK_SpeedTestType value);
const char* BrevantoSDK_NetworkSharingPeerStatus_toString(
    BrevantoSDK_NetworkSharingPeerStatus value);
const char* BrevantoSDK_NetworkSharingTunnelStatus_toString(
    BrevantoSDK_NetworkSharingTunnelStatus value);
const char* BrevantoSDK_NetworkSharingPairRequestBehavior_toString(
    BrevantoSDK_NetworkSharingPairRequestBehavior value);
const char* BrevantoSDK_NetworkSharingAutoPairBehavior_toString(
    BrevantoSDK_NetworkSharingAutoPairBehavior value);
const char* BrevantoSDK_NetworkSharingPeerRole_toString(BrevantoSDK_NetworkSharingPeerRole value);
const char* BrevantoSDK_ConnectionDirectionalMode_toString(
    BrevantoSDK_ConnectionDirectionalMode value);
const char* BrevantoSDK_DSCPReplication_toString(BrevantoSDK_DSCPReplication value);
const char* BrevantoSDK_DSCPPriority_toString(BrevantoSDK_DSCPPriority value);
const char* BrevantoSDK_DeviceRole_toString(BrevantoSDK_DeviceRole value);

// Writes the defaults: empty application name, host "127.0.0.1", port 9330.
void BrevantoSDK_InitializeCreateSettings(BrevantoSDK_CreateSettings* settings);

// Translated names of a server. Each returns its own static buffer (at most 256 bytes, never
// cut inside a UTF-8 character), overwritten by the next call of the same function; not safe
// to call from several threads at once.
const char* BrevantoSDK_ServerInformation_GetCountryName(BrevantoSDK_ServerInformation server);
const char* BrevantoSDK_ServerInformation_GetCityName(BrevantoSDK_ServerInformation server);
// Returns the friendly name if there is one, and otherwise a name built from country, city and
// number. Printing two servers in one statement shows the same text twice; copy the first result
// before the second call.
const char* BrevantoSDK_ServerInformation_toString(BrevantoSDK_ServerInformation server);

}  // extern "C"

#endif  // SDKLIBRARY_TYPES_H_
