// The launch and the engine start: the VPN permission, the start lock, the skip of a running
// tunnel, the engine's readiness, the start-up prompt, the news timer and the reachability
// watch after activation.
#include <gtest/gtest.h>

#include "desktop/ui/notification_names.h"
#include "desktop/shell/shell_fixture.h"

namespace brevanto_test {
namespace {

namespace n = brevanto::desktop::notification;

TEST_F(ShellTest, LaunchCountsAndStartsTheEngineOnlyWithPermission) {
  struct Case {
    bool permission;
    int64_t launchesBefore;
    int64_t launchesAfter;
  };
  for (const Case& c : std::vector<Case>{{true, 0, 1}, {true, 4, 5}, {false, 3, 0}}) {
    SCOPED_TRACE(c.permission ? "granted" : "refused");
    SetLaunches(c.launchesBefore);
    facade_.Reset();
    facade_.permission = c.permission;
    web_ = {};
    delegate_.reset();
    Launch();
    timers_.Settle();
    EXPECT_EQ(Launches(), c.launchesAfter);
    EXPECT_TRUE(facade_.useSystemExtension);
    EXPECT_EQ(web_.loads, 1);
    timers_.Advance(199);
    EXPECT_EQ(CallIndex("runContainerShim 9330"), -1);
    timers_.Advance(1);
    if (c.permission) {
      // The engine context first, then the tunnel, 0.2 s after the answer.
      ASSERT_NE(CallIndex("runContainerShim 9330"), -1);
      EXPECT_EQ(CallIndex("startTunnel 9330"), CallIndex("runContainerShim 9330") + 1);
      EXPECT_EQ(web_.Count(R"(setVpnPermissionRequestPending {"active":false})"), 0u);
      EXPECT_TRUE(delegate_->launchHoldActive());
    } else {
      EXPECT_EQ(CallIndex("startTunnel 9330"), -1);
      EXPECT_EQ(web_.Count(R"(setVpnPermissionRequestPending {"active":false})"), 1u);
      EXPECT_FALSE(delegate_->launchHoldActive());
    }
    EXPECT_EQ(delegate_->hasVpnPermission(), c.permission);
    // The API port is known from the launch on, started or not: a host that runs already, or
    // comes back, is attached to.
    EXPECT_EQ(CallIndex("setApiPort 9330"), 0);
    delegate_.reset();
  }
}

TEST_F(ShellTest, AReopenAfterThePermissionWasGrantedOnThePageShowsThePopover) {
  facade_.permission = false;
  Launch();
  timers_.Advance(20000);
  ui_.popover_shown = false;
  EXPECT_FALSE(delegate_->hasVpnPermission());
  // Granted on the page since the launch; a second launch asks afresh.
  facade_.permission = true;
  EXPECT_TRUE(delegate_->applicationShouldHandleReopen());
  timers_.Settle();
  EXPECT_TRUE(delegate_->hasVpnPermission());
  EXPECT_TRUE(ui_.popover_shown);
  // Refused: the reopen shows nothing.
  facade_.permission = false;
  ui_.popover_shown = false;
  EXPECT_TRUE(delegate_->applicationShouldHandleReopen());
  timers_.Settle();
  EXPECT_FALSE(ui_.popover_shown);
}

TEST_F(ShellTest, TheStartLockAndTheRunningTunnelDecideWhetherAStartHappens) {
  struct Case {
    const char* name;
    std::string extension;
    std::optional<State> state;
    bool settingsCleared;
    bool starts;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"down", "Disconnected", std::nullopt, false, true, "Starting Brevanto services ..."},
      {"connected", "Connected", State::connected, false, false,
       "Skipping service start: extension state=Connected, brevanto state=6"},
      {"connecting, state unknown", "Connecting", std::nullopt, false, false,
       "Skipping service start: extension state=Connecting, brevanto state=nil"},
      {"connected, state 8", "Connected", State::unknown, false, true, "Starting Brevanto services ..."},
      {"connected after clear settings", "Connected", State::connected, true, true,
       "Forcing service restart after clear settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    facade_.Reset();
    facade_.holdPermission = true;
    log_.Clear();
    delegate_.reset();
    Make();
    facade_.extension = c.extension;
    facade_.setState(c.state);
    if (c.settingsCleared) {
      delegate_->settingsCleared();
      timers_.Settle();
      // The posted "showPopover" met no observer (none registered here); the start comes 1.0 s later.
      timers_.Advance(1000);
    } else {
      delegate_->startBrevantoService();
    }
    EXPECT_EQ(log_.Count(c.line), 1u) << log_.Text();
    EXPECT_EQ(facade_.permissionQueries, c.starts ? 1 : 0);
    if (!c.starts) continue;
    // The lock: a second request while the first waits for its answer.
    delegate_->startBrevantoService();
    EXPECT_EQ(log_.Count("Brevanto service start already in progress, ignoring request"), 1u);
    EXPECT_EQ(facade_.permissionQueries, 1);
    // Released 1.0 s after the answer; then a new start may run.
    facade_.Answer(true);
    timers_.Advance(999);
    EXPECT_TRUE(delegate_->isStartingBrevantoService());
    timers_.Advance(1);
    EXPECT_FALSE(delegate_->isStartingBrevantoService());
    EXPECT_EQ(log_.Count("Brevanto service start lock released"), 1u);
    EXPECT_EQ(facade_.Count("startTunnel 9330"), 1u);
  }
}

TEST_F(ShellTest, SettingsClearedResetsTheWindowsAndRestartsThroughTheShow) {
  SetDetached(true);
  vendorSettings_ = true;
  Launch();
  facade_.extension = "Connected";
  facade_.setState(State::connected);
  timers_.Advance(20000);
  ASSERT_EQ(ui_.shows.size(), 1u);
  ASSERT_TRUE(ui_.window_exists);
  Watch(n::kShowPopover);
  log_.Clear();
  facade_.holdPermission = true;
  center_.Post(n::kSettingsCleared);
  timers_.Settle();
  EXPECT_EQ(log_.Count("==== Settings cleared"), 1u);
  EXPECT_TRUE(log_.IsCrumb("==== Settings cleared"));
  EXPECT_FALSE(defaults_->getBool("isDetached").value_or(true));
  EXPECT_FALSE(ui_.window_exists);
  EXPECT_FALSE(ui_.is_floating);
  EXPECT_EQ(web_.reloads, std::vector<bool>{false});
  EXPECT_EQ(Posted(n::kShowPopover), 1u);
  // The posted show started the engine past the running tunnel; the start 1.0 s later found
  // the lock.
  EXPECT_EQ(log_.Count("Forcing service restart after clear settings"), 1u) << log_.Text();
  EXPECT_TRUE(ui_.popover_shown);
  timers_.Advance(1000);
  EXPECT_EQ(log_.Count("Brevanto service start already in progress, ignoring request"), 1u) << log_.Text();
}

TEST_F(ShellTest, DaemonReadyConnectsOnTheFirstLaunchAndRepeatsUntilVendorSettingsCome) {
  struct Case {
    int64_t launches;
    size_t connects;
  };
  for (const Case& c : std::vector<Case>{{0, 3}, {1, 0}}) {
    SCOPED_TRACE(c.launches);
    facade_.Reset();
    log_.Clear();
    ui_.popover_shown = false;
    ui_.shows.clear();
    vendorSettings_ = false;
    delegate_.reset();
    Make();
    SetLaunches(c.launches);
    delegate_->daemonReady();
    EXPECT_EQ(log_.Count("Daemon ready"), 1u);
    EXPECT_TRUE(log_.IsCrumb("Daemon ready"));
    // Requests in this order, with the connect first while no launch was counted.
    const std::vector<std::string> refreshes = {"refreshVendorLocalSettings", "refreshState", "refreshAccounting"};
    std::vector<std::string> expected = refreshes;
    if (c.launches == 0) expected.insert(expected.begin(), "connectAuto auto");
    EXPECT_EQ(facade_.Calls(), expected);
    EXPECT_TRUE(ui_.shows.empty());
    timers_.Advance(3999);
    EXPECT_EQ(log_.Count("Daemon ready"), 1u);
    timers_.Advance(1);
    EXPECT_EQ(log_.Count("Daemon ready"), 2u);
    vendorSettings_ = true;
    timers_.Advance(4000);
    EXPECT_EQ(log_.Count("Daemon ready"), 3u);
    EXPECT_EQ(facade_.Count("connectAuto auto"), c.connects);
    EXPECT_EQ(ui_.shows, std::vector<std::string>{"popover"});
    // No more repeats, and a later readiness shows nothing again.
    timers_.Advance(20000);
    EXPECT_EQ(log_.Count("Daemon ready"), 3u);
    ui_.closePopover();
    delegate_->daemonReady();
    EXPECT_EQ(ui_.shows.size(), 1u);
  }
}

TEST_F(ShellTest, TheStartUpPromptComesOnTheSecondLaunchOnly) {
  struct Case {
    int64_t launches;
    size_t prompts;
  };
  for (const Case& c : std::vector<Case>{{1, 0}, {2, 1}, {3, 0}}) {
    SCOPED_TRACE(c.launches);
    ASSERT_TRUE(defaults_->remove("showConnectStartupPopup"));
    web_ = {};
    log_.Clear();
    delegate_.reset();
    Make().applicationDidFinishLaunching();
    SetLaunches(c.launches);
    center_.Post(n::kWebviewIsReady);
    center_.Post(n::kWebviewIsReady);
    EXPECT_EQ(web_.Count("showConnectStartupPopup"), c.prompts);
    EXPECT_EQ(log_.Count("Number of app launches " + std::to_string(c.launches)), 2u);
  }
}

TEST_F(ShellTest, TheNewsTimerFollowsTheTestSuiteSwitchAndTheGate) {
  struct Case {
    bool testSuite;
    bool gateAfterPull;
    std::optional<int64_t> intervalS;
  };
  for (const Case& c : std::vector<Case>{{false, true, 21600}, {true, true, 900}, {false, false, std::nullopt}}) {
    SCOPED_TRACE(c.testSuite);
    ASSERT_TRUE(defaults_->setBool("use_messaging_test_suite", c.testSuite));
    pulls_.clear();
    web_ = {};
    log_.Clear();
    newsGate_ = true;
    delegate_.reset();
    Make().applicationDidFinishLaunching();
    // A pull still in flight keeps the gate closed.
    newsGateAfterPull_ = c.gateAfterPull;
    const int64_t start = timers_.nowMs();
    center_.Post(n::kGetNews);
    ASSERT_EQ(pulls_, std::vector<double>{20.0});
    pullDone_(std::nullopt);
    EXPECT_EQ(web_.newsSent, 1);
    pullDone_("request timed out");
    EXPECT_EQ(log_.Count("Error getting news events request timed out"), 1u);
    if (!c.intervalS) {
      EXPECT_FALSE(delegate_->hasNewsTimer());
      continue;
    }
    ASSERT_TRUE(delegate_->hasNewsTimer());
    timers_.Advance(*c.intervalS * 1000 - 1 - (timers_.nowMs() - start));
    EXPECT_EQ(pulls_.size(), 1u);
    timers_.Advance(1);
    EXPECT_EQ(log_.Count("Getting news from newsEventsTimer"), 1u);
    EXPECT_EQ(pulls_.size(), 2u);
  }
  // A closed gate: no pull and no timer.
  pulls_.clear();
  newsGateAfterPull_ = false;
  newsGate_ = false;
  delegate_->getNewsAndEvents();
  EXPECT_TRUE(pulls_.empty());
}

TEST_F(ShellTest, TheReachabilityWatchReChecksOncePerOutageAndShowsWhenTheNetworkReturns) {
  SetLaunches(2);
  Launch();
  timers_.Advance(20000);
  ui_.closePopover();
  timers_.Advance(2000);
  center_.Post(n::kApplicationDidBecomeActive);
  timers_.Settle();
  ASSERT_EQ(watches_, 1);
  ASSERT_TRUE(pathHandler_);
  // Outage: two updates, one re-check 3.0 s later (a new permission query and a new watch).
  const int queries = facade_.permissionQueries;
  pathHandler_(false);
  pathHandler_(false);
  timers_.Advance(2999);
  EXPECT_EQ(facade_.permissionQueries, queries);
  timers_.Advance(1);
  EXPECT_EQ(facade_.permissionQueries, queries + 1);
  EXPECT_EQ(watches_, 2);
  // Back: the page reloads with force, the popover shows and the watch ends.
  ui_.shows.clear();
  pathHandler_(true);
  timers_.Settle();
  EXPECT_EQ(web_.reloads, std::vector<bool>{true});
  EXPECT_EQ(ui_.shows, std::vector<std::string>{"popover"});
  EXPECT_EQ(watchCancels_, 1);

  // Logged in: updates change nothing.
  facade_.setState(State::loggedIn);
  center_.Post(n::kApplicationDidBecomeActive);
  timers_.Settle();
  pathHandler_(false);
  timers_.Advance(5000);
  EXPECT_EQ(watches_, 3);
  // Without permission no watch starts.
  facade_.permission = false;
  center_.Post(n::kApplicationDidBecomeActive);
  timers_.Settle();
  EXPECT_EQ(watches_, 3);
}

TEST_F(ShellTest, ActivationStartsTheEngineAndTellsThePageWhenDocked) {
  Launch();
  timers_.Advance(20000);
  Watch(n::kOnShow);
  log_.Clear();
  center_.Post(n::kApplicationDidBecomeActive);
  EXPECT_EQ(log_.CountPrefix("(life cycle) Brevanto applicationDidBecomeActive! "), 1u);
  EXPECT_EQ(log_.Count("Starting Brevanto services ..."), 1u);
  EXPECT_EQ(Posted(n::kOnShow), 1u);
  SetDetached(true);
  center_.Post(n::kApplicationDidBecomeActive);
  EXPECT_EQ(Posted(n::kOnShow), 1u);
}

}  // namespace
}  // namespace brevanto_test

