// The news notification scheduler and the news notices: which items are notified and when,
// the archive of notified ids (pruning, sweeping, decoding, concurrent changes), and the
// removal of weekly, marketing and disconnect requests.

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/news/news_date.h"
#include "desktop/news/news_event.h"
#include "desktop/news/news_event_notification_scheduler.h"
#include "desktop/news/news_notifications.h"
#include "foundation/defaults_store.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"
#include "tests/desktop/news/news_fakes.h"

namespace brevanto::desktop {
namespace {

using brevanto_test::FakeNoticeCenter;

constexpr char kArchiveKey[] = "suppressedNewsNotifications";
constexpr char kScheduled[] = "All relevant news notifications have already been scheduled.";

Json::Value SchedulerParse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

Json::Value SchedulerItem(int64_t id, const std::string& start, bool show = true, const std::string& topic = "news",
                          const std::string& tag = "tag") {
  Json::Value item(Json::objectValue);
  item["id"] = Json::Int64(id);
  item["type"] = "text-banner";
  item["topic"] = topic;
  item["start_date"] = start;
  item["message"]["title"] = "Title " + std::to_string(id);
  item["message"]["subtitle"] = "Body " + std::to_string(id);
  item["message"]["show_local_notification"] = show;
  item["message"]["link_url"] = "https://example.com/" + std::to_string(id);
  item["message"]["content_tag"] = tag;
  return item;
}

Json::Value Feed(const std::vector<Json::Value>& items) {
  Json::Value feed(Json::arrayValue);
  for (const Json::Value& item : items) feed.append(item);
  return feed;
}

class RecordingSink : public NewsNotificationSink {
 public:
  void scheduleNewsNotification(const NewsEvent& event) override { ids.push_back(event.id); }
  std::vector<int64_t> ids;
};

std::vector<int64_t> ArchivedIds(const SuppressedIds& ids) {
  std::vector<int64_t> out;
  for (const SuppressedEntry& entry : ids) {
    for (const auto& [id, start] : entry) out.push_back(id);
  }
  return out;
}

class NewsSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(defaults_->usable());
    NewsNotifications::Environment env;
    env.center = center_;
    env.standardDefaults = defaults_;
    env.decoratedLink = [](const std::string& link, const std::string& tag) { return link + "?utm_content=" + tag; };
    env.now = clock_.Source();
    env.log = log_.Sink();
    env.schedulerLog = scheduler_log_.Sink();
    notifications_ = NewsNotifications::create(std::move(env));
  }

  NewsEventNotificationScheduler& Scheduler() { return notifications_->newsScheduler(); }
  void StoreArchive(const std::string& json) { ASSERT_TRUE(defaults_->set(kArchiveKey, SchedulerParse(json))); }
  std::string Date(double secondsFromNow) { return formatNewsDate(clock_.Now() + secondsFromNow); }

  brevanto_test::ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  brevanto_test::TempDir dir_;
  std::shared_ptr<foundation::DefaultsStore> defaults_ =
      std::make_shared<foundation::DefaultsStore>(dir_.path(), "standard");
  std::shared_ptr<FakeNoticeCenter> center_ = std::make_shared<FakeNoticeCenter>();
  // 2026-06-10 12:00 local time.
  brevanto_test::NewsClock clock_{1781085600.0};
  brevanto_test::LogLines log_;
  brevanto_test::LogLines scheduler_log_;
  std::shared_ptr<NewsNotifications> notifications_;
};

TEST_F(NewsSchedulerTest, PassNotifiesDatedItemsThenTheFirstUndatedOne) {
  auto sink = std::make_shared<RecordingSink>();
  const Json::Value feed =
      Feed({SchedulerItem(1, Date(3600), false), SchedulerItem(2, ""), SchedulerItem(3, Date(7200)),
            SchedulerItem(4, ""), SchedulerItem(5, Date(-60)), SchedulerItem(6, ""), SchedulerItem(7, "", false)});
  Scheduler().schedule(feed, sink);
  EXPECT_EQ(sink->ids, (std::vector<int64_t>{3, 5, 2})) << "dated in order, then the first undated; never 1 or 7";
}

