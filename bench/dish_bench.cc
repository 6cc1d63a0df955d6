// The dish monitor: one status poll over a veth to the fake dish (connect, channel, call,
// record), the adapter manager's accessors with four stored records, alone and while a cycle
// is in progress, and a stored 1024x1024 obstruction map: its memory, reading it, and the
// networks report that holds an unchanged one.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

#include "dish/fake_dish.h"
#include "net/starlink/dish_api.pb.h"
#include "net/starlink/dish_status_record.h"
#include "net/starlink/starlink_stats.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "support/netns_harness.h"
#include "webrtc/brevanto_network.h"

namespace {

namespace dish = SpaceX::API::Device;
using brevanto::NetworkData;
using brevanto::NetworkDataList;

// Counts the ends of stats cycles announced to it, on a thread of its own.
class CycleEnds : public rtc::MessageHandler {
 public:
  CycleEnds() : thread_(rtc::Thread::Create()) { thread_->Start(); }
  ~CycleEnds() override { thread_->Stop(); }
  void OnMessage(rtc::Message*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  void WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= count; });
  }
  rtc::Thread* thread() { return thread_.get(); }

 private:
  std::unique_ptr<rtc::Thread> thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
};

// Counts the status polls it finishes; a held poll waits until released.
class CountingMonitor : public brevanto::StarlinkStats {
 public:
  using StarlinkStats::StoreStats;
  void WaitForPolls(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return polls_ >= count; });
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }
  bool Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }

 protected:
  bool fetchStatsFromNetwork(const NetworkData& adapter, Json::Value& record) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      holding_ = hold_;
      changed_.wait(lock, [&] { return !hold_; });
      holding_ = false;
    }
    const bool ok = StarlinkStats::fetchStatsFromNetwork(adapter, record);
    std::lock_guard<std::mutex> lock(mutex_);
    ++polls_;
    changed_.notify_all();
    return ok;
  }
  bool fetchDishConfigFromNetwork(const NetworkData&, DishConfigCache&) override { return false; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t polls_ = 0;
  bool hold_ = false;
  bool holding_ = false;
};

void BM_Dish_StatusPollOverVeth(benchmark::State& state) {
  if (!brevanto_test::HasNetAdmin()) {
    state.SkipWithError("needs CAP_NET_ADMIN for the namespaces");
    return;
  }
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  brevanto_test::NetnsHarness harness;
  const std::string client = harness.AddNamespace("client");
  const std::string dish_ns = harness.AddNamespace("dish");
  if (client.empty() || dish_ns.empty() || !harness.AddVeth(client, "c0", dish_ns, "d0") ||
      !harness.AddAddress(client, "c0", "192.168.100.2/24") ||
      !harness.AddAddress(dish_ns, "d0", std::string(brevanto::kDishAddress) + "/24")) {
    state.SkipWithError(harness.error().c_str());
    return;
  }
  brevanto_test::FakeDish fake;
  dish::Response answer;
  answer.set_api_version(35);
  dish::DishGetStatusResponse& status = *answer.mutable_dish_get_status();
  status.mutable_device_info()->set_hardware_version("rev3_proto2");
  status.mutable_alignment_stats()->set_boresight_azimuth_deg(30.0f);
  status.mutable_alerts()->set_roaming(true);
  status.set_latency_ms(31.5f);
  fake.Script(dish::Request::kGetStatus, brevanto_test::FakeDish::Answer(answer.SerializeAsString()));
  bool started = false;
  brevanto_test::RunInNamespace(dish_ns, [&] {
    started = fake.Start(std::string(brevanto::kDishAddress) + ":" + std::to_string(brevanto::kDishPort));
  });
  if (!started) {
    state.SkipWithError("fake dish did not start");
    return;
  }
  NetworkData adapter;
  adapter.guid = "dish0";
  adapter.description = "c0";
  adapter.ip = rtc::IPAddress(0xC0A86402);
  CycleEnds ends;
  auto monitor = std::make_unique<CountingMonitor>();
  monitor->setStatsReadyDispatch(ends.thread(), &ends, 9);
  size_t cycles = 0;
  // The dish thread is made inside the client namespace by the first request.
  brevanto_test::RunInNamespace(client, [&] { monitor->updateStats(NetworkDataList{adapter}); });
  ends.WaitFor(++cycles);
  for (auto _ : state) {
    monitor->updateStats(NetworkDataList{adapter});
    ends.WaitFor(++cycles);
  }
  if (!monitor->hasStatsForNetwork("dish0")) state.SkipWithError("the poll stored no record");
  monitor.reset();
  fake.Stop();
}
BENCHMARK(BM_Dish_StatusPollOverVeth)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full record, as a poll of a dish that reports everything builds it.
Json::Value Record() {
  dish::Response answer;
  answer.set_api_version(35);
  dish::DishGetStatusResponse& s = *answer.mutable_dish_get_status();
  dish::DeviceInfo& info = *s.mutable_device_info();
  info.set_id("ut01000000-00000000-00270e41");
  info.set_hardware_version("rev3_proto2");
  info.set_software_version("2026.01.01.mr12345");
  info.set_country_code("NL");
  info.set_build_id("2ce8c16a-67b6-4bbd-a135-a00662a60151.uterm.release");
  s.mutable_device_state()->set_uptime_s(86400);
  s.mutable_obstruction_stats()->set_fraction_obstructed(0.01f);
  s.mutable_alerts()->set_roaming(false);
  s.mutable_gps_stats()->set_gps_sats(12);
  s.mutable_alignment_stats()->set_boresight_azimuth_deg(30.0f);
  s.add_connected_routers("router-1");
  Json::Value record(Json::objectValue);
  record[Json::StaticString("type")] = Json::StaticString("starlink");
  brevanto::BuildDishStatusRecord(brevanto::StarlinkStats::kRpcAnswered, answer, "dish0", record);
  return record;
}

