#ifndef BASE_PACKET_POOL_H_
#define BASE_PACKET_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtc_base/critical_section.h"
#include "rtc_base/sigslot.h"

namespace Json {
class Value;
}

namespace brevanto {

class Packet;
class PacketPool;

// Who asks for a packet, and so how deep into a size class's reserve (the last 1/32 of its
// maximum) the request may reach. What frees the packets the rest of the pool holds never waits
// on room that device reads have taken: packets received from the peer free the sent queue and
// fill the device, and a lost connection's flight, once resent, lets the sender go on.
enum class PacketClaim {
  kOrdinary,  // device reads and everything else: stops short of the reserve
  kResend,    // copies of a lost connection's flight: half the reserve
  kReceive,   // received packets and the acknowledgements sent: the whole class
};

// One size class of the packet pool: a last-in first-out list of free packets of one
// capacity, with its counters, limits and reserve. Every operation holds the class's own lock,
// except the near-exhaustion test, which reads an atomic flag. Used from any thread.
class SizedPacketPool {
 public:
  explicit SizedPacketPool(PacketPool* owner);
  // Destroys the free packets. Packets of this class still in use must be released first.
  ~SizedPacketPool();
  SizedPacketPool(const SizedPacketPool&) = delete;
  SizedPacketPool& operator=(const SizedPacketPool&) = delete;

  // Sets the limits and creates or destroys free packets to reach `initial`. `maximum` 0 means
  // no limit; `byteLimit` is only stored.
  void Init(size_t packetLength, size_t initial, size_t stable, size_t maximum, size_t warningLevel,
            size_t byteLimit);
  // A reset packet, or nullptr when no memory is left or the class's packets in use reach what
  // `claim` may take; a refusal is counted as a request fail.
  Packet* GetPacket(PacketClaim claim = PacketClaim::kOrdinary);
  // Takes back a packet this class made.
  void FreePacket(Packet* packet);
  // Destroys a packet this class made instead of keeping it.
  void DestroyPacket(Packet* packet);
  // Destroys free packets beyond the larger of the stable count and the peak use since the
  // last drain.
  void DrainUnnecessaryPackets();

  size_t PacketLength() const { return packet_length_.load(std::memory_order_relaxed); }
  size_t PoolCount() const;
  size_t PoolAvailable() const;
  bool AtStableLevel() const;
  // Near exhaustion: packets in use within 15 of what ordinary requests may take. Lock-free.
  bool PoolEmpty() const { return full_.load(std::memory_order_acquire) != 0; }
  size_t PoolMax() const { return max_count_.load(std::memory_order_relaxed); }
  // The packets ordinary requests may not take.
  size_t Reserve() const;
  size_t RequestFails() const;
  uint32_t AllocatedBytes() const;
  size_t InitialCount() const;
  size_t StableCount() const;

  PacketPool* owner() const { return owner_; }

 private:
  Packet* CreatePacket();
  void UpdateFullFlagsLocked();
  void UpdateAllocatedBytesLocked();

  PacketPool* const owner_;
  mutable rtc::RecursiveCriticalSection lock_;
  // Guarded by lock_ unless atomic.
  std::vector<Packet*> free_;
  size_t created_ = 0;
  std::atomic<size_t> packet_length_{0};
  std::atomic<size_t> max_count_{0};
  size_t initial_ = 0;
  size_t stable_ = 0;
  std::atomic<int32_t> full_{0};
  size_t peak_in_use_ = 0;
  uint32_t allocated_bytes_ = 0;
  size_t request_fails_ = 0;
  size_t reserve_ = 0;
  // Refusals log once while the class stays near exhaustion.
  bool refusing_ = false;
  bool warned_ = false;
  size_t warning_level_ = 0;
  size_t byte_limit_ = 0;
};

// The process-wide packet pool: size classes of 300 bytes, 2048 bytes and the jumbo length.
// A class near exhaustion is the engine's memory-pressure signal; the pool's signal fires
// when a release ends the pressure (no class near exhaustion any more). Used from any thread;
// no operation holds two class locks at once, and the signal is emitted with no class lock
// held.
class PacketPool : public sigslot::signal0<sigslot::multi_threaded_local> {
 public:
  enum PoolSize { SMALL = 0, DEFAULT = 1, LARGE = 2 };

