// The engine with its real service client against the fake service on loopback: what the
// request bodies carry, and what a link that changes the directory lets reach the new one.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <json/value.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/packetpath/appmonitor.h"
#include "app/service/server_request.h"
#include "app/service/service_client_settings.h"
#include "app/usage/session_report_source.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "base/timefunc.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "tests/app/engine/engine_at_fake_service_fixture.h"
#include "tests/fake_service/fake_service.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::FakeService;
using brevanto_test::ListenerOptions;
using brevanto_test::LogCapture;
using brevanto_test::ParseJson;
using brevanto_test::RecordedRequest;

// Everything a request showed the service: a Basic authorisation decoded, the analytics
// record deciphered (no reporting key is set, so the built-in key reads it).
std::string Exposed(const RecordedRequest& request) {
  std::string text = request.method + " " + request.path + "?" + request.query + "\n" + request.body + "\n";
  const Json::Value body = request.JsonBody();
  if (body.isObject() && body["brevantoData"].isString()) text += decryptString(body["brevantoData"].asString());
  for (const auto& [name, value] : request.headers) {
    text += name + ": " + value + "\n";
    if (value.rfind("Basic ", 0) == 0) {
      const std::string encoded = value.substr(6);
      std::string decoded(encoded.size(), '\0');
      const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                    reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
      if (n > 0) text += decoded.substr(0, static_cast<size_t>(n)) + "\n";
    }
  }
  return text;
}

class EngineAtFakeServiceTest : public EngineAtFakeServiceFixture {
 protected:
  size_t ReportsSent() const {
    return fake_->RequestsTo("/api/v1/users/logout").size() + fake_->RequestsTo("/api/v1/users/client-disconnects").size();
  }
  // Follows a link to the directory B and waits until the `reports` that the sign-out
  // delayed have gone out or were dropped.
  void FollowLinkToB(const std::string& attributes, size_t reports) {
    LogCapture log(rtc::LS_WARNING);
    const size_t sent_before = ReportsSent();
    PostToMainFromApi(MSG_HANDLE_URL_SCHEME, std::make_unique<StringMessageData>(
                                                 "brevanto://open/V2.0/login?" + attributes + "directoryDomain=" + HostB()));
    ASSERT_TRUE(RunUntil([&] { return engine().GetDirectoryOverrideUrl() == HostB(); }));
    // They wait 5 s on "main" before a request thread takes them.
    ASSERT_TRUE(RunUntil([&] {
      const size_t sent = ReportsSent() - sent_before;
      return sent + log.Count("dropping a delayed report") >= reports;
    }));
  }
};


TEST_F(EngineAtFakeServiceTest, EveryJsonBodyCarriesTheEncipheredRecord) {
  ASSERT_TRUE(SignIn(std::make_unique<LoginMessageData>("pat@example.test", "pw-1", false, false, true)));
  ASSERT_TRUE(RunUntil([&] { return !fake_->RequestsTo("/api/v1/globalSettings").empty(); }));
  size_t json_bodies = 0;
  for (const RecordedRequest& request : fake_->Requests()) {
    const Json::Value body = request.JsonBody();
    if (!body.isObject()) continue;
    ++json_bodies;
    EXPECT_EQ(body["brevantoVersion"].asString(), "17.2.1.4121") << request.path;
    ASSERT_TRUE(body["brevantoData"].isString()) << request.path;
    const Json::Value data = ParseJson(decryptString(body["brevantoData"].asString()));
    EXPECT_EQ(data["version"].asString(), "17.2.1.4121") << request.path;
    EXPECT_EQ(data["environment"]["uuid"].asString(), engine().getUuid()) << request.path;
  }
  EXPECT_GE(json_bodies, 2u) << "the sign-in and the feature flags";
}

TEST_F(EngineAtFakeServiceTest, ALinkToAnotherDirectoryTakesNoTokenOfThePreviousAccountThere) {
  ASSERT_TRUE(SignIn(std::make_unique<LoginMessageData>("", "token-of-a-7d1e", false, true, true)));
  // The sign-out notice and the disconnect events, each with the token.
  FollowLinkToB("", 2);
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
  ASSERT_TRUE(RunUntil([&] { return !At("dir-b").empty(); })) << "the new directory is asked for its flags";
  for (const RecordedRequest& request : At("dir-b")) {
    EXPECT_EQ(Exposed(request).find("token-of-a-7d1e"), std::string::npos) << request.path;
    EXPECT_FALSE(request.HasHeader("Authorization")) << request.path;
  }
}

TEST_F(EngineAtFakeServiceTest, ALinkWithCredentialsSignsInThereWithThemAlone) {
  ASSERT_TRUE(SignIn(std::make_unique<LoginMessageData>("pat@example.test", "password-of-a-4c2f", false, false, true)));
  LogCapture log(rtc::LS_VERBOSE);
  Events();
  // The disconnect events with the password (a password sign-in sends no sign-out notice).
  FollowLinkToB("username=sam%40example.test&password=password-of-b-9e0a&", 1);
  ASSERT_TRUE(RunUntil([&] { return engine().GetUserState() == LOGGED_IN; })) << "signed in at the new directory";
  bool signed_in_at_b = false;
  for (const RecordedRequest& request : At("dir-b")) {
    const std::string exposed = Exposed(request);
    EXPECT_EQ(exposed.find("password-of-a-4c2f"), std::string::npos) << request.path;
    EXPECT_EQ(exposed.find("pat@example.test"), std::string::npos) << request.path;
    signed_in_at_b = signed_in_at_b || request.JsonBody()["password"].asString() == "password-of-b-9e0a";
  }
  EXPECT_TRUE(signed_in_at_b);
  for (const RecordedRequest& request : At("dir-a")) {
    EXPECT_EQ(Exposed(request).find("password-of-b-9e0a"), std::string::npos) << request.path;
  }
  EXPECT_FALSE(log.Contains("password-of-b-9e0a"));
  for (const brevanto_test::ApiEvent& event : Events()) {
    EXPECT_EQ(CompactJsonLine(event.payload).find("password-of-b-9e0a"), std::string::npos) << event.name;
  }
}

}  // namespace
}  // namespace brevanto
