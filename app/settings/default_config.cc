#include "app/settings/default_config.h"

#include <iterator>

namespace brevanto {

Json::Value GetDefaultConfig() {
  using namespace default_config;
  static_assert(std::size(kDirectoryHosts) == std::size(kDirectoryIps));
  Json::Value config;
  config["directory_url"] = kDirectoryHosts[0];
  Json::Value hosts(Json::arrayValue);
  Json::Value ips(Json::arrayValue);
  for (size_t i = 0; i < std::size(kDirectoryHosts); ++i) {
    hosts.append(kDirectoryHosts[i]);
    ips.append(kDirectoryIps[i]);
  }
  config["directory_urls"] = hosts;
  config["directory_ips"] = ips;
  config["direct_directory"] = kDirectoryHosts[kDirectAccessIndex];
  config["direct_directory_ip"] = kDirectoryIps[kDirectAccessIndex];
  return config;
}

}  // namespace brevanto
