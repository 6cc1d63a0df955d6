/*
 * Cuts an oversized packet into indexed fragments for sending and rebuilds received ones.
 * FragmentReceived files each fragment under its flow id and sequence number; once it returns
 * true, the caller fetches the packet with GetAssembledPacket, which also ends the pending entry.
 * Packets that do not complete leave through the discard methods, because of age, pool pressure or
 * fragments that disagree. Removed entries pass through Recycle, so map nodes and list storage
 * circulate between pending_ and spare_.
 */
#include "net/base/packetfragmenter.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

// Header plus the index byte.
constexpr size_t kFragmentOverhead = Packet::HEADER_LENGTH + 1;
// The index is one byte.
constexpr size_t kMaxFragments = 255;
// Map nodes kept for reuse; more pending packets than this at once are rare.
constexpr size_t kMaxSpareNodes = 32;

uint8_t IndexOf(const Packet* fragment) { return fragment->GetPacketPayload()[0]; }

}  // namespace

PacketFragmenter::PacketFragmenter() { spare_.reserve(kMaxSpareNodes); }

PacketFragmenter::~PacketFragmenter() = default;

// Works all or nothing: if the pool runs out halfway, the fragments made so far are released and
// the counters stay as they were. An empty payload gives no fragments, one that fits gives a
// single fragment carrying both flags.
void PacketFragmenter::FragmentPacket(Packet* packet, PacketList& fragments, size_t maxLength) {
  fragments.clear();
  const size_t payloadLength = packet->GetPayloadLength();
  if (packet->GetFlags() & Packet::FRAGMENT_PACKET) {
    RTC_LOG(LS_ERROR) << "Not fragmenting an already fragmented packet of length " << payloadLength << " to "
                      << maxLength << ", flow " << packet->GetFlowId() << ", sn " << packet->GetFlowSequenceNumber();
    return;
  }
  if (maxLength <= kFragmentOverhead) {
    RTC_LOG(LS_ERROR) << "Not able to make fragments of at most " << maxLength << " bytes";
    return;
  }
  const size_t stretch = maxLength - kFragmentOverhead;
  // With a stretch of 1000, a payload of 2500 gives (2500 + 999) / 1000 = 3 fragments, carrying
  // 1000, 1000 and 500 bytes. The limit of 255 keeps the largest index at 254.
  const size_t count = (payloadLength + stretch - 1) / stretch;
  if (count > kMaxFragments) {
    RTC_LOG(LS_INFO) << "Not able to make " << count << " fragments";
    return;
  }

  const uint8_t dscp = packet->GetDscp();
  const uint8_t* source = packet->GetPacketPayload();
  size_t offset = 0;
  for (size_t index = 0; offset < payloadLength; ++index) {
    rtc::scoped_refptr<Packet> fragment(PacketManager.GetPacket(maxLength));
    if (!fragment) {
      RTC_LOG(LS_ERROR) << "Not able to get a packet object to make fragments";
      fragments.clear();
      return;
    }
    std::memcpy(fragment->GetPacketData(), packet->GetPacketData(), Packet::HEADER_LENGTH);
    const size_t remaining = payloadLength - offset;
    const bool last = remaining <= stretch;
    const size_t take = last ? remaining : stretch;
    fragment->SetFlags(fragment->GetFlags() | Packet::FRAGMENT_PACKET | (last ? uint32_t{Packet::LAST_FRAGMENT_PACKET} : 0u));
    uint8_t* out = fragment->GetPacketPayload();
    out[0] = static_cast<uint8_t>(index);
    std::memcpy(out + 1, source + offset, take);
    fragment->SetPayloadLength(take + 1);
    fragment->SetCachedDscp(dscp);
    if (index == 0) fragment->SetOriginalPayloadLength(packet->GetOriginalPayloadLength());
    fragments.push_back(std::move(fragment));
    offset += take;
  }
  if (!fragments.empty()) {
    ++fragmented_;
    fragments_sent_ += fragments.size();
  }
}

