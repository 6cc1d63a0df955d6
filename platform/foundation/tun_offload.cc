/*
 * Converts between the large offloaded packets of a TUN device with virtio headers and ordinary IP
 * packets. On the read side, SplitOffloadedPacket either completes a checksum in place or cuts a
 * super-packet into segments in the caller's arena. On the write side, TunPacketWriter::Write
 * repeatedly asks RunLength how many packets can merge and passes that run to WriteRun, which
 * sends it with one gathered write. Both directions share the header parser and the checksum
 * helpers, which work on network-order values, while virtio fields stay in host order.
 */
#include "foundation/tun_offload.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace foundation {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
constexpr size_t kIPv6HeaderLength = 40;

// Assembles the value from single bytes, so it gives the network-order number on any host and at
// any alignment.
uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Load32(const uint8_t* p) { return static_cast<uint32_t>(Load16(p)) << 16 | Load16(p + 2); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, static_cast<uint16_t>(v >> 16));
  Store16(p + 2, static_cast<uint16_t>(v));
}
// For virtio fields, which are in host order; memcpy allows an unaligned address.
uint16_t LoadHost16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void StoreHost16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The IP and transport headers of a packet, as far as splitting and joining need them.
struct Headers {
  bool v6 = false;
  uint8_t protocol = 0;
  size_t ip_length = 0;    // IP header
  // At most 120: 60 bytes of IPv4 header with options plus 60 of TCP header with options. The
  // writer's head_ buffer relies on this bound.
  size_t headers = 0;      // IP and transport headers
  size_t payload = 0;      // transport payload
};

// Parses an IPv4 packet without fragmenting or an IPv6 packet whose next header is the
// transport; false for anything else or a packet shorter than its headers say.
bool ParseHeaders(const uint8_t* p, size_t length, Headers* h) {
  if (length < 20) return false;
  const uint8_t version = p[0] >> 4;
  if (version == 4) {
    h->v6 = false;
    h->ip_length = static_cast<size_t>(p[0] & 0x0F) * 4;
    // The mask covers the more-fragments bit and the 13-bit offset but not the don't-fragment bit,
    // so a packet with only DF set passes.
    if (h->ip_length < 20 || Load16(p + 6) & 0x3FFF) return false;  // a fragment
    h->protocol = p[9];
  } else if (version == 6) {
    h->v6 = true;
    h->ip_length = kIPv6HeaderLength;
    if (length < kIPv6HeaderLength) return false;
    h->protocol = p[6];
  } else {
    return false;
  }
  size_t transport = 0;
  if (h->protocol == kTcp) {
    // The fixed TCP header must be present before its data offset byte, at 12, can be read. UDP
    // reads nothing here, so the total check below is enough for it.
    if (length < h->ip_length + 20) return false;
    transport = static_cast<size_t>(p[h->ip_length + 12] >> 4) * 4;
    if (transport < 20) return false;
  } else if (h->protocol == kUdp) {
    transport = 8;
  } else {
    return false;
  }
  h->headers = h->ip_length + transport;
  if (h->headers > length) return false;
  h->payload = length - h->headers;
  return true;
}

// The pseudo header's sum for a transport segment of `length` bytes.
uint64_t PseudoHeaderSum(const uint8_t* ip, const Headers& h, size_t length) {
  // Only the addresses are read from the packet: 32 bytes at offset 8 for IPv6, 8 bytes at offset
  // 12 for IPv4. Protocol and length are added as plain numbers, which matches because ChecksumAdd
  // returns sums in network-order value.
  const uint64_t sum = h.v6 ? ChecksumAdd(ip + 8, 32, 0) : ChecksumAdd(ip + 12, 8, 0);
  return sum + h.protocol + length;
}

void SetIPv4HeaderChecksum(uint8_t* ip, size_t ip_length) {
  // The field lies inside the summed header, so it has to be zero while the sum is taken.
  Store16(ip + 10, 0);
  Store16(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(ip, ip_length, 0))));
}

