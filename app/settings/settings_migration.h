#ifndef APP_SETTINGS_SETTINGS_MIGRATION_H_
#define APP_SETTINGS_SETTINGS_MIGRATION_H_

// One run of the settings schema initialisation: moves the secrets that older versions kept in
// the document into secure storage, converts old layouts and values, removes unused members,
// fills in the defaults, hands the first values to the components and publishes the result.
// Built and run by Brevanto::initializeSettings on "main", with the state lock and then the
// settings lock held for the whole run.

#include <json/value.h>

#include <optional>
#include <string>

namespace brevanto {

class Brevanto;
class ISecureStorageProvider;
class settings;

// The layout version the run brings every document to.
inline constexpr int kCurrentSettingsVersion = 6;

class SettingsMigration {
 public:
  SettingsMigration(Brevanto& engine, settings& store, ISecureStorageProvider& storage);
  void Run();

 private:
  // settings_migration_legacy.cc
  void StampTimeAndVersion();
  void MoveLegacySecrets();
  void DropLegacyMembers();
  void ConnectionAndServerDefaults();
  void LoadDirectoryCopies();
  void MoveBareOauthTokens();
  void ScheduleRemoteConfigAndDirectory();
  // settings_migration_defaults.cc
  void LogAndDevDefaults();
  void TunnelDefaults();
  void BypassListDefaults();
  void ClassifierAndAnalyticsDefaults();
  void SharingDefaults();
  void AccountingAndPrivacyDefaults();
  void TrackingAndRoutingDefaults();
  void Publish();

  // Sets a secure record and reads it back; false, after an error line naming the record,
  // when it did not keep the value.
  bool StoreSecret(const std::string& name, const std::string& value);
  // Posts `id` with a copy of the array member `key` of `group` when it has elements, and
  // removes the member whenever it is present.
  void PostLegacyList(Json::Value& group, const Json::StaticString& key, uint32_t id);
  // The root member `key`; null when absent. Creates nothing.
  const Json::Value& Root(const Json::StaticString& key);
  // The root member `key`, created when missing.
  Json::Value& RootForWrite(const Json::StaticString& key);
  // The root member `key` made an object when it holds anything else.
  Json::Value& Group(const Json::StaticString& key);
  // Writes `value` to `key` of `group` when that member is null.
  static void Default(Json::Value& group, const Json::StaticString& key, const Json::Value& value);

  Brevanto& engine_;
  settings& store_;
  ISecureStorageProvider& storage_;
  // "settings_version" as found before this run; 0 when absent or not a number.
  int64_t version_found_ = 0;
  // The deciphered "login_oauth_token" of a legacy "login_settings", kept until the
  // directory copies are loaded so that it lands under the right record name.
  std::optional<std::string> legacy_session_token_;
  // The legacy "login_settings" member's other secrets were kept; it goes once its token is.
  bool legacy_login_kept_ = false;
};

}  // namespace brevanto

#endif  // APP_SETTINGS_SETTINGS_MIGRATION_H_
