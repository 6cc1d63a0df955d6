// The desktop application's CPU use: the real program with its shipped page under an Xvfb and
// a session bus of the benchmark's own, beside a stand-in tunnel host (the engine's API on
// 127.0.0.1:9330 and the provider channel) that reports a connected tunnel over two adapters
// and, while a statistics subscription lasts (60 s, as the engine keeps one), sends the
// connection statistics every second. The window is opened and closed through the status
// item's menu, as a user does. Figures: the program and its web processes together, in per
// cent of one core, over a 20-s window. Needs root (a network namespace of its own, for the
// fixed API address).
#include <benchmark/benchmark.h>
#include <glib.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/ui/app/app_process.h"
#include "desktop/ui/display_session.h"
#include "desktop/ui/fake_host/fake_tunnel_host.h"
#include "desktop/ui/status_area_watcher.h"
#include "support/build_program.h"

namespace {

using Clock = std::chrono::steady_clock;
using brevanto_test::AppHome;
using brevanto_test::AppProcess;
using brevanto_test::FakeTunnelHost;

constexpr int kApiPort = 9330;
constexpr auto kMeasure = std::chrono::seconds(20);
constexpr auto kSettle = std::chrono::seconds(5);
// How long the engine keeps a statistics subscription.
constexpr auto kSubscription = std::chrono::seconds(60);

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  Json::parseFromStream(builder, in, &value, nullptr);
  return value;
}

// Seconds of CPU that `root` and every process below it have used so far.
double CpuSeconds(pid_t root) {
  std::map<pid_t, std::pair<pid_t, double>> processes;  // pid: parent, seconds
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t end = line.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(line.substr(end + 2));
    std::string value;
    std::vector<std::string> items;
    while (fields >> value) items.push_back(value);
    // From the state on: ppid is the 2nd, utime the 12th and stime the 13th.
    if (items.size() < 13) continue;
    processes[static_cast<pid_t>(std::stol(name))] = {static_cast<pid_t>(std::stol(items[1])),
                                                       (std::stod(items[11]) + std::stod(items[12])) / tick};
  }
  double total = 0;
  for (const auto& [pid, process] : processes) {
    for (pid_t walk = pid; walk > 1;) {
      if (walk == root) {
        total += process.second;
        break;
      }
      auto parent = processes.find(walk);
      walk = parent == processes.end() ? 0 : parent->second.first;
    }
  }
  return total;
}

// The program and its stand-in host, made once for both figures.
class Session {
 public:
  static Session* Get(std::string* why) {
    static std::string reason;
    static Session* session = [] {
      if (!EnterOwnNetwork()) {
        reason = "needs root for a network namespace of its own (the page's API address is fixed)";
        return static_cast<Session*>(nullptr);
      }
      if (!brevanto_test::DisplaySession::Get()) {
        reason = "no display: " + brevanto_test::DisplaySession::reason();
        return static_cast<Session*>(nullptr);
      }
      auto* made = new Session();
      // The program, the stand-in host and the display go when the benchmark ends.
      std::atexit([] {
        std::string unused;
        delete Get(&unused);
        brevanto_test::DisplaySession::Stop();
      });
      if (!made->Start(&reason)) return static_cast<Session*>(nullptr);
      return made;
    }();
    *why = reason;
    return session;
  }

  ~Session() {
    stopping_.store(true);
    if (feeder_.joinable()) feeder_.join();
    if (app_) {
      app_->Signal(SIGTERM);
      app_->WaitExit(std::chrono::seconds(30));
    }
  }

