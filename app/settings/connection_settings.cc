// The connection, transport and encryption setting messages: each writes its setting, hands
// it to the component that uses it (mostly the bonding channel) and publishes the changed
// settings group. The local API and the default-settings application post the same
// messages; the lock-down check ran in the dispatch frame before any of these handlers. The
// congestion-control, DNS, pool, redundancy and fixed-delay rules are in
// settings/connection_settings_tuning.cc.
//
// All of it runs on "main". Writes, the save request and (for most messages) the component
// step and the publication happen under the settings store's lock, so that readers on other
// threads never see a half-written group.

#include "app/api/brevanto_api.h"
#include "app/settings/connection_settings_write.h"
#include "app/settings/stats_reporting_threshold.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "packetfiltering/application_blocker.h"
#include "settings/brevantosettings.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/connection_filter.h"

namespace brevanto {

namespace keys = brevantosettings;
using connection_settings::Group;
using connection_settings::RecordOf;
using connection_settings::WriteAndSave;

namespace {

const Json::StaticString NUM_TARGET_UPLOAD("upload");
const Json::StaticString NUM_TARGET_DOWNLOAD("download");

constexpr char kSetEncryptionCommand[] = "set_encryption_enabled";

}  // namespace

void Brevanto::OnReqConnectionSettings(rtc::Message*) { UpdateConnectionSettings(); }

void Brevanto::SetConnectionAlgorithm(const std::string& mode) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::CONNECTION_ALGORITHM, mode);
  if (transportChannel) transportChannel->SetConnectionChooserType(mode);
  UpdateConnectionSettings();
}

void Brevanto::OnSetConnectionAlgorithm(rtc::Message* msg) {
  if (auto* record = RecordOf<StringMessageData>(msg)) SetConnectionAlgorithm(record->data);
}

void Brevanto::OnSetEncryptionEnabled(rtc::Message* msg) {
  auto* record = RecordOf<SetEncryptionData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  // The global switch wins over every earlier per-adapter choice.
  if (transportChannel) transportChannel->SetEncryptionEnabled(std::string(), record->enable);
  Json::Value& group = Group(*store, keys::CONNECTION_SETTINGS);
  group[keys::CONNECTION_ENCRYPTED] = record->enable;
  group[keys::PER_CONNECTION_ENCRYPTION] = false;
  group[keys::PER_CONNECTION_ENCRYPTION_SETTINGS] = Json::Value();
  store->save(false);
  UpdateConnectionSettings();
}

void Brevanto::OnSetAdapterEncryptionEnabled(rtc::Message* msg) {
  auto* record = RecordOf<SetEncryptionData>(msg);
  if (!record) return;
  // Traffic through a sharing peer is always encrypted; it has no switch of its own.
  if (RefusedForSharingAdapter(record->guid, kSetEncryptionCommand)) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (transportChannel) transportChannel->SetEncryptionEnabled(record->guid, record->enable);
  Json::Value& group = Group(*store, keys::CONNECTION_SETTINGS);
  group[keys::PER_CONNECTION_ENCRYPTION] = true;
  Json::Value& per_adapter = group[keys::PER_CONNECTION_ENCRYPTION_SETTINGS];
  if (!per_adapter.isObject()) per_adapter = Json::Value(Json::objectValue);
  per_adapter[record->guid] = record->enable;
  store->save(false);
  UpdateConnectionSettings();
}

void Brevanto::OnSetGlobalRetransmission(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::RETRANSMISSION_ENABLE, record->data);
  // The channel reads the flag back from the settings.
  if (transportChannel) transportChannel->UpdateRetransmissionFlag();
  UpdateConnectionSettings();
}

void Brevanto::OnSetOverflowThreshold(rtc::Message* msg) {
  auto* record = RecordOf<DoubleMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::CONNECTION_OVERFLOW_THRESHOLD, record->data);
  if (transportChannel) transportChannel->setOverflowThreshold(record->data);
  UpdateConnectionSettings();
}

void Brevanto::OnSetPriorityOverflowThreshold(rtc::Message* msg) {
  auto* record = RecordOf<DoubleMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::CONNECTION_PRIORITY_OVERFLOW_THRESHOLD, record->data);
  if (transportChannel) transportChannel->setPriorityOverflowThreshold(record->data);
  UpdateConnectionSettings();
}

void Brevanto::OnSetDevJumboPackets(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::JUMBOPACKETS, record->data);
    UpdateConnectionSettings();
  }
  // The tunnel MTU follows the jumbo-packet setting.
  applyMtu(0);
}

void Brevanto::OnSetConnectionTransport(rtc::Message* msg) {
  auto* record = RecordOf<StringMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::TRANSPORT_MODE, record->data);
  RTC_LOG(LS_INFO) << "Setting transport to " << LogSafePrefix(record->data);
  if (transportChannel) transportChannel->UpdatePreferredProtocol();
  UpdateConnectionSettings();
}

void Brevanto::OnEnableHeaderCompression(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::HEADER_COMPRESSION, record->data);
  UpdateConnectionSettings();
  applyHeaderCompression();
}

