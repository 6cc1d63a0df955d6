// The recording service client that engine tests use in place of the real one, with the real
// engine as its engine.

#include "tests/app/service/recording_server_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/engine/service_engine.h"
#include "tests/app/service/service_test_support.h"
#include "tests/support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using brevanto_test::RecordingServiceFactory;

class RecordingServerRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<Brevanto>("127.0.0.1", 0, 0, &factory_);
    Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    engine_->remote_config()->SetEnabled(false);  // no fetch from network changes
    ASSERT_NE(factory_.service, nullptr);
  }

  brevanto_test::EngineTestFolders folders_;
  RecordingServiceFactory factory_;
  rtc::AutoThread main_;
  LogCapture log_{rtc::LS_INFO};
  std::unique_ptr<Brevanto> engine_;
};

TEST_F(RecordingServerRequestTest, TheEngineIsTheClientsEngineAndItsCallsAreRecorded) {
  brevanto_test::RecordingServerRequest* service = factory_.service;
  EXPECT_EQ(service->engine(), static_cast<ServiceEngine*>(engine_.get()));
  EXPECT_EQ(service->main_thread(), &main_);
  const std::vector<std::string> names = service->CallNames();
  const auto uuid = std::find(names.begin(), names.end(), "SetRequestUUID");
  const auto initialize = std::find(names.begin(), names.end(), "Initialize");
  ASSERT_NE(uuid, names.end());
  ASSERT_NE(initialize, names.end());
  EXPECT_LT(uuid, initialize);
  EXPECT_EQ(service->CallsTo("SetRequestUUID")[0].args[0], engine_->GetTransportChannel()->GetConnectionUUID());

  // The engine's posting reaches the engine itself or the client, on "main".
  service->engine()->PostToMainThread(RTC_FROM_HERE, nullptr, 999, nullptr, 0);
  service->engine()->PostToMainThread(RTC_FROM_HERE, service, 998, nullptr, 0);
  main_.ProcessMessages(0);
  EXPECT_TRUE(log_.Contains("Got an unknown message type! 999"));
  EXPECT_TRUE(log_.Contains("Server request unknown message type: 998"));
}

TEST_F(RecordingServerRequestTest, ATestRaisesAnySignalOnMain) {
  brevanto_test::RecordingServerRequest* service = factory_.service;
  brevanto_test::ServiceSignalRecorder signals(service, &main_);
  ReqestErrorBehaviorFlags flags;
  flags.noRetry = true;
  service->RaiseOnMain([flags](ServerRequest& client) {
    client.SignalLoginError(CREDENTIAL_ERROR, "{{SERVERREQ.NOCREDS}}", "user@fake.test", flags);
  });
  service->RaiseOnMain([](ServerRequest& client) { client.SignalServerRequestActive(); });
  EXPECT_TRUE(signals.Events().empty());
  main_.ProcessMessages(0);
  const auto events = signals.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "LoginError");
  EXPECT_EQ(events[0].args["code"].asInt(), CREDENTIAL_ERROR);
  EXPECT_TRUE(events[0].args["flags"]["noRetry"].asBool());
  EXPECT_EQ(events[1].name, "ServerRequestActive");
  for (const auto& event : events) EXPECT_TRUE(event.on_main);
}

}  // namespace
}  // namespace brevanto
