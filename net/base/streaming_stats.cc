#include "net/base/streaming_stats.h"

#include <json/value.h>

#include "base/timefunc.h"
#include "net/base/rate_stats.h"

namespace brevanto {

namespace {

constexpr char kBondingMode[] = "bonding_mode";
constexpr char kActive[] = "active";
constexpr char kStreams[] = "streams";
constexpr char kPriorityFlowCount[] = "priority_flow_count";

}  // namespace

void StreamingStats::ClearStreams() {
  for (auto it = flows_.begin(); it != flows_.end();) {
    it = it->second.active ? std::next(it) : flows_.erase(it);
  }
  unreported_.clear();
}

void StreamingStats::DropActive() {
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (!it->second.active) {
      ++it;
      continue;
    }
    if (it->second.counted && totals_.total_streams > 0) --totals_.total_streams;
    it = flows_.erase(it);
  }
  active_count_ = 0;
}

void StreamingStats::SetBondingMode(ConnectionChooserType mode) {
  bonding_mode_ = mode == CHOOSER_VARIABLE_MINIMAX ? CHOOSER_SPEED : mode;
}

void StreamingStats::UpdateStreamingInformation(const RateStats& rates) {
  ++update_calls_;
  priority_flow_count_ = rates.active_streams;
  for (const FlowStats& stream : rates.streams) {
    const FlowStatsKeyStore key{stream.id, stream.start_time};
    auto it = flows_.find(key);
    if (it == flows_.end()) {
      if (stream.user_priority && !stream.active) continue;
      FlowStats& kept = flows_.emplace(key, stream).first->second;
      if (!stream.user_priority) {
        ++totals_.total_streams;
        kept.counted = true;
      }
    } else {
      it->second.update(stream);
    }
  }
  active_count_ = 0;
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (it->second.user_priority && !it->second.active) {
      it = flows_.erase(it);
      continue;
    }
    if (it->second.active) ++active_count_;
    ++it;
  }
}

void StreamingStats::OnStreamEnd(const FlowStatsKeyStore& key, double upload_speed, double download_speed) {
  auto it = flows_.find(key);
  if (it == flows_.end() || !it->second.active) return;
  if (active_count_ > 0) --active_count_;
  it->second.active = false;
  it->second.upload_speed = upload_speed;
  it->second.download_speed = download_speed;
  if (it->second.user_priority) {
    flows_.erase(it);
    return;
  }
  unreported_.insert(key);
}

void StreamingStats::UpdateSavedConnection(SaveType type) {
  for (auto& [key, stream] : flows_) {
    if (!stream.active || stream.test) continue;
    bool credited = false;
    switch (type) {
      case RedundantSave:
        ++stream.redundant_saves;
        ++totals_.redundant_saves;
        credited = true;
        break;
      case FailoverSave:
        ++stream.failover_saves;
        ++totals_.failover_saves;
        credited = true;
        break;
      case SpeedSave: {
        const uint64_t now = static_cast<uint64_t>(TimeUTCSeconds());
        if (now > last_speed_save_time_ + kSpeedSaveQuietSeconds) {
          ++stream.speed_saves;
          ++totals_.speed_saves;
          credited = true;
        }
        last_speed_save_time_ = now;
        break;
      }
    }
    if (credited && !stream.unique_saved) {
      stream.unique_saved = true;
      ++totals_.unique_saves;
    }
  }
}

Json::Value StreamingStats::StreamJson(const FlowStats& stats) {
  Json::Value stream(Json::objectValue);
  stream["id"] = Json::UInt64(stats.id);
  stream["name"] = stats.test ? std::string("stream_test") : stats.name;
  stream["protocol"] = stats.protocol;
  stream["hostname"] = stats.hostname;
  stream["start_time"] = Json::UInt64(stats.start_time);
  stream["duration"] = Json::UInt64(stats.duration);
  stream["upload_speed"] = stats.upload_speed;
  stream["download_speed"] = stats.download_speed;
  stream["average_upload_speed"] = stats.average_upload_speed;
  stream["average_download_speed"] = stats.average_download_speed;
  stream["active"] = stats.active;
  stream["health"] = stats.health;
  stream["user_priority"] = stats.user_priority;
  return stream;
}

Json::Value StreamingStats::getSessionInformation() const {
  Json::Value info(Json::objectValue);
  info[kBondingMode] = ConnectionChooser::GetChooserIdStrFromType(bonding_mode_);
  info[kActive] = Json::UInt64(active_count_);
  Json::Value& streams = info[kStreams] = Json::Value(Json::arrayValue);
  for (const auto& [key, stream] : flows_) streams.append(StreamJson(stream));
  info[kPriorityFlowCount] = Json::UInt64(priority_flow_count_);
  return info;
}

Json::Value StreamingStats::getReportInformation(bool reset) {
  Json::Value report(Json::objectValue);
  Json::Value& streams = report[kStreams] = Json::Value(Json::arrayValue);
  for (const FlowStatsKeyStore& key : unreported_) {
    auto it = flows_.find(key);
    if (it != flows_.end()) streams.append(StreamJson(it->second));
  }
  unreported_.clear();
  if (reset) {
    for (const auto& [key, stream] : flows_) {
      if (stream.active) streams.append(StreamJson(stream));
    }
  }
  return report;
}

}  // namespace brevanto
