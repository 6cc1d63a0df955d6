// The engine's default-settings presets: team documents (from the service or the local API's
// administrator command), the account's presets and the feature flags' presets, each turned
// into the engine messages of the settings they change; the stored team document's per-adapter
// presets for new adapters; and the engine messages that carry a team document, announce
// its end and switch peer-to-peer network sharing.

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/settings/default_settings_apply.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

const Json::StaticString DEFAULT_SETTINGS("defaultSettings");

const BrevantoNetworkManager* NetworkManagerOf(const std::shared_ptr<BrevantoTransportChannel>& channel) {
  return channel ? channel->GetNetworkManager() : nullptr;
}

// A copy of the stored team document; null when none is stored. The caller holds the lock.
Json::Value StoredTeamDocument(settings* store) {
  return store->isMember(keys::DEFAULT_BREVANTO_SETTINGS) ? (*store)[keys::DEFAULT_BREVANTO_SETTINGS] : Json::Value();
}

}  // namespace

void Brevanto::ApplyTeamSettings(Json::Value& team_settings) {
  if (!team_settings.isObject()) {
    RTC_LOG(LS_ERROR) << "Ignoring team settings that are not an object";
    return;
  }
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    const Json::Value previous = StoredTeamDocument(store);
    ApplyDefaultBrevantoSettings(NetworkManagerOf(transportChannel), team_settings, APPLY_CHANGED, true, previous);
    (*store)[keys::DEFAULT_BREVANTO_SETTINGS] = team_settings;
    store->save(false);
    // Handled after every message the walk posted.
    PostToMain(MSG_DEFAULT_SETTINGS_DONE);
  }
  UpdateDefaultBrevantoSettings();
}

void Brevanto::ApplyAccountSettings(const Json::Value& premium_features) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  ApplyDefaultBrevantoSettings(NetworkManagerOf(transportChannel), premium_features, APPLY_LOCKED, false,
                               Json::Value(Json::objectValue));
}

void Brevanto::ApplyFeatureFlagsSettings(const Json::Value& default_settings) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  const Json::Value previous = store->groupMember(keys::FEATURE_FLAGS, DEFAULT_SETTINGS);
  ApplyDefaultBrevantoSettings(NetworkManagerOf(transportChannel), default_settings, APPLY_CHANGED, false, previous);
}

Json::Value Brevanto::getDefaultSettingsValue(const std::string& key) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  const Json::Value team = StoredTeamDocument(store);
  const Json::Value* entry = DefaultSettingMember(team, key.c_str());
  const Json::Value* value = entry ? DefaultSettingMember(*entry, "value") : nullptr;
  return value ? *value : Json::Value();
}

void Brevanto::setupNewAdapterViaDefaultSettings(const std::string& guid) {
  const BrevantoNetworkManager* manager = NetworkManagerOf(transportChannel);
  const rtc::AdapterType type = manager ? manager->getAdapterType(guid) : rtc::ADAPTER_TYPE_UNKNOWN;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  PostNewAdapterDefaultSettings(StoredTeamDocument(store), guid, type);
}

void Brevanto::OnSetDefaultBrevantoSettings(rtc::Message* msg) {
  auto* record = dynamic_cast<JsonResultMsgData*>(msg->pdata);
  if (!record) {
    RTC_LOG(LS_ERROR) << "MSG_SET_DEFAULT_BREVANTO_SETTINGS without a document from " << msg->posted_from.ToString();
    return;
  }
  ApplyTeamSettings(record->data);
}

void Brevanto::OnDefaultSettingsDone(rtc::Message*) {
  if (api) api->DefaultBrevantoSettingsDone();
}

void Brevanto::OnSetNetworkSharingP2pEnabled(rtc::Message* msg) {
  auto* record = dynamic_cast<BoolMessageData*>(msg->pdata);
  if (!record) {
    RTC_LOG(LS_ERROR) << "MSG_SET_NETWORKSHARING_P2P_ENABLED without a flag from " << msg->posted_from.ToString();
    return;
  }
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    Json::Value& sharing = (*store)[keys::NETWORK_SHARING_SETTINGS];
    if (!sharing.isObject()) sharing = Json::Value(Json::objectValue);
    sharing[keys::P2P_ENABLED] = record->data;
    store->save(false);
  }
  UpdateNetworkSharingSettings();
}

}  // namespace brevanto
