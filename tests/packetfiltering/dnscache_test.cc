// The sniffed-DNS cache against a plain reference model, at its limits, and under concurrent
// parses.

#include "packetfiltering/dnscache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "packetfiltering/payload_builders.h"
#include "support/log_capture.h"

namespace brevanto::packetfiltering {
namespace {

using namespace brevanto_test;  // NOLINT: the payload builders

in_addr V4Address(const std::string& text) {
  in_addr a;
  inet_pton(AF_INET, text.c_str(), &a);
  return a;
}

in6_addr V6Address(const std::string& text) {
  in6_addr a;
  inet_pton(AF_INET6, text.c_str(), &a);
  return a;
}

in_addr Numbered(uint32_t n) {
  in_addr a;
  a.s_addr = htonl(0x0A000000u + n);  // 10.0.0.0 + n
  return a;
}

std::string Domain(int n) { return "d" + std::to_string(n) + ".example"; }

// The cache of one family written the plain way: lists walked from end to end.
class Model {
 public:
  void add(uint32_t address, const std::string& domain) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->address == address && it->domain == domain) {
        defer(it->id);
        return;
      }
    }
    const uint64_t id = next_id_++;
    entries_.push_back({address, domain, id});
    by_id_[id] = std::prev(entries_.end());
    recency_.push_back(id);
    while (recency_.size() > SniffedDnsCache::kMaxEntries) {
      const uint64_t oldest = recency_.front();
      recency_.pop_front();
      entries_.erase(by_id_.at(oldest));
      by_id_.erase(oldest);
      ++evicted_entries;
    }
  }

  std::string latest(uint32_t address) const {
    for (auto id = recency_.rbegin(); id != recency_.rend(); ++id) {
      const Entry& e = *by_id_.at(*id);
      if (e.address == address) return e.domain;
    }
    return "";
  }

  std::vector<std::string> lookup(uint32_t address) {
    std::vector<std::string> found;
    for (const Entry& e : entries_) {
      if (e.address != address) continue;
      defer(e.id);
      found.push_back(e.domain);
    }
    for (auto& [domain, addresses] : domains_) {
      const auto at = std::find(addresses.begin(), addresses.end(), address);
      if (at == addresses.end()) continue;
      addresses.erase(at);
      addresses.push_back(address);
      domain_order_.remove(domain);
      domain_order_.push_back(domain);
      found.push_back(domain);
    }
    return found;
  }

  void addDomain(uint32_t address, const std::string& domain) {
    std::list<uint32_t>& addresses = domains_[domain];
    domain_order_.remove(domain);
    domain_order_.push_back(domain);
    addresses.remove(address);
    addresses.push_back(address);
    while (addresses.size() > SniffedDnsCache::kMaxAddressesPerDomain) {
      addresses.pop_front();
      ++dropped_addresses;
    }
    while (domains_.size() > SniffedDnsCache::kMaxDomains) {
      domains_.erase(domain_order_.front());
      domain_order_.pop_front();
      ++evicted_domains;
    }
  }

  // How often each limit was passed.
  int evicted_entries = 0;
  int dropped_addresses = 0;
  int evicted_domains = 0;

 private:
  struct Entry {
    uint32_t address;
    std::string domain;
    uint64_t id;
  };
  void defer(uint64_t id) {
    recency_.remove(id);
    recency_.push_back(id);
  }

  std::list<Entry> entries_;  // insertion order
  std::unordered_map<uint64_t, std::list<Entry>::iterator> by_id_;
  std::list<uint64_t> recency_;
  uint64_t next_id_ = 0;
  std::map<std::string, std::list<uint32_t>> domains_;
  std::list<std::string> domain_order_;
};

