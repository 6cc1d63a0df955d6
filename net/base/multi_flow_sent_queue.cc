#include "net/base/multi_flow_sent_queue.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "base/packet_pool.h"
#include "base/packet_sequence_info.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

uint32_t CombinedFlowId(uint32_t high, uint32_t low) { return (high << 16) + low; }

bool IsSequenced(const PacketSequenceInfo* info) { return (info->flags & Packet::UNSEQUENCED_PACKET) == 0; }
bool IsRetransmission(const PacketSequenceInfo* info) { return (info->flags & Packet::RETRANSMIT_PACKET) != 0; }
bool IsLater(uint16_t a, uint16_t b) { return Packet::IsUint16LaterThan(a, b); }
bool AtOrBefore(uint16_t n, uint16_t limit) { return n == limit || IsLater(limit, n); }

// A flow locator entry: flow id in the low half, flow sequence number in the high half.
uint32_t FlowEntry(uint16_t flow_id, uint16_t flow_sequence) { return CombinedFlowId(flow_sequence, flow_id); }

// A double-ended queue of records on a ring that only grows.
class RecordRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  PacketSequenceInfo* operator[](size_t index) const { return slots_[(head_ + index) & (slots_.size() - 1)]; }
  PacketSequenceInfo* front() const { return slots_[head_]; }
  PacketSequenceInfo* back() const { return (*this)[size_ - 1]; }
  void push_back(PacketSequenceInfo* info) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = info;
    ++size_;
  }
  PacketSequenceInfo* pop_front() {
    PacketSequenceInfo* info = slots_[head_];
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    return info;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  void Grow() {
    std::vector<PacketSequenceInfo*> larger(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) larger[i] = (*this)[i];
    slots_ = std::move(larger);
    head_ = 0;
  }

  std::vector<PacketSequenceInfo*> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// The first position of `queue` whose flow sequence number is not before `sequence`,
// ordered relative to the front record's number.
size_t FlowRangeBegin(const RecordRing& queue, uint16_t sequence) {
  if (queue.empty()) return 0;
  const uint16_t front = queue.front()->flow_sequence_number;
  const uint16_t target = static_cast<uint16_t>(sequence - front);
  size_t low = 0;
  size_t high = queue.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (static_cast<uint16_t>(queue[mid]->flow_sequence_number - front) < target) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace

// ---- Private parts

struct MultiFlowSentQueue::InflightIndex {
  SnWindow<InflightNode*> window;
  // Further records of a number whose window slot is taken, in insertion order.
  std::unordered_map<uint16_t, std::vector<InflightNode*>> duplicates;
  uint64_t non_sequenced = 0;
};

struct MultiFlowSentQueue::FlowLocator {
  SnWindow<uint32_t> window;
  uint64_t count = 0;
};

// List nodes, taken from chunks that live as long as the queue.
class MultiFlowSentQueue::NodePool {
 public:
  InflightNode* Get() {
    if (!free_) AddChunk();
    InflightNode* node = free_;
    free_ = node->next;
    return node;
  }
  void Put(InflightNode* node) {
    node->info = nullptr;
    node->prev = nullptr;
    node->next = free_;
    free_ = node;
  }

 private:
  static constexpr size_t kChunk = 256;
  void AddChunk() {
    chunks_.push_back(std::make_unique<InflightNode[]>(kChunk));
    InflightNode* chunk = chunks_.back().get();
    for (size_t i = 0; i < kChunk; ++i) Put(&chunk[i]);
  }

  std::vector<std::unique_ptr<InflightNode[]>> chunks_;
  InflightNode* free_ = nullptr;
};

// Flow id to flow queue: open addressing with linear probing over a table of queue numbers.
// Queues that empty go to a free list with their storage, so that a flow acknowledged to
// empty and sent again allocates nothing.
class MultiFlowSentQueue::FlowQueues {
 public:
  struct Queue {
    uint16_t flow_id = 0;
    bool live = false;
    RecordRing records;
  };

  Queue* Find(uint16_t flow_id) const {
    if (table_.empty()) return nullptr;
    for (size_t i = Home(flow_id);; i = (i + 1) & mask_) {
      const uint32_t entry = table_[i];
      if (entry == 0) return nullptr;
      Queue* queue = queues_[entry - 1].get();
      if (queue->flow_id == flow_id) return queue;
    }
  }

  Queue& FindOrCreate(uint16_t flow_id) {
    if (Queue* queue = Find(flow_id)) return *queue;
    if ((live_ + 1) * 2 > table_.size()) Rehash(table_.empty() ? 16 : table_.size() * 2);
    uint32_t number;
    if (!free_.empty()) {
      number = free_.back();
      free_.pop_back();
    } else {
      queues_.push_back(std::make_unique<Queue>());
      number = static_cast<uint32_t>(queues_.size() - 1);
    }
    Queue& queue = *queues_[number];
    queue.flow_id = flow_id;
    queue.live = true;
    queue.records.clear();
    Place(number);
    ++live_;
    return queue;
  }

  // Forgets the flow's queue; its records must have been released.
  void Erase(uint16_t flow_id) {
    if (table_.empty()) return;
    size_t i = Home(flow_id);
    for (;; i = (i + 1) & mask_) {
      if (table_[i] == 0) return;
      if (queues_[table_[i] - 1]->flow_id == flow_id) break;
    }
    const uint32_t number = table_[i] - 1;
    queues_[number]->live = false;
    queues_[number]->records.clear();
    free_.push_back(number);
    --live_;
    // Backward-shift deletion: pull later entries of the probe run into the gap.
    for (size_t j = (i + 1) & mask_; table_[j] != 0; j = (j + 1) & mask_) {
      const size_t home = Home(queues_[table_[j] - 1]->flow_id);
      const bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      table_[i] = table_[j];
      i = j;
    }
    table_[i] = 0;
  }

  // Forgets every queue; their records must have been released.
  void EraseAll() {
    std::fill(table_.begin(), table_.end(), 0);
    free_.clear();
    for (size_t n = queues_.size(); n > 0; --n) {
      queues_[n - 1]->live = false;
      queues_[n - 1]->records.clear();
      free_.push_back(static_cast<uint32_t>(n - 1));
    }
    live_ = 0;
  }

  // Calls `f` with every live queue, in no particular order; `f` returns false to stop.
  template <class F>
  void ForEach(F f) const {
    for (const auto& queue : queues_) {
      if (queue->live && !f(*queue)) return;
    }
  }

 private:
  size_t Home(uint16_t flow_id) const { return (flow_id * 40503u) & mask_; }
  void Place(uint32_t number) {
    size_t i = Home(queues_[number]->flow_id);
    while (table_[i] != 0) i = (i + 1) & mask_;
    table_[i] = number + 1;
  }
  void Rehash(size_t size) {
    table_.assign(size, 0);
    mask_ = size - 1;
    for (uint32_t n = 0; n < queues_.size(); ++n) {
      if (queues_[n]->live) Place(n);
    }
  }

  std::vector<uint32_t> table_;
  size_t mask_ = 0;
  size_t live_ = 0;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::vector<uint32_t> free_;
};

// ---- Construction

MultiFlowSentQueue::MultiFlowSentQueue(PacketPool* pool)
    : pool_(pool ? pool : &PacketManager),
      flow_queues_(std::make_unique<FlowQueues>()),
      nodes_(std::make_unique<NodePool>()) {}

MultiFlowSentQueue::~MultiFlowSentQueue() { clear(); }

// ---- Insert and erase

InflightList& MultiFlowSentQueue::ListFor(uint8_t connection_id) {
  std::unique_ptr<InflightList>& list = inflight_[connection_id];
  if (!list) list = std::make_unique<InflightList>();
  return *list;
}

void MultiFlowSentQueue::insert(uint8_t connection_id, Packet* packet, bool keep_packet, bool round_marker) {
  PacketSequenceInfo* info = packet->GetPacketSequenceInfo(connection_id, keep_packet);
  if (!info) return;  // the record pool has logged it
  info->AddRef();
  info->sent_queue_mark = round_marker ? kRoundMarkerMark : 0;

  InflightNode* node = nodes_->Get();
  node->info = info;
  ListFor(connection_id).push_back(node);
  IndexInserted(connection_id, node);

  if (info->flow_id != 0 && !IsRetransmission(info)) AddToFlowQueue(info);
  ++size_;
  if (IsRetransmission(info))
    ++retransmissions_[CombinedFlowId(info->origin_conn_id, info->connection_sequence_number)];
  ClearIfUnderPressure();
}

void MultiFlowSentQueue::IndexInserted(uint8_t connection_id, InflightNode* node) {
  std::unique_ptr<InflightIndex>& index = inflight_index_[connection_id];
  if (!index) index = std::make_unique<InflightIndex>();
  const PacketSequenceInfo* info = node->info;
  if (!IsSequenced(info)) {
    ++index->non_sequenced;
    return;
  }
  // Retransmissions carried for another connection are found by scanning.
  if (info->origin_conn_id != connection_id) return;
  const uint16_t sequence = info->connection_sequence_number;
  InflightNode** slot = index->window.Find(sequence);
  if (slot && *slot) {
    index->duplicates[sequence].push_back(node);
  } else {
    index->window.Set(sequence, node);
  }
}

void MultiFlowSentQueue::AddToFlowQueue(PacketSequenceInfo* info) {
  // A redundant copy joins its flow only when it is newer than the flow's newest record, or
  // is the next fragment of that packet.
  if (info->flags & Packet::REDUNDANT_PACKET) {
    FlowQueues::Queue* queue = flow_queues_->Find(info->flow_id);
    if (queue && !queue->records.empty()) {
      const PacketSequenceInfo* newest = queue->records.back();
      const bool newer = IsLater(info->flow_sequence_number, newest->flow_sequence_number);
      const bool next_fragment = info->flow_sequence_number == newest->flow_sequence_number &&
                                 (info->flags & Packet::FRAGMENT_PACKET) &&
                                 info->fragment_index == newest->fragment_index + 1;
      if (!newer && !next_fragment) return;
    }
  }
  info->AddRef();
  flow_queues_->FindOrCreate(info->flow_id).records.push_back(info);
  ++flow_size_;
  if (IsSequenced(info)) {
    std::unique_ptr<FlowLocator>& locator = flow_locators_[info->origin_conn_id];
    if (!locator) locator = std::make_unique<FlowLocator>();
    locator->window.Set(info->connection_sequence_number, FlowEntry(info->flow_id, info->flow_sequence_number));
    ++locator->count;
  }
}

InflightNode* MultiFlowSentQueue::EraseInflight(uint8_t connection_id, InflightList& list, InflightNode* node) {
  PacketSequenceInfo* info = node->info;
  if (InflightIndex* index = inflight_index_[connection_id].get()) {
    if (!IsSequenced(info)) {
      if (index->non_sequenced > 0) --index->non_sequenced;
    } else if (info->origin_conn_id == connection_id) {
      const uint16_t sequence = info->connection_sequence_number;
      InflightNode** slot = index->window.Find(sequence);
      // Duplicates are rare: skip the look-up while there are none.
      auto duplicates = index->duplicates.empty() ? index->duplicates.end() : index->duplicates.find(sequence);
      if (slot && *slot == node) {
        if (duplicates != index->duplicates.end() && !duplicates->second.empty()) {
          *slot = duplicates->second.front();
          duplicates->second.erase(duplicates->second.begin());
          if (duplicates->second.empty()) index->duplicates.erase(duplicates);
        } else {
          index->window.Clear(sequence);
        }
      } else if (duplicates != index->duplicates.end()) {
        std::vector<InflightNode*>& nodes = duplicates->second;
        nodes.erase(std::remove(nodes.begin(), nodes.end(), node), nodes.end());
        if (nodes.empty()) index->duplicates.erase(duplicates);
      }
    }
  }
  InflightNode* next = list.unlink(node);
  nodes_->Put(node);
  info->Release();
  return next;
}

// ---- Lookups

InflightNode* MultiFlowSentQueue::FindInflightBySn(uint8_t connection_id, uint16_t sequence) const {
  if (const InflightIndex* index = inflight_index_[connection_id].get()) return index->window.Get(sequence);
  const InflightList* list = inflight_[connection_id].get();
  if (!list) return nullptr;
  for (InflightNode* node = list->front(); node; node = node->next) {
    const PacketSequenceInfo* info = node->info;
    if (IsSequenced(info) && info->origin_conn_id == connection_id && info->connection_sequence_number == sequence)
      return node;
  }
  return nullptr;
}

PacketSequenceInfo* MultiFlowSentQueue::FindFlowRecordByConnSn(uint8_t connection_id, uint16_t sequence) const {
  const FlowLocator* locator = flow_locators_[connection_id].get();
  if (!locator) return nullptr;
  const uint32_t entry = locator->window.Get(sequence);
  if (entry == 0) return nullptr;
  const FlowQueues::Queue* queue = flow_queues_->Find(static_cast<uint16_t>(entry & 0xFFFF));
  if (!queue) return nullptr;
  const uint16_t flow_sequence = static_cast<uint16_t>(entry >> 16);
  const RecordRing& records = queue->records;
  for (size_t i = FlowRangeBegin(records, flow_sequence);
       i < records.size() && records[i]->flow_sequence_number == flow_sequence; ++i) {
    PacketSequenceInfo* info = records[i];
    if (IsSequenced(info) && info->connection_sequence_number == sequence && info->origin_conn_id == connection_id)
      return info;
  }
  return nullptr;
}

rtc::scoped_refptr<Packet> MultiFlowSentQueue::FindPacketByConnSn(uint8_t connection_id, uint16_t sequence,
                                                                  bool by_flow) const {
  if (InflightNode* node = FindInflightBySn(connection_id, sequence)) {
    if (Packet* packet = node->info->GetPacket()) return packet;
  }
  if (by_flow) {
    if (PacketSequenceInfo* info = FindFlowRecordByConnSn(connection_id, sequence)) return info->GetPacket();
  }
  return nullptr;
}

PacketSequenceInfo* MultiFlowSentQueue::FindPacketInfoByConnSn(uint8_t connection_id, uint16_t sequence,
                                                               bool by_flow) const {
  if (InflightNode* node = FindInflightBySn(connection_id, sequence)) return node->info;
  return by_flow ? FindFlowRecordByConnSn(connection_id, sequence) : nullptr;
}

std::vector<Packet*> MultiFlowSentQueue::FindPacketsByFlowSn(uint16_t flow_id, uint16_t flow_sequence) const {
  std::vector<Packet*> packets;
  const FlowQueues::Queue* queue = flow_queues_->Find(flow_id);
  if (!queue) return packets;
  const RecordRing& records = queue->records;
  for (size_t i = FlowRangeBegin(records, flow_sequence);
       i < records.size() && records[i]->flow_sequence_number == flow_sequence; ++i) {
    packets.push_back(records[i]->GetPacket());
  }
  return packets;
}

PacketSequenceInfo* MultiFlowSentQueue::GetConnectionFirstInflight(uint8_t connection_id) const {
  const InflightList* list = inflight_[connection_id].get();
  return list && !list->empty() ? list->front()->info : nullptr;
}

void MultiFlowSentQueue::GetSentPacketsFromConnection(uint8_t connection_id,
                                                      std::vector<rtc::scoped_refptr<Packet>>& packets) const {
  const InflightList* list = inflight_[connection_id].get();
  if (!list) return;
  for (PacketSequenceInfo* info : *list) {
    if (Packet* packet = info->GetPacket()) packets.emplace_back(packet);
  }
}

void MultiFlowSentQueue::GetPacketsInFlightPerFlow(std::map<uint16_t, uint64_t>& counts) const {
  counts.clear();
  flow_queues_->ForEach([&](const FlowQueues::Queue& queue) {
    counts[queue.flow_id] = queue.records.size();
    return true;
  });
}

// ---- Acknowledgements

void MultiFlowSentQueue::DecrementRetransmission(uint32_t key) {
  auto it = retransmissions_.find(key);
  if (it == retransmissions_.end()) return;
  if (it->second <= 1) {
    retransmissions_.erase(it);
  } else {
    --it->second;
  }
}

void MultiFlowSentQueue::ConnectionPacketsAcknowledged(uint8_t connection_id, uint16_t acknowledged,
                                                       uint16_t timeout_ms, Removed& removed) {
  InflightList* list = inflight_[connection_id].get();
  if (!list) return;
  const size_t first = removed.size();
  const uint16_t now = LatencyClock();
  retained_keys_.clear();

  InflightNode* node = list->front();
  while (node) {
    PacketSequenceInfo* info = node->info;
    if (!IsSequenced(info)) {
      node = node->next;
      continue;
    }
    const uint16_t sequence = info->connection_sequence_number;
    if (info->origin_conn_id == connection_id && AtOrBefore(sequence, acknowledged)) {
      if (timeout_ms != 0 && info->sent_port != 0) {
        uint32_t& late = timed_out_bytes_[info->sent_port];
        const uint16_t age = static_cast<uint16_t>(now - info->tx_time);
        late = age > timeout_ms ? late + static_cast<uint32_t>(info->length) : 0;
      }
      removed.push_back(info->GetRemovedPacketInfo());
      if (IsRetransmission(info)) DecrementRetransmission(CombinedFlowId(info->origin_conn_id, sequence));
      node = EraseInflight(connection_id, *list, node);
      continue;
    }
    // The first first-sent packet the acknowledgement does not cover ends the walk.
    if (!IsRetransmission(info)) break;
    if (info->origin_conn_id != connection_id) {
      const uint32_t key = CombinedFlowId(info->origin_conn_id, sequence);
      if (std::find(retained_keys_.begin(), retained_keys_.end(), key) == retained_keys_.end())
        retained_keys_.push_back(key);
    }
    node = node->next;
  }

  // Retransmissions of other connections' packets that went out on this one before the
  // acknowledged packets were delivered with them.
  if (!list->empty() && !retained_keys_.empty()) {
    node = list->front();
    while (node && !retained_keys_.empty()) {
      PacketSequenceInfo* info = node->info;
      if (IsSequenced(info)) {
        const uint32_t key = CombinedFlowId(info->origin_conn_id, info->connection_sequence_number);
        auto it = std::find(retained_keys_.begin(), retained_keys_.end(), key);
        if (it != retained_keys_.end()) {
          retained_keys_.erase(it);
          DecrementRetransmission(key);
          removed.push_back(info->GetRemovedPacketInfo());
          node = EraseInflight(connection_id, *list, node);
          continue;
        }
      }
      node = node->next;
    }
  }
  PostRemoveUpdate(first, removed, true, now);
}

void MultiFlowSentQueue::ConnectionSelectiveAcknowledge(const Packet::ConnectionSequenceGroups& groups,
                                                        Removed& removed) {
  const size_t first = removed.size();
  for (const auto& [connection_id, numbers] : groups) {
    InflightList* list = inflight_[connection_id].get();
    if (numbers.empty() || !list) continue;
    for (const uint16_t sequence : numbers) {
      InflightNode* node = FindInflightBySn(connection_id, sequence);
      if (!node) continue;
      PacketSequenceInfo* info = node->info;
      removed.push_back(info->GetRemovedPacketInfo());
      if (IsRetransmission(info)) DecrementRetransmission(CombinedFlowId(info->origin_conn_id, sequence));
      EraseInflight(connection_id, *list, node);
    }
  }
  PostRemoveUpdate(first, removed, true, LatencyClock());
}

void MultiFlowSentQueue::FlowPacketsAcknowledged(uint16_t flow_id, uint16_t flow_sequence, Removed& removed) {
  FlowQueues::Queue* queue = flow_queues_->Find(flow_id);
  if (!queue) return;
  RecordRing& records = queue->records;
  while (!records.empty() && AtOrBefore(records.front()->flow_sequence_number, flow_sequence)) {
    PacketSequenceInfo* info = records.pop_front();
    ReleaseFlowEntry(info);
    RemovedPacketInfo report = info->GetRemovedPacketInfo();
    // A packet retransmitted since it was recorded reports as a retransmission.
    if (const Packet* packet = info->GetPacket())
      report.retransmit = (packet->GetFlags() & Packet::RETRANSMIT_PACKET) != 0;
    removed.push_back(report);
    info->DropPacket();
    info->Release();
    --flow_size_;
  }
  if (records.empty()) flow_queues_->Erase(flow_id);
}

void MultiFlowSentQueue::ReleaseFlowEntry(PacketSequenceInfo* info) {
  if (!IsSequenced(info)) return;
  const uint8_t origin = info->origin_conn_id;
  FlowLocator* locator = flow_locators_[origin].get();
  if (!locator) return;
  const uint16_t sequence = info->connection_sequence_number;
  if (locator->window.Get(sequence) == FlowEntry(info->flow_id, info->flow_sequence_number))
    locator->window.Clear(sequence);
  if (locator->count > 0) --locator->count;
  DropFlowLocatorIfUnused(origin);
}

void MultiFlowSentQueue::DropFlowLocatorIfUnused(uint8_t connection_id) {
  const FlowLocator* locator = flow_locators_[connection_id].get();
  if (locator && locator->count == 0 && !inflight_[connection_id]) flow_locators_[connection_id].reset();
}

void MultiFlowSentQueue::RemoveNonSequencedByRxTxTime(uint8_t connection_id, uint16_t tx_time, Removed& removed) {
  InflightList* list = inflight_[connection_id].get();
  if (!list) return;
  const InflightIndex* index = inflight_index_[connection_id].get();
  if (index && index->non_sequenced == 0) return;
  const size_t first = removed.size();
  InflightNode* node = list->front();
  while (node) {
    PacketSequenceInfo* info = node->info;
    if (IsSequenced(info)) {
      node = node->next;
      continue;
    }
    if (IsLater(info->tx_time, tx_time)) break;
    removed.push_back(info->GetRemovedPacketInfo());
    node = EraseInflight(connection_id, *list, node);
  }
  PostRemoveUpdate(first, removed, true, LatencyClock());
}

void MultiFlowSentQueue::PostRemoveUpdate(size_t first, const Removed& removed, bool with_samples, uint16_t now) {
  const uint16_t previous = latency_.num_samples() >= 8 ? latency_.current_value() : 0;
  if (with_samples) {
    for (size_t i = first; i < removed.size(); ++i) {
      const uint16_t sample = static_cast<uint16_t>(now - removed[i].tx_time);
      latency_.AddSample(sample);
      if (previous != 0) jitter_.AddSample(static_cast<uint16_t>(std::abs(int{sample} - int{previous})));
    }
  }
  ReduceSize(removed.size() - first, "Removing ");
}

void MultiFlowSentQueue::ReduceSize(uint64_t count, const char* message) {
  if (count > size_) {
    RTC_LOG(LS_ERROR) << message << count << " when size is " << size_;
    size_ = 0;
  } else {
    size_ -= count;
  }
  UpdateMinMax();
}

void MultiFlowSentQueue::UpdateMinMax() {
  max_size_ = std::max(max_size_, size_);
  min_size_ = std::min(min_size_, size_);
}

// ---- Expiry and removal

void MultiFlowSentQueue::RemoveExpiredPackets(int max_age_ms, Removed& removed) {
  const size_t first = removed.size();
  const uint16_t now = LatencyClock();
  empty_connections_.clear();
  for (int id = 0; id < 256; ++id) {
    InflightList* list = inflight_[id].get();
    if (!list) continue;
    const uint8_t connection_id = static_cast<uint8_t>(id);
    InflightNode* node = list->front();
    for (size_t left = list->size(); node && left > 0; --left) {
      PacketSequenceInfo* info = node->info;
      if (static_cast<uint16_t>(now - info->tx_time) < max_age_ms) break;
      removed.push_back(info->GetRemovedPacketInfo());
      node = EraseInflight(connection_id, *list, node);
    }
    if (list->empty()) empty_connections_.push_back(connection_id);
  }
  DropEmptyConnections(empty_connections_);
  ReduceSize(removed.size() - first, "Removing ");
}

void MultiFlowSentQueue::DropEmptyConnections(const std::vector<uint8_t>& connection_ids) {
  for (const uint8_t id : connection_ids) {
    if (!inflight_[id] || !inflight_[id]->empty()) continue;
    inflight_[id].reset();
    inflight_index_[id].reset();
    DropFlowLocatorIfUnused(id);
  }
}

void MultiFlowSentQueue::ReleaseList(uint8_t connection_id, Removed* removed) {
  std::unique_ptr<InflightList> list = std::move(inflight_[connection_id]);
  if (!list) return;
  for (InflightNode* node = list->front(); node;) {
    PacketSequenceInfo* info = node->info;
    if (removed) removed->push_back(info->GetRemovedPacketInfo());
    InflightNode* next = list->unlink(node);
    nodes_->Put(node);
    info->Release();
    node = next;
  }
}

void MultiFlowSentQueue::RemoveConnectionInflightBuffer(uint8_t connection_id, Removed& removed) {
  const size_t first = removed.size();
  const InflightList* list = inflight_[connection_id].get();
  const uint64_t dropped = list ? list->size() : 0;
  ReleaseList(connection_id, nullptr);
  inflight_index_[connection_id].reset();
  DropFlowLocatorIfUnused(connection_id);
  // Retransmissions of its packets carried by other connections go with it.
  for (int id = 0; id < 256; ++id) {
    InflightList* other = inflight_[id].get();
    if (!other) continue;
    for (InflightNode* node = other->front(); node;) {
      PacketSequenceInfo* info = node->info;
      if (info->origin_conn_id != connection_id) {
        node = node->next;
        continue;
      }
      removed.push_back(info->GetRemovedPacketInfo());
      node = EraseInflight(static_cast<uint8_t>(id), *other, node);
    }
  }
  ReduceSize(dropped + (removed.size() - first), "Removing ");
}

void MultiFlowSentQueue::RemovePortInflightBuffer(uint8_t connection_id, uint16_t port_id, Removed& removed,
                                                  std::vector<std::pair<uint16_t, uint16_t>>& flows) {
  InflightList* list = inflight_[connection_id].get();
  if (!list) return;
  uint64_t count = 0;
  for (InflightNode* node = list->front(); node;) {
    PacketSequenceInfo* info = node->info;
    if (info->sent_port != port_id || info->flow_id == 0) {
      node = node->next;
      continue;
    }
    removed.push_back(info->GetRemovedPacketInfo());
    flows.emplace_back(info->flow_id, info->flow_sequence_number);
    node = EraseInflight(connection_id, *list, node);
    ++count;
  }
  ReduceSize(count, "RemovePortInflightBuffer removing ");
}

void MultiFlowSentQueue::ResetAll(Removed* removed) {
  for (int id = 0; id < 256; ++id) ReleaseList(static_cast<uint8_t>(id), removed);
  retransmissions_.clear();
  for (auto& index : inflight_index_) index.reset();
  flow_queues_->ForEach([](const FlowQueues::Queue& queue) {
    for (size_t i = 0; i < queue.records.size(); ++i) queue.records[i]->Release();
    return true;
  });
  flow_queues_->EraseAll();
  for (auto& locator : flow_locators_) locator.reset();
  orphaned_.clear();
  size_ = 0;
  flow_size_ = 0;
  min_size_ = 0;
}

void MultiFlowSentQueue::RemoveAllInflight(Removed& removed) { ResetAll(&removed); }

void MultiFlowSentQueue::clear() {
  ResetAll(nullptr);
  max_size_ = 0;
}

void MultiFlowSentQueue::FlowExpired(uint16_t flow_id) {
  FlowQueues::Queue* queue = flow_queues_->Find(flow_id);
  if (!queue) return;
  RecordRing& records = queue->records;
  for (size_t i = 0; i < records.size(); ++i) ReleaseFlowEntry(records[i]);
  flow_size_ -= std::min<uint64_t>(flow_size_, records.size());
  for (size_t i = 0; i < records.size(); ++i) records[i]->Release();
  records.clear();
  flow_queues_->Erase(flow_id);
}

// ---- Retransmission counts, late bytes, orphans

void MultiFlowSentQueue::AddPacketRetransmission(uint8_t origin_id, uint16_t sequence) {
  ++retransmissions_[CombinedFlowId(origin_id, sequence)];
}

uint16_t MultiFlowSentQueue::GetNumPacketRetransmissions(uint8_t origin_id, uint16_t sequence) const {
  auto it = retransmissions_.find(CombinedFlowId(origin_id, sequence));
  return it == retransmissions_.end() ? 0 : it->second;
}

void MultiFlowSentQueue::RemovePacketRetransmission(uint8_t origin_id, uint16_t sequence) {
  DecrementRetransmission(CombinedFlowId(origin_id, sequence));
}

uint32_t MultiFlowSentQueue::GetTimedOutBytes(uint16_t port_id) const {
  auto it = timed_out_bytes_.find(port_id);
  return it == timed_out_bytes_.end() ? 0 : it->second;
}

void MultiFlowSentQueue::RemoveTimedOutBytes(uint16_t port_id) { timed_out_bytes_.erase(port_id); }

void MultiFlowSentQueue::InsertOrphanedPacket(Packet* packet) { orphaned_.push_back(packet); }

Packet* MultiFlowSentQueue::GetFirstOrphanedPacket() const { return orphaned_.empty() ? nullptr : orphaned_.front(); }

void MultiFlowSentQueue::RemoveFirstOrphanedPacket() {
  if (!orphaned_.empty()) orphaned_.pop_front();
}

// ---- Pool pressure

void MultiFlowSentQueue::ClearIfUnderPressure() {
  if (!pool_->AnyEmpty()) return;
  emptied_flows_.clear();
  flow_queues_->ForEach([&](const FlowQueues::Queue& queue) {
    const RecordRing& records = queue.records;
    if (records.empty()) {
      emptied_flows_.push_back(queue.flow_id);
      return pool_->AnyEmpty();
    }
    for (size_t i = 0; i < records.size(); ++i) {
      PacketSequenceInfo* info = records[i];
      if (info->flags & Packet::KEEP_PAYLOAD_UNDER_PRESSURE_PACKET) continue;
      // The packet's capacity names its size class.
      const Packet* packet = info->GetPacket();
      if (packet && pool_->PoolEmpty(packet->GetMaxLength())) info->DropPacket();
    }
    return pool_->AnyEmpty();
  });
  for (const uint16_t flow_id : emptied_flows_) flow_queues_->Erase(flow_id);
}

// ---- Latency and jitter

uint16_t MultiFlowSentQueue::latency() const { return latency_.IsValid() ? latency_.current_value() : 0; }

int MultiFlowSentQueue::jitter() const { return jitter_.IsValid() ? jitter_.current_value() : -1; }

void MultiFlowSentQueue::UpdateLatency(uint16_t sample) { latency_.AddSample(sample); }

void MultiFlowSentQueue::UpdateJitter(uint16_t sample, uint16_t previous) {
  if (previous != 0) jitter_.AddSample(static_cast<uint16_t>(std::abs(int{sample} - int{previous})));
}

void MultiFlowSentQueue::UpdateIdleLatency(uint16_t sample) {
  if (sample == 0) return;
  const uint16_t value = latency_.current_value();
  if (latency_.IsValid() && value != 0) jitter_.AddSample(static_cast<uint16_t>(std::abs(int{sample} - int{value})));
  latency_.SetCurrentValue(sample);
}

// ---- Diagnostics

uint64_t MultiFlowSentQueue::inflight_index_bytes_for_test() const {
  uint64_t bytes = 0;
  for (const auto& index : inflight_index_) {
    if (!index) continue;
    bytes += index->window.StorageBytes();
    for (const auto& [sequence, nodes] : index->duplicates) bytes += nodes.capacity() * sizeof(InflightNode*);
  }
  return bytes;
}

void MultiFlowSentQueue::printQueueValues() const {
  const uint16_t now = LatencyClock();
  const auto describe = [now](std::ostringstream& line, const PacketSequenceInfo* info) {
    line << " [" << info->flow_sequence_number << "(" << info->flow_id << ") sn " << info->connection_sequence_number
         << " port " << info->sent_port << " len " << info->length_without_trailer << " age "
         << static_cast<uint16_t>(now - info->tx_time) << ((info->flags & Packet::REDUNDANT_PACKET) ? " R" : "")
         << (IsRetransmission(info) ? " T" : "") << "]";
  };
  for (int id = 0; id < 256; ++id) {
    const InflightList* list = inflight_[id].get();
    if (!list) continue;
    std::ostringstream line;
    line << "Sent queue connection " << id << ", " << list->size() << " in flight:";
    for (const PacketSequenceInfo* info : *list) describe(line, info);
    RTC_LOG(LS_INFO) << line.str();
  }
  flow_queues_->ForEach([&](const FlowQueues::Queue& queue) {
    std::ostringstream line;
    line << "Sent queue flow " << queue.flow_id << ", " << queue.records.size() << " in flight:";
    for (size_t i = 0; i < queue.records.size(); ++i) describe(line, queue.records[i]);
    RTC_LOG(LS_INFO) << line.str();
    return true;
  });
}

void MultiFlowSentQueue::LogPendingFlows() const {
  RTC_LOG(LS_INFO) << "Pending sent flows:";
  flow_queues_->ForEach([](const FlowQueues::Queue& queue) {
    const RecordRing& records = queue.records;
    if (records.empty()) return true;
    RTC_LOG(LS_INFO) << "Flow " << queue.flow_id << ": size " << records.size() << ", first "
                     << records.front()->flow_sequence_number << " (sn " << records.front()->connection_sequence_number
                     << "), last " << records.back()->flow_sequence_number << " (sn "
                     << records.back()->connection_sequence_number << ")";
    return true;
  });
  RTC_LOG(LS_INFO) << "End pending sent flows";
}

}  // namespace brevanto
