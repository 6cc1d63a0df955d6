// The connect commands and server choice: how a connect method becomes a selection, the
// state gate, the debounce, the already-connected check, sign-out, bad input, the stored
// method, the private-only filter and the selection's results.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/service/server_request.h"
#include "base/message_ids.h"
#include "settings/brevantosettings.h"
#include "support/log_capture.h"
#include "tests/app/connect/connect_road_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::ParseJson;
using ConnectCommandTest = brevanto_test::ConnectRoadFixture;

const char kConnectedServer[] = R"({"country":"de","city":"berlin","num":1,"longName":"Berlin 1","id":"de-ber-1"})";

TEST_F(ConnectCommandTest, MethodsResolveToSelections) {
  struct Case {
    const char* method;
    const char* server_settings;
    const char* selection;  // null: no selection starts
    bool exact;
  };
  const std::vector<Case> cases = {
      {"auto", R"({"connect_to_best_method":"userpublic"})", "userpublic", false},
      {"auto", R"({"connect_to_best_method":"country","connect_country":"se|stockholm"})", "se|stockholm", false},
      {"auto", R"({"connect_to_best_method":"exact","connect_country":"tag1"})", "tag1", true},
      {"country", R"({"connect_country":"fr"})", "fr", false},
      {"exact", R"({"connect_country":"srv-9"})", "srv-9", true},
      {"user", "{}", "user", false},
      {"userpublic", "{}", "userpublic", false},
      {"userprivate", "{}", "userprivate", false},
      {"p2p", "{}", "p2p", false},
      {"last", R"({"last_server":{"country":"us","city":"nyc"}})", "us|nyc", false},
      {"last", R"({"last_server":null})", "user", false},
      {"last", R"({"last_server":{"country":"proxy","city":"single"}})", nullptr, false},
      {"#fast", "{}", "fast", true},
      {"se|gothenburg|3", "{}", "se|gothenburg|3", false},
      {"zz-unknown", "{}", "zz-unknown", false},
      {"startup", R"({"connect_to_best_method":"p2p"})", "p2p", false},
      {"proxy", "{}", nullptr, false},
  };
  Store(keys::CONNECTION_SETTINGS, R"({"startup_connect":true})");
  for (const Case& c : cases) {
    engine().UpdateCurrentState(LOGGED_IN);
    Store(keys::SERVER_SETTINGS, c.server_settings);
    const size_t before = selector().Calls().size();
    Events();
    engine().doAutoConnect(c.method, false, false);
    const auto calls = selector().Calls();
    if (!c.selection) {
      EXPECT_EQ(calls.size(), before) << c.method << " " << c.server_settings;
      const std::vector<Json::Value> errors = Named(Events(), "report_connect_error");
      ASSERT_EQ(errors.size(), 1u) << c.method;
      EXPECT_EQ(errors[0]["type"].asInt(), ACCOUNT_ERROR) << "proxy mode is not allowed on this account";
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1) << c.method << " " << c.server_settings;
    EXPECT_EQ(calls.back().selection, c.selection) << c.method << " " << c.server_settings;
    EXPECT_EQ(calls.back().exact, c.exact) << c.method << " " << c.server_settings;
    EXPECT_EQ(calls.back().ignored_server_id, "");
    EXPECT_EQ(engine().GetUserState(), AUTO_CONNECTING);
  }
}

TEST_F(ConnectCommandTest, IgnoreLastExcludesTheLastAllocatedServer) {
  Store(keys::SERVER_SETTINGS, R"({"connect_to_best_method":"user"})");
  service().brevanto::ServerRequest::SetLastServer(ParseJson(kConnectedServer));
  engine().UpdateCurrentState(LOGGED_IN);
  PostToMain(MSG_AUTO_CONNECT, std::make_unique<StringMessageData>("ignorelast"));
  Run(1);
  const auto calls = selector().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].selection, "user");
  EXPECT_EQ(calls[0].ignored_server_id, "de-ber-1");
}

