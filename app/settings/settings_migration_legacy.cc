// The settings migration's first half: the version stamp, the legacy secrets and members of
// older layouts, the connection and server defaults and the directory copies.

#include <json/reader.h>

#include <ctime>
#include <memory>
#include <sstream>

#include "app/connect/auto_connect.h"
#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/service/server_request.h"
#include "app/settings/settings_migration.h"
#include "base/bonding_mode_ids.h"
#include "base/message_ids.h"
#include "base/secret_encryption.h"
#include "localization/translator.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "settings/settings_value_reads.h"
#include "urlfetcher/request_helper.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using settings_reads::IsNull;
using settings_reads::MemberOf;
using settings_reads::TextOf;
using settings_reads::TextOrEmpty;

// Members of older layouts that only this migration reads.
const Json::StaticString kLegacyLoginSettings("login_settings");
const Json::StaticString kLegacyUsername("username");
const Json::StaticString kLegacyPassword("password");
// Kept apart from the username and password: its record name depends on the directory, which is
// not loaded when those two are moved.
const Json::StaticString kLegacyLoginToken("login_oauth_token");
const Json::StaticString kLegacyReportingData("reporting_data");
const Json::StaticString kLegacyRemoteConfig("remote_config");
const Json::StaticString kLegacyEventLogUrl("event_log_reporting_url");
const Json::StaticString kLegacyEventLogAccessKey("event_log_reporting_access_key");
const Json::StaticString kLegacyEventLogSecretKey("event_log_reporting_secret_key");
const Json::StaticString kLegacySqsSettings("sqs_general_settings");
const Json::StaticString kLegacyAnalyticsData("data");
const Json::StaticString kLegacyUiSettings("ui_settings");
// The earlier name of the directory domain. When present, its value replaces the stored domain.
const Json::StaticString kLegacyDirectoryUrl("directory_url");

// Written when the event log group has no retention yet; a stored number of days is kept.
constexpr int64_t kDefaultEventLogRetentionDays = 7;
constexpr char kDefaultLanguage[] = "en";
constexpr char kLegacyAlgorithm[] = "VMM";
constexpr char kLegacyTransportMode[] = "websocket";
// Takes the place of a stored "websocket", which ConnectionAndServerDefaults rewrites.
constexpr char kTransportModeHttps[] = "https";
constexpr char kDefaultAuto[] = "auto";
constexpr char kDefaultPacketPoolSize[] = "default";
constexpr int kDefaultTransportRotationMinutes = 10;
constexpr char kConnectMethodManual[] = "manual";
// Means more than the manual method above: besides falling back to the fastest server, it turns
// off connecting at startup.
constexpr char kConnectMethodNone[] = "none";

// The connect methods a stored "connect_to_best_method" may keep.
bool IsKeptConnectMethod(const std::string& method) {
  // METHOD_LAST is not in this list; the caller turns it into the fastest method before it asks
  // here.
  for (const char* kept : {AutoConnect::METHOD_FASTEST, AutoConnect::METHOD_COUNTRY, AutoConnect::METHOD_EXACT,
                           AutoConnect::METHOD_P2P, AutoConnect::METHOD_PRIVATE, AutoConnect::METHOD_PUBLIC,
                           AutoConnect::METHOD_PROXY}) {
    if (method == kept) return true;
  }
  return false;
}

// Copies every member of the object `from` into `to`, replacing members of the same name.
void CopyLegacyMembers(const Json::Value& from, Json::Value& to) {
  // The source has to be an object; the caller tests that before it copies.
  for (const std::string& name : from.getMemberNames()) to[name] = from[name];
}

}  // namespace

SettingsMigration::SettingsMigration(Brevanto& engine, settings& store, ISecureStorageProvider& storage)
    : engine_(engine), store_(store), storage_(storage) {}

