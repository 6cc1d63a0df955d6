// The packet classifier on the engine thread and on its own thread: a packet of a cached
// socket through ShouldBlockPacket (parse with host sniffing included), the first packet of a
// new TCP socket with 100 firewall rules, 100 bypass rules and a full DNS cache, and the rate
// at which "pkt-filt" classifies queued sockets with the application lookup stubbed. Heap
// allocations per operation are reported as "allocs".

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <json/value.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "bench/support/allocation_counter.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/dnscache.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"

namespace {

using brevanto::Packet;
using brevanto::packetfiltering::AppBlocker;
using brevanto::packetfiltering::PacketInformation;
using brevanto::packetfiltering::SniffedDnsCache;
using Bytes = std::vector<uint8_t>;

constexpr char kGateway[] = "10.202.0.1";

void ReportAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
}

uint16_t Sum(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// An IPv4 TCP segment from 10.202.0.2:`sport` to 203.0.113.77:443 with `payload` bytes, with
// valid checksums.
Bytes TcpPacket(uint16_t sport, uint8_t flags, size_t payload) {
  Bytes ip(40 + payload, 0);
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(ip.size() >> 8);
  ip[3] = static_cast<uint8_t>(ip.size());
  ip[8] = 64;
  ip[9] = 6;
  const uint8_t src[4] = {10, 202, 0, 2}, dst[4] = {203, 0, 113, 77};
  std::memcpy(&ip[12], src, 4);
  std::memcpy(&ip[16], dst, 4);
  const uint16_t header = static_cast<uint16_t>(~Sum(ip.data(), 20, 0));
  ip[10] = static_cast<uint8_t>(header >> 8);
  ip[11] = static_cast<uint8_t>(header);
  uint8_t* tcp = &ip[20];
  tcp[0] = static_cast<uint8_t>(sport >> 8);
  tcp[1] = static_cast<uint8_t>(sport);
  tcp[2] = 443 >> 8;
  tcp[3] = 443 & 0xFF;
  tcp[12] = 0x50;
  tcp[13] = flags;
  tcp[14] = 0xFF;
  tcp[15] = 0xFF;
  for (size_t i = 0; i < payload; ++i) tcp[20 + i] = static_cast<uint8_t>(0x30 + i % 40);
  const size_t length = 20 + payload;
  uint32_t pseudo = Sum(&ip[12], 8, 0) + 6 + static_cast<uint32_t>(length);
  const uint16_t checksum = static_cast<uint16_t>(~Sum(tcp, length, pseudo));
  tcp[16] = static_cast<uint8_t>(checksum >> 8);
  tcp[17] = static_cast<uint8_t>(checksum);
  return ip;
}

rtc::scoped_refptr<Packet> PacketOf(const Bytes& ip) {
  rtc::scoped_refptr<Packet> packet(new Packet(ip.size() + 100));
  std::memcpy(packet->GetPacketPayload(), ip.data(), ip.size());
  packet->SetPayloadLength(ip.size());
  packet->CachePacketDataFields(kGateway);
  return packet;
}

Json::Value Rule(const std::string& id, const std::string& action, int n, int kind) {
  Json::Value condition;
  Json::Value& value = condition["value"] = Json::Value(Json::arrayValue);
  switch (kind % 3) {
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
      break;
    default:
      condition["type"] = "domains";
      value.append(action + std::to_string(n) + ".example.com");
      break;
  }
  Json::Value rule;
  rule["id"] = id;
  rule["conditions"].append(condition);
  Json::Value type;
  type["type"] = action;
  rule["actions"].append(type);
  return rule;
}

// 100 rules of `action` that match none of the benchmark's flows.
Json::Value Rules(const std::string& action) {
  Json::Value rules(Json::arrayValue);
  for (int i = 0; i < 100; ++i) rules.append(Rule(action + std::to_string(i), action, i, i));
  return rules;
}

void FillDnsCache(SniffedDnsCache& cache) {
  for (uint32_t i = 0; i < SniffedDnsCache::kMaxEntries; ++i) {
    in_addr address;
    address.s_addr = htonl(0x0B000000u + i);
    cache.addDnsCache(address, "host" + std::to_string(i) + ".example.net");
  }
  in_addr remote;
  inet_pton(AF_INET, "203.0.113.77", &remote);
  cache.addDnsCache(remote, "cdn0.example.org");
  cache.addDnsCache(remote, "cdn1.example.org");
}

// A classifier whose application lookup answers one fixed record at once.
struct Classifier {
  explicit Classifier(bool rules) : blocker(cache) {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    Json::Value record(Json::objectValue);
    record["pid"] = 4242;
    record["name"] = "/usr/bin/browser";
    record["friendlyName"] = "browser";
    blocker.setApplicationLookupForTesting([record](const PacketInformation&) { return record; });
    if (rules) {
      FillDnsCache(cache);
      Json::Value firewall;
      firewall["mode"] = "denylist";
      blocker.setFirewallLists(firewall, Rules("firewall"));
      Json::Value proxy;
      proxy["matchMode"] = "allowlist";
      proxy["proxy_private_ip"] = false;
      blocker.setProxyLists(proxy, Rules("bypass"));
    }
  }
  SniffedDnsCache cache;
  AppBlocker blocker;
};

// A packet of a socket whose verdict is cached, on "main".
void BM_Classifier_CachedSocket(benchmark::State& state) {
  rtc::AutoThread main;
  Classifier classifier(state.range(0) != 0);
  AppBlocker& blocker = classifier.blocker;
  blocker.Start(false, proxyproto::PROXY_SELECTED);
  // The socket is classified off "main" first, and its host question settled.
  auto packet = PacketOf(TcpPacket(50000, 0x18, 100));
  for (int i = 0; i < 5; ++i) blocker.ShouldBlockPacket(packet.get(), false, proxyproto::PROXY_SELECTED);
  blocker.setMainThread(&main);
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(blocker.ShouldBlockPacket(packet.get(), false, proxyproto::PROXY_SELECTED));
  }
  ReportAllocations(state, before);
  blocker.Stop();
}
BENCHMARK(BM_Classifier_CachedSocket)->ArgName("rules")->Arg(0)->Arg(1);

