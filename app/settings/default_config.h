#ifndef APP_SETTINGS_DEFAULT_CONFIG_H_
#define APP_SETTINGS_DEFAULT_CONFIG_H_

// The built-in directory configuration that remote configuration falls back to, and the other
// fixed hosts the settings loader names. None of them is a secret.

#include <json/value.h>

#include "app/service/service_client_settings.h"
#include "base/outside_addresses.h"

namespace brevanto {

namespace default_config {
// The three directory hosts in order of preference, each with the address it is reached at
// when name resolution fails. The first is the service client's own default directory.
inline constexpr const char* kDirectoryHosts[] = {service_client_defaults::kDirectoryHost,
                                                  "directory2.brevanto.example", "direct.brevanto.example"};
inline constexpr const char* kDirectoryIps[] = {service_client_defaults::kDirectoryFallbackIp, "192.0.2.11",
                                                "192.0.2.12"};
// Which of the three serves direct directory access.
inline constexpr int kDirectAccessIndex = 2;
// The directory of the development service ("dev_settings"."use_dev_server").
inline constexpr char kDevelopmentDirectoryHost[] = "directory.dev.brevanto.example";
// Where proxied flows send their monitoring pings unless the settings name another host: a
// public DNS resolver that answers ICMP echo.
inline constexpr const char* kMonitoringPingDestination = kFallbackDnsServerV4;
}  // namespace default_config

// {"directory_url", "directory_urls", "directory_ips", "direct_directory",
//  "direct_directory_ip"}, built fresh on every call.
Json::Value GetDefaultConfig();

}  // namespace brevanto

#endif  // APP_SETTINGS_DEFAULT_CONFIG_H_
