#include "networksharing/share_controller.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>

#include "base/jsonutil.h"
#include "base/system_data.h"
#include "foundation/notification_center.h"
#include "networksharing/caching_secure_storage.h"
#include "networksharing/keys.h"
#include "networksharing/mdns_discoverer.h"
#include "networksharing/peer_records.h"
#include "networksharing/peer_usage_store.h"
#include "networksharing/share_connection_client.h"
#include "networksharing/sharing_uuid.h"
#include "rtc_base/logging.h"

namespace networksharing {
namespace {

bool SameSubnet(const rtc::IPAddress& a, const rtc::IPAddress& b, uint32_t prefixLength) {
  const int bits = static_cast<int>(prefixLength);
  return a.family() == b.family() && rtc::TruncateIP(a, bits) == rtc::TruncateIP(b, bits);
}

// An address of `network`'s family that a link on it can reach: any IPv6 address, an IPv4
// one only inside its subnet.
bool ReachableOn(const rtc::IPAddress& address, const brevanto::NetworkData& network) {
  if (address.family() != network.ip.family()) return false;
  return address.family() == AF_INET6 || SameSubnet(address, network.ip, network.prefixLength);
}

}  // namespace

PeerRequestBehavior PeerRequestBehaviorFromString(const std::string& text) {
  if (text == "accept") return PAIR_REQUEST_ACCEPT;
  if (text == "reject") return PAIR_REQUEST_REJECT;
  return PAIR_REQUEST_ASK;
}

uint64_t randomId() {
  static std::mutex mutex;
  static std::mt19937 generator = [] {
    std::random_device device("/dev/urandom");
    return std::mt19937(device());
  }();
  std::uniform_int_distribution<uint64_t> distribution;
  std::lock_guard<std::mutex> lock(mutex);
  return distribution(generator);
}

std::string ShareController::LinkTokenStore::getSecureStorage(const std::string& name) {
  return owner_->secureStorage_ ? owner_->secureStorage_->getSecureStorage(name) : std::string();
}

void ShareController::LinkTokenStore::setSecureStorage(const std::string& name, const std::string& value) {
  if (owner_->secureStorage_) owner_->secureStorage_->setSecureStorage(name, value);
}

Json::Value ShareController::LinkTokenStore::getSecureStorageObject(const std::string& name) {
  return owner_->secureStorage_ ? owner_->secureStorage_->getSecureStorageObject(name) : Json::Value();
}

void ShareController::LinkTokenStore::setSecureStorageObject(const std::string& name, const Json::Value& value) {
  if (owner_->secureStorage_) owner_->secureStorage_->setSecureStorageObject(name, value);
}

ShareController::ShareController(rtc::Thread* thread, uint16_t)
    : thread_(thread), discoverer_(MdnsDiscoverer::create(thread)) {
  discoverer_->SignalShareFound.connect(this, &ShareController::OnNetworkShareAvailableFromDiscover);
  discoverer_->SignalDiscoveryState.connect(this, &ShareController::OnDiscovering);
  discoverer_->SignalLocalNetworkBlocked.connect(this, &ShareController::OnLocalNetworkBlocked);
  // The notice stays in this process; the browser that acts on it runs in the client's.
  resolveAgainObserver_ = foundation::NotificationCenter::Default().AddObserver(
      kRemoveFromServiceCacheNotification, [this](const std::string&, const std::string& object) {
        Json::Value payload;
        if (brevanto::ParseJsonBounded(object, brevanto::JsonParseLimits(), &payload) == brevanto::JsonParseResult::kOk &&
            payload.isObject()) {
          sendEvent(ApiEvents::resolveAgain, payload);
        }
      });
  thread_->PostDelayed(RTC_FROM_HERE, kTunnelCheckMs, this, MSG_TUNNEL_CHECK);
}

ShareController::~ShareController() {
  foundation::NotificationCenter::Default().RemoveObserver(resolveAgainObserver_);
  // No slot of the controller runs from here on, whatever the links do while they go.
  disconnect_all();
  thread_->Clear(this);
  // A shares report still queued on the database's thread reads the token cache.
  if (brevanto::PeerUsageStore* db = brevanto::PeerUsageStore::Open()) db->thread()->BlockingCall([] {});
  discoverer_->disableDiscovering(true);
  safetyFlag_->SetNotAlive();
  clients_.clear();
}

void ShareController::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_TUNNEL_CHECK:
      // Keeps the usage in the shares report fresh while traffic flows through a host.
      for (const auto& link : clients_) {
        if (link->hasActiveNonPausedTunnels()) {
          scheduleReport();
          break;
        }
      }
      thread_->PostDelayed(RTC_FROM_HERE, kTunnelCheckMs, this, MSG_TUNNEL_CHECK);
      break;
    case MSG_REPORT_SHARES:
      reportSharesAvailable();
      break;
    case MSG_PROACTIVE_CONNECT:
      proactiveConnect();
      break;
    case MSG_DISCOVER:
      runDiscover(true);
      break;
    default:
      break;
  }
}