TEST(SniffedDnsCacheTest, MatchesTheReferenceModel) {
  SniffedDnsCache cache;
  Model model;
  std::mt19937 random(20260404);
  // Small address and name spaces so that pairs repeat, both limits are passed and hot
  // domains collect more than 50 addresses.
  for (int step = 0; step < 15000; ++step) {
    const uint32_t address = random() % 70;
    switch (random() % 10) {
      case 0:
      case 1:
      case 2: {
        const std::string domain = Domain(random() % 40);
        cache.addDnsCache(Numbered(address), domain);
        model.add(address, domain);
        break;
      }
      case 3:
      case 4: {
        const std::string domain = random() % 3 ? Domain(1000 + random() % 1600) : Domain(5000 + random() % 3);
        cache.addDomainCache(Numbered(address), domain);
        model.addDomain(address, domain);
        break;
      }
      case 5:
      case 6:
        ASSERT_EQ(cache.lookupLatestDnsCache(Numbered(address)), model.latest(address)) << "step " << step;
        break;
      default:
        ASSERT_EQ(cache.lookupDnsCache(Numbered(address)), model.lookup(address)) << "step " << step;
        break;
    }
  }
  EXPECT_GT(model.evicted_entries, 0);
  EXPECT_GT(model.dropped_addresses, 0);
  EXPECT_GT(model.evicted_domains, 0);
}

TEST(SniffedDnsCacheTest, ARepeatedPairIsKeptOnceAndBecomesTheLatest) {
  SniffedDnsCache cache;
  const in_addr a = V4Address("192.0.2.1");
  cache.addDnsCache(a, "a.example.com");
  cache.addDnsCache(a, "b.example.com");
  EXPECT_EQ(cache.lookupLatestDnsCache(a), "b.example.com");
  cache.addDnsCache(a, "a.example.com");
  EXPECT_EQ(cache.lookupLatestDnsCache(a), "a.example.com");
  EXPECT_EQ(cache.lookupDnsCache(a), (std::vector<std::string>{"a.example.com", "b.example.com"}));
  // The lookup used both, in the order they were added: b is now the latest.
  EXPECT_EQ(cache.lookupLatestDnsCache(a), "b.example.com");
  EXPECT_EQ(cache.lookupLatestDnsCache(V4Address("192.0.2.2")), "");
  EXPECT_TRUE(cache.lookupDnsCache(V4Address("192.0.2.2")).empty());
}

TEST(SniffedDnsCacheTest, EntryLimitEvictsTheLeastRecentlyUsedPairOfItsFamily) {
  SniffedDnsCache cache;
  const in6_addr v6 = V6Address("2001:db8::1");
  cache.addDnsCache(v6, "six.example");
  for (uint32_t i = 0; i < SniffedDnsCache::kMaxEntries; ++i) cache.addDnsCache(Numbered(i), "n.example");
  // Pair 0 is used again, so pair 1 is now the least recently used.
  cache.addDnsCache(Numbered(0), "n.example");
  EXPECT_EQ(cache.lookupLatestDnsCache(Numbered(1)), "n.example");
  cache.addDnsCache(Numbered(5000), "n.example");
  EXPECT_EQ(cache.lookupLatestDnsCache(Numbered(1)), "");
  EXPECT_EQ(cache.lookupLatestDnsCache(Numbered(0)), "n.example");
  EXPECT_EQ(cache.lookupLatestDnsCache(Numbered(2)), "n.example");
  EXPECT_EQ(cache.lookupLatestDnsCache(Numbered(5000)), "n.example");
  EXPECT_EQ(cache.lookupLatestDnsCache(v6), "six.example") << "IPv4 pairs never evict IPv6 pairs";

  for (uint32_t i = 0; i < SniffedDnsCache::kMaxEntries; ++i) {
    in6_addr a = v6;
    a.s6_addr[8] = static_cast<uint8_t>(i >> 8);
    a.s6_addr[9] = static_cast<uint8_t>(i);
    a.s6_addr[15] = 2;
    cache.addDnsCache(a, "six.example");
  }
  EXPECT_EQ(cache.lookupLatestDnsCache(v6), "") << "the 1025th IPv6 pair evicted the first";
  EXPECT_EQ(cache.lookupLatestDnsCache(Numbered(0)), "n.example") << "IPv6 pairs never evict IPv4 pairs";
}

