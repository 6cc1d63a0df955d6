#ifndef BASE_INNER_IP_H_
#define BASE_INNER_IP_H_

// Reading the user's IP packet that a tunnel packet carries: protocol numbers and the walk
// over IPv6 extension headers to the upper-layer header. Every function checks its lengths
// before it reads; nothing here allocates or locks. Safe on any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace brevanto {

namespace ipproto {
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kAuthentication = 51;
constexpr uint8_t kIcmpv6 = 58;
constexpr uint8_t kNoNextHeader = 59;
constexpr uint8_t kDestinationOptions = 60;
}  // namespace ipproto

constexpr size_t kIPv4MinHeaderLength = 20;
constexpr size_t kIPv6HeaderLength = 40;
constexpr size_t kTcpMinHeaderLength = 20;
constexpr size_t kUdpHeaderLength = 8;
// The walk gives up after this many IPv6 extension headers.
constexpr int kMaxIPv6ExtensionHeaders = 32;

// Minimum upper-layer header size: 20 for TCP, 8 for UDP and ICMPv6, 0 for anything else.
inline size_t getProtocolHeaderSize(uint8_t protocol) {
  switch (protocol) {
    case ipproto::kTcp:
      return kTcpMinHeaderLength;
    case ipproto::kUdp:
    case ipproto::kIcmpv6:
      return kUdpHeaderLength;
    default:
      return 0;
  }
}

using IPv6ProtocolResult = std::pair<uint8_t, const uint8_t*>;

// The length of the IPv6 extension header of type `type` at `header`, whose first two bytes
// are in the buffer; 0 for ESP, no-next-header and types that are no extension header.
inline size_t getIPv6ExtensionHeaderLength(uint8_t type, const uint8_t* header) {
  switch (type) {
    case ipproto::kHopByHop:
    case ipproto::kRouting:
    case ipproto::kDestinationOptions:
      return (size_t{header[1]} + 1) * 8;
    case ipproto::kFragment:
      return 8;
    case ipproto::kAuthentication:
      return (size_t{header[1]} + 2) * 4;
    default:
      return 0;
  }
}

// Walks the IPv6 extension headers from `header`, whose type is `type`; `length` is the
// number of bytes from `header` to the end of the buffer. Returns the upper-layer protocol
// (TCP, UDP or ICMPv6) and its header when that header's minimum size lies inside the
// buffer, else (0, nullptr). ESP, no-next-header and unknown types end the walk.
inline IPv6ProtocolResult searchIPv6Protocol(uint8_t type, const uint8_t* header, size_t length,
                                             int depth) {
  for (;;) {
    if (length < 2 || depth >= kMaxIPv6ExtensionHeaders) return {0, nullptr};
    const size_t header_length = getIPv6ExtensionHeaderLength(type, header);
    if (header_length == 0 || header_length >= length) return {0, nullptr};
    const uint8_t next = header[0];
    header += header_length;
    length -= header_length;
    if (next == ipproto::kTcp || next == ipproto::kUdp || next == ipproto::kIcmpv6) {
      if (length < getProtocolHeaderSize(next)) return {0, nullptr};
      return {next, header};
    }
    type = next;
    ++depth;
  }
}

// The same walk from the fixed IPv6 header at `ipv6`, `length` bytes long.
inline IPv6ProtocolResult searchIPv6Protocol(const uint8_t* ipv6, size_t length) {
  if (length <= kIPv6HeaderLength) return {0, nullptr};
  const uint8_t next = ipv6[6];
  if (next == ipproto::kTcp || next == ipproto::kUdp || next == ipproto::kIcmpv6) {
    if (length < kIPv6HeaderLength + getProtocolHeaderSize(next)) return {0, nullptr};
    return {next, ipv6 + kIPv6HeaderLength};
  }
  if (next == ipproto::kNoNextHeader) return {0, nullptr};
  return searchIPv6Protocol(next, ipv6 + kIPv6HeaderLength, length - kIPv6HeaderLength, 0);
}

// The upper-layer protocol of an IPv6 packet, 0 when none is found.
inline uint8_t getIPv6Protocol(const uint8_t* ipv6, size_t length) {
  return searchIPv6Protocol(ipv6, length).first;
}

// The upper-layer header of an IPv6 packet, nullptr when none is found.
inline const uint8_t* getIPv6ProtocolHeader(const uint8_t* ipv6, size_t length) {
  return searchIPv6Protocol(ipv6, length).second;
}

// Bytes of extension headers between the fixed header and the upper-layer header; 0 when
// the upper-layer header is not found.
inline size_t getIPv6ExtensionLength(const uint8_t* ipv6, size_t length) {
  const uint8_t* header = getIPv6ProtocolHeader(ipv6, length);
  return header ? static_cast<size_t>(header - ipv6) - kIPv6HeaderLength : 0;
}

