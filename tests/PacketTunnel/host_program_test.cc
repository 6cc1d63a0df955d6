// The tunnel host program as a child process with its own folders, device and channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PacketTunnel/provider_channel.h"
#include "PacketTunnel/channel_test_client.h"
#include "PacketTunnel/provider_channel_protocol.h"
#include "app/api/api_test_client.h"
#include "daemon/host_process.h"
#include "support/json_text.h"
#include "support/temp_dir.h"

namespace {

namespace pc = brevanto::provider_channel;
using brevanto::ChannelFrame;
using brevanto_test::HostProcess;
using brevanto_test::kStartTimeout;
using brevanto_test::kStopTimeout;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Each test gets its own fixture, and so new folders and a port. Hosts started one after another
// within a test share them, so one has to end before the next starts with the same arguments. The
// folders outlive the hosts, which are locals of the test bodies.
class HostProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> Args() const {
    return {"--api-port", std::to_string(port_), "--data-dir", data_.path(), "--log-dir", logs_.path(),
            "--resource-dir", resources_.path(), "--no-startup-connect"};
  }
  // Connects to the host's channel.
  static int Channel(const HostProcess& host) { return brevanto_test::ConnectToChannel(host.SocketPath()); }
  // A missing reply comes back as kind 0, so a comparison with the expected kind fails rather than
  // the test waiting forever.
  static ChannelFrame Ask(int fd, uint8_t kind, const std::string& payload) {
    return brevanto_test::AskChannel(fd, kind, payload);
  }
  // Uses the steady clock, so a change of the system time cannot distort the delays; fractions of
  // a millisecond are cut off.
  static int64_t MsSince(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
  }

  brevanto_test::TempDir data_;
  brevanto_test::TempDir logs_;
  brevanto_test::TempDir resources_;
  const int port_ = brevanto_test::FreeLoopbackPort();
};

// The host has already started its daemon by itself when it prints daemonReady, so the start sent
// over the channel is the second one. It gets an error reply, and the process then ends on its own
// with status 0.
TEST_F(HostProgramTest, SecondStartIsRefusedAndTheProcessEndsSoonAfter) {
  HostProcess host(Args());
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  const int fd = Channel(host);
  ASSERT_GE(fd, 0);
  const ChannelFrame reply = Ask(fd, pc::kStart, "{}");
  // Taken once the reply has arrived, which is later than the host sent it. The measured time can
  // therefore fall short of the host's 150 ms delay, and the check below asks for only 100 ms.
  const auto replied = steady_clock::now();
  ASSERT_EQ(reply.kind, pc::kReplyError) << host.Stderr();
  const Json::Value error = brevanto_test::ParseJson(reply.payload);
  EXPECT_EQ(error["code"].asInt(), 3);
  EXPECT_EQ(error["description"].asString(), "Extension process already used; restarting");
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0);
  EXPECT_GE(MsSince(replied), 100);
  close(fd);
  // Read after the exit, so the text includes the line about the forced exit.
  const std::string log = host.Stderr();
  EXPECT_NE(log.find("Force exit firing (provider process already spent its daemon)"), std::string::npos) << log;
  // The start steps in order, in the host's log file.
  const size_t redirect = log.find("Inside redirectLogToDocuments!");
  const size_t removed = log.find("Removing security container logs");
  const size_t created = log.find("Creating log with filename PacketTunnel at path ");
  const size_t inside = log.find("Inside startTunnel!! ");
  const size_t running = log.find("Inside run daemon");
  // A text that is not found gives npos, the largest value. With this last position known to be
  // real, the chain of comparisons also proves that the earlier lines exist: if "created" were
  // missing, it could not be less than "inside".
  ASSERT_NE(running, std::string::npos) << log;
  EXPECT_LT(redirect, removed);
  EXPECT_LT(removed, created);
  EXPECT_LT(created, inside);
  EXPECT_LT(inside, running);
}

