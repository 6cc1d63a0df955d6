// The per-adapter commands of the local API (priority, rates, limits, directional modes,
// Wi-Fi and cellular facts, removal, usage reset, automatic priority), the adapter
// manager's own requests, the captive-portal sign-in commands and the network list
// ("report_networks"). The lock-down check runs before these handlers (OnMessage); they do
// the sharing-adapter checks. On "main".

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/service/server_request.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr int32_t kCaptiveRecheckMs = 5000;

const char kShareClientPriority[] = "{{SETTINGERROR.NETWORK_SHARE_CLIENT_PRIORITY}}";
const char kShareHostPriority[] = "{{SETTINGERROR.NETWORK_SHARE_HOST_PRIORITY}}";
const char kShareUnavailable[] = "{{SETTINGERROR.NETWORK_SHARE_SETTING_UNAVAILABLE}}";
const char kCaptiveMultiple[] = "{{SERVERREQ.CPLOGINDISCONNECTEDMULTIPLE}}";

template <class Record>
Record* AdapterRecordOf(rtc::Message* msg) {
  return dynamic_cast<Record*>(msg->pdata);
}

std::string Text(const Json::Value& object, const char* name) {
  const Json::Value* value = object.isObject() ? object.find(name, name + std::char_traits<char>::length(name)) : nullptr;
  return value && value->isString() ? value->asString() : std::string();
}

bool Flag(const Json::Value& object, const char* name) {
  const Json::Value* value = object.isObject() ? object.find(name, name + std::char_traits<char>::length(name)) : nullptr;
  return value && value->isBool() && value->asBool();
}

}  // namespace

void Brevanto::UpdateNetworks() {
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!manager) return;
  Json::Value entries(Json::arrayValue);
  manager->GetNetworksJson(entries, false, true);
  Json::Value connections(Json::arrayValue);
  transportChannel->GetTunnelConnectionsJson(connections);
  const bool live = IsTunnelUp(GetUserState());
  if (live && connections.isArray()) {
    if (std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false))
      proxy->getConnectionStats(connections);
  }

  // One object per guid, in the order the guids first appear; later entries add addresses.
  Json::Value networks(Json::arrayValue);
  std::map<std::string, Json::ArrayIndex> index_of;
  for (Json::Value& entry : entries) {
    const std::string guid = Text(entry, "guid");
    const Json::Value ip = entry.isObject() && entry.isMember("ip") ? entry["ip"] : Json::Value();
    auto found = index_of.find(guid);
    if (found != index_of.end()) {
      networks[found->second]["ipList"].append(ip);
      continue;
    }
    if (!entry.isObject()) continue;
    entry["ipList"] = Json::Value(Json::arrayValue);
    entry["ipList"].append(ip);
    index_of.emplace(guid, networks.size());
    networks.append(std::move(entry));
  }

  for (Json::Value& network : networks) {
    const std::string guid = Text(network, "guid");
    network["tunnelStateList"] = Json::Value(Json::arrayValue);
    int state = Flag(network, "sleeping") && live ? 2 : 0;
    if (connections.isArray()) {
      for (const Json::Value& connection : connections) {
        if (Text(connection, "guid") != guid) continue;
        const int connection_state = Flag(connection, "cnnct") ? 2 : 1;
        if (state < connection_state) state = connection_state;
        Json::Value item(Json::objectValue);
        item["localIp"] = connection.get("localIp", Json::Value());
        item["privateIp"] = connection.get("privateIp", Json::Value());
        item["connectionState"] = connection_state;
        item["protocol"] = connection.get("protocol", Json::Value());
        item["numConns"] = connection.get("numConns", Json::Value());
        network["tunnelStateList"].append(std::move(item));
      }
    }
    network["connectionState"] = state;
  }
  if (api) api->UpdateNetworks(networks);
}

void Brevanto::ReportCPLoginNetwork(const std::string& override_network) {
  if (!api) return;
  std::string network;
  bool enabled = false;
  if (!override_network.empty()) {
    network = override_network;
    enabled = true;
  } else if (std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false)) {
    if (proxy->getMode() == proxyproto::PROXY_CAPTIVE) {
      network = proxy->getCurrentCaptiveInterface();
      enabled = true;
    }
  }
  RTC_LOG(LS_INFO) << "ReportCPLoginNetwork, current = " << network << ", override = " << override_network;
  api->ReportCPLoginNetwork(enabled, network);
}