TEST_F(ConnectCommandTest, TheStateGateAndConnectingWhileConnected) {
  struct Case {
    UserState state;
    bool allow_auto;
    const char* method;
    bool selects;
    bool disconnects;
  };
  const std::vector<Case> cases = {
      {CONNECTING, true, "user", false, false},     {DISCONNECTING, true, "user", false, false},
      {AUTO_CONNECTING, false, "user", false, false}, {AUTO_CONNECTING, true, "user", true, false},
      {CONNECTED, false, "auto", false, false},     {CONNECTED, false, "user", false, true},
      {OVERLIMIT, false, "user", false, false},
  };
  for (const Case& c : cases) {
    engine().UpdateCurrentState(c.state);
    main_.Clear(&engine());
    Events();
    const size_t before = selector().Calls().size();
    engine().doAutoConnect(c.method, c.allow_auto, false);
    const std::vector<brevanto_test::ApiEvent> events = Events();
    EXPECT_EQ(selector().Calls().size(), before + (c.selects ? 1 : 0)) << ToStr(c.state) << " " << c.method;
    EXPECT_EQ(Pending(MSG_DISCONNECT), c.disconnects) << ToStr(c.state) << " " << c.method;
    if (!c.selects && !c.disconnects) {
      EXPECT_EQ(Named(events, "report_connected_server").size(), 1u) << ToStr(c.state) << " " << c.method;
      EXPECT_EQ(Named(events, "report_current_state").size(), 1u) << ToStr(c.state) << " " << c.method;
    }
  }
  EXPECT_EQ(peer().connectMethod(), "user") << "the method of the disconnect-and-reconnect is kept";
}

TEST_F(ConnectCommandTest, WithoutAUsableNetworkTheErrorNamesWhy) {
  struct Case {
    int overlimit;
    int never;
    const char* logged;  // null: no reason line
  };
  const std::vector<Case> cases = {
      {1, 1, "Have available overlimit networks"},
      {0, 2, "Have available never networks"},
      {0, 0, nullptr},
  };
  std::vector<std::string> messages;
  for (const Case& c : cases) {
    engine().UpdateCurrentState(LOGGED_OUT);
    peer().shouldAutoConnect() = false;
    engine().UpdateCurrentState(LOGGED_IN);
    engine().UpdateCurrentState(AUTO_CONNECTING);
    networks().ScriptAvailability(0, c.overlimit, c.never);
    Events();
    brevanto_test::LogCapture log(rtc::LS_INFO);
    engine().doAutoConnect("user", true, false);
    EXPECT_TRUE(log.Contains("No active networks available for request"));
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
    }
    EXPECT_FALSE(log.Contains(c.overlimit ? "Have available never networks" : "Have available overlimit networks"));
    EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
    EXPECT_TRUE(peer().shouldAutoConnect());
    const std::vector<Json::Value> errors = Named(Events(), "report_connect_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["type"].asInt(), NETWORK_ERROR);
    messages.push_back(errors[0]["msg"].asString());
  }
  EXPECT_NE(messages[0], messages[1]);
  EXPECT_NE(messages[1], messages[2]);
  EXPECT_TRUE(selector().Calls().empty());
}

TEST_F(ConnectCommandTest, ResumeAndDeviceIdMessagesRepeatTheLastMethodEvenWhileSelecting) {
  struct Case {
    uint32_t id;
    UserState state;
    bool should_auto_connect;
    bool runs;
  };
  const std::vector<Case> cases = {
      {MSG_AUTO_CONNECT_LAST, LOGGED_IN, false, true}, {MSG_AUTO_CONNECT_LAST, AUTO_CONNECTING, false, true},
      {MSG_AUTO_CONNECT_LAST, CONNECTING, false, false}, {MSG_UUID_SET, AUTO_CONNECTING, true, true},
      {MSG_UUID_SET, LOGGED_IN, false, false},           {MSG_UUID_SET, CONNECTED, true, false},
  };
  for (const Case& c : cases) {
    engine().UpdateCurrentState(LOGGED_OUT);
    peer().shouldAutoConnect() = false;
    engine().UpdateCurrentState(c.state);
    peer().shouldAutoConnect() = c.should_auto_connect;
    peer().connectMethod() = "userprivate";
    const size_t before = selector().Calls().size();
    PostToMain(c.id);
    Run(1);
    const auto calls = selector().Calls();
    ASSERT_EQ(calls.size(), before + (c.runs ? 1 : 0)) << c.id << " " << ToStr(c.state);
    if (c.runs) {
      EXPECT_EQ(calls.back().selection, "userprivate");
    }
  }
}

