#ifndef NET_BASE_PACKET_DEQUE_H_
#define NET_BASE_PACKET_DEQUE_H_

#include <cstddef>
#include <utility>
#include <vector>

#include "api/scoped_refptr.h"
#include "base/packet.h"

namespace brevanto {

// A double-ended queue of packet references on a ring that only grows: once it has held its
// largest number of packets, pushing and popping at either end allocates nothing, which keeps
// the outgoing queues free of allocations per packet. Not thread-safe; its owner locks.
class PacketDeque {
 public:
  PacketDeque() = default;
  PacketDeque(const PacketDeque&) = delete;
  PacketDeque& operator=(const PacketDeque&) = delete;
  PacketDeque(PacketDeque&& other) noexcept
      : slots_(std::move(other.slots_)), head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {}
  PacketDeque& operator=(PacketDeque&& other) noexcept {
    slots_ = std::move(other.slots_);
    head_ = std::exchange(other.head_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return slots_.size(); }

  // The packet at `index` from the front. The deque must hold more than `index` packets.
  Packet* operator[](size_t index) const { return slots_[Slot(index)].get(); }
  Packet* front() const { return (*this)[0]; }
  Packet* back() const { return (*this)[size_ - 1]; }

  void push_back(rtc::scoped_refptr<Packet> packet) {
    Grow(size_ + 1);
    slots_[Slot(size_)] = std::move(packet);
    ++size_;
  }
  void push_front(rtc::scoped_refptr<Packet> packet) {
    Grow(size_ + 1);
    head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
    slots_[head_] = std::move(packet);
    ++size_;
  }
  // The front packet's reference; the deque must not be empty.
  rtc::scoped_refptr<Packet> pop_front() {
    rtc::scoped_refptr<Packet> packet = std::move(slots_[head_]);
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    return packet;
  }
  // The reference of the packet at `index`; the packets before it move one place back. The
  // deque must hold more than `index` packets.
  rtc::scoped_refptr<Packet> remove(size_t index) {
    rtc::scoped_refptr<Packet> packet = std::move(slots_[Slot(index)]);
    for (size_t i = index; i > 0; --i) slots_[Slot(i)] = std::move(slots_[Slot(i - 1)]);
    pop_front();
    return packet;
  }
  // Releases every packet; the ring keeps its room.
  void clear() {
    while (size_ > 0) pop_front();
    head_ = 0;
  }
  void reserve(size_t count) { Grow(count); }

 private:
  size_t Slot(size_t index) const { return (head_ + index) & (slots_.size() - 1); }

  // Room for `count` packets; the ring's size stays a power of two.
  void Grow(size_t count) {
    if (count <= slots_.size()) return;
    size_t room = slots_.empty() ? 16 : slots_.size();
    while (room < count) room *= 2;
    std::vector<rtc::scoped_refptr<Packet>> larger(room);
    for (size_t i = 0; i < size_; ++i) larger[i] = std::move(slots_[Slot(i)]);
    slots_ = std::move(larger);
    head_ = 0;
  }

  std::vector<rtc::scoped_refptr<Packet>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace brevanto

#endif  // NET_BASE_PACKET_DEQUE_H_
