#ifndef PROXYPROTO_PROXY_ADDRESSES_H_
#define PROXYPROTO_PROXY_ADDRESSES_H_

// The addresses of the proxy device, the one place they are fixed. They come from the
// benchmarking ranges (198.18.0.0/15) and one unique-local IPv6 prefix, which are never on
// the internet. While the proxy runs they are local addresses like any other: a local program
// reaches there what listens on all addresses, and a connection to the proxy's listener that
// belongs to no flow from the tunnel is reset.
//
// A proxied TCP segment enters the device from the client alias to the flow's own address,
// taken from the flow pool; the kernel takes every pool address as local.

namespace proxyproto {

// The device's name when the host names none (the one that goes with the tunnel device
// "brevanto0"); it carries the engine's device prefix.
inline constexpr char kProxyDeviceName[] = "brevantopx0";

inline constexpr char kProxyDeviceAddressV4[] = "198.18.0.1/30";
inline constexpr char kClientAliasV4[] = "198.18.0.2";
inline constexpr char kFlowPoolV4[] = "198.19.0.0/16";

inline constexpr char kProxyDeviceAddressV6[] = "fd62:7276:7078::1/126";
inline constexpr char kClientAliasV6[] = "fd62:7276:7078::2";
inline constexpr char kFlowPoolV6[] = "fd62:7276:7078:1::/112";

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXY_ADDRESSES_H_