// Sets the IP length fields for `payload` transport payload bytes behind `h`'s headers.
void SetIpLength(uint8_t* ip, const Headers& h, size_t payload) {
  if (h.v6) {
    // IPv6 counts only what follows its fixed 40 bytes, IPv4 the whole packet. With a 20-byte TCP
    // header and 1400 payload bytes that gives 1420 for IPv6 and, without IP options, 1440 for
    // IPv4. IPv4 must then redo its header checksum, and IPv6 has none.
    Store16(ip + 4, static_cast<uint16_t>(h.headers - kIPv6HeaderLength + payload));
  } else {
    Store16(ip + 2, static_cast<uint16_t>(h.headers + payload));
    SetIPv4HeaderChecksum(ip, h.ip_length);
  }
}

// The transport checksum is right (a UDP datagram over IPv4 may have none).
bool TransportChecksumValid(const uint8_t* ip, const Headers& h) {
  const size_t segment = h.headers - h.ip_length + h.payload;
  if (h.protocol == kUdp && !h.v6 && Load16(ip + h.ip_length + 6) == 0) return true;
  // Summing a segment with its stored checksum included gives all ones when the checksum is right.
  return ChecksumFold(ChecksumAdd(ip + h.ip_length, segment, PseudoHeaderSum(ip, h, segment))) == 0xFFFF;
}

// The IP headers of two packets of one flow agree where a joined packet keeps one copy.
bool SameIpHeader(const uint8_t* p, const uint8_t* lead, const Headers& h) {
  // Leaves out the fields that differ between packets of a flow: the length for IPv6; length,
  // identification and header checksum for IPv4. The caller must first have matched the version
  // and total header length, which keeps these reads inside `p`.
  if (h.v6) return std::memcmp(p, lead, 4) == 0 && std::memcmp(p + 6, lead + 6, 34) == 0;
  return p[1] == lead[1] && (p[6] & 0x40) == (lead[6] & 0x40) && std::memcmp(p + 8, lead + 8, 2) == 0 &&
         std::memcmp(p + 12, lead + 12, 8) == 0 && std::memcmp(p + 20, lead + 20, h.ip_length - 20) == 0;
}

}  // namespace

// Pieces can be chained through `sum` only if all but the last have even length, because an odd
// final byte is padded with a zero.
uint64_t ChecksumAdd(const uint8_t* data, size_t length, uint64_t sum) {
  // Summed in the host's byte order, 32 bits at a time; the folded result is turned to network
  // order at the end (the ones'-complement sum does not care where the bytes were swapped).
  uint64_t host = 0;
  while (length >= 8) {
    uint64_t word;
    std::memcpy(&word, data, 8);
    // Adding the two halves separately into 64 bits keeps the carries that a plain 64-bit addition
    // would drop.
    host += (word & 0xFFFFFFFF) + (word >> 32);
    data += 8;
    length -= 8;
  }
  if (length >= 4) {
    uint32_t word;
    std::memcpy(&word, data, 4);
    host += word;
    data += 4;
    length -= 4;
  }
  if (length >= 2) {
    host += LoadHost16(data);
    data += 2;
    length -= 2;
  }
  if (length == 1) {
    const uint8_t last[2] = {data[0], 0};
    host += LoadHost16(last);
  }
  uint16_t folded = ChecksumFold(host);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Bytes 12 34 (hex) load as 0x3412 on a little-endian host; the swap gives 0x1234, the value the
  // network-order callers add to.
  folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
#endif
  return sum + folded;
}

// Carries are added back until none remain, which can take more than one pass: 0x2FFFE becomes
// 0x10000, then 1.
uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

VirtioNetHeader VirtioNetHeader::Read(const uint8_t* bytes) {
  VirtioNetHeader h;
  h.flags = bytes[0];
  h.gso_type = bytes[1];
  h.hdr_len = LoadHost16(bytes + 2);
  h.gso_size = LoadHost16(bytes + 4);
  h.csum_start = LoadHost16(bytes + 6);
  h.csum_offset = LoadHost16(bytes + 8);
  return h;
}

