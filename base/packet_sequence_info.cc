#include "base/packet_sequence_info.h"

#include "rtc_base/logging.h"

namespace brevanto {

ObjectPoolAllocator<PacketSequenceInfo>& PacketSeqInfoManager = *new ObjectPoolAllocator<PacketSequenceInfo>();

uint16_t PacketSequenceInfo::Release() {
  const uint16_t refs = --ref_count_;
  if (refs == 0) {
    packet_ = nullptr;
    PacketSeqInfoManager.deallocate(this);
  }
  return refs;
}

RemovedPacketInfo PacketSequenceInfo::GetRemovedPacketInfo() const {
  RemovedPacketInfo info;
  info.flow_id = flow_id;
  info.flow_sequence_number = flow_sequence_number;
  info.connection_sequence_number = connection_sequence_number;
  info.tx_time = tx_time;
  info.length = static_cast<uint32_t>(length);
  info.sent_port = sent_port;
  info.conn_id = conn_id;
  info.origin_conn_id = origin_conn_id;
  info.redundant = (flags & Packet::REDUNDANT_PACKET) != 0;
  info.retransmit = (flags & Packet::RETRANSMIT_PACKET) != 0;
  info.sent_queue_mark = sent_queue_mark;
  return info;
}

PacketSequenceInfo* Packet::GetPacketSequenceInfo(uint8_t connId, bool holdPacket) {
  PacketSequenceInfo* info = PacketSeqInfoManager.allocate();
  if (!info) {
    RTC_LOG(LS_ERROR) << "No memory for a packet sequence record, conn " << int{connId} << ", seq "
                      << GetConnectionSequenceNumber();
    return nullptr;
  }
  const uint32_t flags = GetFlags();
  info->connection_sequence_number = GetConnectionSequenceNumber();
  info->length = length_ & 0xFFFF;
  info->length_without_trailer = GetPreEncryptLength() & 0xFFFF;
  info->tx_time = GetTxTime();
  info->verbose = f_.verbose;
  info->flags = flags;
  info->flow_sequence_number = GetFlowSequenceNumber();
  info->flow_id = GetFlowId();
  info->sent_port = f_.sent_port;
  info->is_tcp_ack = IsTcpAck();
  info->ends_tcp_connection = IsTcpEnd();
  info->sent_queue_mark = 0;
  info->conn_id = connId;
  info->origin_conn_id = (flags & RETRANSMIT_PACKET) ? GetRetransmitOriginConnId() : connId;
  info->fragment_index = GetFragmentOffset();
  info->packet_ = holdPacket ? this : nullptr;
  return info;
}

}  // namespace brevanto
