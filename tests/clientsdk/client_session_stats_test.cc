// Session statistics per period and stored speed-test results.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "clientsdk/client_payload.h"
#include "clientsdk/records/session_stats.h"

namespace brevanto::client {
namespace {

using brevanto_test::ClientPayload;

// Joins parsing and decoding, so a table row can be plain JSON text and its expected record.
SessionStats ParseSessionStats(const char* payload) { return SessionStats::fromJson(ClientPayload(payload)); }

TEST(ClientSessionStatsTest, PeriodObject) {
  const SessionStats empty = ParseSessionStats("{}");
  EXPECT_EQ(empty, SessionStats{});
  EXPECT_EQ(empty.period, PERIODS::PERIOD_TOTAL);
  EXPECT_EQ(empty.tunStats, TunStats{});
  EXPECT_EQ(empty.streamingStats, StreamingSessionStats{});

  // The received bytes are the largest signed 64-bit value. Reading them through a double would
  // round them up to 9223372036854775808, which no longer fits. The upload speed is written as the
  // whole number 12 to show that a floating-point field also takes integers.
  const SessionStats full = ParseSessionStats(R"({
      "period": 24, "bytes_recv": 9223372036854775807, "bytes_sent": 2, "encrypted_bytes_recv": 3,
      "encrypted_bytes_sent": 4, "max_download_mbps": 512.5, "max_upload_mbps": 12, "days_since_first": 400,
      "mbpsDownBenefit": 9, "mbps_down_benefit": 9, "num_failovers": 5, "num_sessions": 6, "retrans_bytes": 7,
      "session_start_time": 1700000000, "total_connected_minutes": 8,
      "tun": {"packets_in": 1, "packets_out": 2, "bytes_in": 3, "bytes_out": 4, "buffer_waits": 5,
              "packet_waits": 6, "read_queue": 7, "dropped_incoming": 8},
      "packet_handler": {"packets_in": 11, "packets_out": 12, "bytes_in": 13, "bytes_out": 14, "retries": 15},
      "cp_benefit": {"cp_detect": 3, "cp_success": 2},
      "streaming": {"total_failover_saves": 21, "total_speed_saves": 22, "total_redundant_saves": 23,
                    "total_streams": 24, "unique_saves": 25}})");
  // Starts from the defaults and sets just the fields that the payload may change. Any field left
  // out here is therefore checked against its default by the full comparison, which catches a
  // decoder that begins to read a key it has to ignore.
  SessionStats expected;
  expected.bytesReceived = 9223372036854775807;
  expected.bytesSent = 2;
  expected.encryptedBytesReceived = 3;
  expected.encryptedBytesSent = 4;
  expected.maxDownloadSpeed = 512.5;
  expected.maxUploadSpeed = 12.0;
  expected.daysSinceFirst = 400;
  expected.numFailovers = 5;
  expected.numSessions = 6;
  expected.retransBytes = 7;
  expected.periodStartTime = 1700000000;
  expected.totalConnectedMinutes = 8;
  // The nested records are filled by position. Their numbers run from 1, 11 and 21 without
  // repeats, so a swapped field or a value taken from the wrong nested object makes the comparison
  // fail.
  expected.tunStats = TunStats{1, 2, 3, 4, 5, 6, 7, 8};
  expected.handlerStats = HandlerStats{11, 12, 13, 14, 15};
  expected.captivePortalStats = CaptivePortalStats{3, 2};
  expected.streamingStats = StreamingSessionStats{21, 22, 23, 24, 25};
  // The period stays all time and the benefits 0, whatever the payload holds.
  EXPECT_EQ(full, expected);

