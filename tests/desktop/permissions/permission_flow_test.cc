// The permission and tunnel-extension flow against a scripted facade and a fake clock: the
// permission list, the VPN-configuration and notification requests, the restart, and the
// watch that follows the extension being disabled and enabled again.

#include "desktop/permissions/permission_flow.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/notification_names.h"
#include "foundation/notification_center.h"
#include "tests/desktop/permissions/fake_flow_parts.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::NotificationAuthorization;
using brevanto::desktop::PermissionFlow;
using Events = std::vector<std::string>;

// Joins an expected first event to a shared tail. Events is only an alias of a std type, so
// argument-dependent lookup does not find this operator; it has to be visible from the tests' own
// namespace.
Events operator+(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PermissionFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The observers are added once per test and not in MakeFlow, so a test that builds several
    // flows still gets one "post" line for each notification.
    for (const char* name : {brevanto::desktop::notification::kClosePopover,
                             brevanto::desktop::notification::kShowPopover}) {
      center_.AddObserver(name, [this](const std::string& n, const std::string& object) {
        events_.push_back("post " + n + (object.empty() ? "" : " " + object));
      });
    }
    MakeFlow();
  }

  // Replaces the flow with one in its initial state, while the facade, clock and event list carry
  // on. Tests with several cases call it per case so that no state leaks from one case to the
  // next.
  void MakeFlow() {
    PermissionFlow::Environment env;
    env.facade = &facade_;
    env.sendMessage = [this](const std::string& type, const Json::Value& data) {
      page_threads_.push_back(std::this_thread::get_id());
      events_.push_back("page " + type + " " + CompactJson(data));
    };
    env.openNotificationSettings = [this] {
      page_threads_.push_back(std::this_thread::get_id());
      events_.push_back("openNotificationSettings");
    };
    // The pointer is taken when the flow is built. A test that fills or empties notifications_ has
    // to call MakeFlow again before the flow sees the change.
    env.notifications = notifications_ ? &*notifications_ : nullptr;
    // Read through the fixture at each call, so a test may change the flag without building a new
    // flow.
    env.restartFoundDisabled = [this] { return restart_found_disabled_; };
    env.delayed = &clock_;
    env.center = &center_;
    env.log = [this](const std::string& line) { events_.push_back("log " + line); };
    flow_ = std::make_unique<PermissionFlow>(std::move(env));
  }

  // The events since the last call.
  Events Take() {
    Events taken;
    taken.swap(events_);
    return taken;
  }
  // The page messages since the last call (other events are dropped).
  Events TakePage() {
    Events page;
    for (const std::string& event : Take()) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (event.rfind("page ", 0) == 0) page.push_back(event);
    }
    return page;
  }

  // Takes the watch into "disabled, polling".
  void DisableExtension() {
    flow_->applicationDidBecomeActive();
    facade_.AnswerState(false);
    // A failed ASSERT leaves only this helper, not the calling test, so the test would run on with
    // a flow that is not polling.
    ASSERT_TRUE(flow_->polling());
    Take();
  }

  // Declared before facade_, which keeps its address. Members are destroyed in reverse order, so
  // flow_, the last one, goes before the facade, clock and centre it points to.
  Events events_;
  // Where the page's messages and the settings call were made.
  std::vector<std::thread::id> page_threads_;
  foundation::NotificationCenter center_;
  ScriptedFacade facade_{&events_};
  FakeClock clock_;
  std::optional<FakeNotificationPermission> notifications_;
  bool restart_found_disabled_ = false;
  std::unique_ptr<PermissionFlow> flow_;
};

// The expected texts have no spaces because CompactJson writes with empty indentation; they are
// compared character by character.
const char kDisabledTrue[] = R"(page systemExtensionDisabled {"disabled":true})";
const char kDisabledFalse[] = R"(page systemExtensionDisabled {"disabled":false})";
const char kPendingTrue[] = R"(page setVpnPermissionRequestPending {"active":true})";
const char kPendingFalse[] = R"(page setVpnPermissionRequestPending {"active":false})";

// Builds the expected message by hand. The keys stand in alphabetical order because jsoncpp keeps
// object members sorted, while the array order (vpn, systemExtension, push) is what the flow must
// keep. The push entry is either absent or not enabled.
std::string PermissionList(bool vpn, bool extension, bool push) {
  std::string list = std::string(R"(page setPermissionList {"permissionObject":{"permissions":[)") +
                     R"({"enabled":)" + (vpn ? "true" : "false") + R"(,"id":"vpn","isVpn":true},)" +
                     R"({"enabled":)" + (extension ? "true" : "false") +
                     R"(,"id":"systemExtension","isSystemExtension":true})";
  if (push) list += R"(,{"enabled":false,"id":"push","isNotification":true})";
  return list + "]}}";
}

