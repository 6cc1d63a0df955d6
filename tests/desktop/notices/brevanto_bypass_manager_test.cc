// The streaming-bypass question: once per service ever, not at all while switched off, at
// once without a suite; and what the streaming notices do without a notification center.

#include "desktop/notices/brevanto_bypass_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/notices/ptunnel_user_notification_manager.h"
#include "foundation/main_loop.h"
#include "tests/desktop/notices/notice_fixture.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::BrevantoBypassManager;
using brevanto::desktop::PTunnelUserNotificationManager;

// Adds a main loop driven by the test's thread to the fixture, and builds managers whose notices
// go to the fixture's center and log.
class BypassManagerTest : public NoticeFixture {
 protected:
  BypassManagerTest() { loop_.adoptCurrentThread(); }
  // The thread is released in the destructor's body, while `loop_` still exists; members are
  // destroyed only afterwards.
  ~BypassManagerTest() override { loop_.releaseCurrentThread(); }

  // Both lambdas look up their target when called, so they follow a later change of `center` or
  // `notices_`. A null `suite` is passed on as it is, for the case without stored settings.
  std::shared_ptr<BrevantoBypassManager> Make(std::shared_ptr<foundation::DefaultsStore> suite) {
    PTunnelUserNotificationManager::Environment noticesEnvironment;
    noticesEnvironment.center = [this] { return center; };
    noticesEnvironment.log = Log();
    notices_ = PTunnelUserNotificationManager::create(noticesEnvironment);
    BrevantoBypassManager::Environment environment;
    environment.loop = &loop_;
    environment.myDefaults = std::move(suite);
    environment.notices = [this] { return notices_; };
    return BrevantoBypassManager::create(environment);
  }
  // The facade's call, then the loop's turn.
  void Hit(BrevantoBypassManager& manager, const std::string& title) {
    manager.domainWatchListDelegate(title);
    // Must come before Settle, which records only the requests already pending when it starts.
    // Settle then moves the clock on by a second, so that the question fires and lands in
    // `shownEver`.
    loop_.runDue(100);
    Settle();
  }
  std::vector<std::string> Questions() const {
    std::vector<std::string> titles;
    for (const NotificationRequest& request : center->shownEver) {
      // Reads the bare service name from `userInfo`; the visible title is the whole sentence, such
      // as "Allow Netflix to Bypass Brevanto?".
      titles.push_back(request.content.userInfo["title"].asString());
    }
    return titles;
  }

 private:
  foundation::MainLoop loop_;
  // Held here because the manager is given only a function that returns it. Each Make replaces the
  // one before.
  std::shared_ptr<PTunnelUserNotificationManager> notices_;
};

