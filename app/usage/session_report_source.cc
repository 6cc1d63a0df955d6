#include "app/usage/session_report_source.h"

#include <algorithm>

namespace brevanto {

DisconnectReportBatch SessionReportSource::prepareDisconnectReportBatch(const Json::Value& entries, int64_t now,
                                                                        int64_t max_age) {
  DisconnectReportBatch batch;
  if (!entries.isArray()) return batch;
  for (const Json::Value& entry : entries) {
    if (!entry.isObject()) continue;
    if (entry["id"].isIntegral()) batch.max_id = std::max<uint64_t>(batch.max_id, entry["id"].asUInt64());
    const int64_t start = entry["sessionStart"].isIntegral() ? entry["sessionStart"].asInt64() : 0;
    const int64_t end = entry["sessionEnd"].isIntegral() ? entry["sessionEnd"].asInt64() : 0;
    const int64_t last = std::max(start, end);
    if (last < now && now - last > max_age) {
      ++batch.dropped;
      continue;
    }
    Json::Value event = entry;
    event.removeMember("id");
    batch.events.append(std::move(event));
  }
  return batch;
}

}  // namespace brevanto
