// The service client's results that the engine stores: the directory, the directory URL
// that answered, the vendor's remote settings and the bypass list they name, the accepted
// suppression of user messages and the feature flags with their retries.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/message_ids.h"
#include "base/timefunc.h"
#include "support/log_capture.h"
#include "tests/app/account/signin_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;
namespace keys = brevantosettings;

constexpr char kBypassHost[] = "https://bp.example";
constexpr char kBypassUrl[] = "https://bp.example/api/v3/applications";
constexpr char kWatchlist[] = R"([{"id":"mine","title":"Mine"},{"id":"fromlist","title":"Listed","remote":true}])";

class EngineServiceResultsTest : public brevanto_test::SignInFixture {
 protected:
  std::vector<std::string> WatchlistIds() {
    std::vector<std::string> ids;
    const Json::Value proxy = Stored(keys::LOCAL_PROXY_SETTINGS);
    for (const Json::Value& entry : proxy[keys::LOCAL_PROXY_DOMAINWATCHLIST]) {
      ids.push_back(entry["id"].asString());
    }
    return ids;
  }
  size_t Downloads() { return service().CallsTo("DownloadBypassRemoteList").size(); }
  size_t FlagRequests() { return service().CallsTo("RequestFeatureFlags").size(); }
};

TEST_F(EngineServiceResultsTest, TheDirectoryIsStoredAndApplied) {
  service().SignalDirectoryList(std::make_shared<Json::Value>(ParseJson(R"([{"country":"fr","num":2}])")));
  EXPECT_EQ(Stored(keys::DIRECTORY_CACHE), ParseJson(R"([{"country":"fr","num":2}])"));
  Run(1);
  ASSERT_EQ(service().CallsTo("SetDirectoryCache").size(), 1u);
  EXPECT_EQ(service().CallsTo("SetDirectoryCache")[0].args[0], ParseJson(R"([{"country":"fr","num":2}])"));
  std::vector<Json::Value> published = Named(Events(), "report_directory");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].size(), 1u);

  service().SignalDirectoryList(nullptr);
  EXPECT_TRUE(Stored(keys::DIRECTORY_CACHE).isNull());
  EXPECT_TRUE(settings::Instance()->isMember(keys::DIRECTORY_CACHE));
  Run(1);
  published = Named(Events(), "report_directory");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], Json::Value(Json::arrayValue));

  service().SignalSuccessfulDirectoryURL("https://dir.example/v2");
  const std::vector<Json::Value> url = Named(Events(), "report_successful_directory_url");
  ASSERT_EQ(url.size(), 1u);
  EXPECT_EQ(url[0]["directoryURL"], "https://dir.example/v2");
}

TEST_F(EngineServiceResultsTest, TheBypassListIsFetchedOnceADayAndAfterItsAddressChanges) {
  struct Case {
    const char* what;
    const char* vendor;          // the vendor's remote settings
    int64_t last_update_age;     // seconds before now; -1: no last update stored
    const char* stored_url;
    bool downloads;
    bool cleared;                // remote entries removed and the clock reset
  };
  const std::string with_url = std::string(R"({"bypassListUrl":")") + kBypassHost + R"(","other":1})";
  const std::vector<Case> cases = {
      {"a day ago", with_url.c_str(), 86400, kBypassUrl, false, false},
      {"a day and a second ago", with_url.c_str(), 86401, kBypassUrl, true, false},
      {"just now", with_url.c_str(), 0, kBypassUrl, false, false},
      {"just now, another address", with_url.c_str(), 0, "https://old.example/api/v3/applications", true, true},
      {"never", with_url.c_str(), -1, "", true, false},
      {"no address", R"({"other":1})", 10, kBypassUrl, false, true},
      {"not an object", "[1]", 10, kBypassUrl, false, true},
  };
  for (const Case& c : cases) {
    const int64_t now = TimeUTCSeconds();
    Json::Value proxy = ParseJson(R"({"enabled":true})");
    proxy[keys::LOCAL_PROXY_DOMAINWATCHLIST] = ParseJson(kWatchlist);
    proxy[keys::REMOTE_BYPASS_LIST_LAST_UPDATE_URL] = c.stored_url;
    if (c.last_update_age >= 0) proxy[keys::REMOTE_BYPASS_LIST_LAST_UPDATE] = Json::Int64(now - c.last_update_age);
    Store(keys::LOCAL_PROXY_SETTINGS, proxy.toStyledString());
    service().ClearCalls();
    brevanto_test::LogCapture log(rtc::LS_INFO);

    Json::Value vendor = ParseJson(c.vendor);
    service().SignalVendorRemoteSettings(vendor);
    EXPECT_EQ(Stored(keys::VENDOR_REMOTE_SETTINGS), ParseJson(c.vendor)) << c.what;
    ASSERT_EQ(Downloads(), c.downloads ? 1u : 0u) << c.what;
    if (c.downloads) {
      EXPECT_EQ(service().CallsTo("DownloadBypassRemoteList")[0].args[0], kBypassHost) << c.what;
    }
    const Json::Value stored = Stored(keys::LOCAL_PROXY_SETTINGS);
    EXPECT_EQ(stored["enabled"], true) << c.what;
    const std::vector<std::string> ids = WatchlistIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "mine"), ids.end()) << c.what;
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "fromlist") != ids.end(), !c.cleared) << c.what;
    if (c.cleared) {
      EXPECT_EQ(stored[keys::REMOTE_BYPASS_LIST_LAST_UPDATE].asUInt64(), 0u) << c.what;
      EXPECT_EQ(stored[keys::REMOTE_BYPASS_LIST_LAST_UPDATE_URL], "") << c.what;
    } else {
      EXPECT_EQ(stored[keys::REMOTE_BYPASS_LIST_LAST_UPDATE_URL], c.stored_url) << c.what;
    }
    if (vendor.isObject() && vendor.isMember("bypassListUrl")) {
      EXPECT_TRUE(log.Contains(std::string("will update: ") + (c.downloads ? "true" : "false"))) << c.what << log.Text();
    }
    const std::vector<Json::Value> published = Named(Events(), "report_vendor_remote_settings");
    ASSERT_EQ(published.size(), 1u) << c.what;
    EXPECT_EQ(published[0]["other"], ParseJson(c.vendor).isObject() ? Json::Value(1) : Json::Value()) << c.what;
  }
}

