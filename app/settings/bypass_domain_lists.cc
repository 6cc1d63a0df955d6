#include "app/settings/bypass_domain_lists.h"

#include <json/writer.h>

#include <string>
#include <vector>

#include "app/settings/bypass_builtin_lists.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

namespace k = bypass_keys;

// A list that is neither an array nor null is stored data of a shape no code wrote; it is
// left as it is.
bool UsableList(const Json::Value& list) {
  if (list.isArray() || list.isNull()) return true;
  RTC_LOG(LS_ERROR) << "Bypass list is not an array, leaving it unchanged";
  return false;
}

// Member `key` of an object, or null when it is missing (never creates one).
const Json::Value* Member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  return object.find(key, key + std::char_traits<char>::length(key));
}

bool IsTrue(const Json::Value& entry, const char* key) {
  const Json::Value* value = Member(entry, key);
  return value && value->isBool() && value->asBool();
}

bool TextEquals(const Json::Value* value, const std::string& text) {
  return value && value->isString() && value->asString() == text;
}

Json::Value TextArray(const std::vector<const char*>& values) {
  Json::Value array(Json::arrayValue);
  for (const char* value : values) array.append(value);
  return array;
}

// The text elements of `value` when it is an array; other elements never enter a list.
Json::Value TextElements(const Json::Value& value) {
  Json::Value array(Json::arrayValue);
  if (!value.isArray()) return array;
  for (const Json::Value& element : value) {
    if (element.isString()) array.append(element);
  }
  return array;
}

std::string Styled(const Json::Value& value) { return value.toStyledString(); }

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

void ApplyBuiltinList(Json::Value& list, const char* id) {
  if (!UsableList(list)) return;
  const BuiltinBypassList& row = FindBuiltinBypassList(id);
  if (!*row.id) return;
  Json::Value& entry = getOrCreateValueFor(row.title, row.id, list, row.enabled_by_default);
  Json::Value keys(Json::arrayValue);
  for (const char* key : row.keys) keys.append(key);
  if (!ShouldUpdate(entry, row.version, keys)) return;
  entry[k::VERSION] = row.version;
  if (row.watched_domains) entry[k::WATCHED_DOMAINS] = TextArray(*row.watched_domains);
  if (row.proxied_domains) entry[k::PROXIED_DOMAINS] = TextArray(*row.proxied_domains);
  if (row.proxied_applications) entry[k::PROXIED_APPLICATIONS] = TextArray(*row.proxied_applications);
  if (row.preferred_isps) entry[k::PREFERRED_ISPS] = TextArray(*row.preferred_isps);
  if (row.ip_cache) {
    Json::Value cache(Json::objectValue);
    for (const auto& [host, address] : *row.ip_cache) cache[host] = address;
    entry[k::IP_CACHE] = cache;
  }
}

// The default of an application's entry: the category's "bypassByDefault", overridden by
// the application's; a value that is not a bool is ignored.
bool BypassByDefault(const Json::Value& category, const Json::Value& application) {
  bool on = false;
  static constexpr char kBypassByDefault[] = "bypassByDefault";
  if (const Json::Value* value = Member(category, kBypassByDefault); value && value->isBool()) on = value->asBool();
  if (const Json::Value* value = Member(application, kBypassByDefault); value && value->isBool()) {
    on = value->asBool();
  }
  return on;
}

// Merges one application of a remote category; false when it is malformed (logged).
bool MergeRemoteApplication(Json::Value& list, const Json::Value& category, const Json::Value& application) {
  if (!application.isObject()) {
    RTC_LOG(LS_ERROR) << "Unable to parse application entry in category, not an object: " << Styled(application);
    return false;
  }
  const Json::Value* id = Member(application, "id");
  const Json::Value* name = Member(application, "displayName");
  const Json::Value* domains = Member(application, "domains");
  if (!id) {
    RTC_LOG(LS_ERROR) << "Application missing id field, skipping";
    return false;
  }
  if (!name) {
    RTC_LOG(LS_ERROR) << "Application missing displayName field, skipping";
    return false;
  }
  if (!domains) {
    RTC_LOG(LS_ERROR) << "Application missing domains field, skipping";
    return false;
  }
  if (!id->isString() || !name->isString() || !domains->isArray()) {
    RTC_LOG(LS_ERROR) << "Application id, displayName or domains of the wrong kind, skipping";
    return false;
  }

  Json::Value& entry = getOrCreateValueFor(name->asString(), id->asString(), list, BypassByDefault(category, application));
  entry[k::REMOTE] = true;
  entry.removeMember(k::OLD);
  if (const Json::Value* website = Member(application, "website")) entry[k::WEBSITE] = *website;
  if (const Json::Value* category_id = Member(category, "id")) entry[k::CATEGORY_ID] = *category_id;
  if (const Json::Value* category_name = Member(category, "displayName")) entry[k::CATEGORY_NAME] = *category_name;
  entry[k::WATCHED_DOMAINS] = TextElements(*domains);
  entry[k::PROXIED_DOMAINS] = TextElements(*domains);
  entry[k::PROXIED_APPLICATIONS] = Json::Value(Json::arrayValue);
  if (const Json::Value* applications = Member(application, "applications"); applications && applications->isArray()) {
    entry[k::PROXIED_APPLICATIONS] = TextElements(*applications);
  }
  if (const Json::Value* excluded = Member(application, "excludedDomains"); excluded && excluded->isArray()) {
    entry[k::EXCLUDED_DOMAINS] = TextElements(*excluded);
  }
  return true;
}

