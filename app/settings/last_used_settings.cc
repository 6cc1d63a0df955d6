// "lastUsedSettings.txt": after every settings write, a copy of the saved document without
// its secrets, account details and bulky caches, kept beside the logs for support. Written
// on the usage database's thread "db", or on the saving thread during the exit.

#include <json/value.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

#include "app/engine/analytics_record.h"
#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/settings/bypass_builtin_lists.h"
#include "app/settings/connection_settings_write.h"
#include "app/usage/brevanto_db.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "base/private_file.h"
#include "base/process_paths.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/thread.h"
#include "settings/brevantosettings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using connection_settings::RecordOf;

constexpr char kLastUsedSettingsFile[] = "lastUsedSettings.txt";

// The member `name` of `object`, or null when `object` is no object or lacks it.
const Json::Value& MemberOf(const Json::Value& object, const char* name) {
  const Json::Value* found = object.isObject() ? object.find(name, name + std::char_traits<char>::length(name)) : nullptr;
  return found ? *found : Json::Value::nullSingleton();
}

// Removes `names` from `object` when it is an object.
void RemoveMembers(Json::Value& object, std::initializer_list<const char*> names) {
  if (!object.isObject()) return;
  for (const char* name : names) object.removeMember(name);
}

// `value` reduced to an object holding only `names` (null for a missing one), unless it is
// missing or null.
void KeepOnly(Json::Value& document, const Json::StaticString& key, std::initializer_list<const char*> names) {
  if (!document.isMember(key) || document[key].isNull()) return;
  Json::Value kept(Json::objectValue);
  for (const char* name : names) kept[name] = MemberOf(document[key], name);
  document[key] = std::move(kept);
}

// True for a non-empty text.
bool IsSet(const Json::Value& value) { return value.isString() && !value.asString().empty(); }

// Takes `lock` when it is free or comes free within a few turns of the scheduler; false when
// it stays taken. Never blocks, so it may be called with any other lock held.
bool TakeSoon(const rtc::RecursiveCriticalSection& lock) {
  constexpr int kTries = 1000;
  for (int i = 0; i < kTries; ++i) {
    if (lock.TryEnter()) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace

void Brevanto::OnSavedSettings(Json::Value& saved) {
  if (exiting.load()) {
    // The loops handle no more messages, so the file is written here. The analytics record
    // needs the state lock, which a saving thread that may hold the settings lock must not
    // wait for; when it does not come free soon, the exit's own settings write makes the file.
    if (!TakeSoon(stateLock)) return;
    Json::Value copy = saved;
    WriteLastUsedSettings(copy);
    stateLock.Leave();
    return;
  }
  BrevantoDb* db = BrevantoDb::_instance.load();
  if (!db) return;
  db->thread()->Post(webrtc::Location("OnSavedSettings", __FILE__, __LINE__), this, MSG_WRITE_LAST_USED_SETTINGS,
                     new JsonResultMsgData(saved));
}

void Brevanto::OnWriteLastUsedSettings(rtc::Message* msg) {
  if (auto* record = RecordOf<JsonResultMsgData>(msg)) WriteLastUsedSettings(record->data);
}

void Brevanto::WriteLastUsedSettings(Json::Value& d) {
  if (!d.isObject()) return;
  KeepOnly(d, keys::ACCOUNTING_DATA, {"email"});
  if (!d.isMember(keys::ANALYTICS_CACHE) || d[keys::ANALYTICS_CACHE].isNull()) {
    d[keys::ANALYTICS_CACHE] = false;
  } else {
    d[keys::ANALYTICS_CACHE] = getBaseAnalytics(Json::Value(), true)[analytics_keys::kBrevantoData];
  }
  for (const Json::StaticString* key : {&keys::DIRECTORY_GATEWAY_URI, &keys::DIRECTORY_DOMAIN}) {
    d[*key] = d.isMember(*key) && IsSet(d[*key]);
  }
  if (d.isMember(keys::GEOIP_LOCATION_CACHE)) {
    RemoveMembers(d[keys::GEOIP_LOCATION_CACHE],
                  {"city", "latitude", "longitude", "metroCode", "subdivisions", "timeZone"});
  }
  if (d.isMember(keys::LOCAL_PROXY_SETTINGS) && d[keys::LOCAL_PROXY_SETTINGS].isObject() &&
      d[keys::LOCAL_PROXY_SETTINGS].isMember(keys::LOCAL_PROXY_DOMAINWATCHLIST)) {
    Json::Value& watchlist = d[keys::LOCAL_PROXY_SETTINGS][keys::LOCAL_PROXY_DOMAINWATCHLIST];
    if (watchlist.isArray() || watchlist.isObject()) {
      for (Json::Value& entry : watchlist) {
        RemoveMembers(entry, {bypass_keys::PROXIED_APPLICATIONS, bypass_keys::PROXIED_DOMAINS,
                              bypass_keys::WATCHED_DOMAINS});
      }
    }
  }
  if (d.isMember(keys::FEATURE_FLAGS)) {
    RemoveMembers(d[keys::FEATURE_FLAGS], {keys::CRASH_REPORT_SETTINGS.c_str(), keys::LOG_SUBMISSION_SETTINGS.c_str()});
  }
  for (const Json::StaticString* key : {&keys::DIRECTORY_CACHE, &keys::SECURE_STORAGE, &keys::SUCCESSFUL_DIR_IP}) {
    d.removeMember(*key);
  }
  if (d.isMember(keys::SERVER_SETTINGS) && d[keys::SERVER_SETTINGS].isObject()) {
    KeepOnly(d[keys::SERVER_SETTINGS], keys::SERVER_LASTSERVER, {"longName", "torrent"});
  }
  for (const Json::StaticString* key :
       {&keys::VENDOR_LOCAL_SETTINGS, &keys::VENDOR_REMOTE_SETTINGS, &keys::VENDOR_USER_DATA}) {
    d.removeMember(*key);
  }
  if (d.isMember(keys::DEFAULT_BREVANTO_SETTINGS)) {
    RemoveMembers(d[keys::DEFAULT_BREVANTO_SETTINGS], {"sqsGeneralReporting", "eventLogReporting"});
  }
  for (const Json::StaticString* key : {&keys::CACHED_DYNAMIC_NETWORK_DATA, &keys::APP_LOOKUP_ENABLED}) {
    d.removeMember(*key);
  }

  std::ofstream file;
  OpenPrivateFile(file, std::string(getTemporaryDataPath()) + "/" + kLastUsedSettingsFile, std::ios::out | std::ios::trunc);
  // A file that cannot be opened now is written at the next settings write.
  if (file.is_open()) file << CompactJsonLine(d);
}

}  // namespace brevanto
