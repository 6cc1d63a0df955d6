// The adapter manager's enumeration work, over a hand-built list of 50 interfaces with an
// IPv4 and two global IPv6 addresses each: applying a result on "main" (nothing changed, or
// one address changed with its event line written), and the conversion plus the hardware-port
// pass that run on "net-enum", over a 50-entry copy of the kernel's network class folder.
// Log lines are formatted into a sink that drops them, as the engine's info log would take them.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_event_logger.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "tests/webrtc/fake_interface_source.h"
#include "webrtc/brevanto_network.h"

namespace {

using brevanto::BrevantoNetworkManager;
using brevanto::NetEnumInputs;
using brevanto::NetEnumResult;
using brevanto_test::FakeInterface;
using brevanto_test::IfAddrsList;

constexpr int kInterfaces = 50;

class DroppingSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string&) override {}
};

// Interface i is "enp<i>s0" with 10.<i>.0.<host>/24 and two /64s of 2001:db8:<i>:1 and :2.
std::vector<FakeInterface> Interfaces(int first_host) {
  std::vector<FakeInterface> interfaces;
  for (int i = 0; i < kInterfaces; ++i) {
    const std::string name = "enp" + std::to_string(i) + "s0";
    const int host = i == 0 ? first_host : 10;
    interfaces.push_back({name, "10." + std::to_string(i) + ".0." + std::to_string(host), 24});
    interfaces.push_back({name, "2001:db8:" + std::to_string(i) + ":1::10", 64});
    interfaces.push_back({name, "2001:db8:" + std::to_string(i) + ":2::10", 64});
  }
  return interfaces;
}

// A fresh folder, removed with its content.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/brevanto_bench_XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The kernel's network class folder as it shows a wired Ethernet device.
void AddEthernetDevice(const ScratchDir& dir, const std::string& name) {
  const std::string entry = dir.File("class/net/" + name);
  const std::string hardware = dir.File("devices/" + name);
  const std::string driver = dir.File("drivers/e1000e");
  std::filesystem::create_directories(entry);
  std::filesystem::create_directories(hardware);
  std::filesystem::create_directories(driver);
  WriteText(entry + "/type", "1\n");
  WriteText(entry + "/uevent", "INTERFACE=" + name + "\nIFINDEX=2\n");
  std::filesystem::create_symlink(hardware, entry + "/device");
  std::filesystem::create_symlink(driver, hardware + "/driver");
}

// A started manager on the calling thread with an event log, and the port folder of the
// interfaces (all Ethernet devices).
class Fixture {
 public:
  Fixture() {
    rtc::LogMessage::AddLogToStream(&sink_, rtc::LS_INFO);
    for (int i = 0; i < kInterfaces; ++i) AddEthernetDevice(dir_, "enp" + std::to_string(i) + "s0");
    manager_.set_hardware_port_root(dir_.File("class/net"));
    logger_.Initialize(dir_.File("events.txt"));
    manager_.SetEventLogger(&logger_);
    manager_.StartUpdating();
  }
  ~Fixture() {
    manager_.StopUpdating();
    rtc::LogMessage::RemoveLogToStream(&sink_);
  }

  // What one enumeration of the list with `first_host` would hand to "main".
  NetEnumResult Result(int first_host) {
    NetEnumResult result;
    IfAddrsList list(Interfaces(first_host));
    const NetEnumInputs inputs = manager_.SnapshotEnumInputs();
    manager_.ConvertIfAddrs(list.head(), true, &result.networks, inputs);
    result.findings = manager_.GatherFriendlyNames(result.networks, inputs, true);
    result.ok = true;
    return result;
  }

  BrevantoNetworkManager& manager() { return manager_; }
  size_t EventFileSize() const { return std::filesystem::file_size(dir_.File("events.txt")); }

 private:
  DroppingSink sink_;
  rtc::AutoThread main_;
  ScratchDir dir_;
  brevanto::JsonEventLogger logger_;
  BrevantoNetworkManager manager_;
};

void BM_NetworkManager_ApplyUnchanged(benchmark::State& state) {
  Fixture fixture;
  NetEnumResult first = fixture.Result(10);
  fixture.manager().OnNetworksReady(&first);
  const size_t events = fixture.EventFileSize();
  for (auto _ : state) {
    state.PauseTiming();
    NetEnumResult result = fixture.Result(10);
    state.ResumeTiming();
    fixture.manager().OnNetworksReady(&result);
  }
  if (fixture.EventFileSize() != events) state.SkipWithError("an unchanged list wrote events");
}
BENCHMARK(BM_NetworkManager_ApplyUnchanged)->Unit(benchmark::kMicrosecond);

void BM_NetworkManager_ApplyOneAddressChanged(benchmark::State& state) {
  Fixture fixture;
  NetEnumResult first = fixture.Result(10);
  fixture.manager().OnNetworksReady(&first);
  const size_t events = fixture.EventFileSize();
  int host = 10;
  for (auto _ : state) {
    state.PauseTiming();
    host = host == 10 ? 11 : 10;
    NetEnumResult result = fixture.Result(host);
    state.ResumeTiming();
    fixture.manager().OnNetworksReady(&result);
  }
  if (fixture.EventFileSize() == events) state.SkipWithError("no event line written");
}
BENCHMARK(BM_NetworkManager_ApplyOneAddressChanged)->Unit(benchmark::kMicrosecond);

void BM_NetworkManager_ConvertAndReadPorts(benchmark::State& state) {
  Fixture fixture;
  IfAddrsList list(Interfaces(10));
  const NetEnumInputs inputs;
  size_t names = 0;
  for (auto _ : state) {
    brevanto::BrevantoNetworkList networks;
    fixture.manager().ConvertIfAddrs(list.head(), true, &networks, inputs);
    const brevanto::FriendlyNameFindings findings = fixture.manager().GatherFriendlyNames(networks, inputs, true);
    names = findings.names.size();
    benchmark::DoNotOptimize(networks.data());
  }
  if (names != kInterfaces) state.SkipWithError("the port pass missed interfaces");
}
BENCHMARK(BM_NetworkManager_ConvertAndReadPorts)->Unit(benchmark::kMicrosecond);

}  // namespace
