// The sequence-list trailer (acknowledgements carried at the end of a payload) and the
// backpressure message body.
//
// Trailer layout, big-endian: N (u16), N x {flow id u16, flow sequence number u16}, groups in
// ascending connection id {connection id u8, M u8, M x connection sequence number u16}, and
// last L (u16), the length of the whole trailer.

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "base/packet.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

// The count field and the length field.
constexpr size_t kTrailerOverhead = 4;
constexpr size_t kCountLength = 2;
constexpr size_t kLengthFieldLength = 2;
constexpr size_t kFlowEntryLength = 4;
constexpr size_t kGroupHeaderLength = 2;
constexpr size_t kNumberLength = 2;
constexpr size_t kMaxGroupNumbers = 255;
constexpr size_t kConnectionIds = 256;
constexpr size_t kFlowIds = 65536;

constexpr size_t kBackpressureHeaderLength = 7;
constexpr size_t kMaxBackpressureList = 65535;

constexpr char kBadLengthText[] = "Packet has a sequence list length of ";
constexpr char kBadLengthPayloadText[] = ", but payload length of ";
constexpr char kGroupLimitText[] = " entries, exceeding 255 per-group limit";

const Packet::ConnectionSequenceGroups kNoGroups;

// A fragment carries a piece of its packet's trailer at most, never a trailer of its own.
bool HasSequenceList(uint32_t flags) {
  return (flags & Packet::SEQUENCE_LIST_PACKET) && !(flags & Packet::FRAGMENT_PACKET);
}

size_t SpaceLimit(const Packet& packet, size_t limit) {
  const size_t own = packet.GetMaxPayloadLength();
  return limit != 0 && limit < own ? limit : own;
}

void Empty(Packet& packet) {
  packet.SetLength(0);
  packet.SetMaxNonAggrPayloadLength(0);
}

// A packet's trailer where it lies; nothing is copied.
struct TrailerView {
  const uint8_t* begin = nullptr;
  size_t length = 0;  // 0: no trailer
  size_t flow_count = 0;

  // The flow entries end before the length field; the groups fill the rest up to it.
  bool readable() const { return length != 0 && kFlowEntryLength * flow_count + kTrailerOverhead <= length; }
  const uint8_t* flows() const { return begin + kCountLength; }
  const uint8_t* groups_begin() const { return flows() + kFlowEntryLength * flow_count; }
  const uint8_t* groups_end() const { return begin + length - kLengthFieldLength; }
};

TrailerView ViewTrailer(const Packet& packet) {
  TrailerView view;
  view.length = packet.GetSequenceListLength();
  if (view.length == 0) return view;
  view.begin = packet.GetPacketPayload() + packet.GetPayloadLength() - view.length;
  view.flow_count = LoadBE16(view.begin);
  return view;
}

// Calls visit(connection id, big-endian numbers, count) for each group of a readable trailer,
// in trailer order. A truncated group is logged and ends the walk with false.
template <typename Visit>
bool ForEachGroup(const TrailerView& view, Visit&& visit) {
  const uint8_t* p = view.groups_begin();
  const uint8_t* const end = view.groups_end();
  while (p < end) {
    const size_t remaining = static_cast<size_t>(end - p);
    if (remaining < kGroupHeaderLength) {
      RTC_LOG(LS_ERROR) << "Connection sequence group header truncated: " << remaining << " bytes remaining";
      return false;
    }
    const uint8_t id = p[0];
    const size_t count = p[1];
    const size_t bytes = count * kNumberLength;
    if (bytes > remaining - kGroupHeaderLength) {
      RTC_LOG(LS_ERROR) << "Connection sequence group for connId " << int{id} << " declares " << count << " SNs ("
                        << bytes << " bytes) but only " << remaining - kGroupHeaderLength << " bytes remain";
      return false;
    }
    visit(id, p + kGroupHeaderLength, count);
    p += kGroupHeaderLength + bytes;
  }
  return true;
}

// One bit per flow id, for merging flow entries without a map. Bits are cleared again after
// each use.
class FlowIdMarks {
 public:
  FlowIdMarks() : words_(kFlowIds / 64) {}
  bool Test(uint16_t id) const { return (words_[id / 64] >> (id % 64)) & 1; }
  void Set(uint16_t id) { words_[id / 64] |= uint64_t{1} << (id % 64); }
  void Clear(uint16_t id) { words_[id / 64] &= ~(uint64_t{1} << (id % 64)); }

