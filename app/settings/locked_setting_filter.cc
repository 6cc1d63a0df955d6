// The lock-down check: the table of set-setting messages and their preset keys, the lock
// lookup in the team and account presets, and the engine's refusal of a locked change.

#include "app/settings/locked_setting_filter.h"

#include <iterator>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/settings/default_settings_apply.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

const Json::StaticString PREMIUM_FEATURES("premiumFeatures");

constexpr LockedSettingRow kRows[] = {
    {MSG_SET_NET_PRIORITY, "priorities", "set_network_priority", true},
    {MSG_SET_NET_RATE_LIMIT, "rateLimit", "set_network_ratelimit", true},
    {MSG_SET_NETWORK_OVERLIMIT_RATE, "overlimitRateLimit", "set_network_overlimit_rate", true},
    {MSG_SET_SERVER_CONNECTBEST, "connectMethod", "set_server_connectbest", false},
    {MSG_SET_RESTRICT_TO_PRIVATE, "restrictToPrivate", nullptr, false},
    {MSG_SET_CONNECTION_ALGORITHM, "bondingMode", "set_connection_algorithm", false},
    {MSG_SET_NET_LIMIT, "monthlyLimit", "set_network_limit", true},
    {MSG_SET_NET_DAILY_LIMIT, "dailyLimit", "set_network_daily_limit", true},
    {MSG_SERVER_AUTO_CONNECT, "connect", "server_auto_connect", false},
    {MSG_SET_STARTUP_CONNECT, "startupConnect", "set_startup_connect", false},
    {MSG_SET_ENCRYPTION_ENABLED, "encrypted", "set_encryption_enabled", false},
    {MSG_SET_ADAPTER_ENCRYPTION_ENABLED, "perConnectionEncryptionSettings", "set_encryption_enabled", true},
    {MSG_SET_PRIVACY_CRASH, "crashReports", "set_privacy_crash", false},
    {MSG_SET_OVERFLOW_THRESHOLD, "overflowThreshold", "set_overflow_threshold", false},
    {MSG_SET_PRIORITY_OVERFLOW_THRESHOLD, "priorityOverflowThreshold", "set_priority_overflow_threshold", false},
    {MSG_SET_DEV_JUMBO_PACKETS, "jumboPackets", "set_dev_jumbo_packets", false},
    {MSG_SET_CONNECTION_TRANSPORT, "transportMode", "set_connection_transport", false},
    {MSG_SET_TCP_CCA, "tcpCca", "set_tcp_cca", false},
    {MSG_SET_PRIVACY_DNSLEAK, "dnsleak", "set_privacy_dnsleak", false},
    {MSG_SET_PRIVACY_IPLEAK, "ipleak", "set_privacy_ipleak", false},
    {MSG_SET_PRIVACY_ONDEMAND, "ondemand", "set_privacy_ondemand", false},
    {MSG_SET_PRIVACY_KILLSWITCH, "killswitch", "set_privacy_killswitch", false},
    {MSG_SET_PRIVACY_API_PROTECTION, "apiProtection", "set_privacy_api_protection", false},
    {MSG_SET_PRIVACY_APP_ANALYTICS, "appAnalytics", "set_privacy_app_analytics", false},
    {MSG_DAEMON_LOG_SETTINGS, "daemonLogSettings", "set_daemon_log_settings", false},
    {MSG_ENABLE_HEADERCOMPRESSION, "headerCompression", "set_header_compression", false},
    {MSG_SET_CONNECTION_FORWARD_PORTS, "forwardedPorts", "set_connection_forward_ports", false},
    {MSG_SET_DOWNSTREAM_SUBNETS, "downstreamSubnets", "set_downstream_subnets", false},
    {MSG_SET_CHACHA_ENCRYPTION_ALLOWED, "allowChaChaEncryption", "set_allow_chacha_encryption", false},
    {MSG_SET_DNS_SERVERS, "dnsAddresses", "set_dns_servers", false},
    {MSG_SET_PACKET_AGGREGATION, "packetAggregation", "set_packet_aggregation", false},
    {MSG_SET_LOCALPROXY_DOMAINS, "localproxyDomains", "set_localproxy_domains", false},
    {MSG_SET_LOCALPROXY_APPLICATIONS, "localproxyApplications", "set_localproxy_applications", false},
    {MSG_SET_LOCALPROXY_IPV4, "localproxyIPv4", "set_localproxy_ipv4", false},
    {MSG_SET_LOCALPROXY_IPV6, "localproxyIPv6", "set_localproxy_ipv6", false},
    {MSG_SET_LOCALPROXY_PORTS, "localproxyPorts", "set_localproxy_ports", false},
    {MSG_SET_LOCALPROXY_MATCHMODE, "localproxyMatchMode", "set_localproxy_matchmode", false},
    {MSG_SET_LOCALPROXY_ENABLED, "localproxyEnabled", "set_localproxy_enabled", false},
    {MSG_SET_LOCALPROXY_DOMAINWATCHLIST, "localproxyDomainWatchlist", "set_localproxy_domainwatchlist", false},
    {MSG_SET_LOCALPROXY_BYPASS, "bypass", "set_localproxy_bypass", false},
    {MSG_SET_FIREWALL_DOMAINS, "firewallDomains", "set_firewall_domains", false},
    {MSG_SET_FIREWALL_IPV4, "firewallIPv4", "set_firewall_ipv4", false},
    {MSG_SET_FIREWALL_IPV6, "firewallIPv6", "set_firewall_ipv6", false},
    {MSG_SET_FIREWALL_MODE, "firewallMode", "set_firewall_mode", false},
    {MSG_SET_FIREWALL_PORTS, "firewallPorts", "set_firewall_ports", false},
    {MSG_SET_CONNECTION_ENABLE_DEFAULT_ROUTE, "enableDefaultRoute", "set_connection_enable_default_route", false},
    {MSG_SET_EVENT_LOG_RETENTION, "eventLogRetentionDays", "set_event_log_retention", false},
    {MSG_SET_MAX_REDUNDANT_SENDS, "maxRedundantSends", "set_max_redundant_sends", false},
    {MSG_SET_CT_REPORTING_ENABLED, "ctReportingEnabled", nullptr, false},
    {MSG_SET_DT_REPORTING_ENABLED, "dtReportingEnabled", nullptr, false},
    {MSG_SET_DO_NOT_STORE_CREDENTIALS, "doNotStoreCredentials", "set_do_not_store_credentials", false},
    {MSG_SET_STREAMING_DOMAINS, "streamingDomains", "set_streaming_domains", false},
    {MSG_SET_STREAMING_IPV4, "streamingIPv4", "set_streaming_ipv4", false},
    {MSG_SET_STREAMING_IPV6, "streamingIPv6", "set_streaming_ipv6", false},
    {MSG_SET_STREAMING_PORTS, "streamingPorts", "set_streaming_ports", false},
    {MSG_SET_NETWORKSHARING_CLIENT_ENABLED, "networkSharingClientEnabled", "set_networksharing_client_enabled", false},
    {MSG_SET_NETWORKSHARING_FFVC_ZTHJTKJ_BEHAVIOR, "networkSharingPairRequestBehavior",
     "set_networksharing_ffvc_zthjtkj_behavior", false},
    {MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR, "networkSharingAutoPairBehavior",
     "set_networksharing_auto_pair_behavior", false},
    {MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY, "networkSharingAlwaysOnDiscovery",
     "set_networksharing_always_on_discovery", false},
    {MSG_SET_NETWORKSHARING_P2P_ENABLED, "networkSharingP2pEnabled", "set_networksharing_p2p_enabled", false},
    {MSG_SET_NETWORKSHARING_ALLOW_CROSS_DIRECTORY, "networkSharingAllowCrossDirectory", nullptr, false},
    {MSG_SET_REQUEST_TO_DISABLE_DOH, "requestToDisableDoH", "set_request_to_disable_doh", false},
    {MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY, "automaticConnectionPriority",
     "set_enable_automatic_connection_priority", false},
    {MSG_SET_ULP_REPORT_INTERVAL_SECONDS, "ulpReportIntervalSeconds", "set_ulp_report_interval_seconds", false},
    {MSG_SET_ULP_REPORT_BATCHING_COUNT, "ulpReportBatchingCount", nullptr, false},
    {MSG_SET_APP_LOOKUP_ENABLED, "appLookup", "set_app_lookup_enabled", false},
    {MSG_SET_MAXIMUM_CONNECT_RETRY, "maximumConnectRetry", "set_maximum_connect_retry", false},
    {MSG_SET_MAXIMUM_TRANSPORT_RETRY, "maximumTransportRetry", "set_maximum_transport_retry", false},
    {MSG_SET_TRANSPORT_ROTATION_MINUTES, "transportRotationMinutes", "set_transport_rotation_minutes", false},
    {MSG_SET_PACKET_POOL_SIZE, "packetPoolSize", "set_packet_pool_size", false},
    {MSG_KESTORAN_SET_ALLOWED, "kestoranAllowed", "kestoran_set_allowed", false},
    {MSG_KESTORAN_SET_ROUTING_MODE, "kestoranRoutingMode", "kestoran_set_routing_mode", false},
    {MSG_SET_RESIDENTIAL_PROXY_ENABLED, "residentialProxyEnabled", "set_residential_proxy_enabled", false},
    {MSG_SET_DSCP_QUEUES, "dscpQueues", "set_dscp_queues", false},
    {MSG_SET_FIXED_DELAY, "fixedDelay", "set_fixed_delay", false},
    {MSG_SET_TRAFFIC_RULES, "trafficRules", "set_traffic_rules", false},
};
static_assert(std::size(kRows) == 76);

