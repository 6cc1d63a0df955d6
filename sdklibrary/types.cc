/*
 * Turns the numeric codes of the client library into fixed English texts and fills in the default
 * connection settings. Each converter keeps its texts in static tables whose positions are the
 * numeric values of the enumeration, and passes them to one bounds-checked lookup that yields the
 * entry or the converter's own fallback. The error converter first splits its codes into two
 * ranges, since the library's codes start far above the engine's. Returned pointers refer to
 * string literals, so they stay valid for the whole run and must not be freed. A new enumeration
 * value needs its text at the matching position.
 */
#include "sdklibrary/types.h"

#include <cstdio>
#include <cstring>

namespace {

// The text of `value` in `texts`, or `fallback` outside it. Values are compared as unsigned,
// so negative values take the fallback.
template <size_t N>
const char* TextOf(int32_t value, const char* const (&texts)[N], const char* fallback) {
  // The cast lets one comparison reject both ends: -1 becomes 4294967295, which is above N. N is
  // deduced from the array, so a text added to a table widens the accepted range without another
  // constant to update.
  const uint32_t index = static_cast<uint32_t>(value);
  return index < N ? texts[index] : fallback;
}

}  // namespace

extern "C" {

// Code 3841 becomes index 1 of the library table, "Timeout waiting for result", while code 3 is
// looked up directly as "Invalid credentials". Codes between the two ranges, such as 14 or 3585,
// run past the end of the engine table and give "Unknown error"; so does 3847, past the end of the
// library table.
const char* BrevantoSDK_ErrorType_toString(BrevantoSDK_ErrorType value) {
  // The entry at position 9 belongs to a number that the enumeration does not name. It keeps codes
  // 10 to 13 at their own positions; without it each of their texts would move down by one.
  static const char* const kEngineTexts[] = {
      "No error",
      "Network related error",
      "An error occurred on the server",
      "Invalid credentials",
      "Directory related error",
      "An issue with the account being used",
      "Too many requests are being made by this device",
      "The provided OAUTH token is expired",
      "Error opening or configuring the VPN adapter",
      "Unknown error",
      "Device limit has been reached",
      "Setting locked by server configuration",
      "Setting locked by account configuration",
      "An invalid argument was supplied",
  };
  // Texts for 3840 to 3846 in that order. Index 2 has the same wording as engine code 13, so only
  // the number tells whether the library or the engine refused an argument.
  static const char* const kLibraryTexts[] = {
      "An error in the SDK",
      "Timeout waiting for result",
      "An invalid argument was supplied",
      "A callback is required for this call",
      "Platform does not support this call",
      "Not able to establish connection to daemon",
      "Synchronous call used from within asynchronous callback. Not supported",
  };
  // Must be tested apart from the tables, as 3584 lies below the library range and far past the
  // engine's texts.
  if (value == BrevantoSDK_ErrorType_AsyncCall) return "Result is an async call SDK";
  if (value >= BrevantoSDK_ErrorType_SdkError) {
    // The value is at least 3840 here, so the difference is never negative and cannot overflow.
    return TextOf(value - BrevantoSDK_ErrorType_SdkError, kLibraryTexts, "Unknown error");
  }
  return TextOf(value, kEngineTexts, "Unknown error");
}

// BrevantoSDK_State_Unknown is 8, one past the last of the eight texts, so it reaches the fallback
// like an unlisted value.
const char* BrevantoSDK_State_toString(BrevantoSDK_State value) {
  static const char* const kTexts[] = {"LOGGED_OUT",    "LOGGING_IN", "LOGGED_IN",
                                       "AUTO_CONNECTING", "CONNECTING", "DISCONNECTING",
                                       "CONNECTED",     "OVERLIMIT"};
  return TextOf(value, kTexts, "UNKNOWN");
}

const char* BrevantoSDK_AutoConnectMethod_toString(BrevantoSDK_AutoConnectMethod value) {
  static const char* const kTexts[] = {"closest", "private", "public", "last",  "p2p",
                                       "auto",    "country", "exact",  "proxy", "ignorelast"};
  return TextOf(value, kTexts, "unknown");
}

// The fallback is also the text of value 0, so the text cannot show that a value was unlisted;
// compare the number where that matters.
const char* BrevantoSDK_ConnectionState_toString(BrevantoSDK_ConnectionState value) {
  static const char* const kTexts[] = {"disconnected", "connecting", "connected"};
  return TextOf(value, kTexts, "disconnected");
}

const char* BrevantoSDK_NetworkType_toString(BrevantoSDK_NetworkType value) {
  static const char* const kTexts[] = {"Wi-Fi",     "Ethernet",  "Cellular",
                                       "VPN",       "Loopback",  "Bluetooth",
                                       "NetworkShare Client", "NetworkShare Host"};
  return TextOf(value, kTexts, "Unknown");
}

// An unlisted priority reads the same as value 0, "always".
const char* BrevantoSDK_ConnectionPriority_toString(BrevantoSDK_ConnectionPriority value) {
  static const char* const kTexts[] = {"always", "secondary", "backup", "never", "automatic"};
  return TextOf(value, kTexts, "always");
}

const char* BrevantoSDK_BondingMode_toString(BrevantoSDK_BondingMode value) {
  static const char* const kTexts[] = {"speed", "redundant", "streaming"};
  return TextOf(value, kTexts, "speed");
}

// The fallback "auto" is the text of position 2, not of position 0, which is "tcp".
const char* BrevantoSDK_TransportMode_toString(BrevantoSDK_TransportMode value) {
  static const char* const kTexts[] = {"tcp", "udp", "auto", "https", "tcp-multi", "proxy", "share"};
  return TextOf(value, kTexts, "auto");
}

const char* BrevantoSDK_TcpCca_toString(BrevantoSDK_TcpCca value) {
  static const char* const kTexts[] = {"auto",  "bbr",  "system", "bbr1",     "bbr2",
                                       "bbr3",  "cubic", "htcp",  "hybla",    "illinois",
                                       "reno",  "vegas", "westwood"};
  return TextOf(value, kTexts, "auto");
}

const char* BrevantoSDK_PortProtocol_toString(BrevantoSDK_PortProtocol value) {
  static const char* const kTexts[] = {"tcp", "udp", "icmp"};
  return TextOf(value, kTexts, "unknown");
}

const char* BrevantoSDK_FirewallMode_toString(BrevantoSDK_FirewallMode value) {
  static const char* const kTexts[] = {"off", "allowlist", "denylist"};
  return TextOf(value, kTexts, "Unknown mode");
}

const char* BrevantoSDK_AccountPaymentType_toString(BrevantoSDK_AccountPaymentType value) {
  static const char* const kTexts[] = {"free", "monthly", "yearly"};
  return TextOf(value, kTexts, "Unknown payment type");
}

const char* BrevantoSDK_AccountAction_toString(BrevantoSDK_AccountAction value) {
  static const char* const kTexts[] = {"none", "retry login", "connect to internet and retry login"};
  return TextOf(value, kTexts, "Unknown action");
}

// Both 0 and unlisted values read "UNKNOWN"; 17 is a listed value with its own text, "NONE".
const char* BrevantoSDK_DisconnectReason_toString(BrevantoSDK_DisconnectReason value) {
  static const char* const kTexts[] = {
      "UNKNOWN",         "CONNECTIVITY",           "AIRPLANE",   "REBOOT",
      "UPDATE",          "CRASH",                  "SLEEP",      "USERINITIATED",
      "TORRENT",         "SERVICESTOP",            "STARTTIMEOUT", "INACTIVETIMEOUT",
      "SETTINGCHANGERECONNECT", "DNSTIMEOUT",      "TUNNELTIMEOUT", "OVERQUOTA",
      "SAFENETWORK",     "NONE"};
  return TextOf(value, kTexts, "UNKNOWN");
}

const char* BrevantoSDK_LogLevel_toString(BrevantoSDK_LogLevel value) {
  static const char* const kTexts[] = {"verbose", "info", "warn", "error"};
  return TextOf(value, kTexts, "unknown");
}

// The order differs from BrevantoSDK_LogLevel_toString: 2 is "error" here and "warn" there, so the
// two tables cannot be merged.
const char* BrevantoSDK_SafeBrowsing_LogLevel_toString(BrevantoSDK_SafeBrowsingLogLevel value) {
  static const char* const kTexts[] = {"debug", "info", "error", "trace", "warning"};
  return TextOf(value, kTexts, "unknown");
}

const char* BrevantoSDK_SafeBrowsing_SafeNetworkOverride_toString(
    BrevantoSDK_SafeBrowsingSafeNetworkOverride value) {
  static const char* const kTexts[] = {"none", "unsafe", "safe"};
  return TextOf(value, kTexts, "unknown");
}

const char* BrevantoSDK_StreamHealth_toString(BrevantoSDK_StreamHealth value) {
  static const char* const kTexts[] = {"stopped", "poor", "good"};
  return TextOf(value, kTexts, "stopped");
}

const char* BrevantoSDK_SpeedTestType_toString(BrevantoSDK_SpeedTestType value) {
  static const char* const kTexts[] = {"speed", "streaming"};
  return TextOf(value, kTexts, "speed");
}

const char* BrevantoSDK_NetworkSharingPeerStatus_toString(
    BrevantoSDK_NetworkSharingPeerStatus value) {
  static const char* const kTexts[] = {"disconnected", "unauthenticated", "authenticated"};
  return TextOf(value, kTexts, "disconnected");
}

// The fallback repeats position 5, so an unlisted status reads as a failure and not as "inactive"
// or "active".
const char* BrevantoSDK_NetworkSharingTunnelStatus_toString(
    BrevantoSDK_NetworkSharingTunnelStatus value) {
  static const char* const kTexts[] = {"inactive",
                                       "active",
                                       "disabled on client",
                                       "disabled on host",
                                       "no networks available",
                                       "tunnel error",
                                       "not authenticated",
                                       "networks over limit",
                                       "host's VPN not connected",
                                       "paused"};
  return TextOf(value, kTexts, "tunnel error");
}

const char* BrevantoSDK_NetworkSharingPairRequestBehavior_toString(
    BrevantoSDK_NetworkSharingPairRequestBehavior value) {
  static const char* const kTexts[] = {"ask", "accept", "reject"};
  return TextOf(value, kTexts, "ask");
}

const char* BrevantoSDK_NetworkSharingAutoPairBehavior_toString(
    BrevantoSDK_NetworkSharingAutoPairBehavior value) {
  static const char* const kTexts[] = {"manual", "auto_user", "auto_user_team"};
  return TextOf(value, kTexts, "manual");
}

// Here the fallback matches neither role, so an unlisted value is not shown as one side of a
// sharing pair.
const char* BrevantoSDK_NetworkSharingPeerRole_toString(BrevantoSDK_NetworkSharingPeerRole value) {
  static const char* const kTexts[] = {"client", "host"};
  return TextOf(value, kTexts, "unknown");
}

const char* BrevantoSDK_ConnectionDirectionalMode_toString(
    BrevantoSDK_ConnectionDirectionalMode value) {
  static const char* const kTexts[] = {"on", "strict_off", "backup_off"};
  return TextOf(value, kTexts, "on");
}

const char* BrevantoSDK_DSCPReplication_toString(BrevantoSDK_DSCPReplication value) {
  static const char* const kTexts[] = {"auto", "on", "off"};
  return TextOf(value, kTexts, "auto");
}

const char* BrevantoSDK_DSCPPriority_toString(BrevantoSDK_DSCPPriority value) {
  static const char* const kTexts[] = {"auto", "on", "off"};
  return TextOf(value, kTexts, "auto");
}

const char* BrevantoSDK_DeviceRole_toString(BrevantoSDK_DeviceRole value) {
  static const char* const kTexts[] = {"client", "router", "tevarel"};
  return TextOf(value, kTexts, "client");
}

// The pointer is used without a check, so it must refer to a real record. All three fields are
// set, so call this before filling in other values, or they are lost.
void BrevantoSDK_InitializeCreateSettings(BrevantoSDK_CreateSettings* settings) {
  // Only the first byte is written; that makes the name an empty string, while the bytes after it
  // keep what they held.
  settings->appName[0] = '\0';
  // The copy is bounded by the 46-byte field and ends in a null; the default address takes 10
  // bytes of it.
  std::snprintf(settings->host, sizeof(settings->host), "%s", "127.0.0.1");
  settings->port = 9330;
}

}  // extern "C"
