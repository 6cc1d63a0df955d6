#ifndef PLATFORM_RTC_BASE_LOG_SINKS_H_
#define PLATFORM_RTC_BASE_LOG_SINKS_H_

#include <cstddef>
#include <mutex>
#include <string>

#include "rtc_base/logging.h"

namespace rtc {

// Writes log lines to "<dir>/<prefix>_0"; when the next line would take the file past
// `max_log_size` bytes, the files move up one number (_0 to _1, ...), the oldest beyond
// `num_log_files` is deleted and a new _0 starts. So _0 is always the newest file.
class FileRotatingLogSink : public LogSink {
 public:
  FileRotatingLogSink(const std::string& log_dir_path, const std::string& log_prefix,
                      size_t max_log_size, size_t num_log_files);
  ~FileRotatingLogSink() override;
  FileRotatingLogSink(const FileRotatingLogSink&) = delete;
  FileRotatingLogSink& operator=(const FileRotatingLogSink&) = delete;

  // Creates the first file (mode 0600). False when the folder is missing or unwritable.
  bool Init();
  // Lines are always written straight through; kept for callers that ask for it.
  bool DisableBuffering() { return true; }

  void OnLogMessage(const std::string& message) override;

  // Full path of file `index`.
  std::string GetFilePath(size_t index) const;

 private:
  bool OpenCurrent();
  void Rotate();

  const std::string dir_;
  const std::string prefix_;
  const size_t max_log_size_;
  const size_t num_log_files_;
  std::mutex mutex_;  // guards fd_ and current_size_
  int fd_ = -1;
  size_t current_size_ = 0;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_LOG_SINKS_H_