void ShareController::setSecureStorageProvider(brevanto::ISecureStorageProvider* provider) {
  secureStorage_ = provider ? std::make_shared<CachingSecureStorage>(provider) : nullptr;
}

void ShareController::schedule(uint32_t id, int delayMs, const char* label) {
  thread_->Clear(this, id);
  thread_->PostDelayed(webrtc::Location(label, __FILE__, __LINE__), delayMs, this, id);
}

// Identity

void ShareController::setUserData(const UserData& userData) {
  if (userData == localUserData_ && userData.displayName == localUserData_.displayName &&
      userData.appName == localUserData_.appName) {
    return;
  }
  const bool reset = !localUserData_.directory.empty() &&
                     (userData.directory != localUserData_.directory ||
                      (!userData.allowCrossDirectory && localUserData_.allowCrossDirectory));
  localUserData_ = userData;
  if (reset) {
    resetAllPeers();
    return;
  }
  RTC_LOG(LS_INFO) << "user data changed";
  for (const auto& link : std::vector(clients_)) {
    link->updateLocalUserData(localUserData_);
    if (!link->isConnected()) link->connect();
  }
  schedule(MSG_DISCOVER, kDiscoverDelayMs, "discover");
}

void ShareController::resetAllPeers() {
  RTC_LOG(LS_INFO) << "directory changed, disconnecting and resetting all settings";
  for (const auto& link : std::vector(clients_)) {
    if (link->isConnected()) link->sendUnpair();
    // The link is dropped now rather than a second later, so it ends here and its tunnels
    // are reported closed first.
    link->disconnect();
  }
  clients_.clear();
  brevanto::PeerUsageStore* db = brevanto::PeerUsageStore::Open();
  {
    PeerRecordsLock lock;
    for (const Json::Value& record : lock.view()) {
      const std::string uuid = StringMember(record, ApiKeys::uuid);
      if (!isCanonicalUuid(uuid)) continue;
      if (secureStorage_) secureStorage_->setSecureStorage(ShareConnection::getAuthTokenKeyFor(uuid), std::string());
      if (db) db->removePeerUsageData(uuid);
    }
    lock.records() = Json::Value(Json::arrayValue);
    lock.save();
  }
  reportSharesAvailable();
}

std::string ShareController::getDefaultDisplayName() const { return systemdata_get_hostnamelike(); }

std::string ShareController::getDisplayName() const {
  return localUserData_.displayName.empty() ? getDefaultDisplayName() : localUserData_.displayName;
}

std::string ShareController::getPeerDisplayName(const std::string& uuid) const {
  PeerRecordsLock lock;
  const Json::Value& records = lock.view();
  const int index = FindPeerRecord(records, uuid);
  return index < 0 ? std::string() : StringMember(records[index], ApiKeys::display_name);
}

bool ShareController::peerHasAuthToken(const std::string& uuid) {
  return secureStorage_ && !uuid.empty() &&
         !secureStorage_->getSecureStorage(ShareConnection::getAuthTokenKeyFor(uuid)).empty();
}

// Discovery

void ShareController::discover(bool userRequest) {
  if (userRequest) {
    schedule(MSG_DISCOVER, kDiscoverDelayMs, "discover");
  } else {
    runDiscover(false);
  }
}

void ShareController::runDiscover(bool forced) {
  // A forced run opens a fresh window rather than extending the open one.
  if (forced) discoverer_->disableDiscovering(false);
  if (!clientEnabled_ || localUserData_.uuid.empty()) {
    discoverer_->signalDiscoveryState();
    return;
  }
  discoverer_->discover(forced ? kForcedDiscoveryMs : kDiscoveryMs, localUserData_, peerNetworks_, 0, clientEnabled_);
  if (forced) schedule(MSG_PROACTIVE_CONNECT, kProactiveConnectDelayMs, "runDiscover");
}

