#include "app/packetpath/packet_optimizer.h"

#include <utility>

#include "base/log_helpers.h"
#include "base/packet_pool.h"
#include "net/base/flow_manager.h"
#include "net/base/packet_deque.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

// Marks of the flow table that a packet must share with the aggregate it joins.
constexpr uint32_t kJoinMarks = Packet::INNER_RETRANSMIT_PACKET | Packet::DELIVER_NOW_PACKET;

uint64_t DequeLength(const PacketDeque& batch) {
  uint64_t total = 0;
  for (size_t i = 0; i < batch.size(); ++i) total += batch[i]->GetLength();
  return total;
}

std::string Percent(uint64_t unoptimized, uint64_t optimized) {
  if (unoptimized == 0) return toFixedString(0, 2);
  const double change = (static_cast<double>(optimized) - static_cast<double>(unoptimized)) * 100.0 /
                        static_cast<double>(unoptimized);
  return toFixedString(change, 2);
}

}  // namespace

PacketOptimizer::PacketOptimizer() = default;
PacketOptimizer::~PacketOptimizer() = default;

void PacketOptimizer::setGlobalAggregationEnabled(bool enabled, uint16_t max_size) {
  RTC_LOG(LS_INFO) << "setGlobalAggregationEnabled " << enabled << ", max size = " << max_size;
  aggregation_enabled_ = enabled;
  max_aggregated_size_ = max_size;
}

void PacketOptimizer::setGlobalCompressionEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "setGlobalCompressionEnabled " << enabled;
  compression_enabled_ = enabled;
  if (enabled) {
    if (!header_compressor_) header_compressor_ = std::make_unique<HeaderCompressor>();
  } else {
    header_compressor_.reset();
  }
}

void PacketOptimizer::optimizePackets(PacketDeque& batch, const PacketOptimizationFeatures& features) {
  incoming_unoptimized_bytes_ += DequeLength(batch);
  size_t lent = 0;
  if (compression_enabled_ && header_compressor_ && features.compression != 0 && !batch.empty()) {
    if (features.compression == 2) header_compressor_->FlowIdle(batch.front()->GetPacketFlowIdUInt(false));
    lent = LendFlowId(batch);
    for (size_t i = 0; i <= lent; ++i) header_compressor_->CompressPacket(batch[i]);
  }
  const size_t before = batch.size();
  if (aggregation_enabled_ && features.aggregation) AggregatePackets(batch);
  // The run's packets that did not join give the id back: each is numbered when its turn comes.
  const size_t joined = before - batch.size();
  for (size_t i = 1; i + joined <= lent; ++i) batch[i]->SetFlowId(0);
  incoming_optimized_bytes_ += DequeLength(batch);
}

size_t PacketOptimizer::LendFlowId(PacketDeque& batch) {
  Packet* front = batch.front();
  const uint16_t flow_id = front->GetFlowId();
  if (flow_id == 0) return 0;
  const uint64_t key = front->GetPacketFlowIdUInt(false);
  size_t lent = 0;
  for (size_t i = 1; i < batch.size(); ++i) {
    Packet* next = batch[i];
    if (next->GetFlowId() != 0 || next->GetFlowSequenceNumber() != 0 || next->IsPacketDataModified() ||
        next->GetPacketFlowIdUInt(false) != key)
      break;
    next->SetFlowId(flow_id);
    lent = i;
  }
  return lent;
}

bool PacketOptimizer::CanJoin(rtc::scoped_refptr<Packet>& head, const Packet& next) {
  const size_t head_length = head->GetLength();
  if (head_length >= max_aggregated_size_) return false;
  if (next.GetPayloadLength() >= max_aggregated_size_ - head_length) return false;
  const uint32_t head_flags = head->GetFlags();
  const uint32_t next_flags = next.GetFlags();
  // Parts take the aggregate's marks on arrival: a part must be compressed, and carry a
  // marker byte, exactly as its head does.
  if ((head_flags ^ next_flags) & (Packet::COMPRESSED_PACKET | Packet::COMPRESSION_MARKER_PACKET)) return false;
  if (head->GetDscp() != next.GetDscp()) return false;
  if ((head_flags ^ next_flags) & kJoinMarks) return false;
  const size_t jumbo = PacketManager.GetMaxJumboPacketSize();
  if (head->GetMaxLength() < jumbo) {
    Packet* copy = PacketManager.GetPacket(*head, jumbo);
    if (copy == nullptr) {
      RTC_LOG(LS_ERROR) << "Not able to get packet object for aggregation";
      return false;
    }
    head = copy;
  }
  return true;
}

