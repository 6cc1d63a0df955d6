#ifndef PACKETFILTERING_PACKETMANGLING_H_
#define PACKETFILTERING_PACKETMANGLING_H_

// Packets the engine answers with locally instead of sending a user packet through the
// tunnel, and recomputation of the Internet checksums (RFC 1071) of packets the engine has
// changed. Free functions without state, safe on any thread for a packet not shared.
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
