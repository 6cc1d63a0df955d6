#include "packetfiltering/packetmangling.h"

#include <algorithm>
#include <cstring>

#include "base/packet.h"
#include "base/packet_pool.h"

namespace brevanto::packetfiltering {
namespace {

constexpr size_t kIcmpHeaderLength = 8;
constexpr size_t kIPv4ChecksumOffset = 10;
constexpr size_t kIcmpChecksumOffset = 2;
constexpr size_t kUdpChecksumOffset = 6;
constexpr size_t kTcpChecksumOffset = 16;
constexpr uint16_t kIPv4FragmentOffsetMask = 0x1FFF;
constexpr uint16_t kIPv4MoreFragments = 0x2000;
constexpr uint16_t kDnsPort = 53;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRstAck = 0x14;

// ICMP destination unreachable, code 1 (host unreachable), behind a 20-byte IPv4 header.
constexpr uint8_t icmpV4HostUnreachablePacket[28] = {
    0x45, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// ICMPv6 destination unreachable, code 3 (address unreachable), behind the IPv6 header.
constexpr uint8_t icmpV6AddressUnreachablePacket[48] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x40,  // version..flow, payload length, next, hops
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // source
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // destination
    0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// One's-complement sum of 16-bit words taken in memory order. The sum does not depend on byte
// order up to a swap of its two bytes (RFC 1071), so adding whole native words and storing the
// folded result in native order writes the right bytes on any host. Every chunk added must
// start at an even offset of the summed stream.
uint64_t AddBytes(const uint8_t* p, size_t n, uint64_t sum) {
  // 32-bit words into four 64-bit accumulators: no carries to track for any IP packet (2^32
  // words would be needed to overflow one), and independent chains that the compiler can
  // vectorise.
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (; n >= 16; p += 16, n -= 16) {
    uint32_t w[4];
    std::memcpy(w, p, sizeof(w));
    s0 += w[0];
    s1 += w[1];
    s2 += w[2];
    s3 += w[3];
  }
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, sizeof(w));
    s0 += w;
  }
  if (n > 0) {
    uint32_t w = 0;
    std::memcpy(&w, p, n);  // an odd last byte becomes the first byte of a zero-padded word
    s1 += w;
  }
  const uint64_t local = s0 + s1 + s2 + s3;
  sum += local;
  sum += (sum < local);  // end-around carry
  return sum;
}

uint16_t FoldToChecksum(uint64_t sum) {
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void StoreChecksum(uint8_t* field, uint16_t checksum) { std::memcpy(field, &checksum, sizeof(checksum)); }

struct IpFrame {
  int version = 0;
  size_t header_length = 0;  // 20..60 for IPv4, 40 for IPv6 (extension headers excluded)
  size_t ip_length = 0;      // the length the IP header claims
};

// The IP header at `ip` when it and the length it claims lie inside `length` bytes.
bool ReadFrame(const uint8_t* ip, size_t length, IpFrame* frame) {
  if (!ip || length == 0) return false;
  frame->version = ip[0] >> 4;
  if (frame->version == 4) {
    if (length < kIPv4MinHeaderLength) return false;
    frame->header_length = size_t{ip[0] & 0x0Fu} * 4;
    frame->ip_length = LoadBE16(ip + 2);
    if (frame->header_length < kIPv4MinHeaderLength || frame->ip_length < frame->header_length) return false;
  } else if (frame->version == 6) {
    if (length < kIPv6HeaderLength) return false;
    frame->header_length = kIPv6HeaderLength;
    frame->ip_length = LoadBE16(ip + 4) + kIPv6HeaderLength;
  } else {
    return false;
  }
  return frame->ip_length <= length;
}

// Writes the checksum of the transport header at `transport`, covering the bytes from there to
// the end of the IP packet, with the pseudo-header when `pseudo_protocol` is not 0.
bool WriteTransportChecksum(uint8_t* ip, uint8_t* transport, size_t length, size_t min_header, size_t field_offset,
                            uint8_t pseudo_protocol, bool zero_is_ffff) {
  IpFrame frame;
  if (!transport || !ReadFrame(ip, length, &frame)) return false;
  const size_t offset = static_cast<size_t>(reinterpret_cast<uintptr_t>(transport) - reinterpret_cast<uintptr_t>(ip));
  if (offset < frame.header_length || offset > frame.ip_length || frame.ip_length - offset < min_header) return false;
  const size_t covered = frame.ip_length - offset;
  uint64_t sum = 0;
  if (pseudo_protocol != 0) {
    if (frame.version == 4) {
      const uint8_t tail[4] = {0, pseudo_protocol, static_cast<uint8_t>(covered >> 8), static_cast<uint8_t>(covered)};
      sum = AddBytes(ip + 12, 8, sum);
      sum = AddBytes(tail, sizeof(tail), sum);
    } else {
      uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, pseudo_protocol};
      StoreBE32(tail, static_cast<uint32_t>(covered));
      sum = AddBytes(ip + 8, 32, sum);
      sum = AddBytes(tail, sizeof(tail), sum);
    }
  }
  transport[field_offset] = 0;
  transport[field_offset + 1] = 0;
  uint16_t checksum = FoldToChecksum(AddBytes(transport, covered, sum));
  if (zero_is_ffff && checksum == 0) checksum = 0xFFFF;
  StoreChecksum(transport + field_offset, checksum);
  return true;
}

// Bits of the IPv6 fragment header's offset field: the offset, and the more-fragments flag.
constexpr uint16_t kIPv6FragmentOffsetMask = 0xFFF8;
constexpr uint16_t kIPv6MoreFragments = 0x0001;

// True when the chain of IPv6 extension headers before `transport` holds a fragment header
// with any of `bits` set in its offset field. The chain has already been walked and checked by
// searchIPv6Protocol.
bool HasIPv6FragmentBits(const uint8_t* ip, const uint8_t* transport, uint16_t bits) {
  uint8_t type = ip[6];
  for (const uint8_t* p = ip + kIPv6HeaderLength; p < transport;) {
    if (type == ipproto::kFragment && (LoadBE16(p + 2) & bits) != 0) return true;
    const size_t length = type == ipproto::kFragment ? 8
                          : type == ipproto::kAuthentication ? (size_t{p[1]} + 2) * 4 : (size_t{p[1]} + 1) * 8;
    type = p[0];
    p += length;
  }
  return false;
}

// The upper-layer header whose checksum the IP packet carries, found as the full recomputation
// finds it, with its protocol; nullptr for a fragment other than the first, and also for a first
// fragment unless `first_fragment`.
uint8_t* ChecksummedTransport(uint8_t* ip, const IpFrame& frame, bool first_fragment, uint8_t* protocol) {
  if (frame.version == 4) {
    const uint16_t skipped = first_fragment ? kIPv4FragmentOffsetMask : kIPv4FragmentOffsetMask | kIPv4MoreFragments;
    if (LoadBE16(ip + 6) & skipped) return nullptr;
    *protocol = ip[9];
    return ip + frame.header_length;
  }
  const auto [found, header] = searchIPv6Protocol(ip, frame.ip_length);
  // A whole datagram may still carry a fragment header (an atomic fragment).
  const uint16_t skipped = first_fragment ? kIPv6FragmentOffsetMask : kIPv6FragmentOffsetMask | kIPv6MoreFragments;
  if (!header || HasIPv6FragmentBits(ip, header, skipped)) return nullptr;
  *protocol = found;
  return const_cast<uint8_t*>(header);
}

// One's-complement addition of two 16-bit sums.
uint16_t AddFolded(uint16_t a, uint16_t b) {
  const uint32_t sum = uint32_t{a} + b;
  return static_cast<uint16_t>((sum & 0xFFFFu) + (sum >> 16));
}

// RFC 1624, equation 3: HC' = ~(~HC + ~m + m'), with m and m' the sums of the old and new words.
// Folded with end-around carries, the sum is 0 only when HC was 0xFFFF, which no valid IPv4
// header, TCP or ICMPv6 checksum is; so for valid input the result has the bytes of a full
// recomputation.
uint16_t AdjustChecksum(uint16_t checksum, uint16_t old_sum, uint16_t new_sum) {
  if (old_sum == new_sum) return checksum;
  uint32_t sum = uint32_t{static_cast<uint16_t>(~checksum)} + static_cast<uint16_t>(~old_sum) + new_sum;
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The bytes of the answered packet's quoted part, zero-filled where the packet is shorter.
void CopyQuoted(uint8_t* to, const uint8_t* from, size_t quoted, size_t available) {
  const size_t copied = std::min(quoted, available);
  std::memcpy(to, from, copied);
  std::memset(to + copied, 0, quoted - copied);
}

void SwapBytes(uint8_t* a, uint8_t* b, size_t n) { std::swap_ranges(a, a + n, b); }

// Swaps source and destination addresses; for IPv4 the header checksum is recomputed.
void SwapAddresses(uint8_t* ip, const IpFrame& frame) {
  if (frame.version == 4) {
    SwapBytes(ip + 12, ip + 16, 4);
    RecalculateIPChecksum(ip, frame.header_length);
  } else {
    SwapBytes(ip + 8, ip + 24, 16);
  }
}

// The upper-layer header of the answered packet when it carries `protocol` and is not a
// non-first fragment.
uint8_t* FindAnsweredTransport(uint8_t* ip, size_t length, const IpFrame& frame, uint8_t protocol) {
  if (frame.version == 4) {
    if ((LoadBE16(ip + 6) & kIPv4FragmentOffsetMask) != 0 || ip[9] != protocol) return nullptr;
    return ip + frame.header_length;
  }
  const auto [found, header] = searchIPv6Protocol(ip, std::min(length, frame.ip_length));
  if (found != protocol || HasIPv6FragmentBits(ip, header, kIPv6FragmentOffsetMask)) return nullptr;
  return const_cast<uint8_t*>(header);
}

}  // namespace

bool RecalculateIPChecksum(uint8_t* ip, size_t length) {
  if (!ip || length < kIPv4MinHeaderLength || (ip[0] >> 4) != 4) return false;
  const size_t header_length = size_t{ip[0] & 0x0Fu} * 4;
  if (header_length < kIPv4MinHeaderLength || header_length > length) return false;
  ip[kIPv4ChecksumOffset] = 0;
  ip[kIPv4ChecksumOffset + 1] = 0;
  StoreChecksum(ip + kIPv4ChecksumOffset, FoldToChecksum(AddBytes(ip, header_length, 0)));
  return true;
}

bool RecalculateICMPChecksum(uint8_t* ip, uint8_t* transport, size_t length) {
  const bool v6 = ip && length > 0 && (ip[0] >> 4) == 6;
  return WriteTransportChecksum(ip, transport, length, kIcmpHeaderLength, kIcmpChecksumOffset,
                                v6 ? ipproto::kIcmpv6 : 0, false);
}

bool RecalculateUDPChecksum(uint8_t* ip, uint8_t* transport, size_t length) {
  return WriteTransportChecksum(ip, transport, length, kUdpHeaderLength, kUdpChecksumOffset, ipproto::kUdp, true);
}

bool RecalculateTCPChecksum(uint8_t* ip, uint8_t* transport, size_t length) {
  return WriteTransportChecksum(ip, transport, length, kTcpMinHeaderLength, kTcpChecksumOffset, ipproto::kTcp,
                                false);
}

bool RecalculateAllChecksums(uint8_t* ip, size_t length) {
  // An IPv4 header gets its checksum even when the packet is cut short.
  if (ip && length > 0 && (ip[0] >> 4) == 4 && !RecalculateIPChecksum(ip, length)) return false;
  IpFrame frame;
  if (!ReadFrame(ip, length, &frame)) return false;
  uint8_t protocol = 0;
  uint8_t* transport = ChecksummedTransport(ip, frame, false, &protocol);
  if (!transport) return true;
  switch (protocol) {
    case ipproto::kIcmp:
    case ipproto::kIcmpv6:
      return RecalculateICMPChecksum(ip, transport, length);
    case ipproto::kTcp:
      return RecalculateTCPChecksum(ip, transport, length);
    case ipproto::kUdp:
      return RecalculateUDPChecksum(ip, transport, length);
    default:
      return true;
  }
}

uint16_t OnesComplementSum(const uint8_t* p, size_t n, uint16_t sum) {
  uint32_t total = sum;
  for (size_t i = 0; i + 1 < n; i += 2) total += LoadBE16(p + i);
  total = (total & 0xFFFFu) + (total >> 16);
  total = (total & 0xFFFFu) + (total >> 16);
  return static_cast<uint16_t>(total);
}

// A checksum that was wrong before the rewrite stays wrong by the same amount rather than being
// made to vouch for damaged bytes, so the receiver still drops the packet; telling would take
// the full sum that this saves.
bool UpdateChecksumsAfterRewrite(uint8_t* ip, size_t length, const RewriteSums& sums) {
  if (ip && length >= kIPv4MinHeaderLength && (ip[0] >> 4) == 4) {
    // The header of a packet cut short gets its checksum, as in the full form.
    const size_t header_length = size_t{ip[0] & 0x0Fu} * 4;
    if (header_length < kIPv4MinHeaderLength || header_length > length) return false;
    uint8_t* field = ip + kIPv4ChecksumOffset;
    StoreBE16(field, AdjustChecksum(LoadBE16(field), sums.addresses_before, sums.addresses_after));
  }
  IpFrame frame;
  if (!ReadFrame(ip, length, &frame)) return false;
  // The first fragment holds the upper-layer header, whose checksum covers the whole datagram:
  // the difference keeps the reassembled datagram valid, where a recomputation cannot.
  uint8_t protocol = 0;
  uint8_t* transport = ChecksummedTransport(ip, frame, true, &protocol);
  if (!transport) return true;
  size_t min_header;
  size_t field_offset;
  switch (protocol) {
    case ipproto::kTcp:
      min_header = kTcpMinHeaderLength;
      field_offset = kTcpChecksumOffset;
      break;
    case ipproto::kUdp:
      min_header = kUdpHeaderLength;
      field_offset = kUdpChecksumOffset;
      break;
    case ipproto::kIcmpv6:
      if (frame.version != 6) return true;
      min_header = kIcmpHeaderLength;
      field_offset = kIcmpChecksumOffset;
      break;
    default:
      return true;  // ICMP over IPv4 covers no address and has no port
  }
  const size_t offset = static_cast<size_t>(transport - ip);
  if (offset > frame.ip_length || frame.ip_length - offset < min_header) return false;
  uint8_t* field = transport + field_offset;
  const uint16_t checksum = LoadBE16(field);
  if (protocol == ipproto::kUdp && checksum == 0) {
    // Over IPv4 the sender computed no checksum, and none is needed after the rewrite either.
    // IPv6 has no such choice: there the full recomputation supplies the missing checksum.
    return frame.version == 4 || RecalculateAllChecksums(ip, length);
  }
  uint16_t updated = AdjustChecksum(checksum, AddFolded(sums.addresses_before, sums.ports_before),
                                    AddFolded(sums.addresses_after, sums.ports_after));
  if (protocol == ipproto::kUdp && updated == 0) updated = 0xFFFF;
  StoreBE16(field, updated);
  return true;
}

bool IsNonFirstFragment(const uint8_t* ip, const uint8_t* upper_layer) {
  if ((ip[0] >> 4) == 4) return (LoadBE16(ip + 6) & kIPv4FragmentOffsetMask) != 0;
  return upper_layer && HasIPv6FragmentBits(ip, upper_layer, kIPv6FragmentOffsetMask);
}

bool GenerateICMPUnreachableForPacket(const Packet* packet, rtc::scoped_refptr<Packet>& reply) {
  if (!packet) return false;
  const uint8_t* in = packet->GetPacketPayload();
  const size_t in_length = packet->GetPayloadLength();
  if (packet->IsIPv4Packet()) {
    const size_t header_length = size_t{in[0] & 0x0Fu} * 4;
    if (header_length < kIPv4MinHeaderLength) return false;
    const size_t total = header_length + 36;
    rtc::scoped_refptr<Packet> out(PacketManager.GetPacket(total));
    if (!out) return false;
    out->SetPayloadLength(total);
    uint8_t* o = out->GetPacketPayload();
    std::memcpy(o, icmpV4HostUnreachablePacket, sizeof(icmpV4HostUnreachablePacket));
    CopyQuoted(o + 28, in, header_length + 8, in_length);
    std::memcpy(o + 4, in + 4, 2);    // identification
    std::memcpy(o + 12, in + 16, 4);  // from the answered packet's destination
    std::memcpy(o + 16, in + 12, 4);  // to its source
    StoreBE16(o + 2, static_cast<uint16_t>(total));
    RecalculateICMPChecksum(o, o + 20, total);
    RecalculateIPChecksum(o, total);
    reply = std::move(out);
    return true;
  }
  if (packet->IsIPv6Packet()) {
    const size_t extensions = getIPv6ExtensionLength(in, in_length);
    const size_t total = extensions + 96;
    rtc::scoped_refptr<Packet> out(PacketManager.GetPacket(total));
    if (!out) return false;
    out->SetPayloadLength(total);
    uint8_t* o = out->GetPacketPayload();
    std::memcpy(o, icmpV6AddressUnreachablePacket, sizeof(icmpV6AddressUnreachablePacket));
    CopyQuoted(o + 48, in, extensions + 48, in_length);
    std::memcpy(o, in, 4);             // version, traffic class, flow label
    std::memcpy(o + 8, in + 24, 16);   // from the answered packet's destination
    std::memcpy(o + 24, in + 8, 16);   // to its source
    StoreBE16(o + 4, static_cast<uint16_t>(extensions + 56));
    RecalculateICMPChecksum(o, o + 40, total);
    reply = std::move(out);
    return true;
  }
  return false;
}

bool PacketToTcpRst(Packet* packet) {
  if (!packet || !(packet->IsIPv4Packet() || packet->IsIPv6Packet())) return false;
  uint8_t* ip = packet->GetPacketPayload();
  const size_t length = packet->GetPayloadLength();
  IpFrame frame;
  if (!ReadFrame(ip, length, &frame)) return false;
  uint8_t* tcp = FindAnsweredTransport(ip, length, frame, ipproto::kTcp);
  if (!tcp) return false;
  const size_t offset = static_cast<size_t>(tcp - ip);
  if (offset + kTcpMinHeaderLength > frame.ip_length) return false;
  const size_t tcp_header = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (tcp_header < kTcpMinHeaderLength || offset + tcp_header > frame.ip_length) return false;

  SwapAddresses(ip, frame);
  SwapBytes(tcp, tcp + 2, 2);
  const uint32_t seq = LoadBE32(tcp + 4);
  const uint32_t ack = LoadBE32(tcp + 8);
  // SYN and FIN each take one sequence number: the reset must acknowledge them, or the
  // sender's stack does not accept it.
  uint32_t consumed = static_cast<uint32_t>(frame.ip_length - offset - tcp_header);
  if (tcp[13] & kTcpSyn) ++consumed;
  if (tcp[13] & kTcpFin) ++consumed;
  StoreBE32(tcp + 4, ack);
  StoreBE32(tcp + 8, seq + consumed);
  tcp[13] = kTcpRstAck;
  StoreBE16(tcp + 14, 0);  // window
  return RecalculateTCPChecksum(ip, tcp, length);
}

bool PacketToDnsDecline(Packet* packet, bool nameError) {
  if (!packet || !(packet->IsIPv4Packet() || packet->IsIPv6Packet())) return false;
  uint8_t* ip = packet->GetPacketPayload();
  const size_t length = packet->GetPayloadLength();
  IpFrame frame;
  if (!ReadFrame(ip, length, &frame)) return false;
  uint8_t* udp = FindAnsweredTransport(ip, length, frame, ipproto::kUdp);
  // The UDP header and the first four bytes of the DNS header.
  if (!udp || static_cast<size_t>(udp - ip) + 12 > frame.ip_length) return false;
  if (LoadBE16(udp + 2) != kDnsPort) return false;

  SwapAddresses(ip, frame);
  SwapBytes(udp, udp + 2, 2);
  uint8_t* dns = udp + kUdpHeaderLength;
  dns[2] |= 0x80;                       // QR: a response
  dns[3] |= nameError ? 0x83 : 0x80;    // RA, and RCODE 3 (NXDOMAIN) for a name error
  return RecalculateUDPChecksum(ip, udp, length);
}

}  // namespace brevanto::packetfiltering