// A plain stop must end the process through its own delayed exit, while a start arriving before
// that exit must make it skip. In both runs the process ends with status 0 and its socket is gone.
TEST_F(HostProgramTest, ChannelStopEndsTheProcessAfterItsReplyUnlessAStartCame) {
  for (const bool start_in_window : {false, true}) {
    SCOPED_TRACE(start_in_window ? "start in the window" : "plain stop");
    // The start has to reach the host between the refused start's own exit delay (150 ms, so
    // that it ends the process after the stop's exit was due) and the stop's exit (300 ms).
    // On busy cores it may come too late, which the host's log shows as the stop's exit firing:
    // that attempt proves nothing and the window is tried again, a bounded number of times.
    for (int attempt = 1;; ++attempt) {
      // Every attempt needs a new host, since each one ends its process.
      HostProcess host(Args());
      ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
      const int fd = Channel(host);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(Ask(fd, pc::kStop, "1").kind, pc::kReplyDone) << host.Stderr();
      const auto replied = steady_clock::now();
      ChannelFrame start_reply{};
      if (start_in_window) {
        // Sent at 180 ms, the refused start ends the process at about 180 + 150 = 330 ms, after
        // the stop's exit at 300 ms had its turn to log that it was skipped. Sent at 100 ms, it
        // would end the process at 250 ms, before that line could be written.
        std::this_thread::sleep_for(milliseconds(180));
        start_reply = Ask(fd, pc::kStart, "");
      }
      EXPECT_EQ(host.WaitExit(kStopTimeout), 0);
      // Below the nominal 300 ms for the same reason as above: the clock starts only when the
      // reply has been received.
      EXPECT_GE(MsSince(replied), 250);
      close(fd);
      const std::string log = host.Stderr();
      EXPECT_NE(log.find("Tunnel stopTunnel finished; daemonStoppedCleanly=true"), std::string::npos) << log;
      EXPECT_FALSE(std::filesystem::exists(host.SocketPath())) << "the channel's socket outlived the host";
      // The text in brackets belongs to the stop's exit. The refused start's exit logs a different
      // reason, so it cannot be mistaken for this one.
      const bool skipped = log.find("Force exit skipped (NE did not reap the extension in time)") != std::string::npos;
      const bool fired = log.find("Force exit firing (NE did not reap the extension in time)") != std::string::npos;
      // Only an attempt in which the stop's exit fired is repeated. A log with neither line, or a
      // fifth late start, goes on to the checks below and fails there.
      if (start_in_window && !skipped && fired && attempt < 5) continue;
      EXPECT_EQ(skipped, start_in_window) << log;
      if (start_in_window) {
        EXPECT_EQ(start_reply.kind, pc::kReplyError);
      }
      break;
    }
  }
}

// The test plays the service manager: it binds a datagram socket, names it in NOTIFY_SOCKET and
// collects what the host sends there.
TEST_F(HostProgramTest, ServiceManagerHearsReadyAndStopping) {
  brevanto_test::TempDir notify_dir;
  const std::string notify_path = notify_dir.File("notify");
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, notify_path.c_str(), sizeof(address.sun_path) - 1);
  // Bound before the host is started, so that its first message finds a receiver.
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Wakes a silent recv every second, which lets the loop below look at its 30 s limit.
  timeval timeout = {1, 0};
  setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string heard;
  // Searches everything heard so far before it receives more, so a text that arrived along with an
  // earlier one is still found. The newline keeps the end of one datagram from joining the start
  // of the next.
  auto hear_until = [&](const std::string& what) {
    const auto start = steady_clock::now();
    while (heard.find(what) == std::string::npos && steady_clock::now() - start < std::chrono::seconds(30)) {
      char buffer[4096];
      const ssize_t n = recv(notify, buffer, sizeof(buffer), 0);
      if (n > 0) heard += std::string(buffer, static_cast<size_t>(n)) + "\n";
    }
    return heard.find(what) != std::string::npos;
  };

  HostProcess::Options options;
  options.args = Args();
  options.environment = {"NOTIFY_SOCKET=" + notify_path};
  HostProcess host(options);
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  EXPECT_TRUE(hear_until("READY=1")) << heard;
  // Checked before the signal is sent, so a host that announced its stop together with its
  // readiness would fail here.
  EXPECT_EQ(heard.find("STOPPING=1"), std::string::npos);
  ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
  EXPECT_TRUE(hear_until("STOPPING=1")) << heard;
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0);
  // Works after the host's exit too, because datagrams already sent stay queued in the test's
  // socket.
  EXPECT_TRUE(hear_until("STATUS=Stopping")) << heard;
  close(notify);
}