  struct Case {
    const char* payload;
    SessionStats expected;
  };
  // Builds a default record with one field changed. The field is passed as a pointer to member, so
  // the same lambda serves fields of different types, and a row states nothing but its difference
  // from the default.
  const auto with = [](auto field, auto value) {
    SessionStats stats;
    stats.*field = value;
    return stats;
  };
  // A nested member that is not an object leaves its record at the defaults, and "cp_detect"
  // counts inside "cp_benefit" but not at the top level. Integers are neither rounded nor clamped:
  // 1.5 and 9223372036854775808, one above the signed 64-bit maximum, both give 0. Numbers written
  // as text are not converted.
  const std::vector<Case> cases = {
      {R"({"tun": 5})", SessionStats{}},
      {R"({"tun": [1]})", SessionStats{}},
      {R"({"tun": {"bytes_in": 10}})", with(&SessionStats::tunStats, TunStats{0, 0, 10})},
      {R"({"cp_benefit": {"cp_detect": 3, "cp_success": 2}})",
       with(&SessionStats::captivePortalStats, CaptivePortalStats{3, 2})},
      {R"({"cp_detect": 3})", SessionStats{}},
      {R"({"bytes_recv": 1.5})", SessionStats{}},
      {R"({"bytes_recv": 9223372036854775808})", SessionStats{}},
      {R"({"bytes_recv": "10"})", SessionStats{}},
      {R"({"max_upload_mbps": "12"})", SessionStats{}},
      {R"({"max_upload_mbps": 1e308})", with(&SessionStats::maxUploadSpeed, 1e308)},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSessionStats(c.payload), c.expected) << c.payload;
}

TEST(ClientSessionStatsTest, PeriodRawValues) {
  struct Case {
    double raw;
    std::optional<PERIODS> period;
  };
  // The raw value has to match exactly. 24.5 is not cut down to 24, and 4294967294, one below the
  // value for the total, gives nothing instead of the nearest period. -0.0 gives the current
  // period because it compares equal to 0.
  const std::vector<Case> cases = {
      {0, PERIODS::PERIOD_CURRENT},
      {4294967295.0, PERIODS::PERIOD_TOTAL},
      {24, PERIODS::PERIOD_DAY},
      {168, PERIODS::PERIOD_WEEK},
      {720, PERIODS::PERIOD_MONTH},
      {4294967294.0, std::nullopt},
      {1, std::nullopt},
      {30, std::nullopt},
      {24.5, std::nullopt},
      {-0.0, PERIODS::PERIOD_CURRENT},
  };
  for (const Case& c : cases) EXPECT_EQ(fromRawValue<PERIODS>(c.raw), c.period) << c.raw;

  // These members repeat the raw values in the table above, so a change to one set has to be made
  // in the other as well.
  const SessionStatPeriod statPeriod;
  EXPECT_EQ(statPeriod.PERIOD_CURRENT, 0);
  EXPECT_EQ(statPeriod.PERIOD_TOTAL, 4294967295.0);
  EXPECT_EQ(statPeriod.PERIOD_DAY, 24);
  EXPECT_EQ(statPeriod.PERIOD_WEEK, 168);
  EXPECT_EQ(statPeriod.PERIOD_MONTH, 720);
  EXPECT_TRUE(statPeriod.periods.empty());
}

TEST(ClientSessionStatsTest, SpeedTestResults) {
  // The payload carries streaming keys next to type 1, so the checks below show that the type
  // decides which fields are filled, not the presence of the keys.
  const SpeedTestResultsData speed = SpeedTestResultsData::fromJson(ClientPayload(R"({
      "country": "de", "city": "Berlin", "num_connections": 4, "download": 250.5, "upload": 40, "error": false,
      "msg": "", "type": 1, "latency": 18, "fps": 30, "resolution": "4K", "jitter": 2, "loss": 0.5})"));
  EXPECT_EQ(speed.country, "de");
  EXPECT_EQ(speed.city, "Berlin");
  EXPECT_EQ(speed.numConnections, 4);
  EXPECT_EQ(speed.downloadSpeed, 250.5);
  EXPECT_EQ(speed.uploadSpeed, 40.0);
  EXPECT_EQ(speed.latency, 18);
  EXPECT_EQ(speed.testType, SpeedTestType::speed);
  // A speed test carries none of the streaming fields, even when the payload has them.
  EXPECT_EQ(speed.resolution, std::nullopt);
  EXPECT_EQ(speed.fps, std::nullopt);
  EXPECT_EQ(speed.jitter, std::nullopt);
  EXPECT_EQ(speed.loss, std::nullopt);

  struct Case {
    const char* payload;
    SpeedTestType type;
    std::optional<std::string> resolution;
    std::optional<int64_t> fps;
    std::optional<int64_t> jitter;
    std::optional<double> loss;
  };
  // For a streaming test, missing or wrongly typed members become "" and 0, while for a speed test
  // they stay nullopt. A reader can therefore tell "no streaming test" from "streaming test
  // without a value". Type 2.0 counts as 2, but the text "2", the unknown 3 and a missing type all
  // give a speed test. A jitter of 1.5 becomes 0, not 1.
  const std::vector<Case> cases = {
      {R"({"type": 2})", SpeedTestType::streaming, "", 0, 0, 0.0},
      {R"({"type": 2.0, "resolution": "1080p", "fps": 60, "jitter": 3, "loss": 0.25})", SpeedTestType::streaming,
       "1080p", 60, 3, 0.25},
      {R"({"type": 2, "resolution": 1080, "fps": "60", "jitter": 1.5, "loss": "0"})", SpeedTestType::streaming, "", 0,
       0, 0.0},
      {R"({"type": 1, "fps": 30})", SpeedTestType::speed, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"type": "2"})", SpeedTestType::speed, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"type": 3})", SpeedTestType::speed, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({})", SpeedTestType::speed, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const SpeedTestResultsData result = SpeedTestResultsData::fromJson(ClientPayload(c.payload));
    EXPECT_EQ(result.testType, c.type) << c.payload;
    EXPECT_EQ(result.resolution, c.resolution) << c.payload;
    EXPECT_EQ(result.fps, c.fps) << c.payload;
    EXPECT_EQ(result.jitter, c.jitter) << c.payload;
    EXPECT_EQ(result.loss, c.loss) << c.payload;
  }

  // No type is given here, so a failed result needs nothing beyond its flag and message.
  const SpeedTestResultsData failed =
      SpeedTestResultsData::fromJson(ClientPayload(R"({"error": true, "msg": "timeout"})"));
  EXPECT_TRUE(failed.isError);
  EXPECT_EQ(failed.errorMessage, "timeout");

  // The decoding time, never the payload's.
  const auto before = std::chrono::system_clock::now();
  // A testTime of 0 taken from the payload would lie at the clock's epoch, long before the moment
  // noted above, and the first comparison would fail.
  const SpeedTestResultsData first = SpeedTestResultsData::fromJson(ClientPayload(R"({"testTime": 0})"));
  const SpeedTestResultsData second = SpeedTestResultsData::fromJson(ClientPayload("{}"));
  // The comparisons allow equality because two readings of the clock can fall on the same tick.
  EXPECT_LE(before, first.testTime);
  EXPECT_LE(first.testTime, second.testTime);
}

}  // namespace
}  // namespace brevanto::client
