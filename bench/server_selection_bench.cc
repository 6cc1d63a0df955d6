// Automatic server selection against 20 fake metric servers on distinct 127/8 addresses that
// answer at once: the latency stage alone and the whole ranking (data-centre stage and metric
// stage), over one request network.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/connect/auto_connect.h"
#include "app/connect/auto_connect_ranking.h"
#include "app/engine/message_data.h"
#include "base/process_paths.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/temp_dir.h"

namespace brevanto {

// Reaches the selection's stages.
class AutoConnectTestPeer {
 public:
  explicit AutoConnectTestPeer(AutoConnect& selector) : s_(selector) {}
  std::unique_ptr<ServerList> Latency(ServerList& servers, std::vector<RequestHelper::InterfaceEntry>* networks) {
    return std::unique_ptr<ServerList>(
        s_.testServers(&servers, AutoConnect::TEST_LATENCY, networks, &compare_dcTest_testSort));
  }
  std::unique_ptr<ServerList> Rank(ServerTestData* test, const Json::Value& location) {
    if (!s_.splitTestByCityDC(test, location, 3, 2, 10)) return nullptr;
    return std::unique_ptr<ServerList>(
        s_.testServers(test->servers.get(), AutoConnect::TEST_METRIC, &test->interfaces, &compare_standard_testSort));
  }

 private:
  AutoConnect& s_;
};

}  // namespace brevanto

namespace {

constexpr int kServers = 20;

std::string Address(int n) { return "127.46.0." + std::to_string(n); }

struct BenchServers {
  BenchServers() : fake(dir.path()) {
    fake.WriteCaBundle(dir.path());
    setResourcePath(dir.path().c_str());
    for (int n = 1; n <= kServers; ++n) {
      brevanto_test::ListenerOptions options;
      options.name = "m" + std::to_string(n);
      options.address = Address(n);
      options.cert_names = {options.name + ".metric.test"};
      const uint16_t port = fake.AddListener(options);
      if (port == 0) std::fprintf(stderr, "the fake service did not start: %s\n", fake.error().c_str());
      Json::Value server(Json::objectValue);
      server["id"] = options.name;
      server["longName"] = options.name;
      server["hostName"] = options.name + ".metric.test";
      server["apiPort"] = port;
      server["publicIP"].append(Address(n));
      // Four cities of five servers in one data centre each.
      server["city"] = "City" + std::to_string((n - 1) / 5);
      server["dc"] = "dc";
      server["latitude"] = static_cast<double>((n - 1) / 5);
      server["longitude"] = 0.0;
      servers.push_back(server);
    }
    brevanto::RequestHelper::InterfaceEntry lo;
    lo.name = "lo";
    lo.address = "127.0.0.1";
    networks.push_back(lo);
  }

  brevanto_test::TempDir dir;
  brevanto_test::FakeService fake;
  brevanto::ServerList servers;
  std::vector<brevanto::RequestHelper::InterfaceEntry> networks;
};

BenchServers& Servers() {
  static BenchServers* servers = new BenchServers();
  return *servers;
}

// The most connections one batch of five servers used: each test keeps to one connection of
// its own, and all tests of a batch run at once.
size_t PeakParallel(const std::vector<brevanto_test::RecordedRequest>& requests) {
  std::map<int, std::set<uint64_t>> by_batch;
  for (const brevanto_test::RecordedRequest& r : requests) {
    const int n = std::stoi(r.local_address.substr(Address(0).size() - 1));
    by_batch[(n - 1) / 5].insert(r.connection_id);
  }
  size_t peak = 0;
  for (const auto& [batch, connections] : by_batch) peak = std::max(peak, connections.size());
  return peak;
}

void BM_ServerSelection_LatencyStage(benchmark::State& state) {
  BenchServers& bench = Servers();
  brevanto::AutoConnect selector;
  size_t requests = 0;
  size_t peak = 0;
  for (auto _ : state) {
    bench.fake.ClearRecord();
    brevanto::ServerList servers = bench.servers;
    auto ranked = brevanto::AutoConnectTestPeer(selector).Latency(servers, &bench.networks);
    benchmark::DoNotOptimize(ranked);
    const std::vector<brevanto_test::RecordedRequest> seen = bench.fake.Requests();
    requests += seen.size();
    peak = std::max(peak, PeakParallel(seen));
  }
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
  state.counters["peak_parallel"] = static_cast<double>(peak);
}
BENCHMARK(BM_ServerSelection_LatencyStage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerSelection_WholeRanking(benchmark::State& state) {
  BenchServers& bench = Servers();
  brevanto::AutoConnect selector;
  selector.SeedForTesting(1);
  Json::Value location(Json::objectValue);
  location["latitude"] = 0.0;
  location["longitude"] = 0.0;
  size_t requests = 0;
  for (auto _ : state) {
    bench.fake.ClearRecord();
    brevanto::ServerTestData test(std::make_unique<brevanto::ServerList>(bench.servers));
    test.interfaces = bench.networks;
    auto ranked = brevanto::AutoConnectTestPeer(selector).Rank(&test, location);
    if (!ranked || ranked->empty()) state.SkipWithError("the ranking failed");
    requests += bench.fake.Requests().size();
  }
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ServerSelection_WholeRanking)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
