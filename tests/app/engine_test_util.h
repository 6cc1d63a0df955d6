#ifndef TESTS_APP_ENGINE_TEST_UTIL_H_
#define TESTS_APP_ENGINE_TEST_UTIL_H_

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/brevanto.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"

namespace brevanto_test {

// Collects the log lines of every thread at or above `level` while it lives.
class LogCollector : public rtc::LogSink {
 public:
  explicit LogCollector(rtc::LoggingSeverity level = rtc::LS_INFO) { rtc::LogMessage::AddLogToStream(this, level); }
  ~LogCollector() override { rtc::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // How many lines contain `text`.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  // Index of the first line containing `text`, -1 when there is none.
  int IndexOf(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What a TrackedRecord saw when it was released.
struct Release {
  int tag;
  rtc::Thread* thread;
  bool external;
};

// A message record that notes where and when it is released, so that tests see which
// thread handled its message, in which order, and that nobody leaked it.
class ReleaseLog {
 public:
  void Add(const Release& release) {
    std::lock_guard<std::mutex> lock(mutex_);
    releases_.push_back(release);
  }
  std::vector<Release> Releases() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
  }
  std::vector<int> Tags() const {
    std::vector<int> tags;
    for (const Release& release : Releases()) tags.push_back(release.tag);
    return tags;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Release> releases_;
};

class TrackedRecord : public rtc::MessageData {
 public:
  TrackedRecord(ReleaseLog* log, int tag) : log_(log), tag_(tag) {}
  ~TrackedRecord() override {
    log_->Add(Release{tag_, rtc::Thread::Current(), brevanto::Brevanto::HandlingExternalMessage()});
  }

 private:
  ReleaseLog* log_;
  int tag_;
};

// A message record that runs `on_release` when it is released.
class CallbackRecord : public rtc::MessageData {
 public:
  explicit CallbackRecord(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
  ~CallbackRecord() override { on_release_(); }

 private:
  std::function<void()> on_release_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_ENGINE_TEST_UTIL_H_
