// The user state machine: what entering each state does, the silent repeat, and the
// current-state report.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/connect/location.h"
#include "app/engine/brevanto.h"
#include "app/engine/post.h"
#include "base/message_ids.h"
#include "rtc_base/thread.h"
#include "settings/brevantosettings.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "tests/app/connect/connect_road_test_support.h"

namespace brevanto {
namespace {

using UserStateTest = brevanto_test::ConnectRoadFixture;

TEST_F(UserStateTest, EnteringAStateHasItsSideEffects) {
  struct Case {
    UserState from;
    UserState to;
    bool auto_connect_removed;
    bool timeout_removed;
    bool location_asked;
    bool user_disconnect_after;
    bool kill_switch_notified_after;
    LoginErrorType error_after;
  };
  const std::vector<Case> cases = {
      {LOGGED_IN, LOGGED_OUT, false, true, false, false, true, SERVER_ERROR},
      {LOGGED_OUT, LOGGING_IN, false, true, false, false, true, SERVER_ERROR},
      {LOGGED_OUT, LOGGED_IN, false, true, true, true, true, OK_NO_ERROR},
      {DISCONNECTING, LOGGED_IN, false, true, true, true, true, SERVER_ERROR},
      {LOGGED_IN, AUTO_CONNECTING, true, false, false, false, true, SERVER_ERROR},
      {AUTO_CONNECTING, CONNECTING, true, true, false, false, true, SERVER_ERROR},
      {CONNECTED, DISCONNECTING, false, true, false, true, true, SERVER_ERROR},
      {CONNECTING, CONNECTED, true, true, false, false, false, OK_NO_ERROR},
      {CONNECTED, OVERLIMIT, false, true, false, false, false, OK_NO_ERROR},
  };
  ConnectRoadTestPeer state = peer();
  state.shouldAutoConnect() = false;
  brevanto_test::LogCapture log(rtc::LS_INFO);
  for (const Case& c : cases) {
    const std::string name = std::string(ToStr(c.from)) + " -> " + ToStr(c.to);
    engine().UpdateCurrentState(c.from);
    main_.Clear(&engine());
    Events();
    PostToMain(MSG_AUTO_CONNECT, std::make_unique<StringMessageData>("user"), 30000);
    PostToMain(MSG_AUTO_CONNECT_TIMEOUT, nullptr, 30000);
    state.userRequestedDisconnect() = true;
    state.killSwitchNotified() = true;
    state.lastErrorType() = SERVER_ERROR;
    const int64_t accounting_start = state.accountingStartTime() = 12345;
    const size_t state_lines = log.Count("State change " + name);

    engine().UpdateCurrentState(c.to);

    EXPECT_EQ(log.Count("State change " + name), state_lines + 1) << name;
    const std::vector<Json::Value> reports = Named(Events(), "report_current_state");
    ASSERT_EQ(reports.size(), 1u) << name;
    EXPECT_EQ(reports[0]["state"].asInt(), c.to) << name;
    EXPECT_EQ(Pending(MSG_AUTO_CONNECT), !c.auto_connect_removed) << name;
    EXPECT_EQ(Pending(MSG_AUTO_CONNECT_TIMEOUT), !c.timeout_removed) << name;
    EXPECT_EQ(Pending(MSG_REQUEST_USER_LOCATION), c.location_asked) << name;
    EXPECT_EQ(state.userRequestedDisconnect(), c.user_disconnect_after) << name;
    EXPECT_EQ(state.killSwitchNotified(), c.kill_switch_notified_after) << name;
    EXPECT_EQ(state.lastErrorType(), c.error_after) << name;
    EXPECT_EQ(state.accountingStartTime() != accounting_start, c.to == LOGGED_IN && c.from < LOGGED_IN) << name;
    EXPECT_EQ(engine().GetUserState(), c.to);
  }
}

TEST_F(UserStateTest, SettingTheCurrentStateAgainDoesNothing) {
  peer().shouldAutoConnect() = false;
  engine().UpdateCurrentState(LOGGED_IN);
  Run(10);
  Events();
  // The engine's watchdog posts a probe to this thread from its own thread at each tick of the
  // fake clock, and a tick that Run made due may post it late. Once its next tick lies ahead,
  // nothing but the call posts here while the clock stands.
  rtc::Thread* watchdog = monitor_.ThreadForTesting();
  ASSERT_NE(watchdog, nullptr);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return watchdog->MsUntilNextMessage() > 0; }, std::chrono::seconds(60)));
  main_.Clear(&engine());
  const size_t queued = main_.size();
  brevanto_test::LogCapture log(rtc::LS_VERBOSE);
  engine().UpdateCurrentState(LOGGED_IN);
  EXPECT_EQ(ForegroundEventNames(), std::vector<std::string>{});
  EXPECT_EQ(main_.size(), queued) << "nothing posted";
  EXPECT_FALSE(log.Contains("State change"));
}

