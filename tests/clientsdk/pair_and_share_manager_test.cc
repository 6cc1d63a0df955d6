#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clientsdk/sharing/bonjour_manager.h"
#include "clientsdk/sharing/pair_and_share_manager.h"
#include "foundation/notification_center.h"
#include "support/json_text.h"

namespace brevanto::client {
namespace {

using NetworkSharing::PeerDiscoveryInformation;

// Records what the coordinator asks of the mDNS layer.
class RecordingDiscovery : public SharingDiscoveryControl {
 public:
  void setupListeners(const PeerDiscoveryInformation& information) override {
    calls.push_back("listen " + information.serviceType);
  }
  void setupPublishers(const PeerDiscoveryInformation& information) override {
    calls.push_back("publish " + std::to_string(information.hostPort));
  }
  void stopDiscovery() override { calls.push_back("stop"); }
  std::vector<std::string> calls;
};

class RecordingNotifications : public PairAndShareNotificationDelegate {
 public:
  void createNotificationForAuthRequest(const std::string& uuid, const std::string& name) override {
    authRequests.push_back(uuid + "/" + name);
  }
  void createNotificationForNewPeer(const std::string& uuid, const std::string& name) override {
    newPeers.push_back(uuid + "/" + name);
  }
  std::vector<std::string> authRequests;
  std::vector<std::string> newPeers;
};

class RecordingShareDelegate : public PairAndShareManagerDelegate {
 public:
  void networkShareAvailable(const std::vector<NetworkSharing::Peer>& shares) override { available.push_back(shares); }
  void networkSharePeerStatusChange(NetworkSharing::PeerRole role, const NetworkSharing::PeerUuid& uuid,
                                    NetworkSharing::PeerStatus, NetworkSharing::TunnelStatus, int64_t errorType,
                                    const std::string& message) override {
    // Both status arguments are left out of this record; the status change test checks them
    // through the posted notification instead.
    statusChanges.push_back(std::string(rawValue(role)) + " " + uuid.uuid + " " + std::to_string(errorType) + " " +
                            message);
  }
  std::vector<std::vector<NetworkSharing::Peer>> available;
  std::vector<std::string> statusChanges;
};

class PairAndShareManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {PairAndShareManager::kSettingsUpdatedNotification,
                             PairAndShareManager::kSharesAvailableNotification,
                             PairAndShareManager::kSharesStatusChangeNotification}) {
      // The three names share one list, so posted_ also shows the order in which different
      // notifications went out.
      center_.AddObserver(name, [this](const std::string& posted, const std::string& object) {
        posted_.push_back({posted, object});
      });
    }
    PairAndShareManager::Environment environment;
    environment.bonjour = [this] { return discovery_; };
    environment.setPasDelegate = [this](std::weak_ptr<BrevantoPasDelegate> delegate) { pasDelegate_ = delegate; };
    environment.center = &center_;
    // Read through the fixture at each call, so assigning now_ in a test takes effect on the
    // manager's next look at the time.
    environment.now = [this] { return now_; };
    environment.log = [this](const std::string& line) { log_.push_back(line); };
    manager_ = PairAndShareManager::create(std::move(environment));
  }

  std::shared_ptr<RecordingDiscovery> discovery_ = std::make_shared<RecordingDiscovery>();
  foundation::NotificationCenter center_;
  std::vector<std::pair<std::string, std::string>> posted_;
  // Held weakly, so that remembering the delegate does not keep the manager alive past the test.
  std::weak_ptr<BrevantoPasDelegate> pasDelegate_;
  double now_ = 1000.0;
  std::vector<std::string> log_;
  // Declared last and so released first, while the members that the environment's callbacks refer
  // to still exist.
  std::shared_ptr<PairAndShareManager> manager_;
};

TEST_F(PairAndShareManagerTest, SubscribeMakesItselfTheFacadesSharingDelegate) {
  manager_->subscribe();
  // The cast compares addresses as the same base type, since a base part need not start at the
  // address of the whole object.
  EXPECT_EQ(pasDelegate_.lock().get(), static_cast<BrevantoPasDelegate*>(manager_.get()));
  EXPECT_EQ(log_.front(), "MDNS PairAndShareManager subscribe called");
}

// While discovering is false the port is ignored and the one call is a stop. While it is true,
// browsing starts, and publishing follows if the port is not 0; the compared lists fix that order
// too.
TEST_F(PairAndShareManagerTest, DiscoveryStatesDriveBrowsingPublishingAndStopping) {
  struct Case {
    bool discovering;
    int32_t hostPort;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {false, 0, {"stop"}},
      {false, 9440, {"stop"}},
      {true, 0, {"listen _brevantosharing._tcp"}},
      {true, 9440, {"listen _brevantosharing._tcp", "publish 9440"}},
  };
  for (const Case& c : cases) {
    discovery_->calls.clear();
    PeerDiscoveryInformation information;
    information.discovering = c.discovering;
    information.hostPort = c.hostPort;
    manager_->networkShareDiscoveryUpdated(information);
    EXPECT_EQ(discovery_->calls, c.calls) << c.discovering << " " << c.hostPort;
  }
}

// The gap must be more than 600 seconds. After the notice at 1000, the one at exactly 1600 is
// still dropped and 1600.5 passes. That one starts a new gap, so 2200, which is 599.5 seconds
// later, is dropped.
TEST_F(PairAndShareManagerTest, NewPeerNoticesPassAtMostOncePerTenMinutes) {
  auto notifications = std::make_shared<RecordingNotifications>();
  manager_->setNotificationDelegate(notifications);
  struct Step {
    double at;
    bool passes;
  };
  for (const Step& step : std::vector<Step>{{1000, true}, {1001, false}, {1600, false}, {1600.5, true}, {2200, false}}) {
    now_ = step.at;
    const size_t before = notifications->newPeers.size();
    manager_->networkShareNewPeerAvailable({"uuid-1"}, "Laptop");
    EXPECT_EQ(notifications->newPeers.size() - before, step.passes ? 1u : 0u) << step.at;
  }
  EXPECT_EQ(notifications->newPeers.front(), "uuid-1/Laptop");
}

