#include "bonding/link_emulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevanto_test {
namespace {

TEST(LinkEmulatorState, SetChangesOnlyTheNamedDirectionAndRepliesWithTheNewState) {
  LinkEmulatorState state;
  EXPECT_EQ(state.HandleCommand("set ab delay_ms=20 jitter_ms=1.5 loss_pct=0.5"),
            "ok ab delay_us=20000 jitter_us=1500 loss_ppm=5000 blackhole=0 "
            "ba delay_us=0 jitter_us=0 loss_ppm=0 blackhole=0");
  EXPECT_EQ(state.HandleCommand("set both blackhole=1"),
            "ok ab delay_us=20000 jitter_us=1500 loss_ppm=5000 blackhole=1 "
            "ba delay_us=0 jitter_us=0 loss_ppm=0 blackhole=1");
  EXPECT_TRUE(state.TakeBlackholeRaised());
  EXPECT_FALSE(state.TakeBlackholeRaised());
  EXPECT_EQ(state.HandleCommand("set ba blackhole=0 delay_ms=60"),
            "ok ab delay_us=20000 jitter_us=1500 loss_ppm=5000 blackhole=1 "
            "ba delay_us=60000 jitter_us=0 loss_ppm=0 blackhole=0");
  EXPECT_FALSE(state.TakeBlackholeRaised());
}

TEST(LinkEmulatorState, ABadCommandIsRefusedAndChangesNothing) {
  LinkEmulatorState state;
  state.HandleCommand("set both delay_ms=10");
  const std::string before = state.Describe();
  for (const std::string& bad : std::vector<std::string>{
           "set", "set up delay_ms=1", "set ab", "set ab delay_ms", "set ab delay_ms=-1", "set ab delay_ms=abc",
           "set ab loss_pct=101", "set ab blackhole=2", "set ab blackhole=0.5", "set ab speed=3",
           "set ab delay_ms=5 loss_pct=200", "set ab delay_ms=1e9", "set ab delay_ms=nan", "launch", ""}) {
    const std::string reply = state.HandleCommand(bad);
    EXPECT_EQ(reply.rfind("error", 0), 0u) << bad << " -> " << reply;
    EXPECT_EQ(state.Describe(), before) << bad;
  }
  EXPECT_FALSE(state.quit_requested());
  EXPECT_EQ(state.HandleCommand("quit"), "ok bye");
  EXPECT_TRUE(state.quit_requested());
}

}  // namespace
}  // namespace brevanto_test
