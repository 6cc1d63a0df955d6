// Upper-layer headers of synthetic packets.

#include "base/packet.h"
#include "base/transport_headers.h"

namespace brevanto {
namespace {

// Where an upper-layer header of `size` bytes goes in `packet`: behind the IPv4 header, or at
// the upper-layer header that the IPv6 extension-header walk finds. nullptr when the payload
// is no IP packet, no upper-layer header is found or the capacity has no room for the header.
uint8_t* TransportHeaderPosition(Packet& packet, size_t size) {
  const size_t capacity = packet.GetMaxPayloadLength();
  uint8_t* ip = packet.GetPacketPayload();
  size_t offset;
  if (packet.IsIPv6Packet()) {
    if (capacity < kIPv6HeaderLength + size) return nullptr;
    const uint8_t* header = getIPv6ProtocolHeader(ip, packet.GetPayloadLength());
    if (!header) return nullptr;
    offset = static_cast<size_t>(header - ip);
  } else if (packet.IsIPv4Packet()) {
    if (capacity < kIPv4MinHeaderLength + size) return nullptr;
    offset = size_t{ip[0] & 0x0Fu} * 4;
  } else {
    return nullptr;
  }
  // An IPv4 header with options, or an extension-header chain, may leave no room behind it.
  return offset + size <= capacity ? ip + offset : nullptr;
}

template <typename Header>
void WriteTransportHeader(Packet& packet, const Header& header) {
  if (uint8_t* position = TransportHeaderPosition(packet, Header::kLength)) header.Write(position);
}

}  // namespace

void Packet::SetL4Hdr(const TcpHeader& header) { WriteTransportHeader(*this, header); }

void Packet::SetL4Hdr(const UdpHeader& header) { WriteTransportHeader(*this, header); }

void Packet::SetL4Hdr(const IcmpHeader& header) { WriteTransportHeader(*this, header); }

}  // namespace brevanto
