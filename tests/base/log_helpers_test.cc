#include "base/log_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "rtc_base/logging.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

TEST(LogHelpersTest, NumberTexts) {
  EXPECT_EQ(toHexString(uint64_t{255}), "ff");
  EXPECT_EQ(toHexString(uint64_t{0}), "0");
  EXPECT_EQ(toHexString(uint64_t{0xDEADBEEF0001}), "deadbeef0001");
  EXPECT_EQ(toHexString(UINT64_MAX), "ffffffffffffffff");
  EXPECT_EQ(toHexString(reinterpret_cast<const void*>(0x1a2b)), "1a2b");
  EXPECT_EQ(toFixedString(2.0, 0), "2");
  EXPECT_EQ(toFixedString(1.5, 2), "1.50");
  EXPECT_EQ(toFixedString(-0.125, 1), "-0.1");
  EXPECT_EQ(toFixedString(1e20, 1), "100000000000000000000.0");
}

TEST(LogHelpersTest, RecognisesRotatingEngineLogNames) {
  struct Case {
    std::string name;
    bool log;
  };
  for (const Case& c : std::vector<Case>{
           {"brevanto_20240315_101112.log_0", true},
           {"brevanto_20240315_101112.log_12", true},
           {"brevanto_20240315_101112.log", false},    // 28 characters
           {"brevanto_20240315_101112.log_", false},   // 29 characters
           {"Brevanto_20240315_101112.log_0", false},  // capital letter
           {"brevanto_20240315_101112.logx0", false},  // no "_" at 28
           {"brevanto-20240315_101112.log_0", false},
           {"brevanto_20240315-101112.log_0", false},
           {"brevanto_20240315_101112.txt_0", false},
           {"summary_031524.txt", false},
       }) {
    EXPECT_EQ(isBvnLogfile(c.name), c.log) << c.name;
  }
}

TEST(LogHelpersTest, ListsEngineLogFilesOfAFolder) {
  TempDir dir;
  for (const char* name : {"brevanto_20240315_101112.log_0", "brevanto_20240315_101112.log_1", "summary_031524.txt",
                           "notes.txt"}) {
    ASSERT_TRUE(WriteFileText(dir.File(name), "x"));
  }
  std::vector<std::string> names = getLogfiles((dir.path() + "/").c_str());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"brevanto_20240315_101112.log_0", "brevanto_20240315_101112.log_1"}));
  EXPECT_TRUE(getLogfiles(dir.path().c_str()).empty()) << "needs the final /";
  EXPECT_TRUE(getLogfiles((dir.File("missing") + "/").c_str()).empty());
  EXPECT_TRUE(getLogfiles(nullptr).empty());
}

TEST(LogHelpersTest, DateKeyPutsTheYearFirst) {
  struct Case {
    std::string name, key;
  };
  for (const Case& c : std::vector<Case>{
           {"summary_031524.txt", "summary_240315.txt"},
           {"/tmp/summary_123123.txt", "/tmp/summary_231231.txt"},
           {"summary_031524", "summary_031524"},                                  // no "."
           {"a_031.txt", "a_031.txt"},                                            // last "." before 8
           {"brevanto_20240315_101112.log_0", "brevanto_20240315_101112.log_0"},  // digit before "_"
           {"summary_03x524.txt", "summary_03x524.txt"},
           {"summary-031524.txt", "summary-031524.txt"},
           {"", ""},
       }) {
    EXPECT_EQ(rotatingLogDateKey(c.name), c.key) << c.name;
  }
}

TEST(LogHelpersTest, SortsOldestFirst) {
  struct Case {
    std::vector<std::string> input, sorted;
  };
  for (Case c : std::vector<Case>{
           {{"brevanto_20240315_101112.log_0", "brevanto_20240315_101112.log_1", "brevanto_20240314_090000.log_0"},
            {"brevanto_20240314_090000.log_0", "brevanto_20240315_101112.log_1", "brevanto_20240315_101112.log_0"}},
           {{"brevanto_20240315_101112.log_2", "brevanto_20240315_101112.log_10", "brevanto_20240315_101112.log_9"},
            {"brevanto_20240315_101112.log_10", "brevanto_20240315_101112.log_9", "brevanto_20240315_101112.log_2"}},
           {{"summary_010124.txt", "summary_123123.txt", "summary_020223.txt"},
            {"summary_020223.txt", "summary_123123.txt", "summary_010124.txt"}},
       }) {
    std::sort(c.input.begin(), c.input.end(), rotatingLogSort);
    EXPECT_EQ(c.input, c.sorted);
  }
}

TEST(LogHelpersTest, SortIsAStrictWeakOrderForOddNames) {
  const std::vector<std::string> names = {
      "summary_031524.log_1", "summary_031524.log_0", "summary_240315.log_0.x", "summary_031524.log_",
      "summary_031524.log_x", "x.log_1", "x.log_01", "x.log_1.txt", "x.log_10", "x.log.log_3", "x",
      "brevanto_20240315_101112.log_0", "brevanto_20240315_101112.log", "summary_031524.txt", "", ".log_"};
  for (const std::string& a : names) {
    EXPECT_FALSE(rotatingLogSort(a, a)) << a;
    for (const std::string& b : names) {
      if (rotatingLogSort(a, b)) {
        EXPECT_FALSE(rotatingLogSort(b, a)) << a << " / " << b;
      }
      for (const std::string& c : names) {
        if (rotatingLogSort(a, b) && rotatingLogSort(b, c)) {
          EXPECT_TRUE(rotatingLogSort(a, c)) << a << " < " << b << " < " << c;
        }
        // Incomparability is transitive too.
        auto equivalent = [](const std::string& x, const std::string& y) {
          return !rotatingLogSort(x, y) && !rotatingLogSort(y, x);
        };
        if (equivalent(a, b) && equivalent(b, c)) {
          EXPECT_TRUE(equivalent(a, c)) << a << " ~ " << b << " ~ " << c;
        }
      }
    }
  }
}

TEST(LogHelpersTest, CrashReportBreadcrumbs) {
  EXPECT_TRUE(toCrashReportBreadcrumbs({}).isNull());
  const Json::Value crumbs = toCrashReportBreadcrumbs({"first line\n", "second"});
  const Json::Value& values = crumbs["breadcrumbs"]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["message"], "first line\n");
  EXPECT_EQ(values[0]["category"], "log");
  EXPECT_EQ(values[1]["message"], "second");
  EXPECT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs["breadcrumbs"].size(), 1u);
}

TEST(LogHelpersTest, RtcLogfWritesOneInfoLineAndCutsLongTexts) {
  brevanto_test::LogCapture sink(rtc::LS_INFO);
  EXPECT_EQ(rtc_logf("tcp %d: %s", 7, "closed"), 13);
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_NE(sink.Lines()[0].find("[LWIP] tcp 7: closed"), std::string::npos) << sink.Lines()[0];

  const std::string long_text(3000, 'q');
  EXPECT_EQ(rtc_logf("%s", long_text.c_str()), 3000);
  ASSERT_EQ(sink.Lines().size(), 2u);
  const std::string line = sink.Lines()[1];
  EXPECT_EQ(std::count(line.begin(), line.end(), 'q'), 1023);
}

TEST(LogHelpersTest, RtcLogfStaysQuietWithoutInfoOutput) {
  brevanto_test::LogCapture sink(rtc::LS_WARNING);
  EXPECT_EQ(rtc_logf("%s", "hidden"), 6);
  EXPECT_TRUE(sink.Lines().empty());
}

}  // namespace
}  // namespace brevanto
