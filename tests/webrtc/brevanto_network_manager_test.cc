// The manager's schedule on the fake clock: enumerations and their follow-ups, the coalesced
// networks-changed signal, restarts and stops, failing sources, and what an applied result
// announces.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/message_data.h"
#include "base/json_event_logger.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "support/p2p_loopback.h"
#include "support/temp_dir.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_test_support.h"
#include "webrtc/sysfs_tree.h"

namespace brevanto {
namespace {

using brevanto_test::FakeInterface;
using brevanto_test::FakeInterfaceSource;
using brevanto_test::PumpUntil;

// Counts the messages it handled, by id.
class CountingManager : public BrevantoNetworkManager {
 public:
  void OnMessage(rtc::Message* msg) override {
    BrevantoNetworkManager::OnMessage(msg);
    ++handled_[msg->message_id];
  }
  int handled(uint32_t id) const {
    auto found = handled_.find(id);
    return found == handled_.end() ? 0 : found->second;
  }
  int results() const { return handled(MSG_NETWORKS_READY); }

 private:
  std::map<uint32_t, int> handled_;
};

class NetworkManagerTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  NetworkManagerTest() {
    logger_.Initialize(dir_.File("events.txt"));
    manager_ = std::make_unique<CountingManager>();
    manager_->set_os_interface_source(&source_);
    manager_->set_hardware_port_root(tree_.root());
    manager_->SetEventLogger(&logger_);
    posts_.AttachTo(*manager_);
    manager_->SignalNetworksChanged.connect(this, &NetworkManagerTest::OnNetworksChanged);
    manager_->SignalNetworkRemoved.connect(this, &NetworkManagerTest::OnNetworkRemoved);
    manager_->SignalNetworkEnumerationFailed.connect(this, &NetworkManagerTest::OnEnumerationFailed);
  }
  ~NetworkManagerTest() override { manager_.reset(); }

  void OnNetworksChanged() { ++changes_; }
  void OnNetworkRemoved(const std::string& guid) { removed_.push_back(guid); }
  void OnEnumerationFailed() { ++failures_; }

