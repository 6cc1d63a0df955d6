/*
 * Checks the text SystemLog::write puts on standard error and how SystemLog decides that standard
 * error is the journal. Each test sends stderr to a file in a temporary directory, sets the
 * environment the logger depends on for a scope, and reads the file back as lines. The first test
 * also fixes the clock and time zone, so whole stamps can be compared.
 */
#include "foundation/system_log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "rtc_base/time_utils.h"
#include "support/captured_stderr.h"
#include "support/temp_dir.h"

namespace foundation {
namespace {

using brevanto_test::CapturedStderr;

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  // Keeps the name as a bare pointer, so it must outlive this object; the callers pass literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string because a later setenv may invalidate what getenv returned. A variable
    // that was unset leaves old_ empty, and the destructor then unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A final newline adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SystemLogTest, WritesOneLinePerCallInTheDocumentedForm) {
  brevanto_test::TempDir dir;
  ScopedEnv tz("TZ", "UTC");
  tzset();
  ScopedEnv journal("JOURNAL_STREAM", std::nullopt);
  rtc::ScopedFakeClock clock(1000000, 1767225600000 + 61 * 1000 + 42);  // 2026-01-01 00:01:01.042 UTC
  {
    // The inner scope ends the capture before the file is read.
    CapturedStderr capture(dir.File("stderr"));
    SystemLog::write("Socket did connect");
    SystemLog::write("first\nsecond\r\nthird");
  }
  tzset();
  const std::vector<std::string> lines = Lines(brevanto_test::ReadFileText(dir.File("stderr")));
  ASSERT_EQ(lines.size(), 2u);
  const std::string stamp = std::string("2026-01-01 00:01:01.042 ") + program_invocation_short_name + "[" +
                            std::to_string(getpid()) + ":";
  // Line breaks inside a message come out as backslash escapes, so two calls give two lines
  // although the second message holds three.
  const std::vector<std::string> messages = {"Socket did connect", "first\\nsecond\\r\\nthird"};
  for (size_t n = 0; n < lines.size(); ++n) {
    // stamp, then the writing thread's id, then the message.
    const std::string& line = lines[n];
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    ASSERT_EQ(line.rfind(stamp, 0), 0u) << line;
    const size_t close = line.find("] ", stamp.size());
    ASSERT_NE(close, std::string::npos) << line;
    EXPECT_EQ(line.substr(stamp.size(), close - stamp.size()).find_first_not_of("0123456789"), std::string::npos)
        << line;
    EXPECT_EQ(line.substr(close + 2), messages[n]);
  }
}

TEST(SystemLogTest, RecognisesStandardErrorAsTheJournalOnlyWhenItIs) {
  brevanto_test::TempDir dir;
  CapturedStderr capture(dir.File("stderr"));
  struct stat st;
  // Taken after the capture began, so device and inode are those of the file now behind stderr.
  ASSERT_EQ(fstat(fileno(stderr), &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  struct Case {
    std::optional<std::string> stream;
    bool journal;
  };
  // The variable must equal "device:inode" exactly: the next inode number or a trailing "x" is
  // refused.
  for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                         {dev + ":" + ino, true},
                                         {dev + ":" + std::to_string(st.st_ino + 1), false},
                                         {dev + ":" + ino + "x", false},
                                         {"garbage", false}}) {
    ScopedEnv journal("JOURNAL_STREAM", c.stream);
    EXPECT_EQ(SystemLog::standardErrorIsJournal(), c.journal) << c.stream.value_or("(unset)");
  }

  // Written to the journal's stream, the line still appears there once.
  ScopedEnv journal("JOURNAL_STREAM", dev + ":" + ino);
  SystemLog::write("to the journal");
  // The capture is still active here, so stdio is flushed before the file is read.
  fflush(stderr);
  EXPECT_EQ(Lines(brevanto_test::ReadFileText(dir.File("stderr"))).size(), 1u);
}

}  // namespace
}  // namespace foundation
