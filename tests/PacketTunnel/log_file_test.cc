#include "PacketTunnel/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/scope_exit.h"
#include "support/temp_dir.h"

namespace {

TEST(HostLogFileTest, NamesCarryTheTimeAndReadBack) {
  EXPECT_EQ(brevanto::LogFileName("PacketTunnel", 1700000000.25), "PacketTunnel_1700000000.25.txt_0");
  EXPECT_EQ(brevanto::LogFileName("PacketTunnel", 1700000000), "PacketTunnel_1700000000.txt_0");
  double stamp = 0;
  EXPECT_TRUE(brevanto::ParseLogFileName("PacketTunnel_1700000000.25.txt_0", "PacketTunnel", &stamp));
  EXPECT_EQ(stamp, 1700000000.25);
  for (const char* other : {"PacketTunnel_.txt_0", "PacketTunnelX_1.txt_0", "Container_1.txt_0", "PacketTunnel_1x.txt_0",
                            "PacketTunnel_1"}) {
    EXPECT_FALSE(brevanto::ParseLogFileName(other, "PacketTunnel", &stamp)) << other;
  }
}

TEST(HostLogFileTest, RedirectMakesAPrivateFileAndKeepsTheTenNewest) {
  brevanto_test::TempDir dir;
  const std::string folder = dir.File("logs/deeper");
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 12; ++i) {
    brevanto_test::WriteFileText(folder + "/" + brevanto::LogFileName("PacketTunnel", 1000 + i), "old");
  }
  brevanto_test::WriteFileText(folder + "/Container_1.txt_0", "other log");
  const int saved = dup(STDERR_FILENO);
  brevanto_test::ScopeExit restore{[saved] {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }};
  const std::string path = brevanto::RedirectLogToFile("PacketTunnel", folder);
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(write(STDERR_FILENO, "line\n", 5), 5);
  EXPECT_NE(brevanto_test::ReadFileText(path).find("line\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t host_logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    double stamp = 0;
    host_logs += brevanto::ParseLogFileName(entry.path().filename().string(), "PacketTunnel", &stamp);
  }
  EXPECT_EQ(host_logs, brevanto::kHostLogFilesKept);
  EXPECT_TRUE(std::filesystem::exists(folder + "/Container_1.txt_0"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + brevanto::LogFileName("PacketTunnel", 1000)));
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + brevanto::LogFileName("PacketTunnel", 1002)));
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + brevanto::LogFileName("PacketTunnel", 1003)));
  // A missing folder is made.
  const std::string made = brevanto::RedirectLogToFile("PacketTunnel", dir.File("new/sub"));
  EXPECT_EQ(made.rfind(dir.File("new/sub/PacketTunnel_"), 0), 0u) << made;
}

TEST(HostLogFileTest, AFolderThatCannotBeUsedKeepsStandardError) {
  brevanto_test::TempDir dir;
  brevanto_test::WriteFileText(dir.File("file"), "");
  struct stat before, after;
  ASSERT_EQ(fstat(STDERR_FILENO, &before), 0);
  EXPECT_EQ(brevanto::RedirectLogToFile("PacketTunnel", dir.File("file")), "");
  ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace
