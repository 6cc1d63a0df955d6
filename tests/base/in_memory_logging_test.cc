/*
 * Checks a ring of 25 fixed-size line slots held in global memory, from writing through copying
 * out to appending it to a file. Writing goes round the slots and overwrites the oldest line,
 * reads keep each line in its own slot, and the file dump starts at the oldest line. Because the
 * ring outlives a single test, the fixture resets it before and after each one.
 */
#include "base/in_memory_logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace brevanto::in_memory_logging {
namespace {

using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

std::string Line(int n) { return "line " + std::to_string(n) + "\n"; }

class InMemoryLoggingTest : public ::testing::Test {
 protected:
  InMemoryLoggingTest() { reset(); }
  ~InMemoryLoggingTest() override { reset(); }

  void WriteLines(int first, int last) {
    for (int n = first; n <= last; ++n) write_to_memory(Line(n));
  }
};

TEST_F(InMemoryLoggingTest, RingKeepsTheLast25Lines) {
  WriteLines(1, 26);
  EXPECT_EQ(lines_idx_last, 1);
  Lines copy = {};
  read_from_memory(copy);
  EXPECT_STREQ(copy[0], Line(26).c_str());
  EXPECT_STREQ(copy[1], Line(2).c_str());
  EXPECT_STREQ(copy[24], Line(25).c_str());

  TempDir dir;
  ASSERT_TRUE(write_memory_to_file(dir.File("dump.txt").c_str()));
  std::string expected;
  for (int n = 2; n <= 26; ++n) expected += Line(n);
  EXPECT_EQ(ReadFileText(dir.File("dump.txt")), expected);
}

TEST_F(InMemoryLoggingTest, LongLinesAreCutTo1023Characters) {
  write_to_memory(std::string(2000, 'x'));
  EXPECT_EQ(std::strlen(lines[0]), 1023u);
  EXPECT_EQ(std::string(lines[0]), std::string(1023, 'x'));
  // Exactly at the limit: with its terminator the line fills 1024 bytes and nothing is cut.
  write_to_memory(std::string(1023, 'y'));
  EXPECT_EQ(std::string(lines[1]), std::string(1023, 'y'));
}

TEST_F(InMemoryLoggingTest, ReadsTheOldestNLinesIntoTheirOwnSlots) {
  WriteLines(1, 27);  // slots 0 and 1 hold lines 26 and 27; the oldest is slot 2
  struct Case {
    int n;
    int filled;  // slots copied, starting at slot 2
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {-3, 0}, {1, 1}, {3, 3}, {24, 24}, {25, 25}, {100, 25}}) {
    Lines copy;
    // The filler reveals slots that the read should have left alone.
    std::memset(copy, '#', sizeof(copy));
    read_n_lines_from_memory(copy, c.n);
    for (int k = 0; k < kLineCount; ++k) {
      const int slot = (2 + k) % kLineCount;
      if (k < c.filled) {
        EXPECT_STREQ(copy[slot], lines[slot]) << "n=" << c.n << " slot " << slot;
      } else {
        EXPECT_EQ(copy[slot][0], '#') << "n=" << c.n << " slot " << slot << " must stay untouched";
      }
    }
  }
}

TEST_F(InMemoryLoggingTest, DumpAppendsOnlyWrittenLinesToAPrivateFile) {
  TempDir dir;
  const std::string path = dir.File("dump.txt");
  WriteLines(1, 3);
  ASSERT_TRUE(write_memory_to_file(path.c_str()));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  reset();
  write_to_memory(Line(4));
  ASSERT_TRUE(write_memory_to_file(path.c_str()));
  EXPECT_EQ(ReadFileText(path), Line(1) + Line(2) + Line(3) + Line(4));
}

TEST_F(InMemoryLoggingTest, DumpReportsFailures) {
  TempDir dir;
  write_to_memory(Line(1));
  EXPECT_FALSE(write_memory_to_file(dir.File("missing/dump.txt").c_str()));
  EXPECT_FALSE(write_memory_to_file(nullptr));
  struct stat st;
  // Linux offers this device, which opens but fails writes as if the disk were full; systems
  // without it skip the check.
  if (stat("/dev/full", &st) == 0) {
    EXPECT_FALSE(write_memory_to_file("/dev/full"));
  }
}

TEST_F(InMemoryLoggingTest, ResetClearsEverySlot) {
  // 30 lines go once round the ring, so each slot holds text before the reset.
  WriteLines(1, 30);
  reset();
  EXPECT_EQ(lines_idx_last, 0);
  for (int i = 0; i < kLineCount; ++i) EXPECT_EQ(lines[i][0], '\0');
  TempDir dir;
  ASSERT_TRUE(write_memory_to_file(dir.File("empty.txt").c_str()));
  EXPECT_EQ(ReadFileText(dir.File("empty.txt")), "");
}

}  // namespace
}  // namespace brevanto::in_memory_logging
