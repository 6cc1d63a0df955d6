/*
 * Removes the IP header and the ports from packets of a known flow and rebuilds them at the other
 * end from values learned earlier. A flow starts with whole "learning" packets; the receiver
 * stores their header fields and reports this in the feedback bit of the packets it sends back,
 * after which the sender leaves the fields out. The two directions therefore share state:
 * compressor_ is keyed by flow key, decompressor_ by flow id, and receiving code updates sending
 * entries. No lock is taken here, so calls on one object must not overlap.
 */
#include "base/headercompressor.h"

#include <cstring>

#include "base/inner_ip.h"
#include "base/packet.h"
#include "base/packet_header.h"
#include "packetfiltering/packetmangling.h"
#include "rtc_base/location.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

// Longer payloads are sent as they are.
constexpr size_t kMaxCompressiblePayload = 1500;
// Both flags together mean that the first payload byte is a marker, on a learning packet or in
// front of compressed data. COMPRESSED_PACKET alone means bare data without a marker.
constexpr uint32_t kCompressionFlags = Packet::COMPRESSED_PACKET | Packet::COMPRESSION_MARKER_PACKET;

// The marker's top three bits: family, feedback, and whether compressed data follows. A learning
// IPv4 packet with feedback starts with 0xC0, an IPv6 data packet without feedback with 0x20 plus
// the low bits of its first byte.
constexpr uint8_t kMarkerIPv4 = 0x80;
constexpr uint8_t kMarkerFeedback = 0x40;
constexpr uint8_t kMarkerCompressedData = 0x20;
// An IPv6 header's first byte: version 6 in the high nibble; the marker keeps the low five bits.
constexpr uint8_t kMarkerIPv6FirstByteBits = 0x1F;
constexpr uint8_t kIPv6FirstByte = 0x60;
// Version 4 with a 20-byte header: the only IPv4 header a flow is compressed with.
constexpr uint8_t kIPv4FirstByte = 0x45;
// More-fragments flag and fragment offset of the IPv4 header's bytes 6-7.
constexpr uint16_t kIPv4FragmentBits = 0x3FFF;
// Leaves out the more-fragments flag, so the test in RememberIPv4 looks at the offset alone.
constexpr uint16_t kIPv4FragmentOffsetMask = 0x1FFF;
constexpr size_t kPortsLength = 4;

constexpr char kFlowIdZeroText[] = "Not decompressing packet with flow number 0";

// Bytes the compressor removes: the fixed IP header, plus the ports of TCP or the whole UDP header.
size_t ElidedSize(bool ipv6, uint8_t protocol) {
  // With 20 and 40 byte IP headers this gives 24 for TCP and 28 for UDP over IPv4, 44 and 48 over
  // IPv6. Both ends must arrive at the same size, or the data would land at the wrong offset.
  const size_t ip = ipv6 ? kIPv6HeaderLength : kIPv4MinHeaderLength;
  switch (protocol) {
    case ipproto::kTcp:
      // The rest of the TCP header, such as sequence numbers and checksum, differs from packet to
      // packet and so travels with the data.
      return ip + kPortsLength;
    case ipproto::kUdp:
      return ip + kUdpHeaderLength;
    default:
      return ip;
  }
}

bool HasPorts(uint8_t protocol) { return protocol == ipproto::kTcp || protocol == ipproto::kUdp; }

// The class straddles two bytes: 0x6B 0x8C gives 0xB8.
uint8_t IPv6TrafficClass(const uint8_t* ip) { return static_cast<uint8_t>((ip[0] << 4) | (ip[1] >> 4)); }

// For IPv6 the low bits of the first byte are part of the traffic class and must survive in the
// marker. For IPv4 nothing needs saving, as the first byte is known to be 0x45.
uint8_t Marker(bool ipv6, bool feedback, bool compressedData, uint8_t firstByte) {
  return static_cast<uint8_t>((ipv6 ? (firstByte & kMarkerIPv6FirstByteBits) : kMarkerIPv4) |
                              (feedback ? kMarkerFeedback : 0) | (compressedData ? kMarkerCompressedData : 0));
}

