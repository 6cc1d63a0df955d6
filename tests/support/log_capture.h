#ifndef TESTS_SUPPORT_LOG_CAPTURE_H_
#define TESTS_SUPPORT_LOG_CAPTURE_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_base/logging.h"

namespace brevanto_test {

// Collects the log lines written while it exists (at `level` and above).
class LogCapture : public rtc::LogSink {
 public:
  explicit LogCapture(rtc::LoggingSeverity level = rtc::LS_VERBOSE) { rtc::LogMessage::AddLogToStream(this, level); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines that contain `text`.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  // Every line so far, joined.
  std::string Text() const {
    std::string text;
    for (const std::string& line : Lines()) text += line;
    return text;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The index of the first of `lines` at or after `from` that contains `text`; -1 when none does.
inline int IndexOf(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_LOG_CAPTURE_H_
