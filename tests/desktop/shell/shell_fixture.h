// The application delegate with the headless windows, a fake client layer, a recording web
// view and log, private defaults and notifications, and a fake clock whose delayed jobs run
// only when the test moves it on.
#ifndef TESTS_DESKTOP_SHELL_SHELL_FIXTURE_H_
#define TESTS_DESKTOP_SHELL_SHELL_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/jsonutil.h"
#include "desktop/shell/app_delegate.h"
#include "desktop/shell/headless_shell_ui.h"
#include "desktop/shell/shell_facade.h"
#include "desktop/shell/shell_services.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "support/temp_dir.h"

namespace brevanto_test {

using brevanto::client::State;

// Delayed jobs on a clock of the test's own; Advance runs them in due order.
class FakeTimers : public brevanto::desktop::ShellTimers {
 public:
  // A negative delay counts as zero. The sequence number in the key makes jobs with the same due
  // time run in the order they were added, and keeps one from replacing another in the map.
  void after(int64_t delayMs, std::function<void()> job) override {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.emplace(std::make_pair(now_ms_ + std::max<int64_t>(delayMs, 0), next_++), std::move(job));
  }
  double now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<double>(now_ms_) / 1000.0;
  }
  int64_t nowMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_ms_;
  }
  // Moves the clock on by `ms`, running every job due by then (also those the jobs add).
  void Advance(int64_t ms) {
    // The end is fixed once, before any job runs. A job that adds another does not extend it: the
    // new one runs in this call only if it is due by `end`.
    int64_t end;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      end = now_ms_ + ms;
    }
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Strictly greater, so a job due exactly at `end` still runs. When none is left the clock
        // moves on to `end`, even if no job ran at all.
        if (jobs_.empty() || jobs_.begin()->first.first > end) {
          now_ms_ = end;
          return;
        }
        // The clock stands at the job's own due time while it runs. In Advance(1000), a job due at
        // 300 that adds one with a delay of 500 gets it at 800, still within the same call.
        now_ms_ = jobs_.begin()->first.first;
        job = std::move(jobs_.begin()->second);
        jobs_.erase(jobs_.begin());
      }
      // Run with the lock released, because jobs call after() and now(), which take the same
      // non-recursive mutex. A job that keeps adding itself with no delay would stop Advance from
      // ever returning.
      job();
    }
  }
  // Runs what is due now.
  void Settle() { Advance(0); }
  // Moves the clock on in `step` until `done` holds or `limitMs` passed; true when it held.
  bool AdvanceUntil(const std::function<bool()>& done, int64_t limitMs, int64_t step = 50) {
    // `step` must be above zero. With a limit of 100 and a step of 50, `done` is asked at 0, 50
    // and 100 ms and one last time at 150 ms.
    for (int64_t spent = 0; spent <= limitMs; spent += step) {
      if (done()) return true;
      Advance(step);
    }
    return done();
  }

 private:
  mutable std::mutex mutex_;
  int64_t now_ms_ = 0;
  uint64_t next_ = 0;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> jobs_;
};

