// The per-network statistics feeders over 64 network ids whose period entries exist (with the
// heap allocations per call), the request networks as a request thread reads them with 20
// networks, and the networks report with 30 networks. Info logging is muted: the engine's
// request threads run with it off in the measured case.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/secret_encryption.h"
#include "bench/support/allocation_counter.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_stats.h"
#include "webrtc/usage_limit_database.h"

namespace {

using brevanto::BrevantoNetworkManager;
using brevanto::NetworkStats;

constexpr uint32_t kIds = 64;

void ReportAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
}

// 64 networks known to the statistics, each with its entry of the open period.
class StatsFixture {
 public:
  StatsFixture() {
    for (uint32_t i = 0; i < kIds; ++i) {
      NetworkStats::NetworkKey key;
      key.adapter_type = "Ethernet";
      key.interface_name = "enp" + std::to_string(i) + "s0";
      key.protocol = "udp";
      ids_.push_back(stats_.RequestNetworkId(key));
    }
    for (uint32_t id : ids_) {
      stats_.NetworkActive(id);
      stats_.AddUsageInfo(id, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0);
      stats_.AddLatencySample(id, 20, 2);
    }
  }
  NetworkStats& stats() { return stats_; }
  uint32_t Id(uint32_t round) const { return ids_[round % kIds]; }

 private:
  NetworkStats stats_;
  std::vector<uint32_t> ids_;
};

void BM_NetworkStats_AddUsageInfo(benchmark::State& state) {
  StatsFixture fixture;
  uint32_t round = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    fixture.stats().AddUsageInfo(fixture.Id(round++), 1400, 1400, 1300, 1300, 1, 1, 0, 0, 0, 0);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_NetworkStats_AddUsageInfo);

void BM_NetworkStats_AddLatencySample(benchmark::State& state) {
  StatsFixture fixture;
  uint32_t round = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    fixture.stats().AddLatencySample(fixture.Id(round), static_cast<uint16_t>(20 + round % 50),
                                     static_cast<int>(round % 7));
    ++round;
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_NetworkStats_AddLatencySample);

void BM_NetworkStats_NetworkActive(benchmark::State& state) {
  StatsFixture fixture;
  uint32_t round = 0;
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) fixture.stats().NetworkActive(fixture.Id(round++));
  ReportAllocations(state, before);
}
BENCHMARK(BM_NetworkStats_NetworkActive);

// A settings store in a fresh folder whose saves are counted and not written, and a manager
// with its own usage database holding `count` Ethernet networks, all usable.
class ManagerFixture {
 public:
  explicit ManagerFixture(int count) : log_level_(rtc::LogMessage::GetLogToDebug()) {
    // The fresh store's notice that it has nothing to save at the end is muted too.
    rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    char pattern[] = "/tmp/brevanto_bench_XXXXXX";
    if (mkdtemp(pattern)) dir_ = pattern;
    // The store seals its file with a device key of its own folder when it closes.
    brevanto::setCryptoKeyFolder(dir_);
    brevanto::settings::Deinit();
    brevanto::settings::Instance(dir_ + "/settings.txt");
    brevanto::settings::overrideSaveHandler([this](bool) {
      ++saves_;
      return true;
    });
    for (int i = 0; i < count; ++i) {
      const std::string guid = "enp" + std::to_string(i) + "s0";
      rtc::IPAddress ip;
      rtc::IPFromString("10." + std::to_string(i) + ".0.5", &ip);
      auto network = std::make_shared<brevanto::BrevantoNetwork>(guid, guid, rtc::TruncateIP(ip, 24), 24,
                                                                 rtc::ADAPTER_TYPE_ETHERNET, nullptr);
      network->AddIP(rtc::InterfaceAddress(ip));
      networks_.push_back(network);
    }
  }
  ~ManagerFixture() {
    manager_.reset();
    brevanto::settings::overrideSaveHandler({});
    brevanto::settings::Deinit();
    std::error_code error;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, error);
    rtc::LogMessage::LogToDebug(log_level_);
  }

  // Makes the manager on the calling thread, which becomes its owner thread.
  void MakeManager() {
    manager_ = std::make_unique<BrevantoNetworkManager>(&database_);
    bool changed = false;
    std::vector<std::string> removed;
    manager_->MergeNetworkList(networks_, &changed, &removed);
    // On the owner thread the request networks are worked out live and kept for other threads.
    std::vector<brevanto::RequestHelper::InterfaceEntry> entries;
    manager_->GetRequestNetworks(entries, true);
  }
  BrevantoNetworkManager& manager() { return *manager_; }
  int saves() const { return saves_; }

 private:
  const rtc::LoggingSeverity log_level_;
  std::string dir_;
  brevanto::InMemoryUsageDatabase database_;
  brevanto::BrevantoNetworkList networks_;
  std::unique_ptr<BrevantoNetworkManager> manager_;
  int saves_ = 0;
};

void BM_NetworkManager_GetRequestNetworksOffThread(benchmark::State& state) {
  ManagerFixture fixture(20);
  // "main" is another thread; the benchmark's own thread is a request thread.
  std::thread owner([&] { fixture.MakeManager(); });
  owner.join();
  std::vector<brevanto::RequestHelper::InterfaceEntry> entries;
  entries.reserve(32);
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    entries.clear();
    fixture.manager().GetRequestNetworks(entries, true);
    benchmark::DoNotOptimize(entries.data());
  }
  ReportAllocations(state, before);
  if (entries.size() != 20) state.SkipWithError("the snapshot does not hold the 20 networks");
}
BENCHMARK(BM_NetworkManager_GetRequestNetworksOffThread)->Unit(benchmark::kMicrosecond);

void BM_NetworkManager_GetNetworksJson(benchmark::State& state) {
  ManagerFixture fixture(30);
  fixture.MakeManager();
  Json::Value report(Json::arrayValue);
  // The first report writes every network into the cached-networks document.
  fixture.manager().GetNetworksJson(report, false, true);
  const int saves = fixture.saves();
  for (auto _ : state) {
    Json::Value networks(Json::arrayValue);
    fixture.manager().GetNetworksJson(networks, false, true);
    benchmark::DoNotOptimize(networks.size());
  }
  if (report.size() != 30) state.SkipWithError("the report does not hold the 30 networks");
  if (fixture.saves() != saves) state.SkipWithError("an unchanged report saved the settings");
}
BENCHMARK(BM_NetworkManager_GetNetworksJson)->Unit(benchmark::kMicrosecond);

}  // namespace
