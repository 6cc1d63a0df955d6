#include "packetfiltering/dnscache.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <string_view>
#include <unordered_map>

#include "dnsparser/dnsparser.h"
#include "rtc_base/logging.h"

namespace brevanto::packetfiltering {
namespace {

std::atomic<bool> debug_logging{false};

constexpr uint8_t kResponseBit = 0x80;

// Murmur's 64-bit finaliser: spreads every input bit over the low bits that pick a bucket.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  return x ^ (x >> 33);
}

struct AddressHash {
  size_t operator()(const in_addr& a) const { return Mix(a.s_addr); }
  size_t operator()(const in6_addr& a) const {
    uint64_t high, low;
    std::memcpy(&high, a.s6_addr, sizeof(high));
    std::memcpy(&low, a.s6_addr + 8, sizeof(low));
    return Mix(high ^ Mix(low));
  }
};

struct AddressEqual {
  bool operator()(const in_addr& a, const in_addr& b) const { return a.s_addr == b.s_addr; }
  bool operator()(const in6_addr& a, const in6_addr& b) const { return std::memcmp(&a, &b, sizeof(a)) == 0; }
};

constexpr uint32_t kNone = UINT32_MAX;

// Open addressing over record numbers with linear probing, for tables that never hold more
// than half as many records as buckets (so every probe meets an empty bucket). A bucket keeps
// the record's hash, so that removal can shift later records back without rehashing them.
class RecordIndex {
 public:
  explicit RecordIndex(size_t records) : mask_(std::bit_ceil(2 * records) - 1), buckets_(mask_ + 1) {}

  template <typename Match>
  uint32_t find(uint32_t hash, Match match) const {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Bucket& b = buckets_[i];
      if (b.record == kNone) return kNone;
      if (b.hash == hash && match(b.record)) return b.record;
    }
  }

  void insert(uint32_t hash, uint32_t record) {
    size_t i = hash & mask_;
    while (buckets_[i].record != kNone) i = (i + 1) & mask_;
    buckets_[i] = {record, hash};
  }

  void erase(uint32_t hash, uint32_t record) {
    size_t hole = hash & mask_;
    while (buckets_[hole].record != record) {
      if (buckets_[hole].record == kNone) return;
      hole = (hole + 1) & mask_;
    }
    // Move back every later record of the run whose home bucket does not lie between the
    // hole and itself, so that no probe stops early at the hole.
    for (size_t j = (hole + 1) & mask_; buckets_[j].record != kNone; j = (j + 1) & mask_) {
      const size_t home = buckets_[j].hash & mask_;
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        buckets_[hole] = buckets_[j];
        hole = j;
      }
    }
    buckets_[hole] = {kNone, 0};
  }

 private:
  struct Bucket {
    uint32_t record = kNone;
    uint32_t hash = 0;
  };
  const size_t mask_;
  std::vector<Bucket> buckets_;
};

}  // namespace

// The four containers of one address family.
//
// The DNS side holds at most kMaxEntries (address, domain) entries in fixed tables made once:
// each entry sits in one recency list (least recently used first) and in its address's list
// in the order the entries were added; two indexes find an entry by its pair and an address's
// record. Evicted entries keep their text buffers for the next one, so that a full cache adds
// and evicts without allocating.
//
// The filter side keeps domains with their recent addresses in a second recency list, and
// indexes which domains hold an address, in name order.
//
// Not thread-safe: the owning cache locks.
template <typename Address>
class DnsFamilyCache {
 public:
  DnsFamilyCache()
      : entries_(kEntryRecords), addresses_(kEntryRecords), pairIndex_(kEntryRecords), addressIndex_(kEntryRecords) {
    for (uint32_t i = kEntryRecords; i > 0; --i) {
      freeEntries_.push_back(i - 1);
      freeAddresses_.push_back(i - 1);
    }
  }

  // False when the pair was known (it is now the most recent).
  bool add(const Address& address, const std::string& domain) {
    const uint32_t hash = PairHash(address, domain);
    const uint32_t known = pairIndex_.find(
        hash, [&](uint32_t e) { return AddressEqual{}(entries_[e].address, address) && entries_[e].domain == domain; });
    if (known != kNone) {
      touch(known);
      return false;
    }
    const uint32_t addressHash = static_cast<uint32_t>(AddressHash{}(address));
    uint32_t a = findAddress(address, addressHash);
    if (a == kNone) {
      a = freeAddresses_.back();
      freeAddresses_.pop_back();
      addresses_[a] = AddressRecord{address, addressHash, kNone, kNone, kNone};
      addressIndex_.insert(addressHash, a);
    }
    const uint32_t e = freeEntries_.back();
    freeEntries_.pop_back();
    Entry& entry = entries_[e];
    entry.address = address;
    entry.domain.assign(domain);
    entry.hash = hash;
    entry.record = a;
    // Last in its address's order.
    AddressRecord& record = addresses_[a];
    entry.orderPrev = record.last;
    entry.orderNext = kNone;
    (record.last == kNone ? record.first : entries_[record.last].orderNext) = e;
    record.last = e;
    linkNewest(e);
    record.latest = e;
    pairIndex_.insert(hash, e);
    if (++count_ > SniffedDnsCache::kMaxEntries) evict(oldest_);
    return true;
  }

