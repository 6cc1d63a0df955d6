// Leaving a tunnel: disconnect records per trigger, the disconnect itself, the retry
// schedule, the session-start timeout and the resume from sleep.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/message_ids.h"
#include "support/log_capture.h"
#include "tests/app/account/signin_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;
using Filing = std::vector<std::pair<std::string, std::string>>;
namespace keys = brevantosettings;

constexpr char kRankedA[] = R"({"country":"de","city":"berlin","num":1,"longName":"Berlin 1","id":"de-ber-1"})";
constexpr char kRankedB[] = R"({"country":"de","city":"berlin","num":2,"longName":"Berlin 2","id":"de-ber-2"})";

class DisconnectTest : public brevanto_test::SignInFixture {
 protected:
  DisconnectTest() {
    peer().shouldAutoConnect() = false;
    channel().UpdateConnectionUUID();
  }
  // Puts the engine in `state` with nothing pending from the move.
  void Enter(UserState state) {
    engine().UpdateCurrentState(state);
    for (uint32_t id : {MSG_AUTO_CONNECT, MSG_REQUEST_USER_LOCATION, MSG_NOTIFY_KILLSWITCH}) {
      Brevanto::ClearFromMain(nullptr, id);
    }
    Run(1);
    Events();
    channel().ClearCalls();
  }
  Filing FiledSince(size_t before) {
    Filing all = Filed();
    return Filing(all.begin() + static_cast<long>(before), all.end());
  }
  void StoreAccounting(const std::string& json) { Store(keys::ACCOUNTING_DATA, json); }
};

TEST_F(DisconnectTest, EveryTriggerFilesItsReasonOrNoneAndEndsSignedIn) {
  struct Case {
    const char* what;
    UserState state;
    bool auto_before;
    std::function<void()> trigger;
    Filing filed;
    bool auto_after;
  };
  auto message = [this](uint32_t id, std::function<std::unique_ptr<rtc::MessageData>()> data = nullptr) {
    return [this, id, data] { sign_in().Handle(id, data ? data() : nullptr); };
  };
  auto text = [](const char* value) { return [value] { return std::make_unique<StringMessageData>(value); }; };
  auto server_message = [this](disconnect_message_type type) {
    return [this, type] { sign_in().OnDisconnectMessage(type); };
  };
  const std::vector<Case> cases = {
      {"reconnect", CONNECTED, false, message(MSG_RECONNECT),
       {{"SETTINGCHANGERECONNECT", "daemon_setting_change_reconnect"}}, false},
      {"reconnect with no tunnel", LOGGED_IN, false, message(MSG_RECONNECT), {}, false},
      {"user disconnect without a reason", CONNECTED, true, message(MSG_SERVER_DISCONNECT),
       {{"USERINITIATED", "host_unspecified"}}, false},
      {"user disconnect with an empty reason", OVERLIMIT, true, message(MSG_SERVER_DISCONNECT, text("")),
       {{"USERINITIATED", "host_unspecified"}}, false},
      {"user disconnect with a reason", CONNECTED, true, message(MSG_SERVER_DISCONNECT, text("cli_disconnect")),
       {{"USERINITIATED", "cli_disconnect"}}, false},
      {"user disconnect of a running auto-connect", AUTO_CONNECTING, true, message(MSG_SERVER_DISCONNECT), {}, false},
      {"torrent", CONNECTED, false, message(MSG_TORRENT_DISCONNECT), {{"TORRENT", "daemon_torrent"}}, false},
      {"server timeout", CONNECTED, false, server_message(DISCONNECT_TIMEOUT),
       {{"TUNNELTIMEOUT", "daemon_tunnel_timeout"}}, false},
      {"server debug", CONNECTED, true, server_message(DISCONNECT_DEBUG), {{"DEBUG", "daemon_debug"}}, false},
      {"server client type", CONNECTED, false, server_message(DISCONNECT_CLIENT), {}, false},
      {"resume after a long silence", CONNECTED, false,
       [this] {
         channel().script_session_started = true;
         channel().script_ms_since_contact = 880000;
         sign_in().Handle(MSG_SLEEP_RESUME, std::make_unique<UInt64MessageData>(600000));
       },
       {{"SLEEP", "daemon_sleep_resume_disconnect"}}, false},
  };
  for (const Case& c : cases) {
    Enter(c.state);
    peer().shouldAutoConnect() = c.auto_before;
    const size_t before = Filed().size();
    c.trigger();
    Run(1);
    EXPECT_EQ(FiledSince(before), c.filed) << c.what;
    EXPECT_EQ(engine().GetUserState(), LOGGED_IN) << c.what;
    EXPECT_EQ(peer().shouldAutoConnect(), c.auto_after) << c.what;
    const std::vector<Json::Value> reported = Named(Events(), "report_disconnect_reason");
    ASSERT_EQ(reported.size(), c.filed.size()) << c.what;
    if (!c.filed.empty()) {
      EXPECT_EQ(reported[0]["disconnectReason"].asString(), c.filed[0].first) << c.what;
      EXPECT_EQ(reported[0]["sessionUUID"].asString(), channel().GetConnectionUUID()) << c.what;
    }
    channel().script_session_started.reset();
    channel().script_ms_since_contact.reset();
  }
}

