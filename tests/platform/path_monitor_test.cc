// The network path monitor: which interface the default route leaves through, and one
// report per burst of kernel route changes, in namespaces the tests make.

#include "foundation/path_monitor.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/time_utils.h"
#include "support/netns_harness.h"

namespace foundation {
namespace {

using brevanto_test::WaitUntil;

using brevanto_test::NetnsHarness;
using brevanto_test::RunInNamespace;
using brevanto_test::ScopedNetns;

// A namespace with two plain links (veth pairs whose far ends stay in it) and a tun device.
class PathNamespace {
 public:
  bool Build() {
    ns_ = harness_.AddNamespace("path");
    return !ns_.empty() && Ip("link add a0 type veth peer name a1") && Ip("link add b0 type veth peer name b1") &&
           Ip("tuntap add dev t0 mode tun") && Ip("link set a0 up") && Ip("link set a1 up") && Ip("link set b0 up") &&
           Ip("link set b1 up") && Ip("link set t0 up") && harness_.AddAddress(ns_, "a0", "10.61.1.2/24") &&
           harness_.AddAddress(ns_, "b0", "10.61.2.2/24") && harness_.AddAddress(ns_, "t0", "10.61.3.2/24") &&
           harness_.AddAddress(ns_, "a0", "2001:db8:61:1::2/64") &&
           harness_.AddAddress(ns_, "b0", "2001:db8:61:2::2/64");
  }
  bool Ip(const std::string& args) { return harness_.Ip(ns_, args); }
  const std::string& ns() const { return ns_; }
  const std::string& error() const { return harness_.error(); }

 private:
  NetnsHarness harness_;
  std::string ns_;
};

TEST(PathMonitorTest, TheLowestMetricDefaultRouteOutsideTunnelsNamesTheInterface) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  PathNamespace path;
  ASSERT_TRUE(path.Build()) << path.error();
  struct Step {
    const char* change;  // ip arguments; empty for none
    std::string expected;
  };
  const std::vector<Step> steps = {
      {"", ""},
      {"route add default via 10.61.1.1 dev a0 metric 100", "a0"},
      {"route add default via 10.61.2.1 dev b0 metric 50", "b0"},
      {"route add default dev t0 metric 10", "b0"},
      {"-6 route add default via 2001:db8:61:1::1 dev a0 metric 20", "a0"},
      {"-6 route del default via 2001:db8:61:1::1 dev a0 metric 20", "b0"},
      {"-6 route add default via 2001:db8:61:1::1 dev a0 metric 50", "b0"},
      // A route over a link without carrier does not count.
      {"link set b1 down", "a0"},
      {"link set b1 up", "b0"},
      {"route del default via 10.61.2.1 dev b0 metric 50", "a0"},
      {"route del default via 10.61.1.1 dev a0 metric 100", "a0"},
      {"-6 route del default via 2001:db8:61:1::1 dev a0 metric 50", ""},
  };
  for (const Step& step : steps) {
    if (*step.change) {
      ASSERT_TRUE(path.Ip(step.change)) << path.error();
    }
    // The kernel turns a link's carrier on or off a little after the command returns.
    std::string name = "?";
    WaitUntil(
        [&] {
          RunInNamespace(path.ns(), [&] { name = PathMonitor::DefaultRouteInterface(); });
          return name == step.expected;
        },
        std::chrono::seconds(3));
    EXPECT_EQ(name, step.expected) << "after: " << step.change;
  }
}

class Reports {
 public:
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  size_t Count() const { return Names().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

TEST(PathMonitorTest, ABurstOfChangesIsReportedOnceAfterItsWindow) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  PathNamespace path;
  ASSERT_TRUE(path.Build()) << path.error();
  rtc::ScopedFakeClock clock;
  Reports reports;
  PathMonitor monitor;
  monitor.SetUpdateHandler([&reports](const std::string& name) { reports.Add(name); });
  {
    ScopedNetns inside(path.ns());
    ASSERT_TRUE(inside.entered());
    ASSERT_TRUE(monitor.Start());
  }
  EXPECT_TRUE(monitor.Start()) << "a running monitor starts once";

  // The fake clock stands still, so every change below falls into one burst.
  ASSERT_TRUE(path.Ip("addr add 10.61.1.3/24 dev a0")) << path.error();
  ASSERT_TRUE(path.Ip("route add 10.62.0.0/16 via 10.61.1.1 dev a0")) << path.error();
  ASSERT_TRUE(path.Ip("link set b1 mtu 1400")) << path.error();
  ASSERT_TRUE(WaitUntil([&] { return monitor.messages_read() >= 3; })) << monitor.messages_read();
  clock.AdvanceTimeMillis(PathMonitor::kBurstMs - 1);
  ASSERT_TRUE(path.Ip("route add default via 10.61.1.1 dev a0 metric 100")) << path.error();
  ASSERT_TRUE(WaitUntil([&] { return monitor.messages_read() >= 4; }));
  EXPECT_EQ(reports.Count(), 0u) << "the window is still open";
  clock.AdvanceTimeMillis(1);
  ASSERT_TRUE(WaitUntil([&] { return reports.Count() >= 1; }));

  // The next change opens a new window; what the first burst scheduled is spent.
  const uint64_t read = monitor.messages_read();
  ASSERT_TRUE(path.Ip("route add default via 10.61.2.1 dev b0 metric 5")) << path.error();
  ASSERT_TRUE(WaitUntil([&] { return monitor.messages_read() > read; }));
  clock.AdvanceTimeMillis(PathMonitor::kBurstMs);
  ASSERT_TRUE(WaitUntil([&] { return reports.Count() >= 2; }));
  EXPECT_EQ(reports.Names(), (std::vector<std::string>{"a0", "b0"}));

  // Stopped, it reads and reports nothing; started again, it does.
  monitor.Stop();
  EXPECT_FALSE(monitor.started());
  ASSERT_TRUE(path.Ip("addr add 10.61.2.3/24 dev b0")) << path.error();
  {
    ScopedNetns inside(path.ns());
    ASSERT_TRUE(monitor.Start());
  }
  ASSERT_TRUE(path.Ip("route del default via 10.61.2.1 dev b0 metric 5")) << path.error();
  ASSERT_TRUE(WaitUntil([&] { return monitor.messages_read() >= 1; }));
  clock.AdvanceTimeMillis(PathMonitor::kBurstMs);
  ASSERT_TRUE(WaitUntil([&] { return reports.Count() >= 3; }));
  EXPECT_EQ(reports.Names().back(), "a0");
}

}  // namespace
}  // namespace foundation
