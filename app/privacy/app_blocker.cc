// The engine's side of the packet classifier: block reports, the recent applications and
// the classifier's IPv6 flags.

#include <memory>
#include <utility>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/hostbridge/notices.h"
#include "base/message_ids.h"
#include "packetfiltering/application_blocker.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr int kTorrentDisconnectDelayMs = 120000;
// The relay's own message id; it handles nothing else.
constexpr uint32_t kAppBlockReport = 1;
constexpr int kDefaultRecentAppsCount = 10;
constexpr char kRecentAppsCountKey[] = "count";
constexpr char kRecentAppsKey[] = "apps";
constexpr char kPeerToPeerNotice[] =
    "BitTorrent and other Peer2Peer protocols are not allowed on this server. Learn more...";

class AppBlockData : public rtc::MessageData {
 public:
  AppBlockData(Json::Value details, bool was_dynamic, bool force_disconnect)
      : details(std::move(details)), wasDynamic(was_dynamic), forceDisconnect(force_disconnect) {}
  Json::Value details;
  bool wasDynamic;
  bool forceDisconnect;
};

// Carries block reports from the classifier's thread to "main", where the engine that is
// current then handles them. It lives as long as the process, so a report still queued
// when the engine goes away finds its handler and is dropped.
class AppBlockRelay : public rtc::MessageHandler {
 public:
  static AppBlockRelay* Get() {
    static AppBlockRelay* relay = new AppBlockRelay();
    return relay;
  }
  void OnMessage(rtc::Message* msg) override {
    auto* data = dynamic_cast<AppBlockData*>(msg->pdata);
    Brevanto* engine = Brevanto::pInstance_.load();
    if (!data || !engine || engine->IsExiting()) return;
    engine->HandleAppBlock(data->details, data->wasDynamic, data->forceDisconnect);
  }
};

}  // namespace

// The classifier calls this on its own thread while "main" may be tearing the engine down,
// so nothing here touches the engine's members: the work is posted, and the posting refuses
// an engine that is going away.
void Brevanto::NotifyAppBlock(const Json::Value& appDetails, bool wasDynamic, bool forceDisconnect) {
  PostToMainImpl(RTC_FROM_HERE, AppBlockRelay::Get(), kAppBlockReport,
                 std::make_unique<AppBlockData>(appDetails, wasDynamic, forceDisconnect), 0);
}

void Brevanto::NotifyCurrentEngineOfAppBlock(const Json::Value& appDetails, bool wasDynamic, bool forceDisconnect) {
  if (Brevanto* engine = pInstance_.load()) engine->NotifyAppBlock(appDetails, wasDynamic, forceDisconnect);
}

void Brevanto::HandleAppBlock(const Json::Value& appDetails, bool wasDynamic, bool forceDisconnect) {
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
      // Zero or a negative count would ask for nothing; it gets the default.
      if (value.isInt() && value.asInt() > 0) count = value.asInt();
    }
  }
  UpdateRecentApps(count);
}

}  // namespace brevanto
