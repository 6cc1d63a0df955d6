#ifndef CLIENTSDK_SHARING_PAIR_AND_SHARE_MANAGER_H_
#define CLIENTSDK_SHARING_PAIR_AND_SHARE_MANAGER_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/connection/delegates.h"
#include "clientsdk/records/network_sharing.h"

namespace foundation {
class NotificationCenter;
}

namespace brevanto::client {

class SharingDiscoveryControl;

// An application object that follows the available shares and the peers' status.
class PairAndShareManagerDelegate {
 public:
  virtual ~PairAndShareManagerDelegate() = default;
  virtual void networkShareAvailable(const std::vector<NetworkSharing::Peer>& availableShares) = 0;
  virtual void networkSharePeerStatusChange(NetworkSharing::PeerRole role, const NetworkSharing::PeerUuid& uuid,
                                            NetworkSharing::PeerStatus peerStatus,
                                            NetworkSharing::TunnelStatus tunnelStatus, int64_t errorType,
                                            const std::string& errorMessage) = 0;
};

// The application's maker of user notifications for sharing.
class PairAndShareNotificationDelegate {
 public:
  virtual ~PairAndShareNotificationDelegate() = default;
  virtual void createNotificationForAuthRequest(const std::string& uuid, const std::string& displayName) = 0;
  virtual void createNotificationForNewPeer(const std::string& uuid, const std::string& displayName) = 0;
};

// The application's end of network sharing: receives the engine's sharing events from the
// facade, republishes settings, shares and peer status as notifications, turns pair
// requests and new-peer notices into user notifications (one new-peer notice per 600 s at
// most), and starts and stops the mDNS browsing and publishing with the engine's discovery
// state. The facade calls it on the main loop; the fields are guarded by `mutex_` all the
// same, since the delegates may be set from any thread.
class PairAndShareManager : public BrevantoPasDelegate, public std::enable_shared_from_this<PairAndShareManager> {
 public:
  static constexpr double kNewPeerTimeout = 600.0;
  // Notifications on the notification center; each object is JSON text.
  static constexpr char kSettingsUpdatedNotification[] = "networkShareSettingsUpdated";
  static constexpr char kSharesAvailableNotification[] = "networkSharesAvailable";
  static constexpr char kSharesStatusChangeNotification[] = "networkSharesStatusChange";

  struct Environment {
    // The facade's mDNS layer; nothing while there is none.
    std::function<std::shared_ptr<SharingDiscoveryControl>()> bonjour;
    // Makes the given object the facade's (weakly held) sharing delegate.
    std::function<void(std::weak_ptr<BrevantoPasDelegate>)> setPasDelegate;
    foundation::NotificationCenter* center = nullptr;
    // Seconds on a monotonic clock; unset: the rtc clock, which tests can fake.
    std::function<double()> now;
    std::function<void(const std::string&)> log;
  };

  static std::shared_ptr<PairAndShareManager> create(Environment environment);
  PairAndShareManager(const PairAndShareManager&) = delete;
  PairAndShareManager& operator=(const PairAndShareManager&) = delete;

  void subscribe();

  std::shared_ptr<PairAndShareManagerDelegate> delegate() const;
  void setDelegate(const std::weak_ptr<PairAndShareManagerDelegate>& delegate);
  std::shared_ptr<PairAndShareNotificationDelegate> notificationDelegate() const;
  void setNotificationDelegate(const std::weak_ptr<PairAndShareNotificationDelegate>& delegate);

  void networkShareSettingsUpdated(const NetworkSharing::Settings& settings) override;
  void networkShareDiscoveryUpdated(const NetworkSharing::PeerDiscoveryInformation& information) override;
  void networkShareAvailable(const std::vector<NetworkSharing::Peer>& availableShares) override;
  void networkSharePeerStatusChange(NetworkSharing::PeerRole role, const NetworkSharing::PeerUuid& uuid,
                                    NetworkSharing::PeerStatus peerStatus, NetworkSharing::TunnelStatus tunnelStatus,
                                    int64_t errorType, const std::string& errorMessage) override;
  void networkSharePairRequest(const NetworkSharing::PeerUuid& uuid, const std::string& displayName) override;
  void networkShareNewPeerAvailable(const NetworkSharing::PeerUuid& uuid, const std::string& displayName) override;

  std::optional<double> lastSentNewPeerNotificationDate() const;

  // The notification objects.
  static Json::Value settingsJson(const NetworkSharing::Settings& settings);
  static Json::Value peerJson(const NetworkSharing::Peer& peer);

 private:
  explicit PairAndShareManager(Environment environment);
  // Other systems must be made to ask the user for local-network access before browsing;
  // Linux has no such prompt, so this sends nothing.
  void triggerLocalNetworkPrivacyAlert() {}
  void log(const std::string& line) const { log_(line); }

  const std::function<std::shared_ptr<SharingDiscoveryControl>()> bonjour_;
  const std::function<void(std::weak_ptr<BrevantoPasDelegate>)> setPasDelegate_;
  foundation::NotificationCenter& center_;
  const std::function<double()> now_;
  const std::function<void(const std::string&)> log_;

  mutable std::mutex mutex_;
  std::optional<double> lastSentNewPeerNotificationDate_;               // guarded by mutex_
  std::weak_ptr<PairAndShareManagerDelegate> delegate_;                 // guarded by mutex_
  std::weak_ptr<PairAndShareNotificationDelegate> notificationDelegate_;  // guarded by mutex_
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_SHARING_PAIR_AND_SHARE_MANAGER_H_
