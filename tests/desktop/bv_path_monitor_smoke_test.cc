// The reachability monitor in a network namespace of the test's own: path answers as the
// default route comes and goes, status updates and their notification, the cellular check.

#include "desktop/reachability/bv_path_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "support/captured_stderr.h"
#include "support/netns_harness.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace brevanto::desktop {
namespace {

using brevanto_test::WaitUntil;

// Gathers the answers a path handler delivers from another thread, so the test thread can poll
// them. Every access goes through the mutex, and readers get a copy of the vector, so a comparison
// works on a fixed list while more answers may still arrive.
class Answers {
 public:
  void Add(bool usable) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(usable);
  }
  std::vector<bool> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  // False while no answer has come, so waiting for Last(false) cannot succeed on an empty list. It
  // locks through Get and must not lock the mutex itself, because std::mutex is not recursive.
  bool Last(bool usable) const {
    const std::vector<bool> all = Get();
    return !all.empty() && all.back() == usable;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> answers_;
};

class ReachabilityTest : public ::testing::Test {
 protected:
  // The loop thread starts after the last fatal check. A skip or a failed assertion therefore
  // leaves `loop_thread_` not joinable, and TearDown, which gtest still runs, has nothing to stop.
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    ns_ = harness_.AddNamespace("reach");
    ASSERT_FALSE(ns_.empty()) << harness_.error();
    ASSERT_TRUE(Ip("link add a0 type veth peer name a1") && Ip("link set a0 up") && Ip("link set a1 up") &&
                Ip("link add b0 type veth peer name b1") && Ip("link set b0 up") && Ip("link set b1 up") &&
                harness_.AddAddress(ns_, "a0", "10.71.1.2/24") && harness_.AddAddress(ns_, "b0", "10.71.2.2/24"))
        << harness_.error();
    loop_thread_ = std::thread([this] { loop_.run(); });
    observer_ = center_.AddObserver(BVPathMonitor::reachabilityChangedNotification,
                                    [this](const std::string&, const std::string&) { ++posts_; });
    // The monitor reads this folder in place of the real sysfs. a0 has a folder but no uevent file
    // yet; a test writes one to turn a0 into a mobile-broadband device.
    sysfs_ = dir_.File("sys");
    std::filesystem::create_directories(sysfs_ + "/class/net/a0");
  }
  // The loop must quit before the join, or the join would not return. The join must come before
  // the members go, since destroying a joinable std::thread ends the process.
  void TearDown() override {
    if (loop_thread_.joinable()) {
      loop_.quit();
      loop_thread_.join();
    }
  }
  bool Ip(const std::string& args) { return harness_.Ip(ns_, args); }
  // Hands out pointers to the fixture's own loop and notification center, so a monitor built from
  // it must be gone before the fixture is.
  BVPathMonitor::Environment Env() { return {&loop_, &center_, sysfs_}; }

  brevanto_test::NetnsHarness harness_;
  std::string ns_;
  brevanto_test::TempDir dir_;
  std::string sysfs_;
  foundation::MainLoop loop_;
  std::thread loop_thread_;
  foundation::NotificationCenter center_;
  std::atomic<int> posts_{0};
  uint64_t observer_ = 0;
};