TEST_F(DisconnectTest, AnEventOutsideATunnelNeedsASessionOrForce) {
  struct Case {
    UserState state;
    bool forced;
    std::string uuid;
    std::string extended;
    bool filed;
    std::string filed_uuid;  // empty: the channel's
  };
  const std::vector<Case> cases = {
      {LOGGED_IN, false, "", "x", false, ""},   {LOGGED_OUT, false, "", "x", false, ""},
      {LOGGED_IN, true, "", "x", true, ""},     {LOGGED_IN, false, "sess-9", "x", true, "sess-9"},
      {CONNECTING, false, "", "", true, ""},    {CONNECTED, false, "", "x", true, ""},
      {OVERLIMIT, false, "sess-2", "x", true, "sess-2"},
  };
  for (const Case& c : cases) {
    Enter(c.state);
    sign_in().addDisconnectEvent("R", c.forced, c.uuid, c.extended);
    Run(1);
    const std::vector<Json::Value> reported = Named(Events(), "report_disconnect_reason");
    ASSERT_EQ(reported.size(), c.filed ? 1u : 0u) << ToStr(c.state) << " " << c.forced << " " << c.uuid;
    if (!c.filed) continue;
    EXPECT_EQ(reported[0]["sessionUUID"].asString(), c.filed_uuid.empty() ? channel().GetConnectionUUID() : c.filed_uuid);
    EXPECT_EQ(reported[0].isMember("extendedDisconnectReason"), !c.extended.empty()) << reported[0].toStyledString();
  }
}

TEST_F(DisconnectTest, DisconnectFoldsTheSessionIntoTheAccountOnceAndTearsDown) {
  StoreAccounting(R"({"bytesUsed": 100, "minutesUsed": 2, "email": "a@example.com", "bytesAvail": 9})");
  Enter(CONNECTED);
  channel().ScriptAccountingTotal(5000);
  peer().accountingStartTime() = static_cast<int64_t>(std::time(nullptr)) - 125;
  sign_in().setConnectionStats(ParseJson(R"({"rx": 1})"));
  peer().testingSpeed() = 3;

  sign_in().Disconnect(false);
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
  Json::Value accounting = Stored(keys::ACCOUNTING_DATA);
  EXPECT_EQ(accounting["bytesUsed"].asInt64(), 5100);
  EXPECT_EQ(accounting["minutesUsed"].asInt64(), 4);
  EXPECT_EQ(accounting["bytesAvail"].asInt64(), 9);
  EXPECT_EQ(channel().CallsTo("SendDisconnectMessage").size(), 1u);
  EXPECT_EQ(channel().CallsTo("SendDisconnectMessage")[0].args[0].asInt(), DISCONNECT_CLIENT);
  EXPECT_EQ(channel().CallsTo("Reset").size(), 1u);
  EXPECT_EQ(sign_in().connectionStats(), Json::Value(Json::objectValue));
  EXPECT_EQ(peer().testingSpeed(), 0);
  EXPECT_TRUE(Pending(MSG_SET_CPLOGIN_DISABLE));

  // A second session with nothing new must not count the first one's bytes again.
  Enter(CONNECTED);
  sign_in().Disconnect(true);
  EXPECT_EQ(engine().GetUserState(), DISCONNECTING) << "a retrying disconnect stays for its caller";
  EXPECT_EQ(Stored(keys::ACCOUNTING_DATA)["bytesUsed"].asInt64(), 5100);

  // Wrong-typed counters count as 0; without accounting nothing is written.
  StoreAccounting(R"({"bytesUsed": "lots", "minutesUsed": 1.5})");
  Enter(CONNECTED);
  channel().ScriptAccountingTotal(7);
  sign_in().Disconnect(false);
  EXPECT_EQ(Stored(keys::ACCOUNTING_DATA)["bytesUsed"].asInt64(), 7);
  EXPECT_EQ(Stored(keys::ACCOUNTING_DATA)["minutesUsed"].asInt64(), 0);
  StoreAccounting("null");
  Enter(CONNECTED);
  sign_in().Disconnect(false);
  EXPECT_TRUE(Stored(keys::ACCOUNTING_DATA).isNull());

  // Below a tunnel there is nothing to tear down.
  channel().ClearCalls();
  sign_in().Disconnect(false);
  EXPECT_TRUE(channel().CallsTo("Reset").empty());
}