void VirtioNetHeader::Write(uint8_t* bytes) const {
  bytes[0] = flags;
  bytes[1] = gso_type;
  StoreHost16(bytes + 2, hdr_len);
  StoreHost16(bytes + 4, gso_size);
  StoreHost16(bytes + 6, csum_start);
  StoreHost16(bytes + 8, csum_offset);
}

bool SplitOffloadedPacket(uint8_t* frame, size_t length, SegmentOutput* out) {
  if (length < VirtioNetHeader::kLength) return false;
  const VirtioNetHeader vnet = VirtioNetHeader::Read(frame);
  uint8_t* packet = frame + VirtioNetHeader::kLength;
  const size_t packet_length = length - VirtioNetHeader::kLength;
  // The ECN bit only says that the sender set CWR on the first segment, which the split keeps.
  const uint8_t gso_type = vnet.gso_type & 0x7F;

  if (gso_type == VirtioNetHeader::kGsoNone) {
    if (out->count == out->max_packets) return false;
    if (vnet.flags & VirtioNetHeader::kNeedsChecksum) {
      // The checksum field holds the pseudo header's sum; the rest is summed here.
      const size_t start = vnet.csum_start;
      const size_t field = start + vnet.csum_offset;
      // Also ensures that `start` lies within the packet, so the subtraction in the next line
      // cannot wrap.
      if (field + 2 > packet_length) return false;
      const uint16_t sum = ChecksumFold(ChecksumAdd(packet + start, packet_length - start, 0));
      Store16(packet + field, static_cast<uint16_t>(~sum));
    }
    // The view points into `frame`, not the arena, so it is valid only as long as the caller keeps
    // that buffer unchanged.
    out->packets[out->count++] = FlowPacket{packet, packet_length};
    return true;
  }

  Headers h;
  if (!ParseHeaders(packet, packet_length, &h) || vnet.gso_size == 0) return false;
  const bool tcp = gso_type == VirtioNetHeader::kGsoTcpV4 || gso_type == VirtioNetHeader::kGsoTcpV6;
  if (tcp ? h.protocol != kTcp : (gso_type != VirtioNetHeader::kGsoUdpL4 || h.protocol != kUdp)) return false;
  const size_t gso = vnet.gso_size;
  // Rounds up: 3000 payload bytes at a gso_size of 1400 make 3 segments of 1400, 1400 and 200. An
  // empty payload gives 0 and is refused below.
  const size_t segments = (h.payload + gso - 1) / gso;
  // All room is checked before the first copy, so a refusal leaves `out` untouched. The example
  // above, with 40 bytes of headers, needs 3 * 40 + 3000 = 3120 bytes of arena.
  if (segments == 0 || segments > kMaxSegmentsPerRead || out->count + segments > out->max_packets ||
      out->capacity - out->used < segments * h.headers + h.payload) {
    return false;
  }
  const uint32_t sequence = tcp ? Load32(packet + h.ip_length + 4) : 0;
  const uint16_t id = h.v6 ? 0 : Load16(packet + 4);
  const uint8_t tcp_flags = tcp ? packet[h.ip_length + 13] : 0;
  for (size_t i = 0; i < segments; ++i) {
    const size_t offset = i * gso;
    const size_t size = std::min(gso, h.payload - offset);
    uint8_t* segment = out->arena + out->used;
    std::memcpy(segment, packet, h.headers);
    std::memcpy(segment + h.headers, packet + h.headers + offset, size);
    // Consecutive segments get consecutive identifications, wrapping at 16 bits.
    if (!h.v6) Store16(segment + 4, static_cast<uint16_t>(id + i));
    SetIpLength(segment, h, size);
    uint8_t* transport = segment + h.ip_length;
    const size_t transport_length = h.headers - h.ip_length + size;
    if (tcp) {
      // Advances by payload bytes: a packet starting at sequence 1000 gives 1000, 2400 and 3800
      // for 1400-byte segments. The cast wraps as TCP sequence numbers do.
      Store32(transport + 4, static_cast<uint32_t>(sequence + offset));
      uint8_t flags = tcp_flags;
      // FIN and PSH apply to the end of the data, so only the last segment keeps them; CWR stays
      // on the first alone.
      if (i + 1 < segments) flags &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
      if (i > 0) flags &= static_cast<uint8_t>(~kTcpCwr);
      transport[13] = flags;
      // The copied header still carries the super-packet's checksum field, which must not enter
      // the new sum.
      Store16(transport + 16, 0);
      const uint64_t sum = ChecksumAdd(transport, transport_length, PseudoHeaderSum(segment, h, transport_length));
      Store16(transport + 16, static_cast<uint16_t>(~ChecksumFold(sum)));
    } else {
      Store16(transport + 4, static_cast<uint16_t>(transport_length));
      Store16(transport + 6, 0);
      const uint64_t sum = ChecksumAdd(transport, transport_length, PseudoHeaderSum(segment, h, transport_length));
      const uint16_t checksum = static_cast<uint16_t>(~ChecksumFold(sum));
      // Zero in a UDP header means "no checksum", so a computed zero is sent as 0xFFFF, its equal
      // in ones'-complement arithmetic.
      Store16(transport + 6, checksum == 0 ? 0xFFFF : checksum);
    }
    out->packets[out->count++] = FlowPacket{segment, h.headers + size};
    out->used += h.headers + size;
  }
  return true;
}

