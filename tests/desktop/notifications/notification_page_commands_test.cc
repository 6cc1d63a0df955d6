/*
 * Drives the page's notification commands by name and JSON text against a real center and the test
 * notification server, then checks what became visible. A command goes from Command() into the
 * handler, which works on the center directly or through a Notifications service built on first
 * use. Results come back along four paths: log lines, notices on the server, the center's pending
 * and delivered lists, and messages to the page. Notices appear only after the fake clock is
 * moved, so the tests issue a command, advance the clock and then wait on the GLib context.
 */
#include "desktop/notifications/notification_page_commands.h"

#include <gtest/gtest.h>

#include "desktop/notices/starlink_stats_manager.h"
#include "desktop/notifications/center_fixture.h"
#include "support/json_text.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::NotificationCategory;
using brevanto::desktop::NotificationPageCommands;
using brevanto::desktop::Notifications;

// One message sent to the page, kept in order of sending so that a test can check both its content
// and how many there were.
struct PageMessage {
  std::string type;
  Json::Value data;
};

class NotificationPageCommandsTest : public NotificationCenterFixture {
 protected:
  // The service and the handler share the fixture's center, fake clock and log, so one test sees
  // the effects of both in one place.
  void SetUp() override {
    NotificationCenterFixture::SetUp();
    // A skip or a failed assertion in the base SetUp only returns from that function. Without this
    // check the code below would go on with a null center_.
    if (IsSkipped() || HasFatalFailure()) return;
    NotificationPageCommands::Environment environment;
    environment.center = center_;
    // Builds the service at the first request and hands out the same instance afterwards, so a
    // test that never needs it leaves notifications_ null.
    environment.notifications = [this] {
      if (!notifications_) {
        Notifications::Environment service;
        service.center = center_;
        service.now = [this] { return clock_.now(); };
        service.log = [this](const std::string& line) { logs_.push_back(line); };
        notifications_ = Notifications::create(service);
      }
      return notifications_;
    };
    environment.sendMessage = [this](const std::string& type, const Json::Value& data) {
      messages_.push_back(PageMessage{type, data});
    };
    environment.log = [this](const std::string& line) { logs_.push_back(line); };
    commands_ = std::make_unique<NotificationPageCommands>(environment);
  }

  // The handler and the service were given the center and callbacks that capture this fixture.
  // They go first, before the base class resets center_ and drains the context.
  void TearDown() override {
    commands_.reset();
    notifications_.reset();
    NotificationCenterFixture::TearDown();
  }

  // An empty text becomes a null value, which stands for a command without data. That differs from
  // "{}", an object without members, and HideAndClear relies on the difference.
  void Command(const std::string& name, const std::string& json = "") {
    commands_->handleCommand(name, json.empty() ? Json::Value() : ParseJson(json));
  }

  // The optional tells an empty answer from one that has not arrived. The callback writes to a
  // local variable, so the wait has to come before the return.
  std::vector<NotificationCategory> Categories() {
    std::optional<std::vector<NotificationCategory>> list;
    center_->getNotificationCategories([&](std::vector<NotificationCategory> got) { list = std::move(got); });
    EXPECT_TRUE(Until([&] { return list.has_value(); }));
    return list.value_or(std::vector<NotificationCategory>());
  }

  // Compares whole lines, so a changed word or field order in a log text makes the check fail.
  bool Logged(const std::string& line) { return std::find(logs_.begin(), logs_.end(), line) != logs_.end(); }

  std::shared_ptr<Notifications> notifications_;
  std::unique_ptr<NotificationPageCommands> commands_;
  std::vector<PageMessage> messages_;
};

