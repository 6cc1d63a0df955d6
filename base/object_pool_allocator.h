#ifndef BASE_OBJECT_POOL_ALLOCATOR_H_
#define BASE_OBJECT_POOL_ALLOCATOR_H_

// A pool of fixed-size records for objects made and dropped at packet rate: records live in
// chunks of 128 that are never given back while the pool exists. No lock: one thread owns a
// pool and everything it hands out.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <vector>

namespace brevanto {

// 128 records in one zero-filled block, with a bitmap of those in use (bit set = in use), a
// count of free records and the index where the next search starts.
template <typename T>
class MemoryChunk {
 public:
  static constexpr size_t kRecords = 128;

  // The first free record at or after the next-search index, wrapping around; nullptr when
  // the chunk is full.
  T* Allocate() {
    if (free_count_ == 0) return nullptr;
    const size_t index = FindFree(next_search_);
    used_[index / 64] |= uint64_t{1} << (index % 64);
    --free_count_;
    next_search_ = (index + 1) % kRecords;
    return &records_[index];
  }
  // Marks a record of this chunk free again; its contents stay as they are.
  void Free(T* record) {
    const size_t index = static_cast<size_t>(record - records_);
    const uint64_t bit = uint64_t{1} << (index % 64);
    if (!(used_[index / 64] & bit)) return;  // returned twice: keep the count right
    used_[index / 64] &= ~bit;
    ++free_count_;
  }

  bool Contains(const T* record) const {
    return !std::less<const T*>()(record, records_) && std::less<const T*>()(record, records_ + kRecords);
  }
  const T* Begin() const { return records_; }
  T* Record(size_t index) { return &records_[index]; }
  size_t FreeCount() const { return free_count_; }
  size_t NextSearchIndex() const { return next_search_; }

 private:
  // Searches the word holding `start` from `start` on, then the other word, then the first
  // word below `start`.
  size_t FindFree(size_t start) const {
    const size_t word = start / 64;
    const size_t bit = start % 64;
    const uint64_t from_start = ~used_[word] & (~uint64_t{0} << bit);
    if (from_start) return word * 64 + std::countr_zero(from_start);
    const size_t other = word ^ 1;
    if (const uint64_t free = ~used_[other]) return other * 64 + std::countr_zero(free);
    return word * 64 + std::countr_zero(~used_[word]);
  }

  uint64_t used_[kRecords / 64] = {};
  uint32_t free_count_ = kRecords;
  uint32_t next_search_ = 0;
  T records_[kRecords]{};
};

template <typename T>
class ObjectPoolAllocator {
 public:
  ObjectPoolAllocator() = default;
  ~ObjectPoolAllocator() {
    for (MemoryChunk<T>* chunk : chunks_) delete chunk;
  }
  ObjectPoolAllocator(const ObjectPoolAllocator&) = delete;
  ObjectPoolAllocator& operator=(const ObjectPoolAllocator&) = delete;

  // A free record of the first chunk, in creation order, that has one; a new chunk when none
  // has. nullptr only when no memory is left for a chunk.
  T* allocate() {
    while (first_with_free_ < chunks_.size() && chunks_[first_with_free_]->FreeCount() == 0) ++first_with_free_;
    if (first_with_free_ == chunks_.size() && !AddChunk()) return nullptr;
    return chunks_[first_with_free_]->Allocate();
  }

  // Gives a record back to the chunk that holds it; a record from elsewhere is ignored.
  void deallocate(T* record) {
    // The chunk with the highest start address not above the record.
    auto it = std::upper_bound(by_address_.begin(), by_address_.end(), record,
                               [](const T* r, const Entry& e) { return std::less<const T*>()(r, e.begin); });
    if (it == by_address_.begin()) return;
    --it;
    MemoryChunk<T>* chunk = chunks_[it->index];
    if (!chunk->Contains(record)) return;
    chunk->Free(record);
    first_with_free_ = std::min(first_with_free_, it->index);
  }

  size_t ChunkCount() const { return chunks_.size(); }
  MemoryChunk<T>& Chunk(size_t index) { return *chunks_[index]; }

 private:
  struct Entry {
    const T* begin;
    size_t index;
  };

  bool AddChunk() {
    auto* chunk = new (std::nothrow) MemoryChunk<T>();
    if (!chunk) return false;
    // Both lists keep room for the new chunk before it is added, so that neither can fail
    // half-way.
    try {
      chunks_.reserve(chunks_.size() + 1);
      by_address_.reserve(by_address_.size() + 1);
    } catch (const std::bad_alloc&) {
      delete chunk;
      return false;
    }
    const Entry entry{chunk->Begin(), chunks_.size()};
    chunks_.push_back(chunk);
    const auto by_begin = [](const Entry& a, const Entry& b) { return std::less<const T*>()(a.begin, b.begin); };
    by_address_.insert(std::upper_bound(by_address_.begin(), by_address_.end(), entry, by_begin), entry);
    return true;
  }

  // Chunks in creation order, and the same chunks ordered by address for deallocate.
  std::vector<MemoryChunk<T>*> chunks_;
  std::vector<Entry> by_address_;
  // Every chunk before this index is full.
  size_t first_with_free_ = 0;
};

}  // namespace brevanto

#endif  // BASE_OBJECT_POOL_ALLOCATOR_H_
