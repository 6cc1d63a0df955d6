#ifndef URLFETCHER_NAT64_H_
#define URLFETCHER_NAT64_H_

#include <netinet/in.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rtc_base/ip_address.h"

namespace brevanto {

// The prefix under which a NAT64 network maps IPv4 addresses into IPv6 (RFC 6052): the first
// `length` bits of `prefix`, the rest zero. `length` is 32, 40, 48, 56, 64 or 96.
struct Nat64Prefix {
  in6_addr prefix{};
  int length = 96;
};

// The well-known prefix 64:ff9b::/96, used when the network names none.
Nat64Prefix WellKnownNat64Prefix();

// Finds the network's prefix in the IPv6 answers for "ipv4only.arpa" (RFC 7050): the first
// answer that holds 192.0.0.170 or 192.0.0.171 where one of the prefix lengths puts an IPv4
// address. IPv4 answers and IPv4-mapped ones are skipped. None when no answer fits.
std::optional<Nat64Prefix> Nat64PrefixFromAnswers(const std::vector<rtc::IPAddress>& answers);

// `ipv4` placed under `prefix` as RFC 6052 places it, as text. A /96 prefix is written with
// the IPv4 address in dotted form ("64:ff9b::192.0.2.33").
std::string SynthesizeNat64Address(const Nat64Prefix& prefix, const in_addr& ipv4);

// Where the answers for "ipv4only.arpa" come from; by default the system resolver, asked
// for IPv6 addresses only. Tests install one that answers what they need.
using Nat64Lookup = std::function<std::vector<rtc::IPAddress>()>;
// Installs `lookup` (null restores the system resolver) and forgets the cached prefix.
void SetNat64Lookup(Nat64Lookup lookup);

// The current network's prefix: asks the lookup at most once a minute and keeps the answer,
// found or not, for that long. Safe from any thread; the lookup may block the caller.
std::optional<Nat64Prefix> CurrentNat64Prefix();

}  // namespace brevanto

#endif  // URLFETCHER_NAT64_H_
