#ifndef PACKETFILTERING_DNSCACHE_H_
#define PACKETFILTERING_DNSCACHE_H_

// The sniffed-DNS cache: which domain names belong to which IP addresses, learned from the DNS
// answers that pass through the engine and from the names the filters register. Lets a
// connection whose packets name nothing still be matched against domain lists.
//
// One process-wide cache is reached through the free functions at the end; the class exists so
// that tests can work on a cache of their own. Both are safe on any thread: one recursive lock
// guards the containers and serialises every DNS parse. Lock order: a filter's own lock before
// this cache's lock before the local proxy's network-list lock.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtc_base/critical_section.h"

namespace brevanto::packetfiltering {

class DnsParser;
template <typename Address>
class DnsFamilyCache;

// The questions of one DNS message: (record type, name), in message order.
using DnsQuestionList = std::vector<std::pair<uint16_t, std::string>>;

class SniffedDnsCache {
 public:
  // Address entries (address, domain) per family, domains per family, addresses per domain.
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxDomains = 1024;
  static constexpr size_t kMaxAddressesPerDomain = 50;

  SniffedDnsCache();
  ~SniffedDnsCache();
  SniffedDnsCache(const SniffedDnsCache&) = delete;
  SniffedDnsCache& operator=(const SniffedDnsCache&) = delete;

  // The process-wide cache; never destroyed.
  static SniffedDnsCache& Default();

  // The DNS side: the address belongs to the domain. A known pair becomes the most recent;
  // a new one evicts the least recently used pair of its family beyond kMaxEntries.
  void addDnsCache(const in_addr& address, const std::string& domain);
  void addDnsCache(const in6_addr& address, const std::string& domain);
  // The domain most recently added or used for the address on the DNS side; empty when none.
  // Changes no recency.
  std::string lookupLatestDnsCache(const in_addr& address);
  std::string lookupLatestDnsCache(const in6_addr& address);
  // Every DNS-side domain of the address (in the order they were added), then every domain
  // registered for it by the filters (in name order); a domain may appear once from each
  // side. All of them count as used.
  std::vector<std::string> lookupDnsCache(const in_addr& address);
  std::vector<std::string> lookupDnsCache(const in6_addr& address);
  // The same domains written over the first elements of `domains`, which grows when needed and
  // never shrinks, so that its strings keep their buffers from call to call; returns how many
  // were written. The elements beyond that count are stale.
  size_t lookupDnsCache(const in_addr& address, std::vector<std::string>& domains);
  size_t lookupDnsCache(const in6_addr& address, std::vector<std::string>& domains);
  // The filter side: the domain holds the address (its most recent one).
  void addDomainCache(const in_addr& address, const std::string& domain);
  void addDomainCache(const in6_addr& address, const std::string& domain);

  // Records the address answers of a DNS response (QR set); a query records nothing, so that
  // no local program can plant names by sending questions.
  void checkForDNSRecords(const uint8_t* payload, uint16_t length);
  // Appends the questions of a DNS message to `questions`; records nothing.
  void checkForDNSRequests(const uint8_t* payload, uint16_t length, DnsQuestionList* questions);

 private:
  class Listener;

  // Guards everything below, and every parse (the listener holds per-parse state).
  rtc::RecursiveCriticalSection dnsCacheCrit_;
  std::unique_ptr<DnsFamilyCache<in_addr>> v4_;
  std::unique_ptr<DnsFamilyCache<in6_addr>> v6_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<DnsParser> parser_;
};

// DNS debug logging: detected names and new cache entries are logged at info level.
void setDNSDebugLoggingEnabled(bool enabled);
bool isDNSDebugLoggingEnabled();

// The process-wide cache (SniffedDnsCache::Default()).
void addDnsCache(const in_addr& address, const std::string& domain);
void addDnsCache(const in6_addr& address, const std::string& domain);
std::string lookupLatestDnsCache(const in_addr& address);
std::string lookupLatestDnsCache(const in6_addr& address);
std::vector<std::string> lookupDnsCache(const in_addr& address);
std::vector<std::string> lookupDnsCache(const in6_addr& address);
void addDomainCache(const in_addr& address, const std::string& domain);
void addDomainCache(const in6_addr& address, const std::string& domain);
void checkForDNSRecords(const uint8_t* payload, uint16_t length);
void checkForDNSRequests(const uint8_t* payload, uint16_t length, DnsQuestionList* questions);

// The address as text; "errIPv4" or "errIPV6" when it cannot be printed.
std::string addr2text(const in_addr& address);
std::string addr2text(const in6_addr& address);

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_DNSCACHE_H_
