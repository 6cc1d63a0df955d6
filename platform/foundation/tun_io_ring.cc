#include "foundation/tun_io_ring.h"

#include <linux/fs.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/tun_offload.h"

namespace foundation {
namespace {

int RingSetup(unsigned entries, io_uring_params* params) {
  return static_cast<int>(syscall(__NR_io_uring_setup, entries, params));
}

int RingEnter(int fd, unsigned submit, unsigned wait, unsigned flags) {
  return static_cast<int>(syscall(__NR_io_uring_enter, fd, submit, wait, flags, nullptr, 0));
}

unsigned LoadAcquire(unsigned* value) { return std::atomic_ref<unsigned>(*value).load(std::memory_order_acquire); }
void StoreRelease(unsigned* value, unsigned to) { std::atomic_ref<unsigned>(*value).store(to, std::memory_order_release); }

}  // namespace

std::unique_ptr<TunIoRing> TunIoRing::Create() {
  io_uring_params params{};
  const int fd = RingSetup(kMaxReads, &params);
  if (fd < 0) return nullptr;
  std::unique_ptr<TunIoRing> ring(new TunIoRing());
  ring->ring_fd_ = fd;
  // One mapping for both rings (every kernel since 5.4).
  if (!(params.features & IORING_FEAT_SINGLE_MMAP) || params.sq_entries < kMaxReads) return nullptr;
  const size_t sq_length = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  const size_t cq_length = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  ring->rings_length_ = std::max(sq_length, cq_length);
  void* rings = mmap(nullptr, ring->rings_length_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                     IORING_OFF_SQ_RING);
  if (rings == MAP_FAILED) return nullptr;
  ring->rings_ = rings;
  ring->entries_length_ = params.sq_entries * sizeof(io_uring_sqe);
  void* entries =
      mmap(nullptr, ring->entries_length_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
  if (entries == MAP_FAILED) return nullptr;
  ring->entries_ = entries;
  auto* base = static_cast<uint8_t*>(rings);
  ring->sq_tail_ = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
  ring->sq_mask_ = *reinterpret_cast<unsigned*>(base + params.sq_off.ring_mask);
  ring->sq_array_ = reinterpret_cast<unsigned*>(base + params.sq_off.array);
  ring->cq_head_ = reinterpret_cast<unsigned*>(base + params.cq_off.head);
  ring->cq_tail_ = reinterpret_cast<unsigned*>(base + params.cq_off.tail);
  ring->cq_mask_ = *reinterpret_cast<unsigned*>(base + params.cq_off.ring_mask);
  ring->cqes_ = base + params.cq_off.cqes;
  return ring;
}

TunIoRing::~TunIoRing() {
  if (entries_) munmap(entries_, entries_length_);
  if (rings_) munmap(rings_, rings_length_);
  // Closing the ring ends it; none of its reads can be pending (each answers at once).
  if (ring_fd_ >= 0) close(ring_fd_);
}

bool TunIoRing::ReadBatch(int fd, std::span<const iovec> buffers, ssize_t* results) {
  const size_t count = std::min(buffers.size(), kMaxReads);
  auto* sqes = static_cast<io_uring_sqe*>(entries_);
  unsigned tail = *sq_tail_;
  for (size_t i = 0; i < count; ++i) {
    results[i] = -EAGAIN;
    const unsigned index = tail & sq_mask_;
    io_uring_sqe& entry = sqes[index];
    std::memset(&entry, 0, sizeof(entry));
    entry.opcode = IORING_OP_READ;
    entry.fd = fd;
    entry.addr = reinterpret_cast<uint64_t>(buffers[i].iov_base);
    entry.len = static_cast<uint32_t>(buffers[i].iov_len);
    // The descriptor's own position (none for a device or a socket).
    entry.off = static_cast<uint64_t>(-1);
    // Without it the kernel would keep a read that finds nothing waiting for the next packet.
    entry.rw_flags = RWF_NOWAIT;
    entry.user_data = i;
    sq_array_[index] = index;
    ++tail;
  }
  StoreRelease(sq_tail_, tail);
  size_t submitted = 0;
  while (submitted < count) {
    const int done = RingEnter(ring_fd_, static_cast<unsigned>(count - submitted), 0, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      // What was taken is reaped; the rest stays unsubmitted in a ring that is not used again.
      Reap(submitted, results, count);
      return false;
    }
    submitted += static_cast<size_t>(done);
  }
  if (!Reap(count, results, count)) return false;
  // A descriptor that cannot be read without waiting (no RWF_NOWAIT for it) needs read(2).
  return !(results[0] == -EOPNOTSUPP || results[0] == -EINVAL);
}

int TunIoRing::WriteBatch(int fd, std::span<const FlowPacket> packets, size_t* written) {
  auto* sqes = static_cast<io_uring_sqe*>(entries_);
  ssize_t results[kMaxReads];
  size_t done = 0;
  while (done < packets.size()) {
    const size_t count = std::min(packets.size() - done, kMaxReads);
    unsigned tail = *sq_tail_;
    for (size_t i = 0; i < count; ++i) {
      results[i] = -ECANCELED;
      const unsigned index = tail & sq_mask_;
      io_uring_sqe& entry = sqes[index];
      std::memset(&entry, 0, sizeof(entry));
      entry.user_data = i;
      // An empty packet is skipped, as a write(2) loop would, and only holds its place.
      if (packets[done + i].length == 0) {
        entry.opcode = IORING_OP_NOP;
      } else {
        entry.opcode = IORING_OP_WRITE;
        entry.fd = fd;
        entry.addr = reinterpret_cast<uint64_t>(packets[done + i].data);
        entry.len = static_cast<uint32_t>(packets[done + i].length);
        entry.off = static_cast<uint64_t>(-1);
        entry.rw_flags = RWF_NOWAIT;
      }
      // A write that fails cancels the ones behind it, so that none overtakes it.
      if (i + 1 < count) entry.flags = IOSQE_IO_LINK;
      sq_array_[index] = index;
      ++tail;
    }
    StoreRelease(sq_tail_, tail);
    size_t submitted = 0;
    bool failed = false;
    while (submitted < count) {
      const int taken = RingEnter(ring_fd_, static_cast<unsigned>(count - submitted), 0, 0);
      if (taken < 0 && errno == EINTR) continue;
      if (taken <= 0) {
        failed = true;
        break;
      }
      submitted += static_cast<size_t>(taken);
    }
    if (!Reap(submitted, results, count)) failed = true;
    size_t went = 0;
    while (went < count && results[went] >= 0) ++went;
    done += went;
    *written = done;
    if (failed) return -1;
    if (went < count) {
      const int error = static_cast<int>(-results[went]);
      if (done == 0 && (error == EOPNOTSUPP || error == EINVAL)) return -1;
      return error == ECANCELED ? EIO : error;
    }
  }
  *written = done;
  return 0;
}

bool TunIoRing::Reap(size_t count, ssize_t* results, size_t size) {
  auto* cqes = static_cast<io_uring_cqe*>(cqes_);
  size_t reaped = 0;
  while (reaped < count) {
    unsigned head = *cq_head_;
    const unsigned tail = LoadAcquire(cq_tail_);
    for (; head != tail && reaped < count; ++head, ++reaped) {
      const io_uring_cqe& completion = cqes[head & cq_mask_];
      if (completion.user_data < size) results[completion.user_data] = completion.res;
    }
    StoreRelease(cq_head_, head);
    if (reaped == count) break;
    // Every read answers at once; a read the kernel handed to a worker answers soon after.
    const int waited = RingEnter(ring_fd_, 0, static_cast<unsigned>(count - reaped), IORING_ENTER_GETEVENTS);
    if (waited < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace foundation
