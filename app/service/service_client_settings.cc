#include "app/service/service_client_settings.h"

#include <json/reader.h>
#include <json/writer.h>

#include "base/secret_encryption.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "settings/settings.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto {
namespace {

namespace client_keys = service_client_keys;

bool IsIPv4(const std::string& text) {
  rtc::IPAddress address;
  return rtc::IPFromString(text, &address) && address.family() == AF_INET;
}

bool IsIPv6(const std::string& text) {
  rtc::IPAddress address;
  return rtc::IPFromString(text, &address) && address.family() == AF_INET6;
}

Json::Value Member(const Json::StaticString& key) {
  settings* store = settings::Instance();
  return store ? store->groupMember(client_keys::SERVICE_CLIENT, key) : Json::Value();
}

// A resolver object counts only as a whole: a host and at least one usable address.
bool ReadResolver(const Json::Value& value, ServiceClientSettings* out) {
  if (!value.isObject()) return false;
  const Json::Value& host = value[client_keys::DOH_HOST];
  if (!host.isString() || host.asString().empty()) return false;
  uint16_t port = 443;
  const Json::Value& port_value = value[client_keys::DOH_PORT];
  if (!port_value.isNull()) {
    if (!port_value.isUInt() || port_value.asUInt() == 0 || port_value.asUInt() > 65535) return false;
    port = static_cast<uint16_t>(port_value.asUInt());
  }
  std::vector<std::string> ipv4;
  const Json::Value& ipv4_value = value[client_keys::DOH_IPV4];
  if (ipv4_value.isArray()) {
    for (const Json::Value& address : ipv4_value) {
      if (address.isString() && IsIPv4(address.asString())) ipv4.push_back(address.asString());
    }
  }
  std::string ipv6;
  const Json::Value& ipv6_value = value[client_keys::DOH_IPV6];
  if (ipv6_value.isString() && IsIPv6(ipv6_value.asString())) ipv6 = ipv6_value.asString();
  if (ipv4.empty() && ipv6.empty()) return false;
  out->doh_host = host.asString();
  out->doh_port = port;
  out->doh_ipv4 = std::move(ipv4);
  out->doh_ipv6 = std::move(ipv6);
  return true;
}

// A host name or address with an optional port, nothing that would change the rest of a URL.
bool IsHostAndPort(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == ':' || c == '[' || c == ']';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

ServiceClientSettings ServiceClientSettings::Defaults() {
  ServiceClientSettings defaults;
  defaults.directory_host = service_client_defaults::kDirectoryHost;
  defaults.directory_fallback_ip = service_client_defaults::kDirectoryFallbackIp;
  const URLFetcher::DohResolver resolver = URLFetcher::defaultDohResolver();
  defaults.doh_host = resolver.host;
  defaults.doh_port = resolver.port;
  defaults.doh_ipv4 = resolver.ipv4;
  defaults.doh_ipv6 = resolver.ipv6;
  defaults.captive_probe_host = service_client_defaults::kCaptiveProbeHost;
  defaults.auto_account_domain = service_client_defaults::kAutoAccountDomain;
  defaults.partner_app_name = service_client_defaults::kPartnerAppName;
  defaults.remote_config_url = service_client_defaults::kRemoteConfigUrl;
  return defaults;
}

ServiceClientSettings ServiceClientSettings::Load() {
  ServiceClientSettings loaded = Defaults();
  const Json::Value host = Member(client_keys::DIRECTORY_HOST);
  if (host.isString() && !host.asString().empty()) loaded.directory_host = host.asString();
  const Json::Value fallback = Member(client_keys::DIRECTORY_FALLBACK_IP);
  if (fallback.isString() && IsIPv4(fallback.asString())) loaded.directory_fallback_ip = fallback.asString();
  const Json::Value resolver = Member(client_keys::DOH_RESOLVER);
  if (!resolver.isNull() && !ReadResolver(resolver, &loaded)) {
    RTC_LOG(LS_WARNING) << "service_client: unusable " << client_keys::DOH_RESOLVER.c_str() << ", keeping the built-in one";
  }
  const Json::Value allow = Member(client_keys::ALLOW_UNVERIFIED_SELF_HOSTED);
  if (allow.isBool()) loaded.allow_unverified_self_hosted_servers = allow.asBool();
  const Json::Value probe = Member(client_keys::CAPTIVE_PROBE_HOST);
  if (probe.isString() && IsHostAndPort(probe.asString())) {
    loaded.captive_probe_host = probe.asString();
  } else if (!probe.isNull()) {
    RTC_LOG(LS_WARNING) << "service_client: unusable " << client_keys::CAPTIVE_PROBE_HOST.c_str()
                        << ", keeping the built-in one";
  }
  const Json::Value domain = Member(client_keys::AUTO_ACCOUNT_DOMAIN);
  if (domain.isString() && !domain.asString().empty()) loaded.auto_account_domain = domain.asString();
  const Json::Value partner = Member(client_keys::PARTNER_APP_NAME);
  if (partner.isString() && !partner.asString().empty()) loaded.partner_app_name = partner.asString();
  const Json::Value remote_config = Member(client_keys::REMOTE_CONFIG_URL);
  if (remote_config.isString() && !remote_config.asString().empty()) loaded.remote_config_url = remote_config.asString();
  return loaded;
}

void ServiceClientSettings::Apply() const {
  URLFetcher::setDohResolver({doh_host, doh_port, doh_ipv4, doh_ipv6});
  URLFetcher::setAllowUnverifiedSelfHostedServers(allow_unverified_self_hosted_servers);
  RTC_LOG(LS_INFO) << "service_client: resolver " << doh_host << ":" << doh_port << ", unverified self-hosted servers "
                   << (allow_unverified_self_hosted_servers ? "allowed" : "refused");
}

bool ServiceClientSettings::ReadServiceAccount(std::string* user, std::string* password) {
  const Json::Value envelope = Member(client_keys::SERVICE_ACCOUNT);
  if (envelope.isNull()) return false;
  const std::string plaintext = secureDecryptString(envelope);
  Json::Value account;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (plaintext.empty() || !reader->parse(plaintext.data(), plaintext.data() + plaintext.size(), &account, nullptr) ||
      !account.isObject() || !account["user"].isString() || !account["password"].isString() ||
      account["user"].asString().empty() || account["password"].asString().empty()) {
    RTC_LOG(LS_ERROR) << "service_client: " << client_keys::SERVICE_ACCOUNT.c_str() << " cannot be read";
    return false;
  }
  *user = account["user"].asString();
  *password = account["password"].asString();
  return true;
}

bool ServiceClientSettings::WriteServiceAccount(const std::string& user, const std::string& password) {
  Json::Value account(Json::objectValue);
  account["user"] = user;
  account["password"] = password;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const Json::Value envelope = secureEncryptString(Json::writeString(writer, account));
  if (!envelope.isObject()) {
    RTC_LOG(LS_ERROR) << "service_client: " << client_keys::SERVICE_ACCOUNT.c_str() << " not stored, no device key";
    return false;
  }
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value& object = (*store)[client_keys::SERVICE_CLIENT];
  if (!object.isObject()) object = Json::Value(Json::objectValue);
  object[client_keys::SERVICE_ACCOUNT] = envelope;
  store->save(false);
  return true;
}

}  // namespace brevanto
