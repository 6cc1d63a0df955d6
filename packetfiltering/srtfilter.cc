/*
 * Finds the UDP payload inside an IP packet and tests its fixed header fields against the SRT
 * layout. IsSrtPacket chains the two steps, while the byte-level tests can also be used alone on a
 * payload already at hand. Each test checks the length before it reads a field.
 */
#include "packetfiltering/srtfilter.h"

#include "base/packet.h"

namespace brevanto::packetfiltering {
namespace {

constexpr size_t kHandshakeMinLength = 40;
constexpr size_t kDataMinLength = 16;
constexpr uint8_t kControlBit = 0x80;
constexpr size_t kDestinationSocketOffset = 12;
constexpr size_t kVersionOffset = 16;
constexpr size_t kExtensionFieldOffset = 22;
constexpr size_t kHandshakeTypeOffset = 36;
constexpr uint16_t kSrtMagic = 0x4A17;
// Agreement (-2), conclusion (-1), wave-a-hand (0), induction (1).
constexpr int32_t kMinHandshakeType = -2;
constexpr int32_t kMaxHandshakeType = 1;

}  // namespace

const uint8_t* GetSrtPayload(const Packet* packet, size_t* length) {
  if (length) *length = 0;
  if (!packet) return nullptr;
  const uint8_t* ip = packet->GetPacketPayload();
  const size_t ip_length = packet->GetPayloadLength();
  const uint8_t* udp = nullptr;
  if (packet->IsIPv6Packet()) {
    const auto [protocol, header] = searchIPv6Protocol(ip, ip_length);
    if (protocol == ipproto::kUdp) udp = header;
  } else if (packet->IsIPv4Packet()) {
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    const size_t header_length = size_t{ip[0] & 0x0Fu} * 4;
    if (ip[9] == ipproto::kUdp && ip_length >= header_length + kUdpHeaderLength) udp = ip + header_length;
  }
  if (!udp) return nullptr;
  // The UDP length field is not trusted: the payload runs to the end of the IP packet.
  const size_t offset = static_cast<size_t>(udp - ip) + kUdpHeaderLength;
  // With a 20-byte IPv4 header the offset is 28, so a 28-byte packet has no payload. The test also
  // keeps the subtraction below from wrapping.
  if (offset >= ip_length) return nullptr;
  if (length) *length = ip_length - offset;
  return ip + offset;
}

bool IsSrtHandshake(const uint8_t* bytes, size_t length) {
  // The last field read is the four-byte type at offset 36, which ends exactly at byte 40.
  if (!bytes || length < kHandshakeMinLength) return false;
  if (bytes[0] != kControlBit || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0) return false;
  const uint32_t version = LoadBE32(bytes + kVersionOffset);
  if (version != 4 && version != 5) return false;
  // The magic is enough by itself, so the type is not looked at then.
  if (LoadBE16(bytes + kExtensionFieldOffset) == kSrtMagic) return true;
  // Read as signed because two types are negative: 0xFFFFFFFF becomes -1, a conclusion.
  const auto type = static_cast<int32_t>(LoadBE32(bytes + kHandshakeTypeOffset));
  return type >= kMinHandshakeType && type <= kMaxHandshakeType;
}

bool IsSrtPacket(const Packet* packet) {
  size_t length = 0;
  const uint8_t* payload = GetSrtPayload(packet, &length);
  return payload && IsSrtHandshake(payload, length);
}

bool IsPlausibleSrtData(const uint8_t* bytes, size_t length) {
  // Sixteen bytes just cover the socket id at offsets 12 to 15.
  return bytes && length >= kDataMinLength && !(bytes[0] & kControlBit) &&
         LoadBE32(bytes + kDestinationSocketOffset) != 0;
}

}  // namespace brevanto::packetfiltering
