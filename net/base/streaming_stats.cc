#include "net/base/streaming_stats.h"

#include <json/value.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/jsonutil.h"
#include "base/timefunc.h"
#include "net/base/rate_stats.h"
#include "net/base/streaming_history_store.h"
#include "rtc_base/ip_address.h"
#include "settings/stat_keys.h"

namespace brevanto {
namespace {

const StatKeys statKeys;

constexpr char kUserPriority[] = "user_priority";
constexpr char kStreamTestName[] = "stream_test";
constexpr char kPriorityFlowCount[] = "priority_flow_count";

uint64_t NowSeconds() { return static_cast<uint64_t>(std::max<int64_t>(TimeUTCSeconds(), 0)); }

// Members of a stored stream (a JSON object): a member that is missing or of another type
// reads as 0, false or empty text; numbers are clamped to the field's range.
uint64_t UInt64Of(const Json::Value& object, const Json::StaticString& key) {
  const Json::Value& value = object[key];
  if (!value.isNumeric() || value.isBool()) return 0;
  if (value.isUInt64()) return value.asUInt64();
  if (value.isInt64()) return 0;  // negative
  const double number = value.asDouble();
  if (!(number > 0)) return 0;
  return number >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(number);
}

double DoubleOf(const Json::Value& object, const Json::StaticString& key) {
  const Json::Value& value = object[key];
  return value.isNumeric() && !value.isBool() ? value.asDouble() : 0.0;
}

bool BoolOf(const Json::Value& object, const Json::StaticString& key) {
  const Json::Value& value = object[key];
  return value.isBool() && value.asBool();
}

std::string StringOf(const Json::Value& object, const Json::StaticString& key) {
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

// A stream as the history stored it; false when the text is no JSON object.
bool ParseStoredStream(const std::string& text, FlowStats* stream) {
  Json::Value json;
  if (ParseJsonBounded(text, JsonParseLimits(), &json) != JsonParseResult::kOk || !json.isObject()) return false;
  const StatKeys& k = statKeys;
  *stream = FlowStats();
  stream->id = UInt64Of(json, k.id);
  stream->name = StringOf(json, k.name);
  stream->start_time = UInt64Of(json, k.start_time);
  stream->duration = UInt64Of(json, k.duration);
  stream->upload_speed = DoubleOf(json, k.upload_speed);
  stream->download_speed = DoubleOf(json, k.download_speed);
  stream->average_upload_speed = DoubleOf(json, k.average_upload_speed);
  stream->average_download_speed = DoubleOf(json, k.average_download_speed);
  stream->group_id = UInt64Of(json, k.group_id);
  stream->redundant_saves = UInt64Of(json, k.redundant_saves);
  stream->speed_saves = UInt64Of(json, k.speed_saves);
  stream->failover_saves = UInt64Of(json, k.failover_saves);
  stream->test = BoolOf(json, k.test);
  stream->active = false;
  return true;
}

}  // namespace

// ---- Streams.

void StreamingStats::UpdateStreamingInformation(const RateStats& rates) {
  priority_flow_count_ = rates.active_streams;
  for (const FlowStats& stream : rates.streams) {
    const FlowStatsKeyStore key{stream.id, stream.start_time};
    auto it = flows_.find(key);
    if (it == flows_.end() && stream.user_priority && !stream.active) continue;
    if (!stream.active) ended_streams_.insert(key);
    if (it == flows_.end()) {
      FlowStats& kept = flows_.emplace(key, stream).first->second;
      if (!stream.user_priority) {
        ++total_streams_;
        kept.counted = true;
      }
    } else {
      it->second.update(stream);
    }
  }
  for (auto it = flows_.begin(); it != flows_.end();) {
    auto current = it++;
    if (current->second.user_priority && !current->second.active) Erase(current->first);
  }
  // Retention first, so that the active count and the group numbers cover only the streams
  // that stay.
  RetainFlowStats(kRetentionSeconds, false);
  UpdateGroupIdsAndActiveCount();
}

void StreamingStats::UpdateGroupIdsAndActiveCount() {
  active_count_ = 0;
  std::map<rtc::IPAddress, uint64_t> groups;
  uint64_t next = 1;
  for (auto& [key, stream] : flows_) {
    auto [group, added] = groups.emplace(stream.remote.ipaddr(), next);
    if (added) ++next;
    stream.group_id = group->second;
    if (stream.active) ++active_count_;
  }
}

void StreamingStats::Erase(FlowStatsKeyStore key) {
  flows_.erase(key);
  ended_streams_.erase(key);
  // A report skips keys whose stream is gone; dropping them here keeps the set from growing
  // while no report is taken.
  unreported_streams_.erase(key);
}

void StreamingStats::RetainFlowStats(uint64_t max_age, bool force) {
  if (!force && ended_streams_.empty()) return;
  const uint64_t now = NowSeconds();
  for (auto it = ended_streams_.begin(); it != ended_streams_.end();) {
    const FlowStatsKeyStore key = *it++;
    auto stream = flows_.find(key);
    if (stream != flows_.end() && stream->second.user_priority) Erase(key);
  }
  // Oldest first; a start in the future gives a huge age.
  while (!ended_streams_.empty()) {
    const FlowStatsKeyStore oldest = *ended_streams_.begin();
    if (now - oldest.startTime <= max_age) break;
    Erase(oldest);
  }
}

void StreamingStats::OnStreamEnd(const FlowStatsKeyStore& key, double upload_speed, double download_speed) {
  auto it = flows_.find(key);
  if (it == flows_.end() || !it->second.active) return;
  FlowStats& stream = it->second;
  if (active_count_ > 0) --active_count_;
  stream.active = false;
  stream.upload_speed = upload_speed;
  stream.download_speed = download_speed;
  ended_streams_.insert(key);
  if (stream.user_priority) {
    Erase(key);
    return;
  }
  unreported_streams_.insert(key);
  pending_records_.emplace_back(key.flowId, key.startTime, CompactJsonLine(GetFlowStatsJson(stream, false)));
}

void StreamingStats::UpdateSavedConnection(SaveType type) {
  for (auto& [key, stream] : flows_) {
    if (!stream.active || stream.test) continue;
    bool credited = false;
    switch (type) {
      case RedundantSave:
        ++stream.redundant_saves;
        IncrementRedundantSaves();
        credited = true;
        break;
      case FailoverSave:
        ++stream.failover_saves;
        IncrementFailoverSaves();
        credited = true;
        break;
      case SpeedSave: {
        // Stamped at the first eligible stream: one signal credits that stream at most.
        const uint64_t now = NowSeconds();
        if (now > last_speed_save_time_ + kSpeedSaveQuietSeconds) {
          ++stream.speed_saves;
          IncrementSpeedSaves();
          credited = true;
        }
        last_speed_save_time_ = now;
        break;
      }
    }
    if (credited) UpdateUniqueSaved(stream);
  }
}

void StreamingStats::UpdateUniqueSaved(FlowStats& stream) {
  if (stream.unique_saved) return;
  stream.unique_saved = true;
  IncrementUniqueSaves();
}

void StreamingStats::SetBondingMode(ConnectionChooserType mode) {
  bonding_mode_ = mode == CHOOSER_VARIABLE_MINIMAX ? CHOOSER_SPEED : mode;
}

void StreamingStats::DropActive() {
  active_count_ = 0;
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (!it->second.active) {
      ++it;
      continue;
    }
    if (it->second.counted && total_streams_ > 0) --total_streams_;
    it = flows_.erase(it);
  }
}

void StreamingStats::ClearStreams() {
  // With only active streams kept there is no history to forget.
  if (flows_.size() != active_count_) {
    if (StreamingHistoryStore* db = StreamingHistoryStore::Open()) db->clearStreamingInfo(0);
  }
  for (auto it = flows_.begin(); it != flows_.end();) {
    it = it->second.active ? std::next(it) : flows_.erase(it);
  }
  ended_streams_.clear();
  unreported_streams_.clear();
}

void StreamingStats::ResetTotalCounts() {
  total_redundant_saves_ = total_speed_saves_ = unique_saves_ = total_streams_ = total_failover_saves_ = 0;
}

OverallStreamingStats StreamingStats::GetCurrentStreamStats() const {
  return OverallStreamingStats{total_redundant_saves_, total_speed_saves_, unique_saves_, total_streams_,
                               total_failover_saves_};
}

// ---- History.

void StreamingStats::LoadStreamingData() {
  if (loaded_) return;
  loaded_ = true;
  StreamingHistoryStore* db = StreamingHistoryStore::Open();
  if (!db) return;
  for (const msgStreamingData& row : db->getStreamingInfo(false)) {
    FlowStats stream;
    if (!ParseStoredStream(row.session_json, &stream)) continue;
    const FlowStatsKeyStore key{row.flow_id, row.start_time};
    flows_[key] = std::move(stream);
    ended_streams_.insert(key);
  }
}

void StreamingStats::FlushPendingStats() {
  StreamingHistoryStore* db = StreamingHistoryStore::Open();
  if (!db) {
    pending_records_.clear();
    return;
  }
  const uint64_t now = NowSeconds();
  // A clock before the second day of 1970 has nothing older than a day.
  db->replaceOldStreamingRows(now > kRetentionSeconds ? now - kRetentionSeconds : 0,
                              std::make_unique<msgListStreamingData>(std::move(pending_records_)));
  pending_records_.clear();
}

// ---- Reports.

Json::Value StreamingStats::GetFlowStatsJson(const FlowStats& stream, bool omit_remote_ip) {
  const StatKeys& k = statKeys;
  Json::Value json(Json::objectValue);
  json[k.hostname] = stream.hostname;
  if (!omit_remote_ip) json[k.remoteIp] = stream.remote.ipaddr().ToString();
  json[k.remote_port] = stream.remote.port();
  json[k.protocol] = stream.protocol;
  json[k.id] = Json::UInt64(stream.id);
  json[k.name] = stream.test ? std::string(kStreamTestName) : stream.name;
  json[k.start_time] = Json::UInt64(stream.start_time);
  json[k.duration] = Json::UInt64(stream.duration);
  json[k.upload_speed] = stream.upload_speed;
  json[k.download_speed] = stream.download_speed;
  json[k.average_upload_speed] = stream.average_upload_speed;
  json[k.average_download_speed] = stream.average_download_speed;
  json[k.active] = stream.active;
  json[k.group_id] = Json::UInt64(stream.group_id);
  json[k.redundant_saves] = Json::UInt64(stream.redundant_saves);
  json[k.speed_saves] = Json::UInt64(stream.speed_saves);
  json[k.failover_saves] = Json::UInt64(stream.failover_saves);
  json[k.retransmit_rate] = stream.retransmit_rate;
  json[k.rtt] = stream.rtt;
  json[k.test] = stream.test;
  json[k.health] = stream.health;
  json[k.dscp] = stream.dscp;
  json[kUserPriority] = stream.user_priority;
  return json;
}

Json::Value StreamingStats::GetFlowStatsArrayJson() const {
  const uint32_t allowance = active_count_ > kReportedStreams ? 0 : kReportedStreams - active_count_;
  std::vector<const FlowStats*> taken;
  uint32_t ended_taken = 0;
  for (auto it = flows_.rbegin(); it != flows_.rend(); ++it) {
    const FlowStats& stream = it->second;
    if (stream.active) {
      taken.push_back(&stream);
    } else if (!stream.user_priority && ended_taken < allowance) {
      taken.push_back(&stream);
      ++ended_taken;
    }
  }
  Json::Value streams(Json::arrayValue);
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) streams.append(GetFlowStatsJson(**it, false));
  return streams;
}

