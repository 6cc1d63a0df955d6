// The discovery state on the fake clock: windows and their lengths, the frozen identity,
// always-on re-arming, disabling, the published state, found shares and the cache shim.

#include "networksharing/mdns_discoverer.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/notification_center.h"
#include "rtc_base/time_utils.h"
#include "support/json_text.h"
#include "support/log_capture.h"

namespace networksharing {
namespace {

// The first characters differ, and Discover builds the directory from that character, so the two
// identities also differ in directory: "dir-6" and "dir-0".
constexpr char kOwnUuid[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
constexpr char kOtherUuid[] = "0e9d8c7b-6a59-4847-9635-241302f1e0d9";

// Counts what the platform part is asked to do.
class CountingDiscoverer : public MdnsDiscoverer {
 public:
  explicit CountingDiscoverer(rtc::Thread* thread) : MdnsDiscoverer(thread) {}
  // Closes the window while this class is still whole, so that stopDiscover reaches the override
  // below. In the base destructor a virtual call would no longer get here. Passing true also
  // clears the timer, so no message for the destroyed object stays queued.
  ~CountingDiscoverer() override { disableDiscovering(true); }
  // Only counts and keeps the networks, so the tests cover the shared window logic without any
  // real network discovery.
  void startDiscover(const brevanto::NetworkDataList& networks) override {
    ++starts;
    last_networks = networks;
  }
  void stopDiscover() override { ++stops; }
  int starts = 0;
  int stops = 0;
  brevanto::NetworkDataList last_networks;
};

// The has_slots base disconnects its slots when the recorder is destroyed, so a discoverer that
// lives longer can still signal without calling into it.
class DiscoveryRecorder : public sigslot::has_slots<> {
 public:
  void Attach(MdnsDiscoverer& discoverer) {
    discoverer.SignalDiscoveryState.connect(this, &DiscoveryRecorder::OnState);
    discoverer.SignalShareFound.connect(this, &DiscoveryRecorder::OnShare);
  }
  void OnState(const Json::Value& state) { states.push_back(state); }
  void OnShare(const NetworkShareData& share) { shares.push_back(share); }
  std::vector<Json::Value> states;
  std::vector<NetworkShareData> shares;
};

UserData Identity(const std::string& uuid, const std::string& directory) {
  UserData user;
  user.uuid = uuid;
  user.directory = directory;
  user.userId = "user-7";
  user.displayName = "Desk";
  user.appName = "Brevanto";
  user.teams = {"red"};
  user.allowCrossDirectory = false;
  return user;
}

class MdnsDiscovererTest : public ::testing::Test {
 protected:
  // The constructor body runs after all members are built, so recorder_ can be attached here
  // although it is declared after discoverer_.
  MdnsDiscovererTest() : discoverer_(&main_) { recorder_.Attach(discoverer_); }

  // Moving the clock only makes timers due. ProcessMessages(0) then runs the due messages on this
  // thread and returns without waiting for later ones.
  void Advance(int64_t ms) {
    clock_.AdvanceTimeMillis(ms);
    main_.ProcessMessages(0);
  }
  void Discover(uint32_t ms, const std::string& uuid = kOwnUuid, int32_t port = 0, bool requests = true) {
    discoverer_.discover(ms, Identity(uuid, "dir-" + uuid.substr(0, 1)), networks_, port, requests);
  }
  // Advances to one millisecond before `ms` from now and checks the window is still open,
  // then to `ms` and checks it closed.
  void ExpectWindowEndsAfter(int64_t ms) {
    Advance(ms - 1);
    EXPECT_TRUE(discoverer_.discovering()) << "open 1 ms before " << ms;
    Advance(1);
    EXPECT_FALSE(discoverer_.discovering()) << "closed at " << ms;
  }

  // The order of these members matters. The fake clock comes first, so the thread and the
  // discoverer use fake time for their whole life, and main_ has to exist before discoverer_ takes
  // its address. Destruction runs the other way: the recorder goes before the discoverer, whose
  // destructor still needs the thread.
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  // Holds one default entry, so that front() is valid in the test that fills in a guid.
  brevanto::NetworkDataList networks_ = brevanto::NetworkDataList(1);
  CountingDiscoverer discoverer_;
  DiscoveryRecorder recorder_;
  brevanto_test::LogCapture log_;
};

TEST_F(MdnsDiscovererTest, AWindowOpensWithItsIdentityAndEndsOnTime) {
  EXPECT_FALSE(discoverer_.discovering());
  networks_.front().guid = "eth0";
  Discover(30000, kOwnUuid, 9440, true);
  EXPECT_TRUE(discoverer_.discovering());
  EXPECT_EQ(discoverer_.starts, 1);
  EXPECT_EQ(discoverer_.last_networks, networks_);
  ASSERT_EQ(recorder_.states.size(), 1u);
  EXPECT_TRUE(recorder_.states[0]["discovering"].asBool());
  EXPECT_EQ(log_.Count(std::string("beginning discovery as ") + kOwnUuid + "..."), 1u);

  ExpectWindowEndsAfter(30000);
  EXPECT_EQ(discoverer_.stops, 1);
  ASSERT_EQ(recorder_.states.size(), 2u);
  EXPECT_FALSE(recorder_.states[1]["discovering"].asBool());
  EXPECT_EQ(log_.Count("Disabling discovery due to timeout"), 1u);
  EXPECT_EQ(log_.Count("stopped discovering."), 1u);
  // An empty queue shows that the timer was used up and no second window end is waiting.
  EXPECT_TRUE(main_.empty());
}

TEST_F(MdnsDiscovererTest, ALaterCallExtendsButNeverShortensAndKeepsTheFirstIdentity) {
  struct Case {
    uint32_t first, second;
    int64_t gap;
    int64_t remaining;  // window left after the second call
  };
  // The time left is counted from the second call and is the longer of the two lengths. In the
  // first case 10000 ms have passed when the second call asks for 10000, yet 30000 remain, so the
  // window closes 40000 ms after it opened. The third case gets 10000 although the case before ran
  // for 30000, so a window closed by its timer leaves no length behind for the next.
  for (const Case& c : std::vector<Case>{{30000, 10000, 10000, 30000}, {10000, 30000, 5000, 30000},
                                         {10000, 10000, 9999, 10000}}) {
    // All cases share one discoverer, so the recorded states are cleared here and the start count
    // is reset at the end of each round.
    recorder_.states.clear();
    Discover(c.first, kOwnUuid, 9440, true);
    Advance(c.gap);
    Discover(c.second, kOtherUuid, 1234, false);
    EXPECT_EQ(discoverer_.starts, 1) << "an open window is not started again";
    ASSERT_EQ(recorder_.states.size(), 2u) << "every call publishes the state";
    const Json::Value& state = recorder_.states[1];
    // The second call passed another uuid, port 1234 and no requests. None of these are taken over
    // while the window is open.
    EXPECT_EQ(state["service_name"], kOwnUuid);
    EXPECT_EQ(state["host_port"], 9440);
    EXPECT_EQ(state["enable_requests"], true);
    ExpectWindowEndsAfter(c.remaining);
    discoverer_.starts = 0;
  }
}

TEST_F(MdnsDiscovererTest, DisablingWithOrWithoutClearingTheTimer) {
  // Without clearing, the old window end still counts for the next window.
  Discover(30000);
  discoverer_.disableDiscovering(false);
  EXPECT_FALSE(discoverer_.discovering());
  EXPECT_EQ(discoverer_.stops, 1);
  ASSERT_EQ(recorder_.states.size(), 2u);
  EXPECT_FALSE(recorder_.states[1]["discovering"].asBool());
  // The leftover timer affects only the window's length. The platform part is started again and
  // the identity is the new one. No time has passed since the first call, so the 30000 ms checked
  // below hold from either call.
  Discover(10000, kOtherUuid);
  EXPECT_EQ(discoverer_.starts, 2);
  EXPECT_EQ(recorder_.states.back()["service_name"], kOtherUuid) << "a new window takes the new identity";
  ExpectWindowEndsAfter(30000);

  // With clearing, the next window has its own length.
  Discover(30000);
  discoverer_.disableDiscovering(true);
  EXPECT_TRUE(main_.empty());
  Discover(10000);
  ExpectWindowEndsAfter(10000);

  // A window end left pending after the window closed closes nothing and publishes nothing.
  Discover(30000);
  discoverer_.disableDiscovering(false);
  const size_t published = recorder_.states.size();
  // The leftover message is still delivered at 30000 ms. It finds no open window, and the queue is
  // empty afterwards.
  Advance(30000);
  EXPECT_EQ(recorder_.states.size(), published);
  EXPECT_TRUE(main_.empty());
}

TEST_F(MdnsDiscovererTest, DisablingWhenIdleDoesNothing) {
  discoverer_.disableDiscovering(true);
  discoverer_.disableDiscovering(false);
  EXPECT_TRUE(recorder_.states.empty());
  EXPECT_EQ(discoverer_.stops, 0);
  EXPECT_FALSE(log_.Contains("stopped discovering."));
}

TEST_F(MdnsDiscovererTest, AlwaysOnWindowsReArmUntilTurnedOff) {
  discoverer_.setAlwaysOnDiscovery(true);
  Discover(10000);
  // The window's own timer fires here. With always-on set, it arms the next timer instead of
  // closing the window.
  Advance(10000);
  for (int round = 0; round < 5; ++round) {
    EXPECT_TRUE(discoverer_.discovering()) << round;
    Advance(MdnsDiscoverer::kAlwaysOnRearmMs);
  }
  EXPECT_TRUE(discoverer_.discovering());
  EXPECT_EQ(recorder_.states.size(), 1u) << "re-arming publishes nothing";
  EXPECT_EQ(discoverer_.stops, 0);

  discoverer_.setAlwaysOnDiscovery(false);
  // Turning always-on off does not close the window at once. The timer armed last keeps running,
  // and the window closes when it fires, one full re-arm interval later.
  ExpectWindowEndsAfter(MdnsDiscoverer::kAlwaysOnRearmMs);
  EXPECT_EQ(recorder_.states.size(), 2u);
}

TEST_F(MdnsDiscovererTest, TheStateNamesTheServiceAndHoldsTheDiscoveryUserForm) {
  const Json::Value idle = discoverer_.stateToJson();
  std::vector<std::string> names = idle.getMemberNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"discovering", "user_data", "host_port", "enable_requests", "service_type",
                                   "service_name"}));
  EXPECT_EQ(idle["discovering"], false);
  EXPECT_EQ(idle["service_name"], "");
  EXPECT_EQ(idle["service_type"], "_brevantosharing._tcp");
  EXPECT_EQ(idle["host_port"], 0);
  EXPECT_EQ(idle["enable_requests"], false);
  // The user data is a string that itself holds JSON text, so it is parsed before comparing; key
  // order and spacing then do not matter.
  EXPECT_EQ(brevanto_test::ParseJson(idle["user_data"].asString()),
            brevanto_test::ParseJson(R"({"u":"","d":"","t":[],"x":true})"));

