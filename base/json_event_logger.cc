#include "base/json_event_logger.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/log_helpers.h"
#include "base/private_file.h"
#include "base/timefunc.h"
#include "rtc_base/directory_iterator.h"
#include "rtc_base/logging.h"
#include "rtc_base/pathname.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

constexpr char kTimeMember[] = "time";
constexpr char kMissingSettingsForCheck[] = "File path, prefix, or ext not set, not checking for complete files";
constexpr char kMissingSettingsForPrune[] = "File path, prefix, or ext not set, not pruning file list";
// File names are formatted into 256 bytes.
constexpr size_t kMaxNameLength = 255;

// MMDDYY as YYMMDD, so that stamps compare by date also across a year boundary.
std::string StampDateKey(const std::string& stamp) {
  if (stamp.size() != 6) return stamp;
  return stamp.substr(4, 2) + stamp.substr(0, 4);
}

// `name` inside folder `path`; a bare name for an empty path.
std::string JoinPath(const std::string& path, const std::string& name) {
  if (path.empty() || rtc::Pathname::IsFolderDelimiter(path.back())) return path + name;
  return path + rtc::Pathname::DefaultFolderDelimiter() + name;
}

std::string JoinedFilename(const std::string& path, const std::string& prefix, const std::string& stamp,
                           const std::string& extension) {
  std::string name = prefix + "_" + stamp + "." + extension;
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  return JoinPath(path, name);
}

}  // namespace

JsonEventLogger::JsonEventLogger() : context_(Json::objectValue) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  writer_.reset(builder.newStreamWriter());
}

JsonEventLogger::~JsonEventLogger() {
  Close();
  SignalCompleteEventLogs.disconnect_all();
}

void JsonEventLogger::Initialize(const std::string& path, const std::string& prefix, const std::string& extension) {
  if (doNotLogToFiles) return;
  path_ = path;
  prefix_ = prefix;
  extension_ = extension;
  InitializeAt(rtc::TimeUTCMicros());
}

// The file date and the name's date stamp come from one clock reading, so that they agree
// even when the day changes in between.
void JsonEventLogger::InitializeAt(int64_t utc_micros) {
  file_date_ = ExtractDateFromTimestamp(TimeUTCISO8601At(utc_micros));
  RTC_LOG(LS_INFO) << "File date is " << file_date_;
  file_date_stamp_ = GetUTCDateStringAt(utc_micros);
  Initialize(JoinedFilename(path_, prefix_, file_date_stamp_, extension_));
}

void JsonEventLogger::Initialize(const std::string& filename) {
  if (doNotLogToFiles) return;
  Close();
  filename_ = filename;
  RTC_LOG(LS_INFO) << "Opening event log file " << filename_;
  file_.clear();
  OpenPrivateFile(file_, filename_, std::ios::out | std::ios::app);
  if (!file_.is_open()) RTC_LOG(LS_INFO) << "Error opening " << filename_;
}

std::string JsonEventLogger::ConstructFilename(const std::string& path, const std::string& prefix,
                                               const std::string& extension) {
  file_date_stamp_ = GetUTCDateString();
  return JoinedFilename(path, prefix, file_date_stamp_, extension);
}

std::string JsonEventLogger::ExtractDateFromTimestamp(const std::string& timestamp) {
  return timestamp.substr(0, 10);
}

void JsonEventLogger::SetContext(const Json::StaticString& key, const Json::Value& value) {
  context_[key] = value;
}

Json::Value JsonEventLogger::GetContext(const Json::StaticString& key) const {
  return context_.get(key.c_str(), Json::Value());
}

void JsonEventLogger::RemoveContext(const Json::StaticString& key) { context_.removeMember(key.c_str()); }

void JsonEventLogger::ApplyContext(Json::Value& event) const {
  if (!event.isObject() && !event.isNull()) return;
  for (auto it = context_.begin(); it != context_.end(); ++it) {
    const std::string name = it.name();
    if (!event.isMember(name)) event[name] = *it;
  }
}

