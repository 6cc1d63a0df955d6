#ifndef NET_BASE_PACKETFRAGMENTER_H_
#define NET_BASE_PACKETFRAGMENTER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "api/scoped_refptr.h"

namespace brevanto {

class Packet;

// Splits a tunnel packet that is too long for its connection into numbered fragments and
// puts received fragments back together.
//
// A fragment is a tunnel packet whose header is a copy of the fragmented packet's header
// with FRAGMENT_PACKET set (and LAST_FRAGMENT_PACKET on the last one), whose payload is the
// fragment index (0 first) followed by the next stretch of the packet's payload. The flow id
// and flow sequence number name the packet at the receiver; all fragments but the last have
// the same length.
//
// Owned by the transport channel and used only from its thread; not locked.
class PacketFragmenter {
 public:
  using PacketList = std::vector<rtc::scoped_refptr<Packet>>;

  // A packet being reassembled.
  struct FragmentBuffer {
    bool lastSeen = false;
    // LatencyClock time at which the latest stored fragment was received.
    uint16_t receiveTime = 0;
    // Index of the last fragment + 1, once the last fragment has arrived.
    uint64_t expectedCount = 0;
    // Payload length of the first non-last fragment seen; 0 until then.
    size_t fragmentLength = 0;
    uint8_t lastIndex = 0;
    // One fragment per index, in index order (a fragment's index is its first payload byte).
    PacketList fragments;
  };

  // A pending packet whose latest fragment is older than this is stale.
  static constexpr uint16_t kStaleFragmentMs = 3000;

  PacketFragmenter();
  ~PacketFragmenter();
  PacketFragmenter(const PacketFragmenter&) = delete;
  PacketFragmenter& operator=(const PacketFragmenter&) = delete;

  // Fills `fragments` with the fragments of `packet`, none longer than `maxLength` bytes
  // (header included), or leaves it empty when the packet can't be fragmented.
  void FragmentPacket(Packet* packet, PacketList& fragments, size_t maxLength);
  // Stores a received fragment; true when its packet is complete.
  bool FragmentReceived(Packet* fragment);
  // Takes the fragments of that packet out and assembles them into `target`; nothing happens
  // when none are pending. A failed assembly leaves `target` with length 0.
  void GetAssembledPacket(uint16_t flowId, uint16_t flowSequenceNumber, Packet* target);
  // Joins `fragments` (in index order) into `target`.
  void AssemblePacket(const PacketList& fragments, Packet* target);
  // True when `fragment` (with index `index`) shows that its packet was fragmented in another
  // way than the fragments in `buffer`.
  bool CheckReceivedFragmentConsistency(FragmentBuffer& buffer, const Packet* fragment, uint8_t index);

  // Drops one pending packet.
  void DiscardFragments(uint16_t flowId, uint16_t flowSequenceNumber);
  // Drops every pending packet whose latest fragment is more than kStaleFragmentMs old.
  void DiscardStaleFragments();
  // Drops the pending packet whose latest fragment is the oldest; false when none is older
  // than now.
  bool DiscardOldestFragments();
  // While the packet pool is under pressure, drops pending packets, oldest first.
  void DiscardUnderPressure();
  // Drops every pending packet; the counters stay.
  void Clear();
  // Anything was fragmented, sent or received.
  bool Active() const;
  void LogStats() const;

 private:
  // Flow id in the high 16 bits, flow sequence number in the low: ordered by flow id, then
  // sequence number.
  using Key = uint32_t;
  using PendingMap = std::map<Key, FragmentBuffer>;

  static Key MakeKey(uint16_t flowId, uint16_t flowSequenceNumber) {
    return (Key{flowId} << 16) | flowSequenceNumber;
  }
  FragmentBuffer& FindOrCreate(Key key);
  // Counts the pending packet as dropped and removes it.
  PendingMap::iterator Discard(PendingMap::iterator it);
  // Removes a pending packet; returns the next.
  PendingMap::iterator Remove(PendingMap::iterator it);
  // Releases a removed packet's fragments and keeps its map node for the next packet.
  void Recycle(PendingMap::node_type node);

  PendingMap pending_;
  uint64_t fragmented_ = 0;
  uint64_t assembled_ = 0;
  uint64_t fragments_sent_ = 0;
  uint64_t fragments_received_ = 0;
  uint64_t dropped_packets_ = 0;
  uint64_t dropped_fragments_ = 0;
  uint64_t mixed_size_ = 0;
  // Map nodes of finished packets, reused so that reassembly allocates nothing once warm.
  std::vector<PendingMap::node_type> spare_;
};

}  // namespace brevanto

#endif  // NET_BASE_PACKETFRAGMENTER_H_
