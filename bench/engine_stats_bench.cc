// The engine's statistics tick and its history reply, measured on an engine whose channel
// reports 8 adapters with 4 connections each: one tick builds the connection-statistics
// report, stores its history entry and rebuilds the network list; the reply sends the whole
// history of 300 entries. The memory figure runs 10,000 ticks once the history is full.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <json/value.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/api/websocket_server.h"
#include "app/engine/brevanto.h"
#include "app/engine/component_factory.h"
#include "app/packetpath/appmonitor.h"
#include "base/process_paths.h"
#include "bench/support/allocation_counter.h"
#include "rtc_base/thread.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {

// Reaches the engine's statistics members for the benchmark.
class EngineStatsBenchPeer {
 public:
  explicit EngineStatsBenchPeer(Brevanto& engine) : e_(engine) {}
  // A client watches the statistics, so each tick also sends its report.
  void Subscribe() { e_.statsSubscribed = true; }
  // One tick, and the debounced network-list send it queued once that is due.
  void Tick() {
    e_.UpdateConnectionStats(false);
    e_.UpdateNetworks();
    rtc::Thread::Current()->ProcessMessages(0);
  }
  void Reply(uint64_t since) { e_.UpdateHistoricTunnelConnections(since); }
  size_t HistorySize() {
    rtc::CritScope lock(&e_.connectionStatsLock);
    return e_.connectionStatsHistory.size();
  }
  static size_t Cap() { return Brevanto::kConnectionHistoryCap; }

 private:
  Brevanto& e_;
};

}  // namespace brevanto

namespace {

constexpr int kAdapters = 8;
constexpr int kConnectionsPerAdapter = 4;
const char* const kProtocols[kConnectionsPerAdapter] = {"udp", "tcp", "udp6", "tcp6"};

std::string GuidOf(int adapter) { return "adapter-guid-" + std::to_string(adapter); }

// One connection entry with the members a live connection reports.
Json::Value ConnectionEntry(int adapter, int index) {
  Json::Value c(Json::objectValue);
  c["guid"] = GuidOf(adapter);
  c["protocol"] = kProtocols[index];
  c["key"] = GuidOf(adapter) + ":" + kProtocols[index];
  c["cnnct"] = true;
  c["zzz"] = false;
  c["privateIp"] = "10.0." + std::to_string(adapter) + ".2";
  c["localIp"] = "192.168." + std::to_string(adapter) + ".20";
  c["remoteIp"] = "203.0.113.7";
  c["sndBytes"] = Json::UInt64(123456789ull + adapter);
  c["rcvBytes"] = Json::UInt64(987654321ull + index);
  c["transportSndBytes"] = Json::UInt64(133456789ull);
  c["transportRcvBytes"] = Json::UInt64(997654321ull);
  c["sndBps"] = Json::UInt64(2500000 + 1000 * index);
  c["rcvBps"] = Json::UInt64(12500000 + 1000 * adapter);
  c["transportSndBps"] = Json::UInt64(2600000);
  c["transportRcvBps"] = Json::UInt64(12600000);
  c["sndEstMbps"] = 25.5;
  c["rcvEstMbps"] = 120.25;
  c["usndBps"] = Json::UInt64(2400000);
  c["urcvBps"] = Json::UInt64(12400000);
  c["totBps"] = Json::UInt64(15000000);
  c["bInF"] = 65536;
  c["bInFL"] = 4096;
  c["ltMs"] = 35 + adapter;
  c["lsR"] = 0.004;
  c["lsS"] = 0.01;
  c["bondFilter"] = false;
  c["slowConn"] = false;
  c["poorConn"] = false;
  c["priority"] = adapter < 6 ? 1 : 3;
  c["workingPriority"] = 1;
  c["isOL"] = false;
  return c;
}

// The adapter manager's network list: one entry per adapter.
class BenchNetworkManager : public brevanto::BrevantoNetworkManager {
 public:
  BenchNetworkManager() {
    for (int a = 0; a < kAdapters; ++a) {
      Json::Value n(Json::objectValue);
      n["guid"] = GuidOf(a);
      n["name"] = "eth" + std::to_string(a);
      n["ip"] = "192.168." + std::to_string(a) + ".20";
      n["type"] = 1;
      n["priority"] = a < 6 ? 1 : 3;
      n["sleeping"] = false;
      n["usage"] = Json::UInt64(1234567890ull);
      n["limit"] = 0;
      networks_.append(n);
    }
  }
  void GetNetworksJson(Json::Value& networks, bool, bool) override { networks = networks_; }

 private:
  Json::Value networks_{Json::arrayValue};
};

// The bonding channel with 8 x 4 live connections.
class BenchChannel : public brevanto::BrevantoTransportChannel {
 public:
  BenchChannel() {
    SetNetworkManagerFactory([] { return std::make_unique<BenchNetworkManager>(); });
    for (int a = 0; a < kAdapters; ++a) {
      for (int i = 0; i < kConnectionsPerAdapter; ++i) connections_.append(ConnectionEntry(a, i));
    }
  }
  void GetTunnelConnectionsJson(Json::Value& connections) override { connections = connections_; }

