/*
 * Passes sharing events on to the application: settings, shares and peer status become JSON text
 * on the notification center, pair requests and new peers become calls on the notification
 * delegate, and discovery changes become calls on the mDNS layer. Nothing arrives until subscribe
 * has handed out a weak reference to this object. Both delegates are held weakly, turned into
 * shared pointers under `mutex_` and called after the lock is released, so a delegate may call the
 * setters from inside its callback. Where an event has both a delegate call and a notification,
 * the delegate comes first.
 */
#include "clientsdk/sharing/pair_and_share_manager.h"

#include <utility>

#include "base/jsonutil.h"
#include "clientsdk/records/raw_value.h"
#include "clientsdk/sharing/bonjour_manager.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"
#include "rtc_base/time_utils.h"

namespace brevanto::client {
namespace {

// Serves both directions of a peer, so "peer_as_client" and "peer_as_host" have the same shape.
// The Json::Int64 casts fix which integer constructor of Json::Value is taken, whatever type the
// counter or raw value has.
Json::Value connectionJson(const NetworkSharing::Connection& connection) {
  Json::Value usage(Json::objectValue);
  usage["today"] = Json::Int64(connection.usage.bytesToday);
  usage["week"] = Json::Int64(connection.usage.bytesLastWeek);
  usage["month"] = Json::Int64(connection.usage.bytesLastMonth);
  usage["total"] = Json::Int64(connection.usage.bytesTotal);
  Json::Value object(Json::objectValue);
  object["peerStatus"] = Json::Int64(rawValue(connection.peerStatus));
  object["tunnelStatus"] = Json::Int64(rawValue(connection.tunnelStatus));
  object["allow"] = connection.allowed;
  object["usage"] = usage;
  return object;
}

}  // namespace

// std::make_shared cannot reach the private constructor, hence the plain new. The object must be
// owned by a shared_ptr, or weak_from_this in subscribe would give an empty reference.
std::shared_ptr<PairAndShareManager> PairAndShareManager::create(Environment environment) {
  return std::shared_ptr<PairAndShareManager>(new PairAndShareManager(std::move(environment)));
}

// Fills in the clock and the log, so those two are called without a check; `bonjour_` and
// `setPasDelegate_` may stay empty and are tested before use. A given center is kept by reference
// and must outlive this object. The division by 1000.0 keeps fractions: 1500 ms reads as 1.5 s.
PairAndShareManager::PairAndShareManager(Environment environment)
    : bonjour_(std::move(environment.bonjour)),
      setPasDelegate_(std::move(environment.setPasDelegate)),
      center_(environment.center ? *environment.center : foundation::NotificationCenter::Default()),
      now_(environment.now ? std::move(environment.now) : [] { return rtc::TimeMillis() / 1000.0; }),
      log_(environment.log ? std::move(environment.log)
                           : [](const std::string& line) { foundation::SystemLog::write(line); }) {}

// Separate from the constructor because weak_from_this is still empty while the constructor runs.
void PairAndShareManager::subscribe() {
  log("MDNS PairAndShareManager subscribe called");
  if (setPasDelegate_) setPasDelegate_(weak_from_this());
}

// Gives null once the application has dropped its object. The shared pointer keeps the delegate
// alive for the caller even if another one is set meanwhile.
std::shared_ptr<PairAndShareManagerDelegate> PairAndShareManager::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

void PairAndShareManager::setDelegate(const std::weak_ptr<PairAndShareManagerDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = delegate;
}

std::shared_ptr<PairAndShareNotificationDelegate> PairAndShareManager::notificationDelegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notificationDelegate_.lock();
}

void PairAndShareManager::setNotificationDelegate(const std::weak_ptr<PairAndShareNotificationDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  notificationDelegate_ = delegate;
}

// Empty until the first new-peer notice has passed the interval check. The value is in seconds of
// `now_`, not a calendar date.
std::optional<double> PairAndShareManager::lastSentNewPeerNotificationDate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastSentNewPeerNotificationDate_;
}

// Settings go out as a notification only; neither delegate hears of them.
void PairAndShareManager::networkShareSettingsUpdated(const NetworkSharing::Settings& settings) {
  log("MDNS PairAndShareManager networkShareSettingsUpdated called");
  center_.Post(kSettingsUpdatedNotification, CompactJsonText(settingsJson(settings)));
}

void PairAndShareManager::networkShareDiscoveryUpdated(const NetworkSharing::PeerDiscoveryInformation& information) {
  log("MDNS PairAndShareManager networkShareDiscoveryUpdated called - discovering: " +
      std::to_string(information.discovering) + ", hostPort: " + std::to_string(information.hostPort));
  // Asked for anew on each call, since the layer may not exist yet or may have been replaced; the
  // local shared pointer holds it for the calls below.
  const std::shared_ptr<SharingDiscoveryControl> bonjour = bonjour_ ? bonjour_() : nullptr;
  if (!information.discovering) {
    log("MDNS PairAndShareManager - discovering is false, stopping discovery");
    if (bonjour) bonjour->stopDiscovery();
    return;
  }
  log("MDNS PairAndShareManager - discovering is true, setting up listeners and publishers");
  triggerLocalNetworkPrivacyAlert();
  if (bonjour) bonjour->setupListeners(information);
  // Browsing does not depend on the port, publishing does: with discovering true, port 0 leads to
  // setupListeners alone, and port 5000 to setupListeners and then setupPublishers.
  if (information.hostPort == 0) {
    log("MDNS PairAndShareManager - hostPort is 0, not setting up publishers");
    return;
  }
  if (bonjour) bonjour->setupPublishers(information);
}

