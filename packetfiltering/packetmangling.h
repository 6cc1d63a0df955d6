#ifndef PACKETFILTERING_PACKETMANGLING_H_
#define PACKETFILTERING_PACKETMANGLING_H_

// Packets the engine answers with locally instead of sending a user packet through the
// tunnel, and the Internet checksums (RFC 1071) of packets the engine has changed, recomputed
// in full or updated by the difference a rewrite made (RFC 1624). Free functions without
// state, safe on any thread for a packet not shared.
//
// The checksum functions take the IP packet's first byte and `length`, the bytes of it that
// the buffer holds; the IP version decides between the IPv4 and the IPv6 rules. They change
// nothing and return false when the headers or the length the IP header claims do not lie
// inside those bytes.

#include <cstddef>
#include <cstdint>

#include "api/scoped_refptr.h"

namespace brevanto {
class Packet;
}

namespace brevanto::packetfiltering {

// The IPv4 header checksum.
bool RecalculateIPChecksum(uint8_t* ip, size_t length);
// The transport checksum of the header at `transport` (ICMP over IPv4 without, ICMPv6, UDP
// and TCP with the pseudo-header), covering the bytes from there to the end of the IP packet.
bool RecalculateICMPChecksum(uint8_t* ip, uint8_t* transport, size_t length);
bool RecalculateUDPChecksum(uint8_t* ip, uint8_t* transport, size_t length);
bool RecalculateTCPChecksum(uint8_t* ip, uint8_t* transport, size_t length);
// IPv4: the header checksum (also of a packet cut short), then the ICMP, TCP or UDP checksum.
// IPv6: the TCP, UDP or ICMPv6 checksum behind the extension headers. The transport checksum of
// a fragment is left alone: it covers the whole datagram, which no single fragment holds.
bool RecalculateAllChecksums(uint8_t* ip, size_t length);

// One's-complement sum (RFC 1071) of `n` bytes, `n` even, read as big-endian 16-bit words and
// added to `sum`; folded to 16 bits.
uint16_t OnesComplementSum(const uint8_t* p, size_t n, uint16_t sum);
// OnesComplementSum of the words a rewrite changed, before and after it: the addresses, which
// the IPv4 header and the transport pseudo-header cover, and the ports, which only the transport
// header covers (0 when no port was written).
struct RewriteSums {
  uint16_t addresses_before = 0;
  uint16_t addresses_after = 0;
  uint16_t ports_before = 0;
  uint16_t ports_after = 0;
};
// Brings the checksums up to date after a rewrite of addresses or ports by the difference it
// made (RFC 1624), without summing the data: the IPv4 header checksum, and the TCP, UDP or (over
// IPv6) ICMPv6 checksum wherever RecalculateAllChecksums would recompute it. For valid input the
// bytes are those of RecalculateAllChecksums, but for two cases: the first fragment of a datagram
// is updated too, and a UDP-over-IPv4 checksum of 0 ("none") stays 0. A checksum that was wrong
// stays wrong by the same amount.
bool UpdateChecksumsAfterRewrite(uint8_t* ip, size_t length, const RewriteSums& sums);
// True for an IPv4 or IPv6 fragment other than the first, whose bytes behind the IP headers are
// data from the middle of the datagram. `upper_layer`: for IPv6, the header searchIPv6Protocol
// found; not read for IPv4.
bool IsNonFirstFragment(const uint8_t* ip, const uint8_t* upper_layer);

// Builds into `reply` an ICMP host-unreachable (IPv4) or ICMPv6 address-unreachable (IPv6)
// answer to `packet`'s inner packet, quoting its IP header and the 8 bytes after it. False
// when the packet is not IP or the pool has no packet.
bool GenerateICMPUnreachableForPacket(const Packet* packet, rtc::scoped_refptr<Packet>& reply);
// Turns a TCP segment, in place, into the reset that answers it.
bool PacketToTcpRst(Packet* packet);
// Turns a DNS query to port 53, in place, into a negative answer: NXDOMAIN when `nameError`,
// else an empty answer.
bool PacketToDnsDecline(Packet* packet, bool nameError);

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_PACKETMANGLING_H_
