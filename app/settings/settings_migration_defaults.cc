// The settings migration's second half: the defaults of the remaining groups, the legacy
// bypass and firewall lists, the values handed to the components at start, and the
// publication of the result.

#include <memory>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/settings/bypass_domain_lists.h"
#include "app/settings/default_config.h"
#include "app/settings/settings_migration.h"
#include "app/usage/session_report_source.h"
#include "base/message_ids.h"
#include "networksharing/sharing_uuid.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/firewall_filter.h"
#include "packetfiltering/traffic_rule_maintenance.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "settings/settings_value_reads.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using settings_reads::FlagOr;
using settings_reads::IsNull;
using settings_reads::MemberOf;
using settings_reads::TextOf;
using settings_reads::TextOrEmpty;

// Members of older layouts that only this migration reads.
const Json::StaticString kLegacyHeaderCompression("header_compression");
const Json::StaticString kLegacyLastSystemUptime("last_system_uptime");
// A flag that SharingDefaults turns into one of two auto-pair behaviours before removing it.
const Json::StaticString kLegacySameUserAutoPair("same_user_auto_pair");
const Json::StaticString kLegacyRequestToDisableDoh("request_to_disable_doh");
// A root group whose members AccountingAndPrivacyDefaults merges into the vendor's local settings.
const Json::StaticString kLegacyNotificationSettings("notification_settings");
// The account record's presets.
const Json::StaticString kPremiumFeatures("premiumFeatures");

// The engine's fixed tunnel addresses, which are no settings.
constexpr char kTunnelIPv4Address[] = "10.202.0.2";
constexpr char kTunnelIPv4Gateway[] = "10.202.0.1";
// This mask covers the first three numbers, so the tunnel address and its gateway, which differ
// only in the last one, share a subnet.
constexpr char kTunnelIPv4Mask[] = "255.255.255.0";
constexpr char kTunnelIPv6Address[] = "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002";

// The engine log's rotation unless the settings name other values.
constexpr int kMaxLogFileSize = 3145728;
constexpr int kMaxLogFilesInstance = 7;
constexpr int kMaxLogFilesKept = 9;
constexpr char kDefaultLogLevel[] = "info";

constexpr char kDefaultRequestImage[] = "version";
// 900 seconds make 15 minutes. loadSettings reads the member back as an unsigned number and passes
// it to the network statistics.
constexpr unsigned kDefaultUlpReportIntervalSeconds = 900;
constexpr char kMatchModeAllowlist[] = "allowlist";
constexpr char kMatchModeDenylist[] = "denylist";
constexpr char kLegacyWhitelist[] = "whitelist";
constexpr char kLegacyBlacklist[] = "blacklist";
constexpr char kPairRequestAsk[] = "ask";
constexpr char kAutoPairUserTeam[] = "auto_user_team";
constexpr char kAutoPairManual[] = "manual";

// The last layout versions whose stored values a later one resets.
constexpr int64_t kLastVersionWithOldIpLeak = 2;
// Compared with "less than", unlike the constant above, which names the last old version. A
// document found at version 4 has its routing mode reset and keeps its IP leak setting; one found
// at 2 has both reset; one found at 5 keeps both.
constexpr int64_t kFirstVersionWithRoutingMode = 5;

// A value that is not text never matches, because there is then no string to compare.
bool TextIs(const Json::Value& value, const char* text) { return TextOf(value) == std::optional<std::string>(text); }

// Replaces the legacy names of the list modes by the current ones.
void ConvertListMode(Json::Value& group, const Json::StaticString& key) {
  // Callers write the default first, since operator[] would add a null for a missing key. A stored
  // "whitelist" becomes "allowlist" and "blacklist" becomes "denylist"; other modes pass
  // unchanged.
  if (TextIs(group[key], kLegacyWhitelist)) {
    group[key] = kMatchModeAllowlist;
  } else if (TextIs(group[key], kLegacyBlacklist)) {
    group[key] = kMatchModeDenylist;
  }
}

void CopyMembers(const Json::Value& from, Json::Value& to) {
  // Members of the same name in the target are replaced and its others stay. The source has to be
  // an object or null, because getMemberNames accepts nothing else.
  for (const std::string& name : from.getMemberNames()) to[name] = from[name];
}

}  // namespace

// Hands an old list over to the message that now owns it. The message is handled later on the main
// thread, while the member goes at once, so the next start does not post the same list again. An
// absent or null member posts nothing.
void SettingsMigration::PostLegacyList(Json::Value& group, const Json::StaticString& key, uint32_t id) {
  if (IsNull(group, key)) return;
  const Json::Value& list = group[key];
  // An empty array, or a value that is no array, is dropped without a message. The message gets
  // its data before removeMember below, which ends the life of the list it is made from.
  if (list.isArray() && !list.empty()) PostToMain(id, std::make_unique<JsonResultMsgData>(list));
  group.removeMember(key);
}

