// The classifier's filters on new flows and DNS names: the firewall against 100 rules with a
// full DNS cache, the local proxy against a 2,000-domain watch list, the watch list's label trie
// alone, and the priority and torrent checks. Every benchmark reports the heap allocations it
// made per operation ("allocs"), counted by this program's operator new.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <json/value.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/allocation_counter.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/domain_index.h"
#include "packetfiltering/firewall_filter.h"
#include "packetfiltering/local_proxy_filter.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/priority_filter.h"
#include "packetfiltering/torrent_filter.h"
#include "rtc_base/logging.h"

namespace {

using brevanto::packetfiltering::AppBlockDetectionType;
using brevanto::packetfiltering::DomainIndex;
using brevanto::packetfiltering::FirewallFilter;
using brevanto::packetfiltering::LocalProxyFilter;
using brevanto::packetfiltering::PacketInformation;
using brevanto::packetfiltering::PriorityFilter;
using brevanto::packetfiltering::SniffedDnsCache;
using brevanto::packetfiltering::socketInformation;
using brevanto::packetfiltering::TorrentFilter;
using brevanto::packetfiltering::WatchlistEntry;

void ReportAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
}

// A view of an outgoing flow to 203.0.113.77, with `hostname` (may be empty).
PacketInformation Flow(uint8_t protocol, uint16_t port, const std::string& hostname) {
  socketInformation socket;
  socket.family = 4;
  socket.protocol = protocol;
  const uint8_t remote[4] = {203, 0, 113, 77};
  std::memcpy(socket.remoteAddress, remote, sizeof(remote));
  socket.localPort = htons(50000);
  socket.remotePort = htons(port);
  socket.hostname = hostname;
  return PacketInformation(&socket);
}

in_addr Address(uint32_t hostOrder) {
  in_addr address;
  address.s_addr = htonl(hostOrder);
  return address;
}

// Fills the cache's IPv4 side to its limit with names of other addresses, then gives the
// benchmark's address `names` of its own.
void FillDnsCache(SniffedDnsCache& cache, int names) {
  for (size_t i = 0; i < SniffedDnsCache::kMaxEntries; ++i) {
    cache.addDnsCache(Address(0x0A000000u + static_cast<uint32_t>(i)), "host" + std::to_string(i) + ".example.net");
  }
  for (int i = 0; i < names; ++i) cache.addDnsCache(Address(0xCB00714Du), "cdn" + std::to_string(i) + ".example.org");
}

// 100 firewall rules, 25 each of ports, addresses, domains and DSCP, none of which match the
// benchmark's flows, so a check walks every rule.
Json::Value FirewallRules() {
  Json::Value rules(Json::arrayValue);
  for (int i = 0; i < 100; ++i) {
    const int n = i / 4;
    Json::Value condition;
    Json::Value& value = condition["value"] = Json::Value(Json::arrayValue);
    switch (i % 4) {
      case 0: {
        condition["type"] = "ports";
        Json::Value pair;
        pair["proto"] = "tcp";
        pair["port"] = 10000 + n;
        value.append(pair);
        break;
      }
      case 1:
        condition["type"] = "ips";
        value.append("10." + std::to_string(n) + ".0.0/16");
        value.append("2001:db8:" + std::to_string(n) + "::/48");
        break;
      case 2:
        condition["type"] = "domains";
        value.append("blocked" + std::to_string(n) + ".example.com");
        value.append("ads" + std::to_string(n) + ".example.net");
        break;
      default:
        condition["type"] = "dscp";
        value.append(1 + n);
        break;
    }
    Json::Value rule;
    rule["id"] = "fw" + std::to_string(i);
    rule["conditions"].append(condition);
    Json::Value action;
    action["type"] = "firewall";
    rule["actions"].append(action);
    rules.append(rule);
  }
  return rules;
}

Json::Value Mode(const char* mode) {
  Json::Value settings;
  settings["mode"] = mode;
  return settings;
}

// A new flow without a name whose address has `range(0)` names in a full DNS cache; no rule
// hits, so every name is tried against the 100 rules.
void BM_ClassifierFilters_FirewallFlow(benchmark::State& state) {
  SniffedDnsCache cache;
  FillDnsCache(cache, static_cast<int>(state.range(0)));
  FirewallFilter filter(cache);
  filter.setSettings(Mode("denylist"), FirewallRules());
  PacketInformation info = Flow(6, 443, "");
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    info.hostname.clear();
    benchmark::DoNotOptimize(filter.shouldFilter(info));
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_ClassifierFilters_FirewallFlow)->ArgName("cachedNames")->Arg(0)->Arg(2);

// A flow that carries its own name: one pass over the rules, no cache lookup.
void BM_ClassifierFilters_FirewallNamedFlow(benchmark::State& state) {
  SniffedDnsCache cache;
  FillDnsCache(cache, 2);
  FirewallFilter filter(cache);
  filter.setSettings(Mode("denylist"), FirewallRules());
  PacketInformation info = Flow(6, 443, "video.cdn.example.com");
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(filter.shouldFilter(info));
  ReportAllocations(state, before);
}
BENCHMARK(BM_ClassifierFilters_FirewallNamedFlow);

