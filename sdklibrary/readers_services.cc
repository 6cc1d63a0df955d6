// Readers of the safe-browsing, log-settings, streaming-settings and speed-test reports.

#include <algorithm>
#include <string>

#include "base/timefunc.h"
#include "sdklibrary/calls_common.h"
#include "sdklibrary/json_values.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

constexpr uint16_t kMaxSpeedTestResults = 5;
// The engine's "type" of a streaming test.
constexpr uint32_t kEngineStreamingTest = 2;

// The enumeration value whose text `to_string` gives, among 0 to `last`; false for none.
template <typename Enum>
bool FromText(const std::string& text, int32_t last, const char* (*to_string)(Enum), Enum* out) {
  for (int32_t value = 0; value <= last; ++value) {
    if (text == to_string(static_cast<Enum>(value))) {
      *out = static_cast<Enum>(value);
      return true;
    }
  }
  return false;
}

// Seconds since 1970 of a result's "time" text; anything below 1 counts as 0.
int64_t ResultTime(const Json::Value& entry) {
  const int64_t seconds = brevanto::UTCTimeStringToEpoch(memberText(entry, "time"));
  return seconds < 1 ? 0 : seconds;
}

void FillSpeedTestEntry(BrevantoSDK_SpeedTestEntry& e, const Json::Value& entry, int64_t time) {
  e.time = time;
  copyText(e.country, memberText(entry, "country"));
  copyText(e.city, memberText(entry, "city"));
  copyText(e.errorMessage, memberText(entry, "msg"));
  e.numConnections = static_cast<uint16_t>(memberInt64(entry, "num_connections"));
  e.latency = static_cast<uint16_t>(memberInt64(entry, "latency"));
  e.downloadSpeed = memberDouble(entry, "download");
  e.uploadSpeed = memberDouble(entry, "upload");
  e.isError = memberBool(entry, "error");
  if (memberUInt32(entry, "type") != kEngineStreamingTest) {
    e.type = BrevantoSDK_SpeedTestType_Speed;  // the streaming fields stay as they were
    return;
  }
  e.type = BrevantoSDK_SpeedTestType_Streaming;
  copyText(e.resolution, memberText(entry, "resolution"));
  e.fps = static_cast<uint16_t>(memberInt64(entry, "fps"));
  e.jitter = static_cast<uint16_t>(memberInt64(entry, "jitter"));
  e.loss = memberDouble(entry, "loss");
}

}  // namespace

void setSafeBrowsingResult(BrevantoSDK_SafeBrowsingResult& result, const Json::Value& payload) {
  result.initialized = memberBool(payload, "initialized");
  result.enabled = memberBool(payload, "enabled");
  result.configSet = memberBool(payload, "config_set");
  result.autoreport = memberBool(payload, "autoreport");
  result.autoreportInterval = memberUInt32(payload, "autoreport_interval");
  copyText(result.lastReport, memberText(payload, "last_report"));
  // An unknown word leaves the field as it was.
  FromText(memberText(payload, "log_level"), BrevantoSDK_SafeBrowsingLogLevel_Warning,
           BrevantoSDK_SafeBrowsing_LogLevel_toString, &result.logLevel);
  FromText(memberText(payload, "network_override"), BrevantoSDK_SafeBrowsingSafeNetworkOverride_Safe,
           BrevantoSDK_SafeBrowsing_SafeNetworkOverride_toString, &result.networkOverride);
}

void setSafeBrowsingStatsResult(BrevantoSDK_SafeBrowsingStatsResult& result,
                                const Json::Value& payload) {
  result.min = memberUInt32(payload, "min");
  result.max = memberUInt32(payload, "max");
  result.average = memberUInt32(payload, "average");
  result.numErrors = memberUInt32(payload, "num_errors");
  result.numBlocks = memberUInt32(payload, "num_blocks");
  result.failureRate = memberDouble(payload, "failure_rate");
  result.numBlockResponses = memberUInt32(payload, "num_block_responses");
  result.numLookups = memberUInt64(payload, "num_safe_browsing_lookups");
  result.numPacketsFiltered =
      memberUInt64(payload, "num_safe_browsing_packets_filtered");
}

void setLogSettings(BrevantoSDK_LogSettingsResult& result, const Json::Value& payload) {
  const Json::Value& daemon = jsonMember(payload, "daemon");
  result.daemon.fileSize = memberInt32(daemon, "file_size");
  result.daemon.filesPerDaemon = memberInt32(daemon, "files_per_daemon");
  result.daemon.totalFiles = memberInt32(daemon, "total_files");
  FromText(memberText(daemon, "log_level"), BrevantoSDK_LogLevel_Error, BrevantoSDK_LogLevel_toString,
           &result.daemon.logLevel);
}

void setStreamingResult(BrevantoSDK_StreamingSettingsResult& result, const Json::Value& payload) {
  setTrafficLists(result, payload);
}

void setSpeedTestResults(BrevantoSDK_SpeedTestResult& result, const Json::Value& list,
                         bool latestOnly) {
  result.resultsCount = 0;
  if (!list.isArray() && !list.isObject()) return;
  int64_t newest = 0;
  for (const Json::Value& entry : list) {
    const int64_t time = ResultTime(entry);
    if (latestOnly) {
      // The newest result wins; among equal times the last one.
      if (newest != 0 && time < newest) continue;
      FillSpeedTestEntry(result.results[0], entry, time);
      newest = time;
      continue;
    }
    FillSpeedTestEntry(result.results[result.resultsCount], entry, time);
    if (++result.resultsCount == kMaxSpeedTestResults) break;
  }
  if (latestOnly && newest != 0) result.resultsCount = 1;
}

}  // namespace brevantosdk