TEST_F(NotificationPageCommandsTest, ShowNotificationWithOnlyAnId) {
  Command("showNotification", R"({"id": "only"})");
  EXPECT_TRUE(Logged("[Notifications] showNotification: id=only, title=, caption=, replaceCurrent=false, "
                     "hasActivateCallback=false, actionsCount=0"));
  ASSERT_TRUE(Until([&] { return Logged("[Notifications] Successfully scheduled notification 'only'"); }));
  // The notice is scheduled rather than shown at once; half a second on the fake clock is enough
  // to make it due.
  clock_.advance(0.5);
  // A missing title gives an empty summary, so the notice is looked up by the empty string. Id 0
  // means that no such notice was shown.
  ASSERT_NE(ShownId(""), 0u);
  const TestNotificationServer::Notice notice = server_->lastWithSummary("");
  EXPECT_EQ(notice.body, "");
  EXPECT_FALSE(notice.hints.isMember("suppress-sound")) << "the default sound plays";
  // The server gets actions as a flat list of key and label pairs, here the single pair for a
  // click on the notice itself.
  EXPECT_EQ(notice.actions, (std::vector<std::string>{"default", "Open"}));
  const auto delivered = Delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].request.identifier, "only");
  EXPECT_EQ(delivered[0].request.content.categoryIdentifier, "only");
  EXPECT_EQ(delivered[0].request.content.userInfo, ParseJson(R"({"notifId": "only"})"));
  // The request names the category "only", but a notification without actions registers no
  // category under that name.
  EXPECT_TRUE(Categories().empty());

  // Emptied so that the next comparison covers the whole log: a command without data writes this
  // one line and nothing else.
  logs_.clear();
  Command("showNotification");
  EXPECT_EQ(logs_, std::vector<std::string>{"[Notifications] showNotification called with no data"});
}

TEST_F(NotificationPageCommandsTest, ShowNotificationWithActions) {
  // The dish alerts' category, registered at start.
  const NotificationCategory dish = brevanto::desktop::StarlinkStatsManager::category();
  center_->setNotificationCategories({dish});
  // The two actions each lack one part. The first has no text and gets the label "Action 0" from
  // its index; the second has no callbackId, so userInfo below holds actionCallbackId_0 but no
  // actionCallbackId_1.
  Command("showNotification", R"({"id": "act", "title": "Title", "caption": "Caption", "activateCallbackId": "cb-a",
                                  "actions": [{"callbackId": "cb-0"}, {"text": "Second"}]})");
  EXPECT_TRUE(Logged("[Notifications] showNotification: id=act, title=Title, caption=Caption, "
                     "replaceCurrent=false, hasActivateCallback=true, actionsCount=2"));
  clock_.advance(0.5);
  ASSERT_NE(ShownId("Title"), 0u);
  const TestNotificationServer::Notice notice = server_->lastWithSummary("Title");
  EXPECT_EQ(notice.body, "Caption");
  EXPECT_EQ(notice.actions,
            (std::vector<std::string>{"default", "Open", "action_0", "Action 0", "action_1", "Second"}));
  EXPECT_EQ(Delivered()[0].request.content.userInfo,
            ParseJson(R"({"notifId": "act", "activateCallbackId": "cb-a", "actionCallbackId_0": "cb-0"})"));
  ASSERT_EQ(Categories().size(), 2u);
  EXPECT_EQ(Categories()[0], dish);
  EXPECT_EQ(Categories()[1].identifier, "act");

  // A page notification's category joins the others; one with the same identifier replaces
  // its earlier category.
  Command("showNotification", R"({"id": "act2", "actions": [{"text": "Go", "callbackId": "cb-go"}]})");
  // Replacing moves a category to the end: dish, act, act2 becomes dish, act2, act. The clock is
  // not advanced here, so the categories are registered without waiting for the notices to be due.
  Command("showNotification", R"({"id": "act", "actions": [{"text": "Again"}]})");
  const std::vector<NotificationCategory> categories = Categories();
  ASSERT_EQ(categories.size(), 3u);
  EXPECT_EQ(categories[0], dish) << "the dish alert keeps its View Details action";
  EXPECT_EQ(categories[1].identifier, "act2");
  ASSERT_EQ(categories[1].actions.size(), 1u);
  EXPECT_EQ(categories[1].actions[0].identifier, "action_0");
  EXPECT_EQ(categories[1].actions[0].title, "Go");
  EXPECT_EQ(categories[2].identifier, "act");
  ASSERT_EQ(categories[2].actions.size(), 1u);
  EXPECT_EQ(categories[2].actions[0].title, "Again");
}

