/*
 * Converts the application's settings to and from JSON text, and reads settings and post data out
 * of JSON objects. One field table drives encode, decode and fromVendorLocalSettings, so a new row
 * reaches all three. Decoding the text is strict and fails as a whole, while the two readers of
 * foreign objects fall back field by field.
 */
#include "desktop/settings/app_settings.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <memory>

namespace brevanto::desktop {
namespace {

constexpr char kWindowLocation[] = "windowLocation";
constexpr char kIsFloating[] = "isFloating";

bool ParseJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

bool BoolOf(const Json::Value& object, const char* key) {
  // The type is checked first because find() may be called only on an object or null. It inserts
  // nothing, and a missing key, the number 1 or the string "true" all give false.
  const Json::Value* value = object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
  return value && value->isBool() && value->asBool();
}

// "windowLocation" counts only as an object whose members are all booleans.
bool FloatingOf(const Json::Value& localSettings) {
  if (!localSettings.isObject()) return false;
  const Json::Value* location = localSettings.find(kWindowLocation, kWindowLocation + std::strlen(kWindowLocation));
  if (!location || !location->isObject()) return false;
  for (const Json::Value& member : *location) {
    if (!member.isBool()) return false;
  }
  // {"isFloating": true} gives true; {"isFloating": true, "left": 10} has already returned false
  // in the loop because 10 is no boolean.
  return BoolOf(*location, kIsFloating);
}

}  // namespace

// Each row holds the name used in the encoded text, the key read from the local settings, and the
// member both fill. Renaming the first makes text encoded earlier undecodable, and so does adding
// a row, since decode wants every name.
const AppSettingsField kAppSettingsFields[kAppSettingsFieldCount] = {
    {"hasAccountingAlerts", "accounting_alerts", &AppSettings::hasAccountingAlerts},
    {"hasMarketingAlerts", "marketing_alerts", &AppSettings::hasMarketingAlerts},
    {"hasBrevantoLiveAlerts", "brevantolive_alerts", &AppSettings::hasBrevantoLiveAlerts},
    {"hasStreamSaveAlerts", "streamsave_alerts", &AppSettings::hasStreamSaveAlerts},
    {"hasStarlinkAlerts", "starlink_alerts", &AppSettings::hasStarlinkAlerts},
    {"hasConnectAlerts", "connect_alerts", &AppSettings::hasConnectAlerts},
    {"hasCompletedIntro", "completed_intro", &AppSettings::hasCompletedIntro},
    {"hasFloatingWindow", kWindowLocation, &AppSettings::hasFloatingWindow},
    {"connectOnStartup", "connectOnStartup", &AppSettings::connectOnStartup},
    {"hasPasIncomingPairingRequestAlerts", "pasIncomingPairingRequests_alerts",
     &AppSettings::hasPasIncomingPairingRequestAlerts},
    {"hasPasStatusUpdateAlerts", "pasStatusUpates_alerts", &AppSettings::hasPasStatusUpdateAlerts},
    {"hasPasPeerDiscoveredAlerts", "pasPeerDiscovered_alerts", &AppSettings::hasPasPeerDiscoveredAlerts},
    {"hasDisconnectAlerts", "disconnect_alerts", &AppSettings::hasDisconnectAlerts},
    {"useEphemeralSession", "useEphemeralSession", &AppSettings::useEphemeralSession},
    {"hasDeadhotspotAlerts", "deadhotspot_alerts", &AppSettings::hasDeadhotspotAlerts},
    {"hasHotspotsecurityAlerts", "hotspotsecurity_alerts", &AppSettings::hasHotspotsecurityAlerts},
    {"hasCaptiveportalAlerts", "captiveportal_alerts", &AppSettings::hasCaptiveportalAlerts},
    {"hasStreamingbypassAlerts", "streamingbypass_alerts", &AppSettings::hasStreamingbypassAlerts},
};

std::string AppSettings::encode() const {
  Json::Value object(Json::objectValue);
  for (const AppSettingsField& field : kAppSettingsFields) object[field.name] = this->*field.member;
  Json::StreamWriterBuilder builder;
  // No indentation keeps the text on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, object);
}

// All or nothing: a single field that is missing or not a boolean, such as 1 for
// "connectOnStartup", gives nullopt. Members outside the table are ignored.
std::optional<AppSettings> AppSettings::decode(const std::string& text) {
  Json::Value object;
  if (!ParseJson(text, &object) || !object.isObject()) return std::nullopt;
  AppSettings settings;
  for (const AppSettingsField& field : kAppSettingsFields) {
    const Json::Value* value = object.find(field.name, field.name + std::strlen(field.name));
    if (!value || !value->isBool()) return std::nullopt;
    settings.*field.member = value->asBool();
  }
  return settings;
}

AppSettings AppSettings::fromVendorLocalSettings(const Json::Value& localSettings) {
  AppSettings settings;
  for (const AppSettingsField& field : kAppSettingsFields) {
    // The floating flag sits inside the "windowLocation" object, so BoolOf on that key would find
    // no boolean and answer false. Every member is assigned, with absent keys becoming false.
    settings.*field.member = field.member == &AppSettings::hasFloatingWindow ? FloatingOf(localSettings)
                                                                             : BoolOf(localSettings, field.vendorKey);
  }
  return settings;
}

PostData PostData::fromObject(const Json::Value& object) {
  PostData data;
  const Json::Value* inner = object.isObject() ? object.find("brevantoData", "brevantoData" + 12) : nullptr;
  if (!inner || !inner->isObject()) return data;
  // On a const value, operator[] gives null for a missing member instead of inserting one; null
  // fails the checks below, so that field keeps its default.
  const Json::Value& days = (*inner)["daysInstalled"];
  const Json::Value& tier = (*inner)["payTier"];
  const Json::Value& user = (*inner)["user"];
  // The range check keeps asInt64() from throwing: 9223372036854775808 is integral but does not
  // fit, so the default stays, as it does for 30.5 or "30".
  if (days.isIntegral() && days.isInt64()) data.daysInstalled = days.asInt64();
  if (tier.isIntegral() && tier.isInt64()) data.payTier = tier.asInt64();
  if (user.isString()) data.user = user.asString();
  return data;
}

}  // namespace brevanto::desktop