TEST_F(DisconnectTest, TheStreamingModesPublishTheirFiguresAsTheTunnelGoes) {
  struct Case {
    const char* mode;
    size_t reports;
  };
  for (const Case& c : std::vector<Case>{{"STR", 1}, {"RD", 1}, {"RR", 0}, {"LL", 0}}) {
    Enter(CONNECTED);
    channel().SetConnectionChooserType(std::string(c.mode));
    ASSERT_EQ(channel().GetConnectionChooserTypeStr(), c.mode);
    sign_in().Disconnect(false);
    EXPECT_EQ(Named(Events(), "report_streaming_stats").size(), c.reports) << c.mode;
  }
}

TEST_F(DisconnectTest, RetryDelaysFollowTheTableCappedByTheSetting) {
  const int table[] = {0, 10, 30, 30, 30, 30, 30, 30, 30, 30, 60, 120, 300, 600, 1800};
  Enter(LOGGED_IN);
  peer().shouldAutoConnect() = true;
  for (int cap : {0, 5}) {
    Store(keys::CONNECTION_SETTINGS, "{\"maximum_connect_retry\": " + std::to_string(cap) + "}");
    for (int step = 0; step < 15; ++step) {
      peer().loginConnectTimeoutStep() = step;
      const int expected = cap != 0 && cap < table[step] ? cap : table[step];
      EXPECT_EQ(sign_in().setupNextLoginConnect(), expected) << "cap " << cap << " step " << step;
      EXPECT_TRUE(Pending(MSG_AUTO_CONNECT));
    }
  }
  sign_in().loginRequestPending() = true;
  EXPECT_EQ(sign_in().setupNextLoginConnect(), -1);
  sign_in().loginRequestPending() = false;
  peer().shouldAutoConnect() = false;
  EXPECT_EQ(sign_in().setupNextLoginConnect(), -1);
  Brevanto::ClearFromMain(nullptr, MSG_AUTO_CONNECT);
}

TEST_F(DisconnectTest, ConnectRetryStepsGiveUpAtTheMaximumAndStopAtTheLastStep) {
  struct Case {
    int32_t start;
    int step;
    int max;
    int32_t after;
    bool gives_up;
  };
  const std::vector<Case> cases = {
      {0, 1, -1, 1, false},  {13, 2, -1, 14, false}, {14, 1, -1, 14, false}, {14, 2, -1, 14, false},
      {0, 1, 0, 0, true},    {3, 1, 3, 3, true},     {2, 1, 3, 3, false},
  };
  for (const Case& c : cases) {
    Enter(CONNECTING);
    peer().shouldAutoConnect() = true;
    peer().loginConnectTimeoutStep() = c.start;
    EXPECT_FALSE(sign_in().doConnectRetry(c.step, c.max));
    EXPECT_EQ(peer().loginConnectTimeoutStep(), c.after) << c.start << "+" << c.step << " max " << c.max;
    EXPECT_EQ(peer().shouldAutoConnect(), !c.gives_up) << c.start << "+" << c.step << " max " << c.max;
    EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
    EXPECT_EQ(Pending(MSG_AUTO_CONNECT), !c.gives_up);
    Brevanto::ClearFromMain(nullptr, MSG_AUTO_CONNECT);
  }

  // Signing in falls back to signed out; a pending sign-in schedules nothing.
  Enter(LOGGING_IN);
  sign_in().loginRequestPending() = true;
  peer().loginConnectTimeoutStep() = 0;
  EXPECT_FALSE(sign_in().doConnectRetry(1, -1));
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
  EXPECT_EQ(peer().loginConnectTimeoutStep(), 0);
  sign_in().loginRequestPending() = false;

  // With ranked servers left the retry moves on to the next one.
  Enter(CONNECTING);
  peer().rankedServers() = std::make_unique<ServerList>(ServerList{ParseJson(kRankedA), ParseJson(kRankedB)});
  EXPECT_TRUE(sign_in().doConnectRetry(1, -1));
  EXPECT_EQ(engine().GetUserState(), AUTO_CONNECTING);
}