// The order carries dependencies. The version is read before it is overwritten, because later
// steps compare the old one. The directory copies are loaded before the tokens move, as they
// determine the record names. The traffic rules exist before the bypass lists use them. Saving
// comes last, so the file receives the result of all steps.
void SettingsMigration::Run() {
  StampTimeAndVersion();
  MoveLegacySecrets();
  DropLegacyMembers();
  ConnectionAndServerDefaults();
  LoadDirectoryCopies();
  MoveBareOauthTokens();
  ScheduleRemoteConfigAndDirectory();
  LogAndDevDefaults();
  TunnelDefaults();
  BypassListDefaults();
  ClassifierAndAnalyticsDefaults();
  SharingDefaults();
  AccountingAndPrivacyDefaults();
  TrackingAndRoutingDefaults();
  Publish();
  store_.save(false);
}

const Json::Value& SettingsMigration::Root(const Json::StaticString& key) {
  // One shared null with static lifetime, so that a reference can be returned for a missing member
  // too. Callers cannot tell a missing member from a stored null; where that matters they ask
  // isMember.
  static const Json::Value kNull;
  return store_.isMember(key) ? store_[key] : kNull;
}

// The member appears in the document as soon as this is called, so callers test with Root first
// and assign at once.
Json::Value& SettingsMigration::RootForWrite(const Json::StaticString& key) { return store_[key]; }

Json::Value& SettingsMigration::Group(const Json::StaticString& key) {
  Json::Value& group = store_[key];
  // Whatever else was stored under the key is lost here, be it text, a list or null. In return the
  // callers can index the result without checking its kind.
  if (!group.isObject()) group = Json::Value(Json::objectValue);
  return group;
}

void SettingsMigration::Default(Json::Value& group, const Json::StaticString& key, const Json::Value& value) {
  // Null counts as missing, but false, 0 and the empty string count as values: a stored false is
  // not replaced by a default of true.
  if (IsNull(group, key)) group[key] = value;
}

bool SettingsMigration::StoreSecret(const std::string& name, const std::string& value) {
  storage_.setSecureStorage(name, value);
  // Success is judged by reading back, since only that shows the value has arrived. Callers delete
  // their original on true alone. The error line names the record and leaves out its value.
  if (storage_.getSecureStorage(name) == value) return true;
  RTC_LOG(LS_ERROR) << "Secure storage did not keep the record " << name;
  return false;
}

void SettingsMigration::StampTimeAndVersion() {
  if (Root(keys::SETTINGS_INIT_TIME).isNull()) {
    const std::time_t now = std::time(nullptr);
    // time() returns -1 when it fails. The member then stays missing, and the next start tries
    // again; once written, it is not changed here.
    if (now != static_cast<std::time_t>(-1)) RootForWrite(keys::SETTINGS_INIT_TIME) = Json::Int64(now);
  }
  const std::optional<int64_t> found = settings_reads::IntOf(Root(keys::SETTINGS_VERSION));
  // Has to be taken before the stamp below. A document without a version counts as 0 and so gets
  // the resets meant for old versions, while later starts find 6 and skip them.
  version_found_ = found.value_or(0);
  RootForWrite(keys::SETTINGS_VERSION) = kCurrentSettingsVersion;
}

// A legacy member goes only once each of its secrets reads back from secure storage;
// otherwise it stays for the next start. The legacy session token waits for the directory
// copies (MoveBareOauthTokens), and "login_settings" with it.
void SettingsMigration::MoveLegacySecrets() {
  if (store_.isMember(kLegacyLoginSettings)) {
    // A copy, as the member itself stays in the document until MoveBareOauthTokens decides about
    // it.
    const Json::Value login = store_[kLegacyLoginSettings];
    bool kept = true;
    if (login.isObject()) {
      if (std::optional<std::string> name = TextOf(MemberOf(login, kLegacyUsername))) {
        // StoreSecret stands on the left of the operator so that it runs even after an earlier
        // failure. If the username fails, the password is still tried, and kept stays false.
        kept = StoreSecret(keys::Secure::USERNAME, *name) && kept;
      }
      if (std::optional<std::string> password = TextOf(MemberOf(login, kLegacyPassword))) {
        // The password is stored encrypted in the document, so it is deciphered before it goes
        // into secure storage; the username above is taken as it stands.
        kept = StoreSecret(keys::Secure::PASSWORD, decryptString(*password)) && kept;
      }
      if (std::optional<std::string> token = TextOf(MemberOf(login, kLegacyLoginToken))) {
        legacy_session_token_ = decryptString(*token);
      }
    }
    // Stays true when the member holds no secrets or is no object at all, so that such a member is
    // removed later as well.
    legacy_login_kept_ = kept;
  }

  const std::pair<const Json::StaticString*, const std::string*> moved[] = {
      {&kLegacyReportingData, &keys::Secure::REPORTING_KEY},
      {&kLegacyRemoteConfig, &keys::Secure::REMOTE_CONFIG},
  };
  for (const auto& [member, record] : moved) {
    // A null member is left in place; there is nothing in it to move.
    if (Root(*member).isNull()) continue;
    // A member of the wrong kind holds no secret; it goes without touching the record.
    const std::optional<std::string> text = TextOf(Root(*member));
    // The condition has two ways to pass: a value that is not text, and a text whose record reads
    // back. Only a failed write keeps the member.
    if (text && !StoreSecret(*record, decryptString(*text))) {
      RTC_LOG(LS_ERROR) << "Keeping the settings member " << member->c_str() << " for the next start";
      continue;
    }
    store_.removeMember(*member);
  }
}