// Copies the fields that name a packet's connection (protocol, addresses, ports), which a
// receiver restores from the values it learned, into `out`; returns their number.
size_t ConnectionFields(const uint8_t* ip, bool ipv6, uint8_t protocol, uint8_t* out) {
  // Gives 13 bytes for IPv4 with ports and 9 without, 37 and 33 for IPv6. The caller must have
  // checked that the packet holds the header and ports.
  size_t n = 0;
  auto take = [&](size_t offset, size_t count) {
    std::memcpy(out + n, ip + offset, count);
    n += count;
  };
  if (ipv6) {
    take(6, 1);   // next header
    take(8, 32);  // addresses
  } else {
    take(9, 1);   // protocol
    take(12, 8);  // addresses
  }
  if (HasPorts(protocol)) take(ipv6 ? kIPv6HeaderLength : kIPv4MinHeaderLength, kPortsLength);
  return n;
}

// Empties the packet but leaves the object to its owner.
void Drop(Packet* packet) { packet->SetPayloadLength(0); }

}  // namespace

HeaderCompressor::HeaderCompressor() {
  compressor_.max_load_factor(1.0f);
  decompressor_.max_load_factor(1.0f);
  aging_.max_load_factor(1.0f);
}

HeaderCompressor::~HeaderCompressor() = default;

// ---- Sending side

void HeaderCompressor::CompressPacket(Packet* packet) {
  if (!packet) return;
  const uint32_t flags = packet->GetFlags();
  if (flags & Packet::COMPRESSED_PACKET) return;
  const size_t length = packet->GetPayloadLength();
  if (length > kMaxCompressiblePayload) return;
  // The receiving side asks for the key with true instead of false. The pairing of the two
  // directions rests on both forms giving the same key for one connection.
  const uint64_t flowKey = packet->GetPacketFlowIdUInt(false);
  if (flowKey == 0) return;

  uint8_t* ip = packet->GetPacketPayload();
  bool ipv6;
  if (packet->IsIPv6Packet()) {
    ipv6 = true;
  } else if (packet->IsIPv4Packet()) {
    ipv6 = false;
    // The receiver rebuilds a 20-byte header with the flow's stored fragment fields: a header
    // with options, or any fragment, would come out changed.
    if (ip[0] != kIPv4FirstByte || (LoadBE16(ip + 6) & kIPv4FragmentBits) != 0) return;
  } else {
    RTC_LOG(LS_ERROR) << "not ipv 4 or 6";
    return;
  }
  const uint8_t protocol = ipv6 ? ip[6] : ip[9];
  const uint8_t tos = ipv6 ? IPv6TrafficClass(ip) : ip[1];
  const size_t elided = ElidedSize(ipv6, protocol);
  // Too short to hold what would be removed, so the packet goes out unchanged.
  if (length < elided) return;

  // The receiver rebuilds nothing for flow id 0 (it can't name the flow), so such packets go whole.
  const uint16_t flowId = packet->GetFlowId();
  if (flowId == 0) return;
  // A new entry takes this packet's flow id and class, so the comparison with them below can't
  // fail for a flow's first packet.
  compressionValue& entry = CompressorEntry(flowKey, flowId, tos);

  uint8_t fields[kMaxConnectionFields];
  const size_t fieldCount = ConnectionFields(ip, ipv6, protocol, fields);
  // Zero length means that no packet has been sent under this key yet. The receiving side may have
  // created the entry already, without connection fields.
  if (entry.connectionLength == 0) {
    std::memcpy(entry.connection, fields, fieldCount);
    entry.connectionLength = static_cast<uint8_t>(fieldCount);
  }

  // Comparing the lengths first keeps memcmp within the stored bytes and tells apart protocols
  // with and without ports.
  if (fieldCount != entry.connectionLength || std::memcmp(fields, entry.connection, fieldCount) != 0) {
    // Another connection under the same flow key (DNS queries from other ports, another
    // address in the same IPv6 /32, TCP and UDP on the same ports): the peer learns and
    // rebuilds only the first connection's addresses and ports, so this one goes whole.
    return;
  }
  bool learning;
  // The receiver fills in the traffic class it stored and finds the entry by flow id, so a packet
  // that differs in either can't be shortened. The end of a TCP connection also goes whole.
  if (tos != entry.tos || flowId != entry.flowId || packet->IsTcpEnd()) {
    // The entry keeps its values, so the flow stays with learning packets until it is removed.
    entry.peerHasState = false;
    entry.haveReverseState = false;
    entry.markerAcknowledged = false;
    learning = true;
  } else {
    // Until feedback has shown that the peer stored the headers, leaving them out would make the
    // packet impossible to rebuild.
    learning = !entry.peerHasState;
  }

  if (learning) {
    // A learning packet keeps its full length; just its first byte is replaced, which the receiver
    // can restore from the marker.
    ip[0] = Marker(ipv6, entry.haveReverseState, false, ip[0]);
    packet->SetFlags(flags | kCompressionFlags);
    return;
  }
  const size_t dataLength = length - elided;
  // The marker is there to carry feedback. Once the peer itself sends compressed data, that
  // feedback has evidently arrived and the byte can be saved: a 128-byte IPv4 UDP packet shrinks
  // to 100 bytes instead of 101. RebuildIPv4 sets this flag; the IPv6 path doesn't, so IPv6 flows
  // keep the marker.
  if (entry.markerAcknowledged) {
    // Source and destination may overlap, which memmove allows and memcpy doesn't.
    std::memmove(ip, ip + elided, dataLength);
    packet->SetPayloadLength(dataLength);
    // Clearing the marker flag matters: with it set, the receiver would take the first data byte
    // for a marker.
    packet->SetFlags((flags | Packet::COMPRESSED_PACKET) & ~Packet::COMPRESSION_MARKER_PACKET);
  } else {
    ip[0] = Marker(ipv6, entry.haveReverseState, true, ip[0]);
    std::memmove(ip + 1, ip + elided, dataLength);
    packet->SetPayloadLength(dataLength + 1);
    packet->SetFlags(flags | kCompressionFlags);
  }
}