void SettingsMigration::LogAndDevDefaults() {
  Json::Value& log = Group(keys::LOG_SETTINGS);
  // The defaults go in as one block. An object that is already there is left as it is, even when
  // some of its four members are missing.
  if (!MemberOf(log, keys::DAEMON_LOGS).isObject()) {
    Json::Value daemon(Json::objectValue);
    daemon[keys::DAEMON_LOGS_FILE_SIZE] = kMaxLogFileSize;
    daemon[keys::DAEMON_LOGS_FILES_PER_DAEMON] = kMaxLogFilesInstance;
    daemon[keys::DAEMON_LOGS_TOTAL_FILES] = kMaxLogFilesKept;
    daemon[keys::DAEMON_LOGS_LOG_LEVEL] = kDefaultLogLevel;
    log[keys::DAEMON_LOGS] = daemon;
  }

  Json::Value& dev = Group(keys::DEV_SETTINGS);
  Default(dev, keys::DEV_DEVSERVER, false);
  Default(dev, keys::DEV_REQUEST_IMAGE, kDefaultRequestImage);
  Default(dev, keys::DEV_LIMITSINGLECONN, true);
  if (engine_.transportChannel) {
    // The setting limits and the channel's switch allows, hence the negation: the default of true
    // ends up as false in the channel. A value that is no boolean counts as true.
    engine_.transportChannel->SetAllowOpenWindow(!FlagOr(dev[keys::DEV_LIMITSINGLECONN], true));
  }
}

void SettingsMigration::TunnelDefaults() {
  Json::Value& connection = Group(keys::CONNECTION_SETTINGS);
  Default(connection, keys::CONNECTION_ENCRYPTED, true);
  Default(connection, keys::JUMBOPACKETS, true);
  Default(connection, keys::ALLOW_CHACHA_ENCRYPTION, true);
  Default(connection, keys::PACKET_AGGREGATION, true);
  // A present null stays: only an absent member gets the default.
  if (!connection.isMember(keys::HEADER_COMPRESSION)) {
    connection[keys::HEADER_COMPRESSION] = true;
    connection.removeMember(kLegacyHeaderCompression);
  }
  Default(connection, keys::CONNECTION_FORWARD_PORTS, Json::Value(Json::arrayValue));
  Default(connection, keys::CONNECTION_DOWNSTREAM_SUBNETS, Json::Value(Json::arrayValue));
  Default(connection, keys::ULP_REPORT_INTERVAL_SECONDS, kDefaultUlpReportIntervalSeconds);
  Default(connection, keys::ULP_REPORT_BATCHING_COUNT, 0u);

  // Without rules the whole default set goes in. Otherwise the stored rules are kept and worked on
  // in place. Either way this has to precede BypassListDefaults, which hands the rules to the
  // blocker.
  if (Root(keys::TRAFFIC_RULES).isNull()) {
    RootForWrite(keys::TRAFFIC_RULES) = packetfiltering::GetDefaultTrafficRules();
  } else {
    packetfiltering::BackfillDefaultTrafficRuleDescriptions(RootForWrite(keys::TRAFFIC_RULES));
  }
}