// The spacing is shared by all peers: the notice for uuid-1 at 1000 blocks uuid-2 at 1300. A
// dropped notice does not restart the gap, or 1601 would be just 301 seconds after the last one
// and be dropped as well.
TEST_F(PairAndShareManagerTest, ANewPeerNoticeWithoutDelegateStillStartsTheSpacing) {
  manager_->networkShareNewPeerAvailable({"uuid-1"}, "Laptop");
  EXPECT_EQ(manager_->lastSentNewPeerNotificationDate(), 1000.0);
  auto notifications = std::make_shared<RecordingNotifications>();
  manager_->setNotificationDelegate(notifications);
  now_ = 1300;
  manager_->networkShareNewPeerAvailable({"uuid-2"}, "Desk");
  EXPECT_TRUE(notifications->newPeers.empty());
  now_ = 1601;
  manager_->networkShareNewPeerAvailable({"uuid-2"}, "Desk");
  EXPECT_EQ(notifications->newPeers, std::vector<std::string>{"uuid-2/Desk"});
}

TEST_F(PairAndShareManagerTest, PairRequestsAlwaysPass) {
  manager_->networkSharePairRequest({"uuid-1"}, "A");  // no delegate: nothing to call
  auto notifications = std::make_shared<RecordingNotifications>();
  manager_->setNotificationDelegate(notifications);
  // The clock stands still at 1000 and the peer is the same, so a spacing like that of the
  // new-peer notices would let one through at most.
  for (int i = 0; i < 3; ++i) manager_->networkSharePairRequest({"uuid-1"}, "A");
  EXPECT_EQ(notifications->authRequests.size(), 3u);
}

TEST_F(PairAndShareManagerTest, StatusChangeNotificationCarriesExactlyItsFourKeys) {
  auto shares = std::make_shared<RecordingShareDelegate>();
  for (bool withDelegate : {false, true}) {
    posted_.clear();
    // The empty pointer is spelled with its full type because both branches of the conditional
    // need a common type. The first pass proves that posting does not depend on a delegate.
    manager_->setDelegate(withDelegate ? shares : std::shared_ptr<RecordingShareDelegate>());
    manager_->networkSharePeerStatusChange(NetworkSharing::PeerRole::host, {"uuid-9"},
                                           NetworkSharing::PeerStatus::authenticated,
                                           NetworkSharing::TunnelStatus::noNetworks, 7, "no networks");
    ASSERT_EQ(posted_.size(), 1u);
    EXPECT_EQ(posted_[0].first, "networkSharesStatusChange");
    const Json::Value object = brevanto_test::ParseJson(posted_[0].second);
    // JsonCpp returns member names in sorted order, so the expected list is alphabetical. Role and
    // message are absent here and reach the delegate alone.
    EXPECT_EQ(object.getMemberNames(), (std::vector<std::string>{"errorType", "peerStatus", "tunnelStatus", "uuid"}));
    EXPECT_EQ(object["uuid"], "uuid-9");
    // The enums travel as plain numbers, so renumbering PeerStatus or TunnelStatus would change
    // what observers receive.
    EXPECT_EQ(object["peerStatus"], 2);
    EXPECT_EQ(object["tunnelStatus"], 4);
    EXPECT_EQ(object["errorType"], 7);
  }
  // One entry after two passes: the pass without a delegate left no record.
  EXPECT_EQ(shares->statusChanges, std::vector<std::string>{"host uuid-9 7 no networks"});
}

TEST_F(PairAndShareManagerTest, SettingsAndSharesAreRepostedInTheEnginesForm) {
  NetworkSharing::Settings settings;
  settings.hostEnabled = true;
  settings.displayName = "Desk";
  settings.hostTunnelRateLimit = 5000000;
  settings.pairRequestBehavior = NetworkSharing::PairRequestBehavior::reject;
  settings.autoPairBehavior = AutoPairBehavior::auto_user_team;
  settings.sameUserAutoPair = true;
  manager_->networkShareSettingsUpdated(settings);

  NetworkSharing::Peer peer;
  peer.puuid.uuid = "uuid-3";
  peer.displayName = "Phone";
  peer.supportsHost = true;
  peer.peerAsHost.tunnelStatus = NetworkSharing::TunnelStatus::active;
  peer.peerAsHost.usage.bytesTotal = 12345;
  auto shares = std::make_shared<RecordingShareDelegate>();
  manager_->setDelegate(shares);
  manager_->networkShareAvailable({peer});

  ASSERT_EQ(posted_.size(), 2u);
  EXPECT_EQ(posted_[0].first, "networkShareSettingsUpdated");
  // Reading the text back through fromJson makes the check independent of key order and spacing,
  // but it does tie the result to both conversions agreeing.
  EXPECT_EQ(NetworkSharing::Settings::fromJson(brevanto_test::ParseJson(posted_[0].second)), settings);
  EXPECT_EQ(posted_[1].first, "networkSharesAvailable");
  const Json::Value list = brevanto_test::ParseJson(posted_[1].second);
  // Even a single peer is posted as a list, and the size is asserted first because the next check
  // reads its first element.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(NetworkSharing::Peer::fromJson(list[0]), peer);
  ASSERT_EQ(shares->available.size(), 1u);
  EXPECT_EQ(shares->available[0], std::vector<NetworkSharing::Peer>{peer});
}

}  // namespace
}  // namespace brevanto::client