void MergeRemoteCategory(Json::Value& list, const Json::Value& category) {
  if (!category.isObject()) {
    RTC_LOG(LS_ERROR) << "Unable to parse category entry in remote domain list, not an object " << Styled(category);
    return;
  }
  const Json::Value* name = Member(category, "displayName");
  if (!Member(category, "id")) RTC_LOG(LS_ERROR) << "Category missing id field";
  if (!name) RTC_LOG(LS_ERROR) << "Category missing displayName field";
  const Json::Value* applications = Member(category, "applications");
  if (!applications) {
    RTC_LOG(LS_ERROR) << "Unable to parse category " << (name ? Compact(*name) : Compact(Json::Value()))
                      << ", missing applications field";
    return;
  }
  if (!applications->isArray()) {
    RTC_LOG(LS_ERROR) << "Unable to parse applications, is not an array: " << Styled(category);
    return;
  }
  for (const Json::Value& application : *applications) MergeRemoteApplication(list, category, application);
}

}  // namespace

Json::Value& getOrCreateValueFor(const std::string& title, const std::string& id, Json::Value& list,
                                 bool default_on) {
  if (!list.isArray()) list = Json::Value(Json::arrayValue);
  for (Json::Value& entry : list) {
    if (!entry.isObject()) continue;
    if (const Json::Value* entry_id = Member(entry, k::ID)) {
      if (!TextEquals(entry_id, id)) continue;
      if (!TextEquals(Member(entry, k::TITLE), title)) entry[k::TITLE] = title;
      const Json::Value* stored_default = Member(entry, k::DEFAULT);
      if (!stored_default || !stored_default->isBool() || stored_default->asBool() != default_on) {
        entry[k::DEFAULT] = default_on;
      }
      return entry;
    }
    if (TextEquals(Member(entry, k::TITLE), title)) {
      // Stored before entries had identifiers: adopted as it is.
      entry[k::ID] = id;
      return entry;
    }
  }
  Json::Value entry(Json::objectValue);
  entry[k::ID] = id;
  entry[k::TITLE] = title;
  entry[k::ENABLED] = default_on;
  entry[k::DEFAULT] = default_on;
  return list.append(std::move(entry));
}

void removeValueFor(const std::string& title, Json::Value& list, bool local_only) {
  if (!list.isArray()) return;
  for (Json::ArrayIndex i = 0; i < list.size();) {
    const Json::Value& entry = list[i];
    const bool remove = entry.isObject() && TextEquals(Member(entry, k::TITLE), title) &&
                        !(local_only && IsTrue(entry, k::REMOTE));
    if (remove) {
      list.removeIndex(i, nullptr);
    } else {
      ++i;
    }
  }
}

bool ShouldUpdate(const Json::Value& entry, int version, const Json::Value& keys) {
  if (!entry.isObject()) return false;
  const Json::Value* stored = Member(entry, k::VERSION);
  // Only integers written by this code count as a version.
  if (!stored || !(stored->type() == Json::intValue || stored->type() == Json::uintValue) || !stored->isInt()) {
    return true;
  }
  if (stored->asInt() < version) return true;
  if (!keys.isArray()) return false;
  for (const Json::Value& key : keys) {
    if (!key.isString()) continue;
    const Json::Value* member = Member(entry, key.asCString());
    if (!member || member->size() == 0) return true;
  }
  return false;
}

void UpdateNetflixDomains(Json::Value& list) { ApplyBuiltinList(list, "netflix"); }
void UpdateHBODomains(Json::Value& list) { ApplyBuiltinList(list, "hbo"); }
void UpdateHuluDomains(Json::Value& list) { ApplyBuiltinList(list, "hulu"); }
void UpdatePeacockDomains(Json::Value& list) { ApplyBuiltinList(list, "peacock"); }

void UpdateAmazonDomains(Json::Value& list) {
  removeValueFor("Amazon Prime", list, true);
  removeValueFor("Amazon", list, true);
}