  std::string latest(const Address& address) const {
    const uint32_t a = findAddress(address, static_cast<uint32_t>(AddressHash{}(address)));
    return a == kNone ? std::string() : entries_[addresses_[a].latest].domain;
  }

  // Writes the domains over the first elements of `domains`, growing it when needed; returns
  // how many were written.
  size_t lookup(const Address& address, std::vector<std::string>& domains) {
    size_t count = 0;
    const auto put = [&domains, &count](const std::string& domain) {
      if (count < domains.size()) {
        domains[count].assign(domain);
      } else {
        domains.push_back(domain);
      }
      ++count;
    };
    const uint32_t a = findAddress(address, static_cast<uint32_t>(AddressHash{}(address)));
    if (a != kNone) {
      for (uint32_t e = addresses_[a].first; e != kNone; e = entries_[e].orderNext) {
        touch(e);
        put(entries_[e].domain);
      }
    }
    const auto holders = domainsOf_.find(address);
    if (holders == domainsOf_.end()) return count;
    for (DomainNode* node : holders->second) {
      std::vector<Address>& list = node->second.addresses;
      const auto at =
          std::find_if(list.begin(), list.end(), [&](const Address& other) { return AddressEqual{}(other, address); });
      if (at != list.end()) std::rotate(at, std::next(at), list.end());
      domainOrder_.splice(domainOrder_.end(), domainOrder_, node->second.order);
      put(node->first);
    }
    return count;
  }

  void addDomain(const Address& address, const std::string& domain) {
    auto [it, inserted] = domains_.try_emplace(domain);
    DomainNode* node = &*it;
    if (inserted) {
      domainOrder_.push_back(node);
      node->second.order = std::prev(domainOrder_.end());
    } else {
      domainOrder_.splice(domainOrder_.end(), domainOrder_, node->second.order);
    }
    std::vector<Address>& list = node->second.addresses;
    const auto at =
        std::find_if(list.begin(), list.end(), [&](const Address& other) { return AddressEqual{}(other, address); });
    if (at != list.end()) {
      std::rotate(at, std::next(at), list.end());
    } else {
      list.push_back(address);
      indexDomain(address, node);
    }
    while (list.size() > SniffedDnsCache::kMaxAddressesPerDomain) {
      unindexDomain(list.front(), node);
      list.erase(list.begin());
    }
    while (domains_.size() > SniffedDnsCache::kMaxDomains) evictOldestDomain();
  }

 private:
  // One more than the limit: an entry is added before the oldest one leaves.
  static constexpr uint32_t kEntryRecords = SniffedDnsCache::kMaxEntries + 1;

  struct Entry {
    Address address{};
    std::string domain;
    uint32_t hash = 0;
    uint32_t record = kNone;  // the address's record
    uint32_t newer = kNone;   // recency list
    uint32_t older = kNone;
    uint32_t orderNext = kNone;  // the address's entries as added
    uint32_t orderPrev = kNone;
  };
  struct AddressRecord {
    Address address{};
    uint32_t hash = 0;
    uint32_t first = kNone;
    uint32_t last = kNone;
    // The address's most recently used entry. When it is the least recently used entry of
    // all, every other entry of the address would be older still, so it is the address's
    // last one: evictions never leave it dangling.
    uint32_t latest = kNone;
  };

  static uint32_t PairHash(const Address& address, const std::string& domain) {
    return static_cast<uint32_t>(Mix(AddressHash{}(address) ^ std::hash<std::string_view>{}(domain)));
  }

  uint32_t findAddress(const Address& address, uint32_t hash) const {
    return addressIndex_.find(hash, [&](uint32_t a) { return AddressEqual{}(addresses_[a].address, address); });
  }

  void linkNewest(uint32_t e) {
    entries_[e].older = newest_;
    entries_[e].newer = kNone;
    (newest_ == kNone ? oldest_ : entries_[newest_].newer) = e;
    newest_ = e;
  }

  void unlinkRecency(uint32_t e) {
    const Entry& entry = entries_[e];
    (entry.older == kNone ? oldest_ : entries_[entry.older].newer) = entry.newer;
    (entry.newer == kNone ? newest_ : entries_[entry.newer].older) = entry.older;
  }

