#ifndef NET_BASE_SN_WINDOW_H_
#define NET_BASE_SN_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace brevanto {

// A window of slots indexed by 16-bit sequence number, kept on a ring whose capacity is a
// power of two (at least 8): O(1) lookup of a number's slot for the in-flight queue. A slot
// holding T{} (a null pointer, a zero entry) is a hole; the window never starts or ends with
// one. Its storage doubles on demand and is freed when the window empties while holding more
// than 64 slots. Not thread-safe.
template <class T>
class SnWindow {
 public:
  static constexpr size_t kMinCapacity = 8;
  static constexpr size_t kKeptCapacity = 64;

  // The slot of `n`, or nullptr when `n` is outside the window.
  T* Find(uint16_t n) {
    const size_t offset = static_cast<uint16_t>(n - base_);
    return offset < count_ ? &slots_[(head_ + offset) & mask_] : nullptr;
  }
  const T* Find(uint16_t n) const { return const_cast<SnWindow*>(this)->Find(n); }
  // The value at `n`; a hole outside the window.
  T Get(uint16_t n) const {
    const T* slot = Find(n);
    return slot ? *slot : T{};
  }

  void Set(uint16_t n, T value) {
    if (count_ == 0) {
      Reserve(1);
      base_ = n;
      head_ = 0;
      count_ = 1;
      slots_[0] = value;
      return;
    }
    const size_t offset = static_cast<uint16_t>(n - base_);
    if (offset < count_) {
      slots_[(head_ + offset) & mask_] = value;
      return;
    }
    const size_t before = static_cast<uint16_t>(base_ - n);
    if (before < offset) {
      // `n` lies before the window: grow it at the front.
      Reserve(count_ + before);
      head_ = (head_ + slots_.size() - before) & mask_;
      for (size_t i = 1; i < before; ++i) slots_[(head_ + i) & mask_] = T{};
      slots_[head_] = value;
      base_ = n;
      count_ += before;
      return;
    }
    Reserve(offset + 1);
    for (size_t i = count_; i < offset; ++i) slots_[(head_ + i) & mask_] = T{};
    slots_[(head_ + offset) & mask_] = value;
    count_ = offset + 1;
  }

  // Makes `n`'s slot a hole and trims holes off both ends.
  void Clear(uint16_t n) {
    T* slot = Find(n);
    if (!slot) return;
    *slot = T{};
    while (count_ > 0 && slots_[head_] == T{}) {
      ++base_;
      head_ = (head_ + 1) & mask_;
      --count_;
    }
    while (count_ > 0 && slots_[(head_ + count_ - 1) & mask_] == T{}) --count_;
    if (count_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptCapacity) {
        std::vector<T>().swap(slots_);
        mask_ = 0;
      }
    }
  }

  // Room for `n` slots; the live slots move to the start of the new storage.
  void Reserve(size_t n) {
    if (slots_.size() >= n) return;
    size_t capacity = slots_.empty() ? kMinCapacity : slots_.size();
    while (capacity < n) capacity *= 2;
    std::vector<T> larger(capacity);
    for (size_t i = 0; i < count_; ++i) larger[i] = slots_[(head_ + i) & mask_];
    slots_ = std::move(larger);
    head_ = 0;
    mask_ = capacity - 1;
  }

  uint16_t base() const { return base_; }
  size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  size_t capacity() const { return slots_.size(); }
  size_t StorageBytes() const { return slots_.capacity() * sizeof(T); }

 private:
  uint16_t base_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t mask_ = 0;
  std::vector<T> slots_;
};

}  // namespace brevanto

#endif  // NET_BASE_SN_WINDOW_H_
