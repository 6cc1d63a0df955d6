// Aggregation: the payloads of several small packets of one flow, each behind a 2-byte
// big-endian length, in one tunnel packet marked AGGREGATED_PACKET. A sequence-list trailer,
// when present, follows the last part.

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/packet.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr size_t kPartLengthField = 2;
constexpr size_t kMaxPartLength = 65535;

}  // namespace

bool Packet::AggregatePacket(const Packet& other) {
  if (IsInBandMessage() || &other == this) return false;
  const size_t other_payload = other.payload_length_;
  // An empty part reads as a malformed aggregate at the receiver, which then drops every part;
  // a part longer than its length field can say cannot be framed at all.
  if (other_payload == 0 || other_payload > kMaxPartLength) return false;
  uint8_t* payload = GetPacketPayload();
  if (!(GetFlags() & AGGREGATED_PACKET)) {
    if (payload_length_ == 0 || payload_length_ > kMaxPartLength) return false;
    if (payload_length_ + other_payload + 2 * kPartLengthField > max_payload_length_) return false;
    std::memmove(payload + kPartLengthField, payload, payload_length_);
    StoreBE16(payload, static_cast<uint16_t>(payload_length_));
    SetPayloadLength(payload_length_ + kPartLengthField);
    SetFlag(AGGREGATED_PACKET, true);
  } else if (payload_length_ + other_payload + kPartLengthField > max_payload_length_) {
    return false;
  }

  const size_t stored = f_.max_non_aggr_payload_length;
  f_.max_non_aggr_payload_length = std::max(stored != 0 ? stored : payload_length_, other_payload);

  StoreBE16(payload + payload_length_, static_cast<uint16_t>(other_payload));
  std::memcpy(payload + payload_length_ + kPartLengthField, other.GetPacketPayload(), other_payload);
  SetPayloadLength(payload_length_ + kPartLengthField + other_payload);
  f_.original_payload_length += other.f_.original_payload_length;

  // This packet now answers from its caches (its payload is aggregated); the other one from
  // its payload or its own caches.
  const bool pure_ack = IsTcpAck() && other.IsTcpAck();
  const uint8_t tcp_flags = GetTcpFlags() | other.GetTcpFlags();
  f_.cached_tcp_ack = pure_ack;
  f_.cached_tcp_flags = tcp_flags;
  return true;
}

std::vector<PacketOffset> Packet::GetAggregatedPacketOffsets() {
  std::vector<PacketOffset> offsets;
  GetAggregatedPacketOffsets(offsets);
  return offsets;
}

void Packet::GetAggregatedPacketOffsets(std::vector<PacketOffset>& offsets) {
  offsets.clear();
  const uint32_t flags = GetFlags();
  if (!(flags & AGGREGATED_PACKET) || (flags & FRAGMENT_PACKET)) return;
  size_t usable = payload_length_;
  if (flags & SEQUENCE_LIST_PACKET) usable -= GetSequenceListLength();
  const uint8_t* payload = GetPacketPayload();
  // A single byte left before the end is no part header and is ignored.
  for (size_t pos = 0; pos + kPartLengthField <= usable;) {
    const size_t part = LoadBE16(payload + pos);
    if (part == 0 || pos + kPartLengthField + part > usable) {
      RTC_LOG(LS_ERROR) << "Got bad packet len " << part << ", offset " << pos << ", payload_length " << usable;
      offsets.clear();
      SetLength(0);
      return;
    }
    offsets.push_back({pos + kPartLengthField, part});
    pos += kPartLengthField + part;
  }
}

bool Packet::DeaggregatePacket(Packet* newPacket, const PacketOffset& offset) const {
  if (!newPacket) {
    RTC_LOG(LS_ERROR) << "Not able to deaggregate packet, new packet is NULL";
    return false;
  }
  if (!(GetFlags() & AGGREGATED_PACKET)) {
    RTC_LOG(LS_ERROR) << "Not able to deaggregate non aggregated packet";
    return false;
  }
  if (offset.length > newPacket->max_payload_length_) {
    RTC_LOG(LS_ERROR) << "New packet with max payload " << newPacket->max_payload_length_
                      << " is not large enough to contain offset with length " << offset.length;
    return false;
  }
  // Offsets come from GetAggregatedPacketOffsets; one from anywhere else must still lie inside.
  if (offset.offset > payload_length_ || offset.length > payload_length_ - offset.offset) {
    RTC_LOG(LS_ERROR) << "Not able to deaggregate offset " << offset.offset << " with length " << offset.length
                      << " from payload length " << payload_length_;
    return false;
  }
  std::memmove(newPacket->GetPacketPayload(), GetPacketPayload() + offset.offset, offset.length);
  newPacket->SetPayloadLength(offset.length);
  newPacket->SetFlags(GetFlags() & ~AGGREGATED_PACKET);
  newPacket->SetFlowId(GetFlowId());
  return true;
}

bool Packet::AllowAggregationForFlow() const { return GetIPProtocol() == ipproto::kTcp; }

bool Packet::AllowCompressionForFlow() const { return !IsDns(); }

}  // namespace brevanto