  void touch(uint32_t e) {
    if (newest_ != e) {
      unlinkRecency(e);
      linkNewest(e);
    }
    addresses_[entries_[e].record].latest = e;
  }

  void evict(uint32_t e) {
    Entry& entry = entries_[e];
    pairIndex_.erase(entry.hash, e);
    unlinkRecency(e);
    AddressRecord& record = addresses_[entry.record];
    (entry.orderPrev == kNone ? record.first : entries_[entry.orderPrev].orderNext) = entry.orderNext;
    (entry.orderNext == kNone ? record.last : entries_[entry.orderNext].orderPrev) = entry.orderPrev;
    if (record.first == kNone) {
      addressIndex_.erase(record.hash, entry.record);
      freeAddresses_.push_back(entry.record);
    }
    freeEntries_.push_back(e);
    --count_;
  }

  struct DomainInfo;
  using DomainNode = std::pair<const std::string, DomainInfo>;
  using DomainOrder = std::list<DomainNode*>;
  struct DomainInfo {
    std::vector<Address> addresses;  // most recent at the back
    typename DomainOrder::iterator order;
  };

  static bool ByName(const DomainNode* a, const DomainNode* b) { return a->first < b->first; }

  void indexDomain(const Address& address, DomainNode* node) {
    std::vector<DomainNode*>& holders = domainsOf_[address];
    holders.insert(std::lower_bound(holders.begin(), holders.end(), node, ByName), node);
  }

  void unindexDomain(const Address& address, DomainNode* node) {
    const auto holders = domainsOf_.find(address);
    if (holders == domainsOf_.end()) return;
    std::vector<DomainNode*>& nodes = holders->second;
    const auto at = std::lower_bound(nodes.begin(), nodes.end(), node, ByName);
    if (at != nodes.end() && *at == node) nodes.erase(at);
    if (nodes.empty()) domainsOf_.erase(holders);
  }

  void evictOldestDomain() {
    DomainNode* oldest = domainOrder_.front();
    for (const Address& address : oldest->second.addresses) unindexDomain(address, oldest);
    domainOrder_.pop_front();
    domains_.erase(oldest->first);
  }

  // DNS side.
  std::vector<Entry> entries_;
  std::vector<AddressRecord> addresses_;
  std::vector<uint32_t> freeEntries_;
  std::vector<uint32_t> freeAddresses_;
  RecordIndex pairIndex_;
  RecordIndex addressIndex_;
  uint32_t oldest_ = kNone;
  uint32_t newest_ = kNone;
  size_t count_ = 0;

  // Filter side. Nodes of an unordered map keep their address through rehashing.
  std::unordered_map<std::string, DomainInfo> domains_;
  DomainOrder domainOrder_;
  std::unordered_map<Address, std::vector<DomainNode*>, AddressHash, AddressEqual> domainsOf_;
};

// Hands the parser's findings to the cache: answers only while a response is parsed, questions
// only into the list of the parse that installed it.
class SniffedDnsCache::Listener : public DnsParserListener {
 public:
  explicit Listener(SniffedDnsCache& cache) : cache_(cache) {}

  void onDnsRec(in_addr address, const std::string& name, const std::string&) override {
    if (recordAnswers) cache_.addDnsCache(address, name);
  }
  void onDnsRec(in6_addr address, const std::string& name, const std::string&) override {
    if (recordAnswers) cache_.addDnsCache(address, name);
  }
  void onDnsReq(uint16_t questionType, const std::string& name) override {
    if (questions) questions->emplace_back(questionType, name);
  }

  DnsQuestionList* questions = nullptr;
  bool recordAnswers = false;

 private:
  SniffedDnsCache& cache_;
};

SniffedDnsCache::SniffedDnsCache()
    : v4_(std::make_unique<DnsFamilyCache<in_addr>>()),
      v6_(std::make_unique<DnsFamilyCache<in6_addr>>()),
      listener_(std::make_unique<Listener>(*this)),
      parser_(DnsParserNew(listener_.get(), false, true)) {}

SniffedDnsCache::~SniffedDnsCache() = default;

SniffedDnsCache& SniffedDnsCache::Default() {
  // Never destroyed: threads may still ask while the process exits.
  static SniffedDnsCache* const cache = new SniffedDnsCache();
  return *cache;
}

void SniffedDnsCache::addDnsCache(const in_addr& address, const std::string& domain) {
  rtc::CritScope lock(&dnsCacheCrit_);
  if (v4_->add(address, domain) && debug_logging.load(std::memory_order_relaxed))
    RTC_LOG(LS_INFO) << "adding to dns cache " << domain << " " << addr2text(address);
}