TEST_F(DisconnectTest, SessionStartTimeoutNamesWhyTheSessionEnded) {
  struct Case {
    const char* what;
    bool session;
    const char* accounting;
    bool sleeping;
    int networks;
    Filing filed;
  };
  const std::vector<Case> cases = {
      {"never connected", false, "{}", false, 1, {{"STARTTIMEOUT", "daemon_start_timeout"}}},
      {"bytes used up", true, R"({"bytesUsed": 900, "bytesAvail": 1000})", false, 1,
       {{"OVERQUOTA", "daemon_overquota"}}},
      {"minutes used up", true, R"({"minutesUsed": 11, "minutesAvail": 10})", false, 1,
       {{"OVERQUOTA", "daemon_overquota"}}},
      {"minutes exactly at the allowance", true, R"({"minutesUsed": 10, "minutesAvail": 10})", false, 1,
       {{"CONNECTIVITY", "daemon_connectivity"}}},
      {"asleep", true, "{}", true, 1, {{"SLEEP", "daemon_sleep_idle_detected"}}},
      {"networks left", true, "{}", false, 1, {{"CONNECTIVITY", "daemon_connectivity"}}},
      {"no network", true, "{}", false, 0, {{"AIRPLANE", "daemon_airplane"}}},
  };
  for (const Case& c : cases) {
    StoreAccounting(c.accounting);
    networks().ScriptAvailability(c.networks, 0, 0);
    Enter(CONNECTING);
    peer().accountingStartTime() = static_cast<int64_t>(std::time(nullptr));
    channel().script_connections = false;
    channel().script_session_started = c.session;
    channel().ScriptAccountingTotal(200);
    engine().SetIsSleeping(c.sleeping);
    peer().loginConnectTimeoutStep() = 0;
    const size_t before = Filed().size();
    sign_in().Handle(MSG_SESSION_START_TIMEOUT);
    engine().SetIsSleeping(false);
    Run(1);
    EXPECT_EQ(FiledSince(before), c.filed) << c.what;
    EXPECT_EQ(engine().GetUserState(), LOGGED_IN) << c.what;
    EXPECT_EQ(peer().loginConnectTimeoutStep(), 1) << c.what;
    const std::vector<Json::Value> errors = Named(Events(), "report_connect_error");
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0]["type"].asInt(), NETWORK_ERROR);
  }
  // A timeout that finds a connection does nothing.
  Enter(CONNECTING);
  channel().script_connections = true;
  const size_t before = Filed().size();
  sign_in().Handle(MSG_SESSION_START_TIMEOUT);
  Run(1);
  EXPECT_EQ(Filed().size(), before);
  EXPECT_EQ(engine().GetUserState(), CONNECTING);
}

TEST_F(DisconnectTest, TheThirdAndLaterTorrentDisconnectsTurnReconnectionOff) {
  for (int n = 1; n <= 4; ++n) {
    Enter(CONNECTED);
    peer().shouldAutoConnect() = true;
    sign_in().Handle(MSG_TORRENT_DISCONNECT);
    EXPECT_EQ(peer().shouldAutoConnect(), n <= 2) << "torrent disconnect " << n;
    EXPECT_TRUE(Pending(MSG_DISCONNECT));
    Brevanto::ClearFromMain(nullptr, MSG_DISCONNECT);
  }
}

