// The local API connection against the real tunnel host, one host for the whole group.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "PacketTunnel/provider_channel.h"
#include "PacketTunnel/provider_channel_protocol.h"
#include "app/api/api_test_client.h"
#include "clientsdk/shared_host_fixture.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "daemon/host_process.h"
#include "support/wait_until.h"

namespace brevanto::client {
namespace {

using brevanto_test::HostProcess;
using brevanto_test::WaitUntil;
using std::chrono::seconds;

// The host and its output carry over from one test to the next, so log lines from earlier tests
// may already be there. Tests that count repeated lines have to compare with a count taken at
// their start.
class HostSocketTest : public brevanto_test::SharedHostFixture {
 protected:

  // A message on the host's provider channel; true once it was answered.
  static bool ChannelMessage(const std::string& text) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the
    // terminator.
    std::strncpy(address.sun_path, host_->SocketPath().c_str(), sizeof(address.sun_path) - 1);
    // Limits each wait for data to 30 seconds, so a host that never answers makes the message fail
    // instead of blocking the test run.
    timeval timeout = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ChannelFrame reply;
    // The steps stop at the first failure, so a failed connect writes nothing. Only a complete
    // reply frame counts as an answer; its content is not looked at.
    const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                          WriteChannelFrame(fd, provider_channel::kMessageWithReply, text) &&
                          ReadChannelFrame(fd, &reply) == FrameRead::kFrame;
    close(fd);
    return answered;
  }
  // Counts matches that do not overlap, so "aa" occurs once in "aaa". `part` must not be empty,
  // because the search moves forward by its length.
  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
  }

};


TEST_F(HostSocketTest, AnApplicationSocketConnectsAndItsRequestsComeBackThroughTheHandler) {
  socket_ = MakeSocket(probe_.Real());
  BrevantoHandler::Environment env;
  env.loop = &loop_;
  env.socket = socket_;
  env.defaults = defaults_;
  env.center = &center_;
  env.role = ProcessRole::application;
  std::shared_ptr<BrevantoHandler> handler = BrevantoHandler::create(std::move(env));
  brevanto_test::Inbox<Json::Value> states;
  // Registered before the socket starts, so no state report can arrive without a listener.
  handler->registerCallBacks("report_current_state",
                             [&states](const std::string&, const Json::Value& payload) { states.Add(payload); });

  socket_->startSocket(port_);
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return socket_->isConnected(); }); }, seconds(30)))
      << host_->Stderr();
  EXPECT_EQ(daemonReady_.load(), 1);
  handler->sendCommand(BrevantoHandler::commandJSON("request_current_state", Json::Value(Json::objectValue)));
  ASSERT_TRUE(states.WaitFor(1, seconds(30))) << host_->Stderr();
  EXPECT_TRUE(states.Items()[0].isObject());
  // Checked again after the round trip: the exchange of a command and its report must not announce
  // the daemon a second time.
  EXPECT_EQ(daemonReady_.load(), 1);
  const std::string log = host_->Stderr();
  EXPECT_EQ(log.find("rejecting"), std::string::npos) << log;

  // The host's own handler connects to its engine too, and the host still announced the
  // engine once.
  ASSERT_TRUE(WaitUntil([&] { return host_->Stderr().find("The local API socket is connected") != std::string::npos; },
                        seconds(60)))
      << host_->Stderr();
  EXPECT_EQ(Occurrences(host_->Stdout(), "daemonReady\n"), 1u) << host_->Stdout();
  socket_->stopSocket();
  Flush();
  // The callback refers to `states`, which is declared after `handler` and destroyed before it, so
  // the handler is let go while the inbox still exists.
  Release(handler);
}

TEST_F(HostSocketTest, HelloAndGoodbyeSuspendAndRestartTheMessagingTimer) {
  const std::string started = "startExtensionMessaging on port: " + std::to_string(port_);
  const std::string suspended = "The extension messaging timer is suspended";
  // Both counts are taken before the first message, so the checks below measure only what this
  // test causes.
  const size_t starts = Occurrences(host_->Stderr(), started);
  const size_t suspensions = Occurrences(host_->Stderr(), suspended);
  ASSERT_TRUE(ChannelMessage("goodbye"));
  // Each message waits for its log line before the next is sent, since the reply alone does not
  // show that the timer has changed. "goodbye" starts the messaging and "hello" suspends it.
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(host_->Stderr(), started) == starts + 1; }, seconds(30)))
      << host_->Stderr();
  ASSERT_TRUE(ChannelMessage("hello"));
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(host_->Stderr(), suspended) == suspensions + 1; }, seconds(30)))
      << host_->Stderr();
  ASSERT_TRUE(ChannelMessage("goodbye"));
  // The second start shows that a suspended timer can be started again, giving two starts and one
  // suspension in all.
  EXPECT_TRUE(WaitUntil([&] { return Occurrences(host_->Stderr(), started) == starts + 2; }, seconds(30)));
}

}  // namespace
}  // namespace brevanto::client