 private:
  std::vector<uint64_t> words_;
};

// Builds a trailer in a per-thread buffer that only grows, so that writing acknowledgements
// allocates nothing once the buffer has reached the largest trailer this thread wrote. The
// content is the current trailer's (a repeated flow id keeps its last number, repeated
// connection ids are joined), merged with new flow entries, for which a number already in
// the current trailer wins, and new group numbers, which follow those already held.
class TrailerBuilder {
 public:
  // Takes over a readable trailer's content; call before adding anything. Truncated groups
  // are logged and dropped, as a reader drops them.
  void TakeOld(const TrailerView& old) {
    if (!old.readable()) return;
    old_ = &old;
    const bool intact = ForEachGroup(old, [this](uint8_t id, const uint8_t*, size_t count) {
      Group& group = Use(id);
      group.old_count += static_cast<uint32_t>(count);
      group.count += static_cast<uint32_t>(count);
    });
    if (!intact) std::memset(used_, 0, sizeof(used_));
  }
  void AddFlows(const Packet::FlowSequenceList& flows) { flows_ = &flows; }
  void AddGroup(uint8_t id, const std::vector<uint16_t>& numbers) {
    if (numbers.empty()) return;
    Group& group = Use(id);
    group.added = &numbers;
    group.count += static_cast<uint32_t>(numbers.size());
    added_bytes_ += kGroupHeaderLength + kNumberLength * numbers.size();
  }

  // The first connection id whose merged group holds more than 255 numbers, or -1.
  int OversizedGroup() const {
    int found = -1;
    ForEachUsed([&](size_t id) {
      if (found < 0 && groups_[id].count > kMaxGroupNumbers) found = static_cast<int>(id);
    });
    return found;
  }
  uint32_t Count(int id) const { return groups_[id].count; }
  bool HasContent() const {
    if ((flows_ && !flows_->empty()) || (old_ && old_->flow_count != 0)) return true;
    for (uint64_t word : used_)
      if (word) return true;
    return false;
  }

  // Writes the trailer and returns its length, which may exceed what its 16-bit fields hold
  // (the caller's read-back catches that).
  size_t Build() {
    Buffer& buffer = ThreadBuffer();
    const size_t bound = kTrailerOverhead + (old_ ? old_->length : 0) +
                         (flows_ ? kFlowEntryLength * flows_->size() : 0) + added_bytes_;
    if (buffer.bytes.size() < bound) buffer.bytes.resize(bound);
    out_ = buffer.bytes.data();

    size_t pos = kCountLength;
    size_t flow_count = 0;
    if (old_) {
      for (size_t i = 0; i < old_->flow_count; ++i) {
        const uint8_t* entry = old_->flows() + kFlowEntryLength * i;
        const uint16_t id = LoadBE16(entry);
        if (buffer.marks.Test(id)) {
          // A repeated flow id: its last number counts.
          for (size_t at = kCountLength; at < pos; at += kFlowEntryLength) {
            if (LoadBE16(out_ + at) == id) {
              std::memcpy(out_ + at + 2, entry + 2, 2);
              break;
            }
          }
          continue;
        }
        buffer.marks.Set(id);
        std::memcpy(out_ + pos, entry, kFlowEntryLength);
        pos += kFlowEntryLength;
        ++flow_count;
      }
    }
    const size_t old_entries_end = pos;
    if (flows_) {
      for (const auto& [id, number] : *flows_) {
        if (buffer.marks.Test(id)) continue;
        StoreBE16(out_ + pos, id);
        StoreBE16(out_ + pos + 2, number);
        pos += kFlowEntryLength;
        ++flow_count;
      }
    }
    for (size_t at = kCountLength; at < old_entries_end; at += kFlowEntryLength)
      buffer.marks.Clear(LoadBE16(out_ + at));
    StoreBE16(out_, static_cast<uint16_t>(flow_count));

    ForEachUsed([&](size_t id) {
      const Group& group = groups_[id];
      out_[pos] = static_cast<uint8_t>(id);
      out_[pos + 1] = static_cast<uint8_t>(group.count);
      pos += kGroupHeaderLength;
      if (group.old_count != 0) {
        ForEachGroup(*old_, [&](uint8_t group_id, const uint8_t* numbers, size_t count) {
          if (group_id != id) return;
          std::memcpy(out_ + pos, numbers, count * kNumberLength);
          pos += count * kNumberLength;
        });
      }
      if (group.added) {
        for (uint16_t number : *group.added) {
          StoreBE16(out_ + pos, number);
          pos += kNumberLength;
        }
      }
    });
    pos += kLengthFieldLength;
    StoreBE16(out_ + pos - kLengthFieldLength, static_cast<uint16_t>(pos));
    return pos;
  }
  const uint8_t* data() const { return out_; }

