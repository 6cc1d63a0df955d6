#ifndef BASE_HEADERCOMPRESSOR_H_
#define BASE_HEADERCOMPRESSOR_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <unordered_map>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/task_queue/pending_task_safety_flag.h"

namespace brevanto {

class Packet;

// Removes the inner IP header, and the port pair or the whole UDP header, from tunnel packets
// of flows whose headers the peer has learned, and rebuilds them on receipt from stored
// values. Works per flow in both directions at once: what this side has learned of the
// peer's packets travels back as a feedback bit in the packets it sends on the same flow, so
// compression starts without any control message.
//
// Wire forms (flag word bits COMPRESSED_PACKET and COMPRESSION_MARKER_PACKET, and a marker
// byte: bit 7 IPv4, bit 6 feedback, bit 5 compressed data follows, bits 4-0 the IPv6 header's
// first-byte low bits):
// - learning packet (both flags): the whole packet, its first byte replaced by the marker;
// - compressed with marker (both flags): the marker, then the packet without its headers;
// - compressed (COMPRESSED_PACKET only): the packet without its headers.
//
// Used on the one thread that runs the packet optimizer; not locked. The prune task is posted
// to that same thread.
class HeaderCompressor {
 public:
  using PacketBatch = std::deque<rtc::scoped_refptr<Packet>>;

  // Results of DecompressPacketWithoutAgingFlows.
  enum DecompressResult : int {
    HEADERS_REBUILT = 0,
    // Not compressed, or a learning packet whose first byte was restored.
    NOTHING_TO_REBUILD = 1,
    // Flow id 0, or an IPv6 learning packet without a flow key: nothing stored.
    NOTHING_STORED = 2,
    // An IPv4 learning packet of an unknown flow that ends a TCP connection.
    TCP_END_NOT_STORED = 3,
    // The flow can't be decompressed; the packet is dropped (payload length 0), except
    // when its flow could not be remembered after its header was restored.
    DECOMPRESS_FAILED = 4,
  };

  static constexpr int64_t kDefaultAgingThresholdMs = 3000;

  HeaderCompressor();
  ~HeaderCompressor();
  HeaderCompressor(const HeaderCompressor&) = delete;
  HeaderCompressor& operator=(const HeaderCompressor&) = delete;

  // Compresses one outgoing packet in place, or turns it into a learning packet, or leaves it.
  void CompressPacket(Packet* packet);

  // Decompresses a batch of received packets in place; failed packets are emptied. Calls
  // `onMissingFlow(uint16_t flowId)` for each flow id that failed, the first time and then
  // again only after a pause of the aging threshold in its failures, in ascending order.
  template <class OnMissingFlow>
  void DecompressPackets(PacketBatch& packets, OnMissingFlow&& onMissingFlow) {
    for (uint16_t flowId : DecompressBatch(packets)) onMissingFlow(flowId);
  }

  int DecompressPacketWithoutAgingFlows(Packet* packet);

  // Forgets the flow id's received state and the flow key's sent state; with key 0, the sent
  // state of every flow key that uses the flow id.
  void FlowExpired(uint16_t flowId, uint64_t flowKey);
  // The flow's next packets are learning packets until the peer confirms again.
  void FlowIdle(uint64_t flowKey);
  // Bytes that decompression will add to the packet.
  size_t EstimatedDecompressedOverhead(const Packet* packet) const;
  // Forgets every flow (the aging table stays).
  void Reset();
  void SetAgingThresholdMsForTest(int64_t ms) { aging_threshold_ms_ = ms; }

 private:
  // Next header, IPv6 addresses and ports.
  static constexpr size_t kMaxConnectionFields = 37;

  // What this side sends on one flow key.
  struct compressionValue {
    uint16_t flowId = 0;
    uint8_t tos = 0;
    // The peer holds this flow's headers: packets may be compressed.
    bool peerHasState = false;
    // This side holds the peer's headers of this flow; sent to the peer as the feedback bit.
    bool haveReverseState = false;
    // The peer already compresses towards this side: no marker byte needed.
    bool markerAcknowledged = false;
    // Protocol, addresses and ports of the first packet this side sent on the flow, which
    // the peer learns: only packets of that same connection are compressed.
    uint8_t connectionLength = 0;
    uint8_t connection[kMaxConnectionFields] = {};
  };

  // What this side receives on one flow id.
  struct decompressionValue {
    uint64_t flowKey = 0;
    bool compressedSeen = false;
    uint32_t isIPv6 = 0;
    // IPv4: type of service, identification (the last one used), flags and fragment offset,
    // time to live, protocol, addresses.
    uint8_t tos = 0;
    uint16_t identification = 0;
    uint16_t flagsFragment = 0;
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    // IPv6: first word, next header (in `protocol`), hop limit (in `ttl`).
    uint32_t firstWord = 0;
    // The IPv4 addresses in the first 8 bytes, the IPv6 ones in all 32.
    uint8_t addresses[32] = {};
    // Source and destination port for TCP and UDP, else 0.
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
  };

  // Decompresses every packet and returns the failed flow ids to report.
  const std::vector<uint16_t>& DecompressBatch(PacketBatch& packets);
  int DecompressIPv4(Packet* packet, decompressionValue* entry);
  int DecompressIPv6(Packet* packet, decompressionValue* entry);
  // Stores the learned IPv4 flow and marks that this side holds its headers.
  int RememberIPv4(Packet* packet);
  int RememberIPv6(Packet* packet);
  // Moves `dataLength` bytes at `data` behind the headers of `entry` and writes them.
  int RebuildIPv4(Packet* packet, decompressionValue& entry, const uint8_t* data, size_t dataLength);
  int RebuildIPv6(Packet* packet, const decompressionValue& entry, const uint8_t* data, size_t dataLength);
  // The sent state of `flowKey`, made for `flowId` and `tos` when the key has none yet.
  compressionValue& CompressorEntry(uint64_t flowKey, uint16_t flowId, uint8_t tos);
  void ApplyFeedback(const decompressionValue& entry, uint8_t marker);
  void PostPruneWhileMissingTask();
  void PruneAgingFlows();

  std::unordered_map<uint64_t, compressionValue> compressor_;
  std::unordered_map<uint16_t, decompressionValue> decompressor_;
  // Flows that failed to decompress, with the time (rtc::TimeMillis) of their last failure.
  std::unordered_map<uint16_t, int64_t> aging_;
  int64_t aging_threshold_ms_ = kDefaultAgingThresholdMs;
  webrtc::ScopedTaskSafety task_safety_;
  // Flow ids whose packets failed in the current batch.
  std::set<uint16_t> missing_;
  std::vector<uint16_t> to_report_;
};

}  // namespace brevanto

#endif  // BASE_HEADERCOMPRESSOR_H_
