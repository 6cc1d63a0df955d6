// The profile manager and the tunnel session with the real tunnel host, which a test launcher
// starts with private folders in place of the service manager.
#include "clientsdk/vpn/tunnel_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientsdk/vpn/start_options_record.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/vpn_profile_store.h"
#include "clientsdk/spawning_host_launcher.h"
#include "daemon/host_process.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "support/run_on_loop.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using brevanto::client::NEVPNStatus;
using brevanto::client::TunnelHelper;
using brevanto_test::HostProcess;
using brevanto_test::SpawningHostLauncher;
using brevanto_test::kStartTimeout;
using brevanto_test::kStopTimeout;
using brevanto_test::WaitUntil;

// Drives the helper and the session against a real host process and checks both sides: the
// statuses and replies the client gets, and the host's stderr and exit code. The fixture runs a
// main loop on a thread of its own, and the test thread reaches it through OnLoop or waits on the
// recorded statuses. HostArgs gives every host the same port, socket and folders, whether the
// launcher or a test starts it. That lets the tests tell apart a host the session brought up, one
// started beside it, and one replaced under a connected client.
class StatusRecorder : public brevanto::client::TunnelHelperDelegate {
 public:
  void profileDidFail(const std::optional<brevanto::client::PlatformError>&) override { ++failures; }
  // Appended in order of arrival with nothing merged, so a status reported twice stays visible as
  // an extra entry.
  void tunnelStateUpdated(NEVPNStatus status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(status);
  }
  // Returns a copy made under the lock, so a caller can compare it while further statuses come in.
  std::vector<NEVPNStatus> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  // Atomic because it is counted up without the mutex and read from the test thread.
  std::atomic<int> failures{0};

 private:
  std::mutex mutex_;
  std::vector<NEVPNStatus> states_;  // guarded by mutex_
};

class TunnelSessionHostTest : public ::testing::Test {
 protected:
  // Runs the job on the loop thread and hands its result back to the test thread. Jobs with
  // nothing to tell return 0, often through a comma expression.
  template <class Job>
  auto OnLoop(Job job) {
    return brevanto_test::RunOnLoop(loop_, std::move(job));
  }
  void SetUp() override {
    runner_ = std::thread([this] { loop_.run(); });
    // The raw pointer is taken before the move, because the launcher's ownership passes into
    // TunnelSession::create. It only serves to look at the started hosts, so it must not be used
    // once TearDown has dropped the session.
    auto launcher = std::make_unique<SpawningHostLauncher>(HostArgs());
    launcher_ = launcher.get();
    session_ = brevanto::client::TunnelSession::create(loop_, {socket_, group_.path()}, std::move(launcher));
    TunnelHelper::Environment env;
    env.loop = &loop_;
    // Profiles and plain defaults share one folder but use two domains, so neither store sees the
    // other's keys.
    env.preferences = std::make_shared<brevanto::client::LinuxVpnProfileStore>(
        loop_, std::make_shared<foundation::DefaultsStore>(config_.path(), brevanto::client::LinuxVpnProfileStore::kDomain));
    env.connection = session_;
    env.defaults = std::make_shared<foundation::DefaultsStore>(config_.path(), "defaults");
    env.log = [](const std::string&) {};
    env.parseEvents = [this](std::string text) {
      // Replies are collected under a lock because the test thread counts them through Parsed
      // while the client may still be adding more.
      std::lock_guard<std::mutex> lock(parsedMutex_);
      parsed_.push_back(std::move(text));
    };
    env.deliverEvent = [](const char*) { return 0; };
    helper_ = TunnelHelper::create(std::move(env));
    helper_->setTunnelDelegate(delegate_);
    // The flag is static and outlives the fixture. It is cleared here and in TearDown, so a test
    // that sets it cannot change how the next one starts.
    TunnelHelper::suppressStartupConnectOnce = false;
  }
  void TearDown() override {
    // The helper and the session are released on the loop thread, which needs the loop still
    // running, so this comes before quit. The join must follow, since the thread uses loop_ and
    // destroying a joinable std::thread ends the program.
    OnLoop([this] {
      helper_.reset();
      session_.reset();
      return 0;
    });
    loop_.quit();
    runner_.join();
    TunnelHelper::suppressStartupConnectOnce = false;
  }
  // The socket and the group folder are the ones the session was created with, so a host started
  // with these arguments is one the session can find.
  std::vector<std::string> HostArgs() const {
    return {"--api-port",     std::to_string(port_), "--data-dir",        data_.path(),
            "--resource-dir", resources_.path(),    "--group-dir",       group_.path(),
            "--provider-socket", socket_};
  }
  // How many replies handed on so far hold `text`.
  size_t Parsed(const std::string& text) {
    std::lock_guard<std::mutex> lock(parsedMutex_);
    // Counts replies, not occurrences: a reply that holds the text twice adds one.
    return std::count_if(parsed_.begin(), parsed_.end(),
                         [&](const std::string& reply) { return reply.find(text) != std::string::npos; });
  }
  // Adopts a new profile, observes its status and waits until it is reported connected.
  bool ObserveUntilConnected() {
    OnLoop([&] {
      helper_->setVPNManager(nullptr);
      helper_->observeStatus();
      return 0;
    });
    return WaitUntil([&] {
      const std::vector<NEVPNStatus> states = delegate_->States();
      // The empty check comes first because back() on an empty vector is undefined. Only the
      // newest status counts, so a connecting before it does no harm.
      return !states.empty() && states.back() == NEVPNStatus::connected;
    }, kStartTimeout);
  }
  // Compares the whole history, not just its end. With {connecting, connected} wanted, a history
  // of connecting, connecting, connected never matches and the wait runs out with false.
  bool StatesAre(const std::vector<NEVPNStatus>& wanted) {
    return WaitUntil([&] { return delegate_->States() == wanted; }, kStartTimeout);
  }

