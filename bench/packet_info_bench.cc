// The parsed packet view and the sniffed-DNS cache on the classifier's path. Every benchmark
// reports the heap allocations it made per operation ("allocs"), counted by this program's
// operator new.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/packet.h"
#include "bench/support/allocation_counter.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/packetmangling.h"

namespace {

using brevanto::Packet;
using brevanto::StoreBE16;
using brevanto::packetfiltering::PacketInformation;
using brevanto::packetfiltering::ParsingOptions;
using brevanto::packetfiltering::SniffedDnsCache;
using Bytes = std::vector<uint8_t>;

// Appends in network byte order: 0x1234 becomes 0x12, 0x34. Only the low 16 bits are kept, so
// lengths passed here must stay below 65536.
void Append16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// An IPv4 packet 10.202.0.2 -> 203.0.113.5 with a TCP (protocol 6) or UDP header and `payload`.
Bytes Ipv4(uint8_t protocol, uint16_t port, const Bytes& payload) {
  const size_t transport = protocol == 6 ? 20 : 8;
  Bytes b(20 + transport, 0);
  b[0] = 0x45;
  // The total length counts both headers and the payload: 1200 bytes over TCP give 20 + 20 + 1200
  // = 1240.
  StoreBE16(&b[2], static_cast<uint16_t>(b.size() + payload.size()));
  b[8] = 64;
  b[9] = protocol;
  const uint8_t src[4] = {10, 202, 0, 2}, dst[4] = {203, 0, 113, 5};
  std::memcpy(&b[12], src, 4);
  std::memcpy(&b[16], dst, 4);
  StoreBE16(&b[20], 50000);
  StoreBE16(&b[22], port);
  if (protocol == 6) {
    // Data offset of five 32-bit words, the 20 bytes reserved above, then the PSH and ACK flags.
    b[32] = 0x50;
    b[33] = 0x18;
  } else {
    StoreBE16(&b[24], static_cast<uint16_t>(8 + payload.size()));
  }
  b.insert(b.end(), payload.begin(), payload.end());
  // Runs last because the transport checksum covers the payload as well as the ports and lengths
  // written before.
  brevanto::packetfiltering::RecalculateAllChecksums(b.data(), b.size());
  return b;
}

// A ClientHello of a browser's shape: session id, 16 cipher suites, a few extensions before
// and after the server name.
Bytes ClientHello(const std::string& name) {
  Bytes extensions;
  auto extension = [&](uint16_t type, const Bytes& data) {
    Append16(extensions, type);
    Append16(extensions, data.size());
    extensions.insert(extensions.end(), data.begin(), data.end());
  };
  extension(0xFF01, {0});
  Bytes sni;
  // The list length covers one entry: a type byte, a two-byte name length and the name. A
  // 33-character name gives 36 here and 38 bytes of extension data.
  Append16(sni, name.size() + 3);
  sni.push_back(0);
  Append16(sni, name.size());
  sni.insert(sni.end(), name.begin(), name.end());
  extension(0, sni);
  extension(23, {});
  extension(10, {0, 4, 0, 29, 0, 23});
  extension(43, {4, 3, 4, 3, 3});
  // Filler of the size of one X25519 key share: 2 + 2 + 2 + 32 bytes.
  extension(51, Bytes(38, 0x44));

  // Version, random, session id, cipher suites.
  Bytes body(2 + 32 + 1 + 32 + 2 + 32, 0x11);
  // Overwrites the fixed offsets in the 0x11 filler: the version at 0, the session id length at
  // 34, and the cipher suite length at 67 and 68, where 32 bytes make 16 suites. Changing a size
  // in the sum above moves the offsets behind it.
  body[0] = body[1] = 3;
  body[34] = 32;
  body[67] = 0;
  body[68] = 32;
  body.push_back(1);
  body.push_back(0);
  Append16(body, extensions.size());
  body.insert(body.end(), extensions.begin(), extensions.end());
  Bytes record = {22, 3, 1};
  // The record length includes the four-byte handshake header. With a 33-character name the
  // extensions take 112 bytes, the body 101 + 2 + 2 + 112 = 217, the record length is 221 and the
  // whole record 226 bytes.
  Append16(record, body.size() + 4);
  // Handshake type 1 and the top byte of its 24-bit length; Append16 adds the lower two, so the
  // body must stay below 65536 bytes.
  record.insert(record.end(), {1, 0});
  Append16(record, body.size());
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

// Builds a handshake message in the tag-value form of Google's early QUIC: "CHLO" at offset 30,
// the tag count at 34, the tag table from 38, then the values back to back. Numbers in the message
// are little-endian, unlike those Append16 writes.
Bytes QuicHello(const std::string& name) {
  Bytes b(38, 0);
  b[0] = 0x09;
  b[13] = 1;
  b[26] = 0xA0;
  std::memcpy(&b[30], "CHLO", 4);
  b[34] = 4;  // tags
  const std::string tags[] = {"PAD", "SNI", "VER", "CCS"};
  const std::string values[] = {std::string(40, '-'), name, "Q043", std::string(16, 'c')};
  uint32_t end = 0;
  std::string all;
  for (int i = 0; i < 4; ++i) {
    // Each table entry holds the offset at which its value ends, counted from the start of the
    // values, so a value begins where the previous one ended. A 33-character name gives 40, 73, 77
    // and 93, and the name occupies 40 to 72.
    end += static_cast<uint32_t>(values[i].size());
    all += values[i];
    b.insert(b.end(), tags[i].begin(), tags[i].end());
    b.push_back(0);
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(end >> (8 * k)));
  }
  b.insert(b.end(), all.begin(), all.end());
  b.resize(b.size() + 200, 0);
  return b;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A response with one question and four A answers whose owners point at the question.
Bytes DnsResponse(const std::string& name, uint8_t last_octet) {
  Bytes b = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 4, 0, 0, 0, 0};
  size_t start = 0;
  // Writes each label behind its length: "www0.example.com" becomes 4 www0 7 example 3 com. The
  // last label has no dot, so the end of the name stands in for it. Labels must be shorter than 64
  // bytes, since larger length bytes have another meaning in DNS.
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<uint8_t>(dot - start));
    b.insert(b.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  b.insert(b.end(), {0, 0, 1, 0, 1});
  for (uint8_t i = 0; i < 4; ++i)
    b.insert(b.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 192, 0, 2, static_cast<uint8_t>(last_octet + i)});
  return b;
}