void SettingsMigration::BypassListDefaults() {
  // May be null. The defaults are then still written and the legacy lists still posted; only the
  // direct hand-over to the blocker is left out.
  packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance;

  Json::Value& proxy = Group(keys::LOCAL_PROXY_SETTINGS);
  Default(proxy, keys::LOCALPROXY_BYPASS, true);
  // The domains, addresses and ports of the old layout leave the group as messages, whereas the
  // applications and the watch list remain members of it.
  PostLegacyList(proxy, keys::LOCAL_PROXY_DOMAINS, MSG_SET_LOCALPROXY_DOMAINS);
  Default(proxy, keys::LOCAL_PROXY_APPLICATIONS, Json::Value(Json::arrayValue));
  PostLegacyList(proxy, keys::LOCAL_PROXY_IPV4, MSG_SET_LOCALPROXY_IPV4);
  PostLegacyList(proxy, keys::LOCAL_PROXY_IPV6, MSG_SET_LOCALPROXY_IPV6);
  PostLegacyList(proxy, keys::LOCAL_PROXY_PORTS, MSG_SET_LOCALPROXY_PORTS);
  Default(proxy, keys::LOCAL_PROXY_DOMAINWATCHLIST, Json::Value(Json::arrayValue));
  // Works on the stored member in place, so the default array has to exist first. It runs at each
  // start and not just when the list is new.
  PopulateStreamingDomains(proxy[keys::LOCAL_PROXY_DOMAINWATCHLIST]);
  Default(proxy, keys::LOCAL_PROXY_MATCHMODE, kMatchModeAllowlist);
  // Comes after the default, so the member exists, and before setProxyLists, so the blocker is
  // given the current names only.
  ConvertListMode(proxy, keys::LOCAL_PROXY_MATCHMODE);
  Default(proxy, keys::PROXY_PRIVATE_IP, true);
  Default(proxy, keys::LOCAL_PROXY_ENABLED, true);
  // By now the posted lists are gone from the group. What they held is not in this call but
  // travels in the messages above.
  if (blocker) blocker->setProxyLists(proxy, Root(keys::TRAFFIC_RULES));

  Json::Value& firewall = Group(keys::FIREWALL_SETTINGS);
  PostLegacyList(firewall, keys::FIREWALL_DOMAINS, MSG_SET_FIREWALL_DOMAINS);
  PostLegacyList(firewall, keys::FIREWALL_IPV4, MSG_SET_FIREWALL_IPV4);
  PostLegacyList(firewall, keys::FIREWALL_IPV6, MSG_SET_FIREWALL_IPV6);
  PostLegacyList(firewall, keys::FIREWALL_PORTS, MSG_SET_FIREWALL_PORTS);
  // Unlike the proxy group, which starts in allowlist mode, the firewall starts switched off.
  Default(firewall, keys::FIREWALL_MODE, packetfiltering::FirewallFilter::MODE_OFF);
  ConvertListMode(firewall, keys::FIREWALL_MODE);
  if (blocker) blocker->setFirewallLists(firewall, Root(keys::TRAFFIC_RULES));

  Json::Value& streaming = Group(keys::STREAMING_SETTINGS);
  PostLegacyList(streaming, keys::STREAMING_DOMAINS, MSG_SET_STREAMING_DOMAINS);
  PostLegacyList(streaming, keys::STREAMING_IPV4, MSG_SET_STREAMING_IPV4);
  PostLegacyList(streaming, keys::STREAMING_IPV6, MSG_SET_STREAMING_IPV6);
  PostLegacyList(streaming, keys::STREAMING_PORTS, MSG_SET_STREAMING_PORTS);
  if (blocker) blocker->setStreamingLists(streaming, Root(keys::TRAFFIC_RULES));
}

void SettingsMigration::ClassifierAndAnalyticsDefaults() {
  // Root looks without creating, so the member is written only when it is missing or null, and a
  // stored false survives.
  if (Root(keys::APP_LOOKUP_ENABLED).isNull()) RootForWrite(keys::APP_LOOKUP_ENABLED) = true;
  Json::Value& tracking = Group(keys::DISCONNECT_TRACKING);
  // Starts at 0 as a 64-bit number. TrackingAndRoutingDefaults adds the remaining members of this
  // group later.
  Default(tracking, keys::DT_LAST_SYSTEM_BOOT_TIME, Json::UInt64(0));
  tracking.removeMember(kLegacyLastSystemUptime);
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    blocker->setAppLookupEnabled(FlagOr(Root(keys::APP_LOOKUP_ENABLED), true));
    // The rules are applied only when there is a blocker and the stored group has queues; an
    // object without that member is passed over.
    if (Root(keys::DSCP_SETTINGS).isObject() && Root(keys::DSCP_SETTINGS).isMember(keys::DSCP_QUEUES)) {
      engine_.applyDscpRules();
    }
  }
  // DropLegacyMembers leaves null where an old cache could not be parsed, and this test then keeps
  // it from the engine.
  if (Root(keys::ANALYTICS_CACHE).isObject()) engine_.setBaseAnalytics(Root(keys::ANALYTICS_CACHE), false);
}

