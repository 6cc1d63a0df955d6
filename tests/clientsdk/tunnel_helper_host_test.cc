// The profile manager's IP-leak changes and version check with the real tunnel host, which a
// test launcher starts with private folders in place of the service manager. The manager's
// delays and time-outs run on a fake clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientsdk/fake_systemd_manager.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/tunnel_helper_install.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "clientsdk/vpn/vpn_profile_store.h"
#include "clientsdk/spawning_host_launcher.h"
#include "daemon/host_process.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/worker_pool.h"
#include "rtc_base/time_utils.h"
#include "support/run_on_loop.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using brevanto::client::LinuxVpnProfileStore;
using brevanto::client::NEVPNStatus;
using brevanto::client::TunnelHelper;
using brevanto::client::VpnProfile;
using brevanto_test::HostProcess;
using brevanto_test::SpawningHostLauncher;
using brevanto_test::kStartTimeout;
using brevanto_test::kStopTimeout;
using brevanto_test::WaitUntil;

int64_t RealUtcMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Holds a loopback TCP port, so that a host given it cannot serve its API and stays
// connecting while it tries again.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd_, 1) == 0;
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

class TunnelHelperHostTest : public ::testing::Test {
 protected:
  template <class Job>
  auto OnLoop(Job job) {
    return brevanto_test::RunOnLoop(loop_, std::move(job));
  }
  void SetUp() override { TunnelHelper::suppressStartupConnectOnce = false; }
  // The manager over the real store and session; `buildVersion` is this client's version.
  void Start(const std::string& buildVersion = std::string()) {
    runner_ = std::thread([this] { loop_.run(); });
    auto launcher = std::make_unique<SpawningHostLauncher>(HostArgs());
    launcher_ = launcher.get();
    session_ = brevanto::client::TunnelSession::create(loop_, {socket_, group_.path()}, std::move(launcher));
    manager_.SetLoadState("brevanto-tunnel.service", "loaded");
    OnLoop([&] {
      TunnelHelper::Environment env;
      env.loop = &loop_;
      env.preferences = store_;
      env.connection = session_;
      env.defaults = defaults_;
      env.log = [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(line);
      };
      env.installation = std::make_shared<brevanto::client::SystemdTunnelHostInstallation>(
          [this] { return manager_.OpenClient(); }, [] { return true; });
      env.buildVersion = buildVersion;
      helper_ = TunnelHelper::create(std::move(env));
      helper_->setUseSystemExtension([this] { return useSystemExtension_.load(); });
      return 0;
    });
  }
  void TearDown() override {
    if (runner_.joinable()) {
      OnLoop([this] {
        helper_.reset();
        session_.reset();
        return 0;
      });
      EXPECT_TRUE(foundation::WorkerPool::shared().waitUntilIdle(10000));
      OnLoop([] { return 0; });
      loop_.quit();
      runner_.join();
    }
    TunnelHelper::suppressStartupConnectOnce = false;
  }
  std::vector<std::string> HostArgs() const {
    return {"--api-port",      std::to_string(port_), "--data-dir",        data_.path(),
            "--resource-dir",  resources_.path(),    "--group-dir",       group_.path(),
            "--provider-socket", socket_};
  }
  // Stores a profile named `name` with the flags "IAN ER ELN" (T or F), as the store keeps it.
  void Store(const std::string& name, const std::string& flags) {
    VpnProfile profile;
    profile.localizedDescription = name;
    profile.enabled = true;
    brevanto::client::TunnelProviderProtocol protocol;
    protocol.serverAddress = "127.0.0.1:9339";
    protocol.includeAllNetworks = flags[0] == 'T';
    protocol.enforceRoutes = flags[1] == 'T';
    protocol.excludeLocalNetworks = flags[2] == 'T';
    profile.protocolConfiguration = protocol;
    std::promise<bool> saved;
    store_->save(profile, [&saved](const auto& stored, const auto&) { saved.set_value(stored.has_value()); });
    ASSERT_TRUE(saved.get_future().get());
  }
  Json::Value StoredProfiles() {
    return foundation::DefaultsStore(config_.path(), LinuxVpnProfileStore::kDomain).get(LinuxVpnProfileStore::kProfilesKey);
  }
  // Every line the profile manager logged, for failure messages.
  std::string LogText() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : log_) text += line + "\n";
    return text;
  }
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& line : log_) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Logged(const std::string& text) {
    return WaitUntil([&] { return Count(text) > 0; }, kStartTimeout);
  }
  NEVPNStatus Status() {
    return OnLoop([&] { return session_->status(); });
  }
  bool StatusBecomes(NEVPNStatus wanted) {
    return WaitUntil([&] { return Status() == wanted; }, kStartTimeout);
  }
  // Runs the loop's delayed jobs due `ms` from now, once everything posted so far has run.
  // The first round lets a job that runs now finish, the second runs what it posted.
  void Advance(int64_t ms) {
    OnLoop([] { return 0; });
    OnLoop([] { return 0; });
    clock_.AdvanceTimeMillis(ms);
    OnLoop([] { return 0; });
  }
  // Asks for the change; the answer goes to answer_.
  void Set(bool enabled, bool excludeLocalNetworks) {
    OnLoop([&] {
      helper_->setIPLeakProtection(enabled, excludeLocalNetworks, [this](bool ok, const auto& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(ok && !error);
      });
      return 0;
    });
  }
  std::vector<bool> Answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  // Starts the tunnel through a set-up of the profile named `name`.
  void StartThroughSetup(const std::string& name) {
    std::promise<bool> setup;
    OnLoop([&] {
      helper_->initializeVPNPermission(name, std::nullopt, true, true,
                                       [&setup](bool ok, const auto&) { setup.set_value(ok); });
      return 0;
    });
    ASSERT_TRUE(setup.get_future().get());
    ASSERT_TRUE(WaitUntil([&] { return launcher_->Hosts().size() == 1; }, kStartTimeout));
    ASSERT_TRUE(launcher_->Hosts()[0]->WaitForLine("daemonReady", kStartTimeout)) << launcher_->Hosts()[0]->Stderr();
    ASSERT_TRUE(StatusBecomes(NEVPNStatus::connected));
  }

  // The wall clock stays today's: the host takes start options only when they are fresh.
  rtc::ScopedFakeClock clock_{1000000, RealUtcMillis()};
  brevanto_test::TempDir config_;
  brevanto_test::TempDir group_;
  brevanto_test::TempDir data_;
  brevanto_test::TempDir resources_;
  brevanto_test::TempDir run_;
  const std::string socket_ = run_.File("provider.sock");
  const int port_ = brevanto_test::FreeLoopbackPort();
  foundation::MainLoop loop_;
  std::shared_ptr<foundation::DefaultsStore> defaults_ =
      std::make_shared<foundation::DefaultsStore>(config_.path(), "defaults");
  std::shared_ptr<LinuxVpnProfileStore> store_ = std::make_shared<LinuxVpnProfileStore>(
      loop_, std::make_shared<foundation::DefaultsStore>(config_.path(), LinuxVpnProfileStore::kDomain));
  brevanto_test::FakeSystemdManager manager_;
  std::atomic<bool> useSystemExtension_{false};
  SpawningHostLauncher* launcher_ = nullptr;
  std::shared_ptr<brevanto::client::TunnelSession> session_;
  std::shared_ptr<TunnelHelper> helper_;
  std::mutex mutex_;
  std::vector<std::string> log_;  // guarded by mutex_
  std::vector<bool> answers_;     // guarded by mutex_
  std::thread runner_;
};

