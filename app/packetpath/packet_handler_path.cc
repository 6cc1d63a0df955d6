// The packet handler's packet path: read passes, sending read batches through the channel and
// writing delivered tunnel packets to the device.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "app/packetpath/packet_handler.h"
#include "base/packet.h"
#include "base/timefunc.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/connection_chooser.h"

namespace brevanto {
namespace {

constexpr uint32_t kFragmentMarks = Packet::FRAGMENT_PACKET | Packet::LAST_FRAGMENT_PACKET;

bool HasFlowNumbering(const Packet* packet) {
  return packet->GetFlowId() != 0 || packet->GetFlowSequenceNumber() != 0;
}

// Fragments should never come back from the channel unsent; log any that do.
void ValidateRequeuedPackets(const PacketDeque& batch) {
  for (size_t i = 0; i < batch.size(); ++i) {
    Packet* packet = batch[i];
    if (!(packet->GetFlags() & kFragmentMarks)) continue;
    RTC_LOG(LS_ERROR) << "Requeueing a packet fragment of length " << packet->GetPayloadLength() << ", flow "
                      << packet->GetFlowId() << ", sn " << packet->GetFlowSequenceNumber() << ", conn sn "
                      << packet->GetConnectionSequenceNumber() << ", flags " << packet->GetFlags();
  }
}

}  // namespace

void PacketHandler::ReadTunPacket() {
  const bool local_only = channel_ && channel_->IsActive() && !channel_->HasConnections();
  if (!tun_manager_ || tun_manager_->tunState.load() != TunManager::ATTACHED) {
    RTC_LOG(LS_INFO) << "Tun stream not open";
    return;
  }
  read_batch_.clear();
  bool more = true;
  const uint64_t byte_budget = channel_ ? channel_->GetSendPacketSizeLimit() : Packet::MAX_PAYLOAD_LENGTH;
  const int64_t start = rtc::TimeMicros();
  int64_t prev = start;
  uint32_t batches = 0;
  bool reschedule = false;
  while (true) {
    tun_manager_->ReadPackets(read_batch_, more, byte_budget, CurrentReadBatchCap(), local_only);
    const size_t n = read_batch_.size();
    if (n == 0) {
      reschedule = more;
      break;
    }
    const bool ok = OnIncomingPackets(read_batch_);
    read_batch_.clear();
    const int64_t now = rtc::TimeMicros();
    batch_cost_estimator_.AddSample(now - prev, n);
    if (!ok || !more) break;
    ++batches;
    if (batches == kMaxBatchesPerPass) {
      reschedule = true;
      break;
    }
    // Stop when the next batch would likely take the pass past its budget.
    const int64_t elapsed = now - start;
    if (elapsed + elapsed / batches >= kPassBudgetUs) {
      reschedule = true;
      break;
    }
    prev = now;
  }
  if (reschedule) {
    ++counters_.read_reschedules;
    WakeReadUnlessBlocked();
  }
  tun_manager_->ReadQueue().FinishDequeueCycle(LatencyClock32());
  last_read_pass_us_ = rtc::TimeMicros() - start;
}

bool PacketHandler::IsTunnelDnsQuery(Packet* packet) const {
  if (!tun_manager_ || !packet->IsDns()) return false;
  if (packet->IsIPv4Packet()) return packet->DstIp().ToString() == tun_manager_->GetDnsServerV4();
  if (packet->IsIPv6Packet()) return packet->DstIp().ToString() == tun_manager_->GetDnsServerV6();
  return false;
}

uint32_t PacketHandler::FlowBacklog(const PacketDeque& batch) const {
  const uint64_t key = batch.front()->GetPacketFlowIdUInt(false);
  // A read batch holds one flow's packets but for a batch that a refused send gave back with
  // the rest of another flow behind it. This runs per packet sent: it stops once the count makes
  // a backlog, and asks the read queue (under its lock) only when the batch alone does not.
  constexpr size_t kEnough = ConnectionChooser::kFlowBacklogPackets;
  size_t behind = 0;
  for (size_t i = 1; i < batch.size() && behind < kEnough; ++i) behind += batch[i]->GetPacketFlowIdUInt(false) == key;
  if (behind < kEnough && tun_manager_) behind += tun_manager_->ReadQueue().FlowQueueSize(key);
  return static_cast<uint32_t>(std::min(behind, kEnough));
}

bool PacketHandler::OnIncomingPackets(PacketDeque& batch) {
  const bool active = channel_ && channel_->IsActive();
  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  if (proxy && proxy->getMode() == proxyproto::PROXY_ALL) {
    while (!batch.empty()) proxy->deliverPacket(batch.pop_front().get());
    rtc::CritScope lock(&lock_);
    if (std::exchange(transport_blocked_, false)) WakeRead();
    return true;
  }
  if (!active) {
    rtc::CritScope lock(&lock_);
    if (std::exchange(transport_blocked_, false)) WakeRead();
    return true;
  }

  // Which packets are queries to the tunnel's DNS server is decided from each packet before
  // the optimizer rewrites the batch: a packet that comes already modified (one that was
  // given back after a refused send) is never counted again, and a query that joins an
  // aggregate is counted with it.
  dns_queries_.assign(batch.size(), 0);
  for (size_t i = 0; i < batch.size(); ++i) {
    Packet* packet = batch[i];
    if (!packet->IsPacketDataModified() && !HasFlowNumbering(packet) && IsTunnelDnsQuery(packet))
      dns_queries_[i] = 1;
  }
  size_t position = 0;  // in dns_queries_, of the batch's front packet

  bool optimized = false;
  while (!batch.empty()) {
    Packet* packet = batch.front();
    const bool modified = packet->IsPacketDataModified();
    if (!HasFlowNumbering(packet)) {
      const uint64_t key = packet->GetPacketFlowIdUInt(false);
      PacketOptimizationFeatures features;
      const bool optimize = !optimized && !modified;
      flow_manager_.AssignFlow(packet, key, optimize ? &features : nullptr);
      if (packet->GetPayloadLength() == 0) {
        batch.pop_front();
        ++position;
        continue;
      }
      if (optimize) {
        const size_t before = batch.size();
        optimizer_.optimizePackets(batch, features);
        optimized = true;
        if (batch.empty()) return true;
        // Aggregation joins only the leading run: the front packet now stands for the first
        // `joined` packets, and the others keep their places.
        const size_t joined = before - batch.size() + 1;
        for (size_t i = 1; i < joined; ++i) dns_queries_[position + joined - 1] += dns_queries_[position + i - 1];
        position += joined - 1;
        packet = batch.front();
      }
    }
    {
      rtc::CritScope lock(&lock_);
      if (transport_blocked_) packet->SetFlag(kBlockedTransportMark, true);
    }
    ConnectionChooser* chooser = channel_->GetConnectionChooser();
    if (chooser) chooser->SetFlowBacklog(FlowBacklog(batch));
    const int rc = channel_->SendPacket(packet);
    // The hint is this packet's: what the channel sends on its own (resent packets, its
    // messages) keeps the rule for a backlog.
    if (chooser) chooser->SetFlowBacklog(ConnectionChooser::kFlowBacklogUnknown);
    if (rc == 0) {
      ++counters_.incoming_packets;
      counters_.incoming_bytes += packet->GetPayloadLength();
      flow_manager_.TrackUsage(packet, false, false);
      for (uint32_t i = 0; i < dns_queries_[position]; ++i) dns_watchdog_.DnsPacketSent();
      batch.pop_front();
      ++position;
      continue;
    }

    if (channel_->IsOverlimit()) return true;
    // A flow held back (a speed test's, while its connection is full) is no error.
    const int error = channel_->GetLastSendError();
    if (error != EAGAIN && rc != BrevantoTransportChannel::kSendHeldBack)
      RTC_LOG(LS_ERROR) << "Error writing packet to BrevantoTransportChannel " << std::strerror(error) << " ("
                        << error << ")";
    ValidateRequeuedPackets(batch);
    // The packets get their flow and number again when they are read next time.
    for (size_t i = 0; i < batch.size() && HasFlowNumbering(batch[i]); ++i) {
      batch[i]->SetFlowId(0);
      batch[i]->SetFlowSequenceNumber(0);
      flow_manager_.RevertFlowSequence(batch[i]->GetPacketFlowIdUInt(false));
    }
    if (rc == BrevantoTransportChannel::kSendHeldBack) {
      if (tun_manager_) tun_manager_->ReadQueue().RequeuePackets(batch, true);
      return true;
    }
    packet->SetFlag(kBlockedTransportMark, true);
    {
      rtc::CritScope lock(&lock_);
      transport_blocked_ = transport_was_blocked_ = true;
      if (tun_manager_) tun_manager_->ReadQueue().SetTransportBlocked();
    }
    // Blocked before the packets go back: their return tells OnTunReadEvent that packets
    // wait, and that must not re-arm reading. Not under lock_: the queue raises that signal
    // with its own lock held, and its slot takes lock_.
    if (tun_manager_) tun_manager_->ReadQueue().RequeuePackets(batch, false);
    return false;
  }
  return true;
}

void PacketHandler::OnOutgoingPacket(Packet* packet, int* error) {
  const bool compressed_on_arrival = packet->GetFlag(Packet::COMPRESSED_PACKET);
  write_batch_.clear();
  write_batch_.push_back(rtc::scoped_refptr<Packet>(packet));
  optimizer_.deoptimizePackets(write_batch_, [this](uint16_t flow_id) {
    if (channel_) channel_->SendPacketHeaderCompressionResetFlowstateMessage(flow_id);
  });
  for (const rtc::scoped_refptr<Packet>& part : write_batch_) {
    if (part->GetPayloadLength() == 0 || part->IsPacketDataModified()) {
      ++counters_.dropped_out;
      continue;
    }
    if (part->IsDns()) dns_watchdog_.DnsPacketReceived();
    flow_manager_.ReceivedOnFlow(part.get(), compressed_on_arrival);
    if (part->GetPayloadLength() == 0) continue;
    if (!WriteOutgoingPacket(part.get(), error)) break;
  }
  ++counters_.outgoing_packets;
  counters_.outgoing_bytes += packet->GetPayloadLength();
  flow_manager_.TrackUsage(packet, true, false);
  if (packet->GetFlag(kBlockedTransportMark)) remote_transport_blocked_ = true;
  write_batch_.clear();
}

bool PacketHandler::WriteOutgoingPacket(Packet* packet, int* error) {
  if (!tun_manager_ || tun_manager_->tunState.load() != TunManager::ATTACHED) {
    RTC_LOG(LS_ERROR) << "Tun Manager not open, dropping packet";
    if (error) *error = ENOTCONN;
    return true;
  }
  return tun_manager_->WritePacket(packet, error);
}

}  // namespace brevanto
