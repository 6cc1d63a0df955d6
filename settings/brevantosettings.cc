#include "settings/brevantosettings.h"

#include <string_view>

namespace brevanto::brevantosettings {
namespace {

struct FlagMember {
  const Json::StaticString& group;
  const Json::StaticString& key;
};

// The boolean group members whose default is true; every other one defaults to false.
const FlagMember kTrueByDefault[] = {
    {CONNECTION_SETTINGS, CONNECTION_DISCONNECT_ON_EXIT},
    {CONNECTION_SETTINGS, CONNECTION_ENCRYPTED},
    {CONNECTION_SETTINGS, JUMBOPACKETS},
    {CONNECTION_SETTINGS, RETRANSMISSION_ENABLE},
    {CONNECTION_SETTINGS, HEADER_COMPRESSION},
    {CONNECTION_SETTINGS, ALLOW_CHACHA_ENCRYPTION},
    {CONNECTION_SETTINGS, PACKET_AGGREGATION},
    {CONNECTION_SETTINGS, ENABLE_DEFAULT_ROUTE},
    {CONNECTION_SETTINGS, ENABLE_AUTOMATIC_CONNECTION_PRIORITY},
    {PRIVACY_SETTINGS, RESIDENTIAL_PROXY_ENABLED},
    {PRIVACY_SETTINGS, PRIVACY_CRASH},
    {PRIVACY_SETTINGS, PRIVACY_DNSLEAK},
    {PRIVACY_SETTINGS, REQUEST_TO_DISABLE_DOH},
    {PRIVACY_SETTINGS, API_PROTECTION},
    {PRIVACY_SETTINGS, ADVANCED_ISP_STATS_ENABLED},
    {DEV_SETTINGS, DEV_LIMITSINGLECONN},
    {DISCONNECT_TRACKING, CT_ENABLED},
    {DISCONNECT_TRACKING, DT_ENABLED},
    {LOCAL_PROXY_SETTINGS, LOCALPROXY_BYPASS},
    {LOCAL_PROXY_SETTINGS, PROXY_PRIVATE_IP},
    {LOCAL_PROXY_SETTINGS, LOCAL_PROXY_ENABLED},
    {NETWORK_SHARING_SETTINGS, ALWAYS_ON_DISCOVERY},
    {NETWORK_SHARING_SETTINGS, ALLOW_CROSS_DIRECTORY},
};

}  // namespace

bool FlagDefault(const Json::StaticString& group, const Json::StaticString& key) {
  // By text: several constants share one ("enabled" exists in more than one group).
  const std::string_view group_text = group.c_str();
  const std::string_view key_text = key.c_str();
  for (const FlagMember& member : kTrueByDefault) {
    if (group_text == member.group.c_str() && key_text == member.key.c_str()) return true;
  }
  return false;
}

}  // namespace brevanto::brevantosettings