void SettingsMigration::DropLegacyMembers() {
  // Root is asked first so that a document without this group does not gain one here. The URL and
  // its two keys are deleted and not moved to secure storage.
  if (Root(keys::EVENT_LOG_SETTINGS).isObject() && Root(keys::EVENT_LOG_SETTINGS).isMember(kLegacyEventLogUrl)) {
    Json::Value& event_log = store_[keys::EVENT_LOG_SETTINGS];
    event_log.removeMember(kLegacyEventLogUrl);
    event_log.removeMember(kLegacyEventLogAccessKey);
    event_log.removeMember(kLegacyEventLogSecretKey);
  }
  store_.removeMember(kLegacySqsSettings);

  if (store_.isMember(keys::ANALYTICS_CACHE)) {
    Json::Value& cache = store_[keys::ANALYTICS_CACHE];
    if (cache.isObject() && cache.isMember(kLegacyAnalyticsData)) {
      // Taken out before the assignment below, which replaces the object the text came from. A
      // member that is not text is treated as empty.
      const std::string text = decryptString(TextOrEmpty(cache[kLegacyAnalyticsData]));
      Json::CharReaderBuilder builder;
      builder["allowComments"] = true;
      Json::Value parsed;
      std::string errors;
      std::istringstream in(text);
      // Empty or unparsable text leaves null as the cache, so a damaged cache costs its contents
      // but does not stop the start.
      if (text.empty() || !Json::parseFromStream(builder, in, &parsed, &errors)) parsed = Json::Value();
      cache = parsed;
    }
  }

  // Creates the group when it is missing, so this line has to follow the clean-up above, which
  // looks only at a group that is already there.
  Json::Value& retention_group = Group(keys::EVENT_LOG_SETTINGS);
  Default(retention_group, keys::EVENT_LOG_RETENTION_DAYS, Json::Int64(kDefaultEventLogRetentionDays));
}

