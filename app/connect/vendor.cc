// The engine's handling of the settings that brand or manage an installation: vendor data,
// the stored team document's and feature flags' publication, the language, the application
// name, allowing connects and the Kestoran proxy routing. On "main".

#include <cctype>
#include <string>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/settings/connection_settings_write.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "localization/translator.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "urlfetcher/request_helper.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr char kKestoranSetRoutingMode[] = "kestoran_set_routing_mode";
// A language is named by its first two letters.
constexpr size_t kLanguageCodeLength = 2;

}  // namespace

void Brevanto::OnRequestDefaultBrevantoSettings(rtc::Message*) { UpdateDefaultBrevantoSettings(); }
void Brevanto::OnRequestVendorLocalSettings(rtc::Message*) { UpdateVendorLocalSettings(); }
void Brevanto::OnRequestVendorRemoteSettings(rtc::Message*) { UpdateVendorRemoteSettings(); }
void Brevanto::OnRequestVendorUserData(rtc::Message*) { UpdateVendorUserData(); }
void Brevanto::OnRequestFeatureFlags(rtc::Message*) { UpdateFeatureFlags(); }
void Brevanto::OnSetAllowConnect(rtc::Message*) { setAllowConnect(); }
void Brevanto::OnKestoranRefreshSettings(rtc::Message*) { UpdateKestoranSettings(); }

void Brevanto::OnKestoranRefreshStats(rtc::Message*) {
  if (std::shared_ptr<proxyproto::ProxyController> controller = proxyproto::ProxyController::GetInstance(false)) {
    controller->reportKestoranStats();
  }
}

void Brevanto::OnSetVendorLocalSettings(rtc::Message* msg) {
  auto* record = dynamic_cast<VendorSettingsMsgData*>(msg->pdata);
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    if (record && record->settings.isObject()) {
      if (record->merge) {
        Json::Value& stored = (*store)[keys::VENDOR_LOCAL_SETTINGS];
        if (!stored.isObject()) stored = Json::Value(Json::objectValue);
        for (const std::string& name : record->settings.getMemberNames()) stored[name] = record->settings[name];
      } else {
        (*store)[keys::VENDOR_LOCAL_SETTINGS] = record->settings;
      }
      store->save(false);
    } else {
      RTC_LOG(LS_WARNING) << "Ignoring vendor local settings that are not an object";
    }
  }
  UpdateVendorLocalSettings();
}

void Brevanto::OnSetVendorUserData(rtc::Message* msg) {
  auto* record = connection_settings::RecordOf<StringMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    (*store)[keys::VENDOR_USER_DATA] = record->data;
  }
  store->save(false);
  UpdateVendorUserData();
}

void Brevanto::OnSetLanguage(rtc::Message* msg) {
  auto* record = dynamic_cast<LanguageMessageData*>(msg->pdata);
  std::string language = record ? record->language().substr(0, kLanguageCodeLength) : std::string();
  for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (record && localization::isLanguageSupported(language)) {
    RTC_LOG(LS_INFO) << "language set to " << language;
    settings* store = settings::Instance();
    {
      rtc::CritScope lock(&store->_lock);
      Json::Value& connection = (*store)[keys::CONNECTION_SETTINGS];
      if (!connection.isObject()) connection = Json::Value(Json::objectValue);
      connection[keys::LANGUAGE] = language;
    }
    store->save(false);
    localization::setUsedLanguage(language);
    RequestHelper::setPreferredLanguage(language);
  }
  UpdateConnectionSettings();
}

void Brevanto::OnSetAppName(rtc::Message* msg) {
  auto* record = dynamic_cast<StringMessageData*>(msg->pdata);
  if (!record || record->data.empty()) return;
  localization::setProductName(record->data);
  std::string name = record->data;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value& details = (*store)[keys::APP_DETAILS];
  if (!details.isObject()) details = Json::Value(Json::objectValue);
  const Json::Value& stored = details[keys::APP_NAME];
  if (stored.isString() && stored.asString() == name) return;
  RTC_LOG(LS_INFO) << "app name set to " << name;
  details[keys::APP_NAME] = name;
  store->save(false);
}

void Brevanto::OnKestoranSetAllowed(rtc::Message* msg) {
  auto* record = dynamic_cast<BoolMessageData*>(msg->pdata);
  if (!record) return;
  RTC_LOG(LS_INFO) << "Setting kestoran allowed to " << record->data;
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    connection_settings::WriteAndSave(*store, keys::KESTORAN_SETTINGS, keys::KESTORAN_ALLOWED, record->data);
  }
  updateKestoranRoutingMode();
  UpdateKestoranSettings();
  createFakeProxyServer();
}

void Brevanto::OnKestoranSetRoutingMode(rtc::Message* msg) {
  settings* store = settings::Instance();
  const Json::Value allowed = store->groupMember(keys::KESTORAN_SETTINGS, keys::KESTORAN_ALLOWED);
  if (!allowed.isBool() || !allowed.asBool()) {
    SendSettingsLockedError(kKestoranSetRoutingMode, OK_NO_ERROR);
    return;
  }
  auto* record = dynamic_cast<StringMessageData*>(msg->pdata);
  if (!record) return;
  RTC_LOG(LS_INFO) << "Setting mode to " << record->data;
  {
    rtc::CritScope lock(&store->_lock);
    connection_settings::WriteAndSave(*store, keys::KESTORAN_SETTINGS, keys::KESTORAN_ROUTING_MODE, record->data);
  }
  updateKestoranRoutingMode();
  UpdateKestoranSettings();
  createFakeProxyServer();
}

void Brevanto::OnKestoranSetMonitoringPingDestination(rtc::Message* msg) {
  auto* record = dynamic_cast<StringMessageData*>(msg->pdata);
  if (!record) return;
  RTC_LOG(LS_INFO) << "Setting kestoran monitoring destination to " << LogSafePrefix(record->data);
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    connection_settings::WriteAndSave(*store, keys::KESTORAN_SETTINGS, keys::KESTORAN_MONITORING_PING_DESTINATION, record->data);
  }
  if (std::shared_ptr<proxyproto::ProxyController> controller = proxyproto::ProxyController::GetInstance(false)) {
    controller->setMonitoringPingDestination(record->data);
  }
  UpdateKestoranSettings();
  createFakeProxyServer();
}

}  // namespace brevanto
