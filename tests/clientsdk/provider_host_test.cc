// Provider messages and the application's watch on the VPN with the real tunnel host, which
// a test launcher starts with private folders in place of systemd.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_loop_fixture.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/connection/client_process.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "daemon/host_process.h"
#include "support/captured_stderr.h"
#include "tunnel_helper_fakes.h"

namespace brevanto_test {
namespace {

using brevanto::client::BrevantoHandler;
using brevanto::client::TunnelHelper;

// Starts the tunnel host as a child process for each launch, or refuses every launch.
class TestHostLauncher : public brevanto::client::TunnelLauncher {
 public:
  TestHostLauncher(std::vector<std::string> args, bool refuse) : args_(std::move(args)), refuse_(refuse) {}
  // The count rises before the refusal is decided, so refused launches are counted too; the
  // polling test at the end relies on that to see each reload.
  void launch(Done done) override {
    launches.fetch_add(1);
    if (refuse_) {
      done(std::string("refused by the test"));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hosts_.push_back(std::make_shared<HostProcess>(args_));
    }
    // Called after the lock's scope has closed, so a callback that asks for Host() does not block
    // on the same mutex. Success here means the host object was made, not that its engine is
    // ready, which is why tests wait for "daemonReady" themselves.
    done(std::nullopt);
  }
  // Gives the first host launched, even after later launches, and null before there is one, which
  // is what the tests poll for. The returned pointer keeps the host object alive on its own.
  std::shared_ptr<HostProcess> Host() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_.empty() ? nullptr : hosts_.front();
  }
  std::atomic<int> launches{0};

 private:
  const std::vector<std::string> args_;
  const bool refuse_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<HostProcess>> hosts_;  // guarded by mutex_
};

// A list of texts that callbacks can fill while the test thread reads it, with the mutex held for
// each access.
class Recorded {
 public:
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
  }
  size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // Counts texts, not occurrences: one text holding the part twice adds 1.
    for (const std::string& text : texts_) n += text.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;  // guarded by mutex_
};