void SettingsMigration::SharingDefaults() {
  // The identifier has three sources. A document without the group gets a new one; a group without
  // the member takes over the engine's existing one; a member that is there but empty or not text
  // is replaced by a new one further down.
  if (!store_.isMember(keys::NETWORK_SHARING_SETTINGS)) {
    Json::Value& sharing = Group(keys::NETWORK_SHARING_SETTINGS);
    sharing[keys::NETWORK_SHARING_UUID] = networksharing::generateUuid();
  } else {
    Json::Value& sharing = Group(keys::NETWORK_SHARING_SETTINGS);
    if (!sharing.isMember(keys::NETWORK_SHARING_UUID)) sharing[keys::NETWORK_SHARING_UUID] = engine_.getUuid();
  }
  Json::Value& sharing = Group(keys::NETWORK_SHARING_SETTINGS);
  if (TextOrEmpty(sharing[keys::NETWORK_SHARING_UUID]).empty()) {
    sharing[keys::NETWORK_SHARING_UUID] = networksharing::generateUuid();
  }
  Default(sharing, keys::P2P_ENABLED, false);
  Default(sharing, keys::ALLOW_CROSS_DIRECTORY, true);
  // The connect code and the host switch do not outlive a start: both are reset whatever was
  // stored, while the client switch below keeps its value.
  sharing[keys::HOST_CONNECT_CODE] = "";
  sharing[keys::HOST_ENABLED] = false;
  Default(sharing, keys::CLIENT_ENABLED, false);
  Default(sharing, keys::FFVC_ZTHJTKJ_BEHAVIOR, kPairRequestAsk);
  if (sharing.isMember(kLegacySameUserAutoPair)) {
    // The old flag wins over a stored behaviour: true becomes "auto_user_team", and false or a
    // value that is no boolean becomes "manual". The flag is then removed, so later starts take
    // the other branch and keep what is stored.
    sharing[keys::AUTO_PAIR_BEHAVIOR] = FlagOr(sharing[kLegacySameUserAutoPair], false) ? kAutoPairUserTeam
                                                                                         : kAutoPairManual;
    sharing.removeMember(kLegacySameUserAutoPair);
  } else {
    Default(sharing, keys::AUTO_PAIR_BEHAVIOR, kAutoPairUserTeam);
  }
  Default(sharing, keys::ALWAYS_ON_DISCOVERY, true);

  // Set on the engine and not in the document, so editing the settings cannot change them.
  engine_.tunnelIPv4Address = kTunnelIPv4Address;
  engine_.tunnelIPv4Gateway = kTunnelIPv4Gateway;
  engine_.tunnelIPv4Mask = kTunnelIPv4Mask;
  engine_.tunnelIPv6Address = kTunnelIPv6Address;
}

void SettingsMigration::AccountingAndPrivacyDefaults() {
  Json::Value upgraded;
  // A copy, so that writing the upgraded record to the same root member below does not alter the
  // input. Anything that is no object is passed on as null.
  const Json::Value accounting = Root(keys::ACCOUNTING_DATA).isObject() ? Root(keys::ACCOUNTING_DATA) : Json::Value();
  if (Brevanto::upgradeAccountingVersion(accounting, upgraded)) RootForWrite(keys::ACCOUNTING_DATA) = upgraded;
  // Looks at the upgraded record itself and not at the return value above, so the presets are
  // applied whenever that record carries them.
  if (upgraded.isObject() && upgraded.isMember(kPremiumFeatures)) engine_.ApplyAccountSettings(upgraded[kPremiumFeatures]);

  Json::Value& privacy = Group(keys::PRIVACY_SETTINGS);
  Default(privacy, keys::PRIVACY_CRASH, true);
  Default(privacy, keys::PRIVACY_DNSLEAK, true);
  Default(privacy, keys::PRIVACY_ONDEMAND, false);
  Default(privacy, keys::ADVANCED_ISP_STATS_ENABLED, true);
  // A missing value becomes false, and so does a stored one when the document was at version 2 or
  // below. A stored true in a document found at version 3 stays.
  if (IsNull(privacy, keys::PRIVACY_IPLEAK) || version_found_ <= kLastVersionWithOldIpLeak) {
    privacy[keys::PRIVACY_IPLEAK] = false;
  }
  Default(privacy, keys::API_PROTECTION, true);
  Default(privacy, keys::APP_ANALYTICS, false);
  Default(privacy, keys::PRIVACY_KILLSWITCH, false);
  Default(privacy, keys::PRIVACY_ACCEPTED_POLICY, "");
  if (IsNull(privacy, keys::DNS_ADDRESSES)) {
    privacy[keys::DNS_ADDRESSES] = Json::Value(Json::arrayValue);
  } else {
    // The list is filtered again at each start, so entries the filter rejects disappear from the
    // document as well.
    privacy[keys::DNS_ADDRESSES] = Brevanto::filterValidDNSAddresses(privacy[keys::DNS_ADDRESSES]);
  }
  Default(privacy, keys::DO_NOT_STORE_CREDENTIALS, false);
  // UpdateFeatureFlags takes these settings from the feature flags group, so a copy in this group
  // would not be published from there.
  privacy.removeMember(keys::CRASH_REPORT_SETTINGS);
  privacy.removeMember(kLegacyRequestToDisableDoh);
  Default(privacy, keys::REQUEST_TO_DISABLE_DOH, true);
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    blocker->setRequestToDisableDoH(FlagOr(privacy[keys::REQUEST_TO_DISABLE_DOH], true));
  }

  if (Root(kLegacyNotificationSettings).isObject()) {
    // Copied first, because Group can add a root member and the original is removed afterwards.
    const Json::Value notifications = Root(kLegacyNotificationSettings);
    // On equal names the notification settings win, also over members that the earlier step copied
    // from the old UI settings.
    CopyMembers(notifications, Group(keys::VENDOR_LOCAL_SETTINGS));
    store_.removeMember(kLegacyNotificationSettings);
  }
}