// The client layer, recording each call as one line ("startTunnel 9330").
class FakeShellFacade : public brevanto::desktop::ShellFacade {
 public:
  std::optional<State> state() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  void setState(std::optional<State> state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
  }
  std::string currentExtensionState() const override { return extension; }
  // Stored in a field and not added to the calls, so tests that compare the whole call list do not
  // see it.
  void setUseSystemExtension(bool use) override { useSystemExtension = use; }
  void setSessionRespondsToLifeCycleEvents(bool responds) override { Add("respondsToLifeCycle", responds); }
  void setWaitUntilConnected(bool wait) override { Add("waitUntilConnected", wait); }
  void setSuppressSocketLifecycle(bool suppress) override { Add("suppressSocketLifecycle", suppress); }
  // Answers in one of three ways: parked until Answer, on the next run of due jobs, or at once
  // when no timers are set. Holding takes precedence, and a parked query is counted too.
  void reportVpnPermissionResult(std::function<void(bool)> done) override {
    ++permissionQueries;
    if (holdPermission) {
      permissionAnswers.push_back(std::move(done));
    } else if (timers) {
      // The client layer answers on a later turn of the loop.
      timers->after(0, [done = std::move(done), granted = permission] { done(granted); });
    } else {
      done(permission);
    }
  }
  void startTunnel(int64_t port) override { Add("startTunnel " + std::to_string(port)); }
  void setApiPort(int64_t port) override { Add("setApiPort " + std::to_string(port)); }
  void stopTunnel() override { Add("stopTunnel"); }
  bool tunnelHostStartedHere() const override { return hostStartedHere; }
  void connectAuto(const std::string& option) override { Add("connectAuto " + option); }
  void refreshVendorLocalSettings() override { Add("refreshVendorLocalSettings"); }
  void refreshState() override { Add("refreshState"); }
  void refreshAccounting() override { Add("refreshAccounting"); }
  void enableEventUpdates(bool enabled) override { Add("enableEventUpdates", enabled); }
  bool daemonMessagingIsReady() const override { return ready.load(); }
  // Kept apart from the recorded calls: tests read these through Sent, and they never appear in
  // Calls.
  void sendMessageToExtension(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(text);
  }
  std::optional<double> currentProviderAge() const override { return providerAge; }
  double predictedProviderSpawnDeferral() const override { return spawnDeferral; }
  double providerMinLifetimeForInstantRespawn() const override { return minLifetime; }
  void suppressStartupConnectOnce() override { Add("suppressStartupConnectOnce"); }
  void runContainerShim(int port) override { Add("runContainerShim " + std::to_string(port)); }
  void stopContainerShim() override { Add("stopContainerShim"); }

  // Back to a fresh facade.
  void Reset() {
    // setState and ClearCalls take the mutex themselves, so they are called outside the locked
    // block. Reset leaves `timers` as it is and drops parked permission queries without answering
    // them.
    setState(std::nullopt);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.clear();
    }
    // These values repeat the member initializers below, and the two sets have to be changed
    // together for a reset facade to match a new one.
    extension = "Disconnected";
    permission = true;
    holdPermission = false;
    permissionAnswers.clear();
    permissionQueries = 0;
    useSystemExtension = false;
    ready = false;
    providerAge.reset();
    hostStartedHere = true;
    spawnDeferral = 0;
    minLifetime = 10.0;
    ClearCalls();
  }
  std::vector<std::string> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  size_t Count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count(calls_.begin(), calls_.end(), line);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // Answers the held permission queries.
  void Answer(bool granted) {
    // The list is moved out first, so a query made from inside an answer goes into the emptied
    // member and waits for the next Answer, without disturbing this loop.
    auto answers = std::move(permissionAnswers);
    permissionAnswers.clear();
    for (auto& answer : answers) answer(granted);
  }

  std::string extension = "Disconnected";
  // Not owned; the fixture's Make points it at its own clock, which is what makes permission
  // answers arrive later and not inside the call.
  FakeTimers* timers = nullptr;
  bool permission = true;
  bool holdPermission = false;
  std::vector<std::function<void(bool)>> permissionAnswers;
  int permissionQueries = 0;
  bool useSystemExtension = false;
  std::atomic<bool> ready{false};
  std::optional<double> providerAge;
  bool hostStartedHere = true;
  double spawnDeferral = 0;
  double minLifetime = 10.0;

 private:
  // A notification posted on two threads at once (the daemon's readiness) calls in from both.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
  }
  // Puts the argument into the recorded line, as in "enableEventUpdates false", so one string
  // comparison covers both the call and its value.
  void Add(const std::string& line, bool value) { Add(line + (value ? " true" : " false")); }
  mutable std::mutex mutex_;
  std::optional<State> state_;          // guarded by mutex_
  std::vector<std::string> sent_;       // guarded by mutex_
  std::vector<std::string> calls_;      // guarded by mutex_
};

