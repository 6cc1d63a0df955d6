// The installation at start-up: each slot gets its maker, the engine's events reach the
// notification server through them, and the streaming notices' manager, made on first use,
// installs its own pair-and-share notice maker; the local-notifications object's maker is
// installed the same way.

#include "desktop/notices/notice_makers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "tests/desktop/notices/notice_fixture.h"

namespace brevanto_test {
namespace {

using namespace brevanto::desktop;  // NOLINT: the makers and their slots

// Stands in for the object that hands the engine's delegates over. The pointers are weak, as the
// interface passes them, so this class keeps no maker alive: lock() gives null once the last owner
// outside has let go, which the second test relies on.
class RecordingSlots : public NoticeSlots {
 public:
  void setStreamingStatsDelegate(std::weak_ptr<brevanto::client::BrevantoStreamingStatsDelegate> d) override {
    streams = std::move(d);
  }
  void setLocalDomainWatchListDelegate(std::weak_ptr<brevanto::client::BrevantoDomainWatchListDelegate> d) override {
    watchList = std::move(d);
  }
  void setAdapterDelegate(std::weak_ptr<brevanto::client::BrevantoAdapterDelegate> d) override {
    adapters = std::move(d);
  }
  void setPasNotificationDelegate(std::weak_ptr<brevanto::client::PairAndShareNotificationDelegate> d) override {
    pas = std::move(d);
    // Counts calls, not live delegates: the first test reads 0 until the streaming notices'
    // manager is made, then 1.
    ++pasInstalls;
  }

  std::weak_ptr<brevanto::client::BrevantoStreamingStatsDelegate> streams;
  std::weak_ptr<brevanto::client::BrevantoDomainWatchListDelegate> watchList;
  std::weak_ptr<brevanto::client::BrevantoAdapterDelegate> adapters;
  std::weak_ptr<brevanto::client::PairAndShareNotificationDelegate> pas;
  int pasInstalls = 0;
};

class NoticeMakersTest : public NoticeFixture {
 protected:
  // The test's thread plays the main loop; the destructor gives it back last, after the shared
  // managers are gone.
  NoticeMakersTest() { loop_.adoptCurrentThread(); }
  ~NoticeMakersTest() override {
    // The shared environment and both shared managers were set up with raw pointers to loop_ and
    // events_. They are cleared in the destructor's body because the members are destroyed right
    // after it, and a shared object left behind would carry those pointers into the next test.
    PTunnelUserNotificationManager::setSharedEnvironment({});
    BrevantoBypassManager::installShared(nullptr);
    StarlinkStatsManager::installShared(nullptr);
    loop_.releaseCurrentThread();
  }

  // Passes the loop and the event center by address, so whatever is built from it must end before
  // the fixture does.
  NoticesEnvironment Environment() {
    NoticesEnvironment environment;
    environment.loop = &loop_;
    environment.center = &events_;
    // Read at each call, so a center that a test puts in later is the one used.
    environment.noticeCenter = [this]() -> std::shared_ptr<UserNotificationCenter> { return center; };
    environment.groupDefaults = group;
    environment.appSettings = Settings();
    environment.now = Clock();
    environment.log = Log();
    return environment;
  }
  // Identifiers in the order of showing; a notice shown twice would be listed twice.
  std::vector<std::string> Shown() const {
    std::vector<std::string> ids;
    for (const NotificationRequest& request : center->shownEver) ids.push_back(request.identifier);
    return ids;
  }

  foundation::MainLoop loop_;
  foundation::NotificationCenter events_;
};

TEST_F(NoticeMakersTest, EventsReachTheServerThroughTheSlots) {
  auto slots = std::make_shared<RecordingSlots>();
  NoticeMakers makers = installNoticeMakers(slots, Environment());
  // ASSERT stops the test here on a mismatch, since the lines below call through these slots
  // without checking the lock.
  ASSERT_EQ(slots->streams.lock(), makers.streamManager);
  ASSERT_EQ(slots->watchList.lock(), makers.bypassManager);
  ASSERT_EQ(slots->adapters.lock(), makers.starlinkStatsManager);
  EXPECT_EQ(BrevantoBypassManager::shared(), makers.bypassManager);
  EXPECT_EQ(StarlinkStatsManager::shared(), makers.starlinkStatsManager);
  // The streaming notices' manager is made on first use.
  EXPECT_EQ(slots->pasInstalls, 0);

  brevanto::client::StreamingStats stats;
  stats.streams.resize(1);
  stats.streams[0].active = true;
  stats.streams[0].name = "Video";
  // The first stream going active needs the streaming notices' manager, and making it fills the
  // pas slot. This report therefore has to come before the call through slots->pas below, where
  // lock() would otherwise give null.
  slots->streams.lock()->streamingStatsDidUpdate(stats);
  EXPECT_EQ(slots->pasInstalls, 1);
  slots->watchList.lock()->domainWatchListDelegate("Netflix");
  // Runs the loop's due work between the domain report and the dish report; the expected list has
  // the bypass notice ahead of the dish notice.
  loop_.runDue(100);
  brevanto::client::AdapterData dish;
  dish.adapterID = "dish";
  dish.isp = "Starlink";
  dish.ispStats = Json::Value(Json::objectValue);
  (*dish.ispStats)["alerts"]["obstructed"]["value"] = true;
  (*dish.ispStats)["alerts"]["obstructed"]["show_to_user"] = true;
  slots->adapters.lock()->adapterDataDidUpdate({dish});
  slots->pas.lock()->createNotificationForNewPeer("peer-A", "Office Mac");
  Settle();
  EXPECT_EQ(Shown(), (std::vector<std::string>{"streamStart", "streamingBypass", "starlink_generic_error",
                                               "PAIR_AND_SHARE_NEW_PEER: peer-A"}));
  // The dish link leads to the application's service site.
  EXPECT_EQ(center->shownEver[2].content.userInfo["link"].asString(),
            "https://brevanto.example/in-app/adapter?adapterID=dish&isp=Starlink");

  // The engine's state reaches the stream manager through the facade's notification.
  events_.Post("stateDidUpdate", "{\"state\":6}");
  // The connected time is compared exactly with the fixture's now, because the environment's clock
  // is the only time source handed in.
  EXPECT_EQ(makers.streamManager->currentConnectedTime(), std::optional<double>(now));
}

TEST_F(NoticeMakersTest, TheLocalNotificationsMakerInstallsItsOwn) {
  auto slots = std::make_shared<RecordingSlots>();
  const PairAndShareNoticesMaker make = pairAndShareNoticesMaker(slots, Environment());
  // The maker returns its object without a type, and this pointer is meant to be the only owner.
  std::shared_ptr<void> kept = make(center);
  ASSERT_EQ(slots->pasInstalls, 1);
  // Both sides have to be shared_ptr<void> to be compared; equal addresses show that the object in
  // the slot is the one returned.
  ASSERT_EQ(std::static_pointer_cast<void>(slots->pas.lock()), kept);
  slots->pas.lock()->createNotificationForAuthRequest("peer-A", "Office Mac");
  Settle();
  EXPECT_EQ(Shown(), std::vector<std::string>{"PAIR_AND_SHARE_AUTH_REQUEST: peer-A"});
  // Dropping kept must end the object. If the slot or the maker's closure held another strong
  // reference, the weak pointer would not expire.
  kept.reset();
  EXPECT_TRUE(slots->pas.expired());
}

}  // namespace
}  // namespace brevanto_test