  brevanto_test::TempDir config_;
  brevanto_test::TempDir group_;
  brevanto_test::TempDir data_;
  brevanto_test::TempDir resources_;
  brevanto_test::TempDir run_;
  // Built from run_, which therefore has to be declared above it: members are initialized in order
  // of declaration.
  const std::string socket_ = run_.File("provider.sock");
  // Picked once per fixture, so a host started after another in the same test gets the same port.
  const int port_ = brevanto_test::FreeLoopbackPort();
  foundation::MainLoop loop_;
  SpawningHostLauncher* launcher_ = nullptr;
  std::shared_ptr<brevanto::client::TunnelSession> session_;
  std::shared_ptr<TunnelHelper> helper_;
  std::shared_ptr<StatusRecorder> delegate_ = std::make_shared<StatusRecorder>();
  std::thread runner_;
  std::mutex parsedMutex_;
  std::vector<std::string> parsed_;  // guarded by parsedMutex_
};

TEST_F(TunnelSessionHostTest, SetupStartsTheHostAndEachStatusIsReportedOnce) {
  // Has to be set after SetUp, which clears it, and before the setup call that leads to the start.
  // The check further down that it is false again shows it holds for one start only.
  TunnelHelper::suppressStartupConnectOnce = true;
  std::promise<bool> setup;
  OnLoop([&] {
    helper_->initializeVPNPermission("Brevanto", std::nullopt, true, true,
                                     [&setup](bool ok, const auto&) { setup.set_value(ok); });
    return 0;
  });
  // Blocks the test thread until the completion has run. The completion can still come because the
  // loop has its own thread.
  ASSERT_TRUE(setup.get_future().get());
  // The profile is stored enabled.
  foundation::DefaultsStore profiles(config_.path(), brevanto::client::LinuxVpnProfileStore::kDomain);
  const Json::Value stored = profiles.get(brevanto::client::LinuxVpnProfileStore::kProfilesKey);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0]["enabled"].asBool());
  EXPECT_EQ(stored[0]["localizedDescription"].asString(), "Brevanto");
  EXPECT_EQ(stored[0]["protocolConfiguration"]["providerBundleIdentifier"].asString(), "brevanto-tunnel.service");

  ASSERT_TRUE(WaitUntil([&] { return launcher_->Hosts().size() == 1; }, kStartTimeout));
  // Keeps the process object at hand, so its stderr and exit code can still be read after the
  // stop.
  std::shared_ptr<HostProcess> host = launcher_->Hosts()[0];
  ASSERT_TRUE(host->WaitForLine("daemonReady", kStartTimeout)) << host->Stderr();
  ASSERT_TRUE(StatesAre({NEVPNStatus::connecting, NEVPNStatus::connected})) << host->Stderr();
  // The host took the start options, which asked it not to connect at start.
  EXPECT_NE(host->Stderr().find("Start options say app reopen: suppressing startup connect"), std::string::npos);
  // The record is gone from the group folder once the host has used it, so a later host cannot
  // pick up the same options again.
  EXPECT_TRUE(foundation::DefaultsStore(group_.path(), "defaults").get(brevanto::client::kStartOptionsKey).isNull());
  EXPECT_FALSE(TunnelHelper::suppressStartupConnectOnce);
  EXPECT_FALSE(session_->hostVersion().empty());

  // Connected: a start does nothing.
  OnLoop([&] { return helper_->startTunnel(), 0; });
  // One more round trip through the loop, which gives work that the start may have posted there a
  // turn before the hosts are counted.
  OnLoop([] { return 0; });
  EXPECT_EQ(launcher_->Hosts().size(), 1u);

  OnLoop([&] { return helper_->targetConnection()->stopVPNTunnel(), 0; });
  // As the full history is compared, this also shows that the start while connected reported no
  // status of its own.
  EXPECT_TRUE(StatesAre({NEVPNStatus::connecting, NEVPNStatus::connected, NEVPNStatus::disconnecting,
                         NEVPNStatus::disconnected}))
      << host->Stderr();
  EXPECT_EQ(host->WaitExit(kStopTimeout), 0);
  EXPECT_EQ(delegate_->failures, 0);
}

