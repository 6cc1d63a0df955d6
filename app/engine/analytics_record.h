#ifndef APP_ENGINE_ANALYTICS_RECORD_H_
#define APP_ENGINE_ANALYTICS_RECORD_H_

// The analytics record that the engine attaches to its requests: the names of its members,
// of the account data and settings it reads, and the one read of the settings it takes.

#include <json/value.h>

#include <cstdint>
#include <string>

namespace brevanto {

namespace analytics_keys {

// The record.
inline constexpr char kBrevantoVersion[] = "brevantoVersion";
inline constexpr char kBrevantoData[] = "brevantoData";

// Members of "brevantoData".
inline constexpr char kVersion[] = "version";
inline constexpr char kDaysInstalled[] = "daysInstalled";
inline constexpr char kNow[] = "now";
inline constexpr char kSettingInitTime[] = "settingInitTime";
inline constexpr char kEnvironment[] = "environment";
inline constexpr char kPreferredLanguages[] = "preferredLanguages";
inline constexpr char kTimezoneHoursOffset[] = "timezoneHoursOffset";
inline constexpr char kUuid[] = "uuid";
inline constexpr char kLocation[] = "location";
inline constexpr char kCountryCode[] = "countryCode";
inline constexpr char kUser[] = "user";
inline constexpr char kTeams[] = "teams";
inline constexpr char kPayTier[] = "payTier";
inline constexpr char kAutoAccount[] = "autoAccount";
inline constexpr char kAvailableBytes[] = "availableBytesThisPeriod";
inline constexpr char kUserId[] = "userid";
inline constexpr char kVendorUserData[] = "vendorUserData";
inline constexpr char kVendorUserDataObj[] = "vendorUserDataObj";
inline constexpr char kAppName[] = "appName";
inline constexpr char kReferrer[] = "referrer";
inline constexpr char kIsps[] = "isps";

// The application name reported when the settings name none.
inline constexpr char kDefaultAppName[] = "brevanto";

// Members of the referrer record that the account data fills.
inline constexpr char kSource[] = "source";
inline constexpr char kCampaign[] = "campaign";

// The feature flag that reports the whole location instead of its country.
inline constexpr char kDetailedLocationFlag[] = "detailedLocationReportingEnabled";

}  // namespace analytics_keys

// What the record takes from the settings document.
struct AnalyticsSettings {
  int64_t init_seconds = 0;
  bool has_init_time = false;
  bool detailed_location = false;
  // The account-data members of the record, already under their record names.
  Json::Value account{Json::objectValue};
  std::string vendor_user_data;
  std::string app_name;
};

// Copies those settings in one section of the settings lock. Any thread.
AnalyticsSettings ReadAnalyticsSettings();

}  // namespace brevanto

#endif  // APP_ENGINE_ANALYTICS_RECORD_H_