TEST_F(UserStateTest, TheReportHoldsExactlyItsKeysAndTheSpeedTestOnlyWhileConnected) {
  peer().shouldAutoConnect() = false;
  peer().testingSpeed() = 5;
  for (UserState state : {LOGGED_IN, CONNECTING, CONNECTED, OVERLIMIT}) {
    engine().UpdateCurrentState(state);
    const std::vector<Json::Value> reports = Named(Events(), "report_current_state");
    ASSERT_EQ(reports.size(), 1u) << ToStr(state);
    EXPECT_EQ(reports[0].getMemberNames(), (std::vector<std::string>{"pendingAttempt", "sessionUUID",
                                                                     "shouldAutoConnect", "state", "testingSpeed"}));
    EXPECT_EQ(reports[0]["testingSpeed"].asInt(), state == CONNECTED ? 5 : 0) << ToStr(state);
    EXPECT_EQ(reports[0]["sessionUUID"].asString(), engine().GetTransportChannel()->GetConnectionUUID());
  }
}

TEST_F(UserStateTest, WithoutANetworkTheAtLoginConnectWaitsAndTheReportShowsItPending) {
  networks().ScriptAvailability(0, 0, 0);
  Events();

  peer().shouldAutoConnect() = true;
  brevanto_test::LogCapture log(rtc::LS_VERBOSE);
  engine().UpdateCurrentState(LOGGED_IN);
  EXPECT_EQ(peer().lastErrorType(), NETWORK_ERROR);
  EXPECT_FALSE(log.Contains("startup/at-login connect"));
  Events();
  peer().ReportCurrentState();
  const std::vector<Json::Value> reports = Named(Events(), "report_current_state");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0]["pendingAttempt"].asBool()) << "nothing is pending, but a connect waits for a network";
}

TEST_F(UserStateTest, TheAtLoginConnectRunsOnlyAtTheFirstStepAndAwake) {
  struct Case {
    int32_t step;
    bool sleeping;
    bool connects;
  };
  for (const Case& c : std::vector<Case>{{0, false, true}, {1, false, false}, {0, true, false}}) {
    engine().UpdateCurrentState(LOGGED_OUT);
    peer().shouldAutoConnect() = true;
    peer().loginConnectTimeoutStep() = c.step;
    engine().SetIsSleeping(c.sleeping);
    brevanto_test::LogCapture log(rtc::LS_VERBOSE);
    engine().UpdateCurrentState(LOGGED_IN);
    EXPECT_EQ(log.Contains("startup/at-login connect"), c.connects) << c.step << " " << c.sleeping;
    EXPECT_EQ(log.Contains("signalled for autoconnect attempt in 0 seconds"), c.connects) << c.step << " " << c.sleeping;
    EXPECT_EQ(log.Contains("Current server settings"), c.connects);
  }
  engine().SetIsSleeping(false);
}

TEST_F(UserStateTest, TheKillSwitchNoticeFollowsSoonerAfterAUserDisconnect) {
  Store(brevantosettings::PRIVACY_SETTINGS, R"({"killswitch":true})");
  peer().shouldAutoConnect() = false;
  for (bool user : {true, false}) {
    engine().UpdateCurrentState(CONNECTED);
    main_.Clear(&engine());
    peer().userRequestedDisconnect() = user;
    engine().UpdateCurrentState(LOGGED_IN);
    const int64_t delay = user ? 1000 : 6000;
    Run(delay - 1);
    EXPECT_TRUE(Pending(MSG_NOTIFY_KILLSWITCH)) << user;
    Run(2);
    EXPECT_FALSE(Pending(MSG_NOTIFY_KILLSWITCH)) << user;
  }
  // Without the setting there is no notice.
  Store(brevantosettings::PRIVACY_SETTINGS, R"({"killswitch":false})");
  engine().UpdateCurrentState(CONNECTED);
  main_.Clear(&engine());
  engine().UpdateCurrentState(LOGGED_IN);
  EXPECT_FALSE(Pending(MSG_NOTIFY_KILLSWITCH));
}

TEST_F(UserStateTest, OverlimitRaisesTheUserNotice) {
  brevanto_test::LogCapture log(rtc::LS_INFO);
  engine().UpdateCurrentState(CONNECTED);
  engine().UpdateCurrentState(OVERLIMIT);
  EXPECT_EQ(log.Count("You have hit one of the data caps you set"), 1u);
}

TEST_F(UserStateTest, SystemErrorAndLocationMessages) {
  PostToMainFromApi(MSG_REQUEST_SYSTEM_ERROR);
  Run(1);
  const std::vector<Json::Value> errors = Named(Events(), "report_system_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].isMember("msg"));

  // A valid fake location is taken; an invalid one keeps it.
  PostToMainFromApi(MSG_SET_FAKE_LOCATION, std::make_unique<JsonResultMsgData>(
                                                 brevanto_test::ParseJson(R"({"latitude":1,"longitude":2,"countryCode":"FI"})")));
  PostToMainFromApi(MSG_SET_FAKE_LOCATION,
                    std::make_unique<JsonResultMsgData>(brevanto_test::ParseJson(R"({"latitude":null})")));
  PostToMainFromApi(MSG_SET_FAKE_LOCATION);
  Run(1);
  ASSERT_NE(Location::Instance, nullptr);
  EXPECT_EQ(Location::Instance->getUsedCountry(), "FI");
  EXPECT_EQ(Location::Instance->getUsedLocation()["locationSource"].asString(), "fake");
}

}  // namespace
}  // namespace brevanto
