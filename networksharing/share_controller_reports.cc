// What the sharing controller tells the user interfaces: its local-API events, the debounced
// shares report with each peer's live status and usage, new-peer events and the sharing
// statistics of the engine's network report.

#include <map>
#include <utility>

#include "base/ws_api_sender.h"
#include "localization/translator.h"
#include "networksharing/caching_secure_storage.h"
#include "networksharing/keys.h"
#include "networksharing/peer_records.h"
#include "networksharing/peer_usage_store.h"
#include "networksharing/share_connection_client.h"
#include "networksharing/share_controller.h"
#include "rtc_base/logging.h"

namespace networksharing {
namespace {

void SendEvent(brevanto::IWsApiSender* sender, const char* name, const Json::Value& payload) {
  if (sender) sender->send(sender->buildApiString(name, payload));
}

bool HasToken(brevanto::ISecureStorageProvider* tokens, const std::string& uuid) {
  return tokens && !uuid.empty() && !tokens->getSecureStorage(ShareConnection::getAuthTokenKeyFor(uuid)).empty();
}

int StatusOf(const Json::Value& role, const char* key) {
  const Json::Value& status = Member(role, key);
  return status.isInt() ? status.asInt() : 0;
}

}  // namespace

void ShareController::sendEvent(const char* name, const Json::Value& payload) const {
  SendEvent(apiSender_, name, payload);
}

void ShareController::sendPeerStatusEvent(const std::string& uuid, int peerStatus, int tunnelStatus, int type,
                                          const std::string& message) const {
  Json::Value payload(Json::objectValue);
  payload[ApiKeys::peer_role] = ApiKeys::host;
  payload[ApiKeys::uuid] = uuid;
  payload[ApiKeys::peerStatus] = peerStatus;
  payload[ApiKeys::tunnelStatus] = tunnelStatus;
  payload[ApiKeys::type] = type;
  payload[ApiKeys::msg] = message.empty() ? message : brevanto::localization::translate(message);
  sendEvent(ApiEvents::peerStatusChange, payload);
}

void ShareController::scheduleReport() {
  schedule(MSG_REPORT_SHARES, kReportDebounceMs, "debounceSharesAvailableMessage");
}

std::vector<ShareController::ConnectionSnapshot> ShareController::snapshotConnections() const {
  std::vector<ConnectionSnapshot> snapshots;
  snapshots.reserve(clients_.size());
  for (const auto& link : clients_) {
    snapshots.push_back({link->getPeerUserData().uuid, link->getPeerUserData().displayName, true,
                         link->getPeerStatus(), link->getTunnelStatus()});
  }
  return snapshots;
}

void ShareController::reportSharesAvailable() {
  thread_->Clear(this, MSG_REPORT_SHARES);
  if (apiSender_) {
    if (brevanto::PeerUsageStore* db = brevanto::PeerUsageStore::Open()) {
      // The usage queries run on the database's thread, off the engine's.
      db->thread()->PostTask(
          [sender = apiSender_, tokens = secureStorage_, snapshots = snapshotConnections()] {
            SendEvent(sender, ApiEvents::sharesAvailable, buildAvailableShares(snapshots, tokens.get()));
          },
          webrtc::Location("reportNetworkShareAvailablePeers", __FILE__, __LINE__));
    } else {
      sendEvent(ApiEvents::sharesAvailable, getAvailableShares());
    }
  }
  reportNewShares();
}

Json::Value ShareController::getAvailableShares() {
  return buildAvailableShares(snapshotConnections(), secureStorage_.get());
}

Json::Value ShareController::buildAvailableShares(const std::vector<ConnectionSnapshot>& snapshots,
                                                  brevanto::ISecureStorageProvider* tokens) {
  // Copied under the settings lock without the network caches, which are the bulk of a
  // record and never reported.
  Json::Value entries(Json::arrayValue);
  {
    PeerRecordsLock lock;
    for (const Json::Value& record : lock.view()) {
      Json::Value& entry = entries.append(Json::Value(record.isObject() ? Json::objectValue : Json::nullValue));
      if (!record.isObject()) continue;
      for (auto it = record.begin(); it != record.end(); ++it) {
        const std::string name = it.name();
        if (name != ApiKeys::networkCache) entry[name] = *it;
      }
    }
  }
  std::map<std::string, Json::ArrayIndex> indexOf;
  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
    Json::Value& entry = entries[i];
    if (!entry.isObject()) continue;
    for (const char* role : {ApiKeys::peer_as_host, ApiKeys::peer_as_client}) {
      Json::Value& statuses = ObjectMember(entry, role);
      statuses[ApiKeys::peerStatus] = 0;
      statuses[ApiKeys::tunnelStatus] = 0;
    }
    const std::string uuid = StringMember(entry, ApiKeys::uuid);
    entry[ApiKeys::have_auth_token] = HasToken(tokens, uuid);
    indexOf.emplace(uuid, i);
  }
  for (const ConnectionSnapshot& snapshot : snapshots) {
    auto it = indexOf.find(snapshot.uuid);
    if (snapshot.uuid.empty() || it == indexOf.end()) continue;
    Json::Value& entry = entries[it->second];
    if (!snapshot.displayName.empty()) entry[ApiKeys::display_name] = snapshot.displayName;
    if (snapshot.isHost) entry[ApiKeys::supports_host] = true;
    Json::Value& statuses = entry[snapshot.isHost ? ApiKeys::peer_as_host : ApiKeys::peer_as_client];
    statuses[ApiKeys::peerStatus] = snapshot.peerStatus;
    statuses[ApiKeys::tunnelStatus] = snapshot.tunnelStatus;
  }