TEST_F(DisconnectTest, ResumeFromSleepKeepsResumesOrDropsByStateSessionAndSilence) {
  enum Outcome { kResume, kKeepWaiting, kContinue, kCancel, kReconnectLast, kNothing, kDrop };
  struct Case {
    UserState state;
    bool session;
    bool connections;
    int64_t silent_ms;
    uint64_t asleep_ms;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {CONNECTED, true, true, 879999, 600000, kResume},
      {CONNECTED, true, true, 880000, 600000, kDrop},
      {CONNECTED, false, true, 1000, 600000, kDrop},
      {OVERLIMIT, true, false, 1000, 600000, kResume},
      {CONNECTING, true, true, 1000, 600000, kResume},
      {CONNECTING, true, false, 1000, 600000, kKeepWaiting},
      {CONNECTING, true, false, 880000, 600000, kDrop},
      {CONNECTING, false, false, 1000, 19999, kContinue},
      {CONNECTING, false, false, 1000, 20000, kDrop},
      {DISCONNECTING, true, true, 1000, 1000, kDrop},
      {AUTO_CONNECTING, false, false, 1000, 1000, kCancel},
      {LOGGED_IN, false, false, 1000, 1000, kReconnectLast},
      {LOGGED_OUT, false, false, 1000, 1000, kNothing},
  };
  for (const Case& c : cases) {
    Enter(c.state);
    peer().shouldAutoConnect() = true;
    channel().script_session_started = c.session;
    channel().script_connections = c.connections;
    channel().script_ms_since_contact = c.silent_ms;
    const size_t before = Filed().size();
    sign_in().Handle(MSG_SLEEP_RESUME, std::make_unique<UInt64MessageData>(c.asleep_ms));
    const std::string what = std::string(ToStr(c.state)) + " session " + std::to_string(c.session) + " silent " +
                             std::to_string(c.silent_ms) + " asleep " + std::to_string(c.asleep_ms);
    EXPECT_EQ(channel().CallsTo("ResumeConnection").size(), c.outcome == kResume ? 1u : 0u) << what;
    EXPECT_EQ(Pending(MSG_SESSION_START_TIMEOUT), c.outcome == kKeepWaiting) << what;
    EXPECT_EQ(Pending(MSG_AUTO_CONNECT_LAST), c.outcome == kReconnectLast) << what;
    const UserState expected_state =
        c.outcome == kDrop || c.outcome == kCancel ? LOGGED_IN : c.state;
    EXPECT_EQ(engine().GetUserState(), expected_state) << what;
    Run(1);
    EXPECT_EQ(Filed().size() - before, c.outcome == kDrop ? 1u : 0u) << what;
    for (uint32_t id : {MSG_SESSION_START_TIMEOUT, MSG_AUTO_CONNECT_LAST}) Brevanto::ClearFromMain(nullptr, id);
  }
}

TEST_F(DisconnectTest, AReasonRequestReportsTheNamedOrTheLatestSession) {
  Enter(CONNECTED);
  sign_in().addDisconnectEvent("A", false, "s-1", "");
  sign_in().addDisconnectEvent("B", false, "s-2", "");
  Run(1);
  Events();
  struct Case {
    std::function<std::unique_ptr<rtc::MessageData>()> record;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {[] { return std::make_unique<StringMessageData>("s-1"); }, "A"},
      {[] { return std::make_unique<StringMessageData>(""); }, "B"},
      {[] { return nullptr; }, "B"},
      {[] { return std::make_unique<JsonResultMsgData>(ParseJson(R"({"uuid": "s-1"})")); }, "B"},
      {[] { return std::make_unique<StringMessageData>("unknown"); }, "NONE"},
  };
  for (const Case& c : cases) {
    sign_in().Handle(MSG_REQUEST_DISCONNECT_REASON, c.record());
    const std::vector<Json::Value> reported = Named(Events(), "report_disconnect_reason");
    ASSERT_EQ(reported.size(), 1u) << c.reason;
    EXPECT_EQ(reported[0]["disconnectReason"].asString(), c.reason);
  }
}

}  // namespace
}  // namespace brevanto
