// The analytics record that goes with every JSON request body to the service, the referrer
// it reports and the reporting key that enciphers it. Runs on whichever thread asks: the
// service client's request threads, "db" (the last-used settings file) and "main".

#include <json/value.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "app/connect/location.h"
#include "app/engine/analytics_record.h"
#include "app/engine/brevanto.h"
#include "app/service/server_request.h"
#include "base/jsonutil.h"
#include "base/secret_encryption.h"
#include "base/timefunc.h"
#include "localization/translator.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
namespace ak = analytics_keys;

constexpr int64_t kSecondsPerDay = 86400;
constexpr size_t kSourceCampaignMinLength = 2;
constexpr size_t kSourceCampaignMaxLength = 48;

// A member of the document root, or null; creates nothing. The caller holds the lock.
const Json::Value& RootMember(settings& store, const Json::StaticString& key) {
  return store.isMember(key) ? store[key] : Json::Value::nullSingleton();
}

// The member `name` of `object`, or null when `object` is no object or lacks it.
const Json::Value& MemberOf(const Json::Value& object, const char* name) {
  const Json::Value* found = object.isObject() ? object.find(name, name + std::char_traits<char>::length(name)) : nullptr;
  return found ? *found : Json::Value::nullSingleton();
}

std::string TextOf(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

// Copies the account-data members the record carries. Members of the wrong type are left
// out rather than read as something they are not.
void CopyAccountMembers(const Json::Value& accounting, Json::Value& out) {
  const Json::Value& teams = MemberOf(accounting, "teams");
  if (teams.isArray()) out[ak::kTeams] = teams;
  const Json::Value& pay_tier = MemberOf(accounting, "payTier");
  if (pay_tier.isUInt64()) out[ak::kPayTier] = Json::UInt64(pay_tier.asUInt64());
  if (accounting.isMember("isAutoAccount")) out[ak::kAutoAccount] = accounting["isAutoAccount"];
  const Json::Value& bytes = MemberOf(accounting, "bytesAvail");
  if (bytes.isInt64()) out[ak::kAvailableBytes] = Json::Int64(bytes.asInt64());
  const Json::Value& user_id = MemberOf(accounting, "userId");
  if (user_id.isString() || user_id.isIntegral()) out[ak::kUserId] = user_id.asString();
}

// The object the vendor-data text parses to; null when it gives none. The text changes
// rarely while every request asks, so the last answer is kept with its text.
Json::Value VendorDataObject(const std::string& text) {
  static std::mutex* const lock = new std::mutex();
  static std::string* const last_text = new std::string();
  static Json::Value* const last_object = new Json::Value();
  {
    std::lock_guard<std::mutex> guard(*lock);
    if (text == *last_text) return *last_object;
  }
  Json::Value parsed;
  if (ParseJsonBounded(text, JsonParseLimits(), &parsed) != JsonParseResult::kOk || !parsed.isObject()) {
    parsed = Json::Value();
  }
  std::lock_guard<std::mutex> guard(*lock);
  *last_text = text;
  *last_object = parsed;
  return parsed;
}

// `value` made an object (a member that held anything else is replaced).
Json::Value& ObjectAt(Json::Value& value) {
  if (!value.isObject()) value = Json::Value(Json::objectValue);
  return value;
}

}  // namespace

AnalyticsSettings ReadAnalyticsSettings() {
  AnalyticsSettings read;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  const Json::Value& init = RootMember(*store, keys::SETTINGS_INIT_TIME);
  if (init.isInt64()) {
    read.has_init_time = true;
    read.init_seconds = init.asInt64();
  }
  const Json::Value& detailed = MemberOf(RootMember(*store, keys::FEATURE_FLAGS), ak::kDetailedLocationFlag);
  read.detailed_location = detailed.isBool() && detailed.asBool();
  const Json::Value& accounting = RootMember(*store, keys::ACCOUNTING_DATA);
  if (accounting.isObject()) CopyAccountMembers(accounting, read.account);
  read.vendor_user_data = TextOf(RootMember(*store, keys::VENDOR_USER_DATA));
  read.app_name = TextOf(MemberOf(RootMember(*store, keys::APP_DETAILS), keys::APP_NAME.c_str()));
  return read;
}

Json::Value Brevanto::EnrichData(Json::Value payload, bool encrypt) {
  return getBaseAnalytics(std::move(payload), encrypt);
}

