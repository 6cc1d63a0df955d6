// The sharing display name through the local API of the real tunnel host and its real
// sharing controller: set, refused, reported, and kept across a restart.

#include <gtest/gtest.h>

#include <json/value.h>

#include <string>

#include "app/api/api_test_client.h"
#include "daemon/host_process.h"
#include "daemon/running_host_test.h"

namespace {

class ApiNetworkSharingTest : public brevanto_test::RunningHostTest {
 protected:
  // The display name of the sharing-settings reports, read until one names `wanted` (at
  // most `reports` of them: reports sent before the command may still be on the way).
  std::string ReportedName(const std::string& wanted, int reports = 4) {
    std::string name;
    for (int i = 0; i < reports && name != wanted; ++i) {
      const Json::Value report = control_.NextEvent("report_networksharing_settings");
      if (!report.isObject()) break;
      name = report["display_name"].asString();
    }
    return name;
  }
};

TEST_F(ApiNetworkSharingTest, TheDisplayNameIsSetReportedAndKeptAcrossARestart) {
  // The identity the controller advertises follows the settings only for an account that
  // may connect.
  ASSERT_TRUE(control_.SendText(R"(["set_allow_connect"])"));
  ASSERT_TRUE(control_.SendText(R"(["set_networksharing_display_name", {"display_name": "Lab Bench"}])"));
  ASSERT_EQ(ReportedName("Lab Bench"), "Lab Bench") << host_->Stderr();

  ASSERT_TRUE(control_.SendText(R"(["set_networksharing_display_name", {"display_name": ""}])"));
  const Json::Value error = control_.NextEvent("report_settings_error");
  ASSERT_TRUE(error.isObject()) << host_->Stderr();
  EXPECT_EQ(error["setting"].asString(), "set_networksharing_display_name");
  EXPECT_EQ(error["type"].asInt(), 13);
  EXPECT_EQ(error["msg"].asString(), "Display name too short");

  ASSERT_TRUE(control_.SendText(R"(["request_networksharing_settings"])"));
  EXPECT_EQ(ReportedName("Lab Bench", 1), "Lab Bench") << "the refused name changed nothing";

  ASSERT_TRUE(control_.SendText(R"(["exit"])"));
  ASSERT_EQ(host_->WaitExit(brevanto_test::kStopTimeout), 0) << host_->Stderr();
  RunningHostTest::SetUp();
  ASSERT_TRUE(control_.SendText(R"(["request_networksharing_settings"])"));
  EXPECT_EQ(ReportedName("Lab Bench"), "Lab Bench") << host_->Stderr();
}

}  // namespace
