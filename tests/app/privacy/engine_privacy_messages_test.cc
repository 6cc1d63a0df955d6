// The privacy-setting messages: key, log line, publication and what each one applies; the
// kill-switch notice; the reported policy; records that are missing or of the wrong kind.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/api/websocket_event_protocol.h"
#include "app/engine/brevanto.h"
#include "app/engine/post.h"
#include "base/message_ids.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "tests/app/privacy/engine_privacy_test_support.h"
#include "tun/tun_manager.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::ParseJson;
using PrivacyMessagesTest = brevanto_test::PrivacyEngineFixture;

// Also used as a key for counting: a test tells a delayed publication from an immediate one by
// when this event appears.
constexpr char kPrivacyEvent[] = "report_privacy_settings";

// Every line a privacy message may write about its value.
const char* const kPrivacyLogPrefixes[] = {"STEALTH: set_privacy_ipleak=", "Kill switch set to ",
                                           "API protection set to ", "App analytics set to "};

// Each row sets up the state, posts one message and checks twice: once right after the handler has
// run, and again after 150 ms for what is published late.
TEST_F(PrivacyMessagesTest, EachMessageStoresLogsPublishesAndApplies) {
  // The "before" fields are the state the message meets and the "after" fields what it must leave.
  // Where the two agree, the message must not touch that part.
  struct Case {
    const char* name;
    uint32_t id;
    const Json::StaticString* key;
    bool flag;
    bool kill_switch_before, tun_before, stealth_before;
    const char* log;  // null: no line about the value
    // True where the publication must be in the queue as soon as the handler returns, without
    // waiting for the delay.
    bool immediate;
    bool tun_after, stealth_after, startup_connect_after, connection_settings_published;
  };
  // Rows work in pairs. "crash" and "dnsleak" start alike, with the kill switch on and the device
  // closed, but only the second opens the device, so it alone reapplies the rule. The two "ipleak
  // off" rows differ in the kill switch, which decides whether the device outlives the stealth
  // proxy.
  const std::vector<Case> cases = {
      {"crash", MSG_SET_PRIVACY_CRASH, &keys::PRIVACY_CRASH, false, true, false, false, nullptr, false, false, false,
       false, false},
      {"dnsleak applies the kill switch", MSG_SET_PRIVACY_DNSLEAK, &keys::PRIVACY_DNSLEAK, false, true, false, false,
       nullptr, false, true, false, false, false},
      {"ipleak on starts the stealth proxy", MSG_SET_PRIVACY_IPLEAK, &keys::PRIVACY_IPLEAK, true, false, false, false,
       "STEALTH: set_privacy_ipleak=true", false, true, true, false, false},
      {"ipleak off stops it and lets the device go", MSG_SET_PRIVACY_IPLEAK, &keys::PRIVACY_IPLEAK, false, false,
       true, true, "STEALTH: set_privacy_ipleak=false", false, false, false, false, false},
      {"ipleak off keeps the device for the kill switch", MSG_SET_PRIVACY_IPLEAK, &keys::PRIVACY_IPLEAK, false, true,
       true, true, "STEALTH: set_privacy_ipleak=false", false, true, false, false, false},
      {"ondemand applies the kill switch", MSG_SET_PRIVACY_ONDEMAND, &keys::PRIVACY_ONDEMAND, true, true, false, false,
       nullptr, false, true, false, false, false},
      {"kill switch on", MSG_SET_PRIVACY_KILLSWITCH, &keys::PRIVACY_KILLSWITCH, true, false, false, false,
       "Kill switch set to 1", false, true, false, true, true},
      {"kill switch off", MSG_SET_PRIVACY_KILLSWITCH, &keys::PRIVACY_KILLSWITCH, false, true, true, false,
       "Kill switch set to 0", false, false, false, false, false},
      {"api protection", MSG_SET_PRIVACY_API_PROTECTION, &keys::API_PROTECTION, false, true, false, false,
       "API protection set to 0", true, false, false, false, false},
      {"app analytics", MSG_SET_PRIVACY_APP_ANALYTICS, &keys::APP_ANALYTICS, true, true, false, false,
       "App analytics set to 1", false, false, false, false, false},
  };
  PrivacyTestPeer state = peer();
  // Signed in but not connected is a state in which the kill-switch rule both opens and closes the
  // device, so either effect can be seen.
  state.SetState(LOGGED_IN);
  for (const Case& c : cases) {
    SetMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH, c.kill_switch_before);
    // The member starts as the opposite of what is sent, so the stored value proves a write. In
    // the kill-switch rows this writes the same value as the line for kill_switch_before, since
    // there the flag is the opposite of that field.
    SetMember(keys::PRIVACY_SETTINGS, *c.key, !c.flag);
    SetMember(keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT, false);
    proxy().setStealthProxy(c.stealth_before);
    SetTun(c.tun_before);
    // The set-up may itself cause delayed publications. They are given time to come out and are
    // then dropped, or they would be counted for the message under test.
    Run(200);
    Events();
    ASSERT_TRUE(WebsocketEventProtocol::isApiProtectionEnabled()) << c.name;
    // Capturing starts after the set-up, so lines written while preparing the state are not
    // mistaken for the handler's.
    brevanto_test::LogCapture log(rtc::LS_INFO);

    PostToMain(c.id, std::make_unique<BoolMessageData>(c.flag));
    // Handles what is due at this moment without moving the clock, which separates an immediate
    // publication from a delayed one.
    main_.ProcessMessages(0);

    EXPECT_EQ(Stored(keys::PRIVACY_SETTINGS, *c.key), Json::Value(c.flag)) << c.name;
    // Checks every prefix and not just the expected one, so a handler that logs another setting's
    // line also fails. A null log means none of them may appear.
    for (const char* prefix : kPrivacyLogPrefixes) {
      const bool expected = c.log && std::string(c.log).rfind(prefix, 0) == 0;
      EXPECT_EQ(log.Contains(prefix), expected) << c.name << ": " << prefix;
    }
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << c.name;
    }
    std::vector<brevanto_test::ApiEvent> events = Events();
    EXPECT_EQ(CountNamed(events, kPrivacyEvent), c.immediate ? 1u : 0u) << c.name;
    Run(150);
    std::vector<brevanto_test::ApiEvent> later = Events();
    events.insert(events.end(), later.begin(), later.end());
    // Counts both batches together: exactly one publication per message. For API protection that
    // is one at once and none later; for the others none at once and one later.
    ASSERT_EQ(CountNamed(events, kPrivacyEvent), 1u) << c.name;
    for (const brevanto_test::ApiEvent& event : events) {
      if (event.name == kPrivacyEvent) {
        // The payload must carry the new value, so a publication built before the write would fail
        // here.
        EXPECT_EQ(event.payload[c.key->c_str()], Json::Value(c.flag)) << c.name;
      }
    }
    // Turning the kill switch on also turns on connecting at start-up, so that is the one row in
    // which connection settings change and are published.
    EXPECT_EQ(CountNamed(events, "report_connection_settings"), c.connection_settings_published ? 1u : 0u)
        << c.name;

    EXPECT_EQ(tun().GetState() == TunManager::ATTACHED, c.tun_after) << c.name;
    EXPECT_EQ(proxy().isStealthProxy(), c.stealth_after) << c.name;
    EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT),
              Json::Value(c.startup_connect_after))
        << c.name;
    // The API protection row sends false and is the one row that may turn protection off.
    EXPECT_EQ(WebsocketEventProtocol::isApiProtectionEnabled(), c.id != MSG_SET_PRIVACY_API_PROTECTION) << c.name;
    // Undoes the API protection row in the settings and in the protocol itself; the next row
    // asserts that protection is on before it starts.
    SetMember(keys::PRIVACY_SETTINGS, keys::API_PROTECTION, true);
    WebsocketEventProtocol::setApiProtection(true);
  }
}