Json::Value Brevanto::getBaseAnalytics(Json::Value payload, bool encrypt) {
  const AnalyticsSettings read = ReadAnalyticsSettings();
  Json::Value record(Json::objectValue);
  bool exiting_now = false;
  {
    CheckStateLockOrder();
    rtc::CritScope lock(&stateLock);
    record[ak::kBrevantoData] = baseAnalytics;
    exiting_now = exiting;
  }
  const std::string version = getFullVersionString();
  record[ak::kBrevantoVersion] = version;
  Json::Value& data = ObjectAt(record[ak::kBrevantoData]);
  data[ak::kVersion] = version;

  const int64_t now = TimeUTCSeconds();
  if (read.has_init_time && now > 0 && now >= read.init_seconds) {
    data[ak::kDaysInstalled] = Json::Int64((now - read.init_seconds) / kSecondsPerDay);
    data[ak::kNow] = Json::Int64(now);
    data[ak::kSettingInitTime] = Json::Int64(read.init_seconds);
  } else {
    data[ak::kDaysInstalled] = 0;
  }

  Json::Value& environment = ObjectAt(data[ak::kEnvironment]);
  environment[ak::kPreferredLanguages] = localization::getUsedLanguage();
  environment[ak::kTimezoneHoursOffset] = GetTimezoneHoursOffset();

  // The location object's own lock comes before the engine's locks, so it is asked with
  // neither held.
  if (Location* location = exiting_now ? nullptr : Location::Instance) {
    if (read.detailed_location) {
      data[ak::kLocation] = location->getUsedLocation();
    } else {
      ObjectAt(data[ak::kLocation])[ak::kCountryCode] = location->getUsedCountry();
    }
  }

  const Json::Value& uuid = environment[ak::kUuid];
  if (uuid.isNull() || (uuid.isString() && uuid.asString().empty())) environment[ak::kUuid] = getUuid();
  data[ak::kUser] = serverRequest ? serverRequest->GetStoredUsername() : std::string();

  for (const std::string& name : read.account.getMemberNames()) data[name] = read.account[name];
  if (!read.vendor_user_data.empty()) {
    data[ak::kVendorUserData] = read.vendor_user_data;
    Json::Value object = VendorDataObject(read.vendor_user_data);
    if (!object.isNull()) data[ak::kVendorUserDataObj] = std::move(object);
  }
  data[ak::kAppName] = read.app_name.empty() ? std::string(ak::kDefaultAppName) : read.app_name;
  data[ak::kReferrer] = getReferrerJson();

  if (payload.isObject()) {
    for (const std::string& name : payload.getMemberNames()) record[name].swap(payload[name]);
  } else if (!payload.isNull()) {
    RTC_LOG(LS_WARNING) << "analytics payload is not an object; dropping it";
  }

  Json::Value& analytics = record[ak::kBrevantoData];
  if (encrypt && !analytics.isNull()) {
    analytics = encryptString(CompactJsonLine(analytics), getReportingKey(), false, -1);
  }
  return record;
}

Json::Value Brevanto::getReferrerJson() {
  CheckStateLockOrder();
  rtc::CritScope lock(&stateLock);
  const Json::Value& given = MemberOf(baseAnalytics, ak::kReferrer);
  if (given.isObject()) return given;
  {
    settings* store = settings::Instance();
    rtc::CritScope settings_lock(&store->_lock);
    const Json::Value& accounting = RootMember(*store, keys::ACCOUNTING_DATA);
    for (const char* name : {ak::kSource, ak::kCampaign}) {
      const std::string value = TextOf(MemberOf(accounting, name));
      if (!value.empty()) referrerData[name] = value;
    }
  }
  return referrerData;
}

std::string Brevanto::sanitizeSourceCampaign(const std::string& value, bool allowNumeric) {
  if (value.size() < kSourceCampaignMinLength || value.size() > kSourceCampaignMaxLength) return std::string();
  if (!allowNumeric && value.find_first_not_of("0123456789") == std::string::npos) return std::string();
  return value.substr(0, value.find_first_of(" (["));
}

std::string Brevanto::getReportingKey() {
  const Json::Value envelope = SecureStorageEnvelope(keys::Secure::REPORTING_KEY);
  {
    std::lock_guard<std::mutex> lock(reportingKeyLock);
    if (envelope == reportingKeyEnvelope) return reportingKey;
  }
  const std::string key = envelope.isNull() ? std::string() : secureDecryptString(envelope);
  // A record that cannot be deciphered now is tried again on the next call.
  if (key.empty() && !envelope.isNull()) return key;
  std::lock_guard<std::mutex> lock(reportingKeyLock);
  reportingKeyEnvelope = envelope;
  reportingKey = key;
  return key;
}

}  // namespace brevanto