TEST_F(NewsSchedulerTest, SuppressedIdsAreNotNotifiedAgain) {
  StoreArchive(R"([{"3":""}])");
  auto sink = std::make_shared<RecordingSink>();
  Json::Value changed = SchedulerItem(3, Date(60));
  changed["message"]["title"] = "A new text";
  Scheduler().schedule(Feed({changed, SchedulerItem(4, Date(60))}), sink);
  EXPECT_EQ(sink->ids, std::vector<int64_t>{4});

  // Everything suppressed: nothing is notified, but the sweep still runs.
  StoreArchive(R"([{"3":""},{"4":""}])");
  center_->SetPending({{"news.99.x", "Gone", std::nullopt}, {"news.3.tag", "Title 3", std::nullopt}});
  sink->ids.clear();
  Scheduler().schedule(Feed({changed, SchedulerItem(4, Date(60))}), sink);
  EXPECT_TRUE(sink->ids.empty());
  EXPECT_EQ(scheduler_log_.Count(kScheduled), 1u);
  EXPECT_EQ(center_->PendingIds(), std::vector<std::string>{"news.3.tag"});
  EXPECT_EQ(scheduler_log_.Count("Removing cancelled notification Gone"), 1u);
}

TEST_F(NewsSchedulerTest, NotificationsObjectGoneSchedulesNothing) {
  std::weak_ptr<NewsNotificationSink> gone;
  {
    auto sink = std::make_shared<RecordingSink>();
    gone = sink;
  }
  Scheduler().schedule(Feed({SchedulerItem(1, Date(60)), SchedulerItem(2, "")}), gone);
  EXPECT_TRUE(center_->Added().empty());
}

TEST_F(NewsSchedulerTest, PruningForgetsIdsSixtyDaysAfterTheirStart) {
  const double day = 86400;
  StoreArchive(R"([{"1":")" + Date(-59 * day) + R"("},{"2":")" + Date(-61 * day) + R"("},{"3":""},{"4":"soon"},{},)" +
               R"({"5":")" + Date(30 * day) + R"("}])");
  Scheduler().pruneSuppressedIds();
  EXPECT_EQ(ArchivedIds(Scheduler().loadSuppressedIds()), (std::vector<int64_t>{1, 3, 4, 5}));
  EXPECT_EQ(Scheduler().loadSuppressedIds().size(), 5u) << "an empty entry stays";
}

TEST_F(NewsSchedulerTest, SweepFollowsTheFeed) {
  StoreArchive(R"([{"42":""},{"7":""},{"8":""}])");
  center_->SetPending({{"marketing.42.spring", "Spring", std::nullopt},
                       {"nodot", "No id", std::nullopt},
                       {"news.7.x", "Seven", std::nullopt},
                       {"disconnect-1", "Reminder", std::nullopt}});
  auto sink = std::make_shared<RecordingSink>();
  Scheduler().schedule(Feed({SchedulerItem(42, "", false), SchedulerItem(8, "", false)}), sink);
  EXPECT_EQ(center_->PendingIds(), std::vector<std::string>{"marketing.42.spring"});
  EXPECT_EQ(ArchivedIds(Scheduler().loadSuppressedIds()), (std::vector<int64_t>{42, 8}))
      << "7 left the feed; 8 has no pending request and stays";

  // 42 leaves the feed: its request and its id go, so it would be notified if it came back.
  Scheduler().schedule(Json::Value(Json::arrayValue), sink);
  EXPECT_TRUE(center_->PendingIds().empty());
  EXPECT_EQ(ArchivedIds(Scheduler().loadSuppressedIds()), std::vector<int64_t>{8});
  Scheduler().schedule(Feed({SchedulerItem(42, "")}), sink);
  EXPECT_EQ(sink->ids, std::vector<int64_t>{42});
}

TEST_F(NewsSchedulerTest, ArchiveThatDoesNotReadCountsAsEmpty) {
  struct Case {
    const char* name;
    const char* stored;  // null: absent
    std::vector<int64_t> ids;
    size_t logLines;
  };
  const std::vector<Case> cases = {
      {"absent", nullptr, {}, 0},
      {"valid", R"([{"1":"a"},{"-2":""}])", {1, -2}, 0},
      {"no list", R"({"1":"a"})", {}, 1},
      {"text", R"("[]")", {}, 1},
      {"entry that is no object", R"([{"1":"a"},5])", {}, 1},
      {"key that is no id", R"([{"one":"a"}])", {}, 1},
      {"start that is no text", R"([{"1":5}])", {}, 1},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      StoreArchive(c.stored);
    } else {
      defaults_->remove(kArchiveKey);
    }
    const size_t before = scheduler_log_.Count("Cannot unarchive suppressed news ids");
    EXPECT_EQ(ArchivedIds(Scheduler().loadSuppressedIds()), c.ids) << c.name;
    EXPECT_EQ(scheduler_log_.Count("Cannot unarchive suppressed news ids"), before + c.logLines) << c.name;
  }
  // The next pruning writes the empty list over the value that did not read.
  Scheduler().pruneSuppressedIds();
  EXPECT_EQ(defaults_->get(kArchiveKey), Json::Value(Json::arrayValue));
}