  brevanto::PeerUsageStore* db = brevanto::PeerUsageStore::Open();
  Json::Value shares(Json::arrayValue);
  for (Json::Value& entry : entries) {
    if (!entry.isObject() || !BoolMember(entry, ApiKeys::initialized, false)) continue;
    Json::Value& host = entry[ApiKeys::peer_as_host];
    Json::Value& client = entry[ApiKeys::peer_as_client];
    if (StatusOf(host, ApiKeys::peerStatus) == 0 && StatusOf(client, ApiKeys::peerStatus) == 0 &&
        !BoolMember(entry, ApiKeys::have_auth_token, false)) {
      continue;
    }
    if (db) {
      const Json::Value usage = db->getPeerUsageData(StringMember(entry, ApiKeys::uuid));
      host[ApiKeys::usage] = Member(usage, ApiKeys::peer_as_host);
      client[ApiKeys::usage] = Member(usage, ApiKeys::peer_as_client);
    }
    for (const char* internal : {ApiKeys::networkCache, ApiKeys::reported, ApiKeys::unpaired, ApiKeys::initialized}) {
      entry.removeMember(internal);
    }
    shares.append(std::move(entry));
  }
  return shares;
}

void ShareController::reportNewShares() {
  PeerRecordsLock lock;
  if (lock.view().empty()) return;
  Json::Value& records = lock.records();
  bool changed = false;
  for (Json::Value& record : records) {
    if (!record.isObject() || BoolMember(record, ApiKeys::reported, false)) continue;
    const std::string name = StringMember(record, ApiKeys::display_name);
    // A peer is announced once its name is known.
    if (name.empty()) continue;
    const std::string uuid = StringMember(record, ApiKeys::uuid);
    if (!HasToken(secureStorage_.get(), uuid) && apiSender_ && !BoolMember(record, ApiKeys::unpaired, false)) {
      RTC_LOG(LS_INFO) << "new host available " << uuid;
      Json::Value payload(Json::objectValue);
      payload[ApiKeys::uuid] = uuid;
      payload[ApiKeys::display_name] = name;
      payload[ApiKeys::have_auth_token] = false;
      sendEvent(ApiEvents::newPeerAvailable, payload);
    }
    record[ApiKeys::reported] = true;
    changed = true;
  }
  if (changed) lock.save();
}

// Statistics

void ShareController::countActiveTunnel(const ShareConnection& link) {
  const UserData& peer = link.getPeerUserData();
  if (!peer.uuid.empty()) hostsUsed_.insert(peer.uuid);
  if (!peer.userId.empty() && !localUserData_.userId.empty() && peer.userId != localUserData_.userId) {
    usedOtherAccounts_ = true;
  }
}

void ShareController::GetTotalStats(Json::Value& stats) const {
  stats[StatKeys::advertisingHost] = advertisingHost_;
  stats[StatKeys::advertisingClient] = advertisingClient_;
  stats[StatKeys::hosts] = static_cast<Json::UInt>(hostsUsed_.size());
  stats[StatKeys::clients] = static_cast<Json::UInt>(clientsServed_.size());
  stats[StatKeys::otherAccounts] = usedOtherAccounts_;
}

void ShareController::ResetTotalStats() {
  advertisingHost_ = false;
  advertisingClient_ = clientEnabled_;
  hostsUsed_.clear();
  clientsServed_.clear();
  usedOtherAccounts_ = false;
  for (const auto& link : clients_) {
    if (link->getTunnelStatus() == ShareConnection::active) countActiveTunnel(*link);
  }
}

}  // namespace networksharing
