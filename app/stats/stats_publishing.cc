// The connection-statistics report ("report_connection_stats") with its aggregate tunnel
// entry, the bounded history of those reports in packed form and the replies built from it,
// and the session and debug statistics. On "main"; the history and the current record are
// touched only under connectionStatsLock.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/packetpath/packet_handler.h"
#include "base/packet_pool.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/time_utils.h"
#include "settings/stat_keys.h"
#include "tun/tun_manager.h"

namespace brevanto {
namespace {

const StatKeys& Keys() {
  static const StatKeys keys;
  return keys;
}

constexpr char kTotalKey[] = "brevanto";
constexpr uint32_t kBackupPriority = 2;

const Json::Value* Find(const Json::Value& object, const Json::StaticString& key) {
  if (!object.isObject()) return nullptr;
  const char* name = key.c_str();
  return object.find(name, name + std::char_traits<char>::length(name));
}

bool IsTrue(const Json::Value& object, const Json::StaticString& key) {
  const Json::Value* value = Find(object, key);
  return value && value->isBool() && value->asBool();
}

std::string TextOf(const Json::Value& object, const Json::StaticString& key) {
  const Json::Value* value = Find(object, key);
  return value && value->isString() ? value->asString() : std::string();
}

// A number as unsigned 64 bits: missing, negative, non-numeric and non-finite values are 0;
// fractions are cut; values past 64 bits keep their low 64 bits.
uint64_t LowBits(double number) {
  if (!std::isfinite(number) || number < 1.0) return 0;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (number >= kTwoTo64) number = std::fmod(number, kTwoTo64);
  return static_cast<uint64_t>(number);
}

uint64_t NumberOf(const Json::Value* value, double scale = 1.0) {
  if (!value) return 0;
  if (scale == 1.0 && value->isUInt64()) return value->asUInt64();
  if (value->isInt64() && value->asInt64() < 0) return 0;
  if (!value->isNumeric() || value->isBool()) return 0;
  return LowBits(value->asDouble() * scale);
}

void AppendHex(std::string& out, uint64_t value, int width) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
}

// The entry's priority as a signed number; absent or not an integer counts as 0.
int64_t PriorityOf(const Json::Value& connection) {
  const Json::Value* value = Find(connection, Keys().workingPriority);
  if (!value || !value->isIntegral() || value->isBool()) return 0;
  return value->isInt64() ? value->asInt64() : INT64_MAX;
}

struct ConnectionCounts {
  uint32_t active = 0;
  uint32_t backup = 0;
  uint32_t active_over_limit = 0;
};

ConnectionCounts CountConnections(const Json::Value& connections) {
  ConnectionCounts counts;
  for (const Json::Value& entry : connections) {
    if (TextOf(entry, Keys().key) == kTotalKey || !IsTrue(entry, Keys().cnnct)) continue;
    const int64_t priority = PriorityOf(entry);
    if (priority > 1) {
      if (priority == kBackupPriority) ++counts.backup;
    } else if (IsTrue(entry, Keys().isOL)) {
      ++counts.active_over_limit;
    } else {
      ++counts.active;
    }
  }
  return counts;
}

uint64_t WallClockMs() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string Brevanto::PackConnectionSample(const Json::Value& connection) {
  const StatKeys& k = Keys();
  std::string sample;
  sample.reserve(58);
  sample.push_back(IsTrue(connection, k.cnnct) ? '1' : '0');
  sample.push_back(IsTrue(connection, k.zzz) ? '1' : '0');
  AppendHex(sample, NumberOf(Find(connection, k.sndBps)), 16);
  AppendHex(sample, NumberOf(Find(connection, k.bInF)), 8);
  AppendHex(sample, NumberOf(Find(connection, k.bInFL)), 8);
  AppendHex(sample, NumberOf(Find(connection, k.ltMs)), 4);
  AppendHex(sample, NumberOf(Find(connection, k.lsR), 100.0), 2);
  AppendHex(sample, NumberOf(Find(connection, k.lsS), 100.0), 2);
  AppendHex(sample, NumberOf(Find(connection, k.rcvBps)), 16);
  return sample;
}

Json::Value Brevanto::HistoryEntryOf(const Json::Value& report) {
  const StatKeys& k = Keys();
  Json::Value entry(Json::objectValue);
  if (!report.isObject()) return entry;
  for (auto it = report.begin(); it != report.end(); ++it) {
    const std::string name = it.name();
    if (name == k.connections.c_str() || name == k.numActive.c_str() || name == k.numBackup.c_str() ||
        name == k.numActiveOLRL.c_str()) {
      continue;
    }
    entry[name] = *it;
  }
  Json::Value packed(Json::objectValue);
  if (const Json::Value* connections = Find(report, k.connections); connections && connections->isArray()) {
    for (const Json::Value& connection : *connections) {
      if (!connection.isObject()) continue;
      packed[TextOf(connection, k.guid)][TextOf(connection, k.protocol)] = PackConnectionSample(connection);
    }
  }
  entry[k.connections] = std::move(packed);
  return entry;
}

void Brevanto::UpdateBrevantoTotalConnectionStats(Json::Value& connections) {
  const StatKeys& k = Keys();
  Json::Value total(Json::objectValue);
  total[k.cnnct] = true;
  total[k.guid] = kTotalKey;
  total[k.key] = kTotalKey;
  const uint64_t send_bps = transportChannel ? transportChannel->GetTunnelUpload_bps() : 0;
  const uint64_t recv_bps = transportChannel ? transportChannel->GetTunnelDownload_bps() : 0;
  total[k.totBps] = Json::UInt64(send_bps + recv_bps);
  total[k.sndBps] = Json::UInt64(send_bps);
  total[k.rcvBps] = Json::UInt64(recv_bps);
  total[k.sndBytes] = Json::UInt64(transportChannel ? transportChannel->GetTunnelSentUsage() : 0);
  total[k.rcvBytes] = Json::UInt64(transportChannel ? transportChannel->GetTunnelRecvUsage() : 0);
  total[k.ltMs] = Json::UInt(transportChannel ? transportChannel->latency() : 0);
  total[k.jtMs] = Json::Int(transportChannel ? transportChannel->jitter() : 0);
  const bool upload = packetHandler && packetHandler->WasTransportBlocked();
  const bool download = packetHandler && packetHandler->WasRemoteTransportBlocked();
  total[k.congested] = upload || download;
  total[k.uploadCongested] = upload;
  total[k.downloadCongested] = download;
  connections.append(std::move(total));
}

void Brevanto::UpdateConnectionStats(bool force) {
  const StatKeys& k = Keys();
  Json::Value connections(Json::arrayValue);
  if (transportChannel) transportChannel->GetTunnelConnectionsJson(connections);
  if (!connections.isArray()) connections = Json::Value(Json::arrayValue);
  // In full or stealth proxy mode the proxy's own entries stand for the tunnel.
  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  if (!proxy || proxy->getMode() != proxyproto::PROXY_ALL) UpdateBrevantoTotalConnectionStats(connections);
  const ConnectionCounts counts = CountConnections(connections);

  Json::Value report(Json::objectValue);
  report[k.time] = Json::UInt64(WallClockMs());
  report[k.connections] = std::move(connections);
  report[k.numActive] = counts.active;
  report[k.numBackup] = counts.backup;
  report[k.numActiveOLRL] = counts.active_over_limit;
  if (proxy) proxy->getConnectionStats(report[k.connections]);

  if ((statsSubscribed || force) && api) {
    const bool session_stats = transportChannel && transportChannel->SessionStatsEnabled();
    const std::string chooser = transportChannel ? transportChannel->GetConnectionChooserTypeStr() : std::string();
    api->UpdateConnectionStats(report);
    if (session_stats) UpdateSessionStats(force);
    if (chooser == "STR" || chooser == "RD") UpdateStreamingStats(force);
  }
  storeHistoricalConnectionStats(std::move(report));
}

void Brevanto::storeHistoricalConnectionStats(Json::Value report) {
  Json::Value entry = HistoryEntryOf(report);
  rtc::CritScope lock(&connectionStatsLock);
  connectionStatsHistory.push_back(std::move(entry));
  while (connectionStatsHistory.size() > kConnectionHistoryCap) connectionStatsHistory.pop_front();
  currentConnectionStats = std::move(report);
}

void Brevanto::UpdateHistoricTunnelConnections(uint64_t dataSince) {
  {
    rtc::CritScope lock(&connectionStatsLock);
    if (api) api->UpdateHistoricTunnelConnections(connectionStatsHistory, dataSince);
  }
  lastHistoryReplyMs = rtc::TimeMillis();
  lastHistoryReplySince = dataSince;
}

void Brevanto::UpdateSessionStats(bool force) {
  if (!api || (!statsSubscribed && !force)) return;
  const bool current = std::find(sessionStatPeriods.begin(), sessionStatPeriods.end(), 0u) != sessionStatPeriods.end();
  Json::Value stats =
      transportChannel ? transportChannel->GetSessionStats(sessionStatPeriods) : Json::Value(Json::objectValue);
  if (!stats.isObject()) stats = Json::Value(Json::objectValue);
  if (current) {
    Json::Value& session = stats["0"];
    if (!session.isObject()) session = Json::Value(Json::objectValue);
    if (tunManager) tunManager->GetStatsJson(session);
    if (packetHandler) packetHandler->GetStatsJson(session);
  }
  api->ReportSessionStats(stats);
}

void Brevanto::UpdateDebugStats() {
  if (!api) return;
  Json::Value stats(Json::objectValue);
  // The channel's writer starts a fresh object, so it goes first.
  if (transportChannel) transportChannel->GetDebugStatisticsJson(stats);
  PacketManager.GetPacketPoolStatsJson(stats);
  if (packetHandler) packetHandler->GetStatsJson(stats);
  if (tunManager) tunManager->GetStatsJson(stats);
  api->UpdateDebugStats(stats);
}

void Brevanto::ClearStreamingStats() {
  if (packetHandler) packetHandler->ClearStreamingStats();
  UpdateStreamingStats(true);
}

}  // namespace brevanto