// ---- Receiving side

const std::vector<uint16_t>& HeaderCompressor::DecompressBatch(PacketBatch& packets) {
  // Both containers are members reused by each batch, so the returned reference holds its contents
  // until the next call.
  missing_.clear();
  to_report_.clear();
  for (const rtc::scoped_refptr<Packet>& packet : packets) {
    // Other results, such as TCP_END_NOT_STORED or NOTHING_STORED, don't make a flow count as
    // missing.
    if (packet && DecompressPacketWithoutAgingFlows(packet.get()) == DECOMPRESS_FAILED)
      missing_.insert(packet->GetFlowId());
  }
  if (missing_.empty()) return to_report_;
  // Only failures need the time: a batch that decompresses reads no clock.
  const int64_t now = rtc::TimeMillis();
  // Must come before the loop below fills aging_. Entries already there mean that an earlier post
  // is still looking after them.
  if (aging_.empty()) PostPruneWhileMissingTask();
  for (uint16_t flowId : missing_) {
    // A flow is reported at its first failure, then again only after a pause. Were the threshold
    // 1000 ms, failures at 0, 600 and 1200 would report once, and one at 2300 again, because each
    // failure moves the stored time forward.
    auto [it, added] = aging_.try_emplace(flowId, now);
    if (added) {
      to_report_.push_back(flowId);
      continue;
    }
    const int64_t sinceLastFailure = now - it->second;
    it->second = now;
    if (sinceLastFailure >= aging_threshold_ms_) to_report_.push_back(flowId);
  }
  return to_report_;
}

