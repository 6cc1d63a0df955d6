/*
 * Runs UserNotificationCenter against a TestNotificationServer on a bus, with the time moved by
 * hand. Most tests add a request, advance the clock to its trigger, wait for the notice's id and
 * then compare what the server recorded with the center's pending and delivered lists. User
 * actions travel the other way, as signals from the server that end in the delegate's responses.
 * Because the clock and the bus traffic move separately, each test chooses whether answers arrive
 * between two timer events.
 */
#include "desktop/notifications/user_notification_center.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop/notifications/center_fixture.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::DateComponents;
using brevanto::desktop::NotificationAction;
using brevanto::desktop::NotificationAuthorizationStatus;
using brevanto::desktop::NotificationCategory;
using brevanto::desktop::NotificationRequest;
using brevanto::desktop::NotificationResponse;
using brevanto::desktop::NotificationTrigger;
using brevanto::desktop::UserNotificationCenter;

// The default trigger is one second ahead, so nothing goes out until the test has advanced the
// clock by that much.
NotificationRequest CenterRequest(const std::string& id, const std::string& title, double seconds = 1) {
  NotificationRequest request;
  request.identifier = id;
  request.content.title = title;
  request.trigger = NotificationTrigger::interval(seconds);
  return request;
}

class UserNotificationCenterTest : public NotificationCenterFixture {};

TEST_F(UserNotificationCenterTest, SendsTheNoticeAsTheServerExpectsIt) {
  struct Case {
    const char* title;
    const char* subtitle;
    const char* body;
    bool sound;
    const char* expectedBody;
  };
  // The subtitle and the body share the notice's one body field, joined by a line break only when
  // both have text.
  const std::vector<Case> cases = {
      {"both", "Sub", "Body", false, "Sub\nBody"},
      {"subtitle only", "Sub", "", true, "Sub"},
      {"body only", "", "Body", false, "Body"},
  };
  NotificationCategory category{"cat", {NotificationAction{"view", "View Details"}}, false};
  center_->setNotificationCategories({category});
  for (const Case& c : cases) {
    NotificationRequest request = CenterRequest(c.title, c.title);
    request.content.subtitle = c.subtitle;
    request.content.body = c.body;
    request.content.sound = c.sound;
    request.content.categoryIdentifier = "cat";
    ASSERT_EQ(Add(request), "");
  }
  // Half of the one-second interval. The second advance reaches exactly 1 s, which is enough
  // because a job due at the end of the advance still runs.
  clock_.advance(0.5);
  Settle();
  EXPECT_TRUE(server_->notified().empty()) << "nothing before the trigger";
  clock_.advance(0.5);
  for (const Case& c : cases) {
    ASSERT_NE(ShownId(c.title), 0u) << c.title;
    const TestNotificationServer::Notice notice = server_->lastWithSummary(c.title);
    EXPECT_EQ(notice.appName, "Brevanto");
    EXPECT_EQ(notice.body, c.expectedBody) << c.title;
    // A flat list of key and label pairs: first the click on the notice itself, then the buttons
    // of the category.
    EXPECT_EQ(notice.actions, (std::vector<std::string>{"default", "Open", "view", "View Details"}));
    EXPECT_EQ(notice.hints["desktop-entry"].asString(), "brevanto-test");
    // The hint is expected only on silent notices, so its mere presence is compared, not its
    // value.
    EXPECT_EQ(notice.hints.isMember("suppress-sound"), !c.sound) << c.title;
  }
  EXPECT_EQ(Delivered().size(), cases.size());
  EXPECT_TRUE(Pending().empty());
}

