#ifndef APP_PACKETPATH_PACKET_OPTIMIZER_H_
#define APP_PACKETPATH_PACKET_OPTIMIZER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "api/scoped_refptr.h"
#include "base/headercompressor.h"
#include "base/packet.h"

namespace brevanto {

class PacketDeque;
struct PacketOptimizationFeatures;

// Makes the user's packets cheaper to carry: compresses the headers of a read batch and joins
// its leading run of small packets into one aggregated tunnel packet; on arrival splits
// aggregates and restores compressed headers. Counts the bytes before and after in both
// directions. Owned by the packet handler and shared by pointer with the channel; runs on
// "main", no lock.
class PacketOptimizer {
 public:
  using PacketBatch = std::deque<rtc::scoped_refptr<Packet>>;

  PacketOptimizer();
  ~PacketOptimizer();
  PacketOptimizer(const PacketOptimizer&) = delete;
  PacketOptimizer& operator=(const PacketOptimizer&) = delete;

  void setGlobalAggregationEnabled(bool enabled, uint16_t max_size);
  // Switching off drops every flow's compression state.
  void setGlobalCompressionEnabled(bool enabled);

  // One read batch, before its first packet is sent; the front packet has its flow number.
  // The run of the front's flow behind it is compressed with it, and what of that run joins
  // no aggregate stays in the batch compressed, without a flow number.
  void optimizePackets(PacketDeque& batch, const PacketOptimizationFeatures& features);
  // One delivered tunnel packet in `batch`; afterwards the batch holds the restored packets.
  // `reset_request` (called with a u16 flow id) asks the peer to restart the compression of
  // a flow whose packets cannot be restored.
  template <class ResetRequest>
  void deoptimizePackets(PacketBatch& batch, ResetRequest&& reset_request) {
    SplitAggregates(batch);
    if (header_compressor_) {
      header_compressor_->DecompressPackets(batch, reset_request);
    } else {
      DropCompressed(batch);
    }
    outgoing_unoptimized_bytes_ += TotalLength(batch);
  }

  void FlowExpired(uint16_t flow_id, uint64_t flow_key);
  void FlowIdle(uint16_t flow_id, uint64_t flow_key);
  // The payload length `packet` will have once restored. A malformed aggregate is emptied.
  size_t getEstimatedDeoptimizedPacketLength(Packet* packet);

  void ResetStats();
  void LogStats() const;

  bool aggregation_enabled() const { return aggregation_enabled_; }
  bool compression_enabled() const { return compression_enabled_; }
  uint16_t max_aggregated_size() const { return max_aggregated_size_; }
  bool has_compressor() const { return header_compressor_ != nullptr; }
  uint64_t incoming_unoptimized_bytes() const { return incoming_unoptimized_bytes_; }
  uint64_t incoming_optimized_bytes() const { return incoming_optimized_bytes_; }
  uint64_t outgoing_unoptimized_bytes() const { return outgoing_unoptimized_bytes_; }
  uint64_t outgoing_optimized_bytes() const { return outgoing_optimized_bytes_; }

 private:
  static uint64_t TotalLength(const PacketBatch& batch);
  // Counts the arriving bytes and replaces each aggregate by its packets.
  void SplitAggregates(PacketBatch& batch);
  void DropCompressed(PacketBatch& batch);
  void AggregatePackets(PacketDeque& batch);
  // Gives the leading run of the front's flow behind it (fresh packets without a number) the
  // front's flow id, which the compressor keys its state by; returns the run's length.
  static size_t LendFlowId(PacketDeque& batch);
  // Whether `next` may join `head`, replacing `head` by a jumbo copy when it needs the room.
  bool CanJoin(rtc::scoped_refptr<Packet>& head, const Packet& next);

  bool aggregation_enabled_ = true;
  bool compression_enabled_ = false;
  std::unique_ptr<HeaderCompressor> header_compressor_;
  uint64_t incoming_unoptimized_bytes_ = 0;
  uint64_t incoming_optimized_bytes_ = 0;
  uint64_t outgoing_unoptimized_bytes_ = 0;
  uint64_t outgoing_optimized_bytes_ = 0;
  uint16_t max_aggregated_size_ = 0;
  PacketBatch scratch_batch_;
  // Reused by the split step.
  std::vector<PacketOffset> offsets_;
};

}  // namespace brevanto

#endif  // APP_PACKETPATH_PACKET_OPTIMIZER_H_
