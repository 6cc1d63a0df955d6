#ifndef TESTS_APP_CONNECT_RECORDING_AUTO_CONNECT_H_
#define TESTS_APP_CONNECT_RECORDING_AUTO_CONNECT_H_

// A stand-in for the automatic server selection in engine tests: it records every call the
// engine makes and selects nothing. A test posts the result (373 or 374) itself.

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/connect/auto_connect.h"

namespace brevanto_test {

class RecordingAutoConnect : public brevanto::AutoConnect {
 public:
  struct Call {
    // "run", "cancel", "shortCircuit", "UpdateDirectoryList" or "locationUpdated".
    std::string name;
    std::string selection;
    bool exact = false;
    bool restart = false;
    std::string ignored_server_id;
    bool force = false;
    std::shared_ptr<Json::Value> directory;
  };

  void run(const std::string& selection, bool exact, bool restart, const std::string& ignored_server_id) override;
  void shortCircuit() override;
  // Answers what SetCancelResult set (false by default).
  bool cancel(bool force) override;
  void UpdateDirectoryList(const std::shared_ptr<Json::Value>& directory) override;
  void locationUpdated() override;

  void SetCancelResult(bool result);
  std::vector<Call> Calls() const;
  // The names of the calls, in order.
  std::vector<std::string> CallNames() const;

 private:
  void Add(Call call);

  mutable std::mutex mutex_;  // guards calls_ and cancel_result_
  std::vector<Call> calls_;
  bool cancel_result_ = false;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_CONNECT_RECORDING_AUTO_CONNECT_H_