int HeaderCompressor::DecompressPacketWithoutAgingFlows(Packet* packet) {
  const uint32_t flags = packet->GetFlags();
  // Uncompressed packets are passed through untouched.
  if (!(flags & Packet::COMPRESSED_PACKET)) return NOTHING_TO_REBUILD;
  const uint16_t flowId = packet->GetFlowId();
  const size_t length = packet->GetPayloadLength();
  const uint8_t* payload = packet->GetPacketPayload();
  const bool hasMarker = (flags & Packet::COMPRESSION_MARKER_PACKET) != 0;

  auto it = decompressor_.find(flowId);
  if (it != decompressor_.end()) {
    bool ipv6 = it->second.isIPv6 != 0;
    // A learning packet names its own family; an entry left from an earlier flow of the
    // other family must not rewrite its first byte.
    if (hasMarker && length > 0 && !(payload[0] & kMarkerCompressedData)) ipv6 = !(payload[0] & kMarkerIPv4);
    return ipv6 ? DecompressIPv6(packet, &it->second) : DecompressIPv4(packet, &it->second);
  }
  if (hasMarker) {
    // Must precede the read of the first byte below.
    if (length == 0) {
      RTC_LOG(LS_ERROR)
          << "Compressed packet payload too small for embedded feedback in DecompressPacketWithoutAgingFlows ("
          << length << " bytes)";
      Drop(packet);
      return DECOMPRESS_FAILED;
    }
    // No entry exists yet, so the marker is the one source for the family. The null entry tells
    // the callee to learn the flow if the packet allows it.
    return (payload[0] & kMarkerIPv4) ? DecompressIPv4(packet, nullptr) : DecompressIPv6(packet, nullptr);
  }
  // Bare data for an unknown flow: no header values are at hand to rebuild it with, so it is
  // emptied and counted as a failure.
  RTC_LOG(LS_ERROR) << "packet with flow number " << flowId << " has no message and is not saved";
  Drop(packet);
  return DECOMPRESS_FAILED;
}

int HeaderCompressor::DecompressIPv4(Packet* packet, decompressionValue* entry) {
  const uint16_t flowId = packet->GetFlowId();
  if (flowId == 0) {
    RTC_LOG(LS_ERROR) << kFlowIdZeroText;
    // The packet is left as it came, flags included; it is neither emptied nor reported as
    // missing.
    return NOTHING_STORED;
  }
  const uint32_t flags = packet->GetFlags();
  const size_t length = packet->GetPayloadLength();
  uint8_t* ip = packet->GetPacketPayload();
  const uint8_t* data = ip;
  size_t dataLength = length;
  uint8_t marker = 0;
  bool learning = false;

  if (flags & Packet::COMPRESSION_MARKER_PACKET) {
    if (length == 0) {
      RTC_LOG(LS_ERROR) << "Compressed packet payload too small for embedded feedback (" << 0 << " bytes, need " << 1
                        << ")";
      Drop(packet);
      return DECOMPRESS_FAILED;
    }
    // Saved before the first byte is overwritten, because the feedback bit is read from it further
    // down.
    marker = ip[0];
    if (marker & kMarkerCompressedData) {
      // Steps over the marker, so that the rebuild sees the same data with or without one.
      ++data;
      --dataLength;
    } else {
      learning = true;
      // The sender compresses IPv4 only with this first byte, so it can be put back without having
      // been sent. With the flags cleared the packet is whole again.
      ip[0] = kIPv4FirstByte;
      packet->SetFlags(flags & ~kCompressionFlags);
      // For a flow already known the stored values stay as they are; the learning packet is merely
      // restored and its feedback read.
      if (!entry) {
        // The restored packet is delivered, but no entry is made for a connection that is ending.
        if (packet->IsTcpEnd()) return TCP_END_NOT_STORED;
        const char* tooSmall = nullptr;
        // The length test comes first so that the protocol byte is read only if present. The
        // minimum is 20 bytes, 28 with UDP and 40 with TCP, which also covers the ports that
        // RememberIPv4 reads.
        if (length < kIPv4MinHeaderLength) {
          tooSmall = "Compressed packet payload too small for IPv4 header, flow ";
        } else if (ip[9] == ipproto::kUdp && length < kIPv4MinHeaderLength + kUdpHeaderLength) {
          tooSmall = "Compressed packet payload too small for IPv4 UDP header, flow ";
        } else if (ip[9] == ipproto::kTcp && length < kIPv4MinHeaderLength + kTcpMinHeaderLength) {
          tooSmall = "Compressed packet payload too small for IPv4 TCP header, flow ";
        }
        if (tooSmall) {
          RTC_LOG(LS_ERROR) << tooSmall << flowId << ", length " << length;
          Drop(packet);
          return DECOMPRESS_FAILED;
        }
        const int remembered = RememberIPv4(packet);
        // HEADERS_REBUILT here means that the flow was learned and paired. Other results go back
        // to the caller even though the packet itself is whole.
        if (remembered != HEADERS_REBUILT) return remembered;
        entry = &decompressor_[flowId];
      }
    }
  }
  // Reached by compressed data whose flow was never learned.
  if (!entry) {
    RTC_LOG(LS_ERROR) << "could not save header values for compressed packet with flow number " << flowId;
    Drop(packet);
    return DECOMPRESS_FAILED;
  }
  // Without a marker the value is 0, so no feedback is applied.
  ApplyFeedback(*entry, marker);
  if (learning) return NOTHING_TO_REBUILD;
  return RebuildIPv4(packet, *entry, data, dataLength);
}

