// The speed test runner against the iperf3 program on the same emulated link, shaped
// asymmetrically (download faster than upload), in one run:
//   client namespace --eth1-- [link emulator: delay, token buckets] --link1-- server namespace
// The runner runs its real speed test (real delays and run lengths) with the server at the
// far end and no tunnel; iperf3 runs the same client runs (4 streams, 6 s after 6 s omitted,
// one each way). Counters: both figures each way, the runner's share of iperf3's, and the
// runner's time to its result. Needs CAP_NET_ADMIN, iperf3 and brevanto_test_linkemu (built
// with the tests, one folder above this program); skipped without them.

#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/sigslot.h"
#include "speedtest/speedtest.h"
#include "support/device_offloads.h"
#include "support/netns_harness.h"

namespace {

using brevanto::Speedtest;
using brevanto_test::NetnsHarness;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerIp = "10.234.0.1";
constexpr const char* kClientIp = "10.234.1.2";
constexpr const char* kGatewayIp = "10.234.1.1";
constexpr int kDownloadKbit = 40000;
constexpr int kUploadKbit = 12000;
constexpr int kDelayMs = 10;

std::string EmulatorPath() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return "";
  std::string path(self, static_cast<size_t>(length));
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/') + 1) + "brevanto_test_linkemu";
}

bool HaveIperf3() { return system("command -v iperf3 >/dev/null 2>&1") == 0; }

// A token bucket on `device`'s egress in `ns`, as the link emulator shapes its devices.
bool Shape(NetnsHarness& harness, const std::string& ns, const std::string& device, int rate_kbit) {
  const int rate_bytes = rate_kbit * 1000 / 8;
  const int limit = std::max(32768, rate_bytes / 20);
  const int burst = std::max(16384, rate_bytes / 250);
  return harness.Run(NetnsHarness::ExecPrefix(ns) + "tc qdisc replace dev " + device + " root tbf rate " +
                     std::to_string(rate_kbit) + "kbit burst " + std::to_string(burst) + " limit " +
                     std::to_string(limit));
}

struct Network {
  std::string client;
  std::string server;
};

bool BuildNetwork(NetnsHarness& harness, Network* network, std::string* error) {
  const std::string emulator = EmulatorPath();
  if (access(emulator.c_str(), X_OK) != 0) {
    *error = emulator + " missing (build the tests in this folder)";
    return false;
  }
  const std::string folder = harness.AddFolder("speedtest");
  network->client = harness.AddNamespace("client");
  network->server = harness.AddNamespace("server");
  const std::string middle = harness.AddNamespace("link1");
  if (folder.empty() || network->client.empty() || network->server.empty() || middle.empty()) {
    *error = harness.error();
    return false;
  }
  bool offloads = true;
  const auto prepare = [&](const std::string& ns, const std::string& device) {
    brevanto_test::RunInNamespace(ns, [&] { offloads = offloads && brevanto_test::DisableOffloads(device, error); });
    return offloads;
  };
  const bool built =
      harness.AddVeth(network->client, "eth1", middle, "c") && harness.AddVeth(middle, "s", network->server, "link1") &&
      prepare(network->client, "eth1") && prepare(network->server, "link1") &&
      harness.AddAddress(network->client, "eth1", std::string(kClientIp) + "/24") &&
      harness.AddAddress(network->server, "link1", std::string(kGatewayIp) + "/24") &&
      harness.AddAddress(network->server, "lo", std::string(kServerIp) + "/32") &&
      harness.Ip(network->client, std::string("route add default via ") + kGatewayIp + " dev eth1");
  if (!built) {
    if (error->empty()) *error = harness.error();
    return false;
  }
  const std::string log = folder + "/link1.log";
  const pid_t pid = harness.StartProcess(middle,
                                         {emulator, "--dev-a", "c", "--dev-b", "s", "--control",
                                          folder + "/link1.sock", "--delay-ms", std::to_string(kDelayMs)},
                                         log);
  bool ready = false;
  for (int i = 0; i < 500 && pid > 0 && !ready; ++i) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) ready |= line.rfind("ready", 0) == 0;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // "s" sends towards the server (upload), "c" towards the client (download).
  if (!ready || !Shape(harness, middle, "s", kUploadKbit) || !Shape(harness, middle, "c", kDownloadKbit)) {
    *error = ready ? harness.error() : "link emulator not ready, see " + log;
    return false;
  }
  return true;
}

