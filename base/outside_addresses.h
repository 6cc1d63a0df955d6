#ifndef BASE_OUTSIDE_ADDRESSES_H_
#define BASE_OUTSIDE_ADDRESSES_H_

// Addresses of public services outside the service's own hosts that the engine falls back
// to, fixed when the program is built.

namespace brevanto {

// Public DNS resolvers for the tunnel when no other DNS server is known, one per family.
inline constexpr char kFallbackDnsServerV4[] = "1.1.1.1";
inline constexpr char kFallbackDnsServerV6[] = "2606:4700:4700::1111";

// The destination of the local proxy's monitoring pings when none is configured.
inline constexpr const char* kMonitoringPingDestination = kFallbackDnsServerV4;

}  // namespace brevanto

#endif  // BASE_OUTSIDE_ADDRESSES_H_
