// The facade's own state: construction, the application's activation and the kill switch,
// the tunnel start's port check, status handling, the status listener and message routing,
// with a profile manager whose tunnel connection records the provider messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <memory>
#include <string>
#include <vector>

#include "clientsdk/connection/client_process.h"
#include "clientsdk/facade/facade_fixture.h"
#include "clientsdk/tunnel_helper_fakes.h"
#include "foundation/defaults_store.h"
#include "support/captured_stderr.h"
#include "support/wait_until.h"

namespace brevanto_test {
namespace {

// A tunnel connection that is also the provider session: it keeps the messages it is given.
class RecordingSession : public FakeTunnelConnection, public brevanto::client::TunnelProviderSession {
 public:
  using FakeTunnelConnection::FakeTunnelConnection;
  // Records the text and returns nullopt, which reports no error to the sender. The response
  // handler is left unnamed and is not called, so no test here may wait for a provider reply.
  std::optional<PlatformError> sendProviderMessage(std::string message, ResponseHandler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
    return std::nullopt;
  }
  // Returns a copy made under the lock, so the test thread can compare or slice it while the loop
  // goes on appending.
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;  // guarded by mutex_
};

// Adds a profile manager on a recording tunnel to the base fixture. A test picks
// MakeFacade(helper_) for a facade with no profile adopted, or MakeConnected for one whose tunnel
// is up.
class FacadeLifecycleTest : public FacadeFixture {
 protected:
  // Builds from the bottom up: the helper needs the session and the preferences, and the handler
  // needs the helper. No facade is made here, so that a test can prepare the defaults first.
  void SetUp() override {
    FacadeFixture::SetUp();
    socket_ = MakeSocket(writes_.Unconnected());
    session_ = std::make_shared<RecordingSession>(loop_);
    preferences_ = std::make_shared<FakeVpnPreferences>(loop_);
    TunnelHelper::Environment env;
    env.loop = &loop_;
    env.preferences = preferences_;
    // The helper gets the very object the fixture keeps, so what it sends to the tunnel can be
    // read through session_->Messages().
    env.connection = session_;
    env.defaults = defaults_;
    env.center = &center_;
    env.log = [](const std::string&) {};
    helper_ = TunnelHelper::create(std::move(env));
    MakeHandler(helper_);
  }
  // Gives up the fixture's own references, the helper before the session that it was given as its
  // connection.
  void DropOnLoop() override {
    helper_.reset();
    session_.reset();
  }
  // A facade whose profile manager has adopted a connected profile.
  void MakeConnected(std::optional<State> state) {
    // Builds the facade, then stores a profile, adopts it and reports the tunnel as connected.
    // With nullopt the facade is told no state at all, which the kill switch test treats as a case
    // of its own.
    MakeFacade(helper_);
    // Done in one job, so no other loop work runs between the adoption, the status and the state.
    OnLoop([&] {
      preferences_->Add("p1", "Brevanto");
      // Adopts the first stored profile. A caller that runs this twice has to empty the list
      // before, or the profile of the earlier run would be picked again.
      helper_->setVPNManager(preferences_->profiles.size() ? std::make_shared<VpnProfile>(preferences_->profiles[0])
                                                           : nullptr);
      session_->Notify(NEVPNStatus::connected);
      if (state) facade_->stateDidUpdate(*state);
      return 0;
    });
  }