 private:
  struct Group {
    uint32_t old_count;
    uint32_t count;
    const std::vector<uint16_t>* added;
  };
  struct Buffer {
    std::vector<uint8_t> bytes;
    FlowIdMarks marks;
  };
  static Buffer& ThreadBuffer() {
    thread_local Buffer buffer;
    return buffer;
  }

  // Only the groups of connection ids marked in use are initialised: a builder costs no
  // clearing of all 256.
  Group& Use(uint8_t id) {
    uint64_t& word = used_[id / 64];
    const uint64_t bit = uint64_t{1} << (id % 64);
    if (!(word & bit)) {
      word |= bit;
      groups_[id] = Group{0, 0, nullptr};
    }
    return groups_[id];
  }
  // Calls visit(id) for each connection id in use, in ascending order.
  template <typename Visit>
  void ForEachUsed(Visit&& visit) const {
    for (size_t w = 0; w < kConnectionIds / 64; ++w) {
      for (uint64_t bits = used_[w]; bits != 0; bits &= bits - 1) visit(w * 64 + std::countr_zero(bits));
    }
  }

  const TrailerView* old_ = nullptr;
  const Packet::FlowSequenceList* flows_ = nullptr;
  size_t added_bytes_ = 0;
  uint64_t used_[kConnectionIds / 64] = {};
  Group groups_[kConnectionIds];
  uint8_t* out_ = nullptr;
};

// Puts `length` trailer bytes where the current trailer (`old_length` bytes, 0 for none) is,
// or at the end of the payload; the caller has checked the space. The trailer is read back: a
// length its 16-bit field cannot hold is logged and undone.
bool CommitTrailer(Packet& packet, size_t old_length, const uint8_t* trailer, size_t length) {
  const size_t base = packet.GetPayloadLength() - old_length;
  std::memcpy(packet.GetPacketPayload() + base, trailer, length);
  packet.SetPayloadLength(base + length);
  packet.SetFlag(Packet::SEQUENCE_LIST_PACKET, true);
  const uint16_t read = packet.GetSequenceListLength();
  if (read == length) return true;
  RTC_LOG(LS_ERROR) << "Applied sequence list length " << length << " does not match retrieved length " << read;
  packet.SetFlag(Packet::SEQUENCE_LIST_PACKET, false);
  packet.SetPayloadLength(base);
  return false;
}

// The current trailer of a packet that is about to get new content. One whose length field
// lies is cut off as RemoveSequenceList does it, which empties the packet: false then.
bool ViewOwnTrailer(Packet& packet, TrailerView& view) {
  if (!HasSequenceList(packet.GetFlags())) return true;
  view = ViewTrailer(packet);
  if (view.length != 0) return true;
  packet.RemoveSequenceList();
  return false;
}

// Adds groups (`fill` puts them into the builder) to the packet's trailer. `caller` names the
// operation in the log line of an oversized group.
template <typename Fill>
bool MergeGroups(Packet& packet, size_t limit, const char* caller, Fill&& fill) {
  TrailerView old;
  if (!ViewOwnTrailer(packet, old)) return false;
  TrailerBuilder builder;
  builder.TakeOld(old);
  fill(builder);
  if (const int id = builder.OversizedGroup(); id >= 0) {
    RTC_LOG(LS_ERROR) << caller << ": merged group for connId " << id << " would have " << builder.Count(id)
                      << kGroupLimitText;
    return false;
  }
  const size_t length = builder.Build();
  if (packet.GetPayloadLength() - old.length + length > SpaceLimit(packet, limit)) return false;
  return CommitTrailer(packet, old.length, builder.data(), length);
}

}  // namespace

uint16_t Packet::GetSequenceListLength() const {
  if (!HasSequenceList(GetFlags())) return 0;
  if (payload_length_ < kLengthFieldLength) {
    RTC_LOG(LS_ERROR) << "Payload length " << payload_length_ << " is too small to contain sequence list length";
    PrintPacket();
    return 0;
  }
  const uint16_t length = LoadBE16(GetPacketPayload() + payload_length_ - kLengthFieldLength);
  if (length < kTrailerOverhead || length > payload_length_) {
    RTC_LOG(LS_ERROR) << kBadLengthText << length << kBadLengthPayloadText << payload_length_;
    PrintPacket();
    return 0;
  }
  return length;
}

