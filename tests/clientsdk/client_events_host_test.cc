// The event handlers against the real tunnel host: what the senders ask for comes back
// decoded to the delegate and to the waiting completions.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clientsdk/analytics/ulp_data.h"
#include "clientsdk/shared_host_fixture.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/event_recorder.h"
#include "daemon/host_process.h"
#include "support/json_text.h"
#include "support/wait_until.h"

namespace brevanto::client {
namespace {

using brevanto_test::HostProcess;
using std::chrono::seconds;

class EventsHostTest : public brevanto_test::SharedHostFixture {
 protected:

  void SetUp() override {
    ClientLoopFixture::SetUp();
    socket_ = MakeSocket(probe_.Real());
    handler_ = MakeApplicationHandler();
    recorder_ = std::make_shared<EventRecorder>(&lines_);
    handler_->setDelegate(recorder_);
    socket_->startSocket(port_);
    ASSERT_TRUE(brevanto_test::WaitUntil([&] { return OnLoop([&] { return socket_->isConnected(); }); }, seconds(30)))
        << host_->Stderr();
  }
  void TearDown() override {
    socket_->stopSocket();
    Flush();
    Release(handler_);
    ClientLoopFixture::TearDown();
  }

  // Waits until a line that starts with `prefix` has been seen.
  bool Saw(const std::string& prefix) {
    return brevanto_test::WaitUntil(
        [&] {
          return OnLoop([&] {
            for (const std::string& line : lines_) {
              if (line.rfind(prefix, 0) == 0) return true;
            }
            return false;
          });
        },
        seconds(30));
  }
  std::vector<std::string> Lines() {
    return OnLoop([&] { return lines_; });
  }


  std::shared_ptr<BrevantoHandler> handler_;
  std::shared_ptr<EventRecorder> recorder_;
  std::vector<std::string> lines_;  // main loop only
};


TEST_F(EventsHostTest, RequestsComeBackDecodedToTheDelegate) {
  brevanto_test::Inbox<std::string> completions;
  handler_->getState([&completions](const Json::Value& payload) { completions.Add("state " + EventText(payload)); });
  EXPECT_TRUE(Saw("state ")) << ::testing::PrintToString(Lines());
  EXPECT_TRUE(Saw("rawState {\"")) << ::testing::PrintToString(Lines());

  handler_->sendCommand(BrevantoHandler::commandJSON("request_version_data"));
  EXPECT_TRUE(Saw("version ")) << ::testing::PrintToString(Lines());

  handler_->setDNSServers({"9.9.9.9", "1.1.1.1"});
  EXPECT_TRUE(Saw("privacy 2")) << ::testing::PrintToString(Lines());
  handler_->setMode(BondingMode::speed);
  EXPECT_TRUE(Saw("settings " + std::to_string(static_cast<int>(BondingMode::speed))))
      << ::testing::PrintToString(Lines());
  // getState's completion stays in its slot and gets each connection-settings report.
  EXPECT_TRUE(brevanto_test::WaitUntil(
      [&] {
        for (const std::string& got : completions.Items()) {
          if (got.rfind("state {", 0) != 0) continue;
          const Json::Value payload = brevanto_test::ParseJson(got.substr(std::string("state ").size()));
          if (payload.isMember("algorithm") && Settings::fromJson(payload).bondingMode == BondingMode::speed) {
            return true;
          }
        }
        return false;
      },
      seconds(30)))
      << ::testing::PrintToString(completions.Items());
  handler_->refreshLocalProxy();
  EXPECT_TRUE(Saw("localProxy ")) << ::testing::PrintToString(Lines());

  handler_->refreshConnections([&completions](const Json::Value& payload) {
    completions.Add(std::string("adapters ") + (payload["data"].isArray() ? "list" : "other"));
  });
  EXPECT_TRUE(Saw("adapters ")) << ::testing::PrintToString(Lines());

  // The adapters' completion gets the list form of the engine's report.
  EXPECT_TRUE(brevanto_test::WaitUntil(
      [&] {
        for (const std::string& got : completions.Items()) {
          if (got == "adapters list") return true;
        }
        return false;
      },
      seconds(30)))
      << ::testing::PrintToString(completions.Items());
}

}  // namespace
}  // namespace brevanto::client
