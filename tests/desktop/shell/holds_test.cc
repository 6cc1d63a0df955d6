// The quit hold, the reopen, the exit check, the launch hold and the sign-in watchdog.
#include <gtest/gtest.h>

#include "desktop/ui/notification_names.h"
#include "desktop/shell/shell_fixture.h"

namespace brevanto_test {
namespace {

namespace n = brevanto::desktop::notification;

// Notification object that reports the tunnel as down. The state is read from the object posted,
// so a test can end a hold with it while `facade_.extension` still says Connected.
constexpr char kDisconnected[] = R"({"ExtensionState":"Disconnected"})";

// Base for the quit and exit tests. The fake clock is not set back between the cases of a loop, so
// expected termination times are written relative to `start_`, which Running takes last.
class QuitHoldTest : public ShellTest {
 protected:
  // Launched and past the launch's delayed steps, with the tunnel in `extension`.
  void Running(const std::string& extension, std::optional<State> state) {
    Launch();
    // 20 s goes past the launch hold, whose time-out is at most 10 s, so no launch step is left to
    // mix its calls or log lines into the test's own.
    timers_.Advance(20000);
    facade_.extension = extension;
    // This only stores the value and posts no notification. The delegate finds it when it next
    // asks the facade, so a test that needs an event must post one itself.
    facade_.setState(state);
    // Cleared after the launch has run out; the exact call lists and line counts in the tests
    // would otherwise include what the launch did.
    facade_.ClearCalls();
    log_.Clear();
    start_ = timers_.nowMs();
  }
  int64_t Since() const { return timers_.nowMs() - start_; }
  int64_t start_ = 0;
};

TEST_F(QuitHoldTest, QuitWithTheTunnelDownStopsAtOnceAndTerminatesAfterTheGrace) {
  for (const char* state : {"Disconnected", "Invalid"}) {
    SCOPED_TRACE(state);
    terminatedAtMs_.clear();
    quitRecords_.clear();
    // Releases the previous case's delegate before Running makes the next one on the same center,
    // windows and clock. Jobs it left in `timers_` stay queued, and the 20 s advance runs those
    // that are due by then.
    delegate_.reset();
    Running(state, State::loggedOut);
    delegate_->requestQuit();
    // The fixture records the state as its integer value, 0 for logged out; a state that is not
    // known would be recorded as -1.
    EXPECT_EQ(quitRecords_, std::vector<int>{0});
    EXPECT_EQ(log_.Count(std::string("Quit requested with extension state ") + state +
                         "; holding until the tunnel is down"),
              1u);
    // No clock move comes between the request and this check, so both stops must be made inside
    // requestQuit itself, the tunnel before the shim.
    EXPECT_EQ(facade_.Calls(), (std::vector<std::string>{"stopTunnel", "stopContainerShim"}));
    EXPECT_FALSE(ui_.status_item_visible);
    EXPECT_FALSE(ui_.popover_shown);
    EXPECT_EQ(log_.CountPrefix("[PROVIDER-LIFETIME]"), 0u);
    // 499 ms and then 1 ms pin the grace to exactly 500 ms: Advance runs a job due at its end
    // time, so one due any earlier would already show in the first check.
    timers_.Advance(499);
    EXPECT_TRUE(terminatedAtMs_.empty());
    timers_.Advance(1);
    EXPECT_EQ(terminatedAtMs_, std::vector<int64_t>{start_ + 500});
    EXPECT_EQ(log_.Count("Quit hold complete; terminating"), 1u);
    EXPECT_FALSE(delegate_->quitHoldActive());
  }
}

TEST_F(QuitHoldTest, AYoungProviderHoldsTheTunnelStopUpToFiveSeconds) {
  struct Case {
    std::optional<double> age;
    int64_t stopAtMs;
    const char* line;  // nullptr: no hold line
  };
  // The fixture's minimum provider lifetime is 10 s. An age of 2.0 leaves 8 s but the hold is
  // capped at 5.0 s; an age of 7.5 leaves 2.5 s and the expected hold is 3.0 s. A provider of 30
  // s, or one whose age is not known, is stopped at once.
  const std::vector<Case> cases = {
      {2.0, 5000, "[PROVIDER-LIFETIME] provider is 2.0s old; holding the tunnel 5.0s before stopping so systemd "
                  "will not throttle its respawn"},
      {7.5, 3000, "[PROVIDER-LIFETIME] provider is 7.5s old; holding the tunnel 3.0s before stopping so systemd "
                  "will not throttle its respawn"},
      {30.0, 0, nullptr},
      {std::nullopt, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age ? *c.age : -1);
    terminatedAtMs_.clear();
    delegate_.reset();
    Running("Connected", State::connected);
    // The age stays in `facade_` from one case to the next, so it is set each time before the
    // quit, also when it is nullopt.
    facade_.providerAge = c.age;
    delegate_->requestQuit();
    if (c.line) {
      EXPECT_EQ(log_.Count(c.line), 1u) << log_.Text();
    } else {
      EXPECT_EQ(log_.CountPrefix("[PROVIDER-LIFETIME]"), 0u);
    }
    if (c.stopAtMs > 0) {
      timers_.Advance(c.stopAtMs - 1);
      EXPECT_EQ(CallIndex("stopTunnel"), -1);
    }
    // Without a hold this is Advance(0), which does not move the clock but still runs jobs that
    // are due now.
    timers_.Advance(c.stopAtMs > 0 ? 1 : 0);
    EXPECT_EQ(facade_.Calls(), (std::vector<std::string>{"stopTunnel", "stopContainerShim"}));
    // Down: terminate after the grace.
    timers_.Advance(1000);
    // A second after the stop the application must still be running: the grace starts when the
    // tunnel is reported down, not when it is told to stop.
    EXPECT_TRUE(terminatedAtMs_.empty());
    const int64_t down = timers_.nowMs();
    center_.Post(n::kExtensionStateUpdated, kDisconnected);
    timers_.Advance(500);
    // For the age of 2.0 the stop comes at 5000 ms, the report at 6000 ms and the termination at
    // 6500 ms after the quit.
    EXPECT_EQ(terminatedAtMs_, std::vector<int64_t>{down + 500});
    // The time-out was cancelled with the hold.
    timers_.Advance(20000);
    // The fake terminate only records the time and the test goes on, so a time-out left running
    // would show up here as a second entry.
    EXPECT_EQ(terminatedAtMs_.size(), 1u);
    EXPECT_EQ(log_.Count("Quit hold timed out waiting for Disconnected; terminating anyway"), 0u);
  }
}

// The six seconds count from the tunnel stop, not from the quit request. A provider 2.0 s old
// holds the stop for 5 s, so the termination is due 5000 + 6000 = 11000 ms after the quit.
TEST_F(QuitHoldTest, ATunnelThatNeverGoesDownEndsSixSecondsAfterTheStop) {
  Running("Connected", State::connected);
  facade_.providerAge = 2.0;
  delegate_->requestQuit();
  // Other states, and objects of the wrong shape, do not end the hold.
  for (const char* object : {R"({"ExtensionState":"Disconnecting"})", R"({"ExtensionState":"Connected"})",
                             R"(["Disconnected"])", "not json", ""}) {
    center_.Post(n::kExtensionStateUpdated, object);
  }
  timers_.Advance(5000 + 5999);
  EXPECT_TRUE(terminatedAtMs_.empty());
  timers_.Advance(1);
  EXPECT_EQ(log_.Count("Quit hold timed out waiting for Disconnected; terminating anyway"), 1u);
  EXPECT_EQ(terminatedAtMs_, std::vector<int64_t>{start_ + 11000});
}

TEST_F(QuitHoldTest, ASecondQuitChangesNothingAndAReopenCancelsTheQuit) {
  Running("Connected", State::connected);
  facade_.providerAge = 2.0;
  delegate_->requestQuit();
  // The second request must neither log nor record again, and must not restart the hold; the
  // counts of 1 below check the first two.
  delegate_->requestQuit();
  EXPECT_EQ(log_.CountPrefix("Quit requested with extension state "), 1u);
  EXPECT_EQ(quitRecords_.size(), 1u);
  // While held: no start, no show, no readiness handling.
  delegate_->startBrevantoService();
  delegate_->showPopover();
  delegate_->daemonReady();
  EXPECT_EQ(log_.Count("Starting Brevanto services ..."), 0u);
  EXPECT_FALSE(ui_.popover_shown);
  EXPECT_EQ(log_.Count("Daemon ready"), 0u);
  // One second is well inside the 5 s hold, so the reopen comes before the tunnel has been told to
  // stop.
  timers_.Advance(1000);
  EXPECT_TRUE(delegate_->applicationShouldHandleReopen());
  EXPECT_EQ(log_.Count("Quit cancelled by reopen"), 1u);
  EXPECT_FALSE(delegate_->quitHoldActive());
  EXPECT_TRUE(ui_.status_item_visible);
  EXPECT_TRUE(ui_.outside_click_watch);
  // With permission the reopen shows the popover; the held stop never comes.
  timers_.Settle();
  EXPECT_TRUE(ui_.popover_shown);
  // 30 s is longer than the 5 s hold and the 6 s time-out together, so a step that outlived the
  // cancelled quit would have run by now.
  timers_.Advance(30000);
  EXPECT_TRUE(terminatedAtMs_.empty());
  EXPECT_EQ(facade_.Count("stopTunnel"), 0u);
}

TEST_F(QuitHoldTest, AQuitBetweenThePermissionAnswerAndTheEngineStepKeepsTheEngineDown) {
  // Must be set before the launch, so that the launch's permission query is parked until Answer.
  // Running is not used here because its 20 s advance would go past the gap being tested.
  facade_.holdPermission = true;
  Launch();
  facade_.Answer(true);
  timers_.Advance(100);
  delegate_->requestQuit();
  timers_.Advance(20000);
  // The permission was granted, so the launch was free to start the engine; the quit 100 ms later
  // must keep both the shim and the tunnel from starting, even over the next 20 s.
  EXPECT_EQ(CallIndex("runContainerShim 9330"), -1);
  EXPECT_EQ(CallIndex("startTunnel 9330"), -1);
  EXPECT_EQ(terminatedAtMs_.size(), 1u);
}

TEST_F(QuitHoldTest, TerminationStopsTheTunnel) {
  Running("Connected", State::connected);
  delegate_->applicationWillTerminate();
  // The clock is not moved, so the stop must be made within the call itself. The exact list also
  // shows that the shim stop is not part of this path.
  EXPECT_EQ(facade_.Calls(), std::vector<std::string>{"stopTunnel"});
}

class ExitCheckTest : public QuitHoldTest {};

TEST_F(ExitCheckTest, AnIdleInactiveApplicationStopsTheTunnelOneSecondAfterTheClose) {
  struct Case {
    const char* name;
    std::optional<State> state;
    bool activeAgain;
    bool detached;
    bool userDisconnected;
    bool stops;
    const char* line;
  };
  // A state that is not known is logged as 0, just like logged out, and stops the tunnel too. A
  // null line means that no log line is checked; the connected and logging-in rows expect no calls
  // either.
  const std::vector<Case> cases = {
      {"logged out", State::loggedOut, false, false, false, true, "Stopping tunnel with state 0"},
      {"nothing known", std::nullopt, false, false, true, true, "Stopping tunnel with state 0"},
      {"over limit", State::overlimit, false, false, false, true, "Stopping tunnel with state 7"},
      {"connected", State::connected, false, false, false, false, nullptr},
      {"logging in", State::loggingIn, false, false, false, false, nullptr},
      {"active again", State::loggedOut, true, false, false, false, "App is active again, not shutting down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.reset();
    ui_.active = false;
    Running("Connected", c.state);
    userDisconnected_ = c.userDisconnected;
    ui_.showPopover();
    // Cleared after the show, so that the list compared below holds only what the close leads to.
    facade_.ClearCalls();
    ui_.closePopover();
    EXPECT_TRUE(delegate_->exitCheckPending());
    // Changed between the close and the moment the check is due. The check must read the activity
    // when it fires; a value kept from the close would stop the tunnel in the "active again" case.
    ui_.active = c.activeAgain;
    timers_.Advance(999);
    EXPECT_TRUE(facade_.Calls().empty());
    timers_.Advance(1);
    EXPECT_FALSE(delegate_->exitCheckPending());
    if (c.line) {
      EXPECT_EQ(log_.Count(c.line), 1u) << log_.Text();
      EXPECT_TRUE(log_.IsCrumb(c.line));
    }
    std::vector<std::string> expected;
    if (c.stops) {
      // Event updates go off before the stop. The startup connect is suppressed only after a
      // disconnect by the user, and also before the stop; the shim comes last.
      expected = {"enableEventUpdates false"};
      if (c.userDisconnected) expected.push_back("suppressStartupConnectOnce");
      expected.push_back("stopTunnel");
      expected.push_back("stopContainerShim");
    }
    EXPECT_EQ(facade_.Calls(), expected);
  }
}

TEST_F(ExitCheckTest, ASignInOrADetachedWindowKeepsTheTunnelAfterTheLine) {
  struct Case {
    const char* name;
    bool signInService;
    bool shellFlag;
    bool detached;
  };
  // Three separate sources can keep the tunnel: the sign-in callback of the environment, the flag
  // set by a notification, and the detached setting in the defaults.
  const std::vector<Case> cases = {
      {"sign-in service", true, false, false}, {"sign-in notice", false, true, false}, {"detached", false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.reset();
    // The defaults store is shared by the cases, so the setting is put back before the next
    // delegate is launched.
    SetDetached(false);
    Running("Connected", State::loggedOut);
    signInService_ = c.signInService;
    if (c.shellFlag) {
      center_.Post(n::kIsAuthenticating, R"({"isAuthenticating":true})");
      // The sign-in notice is handled on a later turn, so without this the flag would not be set
      // yet when the popover closes.
      timers_.Settle();
    }
    SetDetached(c.detached);
    ui_.showPopover();
    facade_.ClearCalls();
    // A close while a sign-in runs or while detached runs no exit check at all.
    ui_.closePopover();
    EXPECT_FALSE(delegate_->exitCheckPending());
    // The close scheduled nothing, so the check is started directly. It logs its stop line and
    // only then finds the reason to keep the tunnel, hence one line but no facade call, not even
    // the one for event updates.
    delegate_->checkForExit();
    timers_.Advance(1000);
    EXPECT_EQ(log_.Count("Stopping tunnel with state 0"), 1u);
    EXPECT_TRUE(facade_.Calls().empty()) << ::testing::PrintToString(facade_.Calls());
  }
  signInService_ = false;
  SetDetached(false);
}

TEST_F(ExitCheckTest, AHostThatTheApplicationDidNotStartIsNeitherStoppedNorWaitedFor) {
  constexpr char kForeign[] = "Not stopping the tunnel host: this application did not start it";
  ui_.active = false;
  Running("Connected", State::loggedOut);
  facade_.hostStartedHere = false;
  ui_.showPopover();
  facade_.ClearCalls();
  ui_.closePopover();
  timers_.Advance(1000);
  EXPECT_EQ(log_.Count("Stopping tunnel with state 0"), 1u);
  EXPECT_EQ(log_.Count(kForeign), 1u);
  EXPECT_TRUE(log_.IsCrumb(kForeign));
  EXPECT_TRUE(facade_.Calls().empty());
  // A quit does not wait for a tunnel that keeps running: the grace follows at once.
  start_ = timers_.nowMs();
  delegate_->requestQuit();
  // The log is not cleared after the exit check, so the second line is the one from the quit.
  EXPECT_EQ(log_.Count(kForeign), 2u);
  // Unlike the exit check, the quit still passes both stops to the facade. What changes is the
  // wait: the extension state is still Connected and no report is posted, yet termination follows
  // after 500 ms.
  EXPECT_EQ(facade_.Calls(), (std::vector<std::string>{"stopTunnel", "stopContainerShim"}));
  timers_.Advance(500);
  EXPECT_EQ(terminatedAtMs_, std::vector<int64_t>{start_ + 500});
}

TEST_F(ExitCheckTest, TwoClosesWithinASecondScheduleOneCheck) {
  Running("Connected", State::loggedOut);
  ui_.closePopover();
  timers_.Advance(500);
  ui_.closePopover();
  EXPECT_EQ(log_.Count("checkForExit: teardown check already pending, not scheduling another"), 1u);
  // Ends 1500 ms after the first close. The first check is due at 1000 ms and a second one would
  // have been due at 1500 ms, which Advance includes, so a duplicate would count as a second stop.
  timers_.Advance(1000);
  EXPECT_EQ(facade_.Count("stopTunnel"), 1u);
}

TEST_F(ExitCheckTest, StateEightLooksAgainEverySecondUntilItChanges) {
  Running("Connected", State::unknown);
  delegate_->checkForExit();
  // The check runs at 1000, 2000 and 3000 ms, each time asking for a refresh and scheduling itself
  // again. After the change the run at 4000 ms stops the tunnel without another refresh.
  timers_.Advance(3000);
  EXPECT_EQ(facade_.Count("refreshState"), 3u);
  EXPECT_EQ(facade_.Count("stopTunnel"), 0u);
  facade_.setState(State::loggedOut);
  timers_.Advance(1000);
  EXPECT_EQ(facade_.Count("refreshState"), 3u);
  EXPECT_EQ(facade_.Count("stopTunnel"), 1u);
}

TEST_F(ShellTest, TheLaunchHoldTimeOutIsClampedToThreeAndTenSeconds) {
  struct Case {
    double deferral;
    int64_t timeoutMs;
    const char* line;
  };
  // The time-out is the predicted deferral plus 2 s, kept between 3 and 10 s: 0.0 gives 2.0 and is
  // raised to 3.0, 4.5 gives 6.5, and 20.0 gives 22.0 and is cut to 10.0. The log line shows the
  // deferral unclamped.
  const std::vector<Case> cases = {
      {0.0, 3000, "[LAUNCH-HOLD] holding dashboard until first daemon state (predicted spawn deferral 0.0s, timeout 3.0s)"},
      {4.5, 6500, "[LAUNCH-HOLD] holding dashboard until first daemon state (predicted spawn deferral 4.5s, timeout 6.5s)"},
      {20.0, 10000,
       "[LAUNCH-HOLD] holding dashboard until first daemon state (predicted spawn deferral 20.0s, timeout 10.0s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deferral);
    delegate_.reset();
    log_.Clear();
    // Reset comes before the two settings below because it puts the deferral back to 0 and the
    // permission back to true.
    facade_.Reset();
    facade_.spawnDeferral = c.deferral;
    facade_.permission = false;
    Make();
    // Called directly on a delegate that was made but not launched, so the time-out counts from
    // exactly here.
    delegate_->startLaunchHold();
    EXPECT_EQ(log_.Count(c.line), 1u) << log_.Text();
    timers_.Advance(c.timeoutMs - 100);
    EXPECT_TRUE(delegate_->launchHoldActive());
    timers_.Advance(100);
    EXPECT_FALSE(delegate_->launchHoldActive());
    EXPECT_EQ(log_.CountPrefix("[LAUNCH-HOLD] timeout after "), 1u) << log_.Text();
  }
}

TEST_F(ShellTest, AShowDuringTheLaunchHoldWaitsForTheDashboard) {
  SetDetached(true);
  Launch();
  ASSERT_TRUE(delegate_->launchHoldActive());
  EXPECT_TRUE(ui_.window_pending);
  delegate_->showPopover();
  EXPECT_EQ(log_.Count("[LAUNCH-HOLD] show requested during hold - deferring until first daemon state"), 1u);
  EXPECT_TRUE(delegate_->launchHoldWantsShow());
  EXPECT_TRUE(ui_.shows.empty());
  timers_.Advance(1000);
  // The flag and the notification come with no clock move between them, so it is the notification
  // and not the poll that ends the hold. One second is also inside the 3 s time-out for a deferral
  // of 0.
  web_.dashboard = true;
  center_.Post(n::kDashboardHasState);
  EXPECT_EQ(log_.Count("[LAUNCH-HOLD] dashboard has state - showing"), 1u);
  EXPECT_FALSE(delegate_->launchHoldActive());
  // The pending window is presented once with the hold's reason, then the deferred show
  // surfaces it.
  EXPECT_EQ(ui_.shows, (std::vector<std::string>{"present dashboard has state", "window"}));
  EXPECT_EQ(log_.Count("[LAUNCH-HOLD] presenting detached window (dashboard has state)"), 1u);
  // The 10-s safety timer finds nothing pending.
  timers_.Advance(20000);
  EXPECT_EQ(ui_.shows.size(), 2u);
}

TEST_F(ShellTest, TheLaunchHoldEndsOnItsPollAndTheSafetyTimerPresentsWithoutOne) {
  struct Case {
    const char* name;
    bool dashboardAtLaunch;
    bool dashboardLater;
    bool permission;
    std::vector<std::string> shows;
  };
  // Each row ends the hold in a different way and expects a single presentation that names the
  // reason. The poll gives the same reason text as the notification does.
  const std::vector<Case> cases = {
      {"already has state", true, false, true, {"present dashboard already has state"}},
      {"poll sees state", false, true, true, {"present dashboard has state"}},
      {"refused permission", false, false, false, {"present no VPN permission - intro"}},
      {"time-out", false, false, true, {"present timeout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.reset();
    facade_.Reset();
    facade_.permission = c.permission;
    facade_.spawnDeferral = 0;
    // The windows object outlives the delegate, so a window left by the previous case is closed
    // and its record emptied before the next launch.
    ui_.forceCloseFloatingWindow();
    ui_.shows.clear();
    SetDetached(true);
    web_.dashboard = c.dashboardAtLaunch;
    Launch();
    timers_.Advance(500);
    // No notification is posted with the change, so only the poll can notice it. The `||` keeps
    // the flag set in the row that had it at launch.
    web_.dashboard = c.dashboardLater || c.dashboardAtLaunch;
    timers_.Advance(20000);
    EXPECT_EQ(ui_.shows, c.shows);
    EXPECT_FALSE(delegate_->launchHoldActive());
  }
}

TEST_F(ShellTest, TheSignInFlagClosesThePopoverAndItsWatchdogClearsItAfterFiveMinutes) {
  struct Case {
    const char* object;
    bool detached;
    bool keepOpen;
    bool closes;
  };
  // Keep-open wins over a sign-in start. A false flag closes the popover only when detached, while
  // an empty object or a value that is not a boolean closes it just as true does.
  const std::vector<Case> cases = {
      {R"({"isAuthenticating":true})", false, false, true},
      {R"({"isAuthenticating":true})", false, true, false},
      {R"({"isAuthenticating":false})", false, false, false},
      {R"({"isAuthenticating":false})", true, false, true},
      {"", false, false, true},
      {R"({"isAuthenticating":"yes"})", false, false, true},
  };
  Launch();
  timers_.Advance(20000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    SetDetached(c.detached);
    // Posted for each row, also when false, because one delegate serves the whole loop and would
    // keep the value of the row before.
    center_.Post(n::kKeepPopoverOpen, c.keepOpen ? R"({"keepPopoverOpen":true})" : R"({"keepPopoverOpen":false})");
    ui_.popover_shown = true;
    center_.Post(n::kIsAuthenticating, c.object);
    EXPECT_TRUE(ui_.popover_shown);  // moved to a later turn
    timers_.Settle();
    EXPECT_EQ(!ui_.popover_shown, c.closes);
  }
  SetDetached(false);
  // The watchdog: 300 s after a start without an end.
  log_.Clear();
  center_.Post(n::kIsAuthenticating, R"({"isAuthenticating":true})");
  timers_.Settle();
  EXPECT_TRUE(delegate_->userIsAuthenticating());
  EXPECT_TRUE(delegate_->signInInProgress());
  // Settle did not move the clock, so the five minutes count from the post: the flag must hold at
  // 299999 ms and be gone at 300000 ms.
  timers_.Advance(299999);
  EXPECT_TRUE(delegate_->userIsAuthenticating());
  timers_.Advance(1);
  EXPECT_FALSE(delegate_->userIsAuthenticating());
  EXPECT_EQ(log_.Count("Auth watchdog: clearing stale userIsAuthenticating after timeout"), 1u);
  // An end in time cancels it.
  center_.Post(n::kIsAuthenticating, R"({"isAuthenticating":true})");
  timers_.Advance(1000);
  center_.Post(n::kIsAuthenticating, R"({"isAuthenticating":false})");
  timers_.Advance(400000);
  // The log still holds the line from the first run. A watchdog that was not cancelled would fire
  // within these 400 s and make the count 2.
  EXPECT_EQ(log_.Count("Auth watchdog: clearing stale userIsAuthenticating after timeout"), 1u);
}

}  // namespace
}  // namespace brevanto_test
