// Dish alerts: one notice for a user alert, at most one an hour, withdrawn when no dish of a
// report has an active alert; the link's values encoded; the category registered beside
// others.

#include "desktop/notices/starlink_stats_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/desktop/notices/notice_fixture.h"

namespace brevanto_test {
namespace {

using brevanto::client::AdapterData;
using brevanto::desktop::StarlinkStatsManager;

// Builds a whole alerts object with a single member, not the bare alert; a caller that wants to
// merge several takes the member out by name. With nullopt the show_to_user member is absent,
// which the manager treats differently from false.
Json::Value Alert(const char* name, bool value, std::optional<bool> showToUser) {
  Json::Value alerts(Json::objectValue);
  alerts[name]["value"] = value;
  alerts[name]["severity"] = 2;
  alerts[name]["priority"] = 1;
  if (showToUser) alerts[name]["show_to_user"] = *showToUser;
  return alerts;
}

// An adapter that reports statistics. The alerts member is present even when the list passed in is
// empty, and that is what separates a dish with nothing wrong from an adapter without statistics.
AdapterData Dish(const std::string& id, const Json::Value& alerts) {
  AdapterData adapter;
  adapter.adapterID = id;
  adapter.isp = "Starlink";
  // The optional must hold an object before the lines below dereference it.
  adapter.ispStats = Json::Value(Json::objectValue);
  (*adapter.ispStats)["alerts"] = alerts;
  (*adapter.ispStats)["uptime"] = 1200;
  return adapter;
}

// Feeds adapter reports to a manager and compares its own state with what the center has shown and
// still has out.
class StarlinkStatsManagerTest : public NoticeFixture {
 protected:
  std::shared_ptr<StarlinkStatsManager> Make() {
    StarlinkStatsManager::Environment environment;
    environment.appSettings = Settings();
    // The center itself is handed over here, not a function that looks it up, so a test that
    // replaces center has to make a new manager afterwards.
    environment.center = center;
    environment.webBase = "https://brevanto.example";
    environment.now = Clock();
    environment.log = Log();
    environment.print = [this](const std::string& line) { printed.push_back(line); };
    return StarlinkStatsManager::create(environment);
  }
  // Looks at what is out now, in contrast to shownEver, which keeps notices that were withdrawn
  // later.
  bool NoticeDelivered() {
    for (const DeliveredNotification& d : center->Delivered()) {
      if (d.request.identifier == StarlinkStatsManager::kNotificationId) return true;
    }
    return false;
  }

