// A team-locked connection setting through the local API of the real tunnel host: the
// user's command is refused with the team lock and the stored value stays; the same change
// made by the team document itself goes through.

#include <gtest/gtest.h>

#include <json/value.h>

#include <string>

#include "app/api/api_test_client.h"
#include "daemon/running_host_test.h"
#include "support/temp_dir.h"

namespace {

class ApiConnectionLockTest : public brevanto_test::RunningHostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(brevanto_test::WriteFileText(data_.File("settings.txt"), R"({
        "connection_settings": {"algorithm": "SP"},
        "default_brevanto_settings": {"bondingMode": {"value": "speed", "locked": true}}})"));
    RunningHostTest::SetUp();
  }

  // The bonding mode the engine publishes next, after `attempts` reports at most.
  std::string NextPublishedAlgorithm(int attempts, const std::string& wanted) {
    std::string algorithm;
    for (int i = 0; i < attempts && algorithm != wanted; ++i) {
      const Json::Value report = control_.NextEvent("report_connection_settings");
      if (!report.isObject()) break;
      algorithm = report["algorithm"].asString();
    }
    return algorithm;
  }
};

TEST_F(ApiConnectionLockTest, ATeamLockRefusesTheUsersCommandButNotTheTeamDocument) {
  ASSERT_TRUE(control_.SendText(R"(["set_connection_algorithm", {"algorithm": "RD"}])"));
  const Json::Value error = control_.NextEvent("report_settings_error");
  ASSERT_TRUE(error.isObject()) << host_->Stderr();
  EXPECT_EQ(error["setting"].asString(), "set_connection_algorithm");
  EXPECT_EQ(error["type"].asInt(), 11);
  EXPECT_EQ(error["msg"].asString(), "Setting locked by server configuration");

  ASSERT_TRUE(control_.SendText(R"(["request_connection_settings"])"));
  EXPECT_EQ(NextPublishedAlgorithm(1, "SP"), "SP") << "the refused command left the stored value";

  // A new team document posts the same message itself (its word "redundant" is the channel's
  // mode "RD"), and it passes the lock.
  ASSERT_TRUE(control_.SendText(
      R"(["set_default_brevanto_settings", {"bondingMode": {"value": "redundant", "locked": true}}])"));
  EXPECT_EQ(NextPublishedAlgorithm(5, "RD"), "RD");
}

}  // namespace
