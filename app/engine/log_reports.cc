// Log reports. The service client uploads a report; beforehand the engine keeps a copy of
// its file and what came with it in the persistent-data folder, so that a report that did
// not go out is offered again (at the first network change of a run and at every
// account-data refresh) until the service confirms one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/service/log_report_file.h"
#include "app/service/server_request.h"
#include "app/settings/connection_settings_write.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "base/process_paths.h"
#include "rtc_base/logging.h"
#include "rtc_base/unix_filesystem.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using connection_settings::RecordOf;

constexpr char kLogReportNotSupported[] = "{{LOG_REPORT.NOT_SUPPORTED}}";
const Json::StaticString kEmail("email");
const Json::StaticString kMessage("message");
const Json::StaticString kFilename("filename");
// The saved report's details are one short line; anything longer is not ours.
constexpr std::streamsize kMaxRetryInfoBytes = 64 * 1024;

std::string InPersistentFolder(const char* name) {
  std::string path = getPersistentDataPath();
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

std::string RetryCopyPath() { return InPersistentFolder(kLogReportRetryCopyName); }
std::string RetryInfoPath() { return InPersistentFolder(kLogReportRetryInfoName); }

// Both files go; either may be missing.
void RemoveSavedReport() {
  unlink(RetryCopyPath().c_str());
  unlink(RetryInfoPath().c_str());
}

std::string LastPathComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes `path` anew, readable by the engine's user only, with `write` filling it through
// the descriptor; on failure nothing is left there. Whatever already is there (a file that
// could not be removed, a link put in its place) makes it fail.
template <class Write>
bool WritePrivateFile(const std::string& path, Write write) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write(fd);
  if (close(fd) != 0 || !written) {
    unlink(path.c_str());
    return false;
  }
  return true;
}

// The saved report's details; empty texts for what is missing.
void ReadRetryInfo(std::string* email, std::string* message, std::string* filename) {
  std::ifstream file(RetryInfoPath(), std::ios::binary);
  if (!file) return;
  std::string text(kMaxRetryInfoBytes, '\0');
  file.read(text.data(), kMaxRetryInfoBytes);
  text.resize(static_cast<size_t>(file.gcount()));
  Json::Value info;
  if (ParseJsonBounded(text, JsonParseLimits(), &info) != JsonParseResult::kOk || !info.isObject()) return;
  auto read = [&info](const Json::StaticString& key) {
    const Json::Value& value = info[key];
    return value.isString() ? value.asString() : std::string();
  };
  *email = read(kEmail);
  *message = read(kMessage);
  *filename = read(kFilename);
}

// The log submission URL of the feature flags; empty when they name none.
std::string LogSubmissionUrl() {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (!store->isMember(keys::FEATURE_FLAGS)) return std::string();
  const Json::Value& flags = (*store)[keys::FEATURE_FLAGS];
  if (!flags.isObject()) return std::string();
  const Json::Value& submission = flags[keys::LOG_SUBMISSION_SETTINGS];
  if (!submission.isObject()) return std::string();
  const Json::Value& url = submission[keys::LOG_SUBMISSION_URL];
  return url.isString() ? url.asString() : std::string();
}

// Replaces the saved report with a copy of `path` and its details. The file is checked as
// the upload will check it and copied from the descriptor opened after the check, so that
// nothing put in its place meanwhile is copied.
void SaveReportForRetry(const std::string& path, const Json::Value& info) {
  std::string canonical;
  int source = -1;
  if (CheckLogReportFile(path, /*allow_retry_copy=*/false, &canonical) == LogReportFileCheck::kAllowed) {
    source = OpenLogReportFile(canonical, /*allow_retry_copy=*/false);
  }
  RemoveSavedReport();
  if (source < 0) return;
  const std::string copy = RetryCopyPath();
  const bool copied = WritePrivateFile(copy, [source](int fd) { return rtc::CopyContent(source, fd); });
  close(source);
  if (!copied) {
    RTC_LOG(LS_WARNING) << "Could not save a copy of the log report for a retry";
    return;
  }
  const std::string line = CompactJsonLine(info);
  if (WritePrivateFile(RetryInfoPath(), [&line](int fd) { return rtc::WriteAll(fd, line); })) {
    RTC_LOG(LS_INFO) << "Saved backup log report to " << copy << " for retry";
  }
}

}  // namespace

void Brevanto::retryLogSubmission() {
  const std::string copy = RetryCopyPath();
  struct stat status = {};
  if (lstat(copy.c_str(), &status) != 0) return;
  RTC_LOG(LS_INFO) << "Found saved log report at " << copy << ", retrying submission";
  std::string email, message, filename;
  ReadRetryInfo(&email, &message, &filename);
  if (email.empty() || message.empty()) {
    RTC_LOG(LS_ERROR) << "Saved log report info is missing email or message, deleting saved log";
    RemoveSavedReport();
    return;
  }
  PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_SEND_LOG_REPORT,
                 std::make_unique<SendLogReportMessageData>(std::move(email), std::move(message), copy,
                                                            std::move(filename)),
                 0);
}

void Brevanto::OnSendLogReport(rtc::Message* msg) {
  auto* record = RecordOf<SendLogReportMessageData>(msg);
  if (!record) return;
  const std::string url = LogSubmissionUrl();
  if (url.empty()) {
    RTC_LOG(LS_INFO) << "No log submission URL set, not sending log report";
    OnLogReportResult(SERVER_ERROR, kLogReportNotSupported, std::string());
    return;
  }
  const std::string base = LastPathComponent(record->filename);
  const std::string display = record->display_filename.empty() ? base : record->display_filename;
  // A retry sends the saved copy as it is, under the name it was first sent with.
  if (record->filename != RetryCopyPath()) {
    Json::Value info(Json::objectValue);
    info[kEmail] = record->email;
    info[kMessage] = record->message;
    info[kFilename] = base;
    SaveReportForRetry(record->filename, info);
  }
  if (serverRequest) serverRequest->SendLogReport(url, record->email, record->message, record->filename, display);
}

void Brevanto::OnLogReportResult(LoginErrorType type, std::string message, std::string text) {
  if (type == OK_NO_ERROR) {
    RemoveSavedReport();
    RTC_LOG(LS_INFO) << "Log report succeeded, removed saved retry logs";
  }
  if (api) api->ReportLogResult(type, message, text);
}

}  // namespace brevanto
