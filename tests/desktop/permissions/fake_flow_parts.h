/*
 * Lets a test drive the permission flow step by step, with no real waiting. Facade calls are
 * written as text to an event list that the test owns, and their completions are parked in slots
 * until the test answers them. Delayed jobs wait in a map until the test moves the clock.
 * Notification questions differ: they are answered straight from preset fields, on the caller's
 * thread or on a new one.
 */
#ifndef TESTS_DESKTOP_PERMISSIONS_FAKE_FLOW_PARTS_H_
#define TESTS_DESKTOP_PERMISSIONS_FAKE_FLOW_PARTS_H_

#include <json/writer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/permissions/notification_permission.h"
#include "desktop/permissions/permissions_facade.h"
#include "desktop/ui/ui_services.h"

namespace brevanto_test {

inline std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// A clock that moves only when the test advances it; jobs run in due order (equal due
// times in posting order).
class FakeClock : public brevanto::desktop::DelayedRunner {
 public:
  void runAfter(int64_t delay_ms, std::function<void()> job) override {
    // The key is the due time, then a running number. Two jobs posted at 0 with a delay of 200 get
    // (200, 0) and (200, 1), so neither replaces the other.
    jobs_.emplace(std::make_pair(now_ + delay_ms, next_++), std::move(job));
  }
  void Advance(int64_t ms) {
    const int64_t target = now_ + ms;
    while (!jobs_.empty() && jobs_.begin()->first.first <= target) {
      auto it = jobs_.begin();
      // Time stands at the job's due time while it runs, so a delay it posts counts from there:
      // with a target of 300, a job due at 100 that posts 100 more is followed at 200 within the
      // same call.
      now_ = it->first.first;
      std::function<void()> job = std::move(it->second);
      // The entry goes before the job runs, so pending() does not count the running job.
      jobs_.erase(it);
      job();
    }
    now_ = target;
  }
  int64_t now() const { return now_; }
  size_t pending() const { return jobs_.size(); }

 private:
  int64_t now_ = 0;
  uint64_t next_ = 0;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> jobs_;
};

// The facade as a script: every call is one line of `events`, and each completion waits
// until the test answers it. Like the real facade it keeps one pending extension-state
// question; a newer one drops the older.
class ScriptedFacade : public brevanto::desktop::PermissionsFacade {
 public:
  explicit ScriptedFacade(std::vector<std::string>* events) : events_(events) {}

  void reportVpnPermissionResult(VpnDone done) override {
    events_->push_back("facade reportVpnPermissionResult");
    vpn_result = std::move(done);
  }
  void checkSystemExtensionState(std::function<void(bool)> done) override {
    events_->push_back("facade checkSystemExtensionState");
    ++state_questions;
    extension_state = std::move(done);
  }
  std::string currentExtensionState() override { return tunnel_status; }
  void initializeVPNPermission(const std::string& profile, const std::optional<Json::Value>& rules, bool start,
                               bool wait, VpnDone done) override {
    events_->push_back("facade initializeVPNPermission " + profile + " rules=" + (rules ? CompactJson(*rules) : "none") +
                       " start=" + (start ? "true" : "false") + " wait=" + (wait ? "true" : "false"));
    setup = std::move(done);
  }
  void reestablishTunnelWithoutActivation(const std::string& profile, VpnDone done) override {
    events_->push_back("facade reestablishTunnelWithoutActivation " + profile);
    // Shares the slot with initializeVPNPermission, so a test answers either set-up the same way,
    // and a later call replaces one still unanswered.
    setup = std::move(done);
  }
  void resetVpnProfile(VpnDone done) override {
    events_->push_back("facade resetVpnProfile");
    reset = std::move(done);
  }
  void stopTunnel() override { events_->push_back("facade stopTunnel"); }
  void runContainerShim(int port) override { events_->push_back("shim run " + std::to_string(port)); }
  void stopContainerShim() override { events_->push_back("shim stop"); }

  // Answers the pending extension-state question (it must exist).
  void AnswerState(bool enabled) {
    auto done = std::move(extension_state);
    // Emptied before the call because the completion may ask again at once and fill the slot;
    // clearing it afterwards would lose that question.
    extension_state = nullptr;
    done(enabled);
  }
  static void Answer(VpnDone& slot, bool success, std::optional<std::string> error = std::nullopt) {
    VpnDone done = std::move(slot);
    slot = nullptr;
    done(success, error);
  }

  std::string tunnel_status = "Disconnected";
  int state_questions = 0;
  VpnDone vpn_result;
  std::function<void(bool)> extension_state;
  VpnDone setup;
  VpnDone reset;

 private:
  std::vector<std::string>* events_;
};

// Answers at once, or from a thread of its own when `answer_on_thread` is set (as a
// desktop notification service may).
class FakeNotificationPermission : public brevanto::desktop::NotificationPermission {
 public:
  ~FakeNotificationPermission() override {
    // Destroying a std::thread that is still joinable ends the process, so the answers are waited
    // for here.
    for (std::thread& thread : threads_) thread.join();
  }
  void getAuthorizationStatus(std::function<void(brevanto::desktop::NotificationAuthorization)> done) override {
    // The status is copied at the call, so a later change to the field does not alter an answer
    // already on its way.
    Answer([done, status = status] { done(status); });
  }
  void requestAuthorization(std::function<void(bool, const std::optional<std::string>&)> done) override {
    Answer([done, grant = grant, error = error] { done(grant, error); });
  }
  bool answer_on_thread = false;
  brevanto::desktop::NotificationAuthorization status = brevanto::desktop::NotificationAuthorization::notDetermined;
  bool grant = false;
  std::optional<std::string> error;

 private:
  void Answer(std::function<void()> answer) {
    if (answer_on_thread) {
      threads_.emplace_back(std::move(answer));
    } else {
      answer();
    }
  }
  std::vector<std::thread> threads_;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_PERMISSIONS_FAKE_FLOW_PARTS_H_