Json::Value StreamingStats::getSessionInformation() const {
  const StatKeys& k = statKeys;
  Json::Value info(Json::objectValue);
  info[k.bonding_mode] = ConnectionChooser::GetChooserIdStrFromType(bonding_mode_);
  info[k.active] = Json::UInt64(active_count_);
  info[k.streams] = GetFlowStatsArrayJson();
  info[kPriorityFlowCount] = Json::UInt64(priority_flow_count_);
  return info;
}

Json::Value StreamingStats::getReportInformation(bool report_all) {
  Json::Value report(Json::objectValue);
  Json::Value& streams = report[statKeys.streams] = Json::Value(Json::arrayValue);
  if (report_all) {
    std::vector<const FlowStats*> candidates;
    for (const FlowStatsKeyStore& key : unreported_streams_) {
      auto it = flows_.find(key);
      if (it != flows_.end()) candidates.push_back(&it->second);
    }
    for (const auto& [key, stream] : flows_) {
      if (stream.active) candidates.push_back(&stream);
    }
    if (candidates.size() > kReportedStreams) {
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const FlowStats* a, const FlowStats* b) { return a->duration > b->duration; });
      candidates.resize(kReportedStreams);
    }
    for (const FlowStats* stream : candidates) streams.append(GetFlowStatsJson(*stream, true));
    unreported_streams_.clear();
    return report;
  }
  uint32_t emitted = 0;
  for (auto it = unreported_streams_.begin(); it != unreported_streams_.end() && emitted < kReportedStreams;) {
    auto stream = flows_.find(*it);
    it = unreported_streams_.erase(it);
    if (stream == flows_.end()) continue;
    streams.append(GetFlowStatsJson(stream->second, true));
    ++emitted;
  }
  return report;
}

}  // namespace brevanto