void PacketOptimizer::AggregatePackets(PacketDeque& batch) {
  if (batch.size() < 2) return;
  if (batch.front()->GetLength() >= max_aggregated_size_) return;
  rtc::scoped_refptr<Packet> head = batch.pop_front();
  while (!batch.empty()) {
    Packet* next = batch.front();
    if (!CanJoin(head, *next) || !head->AggregatePacket(*next)) break;
    batch.pop_front();
  }
  batch.push_front(std::move(head));
}

uint64_t PacketOptimizer::TotalLength(const PacketBatch& batch) {
  uint64_t total = 0;
  for (const auto& packet : batch) total += packet->GetLength();
  return total;
}

void PacketOptimizer::SplitAggregates(PacketBatch& batch) {
  outgoing_optimized_bytes_ += TotalLength(batch);
  // Only push_back, clear and swap: a deque that pops from its front gives back and takes
  // new storage as its start moves on.
  scratch_batch_.clear();
  for (rtc::scoped_refptr<Packet>& packet : batch) {
    if (!packet->GetFlag(Packet::AGGREGATED_PACKET)) {
      scratch_batch_.push_back(std::move(packet));
      continue;
    }
    packet->GetAggregatedPacketOffsets(offsets_);
    if (offsets_.empty()) RTC_LOG(LS_ERROR) << "Got an aggregated packet with no offsets";
    for (const PacketOffset& offset : offsets_) {
      rtc::scoped_refptr<Packet> part(PacketManager.GetPacket(offset.length));
      if (!part) {
        RTC_LOG(LS_ERROR) << "Failed to get a packet object for deaggregation, length " << offset.length;
        continue;
      }
      if (packet->DeaggregatePacket(part.get(), offset)) scratch_batch_.push_back(std::move(part));
    }
  }
  batch.clear();
  batch.swap(scratch_batch_);
}

void PacketOptimizer::DropCompressed(PacketBatch& batch) {
  for (const auto& packet : batch) {
    if (!packet->GetFlag(Packet::COMPRESSED_PACKET)) continue;
    RTC_LOG(LS_INFO) << "Discarding compressed packet when compression disabled";
    packet->SetPayloadLength(0);
  }
}

void PacketOptimizer::FlowExpired(uint16_t flow_id, uint64_t flow_key) {
  if (header_compressor_) header_compressor_->FlowExpired(flow_id, flow_key);
}

void PacketOptimizer::FlowIdle(uint16_t /*flow_id*/, uint64_t flow_key) {
  if (header_compressor_) header_compressor_->FlowIdle(flow_key);
}

size_t PacketOptimizer::getEstimatedDeoptimizedPacketLength(Packet* packet) {
  if (!packet->GetFlag(Packet::COMPRESSED_PACKET) || !header_compressor_) return packet->GetPayloadLength();
  size_t parts = 1;
  if (packet->GetFlag(Packet::AGGREGATED_PACKET)) {
    packet->GetAggregatedPacketOffsets(offsets_);
    if (!offsets_.empty()) parts = offsets_.size();
  }
  return parts * header_compressor_->EstimatedDecompressedOverhead(packet) + packet->GetPayloadLength();
}

void PacketOptimizer::ResetStats() {
  incoming_unoptimized_bytes_ = 0;
  incoming_optimized_bytes_ = 0;
  outgoing_unoptimized_bytes_ = 0;
  outgoing_optimized_bytes_ = 0;
  if (header_compressor_) header_compressor_->Reset();
}

void PacketOptimizer::LogStats() const {
  RTC_LOG(LS_INFO) << "Optimization settings, aggregation: " << aggregation_enabled_
                   << ", max size: " << max_aggregated_size_ << ", compression: " << compression_enabled_;
  RTC_LOG(LS_INFO) << "Incoming optimization: unoptimized bytes = " << incoming_unoptimized_bytes_
                   << ", optimized bytes = " << incoming_optimized_bytes_ << ", "
                   << Percent(incoming_unoptimized_bytes_, incoming_optimized_bytes_) << "%";
  RTC_LOG(LS_INFO) << "Outgoing optimization: unoptimized bytes = " << outgoing_unoptimized_bytes_
                   << ", optimized bytes = " << outgoing_optimized_bytes_ << ", "
                   << Percent(outgoing_unoptimized_bytes_, outgoing_optimized_bytes_) << "%";
}

}  // namespace brevanto