TEST_F(PermissionFlowTest, PermissionListKeepsItsOrderAndAsksForPushOnlyWhileUndetermined) {
  struct Case {
    std::optional<NotificationAuthorization> status;  // nullopt: no notification permission yet
    bool extension;
    bool vpn;
    bool push;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, true, true, true},
           {NotificationAuthorization::notDetermined, false, true, true},
           {NotificationAuthorization::authorized, true, false, false},
           {NotificationAuthorization::denied, false, false, false},
           {NotificationAuthorization::provisional, true, true, false},
       }) {
    // A status of -1 in the trace marks the case without a notification permission object.
    SCOPED_TRACE(testing::Message() << "status " << (c.status ? static_cast<int>(*c.status) : -1) << " extension "
                                    << c.extension << " vpn " << c.vpn);
    if (c.status) {
      notifications_.emplace().status = *c.status;
    } else {
      notifications_.reset();
    }
    MakeFlow();
    Take();
    flow_->collectPermissionList();
    // The order of the two answers matters: the flow asks for the VPN result only after the
    // extension state is known, so vpn_result is not filled before this line.
    facade_.AnswerState(c.extension);
    ScriptedFacade::Answer(facade_.vpn_result, c.vpn, c.vpn ? std::nullopt : std::optional<std::string>("none saved"));
    EXPECT_EQ(TakePage(), Events{PermissionList(c.vpn, c.extension, c.push)});
    // Passes the time at which an unanswered extension question would be given up, to show that
    // the answered one leaves nothing behind that sends again.
    clock_.Advance(PermissionFlow::kStateFallbackMs);
    EXPECT_TRUE(TakePage().empty()) << "the fallback does not send the list again";
  }
}

TEST_F(PermissionFlowTest, SilentFacadeGivesTheListAtTheFallbackWithTheExtensionEnabled) {
  flow_->collectPermissionList();
  // Stops one millisecond short of the limit, then takes the last one, which pins the fallback to
  // exactly kStateFallbackMs.
  clock_.Advance(PermissionFlow::kStateFallbackMs - 1);
  EXPECT_EQ(Take(), Events{"facade checkSystemExtensionState"});
  clock_.Advance(1);
  EXPECT_EQ(Take(), Events{"facade reportVpnPermissionResult"});
  ScriptedFacade::Answer(facade_.vpn_result, false);
  // The VPN answer was false and no extension answer came, so the middle argument shows that
  // silence counts as enabled. Push is listed because the fixture starts without a notification
  // permission.
  EXPECT_EQ(TakePage(), Events{PermissionList(false, true, true)});
  // The late answer is ignored.
  facade_.AnswerState(false);
  EXPECT_TRUE(Take().empty());
}

TEST_F(PermissionFlowTest, NotificationAnswersFromAnotherThreadAreHandledOnTheFlowsThread) {
  notifications_.emplace();
  notifications_->answer_on_thread = true;
  notifications_->status = NotificationAuthorization::authorized;
  MakeFlow();
  // Cleared so that the count below starts from nothing.
  events_.clear();
  flow_->collectPermissionList();
  facade_.AnswerState(true);
  ScriptedFacade::Answer(facade_.vpn_result, true);
  flow_->requestPushPermission();
  // The answers arrive through GLib's default context, which this thread runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto seen = [&] {
    size_t n = 0;
    // Counts the permission list and the settings call, which makes two. The "log" line of the
    // push request is not counted, and the order of the two does not matter, since each answer has
    // its own thread.
    for (const std::string& event : events_) n += event == "openNotificationSettings" || event.rfind("page ", 0) == 0;
    return n == 2;
  };
  // The loop's iteration call blocks until some source is ready. This timer makes one ready every
  // 20 ms, so the deadline is checked even if an answer never arrives.
  const guint wake = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!seen() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  ASSERT_TRUE(seen());
  EXPECT_EQ(TakePage(), Events{PermissionList(true, true, false)});
  // The list and the settings call each recorded their thread, so exactly two entries are
  // expected, both being the test's own thread.
  EXPECT_EQ(page_threads_, std::vector<std::thread::id>(2, std::this_thread::get_id()));
}