  WriteLog writes_;
  std::shared_ptr<RecordingSession> session_;
  std::shared_ptr<FakeVpnPreferences> preferences_;
  std::shared_ptr<TunnelHelper> helper_;
};

TEST_F(FacadeLifecycleTest, ConstructionMarksTheApplicationStartedAndTakesItsPlaces) {
  // This write has to come before MakeFacade, because the check after it is on what construction
  // leaves in the group defaults.
  group_->setBool(Brevanto::UISECURITYKEY, false);
  MakeFacade(helper_);
  EXPECT_EQ(group_->getBool("UIStarted"), true);
  EXPECT_EQ(handler_->delegate(), facade_);
  EXPECT_EQ(handler_->sbDelegate(), facade_);
  // The version until the engine reports one is the library's own: here there is no file.
  EXPECT_EQ(facade_->version(), Version{});
  // One line for the construction and the version() call together.
  EXPECT_EQ(LogCount("Version file does not exist"), 1u);
  EXPECT_FALSE(facade_->useSystemExtension());
  EXPECT_FALSE(helper_->useSystemExtension());
  // The setting is written through: the facade and the profile manager have to agree on it, so
  // both are read before and after.
  facade_->setUseSystemExtension(true);
  EXPECT_TRUE(facade_->useSystemExtension());
  EXPECT_TRUE(helper_->useSystemExtension());
  OnLoop([this] {
    facade_->setWaitUntilConnected(true);
    return 0;
  });
  EXPECT_TRUE(helper_->waitUntilConnected());
  // Two calls give the same object. The subscribe and the delegate check below rely on that, since
  // they fetch it anew.
  EXPECT_EQ(facade_->pairAndShare(), facade_->pairAndShare());
  facade_->pairAndShare()->subscribe();
  facade_->bonjour()->startObserver();
  EXPECT_EQ(LogCount("MDNS PairAndShareManager subscribe called"), 1u);
  EXPECT_EQ(LogCount("MDNS BonjourManager startObserver called"), 1u);
  // The coordinator receives the facade's sharing events from now on.
  EXPECT_EQ(OnLoop([this] { return facade_->pasDelegate.lock(); }),
            std::static_pointer_cast<BrevantoPasDelegate>(facade_->pairAndShare()));
}

TEST_F(FacadeLifecycleTest, WithoutGroupDefaultsNothingIsWrittenOrSent) {
  // The environment is taken apart here instead of using MakeFacade, because the group store has
  // to be replaced before the facade is created.
  Brevanto::Environment env = FacadeEnv(helper_);
  env.securityDefaults = std::shared_ptr<foundation::DefaultsStore>();
  facade_ = OnLoop([&] { return Brevanto::create(std::move(env)); });
  OnLoop([this] {
    preferences_->Add("p1", "Brevanto");
    helper_->setVPNManager(std::make_shared<VpnProfile>(preferences_->profiles[0]));
    // The tunnel is up, so an empty message list below cannot be put down to a missing connection.
    session_->Notify(NEVPNStatus::connected);
    facade_->didBecomeActive();
    facade_->didEnterBackground();
    return 0;
  });
  // A missing store counts as a switch that is off: the line still appears, with "nil" and "false"
  // in it.
  EXPECT_EQ(LogCount("App is active nil killswitch false"), 1u);
  EXPECT_EQ(LogCount("App is backgrounded nil killswitch false"), 1u);
  EXPECT_TRUE(session_->Messages().empty());
  // The test still holds the group store that this facade was not given; a null value shows that
  // nothing reached it by another way.
  EXPECT_TRUE(group_->get("UIStarted").isNull());
}

// Going to the background sends "reassert" only with the switch on and the state either loggedIn
// or not known yet. The connected, connecting, autoConnecting and unknown states send nothing, nor
// does loggedIn with the switch off.
TEST_F(FacadeLifecycleTest, KillSwitchOnActivationAndDeactivation) {
  struct Case {
    std::optional<State> state;
    bool killswitch;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {State::loggedIn, true, {"reassert"}},   {std::nullopt, true, {"reassert"}},
      {State::connected, true, {}},            {State::connecting, true, {}},
      {State::autoConnecting, true, {}},       {State::unknown, true, {}},
      {State::loggedIn, false, {}},
  };
  for (const Case& c : cases) {
    // Names the round in a failure; -1 stands for no state, so the second case reads "-1 on".
    SCOPED_TRACE(std::to_string(c.state ? static_cast<int>(*c.state) : -1) + (c.killswitch ? " on" : " off"));
    // The facade of the round before ends on the loop, before its successor is built. In the first
    // round there is none yet.
    if (facade_) OnLoop([this] { return facade_.reset(), 0; });
    preferences_->profiles.clear();
    // LogCount below has to see the lines of this round only.
    ClearLogs();
    group_->setBool(Brevanto::kKillswitchKey, c.killswitch);
    // The session lives through all rounds and keeps its messages. Taken ahead of MakeConnected,
    // this mark also makes the round fail if building or connecting the facade sends something.
    const size_t before = session_->Messages().size();
    MakeConnected(c.state);
    OnLoop([this] { return facade_->didEnterBackground(), 0; });
    const std::vector<std::string> all = session_->Messages();
    // Compares only what this round added. In round two `before` is 1 and the list is {"reassert",
    // "reassert"}, so the slice is the second entry.
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.sent);
    EXPECT_EQ(LogCount("Setting reasserton the extension"), c.sent.size());
    // The flag drops in each round, whatever the switch and the state are.
    EXPECT_EQ(group_->getBool("UIStarted"), false);
  }
  // Goes on with the facade of the last case, which is still connected and logged in; only the
  // switch is turned on.
  const size_t before = session_->Messages().size();
  group_->setBool(Brevanto::kKillswitchKey, true);
  OnLoop([this] { return facade_->didBecomeActive(), 0; });
  EXPECT_EQ(session_->Messages().size(), before + 1);
  EXPECT_EQ(session_->Messages().back(), "hello");
  EXPECT_EQ(group_->getBool("UIStarted"), true);
}

TEST_F(FacadeLifecycleTest, ActivationObserversAreInstalledOnce) {
  MakeFacade(helper_);
  group_->setBool(Brevanto::kKillswitchKey, true);
  // Matches by prefix, since the rest of the line carries changing values: rfind with position 0
  // finds the text only at the start.
  auto activeLines = [this] {
    size_t count = 0;
    for (const std::string& line : Logs()) count += line.rfind("App is active ", 0) == 0 ? 1 : 0;
    return count;
  };
  // Both calls are logged, but the second must not add another set of observers.
  OnLoop([this] {
    facade_->respondsToLifeCycleEvents(true);
    facade_->respondsToLifeCycleEvents(true);
    return 0;
  });
  EXPECT_TRUE(facade_->sessionRespondsToLifeCycleEvents());
  EXPECT_EQ(LogCount("App responds to life cycle: true "), 2u);
  // One post gives one line; observers installed twice would give two.
  OnLoop([this] { return center_.Post(kApplicationDidBecomeActive), 0; });
  EXPECT_EQ(activeLines(), 1u);
  OnLoop([this] { return center_.Post(kApplicationWillResignActive), 0; });
  EXPECT_EQ(group_->getBool("UIStarted"), false);
  OnLoop([this] { return facade_->respondsToLifeCycleEvents(false), 0; });
  EXPECT_FALSE(facade_->sessionRespondsToLifeCycleEvents());
  // With the observers removed, the post changes nothing and the count stays at 1.
  OnLoop([this] { return center_.Post(kApplicationDidBecomeActive), 0; });
  EXPECT_EQ(activeLines(), 1u);
  OnLoop([this] { return facade_->respondsToLifeCycleEvents(true), 0; });
  OnLoop([this] { return center_.Post(kApplicationDidBecomeActive), 0; });
  EXPECT_EQ(activeLines(), 2u);
  // Writing the stored flag installs nothing.
  OnLoop([this] { return facade_->respondsToLifeCycleEvents(false), 0; });
  facade_->setSessionRespondsToLifeCycleEvents(true);
  // The stored flag is true again, yet the observers went with the call before it, so the count
  // stays at 2.
  OnLoop([this] { return center_.Post(kApplicationDidBecomeActive), 0; });
  EXPECT_EQ(activeLines(), 2u);
}

// Ports 1 to 65535 are accepted. A refused port is logged and leaves the port of the earlier start
// in force.
TEST_F(FacadeLifecycleTest, StartTunnelChecksThePort) {
  MakeFacade(helper_);
  // A stored profile: the tunnel timer's reload finds it and keeps running.
  preferences_->Add("p1", "Brevanto");
  struct Case {
    int64_t port;
    bool accepted;
  };
  // The values sit on both sides of each limit. The parameter is wide enough to carry 65536 and -1
  // as they are; cut to 16 bits they would be 0 and 65535. Port 1 comes last, which the checks
  // after the loop count on.
  for (const Case& c : std::vector<Case>{{0, false}, {65536, false}, {-1, false}, {65535, true}, {1, true}}) {
    ClearLogs();
    OnLoop([&] { return facade_->startTunnel(c.port), 0; });
    Flush();
    // Logged for refused ports as well, so the entry line comes regardless of the check's result.
    EXPECT_EQ(LogCount("Inside start tunnel " + std::to_string(c.port)), 1u) << c.port;
    const std::string refusal = "Invalid port number: " + std::to_string(c.port) + ". Brevanto cannot start tunnel.";
    EXPECT_EQ(LogCount(refusal), c.accepted ? 0u : 1u) << c.port;
    if (c.accepted) {
      // An accepted port has to reach both the facade and the socket, and it starts the handler's
      // tunnel timer.
      EXPECT_EQ(facade_->currentPort(), c.port);
      EXPECT_EQ(socket_->currentPort(), c.port);
      EXPECT_TRUE(OnLoop([this] { return handler_->tunnelTimerRunning(); }));
    }
  }
  EXPECT_EQ(facade_->currentPort(), 1);
  OnLoop([this] { return facade_->startTunnel(0), 0; });
  EXPECT_EQ(facade_->currentPort(), 1);
}

TEST_F(FacadeLifecycleTest, StatusReportsTheListenerTheSocketAndReadiness) {
  MakeFacade(helper_);
  std::vector<std::string> heard;  // main loop only
  OnLoop([&] {
    // The port comes first, because the Connected status below starts the socket on it.
    facade_->startTunnel(40000);
    facade_->listenForExtensionStateUpdates([&](const std::string& status) { heard.push_back(status); });
    facade_->daemonIsReady();
    // Drops the post made by this first daemonIsReady, so that the journal begins with the first
    // status.
    journal_.clear();
    return 0;
  });
  const size_t connects = writes_.Connects().size();
  OnLoop([this] {
    // The same status twice: both are posted and heard, while the socket is started for the first
    // only.
    facade_->tunnelStateUpdated(NEVPNStatus::connected);
    facade_->tunnelStateUpdated(NEVPNStatus::connected);
    return 0;
  });
  // The socket starts once, on the tunnel's port.
  Flush();
  EXPECT_EQ(writes_.Connects().size(), connects + 1);
  EXPECT_EQ(writes_.Connects().back(), 40000);
  struct Step {
    NEVPNStatus status;
    bool ready;
  };
  // Only Disconnected takes the readiness back. Disconnecting and Invalid come first, while it is
  // still set from the start.
  for (const Step& step : std::vector<Step>{{NEVPNStatus::disconnecting, true},
                                            {NEVPNStatus::invalid, true},
                                            {NEVPNStatus::disconnected, false}}) {
    OnLoop([&] { return facade_->tunnelStateUpdated(step.status), 0; });
    EXPECT_EQ(facade_->daemonMessagingIsReady(), step.ready) << static_cast<int>(step.status);
  }
  // A repeated Disconnected leaves a later readiness alone.
  OnLoop([this] {
    facade_->daemonIsReady();
    facade_->tunnelStateUpdated(NEVPNStatus::disconnected);
    return 0;
  });
  EXPECT_TRUE(facade_->daemonMessagingIsReady());
  EXPECT_EQ(OnLoop([this] { return facade_->extensionState(); }), NEVPNStatus::disconnected);
  const std::vector<std::string> posts = OnLoop([this] { return journal_; });
  // Six statuses and the one daemonIsReady since the journal was cleared, in order. The repeated
  // ones are posted too.
  EXPECT_EQ(posts, (std::vector<std::string>{
                       R"(post extensionStateUpdated {"ExtensionState":"Connected"})",
                       R"(post extensionStateUpdated {"ExtensionState":"Connected"})",
                       R"(post extensionStateUpdated {"ExtensionState":"Disconnecting"})",
                       R"(post extensionStateUpdated {"ExtensionState":"Invalid"})",
                       R"(post extensionStateUpdated {"ExtensionState":"Disconnected"})",
                       "post readyDaemon",
                       R"(post extensionStateUpdated {"ExtensionState":"Disconnected"})",
                   }));
  EXPECT_EQ(OnLoop([&] { return heard; }), (std::vector<std::string>{"Connected", "Connected", "Disconnecting",
                                                                       "Invalid", "Disconnected", "Disconnected"}));
  EXPECT_EQ(LogCount("current tunnel state Connected"), 2u);
  // After the stop no listener hears anything.
  OnLoop([this] {
    // Removes the listener and stops the timer; the Connecting that follows leaves the count of
    // heard texts at 6.
    facade_->stopTunnel();
    facade_->tunnelStateUpdated(NEVPNStatus::connecting);
    return 0;
  });
  EXPECT_EQ(OnLoop([&] { return heard.size(); }), 6u);
  EXPECT_FALSE(OnLoop([this] { return handler_->tunnelTimerRunning(); }));
}

TEST_F(FacadeLifecycleTest, MessagesGoToTheSocketOrToTheTunnel) {
  MakeConnected(State::loggedIn);
  // The socket's client object, told that it is connected.
  OnLoop([this] {
    facade_->tunnelStateUpdated(NEVPNStatus::connected);
    facade_->startTunnel(40000);
    return 0;
  });
  OnLoop([this] {
    // A repeated Connected starts no socket, so the tunnel goes through Disconnected once more now
    // that the port is set.
    facade_->tunnelStateUpdated(NEVPNStatus::disconnected);
    facade_->tunnelStateUpdated(NEVPNStatus::connected);
    return 0;
  });
  Flush();
  OnLoop([this] {
    brevanto::client::WebSocketEvent connected;
    connected.kind = brevanto::client::WebSocketEvent::Kind::connected;
    socket_->didReceive(connected);
    return 0;
  });
  // The split checked below means nothing unless the socket counts as connected, so the test stops
  // here if it does not.
  ASSERT_TRUE(OnLoop([this] { return socket_->isConnected(); }));
  const size_t start = writes_.Size();
  OnLoop([this] {
    // The same text goes out with both values of the flag. One copy has to land in the session and
    // one in the socket's writes.
    facade_->sendMessageToExtension("[]", false);
    facade_->sendMessageToExtension("[]", true);
    return 0;
  });
  Flush();
  EXPECT_EQ(session_->Messages(), std::vector<std::string>{"[]"});
  const std::vector<std::string> written = writes_.Since(start);
  // Counted and not compared as a whole, since the socket may write other texts in the same
  // stretch.
  EXPECT_EQ(std::count(written.begin(), written.end(), "[]"), 1) << ::testing::PrintToString(written);
  EXPECT_EQ(facade_->currentExtensionState(), "Connected");
  EXPECT_EQ(facade_->vpnManager(), helper_->targetManager());
}

TEST_F(FacadeLifecycleTest, ProfileFailuresReachTheTunnelDelegate) {
  // No profile is stored, so the reload below finds none and has a failure to report.
  MakeFacade(helper_);
  auto recorder = std::make_shared<FacadeRecorder>("slot", &journal_);
  OnLoop([&] {
    facade_->tunnelDelegate = recorder;
    journal_.clear();
    helper_->reloadManagers();
    return 0;
  });
  // The answer to the reload comes in a later job, so the journal is polled, each time on the
  // loop.
  ASSERT_TRUE(WaitUntil([&] { return !OnLoop([this] { return journal_; }).empty(); }));
  EXPECT_EQ(OnLoop([this] { return journal_; }),
            std::vector<std::string>{"slot.profileDidFail User deleted profile (com.brevanto.error error 0)"});
}

}  // namespace
}  // namespace brevanto_test

