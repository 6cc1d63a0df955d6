// The speed test runner against the iperf3 program on an emulated link shaped asymmetrically
// (download faster than upload), in one run:
//   client namespace --eth1-- [link emulator: delay, token buckets] --link1-- server namespace
// The runner runs its real speed test (real delays and run lengths) and iperf3 runs the same
// client runs (4 streams, 6 s after 6 s omitted, one each way), first with the server at the
// far end and no tunnel, then through the tunnel: the tunnel host in the client namespace,
// connected to the tunnel test peer in the server namespace, as the end-to-end tests set it up,
// with the server at the tunnel gateway. Counters: both figures each way, the runner's share of
// iperf3's, and the runner's time to its result. Needs CAP_NET_ADMIN, iperf3 and the programs
// built with the tests (the link emulator, the tunnel host, the command-line client, the test
// peer and the fake service, all next to this program); skipped without them.

#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_setup.h"
#include "rtc_base/sigslot.h"
#include "speedtest/speedtest.h"
#include "support/build_program.h"
#include "support/device_offloads.h"
#include "support/netns_harness.h"
#include "support/wait_until.h"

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

std::string EmulatorPath() { return brevanto_test::BuildProgramPath("brevanto_test_linkemu"); }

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

// iperf3's own figure for the runner's run, from its JSON output; 0 when it failed. A run
// refused because the server still ends the previous test is tried again, at most three times.
double Iperf3Run(const std::string& client_ns, bool download, const std::string& server = kServerIp) {
  const std::string command = NetnsHarness::ExecPrefix(client_ns) + "iperf3 -c " + server +
                              " -p 5201 -P 4 -t 6 -O 6 -J" + (download ? " -R" : "") + " 2>/dev/null";
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 0;
    std::string text;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) text.append(chunk, n);
    pclose(pipe);
    const double throughput = Speedtest::ParseResult(text.c_str(), false).throughput;
    if (throughput > 0) return throughput;
  }
  return 0;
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

// The mean of the figures that are there (a failed run gives 0).
double Mean(double a, double b) { return a > 0 && b > 0 ? (a + b) / 2 : std::max(a, b); }

// One comparison's figures, in bits per second and seconds.
struct Figures {
  double runner_down = 0, runner_up = 0, iperf_down = 0, iperf_up = 0, seconds = 0;
  // iperf3's figures before the runner, when it also ran then; 0 otherwise.
  double iperf_down_before = 0, iperf_up_before = 0;

  void Report(benchmark::State& state) const {
    state.counters["runner_down_mbit"] = runner_down / 1e6;
    state.counters["iperf3_down_mbit"] = iperf_down / 1e6;
    state.counters["down_ratio"] = iperf_down > 0 ? runner_down / iperf_down : 0;
    state.counters["runner_up_mbit"] = runner_up / 1e6;
    state.counters["iperf3_up_mbit"] = iperf_up / 1e6;
    state.counters["up_ratio"] = iperf_up > 0 ? runner_up / iperf_up : 0;
    state.counters["time_to_result_s"] = seconds;
    if (iperf_down_before > 0) state.counters["iperf3_down_before_mbit"] = iperf_down_before / 1e6;
    if (iperf_up_before > 0) state.counters["iperf3_up_before_mbit"] = iperf_up_before / 1e6;
  }
};

