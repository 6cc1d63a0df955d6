// Copying a packet with its properties.

#include "base/packet.h"
#include "base/packet_pool.h"

namespace brevanto {

bool Packet::CopyFrom(const Packet& source) {
  if (&source == this) return true;
  // The raw form checks the length against the capacity before it copies a byte.
  if (!CopyFrom(source.data_, source.length_)) return false;
  CopyPacketProperties(source);
  return true;
}

void Packet::CopyPacketProperties(const Packet& source) {
  SetLength(source.length_);
  // Every field but the retransmission history, which belongs to this packet.
  const bool retransmit_counted = f_.retransmit_counted;
  const uint16_t retransmit_count = f_.retransmit_count;
  f_ = source.f_;
  f_.retransmit_counted = retransmit_counted;
  f_.retransmit_count = retransmit_count;
  // A source that was never aggregated counts its own payload as its largest.
  f_.max_non_aggr_payload_length = source.GetMaxNonAggrPayloadLength();

  // Facts the source has not cached are read from its inner packet now, so that the copy
  // never parses its own.
  SetCachedDscp(source.f_.cached_dscp != 0 ? source.f_.cached_dscp : source.ExtractDscp());
  f_.cached_tcp_flags = source.GetTcpFlags();
  f_.cached_tcp_seq_num = source.GetTcpSeqNum();
  f_.conn_id = source.GetConnId();

  socket_tracking_key_ = source.socket_tracking_key_;
  hostname_ = source.hostname_;
}

Packet* PacketPool::GetPacket(const Packet& source, PacketClaim claim) {
  return CopyInto(GetPacket(source.GetPayloadLength(), claim), source);
}

Packet* PacketPool::GetPacket(const Packet& source, size_t payloadLength) {
  return CopyInto(GetPacket(payloadLength), source);
}

Packet* PacketPool::CopyInto(Packet* packet, const Packet& source) {
  if (packet && !packet->CopyFrom(source)) {
    // Too small for the source (logged): nothing half-copied goes out.
    FreePacket(packet);
    return nullptr;
  }
  return packet;
}

}  // namespace brevanto
