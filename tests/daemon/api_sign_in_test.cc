// A sign-in through the local API of the real tunnel host: the credentials end up enveloped in
// the settings file, the password nowhere in the clear, and the user name survives a restart.
// The service is pointed at loopback, so the sign-in itself fails; the records stay.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <json/value.h>

#include "app/api/api_test_client.h"
#include "base/jsonutil.h"
#include "base/secret_encryption.h"
#include "daemon/host_process.h"
#include "rtc_base/message_digest.h"
#include "support/temp_dir.h"

namespace {

using brevanto_test::ConnectWhenServing;
using brevanto_test::HostProcess;
using brevanto_test::kStartTimeout;
using brevanto_test::kStopTimeout;
using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::TestWsClient;

constexpr char kUser[] = "daemon-user@example.com";
constexpr char kPassword[] = "pw-SECRET-daemon-41";

// Every file under `folder`, concatenated.
std::string AllFiles(const std::string& folder) {
  std::string text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) text += ReadFileText(entry.path());
  }
  return text;
}

class ApiSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every service host on loopback, where nothing answers.
    ASSERT_TRUE(brevanto_test::WriteFileText(data_.File("settings.txt"), R"({"service_client": {
        "directory_host": "localhost", "directory_fallback_ip": "127.0.0.1",
        "doh_resolver": {"host": "localhost", "port": 9, "ipv4": ["127.0.0.1"], "ipv6": "::1"},
        "captive_probe_host": "127.0.0.1:9", "remote_config_url": "https://127.0.0.1:9/config.json"}})"));
    Start();
  }
  void TearDown() override { Stop(); }

  void Start() {
    HostProcess::Options options;
    options.args = {"--api-port", std::to_string(port_), "--data-dir",      data_.path(),          "--log-dir",
                    logs_.path(), "--resource-dir",      resources_.path(), "--no-startup-connect"};
    host_ = std::make_unique<HostProcess>(options);
    ASSERT_TRUE(host_->WaitForLine("daemonReady", kStartTimeout)) << host_->Stderr();
    control_ = std::make_unique<TestWsClient>();
    ASSERT_TRUE(ConnectWhenServing(control_.get(), port_)) << host_->Stderr();
  }
  void Stop() {
    if (host_ && host_->Running() && control_ && control_->SendText(R"(["exit"])")) {
      EXPECT_EQ(host_->WaitExit(kStopTimeout), 0);
    }
    host_.reset();
    control_.reset();
  }
  // Waits until the engine's logs hold `part`; polls, bounded.
  bool WaitForLogged(const std::string& part) {
    for (int tries = 0; tries < 200; ++tries) {
      if (AllFiles(logs_.path()).find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempDir data_;
  TempDir logs_;
  TempDir resources_;
  const int port_ = brevanto_test::FreeLoopbackPort();
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<TestWsClient> control_;
};

TEST_F(ApiSignInTest, ASignInLeavesEnvelopedCredentialsAndTheUserNameSurvivesARestart) {
  ASSERT_TRUE(control_->SendText(std::string(R"(["login", {"username": ")") + kUser + R"(", "password": ")" +
                                 kPassword + R"("}])"));
  // Forgetting the old account reports an empty user name first.
  Json::Value params;
  for (int i = 0; i < 3 && params["username"].asString() != kUser; ++i) {
    params = control_->NextEvent("report_login_params");
    if (!params.isObject()) break;
  }
  if (!params.isObject() && WaitForLogged("waiting for ID before doing login request")) {
    GTEST_SKIP() << "this machine gives the engine no device identifier yet";
  }
  ASSERT_TRUE(params.isObject());
  EXPECT_EQ(params["username"].asString(), kUser);
  Stop();

  // The file and its deciphered document hold the two records, never the password.
  const std::string file = ReadFileText(data_.File("settings.txt"));
  EXPECT_EQ(file.find(kPassword), std::string::npos);
  Json::Value document;
  ASSERT_EQ(brevanto::ParseJsonBounded(file, brevanto::JsonParseLimits(), &document), brevanto::JsonParseResult::kOk);
  if (document.isMember("scheme")) {
    brevanto::setCryptoKeyFolder(data_.path() + "/private");
    const std::string plain = secureDecryptString(document);
    brevanto::setCryptoKeyFolder("");
    ASSERT_FALSE(plain.empty()) << "the settings envelope opens with the device key";
    EXPECT_EQ(plain.find(kPassword), std::string::npos);
    ASSERT_EQ(brevanto::ParseJsonBounded(plain, brevanto::JsonParseLimits(), &document),
              brevanto::JsonParseResult::kOk);
  }
  const Json::Value& records = document["secure_storage"];
  ASSERT_TRUE(records.isObject()) << document.toStyledString().substr(0, 400);
  for (const char* name : {"brevanto_username", "brevanto_password"}) {
    const Json::Value& record = records[rtc::ComputeDigest(rtc::DIGEST_MD5, name)];
    EXPECT_EQ(record["scheme"].asInt(), 2) << name;
  }
  EXPECT_EQ(AllFiles(logs_.path()).find(kPassword), std::string::npos) << "no log file holds the password";

  Start();
  ASSERT_TRUE(control_->SendText(R"(["request_login_params"])"));
  const Json::Value again = control_->NextEvent("report_login_params");
  ASSERT_TRUE(again.isObject());
  EXPECT_EQ(again["username"].asString(), kUser);
}

}  // namespace
