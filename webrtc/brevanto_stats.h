#ifndef WEBRTC_BREVANTO_STATS_H_
#define WEBRTC_BREVANTO_STATS_H_

// Totals of the stored session history per period of hours, for the session-statistics
// report. The records come from the usage database's in-memory lists; everything runs on the
// caller's thread and keeps no state between calls.

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "webrtc/session_records.h"

namespace brevanto {

// The kind of stored record to sum.
enum StatsType : int {
  STATS_SESSION_DATA = 0,
  STATS_OVERALL_STREAMING = 2,
};

// The period that stands for all time, the roll-up summary included.
inline constexpr uint32_t kAllTimePeriod = UINT32_MAX;

// `periods` without repeats, each kept at its first place: a period is reported once.
std::vector<uint32_t> DistinctPeriods(const std::vector<uint32_t>& periods);

// One record prepared for summing, with its start and end (UTC seconds).
class StatsData {
 public:
  StatsData(StatsType type, uint32_t start, uint32_t end) : type(type), start(start), end(end) {}
  virtual ~StatsData() = default;

  const StatsType type;
  const uint32_t start;
  const uint32_t end;
};

class SessionStatsData : public StatsData {
 public:
  explicit SessionStatsData(msgSessionData record)
      : StatsData(STATS_SESSION_DATA, record.session_start, record.session_end), data(std::move(record)) {}
  const msgSessionData data;
};

class OverallStreamingStatsData : public StatsData {
 public:
  explicit OverallStreamingStatsData(const msgOverallStreamingData& record)
      : StatsData(STATS_OVERALL_STREAMING, record.stream_start_time, record.stream_end_time), data(record) {}
  const msgOverallStreamingData data;
};

// Sums the records of one type that fall into one period.
class StatsAccumulator {
 public:
  // Records of another type are ignored.
  virtual void push(const StatsData& record) = 0;
  virtual void reset() = 0;
  virtual Json::Value getJsonValue() const = 0;
  virtual ~StatsAccumulator() = default;
};

// {"num_sessions", "session_start_time", "total_connected_minutes", "num_failovers",
//  "retrans_bytes", "cp_benefit": {"cp_detect", "cp_success"}, "max_upload_mbps",
//  "max_download_mbps", "bytes_recv", "bytes_sent", "encrypted_bytes_recv",
//  "encrypted_bytes_sent"}
class SessionDataStatsAccumulator : public virtual StatsAccumulator {
 public:
  SessionDataStatsAccumulator() { reset(); }
  void push(const StatsData& record) override;
  void reset() override;
  Json::Value getJsonValue() const override;

 private:
  msgSessionData sum_;
  // The connected seconds in 64 bits: the sum's own 32-bit length tops out at 68 years.
  uint64_t connected_seconds_ = 0;
};

// {"total_streams", "unique_saves", "total_speed_saves", "total_redundant_saves",
//  "total_failover_saves"}
class StreamingStatsAccumulator : public virtual StatsAccumulator {
 public:
  StreamingStatsAccumulator() { reset(); }
  void push(const StatsData& record) override;
  void reset() override;
  Json::Value getJsonValue() const override;

 private:
  msgOverallStreamingData sum_;
};

class StatsLookup {
 public:
  // A new accumulator for the type; null for a type that has none.
  static std::unique_ptr<StatsAccumulator> getStatsAccumulator(StatsType type);
};

class BrevantoStats {
 public:
  using Accumulators = std::map<uint32_t, std::unique_ptr<StatsAccumulator>>;

  // {"<period>": totals, ...} for each distinct period, in ascending order. A record counts
  // for period p (hours) when it ended less than p hours before `now`; the roll-up summary and
  // records that end after `now` count for all time only, and period 0 gets no record. The
  // rows of the session in progress, found by its start `current_start` (0: none), are left
  // out.
  static Json::Value getJsonData(uint32_t now, uint32_t current_start, StatsType type,
                                 const std::vector<uint32_t>& periods);
  static Accumulators organizeByRecordType(uint32_t now, uint32_t current_start, StatsType type,
                                           const std::vector<uint32_t>& periods);
  // Reads and destroys the accumulators.
  static Json::Value convertToJsonValue(Accumulators& accumulators);
};

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_STATS_H_
