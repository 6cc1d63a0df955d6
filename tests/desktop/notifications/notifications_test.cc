/*
 * Checks the service that schedules disconnect reminders, lists and cancels pending requests, and
 * shows connection banners. The service gets its time, settings and log from the fixture and works
 * on the same center that the tests inspect through Pending(). Some requests are made through the
 * service and others put straight into the center, which shows how it treats entries it did not
 * schedule. Times are exact because the fake clock moves only when a test advances it.
 */
#include "desktop/notifications/notifications.h"

#include <gtest/gtest.h>

#include "desktop/notifications/center_fixture.h"
#include "support/json_text.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::AppSettings;
using brevanto::desktop::DateComponents;
using brevanto::desktop::NotificationRequest;
using brevanto::desktop::Notifications;
using brevanto::desktop::NotificationTrigger;
using brevanto::desktop::PendingNotification;

class NotificationsTest : public NotificationCenterFixture {
 protected:
  void SetUp() override {
    NotificationCenterFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Notifications::Environment environment;
    environment.center = center_;
    // Reads settings_ at the time of the call, so a test can change the settings between two
    // banners without rebuilding the service.
    environment.appSettings = [this] { return settings_; };
    environment.now = [this] { return clock_.now(); };
    environment.log = [this](const std::string& line) { logs_.push_back(line); };
    notifications_ = Notifications::create(environment);
  }

  // The service was given the center and callbacks into this fixture, so it is released before the
  // base class takes the center down.
  void TearDown() override {
    notifications_.reset();
    NotificationCenterFixture::TearDown();
  }

  // Returns the listing as raw JSON text, so the tests also pin member order and spacing. The
  // optional separates a missing answer from an empty text.
  std::string Listing() {
    std::optional<std::string> text;
    notifications_->getPendingNotifications([&](const std::string& json) { text = json; });
    EXPECT_TRUE(Until([&] { return text.has_value(); }));
    return text.value_or("");
  }

  // Adds the request to the center directly, past the service. An hour's interval keeps it
  // pending, since the tests that use it never advance the clock.
  void AddInterval(const std::string& id, const std::string& title, const Json::Value& info = Json::Value()) {
    NotificationRequest request;
    request.identifier = id;
    request.content.title = title;
    request.content.userInfo = info;
    request.trigger = NotificationTrigger::interval(3600);
    ASSERT_EQ(Add(request), "");
  }

  // Keeps the center's order, which is the order of adding and not of firing: disconnect-3 is
  // listed before disconnect-0 although it is due later. The expected lists depend on this.
  std::vector<std::string> PendingIds() {
    std::vector<std::string> ids;
    for (const PendingNotification& entry : Pending()) ids.push_back(entry.request.identifier);
    return ids;
  }

  // Empty by default, which stands for settings that are not available rather than for alerts
  // turned off.
  std::optional<AppSettings> settings_;
  std::shared_ptr<Notifications> notifications_;
};