bool Brevanto::RefusedForSharingAdapter(const std::string& guid, const char* setting) {
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  const rtc::AdapterType type = manager ? manager->getAdapterType(guid) : rtc::ADAPTER_TYPE_UNKNOWN;
  if (type != rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT && type != rtc::ADAPTER_TYPE_NETWORKSHARE_HOST) return false;
  if (api) api->SendSettingsError(setting, INVALID_ARGUMENT, kShareUnavailable);
  return true;
}

void Brevanto::OnNetRequest(rtc::Message*) {
  UpdateNetworks();
  resendOverlimitMessages();
}

void Brevanto::OnUpdateNetworksMessage(rtc::Message*) { UpdateNetworks(); }

void Brevanto::OnSetNetPriority(rtc::Message* msg) {
  auto* record = AdapterRecordOf<SetNetworkPriorityData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager) return;
  const rtc::AdapterType type = manager->getAdapterType(record->guid);
  const int32_t priority = record->priority;
  const char* refusal = nullptr;
  if (type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT && priority != PRIORITY_BACKUP && priority != PRIORITY_NEVER &&
      priority != PRIORITY_AUTOMATIC) {
    refusal = kShareClientPriority;
  } else if (type == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST && priority != PRIORITY_NEVER &&
             priority != PRIORITY_AUTOMATIC) {
    refusal = kShareHostPriority;
  }
  if (refusal) {
    if (api) api->SendSettingsError("set_network_priority", INVALID_ARGUMENT, refusal);
    return;
  }
  manager->SetNetworkPriority(record->guid, static_cast<uint32_t>(priority));
  setLocalProxySettings();
}

void Brevanto::OnSetNetRateLimit(rtc::Message* msg) {
  auto* record = AdapterRecordOf<SetNetworkRateLimitData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager || RefusedForSharingAdapter(record->guid, "set_network_ratelimit")) return;
  manager->SetNetworkRateLimitBps(record->guid, record->download_bps, record->upload_bps);
}

void Brevanto::OnResetNetworkRateLimit(rtc::Message* msg) {
  auto* record = AdapterRecordOf<SetNetworkRateLimitData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager) return;
  manager->ResetNetworkRateLimit(record->download_bps, record->upload_bps);
}

void Brevanto::OnSetNetworkOverlimitRate(rtc::Message* msg) {
  auto* record = AdapterRecordOf<SetNetworkRateLimitData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager || RefusedForSharingAdapter(record->guid, "set_network_overlimit_rate")) return;
  manager->SetNetworkOverlimitRateLimit(record->guid, record->download_bps);
}

void Brevanto::OnSetNetLimit(rtc::Message* msg) {
  auto* record = AdapterRecordOf<SetNetworkLimitData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager) return;
  manager->SetNetworkLimit(record->guid, record->max_bytes, record->reset_day);
  UpdateNetworks();
}

void Brevanto::OnSetNetDailyLimit(rtc::Message* msg) {
  auto* record = AdapterRecordOf<SetNetworkLimitData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager) return;
  manager->SetNetworkDailyLimit(record->guid, record->max_bytes);
  UpdateNetworks();
}

void Brevanto::OnAddNetDailyLimitBoost(rtc::Message* msg) {
  auto* record = AdapterRecordOf<SetNetworkLimitData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager) return;
  manager->AddNetworkDailyLimitBoost(record->guid, record->max_bytes);
  handleOverlimitMessageFor(record->guid);
  UpdateNetworks();
}

void Brevanto::OnNewAdapter(rtc::Message* msg) {
  auto* record = AdapterRecordOf<NewAdapterMessageData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager) return;
  const std::string guid = record->guid;
  manager->SetDefaultPriorityFor(guid, record->force);
  manager->SetDefaultNetworkLimitsFor(guid, record->force);
  setupNewAdapterViaDefaultSettings(guid);
  const rtc::AdapterType type = manager->getAdapterType(guid);
  bool known = false;
  for (auto& notice : newAdapterMessages) {
    if (notice.first != guid) continue;
    notice.second = type;
    known = true;
  }
  if (!known) newAdapterMessages.emplace_back(guid, type);
  resendNewAdapterMessages();
}

void Brevanto::OnWifiLowSignal(rtc::Message* msg) {
  auto* record = AdapterRecordOf<BoolMessageData>(msg);
  if (!record) return;
  RTC_LOG(LS_INFO) << (record->data ? "Got Wifi low signal message" : "Got Wifi good signal message");
  if (transportChannel) transportChannel->SetWifiLowSignal(record->data);
}

void Brevanto::OnWifiSsid(rtc::Message* msg) {
  auto* record = AdapterRecordOf<WifiSsidMessageData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager) return;
  manager->UpdateWifiSsid(record->ssid, record->bssid, record->adapter);
}

