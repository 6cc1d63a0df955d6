// A profile manager whose tunnel connection carries provider messages to a host-side
// stand-in of the provider channel, which answers each message as the test scripts it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PacketTunnel/provider_channel.h"
#include "PacketTunnel/provider_channel_protocol.h"
#include "client_loop_fixture.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "tunnel_helper_fakes.h"

namespace brevanto_test {

namespace pc = brevanto::provider_channel;
using brevanto::ChannelFrame;

// A tunnel connection with a status the test sets, whose provider messages go over a real
// provider channel connection.
class FakeProviderConnection : public FakeTunnelConnection, public brevanto::client::TunnelProviderSession {
 public:
  FakeProviderConnection(foundation::MainLoop& loop, const std::string& socketPath)
      : FakeTunnelConnection(loop), channel_(brevanto::client::ProviderMessageChannel::create(loop, socketPath)) {}
  std::optional<PlatformError> sendProviderMessage(std::string message, ResponseHandler handler) override {
    return channel_->sendProviderMessage(std::move(message), std::move(handler));
  }

 private:
  std::shared_ptr<brevanto::client::ProviderMessageChannel> channel_;
};

// The host's end: answers each message with the next scripted frame (data "[]" when the
// script is empty); a held message waits until Release(), which returns once that message
// has taken its frame, so that a message sent afterwards gets the frame after it.
class StandInHost {
 public:
  explicit StandInHost(const std::string& path) : channel_(Options(path)) {}
  ~StandInHost() {
    Release();
    channel_.close();
  }
  bool Open() {
    std::string error;
    if (channel_.open(&error) != brevanto::ProviderChannel::OpenResult::kOpened) return false;
    channel_.start([this](const ChannelFrame& request) { return Answer(request); });
    return true;
  }
  void Script(std::vector<ChannelFrame> frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ChannelFrame& frame : frames) script_.push_back(std::move(frame));
  }
  // The next message whose text is `text` waits for Release() and is then answered.
  void Hold(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = text;
    held_ = false;
  }
  void Release() {
    std::unique_lock<std::mutex> lock(mutex_);
    hold_.reset();
    open_ = true;
    changed_.notify_all();
    // Each connection has a thread of its own at the host: without this wait, a message on
    // a new connection could take the held message's frame.
    changed_.wait(lock, [this] { return !answering_; });
  }
  bool Holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  static brevanto::ProviderChannel::Options Options(const std::string& path) {
    brevanto::ProviderChannel::Options options;
    options.path = path;
    options.ownUid = getuid();
    return options;
  }
  std::optional<ChannelFrame> Answer(const ChannelFrame& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    received_.push_back(request.payload);
    if (hold_ && *hold_ == request.payload) {
      hold_.reset();
      held_ = true;
      open_ = false;
      answering_ = true;
      changed_.wait(lock, [this] { return open_; });
    }
    ChannelFrame next{pc::kReplyData, "[]"};
    if (!script_.empty()) {
      next = script_.front();
      script_.pop_front();
    }
    answering_ = false;
    changed_.notify_all();
    return next;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ChannelFrame> script_;   // guarded by mutex_
  std::optional<std::string> hold_;   // guarded by mutex_
  bool held_ = false;                 // guarded by mutex_
  bool open_ = true;                  // guarded by mutex_
  bool answering_ = false;            // a held message has not taken its frame; guarded by mutex_
  std::vector<std::string> received_;  // guarded by mutex_
  brevanto::ProviderChannel channel_;
};

// Thread-safe record of what a profile manager handed on.
class ReplySink {
 public:
  void Parsed(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    parsed_.push_back(std::move(text));
  }
  void Delivered(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_.push_back(text);
  }
  void Logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> parsed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parsed_;
  }
  std::vector<std::string> delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> parsed_;     // guarded by mutex_
  std::vector<std::string> delivered_;  // guarded by mutex_
  std::vector<std::string> lines_;      // guarded by mutex_
};

class ProviderMessagingFixture : public ClientLoopFixture {
 protected:
  void SetUp() override {
    ClientLoopFixture::SetUp();
    preferences_ = std::make_shared<FakeVpnPreferences>(loop_);
    connection_ = std::make_shared<FakeProviderConnection>(loop_, socket_);
    brevanto::client::TunnelHelper::Environment env;
    env.loop = &loop_;
    env.preferences = preferences_;
    env.connection = connection_;
    env.defaults = defaults_;
    env.center = &center_;
    env.log = [sink = sink_](const std::string& line) { sink->Logged(line); };
    env.now = [this] { return wallClock_.load(); };
    env.parseEvents = [sink = sink_](std::string text) { sink->Parsed(std::move(text)); };
    env.deliverEvent = [sink = sink_](const char* text) {
      sink->Delivered(text);
      return -1;
    };
    helper_ = brevanto::client::TunnelHelper::create(std::move(env));
    // A profile in use, as after the first setup.
    OnLoop([this] {
      helper_->setVPNManager(nullptr);
      return 0;
    });
    SetStatus(NEVPNStatus::connected);
  }
  void TearDown() override {
    OnLoop([this] {
      helper_.reset();
      connection_.reset();
      return 0;
    });
    host_.reset();
    ClientLoopFixture::TearDown();
  }
  void SetStatus(NEVPNStatus status) {
    OnLoop([this, status] {
      connection_->Notify(status);
      return 0;
    });
  }
  void Send(const std::string& text) { helper_->sendMessageToExtension(text); }
  // Waits until the host has received `count` messages in all.
  bool HostReceived(size_t count) {
    return WaitUntil([&] { return host_->Received().size() >= count; });
  }
  void StartHost() {
    host_ = std::make_unique<StandInHost>(socket_);
    ASSERT_TRUE(host_->Open());
  }

  const std::string socket_ = dir_.File("provider.sock");
  std::atomic<double> wallClock_{1'700'000'000.0};
  std::shared_ptr<ReplySink> sink_ = std::make_shared<ReplySink>();
  std::shared_ptr<FakeVpnPreferences> preferences_;
  std::shared_ptr<FakeProviderConnection> connection_;
  std::shared_ptr<brevanto::client::TunnelHelper> helper_;
  std::unique_ptr<StandInHost> host_;
};

}  // namespace brevanto_test