TEST_F(ConnectCommandTest, AStartupConnectNeedsTheSetting) {
  Store(keys::CONNECTION_SETTINGS, R"({"startup_connect":false})");
  engine().UpdateCurrentState(LOGGED_IN);
  Events();
  PostToMain(MSG_AUTO_CONNECT, std::make_unique<StringMessageData>("startup"));
  Run(1);
  EXPECT_TRUE(selector().Calls().empty());
  EXPECT_EQ(Named(Events(), "report_current_state").size(), 1u);

  engine().UpdateCurrentState(AUTO_CONNECTING);
  peer().shouldAutoConnect() = true;
  engine().doAutoConnect("startup", true, false);
  EXPECT_TRUE(selector().Calls().empty());
  EXPECT_FALSE(peer().shouldAutoConnect());
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
}

TEST_F(ConnectCommandTest, SignedOutTheCommandAnswersTheCredentialErrorAndKeepsTheMethod) {
  peer().shouldAutoConnect() = false;
  peer().connectReportsEnabled() = true;
  PostToMainFromApi(MSG_SERVER_AUTO_CONNECT, std::make_unique<StringMessageData>("se"));
  Run(1);
  const std::vector<brevanto_test::ApiEvent> events = Events();
  const std::vector<Json::Value> errors = Named(events, "report_connect_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["type"].asInt(), CREDENTIAL_ERROR);
  EXPECT_EQ(errors[0]["msg"].asString(), "No credentials provided");
  // The error comes before the state that shows the connect kept for after the sign-in.
  std::vector<std::string> order;
  for (const brevanto_test::ApiEvent& event : events) {
    if (event.name == "report_connect_error" || event.name == "report_current_state") order.push_back(event.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"report_connect_error", "report_current_state"}));
  EXPECT_EQ(peer().connectMethod(), "se");
  EXPECT_TRUE(peer().shouldAutoConnect());
  EXPECT_TRUE(selector().Calls().empty());
  EXPECT_EQ(peer().vpnServerCfg().selection.task.error, CREDENTIAL_ERROR);
  EXPECT_EQ(service().CallsTo("SendUlpClientConnectsRequest").size(), 1u);

  // After sign-in the kept method is the one used.
  peer().shouldAutoConnect() = false;
  engine().UpdateCurrentState(LOGGED_IN);
  engine().doAutoConnect(peer().connectMethod(), true, false);
  ASSERT_EQ(selector().Calls().size(), 1u);
  EXPECT_EQ(selector().Calls()[0].selection, "se");
}

TEST_F(ConnectCommandTest, RepeatedCommandsAreDebouncedIntoOneLaterRun) {
  engine().UpdateCurrentState(LOGGED_IN);
  brevanto_test::LogCapture log(rtc::LS_INFO);
  PostToMainFromApi(MSG_SERVER_AUTO_CONNECT, std::make_unique<StringMessageData>("user"));
  Run(1000);
  PostToMainFromApi(MSG_SERVER_AUTO_CONNECT, std::make_unique<StringMessageData>("p2p"));
  Run(1);
  EXPECT_EQ(log.Count("Got auto connect request for server: "), 1u);
  EXPECT_EQ(log.Count("User auto connect last called 1000ms ago, waiting 2200ms"), 1u) << log.Text();
  Run(2198);
  EXPECT_EQ(log.Count("Got auto connect request for server: "), 1u);
  Run(1);
  EXPECT_EQ(log.Count("Got auto connect request for server: p2p"), 1u);
  Run(5000);
  EXPECT_EQ(log.Count("Got auto connect request for server: "), 2u) << "handled once";
}

