// The memory-pressure watcher: the ten-second average it reads, and the start without
// pressure-stall information.

#include "foundation/memory_pressure_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace foundation {
namespace {

TEST(MemoryPressureSourceTest, SomeAverageOfAPressureText) {
  struct Case {
    const char* text;
    double average;
  };
  for (const Case& c : std::vector<Case>{
           {"some avg10=12.50 avg60=3.00 avg300=1.00 total=123\nfull avg10=1.00 avg60=0.00 avg300=0.00 total=4\n",
            12.5},
           {"full avg10=9.00 avg60=0.00 avg300=0.00 total=4\nsome avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 0},
           {"full avg10=9.00 avg60=0.00 avg300=0.00 total=4\n", -1},
           {"some avg60=1.00\n", -1},
           {"some avg10=x\n", -1},
           {"", -1},
       }) {
    EXPECT_DOUBLE_EQ(MemoryPressureSource::SomeAverage10(c.text), c.average) << c.text;
  }
}

TEST(MemoryPressureSourceTest, WithoutPressureFilesThereIsNoWatcherAndOneLine) {
  brevanto_test::TempDir dir;
  brevanto_test::LogCapture log;
  MemoryPressureSource::Options options;
  options.cgroupPressurePath = dir.File("missing/memory.pressure");
  options.systemPressurePath = dir.File("memory");
  EXPECT_EQ(MemoryPressureSource::Start(options, [](MemoryPressureSource::Level) {}), nullptr);
  EXPECT_EQ(log.Count("No memory pressure watcher: "), 1u);
}

TEST(MemoryPressureSourceTest, WithTheKernelsPressureFileTheWatcherStartsAndStops) {
  MemoryPressureSource::Options options;
  std::unique_ptr<MemoryPressureSource> source = MemoryPressureSource::Start(options, [](MemoryPressureSource::Level) {});
  if (!source) GTEST_SKIP() << "this kernel or container takes no memory pressure triggers; skipped";
  EXPECT_FALSE(source->path().empty());
  source.reset();
}

}  // namespace
}  // namespace foundation
