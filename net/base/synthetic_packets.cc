#include "net/base/synthetic_packets.h"

#include <cstring>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/transport_headers.h"
#include "packetfiltering/packetmangling.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr uint8_t kTimeToLive = 64;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpv6EchoRequest = 128;
constexpr uint8_t kTcpAck = 0x10;

void WriteIPv4Header(uint8_t* ip, uint16_t totalLength, uint16_t identification, uint8_t protocol,
                     uint8_t trafficClass, const rtc::IPAddress& source, const rtc::IPAddress& destination) {
  std::memset(ip, 0, kIPv4MinHeaderLength);
  ip[0] = 0x45;
  ip[1] = trafficClass;
  StoreBE16(ip + 2, totalLength);
  StoreBE16(ip + 4, identification);
  ip[8] = kTimeToLive;
  ip[9] = protocol;
  const in_addr src = source.ipv4_address();
  const in_addr dst = destination.ipv4_address();
  std::memcpy(ip + 12, &src, sizeof(src));
  std::memcpy(ip + 16, &dst, sizeof(dst));
}

void WriteIPv6Header(uint8_t* ip, uint16_t payloadLength, uint8_t protocol, uint8_t trafficClass,
                     const rtc::IPAddress& source, const rtc::IPAddress& destination) {
  StoreBE32(ip, 0x60000000u | uint32_t{trafficClass} << 20);
  StoreBE16(ip + 4, payloadLength);
  ip[6] = protocol;
  ip[7] = kTimeToLive;
  const in6_addr src = source.ipv6_address();
  const in6_addr dst = destination.ipv6_address();
  std::memcpy(ip + 8, &src, sizeof(src));
  std::memcpy(ip + 24, &dst, sizeof(dst));
}

}  // namespace

Packet* GeneratePacket(Packet* packet, uint16_t flowId, uint16_t flowSequenceNumber,
                       uint16_t connectionSequenceNumber, uint16_t length, const std::string& sourceAddress,
                       const std::string& destinationAddress, uint16_t sourcePort, uint16_t destinationPort,
                       const std::optional<std::string>& payload, uint8_t protocol, uint8_t trafficClass) {
  if (!packet) return nullptr;
  packet->SetFlowId(flowId);
  packet->SetFlowSequenceNumber(flowSequenceNumber);
  packet->SetConnectionSequenceNumber(connectionSequenceNumber);
  if (flowSequenceNumber == 1) packet->SetFlag(Packet::NEW_FLOW_PACKET, true);
  if (payload) {
    packet->SetPacketPayload(*payload);
  } else {
    // A length under the header's wraps to a payload no packet takes; SetPacketPayload refuses
    // it with its log line.
    packet->SetPacketPayloadRandom(static_cast<uint16_t>(length - Packet::HEADER_LENGTH));
  }

  rtc::IPAddress destination;
  rtc::IPAddress source;
  rtc::IPFromString(destinationAddress, &destination);
  rtc::IPFromString(sourceAddress, &source);
  uint8_t* ip = packet->GetPacketPayload();
  const size_t capacity = packet->GetMaxPayloadLength();
  const bool v4 = source.family() == AF_INET && destination.family() == AF_INET;
  const bool v6 = source.family() == AF_INET6 && destination.family() == AF_INET6;
  if (v4) {
    if (capacity >= kIPv4MinHeaderLength)
      WriteIPv4Header(ip, static_cast<uint16_t>(length - Packet::HEADER_LENGTH), flowSequenceNumber, protocol,
                      trafficClass, source, destination);
  } else if (v6) {
    if (capacity >= kIPv6HeaderLength)
      WriteIPv6Header(ip, static_cast<uint16_t>(length - Packet::HEADER_LENGTH - kIPv6HeaderLength), protocol,
                      trafficClass, source, destination);
    ip[0] = static_cast<uint8_t>((ip[0] & 0x0F) | 0x60);
  } else {
    RTC_LOG(LS_ERROR) << "strange: neither ip4 nor ip6. or both, at the same time.";
    return packet;
  }

  switch (protocol) {
    case ipproto::kIcmp:
    case ipproto::kIcmpv6: {
      IcmpHeader icmp;
      icmp.type = protocol == ipproto::kIcmp ? kIcmpEchoRequest : kIcmpv6EchoRequest;
      icmp.identifier = 1;
      icmp.sequence_number = 1;
      packet->SetL4Hdr(icmp);
      break;
    }
    case ipproto::kTcp: {
      TcpHeader tcp;
      tcp.source_port = sourcePort;
      tcp.destination_port = destinationPort;
      tcp.flags = kTcpAck;
      packet->SetL4Hdr(tcp);
      break;
    }
    case ipproto::kUdp: {
      UdpHeader udp;
      udp.source_port = sourcePort;
      udp.destination_port = destinationPort;
      const size_t headers = Packet::HEADER_LENGTH + (v4 ? kIPv4MinHeaderLength : kIPv6HeaderLength);
      udp.length = static_cast<uint16_t>(length - headers);
      packet->SetL4Hdr(udp);
      break;
    }
    default:
      break;
  }
  // Every checksum the packet has, so that a stack that receives it accepts it. A packet whose
  // IP header claims more than its payload holds keeps a zero transport checksum.
  packetfiltering::RecalculateAllChecksums(ip, packet->GetPayloadLength());
  return packet;
}

rtc::scoped_refptr<Packet> GeneratePacket(uint16_t flowId, uint16_t flowSequenceNumber,
                                          uint16_t connectionSequenceNumber, uint16_t length,
                                          const std::string& sourceAddress, const std::string& destinationAddress,
                                          uint16_t sourcePort, uint16_t destinationPort,
                                          const std::optional<std::string>& payload, uint8_t protocol,
                                          uint8_t trafficClass) {
  rtc::scoped_refptr<Packet> packet(Packet::Create(length));
  GeneratePacket(packet.get(), flowId, flowSequenceNumber, connectionSequenceNumber, length, sourceAddress,
                 destinationAddress, sourcePort, destinationPort, payload, protocol, trafficClass);
  return packet;
}

rtc::scoped_refptr<Packet> GeneratePacketFromPool(uint16_t flowId, uint16_t flowSequenceNumber,
                                                  uint16_t connectionSequenceNumber, uint16_t length,
                                                  const std::string& sourceAddress,
                                                  const std::string& destinationAddress, uint16_t sourcePort,
                                                  uint16_t destinationPort, const std::optional<std::string>& payload,
                                                  uint8_t protocol, uint8_t trafficClass) {
  rtc::scoped_refptr<Packet> packet(PacketManager.GetPacket(length));
  GeneratePacket(packet.get(), flowId, flowSequenceNumber, connectionSequenceNumber, length, sourceAddress,
                 destinationAddress, sourcePort, destinationPort, payload, protocol, trafficClass);
  return packet;
}

rtc::scoped_refptr<Packet> CopyPacket(const Packet& source) {
  rtc::scoped_refptr<Packet> copy(Packet::Create(source.GetLength()));
  if (copy) copy->CopyFrom(source);
  return copy;
}

}  // namespace brevanto
