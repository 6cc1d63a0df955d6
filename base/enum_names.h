#ifndef BASE_ENUM_NAMES_H_
#define BASE_ENUM_NAMES_H_

#include "rtc_base/network_constants.h"

namespace brevanto {

// The result code of service requests, connect attempts and API error events.
enum LoginErrorType : int {
  OK_NO_ERROR = 0,
  NETWORK_ERROR = 1,
  SERVER_ERROR = 2,
  CREDENTIAL_ERROR = 3,
  DIRECTORY_ERROR = 4,
  ACCOUNT_ERROR = 5,
  RATELIMITED_ERROR = 6,
  TOKEN_EXPIRED_ERROR = 7,
  VPN_ADAPTER_ERROR = 8,
  SERVER_REGION = 9,
  DEVICE_LIMIT = 10,
  LOCK_TEAM = 11,
  LOCK_ACCOUNT = 12,
  INVALID_ARGUMENT = 13,
};

// The engine's user-visible state, the "state" of its current-state report.
enum UserState : int {
  LOGGED_OUT = 0,
  LOGGING_IN = 1,
  LOGGED_IN = 2,
  AUTO_CONNECTING = 3,
  CONNECTING = 4,
  DISCONNECTING = 5,
  CONNECTED = 6,
  OVERLIMIT = 7,
  // The number of states, never a state itself.
  USER_STATE_MAX = 8,
};

// Whether the tunnel carries traffic in `state` (connected, also over a limit).
inline bool IsTunnelUp(UserState state) { return state == CONNECTED || state == OVERLIMIT; }

// The texts the engine shows, reports, logs and stores for these enumerations. Every result
// is a constant text, never null.

// "Ethernet", "Wi-Fi", "Cellular", "VPN", "Loopback", "Bluetooth", "NetworkShare Client",
// "NetworkShare Host"; "Unknown" for any other value.
const char* ToStr(rtc::AdapterType type);
// The translation key of the adapter type: "{{ADAPTERTYPES." + name without spaces + "}}".
const char* ToLocalizableStr(rtc::AdapterType type);
// "OK_NO_ERROR" ... "INVALID_ARGUMENT"; "UNKNOWN" outside 0 to 13.
const char* ToStr(LoginErrorType type);
// "LOGGED_OUT" ... "OVERLIMIT", "MAX" for 8; "UNKNOWN" for any other value.
const char* ToStr(UserState state);

}  // namespace brevanto

#endif  // BASE_ENUM_NAMES_H_