void UpdateYoutubeTVDomains(Json::Value& list) { ApplyBuiltinList(list, "youtubetv"); }
void UpdateAmazonRingDomains(Json::Value& list) { ApplyBuiltinList(list, "ring"); }
void UpdateVoLTEDomains(Json::Value& list) { ApplyBuiltinList(list, "volte"); }
void UpdateRelianceJioDomains(Json::Value& list) { ApplyBuiltinList(list, "reliancejio"); }
void UpdateMSYourPhoneDomains(Json::Value& list) { ApplyBuiltinList(list, "microsoftyourphone"); }
void UpdateSpectrumTVDomains(Json::Value& list) { ApplyBuiltinList(list, "spectrumtvmobile"); }
void UpdateShowtimeDomains(Json::Value& list) { ApplyBuiltinList(list, "showtime"); }
void UpdateVisualVoiceMailDomains(Json::Value& list) { ApplyBuiltinList(list, "visualvoicemail"); }
void UpdateAndroidAutoDomains(Json::Value& list) { ApplyBuiltinList(list, "androidauto"); }
void UpdateTubiDomains(Json::Value& list) { ApplyBuiltinList(list, "tubi"); }
void UpdateHotstarDomains(Json::Value& list) { ApplyBuiltinList(list, "hotstar"); }
void UpdateRCSMessagingDomains(Json::Value& list) { ApplyBuiltinList(list, "rcs"); }
void UpdateUbisoftConnectDomains(Json::Value& list) { ApplyBuiltinList(list, "ubisoft"); }
void UpdateAppleUpdateDomains(Json::Value& list) { ApplyBuiltinList(list, "appleupdates"); }
void UpdateTeslaDomains(Json::Value& list) { ApplyBuiltinList(list, "tesla"); }
void UpdateStarlinkDomains(Json::Value& list) { ApplyBuiltinList(list, "starlink"); }
void UpdateCoxDomains(Json::Value& list) { ApplyBuiltinList(list, "coxcontour"); }
void UpdateRepublicWirelessDomains(Json::Value& list) { ApplyBuiltinList(list, "republicwireless"); }

void PopulateStreamingDomains(Json::Value& list) {
  if (!UsableList(list)) return;
  using Apply = void (*)(Json::Value&);
  static constexpr Apply kInOrder[] = {
      UpdateNetflixDomains,         UpdateHBODomains,          UpdateHuluDomains,
      UpdatePeacockDomains,         UpdateAmazonDomains,       UpdateYoutubeTVDomains,
      UpdateAmazonRingDomains,      UpdateVoLTEDomains,        UpdateRelianceJioDomains,
      UpdateMSYourPhoneDomains,     UpdateSpectrumTVDomains,   UpdateShowtimeDomains,
      UpdateVisualVoiceMailDomains, UpdateAndroidAutoDomains,  UpdateTubiDomains,
      UpdateHotstarDomains,         UpdateRCSMessagingDomains, UpdateUbisoftConnectDomains,
      UpdateAppleUpdateDomains,     UpdateTeslaDomains,        UpdateStarlinkDomains,
      UpdateCoxDomains,
  };
  for (Apply apply : kInOrder) apply(list);
}

void UpdateBypassDomainsFromRemoteList(Json::Value& list, Json::Value& remote) {
  if (!remote.isObject()) {
    RTC_LOG(LS_ERROR) << "Remote list is not an object";
    return;
  }
  const Json::Value* categories = Member(remote, "categories");
  if (!categories) {
    RTC_LOG(LS_ERROR) << "Unable to parse remote domain list, missing categories field";
    return;
  }
  if (!UsableList(list)) return;
  FlagOldRemoteEntries(list);
  if (!categories->isArray()) {
    RTC_LOG(LS_ERROR) << "Unable to parse remote domain list, categories field is not an array";
    return;
  }
  for (const Json::Value& category : *categories) MergeRemoteCategory(list, category);
  ClearRemoteBypassEntries(list, true);
}

void FlagOldRemoteEntries(Json::Value& list) {
  if (!list.isArray()) return;
  for (Json::Value& entry : list) {
    if (entry.isObject() && IsTrue(entry, k::REMOTE)) entry[k::OLD] = true;
  }
}

void ClearRemoteBypassEntries(Json::Value& list, bool old_only) {
  if (!UsableList(list)) return;
  if (list.isArray()) {
    for (Json::ArrayIndex i = 0; i < list.size();) {
      Json::Value& entry = list[i];
      const bool affected = entry.isObject() && IsTrue(entry, k::REMOTE) && (!old_only || Member(entry, k::OLD));
      if (!affected) {
        ++i;
        continue;
      }
      if (!Member(entry, k::VERSION)) {
        list.removeIndex(i, nullptr);
        continue;
      }
      // A built-in service that the remote list had taken over: emptied, and refilled from
      // its built-in list below because version 0 is older than any.
      for (const char* key : {k::WATCHED_DOMAINS, k::PROXIED_DOMAINS, k::PROXIED_APPLICATIONS, k::EXCLUDED_DOMAINS}) {
        entry[key] = Json::Value(Json::arrayValue);
      }
      entry[k::VERSION] = 0;
      ++i;
    }
  }
  PopulateStreamingDomains(list);
}

void ResetDefaultBypassEntries(Json::Value& list) {
  if (!list.isArray()) return;
  for (Json::Value& entry : list) {
    const Json::Value* default_on = Member(entry, k::DEFAULT);
    if (default_on && default_on->isBool()) {
      const bool on = default_on->asBool();
      RTC_LOG(LS_INFO) << "Resetting entry: " << Styled(entry);
      entry[k::ENABLED] = on;
    } else {
      RTC_LOG(LS_INFO) << "NOT Resetting entry: " << Styled(entry);
    }
  }
}

}  // namespace brevanto