class ProviderHostTest : public ClientLoopFixture {
 protected:
  // Handler and helper need each other, so the handler is built first with a function that looks
  // up weakHelper_ on each call, and the slot is filled once the helper exists. Until then the
  // lookup gives null. Both links are weak, so neither object keeps the other alive.
  void Build(bool refuseLaunches) {
    auto launcher = std::make_unique<TestHostLauncher>(HostArgs(), refuseLaunches);
    // Ownership moves into the session on the next line; the raw pointer stays for the tests and
    // must not be used once the session has been released.
    launcher_ = launcher.get();
    session_ = brevanto::client::TunnelSession::create(loop_, {socketPath_, group_.path()}, std::move(launcher));
    preferences_ = std::make_shared<FakeVpnPreferences>(loop_);
    preferences_->Add("p1", std::string("Brevanto"));
    defaults_->setString(TunnelHelper::kProfileDescriptionKey, "Brevanto");

    socket_client_ = MakeSocket(probe_.Silent());
    BrevantoHandler::Environment handlerEnv;
    handlerEnv.loop = &loop_;
    handlerEnv.socket = socket_client_;
    handlerEnv.defaults = defaults_;
    handlerEnv.center = &center_;
    handlerEnv.role = brevanto::client::ProcessRole::application;
    std::weak_ptr<TunnelHelper>* helperSlot = &weakHelper_;
    handlerEnv.tunnelHelper = [helperSlot] { return helperSlot->lock(); };
    handler_ = BrevantoHandler::create(std::move(handlerEnv));

    TunnelHelper::Environment env;
    env.loop = &loop_;
    env.preferences = preferences_;
    env.connection = session_;
    env.defaults = defaults_;
    env.center = &center_;
    // Captures a copy of the shared pointer rather than the fixture, so a line logged late still
    // has a list to go to. The delivered events below do the same.
    env.log = [lines = lines_](const std::string& line) { lines->Add(line); };
    env.parseEvents = [weak = std::weak_ptr<BrevantoHandler>(handler_)](std::string text) {
      if (std::shared_ptr<BrevantoHandler> handler = weak.lock()) handler->parseMessageData(std::move(text));
    };
    env.deliverEvent = [delivered = delivered_](const char* text) {
      delivered->Add(text);
      return -1;
    };
    helper_ = TunnelHelper::create(std::move(env));
    weakHelper_ = helper_;
  }
  void TearDown() override {
    // Released in a loop job so that no other job of that loop is using these objects at the same
    // time, and before the base class takes its own parts down. The 0 is there because OnLoop
    // hands back the lambda's result.
    OnLoop([this] {
      handler_.reset();
      socket_client_.reset();
      helper_.reset();
      session_.reset();
      return 0;
    });
    ClientLoopFixture::TearDown();
  }
  std::vector<std::string> HostArgs() const {
    // The socket path and group folder are the same values that Build gives the session; if they
    // differed, session and host would not meet.
    return {"--api-port",     std::to_string(port_), "--data-dir",        data_.path(),
            "--resource-dir", resources_.path(),    "--group-dir",       group_.path(),
            "--provider-socket", socketPath_};
  }
  NEVPNStatus Status() {
    // Both looks at targetConnection() happen within one loop job, and a helper without a
    // connection reads as invalid.
    return OnLoop([this] { return helper_->targetConnection() ? helper_->targetConnection()->status() : NEVPNStatus::invalid; });
  }
  // Sets the profile up and starts the host through the launcher.
  void StartHost() {
    // The callback refers to this local promise, so the function must not return before the answer
    // is in; the get() below waits for it without a time limit.
    std::promise<bool> setup;
    OnLoop([&] {
      helper_->initializeVPNPermission("Brevanto", std::nullopt, true, false,
                                       [&setup](bool ok, const auto&) { setup.set_value(ok); });
      return 0;
    });
    ASSERT_TRUE(setup.get_future().get());
    // The setup's completion does not prove that a host was launched, so that is awaited
    // separately. A failed assertion in this helper ends the helper and not the test that called
    // it.
    ASSERT_TRUE(WaitUntil([&] { return launcher_->Host() != nullptr; }, kStartTimeout));
  }
  bool Connected() {
    return WaitUntil([&] { return Status() == NEVPNStatus::connected; }, kStartTimeout);
  }
  // Waits for the extension version through the handler's slot.
  std::string AskVersion() {
    // Shared with the callback, so an answer that comes after the timeout still finds a live
    // promise.
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> version = answer->get_future();
    OnLoop([&] {
      // Stored before the request goes out, or a quick answer could find the slot empty.
      handler_->extensionVersionCompletionHandler.store([answer](const std::string& v) { answer->set_value(v); });
      return 0;
    });
    helper_->sendMessageToExtension("request_extension_version");
    // The word "none" marks a timeout, which a caller could not tell from an empty version
    // otherwise.
    if (version.wait_for(kStartTimeout) != std::future_status::ready) return "none";
    return version.get();
  }
  void ConnectSocket() {
    OnLoop([&] {
      socket_client_->startSocket(port_);
      return 0;
    });
    OnLoop([&] {
      // The connected event is fed in by hand, so the socket counts as open without waiting for a
      // server to accept it.
      brevanto::client::WebSocketEvent connected;
      connected.kind = brevanto::client::WebSocketEvent::Kind::connected;
      socket_client_->didReceive(connected);
      return 0;
    });
  }

  TempDir group_;
  TempDir data_;
  TempDir resources_;
  TempDir run_;
  // Built from run_, so it has to stay declared after it: members are initialised in declaration
  // order.
  const std::string socketPath_ = run_.File("provider.sock");
  const int port_ = FreeLoopbackPort();
  TestHostLauncher* launcher_ = nullptr;
  std::shared_ptr<FakeVpnPreferences> preferences_;
  std::shared_ptr<brevanto::client::TunnelSession> session_;
  std::shared_ptr<brevanto::client::BrevantoSocket> socket_client_;
  std::shared_ptr<BrevantoHandler> handler_;
  std::shared_ptr<TunnelHelper> helper_;
  std::weak_ptr<TunnelHelper> weakHelper_;
  std::shared_ptr<Recorded> lines_ = std::make_shared<Recorded>();
  std::shared_ptr<Recorded> delivered_ = std::make_shared<Recorded>();
};