// Counts and lists what the delegate asks of the page. Unlike the facade and the log, it has no
// mutex.
class RecordingWebView : public brevanto::desktop::ShellWebView {
 public:
  void loadWebview() override { ++loads; }
  void reloadWebview(bool force) override { reloads.push_back(force); }
  void sendMessage(const std::string& type, const Json::Value& data, bool forceImmediate) override {
    // The recorded form is the type, then a space and the compact JSON unless the data is null,
    // then " (forced)" for an immediate send. A forced message without data is thus just the type
    // and that suffix.
    messages.push_back(type + (data.isNull() ? std::string() : " " + brevanto::CompactJsonText(data)) +
                       (forceImmediate ? " (forced)" : ""));
  }
  bool dashboardHasState() const override { return dashboard; }
  void sendNewsAndEvents() override { ++newsSent; }
  size_t Count(const std::string& message) const { return std::count(messages.begin(), messages.end(), message); }

  int loads = 0;
  std::vector<bool> reloads;
  std::vector<std::string> messages;
  bool dashboard = false;
  int newsSent = 0;
};

class RecordingLog : public brevanto::desktop::ShellLog {
 public:
  void log(const std::string& line) override { Add(line); }
  void logCrumb(const std::string& line) override {
    // Crumbs go into the common lines as well, so Count finds them too and IsCrumb tells them
    // apart. Add locks the mutex itself, so it has to come before the lock is taken here.
    Add(line);
    std::lock_guard<std::mutex> lock(mutex_);
    crumbs_.push_back(line);
  }
  // The prefix becomes part of the stored line, so Count with the bare text does not match a life
  // cycle entry.
  void lifeCycle(const std::string& line) override { Add("(life cycle) " + line); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    crumbs_.clear();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool IsCrumb(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(crumbs_.begin(), crumbs_.end(), line) != crumbs_.end();
  }
  size_t Count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count(lines_.begin(), lines_.end(), line);
  }
  // Lines that begin with `prefix`.
  size_t CountPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }
  std::string Text() const {
    std::string text;
    for (const std::string& line : Lines()) text += line + "\n";
    return text;
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;   // guarded by mutex_
  std::vector<std::string> crumbs_;  // guarded by mutex_
};

// Owns the fakes and hands the delegate plain pointers to them, along with callbacks that capture
// the fixture. The delegate therefore has to go before the rest of the fixture does.
class ShellTest : public ::testing::Test {
 protected:
  ~ShellTest() override {
    // Done in the body, while all members still exist. The callbacks write to members declared
    // after `delegate_`, such as `pathHandler_`, and those would be destroyed before it if it were
    // left to member destruction.
    delegate_.reset();
    for (uint64_t token : watch_tokens_) center_.RemoveObserver(token);
  }