TEST_F(PrivacyMessagesTest, TurningTheKillSwitchOffLeavesStartupConnect) {
  // Turning the switch on sets startup connect, but turning it off does not undo that: both true
  // and false must survive as the user left them.
  for (bool startup : {true, false}) {
    SetMember(keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT, startup);
    PostToMain(MSG_SET_PRIVACY_KILLSWITCH, std::make_unique<BoolMessageData>(false));
    Run(150);
    EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT), Json::Value(startup));
  }
}

TEST_F(PrivacyMessagesTest, TheBypassSwitchReappliesTheKillSwitchRule) {
  // The device was closed behind the rule's back; the bypass message puts the rule back.
  peer().SetState(LOGGED_IN);
  SetMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH, true);
  // With the switch on and the user signed in, the rule wants an open device, so a closed one is a
  // state that the next message has to correct.
  SetTun(false);
  PostToMain(MSG_SET_LOCALPROXY_BYPASS, std::make_unique<BoolMessageData>(true));
  Run(200);
  EXPECT_EQ(tun().GetState(), TunManager::ATTACHED);
}

// Posts three bad forms of each message together and then checks every place where one could have
// left a trace: settings, events, device, stealth proxy and API protection.
TEST_F(PrivacyMessagesTest, MissingOrWrongRecordsChangeNothing) {
  const uint32_t ids[] = {MSG_SET_PRIVACY_CRASH,     MSG_SET_PRIVACY_DNSLEAK,        MSG_SET_PRIVACY_IPLEAK,
                          MSG_SET_PRIVACY_ONDEMAND,  MSG_SET_PRIVACY_KILLSWITCH,     MSG_SET_PRIVACY_API_PROTECTION,
                          MSG_SET_PRIVACY_APP_ANALYTICS};
  peer().SetState(LOGGED_IN);
  // The extra member would disappear if a handler replaced the whole object. With the kill switch
  // stored as on and the device closed, a handler that still applied the rule would open the
  // device and be caught.
  Store(keys::PRIVACY_SETTINGS, R"({"killswitch": true, "marker": 1})");
  SetMember(keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT, false);
  SetTun(false);
  Run(200);
  Events();
  // Copied under the lock before anything is posted, so the comparison is with a snapshot and not
  // with the live object.
  const Json::Value before = [] {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    return (*store)[keys::PRIVACY_SETTINGS];
  }();
  for (uint32_t id : ids) {
    // No record, the text "true" and the number 1: two of them read like true, yet none is a
    // BoolMessageData, and none may be converted.
    PostToMain(id);
    PostToMain(id, std::make_unique<StringMessageData>("true"));
    PostToMain(id, std::make_unique<UIntMessageData>(1));
  }
  Run(200);
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    EXPECT_EQ((*store)[keys::PRIVACY_SETTINGS], before);
  }
  EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT), Json::Value(false));
  EXPECT_EQ(CountNamed(Events(), kPrivacyEvent), 0u);
  EXPECT_EQ(tun().GetState(), TunManager::CLOSED);
  EXPECT_FALSE(proxy().isStealthProxy());
  EXPECT_TRUE(WebsocketEventProtocol::isApiProtectionEnabled());
}

