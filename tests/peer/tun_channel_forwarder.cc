#include "peer/tun_channel_forwarder.h"

#include <algorithm>
#include <cstring>

#include "base/inner_ip.h"
#include "base/packet_pool.h"
#include "base/synchronizedratetracker.h"
#include "base/timefunc.h"
#include "rtc_base/time_utils.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto_test {

namespace {
enum : uint32_t { kTookArrived = 1, kRetry = 2, kHousekeeping = 3, kWriteDelivered = 4 };
constexpr int kRetryMs = 5;
}  // namespace

TunChannelForwarder::TunChannelForwarder(rtc::Thread* thread, brevanto::BrevantoTransportChannel* channel,
                                         std::unique_ptr<foundation::PacketTunnelFlow> device, FILE* trace,
                                         uint16_t first_flow_id)
    : thread_(thread), channel_(channel), device_(std::move(device)), trace_(trace) {
  // The id search continues after the last id handed out: moving it on, with nothing in use
  // yet, makes the first new flow take `first_flow_id`.
  for (uint32_t done = 0; done + 1 < first_flow_id; ++done) flows_.GetNewFlowId();
  // Whatever the client chose, compressed headers can be restored. What this side sends is
  // joined or compressed only once the far end has asked for it.
  optimizer_.setGlobalCompressionEnabled(true);
  optimizer_.setGlobalAggregationEnabled(false, 0);
  channel_->SetFlowManager(&flows_);
  channel_->SignalConnectionAvailable.connect(this, &TunChannelForwarder::OnConnectionAvailable);
  channel_->SignalReadPacket.connect(this, &TunChannelForwarder::OnReadPacket);
  channel_->SignalPacketAggregationEnabled.connect(this, &TunChannelForwarder::OnAggregationAsked);
  channel_->SignalPacketHeaderCompressionEnabled.connect(this, &TunChannelForwarder::OnCompressionAsked);
  channel_->SignalPacketHeaderCompressionResetFlowstate.connect(this, &TunChannelForwarder::OnCompressionReset);
  device_->SetReadHandler([this](std::span<const foundation::FlowPacket> packets) { OnDevicePackets(packets); });
}

TunChannelForwarder::~TunChannelForwarder() {
  // The device's thread stops before the rest goes.
  device_.reset();
  thread_->Clear(this);
  channel_->SetFlowManager(nullptr);
}

void TunChannelForwarder::Start() {
  device_->ReadPackets();
  // The packet handler's housekeeping recomputes the byte rates once a second; the
  // connections' feedback and utilisation read them.
  thread_->PostDelayed(RTC_FROM_HERE, 1000, this, kHousekeeping);
}

void TunChannelForwarder::OnDevicePackets(std::span<const foundation::FlowPacket> packets) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(arrived_lock_);
    was_empty = arrived_.empty();
    // As the engine's device reads do: a datagram piece the pool cannot give takes the other
    // pieces of its datagram with it, which alone would only fill the far end's reassembly
    // memory.
    const foundation::FlowPacket* lost = nullptr;
    for (const auto& p : packets) {
      if (p.length == 0 || p.length > brevanto::Packet::MAX_PAYLOAD_LENGTH) continue;
      if (lost && brevanto::isSameDatagram(lost->data, lost->length, p.data, p.length)) continue;
      rtc::scoped_refptr<brevanto::Packet> packet(brevanto::PacketManager.GetPacket(p.length));
      if (!packet) {
        if (!brevanto::isDatagramFragment(p.data, p.length)) continue;
        lost = &p;
        while (!arrived_.empty() && brevanto::isSameDatagram(arrived_.back()->GetPacketPayload(),
                                                             arrived_.back()->GetPayloadLength(), p.data, p.length)) {
          arrived_.pop_back();
        }
        continue;
      }
      std::memcpy(packet->GetPacketPayload(), p.data, p.length);
      packet->SetPayloadLength(p.length);
      packet->SetFlags(0);
      arrived_.push_back(std::move(packet));
    }
  }
  // One message takes everything that arrives until it runs.
  if (was_empty) thread_->Post(RTC_FROM_HERE, this, kTookArrived);
}

void TunChannelForwarder::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case kTookArrived:
      TakeArrived();
      break;
    case kRetry:
      blocked_ = false;
      SendQueued();
      break;
    case kWriteDelivered:
      WriteDelivered();
      break;
    case kHousekeeping:
      brevanto::SynchronizedRateTracker::UpdateRates(brevanto::ProcessTime32());
      thread_->PostDelayed(RTC_FROM_HERE, 1000, this, kHousekeeping);
      break;
  }
}

void TunChannelForwarder::TakeArrived() {
  {
    std::lock_guard<std::mutex> lock(arrived_lock_);
    taking_.swap(arrived_);
  }
  for (rtc::scoped_refptr<brevanto::Packet>& packet : taking_) {
    if (packet->GetPayloadLength() > channel_->GetSendPacketSizeLimit()) continue;
    queue_.push_back(std::move(packet));
  }
  taking_.clear();
  SendQueued();
  if (queue_.size() < kMaxQueued) {
    device_->ReadPackets();
  } else {
    read_paused_ = true;
  }
}

void TunChannelForwarder::OnAggregationAsked(bool enabled, uint16_t max_size) {
  optimizer_.setGlobalAggregationEnabled(enabled, max_size);
}

