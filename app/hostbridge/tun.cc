#include <mutex>
#include <optional>

#include "app/engine/brevanto.h"
#include "app/hostbridge/host_bridge.h"
#include "base/packet.h"
#include "foundation/tun_offload.h"
#include "clientsdk/tunnel_settings_conversion.h"
#include "foundation/tunnel_network_settings.h"
#include "rtc_base/logging.h"
#include "tun/tun_manager.h"

namespace brevanto {
namespace {

// Guards the registrations below; each call copies the pointer it needs and runs unlocked.
std::mutex g_bridge_lock;
std::shared_ptr<TunManager> g_tun_manager;
std::shared_ptr<const TunWriteFunction> g_write;
std::shared_ptr<const TunWriteBatchFunction> g_write_batch;
std::shared_ptr<const TunResumeFunction> g_resume;
std::shared_ptr<const TunSettingsFunction> g_settings;

template <class T>
std::shared_ptr<T> Load(const std::shared_ptr<T>& slot) {
  std::lock_guard<std::mutex> lock(g_bridge_lock);
  return slot;
}

template <class F>
void Register(std::shared_ptr<const F>& slot, F function) {
  std::shared_ptr<const F> value = function ? std::make_shared<const F>(std::move(function)) : nullptr;
  std::lock_guard<std::mutex> lock(g_bridge_lock);
  slot.swap(value);
}

}  // namespace

void setBridgeTunManager(std::shared_ptr<TunManager> manager) {
  std::lock_guard<std::mutex> lock(g_bridge_lock);
  g_tun_manager.swap(manager);
}

bool handlePacketFromTun(const uint8_t* bytes, size_t length) {
  if (length < 1 || length > Packet::MAX_PAYLOAD_LENGTH) return false;
  const std::shared_ptr<TunManager> manager = Load(g_tun_manager);
  // The engine sets its manager; an engine without one drops the packet without pausing.
  if (!manager) return Brevanto::pInstance_.load() == nullptr;
  if (manager->tunState.load() != TunManager::ATTACHED) return true;
  bool blocked = false;
  manager->BufferReadPacketData(bytes, length, &blocked);
  return blocked;
}

bool handlePacketsFromTun(std::span<const foundation::FlowPacket> packets) {
  const std::shared_ptr<TunManager> manager = Load(g_tun_manager);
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
  const std::shared_ptr<TunManager> manager = Load(g_tun_manager);
  if (!manager || manager->tunState.load() != TunManager::ATTACHED) return true;
  return manager->RefreshReadsBlocked();
}

void registerTunWriteFunction(TunWriteFunction function) {
  if (function) RTC_LOG(LS_INFO) << "Registering writePacketToTun function";
  Register(g_write, std::move(function));
}

void registerTunWriteBatchFunction(TunWriteBatchFunction function) { Register(g_write_batch, std::move(function)); }

void registerTunResumeFunction(TunResumeFunction function) { Register(g_resume, std::move(function)); }

void registerTunSettingsFunction(TunSettingsFunction function) { Register(g_settings, std::move(function)); }

int writePacketToTun(const uint8_t* bytes, size_t length) {
  const std::shared_ptr<const TunWriteFunction> write = Load(g_write);
  if (!write) {
    RTC_LOG(LS_ERROR) << "No write function registered";
    return 0;
  }
  return (*write)(bytes, length);
}

int writePacketsToTun(std::span<const foundation::FlowPacket> packets, size_t* written) {
  if (const std::shared_ptr<const TunWriteBatchFunction> write = Load(g_write_batch)) return (*write)(packets, written);
  for (size_t i = 0; i < packets.size(); ++i) {
    const int result = writePacketToTun(packets[i].data, packets[i].length);
    if (result != 0) {
      *written = i;
      return result;
    }
  }
  *written = packets.size();
  return 0;
}

void objcResumeTunReads() {
  const std::shared_ptr<const TunResumeFunction> resume = Load(g_resume);
  if (!resume) {
    RTC_LOG(LS_WARNING) << "No resume function registered";
    return;
  }
  (*resume)();
}

void objcSetTunSettings(bool includeDefaultRoutes, bool willReconnect, const char* serverIP, int mtu,
                        const char* ipv4, const char* ipv4Mask, const char* ipv6, int ipv6PrefixLength,
                        const char* excludeRanges, const char* dnsServers) {
  (void)willReconnect;
  const std::shared_ptr<const TunSettingsFunction> apply = Load(g_settings);
  const std::optional<foundation::TunnelNetworkSettings> settings = tunnelSettingsFromEngine(
      includeDefaultRoutes, serverIP, mtu, ipv4, ipv4Mask, ipv6, ipv6PrefixLength, excludeRanges, dnsServers);
  if (apply) {
    (*apply)(settings ? &*settings : nullptr);
  } else {
    RTC_LOG(LS_WARNING) << "No tunnel settings function registered";
  }
}

}  // namespace brevanto