// iperf3's own figure for the runner's run, from its JSON output; 0 when it failed.
double Iperf3Run(const std::string& client_ns, bool download) {
  const std::string command = NetnsHarness::ExecPrefix(client_ns) + "iperf3 -c " + kServerIp +
                              " -p 5201 -P 4 -t 6 -O 6 -J" + (download ? " -R" : "") + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  std::string text;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) text.append(chunk, n);
  pclose(pipe);
  return Speedtest::ParseResult(text.c_str(), false).throughput;
}

class ResultWaiter : public sigslot::has_slots<> {
 public:
  void OnResult(Json::Value result) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = std::move(result);
    done_ = true;
    wake_.notify_all();
  }
  void OnError(std::string, Speedtest::TestType) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    wake_.notify_all();
  }
  // The result, or null after an error or five minutes.
  Json::Value Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::minutes(5), [this] { return done_; });
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  Json::Value result_;
};

void BM_Speedtest_RunnerAgainstIperf3(benchmark::State& state) {
  if (!brevanto_test::HasNetAdmin()) {
    state.SkipWithError("needs CAP_NET_ADMIN to build the emulated link; skipped");
    return;
  }
  if (!HaveIperf3()) {
    state.SkipWithError("needs iperf3; skipped");
    return;
  }
  NetnsHarness harness;
  Network network;
  std::string error;
  if (!BuildNetwork(harness, &network, &error)) {
    state.SkipWithError(("emulated link not built: " + error).c_str());
    return;
  }
  const std::string folder = harness.AddFolder("server");
  if (harness.StartProcess(network.server, {"/usr/bin/iperf3", "-s", "-B", kServerIp, "-p", "5201"},
                           folder + "/iperf3.log") < 0) {
    state.SkipWithError("iperf3 server not started");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  double runner_down = 0, runner_up = 0, iperf_down = 0, iperf_up = 0, seconds = 0;
  for (auto _ : state) {
    ResultWaiter waiter;
    std::unique_ptr<Speedtest> runner;
    Clock::time_point start;
    // The test thread is made inside the client namespace and stays there.
    brevanto_test::RunInNamespace(network.client, [&] {
      runner = std::make_unique<Speedtest>();
      runner->SetServerIp(kServerIp);
      runner->SignalTestResult.connect(&waiter, &ResultWaiter::OnResult);
      runner->SignalTestError.connect(&waiter, &ResultWaiter::OnError);
      start = Clock::now();
      runner->StartTest(false);
    });
    const Json::Value result = waiter.Wait();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    runner->StopTest();
    runner.reset();
    if (!result.isObject()) {
      state.SkipWithError("the runner gave no result");
      return;
    }
    runner_down = result["download"].asDouble();
    runner_up = result["upload"].asDouble();
    iperf_down = Iperf3Run(network.client, true);
    iperf_up = Iperf3Run(network.client, false);
  }
  state.counters["runner_down_mbit"] = runner_down / 1e6;
  state.counters["iperf3_down_mbit"] = iperf_down / 1e6;
  state.counters["down_ratio"] = iperf_down > 0 ? runner_down / iperf_down : 0;
  state.counters["runner_up_mbit"] = runner_up / 1e6;
  state.counters["iperf3_up_mbit"] = iperf_up / 1e6;
  state.counters["up_ratio"] = iperf_up > 0 ? runner_up / iperf_up : 0;
  state.counters["time_to_result_s"] = seconds;
}
BENCHMARK(BM_Speedtest_RunnerAgainstIperf3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