void TunChannelForwarder::OnCompressionAsked(bool enabled) { compress_sent_ = enabled; }

void TunChannelForwarder::OnCompressionReset(uint16_t flow_id) { optimizer_.FlowExpired(flow_id, 0); }

bool TunChannelForwarder::TakeBatch() {
  if (queue_.empty()) return false;
  // As the engine reads its queue: one batch holds what one tunnel packet may carry.
  const bool optimizing = compress_sent_ || optimizer_.aggregation_enabled();
  size_t budget = channel_->GetSendPacketSizeLimit();
  if (optimizer_.aggregation_enabled()) budget = std::min<size_t>(budget, optimizer_.max_aggregated_size());
  size_t bytes = 0;
  do {
    brevanto::Packet* packet = queue_.front().get();
    bytes += packet->GetPayloadLength();
    // A compressed or joined packet answers from these fields.
    if (optimizing) packet->CachePacketDataFields(rtc::IPAddress());
    batch_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  } while (!queue_.empty() && bytes + queue_.front()->GetPayloadLength() <= budget);
  batch_optimized_ = false;
  return true;
}

void TunChannelForwarder::SendQueued() {
  while (!blocked_ && (!batch_.empty() || TakeBatch())) {
    brevanto::Packet* packet = batch_.front();
    if (packet->GetFlowId() == 0 && packet->GetFlowSequenceNumber() == 0) {
      brevanto::PacketOptimizationFeatures features;
      const bool optimize = !batch_optimized_ && !packet->IsPacketDataModified();
      flows_.AssignFlow(packet, optimize ? &features : nullptr);
      if (packet->GetPayloadLength() == 0) {
        batch_.pop_front();
        continue;
      }
      if (optimize) {
        batch_optimized_ = true;
        if (!compress_sent_) features.compression = 0;
        optimizer_.optimizePackets(batch_, features);
        packet = batch_.front();
      }
    }
    if (channel_->SendPacket(packet) != 0) {
      // The number goes back, so that the flow has no hole; the packet waits at the head.
      blocked_ = true;
      const uint64_t key = packet->GetPacketFlowIdUInt(false);
      packet->SetFlowId(0);
      packet->SetFlowSequenceNumber(0);
      flows_.RevertFlowSequence(key);
      // The available signal ends the wait; a timer covers a channel that stays quiet.
      thread_->PostDelayed(RTC_FROM_HERE, kRetryMs, this, kRetry);
      break;
    }
    ++to_channel_;
    Trace("to_channel", *packet);
    batch_.pop_front();
  }
  if (read_paused_ && queue_.size() < kMaxQueued / 2) {
    read_paused_ = false;
    device_->ReadPackets();
  }
}

void TunChannelForwarder::OnConnectionAvailable(bool) {
  if (!blocked_) return;
  blocked_ = false;
  SendQueued();
}

void TunChannelForwarder::OnReadPacket(brevanto::BrevantoTransportChannel*, brevanto::Packet* packet, int*) {
  Trace("to_device", *packet);
  const bool compressed = packet->GetFlag(brevanto::Packet::COMPRESSED_PACKET);
  restored_.clear();
  restored_.push_back(rtc::scoped_refptr<brevanto::Packet>(packet));
  optimizer_.deoptimizePackets(restored_, [this](uint16_t flow_id) {
    channel_->SendPacketHeaderCompressionResetFlowstateMessage(flow_id);
  });
  for (const rtc::scoped_refptr<brevanto::Packet>& part : restored_) {
    if (part->GetPayloadLength() == 0 || part->IsPacketDataModified()) continue;
    flows_.ReceivedOnFlow(part.get(), compressed);
    if (delivered_.empty()) thread_->Post(RTC_FROM_HERE, this, kWriteDelivered);
    delivered_.push_back(part);
  }
  restored_.clear();
}

void TunChannelForwarder::WriteDelivered() {
  views_.clear();
  for (const rtc::scoped_refptr<brevanto::Packet>& packet : delivered_) {
    views_.push_back(foundation::FlowPacket{packet->GetPacketPayload(), packet->GetPayloadLength()});
  }
  // A packet the device refuses is dropped, as a full device drops it.
  for (size_t done = 0; done < views_.size();) {
    size_t written = 0;
    const int error = device_->WritePackets(std::span<const foundation::FlowPacket>(views_).subspan(done), &written);
    to_device_ += written;
    done += written;
    if (error != 0) {
      ++device_write_errors_;
      ++done;
    }
  }
  delivered_.clear();
}

void TunChannelForwarder::Trace(const char* direction, const brevanto::Packet& packet) {
  if (!trace_) return;
  std::fprintf(trace_,
               "{\"t_us\":%lld,\"dir\":\"%s\",\"conn\":%u,\"flow\":%u,\"flow_seq\":%u,\"conn_seq\":%u,"
               "\"last_rx_seq\":%u,\"flags\":%u,\"len\":%zu}\n",
               static_cast<long long>(rtc::TimeMicros()), direction, packet.GetConnId(), packet.GetFlowId(),
               packet.GetFlowSequenceNumber(), packet.GetConnectionSequenceNumber(),
               packet.GetLastRxSequenceNumber(), packet.GetFlags(), packet.GetPayloadLength());
}

}  // namespace brevanto_test