void Brevanto::OnCellNetwork(rtc::Message* msg) {
  auto* record = AdapterRecordOf<CellularMessageData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager) return;
  RTC_LOG(LS_INFO) << "Updating cell network to " << record->enabled << " on " << LogSafePrefix(record->network);
  manager->UpdateCellNetwork(record->enabled, record->network);
}

void Brevanto::OnRemoveAdapter(rtc::Message* msg) {
  auto* record = AdapterRecordOf<StringMessageData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager) return;
  manager->removeAdapter(record->data);
  UpdateNetworks();
}

void Brevanto::OnResetNetworkUsage(rtc::Message* msg) {
  auto* record = AdapterRecordOf<StringMessageData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager) return;
  manager->resetNetworkUsage(record->data, false);
  UpdateNetworks();
}

void Brevanto::OnSetEnableAutomaticPriority(rtc::Message* msg) {
  auto* record = AdapterRecordOf<BoolMessageData>(msg);
  if (!record) return;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& connection = (*store)[keys::CONNECTION_SETTINGS];
    if (!connection.isObject()) connection = Json::Value(Json::objectValue);
    connection[keys::ENABLE_AUTOMATIC_CONNECTION_PRIORITY] = record->data;
    store->save(false);
  }
  if (BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr) {
    manager->SetEnableAutomaticPriority(record->data);
  }
  setLocalProxySettings();
  UpdateConnectionSettings();
}

void Brevanto::OnDynamicNetworkData(rtc::Message*) { OnGeoipLocationRequest(); }

void Brevanto::OnSetNetDirectionalModes(rtc::Message* msg) {
  auto* record = AdapterRecordOf<SetNetworkDirectionalModeData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager) return;
  NetworkDirectionalModePair modes;
  modes.upload = NetworkDirectionalModeFromString(record->upload);
  modes.download = NetworkDirectionalModeFromString(record->download);
  manager->SetNetworkDirectionalModes(record->guid, modes);
  UpdateNetworks();
}

void Brevanto::OnSetCpLoginEnable(rtc::Message* msg) {
  auto* record = AdapterRecordOf<StringMessageData>(msg);
  const std::string network = record ? record->data : std::string();
  ClearFromMain(nullptr, MSG_CPLOGIN_RECHECK);
  if (IsTunnelUp(GetUserState())) {
    if (!network.empty()) {
      PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_CPLOGIN_RECHECK, std::make_unique<StringMessageData>(network),
                     kCaptiveRecheckMs);
    }
    if (std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false)) {
      proxy->setCaptiveInterface(network);
    }
    ReportCPLoginNetwork(network);
    return;
  }
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  std::vector<RequestHelper::InterfaceEntry> request_networks;
  if (manager) manager->GetRequestNetworks(request_networks, true);
  if (request_networks.empty() || !manager || manager->NumberAvailableGuids() != 1) {
    if (api) api->ReportSystemError(kCaptiveMultiple);
    return;
  }
  const std::string single = request_networks.front().name;
  RTC_LOG(LS_INFO) << "Configuring captive portal for single interface " << single << " without proxy";
  ReportCPLoginNetwork(single);
  PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_CPLOGIN_RECHECK, std::make_unique<StringMessageData>(single),
                 kCaptiveRecheckMs);
}

void Brevanto::OnCpLoginRecheck(rtc::Message* msg) {
  auto* record = AdapterRecordOf<StringMessageData>(msg);
  const std::string network = record ? record->data : std::string();
  if (network.empty()) return;
  if (serverRequest) serverRequest->CheckForCaptivePortal(transportChannel.get(), network);
  RepostAfter(MSG_CPLOGIN_RECHECK, kCaptiveRecheckMs, std::make_unique<StringMessageData>(network));
}

void Brevanto::OnSetCpLoginDisable(rtc::Message*) {
  ClearFromMain(nullptr, MSG_CPLOGIN_RECHECK);
  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  const std::string current = proxy ? proxy->getCurrentCaptiveInterface() : std::string();
  if (!current.empty()) {
    if (BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr) {
      manager->OnNetworkAttemptSuccess(current, true);
    }
    RepostAfter(MSG_CHECK_CAPTIVE_NETWORKS, 0);
  }
  if (proxy) proxy->setCaptiveInterface(std::string());
}

void Brevanto::OnCheckCaptiveNetworks(rtc::Message*) {
  if (serverRequest) serverRequest->CheckForCaptivePortal(transportChannel.get(), std::string());
}

}  // namespace brevanto