TEST_F(ConnectCommandTest, TheAlreadyConnectedCheckComparesWholeFieldsAndOnlyForInternalCommands) {
  struct Case {
    const char* selection;
    bool from_api;
    bool already_connected;
  };
  const std::vector<Case> cases = {
      {"de|berlin", false, true}, {"de", false, true},           {"#de|berlin|1", false, true},
      {"de|berl", false, false},  {"de|berlin|12", false, false}, {"d", false, false},
      {"de|berlin", true, false},
  };
  peer().shouldAutoConnect() = false;
  service().brevanto::ServerRequest::SetLastServer(ParseJson(kConnectedServer));
  brevanto_test::LogCapture log(rtc::LS_INFO);
  for (const Case& c : cases) {
    engine().UpdateCurrentState(CONNECTED);
    main_.Clear(&engine());
    Run(4000);
    const size_t said = log.Count("Already connected to de|berlin|1, not reconnecting");
    const size_t disconnects = log.Count("calling disconnect with saved autoConnectLast");
    auto record = std::make_unique<StringMessageData>(c.selection);
    if (c.from_api) {
      PostToMainFromApi(MSG_SERVER_AUTO_CONNECT, std::move(record));
    } else {
      PostToMain(MSG_SERVER_AUTO_CONNECT, std::move(record));
    }
    main_.ProcessMessages(0);
    EXPECT_EQ(log.Count("Already connected to de|berlin|1, not reconnecting"), said + (c.already_connected ? 1 : 0))
        << c.selection << " " << c.from_api;
    main_.ProcessMessages(0);
    EXPECT_EQ(log.Count("calling disconnect with saved autoConnectLast"), disconnects + (c.already_connected ? 0 : 1))
        << c.selection << " " << c.from_api;
  }
}

TEST_F(ConnectCommandTest, AnEmptyServerChangesNoSettingAndConnectsNowhere) {
  Store(keys::SERVER_SETTINGS, R"({"connect_to_best_method":"p2p","connect_country":""})");
  engine().UpdateCurrentState(LOGGED_IN);
  brevanto_test::LogCapture log(rtc::LS_INFO);
  PostToMainFromApi(MSG_SERVER_AUTO_CONNECT, std::make_unique<StringMessageData>(""));
  Run(10);
  EXPECT_TRUE(log.Contains("Got auto connect request for server: "));
  EXPECT_TRUE(selector().Calls().empty());
  EXPECT_EQ(Stored(keys::SERVER_SETTINGS)["connect_to_best_method"].asString(), "p2p");
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
}

TEST_F(ConnectCommandTest, ServerSettingsMessagesStoreAndPublish) {
  PostToMainFromApi(MSG_SET_SERVER_CONNECTBEST, std::make_unique<ConnectSettingsData>("country", "nl"));
  PostToMainFromApi(MSG_REQ_SERVER_SETTINGS);
  Run(1000);
  EXPECT_EQ(Stored(keys::SERVER_SETTINGS)["connect_to_best_method"].asString(), "country");
  EXPECT_EQ(Stored(keys::SERVER_SETTINGS)["connect_country"].asString(), "nl");
  const std::vector<Json::Value> published = Named(Events(), "report_server_settings");
  ASSERT_EQ(published.size(), 1u) << "one debounced event";
  EXPECT_EQ(published[0]["connect_country"].asString(), "nl");

  Store(keys::DIRECTORY_CACHE, R"([{"name":"a","private":"yes"},{"name":"b","private":"no"},{"name":"c"}])");
  service().ClearCalls();
  PostToMain(MSG_SET_RESTRICT_TO_PRIVATE, std::make_unique<BoolMessageData>(true));
  Run(1);
  EXPECT_TRUE(Stored(keys::SERVER_SETTINGS)["restrict_to_private"].asBool());
  const auto handed = service().CallsTo("SetDirectoryCache");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].args[0], ParseJson(R"([{"name":"a","private":"yes"}])"));
  ASSERT_FALSE(selector().Calls().empty());
  EXPECT_EQ(selector().Calls().back().name, "UpdateDirectoryList");
}

