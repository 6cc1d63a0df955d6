#ifndef TESTS_SUPPORT_POOL_PRESSURE_H_
#define TESTS_SUPPORT_POOL_PRESSURE_H_

#include <cstddef>
#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"

namespace brevanto_test {

// Puts one size class of a pool near exhaustion (the pool's memory-pressure signal) by taking
// its packets, and gives them back on Release or destruction. The pool must enforce limits
// (Init(true, ...)); the "small" limits keep the packets taken few.
class PoolPressure {
 public:
  // How far to press: until the class reports itself short, or on until it refuses a packet
  // (it has given all that ordinary requests, such as device reads, may take).
  enum class Until { kShort, kRefused };

  // Presses the class that serves packets of `packet_length` bytes (header included).
  PoolPressure(brevanto::PacketPool& pool, size_t packet_length, Until until = Until::kShort) {
    const size_t payload = packet_length > brevanto::PacketPool::PACKET_HEADROOM
                               ? packet_length - brevanto::PacketPool::PACKET_HEADROOM
                               : 1;
    // The largest class holds a few hundred packets at most: the bound only guards a mistake.
    for (int i = 0; i < 200000 && (until == Until::kRefused || !pool.PoolEmpty(packet_length)); ++i) {
      brevanto::Packet* packet = pool.GetPacket(payload);
      if (!packet) break;
      packet->AddRef();
      held_.push_back(packet);
    }
  }
  ~PoolPressure() { Release(); }
  PoolPressure(const PoolPressure&) = delete;
  PoolPressure& operator=(const PoolPressure&) = delete;

  void Release() {
    for (brevanto::Packet* packet : held_) packet->Release();
    held_.clear();
  }
  // Gives back the packet taken last.
  void ReleaseOne() {
    held_.back()->Release();
    held_.pop_back();
  }
  size_t held() const { return held_.size(); }

 private:
  std::vector<brevanto::Packet*> held_;
};

// Turns the global packet pool on with its "small" limits and presses its small size class
// (packets up to 300 bytes) until the class reports itself short; gives the packets back and
// turns pooling off again when it goes. Packets made with `new Packet(capacity)` of at most
// 300 bytes then read as being of a short class.
class GlobalPoolPressure {
 public:
  GlobalPoolPressure() : pressure_((brevanto::PacketManager.Init(true, brevanto::PacketPool::SMALL),
                                    brevanto::PacketManager),
                                   kSmallPacket) {}
  ~GlobalPoolPressure() {
    pressure_.Release();
    brevanto::PacketManager.Init(false, brevanto::PacketPool::DEFAULT);
  }
  GlobalPoolPressure(const GlobalPoolPressure&) = delete;
  GlobalPoolPressure& operator=(const GlobalPoolPressure&) = delete;

  bool short_now() const { return brevanto::PacketManager.PoolEmpty(kSmallPacket); }

 private:
  static constexpr size_t kSmallPacket = 200;
  PoolPressure pressure_;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_POOL_PRESSURE_H_
