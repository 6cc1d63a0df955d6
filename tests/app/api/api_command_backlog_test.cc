// The local API takes a connection's commands only as fast as the engine handles them: past a
// backlog per connection, or of all connections together, reading pauses until the engine's
// fences pass, and nothing is lost or reordered.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/api/api_test_client.h"
#include "app/api/websocket_event_protocol.h"
#include "support/wait_until.h"

namespace brevanto {
namespace {

using brevanto_test::ApiServerHarness;
using brevanto_test::TestWsClient;
using brevanto_test::WaitUntil;

// Commands ["n", sender, number] as the engine got them, and the fences it has not passed yet.
class BacklogEngine {
 public:
  BacklogEngine() {
    WebsocketEventProtocol::registerCallback("n", [this](Json::Value command) {
      std::lock_guard<std::mutex> lock(mutex_);
      got_[command[1].asInt()].push_back(command[2].asInt());
    });
    WebsocketEventProtocol::setCommandFence([this](std::function<void()> passed) {
      std::lock_guard<std::mutex> lock(mutex_);
      fences_.push_back(std::move(passed));
    });
  }

  std::vector<int> Got(int sender) {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_[sender];
  }
  size_t Total() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t total = 0;
    for (const auto& [sender, numbers] : got_) total += numbers.size();
    return total;
  }
  // The engine handles what it was handed up to `count` commands ago.
  void Pass(size_t count) {
    std::vector<std::function<void()>> passing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (; count > 0 && !fences_.empty(); --count) {
        passing.push_back(std::move(fences_.front()));
        fences_.pop_front();
      }
    }
    for (auto& passed : passing) passed();
  }

 private:
  std::mutex mutex_;
  std::map<int, std::vector<int>> got_;  // guarded by mutex_
  std::deque<std::function<void()>> fences_;  // guarded by mutex_
};

std::string Numbered(int sender, int number) {
  return "[\"n\"," + std::to_string(sender) + "," + std::to_string(number) + "]";
}

TEST(ApiCommandBacklogTest, AConnectionWaitsForTheEngineAndLosesNothing) {
  BacklogEngine engine;
  ApiServerHarness harness;
  constexpr int kCommands = 100;
  constexpr size_t kBacklog = WebsocketEventProtocol::kMaxCommandBacklog;
  TestWsClient busy;
  ASSERT_TRUE(busy.ConnectDefault(harness.port()));
  for (int i = 0; i < kCommands; ++i) ASSERT_TRUE(busy.SendText(Numbered(1, i)));
  ASSERT_TRUE(WaitUntil([&] { return engine.Got(1).size() == kBacklog; }));

  // Another client is still heard; the first one still waits.
  TestWsClient other;
  ASSERT_TRUE(other.ConnectDefault(harness.port()));
  ASSERT_TRUE(other.SendText(Numbered(2, 0)));
  ASSERT_TRUE(WaitUntil([&] { return engine.Got(2).size() == 1; }));
  EXPECT_EQ(engine.Got(1).size(), kBacklog);

  // One handled command lets one more in.
  engine.Pass(1);
  EXPECT_TRUE(WaitUntil([&] { return engine.Got(1).size() == kBacklog + 1; }));
  // Everything arrives in order as the engine keeps up.
  ASSERT_TRUE(WaitUntil([&] {
    engine.Pass(kBacklog);
    return engine.Got(1).size() == kCommands;
  }));
  std::vector<int> in_order(kCommands);
  for (int i = 0; i < kCommands; ++i) in_order[i] = i;
  EXPECT_EQ(engine.Got(1), in_order);
}

TEST(ApiCommandBacklogTest, AllConnectionsTogetherWaitPastTheirCommonBacklog) {
  BacklogEngine engine;
  ApiServerHarness harness;
  constexpr int kClients = 6;
  constexpr size_t kInFlight = WebsocketEventProtocol::kMaxCommandsInFlight;
  static_assert(kClients * WebsocketEventProtocol::kMaxCommandBacklog > kInFlight + kClients);
  std::vector<std::unique_ptr<TestWsClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<TestWsClient>());
    ASSERT_TRUE(clients.back()->ConnectDefault(harness.port()));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(clients.back()->SendText(Numbered(c, i)));
  }
  ASSERT_TRUE(WaitUntil([&] { return engine.Total() >= kInFlight; }));
  // Each connection may bring in the one command it was reading when the limit was reached.
  EXPECT_FALSE(WaitUntil([&] { return engine.Total() > kInFlight + kClients; }, std::chrono::milliseconds(300)));
  ASSERT_TRUE(WaitUntil([&] {
    engine.Pass(kInFlight);
    return engine.Total() == kClients * 20u;
  }));
}

}  // namespace
}  // namespace brevanto
