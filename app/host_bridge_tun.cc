/*
 * Carries traffic between the host's packet flow and the engine's tunnel device. Packets the host
 * has read enter through handlePacketFromTun and are buffered by the manager while it is attached;
 * the returned flag tells the host to pause. Outgoing packets, read resumption and settings go the
 * other way, through functions the host registered. The manager and these functions sit in slots
 * behind one mutex, held just long enough to copy or swap a pointer, so a registered function may
 * call back into the bridge without deadlock.
 */
#include <arpa/inet.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "app/brevanto.h"
#include "app/host_bridge.h"
#include "base/packet.h"
#include "foundation/tunnel_network_settings.h"
#include "rtc_base/logging.h"
#include "tun/tun_manager.h"

namespace brevanto {
namespace {

// Guards the registrations below; each call copies the pointer it needs and runs unlocked.
std::mutex g_bridge_lock;
std::shared_ptr<TunManager> g_tun_manager;
std::shared_ptr<const TunWriteFunction> g_write;
std::shared_ptr<const TunResumeFunction> g_resume;
std::shared_ptr<const TunSettingsFunction> g_settings;

// The returned copy keeps its object alive after the lock is released, so a slot can be replaced
// while a caller is still using the old content.
template <class T>
std::shared_ptr<T> Load(const std::shared_ptr<T>& slot) {
  std::lock_guard<std::mutex> lock(g_bridge_lock);
  return slot;
}

template <class F>
void Register(std::shared_ptr<const F>& slot, F function) {
  // Declared before the lock and so destroyed after it: the replaced function ends up in `value`,
  // and whatever it captured is destroyed with the mutex free. An empty function becomes null,
  // which callers read as not registered.
  std::shared_ptr<const F> value = function ? std::make_shared<const F>(std::move(function)) : nullptr;
  std::lock_guard<std::mutex> lock(g_bridge_lock);
  slot.swap(value);
}

// Constructing a std::string from null is undefined, so null becomes the empty text and callers
// test for a missing value with empty() alone.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

// Leading, trailing and repeated separators give no entries: "a,,b," at ',' yields "a" and "b".
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> items;
  std::string item;
  std::istringstream stream(text);
  while (std::getline(stream, item, separator)) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// "a.b.c.d" for an IPv4 prefix length of 0 to 32.
std::string MaskText(int length) {
  const uint32_t bits = length <= 0 ? 0 : ~uint32_t{0} << (32 - length);
  in_addr mask{htonl(bits)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &mask, text, sizeof(text));
  return text;
}

// Adds an exclude range ("address/length") to the settings of its family; a family the
// tunnel does not carry has no routes to leave out.
void AddExcludedRange(const std::string& range, foundation::TunnelNetworkSettings* settings) {
  const size_t slash = range.find('/');
  const std::string address = range.substr(0, slash);
  char* end = nullptr;
  const std::string length_text = slash == std::string::npos ? std::string() : range.substr(slash + 1);
  const long length = std::strtol(length_text.c_str(), &end, 10);
  in6_addr binary{};
  const bool v4 = inet_pton(AF_INET, address.c_str(), &binary) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, address.c_str(), &binary) == 1;
  // strtol stops at the first non-digit, so "24x" leaves `end` at 'x' and is refused. An empty
  // length would parse as 0 with `end` at the terminator, hence its own test; it also covers a
  // range without a slash.
  if ((!v4 && !v6) || length_text.empty() || *end != '\0' || length < 0 || length > (v4 ? 32 : 128)) {
    RTC_LOG(LS_WARNING) << "Skipping unusable exclude range " << range;
    return;
  }
  if (v4 && settings->ipv4) {
    settings->ipv4->excludedRoutes.push_back({address, MaskText(static_cast<int>(length))});
  } else if (v6 && settings->ipv6) {
    settings->ipv6->excludedRoutes.push_back({address, static_cast<int>(length)});
  }
}

}  // namespace

void setBridgeTunManager(std::shared_ptr<TunManager> manager) {
  std::lock_guard<std::mutex> lock(g_bridge_lock);
  // The old manager moves into the parameter, which outlives the lock, so if this was its last
  // reference it is destroyed with the mutex free.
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

bool handleTunReadsBlocked() {
  const std::shared_ptr<TunManager> manager = Load(g_tun_manager);
  // A missing manager means blocked here even while an engine exists, unlike in
  // handlePacketFromTun.
  if (!manager || manager->tunState.load() != TunManager::ATTACHED) return true;
  return manager->RefreshReadsBlocked();
}

void registerTunWriteFunction(TunWriteFunction function) {
  if (function) RTC_LOG(LS_INFO) << "Registering writePacketToTun function";
  Register(g_write, std::move(function));
}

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
  const std::shared_ptr<const TunSettingsFunction> apply = Load(g_settings);
  if (!includeDefaultRoutes) {
    RTC_LOG(LS_INFO) << "Calling setTunnelNetworkSettings(nil) to restore default routes";
    if (apply) {
      (*apply)(nullptr);
    } else {
      RTC_LOG(LS_WARNING) << "No tunnel settings function registered";
    }
    return;
  }
  foundation::TunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = Text(serverIP);
  // Both texts are needed; with either missing the family stays unset and its exclude ranges are
  // ignored.
  if (!Text(ipv4).empty() && !Text(ipv4Mask).empty()) {
    settings.ipv4 = foundation::TunnelNetworkSettings::IPv4Settings{Text(ipv4), Text(ipv4Mask), {}};
  }
  if (!Text(ipv6).empty()) {
    settings.ipv6 = foundation::TunnelNetworkSettings::IPv6Settings{Text(ipv6), ipv6PrefixLength, {}};
  }
  // Has to follow the two assignments above, because AddExcludedRange drops a range whose family
  // is not set yet.
  for (const std::string& range : Split(Text(excludeRanges), ',')) AddExcludedRange(range, &settings);
  settings.mtu = mtu;
  // The text may end in a space: empty entries are no servers.
  settings.dnsServers = Split(Text(dnsServers), ' ');
  RTC_LOG(LS_INFO) << "Setting tunnel network settings, server " << settings.tunnelRemoteAddress
                   << " willReconnect=" << willReconnect;
  // `settings` lives on this stack frame, so the registered function must copy whatever it needs
  // after it returns.
  if (apply) {
    (*apply)(&settings);
  } else {
    RTC_LOG(LS_WARNING) << "No tunnel settings function registered";
  }
}

}  // namespace brevanto