namespace brevanto_test {
namespace {

namespace n = brevanto::desktop::notification;

TEST_F(ShellTest, TheShellForwardsTheWindowNotificationsToTheWindows) {
  Launch();
  timers_.Advance(20000);
  // The engine state sets the status image.
  facade_.setState(State::connected);
  center_.Post("stateDidUpdate", R"({"state":6})");
  EXPECT_EQ(ui_.status_image, "STATUS-ENABLED");
  facade_.setState(State::connecting);
  center_.Post("stateDidUpdate", R"({"state":4})");
  EXPECT_EQ(ui_.status_image, "STATUS-DISABLED");
  // Keep-open: only an object with a Bool changes the flag.
  for (const char* object : {R"({"keepPopoverOpen":"yes"})", "[true]", ""}) {
    center_.Post(n::kKeepPopoverOpen, object);
    EXPECT_FALSE(ui_.keep_popover_open) << object;
  }
  center_.Post(n::kKeepPopoverOpen, R"({"keepPopoverOpen":true})");
  EXPECT_TRUE(ui_.keep_popover_open);
  // Window location: the same value or another shape does nothing; true detaches.
  for (const char* object : {R"({"isFloating":false})", R"({"isFloating":1})", "not json"}) {
    center_.Post(n::kSetWindowLocation, object);
    EXPECT_FALSE(ui_.window_exists) << object;
  }
  center_.Post(n::kSetWindowLocation, R"({"isFloating":true})");
  EXPECT_TRUE(ui_.window_shown);
  EXPECT_TRUE(defaults_->getBool("isDetached").value_or(false));
  // A reopen while detached raises the floating window.
  ui_.window_shown = false;
  EXPECT_TRUE(delegate_->applicationShouldHandleReopen());
  EXPECT_TRUE(ui_.window_shown);
  center_.Post(n::kSetWindowLocation, R"({"isFloating":false})");
  EXPECT_FALSE(ui_.window_exists);
  EXPECT_TRUE(ui_.popover_shown);
  center_.Post(n::kDetachWindow);
  EXPECT_TRUE(ui_.window_exists);
}

TEST_F(ShellTest, APromptsAnswerGoesToThePageForcedAfterHangTrackingResumes) {
  Make();
  Json::Value data(Json::objectValue);
  data["id"] = 3;
  delegate_->sendUiMessageOnMain("promptsYes", data);
  EXPECT_TRUE(web_.messages.empty());
  timers_.Settle();
  EXPECT_EQ(web_.messages, std::vector<std::string>{R"(promptsYes {"id":3} (forced))"});
  EXPECT_EQ(resumedWithMessages_, std::vector<size_t>{0});
}

}  // namespace
}  // namespace brevanto_test
