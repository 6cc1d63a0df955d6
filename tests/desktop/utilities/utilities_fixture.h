/*
 * Runs a Utilities object against doubles that record its calls and, for some operations, keep the
 * callback until the test answers it. Make wires the doubles into an Environment as raw pointers
 * and as lambdas over the fixture, so the object has to go before the doubles are replaced or
 * destroyed. Time moves only when a test calls Advance on the fake clock, which runs the scheduled
 * jobs on the calling thread. SetUp prepares folders and observers but builds no object: a test
 * calls Make for that, and Renew to begin again over the same files.
 */
#ifndef TESTS_DESKTOP_UTILITIES_UTILITIES_FIXTURE_H_
#define TESTS_DESKTOP_UTILITIES_UTILITIES_FIXTURE_H_

// The maintenance object with a fake facade, a fake clock, a recording desktop and private
// XDG folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/utilities/utilities.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "support/temp_dir.h"

namespace brevanto_test {

// Jobs run when the test moves the clock; nothing runs on its own.
class FakeClockScheduler : public brevanto::desktop::UtilitiesScheduler {
 public:
  std::function<void()> runAfter(int64_t delay_ms, std::function<void()> job) override {
    // The job entry and the returned canceller share this flag, so cancelling works wherever the
    // entry has moved to, and does no harm once the job has run.
    auto cancelled = std::make_shared<bool>(false);
    // A negative delay counts as 0, so a new job is never due before the present time.
    jobs_.push_back({now_ms_ + std::max<int64_t>(delay_ms, 0), next_++, std::move(job), cancelled});
    return [cancelled] { *cancelled = true; };
  }
  // Moves the clock by `ms`, running every job that falls due on the way, in order.
  void Advance(int64_t ms) {
    const int64_t end = now_ms_ + ms;
    // The bound stops a job that keeps rescheduling itself without delay. Advance(100) from 0 with
    // a job due at 30 that asks for another after 50 runs both, the second at 80; a third asked
    // for at 130 stays in the list.
    for (int guard = 0; guard < 10000; ++guard) {
      auto next = std::min_element(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) {
        // Jobs due at the same moment run in the order they were scheduled.
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      if (next == jobs_.end() || next->due > end) break;
      // The job is taken out before it runs, because it may call runAfter, whose push_back can
      // move the vector's elements and invalidate `next`.
      Job job = std::move(*next);
      jobs_.erase(next);
      // A running job sees its own due time as the present, so a delay it asks for counts from
      // there and not from `end`.
      now_ms_ = std::max(now_ms_, job.due);
      if (!*job.cancelled) job.job();
    }
    now_ms_ = end;
  }
  void RunPending() { Advance(0); }
  size_t Waiting() const {
    // Cancelled jobs stay in the list until their time comes, so the plain size would count too
    // many.
    return std::count_if(jobs_.begin(), jobs_.end(), [](const Job& job) { return !*job.cancelled; });
  }

 private:
  struct Job {
    int64_t due;
    uint64_t seq;
    std::function<void()> job;
    std::shared_ptr<bool> cancelled;
  };
  int64_t now_ms_ = 0;
  uint64_t next_ = 0;
  std::vector<Job> jobs_;
};

// Delegates are held weakly, so this double does not keep them alive: a test has to lock one
// before using it and gets null once its owner is gone.
class FakeUtilitiesFacade : public brevanto::desktop::UtilitiesFacade {
 public:
  void setSettingsDelegate(std::weak_ptr<brevanto::client::BrevantoSettingsDelegate> d) override { settings = d; }
  void setLoggerDelegate(std::weak_ptr<brevanto::client::BrevantoLoggerDelegate> d) override { logger = d; }
  void setDisconnectEventDelegate(std::weak_ptr<brevanto::client::BrevantoDisconnectEventDelegate> d) override {
    disconnect = d;
  }
  void setSuppressStartupConnectWhile(std::function<bool()> predicate) override { suppress = std::move(predicate); }
  void clearSettings(std::function<void(bool)> completion) override {
    ++clearRequests;
    // The outcome waits until the test calls this; a second request replaces the first callback.
    clearCompletion = std::move(completion);
  }
  void stopTunnel() override { ++stops; }
  void resetVpnProfile(std::function<void(bool, const std::optional<std::string>&)> completion) override {
    ++resets;
    // Copied rather than moved, because the callback is still called below; the copy lets a test
    // send a further, late answer.
    resetCompletion = completion;
    // A profile manager that answers once per profile: here two.
    completion(true, std::nullopt);
    completion(true, std::nullopt);
  }
  void generateLogs(std::function<void(bool)> completion) override { generateCompletion = std::move(completion); }
  void sendLogReport(const std::string& path, const std::string& message, const std::string& email) override {
    reports.push_back({path, message, email});
  }
  struct Report {
    std::string path, message, email;
  };
  std::weak_ptr<brevanto::client::BrevantoSettingsDelegate> settings;
  std::weak_ptr<brevanto::client::BrevantoLoggerDelegate> logger;
  std::weak_ptr<brevanto::client::BrevantoDisconnectEventDelegate> disconnect;
  std::function<bool()> suppress;
  int clearRequests = 0;
  std::function<void(bool)> clearCompletion;
  int stops = 0;
  int resets = 0;
  std::function<void(bool, const std::optional<std::string>&)> resetCompletion;
  std::function<void(bool)> generateCompletion;
  std::vector<Report> reports;
};

// The desktop: alerts and page messages are recorded, panels wait for the test's answer.
class RecordingUtilitiesUi : public brevanto::desktop::UtilitiesUi {
 public:
  void showAlert(GtkWindow* window, const std::string& title, const std::string& message) override {
    alerts.push_back({window, title + ": " + message});
  }
  void openFolderPanel(GtkWindow* window, const std::string& prompt, const std::string& message,
                       std::function<void(const std::optional<std::string>&)> done) override {
    panels.push_back({window, prompt + " / " + message});
    panelDone = std::move(done);
  }
  // Answers before it returns, with a fixed value, so this step never waits for the test.
  void clearWebsiteData(std::function<void(int)> done) override { done(9); }
  void sendUiMessage(const std::string& type, const Json::Value& data) override {
    // The styled JSON spreads over several lines and ends with a newline, so an exact comparison
    // has to include that layout.
    messages.push_back(type + " " + data.toStyledString());
  }