namespace brevanto_test {
namespace {

// The command handler's watch on the VPN asks the facade: the foreground flag when the
// application becomes active, and the refresh when the tunnel starts without a known state.
TEST_F(FacadeLifecycleTest, TheHandlersWatchUsesTheFacade) {
  MakeFacade(helper_);
  // Lets the jobs that construction queued run out before the flag is lowered, so that none of
  // them can raise it again.
  Flush();
  group_->setBool(Brevanto::UISECURITYKEY, false);
  // This test does not call respondsToLifeCycleEvents, so the flag returns through the handler's
  // watch.
  OnLoop([this] { return center_.Post(kApplicationWillBecomeActive), 0; });
  Flush();
  EXPECT_EQ(group_->getBool("UIStarted"), true);

  // The line waited for below is looked for in stderr and not in Logs(), so the capture has to
  // begin before the tunnel starts.
  CapturedStderr log(dir_.File("stderr"));
  preferences_->Add("p1", "Brevanto");
  OnLoop([this] { return facade_->startTunnel(40000), 0; });
  Flush();
  // The refresh waits for the engine's settings, which a report brings.
  handler_->messageReceived(R"(["report_connection_settings",{"algorithm":"SP"}])");
  EXPECT_TRUE(WaitUntil([&] { return log.Text().find("did become active updated true nil") != std::string::npos; }))
      << log.Text();
}

}  // namespace
}  // namespace brevanto_test