TEST_F(PermissionFlowTest, VpnRequestEndsWithItsMessages) {
  struct Case {
    const char* name;
    bool granted;
    bool extension;  // the extension-state answer when not granted
    bool success;    // the set-up's answer
    Events expected;
  };
  const std::string reestablish = std::string("facade reestablishTunnelWithoutActivation ") + PermissionFlow::kProfileName;
  const std::string initialize = std::string("facade initializeVPNPermission ") + PermissionFlow::kProfileName +
                                 " rules=none start=true wait=true";
  // A granted request ends at once, without touching the popover or the facade. A refused one
  // closes the popover, marks the request pending and lets the extension state choose the set-up:
  // enabled re-establishes the tunnel, disabled initializes the configuration. Both set-ups finish
  // with the popover shown, the result and "pending false", even when the answer is a refusal.
  for (const Case& c : std::vector<Case>{
           {"allowed",
            true,
            false,
            false,
            {R"(page completePermission {"allowed":true,"permissionId":"vpn"})", kPendingFalse}},
           {"refused, extension enabled: no new activation",
            false,
            true,
            true,
            {"post closePopover", kPendingTrue, "facade checkSystemExtensionState", reestablish, "post showPopover",
             R"(page completePermission {"allowed":true,"permissionId":"vpn"})", kPendingFalse}},
           {"refused, extension disabled: set-up with activation, refused again",
            false,
            false,
            false,
            {"post closePopover", kPendingTrue, "facade checkSystemExtensionState", initialize, "post showPopover",
             R"(page completePermission {"allowed":false,"permissionId":"vpn"})", kPendingFalse}},
       }) {
    SCOPED_TRACE(c.name);
    MakeFlow();
    Take();
    flow_->handleVpnPermissionResult(c.granted, c.granted ? "" : "no configuration");
    // For a granted request there is no pending question or set-up, and answering an empty slot
    // would throw.
    if (!c.granted) {
      facade_.AnswerState(c.extension);
      ScriptedFacade::Answer(facade_.setup, c.success, c.success ? std::nullopt : std::optional<std::string>("denied"));
    }
    EXPECT_EQ(Take(), c.expected);
    // The fallback time passes after the request has ended, and it must not start a second set-up.
    clock_.Advance(PermissionFlow::kStateFallbackMs);
    EXPECT_TRUE(Take().empty());
  }
}

TEST_F(PermissionFlowTest, VpnRequestGoesOnWithoutAnExtensionAnswer) {
  flow_->handleVpnPermissionResult(false, "");
  Take();
  // No answer counts as enabled here too, so the flow takes the path without activation.
  clock_.Advance(PermissionFlow::kStateFallbackMs);
  EXPECT_EQ(Take(), Events{std::string("facade reestablishTunnelWithoutActivation ") + PermissionFlow::kProfileName});
}

TEST_F(PermissionFlowTest, PushRequestLogsTheAnswerAndEndsWithTheSettingsCall) {
  struct Case {
    bool has_permission;
    bool grant;
    std::optional<std::string> error;
    std::string line;
  };
  // Without a permission object the request is logged as not granted with a nil error. The
  // settings call follows in all three cases, whatever the answer was.
  for (const Case& c : std::vector<Case>{
           {false, false, std::nullopt, "log Requested push permission granted: false. Error nil"},
           {true, true, std::nullopt, "log Requested push permission granted: true. Error nil"},
           {true, false, "no notification server", "log Requested push permission granted: false. Error no notification server"},
       }) {
    SCOPED_TRACE(c.line);
    if (c.has_permission) {
      notifications_.emplace();
      notifications_->grant = c.grant;
      notifications_->error = c.error;
    } else {
      notifications_.reset();
    }
    MakeFlow();
    Take();
    flow_->requestPushPermission();
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(Take(), (Events{c.line, "openNotificationSettings"}));
  }
}

TEST_F(PermissionFlowTest, RestartStopsResetsPreparesAndSetsUpAgain) {
  flow_->restart();
  // Only the reset has a completion, so the flow waits there; nothing of the new set-up may appear
  // before it is answered.
  EXPECT_EQ(Take(), (Events{"facade stopTunnel", "shim stop", "facade resetVpnProfile"}));
  // A failed reset does not change the course.
  ScriptedFacade::Answer(facade_.reset, false, "no profile");
  EXPECT_EQ(Take(), (Events{"log Reset VPN profile with success: false Error: no profile", "shim run 9330", kPendingTrue,
                            std::string("facade initializeVPNPermission ") + PermissionFlow::kProfileName +
                                " rules=none start=true wait=true"}));
  // Unlike a refused VPN request, the restart neither closes the popover nor asks for the
  // extension state, but it ends with the same three events.
  ScriptedFacade::Answer(facade_.setup, true);
  EXPECT_EQ(Take(), (Events{"post showPopover", R"(page completePermission {"allowed":true,"permissionId":"vpn"})",
                            kPendingFalse}));
}

