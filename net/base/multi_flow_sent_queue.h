#ifndef NET_BASE_MULTI_FLOW_SENT_QUEUE_H_
#define NET_BASE_MULTI_FLOW_SENT_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "net/base/packet_deque.h"
#include "net/base/sn_window.h"
#include "webrtc/averager.h"

namespace brevanto {

class PacketPool;
class PacketSequenceInfo;
struct RemovedPacketInfo;

// One record of a connection's in-flight list.
struct InflightNode {
  PacketSequenceInfo* info = nullptr;
  InflightNode* prev = nullptr;
  InflightNode* next = nullptr;
};

// The records sent on one connection, oldest first.
class InflightList {
 public:
  class const_iterator {
   public:
    explicit const_iterator(const InflightNode* node) : node_(node) {}
    PacketSequenceInfo* operator*() const { return node_->info; }
    const_iterator& operator++() {
      node_ = node_->next;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return node_ == other.node_; }

   private:
    const InflightNode* node_;
  };

  const_iterator begin() const { return const_iterator(head_); }
  const_iterator end() const { return const_iterator(nullptr); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  InflightNode* front() const { return head_; }

  void push_back(InflightNode* node) {
    node->prev = tail_;
    node->next = nullptr;
    (tail_ ? tail_->next : head_) = node;
    tail_ = node;
    ++size_;
  }
  // Unlinks `node` and returns the one after it.
  InflightNode* unlink(InflightNode* node) {
    InflightNode* next = node->next;
    (node->prev ? node->prev->next : head_) = next;
    (next ? next->prev : tail_) = node->prev;
    --size_;
    return next;
  }

 private:
  InflightNode* head_ = nullptr;
  InflightNode* tail_ = nullptr;
  size_t size_ = 0;
};

// The bonding channel's record of every tunnel data packet sent and not yet acknowledged:
// per connection in send order (indexed by connection sequence number), and per flow in flow
// order. It answers what was sent as (connection, number) or (flow, number), settles
// cumulative, selective, per-flow and transmit-time acknowledgements, expiry and the removal
// of connections, ports and flows, reporting every removed record to the caller; keeps
// retransmission counts, a FIFO of orphaned packets, the tunnel's smoothed latency and
// jitter; and drops held payloads while the packet pool runs short. Sequence numbers and
// ages are 16-bit with wrap-around. Runs on the channel's network thread; no lock. Steady
// state (one connection's numbers in a row, flows acknowledged) allocates nothing.
class MultiFlowSentQueue {
 public:
  // `pool`: the packet pool whose pressure sheds held payloads; the process-wide one by default.
  explicit MultiFlowSentQueue(PacketPool* pool = nullptr);
  ~MultiFlowSentQueue();
  MultiFlowSentQueue(const MultiFlowSentQueue&) = delete;
  MultiFlowSentQueue& operator=(const MultiFlowSentQueue&) = delete;

  using Removed = std::vector<RemovedPacketInfo>;

  // Bits of a record's sent_queue_mark: the packet that ends its connection's congestion
  // round, and a packet the channel took as lost (out of its connection's flight since).
  static constexpr uint8_t kRoundMarkerMark = 1;
  static constexpr uint8_t kTakenAsLostMark = 2;

  // Records `packet`, just sent on `connection_id`; `keep_packet` holds the packet for a
  // resend; `round_marker` is what the connection's congestion controller said of it.
  void insert(uint8_t connection_id, Packet* packet, bool keep_packet, bool round_marker);

  // The peer received everything up to `acknowledged` on the connection. `timeout_ms` (0:
  // none) decides which ports count late acknowledgements.
  void ConnectionPacketsAcknowledged(uint8_t connection_id, uint16_t acknowledged, uint16_t timeout_ms,
                                     Removed& removed);
  void ConnectionSelectiveAcknowledge(const Packet::ConnectionSequenceGroups& groups, Removed& removed);
  // Releases the flow's records up to `flow_sequence` and their payloads; the records stay
  // in their connection lists.
  void FlowPacketsAcknowledged(uint16_t flow_id, uint16_t flow_sequence, Removed& removed);
  void RemoveNonSequencedByRxTxTime(uint8_t connection_id, uint16_t tx_time, Removed& removed);
  void RemoveExpiredPackets(int max_age_ms, Removed& removed);
  void DropEmptyConnections(const std::vector<uint8_t>& connection_ids);
  void RemoveConnectionInflightBuffer(uint8_t connection_id, Removed& removed);
  void RemovePortInflightBuffer(uint8_t connection_id, uint16_t port_id, Removed& removed,
                                std::vector<std::pair<uint16_t, uint16_t>>& flows);
  void RemoveAllInflight(Removed& removed);
  void clear();
  void FlowExpired(uint16_t flow_id);

  // The held packet sent on the connection with that number (falling back to the flow's
  // record when `by_flow`), or null.
  rtc::scoped_refptr<Packet> FindPacketByConnSn(uint8_t connection_id, uint16_t sequence, bool by_flow) const;
  // The record itself; valid until the queue next changes.
  PacketSequenceInfo* FindPacketInfoByConnSn(uint8_t connection_id, uint16_t sequence, bool by_flow) const;
  // The held packets (null where none is held) of the flow's records with that number.
  std::vector<Packet*> FindPacketsByFlowSn(uint16_t flow_id, uint16_t flow_sequence) const;
  PacketSequenceInfo* GetConnectionFirstInflight(uint8_t connection_id) const;
  void GetSentPacketsFromConnection(uint8_t connection_id, std::vector<rtc::scoped_refptr<Packet>>& packets) const;
  void GetPacketsInFlightPerFlow(std::map<uint16_t, uint64_t>& counts) const;

