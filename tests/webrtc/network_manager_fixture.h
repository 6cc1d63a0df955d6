#ifndef TESTS_WEBRTC_NETWORK_MANAGER_FIXTURE_H_
#define TESTS_WEBRTC_NETWORK_MANAGER_FIXTURE_H_

// A manager of the per-network settings tests: a settings file in a fresh folder, a usage
// database of its own, the fake clock, a fake interface list and sysfs tree, a recorder of
// every per-network signal, and hand-made networks.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "support/p2p_loopback.h"
#include "support/scoped_time_zone.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_test_support.h"
#include "webrtc/sysfs_tree.h"
#include "webrtc/usage_limit_database.h"

namespace brevanto_test {

class ManagerFixture : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  // The fake clock starts at 2026-01-01 00:00 UTC; in this zone that is 03:00 local time.
  static constexpr const char* kTimeZone = "<+03>-3";
  // Day keys of 2026-01-01 and 2026-01-02.
  static constexpr int32_t kJan1 = 1260101;
  static constexpr int32_t kJan2 = 1260102;
  static constexpr int64_t kJan1UtcMs = 1767225600000;
  // From the start of the clock to local midnight.
  static constexpr int kToMidnightMs = 21 * 3600 * 1000;

  ~ManagerFixture() override { manager_.reset(); }

  // Makes the manager, after the test has put into the settings what it should read.
  brevanto::BrevantoNetworkManager& Make() {
    manager_ = std::make_unique<brevanto::BrevantoNetworkManager>(&database_);
    manager_->set_os_interface_source(&source_);
    manager_->set_hardware_port_root(tree_.root());
    posts_.AttachTo(*manager_, &main_);
    brevanto::BrevantoNetworkManager& m = *manager_;
    m.SignalNetworkLimitChanged.connect(this, &ManagerFixture::OnLimit);
    m.SignalNetworkOverlimitChanged.connect(this, &ManagerFixture::OnOverlimit);
    m.SignalNetworkStatsChanged.connect(this, &ManagerFixture::OnStats);
    m.SignalNetworkRateLimitChanged.connect(this, &ManagerFixture::OnRate);
    m.SignalNetworkOverlimitRateChanged.connect(this, &ManagerFixture::OnOverlimitRate);
    m.SignalNetworkPriorityChanged.connect(this, &ManagerFixture::OnPriority);
    m.SignalNetworkIgnored.connect(this, &ManagerFixture::OnIgnored);
    m.SignalNetworkDirectionalModesChanged.connect(this, &ManagerFixture::OnModes);
    m.SignalShareNetworkSleeping.connect(this, &ManagerFixture::OnSleeping);
    m.SignalNetworksChanged.connect(this, &ManagerFixture::OnNetworksChanged);
    return m;
  }
  brevanto::BrevantoNetworkManager& manager() { return *manager_; }

  // Starts the manager on the interfaces of the source and applies the first enumeration,
  // with its announcement 50 ms later.
  void Start() {
    const int announced = networks_changed_;
    manager_->StartUpdating();
    // The result comes from "net-enum" in real time; the clock creeps on, 1 ms a round, until
    // the announcement 50 ms after it is due (well before the first follow-up at 1 s).
    ASSERT_TRUE(PumpUntil(
        main_,
        [&] {
          if (networks_changed_ > announced) return true;
          clock_.AdvanceTimeMillis(1);
          return false;
        },
        900));
    Take();
  }
  void Due() { main_.ProcessMessages(0); }
  void Advance(int64_t ms) {
    clock_.AdvanceTimeMillis(ms);
    Due();
  }

  // A network of this computer as an enumeration makes it, not yet in any list.
  static brevanto::BrevantoNetworkPtr Network(const std::string& guid, const std::string& address,
                                              rtc::AdapterType type, int prefix_length = 24) {
    rtc::IPAddress ip;
    rtc::IPFromString(address, &ip);
    auto network = std::make_shared<brevanto::BrevantoNetwork>(guid, guid, rtc::TruncateIP(ip, prefix_length),
                                                               prefix_length, type, nullptr);
    network->AddIP(rtc::InterfaceAddress(ip));
    return network;
  }
  // Makes `networks` the manager's current list.
  void Adopt(const brevanto::BrevantoNetworkList& networks) {
    bool changed = false;
    std::vector<std::string> removed;
    manager_->MergeNetworkList(networks, &changed, &removed);
  }

  // The signals since the last call, in order.
  std::vector<std::string> Take() { return std::exchange(signals_, {}); }

  void OnLimit(const std::string& guid, brevanto::BrevantoDb::usageLimitData* record) {
    signals_.push_back("limit " + guid);
    last_record_ = record;
  }
  void OnOverlimit(const std::string& guid, bool over) { signals_.push_back("overlimit " + guid + " " + B(over)); }
  void OnStats() { signals_.push_back("stats"); }
  void OnRate(const std::string& guid, uint32_t down, uint32_t up) {
    signals_.push_back("rate " + guid + " " + std::to_string(down) + " " + std::to_string(up));
  }
  void OnOverlimitRate(const std::string& guid, uint32_t bps) {
    signals_.push_back("overlimit-rate " + guid + " " + std::to_string(bps));
  }
  void OnPriority(const std::string& guid, brevanto::NetworkPriority working) {
    signals_.push_back("priority " + guid + " " + std::to_string(working));
  }
  void OnIgnored(const std::string& guid) { signals_.push_back("ignored " + guid); }
  void OnModes(const std::string& guid, brevanto::NetworkDirectionalModePair modes) {
    signals_.push_back("modes " + guid + " " + std::to_string(modes.upload) + " " + std::to_string(modes.download));
  }
  void OnSleeping(const std::string& guid, bool sleeping) { signals_.push_back("sleeping " + guid + " " + B(sleeping)); }
  void OnNetworksChanged() { ++networks_changed_; }

  static std::string B(bool value) { return value ? "1" : "0"; }

  ScopedTimeZone zone_{kTimeZone};
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  ManagerSettings settings_;
  SysfsTree tree_;
  FakeInterfaceSource source_;
  EnginePosts posts_;
  brevanto::InMemoryUsageDatabase database_;
  LogCapture log_{rtc::LS_INFO};
  std::unique_ptr<brevanto::BrevantoNetworkManager> manager_;
  std::vector<std::string> signals_;
  brevanto::BrevantoDb::usageLimitData* last_record_ = nullptr;
  int networks_changed_ = 0;
};

}  // namespace brevanto_test

#endif  // TESTS_WEBRTC_NETWORK_MANAGER_FIXTURE_H_