TEST_F(PermissionFlowTest, DisabledExtensionIsReportedAtEveryPollTick) {
  flow_->applicationDidBecomeActive();
  EXPECT_EQ(Take(), Events{"facade checkSystemExtensionState"});
  facade_.AnswerState(false);
  EXPECT_EQ(Take(), Events{kDisabledTrue});
  for (int tick = 0; tick < 3; ++tick) {
    // One millisecond before the tick nothing may happen. Each tick only asks; the page hears
    // again when the answer comes.
    clock_.Advance(PermissionFlow::kPollIntervalMs - 1);
    EXPECT_TRUE(Take().empty()) << "tick " << tick;
    clock_.Advance(1);
    EXPECT_EQ(Take(), Events{"facade checkSystemExtensionState"});
    facade_.AnswerState(false);
    EXPECT_EQ(Take(), Events{kDisabledTrue}) << "tick " << tick;
  }
  // Another question while disabled starts no second poll.
  flow_->extensionStateUpdated(R"({"ExtensionState":"Invalid"})");
  facade_.AnswerState(false);
  Take();
  clock_.Advance(PermissionFlow::kPollIntervalMs);
  // One question on becoming active, three from the ticks, one from the state update and one from
  // the last tick make 6. A second poll running alongside would raise the count.
  EXPECT_EQ(facade_.state_questions, 6);
}

TEST_F(PermissionFlowTest, ReEnabledWithTheTunnelDownReestablishesOnceAndRetriesAfterAFailure) {
  DisableExtension();
  const std::string reestablish = std::string("facade reestablishTunnelWithoutActivation ") + PermissionFlow::kProfileName;
  // The full sequence of one attempt. It is compared twice, because the retry after a failure must
  // repeat every step, including the "disabled false" message and the shim start.
  const Events start = {kDisabledFalse,
                        "log System extension re-enabled; re-establishing VPN profile + tunnel (no activation request)",
                        "shim run 9330", kPendingTrue, reestablish};
  clock_.Advance(PermissionFlow::kPollIntervalMs);
  facade_.AnswerState(true);
  EXPECT_EQ(Take(), (Events{"facade checkSystemExtensionState"} + start));
  EXPECT_TRUE(flow_->extensionReestablishAttempted());

  // While it runs, further answers start nothing.
  auto running = std::move(facade_.setup);
  // The completion was moved out of the slot, so it stays unanswered across this tick and can
  // still be answered later.
  clock_.Advance(PermissionFlow::kPollIntervalMs);
  facade_.AnswerState(true);
  EXPECT_EQ(Take(), Events{"facade checkSystemExtensionState"});

  // A failure sends no "pending false"; the next tick tries again.
  ScriptedFacade::Answer(running, false, "save failed");
  EXPECT_EQ(Take(), Events{"log Re-establish tunnel didSave=false error=save failed"});
  clock_.Advance(PermissionFlow::kPollIntervalMs);
  facade_.AnswerState(true);
  EXPECT_EQ(Take(), (Events{"facade checkSystemExtensionState"} + start));

  // Saved: the page hears of it; the watch stays until the tunnel is seen connected.
  ScriptedFacade::Answer(facade_.setup, true);
  EXPECT_EQ(Take(), (Events{"log Re-establish tunnel didSave=true error=nil", "post showPopover",
                            R"(page completePermission {"allowed":true,"permissionId":"vpn"})", kPendingFalse}));
  // The tunnel status still reads "Disconnected" at this point, so a successful save alone does
  // not end the watch.
  EXPECT_TRUE(flow_->polling());
  facade_.tunnel_status = "Connected";
  clock_.Advance(PermissionFlow::kPollIntervalMs);
  facade_.AnswerState(true);
  // Seeing the tunnel connected sends "disabled false" once more and clears the disabled mark
  // along with the poll.
  EXPECT_EQ(Take(), (Events{"facade checkSystemExtensionState", kDisabledFalse}));
  EXPECT_FALSE(flow_->polling());
  EXPECT_FALSE(flow_->systemExtensionWasDisabled());
  clock_.Advance(10 * PermissionFlow::kPollIntervalMs);
  EXPECT_TRUE(Take().empty()) << "the poll has stopped";
}

TEST_F(PermissionFlowTest, ReEstablishingFallsBackToDisabledOnAFalseAnswer) {
  DisableExtension();
  clock_.Advance(PermissionFlow::kPollIntervalMs);
  // Starts an attempt whose set-up is left unanswered, so the false answer below arrives while it
  // is still running.
  facade_.AnswerState(true);
  Take();
  clock_.Advance(PermissionFlow::kPollIntervalMs);
  facade_.AnswerState(false);
  EXPECT_EQ(TakePage(), Events{kDisabledTrue});
  // With the attempt flag cleared and the poll still going, the flow is back where
  // DisableExtension left it.
  EXPECT_FALSE(flow_->extensionReestablishAttempted());
  EXPECT_TRUE(flow_->polling());
}

