#include <memory>
#include <mutex>

#include "app/engine/brevanto.h"
#include "app/hostbridge/host_bridge.h"
#include "base/packet.h"
#include "foundation/tun_offload.h"
#include "tun/tun_manager.h"

namespace brevanto {
namespace {

// Guards the manager; each call copies the pointer and runs unlocked.
std::mutex g_bridge_lock;
std::shared_ptr<TunManager> g_tun_manager;

std::shared_ptr<TunManager> LoadTunManager() {
  std::lock_guard<std::mutex> lock(g_bridge_lock);
  return g_tun_manager;
}

}  // namespace

void setBridgeTunManager(std::shared_ptr<TunManager> manager) {
  std::lock_guard<std::mutex> lock(g_bridge_lock);
  g_tun_manager.swap(manager);
}

bool handlePacketFromTun(const uint8_t* bytes, size_t length) {
  if (length < 1 || length > Packet::MAX_PAYLOAD_LENGTH) return false;
  const std::shared_ptr<TunManager> manager = LoadTunManager();
  // The engine sets its manager; an engine without one drops the packet without pausing.
  if (!manager) return Brevanto::pInstance_.load() == nullptr;
  if (manager->tunState.load() != TunManager::ATTACHED) return true;
  bool blocked = false;
  manager->BufferReadPacketData(bytes, length, &blocked);
  return blocked;
}

bool handlePacketsFromTun(std::span<const foundation::FlowPacket> packets) {
  const std::shared_ptr<TunManager> manager = LoadTunManager();
  if (!manager) return Brevanto::pInstance_.load() == nullptr;
  if (manager->tunState.load() != TunManager::ATTACHED) return true;
  // A packet of a length no pooled packet takes is left out, as the one-packet call does;
  // the rest go to the manager in runs between such packets.
  bool blocked = false;
  size_t first = 0;
  for (size_t i = 0; i <= packets.size(); ++i) {
    if (i < packets.size() && packets[i].length >= 1 && packets[i].length <= Packet::MAX_PAYLOAD_LENGTH) continue;
    if (i > first) manager->BufferReadPacketsData(packets.subspan(first, i - first), &blocked);
    first = i + 1;
  }
  return blocked;
}

bool handleTunReadsBlocked() {
  const std::shared_ptr<TunManager> manager = LoadTunManager();
  if (!manager || manager->tunState.load() != TunManager::ATTACHED) return true;
  return manager->RefreshReadsBlocked();
}

}  // namespace brevanto
