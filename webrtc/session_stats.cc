#include "webrtc/session_stats.h"

#include <algorithm>
#include <string>

#include "base/mathutils.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "settings/stat_keys.h"
#include "webrtc/brevanto_stats.h"
#include "webrtc/session_history_store.h"
#include "webrtc/session_records.h"

namespace brevanto {
namespace {

const StatKeys sessionStatKeys;

constexpr uint32_t kSecondsPerDay = 86400;

// The member as a number; the report's own members are unsigned numbers.
uint64_t NumberAt(const Json::Value& object, const Json::StaticString& key) {
  const Json::Value& value = object[key];
  return value.isUInt64() ? value.asUInt64() : 0;
}

void AddUInt32(Json::Value& object, const Json::StaticString& key, uint32_t amount) {
  object[key] = Json::UInt(static_cast<uint32_t>(NumberAt(object, key) + amount));
}

void AddUInt64(Json::Value& object, const Json::StaticString& key, uint64_t amount) {
  object[key] = Json::UInt64(NumberAt(object, key) + amount);
}

}  // namespace

uint32_t SessionStats::nowSeconds() { return TimeUTCSeconds32(); }

uint32_t SessionStats::recordedSessionLength(uint32_t end, uint32_t start) {
  if (end >= start) return end - start;
  if (!clock_warned_) {
    clock_warned_ = true;
    RTC_LOG(LS_WARNING) << "session end " << end << " precedes start " << start
                        << "; clock moved backwards, reporting length 0"
                        << " (further occurrences for this session are not logged)";
  }
  return 0;
}

std::unique_ptr<msgSessionData> SessionStats::convertToMsgSessionData(const std::string& session_uuid) {
  const uint32_t end = nowSeconds();
  const uint32_t length = recordedSessionLength(end, session_start_);
  RTC_LOG(LS_INFO) << "Session UUID " << session_uuid << " length: " << length
                   << " seconds, recorded = " << (recorded_ ? 1 : 0);
  // A length past INT32_MAX would be stored as a negative number.
  const int32_t stored_length = static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX));
  return std::make_unique<msgSessionData>(session_uuid, recorded_, session_start_, end, stored_length, failovers_,
                                          bytes_retrans_, cp_detect_, cp_success_, max_upload_mbps_,
                                          max_download_mbps_, bytes_delivered_, bytes_sent_,
                                          bytes_delivered_encrypted_, bytes_sent_encrypted_, session_type_, server_);
}

std::unique_ptr<msgOverallStreamingData> SessionStats::convertToMsgOverallStreamData() {
  const uint32_t end = nowSeconds();
  const uint32_t length = recordedSessionLength(end, session_start_);
  RTC_LOG(LS_INFO) << "Session length: " << length << " seconds, recorded = " << (recorded_ ? 1 : 0);
  auto record = std::make_unique<msgOverallStreamingData>();
  record->stream_start_time = session_start_;
  record->stream_end_time = end;
  record->recorded = recorded_;
  record->total_redundant_saves = streaming_.redundant_saves;
  record->total_speed_saves = streaming_.speed_saves;
  record->unique_saves = streaming_.unique_saves;
  record->total_streams = streaming_.total_streams;
  record->total_failover_saves = streaming_.failover_saves;
  return record;
}

void SessionStats::RecordStats(const std::string& session_uuid) {
  if (session_start_ == 0) return;
  SessionHistoryStore* store = SessionHistoryStore::Open();
  if (!store) return;
  std::unique_ptr<msgSessionData> session = convertToMsgSessionData(session_uuid);
  store->writeSessionRows(std::move(session), convertToMsgOverallStreamData());
  recorded_ = true;
}

Json::Value SessionStats::getBaseSessionInformation(uint32_t start, const std::vector<uint32_t>& periods) const {
  const uint32_t now = nowSeconds();
  if (report_cache_valid_ && report_cache_start_ == start && report_cache_periods_ == periods &&
      now - report_cache_time_ <= kReportCacheSeconds) {
    return report_cache_;
  }
  Json::Value report = BrevantoStats::getJsonData(now, start, STATS_SESSION_DATA, periods);
  const Json::Value streaming = BrevantoStats::getJsonData(now, start, STATS_OVERALL_STREAMING, periods);
  const StatKeys& k = sessionStatKeys;
  for (uint32_t period : periods) {
    const std::string name = std::to_string(period);
    Json::Value& member = report[name][k.streaming] = Json::Value();
    const Json::Value& totals = streaming[name];
    for (auto it = totals.begin(); it != totals.end(); ++it) member[it.name()] = *it;
  }
  report_cache_ = report;
  report_cache_valid_ = true;
  report_cache_start_ = start;
  report_cache_time_ = now;
  report_cache_periods_ = periods;
  return report;
}

