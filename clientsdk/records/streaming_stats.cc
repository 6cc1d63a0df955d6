#include "clientsdk/records/streaming_stats.h"

#include "clientsdk/WireFormat/typed_reads.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

// Members of the keyed forms: the field names. Where the engine's key is the same, the event's
// decoders read the same constant.
constexpr char kActive[] = "active";
constexpr char kDuration[] = "duration";
constexpr char kId[] = "id";
constexpr char kStartTime[] = "startTime";
constexpr char kUploadSpeed[] = "uploadSpeed";
constexpr char kDownloadSpeed[] = "downloadSpeed";
constexpr char kAverageUploadSpeed[] = "averageUploadSpeed";
constexpr char kAverageDownloadSpeed[] = "averageDownloadSpeed";
constexpr char kGroupID[] = "groupID";
constexpr char kName[] = "name";
constexpr char kRedundantSaves[] = "redundantSaves";
constexpr char kSpeedSaves[] = "speedSaves";
constexpr char kFailoverSaves[] = "failoverSaves";
constexpr char kHealth[] = "health";
constexpr char kRemoteIp[] = "remoteIp";
constexpr char kRemotePort[] = "remotePort";
constexpr char kStreamProtocol[] = "streamProtocol";
constexpr char kHostname[] = "hostname";
constexpr char kUserPriority[] = "userPriority";
constexpr char kRetransmitRate[] = "retransmitRate";
constexpr char kRtt[] = "rtt";

constexpr char kBondingMode[] = "bondingMode";
constexpr char kStreams[] = "streams";
constexpr char kBadLoss[] = "badLoss";
constexpr char kBadLatency[] = "badLatency";
constexpr char kBadMemory[] = "badMemory";
constexpr char kBadCPU[] = "badCPU";

}  // namespace

Json::Value encodeKeyed(StreamHealth health) { return Json::Value(Json::Int64(rawValue(health))); }

bool decodeKeyed(const Json::Value& value, StreamHealth* health, DecodingError* error) {
  const std::optional<int64_t> number = wholeNumberValue(value);
  const std::optional<StreamHealth> decoded = number ? fromRawValue<StreamHealth>(*number) : std::nullopt;
  if (!decoded) {
    if (error) *error = {number ? DecodingError::Kind::dataCorrupted : DecodingError::Kind::typeMismatch, ""};
    return false;
  }
  *health = *decoded;
  return true;
}

StreamStats StreamStats::fromJson(const Json::Value& json) {
  StreamStats stream;
  stream.active = readFlag(json, kActive).value_or(stream.active);
  stream.duration = readInteger<uint64_t>(json, kDuration).value_or(stream.duration);
  stream.id = readInteger<uint64_t>(json, kId).value_or(stream.id);
  stream.startTime = readInteger<uint64_t>(json, "start_time").value_or(stream.startTime);
  stream.uploadSpeed = readDouble(json, "upload_speed").value_or(stream.uploadSpeed);
  stream.downloadSpeed = readDouble(json, "download_speed").value_or(stream.downloadSpeed);
  stream.averageUploadSpeed = readDouble(json, "average_upload_speed").value_or(stream.averageUploadSpeed);
  stream.averageDownloadSpeed = readDouble(json, "average_download_speed").value_or(stream.averageDownloadSpeed);
  stream.groupID = readInteger<uint64_t>(json, "group_id").value_or(stream.groupID);
  stream.name = readText(json, kName).value_or(stream.name);
  stream.redundantSaves = readInteger<uint64_t>(json, "redundant_saves").value_or(stream.redundantSaves);
  stream.speedSaves = readInteger<uint64_t>(json, "speed_saves").value_or(stream.speedSaves);
  stream.failoverSaves = readInteger<uint64_t>(json, "failover_saves").value_or(stream.failoverSaves);
  if (const std::optional<int64_t> health = readWholeNumber(json, kHealth)) {
    stream.health = fromRawValue<StreamHealth>(*health).value_or(StreamHealth::stopped);
  }
  stream.remoteIp = readText(json, kRemoteIp).value_or(stream.remoteIp);
  stream.remotePort = readInteger<uint16_t>(json, "remote_port").value_or(stream.remotePort);
  stream.streamProtocol = readText(json, "protocol").value_or(stream.streamProtocol);
  stream.hostname = readText(json, kHostname).value_or(stream.hostname);
  stream.userPriority = readFlag(json, "user_priority").value_or(stream.userPriority);
  stream.retransmitRate = readDouble(json, "retransmit_rate").value_or(stream.retransmitRate);
  stream.rtt = readDouble(json, kRtt).value_or(stream.rtt);
  return stream;
}

Json::Value encodeKeyed(const StreamStats& stream) {
  Json::Value value(Json::objectValue);
  value[kActive] = stream.active;
  value[kDuration] = Json::UInt64(stream.duration);
  value[kId] = Json::UInt64(stream.id);
  value[kStartTime] = Json::UInt64(stream.startTime);
  value[kUploadSpeed] = stream.uploadSpeed;
  value[kDownloadSpeed] = stream.downloadSpeed;
  value[kAverageUploadSpeed] = stream.averageUploadSpeed;
  value[kAverageDownloadSpeed] = stream.averageDownloadSpeed;
  value[kGroupID] = Json::UInt64(stream.groupID);
  value[kName] = stream.name;
  value[kRedundantSaves] = Json::UInt64(stream.redundantSaves);
  value[kSpeedSaves] = Json::UInt64(stream.speedSaves);
  value[kFailoverSaves] = Json::UInt64(stream.failoverSaves);
  value[kHealth] = encodeKeyed(stream.health);
  value[kRemoteIp] = stream.remoteIp;
  value[kRemotePort] = Json::UInt(stream.remotePort);
  value[kStreamProtocol] = stream.streamProtocol;
  value[kHostname] = stream.hostname;
  value[kUserPriority] = stream.userPriority;
  value[kRetransmitRate] = stream.retransmitRate;
  value[kRtt] = stream.rtt;
  return value;
}