// Covers both stages of a replacement: while the old request still waits, and after its notice is
// on screen.
TEST_F(UserNotificationCenterTest, ASameIdentifierReplacesThePendingRequestAndTheShownNotice) {
  ASSERT_EQ(Add(CenterRequest("same", "first", 10)), "");
  ASSERT_EQ(Add(CenterRequest("same", "second", 1)), "");
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_EQ(Pending()[0].request.content.title, "second");
  // Goes past the due times of both requests, 1 s and 10 s, so a first request that was still
  // scheduled would show up here too.
  clock_.advance(10);
  const uint32_t first = ShownId("second");
  ASSERT_NE(first, 0u);
  // An id of 0 is that of a default Notice, meaning no Notify call carried this summary.
  EXPECT_EQ(server_->lastWithSummary("first").id, 0u) << "the replaced request never fires";

  ASSERT_EQ(Add(CenterRequest("same", "third", 1)), "");
  clock_.advance(1);
  ASSERT_NE(ShownId("third"), 0u);
  // The center has to pass on the server's id of the earlier notice; with 0 the server would give
  // a new id and show two notices.
  EXPECT_EQ(server_->lastWithSummary("third").replacesId, first);
  ASSERT_EQ(Delivered().size(), 1u);
  EXPECT_EQ(Delivered()[0].request.content.title, "third");
}

TEST_F(UserNotificationCenterTest, ANoticeReplacedBeforeTheServerNamedItIsReplacedThere) {
  // Neither the server's ids nor the center's answers come in between: all three fire at once.
  center_->add(CenterRequest("same", "first", 1), nullptr);
  // Only the clock moves between the adds and the context is not iterated, so the center cannot
  // yet have read the id of "first" when the next two fire. "second" is then overtaken while
  // waiting, and "third" goes out once the id is known. On a fresh server "first" gets 1, and
  // "third" arrives with replacesId 1 and keeps 1.
  clock_.advance(1);
  center_->add(CenterRequest("same", "second", 1), nullptr);
  clock_.advance(1);
  center_->add(CenterRequest("same", "third", 1), nullptr);
  clock_.advance(1);
  const uint32_t first = ShownId("first");
  ASSERT_NE(ShownId("third"), 0u);
  EXPECT_EQ(server_->lastWithSummary("third").replacesId, first);
  EXPECT_EQ(server_->lastWithSummary("second").id, 0u) << "replaced before it went out";
  EXPECT_EQ(server_->shown(), std::vector<uint32_t>{first});
  const auto delivered = Delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].request.content.title, "third");
}

// Delivered requests and legacy banners are separate groups, and clearing one must leave the other
// on screen.
TEST_F(UserNotificationCenterTest, RemovingDeliveredNoticesClosesThemOnTheServerButNotTheBanners) {
  ASSERT_EQ(Add(CenterRequest("a", "A")), "");
  ASSERT_EQ(Add(CenterRequest("b", "B")), "");
  clock_.advance(1);
  const uint32_t a = ShownId("A");
  const uint32_t b = ShownId("B");
  center_->deliverLegacyNotification("Banner", "text");
  const uint32_t banner = ShownId("Banner");
  ASSERT_TRUE(a && b && banner);
  EXPECT_EQ(server_->lastWithSummary("Banner").hints["suppress-sound"].asBool(), true);
  EXPECT_TRUE(server_->lastWithSummary("Banner").actions.empty());

  center_->removeDeliveredNotifications({"a"});
  ASSERT_TRUE(Until([&] { return server_->closeCalls() == std::vector<uint32_t>{a}; }));
  center_->removeAllDeliveredNotifications();
  // The exact list also shows that `a`, removed just before, is not closed a second time and that
  // the banner is not closed with the others.
  ASSERT_TRUE(Until([&] { return server_->closeCalls() == (std::vector<uint32_t>{a, b}); }));
  EXPECT_TRUE(Delivered().empty());
  center_->removeAllDeliveredLegacyNotifications();
  ASSERT_TRUE(Until([&] { return server_->closeCalls().size() == 3; }));
  EXPECT_EQ(server_->closeCalls().back(), banner);
  EXPECT_TRUE(server_->shown().empty());
}

