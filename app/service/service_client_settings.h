#ifndef APP_SERVICE_SERVICE_CLIENT_SETTINGS_H_
#define APP_SERVICE_SERVICE_CLIENT_SETTINGS_H_

// The settings object "service_client": where the service client finds the service when
// nothing else names it, how it resolves host names, whether it trusts self-hosted servers
// without a certificate check, and the service account it signs service requests with. Every
// member is optional; a missing member, or one of the wrong kind, takes its built-in value
// from the defaults table below.
//
//   "service_client": {
//     "directory_host": text,                  the default directory host
//     "directory_fallback_ip": text,           its IPv4 address when nothing better is known
//     "doh_resolver": {"host": text, "port": number, "ipv4": [text...], "ipv6": text},
//     "allow_unverified_self_hosted_servers": bool,   off unless set
//     "service_account": secret envelope of {"user", "password"}   no built-in value
//     "captive_probe_host": text,              host[:port] of the captive-portal probe
//     "auto_account_domain": text,             domain of automatically created accounts
//     "partner_app_name": text,                app name whose accounts carry it in their password
//     "remote_config_url": text,               https URL of the remote configuration document
//   }

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brevanto {

namespace service_client_keys {
inline const Json::StaticString SERVICE_CLIENT("service_client");
inline const Json::StaticString DIRECTORY_HOST("directory_host");
inline const Json::StaticString DIRECTORY_FALLBACK_IP("directory_fallback_ip");
inline const Json::StaticString DOH_RESOLVER("doh_resolver");
inline const Json::StaticString DOH_HOST("host");
inline const Json::StaticString DOH_PORT("port");
inline const Json::StaticString DOH_IPV4("ipv4");
inline const Json::StaticString DOH_IPV6("ipv6");
inline const Json::StaticString ALLOW_UNVERIFIED_SELF_HOSTED("allow_unverified_self_hosted_servers");
inline const Json::StaticString SERVICE_ACCOUNT("service_account");
inline const Json::StaticString CAPTIVE_PROBE_HOST("captive_probe_host");
inline const Json::StaticString AUTO_ACCOUNT_DOMAIN("auto_account_domain");
inline const Json::StaticString PARTNER_APP_NAME("partner_app_name");
inline const Json::StaticString REMOTE_CONFIG_URL("remote_config_url");
}  // namespace service_client_keys

// The built-in values of the service client, one table for every user (the directory
// configuration built into the settings loader takes its first host from here too).
namespace service_client_defaults {
inline constexpr char kDirectoryHost[] = "directory.brevanto.example";
inline constexpr char kDirectoryFallbackIp[] = "192.0.2.10";
inline constexpr bool kAllowUnverifiedSelfHostedServers = false;
// A public host that answers "/generate_204" over plain HTTP with an empty 204 unless
// something intercepts the request.
inline constexpr char kCaptiveProbeHost[] = "connectivitycheck.gstatic.com";
// The service's domain for the e-mail names of automatically created accounts.
inline constexpr char kAutoAccountDomain[] = "devices.brevanto.example";
inline constexpr char kPartnerAppName[] = "quindlev";
inline constexpr char kRemoteConfigUrl[] = "https://storage.brevanto.example/client/configv2.json";
}  // namespace service_client_defaults

// One reading of the object. The DNS-over-HTTPS resolver's built-in value is the URL
// fetcher's own.
struct ServiceClientSettings {
  std::string directory_host;
  std::string directory_fallback_ip;
  std::string doh_host;
  uint16_t doh_port = 443;
  std::vector<std::string> doh_ipv4;
  std::string doh_ipv6;
  bool allow_unverified_self_hosted_servers = service_client_defaults::kAllowUnverifiedSelfHostedServers;
  // "host" or "host:port" (an IPv6 literal in brackets).
  std::string captive_probe_host;
  std::string auto_account_domain;
  std::string partner_app_name;
  // Where the remote configuration document is fetched from (only an https URL is used).
  std::string remote_config_url;

  // Reads the object under the settings lock; callable from any thread.
  static ServiceClientSettings Load();
  // The built-in values alone.
  static ServiceClientSettings Defaults();
  // Makes the process-wide values take effect: the URL fetcher's DNS-over-HTTPS resolver and
  // its self-hosted switch.
  void Apply() const;

  // The service account, deciphered; false (and nothing filled) while it is unset or cannot
  // be read. Never logs the account.
  static bool ReadServiceAccount(std::string* user, std::string* password);
  // Stores the account as a secret envelope and saves the settings; false when no device key
  // can encipher it (nothing is stored then).
  static bool WriteServiceAccount(const std::string& user, const std::string& password);
};

}  // namespace brevanto

#endif  // APP_SERVICE_SERVICE_CLIENT_SETTINGS_H_