void JsonEventLogger::WriteEvent(Json::Value& event) {
  if (doNotLogToFiles) return;
  if (!event.isObject() && !event.isNull()) {
    RTC_LOG(LS_ERROR) << "Dropping event that is not a JSON object";
    return;
  }
  ApplyContext(event);
  const std::string now = TimeUTCISO8601();
  event[kTimeMember] = now;
  if (!file_date_.empty() && ExtractDateFromTimestamp(now) != file_date_) RotateFile();
  WriteJsonToFile(event);
}

void JsonEventLogger::RotateFile() {
  if (doNotLogToFiles) return;
  RTC_LOG(LS_INFO) << "Rotating event log file";
  Close();
  const std::string old_filename = filename_;
  const std::string old_stamp = file_date_stamp_;
  InitializeAt(rtc::TimeUTCMicros());
  SignalCompleteEventLogs(CompleteLogs{{old_filename, old_stamp}});
}

void JsonEventLogger::WriteJsonToFile(const Json::Value& event) {
  if (doNotLogToFiles) return;
  if (!file_.is_open()) {
    RTC_LOG(LS_INFO) << "Log file stream is not open";
    return;
  }
  // A failed earlier write (a full disk) must not silence the file for the rest of the day.
  file_.clear();
  writer_->write(event, &file_);
  file_ << '\n';
  file_.flush();
}

void JsonEventLogger::Close() {
  if (file_.is_open()) file_.close();
}

std::string JsonEventLogger::StampOf(const std::string& name) const {
  const size_t stamp_at = prefix_.size() + 1;
  if (name.size() != stamp_at + 6 + 1 + extension_.size()) return std::string();
  if (name.compare(0, prefix_.size(), prefix_) != 0 || name[prefix_.size()] != '_') return std::string();
  if (name[stamp_at + 6] != '.' || name.compare(stamp_at + 7, std::string::npos, extension_) != 0) {
    return std::string();
  }
  const std::string stamp = name.substr(stamp_at, 6);
  if (!std::all_of(stamp.begin(), stamp.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
    return std::string();
  }
  return stamp;
}

void JsonEventLogger::CheckForCompleteLogs(const std::string& last_reported,
                                           const std::vector<std::string>& uploaded) {
  if (path_.empty() || prefix_.empty() || extension_.empty()) {
    RTC_LOG(LS_INFO) << kMissingSettingsForCheck;
    return;
  }
  CompleteLogs found;
  rtc::DirectoryIterator it;
  if (it.Iterate(rtc::Pathname(path_, ""))) {
    do {
      if (it.IsDirectory()) continue;
      const std::string name = it.Name();
      const std::string stamp = StampOf(name);
      if (stamp.empty() || stamp == file_date_stamp_) continue;
      if (!last_reported.empty() && StampDateKey(stamp) <= StampDateKey(last_reported)) continue;
      if (std::find(uploaded.begin(), uploaded.end(), stamp) != uploaded.end()) continue;
      RTC_LOG(LS_INFO) << "Want to report " << name << " with filedate " << stamp << ", last reported "
                       << last_reported << ", current date " << file_date_stamp_;
      found[JoinPath(path_, name)] = stamp;
    } while (it.Next());
  }
  SignalCompleteEventLogs(found);
}

void JsonEventLogger::PruneUploadedFileList(std::vector<std::string>& uploaded) {
  if (path_.empty() || prefix_.empty() || extension_.empty()) {
    RTC_LOG(LS_INFO) << kMissingSettingsForPrune;
    return;
  }
  rtc::DirectoryIterator it;
  // A folder that cannot be read says nothing about which files are gone.
  if (!it.Iterate(rtc::Pathname(path_, ""))) {
    RTC_LOG(LS_ERROR) << "Cannot read event log folder " << path_ << ", not pruning file list";
    return;
  }
  std::set<std::string> present;
  do {
    const std::string stamp = StampOf(it.Name());
    if (!stamp.empty()) present.insert(stamp);
  } while (it.Next());
  std::erase_if(uploaded, [&](const std::string& stamp) { return present.count(stamp) == 0; });
}

}  // namespace brevanto
