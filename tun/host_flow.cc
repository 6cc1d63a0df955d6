/*
 * Keeps the host's callbacks in four process-wide slots and forwards the tunnel device's calls to
 * them. Registration swaps a slot's shared pointer under one mutex, while a call takes its own
 * reference under that mutex and invokes the function after releasing it. A callback may therefore
 * register or call back in here without deadlock, but one already running can outlast its
 * replacement or removal.
 */
#include "tun/host_flow.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/tun_offload.h"
#include "foundation/tunnel_network_settings.h"
#include "rtc_base/logging.h"
#include "tun/tunnel_settings_conversion.h"

namespace brevanto {
namespace {

// Guards the registrations below; each call copies the pointer it needs and runs unlocked.
std::mutex g_flow_lock;
// A null slot means nothing is registered. Register never stores an empty function, so a non-null
// pointer can be called without a further test.
std::shared_ptr<const TunWriteFunction> g_write;
std::shared_ptr<const TunWriteBatchFunction> g_write_batch;
std::shared_ptr<const TunResumeFunction> g_resume;
std::shared_ptr<const TunSettingsFunction> g_settings;

template <class T>
std::shared_ptr<T> Load(const std::shared_ptr<T>& slot) {
  std::lock_guard<std::mutex> lock(g_flow_lock);
  return slot;
}

template <class F>
void Register(std::shared_ptr<const F>& slot, F function) {
  // Declared before the lock so that it is destroyed after it: the swap leaves the old function
  // here, and its captures are released with the mutex free.
  std::shared_ptr<const F> value = function ? std::make_shared<const F>(std::move(function)) : nullptr;
  std::lock_guard<std::mutex> lock(g_flow_lock);
  slot.swap(value);
}

}  // namespace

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
  // The slot is loaded anew for each packet, so a change of registration can take effect
  // mid-batch. If the second of three packets fails, `written` is 1 and the third is not tried.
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
  // The pointer refers to a local, so it is valid only until the function returns.
  if (apply) {
    (*apply)(settings ? &*settings : nullptr);
  } else {
    RTC_LOG(LS_WARNING) << "No tunnel settings function registered";
  }
}

}  // namespace brevanto
