#ifndef PLATFORM_FOUNDATION_TUN_IO_RING_H_
#define PLATFORM_FOUNDATION_TUN_IO_RING_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace foundation {

struct FlowPacket;

// Many non-blocking reads or writes of one descriptor in a single system call, over an
// io_uring of the kernel's: each read takes one packet of a TUN device (or of a socket standing
// in for one) and each write hands it one, so a batch of packets costs one call instead of one
// each. Every operation is made with RWF_NOWAIT, so one that cannot go on answers EAGAIN at
// once and none stays pending. Used by one thread at a time.
class TunIoRing {
 public:
  // The most reads one ReadBatch makes, and writes one call of WriteBatch makes.
  static constexpr size_t kMaxReads = 64;

  // A ring, or null when the kernel offers none (too old, turned off, refused by a filter).
  static std::unique_ptr<TunIoRing> Create();
  ~TunIoRing();
  TunIoRing(const TunIoRing&) = delete;
  TunIoRing& operator=(const TunIoRing&) = delete;

  // Reads `fd` once into each of `buffers` (at most kMaxReads), in order, in one call. Sets
  // results[i] to the bytes the i-th read took, 0 for an end, or -errno (-EAGAIN: nothing was
  // there at that moment; a later read may still have found a packet that came meanwhile).
  // False when the ring itself failed or the descriptor cannot be read this way (the caller
  // then reads with read(2) from here on); no read is left pending either way.
  bool ReadBatch(int fd, std::span<const iovec> buffers, ssize_t* results);

  // Writes `packets` to `fd` in order, as write(2) would one by one: 0, or the errno of the
  // first write that failed (the ones behind it are not made), with `written` set to the
  // packets before it. -1 when the ring itself failed or the descriptor cannot be written this
  // way: `written` packets went, and the caller writes the rest, and all later ones, with
  // write(2).
  int WriteBatch(int fd, std::span<const FlowPacket> packets, size_t* written);

 private:
  TunIoRing() = default;
  // Waits until `count` more completions arrived, taking them into `results`.
  bool Reap(size_t count, ssize_t* results, size_t size);

  int ring_fd_ = -1;
  void* rings_ = nullptr;
  size_t rings_length_ = 0;
  void* entries_ = nullptr;
  size_t entries_length_ = 0;
  // Views into the shared rings.
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  void* cqes_ = nullptr;
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_TUN_IO_RING_H_
