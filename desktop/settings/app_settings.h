#ifndef DESKTOP_SETTINGS_APP_SETTINGS_H_
#define DESKTOP_SETTINGS_APP_SETTINGS_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brevanto::desktop {

// The switches of the user interface and its alerts, as the web interface last chose them.
// Plain value; any thread.
struct AppSettings {
  bool hasAccountingAlerts = false;
  bool hasMarketingAlerts = false;
  bool hasBrevantoLiveAlerts = false;
  bool hasStreamSaveAlerts = false;
  bool hasStarlinkAlerts = false;
  bool hasConnectAlerts = false;
  bool hasCompletedIntro = false;
  bool hasFloatingWindow = false;
  bool connectOnStartup = false;
  bool hasPasIncomingPairingRequestAlerts = false;
  bool hasPasStatusUpdateAlerts = false;
  bool hasPasPeerDiscoveredAlerts = false;
  bool hasDisconnectAlerts = false;
  bool useEphemeralSession = false;
  bool hasDeadhotspotAlerts = false;
  bool hasHotspotsecurityAlerts = false;
  bool hasCaptiveportalAlerts = false;
  bool hasStreamingbypassAlerts = false;

  bool operator==(const AppSettings&) const = default;

  // Compact JSON with every field under its own name.
  std::string encode() const;
  // Strict: every field present as a boolean, else nullopt.
  static std::optional<AppSettings> decode(const std::string& text);
  // From the engine's vendor local settings: each field from its key's boolean, false when
  // missing or of another kind.
  static AppSettings fromVendorLocalSettings(const Json::Value& localSettings);
};

// One field of AppSettings: its JSON name and the vendor local-settings key it comes from.
struct AppSettingsField {
  const char* name;
  const char* vendorKey;  // "windowLocation" is read through its "isFloating"
  bool AppSettings::*member;
};
inline constexpr int kAppSettingsFieldCount = 18;
extern const AppSettingsField kAppSettingsFields[kAppSettingsFieldCount];

// What the news requests send about the user; equal when all three are.
struct PostData {
  int64_t daysInstalled = 0;
  int64_t payTier = 0;
  std::string user;

  bool operator==(const PostData&) const = default;

  // From the engine's post-data object: its "brevantoData" object's "daysInstalled",
  // "payTier" (integers) and "user" (text); 0, 0 or "" for a missing or ill-typed member.
  static PostData fromObject(const Json::Value& object);
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_SETTINGS_APP_SETTINGS_H_
