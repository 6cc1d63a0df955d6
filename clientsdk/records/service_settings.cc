#include "clientsdk/records/service_settings.h"

#include "clientsdk/WireFormat/typed_reads.h"

namespace brevanto::client {

PrivacySettings PrivacySettings::fromJson(const Json::Value& json) {
  PrivacySettings settings;
  settings.dnsAddresses = readTextList(json, "dns_addresses").value_or(std::vector<std::string>());
  settings.doNotStoreCredentials = readFlag(json, "do_not_store_credentials").value_or(settings.doNotStoreCredentials);
  settings.ipLeakProtection = readFlag(json, "ipleak").value_or(settings.ipLeakProtection);
  settings.requestToDisableDoH = readFlag(json, "request_disable_doh").value_or(settings.requestToDisableDoH);
  settings.onDemand = readFlag(json, "ondemand").value_or(settings.onDemand);
  settings.killswitch = readFlag(json, "killswitch").value_or(settings.killswitch);
  settings.advancedIspStats = readFlag(json, "advanced_isp_stats").value_or(settings.advancedIspStats);
  settings.residentialProxyEnabled =
      readFlag(json, "residential_proxy_enabled").value_or(settings.residentialProxyEnabled);
  return settings;
}

ServerSettings ServerSettings::fromJson(const Json::Value& json) {
  ServerSettings settings;
  const std::string method = readText(json, "connect_to_best_method").value_or(std::string());
  if (method != "country" && method != "exact") {
    settings.connectMethod = fromRawValue<AutoConnectMethod>(method).value_or(AutoConnectMethod::closest);
    return settings;
  }
  settings.connectMethod = method == "country" ? AutoConnectMethod::countrycityserver : AutoConnectMethod::exact;
  // Every "|" splits, so empty parts keep their places: "us||3" has an empty city.
  const std::string server = readText(json, "connect_country").value_or(std::string());
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t bar = server.find('|', start);
    parts.push_back(std::string_view(server).substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos || parts.size() == 3) break;
    start = bar + 1;
  }
  settings.country = std::string(parts[0]);
  if (parts.size() >= 2) settings.city = std::string(parts[1]);
  if (parts.size() >= 3) settings.num = parseDecimal(parts[2]).value_or(0);
  return settings;
}

DirectorySettings DirectorySettings::fromJson(const Json::Value& json) {
  DirectorySettings settings;
  settings.domain = readText(json, "domain").value_or(settings.domain);
  settings.gatewayUri = readText(json, "gatewayUri").value_or(settings.gatewayUri);
  return settings;
}

DaemonLogSettings DaemonLogSettings::fromJson(const Json::Value& json) {
  DaemonLogSettings settings;
  settings.fileSize = readWholeNumber(json, "file_size").value_or(settings.fileSize);
  settings.filesPerDaemon = readWholeNumber(json, "files_per_daemon").value_or(settings.filesPerDaemon);
  settings.totalFiles = readWholeNumber(json, "total_files").value_or(settings.totalFiles);
  const std::optional<std::string> level = readText(json, "log_level");
  if (level == "verbose") {
    settings.logLevel = LogLevel::VERBOSE;
  } else if (level == "warn") {
    settings.logLevel = LogLevel::WARN;
  } else if (level == "error") {
    settings.logLevel = LogLevel::ERROR;
  }
  return settings;
}

std::optional<IspAction> IspAction::fromJson(const Json::Value& json) {
  std::optional<std::string> id = readText(json, "id");
  if (!id || id->empty()) return std::nullopt;
  return IspAction{std::move(*id)};
}

}  // namespace brevanto::client