TEST_F(PrivacyMessagesTest, ALockedSettingIsRefusedAndLeavesTheDevice) {
  // The locked entry holds false, and the test asks for true, so the request conflicts with it.
  Store(keys::DEFAULT_BREVANTO_SETTINGS, R"({"killswitch": {"value": false, "locked": true}})");
  SetMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH, false);
  SetMember(keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT, false);
  peer().SetState(LOGGED_IN);
  SetTun(false);
  Run(200);
  Events();

  // Goes through the API variant of the post helper, unlike the other messages in these tests.
  PostToMainFromApi(MSG_SET_PRIVACY_KILLSWITCH, std::make_unique<BoolMessageData>(true));
  Run(200);

  const std::vector<brevanto_test::ApiEvent> events = Events();
  ASSERT_EQ(CountNamed(events, "report_settings_error"), 1u);
  EXPECT_EQ(CountNamed(events, kPrivacyEvent), 0u);
  EXPECT_EQ(Stored(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH), Json::Value(false));
  // A refusal has to cover the side effects too. Were startup connect set or the device opened,
  // the client would behave as if the kill switch were on while the setting says off.
  EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT), Json::Value(false));
  EXPECT_EQ(tun().GetState(), TunManager::CLOSED);
}

TEST_F(PrivacyMessagesTest, RequestAndReportedPolicyPublishThroughTheDebounce) {
  struct Case {
    const char* accepted_json;
    Json::Value reported;
  };
  // The accepted policy is copied into the reported one when it is text. A number or null is
  // recorded as an empty string, not copied as it stands.
  for (const Case& c : std::vector<Case>{{R"("2024-05-01")", "2024-05-01"}, {"17", ""}, {"null", ""}}) {
    SetMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_ACCEPTED_POLICY, ParseJson(c.accepted_json));
    // Starts as a boolean, which equals none of the expected strings, so the check cannot pass on
    // a leftover value.
    SetMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_POLICY_REPORTED, false);
    PostToMain(MSG_POLICY_REPORTED);
    main_.ProcessMessages(0);
    EXPECT_EQ(Stored(keys::PRIVACY_SETTINGS, keys::PRIVACY_POLICY_REPORTED), c.reported) << c.accepted_json;
    // Nothing is published while the clock stands still; the single event comes within the 150 ms
    // that follow.
    EXPECT_EQ(CountNamed(Events(), kPrivacyEvent), 0u);
    Run(150);
    EXPECT_EQ(CountNamed(Events(), kPrivacyEvent), 1u) << c.accepted_json;
  }

  // A plain request takes the same delayed path, though no setting has changed.
  PostToMain(MSG_REQ_PRIVACY_SETTINGS);
  main_.ProcessMessages(0);
  EXPECT_EQ(CountNamed(Events(), kPrivacyEvent), 0u);
  Run(150);
  EXPECT_EQ(CountNamed(Events(), kPrivacyEvent), 1u);
}

