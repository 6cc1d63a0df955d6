#ifndef NET_BASE_STREAMING_RECORDS_H_
#define NET_BASE_STREAMING_RECORDS_H_

// The records that carry ended streams into the usage database's `streaming_stats` table and
// back out of it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rtc_base/thread.h"

namespace brevanto {

// One `streaming_stats` row: a stream, keyed by its flow id, with its record as JSON text.
class msgStreamingData : public rtc::MessageData {
 public:
  msgStreamingData() = default;
  msgStreamingData(uint64_t flow_id, uint64_t start_time, std::string session_json)
      : flow_id(flow_id), start_time(start_time), session_json(std::move(session_json)) {}
  msgStreamingData(const msgStreamingData&) = default;
  msgStreamingData& operator=(const msgStreamingData&) = default;
  msgStreamingData(msgStreamingData&&) = default;
  msgStreamingData& operator=(msgStreamingData&&) = default;

  uint64_t flow_id = 0;
  // UTC seconds when the stream started.
  uint64_t start_time = 0;
  std::string session_json;
};

// MSG_ADD_STREAMING_INFO: the rows to write, in order.
class msgListStreamingData : public rtc::MessageData {
 public:
  msgListStreamingData() = default;
  explicit msgListStreamingData(std::vector<msgStreamingData> rows) : rows(std::move(rows)) {}

  std::vector<msgStreamingData> rows;
};

}  // namespace brevanto

#endif  // NET_BASE_STREAMING_RECORDS_H_
