#include "clientsdk/records/traffic_filters.h"

#include "clientsdk/WireFormat/typed_reads.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

constexpr char kTitle[] = "title";
constexpr char kEnabled[] = "enabled";
constexpr char kWatchedDomains[] = "watchedDomains";
constexpr char kProxiedDomains[] = "proxiedDomains";

constexpr char kDomains[] = "domains";
constexpr char kIpv4[] = "ipv4";
constexpr char kIpv6[] = "ipv6";
constexpr char kPorts[] = "ports";

std::vector<std::string> ReadTexts(const Json::Value& json, std::string_view key) {
  return readTextList(json, key).value_or(std::vector<std::string>());
}

// The local proxy folds the protocol's case and takes tcp for anything unknown.
LocalProxyPort ReadLocalProxyPort(const Json::Value& entry) {
  const std::optional<std::string> proto = readText(entry, kProtoKey);
  return LocalProxyPort{proto ? portProtocolFromString(*proto).value_or(PortProtocol::tcp) : PortProtocol::tcp,
                        readWholeNumber(entry, kPortKey).value_or(0),
                        readWholeNumber(entry, kPortRangeEndKey).value_or(0)};
}

LocalProxyDomainWatchListItem ReadWatchListItem(const Json::Value& entry) {
  LocalProxyDomainWatchListItem item;
  item.title = readText(entry, kTitle).value_or(item.title);
  item.enabled = readFlag(entry, kEnabled).value_or(item.enabled);
  item.watchedDomains = ReadTexts(entry, kWatchedDomains);
  item.proxiedDomains = ReadTexts(entry, kProxiedDomains);
  return item;
}

Json::Value TextList(const std::vector<std::string>& texts) {
  Json::Value list(Json::arrayValue);
  for (const std::string& text : texts) list.append(text);
  return list;
}

}  // namespace

Json::Value encodeKeyed(const LocalProxyDomainWatchListItem& item) {
  Json::Value value(Json::objectValue);
  value[kTitle] = item.title;
  value[kEnabled] = item.enabled;
  value[kWatchedDomains] = TextList(item.watchedDomains);
  value[kProxiedDomains] = TextList(item.proxiedDomains);
  return value;
}

bool decodeKeyed(const Json::Value& value, LocalProxyDomainWatchListItem* item, DecodingError* error) {
  KeyedDecoder decoder(value);
  LocalProxyDomainWatchListItem decoded;
  decoded.title = decoder.text(kTitle);
  decoded.enabled = decoder.flag(kEnabled);
  decoded.watchedDomains = decoder.textList(kWatchedDomains);
  decoded.proxiedDomains = decoder.textList(kProxiedDomains);
  if (!decoder.finish(error)) return false;
  *item = std::move(decoded);
  return true;
}

FirewallSettings WebsocketMessageHandler::parseFirewallSettings(const Json::Value& message) const {
  FirewallSettings settings;
  if (const std::optional<std::string> mode = readText(message, "mode")) {
    settings.mode = fromRawValue<FirewallMode>(*mode).value_or(FirewallMode::off);
  }
  settings.domains = ReadTexts(message, kDomains);
  settings.ipv4 = ReadTexts(message, kIpv4);
  settings.ipv6 = ReadTexts(message, kIpv6);
  settings.ports = readPortRanges<FirewallPort>(message, kPorts);
  return settings;
}

LocalProxySettings LocalProxySettings::fromJson(const Json::Value& json) {
  LocalProxySettings settings;
  settings.enabled = readFlag(json, kEnabled).value_or(settings.enabled);
  if (const std::optional<std::string> mode = readText(json, "matchMode")) {
    settings.matchMode = proxyMatchModeFromString(*mode) == ProxyMatchMode::denylist ? ProxyMatchMode::denylist
                                                                                     : ProxyMatchMode::allowlist;
  }
  settings.domains = ReadTexts(json, kDomains);
  settings.ipv4 = ReadTexts(json, kIpv4);
  settings.ipv6 = ReadTexts(json, kIpv6);
  if (const Json::Value* ports = readObjectList(json, kPorts)) {
    for (const Json::Value& entry : *ports) settings.ports.push_back(ReadLocalProxyPort(entry));
  }
  settings.domainWatchlistEnabled = readFlag(json, "watchlist_enabled").value_or(settings.domainWatchlistEnabled);
  if (const Json::Value* items = readValueList(json, "domain_watchlist")) {
    for (const Json::Value& entry : *items) {
      if (entry.isObject()) settings.domainWatchListItems.push_back(ReadWatchListItem(entry));
    }
  }
  return settings;
}

StreamingSettings StreamingSettings::fromJson(const Json::Value& json) {
  StreamingSettings settings;
  settings.domains = ReadTexts(json, kDomains);
  settings.ipv4 = ReadTexts(json, kIpv4);
  settings.ipv6 = ReadTexts(json, kIpv6);
  settings.ports = readPortRanges<StreamingPort>(json, kPorts);
  return settings;
}

}  // namespace brevanto::client