namespace brevanto_test {
namespace {


// Lays out one mains supply as sysfs does. Each stream is a temporary that is closed at the end of
// its statement, so the files are complete on return; a second call overwrites them and so flips
// the state.
void WriteMains(const std::string& root, bool online) {
  std::filesystem::create_directories(std::filesystem::path(root) / "AC");
  std::ofstream(std::filesystem::path(root) / "AC" / "type") << "Mains\n";
  std::ofstream(std::filesystem::path(root) / "AC" / "online") << (online ? "1\n" : "0\n");
}

// From a power-supply change to the engine command on the local API connection.
TEST_F(FacadeLifecycleTest, PowerChangesReachTheEngineAsCommands) {
  // The read end becomes the power monitor; a byte on the write end stands for a change notice.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  WriteMains(power_dir_.path(), true);
  PowerHelpers::Environment env;
  env.loop = &loop_;
  env.sysfsRoot = power_dir_.path();
  env.openMonitor = [read_end = fds[0]] { return std::make_unique<PipePowerMonitor>(read_end); };
  // Holds the handler by value, so a late notice still finds it alive.
  env.signal = [handler = handler_](bool pluggedIn) { handler->signalPowerStateChange(pluggedIn); };
  Brevanto::Environment facade_env = FacadeEnv(helper_);
  power_ = PowerHelpers::create(std::move(env));
  facade_env.powerHelper = power_;
  facade_ = OnLoop([&] { return Brevanto::create(std::move(facade_env)); });
  OnLoop([this] {
    socket_->startSocket(40000);
    return 0;
  });
  Flush();
  OnLoop([this] {
    brevanto::client::WebSocketEvent connected;
    connected.kind = brevanto::client::WebSocketEvent::Kind::connected;
    socket_->didReceive(connected);
    return 0;
  });
  // Collects from the first write on, so the expected sizes below add up: 1, then 2, then still 2.
  auto powerCommands = [this] {
    std::vector<std::string> commands;
    for (const std::string& text : writes_.Since(0)) {
      if (text.find("signal_power_state") != std::string::npos) commands.push_back(text);
    }
    return commands;
  };
  // The files change before the byte is written, since the wake-up makes the helper read them.
  WriteMains(power_dir_.path(), false);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return powerCommands().size() == 1; }));
  EXPECT_EQ(powerCommands()[0], R"(["signal_power_state",{"pluggedIn":false}])");
  // The facade applies the same rule once on request.
  WriteMains(power_dir_.path(), true);
  // No byte is written this time, so the second command comes from the request alone.
  OnLoop([this] { return facade_->sendBatteryState(), 0; });
  ASSERT_TRUE(WaitUntil([&] { return powerCommands().size() == 2; }));
  EXPECT_EQ(powerCommands()[1], R"(["signal_power_state",{"pluggedIn":true}])");
  // Without supplies nothing is decided or sent.
  std::filesystem::remove_all(std::filesystem::path(power_dir_.path()) / "AC");
  // Both ways are tried with no supply present, the notice and the request.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  OnLoop([this] { return facade_->sendBatteryState(), 0; });
  // The second pass covers jobs that were queued by those of the first.
  Flush();
  Flush();
  EXPECT_EQ(powerCommands().size(), 2u);
  close(fds[1]);
}

}  // namespace
}  // namespace brevanto_test
