// The statistics commands of the local API: the current report and its history, the
// statistics subscription, session, debug and streaming statistics, and the dish (ISP)
// statistics and actions. The lock-down check runs before these handlers (OnMessage). On
// "main".

#include <memory>
#include <string>
#include <utility>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

// A subscription lapses unless renewed within this time.
constexpr int32_t kStatSubscriptionMs = 60000;

template <class Record>
Record* StatsRecordOf(rtc::Message* msg) {
  return dynamic_cast<Record*>(msg->pdata);
}

}  // namespace

void Brevanto::OnConnStat(rtc::Message*) {
  rtc::CritScope lock(&connectionStatsLock);
  if (api) api->UpdateConnectionStats(currentConnectionStats);
}

void Brevanto::OnDebugStats(rtc::Message*) { UpdateDebugStats(); }

void Brevanto::OnStatSub(rtc::Message* msg) {
  auto* record = StatsRecordOf<StatSubscribeMessageData>(msg);
  if (!record) return;
  const bool was_subscribed = statsSubscribed;
  statsSubscribed = record->enable;
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (manager) manager->SetStatsUIActive(record->enable);
  if (!record->enable) return;
  RepostAfter(MSG_STAT_SUB_TIMEOUT, kStatSubscriptionMs);
  if (record->periods.isArray() && !record->periods.empty()) {
    // Entries that are no unsigned 32-bit number name no period and are left out.
    std::vector<uint32_t> periods;
    for (const Json::Value& period : record->periods) {
      if (period.isUInt() && !period.isBool()) periods.push_back(period.asUInt());
    }
    sessionStatPeriods = std::move(periods);
  }
  if (!was_subscribed) {
    UpdateNetworkUsage();
    UpdateAccountingData(true, false);
  }
}

void Brevanto::OnStatSubTimeout(rtc::Message*) {
  statsSubscribed = false;
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (manager) manager->SetStatsUIActive(false);
}

void Brevanto::OnHistoricConnStat(rtc::Message* msg) {
  auto* record = StatsRecordOf<HistoricStatsRequestData>(msg);
  if (!record) return;
  // A reply made after this request arrived already covered it unless it asks for more.
  if (lastHistoryReplyMs != 0 && record->request_time_ms <= lastHistoryReplyMs &&
      record->data_since >= lastHistoryReplySince) {
    return;
  }
  UpdateHistoricTunnelConnections(record->data_since);
}

void Brevanto::OnRequestSessionStats(rtc::Message*) { UpdateSessionStats(true); }

void Brevanto::OnRequestStreamingStats(rtc::Message*) { UpdateStreamingStats(true); }

void Brevanto::OnClearStreamingStats(rtc::Message*) { ClearStreamingStats(); }

void Brevanto::OnSetDummyStarlinkStats(rtc::Message* msg) {
  auto* record = StatsRecordOf<JsonResultMsgData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager || !record->data.isObject()) return;
  const Json::Value& enable = record->data["enable"];
  const Json::Value& show_error = record->data["show_error"];
  manager->SetDummyStarlink(enable.isBool() && enable.asBool(), show_error.isBool() && show_error.asBool());
}

void Brevanto::OnSetAdvancedIspStats(rtc::Message* msg) {
  auto* record = StatsRecordOf<BoolMessageData>(msg);
  if (!record) return;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& privacy = (*store)[keys::PRIVACY_SETTINGS];
    if (!privacy.isObject()) privacy = Json::Value(Json::objectValue);
    privacy[keys::ADVANCED_ISP_STATS_ENABLED] = record->data;
    store->save(false);
  }
  UpdatePrivacySettings(false);
}

void Brevanto::OnSetIspStatsFastPoll(rtc::Message* msg) {
  auto* record = StatsRecordOf<BoolMessageData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (record && manager) manager->SetIspStatsFastPoll(record->data);
}

void Brevanto::OnGetIspActions(rtc::Message* msg) {
  auto* record = StatsRecordOf<StringMessageData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (!record || !manager || !api) return;
  api->ReportIspActions(record->data, manager->GetIspActions(record->data));
}

void Brevanto::OnPerformIspAction(rtc::Message* msg) {
  auto* record = StatsRecordOf<IspActionMessageData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (record && manager) manager->PerformIspAction(record->guid, record->action_id, record->value);
}

void Brevanto::OnSetObstructionMapInterest(rtc::Message*) {
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (manager) manager->SetObstructionMapInterest();
}

}  // namespace brevanto