TEST_F(ConnectCommandTest, ThePrivateOnlyFilterKeepsPrivateEntriesInOrder) {
  struct Case {
    const char* restrict;
    const char* directory;
    const char* kept;
  };
  const std::vector<Case> cases = {
      {"true", R"([{"n":1,"private":"yes"},{"n":2,"private":"no"},{"n":3},{"n":4,"private":"yes"},{"n":5,"private":true}])",
       R"([{"n":1,"private":"yes"},{"n":4,"private":"yes"}])"},
      {"false", R"([{"n":2,"private":"no"},{"n":3}])", R"([{"n":2,"private":"no"},{"n":3}])"},
      {"true", "[]", "[]"},
      {"true", R"({"not":"a list"})", R"({"not":"a list"})"},
  };
  for (const Case& c : cases) {
    Store(keys::SERVER_SETTINGS, std::string(R"({"restrict_to_private":)") + c.restrict + "}");
    auto directory = std::make_shared<Json::Value>(ParseJson(c.directory));
    Brevanto::filterDirectoryCache(directory);
    EXPECT_EQ(*directory, ParseJson(c.kept)) << c.restrict << " " << c.directory;
  }
}

TEST_F(ConnectCommandTest, SelectionResultsFailuresFallBackAndTimeOut) {
  peer().shouldAutoConnect() = true;
  engine().UpdateCurrentState(LOGGED_IN);
  engine().doAutoConnect("user", false, false);
  ASSERT_EQ(engine().GetUserState(), AUTO_CONNECTING);
  // The short circuit after 60 s.
  Run(60000);
  ASSERT_FALSE(selector().Calls().empty());
  EXPECT_EQ(selector().Calls().back().name, "shortCircuit");

  // A failure goes back to LOGGED_IN without an at-login connect, one step further.
  brevanto_test::LogCapture log(rtc::LS_VERBOSE);
  Events();
  peer().loginConnectTimeoutStep() = 14;
  PostToMain(MSG_AUTO_CONNECT_FAILURE,
             std::make_unique<LoginConnectErrorData>(SERVER_ERROR, "{{SERVERREQ.AUTOCONNECT.UNKNOWN}}"));
  Run(1);
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
  EXPECT_TRUE(peer().shouldAutoConnect());
  EXPECT_EQ(peer().loginConnectTimeoutStep(), 14) << "the step stops at the last entry";
  EXPECT_FALSE(log.Contains("startup/at-login connect"));
  EXPECT_EQ(log.Count("signalled for autoconnect attempt in 1800 seconds"), 1u);
  const std::vector<Json::Value> errors = Named(Events(), "report_connect_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["type"].asInt(), SERVER_ERROR);

  // The fall-back walks the ranked list.
  EXPECT_FALSE(engine().checkAutoConnectFallback()) << "no list";
  peer().rankedServers() = std::make_unique<ServerList>(ServerList{ParseJson(kConnectedServer)});
  EXPECT_TRUE(engine().checkAutoConnectFallback());
  EXPECT_EQ(engine().GetUserState(), AUTO_CONNECTING);
  EXPECT_EQ(peer().vpnServerCfg().selection.chosen_server_failover_ctr, 1);
  EXPECT_TRUE(Pending(MSG_CONNECT_REQUEST));

  // The selection's server tests go to the service client with the selector as their handler.
  auto tests = std::make_unique<ServerList>(ServerList{ParseJson(kConnectedServer), ParseJson(kConnectedServer)});
  PostToMain(MSG_RUN_AUTO_CONNECT_TESTS, std::make_unique<ServerTestData>(std::move(tests)));
  Run(1);
  const auto handed = service().CallsTo("RunAutoConnect");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0].args[0].asBool()) << "with the selector";
  EXPECT_EQ(handed[0].args[2].asUInt(), 2u) << "and the record's servers";

  // A success that arrives after sign-out is dropped.
  main_.Clear(&engine());
  engine().UpdateCurrentState(LOGGED_OUT);
  auto list = std::make_unique<ServerList>();
  list->push_back(ParseJson(kConnectedServer));
  PostToMain(MSG_AUTO_CONNECT_SUCCESS, std::make_unique<ServerTestData>(std::move(list)));
  Run(1);
  EXPECT_FALSE(Pending(MSG_CONNECT_REQUEST));
  EXPECT_EQ(peer().rankedServers()->size(), 1u) << "the old list stays";
}

}  // namespace
}  // namespace brevanto
