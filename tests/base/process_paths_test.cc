#include "base/process_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The paths are process-wide: every test leaves them empty again.
class ProcessPathsTest : public ::testing::Test {
 protected:
  ~ProcessPathsTest() override {
    for (auto setter : {setResourcePath, setPersistentDataPath, setTemporaryDataPath, setCrashDumpPath,
                        setPrivateDataPath, setUserAgent}) {
      setter("");
    }
  }
};

TEST_F(ProcessPathsTest, GettersReturnWhatWasSet) {
  setResourcePath("/opt/brevanto/resources");
  setPersistentDataPath("/var/lib/brevanto");
  setPrivateDataPath("/var/lib/brevanto/private");
  setUserAgent("Brevanto/17.2.1");
  EXPECT_STREQ(getResourcePath(), "/opt/brevanto/resources");
  EXPECT_STREQ(getPersistentDataPath(), "/var/lib/brevanto");
  EXPECT_STREQ(getPrivateDataPath(), "/var/lib/brevanto/private");
  EXPECT_STREQ(getUserAgent(), "Brevanto/17.2.1");
  setUserAgent(nullptr);
  EXPECT_STREQ(getUserAgent(), "");
}

TEST_F(ProcessPathsTest, TemporaryAndCrashDumpFoldersFallBackToPersistentData) {
  setPersistentDataPath("/var/lib/brevanto");
  EXPECT_STREQ(getTemporaryDataPath(), "/var/lib/brevanto");
  EXPECT_STREQ(getCrashDumpPath(), "/var/lib/brevanto");
  setTemporaryDataPath("/tmp/brevanto");
  setCrashDumpPath("/var/crash/brevanto");
  EXPECT_STREQ(getTemporaryDataPath(), "/tmp/brevanto");
  EXPECT_STREQ(getCrashDumpPath(), "/var/crash/brevanto");
  setTemporaryDataPath("");
  EXPECT_STREQ(getTemporaryDataPath(), "/var/lib/brevanto");
}

}  // namespace
