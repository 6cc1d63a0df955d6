#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/message_data.h"
#include "base/system_data.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "tests/app/account/account_data_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::AccountEngineFixture;
using brevanto_test::LogCapture;
using brevanto_test::ParseJson;

constexpr char kUuidA[] = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr char kUuidB[] = "0a1b2c3d-0000-4000-8000-00000000000b";

class AutoAccountTest : public AccountEngineFixture {
 protected:
  AutoAccountTest() { peer().shouldAutoConnect() = false; }
  ~AutoAccountTest() override { account().SetState(LOGGED_OUT); }

  std::vector<UserState> StatesSent() {
    std::vector<UserState> states;
    for (const Json::Value& state : Sent("report_current_state")) {
      states.push_back(static_cast<UserState>(state["state"].asInt()));
    }
    return states;
  }
  void AllowAutoAccount(bool check) { FromApi(MSG_ALLOW_AUTO_ACCOUNT, std::make_unique<BoolMessageData>(check)); }
  void LoginAuto() { FromApi(MSG_LOGIN_AUTO, std::make_unique<LoginMessageData>("", "", true, false, false)); }
};

TEST_F(AutoAccountTest, AllowingAutomaticAccountsChecksForOneOnceTheFlagsAreThere) {
  Store(keys::SERVER_REGION_RESTRICTED, "true");
  AllowAutoAccount(true);
  EXPECT_FALSE(account().autoAccountAllowed());

  Store(keys::SERVER_REGION_RESTRICTED, "false");
  Store(keys::FEATURE_FLAGS, "null");
  AllowAutoAccount(true);
  EXPECT_TRUE(account().autoAccountAllowed());
  // The feature flags have not arrived: nothing yet.
  EXPECT_TRUE(service().CallsTo("AccountCheck").empty());

  Store(keys::FEATURE_FLAGS, R"({"other": 1})");
  AllowAutoAccount(true);
  const auto checks = service().CallsTo("AccountCheck");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(isUuidValid(checks[0].args[0].asString())) << checks[0].args[0];
  EXPECT_EQ(checks[0].args[1], true);
  EXPECT_EQ(engine().GetUserState(), LOGGING_IN);

  // A failed check returns to signed out.
  service().RaiseOnMain([](ServerRequest& s) { s.SignalAccountCheckResult(ACCOUNT_ERROR, "no", "auto"); });
  Run(0);
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
  const auto results = Sent("report_account_check_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["createType"], "auto");
}

TEST_F(AutoAccountTest, DisabledAutomaticAccountsAreReportedOnlyWhenAsked) {
  account().autoAccountAllowed() = true;
  Store(keys::FEATURE_FLAGS, R"({"disableAutoaccount": true})");
  account().checkForAutoAccount(true, false);
  EXPECT_TRUE(Sent("report_login_error").empty());
  account().checkForAutoAccount(true, true);
  const auto errors = Sent("report_login_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["type"], static_cast<int>(ACCOUNT_ERROR));
  EXPECT_TRUE(service().CallsTo("AccountCheck").empty());

  // A switch that is no boolean leaves automatic accounts on.
  Store(keys::FEATURE_FLAGS, R"({"disableAutoaccount": "yes"})");
  account().checkForAutoAccount(true, true);
  EXPECT_EQ(service().CallsTo("AccountCheck").size(), 1u);
}

TEST_F(AutoAccountTest, LoginAutoFollowsTheStateAndTheAccountKind) {
  LogCapture log(rtc::LS_WARNING);
  // Logged by the user sign-in that the request leads to; each accepted one is followed by a
  // pause longer than the sign-in's repeat guard.
  const std::string user_login = "Login initiated by user";
  // Before "allow_auto_account" the request is dropped.
  LoginAuto();
  EXPECT_EQ(log.Count(user_login), 0u);

  account().autoAccountAllowed() = true;
  LoginAuto();
  EXPECT_EQ(log.Count(user_login), 1u);
  Run(1300);

  // Signing in already: dropped.
  account().SetState(LOGGING_IN);
  LoginAuto();
  EXPECT_EQ(log.Count(user_login), 1u);

  // Signed in with the automatic account: only the state and the account data again.
  account().SetState(LOGGED_IN);
  Store(keys::ACCOUNTING_DATA, R"({"accver":2,"isAutoAccount":true})");
  Events();
  LoginAuto();
  EXPECT_EQ(log.Count(user_login), 1u);
  const auto events = Events();
  EXPECT_EQ(Named(events, "report_current_state").size(), 1u);
  EXPECT_EQ(Named(events, "report_accounting_data").size(), 1u);

  // Signed in with another account: on to the sign-in.
  Store(keys::ACCOUNTING_DATA, R"({"accver":2,"isAutoAccount":false})");
  LoginAuto();
  EXPECT_EQ(log.Count(user_login), 2u);
  Run(1300);
}

TEST_F(AutoAccountTest, LocalOnlyUseSignsInWithoutTheService) {
  service().ClearCalls();
  FromApi(MSG_LOGIN_LOCAL_ONLY);
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
  EXPECT_TRUE(account().localOnlyLogin());
  const auto names = service().CallNames();
  for (const char* request : {"RequestDirectoryList", "AccountCheck", "AllocateServer", "RequestActivationCode"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), request), 0) << request;
  }
  const auto user = service().CallsTo("SetUsername");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].args[0], AccountDataTestPeer::LocalOnlyUserName());
  EXPECT_EQ(std::string(AccountDataTestPeer::LocalOnlyUserName()).size(), 27u);
  Events();

  // Again: only the state is published.
  FromApi(MSG_LOGIN_LOCAL_ONLY);
  EXPECT_EQ(StatesSent(), std::vector<UserState>{LOGGED_IN});
}