// Follows one engine through successive drops, so each part depends on the state the previous one
// left. Reaching CONNECTED is what makes a new notice possible.
TEST_F(PrivacyMessagesTest, OneKillSwitchNoticePerStretchAfterItsDelay) {
  constexpr char kNotice[] = "notify_killswitch";
  SetMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH, true);
  PrivacyTestPeer state = peer();

  // A drop the user did not ask for: the notice follows 6000 ms after the state was entered.
  engine().UpdateCurrentState(CONNECTED);
  Run(10);
  Events();
  engine().UpdateCurrentState(LOGGED_IN);
  // 5999 ms and then 2 ms bracket the 6000 ms delay: nothing one millisecond early, the notice by
  // 6001.
  Run(5999);
  EXPECT_EQ(CountNamed(Events(), kNotice), 0u);
  Run(2);
  EXPECT_EQ(CountNamed(Events(), kNotice), 1u);

  // Down again before any connect: no second notice.
  engine().UpdateCurrentState(CONNECTING);
  // Goes through CONNECTING and back without reaching CONNECTED, so this still belongs to the
  // stretch that has had its notice.
  engine().UpdateCurrentState(DISCONNECTING);
  engine().UpdateCurrentState(LOGGED_IN);
  // Longer than the longest delay, so a second notice would have appeared if one had been queued.
  Run(7000);
  EXPECT_EQ(CountNamed(Events(), kNotice), 0u);

  // After a connect, a user disconnect gets its notice after 1000 ms.
  engine().UpdateCurrentState(CONNECTED);
  Run(10);
  // Set before the state changes, because the delay is chosen on entering LOGGED_IN: 1000 ms for a
  // disconnect the user asked for, 6000 ms otherwise.
  state.userRequestedDisconnect() = true;
  engine().UpdateCurrentState(LOGGED_IN);
  Run(999);
  EXPECT_EQ(CountNamed(Events(), kNotice), 0u);
  Run(2);
  EXPECT_EQ(CountNamed(Events(), kNotice), 1u);

  // Connecting again before the notice is due: nothing, and the stretch's notice is still owed.
  engine().UpdateCurrentState(CONNECTED);
  Run(10);
  engine().UpdateCurrentState(LOGGED_IN);
  Run(10);
  state.SetState(CONNECTING);
  // Outlasts both delays, so the pending notice comes due while the state is CONNECTING and has to
  // be dropped.
  Run(7000);
  EXPECT_EQ(CountNamed(Events(), kNotice), 0u);
  // A dropped notice must not count as given, or the next drop in this stretch would stay silent.
  EXPECT_FALSE(state.killSwitchNotified());

  // The switch turned off before the notice is due: nothing either.
  state.SetState(LOGGED_IN);
  SetMember(keys::PRIVACY_SETTINGS, keys::PRIVACY_KILLSWITCH, false);
  // Posted directly, without the delay, to show that the handler looks at the kill switch again
  // when the message arrives and does not rely on what held when it was queued.
  PostToMain(MSG_NOTIFY_KILLSWITCH);
  Run(10);
  EXPECT_EQ(CountNamed(Events(), kNotice), 0u);
  EXPECT_FALSE(state.killSwitchNotified());
}

}  // namespace
}  // namespace brevanto
