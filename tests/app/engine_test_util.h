#ifndef TESTS_APP_ENGINE_TEST_UTIL_H_
#define TESTS_APP_ENGINE_TEST_UTIL_H_

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/brevanto.h"
#include "rtc_base/thread.h"

namespace brevanto_test {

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