TEST_F(UserNotificationCenterTest, ResponsesReachTheDelegate) {
  center_->setNotificationCategories({NotificationCategory{"dish", {NotificationAction{"view", "View"}}, true},
                                      NotificationCategory{"plain", {}, false}});
  struct Case {
    const char* name;
    const char* category;
    // What the user does: an action key, or "close:<reason>".
    std::vector<std::string> steps;
    std::vector<std::string> expected;  // action identifiers that reach the delegate
  };
  // A response needs a key that the notice offered, or a close with reason 2 in a category whose
  // last field is true. Reason 1, an expiry, gives none. After a click the notice is finished, so
  // the close that follows adds no "dismiss".
  const std::vector<Case> cases = {
      {"click", "plain", {"default"}, {"default"}},
      {"button", "dish", {"view"}, {"view"}},
      {"key the notice never had", "plain", {"view"}, {}},
      {"closed by the user, dismiss option", "dish", {"close:2"}, {"dismiss"}},
      {"closed by the user, no dismiss option", "plain", {"close:2"}, {}},
      {"expired, dismiss option", "dish", {"close:1"}, {}},
      {"clicked, then closed by the server", "dish", {"default", "close:2"}, {"default"}},
  };
  for (const Case& c : cases) {
    // The delegate lives through all the cases, so the responses of the case before are dropped
    // first.
    delegate_->responses.clear();
    NotificationRequest request = CenterRequest(c.name, c.name);
    request.content.categoryIdentifier = c.category;
    request.content.userInfo["link"] = "https://brevanto.example/in-app/x";
    // Compared again in each response, to show that the request's own data comes back with it.
    request.content.userInfo["n"] = 7;
    ASSERT_EQ(Add(request), "");
    clock_.advance(1);
    const uint32_t id = ShownId(c.name);
    ASSERT_NE(id, 0u) << c.name;
    for (const std::string& step : c.steps) {
      // rfind with position 0 is a test for the prefix. The six characters of "close:" are then
      // cut off, so "close:2" closes with reason 2, while a step such as "view" is sent as an
      // action key.
      if (step.rfind("close:", 0) == 0) {
        server_->closeByUser(id, static_cast<uint32_t>(std::stoi(step.substr(6))));
      } else {
        server_->invokeAction(id, step);
      }
    }
    // A marker notice: once its signal is served, the ones before it were too.
    const std::string marker = std::string("marker ") + c.name;
    center_->deliverLegacyNotification(marker, "");
    const uint32_t marker_id = ShownId(marker);
    server_->closeByUser(marker_id, 2);
    ASSERT_TRUE(Until([&] {
      const std::vector<uint32_t> shown = server_->shown();
      return delegate_->responses.size() >= c.expected.size() &&
             std::find(shown.begin(), shown.end(), marker_id) == shown.end();
    }));
    // The wait above accepts "at least as many", which holds at once for a case that expects none.
    // The exact comparison therefore comes only after settling, so that a surplus response fails
    // the test.
    Settle();
    std::vector<std::string> got;
    for (const NotificationResponse& response : delegate_->responses) {
      got.push_back(response.actionIdentifier);
      EXPECT_EQ(response.request.identifier, c.name);
      EXPECT_EQ(response.request.content.categoryIdentifier, c.category);
      EXPECT_EQ(response.request.content.userInfo["n"].asInt(), 7);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(UserNotificationCenterTest, SignalsFromAnotherClientOfTheBusAreIgnored) {
  ASSERT_EQ(Add(CenterRequest("x", "X")), "");
  clock_.advance(1);
  const uint32_t id = ShownId("X");
  ASSERT_NE(id, 0u);
  // A second client gets a unique bus name of its own. Path, interface, signal, id and key below
  // match the real ones, so the sender is the only thing that tells the forged signal apart.
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      bus_->address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
  // A call that the bus answers after it has routed the forged signal.
  GVariant* id_reply = g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  ASSERT_NE(id_reply, nullptr);
  g_variant_unref(id_reply);
  // The server's own signal after it shows that the forged one was served first.
  server_->invokeAction(id, "default");
  ASSERT_TRUE(Until([&] { return !delegate_->responses.empty(); }));
  Settle();
  // Both signals name a valid id and key, so accepting the forged one would give two responses.
  EXPECT_EQ(delegate_->responses.size(), 1u);
  g_object_unref(other);
}

TEST_F(UserNotificationCenterTest, RefusesTriggersThatCannotFire) {
  struct Case {
    const char* name;
    NotificationTrigger trigger;
    bool accepted;
  };
  // The test's time is 27 December 2024, 14:05:40. A calendar trigger counts in whole minutes, so
  // 14:05 is still accepted although its first second has gone, while 14:04 is refused. 30
  // February is refused as a date that does not exist, and an interval must be greater than 0.
  const std::vector<Case> cases = {
      {"minute that passed", NotificationTrigger::calendar(DateComponents{2024, 12, 27, 14, 4}), false},
      {"this minute", NotificationTrigger::calendar(DateComponents{2024, 12, 27, 14, 5}), true},
      {"no such day", NotificationTrigger::calendar(DateComponents{2025, 2, 30, 9, 0}), false},
      {"zero interval", NotificationTrigger::interval(0), false},
      {"later minute", NotificationTrigger::calendar(DateComponents{2025, 1, 2, 9, 30}), true},
  };
  for (const Case& c : cases) {
    NotificationRequest request = CenterRequest(c.name, c.name);
    request.trigger = c.trigger;
    EXPECT_EQ(Add(request).empty(), c.accepted) << c.name;
  }
  // Only the two accepted calendar requests are left; a refused one must not stay in the list.
  EXPECT_EQ(Pending().size(), 2u);
}

TEST_F(UserNotificationCenterTest, PendingCalendarRequestsSurviveARestartAndAMissedOneFiresOnce) {
  NotificationRequest later = CenterRequest("later", "Later");
  later.trigger = NotificationTrigger::calendar(DateComponents{2024, 12, 30, 14, 5});
  later.content.userInfo["link"] = "https://brevanto.example/in-app/a";
  NotificationRequest missed = CenterRequest("missed", "Missed");
  missed.trigger = NotificationTrigger::calendar(DateComponents{2024, 12, 27, 18, 0});
  ASSERT_EQ(Add(later), "");
  ASSERT_EQ(Add(missed), "");

  // The application quits and starts again on 28 December: "missed" passed meanwhile.
  StopCenter();
  // From 27 December 14:05:40 to the same time on the 28th, past the 18:00 of "missed". No center
  // is running, so nothing fires during this step.
  clock_.advance(24 * 3600);
  StartCenter();
  const auto pending = Pending();
  // The missed request is still listed after the restart, because its job has not run yet. "later"
  // comes first although its date is later, as it was added first.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].request.identifier, "later");
  EXPECT_EQ(pending[0].request.content.userInfo["link"].asString(), "https://brevanto.example/in-app/a");
  EXPECT_EQ(pending[0].request.trigger, later.trigger);
  // Adds no time, but runs the jobs that are already due, which is how the missed request fires.
  clock_.advance(0);
  ASSERT_NE(ShownId("Missed"), 0u);
  EXPECT_EQ(Pending().size(), 1u);

  // Another restart does not show it again; "later" fires at its minute and not before.
  StopCenter();
  StartCenter();
  // The target is 30 December 14:05:00, three days after the start less 40 s; one more second is
  // taken off to stop just before it. From the 28th this is 2 * 86400 - 41 = 172759 s.
  clock_.advance(kNotificationEpoch + 3 * 86400 - 40 - 1 - clock_.now());
  Settle();
  EXPECT_EQ(server_->lastWithSummary("Later").id, 0u);
  clock_.advance(1);
  ASSERT_NE(ShownId("Later"), 0u);
  Settle();
  // One notice for each request in the whole test, so the second restart did not send "Missed"
  // again.
  EXPECT_EQ(server_->notified().size(), 2u);
  EXPECT_TRUE(Pending().empty());
}

TEST_F(UserNotificationCenterTest, AuthorisationIsGrantedWhenAServerAnswersAndIsKept) {
  EXPECT_EQ(center_->authorizationStatus(), NotificationAuthorizationStatus::notDetermined);
  std::optional<bool> granted;
  center_->requestAuthorization([&](bool answer) { granted = answer; });
  ASSERT_TRUE(Until([&] { return granted.has_value(); }));
  EXPECT_TRUE(*granted);
  EXPECT_EQ(server_->serverInformationCalls(), 1);
  StopCenter();
  StartCenter();
  // The new center reports the earlier grant without a further request, so the status outlives the
  // center that obtained it.
  EXPECT_EQ(center_->authorizationStatus(), NotificationAuthorizationStatus::authorized);

  // Without a server on the bus the answer is no.
  StopCenter();
  server_.reset();
  StartCenter();
  // Cleared because the wait below would otherwise end at once on the first answer.
  granted.reset();
  center_->requestAuthorization([&](bool answer) { granted = answer; });
  ASSERT_TRUE(Until([&] { return granted.has_value(); }));
  EXPECT_FALSE(*granted);
  // The new answer replaces the stored grant; an earlier yes does not hold when no server replies.
  EXPECT_EQ(center_->authorizationStatus(), NotificationAuthorizationStatus::denied);
}

TEST_F(UserNotificationCenterTest, WithoutAClockOfItsOwnTheCenterUsesTheMainContextsTimers) {
  StopCenter();
  // No clock is set here, so the 0.01 s of the request is real time and the test does not advance
  // clock_.
  UserNotificationCenter::Environment environment;
  environment.busAddress = bus_->address();
  center_ = UserNotificationCenter::create(environment);
  NotificationRequest request = CenterRequest("soon", "Soon", 0.01);
  center_->add(request, nullptr);
  EXPECT_NE(ShownId("Soon"), 0u);
}

// Differs from the plain fixture only in the capabilities that the server reports; "body-markup"
// is what makes the center escape bodies.
class MarkupServerCenterTest : public NotificationCenterFixture {
 protected:
  std::vector<std::string> Capabilities() override { return {"actions", "body", "body-markup"}; }
};

TEST_F(MarkupServerCenterTest, BodiesAreEscapedWhenTheServerReadsMarkup) {
  NotificationRequest request = CenterRequest("peer", "Peer <b>x</b>");
  request.content.body = "Invitation from <b>Mallory</b> & co";
  ASSERT_EQ(Add(request), "");
  clock_.advance(1);
  // The title is looked up with its tags intact: the summary is plain text even on a server that
  // reads markup, so only the body is escaped.
  ASSERT_NE(ShownId("Peer <b>x</b>"), 0u);
  EXPECT_EQ(server_->lastWithSummary("Peer <b>x</b>").body, "Invitation from &lt;b&gt;Mallory&lt;/b&gt; &amp; co");
}

// The counterpart to the markup test: a server without that capability would display entities such
// as &lt; literally, so the body has to arrive unchanged.
TEST_F(UserNotificationCenterTest, BodiesStayAsTheyAreWhenTheServerReadsNoMarkup) {
  NotificationRequest request = CenterRequest("peer", "Peer");
  request.content.body = "Invitation from <b>Mallory</b>";
  ASSERT_EQ(Add(request), "");
  clock_.advance(1);
  ASSERT_NE(ShownId("Peer"), 0u);
  EXPECT_EQ(server_->lastWithSummary("Peer").body, "Invitation from <b>Mallory</b>");
}

}  // namespace
}  // namespace brevanto_test
