// The event handlers against the real tunnel host, for reports that the engine sends only on
// request: the session statistics of a subscription and the end of a log collection.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clientsdk/analytics/ulp_data.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/connection/web_socket_client.h"
#include "clientsdk/event_recorder.h"
#include "clientsdk/shared_host_fixture.h"
#include "platform/inbox.h"
#include "support/json_text.h"
#include "support/wait_until.h"

namespace brevanto::client {
namespace {

using brevanto_test::Inbox;
using brevanto_test::ParseJson;
using brevanto_test::WaitUntil;
using std::chrono::seconds;

// Real local API connections that keep every text written on them, in order.
class WrittenTexts {
 public:
  WebSocketClient::Factory Real() {
    return [this](int port, foundation::MainLoop& loop, WebSocketClient::EventReceiver receiver) {
      return std::make_unique<TextKeepingClient>(this, makeLocalApiWebSocket(port, loop, std::move(receiver)));
    };
  }
  // Waits until a text that starts with `prefix` went out.
  bool Wrote(const std::string& prefix) {
    return WaitUntil(
        [&] {
          for (const std::string& text : texts.Items()) {
            if (text.rfind(prefix, 0) == 0) return true;
          }
          return false;
        },
        seconds(30));
  }

  Inbox<std::string> texts;

 private:
  class TextKeepingClient : public WebSocketClient {
   public:
    TextKeepingClient(WrittenTexts* owner, std::unique_ptr<WebSocketClient> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    void connect() override { inner_->connect(); }
    void write(const std::string& text) override {
      owner_->texts.Add(text);
      inner_->write(text);
    }
    void disconnect(uint16_t code) override { inner_->disconnect(code); }

   private:
    WrittenTexts* owner_;
    std::unique_ptr<WebSocketClient> inner_;
  };
};

class ReportsHostTest : public brevanto_test::SharedHostFixture {
 protected:
  void SetUp() override {
    ClientLoopFixture::SetUp();
    socket_ = MakeSocket(written_.Real());
    handler_ = MakeApplicationHandler();
    recorder_ = std::make_shared<EventRecorder>(&lines_);
    handler_->setDelegate(recorder_);
    socket_->startSocket(port_);
    ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return socket_->isConnected(); }); }, seconds(30)))
        << host_->Stderr();
  }
  void TearDown() override {
    socket_->stopSocket();
    Flush();
    Release(handler_);
    ClientLoopFixture::TearDown();
  }

  // The first delegate line that starts with `prefix`, waited for.
  std::optional<std::string> LineStarting(const std::string& prefix) {
    std::optional<std::string> found;
    WaitUntil(
        [&] {
          found = OnLoop([&]() -> std::optional<std::string> {
            for (const std::string& line : lines_) {
              if (line.rfind(prefix, 0) == 0) return line;
            }
            return std::nullopt;
          });
          return found.has_value();
        },
        seconds(30));
    return found;
  }
  std::vector<std::string> Lines() {
    return OnLoop([&] { return lines_; });
  }

  WrittenTexts written_;
  std::shared_ptr<BrevantoHandler> handler_;
  std::shared_ptr<EventRecorder> recorder_;
  std::vector<std::string> lines_;  // main loop only
};

// Without a tunnel the engine's statistics tick sends nothing, so the test asks for one report
// once the subscription went out. The subscription's period decides the report's members: the
// current session is "0".
TEST_F(ReportsHostTest, SessionStatisticsOfASubscriptionReachTheDelegate) {
  handler_->enableStatUpdates(true, {0});
  ASSERT_TRUE(written_.Wrote(R"(["stat_subscribe",{"enable":true,"periods":[0)"))
      << ::testing::PrintToString(written_.texts.Items());
  handler_->sendCommand(BrevantoHandler::commandJSON("request_session_stats"));

  const std::optional<std::string> line = LineStarting("sessionStats ");
  ASSERT_TRUE(line) << ::testing::PrintToString(Lines()) << host_->Stderr();
  const Json::Value stats = ParseJson(line->substr(std::string("sessionStats ").size()));
  ASSERT_TRUE(stats.isObject()) << *line;
  EXPECT_TRUE(stats["0"].isObject()) << *line;

  handler_->enableStatUpdates(false);
  EXPECT_TRUE(written_.Wrote(R"(["stat_subscribe",{"enable":false})"))
      << ::testing::PrintToString(written_.texts.Items());
}

// The client loop runs on a fake clock that the test never advances, so the log request's
// 3-second time-out cannot answer it: only the engine's report can.
TEST_F(ReportsHostTest, GeneratedLogsCompleteTheRequestWithTrue) {
  Inbox<bool> results;
  handler_->generateLogs([&results](bool generated) { results.Add(generated); });
  ASSERT_TRUE(results.WaitFor(1, seconds(30))) << host_->Stderr();
  EXPECT_EQ(results.Items(), std::vector<bool>{true});
  // The slot was emptied: a second report would find nothing to call.
  EXPECT_FALSE(OnLoop([&] { return handler_->logsCompletionHandler.holds(); }));
}

}  // namespace
}  // namespace brevanto::client
