// The link side of the sharing controller: creating and reusing links to hosts, connect
// codes and known hosts, per-peer settings, back-off, the tunnel target and shared tunnels.

#include <algorithm>
#include <utility>

#include "networksharing/keys.h"
#include "networksharing/mdns_discoverer.h"
#include "networksharing/peer_adapter_guid.h"
#include "networksharing/peer_records.h"
#include "networksharing/share_connection_client.h"
#include "networksharing/share_controller.h"
#include "networksharing/sharing_uuid.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace networksharing {
namespace {

constexpr int64_t kBackoffDelaysMs[] = {5000, 30000, 60000};

// The peer uuid and tunnel id of a peer-as-host adapter guid; false for any other guid.
bool TunnelOfGuid(const std::string& guid, std::string* uuid, std::string* tunnelId) {
  if (!isPeerAsHostAdapterGuid(guid, uuid, tunnelId)) return false;
  if (isCanonicalUuid(*uuid)) return true;
  RTC_LOG(LS_ERROR) << "adapter guid without a peer uuid ignored";
  return false;
}

}  // namespace

std::shared_ptr<ShareConnectionClient> ShareController::findByHostUuid(const std::string& uuid) const {
  if (uuid.empty()) return nullptr;
  for (const auto& link : clients_) {
    if (link->getNetworkShareData().uuid == uuid) return link;
  }
  return nullptr;
}

std::string ShareController::knownPeerUuid(const std::string& given) const {
  if (!isCanonicalUuid(given)) return std::string();
  for (const auto& link : clients_) {
    for (const std::string& known : {link->getPeerUserData().uuid, link->getNetworkShareData().uuid}) {
      if (sameUuid(known, given)) return known;
    }
  }
  PeerRecordsLock lock;
  for (const Json::Value& record : lock.view()) {
    const std::string known = StringMember(record, ApiKeys::uuid);
    if (sameUuid(known, given)) return known;
  }
  return given;
}

std::vector<std::shared_ptr<ShareConnectionClient>> ShareController::linksOfPeer(const std::string& uuid) const {
  std::vector<std::shared_ptr<ShareConnectionClient>> links;
  if (uuid.empty()) return links;
  for (const auto& link : clients_) {
    if (link->getPeerUserData().uuid == uuid) links.push_back(link);
  }
  return links;
}

void ShareController::connectShare(const NetworkShareData& share, NetworkShareSource source, bool unpaired,
                                   const brevanto::NetworkData& network, bool pairRequest) {
  std::shared_ptr<ShareConnectionClient> link = findByHostUuid(share.uuid);
  if (link) {
    if (link->updateNetworkShareData(share, network, pairRequest)) {
      OnPeerHostStatusChanged(link.get(), link->getPeerStatus(), link->getTunnelStatus());
    }
  } else {
    RTC_LOG(LS_INFO) << "have new network share for uuid: " << share.uuid;
    link = std::make_shared<ShareConnectionClient>(
        thread_, &linkTokens_, randomId(), share, network,
        [this](const std::string& uuid, const rtc::IPAddress& address) { return wasPeerMetAt(uuid, address); });
    link->updateLocalUserData(localUserData_);
    link->SignalTunnelOpened.connect(this, &ShareController::OnNetworkSharingClientTunnelOpened);
    link->SignalTunnelClosed.connect(this, &ShareController::OnNetworkSharingClientTunnelClosed);
    link->SignalConnectionClosed.connect(this, &ShareController::OnClientConnectionClosed);
    link->SignalStatusChanged.connect(this, &ShareController::OnPeerHostStatusChanged);
    link->SignalDisplayNameChanged.connect(this, &ShareController::OnPeerDisplayNameChanged);
    link->SignalError.connect(this, &ShareController::OnPeerHostConnectionError);
    link->SignalAuthTokenChanged.connect(this, &ShareController::OnLinkAuthTokenChanged);
    link->SignalPairRequest.connect(this, &ShareController::OnPeerPairRequest);
    link->SignalRemoveSettings.connect(this, &ShareController::OnPeerRemoveSettings);
    link->enableHeartbeats(discoverer_->discovering());
    // A peer that dissolved the pair is paired again only when the user asks for it.
    link->setAutoPairBehavior(source != CONNECT_CODE && unpaired ? AUTO_PAIR_MANUAL : autoPairBehavior_);
    link->setPairRequested(pairRequest);
    clients_.push_back(link);
    bool allowAsHost = true;
    const bool recorded = updateOrInsertPeerSetting(
        share.uuid,
        [&](Json::Value& record) {
          if (!share.displayName.empty()) record[ApiKeys::display_name] = share.displayName;
          if (!share.appName.empty()) record[ApiKeys::app_name] = share.appName;
          record[ApiKeys::supports_host] = true;
          if (source == CONNECT_CODE) record[ApiKeys::unpaired] = false;
          allowAsHost = BoolMember(Member(record, ApiKeys::peer_as_host), ApiKeys::allow, true);
          return true;
        },
        false);
    // Outside the settings lock: the link reports its new status at once.
    if (recorded) link->setTunnelAllowed(allowAsHost);
  }
  if (!link->isConnected()) {
    RTC_LOG(LS_INFO) << "connecting to uuid: " << share.uuid;
    link->connect();
  }
  link->requestTunnelSocket(tunnelSocketAddress_);
}