TEST_F(HostProgramTest, ASecondHostOnTheSameChannelIsRefused) {
  HostProcess first(Args());
  ASSERT_TRUE(first.WaitForLine("daemonReady", kStartTimeout)) << first.Stderr();
  brevanto_test::TempDir other_data;
  // The second host has its own port and data folder, so the shared socket path is what it
  // collides on.
  HostProcess second({"--api-port", std::to_string(brevanto_test::FreeLoopbackPort()), "--data-dir",
                      other_data.path(), "--provider-socket", first.SocketPath()});
  // Status 1 marks the refused channel; a bad command line gives 2.
  EXPECT_EQ(second.WaitExit(kStopTimeout), 1);
  EXPECT_NE(second.Stderr().find("another tunnel host serves"), std::string::npos) << second.Stderr();
  // The refusal must leave the host that already serves the channel running.
  EXPECT_TRUE(first.Running());
}

// A state request over the provider channel is answered with the engine's state report.
TEST_F(HostProgramTest, AStateRequestIsAnsweredWithTheCurrentState) {
  HostProcess host(Args());
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  const int fd = Channel(host);
  ASSERT_GE(fd, 0);
  // As the application does first: the host's own polls stop.
  EXPECT_EQ(Ask(fd, pc::kMessageWithReply, "hello").kind, pc::kReplyNoData);
  // The second round shows that the request can be repeated on the same connection and is answered
  // with a report again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first request" : "second request");
    const ChannelFrame reply = Ask(fd, pc::kMessageWithReply, R"(["request_current_state",{}])");
    ASSERT_EQ(reply.kind, pc::kReplyData) << host.Stderr();
    const Json::Value events = brevanto_test::ParseJson(reply.payload);
    // Stays null when no report is among the events, which the object check below turns into a
    // failure. With several reports the last one counts.
    Json::Value state;
    for (const Json::Value& event : events) {
      if (event.isArray() && event[0].asString() == "report_current_state") state = event[1];
    }
    ASSERT_TRUE(state.isObject()) << reply.payload;
    EXPECT_EQ(state["state"].asInt(), 0) << reply.payload;
  }
  close(fd);
}

// A fresh install's first start, on the empty data folder the service manager makes or on
// none at all, opens its usage database at once, in the data folder's private folder.
TEST_F(HostProgramTest, AFirstStartOnAnEmptyDataFolderOpensTheUsageDatabase) {
  for (const bool folder_exists : {true, false}) {
    SCOPED_TRACE(folder_exists ? "an empty data folder" : "no data folder");
    brevanto_test::TempDir parent;
    const std::string data = parent.File("data");
    // In the other round the path is left missing, so the host has to create the folder itself.
    if (folder_exists) std::filesystem::create_directory(data);
    HostProcess host({"--api-port", std::to_string(port_), "--data-dir", data, "--log-dir", parent.File("logs"),
                      "--resource-dir", resources_.path(), "--no-startup-connect"});
    ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
    // Looked at while the host still runs, right after it became ready, so a database made only at
    // shutdown would not pass.
    EXPECT_TRUE(std::filesystem::is_regular_file(data + "/private/sql.db"));
    ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
    // Also frees the port, which the next round uses again.
    EXPECT_EQ(host.WaitExit(kStopTimeout), 0);
    const std::string log = host.Stderr();
    EXPECT_EQ(log.find("could not open database file"), std::string::npos) << log;
    EXPECT_NE(log.find("set version to 25"), std::string::npos) << log;
  }
}

// The option lacks its value, so the host must end by itself, without a signal and with status 2.
TEST_F(HostProgramTest, BadCommandLineEndsWithTwo) {
  HostProcess host({"--provider-socket"});
  EXPECT_EQ(host.WaitExit(kStopTimeout), 2);
}

}  // namespace
