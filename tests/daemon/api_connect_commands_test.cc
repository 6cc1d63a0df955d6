// The connect road through the local API of the real tunnel host: the current-state report
// and a connect command while no account is signed in.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "app/api/api_test_client.h"
#include "daemon/host_process.h"
#include "daemon/running_host_test.h"
#include "support/temp_dir.h"

namespace {

using ApiConnectCommandsTest = brevanto_test::RunningHostTest;

TEST_F(ApiConnectCommandsTest, TheCurrentStateReportHoldsExactlyItsKeys) {
  ASSERT_TRUE(control_.SendText(R"(["request_current_state"])"));
  const Json::Value state = control_.NextEvent("report_current_state");
  ASSERT_TRUE(state.isObject());
  EXPECT_EQ(state.getMemberNames(),
            (std::vector<std::string>{"pendingAttempt", "sessionUUID", "shouldAutoConnect", "state", "testingSpeed"}));
  EXPECT_EQ(state["state"].asInt(), 0) << "no account signed in";
  EXPECT_TRUE(state["sessionUUID"].isString());
  EXPECT_EQ(state["testingSpeed"].asInt(), 0);
}

TEST_F(ApiConnectCommandsTest, AConnectWhileSignedOutAnswersTheCredentialErrorAndKeepsTheMethod) {
  ASSERT_TRUE(control_.SendText(R"(["server_auto_connect", {"server": "se|stockholm"}])"));
  const Json::Value error = control_.NextEvent("report_connect_error");
  ASSERT_TRUE(error.isObject());
  EXPECT_EQ(error["type"].asInt(), 3) << "CREDENTIAL_ERROR";
  // The command's selection is kept as the connect method for after sign-in.
  ASSERT_TRUE(control_.SendText(R"(["request_server_settings"])"));
  const Json::Value settings = control_.NextEvent("report_server_settings");
  ASSERT_TRUE(settings.isObject());
  EXPECT_EQ(settings["connect_to_best_method"].asString(), "country");
  EXPECT_EQ(settings["connect_country"].asString(), "se|stockholm");
  ASSERT_TRUE(control_.SendText(R"(["request_current_state"])"));
  const Json::Value state = control_.NextEvent("report_current_state");
  ASSERT_TRUE(state.isObject());
  EXPECT_TRUE(state["shouldAutoConnect"].asBool());
}

}  // namespace
