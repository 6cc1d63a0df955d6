#ifndef PACKETFILTERING_PACKETFILTERINGCOMMON_H_
#define PACKETFILTERING_PACKETFILTERINGCOMMON_H_

// The parsed view of one user packet that the packet filters read, and the socket tracking
// key that names a socket in the classifier's verdict cache. So far only the header part of
// the view is parsed (family, protocol, endpoints, fragment state); the packet core builds it
// to derive a packet's tracking key when it caches the packet's flow key.

#include <cstdint>
#include <string>

namespace brevanto {
class Packet;
}

namespace brevanto::packetfiltering {

// The endpoints of a packet's socket. Addresses are in wire order (an IPv4 address fills the
// first four bytes); ports are in network byte order as on the wire. The local side is the
// user's side: the source of an outgoing packet, the destination of an incoming one.
struct socketInformation {
  uint16_t family = 0;  // 0 (not parsed or not IP), 4 or 6
  uint8_t protocol = 0;
  uint8_t localAddress[16] = {};
  uint8_t remoteAddress[16] = {};
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  std::string hostname;
};

// Names one socket in the classifier's verdict cache. The local address is never filled and,
// like the host name, is not part of the socket's identity.
struct SocketTrackingKey {
  uint16_t family = 0;
  uint8_t protocol = 0;
  uint8_t localAddress[16] = {};
  uint8_t remoteAddress[16] = {};
  uint16_t localPort = 0;   // network byte order
  uint16_t remotePort = 0;  // network byte order
  std::string hostname;
  // Set for UDP entries that must match only one remote endpoint; never from a packet.
  bool remoteSpecific = false;
};

// The parsed view of one user IP packet. Built and read on one thread.
class PacketInformation : public socketInformation {
 public:
  // Parses the IP and transport headers of `packet` (nullptr leaves the view empty). A packet
  // whose payload is no plain IP packet (compressed or aggregated) is logged and stays empty.
  PacketInformation(const Packet* packet, uint64_t flowId, bool incoming);

  SocketTrackingKey getTrackingKey() const;

  bool incoming = false;
  // IPv4 only: the fragment offset is not zero.
  bool isFragment = false;
  uint64_t flowId = 0;
  uint64_t packetLength = 0;
  uint64_t maxNonAggrPayloadLength = 0;
  uint8_t dscp = 0;
};

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_PACKETFILTERINGCOMMON_H_