void ShareController::setAlwaysOnDiscovery(bool alwaysOn) {
  discoverer_->setAlwaysOnDiscovery(alwaysOn);
  if (alwaysOn) runDiscover(false);
}

void ShareController::reportDiscovering() { discoverer_->signalDiscoveryState(); }

void ShareController::OnDiscovering(const Json::Value& state) {
  sendEvent(ApiEvents::discovery, state);
  // Links exchange heartbeats only while a discovery window is open.
  const bool discovering = BoolMember(state, ApiKeys::discovering, false);
  for (const auto& link : std::vector(clients_)) link->enableHeartbeats(discovering);
}

void ShareController::OnLocalNetworkBlocked() {
  sendEvent(ApiEvents::localNetworkBlocked, Json::Value(Json::objectValue));
  discoverer_->disableDiscovering(true);
}

void ShareController::OnNetworkShareAvailableFromDiscover(const NetworkShareData& share) {
  OnNetworkShareAvailable(share, DISCOVERY, brevanto::NetworkData());
}

// Admission

bool ShareController::isUsableShareAddress(const rtc::IPAddress& address) const {
  const rtc::IPAddress ip = address.Normalized();
  return !ip.IsNil() && !rtc::IPIsAny(ip) && !rtc::IPIsLoopback(ip) && !rtc::IPIsLinkLocal(ip);
}

void ShareController::refuse(const NetworkShareData& share, NetworkShareSource source, const std::string& why,
                             brevanto::LoginErrorType type, const char* errorKey) {
  RTC_LOG(LS_WARNING) << "ignoring network share from " << share.uuid << why;
  if (source == CONNECT_CODE) sendPeerStatusEvent(share.uuid, 0, 0, type, errorKey);
}

void ShareController::OnNetworkShareAvailable(const NetworkShareData& share, NetworkShareSource source,
                                              const brevanto::NetworkData&) {
  admit(share, source, false);
}

