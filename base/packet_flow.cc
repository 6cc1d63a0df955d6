// Flow identity: one 64-bit key for both directions of a user connection.

#include <string>

#include "base/packet.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "rtc_base/ip_address.h"

namespace brevanto {
namespace {

constexpr uint16_t kDnsPort = 53;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpv6EchoRequest = 128;
constexpr uint8_t kIcmpv6EchoReply = 129;

// Every exchange with one DNS server shares one key: the client's port does not count.
inline void ApplyDnsRule(uint16_t& source, uint16_t& destination) {
  if (source == kDnsPort) {
    destination = 0;
  } else if (destination == kDnsPort) {
    source = 0;
  }
}

// The near side is the destination of a received packet and the source of a sent one. The
// layout is shared with the packet filters' flow id, which must give the same key.
inline uint64_t AssembleKey(uint32_t address, uint16_t source, uint16_t destination, bool received) {
  return received ? packetfiltering::AssembleFlowKey(address, destination, source)
                  : packetfiltering::AssembleFlowKey(address, source, destination);
}

}  // namespace

uint64_t Packet::ComputeFlowKey(bool received) const {
  if (payload_length_ < kIPv4MinHeaderLength) return 0;
  const uint8_t* ip = GetPacketPayload();
  const size_t length = payload_length_;
  // Every piece of a fragmented datagram is keyed by the far host alone: a later piece has no
  // ports to read (its bytes there are the user's data), and pieces of one datagram that went
  // into different flows would be queued and paced apart, too far apart for the far end to
  // put them together again.
  const bool fragment = isDatagramFragment(ip, length);
  uint32_t address;
  uint16_t source = 0;
  uint16_t destination = 0;
  if (IsIPv6Packet()) {
    std::memcpy(&address, ip + (received ? 8 : 24), sizeof(address));
    if (fragment) return AssembleKey(address, 0, 0, received);
    const auto [protocol, header] = searchIPv6Protocol(ip, length);
    if (protocol == ipproto::kIcmpv6) {
      if (header[0] != kIcmpv6EchoRequest && header[0] != kIcmpv6EchoReply) return 0;
      source = destination = LoadBE16(header + 4);
    } else if (protocol == ipproto::kTcp || protocol == ipproto::kUdp) {
      source = LoadBE16(header);
      destination = LoadBE16(header + 2);
      if (protocol == ipproto::kUdp) ApplyDnsRule(source, destination);
    }
    return AssembleKey(address, source, destination, received);
  }
  // Anything else is read as IPv4, without a version test.
  std::memcpy(&address, ip + (received ? 12 : 16), sizeof(address));
  if (fragment) return AssembleKey(address, 0, 0, received);
  const size_t header_length = size_t{ip[0] & 0x0Fu} * 4;
  const uint8_t* header = ip + header_length;
  switch (ip[9]) {
    case ipproto::kIcmp:
      if (length >= header_length + 8) {
        // Echo request (8) and reply (0) are flows keyed by their identifier; other types none.
        if ((header[0] & ~kIcmpEchoRequest) != 0) return 0;
        source = destination = LoadBE16(header + 4);
      }
      break;
    case ipproto::kUdp:
      if (length >= header_length + kUdpHeaderLength) {
        source = LoadBE16(header);
        destination = LoadBE16(header + 2);
        ApplyDnsRule(source, destination);
      }
      break;
    case ipproto::kTcp:
      if (length >= header_length + kTcpMinHeaderLength) {
        source = LoadBE16(header);
        destination = LoadBE16(header + 2);
      }
      break;
    default:
      break;
  }
  return AssembleKey(address, source, destination, received);
}

uint64_t Packet::PopulatePacketFlowIdUInt(bool received) {
  f_.flow_key = ComputeFlowKey(received);
  return f_.flow_key;
}

uint64_t Packet::GetPacketFlowIdUInt(bool received) {
  if (f_.flow_key != 0) return f_.flow_key;
  const uint64_t key = PopulatePacketFlowIdUInt(received);
  socket_tracking_key_ = packetfiltering::PacketInformation(this, key, received).getTrackingKey();
  return key;
}

uint64_t Packet::ConstructTcpPacketFlowIdUInt(const rtc::IPAddress& source, const rtc::IPAddress& destination,
                                              uint16_t sourcePort, uint16_t destinationPort, bool received) {
  const rtc::IPAddress& far = received ? source : destination;
  uint32_t address = 0;
  if (source.family() == AF_INET) {
    address = far.ipv4_address().s_addr;
  } else if (source.family() == AF_INET6) {
    const in6_addr a = far.ipv6_address();
    std::memcpy(&address, a.s6_addr, sizeof(address));
  }
  return AssembleKey(address, sourcePort, destinationPort, received);
}

std::string Packet::GetFlowUIntString(uint64_t key) {
  in_addr address;
  address.s_addr = static_cast<uint32_t>(key >> 32);
  return "Address: " + rtc::IPAddress(address).ToString() + ", Dst Port: " + std::to_string(key & 0xFFFF) +
         ", Src Port: " + std::to_string((key >> 16) & 0xFFFF);
}

}  // namespace brevanto