TEST_F(TunnelHelperHostTest, AnUpdateInPlaceStopsTheRunningTunnelAndStartsItAgain) {
  Start();
  Store("Brevanto", "TFF");
  StartThroughSetup("Brevanto");
  const std::string identifier = StoredProfiles()[0]["identifier"].asString();

  Set(true, false);  // only the route enforcement is off
  std::shared_ptr<HostProcess> first = launcher_->Hosts()[0];
  EXPECT_EQ(first->WaitExit(kStopTimeout), 0) << first->Stderr();
  ASSERT_TRUE(StatusBecomes(NEVPNStatus::disconnected));
  EXPECT_TRUE(Answers().empty());
  Advance(1000);

  ASSERT_TRUE(WaitUntil([&] { return !Answers().empty(); }, kStartTimeout));
  EXPECT_EQ(Answers(), std::vector<bool>{true});
  ASSERT_EQ(launcher_->Hosts().size(), 2u);
  EXPECT_TRUE(launcher_->Hosts()[1]->Running());
  EXPECT_EQ(Count("TunnelHelper: Tunnel reconnected successfully"), 1u) << LogText();
  EXPECT_EQ(Status(), NEVPNStatus::connected) << launcher_->Hosts()[1]->Stderr();
  const Json::Value stored = StoredProfiles();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["identifier"].asString(), identifier);
  EXPECT_TRUE(stored[0]["protocolConfiguration"]["enforceRoutes"].asBool());
  EXPECT_TRUE(stored[0]["protocolConfiguration"]["includeAllNetworks"].asBool());
}

TEST_F(TunnelHelperHostTest, AStoppedTunnelStaysStoppedAfterAnUpdateInPlace) {
  Start();
  Store("Brevanto", "FTF");
  Set(false, false);  // only the route enforcement is on
  Advance(1000);
  ASSERT_TRUE(WaitUntil([&] { return !Answers().empty(); }));
  EXPECT_EQ(Answers(), std::vector<bool>{true});
  EXPECT_FALSE(StoredProfiles()[0]["protocolConfiguration"]["enforceRoutes"].asBool());
  EXPECT_TRUE(launcher_->Hosts().empty());
  EXPECT_EQ(Status(), NEVPNStatus::disconnected);
}