// Takes the packet at `first` as the model and extends the run until a packet doesn't fit. TCP
// payloads of 1400, 1400, 600 and 1400 in sequence give 3: the short one closes the run and the
// fourth starts another. `first` must be a valid index.
size_t TunPacketWriter::RunLength(std::span<const FlowPacket> packets, size_t first) const {
  const FlowPacket& lead = packets[first];
  Headers h;
  if (!ParseHeaders(lead.data, lead.length, &h) || h.payload == 0) return 1;
  const bool tcp = h.protocol == kTcp;
  if (!tcp && !udp_segmentation_) return 1;
  const uint8_t* lead_transport = lead.data + h.ip_length;
  // Only plain acknowledging segments join; a push ends a run, so it cannot start one.
  if ((tcp && lead_transport[13] != kTcpAck) || !TransportChecksumValid(lead.data, h)) return 1;
  const size_t transport_header = h.headers - h.ip_length;
  // Unsigned arithmetic lets a run continue across the wrap of the sequence space.
  uint32_t next_sequence = tcp ? Load32(lead_transport + 4) + static_cast<uint32_t>(h.payload) : 0;
  size_t total = h.headers + h.payload;
  size_t n = 1;
  while (first + n < packets.size() && n < kMaxRun) {
    const FlowPacket& p = packets[first + n];
    Headers ph;
    if (!ParseHeaders(p.data, p.length, &ph) || ph.protocol != h.protocol || ph.v6 != h.v6 ||
        ph.headers != h.headers || ph.payload == 0 || ph.payload > h.payload || total + ph.payload > 65535 ||
        !SameIpHeader(p.data, lead.data, h)) {
      break;
    }
    const uint8_t* transport = p.data + ph.ip_length;
    // Splitting cuts equal pieces with only the final one shorter, so nothing may follow a payload
    // smaller than the lead's.
    bool last = ph.payload < h.payload;
    if (tcp) {
      // Ports, acknowledgement, window and options as the lead's; the sequence follows on.
      const bool same_tcp = std::memcmp(transport, lead_transport, 4) == 0 &&
                            std::memcmp(transport + 8, lead_transport + 8, 4) == 0 &&
                            transport[12] == lead_transport[12] &&
                            std::memcmp(transport + 14, lead_transport + 14, 2) == 0 &&
                            std::memcmp(transport + 20, lead_transport + 20, transport_header - 20) == 0 &&
                            Load32(transport + 4) == next_sequence;
      // Only ACK, or ACK with PSH, is accepted. URG is therefore never set in a run, and the
      // urgent pointer needs no comparison.
      const bool push = transport[13] == (kTcpAck | kTcpPsh);
      if (!same_tcp || (transport[13] != kTcpAck && !push)) break;
      last = last || push;
    } else if (std::memcmp(transport, lead_transport, 4) != 0) {
      break;
    }
    // WriteRun discards the individual checksums and has the kernel compute new ones, so a damaged
    // segment admitted here would go out looking intact.
    if (!TransportChecksumValid(p.data, ph)) break;
    ++n;
    total += ph.payload;
    next_sequence += static_cast<uint32_t>(ph.payload);
    // A short segment or a push is the last of its run.
    if (last) break;
  }
  return n;
}