// Call it after the loop, when the iteration count is final, with `before` read after all setup.
// Otherwise the average includes allocations that are not part of the operation.
void ReportAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
}

// One parse of a packet whose flow key is cached, as the classifier sees each packet.
void Parse(benchmark::State& state, const Bytes& ip, ParsingOptions options) {
  Packet packet(4096);
  // The copy is not bounds-checked, so `ip` has to fit the payload room of the packet made above.
  std::memcpy(packet.GetPacketPayload(), ip.data(), ip.size());
  packet.SetPayloadLength(ip.size());
  packet.GetPacketFlowIdUInt(false);
  uint64_t sink = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    // Built and destroyed in every iteration, so whatever the view allocates for the host name
    // counts each time.
    const PacketInformation info(options, &packet, false);
    sink += info.hostname.size() + info.payloadLength;
  }
  ReportAllocations(state, before);
  benchmark::DoNotOptimize(sink);
}

constexpr ParsingOptions kHostname{true, false, false};

void BM_PacketInfo_HeadersOnly(benchmark::State& state) {
  // The packet core's form: flow key given, nothing sniffed.
  const Bytes ip = Ipv4(6, 443, Bytes(1200, 0x17));
  Packet packet(4096);
  std::memcpy(packet.GetPacketPayload(), ip.data(), ip.size());
  packet.SetPayloadLength(ip.size());
  uint64_t sink = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    // The key is handed in, so this case needs no GetPacketFlowIdUInt call ahead of the loop as
    // Parse does.
    const PacketInformation info(&packet, uint64_t{42}, false);
    sink += info.remotePort + info.payloadLength;
  }
  ReportAllocations(state, before);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_PacketInfo_HeadersOnly);

void BM_PacketInfo_TlsClientHello(benchmark::State& state) {
  Parse(state, Ipv4(6, 443, ClientHello("www.streaming-service.example.com")), kHostname);
}
BENCHMARK(BM_PacketInfo_TlsClientHello);

void BM_PacketInfo_QuicClientHello(benchmark::State& state) {
  Parse(state, Ipv4(17, 443, QuicHello("www.streaming-service.example.com")), kHostname);
}
BENCHMARK(BM_PacketInfo_QuicClientHello);

void BM_PacketInfo_HttpHost(benchmark::State& state) {
  Parse(state,
        Ipv4(6, 80,
             Text("GET /videos/index.html HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: "
                  "*/*\r\nHost: www.streaming-service.example.com\r\nConnection: keep-alive\r\n\r\n")),
        kHostname);
}
BENCHMARK(BM_PacketInfo_HttpHost);

