// The page's WebSocket to the local API of a real tunnel host: a file page's origin must be
// admitted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "app/api/api_test_client.h"
#include "desktop/ui/ui_fixture.h"
#include "support/build_program.h"

namespace brevanto_test {
namespace {

// The tunnel host in folders of the test's own (its tunnel device, group folder and channel
// too), ended with the test.
class TunnelHost {
 public:
  TunnelHost(const TempDir& dir, int port) {
    for (const char* folder : {"data", "logs", "resources", "group"}) mkdir(dir.File(folder).c_str(), 0700);
    char tun[16];
    std::snprintf(tun, sizeof(tun), "brevui%07x", static_cast<unsigned>(getpid()) & 0xFFFFFFF);
    const std::vector<std::string> args = {BuildProgramPath(BREVANTO_TUNNEL_HOST_NAME), "--api-port",
                                           std::to_string(port), "--data-dir", dir.File("data"), "--log-dir",
                                           dir.File("logs"), "--resource-dir", dir.File("resources"),
                                           "--group-dir", dir.File("group"), "--provider-socket",
                                           dir.File("provider.sock"), "--tun-name", tun, "--no-startup-connect"};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const std::string errors = dir.File("host.stderr");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out[1], STDOUT_FILENO);
      const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, STDERR_FILENO);
      std::vector<char*> argv;
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~TunnelHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Waits (at most 60 s) for the host's "daemonReady".
  bool WaitReady() {
    std::string output;
    pollfd ready = {out_, POLLIN, 0};
    char buffer[256];
    while (output.find("daemonReady\n") == std::string::npos) {
      if (poll(&ready, 1, 60000) != 1) return false;
      const ssize_t got = read(out_, buffer, sizeof(buffer));
      if (got <= 0) return false;
      output.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

using TunnelHostSocketTest = UiHostTest;

TEST_F(TunnelHostSocketTest, ThePagesWebSocketIsAdmittedAndReceivesTheState) {
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  TunnelHost host(*dir_, port);
  ASSERT_TRUE(host.WaitReady()) << ReadFileText(dir_->File("host.stderr"));
  LoadPage();
  std::optional<std::string> events;
  // The API may still be binding when the host announces itself: a refused socket is retried.
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_TRUE(Eval("window.__socketEvents = []; window.__openSocket('ws://127.0.0.1:" + std::to_string(port) +
                     "/', JSON.stringify(['request_current_state', null, 'brevanto_ui_test']), 'event-protocol'); 'opening'"));
    if (!PumpUntil([&] {
      events = Eval("window.__socketEvents.join(',')");
      return events && (events->find("report_current_state") != std::string::npos ||
                        events->find("close") != std::string::npos);
    })) {
      break;
    }
    if (events->find("report_current_state") != std::string::npos) break;
  }
  ASSERT_TRUE(events);
  // Admitted: the page's origin ("file://") passes the API's check.
  ASSERT_NE(events->find("open"), std::string::npos) << *events;
  EXPECT_NE(events->find("report_current_state"), std::string::npos) << *events;
  ASSERT_TRUE(Eval("window.__socket.close(); 'closed'"));
}

}  // namespace
}  // namespace brevanto_test
