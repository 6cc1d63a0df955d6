#ifndef TESTS_SUPPORT_POOL_PRESSURE_H_
#define TESTS_SUPPORT_POOL_PRESSURE_H_

#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"

namespace brevanto_test {

// Turns the global packet pool on and holds packets of its small size class (packets up to
// 300 bytes) until that class reports itself short; gives them back and turns pooling off
// again when it goes. Packets made with `new Packet(capacity)` of at most 300 bytes then read
// as being of a short class.
class PoolPressure {
 public:
  PoolPressure() {
    brevanto::PacketManager.Init(true, brevanto::PacketPool::SMALL);
    for (int i = 0; i < 4000 && !brevanto::PacketManager.PoolEmpty(200); ++i) {
      brevanto::Packet* packet = brevanto::PacketManager.GetPacket(50);
      if (packet == nullptr) break;
      packet->AddRef();
      held_.push_back(packet);
    }
  }
  ~PoolPressure() {
    for (brevanto::Packet* packet : held_) packet->Release();
    brevanto::PacketManager.Init(false, brevanto::PacketPool::DEFAULT);
  }
  PoolPressure(const PoolPressure&) = delete;
  PoolPressure& operator=(const PoolPressure&) = delete;

  bool short_now() const { return brevanto::PacketManager.PoolEmpty(200); }

 private:
  std::vector<brevanto::Packet*> held_;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_POOL_PRESSURE_H_