bool PacketFragmenter::FragmentReceived(Packet* fragment) {
  // Comes before the lookup because a drop may remove this very packet's entry, which would leave
  // the reference taken below dangling.
  DiscardUnderPressure();
  const uint32_t flags = fragment->GetFlags();
  if (!(flags & Packet::FRAGMENT_PACKET)) {
    RTC_LOG(LS_ERROR) << "Got a fragment without fragment flag, length = " << fragment->GetLength();
    return false;
  }
  const uint16_t flowId = fragment->GetFlowId();
  const uint16_t sequence = fragment->GetFlowSequenceNumber();
  if (fragment->GetPayloadLength() == 0) {
    RTC_LOG(LS_ERROR) << "Got a fragment without its index, flow " << flowId << ", sn " << sequence;
    return false;
  }
  FragmentBuffer& buffer = FindOrCreate(MakeKey(flowId, sequence));
  const uint8_t index = IndexOf(fragment);
  // The check also records lastIndex or fragmentLength, so it has to run before completeness is
  // judged. On a mismatch the whole packet goes, and buffer must not be used after that.
  if (CheckReceivedFragmentConsistency(buffer, fragment, index)) {
    DiscardFragments(flowId, sequence);
    return false;
  }

  buffer.receiveTime = fragment->GetRxTime();
  PacketList& held = buffer.fragments;
  auto at = std::lower_bound(held.begin(), held.end(), index,
                             [](const rtc::scoped_refptr<Packet>& p, uint8_t i) { return IndexOf(p.get()) < i; });
  if (at != held.end() && IndexOf(at->get()) == index) {
    *at = fragment;  // a duplicate replaces the one held
  } else {
    held.insert(at, rtc::scoped_refptr<Packet>(fragment));
  }
  ++fragments_received_;

  if (flags & Packet::LAST_FRAGMENT_PACKET) {
    buffer.lastSeen = true;
    buffer.expectedCount = uint64_t{index} + 1;
  } else if (!buffer.lastSeen) {
    return false;
  }
  // Complete only when the indexes held are exactly 0 to the last one: a stray fragment above
  // the last index must not stand in for a missing one.
  return held.size() == buffer.expectedCount && IndexOf(held.back().get()) == buffer.lastIndex;
}

// Not a pure test: a last fragment records its index, and the first other fragment sets the length
// that later ones must match, index byte included. A last fragment's length is not compared, as it
// may be shorter.
bool PacketFragmenter::CheckReceivedFragmentConsistency(FragmentBuffer& buffer, const Packet* fragment,
                                                        uint8_t index) {
  const uint16_t flowId = fragment->GetFlowId();
  const uint16_t sequence = fragment->GetFlowSequenceNumber();
  if (fragment->GetFlags() & Packet::LAST_FRAGMENT_PACKET) {
    if (buffer.lastSeen && buffer.lastIndex != index) {
      ++mixed_size_;
      RTC_LOG(LS_ERROR) << "Received last fragment at index " << int{index} << " for flow " << flowId << ", sn "
                        << sequence << " after a last fragment at index " << int{buffer.lastIndex}
                        << ": the packet was fragmented more than one way";
      return true;
    }
    buffer.lastIndex = index;
    return false;
  }
  const size_t length = fragment->GetPayloadLength();
  if (buffer.fragmentLength == 0) {
    buffer.fragmentLength = length;
    return false;
  }
  if (length == buffer.fragmentLength) return false;
  ++mixed_size_;
  RTC_LOG(LS_ERROR) << "Received fragment " << int{index} << " of length " << length << " for flow " << flowId
                    << ", sn " << sequence << " but earlier fragments of this packet were " << buffer.fragmentLength
                    << " bytes: the packet was fragmented more than one way, have " << buffer.fragments.size()
                    << " fragments";
  return true;
}

void PacketFragmenter::GetAssembledPacket(uint16_t flowId, uint16_t flowSequenceNumber, Packet* target) {
  auto it = pending_.find(MakeKey(flowId, flowSequenceNumber));
  if (it == pending_.end()) return;
  // The entry leaves the map before assembly, so it is used up even when target turns out too
  // small.
  PendingMap::node_type node = pending_.extract(it);
  AssemblePacket(node.mapped().fragments, target);
  Recycle(std::move(node));
}

void PacketFragmenter::AssemblePacket(const PacketList& fragments, Packet* target) {
  if (fragments.empty()) return;
  std::memcpy(target->GetPacketData(), fragments.front()->GetPacketData(), Packet::HEADER_LENGTH);
  // Both bits are cleared, since the first fragment is also the last when the packet came as a
  // single fragment.
  target->SetFlags(target->GetFlags() & ~(Packet::FRAGMENT_PACKET | Packet::LAST_FRAGMENT_PACKET));
  target->SetPayloadLength(0);
  size_t total = 0;
  for (const rtc::scoped_refptr<Packet>& fragment : fragments) {
    const size_t length = fragment->GetPayloadLength();
    if (length <= 1) continue;
    const size_t part = length - 1;
    // Tested before the copy. Fragments of 1001, 1001 and 501 bytes bring the total to 1000, 2000
    // and 2500; with room for 2000, the third ends the assembly and assembled_ stays unchanged.
    if (total + part > target->GetMaxPayloadLength()) {
      RTC_LOG(LS_ERROR) << "Fragment total length " << total + part << " exceeded target max length of "
                        << target->GetMaxLength();
      target->SetLength(0);
      return;
    }
    std::memcpy(target->GetPacketPayload() + total, fragment->GetPacketPayload() + 1, part);
    total += part;
    target->SetPayloadLength(total);
  }
  ++assembled_;
}

