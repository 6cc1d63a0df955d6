// The engine's log set-up: the libwebsockets hook, the in-memory sink and the rotating log
// files in the temporary-data folder.

#include <libwebsockets.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "app/api/websocket_server.h"
#include "app/engine/main.h"
#include "app/hostbridge/host_bridge.h"
#include "base/in_memory_logging.h"
#include "base/log_helpers.h"
#include "base/process_paths.h"
#include "rtc_base/log_sinks.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace {

// libwebsockets' error, warning and user lines.
constexpr int kLwsLogLevels = LLL_ERR | LLL_WARN | LLL_USER;

// Installed by setupLogging and removed by teardownLogging, both on the daemon thread.
std::unique_ptr<brevanto::in_memory_logging::LogSink> memLogSink;
std::unique_ptr<rtc::FileRotatingLogSink> fileLogSink;

const char* LwsLevelName(int level) {
  switch (level) {
    case LLL_ERR: return "err";
    case LLL_WARN: return "warn";
    case LLL_NOTICE: return "notice";
    case LLL_INFO: return "info";
    case LLL_DEBUG: return "debug";
    case LLL_PARSER: return "parser";
    case LLL_HEADER: return "header";
    case LLL_EXT: return "ext";
    case LLL_CLIENT: return "client";
    case LLL_LATENCY: return "latency";
    case LLL_USER: return "user";
    case LLL_THREAD: return "thread";
    default: return "unk";
  }
}

rtc::LoggingSeverity SeverityFromName(const std::string& name) {
  if (name == "verbose") return rtc::LS_VERBOSE;
  if (name == "warn") return rtc::LS_WARNING;
  if (name == "error") return rtc::LS_ERROR;
  return rtc::LS_INFO;
}

// A positive whole number from the settings, else `fallback`: a zero or negative size or
// count would leave the engine without usable log files.
uint32_t PositiveOr(const Json::Value& value, uint32_t fallback) {
  return value.isIntegral() && value.asLargestInt() > 0 && value.asLargestInt() <= UINT32_MAX
             ? static_cast<uint32_t>(value.asLargestInt())
             : fallback;
}

}  // namespace

namespace brevanto::in_memory_logging {

void LogSink::OnLogMessage(const std::string& message) { write_to_memory(message); }

}  // namespace brevanto::in_memory_logging

void lwsLogEmit(int level, const char* line) {
  if (!line) return;
  std::string text(line);
  // The library ends its lines with a line feed.
  if (!text.empty()) text.pop_back();
  if (!brevanto::WebsocketServer::FilterLibraryLog(text)) return;
  RTC_LOG(LS_INFO) << "LWS/" << LwsLevelName(level) << ": " << text;
}

void installLwsLogHook() {
  static std::once_flag once;
  std::call_once(once, [] { lws_set_log_level(kLwsLogLevels, lwsLogEmit); });
}

void setupLogging(const char* prefix) {
  installLwsLogHook();
  if (!memLogSink) {
    memLogSink = std::make_unique<brevanto::in_memory_logging::LogSink>();
    rtc::LogMessage::AddLogToStream(memLogSink.get(), rtc::LS_INFO);
  }
  if (fileLogSink) {
    RTC_LOG(LS_INFO) << "LogSink already initialized, not initializing again";
    return;
  }
  rtc::LogMessage::ConfigureLogging("tstamp thread info");

  char file_prefix[256];
  char stamp[64];
  const time_t now = time(nullptr);
  struct tm utc = {};
  if (gmtime_r(&now, &utc) && strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S.log", &utc) > 0) {
    snprintf(file_prefix, sizeof(file_prefix), "%s_%s", prefix, stamp);
  } else {
    snprintf(file_prefix, sizeof(file_prefix), "%s_unknown", prefix);
  }

  uint32_t file_size = brevanto::MAX_LOG_FILE_SIZE;
  uint32_t files_per_run = brevanto::MAX_LOG_FILES_INSTANCE;
  uint32_t files_kept = brevanto::MAX_LOG_FILES_KEPT;
  rtc::LoggingSeverity level = rtc::LS_INFO;
  const Json::Value daemon_logs = brevanto::settings::Instance()->groupMember(
      brevanto::brevantosettings::LOG_SETTINGS, brevanto::brevantosettings::DAEMON_LOGS);
  if (daemon_logs.isObject()) {
    file_size = PositiveOr(daemon_logs[brevanto::brevantosettings::DAEMON_LOGS_FILE_SIZE], file_size);
    files_per_run = PositiveOr(daemon_logs[brevanto::brevantosettings::DAEMON_LOGS_FILES_PER_DAEMON], files_per_run);
    files_kept = PositiveOr(daemon_logs[brevanto::brevantosettings::DAEMON_LOGS_TOTAL_FILES], files_kept);
    const Json::Value& level_name = daemon_logs[brevanto::brevantosettings::DAEMON_LOGS_LOG_LEVEL];
    if (level_name.isString()) level = SeverityFromName(level_name.asString());
  }

  const std::string folder = getTemporaryDataPath();
  if (brevanto::doNotLogToFiles) return;
  auto sink = std::make_unique<rtc::FileRotatingLogSink>(folder, file_prefix, file_size, files_per_run);
  if (!sink->Init()) return;
  fileLogSink = std::move(sink);
  rtc::LogMessage::AddLogToStream(fileLogSink.get(), level);

  char local_time[64];
  struct tm local = {};
  if (localtime_r(&now, &local) && strftime(local_time, sizeof(local_time), "%Y/%m/%d %H:%M:%S", &local) > 0) {
    RTC_LOG(LS_INFO) << "Local time is " << local_time;
  } else {
    RTC_LOG(LS_INFO) << "Could not determine local time!";
  }
  std::string full_prefix = folder;
  if (!full_prefix.empty() && full_prefix.back() != '/') full_prefix += '/';
  full_prefix += file_prefix;
  RTC_LOG(LS_INFO) << "Setup logging with path " << full_prefix << ", the temporaryDataPath is " << folder
                   << ", fileSize = " << file_size << ", fileInstances = " << files_per_run;

  brevanto::cleanupOldLogs(folder.c_str(), prefix, "log", files_kept);
  brevanto::cleanupOldLogs(folder.c_str(), "ulpdebug_", "txt", 3);
  brevanto::cleanupOldLogs(folder.c_str(), brevanto::HIST_FILE_PREFIX, "tsv", 0);
}

void teardownLogging() {
  if (fileLogSink) {
    rtc::LogMessage::RemoveLogToStream(fileLogSink.get());
    fileLogSink.reset();
  }
  if (memLogSink) {
    rtc::LogMessage::RemoveLogToStream(memLogSink.get());
    memLogSink.reset();
  }
}