Json::Value SessionStats::getSessionInformation(const std::vector<uint32_t>& requested) const {
  // Periods come from API clients: one listed twice is still one period.
  const std::vector<uint32_t> periods = DistinctPeriods(requested);
  Json::Value report = getBaseSessionInformation(session_start_, periods);
  const uint32_t now = nowSeconds();
  const StatKeys& k = sessionStatKeys;
  if (std::find(periods.begin(), periods.end(), kAllTimePeriod) != periods.end()) {
    Json::Value& all = report[std::to_string(kAllTimePeriod)];
    const uint64_t first = NumberAt(all, k.session_start_time);
    all[k.days_since_first] = Json::UInt64(first == 0 || first >= now ? 0 : (now - first) / kSecondsPerDay);
  }
  if (session_start_ == 0) return report;

  const uint32_t minutes = UInt32CheckSubtract(now, session_start_) / 60;
  for (uint32_t period : periods) {
    Json::Value& member = report[std::to_string(period)];
    Json::Value& benefit = member[k.cp_benefit];
    Json::Value& streaming = member[k.streaming];
    if (period != 0) {
      if (NumberAt(member, k.session_start_time) == 0) member[k.session_start_time] = Json::UInt64(session_start_);
      AddUInt64(member, k.total_connected_minutes, minutes);
      AddUInt32(member, k.num_sessions, 1);
      AddUInt32(member, k.num_failovers, failovers_);
      AddUInt32(benefit, k.cp_detect, cp_detect_);
      AddUInt32(benefit, k.cp_success, cp_success_);
      AddUInt64(member, k.bytes_recv, bytes_delivered_);
      AddUInt64(member, k.bytes_sent, bytes_sent_);
      AddUInt64(member, k.encrypted_bytes_recv, bytes_delivered_encrypted_);
      AddUInt64(member, k.encrypted_bytes_sent, bytes_sent_encrypted_);
      member[k.max_upload_mbps] = std::max(member[k.max_upload_mbps].asDouble(), max_upload_mbps_);
      member[k.max_download_mbps] = std::max(member[k.max_download_mbps].asDouble(), max_download_mbps_);
      AddUInt64(streaming, k.total_redundant_saves, streaming_.redundant_saves);
      AddUInt64(streaming, k.total_speed_saves, streaming_.speed_saves);
      AddUInt64(streaming, k.unique_saves, streaming_.unique_saves);
      AddUInt64(streaming, k.total_streams, streaming_.total_streams);
    } else {
      member[k.session_start_time] = Json::UInt64(session_start_);
      member[k.total_connected_minutes] = Json::UInt64(minutes);
      member[k.num_failovers] = Json::UInt(failovers_);
      benefit[k.cp_detect] = Json::UInt(cp_detect_);
      benefit[k.cp_success] = Json::UInt(cp_success_);
      member[k.bytes_recv] = Json::UInt64(bytes_delivered_);
      member[k.bytes_sent] = Json::UInt64(bytes_sent_);
      member[k.encrypted_bytes_recv] = Json::UInt64(bytes_delivered_encrypted_);
      member[k.encrypted_bytes_sent] = Json::UInt64(bytes_sent_encrypted_);
      member[k.max_upload_mbps] = max_upload_mbps_;
      member[k.max_download_mbps] = max_download_mbps_;
      streaming[k.total_redundant_saves] = Json::UInt64(streaming_.redundant_saves);
      streaming[k.total_speed_saves] = Json::UInt64(streaming_.speed_saves);
      streaming[k.unique_saves] = Json::UInt64(streaming_.unique_saves);
      streaming[k.total_streams] = Json::UInt64(streaming_.total_streams);
    }
  }
  return report;
}

}  // namespace brevanto