 private:
  Json::Value connections_{Json::arrayValue};
};

class BenchFactory : public brevanto::EngineComponentFactory {
 public:
  std::shared_ptr<brevanto::BrevantoTransportChannel> CreateTransportChannel() override {
    return std::make_shared<BenchChannel>();
  }
  std::unique_ptr<brevanto::WebsocketServer> CreateApiServer(const std::string&, uint16_t,
                                                             const std::string&) override {
    return nullptr;
  }
  brevanto::AppMonitor* CreateAppMonitor() override { return nullptr; }
};

// An initialised engine in a fresh folder, on the calling thread as "main".
class BenchEngine {
 public:
  BenchEngine() {
    char pattern[] = "/tmp/brevanto_stats_bench_XXXXXX";
    folder_ = mkdtemp(pattern) ? pattern : "";
    setPersistentDataPath(folder_.c_str());
    setTemporaryDataPath(folder_.c_str());
    brevanto::settings::Instance(folder_ + "/settings.txt");
    engine_ = std::make_unique<brevanto::Brevanto>("127.0.0.1", 0, 0, &factory_);
    brevanto::Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    engine_->remote_config()->SetEnabled(false);
  }
  ~BenchEngine() {
    engine_.reset();
    brevanto::settings::overrideSaveHandler(brevanto::settings::SaveHandler());
    brevanto::settings::Deinit();
    setPersistentDataPath("");
    setTemporaryDataPath("");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  brevanto::EngineStatsBenchPeer peer() { return brevanto::EngineStatsBenchPeer(*engine_); }

 private:
  rtc::AutoThread main_;
  BenchFactory factory_;
  std::string folder_;
  std::unique_ptr<brevanto::Brevanto> engine_;
};

// Bytes the heap hands out now.
size_t HeapInUse() { return mallinfo2().uordblks; }

// The process's peak resident set, kB.
long PeakRssKb() {
  long kb = -1;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    }
    std::fclose(status);
  }
  return kb;
}

void FillHistory(brevanto::EngineStatsBenchPeer& peer) {
  peer.Subscribe();
  while (peer.HistorySize() < brevanto::EngineStatsBenchPeer::Cap()) peer.Tick();
}

void BM_EngineStats_Tick(benchmark::State& state) {
  BenchEngine engine;
  brevanto::EngineStatsBenchPeer peer = engine.peer();
  FillHistory(peer);
  const int64_t allocations_before = brevanto_bench::AllocationCount();
  for (auto _ : state) peer.Tick();
  state.counters["allocs_per_tick"] =
      static_cast<double>(brevanto_bench::AllocationCount() - allocations_before) / state.iterations();
}
BENCHMARK(BM_EngineStats_Tick)->Unit(benchmark::kMicrosecond);

void BM_EngineStats_HistoryReply300(benchmark::State& state) {
  BenchEngine engine;
  brevanto::EngineStatsBenchPeer peer = engine.peer();
  FillHistory(peer);
  for (auto _ : state) peer.Reply(0);
  state.counters["entries"] = static_cast<double>(peer.HistorySize());
}
BENCHMARK(BM_EngineStats_HistoryReply300)->Unit(benchmark::kMicrosecond);

// 2 x 10,000 ticks with the history full: the heap in use and the peak resident set must
// not grow with the tick count.
void BM_EngineStats_MemoryOver10000Ticks(benchmark::State& state) {
  BenchEngine engine;
  brevanto::EngineStatsBenchPeer peer = engine.peer();
  FillHistory(peer);
  for (int i = 0; i < 1000; ++i) peer.Tick();  // settle the allocator
  // Two rounds: growth that repeats in the second round would be a leak per tick.
  double heap_delta[2] = {0, 0};
  double rss_delta = 0;
  for (auto _ : state) {
    const long rss_before = PeakRssKb();
    for (double& delta : heap_delta) {
      const size_t heap_before = HeapInUse();
      for (int i = 0; i < 10000; ++i) peer.Tick();
      delta = static_cast<double>(HeapInUse()) - static_cast<double>(heap_before);
    }
    rss_delta = static_cast<double>(PeakRssKb() - rss_before);
  }
  state.counters["heap_delta_1st_bytes"] = heap_delta[0];
  state.counters["heap_delta_2nd_bytes"] = heap_delta[1];
  state.counters["peak_rss_delta_kB"] = rss_delta;
  state.counters["peak_rss_kB"] = static_cast<double>(PeakRssKb());
  state.counters["history"] = static_cast<double>(peer.HistorySize());
}
BENCHMARK(BM_EngineStats_MemoryOver10000Ticks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
