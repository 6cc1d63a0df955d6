#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "rtc_base/logging.h"
#include "support/temp_dir.h"

// Logs stay quiet unless BREVANTO_TEST_LOG names a level ("verbose", "info", ...).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  brevanto_test::InstallTestFolders();
  if (const char* level = std::getenv("BREVANTO_TEST_LOG")) rtc::LogMessage::ConfigureLogging(level);
  const int result = RUN_ALL_TESTS();
  // CTest passes a program only on this line, so one that the code under test ends early
  // with status 0 (an exit path that calls _exit) does not count as passed.
  if (result == 0) std::printf("%s\n", "brevanto-tests: all ran");
  return result;
}