void BM_PacketInfo_NonHelloTo443(benchmark::State& state) {
  Bytes data(1200, 0x5A);
  // Same port and protocol as the ClientHello case, but the first byte is 23 instead of 22, so
  // this measures a payload that has no server name to find.
  data[0] = 23;  // TLS application data
  data[1] = 3;
  data[2] = 3;
  Parse(state, Ipv4(6, 443, data), kHostname);
}
BENCHMARK(BM_PacketInfo_NonHelloTo443);

void BM_PacketInfo_DnsResponseIntoCache(benchmark::State& state) {
  std::vector<Bytes> responses;
  // Response i carries the last octets i * 4 to i * 4 + 3, so the 64 responses cover 0 to 255
  // without overlap or wrapping. After 64 iterations the same names and addresses come round
  // again.
  for (int i = 0; i < 64; ++i)
    responses.push_back(DnsResponse("www" + std::to_string(i) + ".example.com", static_cast<uint8_t>(i * 4)));
  size_t next = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    const Bytes& r = responses[next++ % responses.size()];
    brevanto::packetfiltering::checkForDNSRecords(r.data(), static_cast<uint16_t>(r.size()));
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_PacketInfo_DnsResponseIntoCache);

in_addr Address(uint32_t n) {
  in_addr a;
  a.s_addr = htonl(0x0A000000u + n);
  return a;
}

// A cache at every limit: 1024 address entries (a few addresses with several names), 1024
// domains of 50 addresses each. Each DNS-side address is also held by one domain.
void Fill(SniffedDnsCache& cache) {
  for (uint32_t i = 0; i < SniffedDnsCache::kMaxEntries; ++i)
    cache.addDnsCache(Address(i % 1000), "host" + std::to_string(i) + ".cdn.example.net");
  for (uint32_t d = 0; d < SniffedDnsCache::kMaxDomains; ++d) {
    const std::string domain = "site" + std::to_string(d) + ".example.com";
    // Domains sit 64 apart, so their own addresses stay distinct while the per-domain limit is at
    // most 64: domain 0 uses 100001 to 100049, domain 1 starts at 100065. The highest is 165521,
    // below the 200000 from which BM_DnsCache_AddNewPair starts.
    for (uint32_t k = 0; k < SniffedDnsCache::kMaxAddressesPerDomain; ++k)
      cache.addDomainCache(k == 0 ? Address(d % 1000) : Address(100000 + d * 64 + k), domain);
  }
}

void BM_DnsCache_AddKnownPair(benchmark::State& state) {
  SniffedDnsCache cache;
  Fill(cache);
  // Built ahead of the count so that joining the strings is not charged to the cache. Name i must
  // go with Address(i % 1000), as in Fill, or the pair would not be a known one.
  std::vector<std::string> names;
  for (uint32_t i = 0; i < SniffedDnsCache::kMaxEntries; ++i)
    names.push_back("host" + std::to_string(i) + ".cdn.example.net");
  uint32_t i = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    cache.addDnsCache(Address(i % 1000), names[i]);
    // 7 shares no factor with 1024, so the walk jumps about yet reaches every entry before
    // repeating.
    i = (i + 7) % SniffedDnsCache::kMaxEntries;
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_DnsCache_AddKnownPair);

void BM_DnsCache_AddNewPair(benchmark::State& state) {
  // Every pair is new and evicts the least recently used one.
  SniffedDnsCache cache;
  Fill(cache);
  const std::string name = "fresh.cdn.example.net";
  uint32_t i = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  // These addresses lie outside those Fill used. One returns only after 4096 adds, four times the
  // 1024-entry limit, so it has been evicted by then and counts as new again.
  for (auto _ : state) cache.addDnsCache(Address(200000 + (i++ % 4096)), name);
  ReportAllocations(state, before);
}
BENCHMARK(BM_DnsCache_AddNewPair);

void BM_DnsCache_LookupLatest(benchmark::State& state) {
  SniffedDnsCache cache;
  Fill(cache);
  uint32_t i = 0;
  size_t sink = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    sink += cache.lookupLatestDnsCache(Address(i)).size();
    // 13 and 1000 share no factor, so all 1000 addresses take their turn. Fill added each of them,
    // so the lookups ask for known addresses only.
    i = (i + 13) % 1000;
  }
  ReportAllocations(state, before);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_DnsCache_LookupLatest);

void BM_DnsCache_LookupAll(benchmark::State& state) {
  SniffedDnsCache cache;
  Fill(cache);
  uint32_t i = 0;
  size_t sink = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    // Unlike the latest-only lookup, this asks for all names of an address; Fill gave addresses 0
    // to 23 two names each and the others one.
    sink += cache.lookupDnsCache(Address(i)).size();
    i = (i + 13) % 1000;
  }
  ReportAllocations(state, before);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_DnsCache_LookupAll);

}  // namespace
