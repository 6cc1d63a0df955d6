#ifndef BASE_PACKET_SEQUENCE_INFO_H_
#define BASE_PACKET_SEQUENCE_INFO_H_

#include <cstddef>
#include <cstdint>

#include "api/scoped_refptr.h"
#include "base/object_pool_allocator.h"
#include "base/packet.h"

namespace brevanto {

// The plain copy of a sent-packet record that the sent queue hands to the connections and the
// channel when the record leaves it.
struct RemovedPacketInfo {
  uint16_t flow_id = 0;
  uint16_t flow_sequence_number = 0;
  uint16_t connection_sequence_number = 0;
  uint16_t tx_time = 0;
  uint32_t length = 0;
  uint16_t sent_port = 0;
  uint8_t conn_id = 0;
  uint8_t origin_conn_id = 0;
  bool redundant = false;
  bool retransmit = false;
  uint8_t sent_queue_mark = 0;
};

// What the sent-packet queue remembers of one packet it sent: filled by
// Packet::GetPacketSequenceInfo, counted by its holders and returned to PacketSeqInfoManager by
// the last Release. Records live on the thread that owns the sent queue: neither the count nor
// the record pool is locked.
class PacketSequenceInfo {
 public:
  uint16_t AddRef() { return ++ref_count_; }
  // The release that reaches 0 releases the held packet and returns the record to its pool.
  uint16_t Release();
  uint16_t CurrentRefs() const { return ref_count_; }
  RemovedPacketInfo GetRemovedPacketInfo() const;
  // The packet itself when the record was asked to hold it, else nullptr.
  Packet* GetPacket() const { return packet_.get(); }
  // Lets go of the held packet (a payload no longer needed, or shed under pool pressure); the
  // record stays.
  void DropPacket() { packet_ = nullptr; }

  uint16_t connection_sequence_number = 0;
  // Both lengths keep only their low 16 bits.
  size_t length = 0;
  size_t length_without_trailer = 0;
  uint16_t tx_time = 0;
  bool verbose = false;
  // Host order.
  uint32_t flags = 0;
  uint16_t flow_sequence_number = 0;
  uint16_t flow_id = 0;
  uint16_t sent_port = 0;
  bool is_tcp_ack = false;
  // The inner TCP segment has FIN or RST.
  bool ends_tcp_connection = false;
  // Written by the sent queue when it records the packet; 0 from GetPacketSequenceInfo.
  uint8_t sent_queue_mark = 0;
  uint8_t conn_id = 0;
  // The connection of the first transmission.
  uint8_t origin_conn_id = 0;
  uint8_t fragment_index = 0;

 private:
  friend class Packet;

  rtc::scoped_refptr<Packet> packet_;
  uint16_t ref_count_ = 0;
};

// The one record pool of the process. Never destroyed, so that records released while the
// process exits still find it.
extern ObjectPoolAllocator<PacketSequenceInfo>& PacketSeqInfoManager;

}  // namespace brevanto

#endif  // BASE_PACKET_SEQUENCE_INFO_H_
