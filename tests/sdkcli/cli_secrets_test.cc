// Passwords and tokens: the prompt keeps standard output clean, a secret word leaves the
// argument vector at once, and a secret only goes to an engine on this machine that root or
// this user runs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdkcli/secrets.h"
#include "tests/sdkcli/cli_test_support.h"
#include "tests/sdklibrary/loopback.h"

namespace brevanto_test {
namespace {

using std::chrono::seconds;

const std::string kSignedIn = Event("report_current_state", R"({"state":2})");

// A TCP listener of this process on a loopback address, on a port the kernel picks.
class Listener {
 public:
  explicit Listener(int family) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*v4);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(*v6);
    }
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(SecretDestinationTest, OnlyLoopbackEnginesOfRootOrThisUser) {
  Listener v4(AF_INET);
  ASSERT_NE(v4.port(), 0);
  struct Row {
    std::string host;
    uint16_t port;
    std::string problem;  // a part of the reason; empty: the secret may go
  };
  const std::vector<Row> rows = {
      {"127.0.0.1", v4.port(), ""},
      {"localhost", v4.port(), ""},
      {"127.0.0.2", v4.port(), "no engine listens on 127.0.0.2:"},
      {"127.0.0.1", UnusedLoopbackPort(), "no engine listens on 127.0.0.1:"},
      {"192.0.2.1", v4.port(), "the engine address 192.0.2.1 is not a loopback address"},
      {"0.0.0.0", v4.port(), "is not a loopback address"},
      {"::ffff:127.0.0.1", v4.port(), "is not a loopback address"},
      {"engine.example", v4.port(), "is not a loopback address"},
      {"127.1", v4.port(), "is not a loopback address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    const std::string problem = secretDestinationProblem(row.host.c_str(), row.port);
    if (row.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
    }
  }
  Listener v6(AF_INET6);
  if (v6.port() != 0) {
    EXPECT_EQ(secretDestinationProblem("::1", v6.port()), "");
    EXPECT_NE(secretDestinationProblem("::1", v4.port()).find("no engine listens"),
              std::string::npos);
  }
}

// The secret travels to the engine, but the argument vector no longer shows it while the
// request is under way.
TEST(CliSecretsTest, SecretWordsLeaveTheArgumentVector) {
  struct Row {
    std::string words;
    std::string secret;
    std::string request;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"login user@example.com hunter2", "hunter2", "login", kSignedIn},
      {"login oauth tok-555", "tok-555", "login_oauth", kSignedIn},
      {"refresh oauth tok-777", "tok-777", "update_oauth", kSignedIn},
      {"safebrowsing token sb-999", "sb-999", "safe_browsing_token_refresh",
       Event("report_safe_browsing_settings", R"({"initialized":true})")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    FakeEngine engine;
    ChildProcess cli(CliPath(), CliArgs(engine.port(), "-s " + row.words));
    ASSERT_TRUE(engine.WaitForRequestNamed(row.request, 10000));
    const std::string command_line = cli.CommandLine();
    EXPECT_NE(command_line.find(row.words.substr(0, row.words.find(' '))), std::string::npos);
    EXPECT_EQ(command_line.find(row.secret), std::string::npos);
    engine.SendText(row.answer);
    EXPECT_EQ(cli.Wait(seconds(20)), 0) << cli.err();
    const std::vector<std::string> frames = FramesAfterName(engine, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(frames[0].find("\"" + row.secret + "\""), std::string::npos) << frames[0];
  }
}

// Prompts go to the terminal, or to standard error without one; standard output holds only
// the document. A prompt that reads nothing ends the action as missing a word.
TEST(CliSecretsTest, PromptsKeepStandardOutputForTheDocument) {
  struct Row {
    std::string words;
    std::string input;
    std::string prompt;
    std::string frame;  // empty: nothing is sent, the action misses its secret
    std::string missing;
  };
  const std::vector<Row> rows = {
      {"login user@example.com", "pw 1\n", "Enter password : \n",
       Frame("login", R"({"password":"pw 1","username":"user@example.com"})"), ""},
      {"login oauth", "tok\n", "Enter oauth token : \n", Frame("login_oauth", R"({"oauth":"tok"})"),
       ""},
      {"refresh oauth", "tok", "Enter oauth token : \n",
       Frame("update_oauth", R"({"oauth":"tok"})"), ""},
      {"login user@example.com", "", "Enter password : \n", "", "login [<username> [password]]"},
      {"login oauth", "", "Enter oauth token : \n", "", "login oauth [access token]"},
      {"refresh oauth", "", "Enter oauth token : \n", "", "refresh oauth [access token]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words + " <<< " + row.input);
    const EngineRun run = RunAgainstEngine(
        "-s " + row.words,
        {{"login", {kSignedIn}}, {"login_oauth", {kSignedIn}}, {"update_oauth", {kSignedIn}}},
        row.frame.empty() ? 0 : 1, &row.input);
    if (row.frame.empty()) {
      EXPECT_EQ(run.frames, std::vector<std::string>{});
      EXPECT_EQ(run.outcome.status, 3);
      EXPECT_EQ(run.outcome.out, "");
      EXPECT_EQ(run.outcome.err,
                row.prompt + "Missing parameters: brevanto_cli " + row.missing + "\n");
    } else {
      EXPECT_EQ(run.frames, std::vector<std::string>{row.frame});
      EXPECT_EQ(run.outcome.status, 0);
      EXPECT_EQ(run.outcome.out, "{\"state\":\"LOGGED_IN\"}\n");
      EXPECT_EQ(run.outcome.err, row.prompt);
    }
  }
}

TEST(CliSecretsTest, PromptOnAPseudoTerminal) {
  FakeEngine engine;
  engine.Answer("login", {kSignedIn});
  ChildProcess::Options options;
  options.input = ChildProcess::Input::kTerminal;
  ChildProcess cli(CliPath(), CliArgs(engine.port(), "-s login user@example.com"), options);
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (cli.Terminal().find("Enter password : ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(cli.Terminal().find("Enter password : "), std::string::npos);
  cli.WriteInput("typed-secret\n");
  EXPECT_EQ(cli.Wait(seconds(20)), 0) << cli.err();
  EXPECT_EQ(cli.out(), "{\"state\":\"LOGGED_IN\"}\n");
  EXPECT_EQ(cli.err(), "");
  EXPECT_EQ(cli.Terminal().find("typed-secret"), std::string::npos) << "echo was off";
  EXPECT_EQ(FramesAfterName(engine, 1),
            std::vector<std::string>{
                Frame("login", R"({"password":"typed-secret","username":"user@example.com"})")});
}

// An engine address that is not loopback gets no secret. 0.0.0.0 reaches this machine, so a
// secret sent anyway would show up at the fake engine.
TEST(CliSecretsTest, NoSecretForAnAddressThatIsNotLoopback) {
  for (const std::string& words : {std::string("login user pw"), std::string("login oauth tok"),
                                   std::string("safebrowsing token t")}) {
    SCOPED_TRACE(words);
    FakeEngine engine;
    std::vector<std::string> args = {"-i", "0.0.0.0"};
    for (const std::string& word : CliArgs(engine.port(), "-s " + words)) args.push_back(word);
    const CliOutcome outcome = RunCli(args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(
        outcome.err,
        ErrorLine(3842, "Secret not sent: the engine address 0.0.0.0 is not a loopback address",
                  "An invalid argument was supplied"));
    EXPECT_EQ(FramesAfterName(engine, 0), std::vector<std::string>{});
  }
}

// As root, a listener that another user runs on the engine's port gets no secret.
TEST(CliSecretsTest, NoSecretForAListenerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    Listener listener(AF_INET);
    const uint16_t port = listener.port();
    if (write(ready[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
    pause();  // until the test kills it
    _exit(0);
  }
  close(ready[1]);
  uint16_t port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  close(ready[0]);
  const CliOutcome outcome = RunCli(CliArgs(port, "-s login user pw"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            ErrorLine(3842,
                      "Secret not sent: the socket listening on 127.0.0.1:" + std::to_string(port) +
                          " belongs to user 65534, neither root nor this user",
                      "An invalid argument was supplied"));
}

}  // namespace
}  // namespace brevanto_test