TEST_F(NewsSchedulerTest, IdPartsOfIdentifiers) {
  struct Case {
    const char* identifier;
    std::optional<std::string> part;
    std::optional<int64_t> id;
  };
  const std::vector<Case> cases = {
      {"marketing.42.spring", "42", 42},
      {"news.+42", "+42", 42},
      {"a.-9.b.c", "-9", -9},
      {"nodot", std::nullopt, std::nullopt},
      {"a..b", "", std::nullopt},
      {"a.4x.b", "4x", std::nullopt},
      {"a.99999999999999999999.b", "99999999999999999999", std::nullopt},
      {"a.+.b", "+", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> part = NewsEventNotificationScheduler::idPart(c.identifier);
    EXPECT_EQ(part, c.part) << c.identifier;
    EXPECT_EQ(part ? NewsEventNotificationScheduler::readDecimal(*part) : std::nullopt, c.id) << c.identifier;
  }
}

TEST_F(NewsSchedulerTest, CancelDisconnectRemovesRemindersAndInactiveWeeklyNotices) {
  center_->SetPending(
      {{"disconnect-3d", "Reminder", std::nullopt},
       {"news.5.weeklyNotification-inactive", "Weekly", "https://e.com?utm_content=weeklyNotification-inactive"},
       {"news.6.weeklyNotification-inactive", "No link", std::nullopt},
       {"news.7.spring", "Spring", "https://e.com?utm_content=spring"},
       {"Disconnect", "Other case", std::nullopt}});
  bool done = false;
  notifications_->removeDisconnectAndInactiveWeeklyRequests([&](bool ok) { done = ok; });
  EXPECT_TRUE(done);
  EXPECT_EQ(center_->PendingIds(),
            (std::vector<std::string>{"news.6.weeklyNotification-inactive", "news.7.spring", "Disconnect"}));
}

TEST_F(NewsSchedulerTest, NewsNoticeIsShownAtItsStartMinuteOrAtOnce) {
  struct Case {
    const char* name;
    std::string start;
    NewsNoticeTrigger trigger;
  };
  NewsNoticeTrigger soon;  // after 1 s
  NewsNoticeTrigger tomorrow{NewsNoticeTrigger::Kind::calendar, {2026, 6, 11, 9, 30}, 1, false};
  const std::vector<Case> cases = {
      {"empty start", "", soon},
      {"past start", Date(-3600), soon},
      {"start that does not read", "2026-06-11T09:30:00+0200", soon},
      {"tomorrow at 09:30", "2026-06-11T09:30:40.000+0200", tomorrow},
  };
  int64_t id = 1;
  for (const Case& c : cases) {
    notifications_->scheduleNewsNotification(
        NewsEvent::fromServer(SchedulerItem(id, c.start, true, "marketing", "spring")));
    const NewsNoticeRequest request = center_->Added().back();
    EXPECT_EQ(request.identifier, "marketing." + std::to_string(id) + ".spring") << c.name;
    EXPECT_EQ(request.categoryIdentifier, request.identifier) << c.name;
    EXPECT_EQ(request.title, "Title " + std::to_string(id)) << c.name;
    EXPECT_EQ(request.subtitle, "") << c.name;
    EXPECT_EQ(request.body, "Body " + std::to_string(id)) << c.name;
    EXPECT_EQ(request.link, "https://example.com/" + std::to_string(id) + "?utm_content=spring") << c.name;
    EXPECT_TRUE(request.defaultSound) << c.name;
    EXPECT_EQ(request.trigger, c.trigger) << c.name;
    ++id;
  }
  EXPECT_EQ(log_.Count("Scheduling notification = "), 1u);
}

TEST_F(NewsSchedulerTest, AcceptedNoticeEntersTheArchiveOnce) {
  const NewsEvent event =
      NewsEvent::fromServer(SchedulerItem(42, "2026-06-11T09:30:00.000+0200", true, "marketing", "spring"));
  notifications_->scheduleNewsNotification(event);
  notifications_->scheduleNewsNotification(event);
  EXPECT_EQ(defaults_->get(kArchiveKey), SchedulerParse(R"([{"42":"2026-06-11T09:30:00.000+0200"}])"));

  // A refused request leaves the archive, so that the item is offered again.
  center_->Refuse("no server");
  notifications_->scheduleNewsNotification(NewsEvent::fromServer(SchedulerItem(43, "")));
  EXPECT_EQ(log_.Count("Error occurred trial notification no server"), 1u);
  EXPECT_EQ(ArchivedIds(Scheduler().loadSuppressedIds()), std::vector<int64_t>{42});
}

TEST_F(NewsSchedulerTest, PassesThroughTheNoticesReleaseOneUndatedItemEach) {
  const Json::Value feed = Feed({SchedulerItem(1, Date(3600)), SchedulerItem(2, Date(7200)), SchedulerItem(3, ""),
                                 SchedulerItem(4, ""), SchedulerItem(5, "")});
  notifications_->scheduleNewsEvents(feed);
  EXPECT_EQ(center_->PendingIds(), (std::vector<std::string>{"news.1.tag", "news.2.tag", "news.3.tag"}));
  notifications_->scheduleNewsEvents(feed);
  EXPECT_EQ(center_->Added().size(), 4u);
  EXPECT_EQ(center_->Added().back().identifier, "news.4.tag");

  // An empty feed removes every pending request of the application.
  NewsNoticeRequest reminder;
  reminder.identifier = "disconnect-1";
  reminder.title = "Reminder";
  center_->add(reminder, nullptr);
  notifications_->scheduleNewsEvents(Json::Value(Json::arrayValue));
  EXPECT_TRUE(center_->PendingIds().empty());
  EXPECT_TRUE(Scheduler().loadSuppressedIds().empty());
}

TEST_F(NewsSchedulerTest, MarketingRemovalTakesOnlyArchivedIdsOfTheTopic) {
  StoreArchive(R"([{"42":""},{"7":""}])");
  center_->SetPending({{"marketing.42.spring", "A", std::nullopt},
                       {"marketing.abc.spring", "B", std::nullopt},
                       {"news.42.spring", "C", std::nullopt},
                       {"marketing.43.spring", "D", std::nullopt}});
  bool done = false;
  notifications_->removeAllMarketingAlerts("marketing", [&](bool ok) { done = ok; });
  EXPECT_TRUE(done);
  EXPECT_EQ(center_->PendingIds(),
            (std::vector<std::string>{"marketing.abc.spring", "news.42.spring", "marketing.43.spring"}));
  EXPECT_EQ(ArchivedIds(Scheduler().loadSuppressedIds()), std::vector<int64_t>{7});
}

TEST_F(NewsSchedulerTest, WeeklyCancellationRemovesOnlyTheWeeklyRequest) {
  center_->SetPending({{"weeklyStats", "Week", std::nullopt}, {"news.1.a", "One", std::nullopt}});
  notifications_->cancelWeeklyNotifications();
  EXPECT_EQ(center_->PendingIds(), std::vector<std::string>{"news.1.a"});
  EXPECT_EQ(log_.Count("Current pending requests [news.1.a]"), 1u);
}

// Passes (pruning and sweeping) and additions at once: each read-modify-write of the archive
// is atomic, so no added id is lost.
TEST_F(NewsSchedulerTest, ConcurrentPassesAndAdditionsLoseNoId) {
  constexpr int kItems = 40;
  std::vector<Json::Value> items;
  for (int id = 1; id <= kItems; ++id) items.push_back(SchedulerItem(id, Date(-86400), false));
  const Json::Value feed = Feed(items);
  auto sink = std::make_shared<RecordingSink>();
  std::thread passes([&] {
    for (int i = 0; i < kItems; ++i) Scheduler().schedule(feed, sink);
  });
  std::thread additions([&] {
    for (int id = 1; id <= kItems; ++id) {
      notifications_->scheduleNewsNotification(NewsEvent::fromServer(SchedulerItem(id, Date(-86400))));
    }
  });
  passes.join();
  additions.join();
  std::vector<int64_t> archived = ArchivedIds(Scheduler().loadSuppressedIds());
  std::sort(archived.begin(), archived.end());
  std::vector<int64_t> expected;
  for (int id = 1; id <= kItems; ++id) expected.push_back(id);
  EXPECT_EQ(archived, expected);
  EXPECT_TRUE(sink->ids.empty());
}

}  // namespace
}  // namespace brevanto::desktop