TEST_F(NotificationPageCommandsTest, ReplaceCurrentClosesTheShownNoticeFirst) {
  Command("showNotification", R"({"id": "r", "title": "one"})");
  clock_.advance(0.5);
  const uint32_t one = ShownId("one");
  ASSERT_NE(one, 0u);
  // Without replaceCurrent the server replaces the notice with the same identifier.
  Command("showNotification", R"({"id": "r", "title": "two"})");
  clock_.advance(0.5);
  ASSERT_NE(ShownId("two"), 0u);
  // The second notice names the first as the one it replaces, so the server swaps it in place and
  // needs no close call.
  EXPECT_EQ(server_->lastWithSummary("two").replacesId, one);
  EXPECT_TRUE(server_->closeCalls().empty());

  Command("showNotification", R"({"id": "r", "title": "three", "replaceCurrent": true})");
  // The close call arrives before the clock moves, so the old notice goes before the new one is
  // due. Its id is still that of "one", because "two" took over that id.
  ASSERT_TRUE(Until([&] { return server_->closeCalls() == std::vector<uint32_t>{one}; }));
  clock_.advance(0.5);
  ASSERT_NE(ShownId("three"), 0u);
  // With the old notice closed, the new one starts afresh and names no predecessor.
  EXPECT_EQ(server_->lastWithSummary("three").replacesId, 0u);
  // Three notices were shown under the identifier "r", yet the delivered list keeps one entry for
  // it.
  EXPECT_EQ(Delivered().size(), 1u);
}

TEST_F(NotificationPageCommandsTest, HideAndClear) {
  Command("showNotification", R"({"title": "no id"})");
  Command("showNotification", R"({"id": "h", "title": "hidden"})");
  clock_.advance(0.5);
  const uint32_t hidden = ShownId("hidden");
  ASSERT_NE(hidden, 0u);
  // The clock stays still after this command, so the request remains pending while the two earlier
  // notices are on display.
  Command("showNotification", R"({"id": "p", "title": "pending"})");
  EXPECT_EQ(Pending().size(), 1u);

  logs_.clear();
  // Without data the command neither logs nor removes, so both delivered notices stay.
  Command("hideNotification");
  EXPECT_TRUE(logs_.empty());
  EXPECT_EQ(Delivered().size(), 2u);

  // An object without an id falls back to "unknown" and closes the notice that was shown without
  // an id. With "h" after it, that makes the two close calls awaited below.
  Command("hideNotification", R"({})");
  EXPECT_TRUE(Logged("[Notifications] hideNotification: id=unknown"));
  Command("hideNotification", R"({"id": "h"})");
  ASSERT_TRUE(Until([&] { return server_->closeCalls().size() == 2; }));
  EXPECT_TRUE(Delivered().empty());

  center_->deliverLegacyNotification("Banner", "");
  const uint32_t banner = ShownId("Banner");
  Command("clearNotifications");
  EXPECT_TRUE(Logged("[Notifications] clearNotifications: removing all delivered and pending notifications"));
  EXPECT_TRUE(Pending().empty());
  // Moves past the time at which "pending" was due. A request that had merely left the list, with
  // its timer still running, would show up here.
  clock_.advance(1);
  Settle();
  EXPECT_EQ(server_->lastWithSummary("pending").id, 0u);
  EXPECT_EQ(server_->shown(), std::vector<uint32_t>{banner}) << "banners are not the page's";
}

TEST_F(NotificationPageCommandsTest, PendingNotificationsGoToThePage) {
  Command("getPendingNotifications");
  ASSERT_TRUE(Until([&] { return messages_.size() == 1; }));
  EXPECT_EQ(messages_[0].type, "notificationsUpdated");
  // An empty list is sent as well, so the page gets an answer when nothing is pending.
  EXPECT_EQ(messages_[0].data, ParseJson(R"({"notifications": []})"));

  // Only this command schedules a reminder. The next has text in place of the object, and the
  // third puts the fields at the top level without "notification"; both are ignored.
  Command("showDisconnectNotification", R"({"notification": {"identifier": "disconnect", "title": "T", "day": 3}})");
  Command("showDisconnectNotification", R"({"notification": "not an object"})");
  Command("showDisconnectNotification", R"({"identifier": "x", "day": 1})");
  Command("getPendingNotifications");
  ASSERT_TRUE(Until([&] { return messages_.size() == 2; }));
  // Three days after 27 December at 14:05:40 is 30 December, shown as 2:05 PM without the seconds.
  // The missing subtitle is sent as empty text, and the identifier is left out.
  EXPECT_EQ(messages_[1].data,
            ParseJson(R"({"notifications": [{"date": "12-30-2024, 2:05 PM", "subtitle": "", "title": "T"}]})"));

  Command("cancelDisconnectNotifications");
  ASSERT_TRUE(Until([&] { return Pending().empty(); }));
  EXPECT_EQ(messages_.size(), 2u) << "nothing goes to the page";
}

}  // namespace
}  // namespace brevanto_test
