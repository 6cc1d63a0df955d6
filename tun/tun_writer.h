#ifndef TUN_TUN_WRITER_H_
#define TUN_TUN_WRITER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace rtc {
class Signaler;
}

namespace brevanto {

class TunManager;

// Resumes the platform's reads of the tunnel device when the manager asks. The packets
// themselves reach the manager through the host bridge, so the reader of this platform never
// waits and both wait counters stay 0.
class TunReader {
 public:
  explicit TunReader(TunManager* owner) : owner_(owner) {}
  virtual ~TunReader() = default;
  TunReader(const TunReader&) = delete;
  TunReader& operator=(const TunReader&) = delete;

  virtual void Run() = 0;
  virtual void resumeTunReads() {}

  uint64_t getBufferFullWaits() const;
  uint64_t getPacketPoolWaits() const;

 protected:
  TunManager* const owner_;
  rtc::RecursiveCriticalSection readerLock;
  // Guarded by readerLock.
  uint64_t bufferFullWaits = 0;
  uint64_t packetPoolWaits = 0;
};

// The packet-flow reader: asks the host bridge to arm the next read of the packet flow when
// the platform stopped reading because reads were blocked.
class IOSTunReader : public TunReader {
 public:
  using TunReader::TunReader;
  void Run() override {}
  void resumeTunReads() override;
};

// One queued write: a packet by reference, or a copy of raw bytes.
struct WriteBuffer {
  std::unique_ptr<uint8_t[]> data;
  rtc::scoped_refptr<Packet> packet;
  size_t length = 0;
  uint64_t flowId = 0;
};

// Queues every packet for the user and writes them to the platform on the writer thread
// "tun-tx". WritePacket and WriteData are called from any thread; Start, Stop and the drain
// run on "tun-tx". Writes queued while the writer is not started wait in the queue; Start
// drains them.
class TunWriter : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  // Packets queued between two wakes of the writer while it is behind.
  static constexpr uint64_t kWakeEvery = 20;
  // A write the platform refused for now (its queue is full) is tried again after this long.
  static constexpr int kRetryDelayMs = 1;
  // The most buffers one drain step takes from the queue and hands to the platform.
  static constexpr size_t kDrainStep = 64;

  TunWriter();
  ~TunWriter() override;
  TunWriter(const TunWriter&) = delete;
  TunWriter& operator=(const TunWriter&) = delete;

  // Queue one write; `error`, when given, is set to 0. Always true.
  bool WritePacket(Packet* packet, int* error);
  bool WriteData(uint64_t flowId, const uint8_t* data, size_t length, int* error);

  void Start();
  void Stop();
  void LogStats();

  // Buffers waiting to be written.
  size_t QueuedBuffers() const;
  // Times the writer was woken since it was made, and how many of those reached the writer
  // thread's loop (the others came while a wake-up was already on its way).
  uint64_t WakeCount() const { return wakes_.load(std::memory_order_relaxed); }
  uint64_t LoopWakeups() const { return loop_wakeups_.load(std::memory_order_relaxed); }

 protected:
  // The platform write; false with the errno in `error` when it failed.
  virtual bool WriteInternal(uint64_t flowId, const uint8_t* data, size_t length, int* error) = 0;
  virtual bool WritePacketInternal(Packet* packet, int* error) = 0;
  // Writes the buffers of one drain step in order; answers how many went (a buffer with
  // neither packet nor bytes counts as gone); when fewer than `count`, `error` is the errno
  // of the first that did not. By default one platform write per buffer.
  virtual size_t WriteStepInternal(WriteBuffer* buffers, size_t count, int* error);

 private:
  // A small ring of buffers that keeps its slots, so that queueing allocates nothing once it
  // has grown to the busiest burst.
  class Queue {
   public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    void push_back(WriteBuffer buffer);
    void push_front(WriteBuffer buffer);
    WriteBuffer pop_front();

   private:
    void Grow();
    std::vector<WriteBuffer> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
  };

  void OnMessage(rtc::Message* msg) override;
  void OnWriteEvent();
  // Under writeLock.
  void Queued(size_t length, bool wasEmpty);
  void WakeLocked();
  void ResetStatsLocked();

  mutable rtc::RecursiveCriticalSection writeLock;
  // Guarded by writeLock.
  Queue writeQueue;
  std::unique_ptr<rtc::Signaler> signaler;
  int64_t lastWriteTime = 0;
  uint64_t bytesQueued = 0;
  uint64_t packetsQueued = 0;
  uint64_t bytesWritten = 0;
  uint64_t packetsWritten = 0;
  std::atomic<bool> signalPending{false};
  // On "tun-tx" only.
  rtc::Thread* thread_ = nullptr;
  bool retryPosted_ = false;
  std::atomic<uint64_t> wakes_{0};
  std::atomic<uint64_t> loop_wakeups_{0};
  // The buffers of one drain step, taken from the queue under one hold of writeLock.
  WriteBuffer pass_[kDrainStep];
};

// Writes through the host bridge's writePacketToTun, a drain step at a time with
// writePacketsToTun.
class IOSTunWriter : public TunWriter {
 protected:
  bool WriteInternal(uint64_t flowId, const uint8_t* data, size_t length, int* error) override;
  bool WritePacketInternal(Packet* packet, int* error) override;
  size_t WriteStepInternal(WriteBuffer* buffers, size_t count, int* error) override;
};

}  // namespace brevanto

#endif  // TUN_TUN_WRITER_H_
