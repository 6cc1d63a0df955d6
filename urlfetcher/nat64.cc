#include "urlfetcher/nat64.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

constexpr int64_t kCacheMs = 60 * 1000;
constexpr const char* kDiscoveryName = "ipv4only.arpa";
// The two addresses that "ipv4only.arpa" has (RFC 7050).
constexpr uint8_t kWellKnownIpv4[2][4] = {{192, 0, 0, 170}, {192, 0, 0, 171}};
constexpr int kPrefixLengths[] = {32, 40, 48, 56, 64, 96};

// Byte positions of the four IPv4 bytes for each prefix length; byte 8 ("u") stays zero.
const int* Positions(int length) {
  static constexpr int k32[] = {4, 5, 6, 7};
  static constexpr int k40[] = {5, 6, 7, 9};
  static constexpr int k48[] = {6, 7, 9, 10};
  static constexpr int k56[] = {7, 9, 10, 11};
  static constexpr int k64[] = {9, 10, 11, 12};
  static constexpr int k96[] = {12, 13, 14, 15};
  switch (length) {
    case 32: return k32;
    case 40: return k40;
    case 48: return k48;
    case 56: return k56;
    case 64: return k64;
    default: return k96;
  }
}

std::vector<rtc::IPAddress> SystemLookup() {
  std::vector<rtc::IPAddress> answers;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int error = getaddrinfo(kDiscoveryName, nullptr, &hints, &result);
  if (error != 0) {
    RTC_LOG(LS_INFO) << "Error calling getaddrinfo: " << error << ", " << gai_strerror(error);
    return answers;
  }
  for (addrinfo* info = result; info != nullptr; info = info->ai_next) {
    rtc::IPAddress address;
    if (rtc::IPFromAddrInfo(info, &address)) answers.push_back(address);
  }
  freeaddrinfo(result);
  return answers;
}

// Guards everything below.
std::mutex g_mutex;
Nat64Lookup g_lookup;
bool g_cached = false;
int64_t g_cached_at_ms = 0;
std::optional<Nat64Prefix> g_prefix;

}  // namespace

Nat64Prefix WellKnownNat64Prefix() {
  Nat64Prefix prefix;
  inet_pton(AF_INET6, "64:ff9b::", &prefix.prefix);
  prefix.length = 96;
  return prefix;
}

std::optional<Nat64Prefix> Nat64PrefixFromAnswers(const std::vector<rtc::IPAddress>& answers) {
  for (const rtc::IPAddress& answer : answers) {
    if (answer.family() != AF_INET6 || answer.Normalized().family() != AF_INET6) continue;
    const in6_addr address = answer.ipv6_address();
    const uint8_t* bytes = address.s6_addr;
    for (int length : kPrefixLengths) {
      if (length < 96 && bytes[8] != 0) continue;
      const int* at = Positions(length);
      for (const auto& known : kWellKnownIpv4) {
        if (bytes[at[0]] != known[0] || bytes[at[1]] != known[1] || bytes[at[2]] != known[2] ||
            bytes[at[3]] != known[3]) {
          continue;
        }
        Nat64Prefix prefix;
        std::memcpy(prefix.prefix.s6_addr, bytes, static_cast<size_t>(length / 8));
        prefix.length = length;
        return prefix;
      }
    }
  }
  return std::nullopt;
}

std::string SynthesizeNat64Address(const Nat64Prefix& prefix, const in_addr& ipv4) {
  in6_addr address{};
  std::memcpy(address.s6_addr, prefix.prefix.s6_addr, static_cast<size_t>(prefix.length / 8));
  const uint8_t* v4 = reinterpret_cast<const uint8_t*>(&ipv4.s_addr);
  const int* at = Positions(prefix.length);
  for (int i = 0; i < 4; ++i) address.s6_addr[at[i]] = v4[i];
  char text[INET6_ADDRSTRLEN] = {};
  if (prefix.length == 96) {
    // The prefix's own text, when it ends in "::", takes the dotted IPv4 form behind it.
    in6_addr head{};
    std::memcpy(head.s6_addr, address.s6_addr, 12);
    inet_ntop(AF_INET6, &head, text, sizeof(text));
    const std::string prefix_text = text;
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ipv4, dotted, sizeof(dotted));
    if (prefix_text.size() >= 2 && prefix_text.compare(prefix_text.size() - 2, 2, "::") == 0) {
      return prefix_text + dotted;
    }
  }
  inet_ntop(AF_INET6, &address, text, sizeof(text));
  return text;
}

void SetNat64Lookup(Nat64Lookup lookup) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lookup = std::move(lookup);
  g_cached = false;
  g_prefix.reset();
}

std::optional<Nat64Prefix> CurrentNat64Prefix() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int64_t now = rtc::TimeMillis();
  if (g_cached && now - g_cached_at_ms < kCacheMs) return g_prefix;
  g_prefix = Nat64PrefixFromAnswers(g_lookup ? g_lookup() : SystemLookup());
  g_cached = true;
  g_cached_at_ms = now;
  return g_prefix;
}

}  // namespace brevanto
