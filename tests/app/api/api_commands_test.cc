// The session, sign-in, account, connect, server and directory commands of the local API:
// what each posts to the engine for a given command text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/api/api_command_fixture.h"
#include "app/api/api_test_client.h"
#include "app/api/websocket_event_protocol.h"
#include "app/packetpath/appmonitor.h"
#include "base/message_ids.h"
#include "localization/translator.h"
#include "tests/support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::ApiCommandTest;
using brevanto_test::DescribeRecord;
using brevanto_test::LogCapture;
using brevanto_test::Case;
using brevanto_test::ExpectPosts;
using brevanto_test::ParseJson;
using brevanto_test::PostedMessage;

// Each row holds a command and the posts it must cause, in order: a message id and the text form
// of the data posted with it. An id paired with "none" means the message carries no data, which
// differs from data that is empty, such as String(''). A row for a new command therefore needs
// both the id and the exact rendering.
TEST_F(ApiCommandTest, SessionCommandsPostTheirMessageWithTheFieldsRead) {
  // The tail shared by ordinary sign-ins that name no directory. It starts with a space and closes
  // the parenthesis opened by "Login(", so it has to follow the quote that ends the secret.
  // directory=none means no directory was given, while directory='' means one was given with an
  // empty text.
  const std::string kNoDirectory = " auto=0 oauth=0 directory=none request=1)";
  // The odd payloads fix how fields are converted. As text, 5 becomes '5' and true becomes 'true',
  // while an array, an object or a missing member becomes ''. As a flag, true, "true" and 1 give
  // 1, but "yes" or a missing member gives 0. A payload that is no object, like "me", acts as if
  // every field were missing. Other rows pin fields that are ignored: login_auto drops the user
  // name, and update_oauth drops the refresh token and the directory.
  const std::vector<Case> cases = {
      {R"(["request_current_state"])", {{MSG_REQUEST_CURRENT_STATE, "none"}}},
      {R"(["login", {"username": "ann", "password": "pw"}])",
       {{MSG_USER_LOGIN, "Login(user='ann' secret='pw'" + kNoDirectory}}},
      {R"(["login", {"username": "ann", "password": "pw", "directory": "dir.example"}])",
       {{MSG_USER_LOGIN, "Login(user='ann' secret='pw' auto=0 oauth=0 directory='dir.example' request=1)"}}},
      // A directory member sets the flag whatever its value: null reads as an empty text.
      {R"(["login", {"username": "ann", "password": "pw", "directory": null}])",
       {{MSG_USER_LOGIN, "Login(user='ann' secret='pw' auto=0 oauth=0 directory='' request=1)"}}},
      {R"(["login", {"username": 5, "password": true}])",
       {{MSG_USER_LOGIN, "Login(user='5' secret='true'" + kNoDirectory}}},
      {R"(["login", {"username": ["ann"], "password": {"a": 1}}])",
       {{MSG_USER_LOGIN, "Login(user='' secret=''" + kNoDirectory}}},
      {R"(["login", "me"])", {{MSG_USER_LOGIN, "Login(user='' secret=''" + kNoDirectory}}},
      {R"(["login"])", {{MSG_USER_LOGIN, "Login(user='' secret=''" + kNoDirectory}}},
      // The stored credentials for the directory in use.
      {R"(["login", {"username": "ann", "password": "USE_EXISTING"}])",
       {{MSG_USER_LOGIN, "Login(user='ann' secret='USE_EXISTING'" + kNoDirectory}}},
      // Only the exact word asks for the stored credentials.
      {R"(["login", {"password": "use_existing", "directory": "dir.example"}])",
       {{MSG_USER_LOGIN, "Login(user='' secret='use_existing' auto=0 oauth=0 directory='dir.example' request=1)"}}},
      {R"(["logout"])", {{MSG_LOGOUT, "Bool(1)"}}},
      {R"(["logout", {"user_initiated": false}])", {{MSG_LOGOUT, "Bool(1)"}}},
      {R"(["request_login_params"])", {{MSG_LOGIN_PARAM_REQUEST, "none"}}},
      {R"(["request_accounting_data"])", {{MSG_ACCOUNTING, "Bool(0)"}}},
      {R"(["request_accounting_data", {"refresh": "yes"}])", {{MSG_ACCOUNTING, "Bool(0)"}}},
      {R"(["request_accounting_data", {"refresh": "true"}])", {{MSG_ACCOUNTING, "Bool(1)"}}},
      {R"(["request_accounting_data", {"refresh": 1}])", {{MSG_ACCOUNTING, "Bool(1)"}}},
      {R"(["request_version_data"])", {{MSG_VERSION, "none"}}},
      {R"(["request_system_data"])", {{MSG_SYSTEMDATA, "none"}}},
      {R"(["request_referrer_data"])", {{MSG_REFERRER, "none"}}},
      {R"(["set_accounting_data", {"userData": {"plan": "pro", "n": [1, 2]}}])",
       {{MSG_SET_ACCOUNTING_DATA, R"(Json({"n":[1,2],"plan":"pro"}))"}}},
      {R"(["set_accounting_data", {}])", {{MSG_SET_ACCOUNTING_DATA, "Json(null)"}}},
      {R"(["handle_nag", {"type": "usage_80"}])", {{MSG_HANDLE_NAG, "String('usage_80')"}}},
      // The check never carries a password, even when one is sent.
      {R"(["account_check", {"username": "ann", "password": "pw"}])",
       {{MSG_ACCOUNT_CHECK, "Account(user='ann' password='' third='' create=0)"}}},
      {R"(["account_link", {"username": "ann", "password": "pw", "create": "true"}])",
       {{MSG_ACCOUNT_LINK, "Account(user='ann' password='pw' third='' create=1)"}}},
      {R"(["account_link", {"username": "ann", "password": "pw"}])",
       {{MSG_ACCOUNT_LINK, "Account(user='ann' password='pw' third='' create=0)"}}},
      {R"(["account_create", {"username": "ann", "password": "pw", "create": true}])",
       {{MSG_ACCOUNT_CREATE, "Account(user='ann' password='pw' third='' create=0)"}}},
      {R"(["request_system_error"])", {{MSG_REQUEST_SYSTEM_ERROR, "none"}}},
      {R"(["allow_auto_account", {"allowCheck": true}])", {{MSG_ALLOW_AUTO_ACCOUNT, "Bool(1)"}}},
      // The permission first, then the sign-in, in one queue.
      {R"(["login_auto", {"allowCheck": true, "username": "ann"}])",
       {{MSG_ALLOW_AUTO_ACCOUNT, "Bool(1)"},
        {MSG_LOGIN_AUTO, "Login(user='' secret='' auto=1 oauth=0 directory=none request=1)"}}},
      {R"(["login_auto"])",
       {{MSG_ALLOW_AUTO_ACCOUNT, "Bool(0)"},
        {MSG_LOGIN_AUTO, "Login(user='' secret='' auto=1 oauth=0 directory=none request=1)"}}},
      {R"(["login_local_only"])", {{MSG_LOGIN_LOCAL_ONLY, "none"}}},
      // The refresh token travels as the user name, the session token as the secret.
      {R"(["login_oauth", {"oauth": "session", "refresh_token": "refresh"}])",
       {{MSG_USER_LOGIN, "Login(user='refresh' secret='session' auto=0 oauth=1 directory=none request=1)"}}},
      {R"(["login_oauth", {"oauth": "session", "directory": "dir.example"}])",
       {{MSG_USER_LOGIN, "Login(user='' secret='session' auto=0 oauth=1 directory='dir.example' request=1)"}}},
      {R"(["update_oauth", {"oauth": "session", "refresh_token": "refresh", "directory": "dir.example"}])",
       {{MSG_UPDATE_OAUTH, "Login(user='' secret='session' auto=0 oauth=1 directory=none request=0)"}}},
      {R"(["set_user_messagehandled", {"message_id": "m-17"}])", {{MSG_SET_USER_MESSAGEHANDLED, "String('m-17')"}}},
      {R"(["set_user_messagehandled"])", {{MSG_SET_USER_MESSAGEHANDLED, "String('')"}}},
      {R"(["set_do_not_store_credentials", {"do_not_store_credentials": true}])",
       {{MSG_SET_DO_NOT_STORE_CREDENTIALS, "Bool(1)"}}},
      {R"(["handle_url_scheme", {"url": "brevanto://login?x=1"}])",
       {{MSG_HANDLE_URL_SCHEME, "String('brevanto://login?x=1')"}}},
      {R"(["request_account_deletion"])", {{MSG_REQUEST_ACCOUNT_DELETION, "none"}}},
      {R"(["request_activation_code", {"role": "tv"}])", {{MSG_REQUEST_ACTIVATION_CODE, "String('tv')"}}},
  };
  // All rows run in the same fixture instance, so state left by one command is still there for the
  // next. Each comparison covers just the posts returned for its own command.
  for (const Case& c : cases) ExpectPosts(c.command, Deliver(c.command), c.posts);
}

