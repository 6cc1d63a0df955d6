// The notices the engine raises for its host: their names and exact objects, the data-limit
// and budget rules, and the budget notice's rate limit on the fake clock.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "rtc_base/time_utils.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using Posted = std::vector<std::pair<std::string, std::string>>;

// Records every notice posted while it exists.
class NoticeRecorder {
 public:
  NoticeRecorder() {
    std::vector<const char*> names(std::begin(kUserNoticeNames), std::end(kUserNoticeNames));
    names.push_back(kDaemonReadyNotification);
    for (const char* name : names) {
      tokens_.push_back(foundation::NotificationCenter::Default().AddObserver(
          name, [this](const std::string& notice, const std::string& object) {
            std::lock_guard<std::mutex> lock(mutex_);
            posted_.emplace_back(notice, object);
          }));
    }
  }
  ~NoticeRecorder() {
    for (uint64_t token : tokens_) foundation::NotificationCenter::Default().RemoveObserver(token);
  }
  Posted Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(posted_, {});
  }

 private:
  std::vector<uint64_t> tokens_;
  std::mutex mutex_;
  Posted posted_;
};

constexpr char kRemote[] = "remoteNotification";

TEST(UserNoticesTest, EachCallPostsItsNameAndExactObject) {
  NoticeRecorder recorder;
  struct Case {
    const char* name;
    std::function<void()> call;
    Posted posted;
  };
  const std::string limits_wifi = "Wi-Fi";
  const std::vector<Case> cases = {
      {"plain notice", [] { sendPushNotificationFromCString("m", "t"); }, {{kRemote, R"({"message":"m","type":"t"})"}}},
      {"null texts", [] { sendPushNotificationFromCString(nullptr, nullptr); },
       {{kRemote, R"({"message":"","type":""})"}}},
      {"no type", [] { sendPushNotification("Blocked app"); }, {{kRemote, R"({"message":"Blocked app","type":""})"}}},
      {"over limit", [] { sendPushNotificationOverLimit(); },
       {{kRemote, R"({"message":"You have hit one of the data caps you set","type":"adapterOverLimit"})"}}},
      {"monthly reached wins over an exceeded day",
       [] {
         sendPushNotificationForLimits(
             "Wi-Fi", R"({"usage":1000000000,"max":1000000000,"usageDaily":9000,"maxDaily":10,"boostDaily":0})");
       },
       {{kRemote,
         R"({"message":"Wi-Fi has reached its monthly data limit of 1 GB","type":"Wi-FimonthlyLimitReached"})"}}},
      {"daily reached just under the monthly limit",
       [] {
         sendPushNotificationForLimits(
             "Ethernet", R"({"usage":999999999,"max":1000000000,"usageDaily":2500000,"maxDaily":2000000,"boostDaily":500000})");
       },
       {{kRemote,
         R"({"message":"Ethernet has reached its daily data limit of 2.5 MB","type":"EthernetdailyLimitReached"})"}}},
      {"daily 75 % with the boost in the limit",
       [] {
         sendPushNotificationForLimits(
             "Wi-Fi", R"({"usage":0,"max":0,"usageDaily":120000000,"maxDaily":100000000,"boostDaily":50000000})");
       },
       {{kRemote,
         R"({"message":"Wi-Fi has used 75% of its daily data limit of 150 MB","type":"Wi-FidailyLimit75Reached"})"}}},
      {"monthly 75 %", [] { sendPushNotificationForLimits("Wi-Fi", R"({"usage":800000000,"max":1000000000})"); },
       {{kRemote,
         R"({"message":"Wi-Fi has used 75% of its monthly data limit of 1 GB","type":"Wi-FimonthlyLimit75Reached"})"}}},
      {"no monthly limit", [] { sendPushNotificationForLimits("Wi-Fi", R"({"usage":5,"max":0})"); }, {}},
      {"no daily limit despite a boost",
       [] { sendPushNotificationForLimits("Wi-Fi", R"({"usageDaily":900,"maxDaily":0,"boostDaily":10})"); }, {}},
      {"under 75 %", [] { sendPushNotificationForLimits("Wi-Fi", R"({"usage":749,"max":1000})"); }, {}},
      {"non-numeric members count as 0",
       [] { sendPushNotificationForLimits("Wi-Fi", R"({"usage":"2000","max":1000,"maxDaily":-5})"); }, {}},
      {"a daily allowance that would wrap",
       [] {
         sendPushNotificationForLimits(
             "Wi-Fi",
             R"({"usageDaily":18446744073709551615,"maxDaily":18446744073709551615,"boostDaily":18446744073709551615})");
       },
       {{kRemote, R"({"message":"Wi-Fi has reached its daily data limit of 18446744.07 TB","type":"Wi-FidailyLimitReached"})"}}},
      {"a document that does not parse", [] { sendPushNotificationForLimits("Wi-Fi", "{usage"); }, {}},
      {"empty inputs",
       [] {
         sendPushNotificationForLimits("", R"({"usage":1,"max":1})");
         sendPushNotificationForLimits("Wi-Fi", "");
         sendPushNotificationForLimits(nullptr, nullptr);
       },
       {}},
      {"budget 50 and 75 every time",
       [] {
         sendPushNotificationForMonthlyBudget("50");
         sendPushNotificationForMonthlyBudget("level75");
         sendPushNotificationForMonthlyBudget("50");
       },
       {{kRemote, R"({"message":"You have reached 50% of your monthly budget.","type":"monthly50Budget"})"},
        {kRemote, R"({"message":"You have reached 75% of your monthly budget.","type":"monthly75Budget"})"},
        {kRemote, R"({"message":"You have reached 50% of your monthly budget.","type":"monthly50Budget"})"}}},
      {"other budget levels",
       [] {
         sendPushNotificationForMonthlyBudget("33");
         sendPushNotificationForMonthlyBudget("");
         sendPushNotificationForMonthlyBudget(nullptr);
       },
       {}},
      {"user message", [] { sendPushNotificationForUserMessage("Hi \"you\""); },
       {{"userMessage", R"({"message":"Hi \"you\""})"}}},
      {"captive portal",
       [] {
         sendCaptivePortalNotification("Sign in to the network");
         clearCaptivePortalNotifications();
       },
       {{"showCaptivePortalMessage", R"({"message":"Sign in to the network"})"},
        {"clearCaptivePortalNotifications", ""}}},
      {"streaming bypass", [] { sendStreamingByPassNotification("Example TV"); },
       {{"showStreamingBypassMessage", R"({"title":"Example TV"})"}}},
      {"blocked site",
       [] {
         sendSafeBrowsingBlockPassNotification("bad.example", true);
         sendSafeBrowsingBlockPassNotification(nullptr, false);
       },
       {{"safeBrowsingBlock", R"({"host":"bad.example","redirected":1})"},
        {"safeBrowsingBlock", R"({"host":"","redirected":0})"}}},
      {"ready", [] { signalDaemonReady(); }, {{"daemonReady", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(recorder.Take(), c.posted);
  }
}

TEST(UserNoticesTest, ByteCountsUseDecimalUnits) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0, "0 bytes"},
                                         {999, "999 bytes"},
                                         {1000, "1 KB"},
                                         {1500, "2 KB"},
                                         {999499, "999 KB"},
                                         {999500, "1 MB"},
                                         {1500000, "1.5 MB"},
                                         {150000000, "150 MB"},
                                         {999960000, "1 GB"},
                                         {1234567890, "1.23 GB"},
                                         {1000000000000, "1 TB"},
                                         {2500000000000000, "2500 TB"}}) {
    EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
  }
}