TEST_F(ProviderHostTest, TheHostAnswersPollsVersionGreetingsLogsAndTheSettingsWipe) {
  Build(false);
  StartHost();
  std::shared_ptr<HostProcess> host = launcher_->Host();
  // A poll while the host comes up, and one once its engine is ready: both are answered,
  // and the ready event comes once.
  ASSERT_TRUE(WaitUntil([&] { return Status() != NEVPNStatus::disconnected && Status() != NEVPNStatus::invalid; },
                        kStartTimeout));
  helper_->sendMessageToExtension("[]");
  ASSERT_TRUE(host->WaitForLine("daemonReady", kStartTimeout)) << host->Stderr();
  ASSERT_TRUE(Connected()) << host->Stderr();
  helper_->sendMessageToExtension("[]");
  // The version request also serves as a meeting point: the counts below are read without a wait
  // and rely on the answers to the earlier polls being in by now.
  const std::string version = AskVersion();
  EXPECT_FALSE(version.empty());
  EXPECT_NE(version, "none") << host->Stderr();
  EXPECT_EQ(delivered_->Count("report_daemon_is_ready"), 1u);
  EXPECT_EQ(helper_->nilResponses(), 0);

  // Greetings are answered with "no data": 25 of them leave the tunnel up.
  std::atomic<int> reloads{0};
  // The observer refers to a local counter, so it is removed again before the counter goes out of
  // scope.
  const uint64_t reloadToken = center_.AddObserver(
      TunnelHelper::kNilResponseReloadNotification, [&](const std::string&, const std::string&) { reloads.fetch_add(1); });
  for (int i = 0; i < 25; ++i) helper_->sendMessageToExtension("hello");
  // The same version after the greetings shows that the host still answers, and the zero count
  // that a "no data" reply is not taken for a missing one.
  EXPECT_EQ(AskVersion(), version);
  EXPECT_EQ(helper_->nilResponses(), 0);
  EXPECT_EQ(reloads.load(), 0);
  EXPECT_EQ(lines_->Count("Stopping tunnel"), 0u);
  EXPECT_EQ(Status(), NEVPNStatus::connected);
  EXPECT_TRUE(host->Running());
  center_.RemoveObserver(reloadToken);

  // The extension's log bundle.
  auto logs = std::make_shared<std::promise<std::string>>();
  const uint64_t logsToken = center_.AddObserver(TunnelHelper::kExtensionLogsReceivedNotification,
                                                 [logs](const std::string&, const std::string& object) {
                                                   // A promise accepts one value and throws on a
                                                   // second, so a repeated notification is swallowed
                                                   // here and the first bundle counts.
                                                   try {
                                                     logs->set_value(object);
                                                   } catch (const std::future_error&) {
                                                   }
                                                 });
  std::future<std::string> bundle = logs->get_future();
  helper_->sendMessageToExtension(R"({"commandMessage":"getSystemExtensionLogs"})");
  ASSERT_EQ(bundle.wait_for(kStartTimeout), std::future_status::ready) << host->Stderr();
  Json::Value reply;
  ASSERT_TRUE(Json::Reader().parse(bundle.get(), reply));
  EXPECT_EQ(reply["commandMessage"].asString(), "systemExtensionLogs");
  EXPECT_TRUE(reply["logs"].isString());
  EXPECT_FALSE(reply["logs"].asString().empty());
  center_.RemoveObserver(logsToken);

  // The settings wipe, while the poll waits for it: its completion comes once.
  auto cleared = std::make_shared<std::atomic<int>>(0);
  auto outcome = std::make_shared<std::promise<bool>>();
  std::future<bool> wiped = outcome->get_future();
  // Switched on first so that the check for false further down shows the wipe ending the poll, and
  // not a flag that was never set.
  handler_->setShouldPoll(true);
  OnLoop([&] {
    handler_->clearSettingsCompletionHandler.store([cleared, outcome](bool ok) {
      // Each call is counted but the first alone fulfils the promise, so a second completion shows
      // up as a count of 2 instead of an exception.
      if (cleared->fetch_add(1) == 0) outcome->set_value(ok);
    });
    return 0;
  });
  helper_->sendMessageToExtension("clear_settings");
  ASSERT_EQ(wiped.wait_for(kStopTimeout), std::future_status::ready)
      << "nil responses " << helper_->nilResponses() << "\n" << host->Stderr();
  EXPECT_TRUE(wiped.get());
  EXPECT_FALSE(handler_->shouldPoll());
  // Lets queued loop jobs run first, so that a second completion still under way would be counted.
  Flush();
  EXPECT_EQ(cleared->load(), 1);
  EXPECT_FALSE(OnLoop([&] { return handler_->clearSettingsCompletionHandler.holds(); }));

  OnLoop([&] { return helper_->targetConnection()->stopVPNTunnel(), 0; });
  EXPECT_EQ(host->WaitExit(kStopTimeout), 0) << host->Stderr();
}

