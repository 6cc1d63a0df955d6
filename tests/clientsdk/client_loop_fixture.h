// A client main loop on a thread of its own, with private defaults and notifications, and a
// probe around the socket's client objects, for the tests of the local API connection.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/hostbridge/notices.h"
#include "clientsdk/analytics/ulp_data.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/connection/brevanto_socket.h"
#include "clientsdk/connection/web_socket_client.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "platform/inbox.h"
#include "rtc_base/time_utils.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace brevanto_test {

// Counts the connects of the socket's client objects and the events they delivered, and can
// stand in a client object that never connects.
class ClientProbe {
 public:
  // Real libwebsockets client objects, counted.
  brevanto::client::WebSocketClient::Factory Real() {
    return [this](int port, foundation::MainLoop& loop, brevanto::client::WebSocketClient::EventReceiver receiver) {
      ports_.Add(port);
      auto inner = brevanto::client::makeLocalApiWebSocket(
          port, loop, [this, receiver](const brevanto::client::WebSocketEvent& event) {
            receiver(event);
            events.fetch_add(1);
          });
      return std::make_unique<Counted>(this, std::move(inner));
    };
  }
  // Client objects that only count; the test feeds events through the socket.
  brevanto::client::WebSocketClient::Factory Silent() {
    return [this](int port, foundation::MainLoop&, brevanto::client::WebSocketClient::EventReceiver) {
      ports_.Add(port);
      return std::make_unique<Counted>(this, nullptr);
    };
  }

  std::atomic<int> connects{0};
  std::atomic<int> events{0};
  std::atomic<int> writes{0};
  std::atomic<int> lastCloseCode{-1};
  Inbox<int> ports_;

 private:
  class Counted : public brevanto::client::WebSocketClient {
   public:
    Counted(ClientProbe* probe, std::unique_ptr<WebSocketClient> inner) : probe_(probe), inner_(std::move(inner)) {}
    void connect() override {
      probe_->connects.fetch_add(1);
      if (inner_) inner_->connect();
    }
    void write(const std::string& text) override {
      probe_->writes.fetch_add(1);
      if (inner_) inner_->write(text);
    }
    void disconnect(uint16_t code) override {
      probe_->lastCloseCode.store(code);
      if (inner_) inner_->disconnect(code);
    }

   private:
    ClientProbe* probe_;
    std::unique_ptr<WebSocketClient> inner_;
  };
};

// Keeps the texts that the socket hands on.
class RecordedTexts : public brevanto::client::WsMessageDelegate {
 public:
  void messageReceived(const std::string& message) override { texts.Add(message); }
  Inbox<std::string> texts;
};

class ClientLoopFixture : public ::testing::Test {
 protected:
  // Runs `job` on the loop, after the jobs due by now, and returns its value.
  template <class Job>
  auto OnLoop(Job job) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    loop_.postDelayed(0, [&task] { task(); });
    return result.get();
  }

  void SetUp() override {
    runner_ = std::thread([this] { loop_.run(); });
    daemon_ready_token_ = center_.AddObserver(brevanto::kDaemonReadyNotification,
                                              [this](const std::string&, const std::string&) { daemonReady_.fetch_add(1); });
  }
  void TearDown() override {
    center_.RemoveObserver(daemon_ready_token_);
    if (socket_) OnLoop([this] { socket_.reset(); });
    loop_.quit();
    runner_.join();
  }

  std::shared_ptr<brevanto::client::BrevantoSocket> MakeSocket(
      brevanto::client::WebSocketClient::Factory factory,
      brevanto::client::ProcessRole role = brevanto::client::ProcessRole::application) {
    brevanto::client::BrevantoSocket::Environment env;
    env.loop = &loop_;
    env.defaults = defaults_;
    env.center = &center_;
    env.makeClient = std::move(factory);
    env.role = role;
    return brevanto::client::BrevantoSocket::create(std::move(env));
  }

  // A handler of the application on `socket_`, with analytics that reach no session bus.
  std::shared_ptr<brevanto::client::BrevantoHandler> MakeApplicationHandler(
      std::function<std::shared_ptr<brevanto::client::TunnelHelper>()> helper = nullptr) {
    brevanto::client::ULPData::Environment analytics;
    analytics.loop = &loop_;
    analytics.defaults = defaults_;
    analytics.sessionBusAddress = "unix:path=" + dir_.File("no-bus");
    brevanto::client::BrevantoHandler::Environment env;
    env.loop = &loop_;
    env.socket = socket_;
    env.defaults = defaults_;
    env.center = &center_;
    env.role = brevanto::client::ProcessRole::application;
    env.analytics = brevanto::client::ULPData::create(std::move(analytics));
    env.tunnelHelper = std::move(helper);
    return brevanto::client::BrevantoHandler::create(std::move(env));
  }

  // Drops the test's reference to `object` and waits until no job holds it any more, so that
  // it never outlives the fixture.
  template <class T>
  static void Release(std::shared_ptr<T>& object) {
    std::weak_ptr<T> weak = object;
    object.reset();
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  }
  // Returns once the jobs due by now have run.
  void Flush() {
    OnLoop([] { return 0; });
  }
  void Advance(int64_t ms) {
    clock_.AdvanceTimeMillis(ms);
    Flush();
  }

  rtc::ScopedFakeClock clock_;
  foundation::MainLoop loop_;
  TempDir dir_;
  std::shared_ptr<foundation::DefaultsStore> defaults_ = std::make_shared<foundation::DefaultsStore>(dir_.path(), "defaults");
  // Lives as long as the process: an object that a job still held when the test ended may
  // remove its observers after the fixture has gone.
  static foundation::NotificationCenter& Center() {
    static foundation::NotificationCenter* const center = new foundation::NotificationCenter();
    return *center;
  }
  foundation::NotificationCenter& center_ = Center();
  std::atomic<int> daemonReady_{0};
  uint64_t daemon_ready_token_ = 0;
  ClientProbe probe_;
  std::shared_ptr<brevanto::client::BrevantoSocket> socket_;
  std::thread runner_;
};

}  // namespace brevanto_test