  std::vector<std::pair<GtkWindow*, std::string>> alerts;
  std::vector<std::pair<GtkWindow*, std::string>> panels;
  std::function<void(const std::optional<std::string>&)> panelDone;
  std::vector<std::string> messages;
};

class UtilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    data_ = dir_->File("data/brevanto-app");
    group_ = dir_->File("group");
    std::filesystem::create_directories(data_);
    // create_directories leaves the mode to the umask; this sets it to owner-only whatever the
    // umask is.
    chmod(data_.c_str(), 0700);
    std::filesystem::create_directories(group_);
    std::filesystem::create_directories(dir_->File("tmp"));
    standard_ = std::make_shared<foundation::DefaultsStore>(dir_->File("prefs"), "standard");
    group_store_ = std::make_shared<foundation::DefaultsStore>(group_, "defaults");
    for (const char* name : {"closePopover", "settingsCleared", "reloadWebview", "keepPopoverOpen"}) {
      // Registered here and not in Make, so that Renew does not record each notification twice. An
      // entry is the bare name, or the name, a blank and the object when there is one.
      center_.AddObserver(name, [this](const std::string& n, const std::string& object) {
        posted_.push_back(object.empty() ? n : n + " " + object);
      });
    }
  }
  // A fresh object, facade, clock and desktop over the same folders.
  void Renew() {
    // The object goes first because it points at the doubles replaced below, and the lists are
    // cleared after that, so lines logged while it ends are dropped too.
    utilities_.reset();
    facade_ = FakeUtilitiesFacade();
    ui_ = RecordingUtilitiesUi();
    // Time restarts at 0 and jobs still waiting are lost. The counters reopens_, pauses_ and
    // resumes_ are not reset and run on.
    clock_ = FakeClockScheduler();
    lines_.clear();
    breadcrumbs_.clear();
    errors_.clear();
    posted_.clear();
    Make();
  }
  void TearDown() override {
    // The object ends before the stores, and the stores before the folder that holds their files.
    utilities_.reset();
    group_store_.reset();
    standard_.reset();
    dir_.reset();
  }
  void Make() {
    brevanto::desktop::Utilities::Environment env;
    env.facade = &facade_;
    env.ui = &ui_;
    env.scheduler = &clock_;
    env.center = &center_;
    env.dataFolder = data_;
    env.groupFolder = group_;
    env.standardDefaults = standard_;
    env.autostartFolder = dir_->File("config/autostart");
    // The path contains a blank, so text that has to carry it as one word needs quoting. The
    // fixture does not create the file.
    env.loginHelperPath = dir_->File("pre fix.d/libexec/brevanto/brevanto_login_helper");
    env.tempFolder = dir_->File("tmp");
    env.bundleIdentifier = "com.quindlevar.Brevanto";
    // Read at each call, so a test can change or empty boot_ after Make.
    env.bootTime = [this] { return boot_; };
    env.reopenLog = [this] {
      ++reopens_;
      if (on_reopen_) on_reopen_();
    };
    env.pauseAppHangTracking = [this] { ++pauses_; };
    env.resumeAppHangTracking = [this] { ++resumes_; };
    env.log = [this](const std::string& line) { lines_.push_back(line); };
    env.breadcrumb = [this](const std::string& line) { breadcrumbs_.push_back(line); };
    env.errorLog = [this](const std::string& line) { errors_.push_back(line); };
    utilities_ = brevanto::desktop::Utilities::create(std::move(env));
  }
  size_t Count(const std::vector<std::string>& lines, const std::string& text) const {
    return std::count(lines.begin(), lines.end(), text);
  }
  bool Logged(const std::string& text) const { return Count(lines_, text) > 0; }
  bool LoggedPrefix(const std::string& prefix) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; });
  }
  std::string Lines() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

  std::unique_ptr<TempDir> dir_;
  std::string data_;
  std::string group_;
  // The group folder's defaults, as the tunnel host reads them.
  std::shared_ptr<foundation::DefaultsStore> group_store_;
  std::shared_ptr<foundation::DefaultsStore> standard_;
  FakeUtilitiesFacade facade_;
  RecordingUtilitiesUi ui_;
  FakeClockScheduler clock_;
  foundation::NotificationCenter center_;
  std::optional<int64_t> boot_ = 1700000000;
  int reopens_ = 0;
  std::function<void()> on_reopen_;
  int pauses_ = 0;
  int resumes_ = 0;
  std::vector<std::string> lines_;
  std::vector<std::string> breadcrumbs_;
  std::vector<std::string> errors_;
  std::vector<std::string> posted_;
  std::shared_ptr<brevanto::desktop::Utilities> utilities_;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_UTILITIES_UTILITIES_FIXTURE_H_