TEST_F(AutoAccountTest, LocalOnlyUseWhileConnectedSignsOutFirst) {
  // Connected: signed out at once, signed in to local-only use within one cycle.
  account().SetState(CONNECTED);
  FromApi(MSG_LOGIN_LOCAL_ONLY);
  EXPECT_TRUE(Pending(MSG_ENTER_LOCAL_ONLY));
  EXPECT_EQ(service().CallsTo("completeUserReports").size(), 1u);
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
  Run(500);
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
  EXPECT_TRUE(account().localOnlyLogin());
  EXPECT_FALSE(Pending(MSG_ENTER_LOCAL_ONLY));
}

TEST_F(AutoAccountTest, LocalOnlyUseWaitsWhileTheTunnelGoesDown) {
  account().SetState(DISCONNECTING);
  FromApi(MSG_LOGIN_LOCAL_ONLY);
  EXPECT_TRUE(Pending(MSG_ENTER_LOCAL_ONLY));
  EXPECT_TRUE(service().CallsTo("completeUserReports").empty());
  Run(500);
  EXPECT_TRUE(Pending(MSG_ENTER_LOCAL_ONLY));
  EXPECT_EQ(engine().GetUserState(), DISCONNECTING);

  // Once signed out it becomes signed in within one cycle.
  account().SetState(LOGGED_OUT);
  Run(500);
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
  EXPECT_FALSE(Pending(MSG_ENTER_LOCAL_ONLY));
}

TEST_F(AutoAccountTest, DeviceCodesAreAskedForWithTheDeviceIdentifier) {
  FromApi(MSG_REQUEST_ACTIVATION_CODE);
  auto requests = service().CallsTo("RequestActivationCode");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].args[0], engine().getUuid());

  // Signed in with a password (no token): asked at once, no sign-out.
  account().SetState(LOGGED_IN);
  FromApi(MSG_REQUEST_ACTIVATION_CODE);
  EXPECT_EQ(service().CallsTo("RequestActivationCode").size(), 2u);
  EXPECT_TRUE(service().CallsTo("completeUserReports").empty());

  service().RaiseOnMain([](ServerRequest& s) {
    ActivationCodeMsgData result("ABCD", "https://example.org/activate");
    s.SignalActivationCodeResult(&result);
  });
  Run(0);
  const auto codes = Sent("report_activation_code");
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0]["activation_code"], "ABCD");
  EXPECT_EQ(codes[0]["activation_url"], "https://example.org/activate");
}

