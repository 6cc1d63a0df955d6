#ifndef PROXYPROTO_TUNNEL_DATAGRAM_H_
#define PROXYPROTO_TUNNEL_DATAGRAM_H_

// The UDP and ICMP proxies' way back to the tunnel: the payload they read from an upstream
// socket gets its IP header written in front of it, in place (reads go behind
// kTunnelHeaderRoom free bytes), and leaves whole, or as IP fragments of at most the tunnel
// MTU when it is larger. Stateless but for the fragment identification counter; used on
// "main" only.

#include <cstddef>
#include <cstdint>

#include "rtc_base/ip_address.h"
#include "rtc_base/sigslot.h"

namespace proxyproto {

// The packets the proxies write toward the tunnel (bytes, length, flow id, status out).
using PacketToWriteSignal = sigslot::signal4<const uint8_t*, size_t, uint64_t, int*, sigslot::multi_threaded_local>;

// Free bytes in front of a read: an IPv6 header, a fragment header and a UDP header, rounded up.
inline constexpr size_t kTunnelHeaderRoom = 64;

// The IP header length of `family` (20 or 40).
size_t IpHeaderLength(int family);

// Writes the IP header of a packet from `source` to `destination` (one family) with
// `payloadLength` bytes of `protocol` behind it, hop limit 64, into the bytes that end at
// `payload`; returns the packet's start. IPv4 headers get their checksum.
uint8_t* WriteIpHeader(uint8_t* payload, size_t payloadLength, uint8_t protocol, const rtc::IPAddress& source,
                       const rtc::IPAddress& destination);

// Emits the IP packet at `packet` (built by WriteIpHeader, transport checksum done) on
// `signal` with flow id 0: whole when it fits `mtu`, else as fragments of at most `mtu` bytes,
// which are written in place over bytes already emitted. An IPv6 packet needs 8 free bytes in
// front of it. False when `mtu` is too small to carry any fragment (the packet is dropped).
bool EmitToTunnel(uint8_t* packet, size_t length, size_t mtu, PacketToWriteSignal& signal);

}  // namespace proxyproto

#endif  // PROXYPROTO_TUNNEL_DATAGRAM_H_