  void AddPacketRetransmission(uint8_t origin_id, uint16_t sequence);
  uint16_t GetNumPacketRetransmissions(uint8_t origin_id, uint16_t sequence) const;
  void RemovePacketRetransmission(uint8_t origin_id, uint16_t sequence);

  uint32_t GetTimedOutBytes(uint16_t port_id) const;
  void RemoveTimedOutBytes(uint16_t port_id);

  void InsertOrphanedPacket(Packet* packet);
  Packet* GetFirstOrphanedPacket() const;
  void RemoveFirstOrphanedPacket();
  bool HasOrphanedPackets() const { return !orphaned_.empty(); }

  void ClearIfUnderPressure();

  // 0 until 8 samples.
  uint16_t latency() const;
  // -1 until 8 samples.
  int jitter() const;
  void UpdateLatency(uint16_t sample);
  void UpdateJitter(uint16_t sample, uint16_t previous);
  void UpdateIdleLatency(uint16_t sample);

  uint64_t size() const { return size_; }
  uint64_t flow_size() const { return flow_size_; }
  uint64_t min_size() const { return min_size_; }
  uint64_t max_size() const { return max_size_; }
  void ResetMinMax() { min_size_ = max_size_ = size_; }
  void UpdateMinMax();

  // Iteration over the connection lists, in ascending connection id.
  struct ConnectionInflight {
    uint8_t connection_id;
    const InflightList* list;
  };
  class ConnectionIterator {
   public:
    ConnectionIterator(const MultiFlowSentQueue* queue, int id) : queue_(queue), id_(id) { Skip(); }
    ConnectionInflight operator*() const { return {static_cast<uint8_t>(id_), queue_->inflight_[id_].get()}; }
    ConnectionIterator& operator++() {
      ++id_;
      Skip();
      return *this;
    }
    bool operator==(const ConnectionIterator& other) const { return id_ == other.id_; }

   private:
    void Skip() {
      while (id_ < 256 && !queue_->inflight_[id_]) ++id_;
    }
    const MultiFlowSentQueue* queue_;
    int id_;
  };
  ConnectionIterator inflight_begin() const { return ConnectionIterator(this, 0); }
  ConnectionIterator inflight_end() const { return ConnectionIterator(this, 256); }
  // The connection's list, or nullptr.
  const InflightList* inflight_find(uint8_t connection_id) const { return inflight_[connection_id].get(); }

  // Bytes of window and duplicate storage held by all connection indexes.
  uint64_t inflight_index_bytes_for_test() const;
  // Puts the record count out of step with the lists, to reach the over-removal guard.
  void set_size_for_test(uint64_t size) { size_ = size; }

  void printQueueValues() const;
  void LogPendingFlows() const;

 private:
  struct InflightIndex;
  struct FlowLocator;
  class FlowQueues;
  class NodePool;

  InflightList& ListFor(uint8_t connection_id);
  void IndexInserted(uint8_t connection_id, InflightNode* node);
  InflightNode* EraseInflight(uint8_t connection_id, InflightList& list, InflightNode* node);
  InflightNode* FindInflightBySn(uint8_t connection_id, uint16_t sequence) const;
  // The flow's record for (connection, number) through the flow locator.
  PacketSequenceInfo* FindFlowRecordByConnSn(uint8_t connection_id, uint16_t sequence) const;
  void AddToFlowQueue(PacketSequenceInfo* info);
  void ReleaseFlowEntry(PacketSequenceInfo* info);
  void DropFlowLocatorIfUnused(uint8_t connection_id);
  void DecrementRetransmission(uint32_t key);
  void PostRemoveUpdate(size_t first, const Removed& removed, bool with_samples, uint16_t now);
  void ReduceSize(uint64_t count, const char* message);
  void ReleaseList(uint8_t connection_id, Removed* removed);
  void ResetAll(Removed* removed);

  PacketPool* const pool_;
  std::unordered_map<uint32_t, uint16_t> retransmissions_;
  std::unique_ptr<InflightList> inflight_[256];
  std::unique_ptr<InflightIndex> inflight_index_[256];
  std::unique_ptr<FlowQueues> flow_queues_;
  std::unique_ptr<FlowLocator> flow_locators_[256];
  std::unordered_map<uint16_t, uint32_t> timed_out_bytes_;
  PacketDeque orphaned_;
  uint64_t size_ = 0;
  uint64_t flow_size_ = 0;
  uint64_t min_size_ = 0;
  uint64_t max_size_ = 0;
  SmoothedAverager<unsigned short> latency_{8, 0.125};
  MovingAverager<unsigned short> jitter_{8, 100};

  std::unique_ptr<NodePool> nodes_;
  // Scratch, kept from call to call.
  std::vector<uint32_t> retained_keys_;
  std::vector<uint8_t> empty_connections_;
  std::vector<uint16_t> emptied_flows_;
};

}  // namespace brevanto

#endif  // NET_BASE_MULTI_FLOW_SENT_QUEUE_H_