void ShareController::admit(NetworkShareData share, NetworkShareSource source, bool pairRequest) {
  // Only the controller's own gateway probes start without the host's identity.
  if (share.uuid.empty() ? source != GATEWAY_PROBE : !isCanonicalUuid(share.uuid)) {
    RTC_LOG(LS_ERROR) << "network share (source " << source << ") without a usable peer uuid ignored";
    return;
  }
  if (!clientEnabled_) {
    refuse(share, source, " because using hosts is switched off", brevanto::CREDENTIAL_ERROR,
           ErrorKeys::receivingDisabled);
    return;
  }
  if (sameUuid(share.uuid, localUserData_.uuid)) {
    RTC_LOG(LS_INFO) << "ignoring network share from this device";
    return;
  }
  for (const rtc::IPAddress& address : share.addresses) {
    for (const brevanto::NetworkData& network : peerNetworks_) {
      if (address.Normalized() == network.ip.Normalized()) {
        RTC_LOG(LS_INFO) << "ignoring network share at " << address.ToString() << ", an address of this device";
        return;
      }
    }
  }
  const bool crossDirectory = source == CACHED_RECONNECT || source == GATEWAY_PROBE ||
                              (share.allowCrossDirectory && localUserData_.allowCrossDirectory);
  if (share.directory != localUserData_.directory && !crossDirectory) {
    refuse(share, source, " because it is in another directory", brevanto::ACCOUNT_ERROR,
           ErrorKeys::differentDirectory);
    return;
  }
  if (share.p2p) {
    refuse(share, source, " because peer-to-peer shares are not supported", brevanto::ACCOUNT_ERROR,
           ErrorKeys::p2pNotSupported);
    return;
  }

  std::vector<rtc::IPAddress> usable;
  for (const rtc::IPAddress& address : share.addresses) {
    if (isUsableShareAddress(address)) usable.push_back(address.Normalized());
  }
  share.addresses = std::move(usable);
  if (share.addresses.empty() || share.port <= 0 || share.port > 65535) {
    refuse(share, source, " because no valid address was found", brevanto::NETWORK_ERROR, ErrorKeys::shareNotOnNetwork);
    return;
  }

  if (share.localAddress.IsNil() || rtc::IPIsAny(share.localAddress)) {
    share.localAddress = rtc::IPAddress();
    for (const brevanto::NetworkData& network : peerNetworks_) {
      for (const rtc::IPAddress& address : share.addresses) {
        if (ReachableOn(address, network)) {
          share.localAddress = network.ip;
          share.scopeId = network.scopeId;
          break;
        }
      }
      if (!share.localAddress.IsNil()) break;
    }
    if (share.localAddress.IsNil()) {
      refuse(share, source, " because no local address was found", brevanto::NETWORK_ERROR,
             ErrorKeys::shareNotOnNetwork);
      return;
    }
  }
  const brevanto::NetworkData* network = nullptr;
  for (const brevanto::NetworkData& candidate : peerNetworks_) {
    if (candidate.ip == share.localAddress) {
      network = &candidate;
      break;
    }
  }
  if (!network) {
    refuse(share, source, " because local address " + share.localAddress.ToString() + " is not a known network",
           brevanto::NETWORK_ERROR, ErrorKeys::shareNotOnNetwork);
    return;
  }
  std::vector<rtc::IPAddress> reachable;
  for (const rtc::IPAddress& address : share.addresses) {
    if (ReachableOn(address, *network)) reachable.push_back(address);
  }
  share.addresses = std::move(reachable);
  if (share.addresses.empty()) {
    refuse(share, source, " because remote addresses all were unusable", brevanto::NETWORK_ERROR,
           ErrorKeys::shareNotOnNetwork);
    return;
  }
  const brevanto::NetworkData localNetwork = *network;

  if (source != CONNECT_CODE) {
    if (!findByHostUuid(share.uuid) && clients_.size() >= kMaxLinks) {
      RTC_LOG(LS_WARNING) << "ignoring network share from " << share.uuid << ": already " << kMaxLinks << " links";
      return;
    }
    if (peerRecordCount() >= kMaxPeerRecords) {
      PeerRecordsLock lock;
      if (share.uuid.empty() || FindPeerRecord(lock.view(), share.uuid) < 0) {
        RTC_LOG(LS_WARNING) << "ignoring network share from " << share.uuid << ": already " << kMaxPeerRecords
                            << " peer records";
        return;
      }
    }
  }

  bool autoReconnect = true;
  bool unpaired = false;
  const std::string cacheKey = share.localAddress.ToString();
  const Json::Value cacheEntry = share.toJson(kCacheShareForm);
  updateOrInsertPeerSetting(
      share.uuid,
      [&](Json::Value& record) {
        if (source != CONNECT_CODE) autoReconnect = BoolMember(record, ApiKeys::auto_reconnect, true);
        unpaired = BoolMember(record, ApiKeys::unpaired, false);
        if (!autoReconnect) return false;
        Json::Value& cache = ObjectMember(record, ApiKeys::networkCache);
        if (const Json::Value* stored = cache.find(cacheKey.data(), cacheKey.data() + cacheKey.size());
            stored && *stored == cacheEntry) {
          return false;
        }
        cache[cacheKey] = cacheEntry;
        return true;
      },
      false);
  if (!autoReconnect) {
    RTC_LOG(LS_INFO) << "not connecting to " << share.uuid << ": automatic reconnects are off for it";
    return;
  }
  if (source != CONNECT_CODE && isPeerInBackoff(share.uuid)) {
    RTC_LOG(LS_INFO) << "not connecting to " << share.uuid << " yet: backing off";
    return;
  }
  connectShare(share, source, unpaired, localNetwork, pairRequest);
}

// Proactive connects