// Link slots

void ShareController::OnNetworkSharingClientTunnelOpened(const ShareTunnelMessage& tunnel) {
  SignalNetworkSharingClientTunnelOpened(tunnel);
  scheduleReport();
}

void ShareController::OnNetworkSharingClientTunnelClosed(const ShareTunnelMessage& tunnel) {
  SignalNetworkSharingClientTunnelClosed(tunnel);
  scheduleReport();
}

void ShareController::OnClientConnectionClosed(ShareConnectionClient* link, bool requested) {
  // Ends this device asked for (switching off, unpairing, a lost network) are no failures.
  if (!requested) recordPeerConnectionFailure(link->getNetworkShareData().uuid);
  // The link is inside its own signal: it is dropped from a task.
  const uint64_t id = link->getConnectionId();
  thread_->PostTask(webrtc::SafeTask(safetyFlag_, [this, id] { removeClient(id); }));
  scheduleReport();
}

void ShareController::removeClient(uint64_t connectionId) {
  auto it = std::remove_if(clients_.begin(), clients_.end(), [connectionId](const auto& link) {
    return link->getConnectionId() == connectionId;
  });
  if (it == clients_.end()) return;
  RTC_LOG(LS_INFO) << "removing client with id " << connectionId;
  // Out of the list before they go, so that nothing their destructors reach walks a list that
  // is being changed.
  std::vector<std::shared_ptr<ShareConnectionClient>> removed(std::make_move_iterator(it),
                                                              std::make_move_iterator(clients_.end()));
  clients_.erase(it, clients_.end());
}

void ShareController::OnPeerHostStatusChanged(ShareConnection* link, ShareConnection::PeerStatus peerStatus,
                                              ShareConnection::TunnelStatus tunnelStatus) {
  const std::string& uuid = link->getPeerUserData().uuid;
  if (peerStatus > ShareConnection::disconnected) resetPeerBackoff(uuid);
  scheduleReport();
  sendPeerStatusEvent(uuid, peerStatus, tunnelStatus, 0, std::string());
  if (tunnelStatus == ShareConnection::active) countActiveTunnel(*link);
}

void ShareController::OnPeerHostConnectionError(ShareConnection* link, brevanto::LoginErrorType type,
                                                const std::string& key) {
  sendPeerStatusEvent(link->getPeerUserData().uuid, link->getPeerStatus(), link->getTunnelStatus(), type, key);
}

// Back-off

void ShareController::recordPeerConnectionFailure(const std::string& uuid) {
  if (uuid.empty()) return;
  PeerBackoff& entry = backoff_[uuid];
  const int64_t delay = kBackoffDelaysMs[std::min<size_t>(entry.failures, std::size(kBackoffDelaysMs) - 1)];
  ++entry.failures;
  entry.nextAttemptMs = rtc::TimeMillis() + delay;
  RTC_LOG(LS_INFO) << uuid << " connection failed, backoff " << delay << "ms (attempt " << entry.failures << ")";
}

