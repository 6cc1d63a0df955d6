// Privacy and log-report commands through the local API of the real tunnel host: what the
// commands let through to the engine, and what they refuse before it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

#include "app/api/api_test_client.h"
#include "daemon/host_process.h"
#include "daemon/running_host_test.h"
#include "support/temp_dir.h"

namespace {

using brevanto_test::ReadFileText;
using brevanto_test::TestWsClient;

// The engine's log files of this run, concatenated.
std::string EngineLogs(const std::string& folder) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("brevanto_", 0) == 0) text += ReadFileText(entry.path());
  }
  return text;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class ApiPrivacyCommandsTest : public brevanto_test::RunningHostTest {
 protected:
  // Waits until the engine's logs hold `count` lines containing `part`; polls, bounded.
  bool WaitForLogged(const std::string& part, size_t count) {
    for (int tries = 0; tries < 200; ++tries) {
      if (Occurrences(EngineLogs(logs_.path()), part) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A handshake from a page whose Host names another machine.
  int ForeignHandshake() {
    TestWsClient client;
    return client.Connect(port_, "192.168.1.5:" + std::to_string(port_), "http://evil.example");
  }
};

// A bare or misspelt command must not switch the protection off; a readable flag reaches
// the engine.
TEST_F(ApiPrivacyCommandsTest, ApiProtectionChangesOnlyWithAReadableFlag) {
  EXPECT_NE(ForeignHandshake(), 101) << "protected from the start";
  const std::string reached = "API protection set to ";  // the engine's line for the message it got
  ASSERT_TRUE(control_.SendText(R"(["set_privacy_api_protection"])"));
  ASSERT_TRUE(control_.SendText(R"(["set_privacy_api_protection", {"apiprotection": false}])"));
  ASSERT_TRUE(control_.SendText(R"(["set_privacy_api_protection", {"api_protection": "off"}])"));
  ASSERT_TRUE(control_.SendText(R"(["set_privacy_api_protection", {"api_protection": true}])"));
  ASSERT_TRUE(WaitForLogged(reached, 1)) << "the readable flag reaches the engine";
  ASSERT_TRUE(WaitForLogged("Ignoring set_privacy_api_protection", 3));
  const std::string logs = EngineLogs(logs_.path());
  EXPECT_EQ(Occurrences(logs, reached), 1u) << "the three unreadable commands posted nothing";
  EXPECT_NE(ForeignHandshake(), 101) << "still protected";
}

TEST_F(ApiPrivacyCommandsTest, LogReportNamingAFileOutsideTheLogsIsRefused) {
  ASSERT_TRUE(std::filesystem::exists(data_.File("settings.txt")) ||
              brevanto_test::WriteFileText(data_.File("settings.txt"), "{}\n"));
  for (const std::string& file :
       {data_.File("settings.txt"),
        logs_.path() + "/../" + std::filesystem::path(data_.path()).filename().string() + "/settings.txt"}) {
    ASSERT_TRUE(control_.SendText(R"(["send_log_report", {"email": "a@x.example", "message": "m", "filename": ")" +
                                  file + R"("}])"));
    const Json::Value result = control_.NextEvent("report_log_result");
    ASSERT_TRUE(result.isObject()) << file;
    EXPECT_EQ(result["type"].asInt(), 13) << file;
    EXPECT_EQ(result["ticket_id"].asString(), "") << file;
  }
  // The engine's own log passes the check and reaches the engine.
  std::string log_file;
  for (const auto& entry : std::filesystem::directory_iterator(logs_.path())) {
    if (entry.path().filename().string().rfind("brevanto_", 0) == 0) log_file = entry.path();
  }
  ASSERT_FALSE(log_file.empty());
  ASSERT_TRUE(control_.SendText(R"(["send_log_report", {"filename": ")" + log_file + R"("}])"));
  EXPECT_TRUE(WaitForLogged("No log submission URL set, not sending log report", 1));
  EXPECT_EQ(Occurrences(EngineLogs(logs_.path()), "Refusing send_log_report"), 2u);
}

}  // namespace
