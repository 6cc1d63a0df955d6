#ifndef TESTS_APP_ENGINE_SERVICE_RESULTS_TEST_SUPPORT_H_
#define TESTS_APP_ENGINE_SERVICE_RESULTS_TEST_SUPPORT_H_

// Engine tests of the service results, the speed tests and the diagnostics messages: the
// account-data engine (recording service client and transport channel, fake clock, API
// events) with its usage database in a file, and a peer for the members and slots that no
// public call reaches.

#include <json/value.h>

#include <map>
#include <string>
#include <utility>

#include "app/engine/brevanto.h"
#include "base/process_paths.h"
#include "support/temp_dir.h"
#include "tests/app/account/account_data_test_support.h"

namespace brevanto {

class ServiceResultsTestPeer {
 public:
  explicit ServiceResultsTestPeer(Brevanto& engine) : e_(engine) {}
  int32_t& testingSpeed() { return e_.testingSpeed; }
  std::map<std::string, bool>& captiveNetworks() { return e_.captiveNetworks; }
  void OnCaptivityResults(Json::Value results) { e_.OnCaptivityResults(std::move(results)); }
  void OnDirectoryLocation(Json::Value location) { e_.OnDirectoryLocation(std::move(location)); }
  void OnCompleteEventLogs() { e_.OnCompleteEventLogs(JsonEventLogger::CompleteLogs()); }
  void OnSpeedtestResult(Json::Value result) { e_.OnSpeedtestResult(std::move(result)); }
  void retryLogSubmission() { e_.retryLogSubmission(); }

 private:
  Brevanto& e_;
};

}  // namespace brevanto

namespace brevanto_test {

// The folder the usage database opens its file in; made before the engine and given up
// after it, which is why it comes first among the fixture's bases.
class UsageDatabaseFolder {
 protected:
  UsageDatabaseFolder() { ::setPrivateDataPath(folder_.path().c_str()); }
  ~UsageDatabaseFolder() { ::setPrivateDataPath(""); }

 private:
  TempDir folder_;
};

class ServiceResultsFixture : public UsageDatabaseFolder, public AccountEngineFixture {
 protected:
  brevanto::ServiceResultsTestPeer results() { return brevanto::ServiceResultsTestPeer(engine()); }
  std::string DataFile(const std::string& name) const { return folders_.dir().File(name); }
};

}  // namespace brevanto_test

#endif  // TESTS_APP_ENGINE_SERVICE_RESULTS_TEST_SUPPORT_H_