bool ShareController::isPeerInBackoff(const std::string& uuid) const {
  auto it = backoff_.find(uuid);
  return it != backoff_.end() && rtc::TimeMillis() < it->second.nextAttemptMs;
}

// Client switch and local networks

void ShareController::setClientEnabled(bool enabled) {
  if (enabled != clientEnabled_) {
    clientEnabled_ = enabled;
    RTC_LOG(LS_INFO) << "client enabled changed to " << enabled;
    const auto links = clients_;
    if (enabled) {
      for (const auto& link : links) {
        if (!link->isConnected()) link->connect();
      }
    } else {
      for (const auto& link : links) link->disconnect();
      clients_.clear();
    }
    schedule(MSG_DISCOVER, kDiscoverDelayMs, "discover");
  }
  if (enabled) advertisingClient_ = true;
}

void ShareController::setPeerNetworks(const brevanto::NetworkDataList& networks) {
  if (networks == peerNetworks_) return;
  peerNetworks_ = networks;
  RTC_LOG(LS_INFO) << "networks changed";
  for (const auto& link : std::vector(clients_)) {
    const brevanto::NetworkData& own = link->getPeerNetworkData();
    const bool kept = std::any_of(peerNetworks_.begin(), peerNetworks_.end(), [&own](const brevanto::NetworkData& n) {
      return n.name == own.name && n.ip == own.ip;
    });
    if (!kept) {
      RTC_LOG(LS_INFO) << "peer network went away, disconnecting";
      link->peerNetworkRemoved();
    }
  }
  schedule(MSG_DISCOVER, kDiscoverDelayMs, "discover");
}

// Connect codes and known hosts

void ShareController::connectTo(const std::string& connectCode) {
  NetworkShareData share;
  if (!NetworkShareData::FromString(connectCode, share)) {
    RTC_LOG(LS_WARNING) << "bad connect code";
    sendPeerStatusEvent(std::string(), 0, 0, brevanto::CREDENTIAL_ERROR, ErrorKeys::badConnectCode);
    return;
  }
  if (share.secretKey.empty()) {
    RTC_LOG(LS_WARNING) << "no secret key";
    sendPeerStatusEvent(std::string(), 0, 0, brevanto::CREDENTIAL_ERROR, ErrorKeys::badConnectCode);
    return;
  }
  if (!share.addresses.empty() && share.port != 0) {
    RTC_LOG(LS_INFO) << "about to call OnNetworkShareAvailable for " << share.uuid;
    admit(share, CONNECT_CODE, false);
    return;
  }
  connectTo(share.uuid, share.secretKey, false);
}

void ShareController::connectTo(const std::string& uuid, const std::string& secretKey, bool pairRequest) {
  NetworkShareData share;
  if (const auto link = findByHostUuid(uuid)) {
    share = link->getNetworkShareData();
  } else {
    PeerRecordsLock lock;
    const Json::Value& records = lock.view();
    const int index = FindPeerRecord(records, uuid);
    const Json::Value& cache = index < 0 ? Json::Value::nullSingleton() : Member(records[index], ApiKeys::networkCache);
    bool found = false;
    for (const brevanto::NetworkData& network : peerNetworks_) {
      const Json::Value& entry = Member(cache, network.ip.ToString().c_str());
      if (entry.isObject()) {
        found = NetworkShareData::FromJson(entry, share, network.ip);
        break;
      }
    }
    if (!found && Member(cache, "").isObject()) NetworkShareData::FromJson(Member(cache, ""), share);
  }
  if (share.uuid.empty()) {
    RTC_LOG(LS_WARNING) << "no host with uuid " << uuid;
    sendPeerStatusEvent(uuid, 0, 0, brevanto::CREDENTIAL_ERROR, ErrorKeys::noPeerFound);
    return;
  }
  // A pair request asks the host for a token instead of presenting an old key.
  if (pairRequest) {
    share.secretKey.clear();
  } else if (!secretKey.empty()) {
    share.secretKey = secretKey;
  }
  RTC_LOG(LS_INFO) << "about to call OnNetworkShareAvailable for " << share.uuid;
  admit(share, CONNECT_CODE, pairRequest);
}

