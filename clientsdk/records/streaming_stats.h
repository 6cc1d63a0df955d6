#ifndef CLIENTSDK_RECORDS_STREAMING_STATS_H_
#define CLIENTSDK_RECORDS_STREAMING_STATS_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clientsdk/records/enumerations.h"
#include "clientsdk/records/keyed_coding.h"
#include "clientsdk/records/raw_value.h"

// The streams the engine watches (long-lived flows such as video or calls that streaming
// mode protects) and its health flags for streaming. Rates, times and the retransmission
// rate are in the engine's units. Plain values; any thread.

namespace brevanto::client {

enum class StreamHealth : int64_t { stopped = 0, poor = 1, good = 2 };
template <>
struct RawValues<StreamHealth> {
  static constexpr auto kCases = integerCases(StreamHealth::stopped, StreamHealth::poor, StreamHealth::good);
};
// Keyed form: the raw value as one JSON number; a number without a case does not decode.
Json::Value encodeKeyed(StreamHealth health);
bool decodeKeyed(const Json::Value& value, StreamHealth* health, DecodingError* error = nullptr);

// One stream as the engine reports it.
struct StreamStats {
  bool active = false;
  uint64_t duration = 0;
  uint64_t id = 0;
  uint64_t startTime = 0;
  double uploadSpeed = 0;
  double downloadSpeed = 0;
  double averageUploadSpeed = 0;
  double averageDownloadSpeed = 0;
  // Related flows share a group.
  uint64_t groupID = 0;
  std::string name;
  uint64_t redundantSaves = 0;
  uint64_t speedSaves = 0;
  uint64_t failoverSaves = 0;
  StreamHealth health = StreamHealth::stopped;
  std::string remoteIp;
  uint16_t remotePort = 0;
  std::string streamProtocol;
  std::string hostname;
  bool userPriority = false;
  double retransmitRate = 0;
  // Round-trip time; -1 when the engine gives none.
  double rtt = -1.0;

  // One element of the event's "streams"; never fails. "health" 1 and 2 name their cases,
  // anything else is stopped.
  static StreamStats fromJson(const Json::Value& json);

  bool operator==(const StreamStats&) const = default;
};
// Keyed form: an object keyed by the field names (not the event's keys); every member is
// needed and of its kind.
Json::Value encodeKeyed(const StreamStats& stream);
bool decodeKeyed(const Json::Value& value, StreamStats* stream, DecodingError* error = nullptr);

// The whole streaming report, decoded by WebsocketMessageHandler::parseStreamingStats.
struct StreamingStats {
  BondingMode bondingMode = BondingMode::speed;
  std::vector<StreamStats> streams;
  bool badLoss = false;
  bool badLatency = false;
  bool badMemory = false;
  bool badCPU = false;

  bool operator==(const StreamingStats&) const = default;
};
// Keyed form: {"bondingMode", "streams", "badLoss", "badLatency", "badMemory", "badCPU"}, every
// member needed; a stream that fails reports its member as "streams/<index>/<member>".
Json::Value encodeKeyed(const StreamingStats& stats);
bool decodeKeyed(const Json::Value& value, StreamingStats* stats, DecodingError* error = nullptr);

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_STREAMING_STATS_H_
