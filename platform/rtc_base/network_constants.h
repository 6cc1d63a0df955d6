#ifndef PLATFORM_RTC_BASE_NETWORK_CONSTANTS_H_
#define PLATFORM_RTC_BASE_NETWORK_CONSTANTS_H_

namespace rtc {

// The kind of a network adapter, as one bit each so that callers can build masks. The last
// three values are this system's own additions to the usual set. Any int is a valid value
// (adapter types are stored and read back as plain numbers).
enum AdapterType : int {
  ADAPTER_TYPE_UNKNOWN = 0,
  ADAPTER_TYPE_ETHERNET = 1 << 0,
  ADAPTER_TYPE_WIFI = 1 << 1,
  ADAPTER_TYPE_CELLULAR = 1 << 2,
  ADAPTER_TYPE_VPN = 1 << 3,
  ADAPTER_TYPE_LOOPBACK = 1 << 4,
  ADAPTER_TYPE_ANY = 1 << 5,
  ADAPTER_TYPE_BLUETOOTH = 1 << 10,
  ADAPTER_TYPE_NETWORKSHARE_CLIENT = 1 << 11,
  ADAPTER_TYPE_NETWORKSHARE_HOST = 1 << 12,
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_NETWORK_CONSTANTS_H_