  // Opens (true) or closes the window through the status item's "Open Brevanto".
  bool ShowWindow(bool shown) {
    if (shown_ == shown) return true;
    const size_t before = Count(shown ? "[Control Center] Showing app" : "[Control Center] Hiding app");
    if (!watcher_->Click("Open Brevanto")) return false;
    shown_ = shown;
    return WaitFor([&] {
      return Count(shown ? "[Control Center] Showing app" : "[Control Center] Hiding app") > before;
    }, std::chrono::seconds(30));
  }
  // Waits until the statistics flow (true) or have stopped.
  bool WaitStatistics(bool flowing) {
    return WaitFor([&] { return Subscribed() == flowing; }, kSubscription + std::chrono::seconds(30));
  }
  double Measure() {
    Pump(kSettle);
    const double before = CpuSeconds(app_->pid());
    const auto start = Clock::now();
    Pump(kMeasure);
    const double used = CpuSeconds(app_->pid()) - before;
    return 100.0 * used / std::chrono::duration<double>(Clock::now() - start).count();
  }
  size_t StatisticsSent() const { return statistics_sent_.load(); }

 private:
  static bool EnterOwnNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) close(fd);
    return up;
  }

  bool Start(std::string* why) {
    watcher_ = brevanto_test::StatusAreaWatcher::Shared();
    if (!watcher_) {
      *why = "the status-area watcher could not own its name";
      return false;
    }
    // A user who has allowed the tunnel before, on an earlier launch.
    const std::string config = home_.path() + "/config/brevanto";
    std::filesystem::create_directories(config);
    std::ofstream(config + "/vpn-profiles.json")
        << R"({"profiles":[{"enabled":true,"identifier":"bench","localizedDescription":"Brevanto-SystemExtension",)"
        << R"("onDemandEnabled":false,"onDemandRules":[],"protocolConfiguration":{"serverAddress":"127.0.0.1:9339"},)"
        << R"("revision":1}],"revision":1})";
    std::ofstream(config + "/defaults.json") << R"({"numberOfAppLaunches":3,"showConnectStartupPopup":true,)"
                                             << R"("vpnProfileDescription":"Brevanto-SystemExtension"})";
    host_.OnCommand([this](const Json::Value& command) { Answer(command); });
    if (!host_.ServeApi(kApiPort) ||
        !host_.ServeProviderChannel(home_.RuntimeFolder() + "/brevanto/provider.sock")) {
      *why = "the stand-in host could not serve";
      return false;
    }
    feeder_ = std::thread([this] { Feed(); });
    app_ = std::make_unique<AppProcess>(
        AppProcess::Options{{}, "", {"BREVANTO_RESOURCE_DIR=" + brevanto_test::BuildProgramPath("../share/brevanto")}},
        home_);
    if (!watcher_->WaitForItem()) {
      *why = "the program's status item never registered";
      return false;
    }
    // The program opens its window once the engine is ready; it is then shown.
    shown_ = true;
    if (!WaitStatistics(true)) {
      *why = "the page never asked for statistics";
      return false;
    }
    return true;
  }

  size_t Count(const std::string& line) const {
    const std::string logs = home_.Logs();
    size_t count = 0;
    for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) ++count;
    return count;
  }

  // Lets time pass while the status-area watcher, whose bus calls are answered on this
  // thread's context, keeps answering.
  static void Pump(Clock::duration duration) {
    const auto deadline = Clock::now() + duration;
    while (Clock::now() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  template <class Done>
  bool WaitFor(Done done, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      Pump(std::chrono::milliseconds(100));
    }
    return true;
  }

  bool Subscribed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return Clock::now() < subscribed_until_;
  }

  // The engine's answers to what the page and the client layer ask for.
  void Answer(const Json::Value& command) {
    const std::string name = command[0].asString();
    if (name == "request_current_state") {
      host_.Send("report_current_state", Parse(R"({"state":6,"testingSpeed":0,"sessionUUID":"bench"})"));
    } else if (name == "request_networks") {
      host_.Send("report_networks", Parse(R"([
          {"guid":"eth1","name":"eth1","type":"Ethernet","isp":"Fiber Co","priority":200,"connectionState":2,
           "limits":{"usage":1500000000,"usageDaily":2000000,"max":0,"resetDay":1}},
          {"guid":"wlan0","name":"wlan0","type":"Wi-Fi","isp":"Cable Co","priority":200,"connectionState":2,
           "limits":{"usage":800000000,"usageDaily":1000000,"max":0,"resetDay":1}}])"));
    } else if (name == "request_connection_settings") {
      host_.Send("report_connection_settings", Parse(R"({"algorithm":"SP","transport_mode":"auto","startup_connect":false})"));
    } else if (name == "request_privacy_settings") {
      host_.Send("report_privacy_settings", Parse(R"({"killswitch":false})"));
    } else if (name == "request_vendor_local_settings") {
      host_.Send("report_vendor_local_settings", Parse("{}"));
    } else if (name == "request_connected_server") {
      host_.Send("report_connected_server", Parse(R"({"longName":"Bench server","city":"Berlin"})"));
    } else if (name == "stat_subscribe" && command[1]["enable"].asBool()) {
      std::lock_guard<std::mutex> lock(mutex_);
      subscribed_until_ = Clock::now() + kSubscription;
    }
  }

  // One statistics report a second while subscribed, with rates that change.
  void Feed() {
    for (uint64_t second = 0; !stopping_.load(); ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!Subscribed()) continue;
      const uint64_t up = 3000000 + (second % 7) * 250000;
      const uint64_t down = 12000000 + (second % 5) * 900000;
      Json::Value stats = Parse(R"({"connections":[
          {"guid":"eth1","protocol":"udp","cnnct":true},{"guid":"wlan0","protocol":"udp","cnnct":true},
          {"guid":"brevanto","cnnct":true}]})");
      stats["connections"][0]["sndBps"] = Json::UInt64(up / 2);
      stats["connections"][0]["rcvBps"] = Json::UInt64(down / 2);
      stats["connections"][1]["sndBps"] = Json::UInt64(up - up / 2);
      stats["connections"][1]["rcvBps"] = Json::UInt64(down - down / 2);
      stats["connections"][2]["sndBps"] = Json::UInt64(up);
      stats["connections"][2]["rcvBps"] = Json::UInt64(down);
      host_.Send("report_connection_stats", stats);
      host_.Send("report_session_stats", Json::Value(Json::objectValue));
      ++statistics_sent_;
    }
  }

  AppHome home_;
  FakeTunnelHost host_;
  brevanto_test::StatusAreaWatcher* watcher_ = nullptr;
  std::unique_ptr<AppProcess> app_;
  std::thread feeder_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> statistics_sent_{0};
  std::mutex mutex_;
  Clock::time_point subscribed_until_;  // guarded by mutex_
  bool shown_ = false;
};

void Report(benchmark::State& state, double percent) {
  state.SetIterationTime(std::chrono::duration<double>(kMeasure).count());
  state.counters["cpu_percent_of_a_core"] = percent;
}

void BM_DesktopApp_WindowOpenStatisticsStreaming(benchmark::State& state) {
  std::string why;
  Session* session = Session::Get(&why);
  if (!session) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    if (!session->ShowWindow(true) || !session->WaitStatistics(true)) return state.SkipWithError("the window did not open");
    const size_t before = session->StatisticsSent();
    Report(state, session->Measure());
    state.counters["statistics_reports"] = static_cast<double>(session->StatisticsSent() - before);
  }
}
BENCHMARK(BM_DesktopApp_WindowOpenStatisticsStreaming)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DesktopApp_IdleWindowClosed(benchmark::State& state) {
  std::string why;
  Session* session = Session::Get(&why);
  if (!session) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    if (!session->ShowWindow(false)) return state.SkipWithError("the window did not close");
    // The page stops renewing its subscription; the engine's lapses within a minute.
    if (!session->WaitStatistics(false)) return state.SkipWithError("the statistics never stopped");
    Report(state, session->Measure());
  }
}
BENCHMARK(BM_DesktopApp_IdleWindowClosed)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
