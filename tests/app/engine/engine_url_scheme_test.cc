#include <gtest/gtest.h>

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "app/engine/message_data.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "settings/brevantosettings.h"
#include "support/log_capture.h"
#include "tests/app/engine/engine_analytics_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::LogCapture;
using brevanto_test::QueuedMessage;

// One queued message as "<id> <record>".
std::string DescribeLinkPost(const QueuedMessage& message) {
  const rtc::MessageData* record = message.record.get();
  std::string text = std::to_string(message.id);
  if (auto* r = dynamic_cast<const StringMessageData*>(record)) return text + " " + r->data;
  if (auto* r = dynamic_cast<const BoolMessageData*>(record)) return text + (r->data ? " true" : " false");
  if (auto* r = dynamic_cast<const DirectoryOverrideData*>(record)) {
    return text + " " + r->directory + (r->sign_in_again ? " relogin" : " no-relogin");
  }
  if (auto* r = dynamic_cast<const LoginMessageData*>(record)) {
    return text + " '" + r->user_name + "' '" + r->password + "'" + (r->auto_account ? " auto" : "") +
           (r->oauth ? " oauth" : "") + (r->start_login ? " start" : "") + (r->directory_given ? " dir" : "");
  }
  return text + (record ? " ?" : "");
}

class UrlSchemeTest : public brevanto_test::AnalyticsEngineFixture {
 protected:
  UrlSchemeTest() {
    peer().shouldAutoConnect() = false;
    TakeQueued();
  }
  std::vector<std::string> Parse(const std::string& link) {
    engine().parseUrlScheme(link);
    std::vector<std::string> posts;
    for (const QueuedMessage& message : TakeQueued()) posts.push_back(DescribeLinkPost(message));
    return posts;
  }
};

TEST_F(UrlSchemeTest, ALinkBecomesItsMessagesInOrder) {
  using Posts = std::vector<std::string>;
  struct Case {
    const char* link;
    Posts posts;
  };
  const std::vector<Case> cases = {
      {"brevanto://open/V2.0/login?username=a%40b.example&password=p%2Bw+1&directoryDomain=dev.example",
       {"305 true", "396 dev.example no-relogin", "384 'a@b.example' 'p+w 1' start"}},
      {"brevanto://open/V2.0/login?directoryDomain=dev.example", {"305 true", "396 dev.example relogin"}},
      {"brevanto://open/V2.0/login?directoryDomain=dev.example&directoryGatewayURI=https%3A%2F%2Fgw.example",
       {"305 true", "396 dev.example relogin", "305 true", "397 https://gw.example relogin"}},
      {"brevanto://open/V2.0/login?oauth=tok-1&directoryGatewayURI=https://gw.example",
       {"305 true", "397 https://gw.example no-relogin", "384 '' 'tok-1' oauth start"}},
      {"brevanto://open/V2.0/login?username=u&password=p&oauth=tok-1", {"384 'u' 'p' start", "384 '' 'tok-1' oauth start"}},
      {"brevanto://open/V2.0/login?latest=true", {"339 latest"}},
      {"brevanto://open/V2.0/login?latest=1", {"339 latest"}},
      {"brevanto://open/V2.0/login?latest=TRUE", {"339 version"}},
      {"brevanto://open/V2.0/login?image=beta-7&latest=true", {"339 latest"}},
      {"brevanto://open/V2.0/login?image=beta-7", {"339 beta-7"}},
      {"brevanto://open/V2.0/login?username=imagex&image=beta", {}},
      {"brevanto://open/V2.0/login?username=u", {}},
      {"brevanto://open/V2.0/login?password=p", {}},
      {"brevanto://open/V2.0/login?username=&password=p&directoryDomain=d.example",
       {"305 true", "396 d.example no-relogin"}},
      {"brevanto://user@open:99/V2.0/login?image=x", {"339 x"}},
      {"other://open/V2.0/login?image=x", {"339 x"}},
      {"brevanto://open/V2.0/activationCheck?activationCode=AB-12", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.link), c.posts) << c.link;
}

TEST_F(UrlSchemeTest, AnActivationCheckAsksTheServiceForThisDevice) {
  service().ClearCalls();
  Parse("brevanto://open/V2.0/activationCheck?activationCode=AB%2D12");
  Parse("brevanto://open/V2.0/activationCheck?code=AB-12");
  const std::vector<brevanto_test::RecordingServerRequest::Call> calls = service().CallsTo("RequestActivationCodeCheck");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0].asString(), engine().getUuid());
  EXPECT_EQ(calls[0].args[1].asString(), "AB-12");
}