TEST(SniffedDnsCacheTest, DomainLimits) {
  SniffedDnsCache cache;
  for (uint32_t i = 0; i <= SniffedDnsCache::kMaxAddressesPerDomain; ++i)
    cache.addDomainCache(Numbered(i), "busy.example");
  EXPECT_TRUE(cache.lookupDnsCache(Numbered(0)).empty()) << "51 addresses keep the 50 most recent";
  EXPECT_EQ(cache.lookupDnsCache(Numbered(1)), (std::vector<std::string>{"busy.example"}));
  EXPECT_EQ(cache.lookupDnsCache(Numbered(50)), (std::vector<std::string>{"busy.example"}));

  const in_addr shared = V4Address("192.0.2.50");
  for (uint32_t i = 0; i < SniffedDnsCache::kMaxDomains - 1; ++i) cache.addDomainCache(shared, Domain(i));
  // Using d0 and busy.example leaves d1 the least recently used domain.
  cache.addDomainCache(shared, Domain(0));
  EXPECT_EQ(cache.lookupDnsCache(Numbered(50)), (std::vector<std::string>{"busy.example"}));
  cache.addDomainCache(shared, "new.example");
  const std::vector<std::string> held = cache.lookupDnsCache(shared);
  EXPECT_EQ(held.size(), SniffedDnsCache::kMaxDomains - 1);
  EXPECT_EQ(std::count(held.begin(), held.end(), Domain(1)), 0) << "the 1025th domain evicted the least recent";
  EXPECT_EQ(std::count(held.begin(), held.end(), Domain(0)), 1);
  EXPECT_EQ(std::count(held.begin(), held.end(), "new.example"), 1);
  EXPECT_TRUE(std::is_sorted(held.begin(), held.end())) << "filter-side domains come in name order";
  EXPECT_EQ(cache.lookupDnsCache(Numbered(50)), (std::vector<std::string>{"busy.example"}));
}

TEST(SniffedDnsCacheTest, LookupNamesADomainFromEachSide) {
  SniffedDnsCache cache;
  const in6_addr a = V6Address("2001:db8::7");
  cache.addDnsCache(a, "example.com");
  cache.addDomainCache(a, "example.com");
  cache.addDomainCache(a, "alpha.example");
  EXPECT_EQ(cache.lookupDnsCache(a), (std::vector<std::string>{"example.com", "alpha.example", "example.com"}));
  EXPECT_EQ(cache.lookupLatestDnsCache(a), "example.com");
}

TEST(SniffedDnsCacheTest, LookupIntoAKeptListOverwritesItsFirstElements) {
  SniffedDnsCache cache;
  cache.addDnsCache(V4Address("192.0.2.1"), "a.example");
  cache.addDomainCache(V4Address("192.0.2.1"), "b.example");
  cache.addDnsCache(V6Address("2001:db8::1"), "six.example");
  std::vector<std::string> domains = {"stale-1", "stale-2", "stale-3"};
  EXPECT_EQ(cache.lookupDnsCache(V4Address("192.0.2.1"), domains), 2u);
  EXPECT_EQ(domains, (std::vector<std::string>{"a.example", "b.example", "stale-3"}));
  EXPECT_EQ(cache.lookupDnsCache(V4Address("192.0.2.9"), domains), 0u);
  EXPECT_EQ(domains.size(), 3u) << "the list never shrinks";
  std::vector<std::string> grown;
  EXPECT_EQ(cache.lookupDnsCache(V6Address("2001:db8::1"), grown), 1u);
  EXPECT_EQ(grown, std::vector<std::string>{"six.example"});
}

TEST(SniffedDnsCacheTest, ResponsesRecordAnswersAndQueriesOnlyReportQuestions) {
  SniffedDnsCache cache;
  const Bytes chain = DnsResponse("shop.example.com", 1,
                                  {{"shop.example.com", 5, DnsName("edge.example.net")},
                                   {"edge.example.net", 1, V4("192.0.2.7")},
                                   {"edge.example.net", 28, V6("2001:db8::7")}});
  DnsQuestionList questions;
  cache.checkForDNSRecords(chain.data(), static_cast<uint16_t>(chain.size()));
  EXPECT_EQ(cache.lookupLatestDnsCache(V4Address("192.0.2.7")), "shop.example.com");
  EXPECT_EQ(cache.lookupLatestDnsCache(V6Address("2001:db8::7")), "shop.example.com");

  // A query that carries answers (anyone on the machine can send one) plants nothing.
  const Bytes planted = DnsResponse("bank.example", 28, {{"bank.example", 1, V4("192.0.2.66")}}, kDnsQuery);
  cache.checkForDNSRecords(planted.data(), static_cast<uint16_t>(planted.size()));
  cache.checkForDNSRequests(planted.data(), static_cast<uint16_t>(planted.size()), &questions);
  EXPECT_EQ(questions, (DnsQuestionList{{28, "bank.example"}}));
  EXPECT_EQ(cache.lookupLatestDnsCache(V4Address("192.0.2.66")), "");

  // Nor does a response handed over as a request.
  const Bytes answer = DnsResponse("mail.example", 1, {{"mail.example", 1, V4("192.0.2.67")}});
  cache.checkForDNSRequests(answer.data(), static_cast<uint16_t>(answer.size()), &questions);
  EXPECT_EQ(questions, (DnsQuestionList{{28, "bank.example"}, {1, "mail.example"}}));
  EXPECT_EQ(cache.lookupLatestDnsCache(V4Address("192.0.2.67")), "");
  cache.checkForDNSRequests(answer.data(), static_cast<uint16_t>(answer.size()), nullptr);
  cache.checkForDNSRecords(nullptr, 0);
}

