#ifndef CLIENTSDK_RECORDS_TRAFFIC_FILTERS_H_
#define CLIENTSDK_RECORDS_TRAFFIC_FILTERS_H_

#include <json/value.h>

#include <string>
#include <vector>

#include "clientsdk/records/enumerations.h"
#include "clientsdk/records/keyed_coding.h"
#include "clientsdk/records/ports_and_ranges.h"

// The engine's traffic filters as the client sees them: the firewall, the local proxy and
// the streaming lists. Plain values; any thread. A default record holds what a payload
// without members decodes to.

namespace brevanto::client {

// One entry of the local proxy's domain watch list.
struct LocalProxyDomainWatchListItem {
  std::string title;
  bool enabled = false;
  std::vector<std::string> watchedDomains;
  std::vector<std::string> proxiedDomains;
};
// Keyed form, also the watch-list sender's: {"title", "enabled", "watchedDomains",
// "proxiedDomains"}, all four needed.
Json::Value encodeKeyed(const LocalProxyDomainWatchListItem& item);
bool decodeKeyed(const Json::Value& value, LocalProxyDomainWatchListItem* item, DecodingError* error = nullptr);

// Decoded by WebsocketMessageHandler::parseFirewallSettings.
struct FirewallSettings {
  FirewallMode mode = FirewallMode::off;
  std::vector<std::string> domains;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  std::vector<FirewallPort> ports;
};

struct LocalProxySettings {
  bool enabled = true;
  ProxyMatchMode matchMode = ProxyMatchMode::allowlist;
  std::vector<std::string> domains;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  std::vector<LocalProxyPort> ports;
  std::vector<LocalProxyDomainWatchListItem> domainWatchListItems;
  bool domainWatchlistEnabled = true;

  // Never fails. Port protocols fold case and default to tcp; a "ports" list with any
  // element that is not an object is dropped whole.
  static LocalProxySettings fromJson(const Json::Value& json);
};

struct StreamingSettings {
  std::vector<std::string> domains;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  std::vector<StreamingPort> ports;

  // Never fails. Ports read like the firewall's, ranges included.
  static StreamingSettings fromJson(const Json::Value& json);
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_TRAFFIC_FILTERS_H_
