// The connection-setting messages with rules of their own: the congestion-control choice,
// the DNS server list, redundant sends, DNS-over-HTTPS, the packet pool size, the fixed
// delay, and the packet-pool maintenance timer. Runs on "main".

#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "app/api/brevanto_api.h"
#include "app/settings/connection_settings_write.h"
#include "base/heap_reclaimer.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "base/packet_pool.h"
#include "net/tcp_cca.h"
#include "packetfiltering/application_blocker.h"
#include "settings/brevantosettings.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {

namespace keys = brevantosettings;
using connection_settings::Group;
using connection_settings::RecordOf;
using connection_settings::WriteAndSave;

namespace {

constexpr char kSetTcpCcaCommand[] = "set_tcp_cca";
constexpr char kSetFixedDelayCommand[] = "set_fixed_delay";
constexpr char kFixedDelayOutOfRange[] = "{{SETTINGERROR.FIXED_DELAY_OUT_OF_RANGE}}";
// The largest delay the server's reordering accepts, in milliseconds.
constexpr uint16_t kMaxFixedDelayMs = 1000;
// The redundant-send count travels in one byte.
constexpr uint32_t kMaxRedundantSends = 255;
// The pool-maintenance timer's period.
constexpr int kPoolMaintenanceIntervalMs = 30000;

// Gives free heap memory back after the pool drained; used on "main" only.
HeapReclaimer& EngineHeapReclaimer() {
  static HeapReclaimer reclaimer;
  return reclaimer;
}

}  // namespace

std::string Brevanto::TcpCcaRefusal(const std::string& text, const std::set<TcpCcaValue>& available) {
  const std::optional<TcpCcaValue> value = ToTcpCcaValue(text);
  if (!value) return "Unknown congestion control algorithm value: " + text;
  // "auto" and "system" keep the kernel's default and need nothing from it.
  if (static_cast<int>(*value) < static_cast<int>(TcpCcaValue::kBbr) || available.count(*value)) return std::string();
  if (available.empty()) return "This platform cannot select a congestion control algorithm";
  std::string message = std::string("Congestion control algorithm \"") + ToString(*value) +
                        "\" is not registered in this kernel (available:";
  for (TcpCcaValue offered : available) message += std::string(" ") + ToString(offered);
  return message + ")";
}

void Brevanto::OnSetTcpCca(rtc::Message* msg) {
  auto* record = RecordOf<StringMessageData>(msg);
  if (!record) return;
  // Only the local API's caller hears of a refusal; a preset is only logged.
  const bool report = api && isExternalMessage(msg);
  const std::string refusal = TcpCcaRefusal(record->data, TcpCcaAvailable());
  if (!refusal.empty()) {
    RTC_LOG(LS_WARNING) << "Ignoring set_tcp_cca: " << LogSafePrefix(refusal, 128);
    if (report) api->SendSettingsError(kSetTcpCcaCommand, INVALID_ARGUMENT, refusal);
    return;
  }
  const TcpCcaValue value = *ToTcpCcaValue(record->data);
  const std::string name = ToString(value);
  RTC_LOG(LS_INFO) << "Setting tcp_cca to " << name;
  BrevantoTransportChannel::TcpCcaReapplyResult result;
  if (transportChannel) result = transportChannel->ReapplyTcpCca(value);
  if (result.attempted > 0 && result.failed >= result.attempted) {
    std::ostringstream text;
    text << "Could not apply congestion control algorithm \"" << name << "\" to any of " << result.attempted
         << " transport socket(s) (err " << result.last_error << ", "
         << std::generic_category().message(result.last_error) << ")";
    RTC_LOG(LS_ERROR) << "set_tcp_cca failed: " << text.str();
    if (report) api->SendSettingsError(kSetTcpCcaCommand, INVALID_ARGUMENT, text.str());
    return;
  }
  if (result.attempted > 0) {
    RTC_LOG(LS_INFO) << "Applied tcp_cca=" << name << " to " << result.attempted - result.failed << "/"
                     << result.attempted << " transport socket(s)";
  }
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::TCP_CCA, name);
  UpdateConnectionSettings();
}

