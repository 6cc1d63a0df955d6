#include "base/packet_pool.h"

#include <json/json.h>

#include <algorithm>

#include "base/packet.h"
#include "base/spinning_scope.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

// Pressure is signalled while a class's packets in use are within this many of what
// unreserved requests may take, so that readers can stop before the class runs dry.
constexpr size_t kMaxMargin = 15;
// The reserve is this share of a class's maximum.
constexpr size_t kReserveShare = 32;

struct PoolLimits {
  size_t small_max;
  size_t medium_max;
  size_t jumbo_max;
  size_t warning_level;
  size_t byte_limit;
};

constexpr PoolLimits kLimits[] = {
    {1000, 750, 200, 250, 1048576},                  // small
    {10000, 50000, 2000, 2000, 10485760},            // default
    {100000, 100000, 20000, 100000, 314572800},      // large
};

constexpr size_t kSmallInitial = 10;
constexpr size_t kLargerInitial = 0;
constexpr size_t kStable = 10;

const char* const kPoolSizeNames[] = {"small", "default", "large"};

}  // namespace

PacketPool& PacketManager = *new PacketPool();

// ---- SizedPacketPool

SizedPacketPool::SizedPacketPool(PacketPool* owner) : owner_(owner) {}

SizedPacketPool::~SizedPacketPool() {
  rtc::CritScope lock(&lock_);
  for (Packet* packet : free_) delete packet;
  free_.clear();
  created_ = 0;
  allocated_bytes_ = 0;
}

Packet* SizedPacketPool::CreatePacket() {
  Packet* packet = Packet::Create(packet_length_.load(std::memory_order_relaxed));
  if (packet) packet->size_class_ = this;
  return packet;
}

void SizedPacketPool::Init(size_t packetLength, size_t initial, size_t stable, size_t maximum, size_t warningLevel,
                           size_t byteLimit) {
  rtc::CritScope lock(&lock_);
  packet_length_.store(packetLength, std::memory_order_relaxed);
  initial_ = initial;
  stable_ = stable;
  max_count_.store(maximum, std::memory_order_relaxed);
  reserve_ = maximum / kReserveShare;
  refusing_ = false;
  warning_level_ = warningLevel;
  byte_limit_ = byteLimit;
  request_fails_ = 0;
  RTC_LOG(LS_INFO) << "Initializing a packet pool, length: " << packetLength << ", initial: " << initial
                   << ", stable: " << stable << ", max: " << maximum << ", current count = " << created_;
  while (created_ > initial_ && !free_.empty()) {
    delete free_.back();
    free_.pop_back();
    --created_;
  }
  while (created_ < initial_) {
    Packet* packet = CreatePacket();
    if (!packet) break;  // out of memory: the class grows on demand later
    free_.push_back(packet);
    ++created_;
  }
  UpdateFullFlagsLocked();
  UpdateAllocatedBytesLocked();
}

Packet* SizedPacketPool::GetPacket(PacketClaim claim) {
  Packet* packet = nullptr;
  bool reused = false;
  {
    SpinningScope lock(&lock_);
    const size_t maximum = max_count_.load(std::memory_order_relaxed);
    size_t limit = maximum - reserve_;
    if (claim == PacketClaim::kResend) limit += reserve_ / 2;
    if (claim == PacketClaim::kReceive) limit = maximum;
    if (maximum != 0 && created_ - free_.size() >= limit) {
      if (!refusing_) {
        RTC_LOG(LS_INFO) << "Failing to get packet, count = " << created_ << ", pool_max = " << maximum
                         << ", length = " << packet_length_.load(std::memory_order_relaxed)
                         << (claim == PacketClaim::kOrdinary ? "" : ", reserve included");
        refusing_ = true;
      }
      ++request_fails_;
    } else if (!free_.empty()) {
      packet = free_.back();
      free_.pop_back();
      reused = true;
    } else {
      if (!warned_ && created_ == warning_level_) {
        RTC_LOG(LS_INFO) << "Exceeding packet pool warning level of " << warning_level_ << " with a max of "
                         << maximum;
        warned_ = true;
      }
      packet = CreatePacket();
      if (packet) {
        ++created_;
        UpdateAllocatedBytesLocked();
      }
    }
    UpdateFullFlagsLocked();
    peak_in_use_ = std::max(peak_in_use_, created_ - free_.size());
  }
  // Reset outside the lock: the threads that take and give back packets meet on it for every
  // packet, and a taken packet is no one else's.
  if (reused) packet->Reset();
  return packet;
}

void SizedPacketPool::FreePacket(Packet* packet) {
  packet->Reset();
  SpinningScope lock(&lock_);
  free_.push_back(packet);
  UpdateFullFlagsLocked();
}

void SizedPacketPool::DestroyPacket(Packet* packet) {
  rtc::CritScope lock(&lock_);
  delete packet;
  --created_;
  UpdateAllocatedBytesLocked();
  UpdateFullFlagsLocked();
}

