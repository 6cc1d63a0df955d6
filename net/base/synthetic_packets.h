#ifndef NET_BASE_SYNTHETIC_PACKETS_H_
#define NET_BASE_SYNTHETIC_PACKETS_H_

// Complete tunnel packets built from a few parameters: a tunnel header, an IPv4 or IPv6 header
// between two addresses, an ICMP, ICMPv6, TCP or UDP header and a given or random payload,
// with valid checksums; and independent copies of packets. Stateless; safe on any thread for
// packets not shared.

#include <cstdint>
#include <optional>
#include <string>

#include "api/scoped_refptr.h"

namespace brevanto {

class Packet;

// Fills `packet` and returns it. `length` is the whole tunnel packet length, header included;
// without a payload text the payload is `length` - 20 random characters. Addresses are IPv4 or
// IPv6 texts of the same family; otherwise the error is logged and the packet keeps only its
// tunnel header and payload.
Packet* GeneratePacket(Packet* packet, uint16_t flowId, uint16_t flowSequenceNumber,
                       uint16_t connectionSequenceNumber, uint16_t length, const std::string& sourceAddress,
                       const std::string& destinationAddress, uint16_t sourcePort, uint16_t destinationPort,
                       const std::optional<std::string>& payload, uint8_t protocol, uint8_t trafficClass);
// The same in a new packet of capacity `length`, made outside the pool; nullptr without memory.
rtc::scoped_refptr<Packet> GeneratePacket(uint16_t flowId, uint16_t flowSequenceNumber,
                                          uint16_t connectionSequenceNumber, uint16_t length,
                                          const std::string& sourceAddress, const std::string& destinationAddress,
                                          uint16_t sourcePort, uint16_t destinationPort,
                                          const std::optional<std::string>& payload, uint8_t protocol,
                                          uint8_t trafficClass);
// The same in a packet of the global pool; nullptr when the pool has none.
rtc::scoped_refptr<Packet> GeneratePacketFromPool(uint16_t flowId, uint16_t flowSequenceNumber,
                                                  uint16_t connectionSequenceNumber, uint16_t length,
                                                  const std::string& sourceAddress,
                                                  const std::string& destinationAddress, uint16_t sourcePort,
                                                  uint16_t destinationPort, const std::optional<std::string>& payload,
                                                  uint8_t protocol, uint8_t trafficClass);

// A packet outside the pool with a capacity of the source's length, holding the source's bytes
// and properties; its last release destroys it. nullptr without memory.
rtc::scoped_refptr<Packet> CopyPacket(const Packet& source);

}  // namespace brevanto

#endif  // NET_BASE_SYNTHETIC_PACKETS_H_