TEST_F(AutoAccountTest, AccountRequestsNeedANetwork) {
  networks().ScriptAvailability(0, 0, 0);
  FromApi(MSG_ACCOUNT_CHECK, std::make_unique<AccountManagerData>("u@example.org", "", "", false));
  FromApi(MSG_ACCOUNT_CREATE, std::make_unique<AccountManagerData>("u@example.org", "pw", "", false));
  FromApi(MSG_ACCOUNT_LINK, std::make_unique<AccountManagerData>("u@example.org", "pw", "", true));
  auto events = Events();
  const auto checks = Named(events, "report_account_check_result");
  const auto creates = Named(events, "report_account_create_result");
  ASSERT_EQ(checks.size(), 1u);
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(checks[0]["type"], static_cast<int>(NETWORK_ERROR));
  EXPECT_FALSE(checks[0]["msg"].asString().empty());
  EXPECT_EQ(creates[1]["type"], static_cast<int>(NETWORK_ERROR));
  EXPECT_TRUE(service().CallsTo("AccountCheck").empty());

  networks().ScriptAvailability(1, 0, 0);
  FromApi(MSG_ACCOUNT_CHECK, std::make_unique<AccountManagerData>("u@example.org", "", "", false));
  FromApi(MSG_ACCOUNT_CREATE, std::make_unique<AccountManagerData>("u@example.org", "pw", "", false));
  FromApi(MSG_ACCOUNT_LINK, std::make_unique<AccountManagerData>("u@example.org", "pw", "", true));
  EXPECT_EQ(service().CallsTo("AccountCheck")[0].args, ParseJson(R"(["u@example.org", false])"));
  EXPECT_EQ(service().CallsTo("AccountCreate")[0].args, ParseJson(R"(["u@example.org", "pw", false])"));
  EXPECT_EQ(service().CallsTo("AccountLink")[0].args, ParseJson(R"(["u@example.org", "pw", true])"));

  // Deleting needs a signed-in account; the result is only reported.
  FromApi(MSG_REQUEST_ACCOUNT_DELETION);
  EXPECT_TRUE(service().CallsTo("AccountDelete").empty());
  account().SetState(LOGGED_IN);
  FromApi(MSG_REQUEST_ACCOUNT_DELETION);
  EXPECT_EQ(service().CallsTo("AccountDelete").size(), 1u);
  service().RaiseOnMain([](ServerRequest& s) { s.SignalAccountDeleteResult(true, "gone"); });
  Run(0);
  const auto deleted = Sent("report_account_deletion_result");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["deletionSuccess"], true);
  EXPECT_EQ(engine().GetUserState(), LOGGED_IN);
}

TEST_F(AutoAccountTest, TheDeviceIdentifierPrefersTheStoredThenTheCachedThenTheMachines) {
  LogCapture log(rtc::LS_WARNING);
  const std::string machine = systemdata_get_mobo();
  ASSERT_TRUE(isUuidValid(machine));
  struct Case {
    const char* what;
    const char* analytics;
    std::string uuid;
    bool corrupt;
  };
  const Case cases[] = {
      {"a valid cached identifier", R"({"environment":{"uuid":"0a1b2c3d-0000-4000-8000-00000000000a"}})", kUuidA,
       false},
      {"no environment keeps the earlier one", R"({"other":{"x":1}})", kUuidA, false},
      {"a corrupt cached identifier", R"({"environment":{"uuid":"not-a-uuid"}})", machine, true},
      {"an identifier of the wrong kind", R"({"environment":{"uuid":12}})", machine, false},
  };
  for (const Case& c : cases) {
    engine().setSecureStorage(keys::Secure::AUTO_ACCOUNT_UUID, "");
    const size_t before = log.Count("Discarding corrupt uuid from analytics cache");
    account().setBaseAnalytics(ParseJson(c.analytics), true);
    EXPECT_EQ(engine().getUuid(), c.uuid) << c.what;
    EXPECT_EQ(log.Count("Discarding corrupt uuid from analytics cache"), before + (c.corrupt ? 1 : 0)) << c.what;
    EXPECT_EQ(Stored(keys::ANALYTICS_CACHE)["environment"]["uuid"], c.uuid) << c.what;
  }
  EXPECT_EQ(account().BaseAnalytics()["other"]["x"], 1);

  // The base-analytics command stores and announces the identifier (none stored yet).
  engine().setSecureStorage(keys::Secure::AUTO_ACCOUNT_UUID, "");
  FromApi(MSG_SET_BASE_ANALYTICS,
          std::make_unique<JsonResultMsgData>(ParseJson(R"({"environment":{"uuid":"0a1b2c3d-0000-4000-8000-00000000000b"}})")));
  EXPECT_EQ(engine().getUuid(), kUuidB);
  EXPECT_EQ(engine().getSecureStorage(keys::Secure::AUTO_ACCOUNT_UUID), kUuidB);

  // The secure store wins over the cache; a corrupt stored one gives way to the cache.
  engine().setSecureStorage(keys::Secure::AUTO_ACCOUNT_UUID, kUuidA);
  account().setBaseAnalytics(ParseJson(R"({"environment":{"uuid":"0a1b2c3d-0000-4000-8000-00000000000b"}})"), false);
  EXPECT_EQ(engine().getUuid(), kUuidA);
  engine().setSecureStorage(keys::Secure::AUTO_ACCOUNT_UUID, "garbage");
  account().setBaseAnalytics(ParseJson(R"({"environment":{"uuid":"0a1b2c3d-0000-4000-8000-00000000000b"}})"), false);
  EXPECT_EQ(engine().getUuid(), kUuidB);
  EXPECT_EQ(engine().getSecureStorage(keys::Secure::AUTO_ACCOUNT_UUID), kUuidB);
  EXPECT_TRUE(log.Contains("Discarding corrupt uuid from secure storage"));
}

}  // namespace
}  // namespace brevanto
