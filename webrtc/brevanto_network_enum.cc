// Interface enumeration: the snapshot taken on "main", the task on "net-enum" that turns the
// interface list into networks, and the application of its result back on "main".

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "rtc_base/logging.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {
namespace {

// Addresses of 169.254.0.0/16 are link-local; they never carry the tunnel.
constexpr uint32_t kIPv4LinkLocalMask = 0xffff0000;
constexpr uint32_t kIPv4LinkLocalPrefix = 0xa9fe0000;

// Wi-Fi facts are kept per interface, with "*" standing for every interface.
std::string ForInterface(const std::map<std::string, std::string>& by_interface, const std::string& name) {
  auto found = by_interface.find(name);
  if (found == by_interface.end()) found = by_interface.find("*");
  return found == by_interface.end() ? std::string() : found->second;
}

// The address and netmask of one list entry; false for a family other than IPv4 and IPv6
// or a netmask of another family.
bool ReadEntry(const struct ifaddrs& entry, rtc::IPAddress* address, rtc::IPAddress* mask, int* scope_id) {
  const int family = entry.ifa_addr->sa_family;
  if (entry.ifa_netmask->sa_family != family) return false;
  if (family == AF_INET) {
    *address = rtc::IPAddress(reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr);
    *mask = rtc::IPAddress(reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask)->sin_addr);
    *scope_id = 0;
    return true;
  }
  if (family == AF_INET6) {
    const auto* ip6 = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    *address = rtc::IPAddress(ip6->sin6_addr);
    *mask = rtc::IPAddress(reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask)->sin6_addr);
    *scope_id = static_cast<int>(ip6->sin6_scope_id);
    return true;
  }
  return false;
}

}  // namespace

void BrevantoNetworkManager::DoUpdateNetworks() {
  if (!started_ || enumerating_ || !enum_thread_) return;
  enumerating_ = true;
  enum_thread_->PostTask([this, inputs = SnapshotEnumInputs()] { RunEnumeration(inputs); });
}

NetEnumInputs BrevantoNetworkManager::SnapshotEnumInputs() const {
  NetEnumInputs inputs;
  inputs.ipv4_allowed = allow_ipv4_;
  inputs.ipv6_allowed = allow_ipv6_;
  inputs.wifi_ssids = wifi_ssids_;
  inputs.wifi_bssids = wifi_bssids_;
  inputs.cell_network_name = cell_network_name_;
  inputs.adapter_types = adapter_types_;
  return inputs;
}

void BrevantoNetworkManager::RunEnumeration(const NetEnumInputs& inputs) {
  if (stopping_.load()) return;
  NetEnumResult result;
  OsNetworkInterfaceSource* source = source_.load();
  struct ifaddrs* list = nullptr;
  const int error = source->GetIfAddrs(&list);
  if (error != 0) {
    RTC_LOG(LS_ERROR) << "getifaddrs failed to gather interface data: " << error;
  } else {
    ConvertIfAddrs(list, true, &result.networks, inputs);
    source->FreeIfAddrs(list);
    result.ok = true;
    result.findings = GatherFriendlyNames(result.networks, inputs, true);
    // A device whose hardware shows it to be a tunnel counts as learned already, so its
    // network is ignored from the first enumeration that lists it.
    for (const BrevantoNetworkPtr& network : result.networks) {
      if (inputs.adapter_types.count(network->name())) continue;
      auto found = result.findings.types.find(network->name());
      if (found == result.findings.types.end() || found->second != rtc::ADAPTER_TYPE_VPN) continue;
      network->set_type(rtc::ADAPTER_TYPE_VPN);
      network->set_ignored(IsIgnoredNetwork(*network));
    }
  }
  if (stopping_.load()) return;
  owner_thread_->Clear(this, MSG_NETWORKS_READY);
  owner_thread_->Post(RTC_FROM_HERE, this, MSG_NETWORKS_READY, new NetEnumResultData(std::move(result)));
}

void BrevantoNetworkManager::ConvertIfAddrs(const struct ifaddrs* list, bool include_ignored, BrevantoNetworkList* out,
                                            const NetEnumInputs& inputs) const {
  for (const struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_netmask || !entry->ifa_name) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = entry->ifa_addr->sa_family;
    if ((family == AF_INET && !inputs.ipv4_allowed) || (family == AF_INET6 && !inputs.ipv6_allowed)) continue;
    rtc::IPAddress address;
    rtc::IPAddress mask;
    int scope_id = 0;
    if (!ReadEntry(*entry, &address, &mask, &scope_id) || IsIgnoredIPv6(address)) continue;
    const int prefix_length = rtc::CountIPMaskBits(mask);
    if (prefix_length < 0) continue;
    if (family == AF_INET && (address.v4AddressAsHostOrderInteger() & kIPv4LinkLocalMask) == kIPv4LinkLocalPrefix) {
      continue;
    }

    const std::string name = entry->ifa_name;
    rtc::AdapterType type = GetAdapterTypeFromName(name);
    if (auto learned = inputs.adapter_types.find(name); learned != inputs.adapter_types.end()) type = learned->second;
    auto network = std::make_shared<BrevantoNetwork>(name, name, rtc::TruncateIP(address, prefix_length), prefix_length,
                                                     type, nullptr);
    network->set_scope_id(scope_id);
    if (type == rtc::ADAPTER_TYPE_CELLULAR) {
      network->cell_network_name = inputs.cell_network_name;
    } else if (type == rtc::ADAPTER_TYPE_WIFI) {
      network->ssid = ForInterface(inputs.wifi_ssids, name);
      network->bssid = ForInterface(inputs.wifi_bssids, name);
    }
    network->AddIP(rtc::InterfaceAddress(address));
    network->set_ignored(IsIgnoredNetwork(*network));
    if (include_ignored || !network->ignored()) out->push_back(std::move(network));
  }
}

