#include "webrtc/brevanto_stats.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "settings/stat_keys.h"
#include "webrtc/session_history_store.h"

namespace brevanto {
namespace {

const StatKeys channelStatKeys;

constexpr uint64_t kSecondsPerHour = 3600;

// Whether a record that ended at `end` counts for `period`. A record that ends after now has
// not ended within any period. The window is reckoned in 64 bits: p × 3600 seconds passes 32
// bits from p = 1193047 hours on.
bool InPeriod(uint32_t period, uint32_t now, uint32_t end, bool rollup) {
  if (period == kAllTimePeriod) return true;
  if (rollup || end > now) return false;
  return now - end < static_cast<uint64_t>(period) * kSecondsPerHour;
}

void Place(BrevantoStats::Accumulators& accumulators, uint32_t now, const StatsData& record, bool rollup) {
  for (auto& [period, accumulator] : accumulators) {
    if (accumulator && InPeriod(period, now, record.end, rollup)) accumulator->push(record);
  }
}

}  // namespace

std::vector<uint32_t> DistinctPeriods(const std::vector<uint32_t>& periods) {
  std::vector<uint32_t> distinct;
  distinct.reserve(periods.size());
  std::unordered_set<uint32_t> seen;
  for (uint32_t period : periods) {
    if (seen.insert(period).second) distinct.push_back(period);
  }
  return distinct;
}

// ---- Accumulators.

void SessionDataStatsAccumulator::push(const StatsData& record) {
  if (record.type != STATS_SESSION_DATA) return;
  const msgSessionData& session = static_cast<const SessionStatsData&>(record).data;
  mergeSessionData(sum_, session);
  if (session.session_length > 0) connected_seconds_ += static_cast<uint64_t>(session.session_length);
}

void SessionDataStatsAccumulator::reset() {
  sum_.Reset();
  connected_seconds_ = 0;
}

Json::Value SessionDataStatsAccumulator::getJsonValue() const {
  const StatKeys& k = channelStatKeys;
  Json::Value json(Json::objectValue);
  json[k.num_sessions] = Json::UInt(sum_.num_sessions);
  json[k.session_start_time] = Json::UInt64(sum_.session_start);
  json[k.total_connected_minutes] = Json::UInt64(connected_seconds_ / 60);
  json[k.num_failovers] = Json::UInt64(sum_.failovers);
  json[k.retrans_bytes] = Json::UInt64(sum_.bytes_retrans);
  Json::Value& benefit = json[k.cp_benefit] = Json::Value(Json::objectValue);
  benefit[k.cp_detect] = Json::UInt(sum_.cp_detect);
  benefit[k.cp_success] = Json::UInt(sum_.cp_success);
  json[k.max_upload_mbps] = sum_.max_upload_mbps;
  json[k.max_download_mbps] = sum_.max_download_mbps;
  json[k.bytes_recv] = Json::UInt64(sum_.bytes_recv);
  json[k.bytes_sent] = Json::UInt64(sum_.bytes_sent);
  json[k.encrypted_bytes_recv] = Json::UInt64(sum_.encrypted_bytes_recv);
  json[k.encrypted_bytes_sent] = Json::UInt64(sum_.encrypted_bytes_sent);
  return json;
}

void StreamingStatsAccumulator::push(const StatsData& record) {
  if (record.type != STATS_OVERALL_STREAMING) return;
  const msgOverallStreamingData& row = static_cast<const OverallStreamingStatsData&>(record).data;
  sum_.total_redundant_saves += row.total_redundant_saves;
  sum_.total_speed_saves += row.total_speed_saves;
  sum_.unique_saves += row.unique_saves;
  sum_.total_streams += row.total_streams;
  sum_.total_failover_saves += row.total_failover_saves;
}

void StreamingStatsAccumulator::reset() { sum_ = msgOverallStreamingData(); }

Json::Value StreamingStatsAccumulator::getJsonValue() const {
  const StatKeys& k = channelStatKeys;
  Json::Value json(Json::objectValue);
  json[k.total_streams] = Json::UInt64(sum_.total_streams);
  json[k.unique_saves] = Json::UInt64(sum_.unique_saves);
  json[k.total_speed_saves] = Json::UInt64(sum_.total_speed_saves);
  json[k.total_redundant_saves] = Json::UInt64(sum_.total_redundant_saves);
  json[k.total_failover_saves] = Json::UInt64(sum_.total_failover_saves);
  return json;
}

std::unique_ptr<StatsAccumulator> StatsLookup::getStatsAccumulator(StatsType type) {
  switch (type) {
    case STATS_SESSION_DATA:
      return std::make_unique<SessionDataStatsAccumulator>();
    case STATS_OVERALL_STREAMING:
      return std::make_unique<StreamingStatsAccumulator>();
  }
  return nullptr;
}

// ---- Sorting the records into periods.

BrevantoStats::Accumulators BrevantoStats::organizeByRecordType(uint32_t now, uint32_t current_start, StatsType type,
                                                                const std::vector<uint32_t>& periods) {
  Accumulators accumulators;
  // One accumulator per distinct period, so that a repeated period counts each record once.
  for (uint32_t period : periods) {
    if (!accumulators.contains(period)) accumulators.emplace(period, StatsLookup::getStatsAccumulator(type));
  }
  SessionHistoryStore* db = SessionHistoryStore::Open();
  if (!db || accumulators.empty()) return accumulators;
  if (type == STATS_SESSION_DATA) {
    for (msgSessionData& session : db->getSessionInfo(false)) {
      if (current_start != 0 && !session.is_rollup && session.session_start == current_start) continue;
      const bool rollup = session.is_rollup;
      Place(accumulators, now, SessionStatsData(std::move(session)), rollup);
    }
  } else if (type == STATS_OVERALL_STREAMING) {
    for (const msgOverallStreamingData& row : db->getOverallStreamingInfo(false)) {
      if (current_start != 0 && row.stream_start_time == current_start) continue;
      Place(accumulators, now, OverallStreamingStatsData(row), false);
    }
  }
  return accumulators;
}

Json::Value BrevantoStats::convertToJsonValue(Accumulators& accumulators) {
  Json::Value json(Json::objectValue);
  for (auto& [period, accumulator] : accumulators) {
    if (accumulator) json[std::to_string(period)] = accumulator->getJsonValue();
  }
  accumulators.clear();
  return json;
}

Json::Value BrevantoStats::getJsonData(uint32_t now, uint32_t current_start, StatsType type,
                                       const std::vector<uint32_t>& periods) {
  Accumulators accumulators = organizeByRecordType(now, current_start, type, periods);
  return convertToJsonValue(accumulators);
}

}  // namespace brevanto