// The first packet of a new TCP socket on "main": the firewall and local-proxy filters with
// 100 rules each and a full DNS cache, then the socket is queued for "pkt-filt". A SYN is
// never answered from the cache, so every iteration takes this path.
void BM_Classifier_NewTcpSocket(benchmark::State& state) {
  rtc::AutoThread main;
  Classifier classifier(true);
  AppBlocker& blocker = classifier.blocker;
  blocker.setMainThread(&main);
  blocker.Start(false, proxyproto::PROXY_SELECTED);
  std::vector<rtc::scoped_refptr<Packet>> syns;
  for (uint16_t port = 20000; port < 20000 + 1024; ++port) syns.push_back(PacketOf(TcpPacket(port, 0x02, 0)));
  size_t next = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(blocker.ShouldBlockPacket(syns[next].get(), false, proxyproto::PROXY_SELECTED));
    next = (next + 1) % syns.size();
  }
  ReportAllocations(state, before);
  blocker.Stop();
}
BENCHMARK(BM_Classifier_NewTcpSocket);

// "pkt-filt" classifying queued sockets: `range(0)` new sockets queued on "main" as fast as it
// can; the time runs until every one has its cached verdict.
void BM_Classifier_DrainQueue(benchmark::State& state) {
  rtc::AutoThread main;
  Classifier classifier(false);
  AppBlocker& blocker = classifier.blocker;
  blocker.setMainThread(&main);
  const size_t sockets = static_cast<size_t>(state.range(0));
  std::vector<rtc::scoped_refptr<Packet>> syns;
  for (size_t i = 0; i < sockets; ++i) {
    syns.push_back(PacketOf(TcpPacket(static_cast<uint16_t>(10000 + i), 0x02, 0)));
  }
  for (auto _ : state) {
    blocker.Start(false, proxyproto::PROXY_OFF);  // empties the cache
    const auto start = std::chrono::steady_clock::now();
    for (const auto& syn : syns) blocker.ShouldBlockPacket(syn.get(), false, proxyproto::PROXY_OFF);
    const auto deadline = start + std::chrono::seconds(30);
    while (blocker.cachedVerdictCount() < sockets && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (blocker.cachedVerdictCount() < sockets) state.SkipWithError("the queue was not drained within 30 s");
    blocker.Stop();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sockets));
}
BENCHMARK(BM_Classifier_DrainQueue)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