bool BrevantoNetworkManager::CreateNetworks(bool include_ignored, BrevantoNetworkList* out,
                                            const NetEnumInputs& inputs) const {
  OsNetworkInterfaceSource* source = source_.load();
  struct ifaddrs* list = nullptr;
  const int error = source->GetIfAddrs(&list);
  if (error != 0) {
    RTC_LOG(LS_ERROR) << "getifaddrs failed to gather interface data: " << error;
    return false;
  }
  ConvertIfAddrs(list, include_ignored, out, inputs);
  source->FreeIfAddrs(list);
  return true;
}

void BrevantoNetworkManager::PostProcessCreatedNetworks(BrevantoNetworkList& networks,
                                                        std::set<std::string>* dual_stack_guids) const {
  // Interface names of usable networks, as sorted views into the networks' own names.
  std::vector<char> usable(networks.size());
  std::vector<std::string_view> ipv4_names;
  for (size_t i = 0; i < networks.size(); ++i) {
    const BrevantoNetwork& network = *networks[i];
    usable[i] = !IsIgnoredNetwork(network) && !network.ignored();
    if (usable[i] && network.GetBestIP().family() == AF_INET) ipv4_names.push_back(dualStackNetKey(network));
  }
  std::sort(ipv4_names.begin(), ipv4_names.end());
  // Only the first IPv6 network of each interface survives; the others are dropped in place.
  std::vector<std::string_view> ipv6_names;
  size_t kept = 0;
  for (size_t i = 0; i < networks.size(); ++i) {
    const BrevantoNetwork& network = *networks[i];
    if (usable[i] && network.GetBestIP().family() == AF_INET6) {
      const std::string_view name = dualStackNetKey(network);
      if (std::binary_search(ipv4_names.begin(), ipv4_names.end(), name)) dual_stack_guids->emplace(name);
      auto seen = std::lower_bound(ipv6_names.begin(), ipv6_names.end(), name);
      if (seen != ipv6_names.end() && *seen == name) continue;
      ipv6_names.insert(seen, name);
    }
    usable[kept] = usable[i];
    if (kept != i) networks[kept] = std::move(networks[i]);
    ++kept;
  }
  networks.resize(kept);
  for (size_t i = 0; i < networks.size(); ++i) {
    if (usable[i]) networks[i]->dual_stack = dual_stack_guids->count(dualStackNetKey(*networks[i])) > 0;
  }
}

void BrevantoNetworkManager::OnNetworksReady(NetEnumResult* result) {
  enumerating_ = false;
  if (!started_) return;
  if (result->ok) {
    AttachNetworkLimits(result->networks);
    std::set<std::string> dual_stack_guids;
    PostProcessCreatedNetworks(result->networks, &dual_stack_guids);
    bool changed = false;
    std::vector<std::string> removed;
    MergeNetworkList(result->networks, &changed, &removed);
    for (const std::string& guid : removed) SignalNetworkRemoved(guid);
    // Kept networks follow the other family's coming and going too; a flip is a change.
    for (const BrevantoNetworkPtr& network : networks_) {
      if (IsIgnoredNetwork(*network) || network->ignored()) continue;
      const bool dual_stack = dual_stack_guids.count(dualStackNetKey(*network)) > 0;
      if (network->dual_stack == dual_stack) continue;
      network->dual_stack = dual_stack;
      changed = true;
    }

    bool apply = changed || !first_update_sent_ || force_signal_;
    if (pending_dynamic_priority_update_) {
      RTC_LOG(LS_INFO) << "Triggering change from pending dynamic priority update";
      pending_dynamic_priority_update_ = false;
      apply = true;
    }
    ApplyFriendlyNames(&networks_, result->findings);
    if (apply) {
      UpdateNetworkIps(networks_);
      UpdateSleepingNetworks();
      scheduleNetworkChangeSignal(!removed.empty());
      first_update_sent_ = true;
      force_signal_ = false;
    }
  } else {
    SignalNetworkEnumerationFailed();
  }
  ScheduleFollowUp();
}

}  // namespace brevanto