int HeaderCompressor::RememberIPv4(Packet* packet) {
  const uint8_t* ip = packet->GetPacketPayload();
  const uint16_t flowId = packet->GetFlowId();
  decompressionValue learned;
  learned.flowKey = packet->GetPacketFlowIdUInt(true);
  learned.tos = ip[1];
  // Kept as a running counter, which RebuildIPv4 advances for each packet.
  learned.identification = LoadBE16(ip + 4);
  learned.flagsFragment = LoadBE16(ip + 6);
  learned.ttl = ip[8];
  learned.protocol = ip[9];
  std::memcpy(learned.addresses, ip + 12, 8);
  if (HasPorts(learned.protocol)) {
    learned.sourcePort = LoadBE16(ip + kIPv4MinHeaderLength);
    learned.destinationPort = LoadBE16(ip + kIPv4MinHeaderLength + 2);
  }
  // Stored before the pairing test below, so the values remain even when that test returns a
  // failure.
  decompressor_[flowId] = learned;

  // The packet itself is whole again and is kept even when its flow can't be paired.
  if (learned.flowKey == 0 || (learned.flagsFragment & kIPv4FragmentOffsetMask) != 0)
    return DECOMPRESS_FAILED;
  // Makes the next marker sent in the other direction carry the feedback bit. The sending entry is
  // created if nothing has been sent yet.
  CompressorEntry(learned.flowKey, flowId, learned.tos).haveReverseState = true;
  return HEADERS_REBUILT;
}