TEST(UserNoticesTest, StoredDatesReadBackAndBadOnesDoNot) {
  brevanto_test::ScopedTimeZone zone("<+0530>-5:30");
  EXPECT_EQ(formatNoticeDate(1767225600), "Thu, 1 Jan 2026 05:30:00 +0530");
  EXPECT_EQ(parseNoticeDate("Thu, 1 Jan 2026 05:30:00 +0530"), 1767225600);
  EXPECT_EQ(parseNoticeDate("Wed, 31 Dec 2025 16:00:00 -0800"), 1767225600);
  for (const char* bad : {"", "garbage", "Thu, 1 Jan 2026 05:30:00", "Thu, 1 Jun 2026 05:30:00 +0530x",
                          "Thu, 41 Jan 2026 05:30:00 +0530", "1 Jan 2026 05:30:00 +0530"}) {
    EXPECT_FALSE(parseNoticeDate(bad).has_value()) << bad;
  }
  EXPECT_FALSE(timeExpiredSinceLastCheck(nullptr, 1));
  EXPECT_FALSE(timeExpiredSinceLastCheck("garbage", 1));
}

TEST(UserNoticesTest, TheFullBudgetNoticeIsShownAtMostOnceInTwelveHoursSinceItsLastPost) {
  brevanto_test::ScopedTimeZone zone("UTC0");
  brevanto_test::TempDir group;
  setHostFolders({"", "", "", group.path(), std::nullopt});
  rtc::ScopedFakeClock clock(1000000, 1767225600000);
  NoticeRecorder recorder;
  const Posted shown = {{kRemote, "{\"message\":\"You\u2019ve used up all your free Brevanto Data\",\"type\":\"monthlyBudget\"}"}};
  constexpr int64_t kHourMs = 3600 * 1000;
  struct Step {
    int64_t advance_ms;
    bool shown;
  };
  const std::vector<Step> steps = {
      {0, true},                  // first notice: shown and stored
      {5 * kHourMs, false},       // 5 h later
      {8 * kHourMs, true},        // 13 h after the first
      {5 * kHourMs, false},       // 5 h after the last post, 18 h after the first
      {7 * kHourMs - 1000, false},
      {1000, true},               // exactly 12 h after the last post
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.AdvanceTimeMillis(steps[i].advance_ms);
    sendPushNotificationForMonthlyBudget("100");
    EXPECT_EQ(recorder.Take(), steps[i].shown ? shown : Posted{});
  }
  EXPECT_EQ(standardDefaults()->getString(kLastShownBudgetDateKey), "Fri, 2 Jan 2026 01:00:00 +0000");

  // A stored date that does not read counts as none.
  ASSERT_TRUE(standardDefaults()->setString(kLastShownBudgetDateKey, "yesterday"));
  sendPushNotificationForMonthlyBudget("100");
  EXPECT_EQ(recorder.Take(), shown);
  setHostFolders({});
}

}  // namespace
}  // namespace brevanto