  Discover(30000, kOwnUuid, 0, true);
  const Json::Value state = recorder_.states.back();
  // The published value is the same as what stateToJson returns at that moment, so a listener has
  // no need to ask again.
  EXPECT_EQ(state, discoverer_.stateToJson());
  EXPECT_EQ(state["service_name"], kOwnUuid);
  ASSERT_TRUE(state["user_data"].isString());
  const Json::Value user = brevanto_test::ParseJson(state["user_data"].asString());
  names = user.getMemberNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"u", "d", "t", "x"}));
  EXPECT_EQ(user["u"], kOwnUuid);
  EXPECT_EQ(user["t"], brevanto_test::ParseJson(R"(["red"])"));
  EXPECT_EQ(user["x"], false);
}

TEST_F(MdnsDiscovererTest, FoundSharesArriveOnTheThreadExceptOwnAndAnonymousOnes) {
  Discover(30000, kOwnUuid);
  NetworkShareData own;
  own.uuid = kOwnUuid;
  NetworkShareData anonymous;
  NetworkShareData other;
  other.uuid = kOtherUuid;
  other.port = 9440;
  discoverer_.foundShare(own);
  discoverer_.foundShare(anonymous);
  // The lambda captures a copy of the share, and the call comes from a thread other than the
  // discoverer's own.
  std::thread elsewhere([this, other] { discoverer_.foundShare(other); });
  // After the join the share is already queued, so the empty list checked next means "not yet
  // delivered" and does not depend on timing.
  elsewhere.join();
  EXPECT_TRUE(recorder_.shares.empty()) << "delivered through the thread's queue";
  main_.ProcessMessages(0);
  ASSERT_EQ(recorder_.shares.size(), 1u);
  EXPECT_EQ(recorder_.shares[0], other);
  EXPECT_EQ(recorder_.shares[0].port, 9440);
}