int HeaderCompressor::RebuildIPv4(Packet* packet, decompressionValue& entry, const uint8_t* data, size_t dataLength) {
  const size_t total = ElidedSize(false, entry.protocol) + dataLength;
  // Checked before any byte moves, since the packet grows in place. The second limit is the 16-bit
  // total length field. 100 data bytes of a UDP flow need 128.
  if (total > packet->GetMaxPayloadLength() || total > 0xFFFF) {
    RTC_LOG(LS_ERROR) << "Decompressed packet of " << total << " bytes does not fit, flow " << packet->GetFlowId();
    Drop(packet);
    return DECOMPRESS_FAILED;
  }
  // The peer sends compressed data only after seeing feedback, so the first such packet shows that
  // markers towards it are no longer needed.
  if (!entry.compressedSeen) {
    entry.compressedSeen = true;
    auto it = compressor_.find(entry.flowKey);
    if (it != compressor_.end()) it->second.markerAcknowledged = true;
  }
  uint8_t* ip = packet->GetPacketPayload();
  // The data must move up before the header is written, because it lies where the header goes.
  std::memmove(ip + (total - dataLength), data, dataLength);
  uint8_t* transport = ip + kIPv4MinHeaderLength;
  if (HasPorts(entry.protocol)) {
    StoreBE16(transport, entry.sourcePort);
    StoreBE16(transport + 2, entry.destinationPort);
  }
  if (entry.protocol == ipproto::kUdp) {
    // Length and checksum aren't sent: the length follows from the data, and the checksum is
    // computed below once the addresses are in place.
    StoreBE16(transport + 4, static_cast<uint16_t>(dataLength + kUdpHeaderLength));
    StoreBE16(transport + 6, 0);
  }
  // The sender's own identification isn't transmitted, so a counter stands in: after a learned
  // value of 500 the first rebuilt packet gets 501. It wraps from 65535 to 0.
  ++entry.identification;
  ip[0] = kIPv4FirstByte;
  ip[1] = entry.tos;
  StoreBE16(ip + 2, static_cast<uint16_t>(total));
  StoreBE16(ip + 4, entry.identification);
  StoreBE16(ip + 6, entry.flagsFragment);
  ip[8] = entry.ttl;
  ip[9] = entry.protocol;
  // The header checksum is defined over a header in which this field is zero.
  StoreBE16(ip + 10, 0);
  std::memcpy(ip + 12, entry.addresses, 8);
  packet->SetPayloadLength(total);
  // The UDP checksum also covers the IP addresses, so it comes after them; the IP checksum needs
  // the header fields to be final.
  if (entry.protocol == ipproto::kUdp) packetfiltering::RecalculateUDPChecksum(ip, transport, total);
  packetfiltering::RecalculateIPChecksum(ip, total);
  packet->SetFlags(packet->GetFlags() & ~kCompressionFlags);
  return HEADERS_REBUILT;
}

int HeaderCompressor::DecompressIPv6(Packet* packet, decompressionValue* entry) {
  const uint16_t flowId = packet->GetFlowId();
  if (flowId == 0) {
    RTC_LOG(LS_ERROR) << kFlowIdZeroText;
    return NOTHING_STORED;
  }
  const uint32_t flags = packet->GetFlags();
  const size_t length = packet->GetPayloadLength();
  uint8_t* ip = packet->GetPacketPayload();
  const uint8_t* data = ip;
  size_t dataLength = length;
  uint8_t marker = 0;
  bool learning = false;

  if (flags & Packet::COMPRESSION_MARKER_PACKET) {
    if (length == 0) {
      RTC_LOG(LS_ERROR) << "Compressed IPv6 packet payload too small for feedback (" << 0 << " bytes)";
      Drop(packet);
      return DECOMPRESS_FAILED;
    }
    marker = ip[0];
    if (marker & kMarkerCompressedData) {
      ++data;
      --dataLength;
    } else {
      learning = true;
      // The marker's low four bits are the upper half of the traffic class: marker 0x0B gives back
      // 0x6B. This must happen before RememberIPv6 stores the first word.
      ip[0] = static_cast<uint8_t>(kIPv6FirstByte | (marker & 0x0F));
      packet->SetFlags(flags & ~kCompressionFlags);
    }
  }
  if (!entry) {
    // Bare data can't teach the flow, so without an entry it is dropped.
    if (!(flags & Packet::COMPRESSION_MARKER_PACKET)) {
      RTC_LOG(LS_ERROR) << "Decompressor could not save initial values for compressed IPv6 packet, flow " << flowId;
      Drop(packet);
      return DECOMPRESS_FAILED;
    }
    // Only a learning packet teaches the flow.
    int remembered = DECOMPRESS_FAILED;
    if (learning) {
      remembered = RememberIPv6(packet);
    } else {
      Drop(packet);
    }
    if (remembered != HEADERS_REBUILT) {
      RTC_LOG(LS_ERROR) << "could not save initial header values for packet";
      return remembered;
    }
    entry = &decompressor_[flowId];
  }
  ApplyFeedback(*entry, marker);
  if (learning) return NOTHING_TO_REBUILD;
  return RebuildIPv6(packet, *entry, data, dataLength);
}

