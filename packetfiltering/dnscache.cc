#include "packetfiltering/dnscache.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <string_view>
#include <unordered_map>

#include "packetfiltering/dnsparser.h"
#include "rtc_base/logging.h"

namespace brevanto::packetfiltering {
namespace {

std::atomic<bool> debug_logging{false};

constexpr uint8_t kResponseBit = 0x80;

struct AddressHash {
  size_t operator()(const in_addr& a) const { return std::hash<uint32_t>{}(a.s_addr); }
  size_t operator()(const in6_addr& a) const {
    uint64_t high, low;
    std::memcpy(&high, a.s6_addr, sizeof(high));
    std::memcpy(&low, a.s6_addr + 8, sizeof(low));
    return std::hash<uint64_t>{}((high * 0x9E3779B97F4A7C15ull) ^ low);
  }
};

struct AddressEqual {
  bool operator()(const in_addr& a, const in_addr& b) const { return a.s_addr == b.s_addr; }
  bool operator()(const in6_addr& a, const in6_addr& b) const { return std::memcmp(&a, &b, sizeof(a)) == 0; }
};

}  // namespace

// The four containers of one address family. The DNS side keeps (address, domain) entries in
// one recency list (front = least recently used); indexes find an entry by its pair and the
// entries of an address in the order they were added, and remember each address's most recent
// entry. The filter side keeps domains with their recent addresses in a second recency list,
// and indexes which domains hold an address, in name order. Not thread-safe: the owning cache
// locks.
template <typename Address>
class DnsFamilyCache {
 public:
  // False when the pair was known (it is now the most recent).
  bool add(const Address& address, const std::string& domain) {
    const auto found = pairs_.find(PairKey{address, domain});
    if (found != pairs_.end()) {
      touch(found->second);
      return false;
    }
    AddressEntries& slot = byAddress_[address];
    recency_.push_back(Entry{address, domain, &slot});
    const EntryIt entry = std::prev(recency_.end());
    pairs_.emplace(PairKey{address, entry->domain}, entry);
    slot.inOrder.push_back(entry);
    slot.latest = entry;
    while (recency_.size() > SniffedDnsCache::kMaxEntries) evictOldestEntry();
    return true;
  }

  std::string latest(const Address& address) const {
    const auto slot = byAddress_.find(address);
    return slot == byAddress_.end() ? std::string() : slot->second.latest->domain;
  }

  void lookup(const Address& address, std::vector<std::string>& domains) {
    const auto slot = byAddress_.find(address);
    if (slot != byAddress_.end()) {
      for (const EntryIt& entry : slot->second.inOrder) {
        touch(entry);
        domains.push_back(entry->domain);
      }
    }
    const auto holders = domainsOf_.find(address);
    if (holders == domainsOf_.end()) return;
    for (DomainNode* node : holders->second) {
      std::vector<Address>& addresses = node->second.addresses;
      const auto at = std::find_if(addresses.begin(), addresses.end(),
                                   [&](const Address& a) { return AddressEqual{}(a, address); });
      if (at != addresses.end()) std::rotate(at, std::next(at), addresses.end());
      domainOrder_.splice(domainOrder_.end(), domainOrder_, node->second.order);
      domains.push_back(node->first);
    }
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
    std::vector<Address>& addresses = node->second.addresses;
    const auto at = std::find_if(addresses.begin(), addresses.end(),
                                 [&](const Address& a) { return AddressEqual{}(a, address); });
    if (at != addresses.end()) {
      std::rotate(at, std::next(at), addresses.end());
    } else {
      addresses.push_back(address);
      indexDomain(address, node);
    }
    while (addresses.size() > SniffedDnsCache::kMaxAddressesPerDomain) {
      unindexDomain(addresses.front(), node);
      addresses.erase(addresses.begin());
    }
    while (domains_.size() > SniffedDnsCache::kMaxDomains) evictOldestDomain();
  }

 private:
  struct AddressEntries;
  struct Entry {
    Address address;
    std::string domain;
    AddressEntries* slot;
  };
  using Recency = std::list<Entry>;
  using EntryIt = typename Recency::iterator;
  struct AddressEntries {
    std::vector<EntryIt> inOrder;  // as added
    // The address's most recently used entry. When it is the least recently used entry of the
    // whole list, every other entry of the address would be older still, so it is the
    // address's last one: evictions never leave it dangling.
    EntryIt latest;
  };
  struct PairKey {
    Address address;
    std::string_view domain;
  };
  struct PairHash {
    size_t operator()(const PairKey& k) const {
      return AddressHash{}(k.address) ^ (std::hash<std::string_view>{}(k.domain) * 31);
    }
  };
  struct PairEqual {
    bool operator()(const PairKey& a, const PairKey& b) const {
      return AddressEqual{}(a.address, b.address) && a.domain == b.domain;
    }
  };

  struct DomainInfo;
  using DomainNode = std::pair<const std::string, DomainInfo>;
  using DomainOrder = std::list<DomainNode*>;
  struct DomainInfo {
    std::vector<Address> addresses;  // most recent at the back
    typename DomainOrder::iterator order;
  };

  void touch(EntryIt entry) {
    recency_.splice(recency_.end(), recency_, entry);
    entry->slot->latest = entry;
  }

  void evictOldestEntry() {
    const EntryIt oldest = recency_.begin();
    pairs_.erase(PairKey{oldest->address, oldest->domain});
    std::vector<EntryIt>& inOrder = oldest->slot->inOrder;
    inOrder.erase(std::find(inOrder.begin(), inOrder.end(), oldest));
    if (inOrder.empty()) byAddress_.erase(oldest->address);
    recency_.erase(oldest);
  }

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

  Recency recency_;
  std::unordered_map<PairKey, EntryIt, PairHash, PairEqual> pairs_;
  std::unordered_map<Address, AddressEntries, AddressHash, AddressEqual> byAddress_;
  // Nodes of an unordered map keep their address through rehashing.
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