size_t Packet::GetPreEncryptLength() const {
  return HasSequenceList(GetFlags()) ? length_ - GetSequenceListLength() : length_;
}

bool Packet::ValidateSequenceList() {
  if (!HasSequenceList(GetFlags())) return true;
  const bool too_short = payload_length_ < kLengthFieldLength;
  if (GetSequenceListLength() != 0) return true;
  // A lying length field leaves no way to tell the trailer from the data.
  if (!too_short) Empty(*this);
  return false;
}

void Packet::GetFlowSequenceList(FlowSequenceList& flows) const {
  if (!HasSequenceList(GetFlags())) return;
  const TrailerView view = ViewTrailer(*this);
  if (!view.readable()) return;
  for (size_t i = 0; i < view.flow_count; ++i) {
    const uint8_t* entry = view.flows() + kFlowEntryLength * i;
    flows[LoadBE16(entry)] = LoadBE16(entry + 2);
  }
}

void Packet::GetConnectionSequenceGroups(ConnectionSequenceGroups& groups) const {
  if (!HasSequenceList(GetFlags())) return;
  const TrailerView view = ViewTrailer(*this);
  if (!view.readable()) return;
  const bool intact = ForEachGroup(view, [&groups](uint8_t id, const uint8_t* numbers, size_t count) {
    std::vector<uint16_t>& group = groups[id];
    for (size_t i = 0; i < count; ++i) group.push_back(LoadBE16(numbers + kNumberLength * i));
  });
  if (!intact) groups.clear();
}

void Packet::RemoveSequenceList() {
  if (!HasSequenceList(GetFlags())) return;
  const uint16_t length = GetSequenceListLength();
  if (length == 0) {
    const uint16_t field = payload_length_ >= kLengthFieldLength
                               ? LoadBE16(GetPacketPayload() + payload_length_ - kLengthFieldLength)
                               : 0;
    RTC_LOG(LS_ERROR) << kBadLengthText << field << kBadLengthPayloadText << payload_length_;
    PrintPacket();
    Empty(*this);
  } else {
    SetPayloadLength(payload_length_ - length);
  }
  SetFlag(SEQUENCE_LIST_PACKET, false);
}

bool Packet::ApplySequenceLists(const FlowSequenceList& flows, const ConnectionSequenceGroups& groups,
                                size_t limit) {
  for (const auto& [id, numbers] : groups) {
    if (numbers.size() > kMaxGroupNumbers) {
      RTC_LOG(LS_ERROR) << "Connection sequence group for connId " << int{id} << " has " << numbers.size()
                        << kGroupLimitText;
      return false;
    }
  }
  if (HasSequenceList(GetFlags())) {
    RemoveSequenceList();
    // A lying length field emptied the packet: nothing is left to carry a trailer.
    if (length_ == 0) return false;
  }
  TrailerBuilder builder;
  builder.AddFlows(flows);
  for (const auto& [id, numbers] : groups) builder.AddGroup(id, numbers);
  if (!builder.HasContent()) return false;
  const size_t length = builder.Build();
  if (payload_length_ + length > SpaceLimit(*this, limit)) return false;
  return CommitTrailer(*this, 0, builder.data(), length);
}

bool Packet::AddFlowSequenceList(const FlowSequenceList& flows, size_t limit) {
  const size_t space = SpaceLimit(*this, limit);
  const bool has_trailer = HasSequenceList(GetFlags());
  if (flows.empty() ||
      payload_length_ + kFlowEntryLength * flows.size() + (has_trailer ? 0 : kTrailerOverhead) > space)
    return false;
  if (!has_trailer) return ApplySequenceLists(flows, kNoGroups, limit);

  TrailerView old;
  if (!ViewOwnTrailer(*this, old)) return false;
  TrailerBuilder builder;
  builder.TakeOld(old);
  if (const int id = builder.OversizedGroup(); id >= 0) {
    RTC_LOG(LS_ERROR) << "AddFlowSequenceList: existing connection group for connId " << id << " has "
                      << builder.Count(id) << kGroupLimitText;
    return false;
  }
  builder.AddFlows(flows);
  const size_t length = builder.Build();
  if (payload_length_ - old.length + length > space) {
    RemoveSequenceList();
    return false;
  }
  return CommitTrailer(*this, old.length, builder.data(), length);
}