  static constexpr size_t SMALL_PACKET_LENGTH = 300;
  static constexpr size_t MEDIUM_PACKET_LENGTH = 2048;
  // Room that GetPacket adds to the payload for the header, trailers and growth.
  static constexpr size_t PACKET_HEADROOM = 100;
  // Payloads above this never get a packet.
  static constexpr size_t MAX_REQUEST_PAYLOAD = 65535;

  PacketPool();
  ~PacketPool();

  // With `enabled` false, pooling stops: every later packet is made and destroyed on the heap.
  void Init(bool enabled, PoolSize size);
  // A packet with room for `payloadLength`, or nullptr when its size class is exhausted for
  // `claim`.
  Packet* GetPacket(size_t payloadLength, PacketClaim claim = PacketClaim::kOrdinary);
  // A packet holding `length` raw bytes (header included), its length set to `length`.
  Packet* GetPacket(const uint8_t* data, size_t length);
  // A copy of `source` (bytes and properties) in a packet chosen for its payload length, or
  // for `payloadLength`; nullptr when there is no packet or the chosen one is too small.
  Packet* GetPacket(const Packet& source, PacketClaim claim = PacketClaim::kOrdinary);
  Packet* GetPacket(const Packet& source, size_t payloadLength);
  // Called on the last release.
  void FreePacket(Packet* packet);
  // Hands a released packet to the pool of the class that made it (the global pool for a
  // packet made outside any class).
  static void ReturnPacket(Packet* packet);

  bool AnyEmpty() const;
  bool PoolEmpty(size_t length) const;
  bool AtStableLevels() const;
  void DrainUnnecessaryPackets();

  size_t GetPoolBytesLimit() const;
  size_t GetPacketCountWarningLevel() const { return packet_count_warning_level_.load(std::memory_order_relaxed); }
  uint64_t TotalAllocatedBytes() const;
  size_t GetMaxSmallPacketSize() const { return SMALL_PACKET_LENGTH - PACKET_HEADROOM; }
  size_t GetMaxMediumPacketSize() const { return MEDIUM_PACKET_LENGTH - PACKET_HEADROOM; }
  size_t GetMaxJumboPacketSize() const;
  size_t GetMaxSmallPoolSize() const { return small_.PoolMax(); }
  size_t GetMaxMediumPoolSize() const { return medium_.PoolMax(); }
  size_t GetMaxJumboPoolSize() const { return jumbo_.PoolMax(); }

  static PoolSize GetPoolSizeFromStr(const std::string& text);
  static std::string GetPoolSizeStr(int size);

  void LogPacketPoolStats() const;
  // Sets `value`["packet_pool"] to the counters of each class.
  void GetPacketPoolStatsJson(Json::Value& value) const;
  void LogBytesWarning() const;

  const SizedPacketPool& small() const { return small_; }
  const SizedPacketPool& medium() const { return medium_; }
  const SizedPacketPool& jumbo() const { return jumbo_; }

 private:
  // The class that serves a packet of `size` bytes; nullptr above the jumbo length.
  SizedPacketPool* ClassFor(size_t size);
  // `packet` with the bytes and properties of `source`; nullptr (and `packet` freed) when it
  // is too small.
  Packet* CopyInto(Packet* packet, const Packet& source);

  SizedPacketPool small_;
  SizedPacketPool medium_;
  SizedPacketPool jumbo_;
  std::atomic<bool> enabled_{false};
  std::atomic<size_t> packet_count_warning_level_{0};
  std::atomic<size_t> byte_limit_{0};
};

// The one global pool. Never destroyed, so that packets released while the process exits
// still find it.
extern PacketPool& PacketManager;

}  // namespace brevanto

#endif  // BASE_PACKET_POOL_H_
