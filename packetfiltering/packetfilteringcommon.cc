#include "packetfiltering/packetfilteringcommon.h"

#include <cstring>

#include "base/packet.h"
#include "rtc_base/logging.h"

namespace brevanto::packetfiltering {

PacketInformation::PacketInformation(const Packet* packet, uint64_t flowId, bool incoming)
    : incoming(incoming), flowId(flowId) {
  if (!packet) return;
  if (packet->IsPacketDataModified()) {
    RTC_LOG(LS_ERROR) << "Packet data modified when trying to parse packet information";
    return;
  }
  dscp = packet->GetDscp();
  packetLength = packet->GetPayloadLength();
  maxNonAggrPayloadLength = packet->GetMaxNonAggrPayloadLength();

  const uint8_t* ip = packet->GetPacketPayload();
  const size_t length = packet->GetPayloadLength();
  const uint8_t* source = nullptr;
  const uint8_t* destination = nullptr;
  size_t address_length = 0;
  const uint8_t* transport = nullptr;
  if (packet->IsIPv6Packet()) {
    family = 6;
    const auto [found, header] = searchIPv6Protocol(ip, length);
    protocol = found;
    if (found == ipproto::kTcp || found == ipproto::kUdp) transport = header;
    source = ip + 8;
    destination = ip + 24;
    address_length = 16;
  } else if (packet->IsIPv4Packet()) {
    family = 4;
    isFragment = (LoadBE16(ip + 6) & 0x1FFF) != 0;
    protocol = ip[9];
    const size_t header_length = size_t{ip[0] & 0x0Fu} * 4;
    if ((protocol == ipproto::kUdp && length >= header_length + kUdpHeaderLength) ||
        (protocol == ipproto::kTcp && length >= header_length + kTcpMinHeaderLength))
      transport = ip + header_length;
    source = ip + 12;
    destination = ip + 16;
    address_length = 4;
  } else {
    return;
  }
  std::memcpy(localAddress, incoming ? destination : source, address_length);
  std::memcpy(remoteAddress, incoming ? source : destination, address_length);
  if (transport) {
    // Ports stay in network byte order, as on the wire.
    std::memcpy(incoming ? &remotePort : &localPort, transport, 2);
    std::memcpy(incoming ? &localPort : &remotePort, transport + 2, 2);
  }
}

SocketTrackingKey PacketInformation::getTrackingKey() const {
  SocketTrackingKey key;
  key.family = family;
  key.protocol = protocol;
  std::memcpy(key.remoteAddress, remoteAddress, sizeof(key.remoteAddress));
  key.localPort = localPort;
  key.remotePort = remotePort;
  key.hostname = hostname;
  return key;
}

}  // namespace brevanto::packetfiltering