TEST_F(TunnelSessionHostTest, AHostStartedElsewhereIsSeen) {
  HostProcess host(HostArgs());
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  ASSERT_TRUE(ObserveUntilConnected());
  EXPECT_EQ(OnLoop([&] { return helper_->targetConnection()->status(); }), NEVPNStatus::connected);
  // The signal goes straight to the process and not through the session, so the client can learn
  // of the end only from the host going away.
  kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0);
  // back() is valid here: ObserveUntilConnected has already seen an entry, and the recorder never
  // removes one.
  EXPECT_TRUE(WaitUntil([&] { return delegate_->States().back() == NEVPNStatus::disconnected; }, kStopTimeout));
  // The launcher was never asked, so the connected status came from the host the test started.
  EXPECT_TRUE(launcher_->Hosts().empty());
}

TEST_F(TunnelSessionHostTest, OnlyAHostThatThisSessionStartedIsStopped) {
  // A host that someone started by hand: seen, used, never stopped from here.
  {
    HostProcess by_hand(HostArgs());
    ASSERT_TRUE(by_hand.WaitForLine("daemonReady", kStartTimeout)) << by_hand.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return session_->status(); }) == NEVPNStatus::connected; },
                          kStartTimeout));
    EXPECT_FALSE(OnLoop([&] { return session_->hostStartedHere(); }));
    OnLoop([&] { return session_->stopVPNTunnel(), 0; });
    // A stop would be on its way now; the host still answers a message after it.
    std::promise<bool> answered;
    // A returned error would mean the message was not sent, and the callback might then never
    // fulfil the promise. Hence the assert before the wait on the answer.
    ASSERT_FALSE(session_->sendProviderMessage("[]", [&answered](brevanto::client::ProviderReply reply) {
      answered.set_value(reply.kind != brevanto::client::ProviderReply::Kind::none);
    }));
    EXPECT_TRUE(answered.get_future().get());
    EXPECT_TRUE(by_hand.Running());
    EXPECT_EQ(by_hand.Stderr().find("Inside stopTunnel"), std::string::npos);
    kill(by_hand.pid(), SIGTERM);
    EXPECT_EQ(by_hand.WaitExit(kStopTimeout), 0);
  }
  // The first host must be seen as gone before the start below. Otherwise the later wait for
  // connected could be met by the old status instead of the new host.
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return session_->status(); }) == NEVPNStatus::disconnected; },
                        kStopTimeout));

  // A host that this session's start brought up is stopped by the session.
  std::promise<bool> started;
  OnLoop([&] {
    session_->startVPNTunnel(Json::Value(Json::objectValue),
                             [&started](const auto& error) { started.set_value(!error.has_value()); });
    return 0;
  });
  // An absent error counts as success. It answers the start request only, so the launched process
  // and the connected status are awaited separately.
  ASSERT_TRUE(started.get_future().get());
  ASSERT_TRUE(WaitUntil([&] { return launcher_->Hosts().size() == 1; }, kStartTimeout));
  std::shared_ptr<HostProcess> host = launcher_->Hosts()[0];
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return session_->status(); }) == NEVPNStatus::connected; },
                        kStartTimeout))
      << host->Stderr();
  EXPECT_TRUE(OnLoop([&] { return session_->hostStartedHere(); }));
  OnLoop([&] { return session_->stopVPNTunnel(), 0; });
  EXPECT_EQ(host->WaitExit(kStopTimeout), 0) << host->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return session_->status(); }) == NEVPNStatus::disconnected; },
                        kStopTimeout));
  // The claim on the host ends with the host, so it does not carry over to one that someone else
  // starts later.
  EXPECT_FALSE(OnLoop([&] { return session_->hostStartedHere(); }));
}

