#ifndef PROXYPROTO_TUNNEL_DATAGRAM_H_
#define PROXYPROTO_TUNNEL_DATAGRAM_H_

// What the UDP and ICMP proxies share. Their way back to the tunnel: the payload they read
// from an upstream socket gets its IP header written in front of it, in place (reads go
// behind kTunnelHeaderRoom free bytes), and leaves whole, or as IP fragments of at most the
// tunnel MTU when it is larger. And the small helpers of packet bytes and sockets both use.
// Stateless but for the fragment identification counter; used on "main" only.

#include <cstddef>
#include <cstdint>
#include <string>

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

// The address of `family` stored at `p` in network order, and the other way round.
rtc::IPAddress LoadAddress(const uint8_t* p, int family);
void StoreAddress(uint8_t* p, const rtc::IPAddress& address);

// "<error text> (<error number>)" for the log.
std::string SocketErrorText(int error);

// Sets the TTL (IPv4) or unicast hop limit (IPv6) of the system socket `fd`; nothing for -1.
void SetHopLimit(int fd, int family, uint8_t hopLimit);

// Emits the IP packet at `packet` (built by WriteIpHeader, transport checksum done) on
// `signal` with flow id 0: whole when it fits `mtu`, else as fragments of at most `mtu` bytes,
// which are written in place over bytes already emitted. An IPv6 packet needs 8 free bytes in
// front of it. False when `mtu` is too small to carry any fragment (the packet is dropped).
bool EmitToTunnel(uint8_t* packet, size_t length, size_t mtu, PacketToWriteSignal& signal);

}  // namespace proxyproto

#endif  // PROXYPROTO_TUNNEL_DATAGRAM_H_