TEST_F(ReachabilityTest, TheInternetPathAnswersAsTheDefaultRouteComesAndGoes) {
  brevanto_test::CapturedStderr err(dir_.File("stderr"));
  brevanto_test::ScopedNetns inside(ns_);
  ASSERT_TRUE(inside.entered());
  BVPathMonitor monitor(Env());
  Answers answers;
  monitor.watchInternetPath([&answers](bool usable) { answers.Add(usable); });
  // a0 and b0 are up and have addresses at this point, so the false answer shows that it takes a
  // default route, not just a working interface, to make the path usable.
  ASSERT_TRUE(WaitUntil([&] { return answers.Last(false); })) << "the first answer comes at once";
  ASSERT_TRUE(Ip("route add default via 10.71.1.1 dev a0"));
  ASSERT_TRUE(WaitUntil([&] { return answers.Last(true); }));
  ASSERT_TRUE(Ip("route del default via 10.71.1.1 dev a0"));
  ASSERT_TRUE(WaitUntil([&] { return answers.Last(false); }));
  // These are lower bounds because a route change may bring more than one update. The path is
  // unusable twice, before the route is added and after it is deleted, hence at least two lines of
  // the second kind.
  EXPECT_GE(err.Count("Path satisfied, We're connected!"), 1u);
  EXPECT_GE(err.Count("Path Not satisfied, We're NOT connected!"), 2u);
  EXPECT_GE(err.Count("Current internet path: satisfied (interface: a0)"), 1u) << err.Text();
  monitor.stopMonitoring();
  const size_t seen = answers.Get().size();
  ASSERT_TRUE(Ip("route add default via 10.71.1.1 dev a0"));
  // A general check on a fresh monitor sees the route; the stopped watch says nothing more.
  Answers check;
  monitor.hasPathWithCompletionHandler([&check](bool usable) { check.Add(usable); });
  ASSERT_TRUE(WaitUntil([&] { return check.Last(true); }));
  // Compared only after the new check has reported the route, so the same change had its chance to
  // reach the stopped watch as well.
  EXPECT_EQ(answers.Get().size(), seen);
  EXPECT_GE(err.Count("Current iOS path: "), 1u);
}

TEST_F(ReachabilityTest, EveryUpdatePostsAndASecondStartMakesNoSecondMonitor) {
  brevanto_test::ScopedNetns inside(ns_);
  ASSERT_TRUE(inside.entered());
  BVPathMonitor monitor(Env());
  // notReachable is also a real result, so this flag is what tells "no update yet" from "no
  // network".
  EXPECT_FALSE(monitor.statusDetermined());
  monitor.startReachabilityMonitoring();
  monitor.startReachabilityMonitoring();
  EXPECT_EQ(monitor.runningMonitors(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return posts_.load() >= 1; }));
  EXPECT_TRUE(monitor.statusDetermined());
  EXPECT_EQ(monitor.currentStatus(), BVNetworkStatus::notReachable);
  ASSERT_TRUE(Ip("route add default via 10.71.1.1 dev a0"));
  ASSERT_TRUE(WaitUntil([&] { return monitor.currentStatus() == BVNetworkStatus::reachable; }));
  const int before = posts_.load();
  // A change that leaves the status as it was still posts.
  ASSERT_TRUE(harness_.AddAddress(ns_, "b0", "10.71.3.2/24"));
  ASSERT_TRUE(WaitUntil([&] { return posts_.load() > before; }));
  EXPECT_EQ(monitor.currentStatus(), BVNetworkStatus::reachable);
  // The same interface as a mobile-broadband device is cellular.
  ASSERT_TRUE(brevanto_test::WriteFileText(sysfs_ + "/class/net/a0/uevent", "DEVTYPE=wwan\nINTERFACE=a0\n"));
  // Writing the uevent file is no network change, so a route is added to bring an update. With
  // metric 500 it loses to the a0 default route, which has metric 0 and wins as the lower one. a0
  // thus stays the path's interface and is now seen as cellular.
  ASSERT_TRUE(Ip("route add default via 10.71.2.1 dev b0 metric 500"));
  ASSERT_TRUE(WaitUntil([&] { return monitor.currentStatus() == BVNetworkStatus::reachableViaCellular; }));
}

