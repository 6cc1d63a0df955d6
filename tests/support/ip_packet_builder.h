#ifndef TESTS_SUPPORT_IP_PACKET_BUILDER_H_
#define TESTS_SUPPORT_IP_PACKET_BUILDER_H_

// Crafts IPv4 and IPv6 packets for tests, with checksums computed here by a plain RFC 1071
// loop (independent of the engine's own checksum code), and checks them the same way.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "base/packet.h"

namespace brevanto_test {

using Bytes = std::vector<uint8_t>;

inline void PutBE16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void PutBE32(Bytes& b, size_t at, uint32_t v) {
  PutBE16(b, at, static_cast<uint16_t>(v >> 16));
  PutBE16(b, at + 2, static_cast<uint16_t>(v));
}
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t GetBE32(const uint8_t* p) { return uint32_t{GetBE16(p)} << 16 | GetBE16(p + 2); }

// Sum of big-endian 16-bit words, an odd last byte padded with zero, folded.
inline uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += GetBE16(p + i);
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

inline Bytes V4(const std::string& text) {
  Bytes b(4);
  inet_pton(AF_INET, text.c_str(), b.data());
  return b;
}
inline Bytes V6(const std::string& text) {
  Bytes b(16);
  inet_pton(AF_INET6, text.c_str(), b.data());
  return b;
}

inline Bytes Tcp(uint16_t src, uint16_t dst, uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& payload = {},
                 uint8_t header_words = 5) {
  Bytes b(header_words * 4, 0);
  PutBE16(b, 0, src);
  PutBE16(b, 2, dst);
  PutBE32(b, 4, seq);
  PutBE32(b, 8, ack);
  b[12] = static_cast<uint8_t>(header_words << 4);
  b[13] = flags;
  PutBE16(b, 14, 65535);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes Udp(uint16_t src, uint16_t dst, const Bytes& payload = {}) {
  // Sized at once: GCC 12 sees a false bounds overflow in an insert that grows the vector.
  Bytes b(8 + payload.size(), 0);
  PutBE16(b, 0, src);
  PutBE16(b, 2, dst);
  PutBE16(b, 4, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 8);
  return b;
}

inline Bytes Icmp(uint8_t type, uint8_t code, uint16_t id, uint16_t seq) {
  Bytes b(8, 0);
  b[0] = type;
  b[1] = code;
  PutBE16(b, 4, id);
  PutBE16(b, 6, seq);
  return b;
}

constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1, kIcmpv6 = 58;

inline size_t ChecksumOffset(uint8_t protocol) {
  switch (protocol) {
    case kTcp:
      return 16;
    case kUdp:
      return 6;
    case kIcmp:
    case kIcmpv6:
      return 2;
    default:
      return SIZE_MAX;
  }
}

// The transport checksum of `transport` (starting at `offset` of the IP packet `ip`).
inline uint16_t TransportChecksum(const Bytes& ip, size_t offset, uint8_t protocol) {
  const size_t covered = ip.size() - offset;
  uint32_t sum = 0;
  const bool v6 = (ip[0] >> 4) == 6;
  if (v6) {
    sum = SumWords(ip.data() + 8, 32);
    sum = SumWords(ip.data() + 8, 0, sum + (covered >> 16) + (covered & 0xFFFF) + protocol);
  } else if (protocol != kIcmp) {
    sum = SumWords(ip.data() + 12, 8);
    sum = SumWords(ip.data(), 0, sum + protocol + static_cast<uint32_t>(covered));
  }
  Bytes copy(ip.begin() + offset, ip.end());
  copy[ChecksumOffset(protocol)] = copy[ChecksumOffset(protocol) + 1] = 0;
  uint16_t checksum = static_cast<uint16_t>(~SumWords(copy.data(), copy.size(), sum));
  if (protocol == kUdp && checksum == 0) checksum = 0xFFFF;
  return checksum;
}

inline void FillTransportChecksum(Bytes& ip, size_t offset, uint8_t protocol) {
  if (ChecksumOffset(protocol) == SIZE_MAX || ip.size() < offset + ChecksumOffset(protocol) + 2) return;
  PutBE16(ip, offset + ChecksumOffset(protocol), TransportChecksum(ip, offset, protocol));
}

inline bool TransportChecksumValid(const Bytes& ip, size_t offset, uint8_t protocol) {
  return GetBE16(ip.data() + offset + ChecksumOffset(protocol)) == TransportChecksum(ip, offset, protocol);
}

inline bool IPv4HeaderChecksumValid(const Bytes& ip) {
  return SumWords(ip.data(), (ip[0] & 0x0F) * 4) == 0xFFFF;
}

struct IPv4Options {
  std::string src = "10.202.0.2";
  std::string dst = "203.0.113.5";
  uint8_t tos = 0;
  uint8_t header_words = 5;
  uint16_t id = 0x1234;
  uint16_t flags_fragment = 0;
};

inline Bytes IPv4(uint8_t protocol, const Bytes& transport, const IPv4Options& o = {}) {
  const size_t header = o.header_words * 4;
  Bytes b(header, 0);
  b[0] = static_cast<uint8_t>(0x40 | o.header_words);
  b[1] = o.tos;
  PutBE16(b, 2, static_cast<uint16_t>(header + transport.size()));
  PutBE16(b, 4, o.id);
  PutBE16(b, 6, o.flags_fragment);
  b[8] = 64;
  b[9] = protocol;
  const Bytes src = V4(o.src), dst = V4(o.dst);
  std::memcpy(&b[12], src.data(), 4);
  std::memcpy(&b[16], dst.data(), 4);
  PutBE16(b, 10, static_cast<uint16_t>(~SumWords(b.data(), header)));
  b.insert(b.end(), transport.begin(), transport.end());
  if ((o.flags_fragment & 0x3FFF) == 0) FillTransportChecksum(b, header, protocol);
  return b;
}

// An IPv6 extension header of `type` (0, 43, 60: length in 8-byte units after the first;
// 44: always 8 bytes; 51: `length` in 4-byte units minus 2) whose next header is `next`.
inline Bytes Extension(uint8_t type, uint8_t next, uint8_t length = 0) {
  size_t size = type == 44 ? 8 : type == 51 ? (length + 2) * 4 : (length + 1) * 8;
  Bytes b(size, 0);
  b[0] = next;
  b[1] = type == 44 ? 0 : length;
  return b;
}

struct IPv6Options {
  std::string src = "fd00:202::2";
  std::string dst = "2001:db8::5";
  uint8_t traffic_class = 0;
  uint32_t flow_label = 0xABCDE;
};

// `first` is the next-header value of the fixed header; `extensions` the chain bytes (their own
// next-header fields already set); `protocol` the upper layer, for its checksum.
inline Bytes IPv6(uint8_t first, const Bytes& extensions, uint8_t protocol, const Bytes& transport,
                  const IPv6Options& o = {}) {
  Bytes b(40, 0);
  PutBE32(b, 0, 0x60000000u | uint32_t{o.traffic_class} << 20 | (o.flow_label & 0xFFFFF));
  PutBE16(b, 4, static_cast<uint16_t>(extensions.size() + transport.size()));
  b[6] = first;
  b[7] = 64;
  const Bytes src = V6(o.src), dst = V6(o.dst);
  std::memcpy(&b[8], src.data(), 16);
  std::memcpy(&b[24], dst.data(), 16);
  b.insert(b.end(), extensions.begin(), extensions.end());
  b.insert(b.end(), transport.begin(), transport.end());
  FillTransportChecksum(b, 40 + extensions.size(), protocol);
  return b;
}

inline Bytes IPv6(uint8_t protocol, const Bytes& transport, const IPv6Options& o = {}) {
  return IPv6(protocol, {}, protocol, transport, o);
}

// The first `length` bytes of `bytes`.
inline Bytes Truncated(Bytes bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

// A packet made outside any pool with `ip` as its payload and `flags` as its flag word.
inline rtc::scoped_refptr<brevanto::Packet> PacketWith(const Bytes& ip, uint32_t flags = 0) {
  rtc::scoped_refptr<brevanto::Packet> packet(new brevanto::Packet(ip.size() + 100));
  std::memcpy(packet->GetPacketPayload(), ip.data(), ip.size());
  packet->SetPayloadLength(ip.size());
  packet->SetFlags(flags);
  return packet;
}

// The payload of `packet` as bytes.
inline Bytes PayloadOf(const brevanto::Packet& packet) {
  return Bytes(packet.GetPacketPayload(), packet.GetPacketPayload() + packet.GetPayloadLength());
}

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_IP_PACKET_BUILDER_H_
