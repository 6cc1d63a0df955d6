// The stand-in application program against a scripted local API: it answers the engine's
// external test events through the bridge and sends the outcome back as a command.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sdklibrary/fake_engine.h"
#include "speedtest/iperf_server.h"
#include "support/build_program.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace brevanto {
namespace {

// The stand-in, started with the fake engine's port and the test's iperf3 server; what it
// prints goes to `output`, its log to `log`.
class StandInProcess {
 public:
  StandInProcess(uint16_t port, const std::string& server, const std::string& output, const std::string& log) {
    const std::string program = brevanto_test::BuildProgramPath("brevanto_test_app");
    const std::string port_text = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || log_fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(log_fd, STDERR_FILENO) < 0) _exit(127);
      execl(program.c_str(), program.c_str(), "--port", port_text.c_str(), "--max-seconds", "300", "--server",
            server.c_str(), "--log", "info", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~StandInProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The payload of the first "report_ext_speedtest_result" request after `from`.
Json::Value ReportAfter(const std::vector<std::string>& requests, size_t from, size_t* index) {
  for (size_t i = from; i < requests.size(); ++i) {
    Json::Value message;
    Json::Reader reader;
    if (reader.parse(requests[i], message) && message.isArray() && message[0] == "report_ext_speedtest_result") {
      *index = i;
      return message[1];
    }
  }
  return Json::Value();
}

TEST(AppStandInTest, AnswersTheEnginesTestEventsThroughTheBridge) {
  brevanto_test::LoopbackIperfServer server;
  ASSERT_TRUE(server.ok());
  brevanto_test::FakeEngine engine;
  brevanto_test::TempDir folder;
  const std::string output = folder.File("standin.out");
  const std::string log = folder.File("standin.log");
  StandInProcess app(engine.port(), server.address(), output, log);
  // A speed test that never reports says why only in the stand-in's own output and log.
  const auto stand_in_said = [&] {
    const std::string text = brevanto_test::ReadFileText(log);
    return "output:\n" + brevanto_test::ReadFileText(output) + "log (last 4000 bytes):\n" +
           text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  };
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(engine.WaitForOpenClients(1, 30000));
  // An event sent before the stand-in listens for it would be dropped.
  ASSERT_TRUE(brevanto_test::WaitForFileText(output, "brevanto_test_app: listening\n", std::chrono::seconds(30)));

  // A speed test with the runner's real timings: a result with both figures.
  engine.SendText(R"(["start_ext_speed_test",{"guid":"adapter-1"}])");
  ASSERT_TRUE(engine.WaitForRequestNamed("report_ext_speedtest_result", 180000)) << stand_in_said();
  size_t index = 0;
  const Json::Value result = ReportAfter(engine.Requests(), 0, &index);
  EXPECT_EQ(result["type"], 1);
  EXPECT_GT(result["download"].asDouble(), 0);
  EXPECT_GT(result["upload"].asDouble(), 0);

  // A cancel during the next test's start delay: one error with an empty text.
  const size_t before = engine.Requests().size();
  engine.SendText(R"(["start_ext_stream_test",{}])");
  engine.SendText(R"(["cancel_ext_speed_test",{}])");
  ASSERT_TRUE(engine.WaitForRequests(before + 1, 60000)) << stand_in_said();
  const Json::Value stopped = ReportAfter(engine.Requests(), before, &index);
  EXPECT_EQ(stopped["error"], true);
  EXPECT_EQ(stopped["msg"], "");
  EXPECT_EQ(stopped["type"], 2);
}

}  // namespace
}  // namespace brevanto