// The host ends (a stop and start, a crash, a new version) while the client is connected to
// it: the next message reaches the host that runs then and is answered.
TEST_F(TunnelSessionHostTest, AHostRestartedUnderAConnectedClientAnswersTheNextMessage) {
  auto host = std::make_unique<HostProcess>(HostArgs());
  ASSERT_TRUE(host->WaitForLine("daemonReady", kStartTimeout)) << host->Stderr();
  ASSERT_TRUE(ObserveUntilConnected());
  helper_->sendMessageToExtension("request_extension_version");
  ASSERT_TRUE(WaitUntil([&] { return Parsed("report_extension_version") == 1; }, kStartTimeout)) << host->Stderr();

  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "a stop" : "a crash");
    kill(host->pid(), signal);
    // The exit code is left unchecked because a process killed by SIGKILL has no regular one. The
    // wait itself matters: the next host uses the same port and socket.
    host->WaitExit(kStopTimeout);
    host = std::make_unique<HostProcess>(HostArgs());
    ASSERT_TRUE(host->WaitForLine("daemonReady", kStartTimeout)) << host->Stderr();
    // Replies pile up over the rounds, so each round measures from its own start: the first goes
    // from 1 to 2, the second from 2 to 3.
    const size_t before = Parsed("report_extension_version");
    // Both messages go out as soon as the new host is ready, without waiting for the client to
    // notice the restart.
    helper_->sendMessageToExtension("hello");
    helper_->sendMessageToExtension("request_extension_version");
    EXPECT_TRUE(WaitUntil([&] { return Parsed("report_extension_version") == before + 1; }, kStartTimeout))
        << host->Stderr();
    // The new HostProcess has its own stderr, so this line cannot stem from the host that ended.
    EXPECT_TRUE(WaitUntil([&] { return host->Stderr().find("Stopping extension timer") != std::string::npos; },
                          kStartTimeout))
        << "the greeting reached the new host";
    EXPECT_EQ(helper_->nilResponses(), 0);
  }
}

}  // namespace
