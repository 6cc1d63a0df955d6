// Log-settings and log-report calls.

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

constexpr int64_t kLogReportTimeoutMs = 60000;

// The canonical absolute path of an existing file-system entry; false when its status or its
// canonical form cannot be had, for whatever reason.
bool CanonicalExistingPath(const char* path, std::string* canonical) {
  struct stat status;
  if (stat(path, &status) != 0) return false;
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
  if (!resolved) return false;
  *canonical = resolved.get();
  return true;
}

}  // namespace

BrevantoSDK_LogSettingsResult BrevantoSDK::getLogSettings(
    ResultCallback<BrevantoSDK_LogSettingsResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_LogSettingsResult>(
      websocket.get(),
      subscriptionCall("request_log_settings", Json::Value(), events::kLogSettings), callback,
      context, setLogSettings);
}

BrevantoSDK_LogSettingsResult BrevantoSDK::setDaemonLogSettings(
    BrevantoSDK_DaemonLogSettings settings, ResultCallback<BrevantoSDK_LogSettingsResult> callback,
    void* context) {
  Json::Value payload;
  Json::Value& daemon = payload["daemon"];
  daemon["file_size"] = settings.fileSize;
  daemon["files_per_daemon"] = settings.filesPerDaemon;
  daemon["total_files"] = settings.totalFiles;
  daemon["log_level"] = BrevantoSDK_LogLevel_toString(settings.logLevel);
  return runPlainCall<BrevantoSDK_LogSettingsResult>(
      websocket.get(), settingCall("set_daemon_log_settings", payload, events::kLogSettings),
      callback, context, setLogSettings);
}

BrevantoSDK_BaseResult BrevantoSDK::eraseAllLogFiles() {
  BrevantoSDK_BaseResult result{};
  if (!websocket) {
    noWebsocketImplementation(result);
    return result;
  }
  websocket->sendRequest("erase_all_log_files");
  return result;
}

BrevantoSDK_LogReportResult BrevantoSDK::sendLogReport(
    const char* email, const char* message, const char* filePath,
    ResultCallback<BrevantoSDK_LogReportResult> callback, void* context) {
  using Result = BrevantoSDK_LogReportResult;
  if (!websocket) return refusedCall<Result>(noWebsocketImplementation);
  std::string canonical;
  if (email == nullptr || email[0] == '\0' || filePath == nullptr || filePath[0] == '\0' ||
      !CanonicalExistingPath(filePath, &canonical)) {
    return refusedCall<Result>(invalidArgument);
  }
  Json::Value payload;
  payload["email"] = email;
  payload["filename"] = canonical;
  payload["message"] = message != nullptr ? message : "";
  PlainCall call = oneShotCall("send_log_report", payload, events::kLogResult);
  call.timeout = kLogReportTimeoutMs;
  return runPlainCall<Result>(websocket.get(), call, callback, context,
                              [](Result& r, const Json::Value& report) {
                                const int32_t type = memberInt32(report, "type");
                                if (type != 0) {
                                  setResultError(r, type, memberText(report, "msg"));
                                  return;
                                }
                                copyText(r.ticketId, memberText(report, "ticket_id"));
                              });
}

}  // namespace brevantosdk