// `run` must be a non-empty span sized by RunLength, which has already parsed these headers; that
// is why the parse result is ignored below. Returns 0 or an errno.
int TunPacketWriter::WriteRun(int fd, std::span<const FlowPacket> run) {
  VirtioNetHeader vnet;
  size_t iov_count = 0;
  if (run.size() == 1) {
    vnet.Write(head_);
    // A header of zeros tells the kernel that there is no segmentation and no checksum left to do.
    iov_[iov_count++] = iovec{head_, VirtioNetHeader::kLength};
    iov_[iov_count++] = iovec{const_cast<uint8_t*>(run[0].data), run[0].length};
  } else {
    Headers h;
    ParseHeaders(run[0].data, run[0].length, &h);
    uint8_t* headers = head_ + VirtioNetHeader::kLength;
    std::memcpy(headers, run[0].data, h.headers);
    size_t payload = 0;
    for (const FlowPacket& p : run) payload += p.length - h.headers;
    SetIpLength(headers, h, payload);
    uint8_t* transport = headers + h.ip_length;
    const size_t transport_length = h.headers - h.ip_length + payload;
    const bool tcp = h.protocol == kTcp;
    const size_t checksum_offset = tcp ? 16 : 6;
    if (tcp) {
      // The last segment is the only one that may carry PSH, so its flags stand for the whole run.
      transport[13] = run.back().data[h.ip_length + 13];
    } else {
      Store16(transport + 4, static_cast<uint16_t>(transport_length));
    }
    // The kernel finishes the checksum: the field holds the pseudo header's sum.
    Store16(transport + checksum_offset, ChecksumFold(PseudoHeaderSum(headers, h, transport_length)));
    vnet.flags = VirtioNetHeader::kNeedsChecksum;
    vnet.gso_type = !tcp ? VirtioNetHeader::kGsoUdpL4 : h.v6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4;
    vnet.hdr_len = static_cast<uint16_t>(h.headers);
    // The lead's payload is the size the kernel cuts at. For IPv4 TCP without options and payloads
    // of 1400, 1400 and 600: gso_size 1400, hdr_len 40, csum_start 20, csum_offset 16.
    vnet.gso_size = static_cast<uint16_t>(run[0].length - h.headers);
    vnet.csum_start = static_cast<uint16_t>(h.ip_length);
    vnet.csum_offset = static_cast<uint16_t>(checksum_offset);
    vnet.Write(head_);
    iov_[iov_count++] = iovec{head_, VirtioNetHeader::kLength + h.headers};
    for (const FlowPacket& p : run) {
      // Payloads are gathered from where they lie, without copying. writev only reads them, which
      // makes the const_cast acceptable. A full run of 64 plus the header entry exactly fills
      // iov_.
      iov_[iov_count++] = iovec{const_cast<uint8_t*>(p.data + h.headers), p.length - h.headers};
    }
    joined_ += run.size() - 1;
  }
  for (;;) {
    // Counts attempts, including those interrupted by a signal and repeated.
    ++writes_;
    if (::writev(fd, iov_, static_cast<int>(iov_count)) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// `done` moves by whole runs, so a failed write reports the index of its run's first packet and
// the caller can resume there. If packets 0 to 2 went as one run and the next write fails,
// `written` is 3. Skipped empty packets count as done, and `written` may be null.
int TunPacketWriter::Write(int fd, std::span<const FlowPacket> packets, size_t* written) {
  size_t done = 0;
  while (done < packets.size()) {
    if (packets[done].length == 0) {
      ++done;
      continue;
    }
    const size_t run = RunLength(packets, done);
    const int error = WriteRun(fd, packets.subspan(done, run));
    if (error != 0) {
      if (written) *written = done;
      return error;
    }
    done += run;
  }
  if (written) *written = done;
  return 0;
}

}  // namespace foundation
