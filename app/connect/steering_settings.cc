// The traffic-steering switches that live outside the rule array: the local proxy's match
// mode, on/off switch, domain watch list and bypass switch, the firewall mode, the non-VPN
// applications, the application lookup and the DSCP queues. The lock-down check runs before
// these handlers (OnMessage). On "main".

#include <string>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/privacy/super_secure_helper.h"
#include "app/settings/bypass_domain_lists.h"
#include "app/settings/connection_settings_write.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/firewall_filter.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using connection_settings::CopyRoot;
using connection_settings::WriteAndSave;

const Json::StaticString kWatchlistTitle("title");
const Json::StaticString kWatchlistEnabled("enabled");

// The legacy words of the list modes.
std::string ModernMode(std::string mode) {
  if (mode == "whitelist") return "allowlist";
  if (mode == "blacklist") return "denylist";
  return mode;
}

std::string MessageText(const rtc::Message* msg) {
  auto* record = dynamic_cast<StringMessageData*>(msg->pdata);
  return record ? record->data : std::string();
}

const BoolMessageData* FlagOf(const rtc::Message* msg) { return dynamic_cast<BoolMessageData*>(msg->pdata); }

bool IsTrue(const Json::Value& value) { return value.isBool() && value.asBool(); }

// True when `entry` is an object whose "title" is the text `title`.
bool TitleIs(const Json::Value& entry, const std::string& title) {
  if (!entry.isObject()) return false;
  const Json::Value& text = entry[kWatchlistTitle];
  return text.isString() && text.asString() == title;
}

}  // namespace

void Brevanto::applyProxyListsLocked() {
  packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance;
  if (!blocker) return;
  settings* store = settings::Instance();
  blocker->setProxyLists(CopyRoot(store, keys::LOCAL_PROXY_SETTINGS), CopyRoot(store, keys::TRAFFIC_RULES));
}

void Brevanto::OnSetLocalProxyMatchMode(rtc::Message* msg) {
  const std::string mode = ModernMode(MessageText(msg));
  if (mode == packetfiltering::FirewallFilter::MODE_ALLOWLIST || mode == packetfiltering::FirewallFilter::MODE_DENYLIST) {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    WriteAndSave(*store, keys::LOCAL_PROXY_SETTINGS, keys::LOCAL_PROXY_MATCHMODE, mode);
    if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
      applyProxyListsLocked();
      blocker->cleanupSavedPortLists(false);
    }
  }
  // An unknown word is answered with the settings as they are.
  UpdateLocalProxySettings();
}

void Brevanto::OnSetFirewallMode(rtc::Message* msg) {
  const std::string mode = ModernMode(MessageText(msg));
  if (mode == packetfiltering::FirewallFilter::MODE_OFF || mode == packetfiltering::FirewallFilter::MODE_DENYLIST ||
      mode == packetfiltering::FirewallFilter::MODE_ALLOWLIST) {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    WriteAndSave(*store, keys::FIREWALL_SETTINGS, keys::FIREWALL_MODE, mode);
    if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
      blocker->setFirewallLists(CopyRoot(store, keys::FIREWALL_SETTINGS), CopyRoot(store, keys::TRAFFIC_RULES));
      blocker->cleanupSavedPortLists(false);
    }
  }
  UpdateFirewallSettings();
}

void Brevanto::OnSetLocalProxyEnabled(rtc::Message* msg) {
  const BoolMessageData* flag = FlagOf(msg);
  if (!flag) return;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    WriteAndSave(*store, keys::LOCAL_PROXY_SETTINGS, keys::LOCAL_PROXY_ENABLED, flag->data);
  }
  setLocalProxySettings();
  UpdateLocalProxySettings();
}

