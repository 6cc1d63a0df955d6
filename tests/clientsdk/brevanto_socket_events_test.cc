// The socket client's handling of each client event, its port checks and the application's
// activation changes, with client objects that the test drives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientsdk/client_loop_fixture.h"
#include "clientsdk/connection/brevanto_socket.h"
#include "support/captured_stderr.h"
#include "support/wait_until.h"

namespace brevanto::client {
namespace {

using brevanto_test::CapturedStderr;
using Kind = WebSocketEvent::Kind;

constexpr int kEventsTestPort = 4500;

class SocketEventsTest : public brevanto_test::ClientLoopFixture {
 protected:
  // Hands `event` to the socket and returns once the work it queued has run.
  void Feed(const WebSocketEvent& event) {
    // The event is delivered on the loop, and Flush then lets through whatever the event queued
    // there, so the checks that follow see its full effect.
    OnLoop([&] { socket_->didReceive(event); });
    Flush();
  }
  // Waits for at least `count` connects since the counter was last zeroed. It cannot show that no
  // further one happened; the tests compare the counter directly for that.
  bool ConnectsReach(int count) {
    return brevanto_test::WaitUntil([&] { return probe_.connects.load() >= count; });
  }
};

TEST_F(SocketEventsTest, EachEventSetsTheFlagsAndRetriesOnlyWhereItShould) {
  struct Case {
    Kind kind;
    bool flag;
    bool retries;
    bool attempting_after;
  };
  // `flag` decides only for reconnectSuggested, which retries when it is true and does nothing
  // when it is false. A cancelled event starts no retry and leaves the attempt marked as under
  // way.
  for (const Case& c : std::vector<Case>{{Kind::disconnected, false, true, false},
                                         {Kind::error, false, true, false},
                                         {Kind::peerClosed, false, true, true},
                                         {Kind::reconnectSuggested, true, true, false},
                                         {Kind::reconnectSuggested, false, false, true},
                                         {Kind::cancelled, false, false, true},
                                         {Kind::viabilityChanged, false, false, true},
                                         {Kind::binary, false, false, true},
                                         {Kind::ping, false, false, true}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The probe is shared by all cases, so its count restarts with each new socket.
    probe_.connects = 0;
    socket_ = MakeSocket(probe_.Silent());
    socket_->startSocket(kEventsTestPort);
    ASSERT_TRUE(ConnectsReach(1));
    WebSocketEvent event;
    event.kind = c.kind;
    event.flag = c.flag;
    event.code = 1001;
    Feed(event);
    // The retry's stop ends the attempt before the event's own flag matters.
    EXPECT_EQ(OnLoop([&] { return socket_->isAttemptingConnection(); }), c.attempting_after && !c.retries);
    EXPECT_FALSE(OnLoop([&] { return socket_->isConnected(); }));
    // Any event, even a ping, marks the stuck check as done. The cases without a retry rely on
    // this: otherwise the restart after 2 s would fall into the 4 s below and add a connect.
    EXPECT_TRUE(OnLoop([&] { return socket_->hasCheckedForStuckSocket(); }));
    // The first retry is due 4 s after the failure, so this step just reaches it.
    Advance(4000);
    if (c.retries) {
      EXPECT_TRUE(ConnectsReach(2));
      EXPECT_EQ(OnLoop([&] { return socket_->currentRetry(); }), 1);
    } else {
      EXPECT_EQ(probe_.connects.load(), 1);
    }
    // Ends this case's socket before the next case zeroes the shared count, to which a leftover
    // retry would otherwise add.
    OnLoop([this] { socket_.reset(); });
  }
}

TEST_F(SocketEventsTest, TextsGoToTheDelegateAndAConnectResetsTheSeries) {
  auto texts = std::make_shared<brevanto_test::RecordedTexts>();
  socket_ = MakeSocket(probe_.Silent());
  socket_->setDelegate(texts);
  socket_->startSocket(kEventsTestPort);
  ASSERT_TRUE(ConnectsReach(1));
  WebSocketEvent error;
  error.kind = Kind::error;
  // Raises the retry number to 1, so that the later drop to 0 can only come from the connected
  // event.
  Feed(error);
  Advance(4000);
  ASSERT_TRUE(ConnectsReach(2));
  EXPECT_EQ(OnLoop([&] { return socket_->currentRetry(); }), 1);
  WebSocketEvent connected;
  connected.kind = Kind::connected;
  Feed(connected);
  EXPECT_EQ(OnLoop([&] { return socket_->currentRetry(); }), 0);
  WebSocketEvent text;
  text.kind = Kind::text;
  text.text = R"(["report_nag",{}])";
  Feed(text);
  ASSERT_TRUE(texts->texts.WaitFor(1));
  EXPECT_EQ(texts->texts.Items()[0], text.text);
  // While connected, a start changes nothing; the next failure waits 4 s again.
  socket_->startSocket(kEventsTestPort);
  Flush();
  EXPECT_EQ(probe_.connects.load(), 2);
  Feed(error);
  // Stops 1 ms short of the delay, then steps over it, which pins the wait to exactly 4000 ms
  // instead of merely at most that long.
  Advance(3999);
  EXPECT_EQ(probe_.connects.load(), 2);
  Advance(1);
  EXPECT_TRUE(ConnectsReach(3));
}

TEST_F(SocketEventsTest, OnlyAnAttemptStillSilentAfterTwoSecondsIsRestartedAndOnlyBeforeTheFirstEvent) {
  // An attempt that failed at once is left to the back-off: no extra start at 2 s.
  socket_ = MakeSocket(probe_.Silent());
  socket_->startSocket(kEventsTestPort);
  ASSERT_TRUE(ConnectsReach(1));
  WebSocketEvent error;
  error.kind = Kind::error;
  Feed(error);
  // Runs past the 2 s mark of the stuck check but stays short of the 4 s retry, so a wrong extra
  // start would show up as a second connect.
  Advance(3999);
  EXPECT_EQ(probe_.connects.load(), 1);
  Advance(1);
  EXPECT_TRUE(ConnectsReach(2));
  OnLoop([this] { socket_.reset(); });

  // A silent attempt is restarted after 2 s, until the process has seen an event.
  probe_.connects = 0;
  socket_ = MakeSocket(probe_.Silent());
  socket_->startSocket(kEventsTestPort);
  ASSERT_TRUE(ConnectsReach(1));
  Advance(BrevantoSocket::kStuckSocketCheckMs - 1);
  EXPECT_EQ(probe_.connects.load(), 1);
  Advance(1);
  EXPECT_TRUE(ConnectsReach(2));
  WebSocketEvent connected;
  connected.kind = Kind::connected;
  Feed(connected);
  WebSocketEvent closed;
  // The closed connection leads to a third connect after 4 s. That attempt is as silent as the
  // first one, yet twice the check period passes without a restart, because events have been seen
  // by then. The three connects are the start, the stuck restart and this retry.
  closed.kind = Kind::peerClosed;
  Feed(closed);
  Advance(4000);
  EXPECT_TRUE(ConnectsReach(3));
  Advance(BrevantoSocket::kStuckSocketCheckMs * 2);
  EXPECT_EQ(probe_.connects.load(), 3);
}

TEST_F(SocketEventsTest, PortsOutsideTheRangeAreRefusedWithTheirOwnLines) {
  CapturedStderr log(dir_.File("stderr"));
  socket_ = MakeSocket(probe_.Silent());
  // With no port stored the answer is 0, and the read itself logs the line counted next.
  EXPECT_EQ(socket_->currentPort(), 0);
  EXPECT_EQ(log.Count("Port not set. Brevanto cannot continue.\n"), 1u);
  // 0 and 65536 lie just outside the range 1 to 65535. The last value is 2^32 + 80, which would
  // become the valid port 80 if it were cut to 32 bits, so the range has to be checked on the full
  // 64-bit number.
  for (int64_t port : {0LL, 65536LL, -1LL, 4294967296LL + 80}) {
    socket_->startSocket(port);
    socket_->setCurrentPort(port);
    EXPECT_EQ(log.Count("Invalid port number: " + std::to_string(port) + ". Brevanto cannot start.\n"), 1u);
    EXPECT_EQ(log.Count("Invalid port number: " + std::to_string(port) + ". Port must be a valid port number.\n"), 1u);
  }
  Flush();
  EXPECT_EQ(probe_.connects.load(), 0);
  EXPECT_EQ(socket_->currentPort(), 0);
  // A refused port must not reach the defaults either, or a later socket would pick it up from
  // there.
  EXPECT_EQ(defaults_->getInt64(BrevantoSocket::kPortKey), std::nullopt);

  socket_->setCurrentPort(65535);
  // A second socket reads the value back, which shows that the port lives in the shared defaults
  // and not just in the object that set it.
  EXPECT_EQ(MakeSocket(probe_.Silent())->currentPort(), 65535);
}

TEST_F(SocketEventsTest, ActivationChangesStopAndStartTheConnectionUnlessSuppressed) {
  socket_ = MakeSocket(probe_.Silent());
  std::atomic<int> questions{0};
  // Answers at once with true and counts how often it is asked, so the count shows whether a
  // notice led to the permission check.
  socket_->setVpnPermissionCheck([&questions](std::function<void(bool)> answer) {
    questions.fetch_add(1);
    answer(true);
  });
  socket_->startSocket(kEventsTestPort);
  ASSERT_TRUE(ConnectsReach(1));
  WebSocketEvent connected;
  connected.kind = Kind::connected;
  Feed(connected);

  // Suppressed: neither notice changes anything.
  socket_->setSuppressLifecycle(true);
  // Set while the notices are still suppressed, so the suppression alone explains why resigning
  // does not close the connection.
  defaults_->setBool(BrevantoSocket::kRespondsToLifeCycleEventsKey, true);
  center_.Post(kApplicationDidResignActive);
  center_.Post(kApplicationDidBecomeActive);
  Flush();
  EXPECT_TRUE(OnLoop([&] { return socket_->isConnected(); }));
  EXPECT_FALSE(OnLoop([&] { return socket_->isInBackground(); }));
  EXPECT_EQ(questions.load(), 0);

  // Resigning stops the connection (when the defaults ask for it) with a normal close.
  socket_->setSuppressLifecycle(false);
  center_.Post(kApplicationDidResignActive);
  Flush();
  EXPECT_TRUE(OnLoop([&] { return socket_->isInBackground(); }));
  EXPECT_FALSE(OnLoop([&] { return socket_->isConnected(); }));
  EXPECT_EQ(probe_.lastCloseCode.load(), 1000);

  // Becoming active with the VPN configuration known connects again, and restarts an
  // attempt that is still under way 2 s later.
  center_.Post(kApplicationDidBecomeActive);
  ASSERT_TRUE(ConnectsReach(2));
  EXPECT_FALSE(OnLoop([&] { return socket_->isInBackground(); }));
  EXPECT_EQ(questions.load(), 1);
  // The new attempt was given no event and so is still pending when the recheck comes due, which
  // makes it start a third connect.
  Advance(BrevantoSocket::kForegroundRecheckMs);
  EXPECT_TRUE(ConnectsReach(3));
}

}  // namespace
}  // namespace brevanto::client
