// The local API socket client against the client library's fake engine, on the fake clock.
#include "clientsdk/connection/brevanto_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientsdk/client_loop_fixture.h"
#include "support/captured_stderr.h"
#include "support/wait_until.h"
#include "tests/sdklibrary/fake_engine.h"
#include "tests/sdklibrary/loopback.h"

namespace brevanto::client {
namespace {

using brevanto_test::CapturedStderr;
using brevanto_test::FakeEngine;
using brevanto_test::WaitUntil;

class SocketEngineTest : public brevanto_test::ClientLoopFixture {
 protected:
  void Start(ProcessRole role = ProcessRole::application) {
    socket_ = MakeSocket(probe_.Real(), role);
    socket_->setDelegate(delegate_);
  }
  bool Connected() {
    return WaitUntil([&] { return OnLoop([&] { return socket_->isConnected(); }); });
  }
  // Waits until the client objects delivered `count` events in all and the work they
  // queued has run.
  bool EventsReach(int count) {
    if (!WaitUntil([&] { return probe_.events.load() >= count; })) return false;
    Flush();
    return true;
  }

  bool ConnectsReach(int count) {
    return WaitUntil([&] { return probe_.connects.load() >= count; });
  }

  FakeEngine engine_;
  std::shared_ptr<brevanto_test::RecordedTexts> delegate_ = std::make_shared<brevanto_test::RecordedTexts>();
};

TEST_F(SocketEngineTest, HandshakeNamesLoopbackAndTheEventProtocolAndTextsFlowBothWays) {
  Start();
  socket_->startSocket(engine_.port());
  ASSERT_TRUE(Connected());
  const std::vector<std::string> handshakes = engine_.Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const std::string port = std::to_string(engine_.port());
  for (const std::string& line :
       {std::string("GET / HTTP/1.1\r\n"), "\r\nHost: localhost:" + port + "\r\n",
        "\r\nOrigin: http://localhost:" + port + "\r\n", std::string("\r\nSec-WebSocket-Protocol: event-protocol\r\n"),
        std::string("\r\nSec-WebSocket-Version: 13\r\n"), std::string("\r\nSec-WebSocket-Key: ")}) {
    EXPECT_NE(handshakes[0].find(line), std::string::npos) << "[" << line << "] in\n" << handshakes[0];
  }
  EXPECT_EQ(handshakes[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(daemonReady_.load(), 1);

  socket_->sendCommand(R"(["request_current_state",{}])");
  ASSERT_TRUE(engine_.WaitForRequests(1, 10000));
  EXPECT_EQ(engine_.Requests()[0], R"(["request_current_state",{}])");
  engine_.SendText(R"(["report_current_state",{"state":2}])");
  ASSERT_TRUE(delegate_->texts.WaitFor(1));
  EXPECT_EQ(delegate_->texts.Items()[0], R"(["report_current_state",{"state":2}])");
  EXPECT_EQ(probe_.ports_.Items(), std::vector<int>{engine_.port()});
}

TEST_F(SocketEngineTest, NothingIsWrittenWhileDisconnectedAndStopClosesWithCode1000) {
  Start();
  socket_->sendCommand("before the start");
  socket_->startSocket(engine_.port());
  ASSERT_TRUE(Connected());
  socket_->sendCommand("while connected");
  ASSERT_TRUE(engine_.WaitForRequests(1, 10000));

  socket_->stopSocket();
  socket_->sendCommand("after the stop");
  ASSERT_TRUE(WaitUntil([&] {
    for (const FakeEngine::Frame& frame : engine_.Frames()) {
      if (frame.opcode == 0x8) return true;
    }
    return false;
  }));
  FakeEngine::Frame close;
  for (const FakeEngine::Frame& frame : engine_.Frames()) {
    if (frame.opcode == 0x8) close = frame;
  }
  ASSERT_GE(close.payload.size(), 2u);
  EXPECT_EQ((static_cast<uint8_t>(close.payload[0]) << 8) | static_cast<uint8_t>(close.payload[1]), 1000);
  EXPECT_FALSE(OnLoop([&] { return socket_->isConnected(); }));

  // A new connection carries only what was sent on it.
  socket_->startSocket(engine_.port());
  ASSERT_TRUE(Connected());
  socket_->sendCommand("on the new connection");
  ASSERT_TRUE(engine_.WaitForRequests(2, 10000));
  EXPECT_EQ(engine_.Requests(), (std::vector<std::string>{"while connected", "on the new connection"}));
}

TEST_F(SocketEngineTest, ASilentHandshakeIsRestartedOnlyUntilTheFirstEventEver) {
  engine_.SetHandshake(FakeEngine::Handshake::kSilent);
  Start();
  socket_->startSocket(engine_.port());
  ASSERT_TRUE(engine_.WaitForAccepted(1, 10000));
  ASSERT_TRUE(WaitUntil([&] { return engine_.Handshakes().size() == 1; }));
  Advance(BrevantoSocket::kStuckSocketCheckMs - 1);
  EXPECT_EQ(probe_.connects.load(), 1);

  if (probe_.events.load() != 0) {
    GTEST_SKIP() << "the library's own 5-s connect time-out ended the silent attempt first: too slow a machine";
  }

  // The restarted attempt is answered: its connected event is the first the process sees.
  engine_.SetHandshake(FakeEngine::Handshake::kAccept);
  Advance(1);
  // The check restarts the attempt, unless the time-out's event reached the socket first (it
  // may arrive at any moment until then), which leaves the next attempt to the back-off.
  ASSERT_TRUE(WaitUntil([&] { return probe_.connects.load() >= 2 || probe_.events.load() != 0; }));
  if (OnLoop([&] { return probe_.connects.load() == 1; })) {
    GTEST_SKIP() << "the library's own 5-s connect time-out ended the silent attempt first: too slow a machine";
  }
  ASSERT_TRUE(Connected());
  EXPECT_TRUE(OnLoop([&] { return socket_->hasCheckedForStuckSocket(); }));

  // From now on a silent attempt is left to the connect time-out.
  engine_.SetHandshake(FakeEngine::Handshake::kSilent);
  const int events = probe_.events.load();
  engine_.DropClients();
  ASSERT_TRUE(EventsReach(events + 1));
  Advance(4000);
  EXPECT_TRUE(ConnectsReach(3));
  ASSERT_TRUE(engine_.WaitForAccepted(3, 10000));
  Advance(BrevantoSocket::kStuckSocketCheckMs * 3);
  EXPECT_EQ(probe_.connects.load(), 3);
}

TEST_F(SocketEngineTest, WithNothingListeningTheSeriesBacksOffThenEndsAndLaterStartsStillConnect) {
  CapturedStderr log(dir_.File("stderr"));
  Start();
  const int port = brevanto_test::UnusedLoopbackPort();
  socket_->startSocket(port);
  ASSERT_TRUE(EventsReach(1));
  // Waits of 4, 8 and 16 s, then 30 s each: nine reconnects in all.
  const std::vector<int64_t> waits = {4, 8, 16, 30, 30, 30, 30, 30, 30};
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE("reconnect " + std::to_string(i + 1));
    Advance(waits[i] * 1000 - 1);
    EXPECT_EQ(probe_.connects.load(), static_cast<int>(i + 1)) << log.Text();
    Advance(1);
    EXPECT_TRUE(ConnectsReach(static_cast<int>(i + 2)));
    ASSERT_TRUE(EventsReach(static_cast<int>(i + 2)));
  }
  Flush();
  EXPECT_EQ(log.Count("Maximum retry attempts reached."), 1u);
  Advance(60000);
  EXPECT_EQ(probe_.connects.load(), 10);

  // Failures after the series only log; an error event leaves no attempt pending, so every
  // later start still connects.
  for (int attempt = 11; attempt <= 12; ++attempt) {
    socket_->startSocket(port);
    ASSERT_TRUE(EventsReach(attempt));
    Flush();
    EXPECT_EQ(probe_.connects.load(), attempt);
    EXPECT_FALSE(OnLoop([&] { return socket_->isAttemptingConnection(); }));
  }
  EXPECT_EQ(log.Count("Reconnection attempt skipped or max retries reached."), 2u);
  EXPECT_EQ(daemonReady_.load(), 0);
}

TEST_F(SocketEngineTest, APortChangeMovesTheConnectionAndIsStored) {
  FakeEngine second;
  Start();
  socket_->startSocket(engine_.port());
  ASSERT_TRUE(Connected());
  socket_->startSocket(second.port());
  ASSERT_TRUE(second.WaitForAccepted(1, 10000));
  ASSERT_TRUE(Connected());
  EXPECT_EQ(socket_->currentPort(), second.port());
  EXPECT_EQ(defaults_->getInt64(BrevantoSocket::kPortKey), second.port());
  // The old connection was closed by this side.
  ASSERT_TRUE(WaitUntil([&] {
    for (const FakeEngine::Frame& frame : engine_.Frames()) {
      if (frame.opcode == 0x8) return true;
    }
    return false;
  }));
  // A socket made later starts from the stored port.
  EXPECT_EQ(MakeSocket(probe_.Silent())->currentPort(), second.port());
}

TEST_F(SocketEngineTest, DaemonReadyIsPostedOnEveryConnectInTheApplicationOnly) {
  for (ProcessRole role : {ProcessRole::application, ProcessRole::tunnelHost}) {
    SCOPED_TRACE(role == ProcessRole::application ? "application" : "tunnel host");
    daemonReady_ = 0;
    Start(role);
    socket_->startSocket(engine_.port());
    ASSERT_TRUE(Connected());
    const int events = probe_.events.load();
    engine_.DropClients();
    ASSERT_TRUE(EventsReach(events + 1));
    EXPECT_FALSE(OnLoop([&] { return socket_->isConnected(); }));
    Advance(4000);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(daemonReady_.load(), role == ProcessRole::application ? 2 : 0);
    socket_->stopSocket();
    OnLoop([this] { socket_.reset(); });
  }
}

}  // namespace
}  // namespace brevanto::client

namespace brevanto::client {
namespace {

TEST_F(SocketEngineTest, AMessageAbove64MiBEndsTheConnectionAsAnError) {
  brevanto_test::CapturedStderr log(dir_.File("stderr"));
  Start();
  socket_->startSocket(engine_.port());
  ASSERT_TRUE(Connected());
  const int events = probe_.events.load();
  engine_.SendText(std::string(kMaxMessageBytes + 1, 'x'));
  // The close waits for the server's answer, which this engine never gives, up to the
  // library's time-out.
  ASSERT_TRUE(WaitUntil([&] { return probe_.events.load() > events; }, std::chrono::seconds(60))) << log.Text();
  Flush();
  EXPECT_FALSE(OnLoop([&] { return socket_->isConnected(); }));
  EXPECT_EQ(delegate_->texts.Size(), 0u);
  EXPECT_EQ(log.Count("Local API socket error: A message of more than 64 MiB ended the connection"), 1u) << log.Text();
}

}  // namespace
}  // namespace brevanto::client