  std::vector<std::string> printed;
};

TEST_F(StarlinkStatsManagerTest, NoticeFollowsTheReports) {
  const Json::Value user = Alert("obstructed", true, true);
  // Active but not for the user: raises no notice, yet counts as an active alert and so keeps one
  // that is already out.
  const Json::Value quiet = Alert("thermalThrottle", true, false);
  const Json::Value unmarked = Alert("motorsStuck", true, std::nullopt);
  const Json::Value cleared = Alert("obstructed", false, true);
  const Json::Value none(Json::objectValue);
  // Has no ispStats at all, so a report of it says nothing about the dish and must not withdraw
  // the notice.
  AdapterData wifi;
  wifi.adapterID = "wifi";

  struct Report {
    // Seconds the clock moves first.
    double advance;
    std::vector<AdapterData> adapters;
    bool alertsOn = true;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
    // Notices shown over the whole case, withdrawn ones included.
    size_t notices;
    // Whether the notice is out after the last report; both the manager's id and the center's
    // delivered list must agree with it.
    bool out;
  };
  // Advances add up from noon. In the 30-minute case the alert returns at 60 + 1740 = 1800 s,
  // inside the hour, so the count stays 1 and nothing is out. In the 61-minute case it returns at
  // 60 + 3600 = 3660 s and a second notice goes up. Withdrawing a notice thus does not restart the
  // hour or lift the limit.
  const std::vector<Case> cases = {
      {"one user alert", {{0, {Dish("dish", user)}}}, 1, true},
      {"the same report a minute later", {{0, {Dish("dish", user)}}, {60, {Dish("dish", user)}}}, 1, true},
      {"no active alert withdraws it", {{0, {Dish("dish", user)}}, {60, {Dish("dish", cleared)}}}, 1, false},
      {"an empty alert list withdraws it", {{0, {Dish("dish", user)}}, {60, {Dish("dish", none)}}}, 1, false},
      {"a new alert after 30 minutes",
       {{0, {Dish("dish", user)}}, {60, {Dish("dish", none)}}, {29 * 60, {Dish("dish", user)}}},
       1,
       false},
      {"a new alert after 61 minutes",
       {{0, {Dish("dish", user)}}, {60, {Dish("dish", none)}}, {60 * 60, {Dish("dish", user)}}},
       2,
       true},
      {"an alert not for the user raises nothing", {{0, {Dish("dish", quiet)}}}, 0, false},
      {"an alert not for the user keeps the notice",
       {{0, {Dish("dish", user)}}, {60, {Dish("dish", quiet)}}},
       1,
       true},
      {"a member without show_to_user counts as none",
       {{0, {Dish("dish", user)}}, {60, {Dish("dish", unmarked)}}},
       1,
       false},
      {"a second dish without alerts keeps the first one's notice",
       {{0, {Dish("dish-1", user), Dish("dish-2", none)}}, {60, {Dish("dish-1", user), Dish("dish-2", none)}}},
       1,
       true},
      {"the notice goes when no dish has an alert",
       {{0, {Dish("dish-1", user), Dish("dish-2", none)}}, {60, {Dish("dish-1", none), Dish("dish-2", none)}}},
       1,
       false},
      {"adapters without statistics neither raise nor withdraw",
       {{0, {Dish("dish", user)}}, {60, {wifi}}},
       1,
       true},
      {"switched off nothing is raised", {{0, {Dish("dish", user)}, false}}, 0, false},
      {"switched off nothing is withdrawn", {{0, {Dish("dish", user)}}, {60, {Dish("dish", none)}, false}}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = kNoon;
    // A new center and then a new manager, in this order, since the manager is given the center
    // when it is made. Neither the hour's limit nor a shown notice carries over to the next case.
    center = MakeCenter();
    std::shared_ptr<StarlinkStatsManager> manager = Make();
    for (const Report& report : c.reports) {
      now += report.advance;
      // Set before the report is handed in, so that the switch applies to this very report.
      settings.hasStarlinkAlerts = report.alertsOn;
      manager->adapterDataDidUpdate(report.adapters);
      // Lets the notice reach the center before the next report, which may have to withdraw it.
      Settle();
    }
    settings.hasStarlinkAlerts = true;
    EXPECT_EQ(center->shownEver.size(), c.notices);
    EXPECT_EQ(manager->currentNotificationId().has_value(), c.out);
    EXPECT_EQ(NoticeDelivered(), c.out);
  }
}

TEST_F(StarlinkStatsManagerTest, AlertsAreRecordedPerDish) {
  std::shared_ptr<StarlinkStatsManager> manager = Make();
  Json::Value alerts = Alert("thermalThrottle", true, false);
  // Alert returns an object keyed by name, so the inner member is taken out and placed beside the
  // first.
  alerts["obstructed"] = Alert("obstructed", true, true)["obstructed"];
  alerts["heating"] = Alert("heating", false, true)["heating"];
  alerts["odd"] = "not an object";
  // Text, not a boolean: such a value does not make the alert active, even though show_to_user is
  // true. Together with the member that is no object at all, it shows that malformed entries are
  // passed over without losing the good ones.
  alerts["motorsStuck"]["value"] = "true";
  alerts["motorsStuck"]["show_to_user"] = true;
  manager->adapterDataDidUpdate({Dish("dish-1", alerts), Dish("dish-2", Json::Value(Json::objectValue))});
  // thermalThrottle is recorded although it is not for the user. Names are in alphabetical order,
  // not in the order they were added above, and a dish without alerts keeps an entry with an empty
  // list.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"dish-1", {"obstructed", "thermalThrottle"}}, {"dish-2", {}}};
  EXPECT_EQ(manager->activeAlerts(), expected);
  EXPECT_TRUE(Logged("⚠️ NEW Starlink Alert for adapter dish-1"));
}

TEST_F(StarlinkStatsManagerTest, TheNoticeAndItsCategory) {
  const NotificationCategory other{"other", {{"OPEN", "Open"}}, false};
  // Registered before the manager exists. Setting categories passes a whole list, so a manager
  // that set only its own would lose this one.
  center->setNotificationCategories({other});
  std::shared_ptr<StarlinkStatsManager> manager = Make();
  // The id and the isp hold characters that would break a query string. In the link the space
  // becomes %20, the slash %2F, the ampersand %26 and the question mark %3F, so the ampersand
  // between the two parameters stays the only separator.
  AdapterData dish = Dish("dish 1/a", Alert("obstructed", true, true));
  dish.isp = "Star & Co?";
  manager->adapterDataDidUpdate({dish});
  Settle();
  ASSERT_EQ(center->shownEver.size(), 1u);
  const NotificationRequest& notice = center->shownEver[0];
  EXPECT_EQ(notice.identifier, "starlink_generic_error");
  EXPECT_EQ(notice.content.title, "Error reported by your Starlink connection");
  EXPECT_EQ(notice.content.body,
            "Your Starlink connection has reported an error that may affect connectivity. Tap for details.");
  EXPECT_EQ(notice.content.categoryIdentifier, "starlinkError");
  EXPECT_TRUE(notice.content.sound);
  EXPECT_EQ(notice.content.userInfo["link"].asString(),
            "https://brevanto.example/in-app/adapter?adapterID=dish%201%2Fa&isp=Star%20%26%20Co%3F");
  ASSERT_EQ(printed.size(), 1u);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the line open.
  EXPECT_EQ(printed[0].rfind("Added notification = ", 0), 0u) << printed[0];

  const std::vector<NotificationCategory> categories = center->Categories();
  ASSERT_EQ(categories.size(), 2u);
  EXPECT_EQ(categories[0], other);
  EXPECT_EQ(categories[1], StarlinkStatsManager::category());
  EXPECT_EQ(categories[1].actions,
            (std::vector<brevanto::desktop::NotificationAction>{{"VIEW_STARLINK_DETAILS", "View Details"}}));
  EXPECT_TRUE(categories[1].customDismissAction);
  // The server offers the category's button on the notice.
  const std::vector<std::string> actions = center->ServerNotice(0).actions;
  // Searched for anywhere in the list, as the server's actions may hold other entries besides this
  // one.
  EXPECT_NE(std::find(actions.begin(), actions.end(), "VIEW_STARLINK_DETAILS"), actions.end());

  // A second manager leaves the registered category alone.
  const int writes = center->categoryWrites;
  // Kept in a variable so that the second manager is still alive while the turn below gives it the
  // chance to write.
  std::shared_ptr<StarlinkStatsManager> second = Make();
  ServerBackedCenter::Turn();
  EXPECT_EQ(center->categoryWrites, writes);

  // Withdrawn: closed on the server, and the line logged.
  manager->adapterDataDidUpdate({Dish("dish 1/a", Json::Value(Json::objectValue))});
  // The close reaches the server later than the report that causes it, so the context runs until
  // the call is seen.
  EXPECT_TRUE(RunContextUntil(nullptr, [&] { return server().closeCalls().size() == 1; }));
  EXPECT_TRUE(Logged("Removed Starlink notification"));
}

}  // namespace
}  // namespace brevanto_test
