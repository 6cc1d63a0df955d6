// State, version, connect, disconnect and sign-in calls against the fake engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sdklibrary/call_harness.h"

namespace brevanto_test {
namespace {

constexpr char kServerA[] =
    R"({"country":"privategb","city":"london","num":"7","private":"yes","premium":"no",)"
    R"("selfHosted":"yes","torrent":"yes","residentialProxy":"yes","dc":"lon1",)"
    R"("displayName":"London","publicIP":["203.0.113.1"],"dnsIP":["198.51.100.53"]})";
constexpr char kServerB[] =
    R"({"country":"de","city":"berlin","num":3,"private":true,"premium":"yes","dc":"ber2",)"
    R"("publicIP":["203.0.113.9","203.0.113.10"]})";
constexpr char kServerBJson[] =
    R"({"city":"berlin","country":"de","dataCenter":"ber2","dnsIP":[],"isPremium":true,)"
    R"("isPrivate":false,"isSelfHosted":false,"num":3,)"
    R"("publicIP":["203.0.113.9","203.0.113.10"],"residentialProxy":false,)"
    R"("torrentAllowed":false})";
constexpr char kConnectRegistration[] =
    R"(60000 report_current_state{"state":6} report_connect_error report_login_error )"
    R"(report_settings_error +report_connected_server)";
constexpr char kSignInRegistration[] =
    R"(60000 report_current_state{"state":2} report_current_state{"state":6} )"
    R"(report_current_state{"state":7} report_login_error)";

std::string State(int state) {
  return Event("report_current_state", "{\"state\":" + std::to_string(state) + "}");
}

// A connect call that sends `token`: connected-server reports fill the server until the
// connected state completes it; an earlier connecting state does not.
CallRow ConnectRow(const char* name, CallUnderTest call, const std::string& token) {
  return {name,
          std::move(call),
          {Frame("server_auto_connect", "{\"server\":\"" + token + "\"}")},
          kConnectRegistration,
          "server_auto_connect",
          {Event("report_connected_server", kServerA), State(4),
           Event("report_connected_server", kServerB), State(6)},
          kServerBJson};
}

class ConnectionCallsTest : public ClientTest {};

TEST_F(ConnectionCallsTest, EachCallSendsItsRequestAndFillsItsRecord) {
  const std::vector<CallRow> rows = {
      {"getState",
       SDK_CALL(StateResult, getState(cb, x)),
       {Frame("request_current_state")},
       "5000 report_current_state",
       "",
       {State(7)},
       R"({"state":"OVERLIMIT"})"},
      {"getVersion",
       SDK_CALL(VersionResult, getVersion(cb, x)),
       {Frame("request_version_data")},
       "5000 report_version_data",
       "",
       {Event("report_version_data", R"({"maj":65537,"min":2,"bug":3})")},
       R"({"bug":3,"build":0,"maj":1,"min":2})"},
      ConnectRow("connectCombined", SDK_CALL(ConnectResult, connectCombined("#de|berlin|3", cb, x)),
                 "#de|berlin|3"),
      ConnectRow("connectCountry", SDK_CALL(ConnectResult, connectCountry("de", cb, x)), "de"),
      ConnectRow("connectCity", SDK_CALL(ConnectResult, connectCity("de", "berlin", cb, x)),
                 "de|berlin"),
      ConnectRow("connectServer", SDK_CALL(ConnectResult, connectServer("de", "berlin", -1, cb, x)),
                 "de|berlin|-1"),
      ConnectRow("connectServerExact",
                 SDK_CALL(ConnectResult, connectServerExact("de", "berlin", 2, cb, x)),
                 "#de|berlin|2"),
      ConnectRow("connectProxy", SDK_CALL(ConnectResult, connectProxy(cb, x)), "proxy"),
      ConnectRow("connectIgnoreLast", SDK_CALL(ConnectResult, connectIgnoreLast(cb, x)),
                 "ignorelast"),
      {"disconnect",
       SDK_CALL(StateResult, disconnect(cb, x)),
       {Frame("server_disconnect")},
       R"(10000 report_current_state{"state":2} report_current_state{"state":0})",
       "",
       {State(6), State(5), State(2)},
       R"({"state":"LOGGED_IN"})"},
      {"disconnectWithReason",
       SDK_CALL(StateResult, disconnectWithReason("sleep", cb, x)),
       {Frame("server_disconnect", R"({"extendedDisconnectReason":"sleep"})")},
       R"(10000 report_current_state{"state":2} report_current_state{"state":0})",
       "",
       {State(0)},
       R"({"state":"LOGGED_OUT"})"},
      {"disconnectWithReason empty",
       SDK_CALL(StateResult, disconnectWithReason("", cb, x)),
       {Frame("server_disconnect")},
       R"(10000 report_current_state{"state":2} report_current_state{"state":0})",
       "",
       {State(0)},
       R"({"state":"LOGGED_OUT"})"},
      {"getActivationCode",
       SDK_CALL(ActivationCodeResult, getActivationCode(cb, x)),
       {Frame("request_activation_code")},
       "30000 report_activation_code",
       "",
       {Event(
           "report_activation_code",
           R"({"type":0,"activation_code":"ABCDEFGH","activation_url":"https://example.com/a"})")},
       R"({"activationCode":"ABCDEF","activationUrl":"https://example.com/a"})"},
      {"login",
       SDK_CALL(StateResult, login("user@example.com", "secret", cb, x)),
       {Frame("login", R"({"password":"secret","username":"user@example.com"})")},
       kSignInRegistration,
       "",
       {State(1), State(6)},
       R"({"state":"CONNECTED"})"},
      {"loginOAuth",
       SDK_CALL(StateResult, loginOAuth("tok", cb, x)),
       {Frame("login_oauth", R"({"oauth":"tok"})")},
       kSignInRegistration,
       "",
       {State(2)},
       R"({"state":"LOGGED_IN"})"},
      {"refreshOAuthToken",
       SDK_CALL(StateResult, refreshOAuthToken("tok2", cb, x)),
       {Frame("update_oauth", R"({"oauth":"tok2"})")},
       kSignInRegistration,
       "",
       {State(7)},
       R"({"state":"OVERLIMIT"})"},
      {"logout",
       SDK_CALL(StateResult, logout(cb, x)),
       {Frame("logout"), Frame("request_current_state")},
       R"(5000 report_current_state{"state":0})",
       "",
       {State(2), State(0)},
       R"({"state":"LOGGED_OUT"})"},
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(ConnectionCallsTest, ConnectAutoSendsTheTokenOfItsMethod) {
  struct Case {
    int method;
    const char* token;
  };
  for (const Case& c : std::vector<Case>{{0, "user"},
                                         {1, "userprivate"},
                                         {2, "userpublic"},
                                         {3, "last"},
                                         {4, "p2p"},
                                         {5, "auto"},
                                         {8, "auto"},
                                         {9, "ignorelast"},
                                         {42, "auto"}}) {
    const auto method = static_cast<BrevantoSDK_AutoConnectMethod>(c.method);
    Member<BrevantoSDK_ConnectResult> member =
        [method](brevantosdk::BrevantoSDK& client,
                 brevantosdk::ResultCallback<BrevantoSDK_ConnectResult> cb,
                 void* x) { return client.connectAuto(method, cb, x); };
    RunRow(ConnectRow(
        ("connectAuto " + std::to_string(c.method)).c_str(),
        Call<BrevantoSDK_ConnectResult, BrevantoSDK_ConnectResult_toJsonString>(member), c.token));
  }
}

// The engine's error events end connect and sign-in calls; one that carries no type is still a
// failure, never a success with an empty record.
TEST_F(ConnectionCallsTest, ErrorEventsEndConnectAndSignInAsFailures) {
  struct Case {
    const char* name;
    CallUnderTest call;
    const char* event;
    const char* payload;
    BrevantoSDK_ErrorType type;
    const char* message;
  };
  const CallUnderTest connect = SDK_CALL(ConnectResult, connectCountry("de", cb, x));
  const CallUnderTest login = SDK_CALL(StateResult, login("user@example.com", "secret", cb, x));
  const std::vector<Case> cases = {
      {"connect error", connect, "report_connect_error", R"({"type":2,"msg":"No server"})",
       BrevantoSDK_ErrorType_Server, "No server"},
      {"sign-in error during connect", connect, "report_login_error",
       R"({"type":3,"msg":"{{LOGIN.BAD}}"})", BrevantoSDK_ErrorType_InvalidCredentials,
       "{{LOGIN.BAD}}"},
      {"connect error of type 0", connect, "report_connect_error", R"({"type":0,"msg":"Odd"})",
       BrevantoSDK_ErrorType_SdkError, "Odd"},
      {"connect error without anything", connect, "report_connect_error", "{}",
       BrevantoSDK_ErrorType_SdkError, "Error from SDK"},
      {"sign-in error", login, "report_login_error", R"({"type":3,"msg":"Bad password"})",
       BrevantoSDK_ErrorType_InvalidCredentials, "Bad password"},
      {"sign-in error without type", login, "report_login_error", R"({"msg":"Refused"})",
       BrevantoSDK_ErrorType_SdkError, "Refused"},
      {"sign-in error with an empty message", login, "report_login_error", R"({"msg":""})",
       BrevantoSDK_ErrorType_SdkError, "Error from SDK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = engine_.Requests().size();
    Sink sink;
    c.call.async(*client_, &sink);
    ASSERT_TRUE(engine_.WaitForRequests(before + 1, 3000));
    engine_.SendText(Event(c.event, c.payload));
    ASSERT_TRUE(sink.WaitFor(1));
    const Delivery delivery = sink.deliveries()[0];
    EXPECT_TRUE(delivery.head.error);
    EXPECT_EQ(delivery.head.errorType, c.type);
    EXPECT_STREQ(delivery.head.errorMessage, c.message);
  }
}

TEST_F(ConnectionCallsTest, SynchronousLoginKeepsTheStateOnASignInError) {
  engine_.AnswerOnce("login", {Event("report_login_error", R"({"type":3,"msg":"Bad password"})")});
  const Delivery result =
      SDK_CALL(StateResult, login("user@example.com", "wrong", cb, x)).sync(*client_);
  EXPECT_TRUE(result.head.error);
  EXPECT_EQ(result.head.errorType, BrevantoSDK_ErrorType_InvalidCredentials);
  EXPECT_EQ(result.json, R"({"state":"LOGGED_OUT"})");
}

// A refused sign-in code request reports the engine's error and keeps the code of an earlier
// report in the subscription's record.
TEST_F(ConnectionCallsTest, ActivationCodeSubscriptionKeepsTheCodeAcrossAnError) {
  Sink sink(/*keep=*/true);
  const BrevantoSDK_BaseResult head =
      SDK_CALL(ActivationCodeResult, getActivationCode(cb, x)).async(*client_, &sink);
  ASSERT_TRUE(engine_.WaitForRequestNamed("request_activation_code", 3000));
  engine_.SendText(Event("report_activation_code",
                         R"({"activation_code":"XYZ123","activation_url":"https://e.example"})"));
  engine_.SendText(Event("report_activation_code", R"({"type":5,"msg":"x"})"));
  ASSERT_TRUE(sink.WaitFor(2));
  const Delivery refused = sink.deliveries()[1];
  EXPECT_TRUE(refused.head.error);
  EXPECT_EQ(refused.head.errorType, BrevantoSDK_ErrorType_Account);
  EXPECT_STREQ(refused.head.errorMessage, "x");
  EXPECT_EQ(refused.json, R"({"activationCode":"XYZ123","activationUrl":"https://e.example"})");
  client_->unregisterCallback(head.callbackId);
}

}  // namespace
}  // namespace brevanto_test
