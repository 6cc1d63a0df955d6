#ifndef TESTS_CLIENTSDK_HOST_HARNESS_H_
#define TESTS_CLIENTSDK_HOST_HARNESS_H_

#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/fake_tunnel_provider.h"
#include "clientsdk/packet_processor.h"
#include "clientsdk/tunnel_host.h"
#include "foundation/defaults_store.h"
#include "support/temp_dir.h"

namespace brevanto_test {

// An engine host started with fakes: the engine records every command text it is handed
// (and the host's command-handler calls, in one journal), the exit step's probes and pause
// follow the knobs below on a fake monotonic clock, the startup connect's jobs wait for the
// test to run them, and the group defaults live in a fresh folder.
class HostHarness {
 public:
  // `stoppedAtQuestion`: isDaemonStopped answers true from this question on (1 = the first);
  // 0 never. `takesCommandsAtQuestion`: engineTakesCommands likewise (1 = at once).
  struct Knobs {
    int stoppedAtQuestion = 1;
    int takesCommandsAtQuestion = 1;
    double uptimeSeconds = 1000;
    std::optional<std::string> reply = std::string("[]");
    // What the engine publishes while it handles a command that waits for its events.
    std::vector<std::string> events;
  };

  class Handler : public brevanto::TunnelCommandHandler {
   public:
    explicit Handler(HostHarness* harness) : harness_(harness) {}
    void startTunnel(bool, bool, int) override {}
    void startExtensionMessaging() override { harness_->Journal("startExtensionMessaging"); }
    void suspendExtensionMessagingTimer() override { harness_->Journal("suspendExtensionMessagingTimer"); }

   private:
    HostHarness* harness_;
  };

  HostHarness() = default;
  ~HostHarness() { host.reset(); }

  brevanto::TunnelHost::Environment Env() {
    brevanto::TunnelHost::Environment env;
    env.startEngine = [](uint16_t, bool) {};
    env.commandHandler = handler_;
    env.groupDefaults = [this] { return defaults; };
    env.ownDefaults = [this] { return defaults; };
    env.startPathMonitor = [] { return true; };
    env.startMemoryWatcher = [](std::function<void(int)>) { return std::shared_ptr<void>(); };
    env.takeOverSettings = [] {};
    env.packetProcessor = &processor_;
    env.deliverMessage = [this](const std::string& text, bool want_reply) -> std::optional<std::string> {
      Journal("deliver " + text + (want_reply ? " (reply)" : ""));
      if (!want_reply) return std::nullopt;
      return knobs.reply;
    };
    env.askEngine = [this](const std::string& command, int64_t) {
      Journal("ask " + command);
      return knobs.events;
    };
    env.isDaemonStopped = [this] {
      const int question = ++questions;
      return knobs.stoppedAtQuestion > 0 && question >= knobs.stoppedAtQuestion;
    };
    env.engineTakesCommands = [this] {
      return knobs.takesCommandsAtQuestion > 0 && questions + 1 >= knobs.takesCommandsAtQuestion;
    };
    env.pause = [this](int64_t ms) {
      ++pauses;
      clock_ns += ms * 1000000;
    };
    env.monotonicNowNs = [this] { return clock_ns.load(); };
    env.uptimeSeconds = [this] { return knobs.uptimeSeconds; };
    env.nowSeconds = [] { return 1.7e9; };
    env.scheduleStartupConnect = [this](std::function<void()> job) {
      std::lock_guard<std::mutex> lock(mutex_);
      scheduled_.push_back(std::move(job));
    };
    env.stateFolders = [this] { return folders; };
    return env;
  }

  // Makes and starts the host; `options` is a JSON object text or empty.
  void Start(const std::string& options = std::string(), bool withDefaults = true) {
    if (!withDefaults) defaults = nullptr;
    host = std::make_unique<brevanto::TunnelHost>(Env());
    Json::Value parsed;
    if (!options.empty()) parsed = Parse(options);
    host->runDaemon(
        9330, provider, options.empty() ? nullptr : &parsed, false,
        [this](const std::optional<std::string>& error) { Journal("start completion " + error.value_or("ok")); });
  }

  // Runs the startup connect jobs handed over so far; their count.
  size_t RunScheduled() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs.swap(scheduled_);
    }
    for (auto& job : jobs) job();
    return jobs.size();
  }

  void Journal(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.push_back(entry);
  }
  std::vector<std::string> journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
  }
  // The texts handed to the engine that begin with `prefix`.
  std::vector<std::string> Delivered(const std::string& prefix) const {
    std::vector<std::string> texts;
    for (const std::string& entry : journal()) {
      if (entry.rfind("deliver " + prefix, 0) == 0) texts.push_back(entry.substr(8));
    }
    return texts;
  }
  void ClearJournal() {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.clear();
  }

  static Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return Json::Value();
    return value;
  }

  TempDir dir;
  std::shared_ptr<foundation::DefaultsStore> defaults =
      std::make_shared<foundation::DefaultsStore>(dir.File("group"), "defaults");
  std::shared_ptr<FakeTunnelProvider> provider = std::make_shared<FakeTunnelProvider>();
  brevanto::TunnelHost::StateFolders folders;
  Knobs knobs;
  std::atomic<int> questions{0};
  std::atomic<int> pauses{0};
  std::atomic<int64_t> clock_ns{5000000000};
  std::unique_ptr<brevanto::TunnelHost> host;

 private:
  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>(this);
  brevanto::PacketProcessor processor_;
  mutable std::mutex mutex_;
  std::vector<std::string> journal_;              // guarded by mutex_
  std::vector<std::function<void()>> scheduled_;  // guarded by mutex_
};

}  // namespace brevanto_test

#endif  // TESTS_CLIENTSDK_HOST_HARNESS_H_