TEST_F(EngineServiceResultsTest, AnOddStoredBypassClockNeitherCrashesNorOverflows) {
  struct Case {
    const char* last_update;
    bool downloads;
  };
  for (const Case& c : std::vector<Case>{{R"("yesterday")", true},
                                         {"-5", true},
                                         {"18446744073709551615", true},
                                         {"9223372036854775807", false},
                                         {"[1]", true}}) {
    Json::Value proxy(Json::objectValue);
    proxy[keys::REMOTE_BYPASS_LIST_LAST_UPDATE] = ParseJson(c.last_update);
    proxy[keys::REMOTE_BYPASS_LIST_LAST_UPDATE_URL] = kBypassUrl;
    Store(keys::LOCAL_PROXY_SETTINGS, proxy.toStyledString());
    service().ClearCalls();
    Json::Value vendor = ParseJson(std::string(R"({"bypassListUrl":")") + kBypassHost + R"("})");
    service().SignalVendorRemoteSettings(vendor);
    EXPECT_EQ(Downloads(), c.downloads ? 1u : 0u) << c.last_update;
  }
  Events();
}

TEST_F(EngineServiceResultsTest, ADownloadedBypassListIsMergedAndStartsTheDay) {
  Json::Value proxy(Json::objectValue);
  proxy[keys::LOCAL_PROXY_DOMAINWATCHLIST] = ParseJson(kWatchlist);
  Store(keys::LOCAL_PROXY_SETTINGS, proxy.toStyledString());
  const int64_t now = TimeUTCSeconds();
  service().SignalRemoteBypassList(ParseJson(std::string(R"({"url":")") + kBypassUrl + R"(",
      "categories":[{"id":"c","displayName":"V","applications":[{"id":"newsvc","displayName":"New",
      "domains":["new.example"]}]}]})"));
  const Json::Value stored = Stored(keys::LOCAL_PROXY_SETTINGS);
  EXPECT_EQ(stored[keys::REMOTE_BYPASS_LIST_LAST_UPDATE].asInt64(), now);
  EXPECT_EQ(stored[keys::REMOTE_BYPASS_LIST_LAST_UPDATE_URL], kBypassUrl);
  const std::vector<std::string> ids = WatchlistIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "newsvc"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "mine"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "fromlist"), ids.end()) << "no longer listed";

  // The next vendor settings with the same address find the list fresh.
  service().ClearCalls();
  Json::Value vendor = ParseJson(std::string(R"({"bypassListUrl":")") + kBypassHost + R"("})");
  service().SignalVendorRemoteSettings(vendor);
  EXPECT_EQ(Downloads(), 0u);

  // A list that is not an object leaves no address behind.
  service().SignalRemoteBypassList(ParseJson("[1]"));
  EXPECT_EQ(Stored(keys::LOCAL_PROXY_SETTINGS)[keys::REMOTE_BYPASS_LIST_LAST_UPDATE_URL], "");
}

TEST_F(EngineServiceResultsTest, AcceptedSuppressionsLeaveTheSuppressedList) {
  struct Case {
    const char* accounting;
    const char* handled;
    const char* after;
  };
  const std::vector<Case> cases = {
      {R"({"suppressedUserMessageIds":[1,3,5],"other":1})", "[3]", R"({"suppressedUserMessageIds":[1,5],"other":1})"},
      {R"({"suppressedUserMessageIds":[1,3,5]})", "[]", R"({"suppressedUserMessageIds":[1,3,5]})"},
      {R"({"suppressedUserMessageIds":[1,3,3,5]})", "[5,3]", R"({"suppressedUserMessageIds":[1]})"},
      {R"({"suppressedUserMessageIds":[1,"3",{"id":5}]})", R"([3,{"id":5}])", R"({"suppressedUserMessageIds":[1,"3"]})"},
      {R"({"suppressedUserMessageIds":[1,3]})", R"({"3":true})", R"({"suppressedUserMessageIds":[1,3]})"},
      {R"({"suppressedUserMessageIds":"1,3"})", "[3]", R"({"suppressedUserMessageIds":"1,3"})"},
      {R"({"other":1})", "[3]", R"({"other":1})"},
      {R"("text")", "[3]", R"("text")"},
      {"null", "[3]", "null"},
  };
  for (const Case& c : cases) {
    Store(keys::ACCOUNTING_DATA, c.accounting);
    service().SignalUserSuppressedMessageResult(ParseJson(c.handled));
    EXPECT_EQ(Stored(keys::ACCOUNTING_DATA), ParseJson(c.after)) << c.accounting << " - " << c.handled;
  }
  EXPECT_EQ(ForegroundEventNames(), std::vector<std::string>{});
}

TEST_F(EngineServiceResultsTest, FailedFeatureFlagsAreRetriedOnTheScheduleUntilSomeAreStored) {
  Store(keys::FEATURE_FLAGS, "null");
  sign_in().featureFlagsRetryStep() = 0;
  // The first network change asks for the flags once; make it happen now rather than when the
  // enumeration thread gets round to it in the middle of the schedule.
  networks().SignalNetworksChanged();
  service().ClearCalls();
  // Four failures in a row: retries after 0, 10, 30 and 30 seconds.
  for (const int delay_s : {0, 10, 30, 30}) {
    brevanto_test::LogCapture log(rtc::LS_INFO);
    service().SignalFeatureFlagsResult(Json::Value());
    EXPECT_TRUE(log.Contains("Feature flags result was empty, retrying in " + std::to_string(delay_s) + " seconds"))
        << log.Text();
    EXPECT_EQ(Named(Events(), "report_feature_flags").size(), 1u) << delay_s;
    const size_t before = FlagRequests();
    if (delay_s > 0) {
      Run(delay_s * 1000 - 10);
      EXPECT_EQ(FlagRequests(), before) << delay_s;
    }
    Run(10);
    EXPECT_EQ(FlagRequests(), before + 1) << delay_s;
    EXPECT_TRUE(log.Contains("Retrying feature flags request"));
  }
  EXPECT_EQ(sign_in().featureFlagsRetryStep(), 4);

  // The step stops at the last entry of the schedule.
  sign_in().featureFlagsRetryStep() = 13;
  for (const int delay_s : {600, 1800, 1800}) {
    brevanto_test::LogCapture log(rtc::LS_INFO);
    service().SignalFeatureFlagsResult(Json::Value());
    EXPECT_TRUE(log.Contains("retrying in " + std::to_string(delay_s) + " seconds")) << log.Text();
    EXPECT_EQ(sign_in().featureFlagsRetryStep(), 14);
  }

  // Flags arrive: stored, their presets applied, the step back to 0.
  service().SignalFeatureFlagsResult(
      ParseJson(R"({"x":1,"defaultSettings":{"kestoranAllowed":{"value":true,"locked":true}}})"));
  EXPECT_EQ(Stored(keys::FEATURE_FLAGS), ParseJson(R"({"x":1,"defaultSettings":{"kestoranAllowed":
      {"value":true,"locked":true}}})"));
  EXPECT_EQ(sign_in().featureFlagsRetryStep(), 0);
  Run(1);
  EXPECT_EQ(Stored(keys::KESTORAN_SETTINGS)[keys::KESTORAN_ALLOWED], true);
  EXPECT_EQ(Named(Events(), "report_feature_flags").back()["x"], 1);

  // A failure now keeps the stored flags and retries nothing.
  service().ClearCalls();
  brevanto_test::LogCapture log(rtc::LS_INFO);
  service().SignalFeatureFlagsResult(Json::Value());
  Run(1);
  EXPECT_EQ(FlagRequests(), 0u);
  EXPECT_FALSE(log.Contains("retrying in"));
  EXPECT_EQ(Stored(keys::FEATURE_FLAGS)["x"], 1);
  EXPECT_EQ(sign_in().featureFlagsRetryStep(), 0);
  EXPECT_EQ(Named(Events(), "report_feature_flags").size(), 1u);

  // Flags without presets are stored as they came.
  service().SignalFeatureFlagsResult(ParseJson(R"({"y":2})"));
  EXPECT_EQ(Stored(keys::FEATURE_FLAGS), ParseJson(R"({"y":2})"));
}

}  // namespace
}  // namespace brevanto
