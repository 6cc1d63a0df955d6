#ifndef PACKETFILTERING_IPSUBNETSTORE_H_
#define PACKETFILTERING_IPSUBNETSTORE_H_

// Tags IP addresses through a list of tagged subnets. IPv4 and IPv6 share one list: IPv4
// addresses are held in their IPv4-mapped IPv6 form (::ffff:a.b.c.d), an IPv4 prefix length
// p as p + 96.

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rtc {
class IPAddress;
}

namespace brevanto {

// The numeric order of 128-bit addresses (byte-wise, most significant first).
struct In6AddrCmp {
  bool operator()(const in6_addr& a, const in6_addr& b) const;
};

// IPv6 unchanged, IPv4 in its IPv4-mapped form.
in6_addr ipToIn6(const rtc::IPAddress& address);

// A query tests only the subnet with the nearest start at or below the address: a subnet
// nested in a larger one hides the larger one's addresses that lie after its own start. Not
// thread-safe; the flow table fills and asks it on "main".
class SubnetStore {
 public:
  // Adds each (subnet text, tag) pair, logging those refused, then sorts once.
  void addIntervals(const std::vector<std::pair<std::string, std::string>>& intervals);
  // "address/prefix length"; false when refused.
  bool addInterval(const std::string& subnet, const std::string& tag);
  void addInterval(const in6_addr& start, uint32_t prefixLength, const std::string& tag);
  // Adds without sorting; the caller sorts.
  bool addStringInterval(const std::string& subnet, const std::string& tag);
  void addIntervalInternal(const in6_addr& start, uint32_t prefixLength, const std::string& tag);
  void sort();

  // The tag of the subnet that holds the address; empty when none does.
  std::string query(const in6_addr& address) const;
  std::string query(const rtc::IPAddress& address) const;

 private:
  // The first address of every subnet added (kept as given: bits below the prefix are not
  // cleared), sorted after every add operation; a subnet added twice is here twice.
  std::vector<in6_addr> starts;
  // Prefix length and tag per first address; adding a first address again replaces both.
  std::map<in6_addr, std::pair<uint32_t, std::string>, In6AddrCmp> subnets;
};

}  // namespace brevanto

#endif  // PACKETFILTERING_IPSUBNETSTORE_H_