TEST_F(MdnsDiscovererTest, ThePlatformDiscovererEndsItsWindowWhenDestroyed) {
  std::unique_ptr<MdnsDiscoverer> made = MdnsDiscoverer::create(&main_);
  ASSERT_NE(dynamic_cast<iOSMdnsDiscoverer*>(made.get()), nullptr);
  DiscoveryRecorder recorder;
  recorder.Attach(*made);
  made->discover(30000, Identity(kOwnUuid, "dir"), networks_, 0, true);
  NetworkShareData other;
  other.uuid = kOtherUuid;
  made->foundShare(other);
  // Destroys the discoverer with its window open, its timer pending and a found share still in the
  // queue.
  made.reset();
  // The first state is from the opening and the second is published during destruction, so
  // listeners learn that the window closed.
  ASSERT_EQ(recorder.states.size(), 2u);
  EXPECT_FALSE(recorder.states[1]["discovering"].asBool());
  EXPECT_TRUE(main_.empty()) << "no message of the destroyed discoverer is left";
  main_.ProcessMessages(0);
  EXPECT_TRUE(recorder.shares.empty());
}

TEST(MdnsServiceCacheShimTest, PostsTheUuidAsTheNotificationsObject) {
  brevanto_test::LogCapture log;
  std::vector<std::string> objects;
  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  // The center is shared by the whole process and the observer holds a reference to a local list.
  // It has to be removed before the test returns, or a later notification would write to a list
  // that no longer exists.
  const uint64_t token = center.AddObserver("mdnsRemoveFromServiceCache",
                                            [&objects](const std::string&, const std::string& object) {
                                              objects.push_back(object);
                                            });
  shimRemoveFromServiceCache(kOtherUuid);
  // The byte 0xFF cannot occur in valid UTF-8, so this call must not reach the observer.
  shimRemoveFromServiceCache("not utf-8 \xff");
  center.RemoveObserver(token);
  ASSERT_EQ(objects.size(), 1u) << "observers run at once, and only for UTF-8 text";
  EXPECT_EQ(brevanto_test::ParseJson(objects[0]), brevanto_test::ParseJson(std::string(R"({"uuid":")") + kOtherUuid + "\"}"));
  EXPECT_EQ(log.Count(std::string(kOtherUuid) + " Removing service from cache"), 1u);
}

}  // namespace
}  // namespace networksharing
