#include "tun/tunnel_settings_conversion.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "rtc_base/logging.h"

namespace brevanto {
namespace {

using IPv4Route = foundation::TunnelNetworkSettings::IPv4Route;
using IPv6Route = foundation::TunnelNetworkSettings::IPv6Route;

constexpr char kHostMask[] = "255.255.255.255";

std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

std::vector<std::string> Split(const std::string& text, char separator, bool keep_empty) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(separator, start), text.size());
    if (keep_empty || end > start) items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

enum class Family { kNone, kIPv4, kIPv6 };

Family FamilyOf(const std::string& address) {
  in6_addr binary{};
  if (inet_pton(AF_INET, address.c_str(), &binary) == 1) return Family::kIPv4;
  if (inet_pton(AF_INET6, address.c_str(), &binary) == 1) return Family::kIPv6;
  return Family::kNone;
}

// A decimal length of 0 to `limit`; nullopt for anything else.
std::optional<int> PrefixLength(const std::string& text, int limit) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < 0 || value > limit) return std::nullopt;
  return value;
}

}  // namespace

std::string ipv4MaskLenToStr(int length) {
  static constexpr const char* kPartial[] = {"0", "128", "192", "224", "240", "248", "252", "254"};
  int remaining = length;
  std::string text;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) text += '.';
    if (remaining >= 8) {
      text += "255";
      remaining -= 8;
    } else if (remaining > 0) {
      text += kPartial[remaining];
      remaining = 0;
    } else {
      text += "0";
      remaining = 0;
    }
  }
  return text;
}

void parseExcludeRanges(const std::string& text, std::vector<IPv4Route>* ipv4, std::vector<IPv6Route>* ipv6) {
  for (const std::string& item : Split(text, ',', false)) {
    const std::vector<std::string> parts = Split(item, '/', true);
    const std::string& address = parts[0];
    const Family family = FamilyOf(address);
    if (family == Family::kNone) {
      RTC_LOG(LS_WARNING) << "Skipping exclude range " << item << ": no IP address";
      continue;
    }
    std::optional<int> length = family == Family::kIPv4 ? 32 : 128;
    if (parts.size() == 2) {
      // Longer IPv4 lengths give the host mask; IPv6 has no such reading.
      length = PrefixLength(parts[1], family == Family::kIPv4 ? std::numeric_limits<int>::max() : 128);
      if (!length) {
        RTC_LOG(LS_WARNING) << "Skipping exclude range " << item << ": the prefix length is no decimal length";
        continue;
      }
    }
    if (family == Family::kIPv4) {
      ipv4->push_back({address, parts.size() == 2 ? ipv4MaskLenToStr(*length) : std::string(kHostMask)});
    } else {
      ipv6->push_back({address, *length});
    }
  }
}

std::optional<foundation::TunnelNetworkSettings> tunnelSettingsFromEngine(
    bool includeDefaultRoutes, const char* serverIP, int mtu, const char* ipv4, const char* ipv4Mask,
    const char* ipv6, int ipv6PrefixLength, const char* excludeRanges, const char* dnsServers) {
  RTC_LOG(LS_INFO) << "Settings network settings";
  RTC_LOG(LS_INFO) << "includeDefaultRoutes " << (includeDefaultRoutes ? "true" : "false") << ", serverIP "
                   << Text(serverIP) << ", mtu " << mtu << ", ipv4 " << Text(ipv4) << ", ipv6 " << Text(ipv6)
                   << ", exclude_ranges " << Text(excludeRanges) << ", dnsServers " << Text(dnsServers);
  if (!includeDefaultRoutes) {
    RTC_LOG(LS_INFO) << "Calling setTunnelNetworkSettings(nil) to restore default routes";
    return std::nullopt;
  }
  foundation::TunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = Text(serverIP);
  if (!Text(ipv4).empty() && !Text(ipv4Mask).empty()) {
    settings.ipv4 = foundation::TunnelNetworkSettings::IPv4Settings{Text(ipv4), Text(ipv4Mask), {}};
  }
  if (!Text(ipv6).empty()) {
    settings.ipv6 = foundation::TunnelNetworkSettings::IPv6Settings{Text(ipv6), ipv6PrefixLength, {}};
  }
  std::vector<IPv4Route> excluded_v4;
  std::vector<IPv6Route> excluded_v6;
  parseExcludeRanges(Text(excludeRanges), &excluded_v4, &excluded_v6);
  // A family the tunnel does not carry has no routes to leave out.
  if (settings.ipv4) settings.ipv4->excludedRoutes = std::move(excluded_v4);
  if (settings.ipv6) settings.ipv6->excludedRoutes = std::move(excluded_v6);
  settings.mtu = mtu;
  // The text may hold doubled or trailing spaces: empty entries are no servers.
  settings.dnsServers = Split(Text(dnsServers), ' ', false);
  return settings;
}

}  // namespace brevanto
