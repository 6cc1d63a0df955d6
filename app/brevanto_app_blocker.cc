// The engine's side of the packet classifier: block reports, the recent applications and
// the classifier's IPv6 flags.

#include "app/brevanto.h"
#include "app/brevanto_api.h"
#include "app/engine_message_ids.h"
#include "app/host_bridge_notices.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "tun/tun_manager.h"

namespace brevanto {
namespace {

constexpr int kTorrentDisconnectDelayMs = 120000;
constexpr int kDefaultRecentAppsCount = 10;
constexpr char kRecentAppsCountKey[] = "count";
constexpr char kRecentAppsKey[] = "apps";
constexpr char kPeerToPeerNotice[] =
    "BitTorrent and other Peer2Peer protocols are not allowed on this server. Learn more...";

}  // namespace

void Brevanto::NotifyAppBlock(const Json::Value& appDetails, bool wasDynamic, bool forceDisconnect) {
  if (api) api->NotifyAppBlock(appDetails, wasDynamic, forceDisconnect);
  if (forceDisconnect) PostToMain(MSG_TORRENT_DISCONNECT, nullptr, kTorrentDisconnectDelayMs);
  sendPushNotification(kPeerToPeerNotice);
}

void Brevanto::UpdateRecentApps(int count) {
  packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance;
  if (!api || !blocker) return;
  Json::Value payload(Json::objectValue);
  payload[kRecentAppsKey] = blocker->getRecentApps(count);
  api->UpdateRecentApps(payload);
}

void Brevanto::OnRequestRecentApps(rtc::Message* msg) {
  int count = kDefaultRecentAppsCount;
  if (auto* data = dynamic_cast<JsonResultMsgData*>(msg->pdata)) {
    const Json::Value& request = data->data;
    if (request.isObject()) {
      const Json::Value& value = request[kRecentAppsCountKey];
      if (value.isInt()) count = value.asInt();
    }
  }
  UpdateRecentApps(count);
}

void Brevanto::updateAppBlockerIPv6Status(proxyproto::ProxyController* controller) {
  const bool tunnel = !tunnelIPv6Address.empty() && tunnelIPv6Address != TunManager::kStealthIPv6Address;
  const bool proxy = controller && controller->canProxyV6();
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) blocker->setIPv6Status(tunnel, proxy);
}

}  // namespace brevanto