int HeaderCompressor::RememberIPv6(Packet* packet) {
  const uint8_t* ip = packet->GetPacketPayload();
  const size_t length = packet->GetPayloadLength();
  const uint16_t flowId = packet->GetFlowId();
  const uint64_t flowKey = packet->GetPacketFlowIdUInt(true);
  if (flowKey == 0) {
    RTC_LOG(LS_ERROR) << "decompressor will not save initial values for packet with flow id " << flowKey;
    // The packet is whole and is kept; without a flow key it couldn't be paired with a sending
    // entry.
    return NOTHING_STORED;
  }
  // Needs 40 bytes, 60 with TCP and 48 with UDP, before the ports are read.
  if (length < kIPv6HeaderLength || (ip[6] == ipproto::kTcp && length < kIPv6HeaderLength + kTcpMinHeaderLength) ||
      (ip[6] == ipproto::kUdp && length < kIPv6HeaderLength + kUdpHeaderLength)) {
    Drop(packet);
    return DECOMPRESS_FAILED;
  }
  decompressionValue learned;
  learned.flowKey = flowKey;
  // Set from the start, so the first-packet step that RebuildIPv4 takes has no counterpart for
  // IPv6.
  learned.compressedSeen = true;
  learned.isIPv6 = 1;
  // Version, traffic class and flow label together, so the rebuild restores them with one write.
  learned.firstWord = LoadBE32(ip);
  learned.protocol = ip[6];
  // The shared ttl field holds the hop limit for IPv6.
  learned.ttl = ip[7];
  std::memcpy(learned.addresses, ip + 8, 32);
  if (HasPorts(learned.protocol)) {
    learned.sourcePort = LoadBE16(ip + kIPv6HeaderLength);
    learned.destinationPort = LoadBE16(ip + kIPv6HeaderLength + 2);
  }
  decompressor_[flowId] = learned;

  CompressorEntry(flowKey, flowId, IPv6TrafficClass(ip)).haveReverseState = true;
  return HEADERS_REBUILT;
}

int HeaderCompressor::RebuildIPv6(Packet* packet, const decompressionValue& entry, const uint8_t* data,
                                  size_t dataLength) {
  const size_t total = ElidedSize(true, entry.protocol) + dataLength;
  // The IPv6 length field leaves out the fixed header, so the 16-bit limit applies to the size
  // without those 40 bytes.
  if (total > packet->GetMaxPayloadLength() || total - kIPv6HeaderLength > 0xFFFF) {
    RTC_LOG(LS_ERROR) << "Decompressed packet of " << total << " bytes does not fit, flow " << packet->GetFlowId();
    Drop(packet);
    return DECOMPRESS_FAILED;
  }
  uint8_t* ip = packet->GetPacketPayload();
  std::memmove(ip + (total - dataLength), data, dataLength);
  uint8_t* transport = ip + kIPv6HeaderLength;
  if (HasPorts(entry.protocol)) {
    StoreBE16(transport, entry.sourcePort);
    StoreBE16(transport + 2, entry.destinationPort);
  }
  if (entry.protocol == ipproto::kUdp) {
    StoreBE16(transport + 4, static_cast<uint16_t>(dataLength + kUdpHeaderLength));
    StoreBE16(transport + 6, 0);
  }
  StoreBE32(ip, entry.firstWord);
  StoreBE16(ip + 4, static_cast<uint16_t>(total - kIPv6HeaderLength));
  ip[6] = entry.protocol;
  ip[7] = entry.ttl;
  std::memcpy(ip + 8, entry.addresses, 32);
  packet->SetPayloadLength(total);
  // UDP over IPv6 requires a checksum, so the zero written above can't stay. IPv6 itself has no
  // header checksum to compute.
  if (entry.protocol == ipproto::kUdp) packetfiltering::RecalculateUDPChecksum(ip, transport, total);
  packet->SetFlags(packet->GetFlags() & ~kCompressionFlags);
  return HEADERS_REBUILT;
}