void SettingsMigration::ConnectionAndServerDefaults() {
  if (Root(keys::SERVER_REGION_RESTRICTED).isNull()) RootForWrite(keys::SERVER_REGION_RESTRICTED) = false;

  {
    Json::Value& connection = Group(keys::CONNECTION_SETTINGS);
    Default(connection, keys::RETRANSMISSION_ENABLE, true);
    Default(connection, keys::ENABLE_DEFAULT_ROUTE, true);
    if (IsNull(connection, keys::ENABLE_AUTOMATIC_CONNECTION_PRIORITY)) {
      connection[keys::ENABLE_AUTOMATIC_CONNECTION_PRIORITY] = true;
      // The message goes out only when the default was just written; a stored value, true or
      // false, posts nothing from here.
      PostToMain(MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY, std::make_unique<BoolMessageData>(true));
    }
    Default(connection, keys::MAXIMUM_CONNECT_RETRY, 0);
    Default(connection, keys::MAXIMUM_TRANSPORT_RETRY, 0);
    Default(connection, keys::TRANSPORT_ROTATION_MINUTES, kDefaultTransportRotationMinutes);
    Default(connection, keys::PACKET_POOL_SIZE, kDefaultPacketPoolSize);
  }
  // Only this one member of the privacy group is set here; AccountingAndPrivacyDefaults fills in
  // the others.
  Default(Group(keys::PRIVACY_SETTINGS), keys::RESIDENTIAL_PROXY_ENABLED, true);

  if (Root(kLegacyUiSettings).isObject()) {
    // Copied before Group runs, since that may add a root member, and before the original is
    // removed.
    const Json::Value ui = Root(kLegacyUiSettings);
    CopyLegacyMembers(ui, Group(keys::VENDOR_LOCAL_SETTINGS));
    store_.removeMember(kLegacyUiSettings);
  }

  Json::Value& connection = Group(keys::CONNECTION_SETTINGS);
  Default(connection, keys::LANGUAGE, kDefaultLanguage);
  // The request helper gets the language that the translator reports as used and not the stored
  // text, so the two lines have to keep this order.
  localization::setUsedLanguage(TextOrEmpty(connection[keys::LANGUAGE]));
  RequestHelper::setPreferredLanguage(localization::getUsedLanguage());

  // Only a missing value and the one legacy algorithm are replaced; another stored algorithm stays
  // as it is.
  if (IsNull(connection, keys::CONNECTION_ALGORITHM) ||
      TextOf(connection[keys::CONNECTION_ALGORITHM]) == std::optional<std::string>(kLegacyAlgorithm)) {
    connection[keys::CONNECTION_ALGORITHM] = STREAMING_ID;
  }
  Default(connection, keys::CONNECTION_STARTUP_CONNECT, false);
  Default(connection, keys::CONNECTION_DISCONNECT_ON_EXIT, true);
  Default(connection, keys::TRANSPORT_MODE, kDefaultAuto);
  // A stored "websocket" becomes "https", while "auto" and other modes stay.
  if (TextOf(connection[keys::TRANSPORT_MODE]) == std::optional<std::string>(kLegacyTransportMode)) {
    connection[keys::TRANSPORT_MODE] = kTransportModeHttps;
  }
  Default(connection, keys::TCP_CCA, kDefaultAuto);

  Json::Value& server = Group(keys::SERVER_SETTINGS);
  // Without a value there are two cases, which the conditions below tell apart: the member is
  // missing, or it is there but is not text.
  const std::optional<std::string> method =
      IsNull(server, keys::SERVER_BESTCONNECTMETHOD) ? std::nullopt : TextOf(server[keys::SERVER_BESTCONNECTMETHOD]);
  // All replaced methods end up as the fastest one. A missing method, "manual" and the last-server
  // method change nothing else, whereas "none" also sets startup connect to false. For example,
  // "none" with startup connect on becomes the fastest method with startup connect off. A method
  // from the kept list passes all three tests and stays.
  if (IsNull(server, keys::SERVER_BESTCONNECTMETHOD) || method == std::optional<std::string>(kConnectMethodManual) ||
      method == std::optional<std::string>(AutoConnect::METHOD_LAST)) {
    server[keys::SERVER_BESTCONNECTMETHOD] = AutoConnect::METHOD_FASTEST;
  } else if (method == std::optional<std::string>(kConnectMethodNone)) {
    server[keys::SERVER_BESTCONNECTMETHOD] = AutoConnect::METHOD_FASTEST;
    connection[keys::CONNECTION_STARTUP_CONNECT] = false;
  } else if (!method || !IsKeptConnectMethod(*method)) {
    server[keys::SERVER_BESTCONNECTMETHOD] = AutoConnect::METHOD_FASTEST;
  }

  const Json::Value& last_server = MemberOf(server, keys::SERVER_LASTSERVER);
  // The stored server is only a fallback: it is not used when the server request already has an
  // allocated server.
  if (last_server.isObject() && engine_.serverRequest && engine_.serverRequest->getLastAllocatedServerId().empty()) {
    engine_.serverRequest->SetLastServer(last_server);
  }
  Default(server, keys::RESTRICT_TO_PRIVATE, false);
}