TEST_F(ProviderHostTest, ActivationGreetsTheHostOnceConnectedAndWaitsTenTimesForAState) {
  // Set up before Build, so that the handler's log lines are captured from the start.
  CapturedStderr log(dir_.File("stderr.txt"));
  Build(false);
  std::atomic<int> uiStarted{0};
  BrevantoHandler::FacadeHooks hooks;
  hooks.markUIStarted = [&uiStarted] { uiStarted.fetch_add(1); };
  handler_->setFacadeHooks(hooks);
  ConnectSocket();
  // Connecting may write to the socket itself, so later counts are taken as differences from this
  // one.
  const int writesBefore = probe_.writes.load();

  // Activation: the profile exists, so the profiles are reloaded (which starts the host),
  // the status is watched and the state is asked for.
  center_.Post(brevanto::client::kApplicationWillBecomeActive);
  ASSERT_TRUE(WaitUntil([&] { return launcher_->Host() != nullptr; }, kStartTimeout));
  std::shared_ptr<HostProcess> host = launcher_->Host();
  EXPECT_EQ(uiStarted.load(), 1);
  ASSERT_TRUE(host->WaitForLine("daemonReady", kStartTimeout)) << host->Stderr();
  // Connected: "hello" once, the subscription ends and the poll timer runs.
  ASSERT_TRUE(WaitUntil([&] {
    // Both flags are read in one loop job, so the wait cannot combine values from two different
    // moments.
    return OnLoop([&] { return !handler_->subscribedToVpnStatus() && handler_->tunnelTimerRunning(); });
  }, kStartTimeout)) << host->Stderr();
  EXPECT_FALSE(AskVersion().empty());
  // Two negatives: the search must not come back empty, so the greeting line has to be in the log.
  EXPECT_EQ(log.Text().find("Sending Hello with VPN status change, current state of tunnel Connected") ==
                std::string::npos,
            false);
  // The host logs each "hello" it takes; the activation's own went out before the host ran.
  size_t hellos = 0;
  // Restarts the search one character after each hit, until no further one is found.
  for (size_t at = host->Stderr().find("Stopping extension timer"); at != std::string::npos;
       at = host->Stderr().find("Stopping extension timer", at + 1)) {
    ++hellos;
  }
  EXPECT_EQ(hellos, 1u);

  // No state comes (the local API is only a stand-in): ten requests half a second apart,
  // then the poll timer starts again, once.
  handler_->stopTunnelTimer();
  EXPECT_FALSE(OnLoop([&] { return handler_->tunnelTimerRunning(); }));
  // The first request went out with the activation, so the loop below starts at 2 and reaches ten
  // after nine intervals, that is 4.5 seconds of fake time.
  EXPECT_EQ(probe_.writes.load() - writesBefore, 1);
  for (int i = 2; i <= 10; ++i) {
    Advance(BrevantoHandler::kStateWaitIntervalMs);
    Flush();  // the socket writes in a job of its own
    EXPECT_EQ(probe_.writes.load() - writesBefore, i);
  }
  // The tenth request does not restart the timer by itself; the interval after it finds the limit
  // reached, writes nothing more and starts the timer.
  EXPECT_FALSE(OnLoop([&] { return handler_->tunnelTimerRunning(); }));
  Advance(BrevantoHandler::kStateWaitIntervalMs);
  Flush();
  EXPECT_TRUE(OnLoop([&] { return handler_->tunnelTimerRunning(); }));
  EXPECT_EQ(probe_.writes.load() - writesBefore, 10);
  const std::string restart = "Maximum retry attempts to get state have been reached. Restarting tunnel";
  EXPECT_NE(log.Text().find(restart), std::string::npos);
  // First and last occurrence at the same place means exactly one, provided there is one at all,
  // which the line before makes sure of.
  EXPECT_EQ(log.Text().find(restart), log.Text().rfind(restart));

  handler_->stopTunnel();
  EXPECT_EQ(host->WaitExit(kStopTimeout), 0) << host->Stderr();
  EXPECT_FALSE(OnLoop([&] { return handler_->tunnelTimerRunning(); }));
}