void BM_Dish_Accessors(benchmark::State& state) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  const bool during_cycle = state.range(0) != 0;
  const bool get = state.range(1) != 0;
  auto monitor = std::make_unique<CountingMonitor>();
  const char* guids[] = {"dish0", "dish1", "dish2", "dish3"};
  for (const char* guid : guids) monitor->StoreStats(guid, Record());
  if (during_cycle) {
    // A cycle stays in a poll of an adapter that reaches no dish.
    monitor->Hold(true);
    NetworkData adapter;
    adapter.guid = "held";
    monitor->updateStats(NetworkDataList{adapter});
    while (!monitor->Held()) std::this_thread::yield();
  }
  size_t i = 0;
  for (auto _ : state) {
    const char* guid = guids[i++ & 3];
    if (get) {
      benchmark::DoNotOptimize(monitor->getStatsForNetwork(guid));
    } else {
      benchmark::DoNotOptimize(monitor->hasStatsForNetwork(guid));
    }
  }
  monitor->Hold(false);
  if (during_cycle) monitor->WaitForPolls(1);
  monitor.reset();
}
BENCHMARK(BM_Dish_Accessors)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"cycle_running", "get"});

// A monitor that holds maps as a finished map cycle stores them.
class MapHolder : public brevanto::StarlinkStats {
 public:
  using StarlinkStats::StoreObstructionMap;
};

constexpr uint32_t kMapSide = 1024;

brevanto::StarlinkStats::ObstructionMapCache LargeMap(int64_t captured_at_ms) {
  brevanto::StarlinkStats::ObstructionMapCache map;
  map.snr.reserve(kMapSide * kMapSide);
  for (uint32_t i = 0; i < kMapSide * kMapSide; ++i) map.snr.push_back(static_cast<float>(i % 1000) / 1000.0f);
  map.num_rows = kMapSide;
  map.num_cols = kMapSide;
  map.captured_at_ms = captured_at_ms;
  map.reference_frame = "earth";
  map.max_theta_deg = 80.0f;
  return map;
}

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The heap one stored map takes, as the "map_bytes" counter.
void BM_Dish_StoredMapMemory(benchmark::State& state) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  size_t bytes = 0;
  for (auto _ : state) {
    MapHolder monitor;
    const size_t before = HeapInUse();
    monitor.StoreObstructionMap("dish0", LargeMap(1));
    bytes = HeapInUse() - before;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["map_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Dish_StoredMapMemory)->Unit(benchmark::kMillisecond);

// Reading a stored map builds its JSON anew each time, so every read is a first read. With
// `release` 1 the reader's release of the object counts too.
void BM_Dish_ReadStoredMap(benchmark::State& state) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  const bool with_release = state.range(0) != 0;
  MapHolder monitor;
  monitor.StoreObstructionMap("dish0", LargeMap(1));
  for (auto _ : state) {
    Json::Value map = monitor.getObstructionMapForNetwork("dish0");
    if (!with_release) state.PauseTiming();
    if (map["snr"].size() != kMapSide * kMapSide) state.SkipWithError("the map lost cells");
    benchmark::DoNotOptimize(map);
    map = Json::Value();
    if (!with_release) state.ResumeTiming();
  }
}
BENCHMARK(BM_Dish_ReadStoredMap)->Arg(0)->Arg(1)->ArgName("release")->Unit(benchmark::kMillisecond);

// The adapter manager's networks report over four networks while maps are of interest, with no
// map stored or with one 1024x1024 map per network that was already sent.
void BM_Dish_NetworksReportWithUnchangedMap(benchmark::State& state) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  const bool with_map = state.range(0) != 0;
  rtc::AutoThread main;
  brevanto::BrevantoNetworkManager manager;
  MapHolder* holder = nullptr;
  manager.SetStarlinkStatsFactoryForTesting([&holder] {
    auto monitor = std::make_unique<MapHolder>();
    holder = monitor.get();
    return monitor;
  });
  brevanto::BrevantoNetworkList networks;
  for (int i = 0; i < 4; ++i) {
    const std::string guid = "dish" + std::to_string(i);
    rtc::IPAddress ip(0x0A000005u + (static_cast<uint32_t>(i) << 8));
    auto network = std::make_shared<brevanto::BrevantoNetwork>(guid, guid, rtc::TruncateIP(ip, 24), 24,
                                                               rtc::ADAPTER_TYPE_ETHERNET, nullptr);
    network->AddIP(rtc::InterfaceAddress(ip));
    networks.push_back(network);
  }
  bool changed = false;
  std::vector<std::string> removed;
  manager.MergeNetworkList(networks, &changed, &removed);
  manager.SetDummyStarlink(false, false);  // makes the monitor
  if (!holder) {
    state.SkipWithError("no monitor");
    return;
  }
  manager.SetObstructionMapInterest();
  if (with_map) {
    for (int i = 0; i < 4; ++i) holder->StoreObstructionMap("dish" + std::to_string(i), LargeMap(1));
  }
  Json::Value report;
  manager.GetNetworksJson(report, false, true);  // sends the maps
  if (with_map && !report[0].isMember("obstruction_map")) state.SkipWithError("the first report lacked the map");
  for (auto _ : state) {
    manager.GetNetworksJson(report, false, true);
    benchmark::DoNotOptimize(report);
  }
  if (report.size() != 4 || report[0].isMember("obstruction_map")) state.SkipWithError("unexpected report");
}
BENCHMARK(BM_Dish_NetworksReportWithUnchangedMap)->Arg(0)->Arg(1)->ArgName("map")->Unit(benchmark::kMicrosecond);

}  // namespace