void ShareController::proactiveConnect() {
  if (!clientEnabled_) return;
  PeerRecordsLock lock;
  for (const Json::Value& record : lock.view()) {
    const std::string uuid = StringMember(record, ApiKeys::uuid);
    if (!BoolMember(record, ApiKeys::supports_host, false) || !BoolMember(record, ApiKeys::auto_reconnect, true) ||
        !isCanonicalUuid(uuid) || !peerHasAuthToken(uuid)) {
      continue;
    }
    bool linked = false;
    for (const auto& link : linksOfPeer(uuid)) linked |= link->getPeerStatus() == ShareConnection::authenticated;
    if (linked) continue;
    const Json::Value& cache = Member(record, ApiKeys::networkCache);
    if (!cache.isObject()) continue;
    for (const brevanto::NetworkData& network : peerNetworks_) {
      const std::string key = network.ip.ToString();
      const Json::Value* entry = cache.find(key.data(), key.data() + key.size());
      NetworkShareData share;
      if (!entry || !NetworkShareData::FromJson(*entry, share, network.ip) || share.uuid != uuid) continue;
      // Admissions take the settings lock themselves and must not run under this one.
      thread_->PostTask(webrtc::SafeTask(safetyFlag_, [this, share] {
        RTC_LOG(LS_INFO) << "trying to reconnect to host " << share.uuid;
        admit(share, CACHED_RECONNECT, false);
      }));
    }
  }
  for (const brevanto::NetworkData& network : peerNetworks_) {
    const rtc::IPAddress& gateway = network.gateway;
    if (gateway.IsNil() || rtc::IPIsAny(gateway) || gateway == network.ip) continue;
    bool probing = false;
    for (const auto& link : clients_) {
      const std::vector<rtc::IPAddress>& addresses = link->getNetworkShareData().addresses;
      probing |= std::find(addresses.begin(), addresses.end(), gateway) != addresses.end();
    }
    if (probing) continue;
    NetworkShareData probe;
    probe.allowCrossDirectory = true;
    probe.addresses.push_back(gateway);
    probe.port = kGatewayProbePort;
    probe.localAddress = network.ip;
    probe.scopeId = network.scopeId;
    thread_->PostTask(webrtc::SafeTask(safetyFlag_, [this, probe] {
      RTC_LOG(LS_INFO) << "trying to connect to gateway " << probe.addresses.front().ToString();
      admit(probe, GATEWAY_PROBE, false);
    }));
  }
}

// Pairing

void ShareController::setAutoPairBehavior(AutoPairBehavior behavior) {
  if (behavior == autoPairBehavior_) return;
  autoPairBehavior_ = behavior;
  for (const auto& link : std::vector(clients_)) link->setAutoPairBehavior(behavior);
}

void ShareController::OnPeerPairRequest(ShareConnection* link) {
  const UserData peer = link->getPeerUserData();
  switch (pairRequestBehavior_) {
    case PAIR_REQUEST_REJECT:
      RTC_LOG(LS_INFO) << "auto rejecting pair request from " << peer.uuid;
      allowPeerPair(peer.uuid, false);
      return;
    case PAIR_REQUEST_ACCEPT:
      RTC_LOG(LS_INFO) << "auto accepting pair request from " << peer.uuid;
      allowPeerPair(peer.uuid, true);
      return;
    case PAIR_REQUEST_ASK:
      break;
  }
  if (ShareConnection::ShouldAutoPair(autoPairBehavior_, localUserData_, peer)) {
    allowPeerPair(peer.uuid, true);
    return;
  }
  Json::Value payload(Json::objectValue);
  payload[ApiKeys::uuid] = peer.uuid;
  payload[ApiKeys::display_name] = peer.displayName;
  payload[ApiKeys::have_auth_token] = false;
  sendEvent(ApiEvents::authRequest, payload);
}

void ShareController::allowPeerPair(const std::string& given, bool allow) {
  const std::string uuid = knownPeerUuid(given);
  if (uuid.empty()) {
    RTC_LOG(LS_ERROR) << "allowPeerPair: not a peer uuid, ignored";
    return;
  }
  RTC_LOG(LS_INFO) << "allowing pair with uuid " << uuid << ": " << allow;
  if (peerHasAuthToken(uuid)) OnPeerAuthTokenChanged(uuid, getPeerDisplayName(uuid), true);
  const auto links = linksOfPeer(uuid);
  for (const auto& link : links) {
    RTC_LOG(LS_INFO) << "allowing pair with uuid " << uuid << " on host connection";
    link->allowPairRequest(allow);
  }
  if (links.empty()) {
    RTC_LOG(LS_WARNING) << "no peer found with uuid " << uuid;
    sendPeerStatusEvent(uuid, 0, 0, brevanto::CREDENTIAL_ERROR, ErrorKeys::noPeerFound);
  }
}

void ShareController::requestPeerPair(const std::string& given) {
  const std::string uuid = knownPeerUuid(given);
  if (uuid.empty()) {
    RTC_LOG(LS_ERROR) << "requestPeerPair: not a peer uuid, ignored";
    return;
  }
  RTC_LOG(LS_INFO) << "requesting pair with uuid " << uuid;
  reconnectOrPair(uuid);
}

