#include <gtest/gtest.h>

#include <cstdlib>

#include "rtc_base/logging.h"

// Logs stay quiet unless BREVANTO_TEST_LOG names a level ("verbose", "info", ...).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* level = std::getenv("BREVANTO_TEST_LOG")) rtc::LogMessage::ConfigureLogging(level);
  return RUN_ALL_TESTS();
}
