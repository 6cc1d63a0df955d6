// brevanto_test_bondnet as a script uses it: it prints the network it made, and an interrupt
// removes all of it, emulators included.

#include "support/build_program.h"
#include "support/netns_harness.h"
#include "support/scope_exit.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace brevanto_test {
namespace {

TEST(BondedNetworkProgram, PrintsTheNetworkAndRemovesItOnInterrupt) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  TempDir dir;
  const std::string out = dir.File("net.json");
  const std::string program = BuildProgramPath("brevanto_test_bondnet");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const char* argv[] = {program.c_str(), "--link", "20:5", "--link", "10:10:1", "--max-seconds", "60", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  bool reaped = false;
  // A failed assertion below still ends the program, which then removes its network.
  ScopeExit stop{[&] {
    if (reaped) return;
    kill(pid, SIGINT);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }};

  // Building the network runs a few dozen programs; a loaded machine takes its time.
  Json::Value network;
  for (int i = 0; i < 6000 && network.isNull(); ++i) {
    std::ifstream in(out);
    std::string line;
    if (std::getline(in, line) && !line.empty() && line.back() == '}') {
      std::istringstream text(line);
      Json::CharReaderBuilder builder;
      std::string errors;
      Json::parseFromStream(builder, text, &network, &errors);
    }
    if (network.isNull()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(network.isNull()) << "no network printed";
  ASSERT_EQ(network["links"].size(), 2u);
  std::vector<std::string> namespaces = {network["client"].asString(), network["server"].asString()};
  for (const auto& link : network["links"]) namespaces.push_back(link["middle"].asString());
  for (const std::string& ns : namespaces) EXPECT_TRUE(std::filesystem::exists("/run/netns/" + ns)) << ns;
  const std::string control = network["links"][0]["control"].asString();
  EXPECT_TRUE(std::filesystem::exists(control));

  kill(pid, SIGINT);
  int status = 0;
  for (int i = 0; i < 6000 && !reaped; ++i) {
    reaped = waitpid(pid, &status, WNOHANG) == pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(reaped) << "the program did not end on SIGINT";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const std::string& ns : namespaces) EXPECT_FALSE(std::filesystem::exists("/run/netns/" + ns)) << ns;
  EXPECT_FALSE(std::filesystem::exists(control));
}

}  // namespace
}  // namespace brevanto_test