TEST_F(NotificationsTest, DisconnectRemindersFireAtTheStartOfTheirMinute) {
  struct Case {
    const char* identifier;
    int day;
    DateComponents minute;
    double secondsUntil;  // from 14:05:40 on 27 December
  };
  // Three days on, the seconds are dropped: 14:05:40 becomes 14:05:00, so the wait is 259200 - 40
  // = 259160 seconds. For day 0 that minute has already begun, so the reminder goes to 14:07:00,
  // which is 80 seconds away.
  const std::vector<Case> cases = {
      {"disconnect-3", 3, {2024, 12, 30, 14, 5}, 3 * 86400 - 40},
      {"disconnect-0", 0, {2024, 12, 27, 14, 7}, 80},
  };
  for (const Case& c : cases) {
    notifications_->scheduleDisconnectNotification(ParseJson(
        std::string(R"({"title": "Still there?", "subtitle": "Reconnect", "url": "https://brevanto.example/in-app/r",)") +
        R"("identifier": ")" + c.identifier + R"(", "day": )" + std::to_string(c.day) + "}"));
  }
  const std::vector<PendingNotification> pending = Pending();
  // Stops the test on a wrong count, because the loop below indexes pending by the case number.
  ASSERT_EQ(pending.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const NotificationRequest& request = pending[i].request;
    EXPECT_EQ(request.identifier, cases[i].identifier);
    EXPECT_EQ(request.content.categoryIdentifier, cases[i].identifier);
    EXPECT_EQ(request.content.title, "Still there?");
    EXPECT_EQ(request.content.subtitle, "Reconnect");
    EXPECT_TRUE(request.content.sound);
    EXPECT_EQ(request.content.userInfo["link"].asString(), "https://brevanto.example/in-app/r");
    EXPECT_EQ(request.trigger, NotificationTrigger::calendar(cases[i].minute)) << cases[i].identifier;
    EXPECT_EQ(pending[i].fireDate, kNotificationEpoch + cases[i].secondsUntil) << cases[i].identifier;
  }
  // rfind with position 0 matches only at the start of the line, so the rest of the log text is
  // free to vary.
  EXPECT_EQ(logs_.front().rfind("adding disconnect notification request ", 0), 0u) << logs_.front();

  // One second short of the 80 that disconnect-0 needs. Nothing may show yet, and the single
  // second added below makes it due.
  clock_.advance(79);
  Settle();
  EXPECT_TRUE(server_->notified().empty());
  clock_.advance(1);
  ASSERT_NE(ShownId("Still there?"), 0u);
  EXPECT_EQ(server_->notified().size(), 1u);
  // The reminder that fired has left the pending list, and the one three days ahead is untouched.
  EXPECT_EQ(PendingIds(), std::vector<std::string>{"disconnect-3"});
}

TEST_F(NotificationsTest, DisconnectReminderInputs) {
  // Starting entries for the table: one whose identifier is later reused with a valid day, and one
  // that is withdrawn by a call with an unusable day.
  AddInterval("disconnect-a", "earlier a");
  AddInterval("other", "other");
  struct Case {
    const char* name;
    const char* json;
    // The cases build on each other, so this is the list after all steps so far. "other" is gone
    // from the second case on, and the last case adds a request with an empty identifier.
    std::vector<std::string> pendingAfter;
    bool noDayLine;
  };
  // The old request is withdrawn before the day is checked. "day": "3" is text, so "other"
  // disappears and nothing takes its place, while "day": 1 puts a new request under the same
  // identifier.
  const std::vector<Case> cases = {
      {"day as text", R"({"identifier": "fresh", "title": "x", "day": "3"})", {"disconnect-a", "other"}, true},
      {"day as text still withdraws the identifier", R"({"identifier": "other", "day": "3"})", {"disconnect-a"}, true},
      {"same identifier replaces", R"({"identifier": "disconnect-a", "title": "new a", "day": 1})", {"disconnect-a"},
       false},
      {"no identifier", R"({"title": "anonymous", "day": 2, "url": 5})", {"disconnect-a", ""}, false},
  };
  for (const Case& c : cases) {
    logs_.clear();
    notifications_->scheduleDisconnectNotification(ParseJson(c.json));
    EXPECT_EQ(PendingIds(), c.pendingAfter) << c.name;
    // The no-day line must be the last one logged, and it must be absent when a reminder was
    // scheduled.
    EXPECT_EQ(!logs_.empty() && logs_.back() == Notifications::kNoDayLine, c.noDayLine) << c.name;
  }
  const std::vector<PendingNotification> pending = Pending();
  EXPECT_EQ(pending[0].request.content.title, "new a");
  EXPECT_EQ(pending[1].request.content.categoryIdentifier, "");
  EXPECT_TRUE(pending[1].request.content.userInfo.isNull()) << "a url that is no text is left out";
}

TEST_F(NotificationsTest, PendingListing) {
  EXPECT_EQ(Listing(), "[]");
  notifications_->scheduleDisconnectNotification(
      ParseJson(R"({"identifier": "disconnect", "title": "T", "subtitle": "S", "day": 3})"));
  // An interval request has no calendar date, so its entry in the listing lacks the date member
  // instead of carrying an empty one.
  AddInterval("interval", "I");
  // 30 December 2024 lies in the week-based year 2025; the listing shows the calendar year.
  EXPECT_EQ(Listing(), R"([{"date":"12-30-2024, 2:05 PM","subtitle":"S","title":"T"},{"subtitle":"","title":"I"}])");
}

TEST_F(NotificationsTest, ConnectionBannersFollowTheConnectAlertsSwitch) {
  AppSettings off;
  off.hasConnectAlerts = false;
  AppSettings on;
  on.hasConnectAlerts = true;
  struct Case {
    const char* name;
    std::optional<AppSettings> settings;
    bool shown;
  };
  // Missing settings count as alerts on; only an explicit false holds the banner back.
  const std::vector<Case> cases = {{"alerts off", off, false}, {"no settings", std::nullopt, true}, {"alerts on", on, true}};
  for (const Case& c : cases) {
    // Puts up a banner for the connection banner to displace. From the second case on, the
    // settings of the case before still apply here, so this also shows that a plain banner appears
    // with alerts off.
    notifications_->deliverLegacyNotification(std::string("blocked before ") + c.name, "");
    const uint32_t earlier = ShownId(std::string("blocked before ") + c.name);
    ASSERT_NE(earlier, 0u);
    settings_ = c.settings;
    notifications_->deliverConnectNotification(std::string("Connected ") + c.name, "body");
    // The earlier banner is closed even when the new one is held back, so the switch affects only
    // the showing.
    ASSERT_TRUE(Until([&] {
      const auto calls = server_->closeCalls();
      return std::find(calls.begin(), calls.end(), earlier) != calls.end();
    })) << c.name;
    if (c.shown) {
      EXPECT_NE(ShownId(std::string("Connected ") + c.name), 0u) << c.name;
    } else {
      // Runs the work that is due first; checking at once could pass merely because a banner had
      // not arrived yet.
      Settle();
      EXPECT_EQ(server_->lastWithSummary(std::string("Connected ") + c.name).id, 0u) << c.name;
    }
  }
}

TEST_F(NotificationsTest, RemovalOfDisconnectAndWeeklyRequests) {
  Json::Value inactive;
  // The query at the end means that the link has to be recognised by its path and not by comparing
  // the whole address.
  inactive["link"] = "https://brevanto.example/in-app/weeklyNotification-inactive?x=1";
  Json::Value active;
  active["link"] = "https://brevanto.example/in-app/weeklyNotification-active";
  AddInterval("disconnect-1", "d");
  AddInterval("marketing.41.a", "inactive weekly", inactive);
  AddInterval("marketing.42.b", "active weekly", active);
  AddInterval("weeklyStats", "weekly");
  AddInterval("news.7.c", "news");

  // Withdraws weeklyStats only. The two marketing requests with weekly links stay, because this
  // call does not go by the link.
  notifications_->cancelWeeklyNotifications();
  EXPECT_EQ(PendingIds(), (std::vector<std::string>{"disconnect-1", "marketing.41.a", "marketing.42.b", "news.7.c"}));
  // The log line follows later, once the center has answered with what is still pending.
  ASSERT_TRUE(Until([&] { return !logs_.empty() && logs_.back().rfind("Current pending requests ", 0) == 0; }));

  // Takes disconnect-1 and also marketing.41.a, whose link is the inactive weekly one. The request
  // with the active link stays, as does the news.
  notifications_->cancelDisconnectNotifications();
  ASSERT_TRUE(Until([&] { return Pending().size() == 2; }));
  EXPECT_EQ(PendingIds(), (std::vector<std::string>{"marketing.42.b", "news.7.c"}));
}

}  // namespace
}  // namespace brevanto_test