void SizedPacketPool::DrainUnnecessaryPackets() {
  rtc::CritScope lock(&lock_);
  const size_t keep = std::max(stable_, peak_in_use_);
  if (free_.size() > keep) {
    for (size_t n = free_.size() - keep; n > 0; --n) {
      Packet* packet = free_.back();
      free_.pop_back();
      // A free packet that someone still references goes back to the class on its release.
      if (packet->CurrentRefs() != 0) continue;
      delete packet;
      --created_;
      if (created_ <= stable_) warned_ = false;
    }
    UpdateAllocatedBytesLocked();
    UpdateFullFlagsLocked();
  }
  peak_in_use_ = 0;
}

size_t SizedPacketPool::PoolCount() const {
  rtc::CritScope lock(&lock_);
  return created_;
}

size_t SizedPacketPool::PoolAvailable() const {
  rtc::CritScope lock(&lock_);
  return free_.size();
}

bool SizedPacketPool::AtStableLevel() const {
  rtc::CritScope lock(&lock_);
  return created_ <= stable_;
}

size_t SizedPacketPool::Reserve() const {
  rtc::CritScope lock(&lock_);
  return reserve_;
}

size_t SizedPacketPool::RequestFails() const {
  rtc::CritScope lock(&lock_);
  return request_fails_;
}

uint32_t SizedPacketPool::AllocatedBytes() const {
  rtc::CritScope lock(&lock_);
  return allocated_bytes_;
}

size_t SizedPacketPool::InitialCount() const {
  rtc::CritScope lock(&lock_);
  return initial_;
}

size_t SizedPacketPool::StableCount() const {
  rtc::CritScope lock(&lock_);
  return stable_;
}

void SizedPacketPool::UpdateFullFlagsLocked() {
  const size_t maximum = max_count_.load(std::memory_order_relaxed);
  const int32_t full = maximum != 0 && created_ - free_.size() + kMaxMargin >= maximum - reserve_;
  // Written only under the class lock, so a plain store suffices; skipping unchanged values
  // keeps the flag's cache line quiet for the lock-free readers.
  if (full_.load(std::memory_order_relaxed) != full) full_.store(full, std::memory_order_release);
  if (!full) refusing_ = false;
}

void SizedPacketPool::UpdateAllocatedBytesLocked() {
  allocated_bytes_ = static_cast<uint32_t>(created_ * packet_length_.load(std::memory_order_relaxed));
}

// ---- PacketPool

PacketPool::PacketPool() : small_(this), medium_(this), jumbo_(this) {}

PacketPool::~PacketPool() = default;

void PacketPool::Init(bool enabled, PoolSize size) {
  if (!enabled) {
    enabled_.store(false, std::memory_order_release);
    packet_count_warning_level_.store(0, std::memory_order_relaxed);
    byte_limit_.store(0, std::memory_order_relaxed);
    return;
  }
  const int index = (size == SMALL || size == LARGE) ? size : DEFAULT;
  const PoolLimits& limits = kLimits[index];
  RTC_LOG(LS_INFO) << "Initializing packet pool with size " << kPoolSizeNames[index] << ", enabled = " << enabled;
  small_.Init(SMALL_PACKET_LENGTH, kSmallInitial, kStable, limits.small_max, limits.warning_level, limits.byte_limit);
  medium_.Init(MEDIUM_PACKET_LENGTH, kLargerInitial, kStable, limits.medium_max, limits.warning_level,
               limits.byte_limit);
  jumbo_.Init(Packet::JUMBO_PACKET_LENGTH, kLargerInitial, kStable, limits.jumbo_max, limits.warning_level,
              limits.byte_limit);
  packet_count_warning_level_.store(limits.warning_level, std::memory_order_relaxed);
  byte_limit_.store(limits.byte_limit, std::memory_order_relaxed);
  enabled_.store(true, std::memory_order_release);
}

SizedPacketPool* PacketPool::ClassFor(size_t size) {
  if (size <= SMALL_PACKET_LENGTH) return &small_;
  if (size <= MEDIUM_PACKET_LENGTH) return &medium_;
  if (size <= jumbo_.PacketLength()) return &jumbo_;
  return nullptr;
}

Packet* PacketPool::GetPacket(size_t payloadLength, PacketClaim claim) {
  if (payloadLength > MAX_REQUEST_PAYLOAD) return nullptr;
  const size_t size = payloadLength + PACKET_HEADROOM;
  if (enabled_.load(std::memory_order_acquire)) {
    // No fall-back to a larger class: an exhausted class is the pressure signal.
    if (SizedPacketPool* size_class = ClassFor(size)) return size_class->GetPacket(claim);
  }
  return Packet::Create(size);
}

Packet* PacketPool::GetPacket(const uint8_t* data, size_t length) {
  Packet* packet = GetPacket(length);
  if (packet) packet->CopyFrom(data, length);
  return packet;
}

void PacketPool::ReturnPacket(Packet* packet) {
  SizedPacketPool* size_class = packet->size_class_;
  (size_class ? *size_class->owner() : PacketManager).FreePacket(packet);
}

