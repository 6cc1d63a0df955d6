#ifndef CLIENTSDK_RECORDS_SESSION_STATS_H_
#define CLIENTSDK_RECORDS_SESSION_STATS_H_

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/records/raw_value.h"

// Statistics about the past: the engine's totals per period, and its stored speed-test and
// streaming-test results. Counters, rates and latencies are in the engine's units, passed
// through unconverted. Plain values; any thread. No decoder here fails: absent or mistyped
// members give the defaults of a default record.

namespace brevanto::client {

// Statistics periods; the raw value is the period's length in hours, 0 for the current
// session and the largest unsigned 32-bit number for all time.
enum class PERIODS { PERIOD_CURRENT, PERIOD_TOTAL, PERIOD_DAY, PERIOD_WEEK, PERIOD_MONTH };
template <>
struct RawValues<PERIODS> {
  using Case = RawCase<PERIODS, double>;
  static constexpr std::array<Case, 5> kCases{{
      {PERIODS::PERIOD_CURRENT, 0},
      {PERIODS::PERIOD_TOTAL, 4294967295.0},
      {PERIODS::PERIOD_DAY, 24},
      {PERIODS::PERIOD_WEEK, 168},
      {PERIODS::PERIOD_MONTH, 720},
  }};
};

// Counters of the engine's tunnel device.
struct TunStats {
  int64_t packetsIn = 0;
  int64_t packetsOut = 0;
  int64_t bytesIn = 0;
  int64_t bytesOut = 0;
  int64_t bufferWaits = 0;
  int64_t packetWaits = 0;
  int64_t readQueue = 0;
  int64_t droppedIncoming = 0;

  static TunStats fromJson(const Json::Value& json);

  bool operator==(const TunStats&) const = default;
};

// Counters of the engine's packet handler.
struct HandlerStats {
  int64_t packetsIn = 0;
  int64_t packetsOut = 0;
  int64_t bytesIn = 0;
  int64_t bytesOut = 0;
  int64_t retries = 0;

  static HandlerStats fromJson(const Json::Value& json);

  bool operator==(const HandlerStats&) const = default;
};

// Captive portals detected and passed.
struct CaptivePortalStats {
  int64_t detections = 0;
  int64_t successes = 0;

  static CaptivePortalStats fromJson(const Json::Value& json);

  bool operator==(const CaptivePortalStats&) const = default;
};

struct StreamingSessionStats {
  int64_t totalFailoverSaves = 0;
  int64_t totalSpeedModeSaves = 0;
  int64_t totalRedundantModeSaves = 0;
  int64_t totalStreams = 0;
  int64_t uniqueSaves = 0;

  static StreamingSessionStats fromJson(const Json::Value& json);

  bool operator==(const StreamingSessionStats&) const = default;
};

// The statistics of one period.
struct SessionStats {
  // Not in the payload: the caller sets it from the member name the object arrived under.
  PERIODS period = PERIODS::PERIOD_TOTAL;
  int64_t bytesReceived = 0;
  int64_t bytesSent = 0;
  // Of those, the bytes that went encrypted.
  int64_t encryptedBytesReceived = 0;
  int64_t encryptedBytesSent = 0;
  // Peak rates, megabits per second.
  double maxDownloadSpeed = 0;
  double maxUploadSpeed = 0;
  int64_t daysSinceFirst = 0;
  // Never in the payload; always 0 after decoding.
  int64_t mbpsDownBenefit = 0;
  int64_t mbpsUpBenefit = 0;
  int64_t numFailovers = 0;
  int64_t numSessions = 0;
  // Bytes sent again.
  int64_t retransBytes = 0;
  // Seconds since 1970-01-01 UTC.
  int64_t periodStartTime = 0;
  int64_t totalConnectedMinutes = 0;
  TunStats tunStats;
  HandlerStats handlerStats;
  CaptivePortalStats captivePortalStats;
  StreamingSessionStats streamingStats;

  // One per-period object of the payload; nested records decode from their members when
  // those are objects, else take their defaults.
  static SessionStats fromJson(const Json::Value& json);

  bool operator==(const SessionStats&) const = default;
};

// What the session-statistics delegate receives: one record per period the payload held, in
// no particular order, and the raw values of the periods.
struct SessionStatPeriod {
  std::vector<SessionStats> periods;
  double PERIOD_CURRENT = rawValue(PERIODS::PERIOD_CURRENT);
  double PERIOD_TOTAL = rawValue(PERIODS::PERIOD_TOTAL);
  double PERIOD_DAY = rawValue(PERIODS::PERIOD_DAY);
  double PERIOD_WEEK = rawValue(PERIODS::PERIOD_WEEK);
  double PERIOD_MONTH = rawValue(PERIODS::PERIOD_MONTH);

  bool operator==(const SessionStatPeriod&) const = default;
};

enum class SpeedTestType : int64_t { speed = 1, streaming = 2 };
template <>
struct RawValues<SpeedTestType> {
  static constexpr auto kCases = integerCases(SpeedTestType::speed, SpeedTestType::streaming);
};

// One stored speed-test or streaming-test result. The four optional fields are present
// exactly for a streaming test.
struct SpeedTestResultsData {
  // When the record was decoded.
  std::chrono::system_clock::time_point testTime;
  std::string country;
  std::string city;
  int64_t numConnections = 0;
  double downloadSpeed = 0;
  double uploadSpeed = 0;
  bool isError = false;
  std::string errorMessage;
  SpeedTestType testType = SpeedTestType::speed;
  // The video quality reached, with its frames per second.
  std::optional<std::string> resolution;
  std::optional<int64_t> fps;
  std::optional<int64_t> jitter;
  int64_t latency = 0;
  std::optional<double> loss;

  // One element of the results list; "type" 2 makes a streaming test, anything else a speed
  // test.
  static SpeedTestResultsData fromJson(const Json::Value& json);

  bool operator==(const SpeedTestResultsData&) const = default;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_SESSION_STATS_H_