TEST_F(TunnelHelperHostTest, ARecreationRemovesEveryProfileAndStartsANewOneNamedAsTheSetUpNamesIt) {
  Start();
  defaults_->setString(TunnelHelper::kProfileDescriptionKey, "Brevanto-SystemExtension");
  Store("Older", "FFF");
  Store("Brevanto-SystemExtension", "FFF");
  Set(true, true);
  Advance(1000);
  ASSERT_TRUE(WaitUntil([&] { return StoredProfiles().size() == 0; }));
  Advance(500);

  ASSERT_TRUE(WaitUntil([&] { return !Answers().empty(); }, kStartTimeout));
  EXPECT_EQ(Answers(), std::vector<bool>{true});
  EXPECT_EQ(Count("TunnelHelper: Tunnel connected successfully with new profile"), 1u);
  ASSERT_EQ(launcher_->Hosts().size(), 1u);
  EXPECT_EQ(Status(), NEVPNStatus::connected);
  const Json::Value stored = StoredProfiles();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["localizedDescription"].asString(), "Brevanto-SystemExtension");
  EXPECT_TRUE(stored[0]["enabled"].asBool());
  const Json::Value& protocol = stored[0]["protocolConfiguration"];
  EXPECT_EQ(protocol["providerBundleIdentifier"].asString(), "brevanto-tunnel.service");
  EXPECT_TRUE(protocol["includeAllNetworks"].asBool());
  EXPECT_TRUE(protocol["enforceRoutes"].asBool());
  EXPECT_TRUE(protocol["excludeLocalNetworks"].asBool());
  EXPECT_EQ(OnLoop([&] { return helper_->targetManager()->identifier; }), stored[0]["identifier"].asString());
}

TEST_F(TunnelHelperHostTest, TheWaitForANewProfilesTunnelTimesOutWhileTheHostStaysConnecting) {
  HeldPort held(port_);
  ASSERT_TRUE(held.held());
  Start();
  Store("Brevanto", "FFF");
  Set(true, false);
  Advance(1000);
  ASSERT_TRUE(WaitUntil([&] { return StoredProfiles().size() == 0; }));
  Advance(500);
  // The host answers, but cannot serve its API: it says it is connecting.
  ASSERT_TRUE(WaitUntil([&] { return !session_->hostVersion().empty(); }, kStartTimeout))
      << (launcher_->Hosts().empty() ? std::string("no host started") : launcher_->Hosts()[0]->Stderr());
  ASSERT_EQ(Status(), NEVPNStatus::connecting);
  Advance(30000);
  ASSERT_TRUE(WaitUntil([&] { return !Answers().empty(); }));
  EXPECT_EQ(Answers(), std::vector<bool>{true});
  EXPECT_EQ(Count("TunnelHelper: Timeout reached, current status: Connecting"), 1u);
  EXPECT_EQ(Count("TunnelHelper: Tunnel connection timed out, but profile was created"), 1u);
}

TEST_F(TunnelHelperHostTest, AHostOfAnotherVersionIsStoppedBeforeTheCheckAnswers) {
  Start("0.0.1");
  StartThroughSetup("Brevanto-SystemExtension");
  std::shared_ptr<HostProcess> host = launcher_->Hosts()[0];
  useSystemExtension_ = true;
  OnLoop([&] {
    helper_->initializeVPNPermission("Brevanto-SystemExtension", std::nullopt, true, true, nullptr);
    return 0;
  });
  ASSERT_TRUE(Logged("Replacing existing extension (v17.2.1) with different version (v0.0.1)."));
  EXPECT_EQ(host->WaitExit(kStopTimeout), 0) << host->Stderr();
  EXPECT_EQ(Count("System extension activated successfully"), 0u);
  EXPECT_FALSE(StoredProfiles()[0]["enabled"].asBool());
  // Later starts check nothing more, so the tunnel's new host stays.
  useSystemExtension_ = false;
  Advance(1000);
  ASSERT_TRUE(Logged("System extension activated successfully"));
  ASSERT_TRUE(WaitUntil([&] { return launcher_->Hosts().size() == 2; }, kStartTimeout));
  EXPECT_TRUE(StatusBecomes(NEVPNStatus::connected));
}

TEST_F(TunnelHelperHostTest, AHostOfTheSameVersionIsLeftRunning) {
  Start();
  StartThroughSetup("Brevanto-SystemExtension");
  useSystemExtension_ = true;
  OnLoop([&] {
    helper_->initializeVPNPermission("Brevanto-SystemExtension", std::nullopt, true, true, nullptr);
    return 0;
  });
  // The check's start checks once more, with the same answer.
  ASSERT_TRUE(WaitUntil([&] { return Count("We have a profile, starting tunnel") == 2; }, kStartTimeout));
  EXPECT_EQ(Count("Existing extension (v17.2.1) matches new version (v17.2.1). Cancelling."), 2u);
  EXPECT_EQ(launcher_->Hosts().size(), 1u);
  EXPECT_TRUE(launcher_->Hosts()[0]->Running());
  EXPECT_EQ(Status(), NEVPNStatus::connected);
}

}  // namespace
