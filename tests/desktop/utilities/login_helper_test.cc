// The login helper in an install tree of its own: it starts the application installed beside
// it, detached, and exits 0; at the wrong depth it starts nothing and still exits 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/build_program.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

extern char** environ;

namespace brevanto_test {
namespace {

namespace fs = std::filesystem;

// Runs `program` and waits (bounded) for its exit; its exit status, or -1.
int RunToExit(const std::string& program) {
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An application stand-in that writes its path, its process id and its session id.
void InstallStub(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n"
                         "here=$(dirname \"$0\")\n"
                         "echo \"$0|$$|$(cut -d' ' -f6 /proc/$$/stat)\" > \"$here/marker.tmp\"\n"
                         "mv \"$here/marker.tmp\" \"$here/marker\"\n";
  fs::permissions(path, fs::perms::owner_all);
}

std::string InstallHelper(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(BuildProgramPath(BREVANTO_LOGIN_HELPER_NAME), path);
  return path;
}

TEST(LoginHelperTest, StartsTheApplicationOfItsInstallTreeDetached) {
  TempDir dir;
  const std::string prefix = dir.File("my prefix.d/v1.2 x");
  const std::string app = prefix + "/bin/brevanto_app";
  InstallStub(app);
  const std::string helper = InstallHelper(prefix + "/libexec/brevanto/brevanto_login_helper");

  EXPECT_EQ(RunToExit(helper), 0);
  const std::string marker = prefix + "/bin/marker";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(marker); }, std::chrono::seconds(30)));
  std::string path, pid, sid;
  std::istringstream line(ReadFileText(marker));
  std::getline(line, path, '|');
  std::getline(line, pid, '|');
  std::getline(line, sid);
  EXPECT_EQ(path, app);
  EXPECT_EQ(pid, sid) << "the application leads a session of its own";
}

TEST(LoginHelperTest, AtTheWrongDepthItStartsNothing) {
  TempDir dir;
  const std::string prefix = dir.File("prefix");
  InstallStub(prefix + "/bin/brevanto_app");
  for (const std::string& place : {prefix + "/libexec/brevanto/extra/brevanto_login_helper",
                                   prefix + "/libexec/brevanto_login_helper", prefix + "/brevanto_login_helper"}) {
    SCOPED_TRACE(place);
    EXPECT_EQ(RunToExit(InstallHelper(place)), 0);
    fs::remove(place);
  }
  // The helper has exited, and its start attempts failed before that: nothing runs later.
  EXPECT_FALSE(fs::exists(prefix + "/bin/marker"));
}

}  // namespace
}  // namespace brevanto_test