  // The delegate, made with the environment's current seams.
  brevanto::desktop::AppDelegate& Make() {
    facade_.timers = &timers_;
    brevanto::desktop::AppDelegate::Environment env;
    env.facade = &facade_;
    env.ui = &ui_;
    env.webView = &web_;
    env.timers = &timers_;
    env.log = &log_;
    env.center = &center_;
    env.defaults = defaults_;
    // The callbacks read the members when they are called, so a test can change an answer such as
    // `signInService_` after the delegate is made.
    env.hasSetVendorLocalSettings = [this] { return vendorSettings_; };
    env.signInIsAuthenticating = [this] { return signInService_; };
    env.recordQuitWhileDisconnected = [this](std::optional<State> state) {
      quitRecords_.push_back(state ? static_cast<int>(*state) : -1);
    };
    env.lastDisconnectWasUserInitiated = [this] { return userDisconnected_; };
    env.canPullNews = [this] { return newsGate_; };
    env.pullNews = [this](double timeout, std::function<void(std::optional<std::string>)> done) {
      pulls_.push_back(timeout);
      // The pull stays open until the test calls `pullDone_` with a result; only the latest
      // callback is kept. Setting `newsGateAfterPull_` to false makes the gate refuse from the
      // first pull on.
      pullDone_ = std::move(done);
      newsGate_ = newsGateAfterPull_;
    };
    env.watchInternetPath = [this](std::function<void(bool)> handler) {
      ++watches_;
      pathHandler_ = std::move(handler);
    };
    env.cancelInternetPathWatch = [this] {
      ++watchCancels_;
      pathHandler_ = nullptr;
    };
    // Stores how many page messages were sent by then, which lets a test check whether the resume
    // came before or after a given message.
    env.resumeAppHangTracking = [this] { resumedWithMessages_.push_back(web_.messages.size()); };
    // Only notes the time on the fake clock; the delegate stays alive, so tests can also see
    // whether it asks to terminate twice.
    env.terminate = [this] { terminatedAtMs_.push_back(timers_.nowMs()); };
    // The assignment releases the old delegate only after the new one exists. Tests that make
    // several in a loop reset `delegate_` first so that the two never overlap.
    delegate_ = brevanto::desktop::AppDelegate::create(std::move(env));
    return *delegate_;
  }
  // Made and launched; the launch's delayed steps have not run yet.
  brevanto::desktop::AppDelegate& Launch() {
    Make().applicationDidFinishLaunching();
    return *delegate_;
  }
  // Records every post of `name` (with its object).
  void Watch(const std::string& name) {
    watch_tokens_.push_back(center_.AddObserver(name, [this](const std::string& posted, const std::string& object) {
      // A post without an object is stored as the bare name, otherwise as the name, a space and
      // the object; Posted must be given the same form.
      posted_.push_back(object.empty() ? posted : posted + " " + object);
    }));
  }
  size_t Posted(const std::string& line) const { return std::count(posted_.begin(), posted_.end(), line); }
  void SetLaunches(int64_t count) { ASSERT_TRUE(defaults_->setInt64("numberOfAppLaunches", count)); }
  int64_t Launches() const { return defaults_->getInt64("numberOfAppLaunches").value_or(-1); }
  // A failed ASSERT here returns only from this helper: the failure is recorded, but the calling
  // test goes on.
  void SetDetached(bool detached) { ASSERT_TRUE(defaults_->setBool("isDetached", detached)); }
  // The index of the first call `line` in the facade's calls; -1 when absent.
  int CallIndex(const std::string& line) const {
    // Calls returns a copy under the lock. It is kept in a local so that both iterators belong to
    // the same list.
    const std::vector<std::string> calls = facade_.Calls();
    const auto at = std::find(calls.begin(), calls.end(), line);
    return at == calls.end() ? -1 : static_cast<int>(at - calls.begin());
  }

  // Declared first and so destroyed last, after the defaults store that keeps its file in it.
  TempDir dir_;
  std::shared_ptr<foundation::DefaultsStore> defaults_ =
      std::make_shared<foundation::DefaultsStore>(dir_.File("defaults"), "com.quindlevar.Brevanto");
  foundation::NotificationCenter center_;
  FakeTimers timers_;
  FakeShellFacade facade_;
  RecordingWebView web_;
  RecordingLog log_;
  // Built from the center, the defaults and the log, so it has to be declared after all three.
  brevanto::desktop::HeadlessShellUi ui_{center_, defaults_, log_};
  std::shared_ptr<brevanto::desktop::AppDelegate> delegate_;

  bool vendorSettings_ = false;
  bool signInService_ = false;
  bool userDisconnected_ = false;
  bool newsGate_ = true;
  bool newsGateAfterPull_ = true;
  std::vector<int> quitRecords_;
  std::vector<double> pulls_;
  std::function<void(std::optional<std::string>)> pullDone_;
  int watches_ = 0;
  int watchCancels_ = 0;
  std::function<void(bool)> pathHandler_;
  std::vector<int64_t> terminatedAtMs_;
  // The number of page messages sent when hang tracking resumed, per resume.
  std::vector<size_t> resumedWithMessages_;
  std::vector<std::string> posted_;
  std::vector<uint64_t> watch_tokens_;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_SHELL_SHELL_FIXTURE_H_