TEST_F(BypassManagerTest, OneQuestionPerServiceEver) {
  struct Case {
    const char* name;
    bool suite;
    // What the suite holds first.
    Json::Value alerts;
    // The record maps each service already asked about to true.
    Json::Value asked;
    std::vector<std::string> hits;
    std::vector<std::string> questions;
    // "streamingbypass_asked" afterwards.
    Json::Value askedAfter;
  };
  Json::Value netflixAndHulu(Json::objectValue);
  netflixAndHulu["Netflix"] = true;
  netflixAndHulu["Hulu"] = true;
  Json::Value netflix(Json::objectValue);
  netflix["Netflix"] = true;
  Json::Value mixed(Json::objectValue);
  // "yes" is no bool, which spoils the whole record: after a hit on Netflix only {"Netflix": true}
  // is expected, with Hulu gone.
  mixed["Hulu"] = "yes";
  const std::vector<Case> cases = {
      {"once per service", true, {}, {}, {"Netflix", "Netflix", "Hulu"}, {"Netflix", "Hulu"}, netflixAndHulu},
      {"asked before", true, {}, netflix, {"Netflix"}, {}, netflix},
      {"switched off asks and records nothing", true, false, {}, {"Netflix"}, {}, Json::Value()},
      {"switch that is no bool counts as on", true, "off", {}, {"Netflix"}, {"Netflix"}, netflix},
      {"a record of another shape starts anew", true, {}, mixed, {"Netflix"}, {"Netflix"}, netflix},
      {"no suite asks every time", false, {}, {}, {"Netflix", "Netflix"}, {"Netflix", "Netflix"}, Json::Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new center starts with an empty `shownEver`, so questions from the case before are not
    // counted again.
    center = MakeCenter();
    // All cases share one store, so both keys are written every time. A null leaves nothing from
    // the case before: the last case expects an empty record although the one ahead of it stored
    // Netflix.
    group->set(BrevantoBypassManager::kAlertsKey, c.alerts);
    group->set(BrevantoBypassManager::kAskedKey, c.asked);
    std::shared_ptr<BrevantoBypassManager> manager = Make(c.suite ? group : nullptr);
    for (const std::string& title : c.hits) Hit(*manager, title);
    EXPECT_EQ(Questions(), c.questions);
    // Read from `group` even when the manager got no suite, which shows that nothing was written
    // there behind its back.
    EXPECT_EQ(group->get(BrevantoBypassManager::kAskedKey), c.askedAfter);
  }
}

TEST_F(BypassManagerTest, TheQuestionAndItsEnd) {
  std::shared_ptr<BrevantoBypassManager> manager = Make(group);
  Hit(*manager, "Netflix");
  ASSERT_EQ(center->shownEver.size(), 1u);
  // A reference into `shownEver`, good only until another notice is appended, so all its checks
  // come before the next hit.
  const NotificationRequest& question = center->shownEver[0];
  EXPECT_EQ(question.identifier, "streamingBypass");
  EXPECT_EQ(question.content.categoryIdentifier, "streamingBypass");
  EXPECT_EQ(question.content.title, "Allow Netflix to Bypass Brevanto?");
  EXPECT_EQ(question.content.body,
            "Netflix is known to block VPNs. You can allow its traffic to bypass Brevanto's encryption and connect "
            "directly.");
  EXPECT_TRUE(question.content.sound);

  // A hit whose manager is gone by the time the loop turns does nothing.
  manager->domainWatchListDelegate("Hulu");
  manager.reset();
  Settle();
  EXPECT_EQ(center->shownEver.size(), 1u);
  // A record without a question would be worse than neither, since Hulu would then never be asked
  // about.
  EXPECT_FALSE(group->get(BrevantoBypassManager::kAskedKey).isMember("Hulu"));
}

TEST_F(BypassManagerTest, WithoutACenterEachNoticeSaysSo) {
  PTunnelUserNotificationManager::Environment environment;
  // An empty pointer stands for a center that could not be had; each of the four calls below has
  // to cope with it.
  environment.center = [] { return std::shared_ptr<brevanto::desktop::UserNotificationCenter>(); };
  environment.log = Log();
  std::shared_ptr<PTunnelUserNotificationManager> notices = PTunnelUserNotificationManager::create(environment);
  notices->showStreamingBypassNotification("Netflix");
  notices->showStreamStartNotification("Video");
  notices->showStreamEndNotification("Video");
  notices->showStreamSavedNotification(Json::Value(Json::objectValue));
  // Compares the whole log, so each call must write exactly two lines in this order. The first
  // line repeats because the center is asked for again at every notice, with no memory of the
  // earlier failure.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Failed to initialize UNUserNotificationCenter",
                     "Cannot show streaming bypass notification - notification center unavailable",
                     "Failed to initialize UNUserNotificationCenter",
                     "Cannot show stream start notification - notification center unavailable",
                     "Failed to initialize UNUserNotificationCenter",
                     "Cannot show stream end notification - notification center unavailable",
                     "Failed to initialize UNUserNotificationCenter",
                     "Cannot show stream notification - notification center unavailable",
                 }));
}

}  // namespace
}  // namespace brevanto_test