void SettingsMigration::LoadDirectoryCopies() {
  // The run already holds this lock, so it is taken a second time on the same thread. It guards
  // the two engine members written below.
  rtc::CritScope lock(&engine_.stateLock);
  if (Root(keys::DIRECTORY_GATEWAY_URI).isNull()) {
    RootForWrite(keys::DIRECTORY_GATEWAY_URI) = "";
  } else if (std::string uri = TextOrEmpty(Root(keys::DIRECTORY_GATEWAY_URI)); !uri.empty()) {
    engine_.directoryGatewayUri = uri;
  }
  // Handled before the null test below, so an old URL that is null still ends up as the empty
  // string. An old URL also replaces a domain that is already stored.
  if (store_.isMember(kLegacyDirectoryUrl)) {
    RootForWrite(keys::DIRECTORY_DOMAIN) = Root(kLegacyDirectoryUrl);
    store_.removeMember(kLegacyDirectoryUrl);
  }
  if (Root(keys::DIRECTORY_DOMAIN).isNull()) {
    RootForWrite(keys::DIRECTORY_DOMAIN) = "";
  } else if (std::string domain = TextOrEmpty(Root(keys::DIRECTORY_DOMAIN)); !domain.empty()) {
    engine_.directoryOverrideUrl = domain;
  }
}

// The record names are computed now that the directory copies are loaded. A bare record is
// emptied only once its per-directory copy reads back.
void SettingsMigration::MoveBareOauthTokens() {
  if (legacy_session_token_) {
    // The earlier result is joined on the right, so the token is written even if the username or
    // password was not kept. The member can go only if all of them were.
    legacy_login_kept_ = StoreSecret(engine_.GetOauthSessionTokenKey(), *legacy_session_token_) && legacy_login_kept_;
  }
  if (store_.isMember(kLegacyLoginSettings)) {
    if (legacy_login_kept_) {
      // For a login without a token this rests on the result for the username and password alone.
      store_.removeMember(kLegacyLoginSettings);
    } else {
      RTC_LOG(LS_ERROR) << "Keeping the settings member " << kLegacyLoginSettings.c_str() << " for the next start";
    }
  }

  const std::pair<const std::string*, std::string> bare[] = {
      {&keys::Secure::OAUTH_SESSION_TOKEN, engine_.GetOauthSessionTokenKey()},
      {&keys::Secure::OAUTH_REFRESH_TOKEN, engine_.GetOauthRefreshTokenKey()},
  };
  // Runs after the legacy token was stored. If a bare session token exists too, it goes to the
  // same record and replaces the legacy one.
  for (const auto& [bare_name, directory_name] : bare) {
    const std::string token = storage_.getSecureStorage(*bare_name);
    if (token.empty()) continue;
    if (StoreSecret(directory_name, token)) {
      // Emptied, not removed; the test for an empty token above then skips the record on later
      // starts.
      storage_.setSecureStorage(*bare_name, std::string());
    } else {
      RTC_LOG(LS_ERROR) << "Keeping the secure record " << *bare_name << " for the next start";
    }
  }
}

void SettingsMigration::ScheduleRemoteConfigAndDirectory() {
  Brevanto* engine = &engine_;
  if (rtc::Thread* main = engine_.mainThread) {
    // Decided when the task runs and not now, so a directory change or an exit that happens in
    // between still counts. The task holds a plain pointer, so the engine has to outlive it.
    main->PostTask(
        [engine] {
          bool enable = false;
          {
            rtc::CritScope lock(&engine->stateLock);
            // Remote config is enabled only without a directory override. A stored domain or a
            // stored gateway URI is enough to switch it off, and so is an engine that is exiting.
            enable = !engine->exiting && engine->directoryOverrideUrl.empty() && engine->directoryGatewayUri.empty();
          }
          // Called after the inner block has released the state lock, which is needed only for
          // reading the three members.
          engine->remoteConfig.SetEnabled(enable);
        },
        RTC_FROM_HERE);
  }
  // Depends on the directory copies loaded earlier in the run; a document without a cache skips
  // the call.
  if (store_.isMember(keys::DIRECTORY_CACHE)) engine_.reapplyDirectoryCacheFromSettings();
}

}  // namespace brevanto
