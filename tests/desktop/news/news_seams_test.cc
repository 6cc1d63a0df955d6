// The joins of the news code: its view of the notification center, and the news seams of
// the settings store.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/news/center_news_adapter.h"
#include "desktop/news/event_manager.h"
#include "desktop/news/news_manager_seam.h"
#include "desktop/news/news_notifications.h"
#include "desktop/news/news_operations_adapter.h"
#include "desktop/notifications/user_notification_center.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "support/temp_dir.h"
#include "tests/desktop/news/news_fakes.h"

namespace brevanto::desktop {
namespace {

// The notification center with pending requests in memory; completions run inside the call.
class MemoryCenter : public UserNotificationCenter {
 public:
  void setDelegate(std::weak_ptr<UserNotificationCenterDelegate>) override {}
  // The request is kept twice: `added` is the history the tests inspect, `pending` is what a later
  // listing hands out. Both are filled even when `refusal` is set, so a refused request still
  // counts in the sizes checked later.
  void add(NotificationRequest request, std::function<void(const std::optional<std::string>&)> completion) override {
    added.push_back(request);
    pending.push_back({request, 0});
    if (completion) completion(refusal);
  }
  // Passes a copy of `pending`, and does so before the call returns, so what the adapter hands
  // over depends only on its own posting.
  void getPendingNotificationRequests(std::function<void(std::vector<PendingNotification>)> completion) override {
    completion(pending);
  }
  // Logs one entry per call and leaves `pending` alone. Tests therefore check which identifiers
  // were asked for, not that the requests went away.
  void removePendingNotificationRequests(const std::vector<std::string>& identifiers) override {
    removed.push_back(identifiers);
  }
  void removeAllPendingNotificationRequests() override {}
  void getDeliveredNotifications(std::function<void(std::vector<DeliveredNotification>)>) override {}
  void removeDeliveredNotifications(const std::vector<std::string>&) override {}
  void removeAllDeliveredNotifications() override {}
  void setNotificationCategories(std::vector<NotificationCategory>) override {}
  void addNotificationCategory(NotificationCategory) override {}
  void getNotificationCategories(std::function<void(std::vector<NotificationCategory>)>) override {}
  NotificationAuthorizationStatus authorizationStatus() override { return status; }
  void requestAuthorization(std::function<void(bool)>) override {}
  void deliverLegacyNotification(const std::string&, const std::string&) override {}
  void removeAllDeliveredLegacyNotifications() override {}