void PairAndShareManager::networkShareAvailable(const std::vector<NetworkSharing::Peer>& availableShares) {
  if (std::shared_ptr<PairAndShareManagerDelegate> receiver = delegate()) receiver->networkShareAvailable(availableShares);
  // An empty list is sent on as well, as an empty array, which is how observers learn that the
  // last share has gone.
  Json::Value list(Json::arrayValue);
  for (const NetworkSharing::Peer& peer : availableShares) list.append(peerJson(peer));
  center_.Post(kSharesAvailableNotification, CompactJsonText(list));
}

void PairAndShareManager::networkSharePeerStatusChange(NetworkSharing::PeerRole role,
                                                       const NetworkSharing::PeerUuid& uuid,
                                                       NetworkSharing::PeerStatus peerStatus,
                                                       NetworkSharing::TunnelStatus tunnelStatus, int64_t errorType,
                                                       const std::string& errorMessage) {
  if (std::shared_ptr<PairAndShareManagerDelegate> receiver = delegate()) {
    receiver->networkSharePeerStatusChange(role, uuid, peerStatus, tunnelStatus, errorType, errorMessage);
  }
  // The role and the error message reach the delegate only; observers of the notification get the
  // uuid, both statuses and the error type.
  Json::Value object(Json::objectValue);
  object["uuid"] = uuid.uuid;
  object["peerStatus"] = Json::Int64(rawValue(peerStatus));
  object["tunnelStatus"] = Json::Int64(rawValue(tunnelStatus));
  object["errorType"] = Json::Int64(errorType);
  center_.Post(kSharesStatusChangeNotification, CompactJsonText(object));
}

// Has no interval, unlike new-peer notices, so each request reaches the delegate while there is
// one.
void PairAndShareManager::networkSharePairRequest(const NetworkSharing::PeerUuid& uuid,
                                                  const std::string& displayName) {
  if (std::shared_ptr<PairAndShareNotificationDelegate> receiver = notificationDelegate()) {
    receiver->createNotificationForAuthRequest(uuid.uuid, displayName);
  }
}

void PairAndShareManager::networkShareNewPeerAvailable(const NetworkSharing::PeerUuid& uuid,
                                                       const std::string& displayName) {
  // Read before taking the lock, so that the injected clock function never runs under `mutex_`.
  const double now = now_();
  std::shared_ptr<PairAndShareNotificationDelegate> receiver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Check and update share one lock, so two calls at the same moment cannot both pass. The
    // interval covers all peers together, not each uuid. After a notice at 1000 s, one at 1600 s
    // is dropped (600 <= 600) and one at 1601 s passes. A dropped notice leaves the time as it
    // was, so a steady stream cannot hold notices back for good.
    if (lastSentNewPeerNotificationDate_ && now - *lastSentNewPeerNotificationDate_ <= kNewPeerTimeout) return;
    lastSentNewPeerNotificationDate_ = now;
    receiver = notificationDelegate_.lock();
  }
  if (receiver) receiver->createNotificationForNewPeer(uuid.uuid, displayName);
}

Json::Value PairAndShareManager::settingsJson(const NetworkSharing::Settings& settings) {
  Json::Value object(Json::objectValue);
  object["client_enabled"] = settings.clientEnabled;
  object["host_enabled"] = settings.hostEnabled;
  object["host_tunnel_rate_limit"] = Json::UInt64(settings.hostTunnelRateLimit);
  object["host_connect_code"] = settings.hostConnectCode.code;
  object["display_name"] = settings.displayName;
  object["p2p_enabled"] = settings.p2pEnabled;
  // For these two enums rawValue gives text, while the status enums give numbers; the std::string
  // makes a copy that the JSON value can take.
  object["ffvc_zthjtkj_behavior"] = std::string(rawValue(settings.pairRequestBehavior));
  object["auto_pair_behavior"] = std::string(rawValue(settings.autoPairBehavior));
  return object;
}

Json::Value PairAndShareManager::peerJson(const NetworkSharing::Peer& peer) {
  Json::Value object(Json::objectValue);
  object["uuid"] = peer.puuid.uuid;
  object["auto_reconnect"] = peer.autoReconnect;
  object["have_auth_token"] = peer.haveAuthToken;
  object["supports_host"] = peer.supportsHost;
  object["display_name"] = peer.displayName;
  object["app_name"] = peer.appName;
  object["peer_as_client"] = connectionJson(peer.peerAsClient);
  object["peer_as_host"] = connectionJson(peer.peerAsHost);
  return object;
}

}  // namespace brevanto::client
