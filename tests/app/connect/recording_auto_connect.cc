/*
 * Turns each call of the selector interface into a Call record appended to one mutex-guarded list,
 * so that a test can read later what was asked and in which order. Each override fills only the
 * fields its own arguments supply, leaves the others at their defaults and hands the record to
 * Add. The readers return copies made under the same lock, so a snapshot stays as it is when
 * further calls arrive.
 */
#include "tests/app/connect/recording_auto_connect.h"

#include <utility>

namespace brevanto_test {

void RecordingAutoConnect::run(const std::string& selection, bool exact, bool restart,
                               const std::string& ignored_server_id) {
  Call call;
  call.name = "run";
  call.selection = selection;
  call.exact = exact;
  call.restart = restart;
  call.ignored_server_id = ignored_server_id;
  Add(std::move(call));
}

void RecordingAutoConnect::shortCircuit() {
  Call call;
  call.name = "shortCircuit";
  Add(std::move(call));
}

bool RecordingAutoConnect::cancel(bool force) {
  Call call;
  call.name = "cancel";
  call.force = force;
  Add(std::move(call));
  // Taken only after Add has returned, because Add locks the same mutex_ and std::mutex isn't
  // recursive: holding it across Add would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  return cancel_result_;
}

void RecordingAutoConnect::UpdateDirectoryList(const std::shared_ptr<Json::Value>& directory) {
  Call call;
  call.name = "UpdateDirectoryList";
  call.directory = directory;
  Add(std::move(call));
}

void RecordingAutoConnect::locationUpdated() {
  Call call;
  call.name = "locationUpdated";
  Add(std::move(call));
}

void RecordingAutoConnect::SetCancelResult(bool result) {
  std::lock_guard<std::mutex> lock(mutex_);
  cancel_result_ = result;
}

std::vector<RecordingAutoConnect::Call> RecordingAutoConnect::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingAutoConnect::CallNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const Call& call : calls_) names.push_back(call.name);
  return names;
}

void RecordingAutoConnect::Add(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

}  // namespace brevanto_test