// Works like the session table above, for commands whose values mostly go to the engine as they
// came. An unknown algorithm name or a server tag such as '#tag-7' is posted unchanged, so judging
// the value is not done at this level.
TEST_F(ApiCommandTest, ConnectCommandsPostTheirMessageWithTheFieldsRead) {
  // Two distinctions matter here. An empty disconnect reason counts as no reason and posts no
  // data, whereas a missing server or session id still posts String(''). Member names must also
  // match exactly: "connect_to_best_method" and "countryCode" are read, while "method" and
  // "country" leave both texts empty.
  const std::vector<Case> cases = {
      // Without a reason the engine records its own.
      {R"(["server_disconnect"])", {{MSG_SERVER_DISCONNECT, "none"}}},
      {R"(["server_disconnect", {}])", {{MSG_SERVER_DISCONNECT, "none"}}},
      {R"(["server_disconnect", {"extendedDisconnectReason": ""}])", {{MSG_SERVER_DISCONNECT, "none"}}},
      {R"(["server_disconnect", {"extendedDisconnectReason": "app_quit"}])",
       {{MSG_SERVER_DISCONNECT, "String('app_quit')"}}},
      {R"(["request_directory", {"ignore_cache": true}])", {{MSG_REQUEST_DIRECTORY, "Bool(1)"}}},
      {R"(["request_directory"])", {{MSG_REQUEST_DIRECTORY, "Bool(0)"}}},
      {R"(["request_server_settings"])", {{MSG_REQ_SERVER_SETTINGS, "none"}}},
      {R"(["set_server_connectbest", {"connect_to_best_method": "country", "countryCode": "de-berlin"}])",
       {{MSG_SET_SERVER_CONNECTBEST, "Connect(method='country' argument='de-berlin')"}}},
      {R"(["set_server_connectbest", {"method": "country", "country": "de"}])",
       {{MSG_SET_SERVER_CONNECTBEST, "Connect(method='' argument='')"}}},
      {R"(["request_connection_settings"])", {{MSG_REQ_CONNECTION_SETTINGS, "none"}}},
      {R"(["set_connection_algorithm", {"algorithm": "no_such_algorithm"}])",
       {{MSG_SET_CONNECTION_ALGORITHM, "String('no_such_algorithm')"}}},
      {R"(["request_connected_server"])", {{MSG_REQUEST_CONNECTED_SERVER, "none"}}},
      {R"(["server_auto_connect", {"server": "#tag-7"}])", {{MSG_SERVER_AUTO_CONNECT, "String('#tag-7')"}}},
      {R"(["server_auto_connect", {"server": "us-nyc-3"}, "tray"])", {{MSG_SERVER_AUTO_CONNECT, "String('us-nyc-3')"}}},
      {R"(["server_auto_connect"])", {{MSG_SERVER_AUTO_CONNECT, "String('')"}}},
      // The whole payload, whatever its type.
      {R"(["set_fake_location", {"lat": 52.5, "lon": 13.4}])",
       {{MSG_SET_FAKE_LOCATION, R"(Json({"lat":52.5,"lon":13.4}))"}}},
      {R"(["set_fake_location", "Berlin"])", {{MSG_SET_FAKE_LOCATION, R"(Json("Berlin"))"}}},
      {R"(["set_fake_location", [1, 2]])", {{MSG_SET_FAKE_LOCATION, "Json([1,2])"}}},
      {R"(["set_fake_location"])", {{MSG_SET_FAKE_LOCATION, "Json(null)"}}},
      {R"(["request_user_location"])", {{MSG_REQUEST_USER_LOCATION, "none"}}},
      {R"(["set_startup_connect", {"connect": 1}])", {{MSG_SET_STARTUP_CONNECT, "Bool(1)"}}},
      {R"(["set_startup_connect", {"connect": "on"}])", {{MSG_SET_STARTUP_CONNECT, "Bool(0)"}}},
      {R"(["set_disconnect_on_exit", {"disconnect": "true"}])", {{MSG_SET_DISCONNECT_ON_EXIT, "Bool(1)"}}},
      {R"(["set_directory_domain", {"domain": "dir.example"}])",
       {{MSG_SET_DIRECTORY_DOMAIN, "Directory('dir.example' persist=1)"}}},
      {R"(["set_directory_gateway_uri", {"url": "https://gw.example/api"}])",
       {{MSG_SET_DIRECTORY_GATEWAY_URI, "Directory('https://gw.example/api' persist=1)"}}},
      {R"(["request_directory_url"])", {{MSG_REQUEST_DIRECTORY_OVERRIDE_URL, "none"}}},
      {R"(["set_allow_connect", {"allow": false}])", {{MSG_SET_ALLOW_CONNECT, "none"}}},
      {R"(["request_disconnect_reason", {"sessionUUID": "5b1c-42"}])",
       {{MSG_REQUEST_DISCONNECT_REASON, "String('5b1c-42')"}}},
      {R"(["request_disconnect_reason"])", {{MSG_REQUEST_DISCONNECT_REASON, "String('')"}}},
      // Acts on the watchdog only, and there is none here.
      {R"(["exit"])", {}},
  };
  // An empty list of posts, as in the exit row, is a check too: the command must post nothing to
  // the engine.
  for (const Case& c : cases) ExpectPosts(c.command, Deliver(c.command), c.posts);
}

// The sender's name affects the log alone; the post is the same in every row. It is logged when
// the command array has exactly three elements and the third is a string, so a fourth element or
// the number 7 suppresses the line.
TEST_F(ApiCommandTest, ServerAutoConnectLogsTheSenderOnlyFromAThirdStringElement) {
  struct SenderCase {
    std::string command;
    bool logged;
  };
  const std::vector<SenderCase> cases = {
      {R"(["server_auto_connect", {"server": "auto"}, "tray-app"])", true},
      {R"(["server_auto_connect", {"server": "auto"}, "tray-app", "extra"])", false},
      {R"(["server_auto_connect", {"server": "auto"}, 7])", false},
      {R"(["server_auto_connect", {"server": "auto"}])", false},
  };
  for (const SenderCase& c : cases) {
    // Created anew for each row and before the command runs. A capture shared by all rows would
    // still hold the first row's line and break the zero counts that follow.
    LogCapture log(rtc::LS_INFO);
    ExpectPosts(c.command, Deliver(c.command), {{MSG_SERVER_AUTO_CONNECT, "String('auto')"}});
    // Two searches are needed. This one proves the name is logged in full; the shorter one below
    // matches any sender, so it would also catch a line ending in "from 7", which this text would
    // miss.
    EXPECT_EQ(log.Count("received server_auto_connect from tray-app"), c.logged ? 1u : 0u) << c.command;
    EXPECT_EQ(log.Count("received server_auto_connect from"), c.logged ? 1u : 0u) << c.command;
  }
}

// Stored credentials asked for together with a directory of the caller's choice would be
// sent to that host: the request never reaches the engine and the client gets a sign-in
// error.
TEST_F(ApiCommandTest, StoredCredentialsAreNotReusedWithANewDirectory) {
  AppMonitor watchdog;  // events are sent only while a watchdog exists
  // The queue is where this test reads the events meant for a client. An id of 0 means none was
  // set up, and without a queue the checks below would have nothing to read.
  const uint8_t queue = WebsocketEventProtocol::setupQueue();
  ASSERT_NE(queue, 0);

  // The presence of the directory member decides, not its value: null and "" are refused just like
  // a host name. Both sign-in commands are covered, as the reserved word arrives in "password" for
  // one and in "oauth" for the other.
  const std::vector<std::string> refused = {
      R"(["login", {"username": "ann", "password": "USE_EXISTING", "directory": "evil.example"}])",
      R"(["login", {"password": "USE_EXISTING", "directory": null}])",
      R"(["login_oauth", {"oauth": "USE_EXISTING", "refresh_token": "r", "directory": ""}])",
  };
  for (const std::string& command : refused) {
    LogCapture log(rtc::LS_INFO);
    // No posts at all shows that the refusal happens before the engine is involved, rather than
    // the engine turning the sign-in down later.
    EXPECT_TRUE(Deliver(command).empty()) << command;
    EXPECT_EQ(log.Count("Refusing"), 1u) << command;

    const Json::Value event = ParseJson(WebsocketEventProtocol::popEvent(queue));
    // An event is an array of its name and its payload. The shape is asserted first because the
    // lines below index into it.
    ASSERT_TRUE(event.isArray() && event.size() == 2) << command;
    EXPECT_EQ(event[0].asString(), "report_login_error") << command;
    EXPECT_EQ(event[1]["type"].asInt(), ACCOUNT_ERROR) << command;
    // Compared with the translation of the key, not with fixed English words, so the check holds
    // whatever language is active.
    EXPECT_EQ(event[1]["msg"].asString(), localization::translate("{{SERVERREQ.LOGIN.INVALID_CREDENTIALS}}"))
        << command;
    // An empty text means the queue has run dry. This also ensures that the next command's event
    // is the first one read.
    EXPECT_EQ(WebsocketEventProtocol::popEvent(queue), "") << "one event per refusal";
  }

  // Without a directory the engine reuses the credentials for the directory in use.
  EXPECT_EQ(Deliver(R"(["login_oauth", {"oauth": "USE_EXISTING"}])").size(), 1u);
  // The watchdog and the queue are still in place, so an empty queue here means that no error was
  // reported for the accepted sign-in.
  EXPECT_EQ(WebsocketEventProtocol::popEvent(queue), "");
  WebsocketEventProtocol::cleanupQueue(queue);
}

TEST_F(ApiCommandTest, NoCommandLogsThePasswordsTokensOrKeysItCarries) {
  // Captures from the verbose level up, so detailed output is searched as well as warnings and
  // errors. It must exist before the first command is delivered.
  LogCapture log(rtc::LS_VERBOSE);
  // Every secret contains the word SECRET, so one search covers them all, and its number tells
  // which command leaked. Several rows use wrong types or put a password where the command expects
  // none, since a secret could also slip out through a message about bad input. Of the last two,
  // one lacks its closing bracket and the other is an object instead of an array.
  const std::vector<std::string> commands = {
      R"(["login", {"username": "ann", "password": "pw-SECRET-1"}])",
      R"(["login", {"username": "ann", "password": "pw-SECRET-2", "directory": "dir.example"}])",
      R"(["login", {"username": "ann", "password": ["pw-SECRET-3"]}])",
      R"(["login_oauth", {"oauth": "tok-SECRET-4", "refresh_token": "tok-SECRET-5", "directory": 1}])",
      R"(["update_oauth", {"oauth": "tok-SECRET-6"}])",
      R"(["account_link", {"username": "ann", "password": "pw-SECRET-7", "create": {}}])",
      R"(["account_create", {"username": "ann", "password": "pw-SECRET-8"}])",
      R"(["set_reporting_key", {"key": "key-SECRET-9"}])",
      R"(["server_auto_connect", {"server": "auto", "password": "pw-SECRET-10"}, "tray"])",
      // Malformed commands are logged too, by their shape only.
      R"(["login", {"password": "pw-SECRET-11"})",
      R"({"login": {"password": "pw-SECRET-12"}})",
  };
  // The posts are ignored; here the commands run only for what they write to the log.
  for (const std::string& command : commands) Deliver(command);
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

// Through the real server: the command reaches the watchdog on the server's thread, the
// watchdog begins the exit and stops the server, which closes the client's connection.
TEST(ApiExitCommandTest, ExitStopsTheEngineThroughTheWatchdog) {
  // The callbacks are reached through static calls and so outlive a single test. Clearing them at
  // both ends keeps handlers from other tests out of this one, and this test's handlers out of
  // later ones.
  WebsocketEventProtocol::clearCallbacks();
  BrevantoAPI api;
  api.Initialize();
  // Declared before the harness, so it is already collecting when the server starts and is
  // destroyed after the harness has gone.
  brevanto_test::LogCollector log;
  brevanto_test::ApiServerHarness harness;
  ASSERT_GT(harness.port(), 0);
  brevanto_test::TestWsClient client;
  ASSERT_TRUE(client.ConnectDefault(harness.port()));
  // The starting state: without it, a monitor already shutting down would let the wait below
  // succeed although the command did nothing.
  EXPECT_FALSE(harness.monitor().IsShuttingDown());

  ASSERT_TRUE(client.SendText(R"(["exit"])"));
  // The command is handled on other threads after SendText returns, so the result has to be waited
  // for instead of read at once.
  EXPECT_TRUE(harness.WaitShuttingDown());
  EXPECT_TRUE(client.WaitClosed()) << "the exit stops the API server";
  // Checked after both waits, when the exit has gone through. The exact count also fails if one
  // command posts the exit twice.
  EXPECT_EQ(log.Count("Posting MSG_BEGIN_EXIT to App Monitor thread"), 1);
  WebsocketEventProtocol::clearCallbacks();
}

}  // namespace
}  // namespace brevanto