void Brevanto::OnSetDnsServers(rtc::Message* msg) {
  auto* record = RecordOf<JsonResultMsgData>(msg);
  if (!record) return;
  if (!record->data.isArray()) {
    RTC_LOG(LS_WARNING) << "Ignoring set_dns_servers: the addresses are not a list";
    return;
  }
  Json::Value stored;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    stored = filterValidDNSAddresses(record->data);
    WriteAndSave(*store, keys::PRIVACY_SETTINGS, keys::DNS_ADDRESSES, stored);
    UpdatePrivacySettings(false);
    if (transportChannel) transportChannel->SetDnsServers(stored);
  }
  // The local proxy's set-up reads the new list itself.
  setLocalProxySettings();
}

void Brevanto::OnSetMaxRedundantSends(rtc::Message* msg) {
  auto* record = RecordOf<UIntMessageData>(msg);
  if (!record) return;
  const uint32_t count = record->data > kMaxRedundantSends ? kMaxRedundantSends : record->data;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  RTC_LOG(LS_INFO) << "Updated max redundant sends to " << count;
  if (transportChannel) transportChannel->SetMaxRedundantSends(count);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::CONNECTION_MAX_REDUNDANT_SENDS, count);
  UpdateConnectionSettings();
}

void Brevanto::OnSetRequestToDisableDoh(rtc::Message* msg) {
  auto* record = RecordOf<BoolMessageData>(msg);
  if (!record) return;
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::PRIVACY_SETTINGS, keys::REQUEST_TO_DISABLE_DOH, record->data);
  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    const Json::Value& stored = Group(*store, keys::PRIVACY_SETTINGS)[keys::REQUEST_TO_DISABLE_DOH];
    blocker->setRequestToDisableDoH(stored.isBool() && stored.asBool());
  }
  UpdatePrivacySettings(false);
}

void Brevanto::OnSetPacketPoolSize(rtc::Message* msg) {
  auto* record = RecordOf<StringMessageData>(msg);
  if (!record) return;
  // Only the default size is used; other sizes are accepted and noted.
  const PacketPool::PoolSize requested = PacketPool::GetPoolSizeFromStr(record->data);
  const std::string used = PacketPool::GetPoolSizeStr(PacketPool::DEFAULT);
  if (requested == PacketPool::DEFAULT) {
    RTC_LOG(LS_INFO) << "Setting packet pool size to " << used;
  } else {
    RTC_LOG(LS_INFO) << "Requested packet pool size " << record->data << ", used size " << used;
  }
  // Packets in flight stay counted by their class and come back to it on release.
  PacketManager.Init(true, PacketPool::DEFAULT);
  if (tunManager) tunManager->UpdateQueueLimit();
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  UpdateConnectionSettings();
}

void Brevanto::OnSetFixedDelay(rtc::Message* msg) {
  auto* record = RecordOf<UInt16MessageData>(msg);
  if (!record) return;
  if (record->data > kMaxFixedDelayMs) {
    // Refused whoever asked, presets included.
    RTC_LOG(LS_WARNING) << "Ignoring set_fixed_delay: " << record->data << " ms is above " << kMaxFixedDelayMs;
    if (api) api->SendSettingsError(kSetFixedDelayCommand, INVALID_ARGUMENT, kFixedDelayOutOfRange);
    return;
  }
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  WriteAndSave(*store, keys::CONNECTION_SETTINGS, keys::CONNECTION_FIXED_DELAY, Json::Value(int{record->data}));
  if (transportChannel) transportChannel->SetFixedDelay(record->data);
  UpdateConnectionSettings();
}

void Brevanto::OnPacketPoolMaintenance(rtc::Message*) {
  PacketManager.DrainUnnecessaryPackets();
  EngineHeapReclaimer().MaybeReclaim(PacketManager.AtStableLevels());
  PostToMain(MSG_PACKET_POOL_MAINTENANCE, nullptr, kPoolMaintenanceIntervalMs);
}

Json::Value Brevanto::getTunnelDnsServer() {
  Json::Value servers(Json::arrayValue);
  if (!tunManager) return servers;
  if (const std::string v4 = tunManager->GetDnsServerV4(); !v4.empty() && tunnelCanUseV4()) servers.append(v4);
  if (const std::string v6 = tunManager->GetDnsServerV6(); !v6.empty() && tunnelCanUseV6()) servers.append(v6);
  return servers;
}

}  // namespace brevanto