void PacketPool::FreePacket(Packet* packet) {
  if (!packet) return;
  SizedPacketPool* size_class = packet->size_class_;
  // Only a class that made a packet counts it, so only that class may take it back.
  if (!size_class) {
    delete packet;
    return;
  }
  if (size_class->owner() != this) {
    size_class->owner()->FreePacket(packet);
    return;
  }
  if (!enabled_.load(std::memory_order_acquire)) {
    size_class->DestroyPacket(packet);
    return;
  }
  const bool was_pressed = AnyEmpty();
  size_class->FreePacket(packet);
  if (was_pressed && !AnyEmpty()) emit();
}

bool PacketPool::AnyEmpty() const {
  if (!enabled_.load(std::memory_order_acquire)) return false;
  return small_.PoolEmpty() || medium_.PoolEmpty() || jumbo_.PoolEmpty();
}

bool PacketPool::PoolEmpty(size_t length) const {
  if (length <= SMALL_PACKET_LENGTH) return small_.PoolEmpty();
  if (length <= MEDIUM_PACKET_LENGTH) return medium_.PoolEmpty();
  if (length <= Packet::JUMBO_PACKET_LENGTH) return jumbo_.PoolEmpty();
  return false;
}

bool PacketPool::AtStableLevels() const {
  return small_.AtStableLevel() && medium_.AtStableLevel() && jumbo_.AtStableLevel();
}

void PacketPool::DrainUnnecessaryPackets() {
  small_.DrainUnnecessaryPackets();
  medium_.DrainUnnecessaryPackets();
  jumbo_.DrainUnnecessaryPackets();
}

size_t PacketPool::GetPoolBytesLimit() const { return jumbo_.PoolMax() * Packet::JUMBO_PACKET_LENGTH; }

size_t PacketPool::GetMaxJumboPacketSize() const { return Packet::JUMBO_PACKET_LENGTH - PACKET_HEADROOM; }

uint64_t PacketPool::TotalAllocatedBytes() const {
  return uint64_t{small_.AllocatedBytes()} + medium_.AllocatedBytes() + jumbo_.AllocatedBytes();
}

PacketPool::PoolSize PacketPool::GetPoolSizeFromStr(const std::string& text) {
  if (text == "small") return SMALL;
  if (text == "large") return LARGE;
  return DEFAULT;
}

std::string PacketPool::GetPoolSizeStr(int size) {
  if (size == SMALL || size == LARGE) return kPoolSizeNames[size];
  return kPoolSizeNames[DEFAULT];
}

void PacketPool::LogPacketPoolStats() const {
  const struct {
    const char* label;
    const SizedPacketPool& pool;
  } classes[] = {{"Small", small_}, {"Medium", medium_}, {"Jumbo", jumbo_}};
  for (const auto& c : classes) {
    RTC_LOG(LS_INFO) << c.label << ": Count = " << c.pool.PoolCount() << ", Available = " << c.pool.PoolAvailable()
                     << ", Initial = " << c.pool.InitialCount() << ", Stable = " << c.pool.StableCount()
                     << ", Max = " << c.pool.PoolMax() << ", Bytes= " << c.pool.AllocatedBytes()
                     << ", Fails = " << c.pool.RequestFails() << ", Empty = " << (c.pool.PoolEmpty() ? 1 : 0);
  }
  RTC_LOG(LS_INFO) << "Total allocated = " << TotalAllocatedBytes() << " bytes";
}

void PacketPool::GetPacketPoolStatsJson(Json::Value& value) const {
  const struct {
    const char* key;
    const SizedPacketPool& pool;
  } classes[] = {{"small", small_}, {"medium", medium_}, {"jumbo", jumbo_}};
  Json::Value stats(Json::objectValue);
  for (const auto& c : classes) {
    Json::Value entry(Json::objectValue);
    entry["count"] = Json::UInt64{c.pool.PoolCount()};
    entry["available"] = Json::UInt64{c.pool.PoolAvailable()};
    entry["initial"] = Json::UInt64{c.pool.InitialCount()};
    entry["stable"] = Json::UInt64{c.pool.StableCount()};
    entry["max"] = Json::UInt64{c.pool.PoolMax()};
    entry["fails"] = Json::UInt64{c.pool.RequestFails()};
    entry["bytes"] = Json::UInt64{c.pool.AllocatedBytes()};
    entry["empty"] = Json::UInt64{c.pool.PoolEmpty() ? 1u : 0u};
    stats[c.key] = entry;
  }
  value["packet_pool"] = stats;
}

void PacketPool::LogBytesWarning() const {
  const size_t limit = byte_limit_.load(std::memory_order_relaxed);
  const uint64_t total = TotalAllocatedBytes();
  if (limit != 0 && total > limit)
    RTC_LOG(LS_WARNING) << "Packet Pool Total Allocated = " << total << ", " << total / 1048576.0 << " MB";
}

}  // namespace brevanto