TEST(SniffedDnsCacheTest, DebugLoggingNamesNewEntries) {
  SniffedDnsCache cache;
  LogCapture log(rtc::LS_INFO);
  cache.addDnsCache(V4Address("192.0.2.9"), "quiet.example");
  EXPECT_FALSE(log.Contains("adding to dns cache"));
  setDNSDebugLoggingEnabled(true);
  cache.addDnsCache(V4Address("192.0.2.9"), "loud.example");
  cache.addDnsCache(V4Address("192.0.2.9"), "loud.example");
  cache.addDnsCache(V6Address("2001:db8::9"), "loud.example");
  setDNSDebugLoggingEnabled(false);
  EXPECT_TRUE(isDNSDebugLoggingEnabled() == false);
  EXPECT_EQ(log.Count("adding to dns cache loud.example 192.0.2.9"), 1u);
  EXPECT_EQ(log.Count("adding to dns cache loud.example 2001:db8::9"), 1u);
}

TEST(SniffedDnsCacheTest, AddressTexts) {
  EXPECT_EQ(addr2text(V4Address("192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(addr2text(V6Address("2001:db8::1")), "2001:db8::1");
}

// Queries parsed on one thread and responses on another at the same time through the one
// process-wide parser: every question list holds exactly its own message's questions.
TEST(SniffedDnsCacheTest, ConcurrentParsesNeverMixQuestionLists) {
  constexpr int kRounds = 2000;
  std::vector<Bytes> queries;
  for (int i = 0; i < 8; ++i) {
    queries.push_back(Concat({DnsHeader(kDnsQuery, 2, 0), DnsQuestion(DnsName("q" + std::to_string(i) + ".example"), 1),
                              DnsQuestion(DnsName("r" + std::to_string(i) + ".example"), 28)}));
  }
  std::vector<Bytes> responses;
  for (int i = 0; i < 8; ++i) {
    responses.push_back(
        DnsResponse("stress" + std::to_string(i) + ".example", 1,
                    {{"stress" + std::to_string(i) + ".example", 1, {198, 18, 0, static_cast<uint8_t>(i)}},
                     {"stress" + std::to_string(i) + ".example", 1, {198, 18, 1, static_cast<uint8_t>(i)}}}));
  }

  std::atomic<bool> go{false};
  std::atomic<int> mixed{0};
  std::thread answers([&] {
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < kRounds; ++round) {
      const Bytes& r = responses[round % responses.size()];
      checkForDNSRecords(r.data(), static_cast<uint16_t>(r.size()));
    }
  });
  go.store(true);
  for (int round = 0; round < kRounds; ++round) {
    const int i = round % static_cast<int>(queries.size());
    DnsQuestionList questions;
    checkForDNSRequests(queries[i].data(), static_cast<uint16_t>(queries[i].size()), &questions);
    const DnsQuestionList expected = {{1, "q" + std::to_string(i) + ".example"},
                                      {28, "r" + std::to_string(i) + ".example"}};
    if (questions != expected) ++mixed;
  }
  answers.join();
  EXPECT_EQ(mixed.load(), 0);
  for (int i = 0; i < 8; ++i) {
    const std::string name = "stress" + std::to_string(i) + ".example";
    EXPECT_EQ(lookupLatestDnsCache(V4Address("198.18.0." + std::to_string(i))), name);
    EXPECT_EQ(lookupLatestDnsCache(V4Address("198.18.1." + std::to_string(i))), name);
  }
}

}  // namespace
}  // namespace brevanto::packetfiltering