void SniffedDnsCache::addDnsCache(const in6_addr& address, const std::string& domain) {
  rtc::CritScope lock(&dnsCacheCrit_);
  if (v6_->add(address, domain) && debug_logging.load(std::memory_order_relaxed))
    RTC_LOG(LS_INFO) << "adding to dns cache " << domain << " " << addr2text(address);
}

std::string SniffedDnsCache::lookupLatestDnsCache(const in_addr& address) {
  rtc::CritScope lock(&dnsCacheCrit_);
  return v4_->latest(address);
}

std::string SniffedDnsCache::lookupLatestDnsCache(const in6_addr& address) {
  rtc::CritScope lock(&dnsCacheCrit_);
  return v6_->latest(address);
}

std::vector<std::string> SniffedDnsCache::lookupDnsCache(const in_addr& address) {
  std::vector<std::string> domains;
  rtc::CritScope lock(&dnsCacheCrit_);
  v4_->lookup(address, domains);
  return domains;
}

std::vector<std::string> SniffedDnsCache::lookupDnsCache(const in6_addr& address) {
  std::vector<std::string> domains;
  rtc::CritScope lock(&dnsCacheCrit_);
  v6_->lookup(address, domains);
  return domains;
}

size_t SniffedDnsCache::lookupDnsCache(const in_addr& address, std::vector<std::string>& domains) {
  rtc::CritScope lock(&dnsCacheCrit_);
  return v4_->lookup(address, domains);
}

size_t SniffedDnsCache::lookupDnsCache(const in6_addr& address, std::vector<std::string>& domains) {
  rtc::CritScope lock(&dnsCacheCrit_);
  return v6_->lookup(address, domains);
}

void SniffedDnsCache::addDomainCache(const in_addr& address, const std::string& domain) {
  rtc::CritScope lock(&dnsCacheCrit_);
  v4_->addDomain(address, domain);
}

void SniffedDnsCache::addDomainCache(const in6_addr& address, const std::string& domain) {
  rtc::CritScope lock(&dnsCacheCrit_);
  v6_->addDomain(address, domain);
}

void SniffedDnsCache::checkForDNSRecords(const uint8_t* payload, uint16_t length) {
  if (!payload || length < 3 || !(payload[2] & kResponseBit)) return;
  rtc::CritScope lock(&dnsCacheCrit_);
  listener_->recordAnswers = true;
  parser_->parse(reinterpret_cast<const char*>(payload), length);
  listener_->recordAnswers = false;
}

void SniffedDnsCache::checkForDNSRequests(const uint8_t* payload, uint16_t length, DnsQuestionList* questions) {
  if (!payload) return;
  rtc::CritScope lock(&dnsCacheCrit_);
  listener_->questions = questions;
  parser_->parse(reinterpret_cast<const char*>(payload), length);
  listener_->questions = nullptr;
}

void setDNSDebugLoggingEnabled(bool enabled) { debug_logging.store(enabled, std::memory_order_relaxed); }
bool isDNSDebugLoggingEnabled() { return debug_logging.load(std::memory_order_relaxed); }

void addDnsCache(const in_addr& address, const std::string& domain) {
  SniffedDnsCache::Default().addDnsCache(address, domain);
}
void addDnsCache(const in6_addr& address, const std::string& domain) {
  SniffedDnsCache::Default().addDnsCache(address, domain);
}
std::string lookupLatestDnsCache(const in_addr& address) {
  return SniffedDnsCache::Default().lookupLatestDnsCache(address);
}
std::string lookupLatestDnsCache(const in6_addr& address) {
  return SniffedDnsCache::Default().lookupLatestDnsCache(address);
}
std::vector<std::string> lookupDnsCache(const in_addr& address) {
  return SniffedDnsCache::Default().lookupDnsCache(address);
}
std::vector<std::string> lookupDnsCache(const in6_addr& address) {
  return SniffedDnsCache::Default().lookupDnsCache(address);
}
void addDomainCache(const in_addr& address, const std::string& domain) {
  SniffedDnsCache::Default().addDomainCache(address, domain);
}
void addDomainCache(const in6_addr& address, const std::string& domain) {
  SniffedDnsCache::Default().addDomainCache(address, domain);
}
void checkForDNSRecords(const uint8_t* payload, uint16_t length) {
  SniffedDnsCache::Default().checkForDNSRecords(payload, length);
}
void checkForDNSRequests(const uint8_t* payload, uint16_t length, DnsQuestionList* questions) {
  SniffedDnsCache::Default().checkForDNSRequests(payload, length, questions);
}

std::string addr2text(const in_addr& address) {
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &address, text, sizeof(text)) ? std::string(text) : std::string("errIPv4");
}

std::string addr2text(const in6_addr& address) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &address, text, sizeof(text)) ? std::string(text) : std::string("errIPV6");
}

}  // namespace brevanto::packetfiltering