bool Packet::AddConnectionSequenceGroup(uint8_t connId, const std::vector<uint16_t>& numbers, size_t limit) {
  if (numbers.empty()) return false;
  return MergeGroups(*this, limit, "AddConnectionSequenceGroup",
                     [&](TrailerBuilder& builder) { builder.AddGroup(connId, numbers); });
}

bool Packet::AddConnectionSequenceGroups(const ConnectionSequenceGroups& groups, size_t limit) {
  bool any = false;
  for (const auto& entry : groups) any = any || !entry.second.empty();
  if (!any) return false;
  return MergeGroups(*this, limit, "AddConnectionSequenceGroups", [&](TrailerBuilder& builder) {
    for (const auto& [id, numbers] : groups) builder.AddGroup(id, numbers);
  });
}

size_t Packet::GetMaxAvailableSequenceListBytes(size_t limit) const {
  const size_t space = SpaceLimit(*this, limit);
  if (space <= payload_length_) return 0;
  const size_t free = space - payload_length_;
  if (HasSequenceList(GetFlags())) return free;
  return free > kTrailerOverhead ? free - kTrailerOverhead : 0;
}

size_t Packet::GetMaxAvailableConnectionGroupSnCount(size_t limit) const {
  const size_t free = GetMaxAvailableSequenceListBytes(limit);
  if (free <= kGroupHeaderLength) return 0;
  return std::min((free - kGroupHeaderLength) / kNumberLength, kMaxGroupNumbers);
}

// ---- Backpressure body: full-set flag (u8), counter (u16), A (u16), A flow ids, B (u16),
// B flow ids.

bool Packet::SetBackpressurePayload(uint8_t fullSet, uint16_t counter, const std::vector<uint16_t>& first,
                                    const std::vector<uint16_t>& second) {
  const size_t length = kBackpressureHeaderLength + kNumberLength * (first.size() + second.size());
  if (first.size() > kMaxBackpressureList || second.size() > kMaxBackpressureList || length > max_payload_length_) {
    RTC_LOG(LS_ERROR) << "Backpressure lists of " << first.size() << " and " << second.size()
                      << " flows do not fit a payload of " << max_payload_length_;
    return false;
  }
  uint8_t* p = GetPacketPayload();
  p[0] = fullSet;
  StoreBE16(p + 1, counter);
  p += 3;
  for (const std::vector<uint16_t>* list : {&first, &second}) {
    StoreBE16(p, static_cast<uint16_t>(list->size()));
    p += kNumberLength;
    for (uint16_t id : *list) {
      StoreBE16(p, id);
      p += kNumberLength;
    }
  }
  SetPayloadLength(length);
  return true;
}

bool Packet::GetBackpressurePayload(uint8_t& fullSet, uint16_t& counter, std::vector<uint16_t>& first,
                                    std::vector<uint16_t>& second) const {
  first.clear();
  second.clear();
  const uint8_t* p = GetPacketPayload();
  if (payload_length_ < kBackpressureHeaderLength) {
    RTC_LOG(LS_ERROR) << "Backpressure payload of " << payload_length_ << " bytes is too short";
    return false;
  }
  fullSet = p[0];
  counter = LoadBE16(p + 1);
  size_t pos = 3;
  // The header counts the second list's count field too, so that its fields are checked once
  // the first list is known.
  size_t needed = kBackpressureHeaderLength;
  for (std::vector<uint16_t>* list : {&first, &second}) {
    const size_t count = LoadBE16(p + pos);
    pos += kNumberLength;
    needed += kNumberLength * count;
    if (payload_length_ < needed) {
      RTC_LOG(LS_ERROR) << "Backpressure payload of " << payload_length_ << " bytes is shorter than its lists ("
                        << needed << " bytes)";
      return false;
    }
    for (size_t i = 0; i < count; ++i, pos += kNumberLength) list->push_back(LoadBE16(p + pos));
  }
  return true;
}

size_t Packet::GetMaxBackpressureFlows(size_t payloadBytes) {
  return payloadBytes > kBackpressureHeaderLength ? (payloadBytes - kBackpressureHeaderLength) / kNumberLength : 0;
}

}  // namespace brevanto
