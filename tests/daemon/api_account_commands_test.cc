// The account commands through the local API of the real tunnel host: local-only use and
// account data handed in by a client.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <json/value.h>

#include "app/api/api_test_client.h"
#include "daemon/host_process.h"
#include "daemon/running_host_test.h"
#include "support/temp_dir.h"

namespace {

using ApiAccountCommandsTest = brevanto_test::RunningHostTest;

TEST_F(ApiAccountCommandsTest, LocalOnlyUseIsSignedInWithoutTheService) {
  ASSERT_TRUE(control_.SendText(R"(["login_local_only"])"));
  // The state may be published more than once on the way; it ends at LOGGED_IN (2).
  int state = -1;
  for (int i = 0; i < 5 && state != 2; ++i) {
    const Json::Value report = control_.NextEvent("report_current_state");
    ASSERT_TRUE(report.isObject()) << host_->Stderr();
    state = report["state"].asInt();
  }
  EXPECT_EQ(state, 2);
}

TEST_F(ApiAccountCommandsTest, HandedInAccountDataIsPublishedInItsOwnFormatWithItsNotice) {
  ASSERT_TRUE(control_.SendText(R"(["set_accounting_data", {"userData": {"email": "user@example.org",
      "brevanto": {"availableBytesThisPeriod": 1000, "usageBytesThisPeriod": 995}}}])"));
  // The notice is worked out before the data is published. A spent allowance is never held
  // back behind new-adapter notices (the host's own interfaces may raise some).
  const Json::Value nag = control_.NextEvent("report_nag");
  ASSERT_TRUE(nag.isObject()) << host_->Stderr();
  EXPECT_EQ(nag["type"].asString(), "usage100");
  const Json::Value data = control_.NextEvent("report_accounting_data");
  ASSERT_TRUE(data.isObject()) << host_->Stderr();
  EXPECT_EQ(data["accver"].asInt(), 2);
  EXPECT_EQ(data["email"].asString(), "user@example.org");
  EXPECT_EQ(data["bytesAvail"].asInt64(), 1000);
  EXPECT_EQ(data["account_action"].asString(), "activate");
}

}  // namespace
