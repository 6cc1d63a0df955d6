#include "rtc_base/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "rtc_base/log_sinks.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/temp_dir.h"

namespace rtc {
namespace {

class CollectingSink : public LogSink {
 public:
  void OnLogMessage(const std::string& message) override { lines.push_back(message); }
  std::vector<std::string> lines;
};

TEST(LoggingTest, LinesCarryElapsedTimeLocalTimeThreadAndSource) {
  CollectingSink sink;
  LogMessage::AddLogToStream(&sink, LS_INFO);
  auto thread = Thread::Create();
  thread->SetName("main");
  thread->Start();
  thread->BlockingCall([] { RTC_LOG(LS_INFO) << "hello " << 42; });
  {
    // A test's fake clock, far behind the real one, leaves the running time alone.
    ScopedFakeClock clock(0);
    thread->BlockingCall([] { RTC_LOG(LS_INFO) << "hello " << 42; });
  }
  thread->Stop();
  LogMessage::RemoveLogToStream(&sink);

  ASSERT_EQ(sink.lines.size(), 2u);
  std::regex format(R"(\[\d{3,}:\d{3}\]\[\d{2}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] main logging_test\.cc:\d+: hello 42\n)");
  for (const std::string& line : sink.lines) EXPECT_TRUE(std::regex_match(line, format)) << line;
}

TEST(LoggingTest, SinksOnlyGetLinesAtOrAboveTheirLevel) {
  CollectingSink warn_sink;
  CollectingSink verbose_sink;
  LogMessage::AddLogToStream(&warn_sink, LS_WARNING);
  LogMessage::AddLogToStream(&verbose_sink, LS_VERBOSE);
  RTC_LOG(LS_VERBOSE) << "v";
  RTC_LOG(LS_INFO) << "i";
  RTC_LOG(LS_WARNING) << "w";
  RTC_LOG(LS_ERROR) << "e";
  LogMessage::RemoveLogToStream(&warn_sink);
  LogMessage::RemoveLogToStream(&verbose_sink);
  EXPECT_EQ(warn_sink.lines.size(), 2u);
  EXPECT_EQ(verbose_sink.lines.size(), 4u);
  EXPECT_TRUE(LogMessage::IsNoop(LS_ERROR)) << "no sink left and standard error off";
}

TEST(LoggingTest, RotatingSinkRollsOverAtItsSizeAndKeepsItsFileCount) {
  brevanto_test::TempDir dir;
  FileRotatingLogSink sink(dir.path(), "brevanto_20260101_000000.log", 100, 3);
  ASSERT_TRUE(sink.Init());
  const std::string line(40, 'a');
  // 40-byte lines: two fit in 100 bytes, the third starts a new file.
  for (int i = 0; i < 9; ++i) sink.OnLogMessage(line.substr(0, 38) + std::to_string(i) + "\n");

  EXPECT_EQ(brevanto_test::ReadFileText(sink.GetFilePath(0)), line.substr(0, 38) + "8\n");
  EXPECT_EQ(brevanto_test::ReadFileText(sink.GetFilePath(1)),
            line.substr(0, 38) + "6\n" + line.substr(0, 38) + "7\n");
  EXPECT_EQ(brevanto_test::ReadFileText(sink.GetFilePath(2)),
            line.substr(0, 38) + "4\n" + line.substr(0, 38) + "5\n");
  struct stat st;
  EXPECT_NE(stat(sink.GetFilePath(3).c_str(), &st), 0) << "only three files are kept";
  ASSERT_EQ(stat(sink.GetFilePath(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sink.GetFilePath(0), dir.path() + "/brevanto_20260101_000000.log_0");
}

TEST(LoggingTest, AMessageLargerThanAFileKeepsItsHeadInAFileOfItsOwn) {
  brevanto_test::TempDir dir;
  FileRotatingLogSink sink(dir.path(), "big.log", 100, 3);
  ASSERT_TRUE(sink.Init());
  sink.OnLogMessage("first\n");
  sink.OnLogMessage(std::string(250, 'b') + "\n");
  sink.OnLogMessage("last\n");
  EXPECT_EQ(brevanto_test::ReadFileText(sink.GetFilePath(2)), "first\n");
  EXPECT_EQ(brevanto_test::ReadFileText(sink.GetFilePath(1)), std::string(96, 'b') + "...\n");
  EXPECT_EQ(brevanto_test::ReadFileText(sink.GetFilePath(0)), "last\n");
}

TEST(LoggingTest, RotatingSinkInitFailsForAMissingFolder) {
  FileRotatingLogSink sink("/nonexistent/folder", "x", 100, 3);
  EXPECT_FALSE(sink.Init());
  sink.OnLogMessage("dropped\n");
}

}  // namespace
}  // namespace rtc