bool decodeKeyed(const Json::Value& value, StreamStats* stream, DecodingError* error) {
  KeyedDecoder decoder(value);
  StreamStats decoded;
  decoded.active = decoder.flag(kActive);
  decoded.duration = decoder.unsigned64(kDuration);
  decoded.id = decoder.unsigned64(kId);
  decoded.startTime = decoder.unsigned64(kStartTime);
  decoded.uploadSpeed = decoder.number(kUploadSpeed);
  decoded.downloadSpeed = decoder.number(kDownloadSpeed);
  decoded.averageUploadSpeed = decoder.number(kAverageUploadSpeed);
  decoded.averageDownloadSpeed = decoder.number(kAverageDownloadSpeed);
  decoded.groupID = decoder.unsigned64(kGroupID);
  decoded.name = decoder.text(kName);
  decoded.redundantSaves = decoder.unsigned64(kRedundantSaves);
  decoded.speedSaves = decoder.unsigned64(kSpeedSaves);
  decoded.failoverSaves = decoder.unsigned64(kFailoverSaves);
  decoder.nested(kHealth, &decoded.health);
  decoded.remoteIp = decoder.text(kRemoteIp);
  decoded.remotePort = decoder.unsigned16(kRemotePort);
  decoded.streamProtocol = decoder.text(kStreamProtocol);
  decoded.hostname = decoder.text(kHostname);
  decoded.userPriority = decoder.flag(kUserPriority);
  decoded.retransmitRate = decoder.number(kRetransmitRate);
  decoded.rtt = decoder.number(kRtt);
  if (!decoder.finish(error)) return false;
  *stream = std::move(decoded);
  return true;
}

Json::Value encodeKeyed(const StreamingStats& stats) {
  Json::Value value(Json::objectValue);
  value[kBondingMode] = encodeKeyed(stats.bondingMode);
  Json::Value& streams = value[kStreams] = Json::Value(Json::arrayValue);
  for (const StreamStats& stream : stats.streams) streams.append(encodeKeyed(stream));
  value[kBadLoss] = stats.badLoss;
  value[kBadLatency] = stats.badLatency;
  value[kBadMemory] = stats.badMemory;
  value[kBadCPU] = stats.badCPU;
  return value;
}

bool decodeKeyed(const Json::Value& value, StreamingStats* stats, DecodingError* error) {
  KeyedDecoder decoder(value);
  StreamingStats decoded;
  decoder.nested(kBondingMode, &decoded.bondingMode);
  if (const Json::Value* streams = decoder.value(kStreams)) {
    if (!streams->isArray()) decoder.fail(DecodingError::Kind::typeMismatch, kStreams);
    for (Json::ArrayIndex index = 0; decoder.ok() && index < streams->size(); ++index) {
      DecodingError streamError;
      StreamStats& stream = decoded.streams.emplace_back();
      if (!decodeKeyed((*streams)[index], &stream, &streamError)) {
        std::string path = std::string(kStreams) + "/" + std::to_string(index);
        if (!streamError.key.empty()) path += "/" + streamError.key;
        decoder.fail(streamError.kind, path);
      }
    }
  }
  decoded.badLoss = decoder.flag(kBadLoss);
  decoded.badLatency = decoder.flag(kBadLatency);
  decoded.badMemory = decoder.flag(kBadMemory);
  decoded.badCPU = decoder.flag(kBadCPU);
  if (!decoder.finish(error)) return false;
  *stats = std::move(decoded);
  return true;
}

StreamingStats WebsocketMessageHandler::parseStreamingStats(const Json::Value& message) const {
  StreamingStats stats;
  // Present but not text counts as "STR"; every text but "RD" and "SP" is streaming.
  constexpr char kWireBondingMode[] = "bonding_mode";
  if (hasKey(message, kWireBondingMode)) {
    const std::optional<std::string> mode = readText(message, kWireBondingMode);
    stats.bondingMode =
        mode ? fromRawValue<BondingMode>(*mode).value_or(BondingMode::streaming) : BondingMode::streaming;
  }
  stats.badLoss = readFlag(message, kBadLoss).value_or(stats.badLoss);
  stats.badLatency = readFlag(message, kBadLatency).value_or(stats.badLatency);
  stats.badMemory = readFlag(message, kBadMemory).value_or(stats.badMemory);
  // The engine spells it "badCpu".
  stats.badCPU = readFlag(message, "badCpu").value_or(stats.badCPU);
  if (const Json::Value* streams = readValueList(message, kStreams)) {
    for (const Json::Value& stream : *streams) {
      if (stream.isObject()) stats.streams.push_back(StreamStats::fromJson(stream));
    }
  }
  return stats;
}

}  // namespace brevanto::client