void ShareController::reconnectTo(const std::string& given) {
  const std::string uuid = knownPeerUuid(given);
  if (uuid.empty()) {
    RTC_LOG(LS_ERROR) << "reconnectTo: not a peer uuid, ignored";
    return;
  }
  RTC_LOG(LS_INFO) << "reconnecting to peer with uuid " << uuid;
  reconnectOrPair(uuid);
}

void ShareController::reconnectOrPair(const std::string& uuid) {
  if (peerHasAuthToken(uuid)) {
    RTC_LOG(LS_INFO) << "already have auth token for uuid " << uuid;
    OnPeerAuthTokenChanged(uuid, getPeerDisplayName(uuid), true);
    connectTo(uuid, std::string(), true);
    return;
  }
  const auto links = linksOfPeer(uuid);
  for (const auto& link : links) {
    RTC_LOG(LS_INFO) << "requesting pair with uuid " << uuid << " on host connection";
    link->sendPairRequest();
  }
  if (!links.empty()) return;
  RTC_LOG(LS_INFO) << "no existing connection and no auth token for " << uuid << ", calling connectTo to request a pair";
  connectTo(uuid, std::string(), true);
}

// Per-peer settings

void ShareController::setPeerReconnect(const std::string& given, bool reconnect) {
  const std::string uuid = knownPeerUuid(given);
  if (uuid.empty()) {
    RTC_LOG(LS_ERROR) << "setPeerReconnect: not a peer uuid, ignored";
    return;
  }
  updateOrInsertPeerSetting(
      uuid,
      [reconnect](Json::Value& record) {
        record[ApiKeys::auto_reconnect] = reconnect;
        return true;
      },
      true);
}

void ShareController::setPeerAllowAsHost(const std::string& given, bool allow) {
  const std::string uuid = knownPeerUuid(given);
  if (uuid.empty()) {
    RTC_LOG(LS_ERROR) << "setPeerAllowAsHost: not a peer uuid, ignored";
    return;
  }
  for (const auto& link : linksOfPeer(uuid)) link->setTunnelAllowed(allow);
  updateOrInsertPeerSetting(
      uuid,
      [allow](Json::Value& record) {
        ObjectMember(record, ApiKeys::peer_as_host)[ApiKeys::allow] = allow;
        return true;
      },
      true);
}

// Tunnels

void ShareController::setTunnelSocketAddress(const rtc::SocketAddress& address) {
  if (address == tunnelSocketAddress_) return;
  RTC_LOG(LS_INFO) << "setting tunnel address to " << address.ToString();
  tunnelSocketAddress_ = address;
  for (const auto& link : std::vector(clients_)) link->requestTunnelSocket(address);
}

std::vector<ShareTunnelMessage> ShareController::getActiveSharingTunnels() const {
  std::vector<ShareTunnelMessage> tunnels;
  for (const auto& link : clients_) {
    for (ShareTunnelMessage& tunnel : link->getActiveShareTunnels()) {
      if (tunnel.tunnel_address.port() != 0) tunnels.push_back(std::move(tunnel));
    }
  }
  return tunnels;
}

void ShareController::pauseTunnel(const std::string& peerAdapterGuid) {
  std::string uuid, tunnelId;
  if (!TunnelOfGuid(peerAdapterGuid, &uuid, &tunnelId)) return;
  for (const auto& link : linksOfPeer(uuid)) {
    RTC_LOG(LS_INFO) << "pausing tunnel " << tunnelId << " on host connection for peer " << uuid;
    link->sendPauseTunnel(tunnelId);
  }
}

void ShareController::resumeTunnel(const std::string& peerAdapterGuid) {
  std::string uuid, tunnelId;
  if (!TunnelOfGuid(peerAdapterGuid, &uuid, &tunnelId)) return;
  for (const auto& link : linksOfPeer(uuid)) {
    RTC_LOG(LS_INFO) << "resuming tunnel " << tunnelId << " on host connection for peer " << uuid;
    link->sendResumeTunnel(tunnelId);
  }
}

}  // namespace networksharing
