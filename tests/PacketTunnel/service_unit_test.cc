// The systemd unit of the tunnel host passes systemd's own check.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/build_program.h"
#include "support/temp_dir.h"

namespace {

TEST(ServiceUnitTest, PassesSystemdAnalyzeVerify) {
  // `command -v` exits with a non-zero status when the shell cannot find the program.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  std::string unit = brevanto_test::ReadFileText(std::string(BREVANTO_SOURCE_DIR) +
                                                 "/packaging/systemd/brevanto-tunnel.service");
  ASSERT_FALSE(unit.empty());
  // The program where the build put it, in place of the installed one.
  const std::string installed = "/usr/bin/brevanto_tunnel_host";
  const std::string built = brevanto_test::BuildProgramPath(BREVANTO_TUNNEL_HOST_NAME);
  int programs = 0;
  // The search goes on behind the inserted path. A build path that itself contains
  // /usr/bin/brevanto_tunnel_host would otherwise be found again and again, and the loop would not
  // end.
  for (size_t at = unit.find(installed); at != std::string::npos; at = unit.find(installed, at + built.size())) {
    unit.replace(at, installed.size(), built);
    ++programs;
  }
  EXPECT_EQ(programs, 2) << "the start and the clean-up after any end";
  EXPECT_NE(unit.find("Type=notify"), std::string::npos);
  // The leading newline ties the match to the start of a line, so a commented-out setting does not
  // count. The text searched already has the built path.
  EXPECT_NE(unit.find("\nExecStopPost=" + built + " --cleanup "), std::string::npos);
  brevanto_test::TempDir dir;
  ASSERT_TRUE(brevanto_test::WriteFileText(dir.File("brevanto-tunnel.service"), unit));
  const std::string command =
      "systemd-analyze verify " + dir.File("brevanto-tunnel.service") + " > " + dir.File("out") + " 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << brevanto_test::ReadFileText(dir.File("out"));
  // systemd-analyze can print warnings and still exit with 0, so the test asks for empty output as
  // well.
  EXPECT_EQ(brevanto_test::ReadFileText(dir.File("out")), "");
}

}  // namespace
