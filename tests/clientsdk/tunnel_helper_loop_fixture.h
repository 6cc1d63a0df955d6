// A profile manager on a loop of its own, over the in-memory profile store, a tunnel whose
// status and host version the test sets, and a fake systemd manager; its timers run on a fake
// clock that the test advances.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientsdk/fake_systemd_manager.h"
#include "clientsdk/tunnel_helper_fakes.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/tunnel_helper_install.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/worker_pool.h"
#include "rtc_base/time_utils.h"
#include "support/run_on_loop.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace brevanto_test {

// The fake tunnel, with the build version of a host that runs.
class VersionedTunnelConnection : public FakeTunnelConnection {
 public:
  using FakeTunnelConnection::FakeTunnelConnection;
  std::string hostVersion() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
  }
  void SetHostVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = version;
  }
  // A start is accepted and the tunnel then connects, as with a host that is coming up.
  void startVPNTunnel(const Json::Value& options, StartDone done) override {
    FakeTunnelConnection::startVPNTunnel(options, std::move(done));
    if (!startError) Notify(NEVPNStatus::connecting);
  }

 private:
  mutable std::mutex mutex_;
  std::string version_;  // guarded by mutex_
};

class RecordingHelperDelegate : public brevanto::client::TunnelHelperDelegate {
 public:
  void profileDidFail(const std::optional<PlatformError>& error) override { failures.push_back(error); }
  void tunnelStateUpdated(NEVPNStatus status) override { states.push_back(status); }
  std::vector<std::optional<PlatformError>> failures;  // loop thread only
  std::vector<NEVPNStatus> states;                     // loop thread only
};

// What a completion (bool, error) was called with.
struct HelperResult {
  bool success = false;
  std::optional<PlatformError> error;
};

class TunnelHelperLoopFixture : public ::testing::Test {
 protected:
  using TunnelHelper = brevanto::client::TunnelHelper;

  template <class Job>
  auto OnLoop(Job job) {
    return brevanto_test::RunOnLoop(loop_, std::move(job));
  }
  // Waits until `done` holds when looked at on the loop.
  template <class Done>
  bool Eventually(Done done) {
    return WaitUntil([&] { return OnLoop([&] { return done(); }); });
  }
  void SetUp() override {
    runner_ = std::thread([this] { loop_.run(); });
    TunnelHelper::suppressStartupConnectOnce = false;
    for (const char* name : {TunnelHelper::kKeepPopoverOpenNotification, TunnelHelper::kRebootRequiredNotification}) {
      tokens_.push_back(Center().AddObserver(name, [this](const std::string& posted, const std::string& object) {
        Record("posted " + posted + " " + object);
      }));
    }
    manager_.SetLoadState("brevanto-tunnel.service", "loaded");
    OnLoop([this] {
      TunnelHelper::Environment env;
      env.loop = &loop_;
      env.preferences = preferences_;
      env.connection = connection_;
      env.defaults = defaults_;
      env.center = &Center();
      env.log = [this](const std::string& line) { Record(line); };
      env.installation = std::make_shared<brevanto::client::SystemdTunnelHostInstallation>(
          [this] { return manager_.OpenClient(); }, [this] { return member_.load(); });
      helper_ = TunnelHelper::create(std::move(env));
      helper_->setTunnelDelegate(delegate_);
      helper_->setUseSystemExtension([this] { return useSystemExtension_.load(); });
      return 0;
    });
  }
  void TearDown() override {
    for (uint64_t token : tokens_) Center().RemoveObserver(token);
    OnLoop([this] {
      helper_.reset();
      return 0;
    });
    // A check still on a worker answers to the loop and the fake manager, which must outlive it.
    EXPECT_TRUE(foundation::WorkerPool::shared().waitUntilIdle(10000));
    OnLoop([] { return 0; });
    loop_.quit();
    runner_.join();
    TunnelHelper::suppressStartupConnectOnce = false;
  }
  // Log lines and posts, in order.
  void Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(line);
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : Events()) n += line.find(text) != std::string::npos;
    return n;
  }
  // Position of the first event that holds `text`; -1 when none does.
  int IndexOf(const std::string& text) {
    const std::vector<std::string> events = Events();
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  bool Logged(const std::string& text) {
    return WaitUntil([&] { return Count(text) > 0; });
  }
  // Runs the loop's delayed jobs that are due `ms` from now, once everything posted so far has run.
  // The first round lets a job that runs now finish, the second runs what it posted.
  void Advance(int64_t ms) {
    OnLoop([] { return 0; });
    OnLoop([] { return 0; });
    clock_.AdvanceTimeMillis(ms);
    OnLoop([] { return 0; });
  }
  static foundation::NotificationCenter& Center() {
    // Lives as long as the process: a job that still runs after the test may post to it.
    static foundation::NotificationCenter* const center = new foundation::NotificationCenter();
    return *center;
  }

  rtc::ScopedFakeClock clock_;
  foundation::MainLoop loop_;
  TempDir dir_;
  std::shared_ptr<foundation::DefaultsStore> defaults_ =
      std::make_shared<foundation::DefaultsStore>(dir_.path(), "defaults");
  std::shared_ptr<FakeVpnPreferences> preferences_ = std::make_shared<FakeVpnPreferences>(loop_);
  std::shared_ptr<VersionedTunnelConnection> connection_ = std::make_shared<VersionedTunnelConnection>(loop_);
  std::shared_ptr<RecordingHelperDelegate> delegate_ = std::make_shared<RecordingHelperDelegate>();
  FakeSystemdManager manager_;
  std::atomic<bool> member_{true};
  std::atomic<bool> useSystemExtension_{true};
  std::shared_ptr<TunnelHelper> helper_;
  std::vector<uint64_t> tokens_;
  std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
  std::thread runner_;
};

}  // namespace brevanto_test
