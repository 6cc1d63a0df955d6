// Messages for diagnosis and support: the engine's log settings, collecting and erasing its
// log files, user feedback for the next statistics report and the developer's crash.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/hostbridge/paths.h"
#include "app/settings/connection_settings_write.h"
#include "base/jsonutil.h"
#include "base/log_helpers.h"
#include "base/process_paths.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_stats.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using connection_settings::RecordOf;

constexpr char kLogExtension[] = "log";
constexpr const char* kLogLevels[] = {"verbose", "info", "warn", "error"};

bool IsCountOfAtLeast(const Json::Value& value, uint32_t minimum) {
  return value.isUInt() && value.asUInt() >= minimum;
}

bool IsLogLevel(const Json::Value& value) {
  if (!value.isString()) return false;
  for (const char* level : kLogLevels) {
    if (value.asString() == level) return true;
  }
  return false;
}

}  // namespace

void Brevanto::OnRequestLogSettings(rtc::Message*) { UpdateLogSettings(); }

// The lock-down check of this message ("set_daemon_log_settings") ran before it came here
// (RefusedAsLocked). Members that are missing or not valid keep their stored value.
void Brevanto::OnDaemonLogSettings(rtc::Message* msg) {
  auto* record = RecordOf<JsonResultMsgData>(msg);
  if (!record) return;
  const Json::Value& given = record->data;
  uint32_t prune_to = 0;
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    Json::Value& daemon = connection_settings::Group(*store, keys::LOG_SETTINGS)[keys::DAEMON_LOGS];
    if (!daemon.isObject()) daemon = Json::Value(Json::objectValue);
    if (given.isObject()) {
      const Json::Value& file_size = given[keys::DAEMON_LOGS_FILE_SIZE];
      if (IsCountOfAtLeast(file_size, 1)) daemon[keys::DAEMON_LOGS_FILE_SIZE] = file_size;
      const Json::Value& per_run = given[keys::DAEMON_LOGS_FILES_PER_DAEMON];
      if (IsCountOfAtLeast(per_run, 2)) daemon[keys::DAEMON_LOGS_FILES_PER_DAEMON] = per_run;
      const Json::Value& total = given[keys::DAEMON_LOGS_TOTAL_FILES];
      if (IsCountOfAtLeast(total, 2)) {
        daemon[keys::DAEMON_LOGS_TOTAL_FILES] = total;
        prune_to = total.asUInt();
      }
      const Json::Value& level = given[keys::DAEMON_LOGS_LOG_LEVEL];
      if (IsLogLevel(level)) daemon[keys::DAEMON_LOGS_LOG_LEVEL] = level;
    }
    store->save(false);
  }
  if (prune_to > 0) cleanupOldLogs(getTemporaryDataPath(), LOG_FILE_PREFIX, kLogExtension, prune_to);
  UpdateLogSettings();
}

// Only builds with the developer commands let a client ask for this.
void Brevanto::OnDevCrash(rtc::Message* msg) {
  auto* record = RecordOf<StringMessageData>(msg);
  RTC_LOG(LS_INFO) << "Crashing on purpose via " << (record ? record->data : std::string());
  RTC_LOG(LS_ERROR) << "Failed to crash... Manually raising";
  std::abort();
}

// The engine's logs live in the log folder here, so they are collected from there.
void Brevanto::OnGenerateLogs(rtc::Message*) {
  RTC_LOG(LS_INFO) << "Got Generate Log Message";
  generateLogs(getTemporaryDataPath(), kExtensionLogsFolder);
}

// The newest engine log is the one being written: it stays.
void Brevanto::OnEraseAllLogFiles(rtc::Message*) {
  RTC_LOG(LS_INFO) << "erasing log files";
  const char* folder = getTemporaryDataPath();
  cleanupOldLogs(folder, LOG_FILE_PREFIX, kLogExtension, 1);
  cleanupOldLogs(folder, "summary", "txt", 0);
  cleanupOldLogs(folder, HIST_FILE_PREFIX, "tsv", 0);
  cleanupOldLogs(folder, "ulpdebug_", "txt", 0);
}

// The feedback goes with the statistics of the period closed here.
void Brevanto::OnSendFeedback(rtc::Message* msg) {
  auto* record = RecordOf<StringMessageData>(msg);
  if (!record) return;
  {
    rtc::CritScope lock(&stateLock);
    userFeedback = record->data;
  }
  RTC_LOG(LS_INFO) << "Sending feedback: " << LogSafePrefix(record->data);
  BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr;
  if (NetworkStats* stats = manager ? manager->GetNetworkStatsManager() : nullptr) stats->StartNewStatSet(true);
}

}  // namespace brevanto