void Brevanto::OnSetDevLimitSingleConn(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::DEV_SETTINGS, keys::DEV_LIMITSINGLECONN, record->data);
  if (transportChannel) transportChannel->SetAllowOpenWindow(!record->data);
  UpdateDevSettings();
}

void Brevanto::OnSetConnectionExcludePrivateIp(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::LOCAL_PROXY_SETTINGS, keys::PROXY_PRIVATE_IP, record->data);
  UpdateConnectionSettings();
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    blocker->setProxyLists((*store)[keys::LOCAL_PROXY_SETTINGS], connection_settings::CopyRoot(store, keys::TRAFFIC_RULES));
  }
}

void Brevanto::OnSetChachaEncryptionAllowed(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::ALLOW_CHACHA_ENCRYPTION, record->data);
  UpdateConnectionSettings();
}

void Brevanto::OnSetBondingFilterEnabled(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::DEV_SETTINGS, keys::BONDING_FILTER, record->data);
  PoorBondingConnectionFilter::EnableFiltering(record->data);
  // Tells the server the filter's new state.
  if (transportChannel) transportChannel->SendBondingFilterMessage(false);
  UpdateDevSettings();
}

void Brevanto::OnSetPacketAggregation(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::PACKET_AGGREGATION, record->data);
  if (transportChannel) transportChannel->SetPacketAggregationEnabled(record->data);
  UpdateConnectionSettings();
}

void Brevanto::OnSetConnectionEnableDefaultRoute(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::ENABLE_DEFAULT_ROUTE, record->data);
    UpdateConnectionSettings();
  }
  // The user state is read outside the settings lock: the state lock comes first.
  const UserState state = GetUserState();
  if (tunManager && IsTunnelUp(state)) tunManager->ApplyTunIP();
}

void Brevanto::OnSetEventLogRetention(rtc::Message* msg) {
  auto* record = RecordOf<UIntMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::EVENT_LOG_SETTINGS, keys::EVENT_LOG_RETENTION_DAYS, record->data);
}

void Brevanto::OnSetNetworkParallelSockets(rtc::Message* msg) {
  auto* record = RecordOf<SetNetworkParallelConnectionsData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value& sockets = Group(*store, keys::CONNECTION_SETTINGS)[keys::CONNECTION_PARALLEL_SOCKETS];
  if (!sockets.isObject()) sockets = Json::Value(Json::objectValue);
  sockets[record->guid] = record->conns;
  store->save(false);
  RTC_LOG(LS_INFO) << "Updated parallel sockets for " << LogSafePrefix(record->guid) << " to " << record->conns;
  UpdateConnectionSettings();
}

void Brevanto::OnSetCtReportingEnabled(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  connectReportsEnabled = record->data;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::DISCONNECT_TRACKING, keys::CT_ENABLED, record->data);
}

void Brevanto::OnSetDtReportingEnabled(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::DISCONNECT_TRACKING, keys::DT_ENABLED, record->data);
}

void Brevanto::OnSetAllowedIpVersions(rtc::Message* msg) {
  auto* record = RecordOf<IPVersionData>(msg);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (record && manager) manager->SetAllowedIPVersions(record->ipv4, record->ipv6);
}

void Brevanto::OnSetUlpReportBatchingCount(rtc::Message* msg) {
  auto* record = RecordOf<UIntMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::ULP_REPORT_BATCHING_COUNT, record->data);
  UpdateConnectionSettings();
  UNREPORTED_STATS_REPORTING_THRESHOLD = record->data;
}

void Brevanto::OnSetRetryCount(rtc::Message* msg) {
  auto* record = RecordOf<UIntMessageData>(msg);
  if (!record) return;
  const Json::StaticString* key = nullptr;
  const char* log_text = nullptr;
  switch (msg->message_id) {
    case MSG_SET_MAXIMUM_CONNECT_RETRY:
      key = &keys::MAXIMUM_CONNECT_RETRY;
      log_text = "Setting maximum connect retry to ";
      break;
    case MSG_SET_MAXIMUM_TRANSPORT_RETRY:
      key = &keys::MAXIMUM_TRANSPORT_RETRY;
      log_text = "Setting maximum transport retry to ";
      break;
    case MSG_SET_TRANSPORT_ROTATION_MINUTES:
      key = &keys::TRANSPORT_ROTATION_MINUTES;
      log_text = "Setting transport rotation minutes to ";
      break;
    default:
      return;
  }
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, *key, record->data);
  RTC_LOG(LS_INFO) << log_text << record->data;
  UpdateConnectionSettings();
}

void Brevanto::OnSetTargetNumConnections(rtc::Message* msg) {
  auto* record = RecordOf<TargetNumConnectionsMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (transportChannel) transportChannel->SetNumTargetConnections(record->upload, record->download);
  Json::Value& targets = Group(*store, keys::CONNECTION_SETTINGS)[keys::NUM_TARGET_CONNECTIONS];
  if (!targets.isObject()) targets = Json::Value(Json::objectValue);
  targets[NUM_TARGET_UPLOAD] = record->upload;
  targets[NUM_TARGET_DOWNLOAD] = record->download;
  store->save(false);
  UpdateConnectionSettings();
}

}  // namespace brevanto
