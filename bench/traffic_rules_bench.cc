// Traffic rule checks on the classifier's and flow table's paths, and the application lookup
// of a socket. The rule benchmarks report the heap allocations they made per operation
// ("allocs"), counted by this program's operator new.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "bench/support/allocation_counter.h"
#include "packetfiltering/app_lookup.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/packetmangling.h"
#include "packetfiltering/traffic_rule_filter.h"

namespace {

using brevanto::Packet;
using brevanto::packetfiltering::AppLookup;
using brevanto::packetfiltering::PacketInformation;
using brevanto::packetfiltering::socketInformation;
using brevanto::packetfiltering::TrafficActions;
using brevanto::packetfiltering::TrafficRuleFilter;

// 100 rules, 20 of each condition type (every fifth one AND-combined with a port pair), none
// of which match the benchmark's packet except the last domain and the last application rule,
// so a check walks every rule.
Json::Value MixedRules() {
  // The index is i % 5, the same value as kind, so each condition type always carries one action:
  // ports get fixed_delay, ips bypass, domains firewall, dscp priority and applications pep.
  static const char* kActions[] = {"fixed_delay", "bypass", "firewall", "priority", "pep"};
  Json::Value rules(Json::arrayValue);
  for (int i = 0; i < 100; ++i) {
    // i = 97 gives kind 2 and n 19, the domains rule that holds "example.com"; i = 99 gives kind 4
    // and n 19, the applications rule that holds "firefox".
    const int kind = i % 5, n = i / 5;
    Json::Value value(Json::arrayValue);
    std::string type;
    switch (kind) {
      case 0:
        type = "ports";
        for (int k = 0; k < 3; ++k) {
          Json::Value pair;
          pair["proto"] = k == 1 ? "tcp" : "udp";
          // n = 0 gives udp 10000, tcp 10001 and udp 10002 to 10008; n = 19 ends at 10198. The
          // ports used by the two rule benchmarks (443, 9005 and 50000) lie outside all of these.
          pair["port"] = 10000 + n * 10 + k;
          if (k == 2) pair["portRangeEnd"] = 10000 + n * 10 + 8;
          value.append(pair);
        }
        break;
      case 1:
        type = "ips";
        value.append("10." + std::to_string(n) + ".0.0/16");
        value.append("192.0.2." + std::to_string(n) + "/32");
        value.append("2001:db8:" + std::to_string(n) + "::/48");
        break;
      case 2:
        type = "domains";
        value.append("service" + std::to_string(n) + ".example.org");
        value.append("Cdn" + std::to_string(n) + ".example.net");
        // Only the last list names the parent domain of "video.cdn.example.com"; the others hold
        // names such as "video3.example.com", which differ from it.
        value.append(n == 19 ? "example.com" : "video" + std::to_string(n) + ".example.com");
        break;
      case 3:
        type = "dscp";
        value.append(1 + n);
        value.append(30 + n);
        break;
      default:
        type = "applications";
        value.append("/opt/app" + std::to_string(n) + "/bin/app" + std::to_string(n));
        value.append(n == 19 ? "firefox" : "tool" + std::to_string(n));
        break;
    }
    Json::Value rule;
    rule["id"] = "rule" + std::to_string(i);
    rule["description"] = "Rule " + std::to_string(i);
    Json::Value condition;
    condition["type"] = type;
    condition["value"] = value;
    // "conditions" starts as a null value, which the first append turns into an array; "actions"
    // below relies on the same.
    rule["conditions"].append(condition);
    // True for n = 4, 9, 14 and 19, so four rules of each type get a second condition, the last
    // domains and applications rules among them.
    if (n % 5 == 4) {
      Json::Value port;
      port["type"] = "ports";
      Json::Value pair;
      pair["proto"] = "tcp";
      pair["port"] = 0;
      port["value"].append(pair);
      rule["conditions"].append(port);
      rule["conditions_logic"] = "AND";
    }
    Json::Value action;
    action["type"] = kActions[i % 5];
    rule["actions"].append(action);
    rules.append(rule);
  }
  return rules;
}

// Checks a bare socket description, without a packet, against the whole rule set.
void BM_TrafficRules_CheckPacketInfo(benchmark::State& state) {
  TrafficRuleFilter filter;
  filter.SetRules(MixedRules());
  socketInformation socket;
  socket.family = 4;
  socket.protocol = 6;
  const uint8_t remote[4] = {203, 0, 113, 77};
  std::memcpy(socket.remoteAddress, remote, 4);
  // Address and port are stored in network byte order, hence the plain byte copy above and htons
  // here.
  socket.remotePort = htons(443);
  socket.hostname = "video.cdn.example.com";
  PacketInformation info(&socket);
  // One path per line; "firefox" from the last applications rule occurs in the first.
  info.appMatchString = "/usr/lib/firefox/firefox\n/usr/bin/gnome-shell\n/usr/lib/systemd/systemd";
  // Read after the rules and the input are built, so their allocations stay out of the figure.
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    TrafficActions actions = filter.CheckPacketInfo(info);
    benchmark::DoNotOptimize(actions);
  }
  // kAvgIterations divides the total by the iteration count, which gives allocations per check.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
  state.counters["rules"] = static_cast<double>(filter.GetNumberOfRules());
}
BENCHMARK(BM_TrafficRules_CheckPacketInfo);