// The fragment header among an IPv6 packet's extension headers, nullptr when it has none.
inline const uint8_t* findIPv6FragmentHeader(const uint8_t* ipv6, size_t length) {
  if (length <= kIPv6HeaderLength) return nullptr;
  uint8_t type = ipv6[6];
  const uint8_t* header = ipv6 + kIPv6HeaderLength;
  size_t left = length - kIPv6HeaderLength;
  for (int depth = 0; depth < kMaxIPv6ExtensionHeaders && left >= 4; ++depth) {
    if (type == ipproto::kFragment) return left >= 8 ? header : nullptr;
    const size_t header_length = getIPv6ExtensionHeaderLength(type, header);
    if (header_length == 0 || header_length >= left) return nullptr;
    type = header[0];
    header += header_length;
    left -= header_length;
  }
  return nullptr;
}

// True when an IP packet's fragment offset is not 0, or, with `or_more_fragments`, when its
// more-fragments flag is set: in IPv4's header, in IPv6's fragment header (none: false).
inline bool hasFragmentBits(const uint8_t* ip, size_t length, bool or_more_fragments) {
  if (!ip || length == 0) return false;
  const uint8_t version = ip[0] >> 4;
  if (version == 4) {
    // The flag at 0x20 of byte 6, the offset in its low 5 bits and byte 7.
    const uint8_t mask = or_more_fragments ? 0x3Fu : 0x1Fu;
    return length >= kIPv4MinHeaderLength && ((ip[6] & mask) != 0 || ip[7] != 0);
  }
  if (version != 6) return false;
  // The offset in the top 13 bits of bytes 2-3, the flag in the lowest.
  const uint8_t* fragment = findIPv6FragmentHeader(ip, length);
  const uint8_t mask = or_more_fragments ? 0xF9u : 0xF8u;
  return fragment && (fragment[2] != 0 || (fragment[3] & mask) != 0);
}

// True for one piece of a fragmented datagram: IPv4 with the more-fragments flag or a fragment
// offset; IPv6 whose extension headers hold a fragment header with an offset or the
// more-fragments flag (an atomic fragment, offset 0 without the flag, is a whole datagram).
// Only the first piece holds the upper-layer header; the bytes behind the IP headers of a later
// piece are the user's data.
inline bool isDatagramFragment(const uint8_t* ip, size_t length) { return hasFragmentBits(ip, length, true); }

// True for a piece of a fragmented datagram other than the first (a fragment offset other
// than 0): its datagram's first piece, which holds the upper-layer header, went before it.
inline bool isLaterDatagramPiece(const uint8_t* ip, size_t length) { return hasFragmentBits(ip, length, false); }

// True when two packets are pieces of one fragmented datagram: the same addresses and
// identification (and, in IPv4, protocol).
inline bool isSameDatagram(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
  if (!isDatagramFragment(a, a_length) || !isDatagramFragment(b, b_length) || (a[0] >> 4) != (b[0] >> 4)) return false;
  if ((a[0] >> 4) == 4) {
    return a[9] == b[9] && std::memcmp(a + 4, b + 4, 2) == 0 && std::memcmp(a + 12, b + 12, 8) == 0;
  }
  return std::memcmp(a + 8, b + 8, 32) == 0 &&
         std::memcmp(findIPv6FragmentHeader(a, a_length) + 4, findIPv6FragmentHeader(b, b_length) + 4, 4) == 0;
}

// The TCP or UDP header of an IP packet `length` bytes long, with its protocol: behind the
// IPv4 header when its minimum size lies inside the buffer, or where the IPv6 walk ends;
// (0, nullptr) for any other packet.
inline IPv6ProtocolResult findTcpOrUdp(const uint8_t* ip, size_t length) {
  if (!ip || length == 0) return {0, nullptr};
  const uint8_t version = ip[0] >> 4;
  if (version == 6) {
    const IPv6ProtocolResult found = searchIPv6Protocol(ip, length);
    if (found.first == ipproto::kTcp || found.first == ipproto::kUdp) return found;
  } else if (version == 4 && length >= kIPv4MinHeaderLength) {
    const size_t header_length = size_t{ip[0] & 0x0Fu} * 4;
    const uint8_t protocol = ip[9];
    if ((protocol == ipproto::kTcp && length >= header_length + kTcpMinHeaderLength) ||
        (protocol == ipproto::kUdp && length >= header_length + kUdpHeaderLength))
      return {protocol, ip + header_length};
  }
  return {0, nullptr};
}

// The first byte after the IP and the upper-layer header (ICMP, UDP or TCP over IPv4; UDP
// or TCP over IPv6), with `length` reduced to the bytes from there on; nullptr when the
// headers cannot be read, and `length` is then not to be used.
const uint8_t* skipIpAndProtocolHeaders(const uint8_t* data, size_t& length);

}  // namespace brevanto

#endif  // BASE_INNER_IP_H_