TEST_F(PermissionFlowTest, ConnectedTunnelEndsTheWatchWithoutReestablishing) {
  DisableExtension();
  // Changed only after the disabled state was reached; the flow reads the status again when the
  // enabled answer comes, and so starts neither the shim nor a set-up.
  facade_.tunnel_status = "Connected";
  clock_.Advance(PermissionFlow::kPollIntervalMs);
  facade_.AnswerState(true);
  EXPECT_EQ(Take(), (Events{"facade checkSystemExtensionState", kDisabledFalse}));
  EXPECT_FALSE(flow_->polling());
}

TEST_F(PermissionFlowTest, OnlyTheRightEventsAskForTheExtensionState) {
  struct Case {
    std::string object;
    bool asks;
  };
  // Only the two states of a tunnel that is down lead to a question. A value that is not a string,
  // a missing key and text that is not JSON are ignored without an event.
  for (const Case& c : std::vector<Case>{
           {R"({"ExtensionState":"Disconnected"})", true},
           {R"({"ExtensionState":"Invalid"})", true},
           {R"({"ExtensionState":"Connecting"})", false},
           {R"({"ExtensionState":"Reasserting"})", false},
           {R"({"ExtensionState":"Connected"})", false},
           {R"({"ExtensionState":3})", false},
           {R"({"Other":"Invalid"})", false},
           {"not json", false},
       }) {
    SCOPED_TRACE(c.object);
    flow_->extensionStateUpdated(c.object);
    // The questions are left unanswered on purpose: the second case still asks, so a pending
    // question does not hold back a new one.
    EXPECT_EQ(Take(), c.asks ? Events{"facade checkSystemExtensionState"} : Events{});
  }

  // Becoming active asks unless the tunnel is connected and nothing is marked disabled.
  facade_.tunnel_status = "Connected";
  flow_->applicationDidBecomeActive();
  EXPECT_TRUE(Take().empty());
  facade_.tunnel_status = "Disconnected";
  flow_->applicationDidBecomeActive();
  EXPECT_EQ(Take(), Events{"facade checkSystemExtensionState"});
  // An enabled answer in the normal state changes nothing.
  facade_.AnswerState(true);
  EXPECT_TRUE(Take().empty());
}

TEST_F(PermissionFlowTest, RestartDecisionsMarkIsWatchedWithoutAPoll) {
  // Set after SetUp has built the flow, which works because the environment reads the flag at the
  // time of the call.
  restart_found_disabled_ = true;
  facade_.tunnel_status = "Connected";
  flow_->applicationDidBecomeActive();
  EXPECT_EQ(Take(), Events{"facade checkSystemExtensionState"}) << "the mark makes a connected tunnel ask";
  facade_.AnswerState(false);
  EXPECT_EQ(Take(), Events{kDisabledTrue});
  EXPECT_FALSE(flow_->polling()) << "no poll in the state the restart decision left";
  // With no poll running, the next activation is what brings the new question and so discovers
  // that the extension is enabled again.
  flow_->applicationDidBecomeActive();
  facade_.AnswerState(true);
  EXPECT_EQ(Take(), (Events{"facade checkSystemExtensionState", kDisabledFalse}));
  EXPECT_FALSE(flow_->systemExtensionWasDisabled());
  // The fixture's flag is still true and the tunnel connected, so silence here shows that the flow
  // does not take up the same mark twice.
  flow_->applicationDidBecomeActive();
  EXPECT_TRUE(Take().empty()) << "the mark counts once";
}

TEST_F(PermissionFlowTest, CompletionsAfterTheFlowIsGoneDoNothing) {
  DisableExtension();
  // Together with the poll job left by DisableExtension, these calls leave an extension question,
  // a reset and delayed jobs outstanding. Each is held by the facade or the clock, which outlive
  // the flow.
  flow_->collectPermissionList();
  flow_->restart();
  Take();
  // Everything fired from here on runs callbacks made by a flow that no longer exists; they must
  // notice this and return without an event or a new facade call.
  flow_.reset();
  facade_.AnswerState(true);
  ScriptedFacade::Answer(facade_.reset, true);
  clock_.Advance(10 * PermissionFlow::kPollIntervalMs);
  EXPECT_TRUE(Take().empty());
}

}  // namespace
}  // namespace brevanto_test