void Brevanto::OnSetLocalProxyDomainWatchlist(rtc::Message* msg) {
  auto* record = dynamic_cast<JsonResultMsgData*>(msg->pdata);
  Json::Value list = record ? record->data : Json::Value();
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value& group = connection_settings::Group(*store, keys::LOCAL_PROXY_SETTINGS);
  // A list from the engine's own defaults keeps what the user switched on; a list from the
  // local API is the user's word.
  if (!isExternalMessage(msg) && list.isArray()) {
    const Json::Value stored = group[keys::LOCAL_PROXY_DOMAINWATCHLIST];
    if (stored.isArray()) {
      for (const Json::Value& old_entry : stored) {
        if (!old_entry.isObject() || !old_entry[kWatchlistTitle].isString()) continue;
        const std::string title = old_entry[kWatchlistTitle].asString();
        for (Json::Value& entry : list) {
          if (!TitleIs(entry, title)) continue;
          entry[kWatchlistEnabled] = IsTrue(entry[kWatchlistEnabled]) || IsTrue(old_entry[kWatchlistEnabled]);
          break;
        }
      }
    }
  }
  group[keys::LOCAL_PROXY_DOMAINWATCHLIST] = std::move(list);
  store->save(false);
  applyProxyListsLocked();
  UpdateLocalProxySettings();
}

void Brevanto::OnSetLocalProxyDomainWatchlistEnable(rtc::Message* msg) {
  auto* record = dynamic_cast<DomainWatchlistEnableMsgData*>(msg->pdata);
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (record) {
    Json::Value& group = connection_settings::Group(*store, keys::LOCAL_PROXY_SETTINGS);
    if (group.isMember(keys::LOCAL_PROXY_DOMAINWATCHLIST) && group[keys::LOCAL_PROXY_DOMAINWATCHLIST].isArray()) {
      for (Json::Value& entry : group[keys::LOCAL_PROXY_DOMAINWATCHLIST]) {
        if (!TitleIs(entry, record->title)) continue;
        entry[kWatchlistEnabled] = record->enabled;
        break;
      }
    }
  }
  store->save(false);
  applyProxyListsLocked();
  UpdateLocalProxySettings();
}

void Brevanto::OnSetLocalProxyBypass(rtc::Message* msg) {
  const BoolMessageData* flag = FlagOf(msg);
  if (!flag) return;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    WriteAndSave(*store, keys::LOCAL_PROXY_SETTINGS, keys::LOCALPROXY_BYPASS, flag->data);
    RTC_LOG(LS_INFO) << "Bypass switch set to " << (flag->data ? 1 : 0);
    applyProxyListsLocked();
    UpdateLocalProxySettings();
  }
  // The kill-switch rule reads the user state, whose lock comes before the settings lock.
  SuperSecureHelper::ApplyStatus();
}

void Brevanto::OnSetLocalProxyResetBypass(rtc::Message*) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value& group = connection_settings::Group(*store, keys::LOCAL_PROXY_SETTINGS);
  if (group.isMember(keys::LOCAL_PROXY_DOMAINWATCHLIST)) ResetDefaultBypassEntries(group[keys::LOCAL_PROXY_DOMAINWATCHLIST]);
  store->save(false);
  applyProxyListsLocked();
  UpdateLocalProxySettings();
}

void Brevanto::OnSetNonVpnApps(rtc::Message* msg) {
  auto* record = dynamic_cast<JsonResultMsgData*>(msg->pdata);
  Json::Value apps;
  if (record && record->data.isObject()) apps = record->data.get(keys::NON_VPN_APPS.c_str(), Json::Value());
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[keys::NON_VPN_APPS] = std::move(apps);
    store->save(false);
  }
  updateNonVpnApps();
}

void Brevanto::OnSetAppLookupEnabled(rtc::Message* msg) {
  const BoolMessageData* flag = FlagOf(msg);
  if (!flag) return;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[keys::APP_LOOKUP_ENABLED] = flag->data;
    store->save(false);
  }
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) blocker->setAppLookupEnabled(flag->data);
}

void Brevanto::OnSetDscpQueues(rtc::Message* msg) {
  auto* record = dynamic_cast<JsonResultMsgData*>(msg->pdata);
  const Json::Value queues = record ? record->data : Json::Value();
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  RTC_LOG(LS_INFO) << "Setting DSCP queues: " << LogSafePrefix(CompactJsonText(queues), kLoggedDocumentBytes);
  WriteAndSave(*store, keys::DSCP_SETTINGS, keys::DSCP_QUEUES, queues);
  UpdateDSCPSettings();
  applyDscpRules();
}

}  // namespace brevanto
