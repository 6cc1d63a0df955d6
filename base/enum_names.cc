/*
 * Maps enumeration values to constant texts in two ways. Adapter types are searched for in a table
 * of records, while login errors and user states index an array by their numeric value. Both ways
 * end in a fallback text for values they don't know.
 */
#include "base/enum_names.h"

#include <iterator>

namespace brevanto {
namespace {

struct AdapterName {
  rtc::AdapterType type;
  const char* text;
  const char* key;
};

constexpr AdapterName kAdapterNames[] = {
    {rtc::ADAPTER_TYPE_ETHERNET, "Ethernet", "{{ADAPTERTYPES.Ethernet}}"},
    {rtc::ADAPTER_TYPE_WIFI, "Wi-Fi", "{{ADAPTERTYPES.Wi-Fi}}"},
    {rtc::ADAPTER_TYPE_CELLULAR, "Cellular", "{{ADAPTERTYPES.Cellular}}"},
    {rtc::ADAPTER_TYPE_VPN, "VPN", "{{ADAPTERTYPES.VPN}}"},
    {rtc::ADAPTER_TYPE_LOOPBACK, "Loopback", "{{ADAPTERTYPES.Loopback}}"},
    {rtc::ADAPTER_TYPE_BLUETOOTH, "Bluetooth", "{{ADAPTERTYPES.Bluetooth}}"},
    {rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT, "NetworkShare Client",
     "{{ADAPTERTYPES.NetworkShareClient}}"},
    {rtc::ADAPTER_TYPE_NETWORKSHARE_HOST, "NetworkShare Host", "{{ADAPTERTYPES.NetworkShareHost}}"},
};
// Kept out of the table because it is the result of a failed search, not an entry to match.
constexpr AdapterName kUnknownAdapter = {rtc::ADAPTER_TYPE_UNKNOWN, "Unknown",
                                         "{{ADAPTERTYPES.Unknown}}"};

// Matches on the type field, so the order of the table is free. The returned reference is to a
// constant with static lifetime.
const AdapterName& FindAdapter(rtc::AdapterType type) {
  for (const AdapterName& entry : kAdapterNames) {
    if (entry.type == type) return entry;
  }
  return kUnknownAdapter;
}

// The position is the enumeration value, so a new code needs its name at the same index:
// SERVER_REGION is 9 and stands tenth.
constexpr const char* kLoginErrorNames[] = {
    "OK_NO_ERROR",      "NETWORK_ERROR",       "SERVER_ERROR",      "CREDENTIAL_ERROR",
    "DIRECTORY_ERROR",  "ACCOUNT_ERROR",       "RATELIMITED_ERROR", "TOKEN_EXPIRED_ERROR",
    "VPN_ADAPTER_ERROR", "SERVER_REGION",      "DEVICE_LIMIT",      "LOCK_TEAM",
    "LOCK_ACCOUNT",     "INVALID_ARGUMENT",
};

// Also indexed by value; the closing "MAX" belongs to USER_STATE_MAX, 8.
constexpr const char* kUserStateNames[] = {
    "LOGGED_OUT", "LOGGING_IN",    "LOGGED_IN", "AUTO_CONNECTING", "CONNECTING",
    "DISCONNECTING", "CONNECTED", "OVERLIMIT", "MAX",
};

constexpr const char* kUnknown = "UNKNOWN";

// N is taken from the array itself, so the bound follows the table: with 14 names, 13 gives the
// last one and 14 or -1 gives kUnknown.
template <size_t N>
const char* NameAt(const char* const (&names)[N], int value) {
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : kUnknown;
}

}  // namespace

const char* ToStr(rtc::AdapterType type) { return FindAdapter(type).text; }

const char* ToLocalizableStr(rtc::AdapterType type) { return FindAdapter(type).key; }

const char* ToStr(LoginErrorType type) { return NameAt(kLoginErrorNames, type); }

const char* ToStr(UserState state) { return NameAt(kUserStateNames, state); }

}  // namespace brevanto
