#ifndef TESTS_APP_CONNECT_AUTO_CONNECT_TEST_SUPPORT_H_
#define TESTS_APP_CONNECT_AUTO_CONNECT_TEST_SUPPORT_H_

// Shared helpers of the automatic server selection tests: a location service whose answers a
// test sets, the selection's test peer, and a fixture with a recording engine and a settings
// store.

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/connect/auto_connect.h"
#include "app/connect/location.h"
#include "app/engine/message_data.h"
#include "base/message_ids.h"
#include "tests/app/engine/engine_test_support.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto_test {

// Installed as Location::Instance for its lifetime.
class FakeLocation : public brevanto::Location {
 public:
  FakeLocation() {
    previous_ = Instance;
    Instance = this;
  }
  ~FakeLocation() override { Instance = previous_; }

  void Set(int state, double latitude = 0, double longitude = 0, const std::string& country = "US") {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    location_ = Json::Value(Json::objectValue);
    location_["latitude"] = latitude;
    location_["longitude"] = longitude;
    country_ = country;
  }
  int hasUserLocation() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  Json::Value getUsedLocation() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == 0 ? location_ : Json::Value();
  }
  std::string getUsedCountry() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return country_;
  }

 private:
  brevanto::Location* previous_ = nullptr;
  std::mutex mutex_;
  int state_ = 0;
  Json::Value location_ = Json::Value(Json::objectValue);
  std::string country_ = "US";
};

}  // namespace brevanto_test

namespace brevanto {

// Reaches the selection's stages and flags.
class AutoConnectTestPeer {
 public:
  explicit AutoConnectTestPeer(AutoConnect& selector) : s_(selector) {}

  std::unique_ptr<ServerList> TestServers(ServerList& servers, AutoConnect::TestType type,
                                          std::vector<RequestHelper::InterfaceEntry>* networks,
                                          AutoConnect::ServerComparator comparator) {
    return std::unique_ptr<ServerList>(s_.testServers(&servers, type, networks, comparator));
  }
  bool SplitTestByCityDC(ServerTestData* test, const Json::Value& location) {
    return s_.splitTestByCityDC(test, location, 3, 2, 10);
  }
  void SendSuccess(ServerList* list) { s_.sendSignalSuccess(list); }
  void SendFailure(LoginErrorType code, const std::string& message) { s_.sendSignalFailure(code, message); }

  bool running() { return Flag(&AutoConnect::running_); }
  bool cancelled() { return Flag(&AutoConnect::cancelled_); }
  bool waiting() { return Flag(&AutoConnect::waitingForLocation_); }
  bool shortCircuited() { return Flag(&AutoConnect::shortCircuited_); }
  std::string ignored() {
    std::lock_guard<std::recursive_mutex> lock(s_.lock_);
    return s_.ignoredServerId_;
  }
  // Marks a selection as running (as run does) without building candidates.
  void SetRunning() {
    std::lock_guard<std::recursive_mutex> lock(s_.lock_);
    s_.running_ = true;
    s_.cancelled_ = false;
    s_.shortCircuited_ = false;
  }

 private:
  bool Flag(bool AutoConnect::*flag) {
    std::lock_guard<std::recursive_mutex> lock(s_.lock_);
    return s_.*flag;
  }
  AutoConnect& s_;
};

}  // namespace brevanto

namespace brevanto_test {

// One result of a selection as the engine saw it.
struct SelectionResult {
  uint32_t id = 0;
  // 440 and 373: the servers' ids in order.
  std::vector<std::string> ids;
  std::vector<Json::Value> servers;
  // 374.
  brevanto::LoginErrorType code = brevanto::OK_NO_ERROR;
  std::string message;
};

class AutoConnectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<RecordingServiceEngine>();
    selector_ = std::make_shared<brevanto::AutoConnect>(engine_.get());
    selector_->SeedForTesting(7);
  }
  void TearDown() override {
    selector_.reset();
    engine_.reset();
  }

  // The engine messages of the selection so far, after "main" ran what is due.
  std::vector<SelectionResult> Results() {
    engine_->Flush();
    std::vector<SelectionResult> out;
    for (const RecordingServiceEngine::EngineMessage& m : engine_->EngineMessages()) {
      SelectionResult r;
      r.id = m.id;
      if (auto* test = dynamic_cast<brevanto::ServerTestData*>(m.record.get()); test && test->servers) {
        r.servers = *test->servers;
        for (const Json::Value& s : *test->servers) r.ids.push_back(s["id"].asString());
      }
      if (auto* error = dynamic_cast<brevanto::LoginConnectErrorData*>(m.record.get())) {
        r.code = error->error;
        r.message = error->message;
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  EngineTestFolders folders_;
  FakeLocation location_;
  std::unique_ptr<RecordingServiceEngine> engine_;
  std::shared_ptr<brevanto::AutoConnect> selector_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_CONNECT_AUTO_CONNECT_TEST_SUPPORT_H_
