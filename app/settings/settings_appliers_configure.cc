// The engine's configuring appliers: settings groups converted and handed to the components
// that act on them.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/packetpath/packet_handler.h"
#include "app/settings/settings_publication.h"
#include "base/message_ids.h"
#include "net/base/dscprules.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/ip_address.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {

namespace keys = brevantosettings;

void Brevanto::applyHeaderCompression() {
  const bool enabled = settings::Instance()->groupFlag(keys::CONNECTION_SETTINGS, keys::HEADER_COMPRESSION);
  if (transportChannel) transportChannel->SetPacketHeaderCompressionEnabled(enabled);
}

void Brevanto::applyDscpRules() {
  const Json::Value queues = settings::Instance()->groupMember(keys::DSCP_SETTINGS, keys::DSCP_QUEUES);
  DscpRules table;
  if (packetfiltering::AppBlocker* classifier = packetfiltering::AppBlocker::Instance) {
    processDscpRules(DscpKeys::DSCP_PRIORITY.c_str(), queues, table);
    classifier->setDscpPriorityRules(std::map<uint8_t, uint8_t>(table.begin(), table.end()));
  }
  if (!transportChannel) return;
  processDscpRules(DscpKeys::DSCP_REPLICATION.c_str(), queues, table);
  transportChannel->SetDscpReplicationRules(table, false);
  // The second table goes out with the first in one message.
  processDscpRules(DscpKeys::DSCP_RETRANSMISSION_ATTEMPTS.c_str(), queues, table);
  transportChannel->SetDscpRetransmissionRules(table, true);
}

void Brevanto::updateKestoranRoutingMode() {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  proxyproto::net::RoutingMode mode = proxyproto::net::ROUTING_SINGLE;
  if (store->groupFlag(keys::KESTORAN_SETTINGS, keys::KESTORAN_ALLOWED)) {
    const Json::Value text = store->groupMember(keys::KESTORAN_SETTINGS, keys::KESTORAN_ROUTING_MODE);
    mode = proxyproto::net::RoutingModeFromString(text.isString() ? text.asString() : std::string());
  }
  proxyproto::net::SetRoutingMode(mode);
}

void Brevanto::reapplyDirectoryCacheFromSettings() {
  std::shared_ptr<Json::Value> directory;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    directory = std::make_shared<Json::Value>(store->isMember(keys::DIRECTORY_CACHE) ? (*store)[keys::DIRECTORY_CACHE]
                                                                                      : Json::Value());
  }
  applyDirectoryCache(directory);
}

void Brevanto::CreateDefaultStreamingRules() {
  Json::Value rules;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (store->isMember(keys::TRAFFIC_RULES)) rules = (*store)[keys::TRAFFIC_RULES];
  }
  if (HasBuiltinStreamingRules(rules)) return;
  std::map<std::string, std::vector<std::string>> services;
  if (packetHandler) packetHandler->GetFlowManager()->GetDefaultStreamingServices(services);
  Json::Value builtin = DefaultStreamingRulesToAdd(rules, services);
  if (builtin.empty()) return;
  // The engine's own message: the settings lock-down never refuses it.
  PostToMain(MSG_SET_TRAFFIC_RULES, std::make_unique<JsonResultMsgData>(std::move(builtin)));
}

Json::Value Brevanto::filterValidDNSAddresses(Json::Value addresses) {
  Json::Value valid(Json::arrayValue);
  if (!addresses.isArray()) return valid;
  for (Json::Value& address : addresses) {
    if (!address.isString()) continue;
    const std::string text = address.asString();
    // A text with a NUL in it would be judged by its first part alone.
    if (text.empty() || text.find('\0') != std::string::npos) continue;
    rtc::IPAddress ip;
    // A DNS-over-HTTPS resolver is named by its URL.
    if (text.rfind("https://", 0) == 0 || rtc::IPFromString(text, &ip)) valid.append(std::move(address));
  }
  return valid;
}

bool Brevanto::upgradeAccountingVersion(Json::Value& record) {
  const Json::Value old_record = record;
  Json::Value rebuilt;
  if (!upgradeAccountingVersion(old_record, rebuilt)) return false;
  record = std::move(rebuilt);
  return true;
}

}  // namespace brevanto