// The runner's speed test from `client_ns` against the iperf3 server at `server`, then the
// iperf3 program's runs with the same parameters. With `bracketed` iperf3 also runs before the
// runner and its figures are the mean of both, so that a link whose capacity drifts (the
// tunnel's, which shares the machine with everything else) is compared fairly. False when the
// runner or iperf3 gave no figures.
bool Compare(const std::string& client_ns, const std::string& server, bool bracketed, Figures* figures) {
  const double down_before = bracketed ? Iperf3Run(client_ns, true, server) : 0;
  const double up_before = bracketed ? Iperf3Run(client_ns, false, server) : 0;
  ResultWaiter waiter;
  std::unique_ptr<Speedtest> runner;
  Clock::time_point start;
  // The test thread is made inside the client namespace and stays there.
  brevanto_test::RunInNamespace(client_ns, [&] {
    runner = std::make_unique<Speedtest>();
    runner->SetServerIp(server);
    runner->SignalTestResult.connect(&waiter, &ResultWaiter::OnResult);
    runner->SignalTestError.connect(&waiter, &ResultWaiter::OnError);
    start = Clock::now();
    runner->StartTest(false);
  });
  const Json::Value result = waiter.Wait();
  figures->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  runner->StopTest();
  runner.reset();
  if (!result.isObject()) return false;
  figures->runner_down = result["download"].asDouble();
  figures->runner_up = result["upload"].asDouble();
  figures->iperf_down = Iperf3Run(client_ns, true, server);
  figures->iperf_up = Iperf3Run(client_ns, false, server);
  if (bracketed) {
    figures->iperf_down_before = down_before;
    figures->iperf_up_before = up_before;
    figures->iperf_down = Mean(figures->iperf_down, down_before);
    figures->iperf_up = Mean(figures->iperf_up, up_before);
  }
  return figures->iperf_down > 0 && figures->iperf_up > 0;
}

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

  Figures figures;
  for (auto _ : state) {
    if (!Compare(network.client, kServerIp, false, &figures)) {
      state.SkipWithError("the runner or iperf3 gave no figures");
      return;
    }
  }
  figures.Report(state);
}
BENCHMARK(BM_Speedtest_RunnerAgainstIperf3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The host's state as the command-line client reports it; empty when it gives none.
std::string HostState(const brevanto_test::EndToEndSetup& setup) {
  const std::string text = setup.Cli({"state"}, 20);
  Json::Value state;
  Json::Reader reader;
  return reader.parse(text, state) && state.isObject() ? state["state"].asString() : std::string();
}

// Polls the host's state every 500 ms for at most `seconds`; true once it is `wanted`.
bool WaitHostState(const brevanto_test::EndToEndSetup& setup, const std::string& wanted, int seconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  while (HostState(setup) != wanted) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return true;
}

// The same comparison through the tunnel, over one link of the same shape, iperf3 before and
// after the runner.
void BM_Speedtest_RunnerThroughTunnel(benchmark::State& state) {
  using brevanto_test::EndToEndSetup;
  if (!brevanto_test::HasNetAdmin()) {
    state.SkipWithError("needs CAP_NET_ADMIN to build the emulated link; skipped");
    return;
  }
  if (!HaveIperf3()) {
    state.SkipWithError("needs iperf3; skipped");
    return;
  }
  for (const char* program : {"brevanto_test_linkemu", "brevanto_tunnel_host", "brevanto_cli", "brevanto_test_peer",
                              "brevanto_fake_service"}) {
    if (access(brevanto_test::BuildProgramPath(program).c_str(), X_OK) != 0) {
      state.SkipWithError((std::string(program) + " missing (build it with the tests in this folder)").c_str());
      return;
    }
  }
  NetnsHarness harness;
  EndToEndSetup setup(harness);
  // Unshaped by the set-up; shaped below as the link of the comparison without the tunnel.
  if (!setup.Build({{0, kDelayMs, 0, 0}})) {
    state.SkipWithError(("end-to-end set-up not built: " + setup.error()).c_str());
    return;
  }
  const std::string& middle = setup.network().links[0].middle;
  if (!Shape(harness, middle, "s", kUploadKbit) || !Shape(harness, middle, "c", kDownloadKbit)) {
    state.SkipWithError(("link not shaped: " + harness.error()).c_str());
    return;
  }
  std::string answer;
  if (!setup.StartHost(60000) || !WaitHostState(setup, "LOGGED_OUT", 30) || !setup.SignIn(&answer) ||
      !WaitHostState(setup, "LOGGED_IN", 60)) {
    state.SkipWithError(("the host did not sign in: " + setup.error() + answer).c_str());
    return;
  }
  setup.Cli({"connect"}, 90);
  if (!WaitHostState(setup, "CONNECTED", 90)) {
    state.SkipWithError("the host did not connect");
    return;
  }
  const std::string log = setup.folder() + "/iperf3-server.log";
  if (harness.StartProcess(setup.network().server,
                           {"/usr/bin/iperf3", "-s", "--forceflush", "-B", EndToEndSetup::kResolverIp, "-p", "5201"},
                           log) < 0 ||
      !brevanto_test::WaitForFileText(log, "Server listening", std::chrono::seconds(20))) {
    state.SkipWithError("iperf3 server not started");
    return;
  }

  Figures figures;
  for (auto _ : state) {
    if (!Compare(setup.network().client, EndToEndSetup::kResolverIp, true, &figures)) {
      state.SkipWithError("the runner or iperf3 gave no figures through the tunnel");
      return;
    }
  }
  figures.Report(state);
}
BENCHMARK(BM_Speedtest_RunnerThroughTunnel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