TEST_F(ProviderHostTest, AStateThatArrivesEndsTheWait) {
  Build(true);
  ConnectSocket();
  const int writesBefore = probe_.writes.load();
  center_.Post(brevanto::client::kApplicationWillBecomeActive);
  ASSERT_TRUE(WaitUntil([&] { return probe_.writes.load() - writesBefore == 1; }));
  Advance(BrevantoHandler::kStateWaitIntervalMs);
  Flush();
  EXPECT_EQ(probe_.writes.load() - writesBefore, 2);
  handler_->setCurrentState(brevanto::client::State::connected);
  // Two of ten requests are used, so twelve more intervals would exhaust a wait that was still
  // running and start the poll timer; neither may show.
  for (int i = 0; i < 12; ++i) Advance(BrevantoHandler::kStateWaitIntervalMs);
  Flush();
  EXPECT_EQ(probe_.writes.load() - writesBefore, 2);
  EXPECT_FALSE(OnLoop([&] { return handler_->tunnelTimerRunning(); }));
}

TEST_F(ProviderHostTest, WhileTheTunnelIsDownEveryPollTickReloadsUntilTheProfileFails) {
  // No host comes: each reload's start is refused, so the tunnel stays down.
  Build(true);
  OnLoop([&] { return helper_->setVPNManager(nullptr), 0; });
  // Disconnected and not invalid: the helper still offers a connection after its manager is set to
  // null.
  ASSERT_EQ(Status(), NEVPNStatus::disconnected);
  handler_->startTunnel(false, true, port_);
  ASSERT_TRUE(WaitUntil([&] { return launcher_->launches.load() == 1; }));
  for (int tick = 2; tick <= 4; ++tick) {
    // Waits for the refused start to settle, so that the next tick finds the tunnel down and not
    // in the middle of a start.
    ASSERT_TRUE(WaitUntil([&] { return Status() == NEVPNStatus::disconnected; }));
    Advance(BrevantoHandler::kTunnelPollIntervalMs);
    ASSERT_TRUE(WaitUntil([&] { return launcher_->launches.load() == tick; })) << tick;
  }
  // The profile is gone: the reload reports it and the polling ends.
  OnLoop([&] { return preferences_->profiles.clear(), 0; });
  ASSERT_TRUE(WaitUntil([&] { return Status() == NEVPNStatus::disconnected; }));
  Advance(BrevantoHandler::kTunnelPollIntervalMs);
  ASSERT_TRUE(WaitUntil([&] { return !OnLoop([&] { return handler_->tunnelTimerRunning(); }); }));
  // Four more intervals give a timer that was still running the chance to push the launch count
  // past 4.
  Advance(BrevantoHandler::kTunnelPollIntervalMs * 4);
  EXPECT_EQ(launcher_->launches.load(), 4);
}

}  // namespace
}  // namespace brevanto_test