TEST_F(UrlSchemeTest, MalformedLinksDoNothingAfterTheFirstLogLine) {
  const char* links[] = {
      "brevanto://open/v2.0/login?image=x",   // the version part in lower case
      "brevanto://open/V2.0/Login?image=x",   // the command in another case
      "brevanto://open/V2.1/login?image=x",   // another version
      "brev-anto://open/V2.0/login?image=x",  // a scheme with a dash
      "brevanto2://open/V2.0/login?image=x",  // a scheme with a digit
      "brevanto:///V2.0/login?image=x",       // no host
      "brevanto://open",                      // no path
      "brevanto:open/V2.0/login?image=x",     // no "://"
      "",                                     // nothing
      "brevanto://open/V2.0/logout?image=x",  // an unknown command
  };
  for (const char* link : links) {
    LogCapture log(rtc::LS_VERBOSE);
    service().ClearCalls();
    EXPECT_TRUE(Parse(link).empty()) << link;
    EXPECT_TRUE(service().Calls().empty()) << link;
    EXPECT_EQ(log.Count("URL Scheme parsing url"), 1u) << link;
    EXPECT_FALSE(log.Contains("from parsed url")) << link;
    EXPECT_FALSE(log.Contains("Parsed ")) << link;
  }
  EXPECT_EQ(ForegroundEventNames(), std::vector<std::string>{});
}

TEST_F(UrlSchemeTest, ThePasswordNeverReachesTheLogOrAnEvent) {
  LogCapture log(rtc::LS_VERBOSE);
  FromApi(MSG_HANDLE_URL_SCHEME, std::make_unique<StringMessageData>(
                                     "brevanto://open/V2.0/login?username=pat%40example.test&password=Secret-Pw-91"));
  Run(2000);
  EXPECT_TRUE(log.Contains("Parsed username pat@example.test and password"));
  EXPECT_FALSE(log.Contains("Secret-Pw-91"));
  for (const brevanto_test::ApiEvent& event : Events()) {
    EXPECT_EQ(brevanto::CompactJsonLine(event.payload).find("Secret-Pw-91"), std::string::npos) << event.name;
  }
}

// Values a link carries are logged short and on one line, whatever their length or bytes.
TEST_F(UrlSchemeTest, ValuesOfTheLinkAreLoggedShortAndOnOneLine) {
  LogCapture log(rtc::LS_VERBOSE);
  const std::string huge(100000, 'v');
  Parse("brevanto://open/V2.0/login?username=a%0Aforged&password=p&image=" + huge + "&directoryDomain=" + huge +
        "&directoryGatewayURI=" + huge);
  Parse("brevanto://open/V2.0/login?latest=" + huge);
  EXPECT_TRUE(log.Contains("Parsed username a\\x0aforged and password")) << log.Text().substr(0, 2000);
  EXPECT_TRUE(log.Contains("Setting request image: " + std::string(64, 'v') + "... from parsed url"));
  EXPECT_TRUE(log.Contains("Setting latest server: " + std::string(64, 'v') + "... from parsed url"));
  for (const std::string& line : log.Lines()) {
    EXPECT_LT(line.size(), 512u) << line.substr(0, 120);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line.substr(0, 120);
  }
}

TEST_F(UrlSchemeTest, ALinkWaitsInStepsOfHalfASecondForAStableState) {
  account().SetState(CONNECTING);
  LogCapture log(rtc::LS_INFO);
  FromApi(MSG_HANDLE_URL_SCHEME, std::make_unique<StringMessageData>("brevanto://open/V2.0/login?image=beta-7"));
  const char kDeferred[] = "deferring url scheme until in stable state, current state is CONNECTING";
  EXPECT_EQ(log.Count(kDeferred), 1u);
  for (int step = 2; step <= 4; ++step) {
    Run(499);
    EXPECT_EQ(log.Count(kDeferred), static_cast<size_t>(step - 1)) << "not before 500 ms";
    Run(1);
    EXPECT_EQ(log.Count(kDeferred), static_cast<size_t>(step));
  }
  EXPECT_FALSE(log.Contains("URL Scheme parsing url"));
  EXPECT_NE(Stored(keys::DEV_SETTINGS)["request_image"].asString(), "beta-7");

  account().SetState(CONNECTED);
  Run(500);
  EXPECT_EQ(log.Count("URL Scheme parsing url"), 1u);
  EXPECT_EQ(Stored(keys::DEV_SETTINGS)["request_image"].asString(), "beta-7");
  Run(2000);
  EXPECT_EQ(log.Count("URL Scheme parsing url"), 1u) << "the link is handled once";
}

}  // namespace
}  // namespace brevanto