TEST_F(ReachabilityTest, TheCellularCheckAnswersOnce) {
  brevanto_test::CapturedStderr err(dir_.File("stderr"));
  ASSERT_TRUE(brevanto_test::WriteFileText(sysfs_ + "/class/net/a0/uevent", "DEVTYPE=wwan\n"));
  brevanto_test::ScopedNetns inside(ns_);
  ASSERT_TRUE(inside.entered());
  ASSERT_TRUE(Ip("route add default via 10.71.1.1 dev a0"));
  BVPathMonitor monitor(Env());
  Answers answers;
  monitor.hasCellPathWithCompletionHandler([&answers](bool usable) { answers.Add(usable); });
  ASSERT_TRUE(WaitUntil([&] { return !answers.Get().empty(); }));
  // The answer arrives before the monitor has ended, so this needs a wait of its own. The routes
  // may change only after it, or the check could still be listening.
  ASSERT_TRUE(WaitUntil([&] { return monitor.runningMonitors() == 0; })) << "the check ends its monitor";
  ASSERT_TRUE(Ip("route del default via 10.71.1.1 dev a0"));
  ASSERT_TRUE(Ip("route add default via 10.71.2.1 dev b0"));
  // The default route has moved from a0 to b0, which would give a different answer. Comparing the
  // whole vector also catches a second entry.
  EXPECT_EQ(answers.Get(), std::vector<bool>{true});
  EXPECT_EQ(err.Count("Cell path satisfied, We're connected!"), 1u);
  // Over a plain interface the answer is no.
  Answers plain;
  // The same object serves a second check. The default route now runs over b0, which has no folder
  // under the test's sysfs.
  monitor.hasCellPathWithCompletionHandler([&plain](bool usable) { plain.Add(usable); });
  ASSERT_TRUE(WaitUntil([&] { return !plain.Get().empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return monitor.runningMonitors() == 0; }));
  EXPECT_EQ(plain.Get(), std::vector<bool>{false});
  // The path itself is satisfied here and just the cellular condition fails, hence the two halves
  // of the message.
  EXPECT_EQ(err.Count("Cell path satisfied, We're NOT connected!"), 1u);
}

// A check's answer ends its monitor from a worker, which then takes the monitor's lock: a
// monitor destroyed right after the answer waits for that worker (which else could lock freed
// memory) and then goes.
TEST_F(ReachabilityTest, AMonitorGoneRightAfterItsCellCheckAnsweredOutlivesTheCheck) {
  brevanto_test::CapturedStderr err(dir_.File("stderr"));
  brevanto_test::ScopedNetns inside(ns_);
  ASSERT_TRUE(inside.entered());
  ASSERT_TRUE(Ip("route add default via 10.71.1.1 dev a0"));
  // The overlap between the destructor and the worker depends on timing, so it is tried twenty
  // times.
  for (int round = 0; round < 20; ++round) {
    // Declared outside the inner block so that it outlives the monitor, whose handler holds a
    // reference to it.
    Answers answers;
    {
      BVPathMonitor monitor(Env());
      monitor.hasCellPathWithCompletionHandler([&answers](bool usable) { answers.Add(usable); });
      ASSERT_TRUE(WaitUntil([&] { return !answers.Get().empty(); })) << "round " << round;
    }
    EXPECT_EQ(answers.Get(), std::vector<bool>{false}) << "round " << round;
  }
}

TEST(NetworkStatusTest, OnlyTheThreeKnownValuesBuildAStatus) {
  // 3 and -1 lie directly beside the valid range 0 to 2, so a bound that is off by one shows up at
  // either end.
  const std::vector<std::pair<int64_t, std::optional<BVNetworkStatus>>> cases = {
      {0, BVNetworkStatus::notReachable},
      {1, BVNetworkStatus::reachable},
      {2, BVNetworkStatus::reachableViaCellular},
      {3, std::nullopt},
      {-1, std::nullopt},
  };
  for (const auto& [raw, status] : cases) EXPECT_EQ(networkStatusFromRawValue(raw), status) << raw;
  EXPECT_STREQ(BVPathMonitor::reachabilityChangedNotification, "BVPathMonitorReachabilityChanged");
}

}  // namespace
}  // namespace brevanto::desktop