void PacketFragmenter::DiscardFragments(uint16_t flowId, uint16_t flowSequenceNumber) {
  auto it = pending_.find(MakeKey(flowId, flowSequenceNumber));
  if (it != pending_.end()) Discard(it);
}

void PacketFragmenter::DiscardStaleFragments() {
  const uint16_t now = LatencyClock();
  for (auto it = pending_.begin(); it != pending_.end();) {
    const FragmentBuffer& buffer = it->second;
    // The 16-bit subtraction survives a clock wrap: received at 65000 and now 500 gives 1036. Ages
    // are known only modulo 65536, so sweeps have to come more often than the clock wraps.
    const uint16_t age = static_cast<uint16_t>(now - buffer.receiveTime);
    it = (!buffer.fragments.empty() && age > kStaleFragmentMs) ? Discard(it) : std::next(it);
  }
}

bool PacketFragmenter::DiscardOldestFragments() {
  const uint16_t now = LatencyClock();
  auto oldest = pending_.end();
  uint16_t oldestAge = 0;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.fragments.empty()) continue;
    const uint16_t age = static_cast<uint16_t>(now - it->second.receiveTime);
    // Strictly greater than the initial 0, so a packet of age 0 is not picked. The false that
    // results ends the loop in DiscardUnderPressure when only such packets remain.
    if (age > oldestAge) {
      oldest = it;
      oldestAge = age;
    }
  }
  if (oldest == pending_.end()) return false;
  Discard(oldest);
  return true;
}

void PacketFragmenter::DiscardUnderPressure() {
  // Each successful pass removes one entry, so the loop ends. The pool is asked again every time,
  // as the released fragments may already have relieved it.
  while (!pending_.empty() && PacketManager.AnyEmpty() && DiscardOldestFragments()) {
  }
}

void PacketFragmenter::Clear() {
  // Goes through Remove, not Discard, so a clear does not count as drops.
  for (auto it = pending_.begin(); it != pending_.end();) it = Remove(it);
}

bool PacketFragmenter::Active() const { return fragmented_ > 0 || fragments_sent_ > 0 || fragments_received_ > 0; }

void PacketFragmenter::LogStats() const {
  size_t held = 0;
  for (const auto& [key, buffer] : pending_) held += buffer.fragments.size();
  RTC_LOG(LS_INFO) << "Fragmented: " << fragmented_ << ", Assembled: " << assembled_;
  RTC_LOG(LS_INFO) << "Fragments Sent: " << fragments_sent_ << ", Recv: " << fragments_received_;
  RTC_LOG(LS_INFO) << "Dropped Packets: " << dropped_packets_ << ", Fragments: " << dropped_fragments_;
  RTC_LOG(LS_INFO) << "Mixed-size fragmentations received: " << mixed_size_;
  RTC_LOG(LS_INFO) << "Current Fragments: " << held << ", Packets: " << pending_.size();
}

PacketFragmenter::FragmentBuffer& PacketFragmenter::FindOrCreate(Key key) {
  auto it = pending_.find(key);
  if (it != pending_.end()) return it->second;
  if (spare_.empty()) return pending_.try_emplace(key).first->second;
  PendingMap::node_type node = std::move(spare_.back());
  spare_.pop_back();
  // A node's key can be changed while it is outside the map. The lookup above found no such key,
  // so the insert takes the node.
  node.key() = key;
  return pending_.insert(std::move(node)).position->second;
}

PacketFragmenter::PendingMap::iterator PacketFragmenter::Discard(PendingMap::iterator it) {
  ++dropped_packets_;
  dropped_fragments_ += it->second.fragments.size();
  return Remove(it);
}

PacketFragmenter::PendingMap::iterator PacketFragmenter::Remove(PendingMap::iterator it) {
  // Taken first because extracting invalidates the iterator to that element but no other, which
  // lets callers remove entries while looping.
  auto next = std::next(it);
  Recycle(pending_.extract(it));
  return next;
}

void PacketFragmenter::Recycle(PendingMap::node_type node) {
  // Releases the fragments; the list keeps its storage for the next packet.
  PacketList fragments = std::move(node.mapped().fragments);
  fragments.clear();
  if (spare_.size() >= kMaxSpareNodes) return;
  // Without this reset, the old lastSeen, lastIndex and fragmentLength would make the next packet
  // look inconsistent or complete.
  node.mapped() = FragmentBuffer();
  node.mapped().fragments = std::move(fragments);
  spare_.push_back(std::move(node));
}

}  // namespace brevanto