  std::vector<NotificationRequest> added;
  std::vector<PendingNotification> pending;
  std::vector<std::vector<std::string>> removed;
  // Handed to every `add` completion as it stands at that moment; nullopt means the request was
  // accepted.
  std::optional<std::string> refusal;
  NotificationAuthorizationStatus status = NotificationAuthorizationStatus::notDetermined;
};

// Jobs for the main loop, run when the test says.
struct MainJobs {
  // The returned function keeps a pointer to this object, so a MainJobs must outlive whatever
  // holds its poster and must not be moved. The tests declare it before the adapter or seam for
  // that reason.
  std::function<void(std::function<void()>)> Poster() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
  // Runs jobs in the order they were posted, including those posted by a running job, until none
  // is left. Each job is moved out and erased before it is called, because a job that posts
  // another may make the vector reallocate under it.
  void RunAll() {
    while (!jobs.empty()) {
      std::function<void()> job = std::move(jobs.front());
      jobs.erase(jobs.begin());
      job();
    }
  }
  std::vector<std::function<void()>> jobs;
};

TEST(CenterNewsAdapterTest, RequestsAndPendingListsCrossOnTheMainLoop) {
  auto center = std::make_shared<MemoryCenter>();
  MainJobs main;
  CenterNewsAdapter adapter(center, main.Poster());

  NewsNoticeRequest calendar;
  calendar.identifier = "news.1.a";
  calendar.title = "Title";
  calendar.body = "Body";
  // The category carries the same text as the identifier, and the check on the first request
  // expects it to cross unchanged.
  calendar.categoryIdentifier = "news.1.a";
  calendar.link = "https://e.com?x";
  calendar.trigger = {NewsNoticeTrigger::Kind::calendar, {2026, 6, 11, 9, 30}, 1, false};
  NewsNoticeRequest soon = calendar;
  soon.identifier = "news.2.b";
  // A default trigger has to arrive at the center as a time interval of 1, which the checks on
  // `added[1]` confirm.
  soon.trigger = NewsNoticeTrigger{};
  std::vector<std::optional<std::string>> answers;
  adapter.add(calendar, [&](std::optional<std::string> error) { answers.push_back(error); });
  EXPECT_TRUE(center->added.empty()) << "nothing happens off the main loop";
  main.RunAll();
  // Set only after the first job has run, because MemoryCenter reads `refusal` when its `add`
  // executes. Set before that RunAll, it would turn the first answer into "refused" as well.
  center->refusal = "refused";
  adapter.add(soon, [&](std::optional<std::string> error) { answers.push_back(error); });
  main.RunAll();
  ASSERT_EQ(center->added.size(), 2u);
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt, "refused"}));

  const NotificationRequest& first = center->added[0];
  EXPECT_EQ(first.identifier, "news.1.a");
  EXPECT_EQ(first.content.title, "Title");
  EXPECT_EQ(first.content.subtitle, "");
  EXPECT_EQ(first.content.body, "Body");
  EXPECT_TRUE(first.content.sound);
  EXPECT_EQ(first.content.categoryIdentifier, "news.1.a");
  // The link has no field of its own in the center's request; it travels in `userInfo` under
  // "link" and is read back from there when pending requests are listed.
  EXPECT_EQ(first.content.userInfo["link"].asString(), "https://e.com?x");
  EXPECT_EQ(first.trigger.kind, NotificationTrigger::Kind::calendar);
  EXPECT_EQ(first.trigger.dateComponents, (DateComponents{2026, 6, 11, 9, 30}));
  EXPECT_EQ(center->added[1].trigger.kind, NotificationTrigger::Kind::timeInterval);
  EXPECT_EQ(center->added[1].trigger.timeInterval, 1);

  center->pending[1].request.content.userInfo = Json::Value(Json::objectValue);
  // JsonCpp would turn the number 5 into the text "5" if simply asked for a string, so the adapter
  // has to look at the value's type to report no link.
  center->pending[1].request.content.userInfo["link"] = 5;
  std::vector<PendingNotice> listed;
  adapter.getPendingRequests([&](std::vector<PendingNotice> requests) { listed = std::move(requests); });
  // Queued behind the listing, so one RunAll serves both in that order. The list would hold two
  // entries either way, since MemoryCenter does not shrink `pending`.
  adapter.removePendingRequests({"news.1.a"});
  main.RunAll();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].identifier, "news.1.a");
  EXPECT_EQ(listed[0].title, "Title");
  EXPECT_EQ(listed[0].link, "https://e.com?x");
  EXPECT_EQ(listed[1].link, std::nullopt) << "a link that is no text";
  EXPECT_EQ(center->removed, std::vector<std::vector<std::string>>{{"news.1.a"}});
}

TEST(CenterNewsAdapterTest, OnlyAnAuthorisedCenterMayNotify) {
  auto center = std::make_shared<MemoryCenter>();
  MainJobs main;
  CenterNewsAdapter adapter(center, main.Poster());
  for (const auto& [status, expected] : std::vector<std::pair<NotificationAuthorizationStatus, bool>>{
           {NotificationAuthorizationStatus::notDetermined, false},
           {NotificationAuthorizationStatus::denied, false},
           {NotificationAuthorizationStatus::authorized, true}}) {
    center->status = status;
    // Starts empty, so a callback that never runs fails the comparison. With a plain bool set to
    // false, the two refusing statuses would pass without an answer.
    std::optional<bool> answer;
    adapter.getNotificationSettings([&](bool authorized) { answer = authorized; });
    main.RunAll();
    EXPECT_EQ(answer, expected);
  }
}