void BM_TrafficRules_CheckPacket(benchmark::State& state) {
  TrafficRuleFilter filter;
  filter.SetRules(MixedRules());
  // IPv4 UDP 10.202.0.2:50000 -> 203.0.113.77:9005, DSCP 46, with a host name.
  uint8_t ip[28] = {0x45, 46 << 2, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 202, 0, 2, 203, 0, 113, 77};
  // Ports go in high byte first: 50000 is 0xC350, stored as 0xC3 0x50, and 9005 is 0x232D.
  ip[20] = 50000 >> 8;
  ip[21] = 50000 & 0xFF;
  ip[22] = 9005 >> 8;
  ip[23] = 9005 & 0xFF;
  // The UDP length covers its 8-byte header alone, which with the 20-byte IP header makes the
  // total of 28.
  ip[25] = 8;
  // Must follow the last header change, since the checksums cover the bytes written above.
  brevanto::packetfiltering::RecalculateAllChecksums(ip, sizeof(ip));
  rtc::scoped_refptr<Packet> packet(new Packet(sizeof(ip) + 100));
  std::memcpy(packet->GetPacketPayload(), ip, sizeof(ip));
  // The buffer has 100 bytes to spare, so the real length of 28 is set separately.
  packet->SetPayloadLength(sizeof(ip));
  // The datagram has no payload a name could be read from, so the name is set directly.
  packet->SetHostname("video.cdn.example.com");
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    TrafficActions actions = filter.CheckPacket(packet.get());
    benchmark::DoNotOptimize(actions);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TrafficRules_CheckPacket);

// The lookup of a UDP socket of this process once the socket table is scanned and the
// process is cached: one kernel socket query, a map lookup and the cached record.
void BM_AppLookup_LookupAfterScan(benchmark::State& state) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Port 0 lets the kernel pick a free port, and getsockname then writes the chosen one back into
  // address.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("no loopback UDP socket");
    return;
  }
  // From here on this variable hides the socket() function, so the descriptor has to be made
  // before it.
  socketInformation socket;
  socket.family = 4;
  socket.protocol = 17;
  std::memcpy(socket.localAddress, &address.sin_addr, 4);
  std::memcpy(socket.remoteAddress, &address.sin_addr, 4);
  // sin_port is already in network byte order. The socket is never connected, so the remote port
  // below is just a filler.
  socket.localPort = address.sin_port;
  socket.remotePort = htons(9);
  PacketInformation info(&socket);
  AppLookup lookup;
  // The scan has to come after the bind, while the descriptor is open, to find this socket.
  lookup.primeSocketOwnership();
  // This untimed first lookup also proves that the socket is found. After a skip the loop runs no
  // iterations and control still reaches close().
  if (!lookup.getAppNameForV4UdpPacket(info).isMember("name")) state.SkipWithError("the socket was not identified");
  for (auto _ : state) {
    Json::Value record = lookup.getAppNameForV4UdpPacket(info);
    benchmark::DoNotOptimize(record);
  }
  close(fd);
}
BENCHMARK(BM_AppLookup_LookupAfterScan);

// One rescan of every process's fd folder, on this machine as it is.
void BM_AppLookup_Scan(benchmark::State& state) {
  AppLookup lookup;
  for (auto _ : state) lookup.primeSocketOwnership();
  state.counters["processes"] = 0;
  int processes = 0;
  // Counted once after the timed loop, so it is a snapshot that may differ slightly from what the
  // scans met. Process folders are the entries that start with a digit from 1 to 9; the count
  // stays 0 if /proc cannot be opened.
  if (auto* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) processes += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
    closedir(dir);
  }
  state.counters["processes"] = processes;
}
BENCHMARK(BM_AppLookup_Scan)->Unit(benchmark::kMicrosecond);

}  // namespace