constexpr bool RowsInIdOrder() {
  for (size_t i = 1; i < std::size(kRows); ++i) {
    if (kRows[i - 1].id >= kRows[i].id) return false;
  }
  return true;
}
static_assert(RowsInIdOrder(), "one row per id, in id order");

// Whether `entry` locks its key: as a whole, or, for a per-adapter key, under the type name.
bool EntryLocks(const Json::Value* entry, bool per_adapter, const std::string& adapter_type_name) {
  if (!entry || !entry->isObject()) return false;
  if (DefaultSettingLocked(*entry)) return true;
  if (!per_adapter) return false;
  const Json::Value* per_type = DefaultSettingMember(*entry, adapter_type_name.c_str());
  return per_type && DefaultSettingLocked(*per_type);
}

const char* LockText(LoginErrorType code) {
  switch (code) {
    case LOCK_ACCOUNT:
      return "{{SETTINGERROR.LOCK_ACCOUNT}}";
    case LOCK_TEAM:
      return "{{SETTINGERROR.LOCK_TEAM}}";
    default:
      return "{{SETTINGERROR.LOCK_GENERAL}}";
  }
}

}  // namespace

const LockedSettingRow* FindLockedSettingRow(uint32_t id) {
  for (const LockedSettingRow& row : kRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

const LockedSettingRow* LockedSettingRows(size_t* count) {
  *count = std::size(kRows);
  return kRows;
}

std::string LockedSettingMessageGuid(const rtc::Message& msg) {
  const LockedSettingRow* row = FindLockedSettingRow(msg.message_id);
  if (!row || !row->per_adapter || !msg.pdata) return std::string();
  if (auto* priority = dynamic_cast<const SetNetworkPriorityData*>(msg.pdata)) return priority->guid;
  if (auto* rate = dynamic_cast<const SetNetworkRateLimitData*>(msg.pdata)) return rate->guid;
  if (auto* limit = dynamic_cast<const SetNetworkLimitData*>(msg.pdata)) return limit->guid;
  if (auto* encryption = dynamic_cast<const SetEncryptionData*>(msg.pdata)) return encryption->guid;
  return std::string();
}

LoginErrorType DefaultSettingLock(const Json::Value& team_document, const Json::Value& premium_features,
                                  const std::string& key, bool per_adapter, const std::string& adapter_type_name) {
  if (EntryLocks(DefaultSettingMember(team_document, key.c_str()), per_adapter, adapter_type_name)) return LOCK_TEAM;
  if (EntryLocks(DefaultSettingMember(premium_features, key.c_str()), per_adapter, adapter_type_name)) {
    return LOCK_ACCOUNT;
  }
  return OK_NO_ERROR;
}

LoginErrorType Brevanto::ignoreSettingRequest(const rtc::Message* msg, rtc::AdapterType adapter_type) {
  if (!msg || !isExternalMessage(msg)) return OK_NO_ERROR;
  const LockedSettingRow* row = FindLockedSettingRow(msg->message_id);
  if (!row) return OK_NO_ERROR;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  const Json::Value team = store->isMember(keys::DEFAULT_BREVANTO_SETTINGS) ? (*store)[keys::DEFAULT_BREVANTO_SETTINGS]
                                                                             : Json::Value();
  const Json::Value premium = store->groupMember(keys::ACCOUNTING_DATA, PREMIUM_FEATURES);
  return DefaultSettingLock(team, premium, row->key, row->per_adapter, defaultSettingsAdapterTypeString(adapter_type));
}

void Brevanto::SendSettingsLockedError(const std::string& setting, LoginErrorType type) {
  if (!api) return;
  RTC_LOG(LS_INFO) << "Refusing " << setting << ": the setting is locked (" << static_cast<int>(type) << ")";
  api->SendSettingsError(setting, type, LockText(type));
}

}  // namespace brevanto