void ShareController::unpairPeer(const std::string& given) {
  // The usage database removes by prefix: anything but a whole uuid would reach other peers.
  const std::string uuid = knownPeerUuid(given);
  if (uuid.empty()) {
    RTC_LOG(LS_ERROR) << "unpairPeer: not a peer uuid, ignored";
    return;
  }
  if (secureStorage_) secureStorage_->setSecureStorage(ShareConnection::getAuthTokenKeyFor(uuid), std::string());
  OnPeerAuthTokenChanged(uuid, getPeerDisplayName(uuid), false);
  for (const auto& link : linksOfPeer(uuid)) {
    RTC_LOG(LS_INFO) << "unpairing host with uuid " << uuid;
    link->sendUnpair();
    link->delayedDisconnect();
  }
  if (brevanto::PeerUsageStore* db = brevanto::PeerUsageStore::Open()) db->removePeerUsageData(uuid);
  removeAllSettingsForPeer(uuid);
  reportSharesAvailable();
}

void ShareController::OnPeerAuthTokenChanged(const std::string& uuid, const std::string& displayName, bool haveToken) {
  Json::Value payload(Json::objectValue);
  payload[ApiKeys::uuid] = uuid;
  payload[ApiKeys::display_name] = displayName;
  payload[ApiKeys::have_auth_token] = haveToken;
  sendEvent(ApiEvents::peerPairChange, payload);
  if (haveToken) {
    for (const auto& link : linksOfPeer(uuid)) {
      if (link->getPeerStatus() == ShareConnection::unauthenticated) link->resendAuthToken();
    }
  }
  scheduleReport();
}

void ShareController::OnLinkAuthTokenChanged(ShareConnection* link, bool haveToken) {
  OnPeerAuthTokenChanged(link->getPeerUserData().uuid, link->getPeerUserData().displayName, haveToken);
}

void ShareController::OnPeerRemoveSettings(ShareConnection* link) {
  removeAllSettingsForPeer(link->getPeerUserData().uuid);
  reportSharesAvailable();
}

void ShareController::OnPeerDisplayNameChanged(ShareConnection* link, const std::string& name) {
  const UserData& peer = link->getPeerUserData();
  bool allowAsHost = true;
  updateOrInsertPeerSetting(
      peer.uuid,
      [&](Json::Value& record) {
        if (!name.empty()) record[ApiKeys::display_name] = name;
        if (!peer.appName.empty()) record[ApiKeys::app_name] = peer.appName;
        allowAsHost = BoolMember(Member(record, ApiKeys::peer_as_host), ApiKeys::allow, true);
        return true;
      },
      false);
  // A link made without the host's uuid (a gateway probe) learns who it reached only now,
  // and must not use a host the user refused.
  if (!allowAsHost && link->isTunnelAllowed()) link->setTunnelAllowed(false);
}

// Peer records

bool ShareController::updateOrInsertPeerSetting(const std::string& uuid, const PeerEdit& edit, bool reportNow) {
  if (uuid.empty()) return false;
  {
    PeerRecordsLock lock;
    Json::Value& records = lock.records();
    const int index = FindPeerRecord(records, uuid);
    if (index < 0) {
      Json::Value record(Json::objectValue);
      WriteNewPeerRecordValues(record, uuid);
      edit(record);
      records.append(std::move(record));
    } else {
      Json::Value& record = records[index];
      // An unpaired marker becomes a known record again; its "unpaired" stays.
      const bool reinitialised = !BoolMember(record, ApiKeys::initialized, false);
      if (reinitialised) WriteNewPeerRecordValues(record, uuid);
      if (!edit(record) && !reinitialised) return false;
    }
    lock.save();
  }
  if (reportNow) {
    reportSharesAvailable();
  } else {
    scheduleReport();
  }
  return true;
}

void ShareController::removeAllSettingsForPeer(const std::string& uuid) {
  if (uuid.empty()) return;
  PeerRecordsLock lock;
  ReplaceWithUnpairedMarker(lock.records(), uuid);
  lock.save();
}

bool ShareController::wasPeerMetAt(const std::string& uuid, const rtc::IPAddress& address) const {
  if (uuid.empty()) return false;
  PeerRecordsLock lock;
  const Json::Value& records = lock.view();
  const int index = FindPeerRecord(records, uuid);
  if (index < 0) return false;
  const Json::Value& cache = Member(records[index], ApiKeys::networkCache);
  if (!cache.isObject()) return false;
  for (const Json::Value& entry : cache) {
    NetworkShareData share;
    if (!NetworkShareData::FromJson(entry, share)) continue;
    for (const rtc::IPAddress& known : share.addresses) {
      if (known.Normalized() == address.Normalized()) return true;
    }
  }
  return false;
}

size_t ShareController::peerRecordCount() const {
  PeerRecordsLock lock;
  return lock.view().size();
}

}  // namespace networksharing