// Flow id and class are used only for a new entry; an existing one keeps its own, and
// CompressPacket notices the difference.
HeaderCompressor::compressionValue& HeaderCompressor::CompressorEntry(uint64_t flowKey, uint16_t flowId, uint8_t tos) {
  auto [it, added] = compressor_.try_emplace(flowKey);
  if (added) {
    it->second.flowId = flowId;
    it->second.tos = tos;
  }
  return it->second;
}

// Feedback tells about the opposite direction: the peer has stored our headers, so the sending
// entry with the same flow key may start leaving them out.
void HeaderCompressor::ApplyFeedback(const decompressionValue& entry, uint8_t marker) {
  if (!(marker & kMarkerFeedback)) return;
  auto it = compressor_.find(entry.flowKey);
  if (it != compressor_.end()) it->second.peerHasState = true;
}

// ---- Flow state

void HeaderCompressor::FlowExpired(uint16_t flowId, uint64_t flowKey) {
  decompressor_.erase(flowId);
  // With a key one sending entry goes; without one, all entries holding this flow id are searched
  // out and removed.
  if (flowKey != 0) {
    compressor_.erase(flowKey);
    return;
  }
  std::erase_if(compressor_, [flowId](const auto& entry) { return entry.second.flowId == flowId; });
}

// Sends the flow back to learning packets until feedback arrives again. The entry and its
// connection fields stay.
void HeaderCompressor::FlowIdle(uint64_t flowKey) {
  auto it = compressor_.find(flowKey);
  if (it != compressor_.end()) it->second.peerHasState = false;
}

// An upper estimate of the growth: the marker byte isn't deducted, and a learning packet counts in
// full although it is already whole.
size_t HeaderCompressor::EstimatedDecompressedOverhead(const Packet* packet) const {
  if (!(packet->GetFlags() & Packet::COMPRESSED_PACKET)) return 0;
  auto it = decompressor_.find(packet->GetFlowId());
  if (it == decompressor_.end()) return 0;
  return ElidedSize(it->second.isIPv6 != 0, it->second.protocol);
}

// Leaves aging_ alone, so flows that failed recently aren't reported anew because of a reset.
void HeaderCompressor::Reset() {
  compressor_.clear();
  decompressor_.clear();
}

// ---- Aging of flows that failed

void HeaderCompressor::PostPruneWhileMissingTask() {
  rtc::Thread* thread = rtc::Thread::Current();
  if (!thread) return;
  // The safety flag keeps the task from running on a destroyed object.
  thread->PostDelayedTask(webrtc::SafeTask(task_safety_.flag(), [this] { PruneAgingFlows(); }), aging_threshold_ms_,
                          webrtc::Location("postPruneWhileMissingTask", __FILE__, __LINE__));
}

void HeaderCompressor::PruneAgingFlows() {
  const int64_t now = rtc::TimeMillis();
  // An entry exactly at the threshold stays for another round, while DecompressBatch already
  // reports a failure at that age.
  std::erase_if(aging_, [this, now](const auto& entry) { return now - entry.second > aging_threshold_ms_; });
  // Ending here stops the chain of tasks; the next failure finds aging_ empty and posts a new one.
  if (aging_.empty()) return;
  RTC_LOG(LS_INFO) << aging_.size() << " aging flows left";
  PostPruneWhileMissingTask();
}

}  // namespace brevanto
