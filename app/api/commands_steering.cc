// Local API commands that decide which traffic goes where: the local proxy's switches,
// bypass lists and domain watch list, the firewall and streaming lists, the traffic rules
// they are built on, the applications kept out of the tunnel and the application lookup.
// The settings requests post through post_only_cb, the recent-applications request through
// post_payload_cb.

#include <memory>
#include <string>
#include <utility>

#include "app/api/commands.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace api_commands {

namespace {

void PostSteeringFlag(uint32_t id, const Json::Value& command, const char* key, bool fallback) {
  PostToMainFromApi(id, std::make_unique<BoolMessageData>(ReadBoolField(CommandPayload(command), key, fallback)));
}

void PostSteeringText(uint32_t id, const Json::Value& command, const char* key) {
  PostToMainFromApi(id, std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), key)));
}

// A list as it is, null when missing: the engine's rule merge drops what it cannot use.
void PostList(uint32_t id, Json::Value& command, const char* key) {
  Json::Value payload = TakeCommandPayload(command);
  PostToMainFromApi(id, std::make_unique<JsonResultMsgData>(TakeJsonField(payload, key)));
}

}  // namespace

void set_localproxy_enabled_cb(Json::Value command) { PostSteeringFlag(MSG_SET_LOCALPROXY_ENABLED, command, "enabled", false); }

void set_localproxy_matchmode_cb(Json::Value command) { PostSteeringText(MSG_SET_LOCALPROXY_MATCHMODE, command, "matchMode"); }

void set_localproxy_domains_cb(Json::Value command) { PostList(MSG_SET_LOCALPROXY_DOMAINS, command, "domains"); }

void set_localproxy_ipv4_cb(Json::Value command) { PostList(MSG_SET_LOCALPROXY_IPV4, command, "ipv4"); }

void set_localproxy_ipv6_cb(Json::Value command) { PostList(MSG_SET_LOCALPROXY_IPV6, command, "ipv6"); }

void set_localproxy_ports_cb(Json::Value command) { PostList(MSG_SET_LOCALPROXY_PORTS, command, "ports"); }

void set_localproxy_applications_cb(Json::Value command) {
  PostList(MSG_SET_LOCALPROXY_APPLICATIONS, command, "applications");
}

void set_localproxy_domainwatchlist_cb(Json::Value command) {
  PostList(MSG_SET_LOCALPROXY_DOMAINWATCHLIST, command, "domain_watchlist");
}

void set_localproxy_domainwatchlist_enable_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  const bool enabled = ReadBoolField(payload, "enabled");
  std::string title = ReadTextField(payload, "title");
  PostToMainFromApi(MSG_SET_LOCALPROXY_DOMAINWATCHLIST_ENABLE,
                    std::make_unique<DomainWatchlistEnableMsgData>(std::move(title), enabled));
}

void set_localproxy_bypass_cb(Json::Value command) {
  PostSteeringFlag(MSG_SET_LOCALPROXY_BYPASS, command, "watchlistEnabled", false);
}

void set_firewall_mode_cb(Json::Value command) { PostSteeringText(MSG_SET_FIREWALL_MODE, command, "mode"); }

void set_firewall_domains_cb(Json::Value command) { PostList(MSG_SET_FIREWALL_DOMAINS, command, "domains"); }

void set_firewall_ipv4_cb(Json::Value command) { PostList(MSG_SET_FIREWALL_IPV4, command, "ipv4"); }

void set_firewall_ipv6_cb(Json::Value command) { PostList(MSG_SET_FIREWALL_IPV6, command, "ipv6"); }

void set_firewall_ports_cb(Json::Value command) { PostList(MSG_SET_FIREWALL_PORTS, command, "ports"); }

void set_streaming_domains_cb(Json::Value command) { PostList(MSG_SET_STREAMING_DOMAINS, command, "domains"); }

void set_streaming_ipv4_cb(Json::Value command) { PostList(MSG_SET_STREAMING_IPV4, command, "ipv4"); }

void set_streaming_ipv6_cb(Json::Value command) { PostList(MSG_SET_STREAMING_IPV6, command, "ipv6"); }

void set_streaming_ports_cb(Json::Value command) { PostList(MSG_SET_STREAMING_PORTS, command, "ports"); }

void set_traffic_rules_cb(Json::Value command) { PostList(MSG_SET_TRAFFIC_RULES, command, "rules"); }

// The engine keeps the payload's "non_vpn_apps" member; a payload that is neither an
// object nor null carries no such member and is refused.
void set_non_vpn_apps_cb(Json::Value command) {
  Json::Value payload = TakeCommandPayload(command);
  if (!payload.isObject() && !payload.isNull()) {
    RTC_LOG(LS_WARNING) << "Ignoring set_non_vpn_apps whose payload is not an object";
    return;
  }
  PostToMainFromApi(MSG_SET_NON_VPN_APPS, std::make_unique<JsonResultMsgData>(std::move(payload)));
}

void set_app_lookup_enabled_cb(Json::Value command) { PostSteeringFlag(MSG_SET_APP_LOOKUP_ENABLED, command, "enabled", true); }

}  // namespace api_commands
}  // namespace brevanto