  // Runs what is due until the manager has handled `count` results in all.
  bool WaitForResults(int count) {
    return PumpUntil(main_, [&] { return manager_->results() >= count; });
  }
  void Due() { main_.ProcessMessages(0); }
  void Advance(int ms) {
    clock_.AdvanceTimeMillis(ms);
    Due();
  }
  std::vector<std::string> Current() const {
    BrevantoNetworkList networks;
    manager_->GetNetworks(&networks);
    std::vector<std::string> keys;
    for (const BrevantoNetworkPtr& network : networks) keys.push_back(network->key());
    return keys;
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  brevanto_test::TempDir dir_;
  brevanto_test::SysfsTree tree_;
  JsonEventLogger logger_;
  FakeInterfaceSource source_;
  brevanto_test::EnginePosts posts_;
  brevanto_test::ManagerSettings settings_;
  std::unique_ptr<CountingManager> manager_;
  int changes_ = 0;
  int failures_ = 0;
  std::vector<std::string> removed_;
};

TEST_F(NetworkManagerTest, AStartEnumeratesNowAndTenTimesMoreOneSecondApart) {
  tree_.Add({.name = "eth0", .driver = "e1000e"});
  source_.Set({{"eth0", "10.0.0.5", 24}, {"wlan0", "192.168.1.20", 24}});
  manager_->StartUpdating();
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(Current(), (std::vector<std::string>{"eth0%10.0.0.0/24", "wlan0%192.168.1.0/24"}));
  EXPECT_EQ(posts_.Take(), (std::vector<std::string>{"341 eth0 false"}));

  EXPECT_EQ(changes_, 0) << "the announcement waits 50 ms for more";
  Advance(49);
  EXPECT_EQ(changes_, 0);
  Advance(1);
  EXPECT_EQ(changes_, 1);

  for (int i = 2; i <= 11; ++i) {
    Advance(1000);
    ASSERT_TRUE(WaitForResults(i)) << "follow-up " << i - 1;
  }
  Advance(1000);
  Advance(1000);
  Due();
  EXPECT_EQ(source_.calls(), 11);
  EXPECT_EQ(changes_, 1) << "follow-ups that find nothing new announce nothing";
  EXPECT_EQ(manager_->handled(BrevantoNetworkManager::MSG_POLL_DISH_STATS), 1) << "the dish poll of 1 s";
}

TEST_F(NetworkManagerTest, ChangesFoundByFollowUpsAreAnnouncedAndRemovalsAtOnce) {
  source_.Set({{"eth0", "10.0.0.5", 24}, {"eth1", "10.1.0.2", 24}});
  manager_->StartUpdating();
  ASSERT_TRUE(WaitForResults(1));
  Advance(50);
  ASSERT_EQ(changes_, 1);

  source_.Set({{"eth0", "10.0.0.5", 24}, {"eth0", "2001:db8:1::5", 64}, {"eth1", "10.1.0.2", 24}});
  Advance(1000);
  ASSERT_TRUE(WaitForResults(2));
  Advance(50);
  EXPECT_EQ(changes_, 2);

  source_.Set({{"eth0", "10.0.0.5", 24}, {"eth0", "2001:db8:1::5", 64}});
  Advance(1000);
  ASSERT_TRUE(WaitForResults(3));
  Due();
  EXPECT_EQ(removed_, (std::vector<std::string>{"eth1"}));
  EXPECT_EQ(changes_, 3) << "a removal is announced without the 50 ms wait";
}

TEST_F(NetworkManagerTest, KeptNetworksFollowTheOtherFamily) {
  source_.Set({{"eth0", "10.0.0.5", 24}});
  manager_->StartUpdating();
  ASSERT_TRUE(WaitForResults(1));
  BrevantoNetworkList networks;
  manager_->GetNetworks(&networks);
  const BrevantoNetworkPtr ipv4 = networks.at(0);
  EXPECT_FALSE(ipv4->dual_stack);

  source_.Set({{"eth0", "10.0.0.5", 24}, {"eth0", "2001:db8:1::5", 64}});
  Advance(1000);
  ASSERT_TRUE(WaitForResults(2));
  EXPECT_TRUE(ipv4->dual_stack) << "the kept IPv4 network";
  manager_->GetNetworks(&networks);
  EXPECT_TRUE(networks.at(1)->dual_stack);

  // IPv6 switched off: its network goes, and the IPv4 one is single-stack again.
  manager_->SetAllowedIPVersions(true, false);
  Advance(1000);
  ASSERT_TRUE(WaitForResults(3));
  EXPECT_EQ(Current(), (std::vector<std::string>{"eth0%10.0.0.0/24"}));
  EXPECT_FALSE(ipv4->dual_stack);
}

TEST_F(NetworkManagerTest, RequestsBeforeTheEnumerationStartsMakeOneEnumeration) {
  source_.Set({{"eth0", "10.0.0.5", 24}});
  manager_->StartUpdating();
  ASSERT_TRUE(WaitForResults(1));
  Advance(50);

  manager_->CheckForNetworkChanges(10);
  manager_->CheckForNetworkChanges(2);
  ASSERT_TRUE(WaitForResults(2));
  Due();
  EXPECT_EQ(source_.calls(), 2) << "one enumeration, and the earlier follow-up was replaced";
  for (int results = 3; results <= 4; ++results) {
    Advance(1000);
    ASSERT_TRUE(WaitForResults(results));
  }
  for (int i = 0; i < 3; ++i) Advance(1000);
  EXPECT_EQ(source_.calls(), 4) << "the second call's count of two follow-ups holds";
}

TEST_F(NetworkManagerTest, ANothingChangedResultAnnouncesOnlyWhenAskedTo) {
  source_.Set({{"eth0", "10.0.0.5", 24}});
  manager_->StartUpdating();
  ASSERT_TRUE(WaitForResults(1));
  Advance(50);
  ASSERT_EQ(changes_, 1);

  manager_->CheckForNetworkChanges(0);
  ASSERT_TRUE(WaitForResults(2));
  Advance(50);
  EXPECT_EQ(changes_, 1);

  manager_->SetPreferredDefaultNetwork("eth0");
  EXPECT_EQ(manager_->GetPreferredDefaultNetwork(), "eth0");
  manager_->CheckForNetworkChanges(0);
  ASSERT_TRUE(WaitForResults(3));
  Advance(50);
  EXPECT_EQ(changes_, 2) << "the preferred default network asks for one announcement";

  manager_->CheckForNetworkChanges(0);
  ASSERT_TRUE(WaitForResults(4));
  Advance(50);
  EXPECT_EQ(changes_, 2) << "and only one";
}

TEST_F(NetworkManagerTest, TheChangeSignalCoalesces) {
  manager_->StartUpdating();
  manager_->StopUpdating();  // keeps the owner thread, drops the start's messages
  struct Step {
    const char* what;
    std::vector<bool> calls;  // scheduleNetworkChangeSignal arguments, in order
    int at_once;
    int after_50_ms;
  };
  const std::vector<Step> steps = {
      {"one delayed", {false}, 0, 1},
      {"three delayed", {false, false, false}, 0, 1},
      {"delayed, then at once", {false, true}, 1, 1},
      {"at once, then delayed: the later call replaces the queued one", {true, false}, 0, 1},
  };
  for (const Step& step : steps) {
    const int before = changes_;
    for (bool immediate : step.calls) manager_->scheduleNetworkChangeSignal(immediate);
    Due();
    EXPECT_EQ(changes_ - before, step.at_once) << step.what;
    Advance(50);
    Advance(100);
    EXPECT_EQ(changes_ - before, step.after_50_ms) << step.what;
  }
}

TEST_F(NetworkManagerTest, ASecondStartReannouncesOnlyAnAppliedList) {
  source_.Hold();
  source_.Set({{"eth0", "10.0.0.5", 24}});
  manager_->StartUpdating();
  Due();
  ASSERT_TRUE(source_.WaitUntilWaiting(std::chrono::seconds(5)));
  manager_->StartUpdating();
  Due();
  EXPECT_EQ(changes_, 0) << "nothing applied yet: nothing to re-announce";

  source_.Release();
  ASSERT_TRUE(WaitForResults(1));
  Advance(50);
  ASSERT_EQ(changes_, 1);
  manager_->StartUpdating();
  Due();
  EXPECT_EQ(changes_, 2) << "a late listener hears the list at once";
  EXPECT_EQ(source_.calls(), 1) << "and no enumeration is started for it";
}

TEST_F(NetworkManagerTest, AStopDropsAResultStillOnItsWay) {
  source_.Set({{"eth0", "10.0.0.5", 24}});
  source_.Hold();
  manager_->StartUpdating();
  Due();
  ASSERT_TRUE(source_.WaitUntilWaiting(std::chrono::seconds(5)));
  // Whether the enumeration ends before or while the stop waits for it, its result is lost.
  std::thread release([this] { source_.Release(); });
  manager_->StopUpdating();
  release.join();

  for (int i = 0; i < 5; ++i) Advance(1000000);
  EXPECT_EQ(manager_->results(), 0);
  EXPECT_TRUE(Current().empty());
  EXPECT_EQ(changes_, 0);
  EXPECT_EQ(manager_->handled(BrevantoNetworkManager::MSG_POLL_DISH_STATS), 0) << "no message survives a stop";
  manager_->StopUpdating();  // a second stop does nothing

  // A result handed in directly after the stop is not applied either.
  NetEnumResult late;
  late.ok = true;
  late.networks = brevanto_test::Enumerate(*manager_, {{"eth0", "10.0.0.5", 24}});
  manager_->OnNetworksReady(&late);
  Advance(1000);
  EXPECT_TRUE(Current().empty());
  EXPECT_EQ(manager_->handled(BrevantoNetworkManager::MSG_UPDATE_NETWORKS), 1) << "and schedules no follow-up";

  // Started again, it enumerates afresh.
  manager_->StartUpdating();
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(Current(), (std::vector<std::string>{"eth0%10.0.0.0/24"}));
  manager_->CheckForNetworkChanges(0);
  ASSERT_TRUE(WaitForResults(2)) << "a request after the restart is not lost";
}

TEST_F(NetworkManagerTest, AFailingSourceKeepsTheListAndTheSchedule) {
  source_.Set({{"eth0", "10.0.0.5", 24}});
  manager_->StartUpdating();
  ASSERT_TRUE(WaitForResults(1));
  Advance(50);

  brevanto_test::LogCapture log(rtc::LS_ERROR);
  source_.FailWith(-1);
  Advance(1000);
  ASSERT_TRUE(WaitForResults(2));
  EXPECT_TRUE(log.Contains("getifaddrs failed to gather interface data: -1"));
  EXPECT_EQ(failures_, 1);
  EXPECT_EQ(Current(), (std::vector<std::string>{"eth0%10.0.0.0/24"}));
  EXPECT_TRUE(removed_.empty());

  source_.FailWith(0);
  source_.Set({{"eth1", "10.1.0.2", 24}});
  Advance(1000);
  ASSERT_TRUE(WaitForResults(3)) << "the follow-ups go on";
  EXPECT_EQ(Current(), (std::vector<std::string>{"eth1%10.1.0.0/24"}));
}

TEST_F(NetworkManagerTest, ATunnelIsIgnoredFromTheFirstEnumerationThatListsIt) {
  tree_.Add({.name = "tun0", .link_type = 65534, .tun_flags = true});
  tree_.Add({.name = "tap0", .link_type = 1, .tun_flags = true});
  source_.Set({{"eth0", "10.0.0.5", 24}, {"tun0", "10.8.0.2", 24}, {"tap0", "10.9.0.2", 24}});
  manager_->StartUpdating();
  ASSERT_TRUE(WaitForResults(1));
  BrevantoNetworkList networks;
  manager_->GetNetworks(&networks);
  ASSERT_EQ(networks.size(), 3u);
  for (const BrevantoNetworkPtr& network : networks) {
    const bool tunnel = network->name() != "eth0";
    EXPECT_EQ(network->ignored(), tunnel) << network->name();
    EXPECT_EQ(network->type() == rtc::ADAPTER_TYPE_VPN, tunnel) << network->name();
  }
  EXPECT_TRUE(posts_.Take().empty()) << "tunnels are not announced";
  EXPECT_EQ(manager_->getFriendlyName("tun0"), "{{ADAPTERTYPES.VPN}}");
}

TEST_F(NetworkManagerTest, AnExpiredPauseAnnouncesTheNetworksAgain) {
  source_.Set({{"eth0", "10.0.0.5", 24}});
  manager_->StartUpdating();
  ASSERT_TRUE(WaitForResults(1));
  Advance(50);
  ASSERT_EQ(changes_, 1);

  brevanto_test::LogCapture log(rtc::LS_INFO);
  main_.Post(RTC_FROM_HERE, manager_.get(), BrevantoNetworkManager::MSG_NETWORK_PAUSE_EXPIRED,
             new StringMessageData("eth0"));
  Due();
  EXPECT_TRUE(log.Contains("Network pause expired for eth0"));
  EXPECT_EQ(changes_, 1);
  Advance(50);
  EXPECT_EQ(changes_, 2) << "within 50 ms, without an enumeration";
  EXPECT_EQ(source_.calls(), 1);
}

TEST_F(NetworkManagerTest, DishPollsRepeatOnTheirSchedule) {
  manager_->StartUpdating();
  ASSERT_TRUE(WaitForResults(1));
  struct Step {
    int advance_ms;
    int stats_polls;
    int map_polls;
  };
  const std::vector<Step> steps = {
      {999, 0, 0}, {1, 1, 0}, {10000, 1, 1}, {589999, 1, 1}, {1, 2, 1}, {600000, 3, 1}, {600000, 4, 1}, {10000, 4, 2},
  };
  for (const Step& step : steps) {
    Advance(step.advance_ms);
    EXPECT_EQ(manager_->handled(BrevantoNetworkManager::MSG_POLL_DISH_STATS), step.stats_polls) << rtc::TimeMillis();
    EXPECT_EQ(manager_->handled(BrevantoNetworkManager::MSG_POLL_DISH_OBSTRUCTION_MAPS), step.map_polls)
        << rtc::TimeMillis();
  }
}

}  // namespace
}  // namespace brevanto