void SettingsMigration::TrackingAndRoutingDefaults() {
  if (Root(keys::NON_VPN_APPS).isNull()) RootForWrite(keys::NON_VPN_APPS) = Json::Value(Json::arrayValue);
  if (Root(keys::ALLOW_CONNECT).isNull()) RootForWrite(keys::ALLOW_CONNECT) = false;
  // Saved credentials override the stored value: even a stored false becomes true. Without
  // credentials the stored value stands.
  if (engine_.hasSavedCredentials()) RootForWrite(keys::ALLOW_CONNECT) = true;

  Json::Value& tracking = Group(keys::DISCONNECT_TRACKING);
  Default(tracking, keys::DT_ENABLED, true);
  Default(tracking, keys::CT_ENABLED, true);
  if (IsNull(tracking, keys::DT_LAST_REPORTED_SESSION_ID)) {
    SessionReportSource* sessions = engine_.sessionReportSource;
    // Starting from the most recent session marks the sessions that already exist as reported.
    // Without a session source the count starts at 0.
    tracking[keys::DT_LAST_REPORTED_SESSION_ID] = Json::UInt64(sessions ? sessions->getMostRecentSessionId() : 0);
  }

  Json::Value& kestoran = Group(keys::KESTORAN_SETTINGS);
  // A mode stored by a document found below version 5 is replaced by round robin; from version 5
  // on, a stored mode is kept.
  if (IsNull(kestoran, keys::KESTORAN_ROUTING_MODE) || version_found_ < kFirstVersionWithRoutingMode) {
    kestoran[keys::KESTORAN_ROUTING_MODE] = proxyproto::net::RoutingModeToString(proxyproto::net::ROUTING_ROUND_ROBIN);
  }
  Default(kestoran, keys::KESTORAN_MONITORING_PING_DESTINATION, default_config::kMonitoringPingDestination);

  // Seeds the two newer members from the last applied role. Each is written only when absent, so a
  // stored override stays even if the natural role is still missing.
  if (store_.isMember(keys::DEVICE_ROLE_LAST_APPLIED)) {
    const std::string role = TextOrEmpty(Root(keys::DEVICE_ROLE_LAST_APPLIED));
    if (!store_.isMember(keys::DEVICE_ROLE_NATURAL)) RootForWrite(keys::DEVICE_ROLE_NATURAL) = role;
    if (!store_.isMember(keys::DEVICE_ROLE_OVERRIDE)) RootForWrite(keys::DEVICE_ROLE_OVERRIDE) = role;
  }
}

// Runs after all defaults are in place, since the publishers copy the document as it is at the
// time of the call. Without an API object each publisher returns at once, and the migration still
// completes.
void SettingsMigration::Publish() {
  engine_.UpdatePrivacySettings(false);
  engine_.UpdateDevSettings();
  engine_.updateNonVpnApps();
  engine_.UpdateLogSettings();
  engine_.UpdateFeatureFlags();
  engine_.UpdateFirewallSettings();
  engine_.UpdateStreamingSettings();
  engine_.CreateDefaultStreamingRules();
  engine_.UpdateVendorLocalSettings();
  engine_.UpdateVendorRemoteSettings();
  engine_.UpdateVendorUserData();
  engine_.UpdateDefaultBrevantoSettings();
  engine_.UpdateDirectoryOverride();
  engine_.UpdateKestoranSettings();
  engine_.UpdateNetworkSharingSettings();
}

// Does nothing without a settings store. The migration object lives for this one run only, and
// what its steps pass on to each other, such as the version found, goes with it. Secure storage
// has to be set beforehand, as it is dereferenced here.
void Brevanto::initializeSettings() {
  settings* store = settings::Instance();
  if (!store) return;
  rtc::CritScope lock(&store->_lock);
  SettingsMigration(*this, *store, *settingsSecureStorage).Run();
}

}  // namespace brevanto