TEST(NewsSettingsSeamTest, PullGoesThroughTheMainLoopAndRemovalThroughTheNotices) {
  brevanto_test::TempDir dir;
  auto defaults = std::make_shared<foundation::DefaultsStore>(dir.path(), "standard");
  foundation::NotificationCenter center;
  // The environment takes the bare addresses of `facade` and `center`, so both are declared before
  // the manager and are destroyed after it.
  brevanto_test::FakeNewsFacade facade;
  brevanto_test::LogLines log;
  EventManager::Environment env;
  env.facade = &facade;
  // The manager and the test share this one store, which is how the switch set further down
  // reaches the seam.
  env.standardDefaults = defaults;
  env.postData = [] { return std::string("{}"); };
  env.appSettings = [] { return std::optional<AppSettings>(); };
  env.center = &center;
  // Delayed work is dropped, so nothing in this test waits for a timer.
  env.afterOnMain = [](double, std::function<void()>) {};
  env.getNotificationSettings = [](std::function<void(bool)> answer) { answer(false); };
  env.now = [] { return 1781085600.0; };
  env.log = log.Sink();
  std::shared_ptr<EventManager> manager = EventManager::create(std::move(env));

  MainJobs main;
  EventManagerNewsSeam seam(manager, main.Poster());
  EXPECT_FALSE(seam.pullGateAllows()) << "the feed is off";
  // The same seam answers false before this write and true after it, so the gate has to read the
  // switch at each call and not once at construction.
  defaults->setBool(EventManager::kShouldPullNewsEventsKey, true);
  EXPECT_TRUE(seam.pullGateAllows());

  // No https endpoint is known, so the request fails at once, on the main loop.
  std::optional<bool> fetched;
  seam.getNewsAndEvents(20, [&](bool ok) { fetched = ok; });
  // Tests whether an answer is present, not what it is: an optional holding false counts as true
  // here, so a callback run before the loop turns would fail this line. The value itself is
  // compared after RunAll.
  EXPECT_FALSE(fetched);
  main.RunAll();
  EXPECT_EQ(fetched, false);

  auto fake = std::make_shared<brevanto_test::FakeNoticeCenter>();
  fake->SetPending({{"marketing.42.spring", "A", std::nullopt}});
  ASSERT_TRUE(defaults->set(NewsNotifications::kSuppressedIdsKey, Json::Value(Json::arrayValue)));
  Json::Value entry(Json::objectValue);
  entry["42"] = "";
  Json::Value archive(Json::arrayValue);
  // The stored value is an array of objects. The one here has the key "42", which is also the
  // middle part of the pending identifier "marketing.42.spring".
  archive.append(entry);
  ASSERT_TRUE(defaults->set(NewsNotifications::kSuppressedIdsKey, archive));
  NewsNotifications::Environment noticesEnv;
  noticesEnv.center = fake;
  noticesEnv.standardDefaults = defaults;
  noticesEnv.log = log.Sink();
  std::shared_ptr<NewsNotifications> notices = NewsNotifications::create(std::move(noticesEnv));
  NewsNoticeRemoverSeam remover(notices);
  // A count and not a flag, so that a callback run twice for one removal would show up.
  int done = 0;
  remover.removePendingNotices("marketing", [&] { ++done; });
  // No RunAll comes first: this seam is given no poster, and the callback is expected before the
  // call returns.
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(fake->PendingIds().empty());
  // Drops the test's own pointer. A caller that waits for `done` must still hear back once the
  // notices have ended.
  notices.reset();
  remover.removePendingNotices("marketing", [&] { ++done; });
  EXPECT_EQ(done, 2) << "done also without the notices";
}

TEST(NewsOperationsAdapterTest, PageRemovalGoesToTheNewsScheduler) {
  brevanto_test::TempDir dir;
  auto fake = std::make_shared<brevanto_test::FakeNoticeCenter>();
  NewsNotifications::Environment env;
  env.center = fake;
  env.standardDefaults = std::make_shared<foundation::DefaultsStore>(dir.path(), "standard");
  std::shared_ptr<NewsNotifications> notices = NewsNotifications::create(std::move(env));
  NewsOperationsAdapter adapter(notices);

  // Builds a pending request whose `userInfo` is always an object; a null link leaves the "link"
  // key out altogether instead of storing null.
  auto pending = [](const std::string& identifier, const Json::Value& link) {
    PendingNotification request;
    request.request.identifier = identifier;
    request.request.content.userInfo = Json::Value(Json::objectValue);
    if (!link.isNull()) request.request.content.userInfo["link"] = link;
    return request;
  };
  // Four cases in one list: "disconnect-1" goes although it has no link, "news.5.x" goes for the
  // weeklyNotification-inactive in its link, "news.6.y" stays because its link names another
  // content, and "news.7.z" stays because its link is a number.
  adapter.removeDisconnectAndInactiveWeeklyRequests(
      {pending("disconnect-1", Json::Value()),
       pending("news.5.x", "https://e.com?utm_content=weeklyNotification-inactive"),
       pending("news.6.y", "https://e.com?utm_content=spring"), pending("news.7.z", 5)});
  // The two matches leave in a single removal call, in the order they were listed.
  EXPECT_EQ(fake->Removals(), (std::vector<std::vector<std::string>>{{"disconnect-1", "news.5.x"}}));
  notices.reset();
  adapter.removeDisconnectAndInactiveWeeklyRequests({pending("disconnect-2", Json::Value())});
  // The count is still 1 from the call above, so "disconnect-2" never reached the center.
  EXPECT_EQ(fake->Removals().size(), 1u) << "nothing without the news notices";
}

}  // namespace
}  // namespace brevanto::desktop
