#include "clientsdk/records/session_stats.h"

#include "clientsdk/WireFormat/typed_reads.h"

namespace brevanto::client {
namespace {

constexpr char kPacketsIn[] = "packets_in";
constexpr char kPacketsOut[] = "packets_out";
constexpr char kBytesIn[] = "bytes_in";
constexpr char kBytesOut[] = "bytes_out";

int64_t ReadCounter(const Json::Value& json, std::string_view key) { return readWholeNumber(json, key).value_or(0); }

}  // namespace

TunStats TunStats::fromJson(const Json::Value& json) {
  TunStats stats;
  stats.packetsIn = ReadCounter(json, kPacketsIn);
  stats.packetsOut = ReadCounter(json, kPacketsOut);
  stats.bytesIn = ReadCounter(json, kBytesIn);
  stats.bytesOut = ReadCounter(json, kBytesOut);
  stats.bufferWaits = ReadCounter(json, "buffer_waits");
  stats.packetWaits = ReadCounter(json, "packet_waits");
  stats.readQueue = ReadCounter(json, "read_queue");
  stats.droppedIncoming = ReadCounter(json, "dropped_incoming");
  return stats;
}

HandlerStats HandlerStats::fromJson(const Json::Value& json) {
  HandlerStats stats;
  stats.packetsIn = ReadCounter(json, kPacketsIn);
  stats.packetsOut = ReadCounter(json, kPacketsOut);
  stats.bytesIn = ReadCounter(json, kBytesIn);
  stats.bytesOut = ReadCounter(json, kBytesOut);
  stats.retries = ReadCounter(json, "retries");
  return stats;
}

CaptivePortalStats CaptivePortalStats::fromJson(const Json::Value& json) {
  return CaptivePortalStats{ReadCounter(json, "cp_detect"), ReadCounter(json, "cp_success")};
}

StreamingSessionStats StreamingSessionStats::fromJson(const Json::Value& json) {
  StreamingSessionStats stats;
  stats.totalFailoverSaves = ReadCounter(json, "total_failover_saves");
  stats.totalSpeedModeSaves = ReadCounter(json, "total_speed_saves");
  stats.totalRedundantModeSaves = ReadCounter(json, "total_redundant_saves");
  stats.totalStreams = ReadCounter(json, "total_streams");
  stats.uniqueSaves = ReadCounter(json, "unique_saves");
  return stats;
}

SessionStats SessionStats::fromJson(const Json::Value& json) {
  SessionStats stats;
  stats.bytesReceived = ReadCounter(json, "bytes_recv");
  stats.bytesSent = ReadCounter(json, "bytes_sent");
  stats.encryptedBytesReceived = ReadCounter(json, "encrypted_bytes_recv");
  stats.encryptedBytesSent = ReadCounter(json, "encrypted_bytes_sent");
  stats.maxDownloadSpeed = readDouble(json, "max_download_mbps").value_or(stats.maxDownloadSpeed);
  stats.maxUploadSpeed = readDouble(json, "max_upload_mbps").value_or(stats.maxUploadSpeed);
  stats.daysSinceFirst = ReadCounter(json, "days_since_first");
  stats.numFailovers = ReadCounter(json, "num_failovers");
  stats.numSessions = ReadCounter(json, "num_sessions");
  stats.retransBytes = ReadCounter(json, "retrans_bytes");
  stats.periodStartTime = ReadCounter(json, "session_start_time");
  stats.totalConnectedMinutes = ReadCounter(json, "total_connected_minutes");
  stats.tunStats = TunStats::fromJson(readObjectOrEmpty(json, "tun"));
  stats.handlerStats = HandlerStats::fromJson(readObjectOrEmpty(json, "packet_handler"));
  stats.captivePortalStats = CaptivePortalStats::fromJson(readObjectOrEmpty(json, "cp_benefit"));
  stats.streamingStats = StreamingSessionStats::fromJson(readObjectOrEmpty(json, "streaming"));
  return stats;
}

SpeedTestResultsData SpeedTestResultsData::fromJson(const Json::Value& json) {
  SpeedTestResultsData result;
  result.testTime = std::chrono::system_clock::now();
  result.country = readText(json, "country").value_or(result.country);
  result.city = readText(json, "city").value_or(result.city);
  result.numConnections = readWholeNumber(json, "num_connections").value_or(result.numConnections);
  result.downloadSpeed = readDouble(json, "download").value_or(result.downloadSpeed);
  result.uploadSpeed = readDouble(json, "upload").value_or(result.uploadSpeed);
  result.isError = readFlag(json, "error").value_or(result.isError);
  result.errorMessage = readText(json, "msg").value_or(result.errorMessage);
  result.latency = readWholeNumber(json, "latency").value_or(result.latency);
  if (readWholeNumber(json, "type") == rawValue(SpeedTestType::streaming)) {
    result.testType = SpeedTestType::streaming;
    result.resolution = readText(json, "resolution").value_or(std::string());
    result.fps = readWholeNumber(json, "fps").value_or(0);
    result.jitter = readWholeNumber(json, "jitter").value_or(0);
    result.loss = readDouble(json, "loss").value_or(0);
  }
  return result;
}

}  // namespace brevanto::client