void BM_ClassifierFilters_FirewallDns(benchmark::State& state) {
  SniffedDnsCache cache;
  FirewallFilter filter(cache);
  filter.setSettings(Mode("denylist"), FirewallRules());
  const std::string name = "video.cdn.example.com";
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(filter.shouldFilterDNS(name));
  ReportAllocations(state, before);
}
BENCHMARK(BM_ClassifierFilters_FirewallDns);

// 2,000 domains in 200 enabled entries of ten, each with one exclusion, and no ISP preferences
// (mapping rules are the proxy's business, not the lookup's).
Json::Value WatchlistSettings() {
  Json::Value settings;
  settings["matchMode"] = "allowlist";
  settings["watchlist_enabled"] = true;
  settings["proxy_private_ip"] = false;
  Json::Value& list = settings["domain_watchlist"] = Json::Value(Json::arrayValue);
  for (int e = 0; e < 200; ++e) {
    Json::Value entry;
    entry["title"] = "Service " + std::to_string(e);
    entry["enabled"] = true;
    for (int d = 0; d < 10; ++d) {
      entry["proxiedDomains"].append("svc" + std::to_string(d) + ".service" + std::to_string(e) + ".com");
    }
    entry["excludedDomains"].append("ads.svc0.service" + std::to_string(e) + ".com");
    list.append(entry);
  }
  return settings;
}

// The name of a flow or query: one that a listed domain covers, or one that none does.
const char* kListedName = "media.edge.svc7.service150.com";
const char* kUnlistedName = "media.edge.svc7.service150.org";

void BM_ClassifierFilters_LocalProxyFlow(benchmark::State& state) {
  const bool listed = state.range(0) != 0;
  SniffedDnsCache cache;
  FillDnsCache(cache, 0);
  LocalProxyFilter filter(cache);
  filter.setSettings(WatchlistSettings(), Json::Value(Json::arrayValue));
  PacketInformation info = Flow(6, 443, listed ? kListedName : kUnlistedName);
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(filter.shouldFilter(info, proxyproto::PROXY_SELECTED));
  ReportAllocations(state, before);
}
BENCHMARK(BM_ClassifierFilters_LocalProxyFlow)->ArgName("listed")->Arg(0)->Arg(1);

void BM_ClassifierFilters_LocalProxyDns(benchmark::State& state) {
  SniffedDnsCache cache;
  LocalProxyFilter filter(cache);
  filter.setSettings(WatchlistSettings(), Json::Value(Json::arrayValue));
  const std::string name = state.range(0) != 0 ? kListedName : kUnlistedName;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(filter.shouldFilterDNS(name));
  ReportAllocations(state, before);
}
BENCHMARK(BM_ClassifierFilters_LocalProxyDns)->ArgName("listed")->Arg(0)->Arg(1);

// The trie lookup alone, over the same 2,000 domains.
void BM_ClassifierFilters_DomainIndexLookup(benchmark::State& state) {
  std::vector<WatchlistEntry> list(200);
  for (int e = 0; e < 200; ++e) {
    list[e].enabled = true;
    for (int d = 0; d < 10; ++d) {
      list[e].proxiedDomains.push_back("svc" + std::to_string(d) + ".service" + std::to_string(e) + ".com");
    }
    list[e].excludedDomains.push_back("ads.svc0.service" + std::to_string(e) + ".com");
  }
  DomainIndex index;
  index.Build(list, DomainIndex::PROXIED);
  const std::string name = state.range(0) != 0 ? kListedName : kUnlistedName;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(index.Lookup(name));
  ReportAllocations(state, before);
}
BENCHMARK(BM_ClassifierFilters_DomainIndexLookup)->ArgName("listed")->Arg(0)->Arg(1);

// A flow that no DSCP setting or port makes priority, with a few marked flows and no rules:
// the whole walk up to the rule check.
void BM_ClassifierFilters_Priority(benchmark::State& state) {
  SniffedDnsCache cache;
  PriorityFilter filter(cache);
  filter.setDscpRules({{46, 1}, {34, 1}, {10, 0}});
  for (uint64_t key = 1; key <= 16; ++key) filter.setPriority(key << 20);
  PacketInformation info = Flow(17, 8000, "");
  info.dscp = 18;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(filter.shouldPrioritize(info, false));
  ReportAllocations(state, before);
}
BENCHMARK(BM_ClassifierFilters_Priority);

// UDP to an ordinary port with a payload that is no DHT message: every check runs.
void BM_ClassifierFilters_Torrent(benchmark::State& state) {
  TorrentFilter filter;
  PacketInformation info = Flow(17, 40000, "");
  const char payload[] = "d1:rd2:id20:abcd";
  std::memcpy(info.udpPayloadHead, payload, sizeof(info.udpPayloadHead));
  info.payloadLength = 120;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    AppBlockDetectionType detection{};
    bool high = false;
    benchmark::DoNotOptimize(filter.shouldFilter(info, detection, high));
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_ClassifierFilters_Torrent);

// Keeps the filters' decision log lines out of the figures.
const bool kQuiet = [] {
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
  return true;
}();

}  // namespace
