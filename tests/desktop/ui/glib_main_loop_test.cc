/*
 * Checks that a foundation::MainLoop attached to GLib runs its jobs, timers and descriptor watches
 * while only GLib's default context is iterated, and that a job which keeps posting itself leaves
 * GLib's own sources their turns. Both tests create the loop, attach the source and then drive
 * everything through IterateUntil.
 */
#include "desktop/ui/glib_main_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/main_loop.h"

namespace brevanto_test {
namespace {

// Iterates GLib's default context until `done` holds or 10 s pass.
template <class Done>
bool IterateUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The iteration blocks until some source is ready, so this tick wakes it every 20 ms and lets
  // the deadline be noticed.
  const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = false;
  while (!(held = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return held;
}

TEST(GLibMainLoopSourceTest, PostsTimersAndDescriptorWatchesRunOnTheGLibThread) {
  foundation::MainLoop loop;
  brevanto::desktop::GLibMainLoopSource source(loop);
  ASSERT_TRUE(source.attached());
  EXPECT_TRUE(loop.isCurrent());

  std::vector<std::string> ran;
  std::atomic<bool> posted_from_thread{false};
  loop.postDelayed(30, [&] { ran.push_back("delayed"); });
  loop.post([&] { ran.push_back("posted"); });
  std::thread other([&] {
    loop.post([&] {
      EXPECT_TRUE(loop.isCurrent());
      ran.push_back("from another thread");
    });
    posted_from_thread = true;
  });
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  auto watch = loop.watchReadable(pipe_fds[0], [&] {
    char byte;
    if (read(pipe_fds[0], &byte, 1) == 1) ran.push_back("readable");
  });
  ASSERT_NE(watch, nullptr);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  int ticks = 0;
  auto timer = loop.scheduledTimer(5, [&] { ++ticks; });

  // One byte in the pipe gives one "readable", so four entries mean that each of the four
  // callbacks ran once.
  EXPECT_TRUE(IterateUntil([&] { return ran.size() == 4 && ticks >= 3; })) << ran.size() << " " << ticks;
  other.join();
  EXPECT_TRUE(posted_from_thread);
  // The delayed job was queued first but is due 30 ms later. The order of the other three depends
  // on timing and is not checked.
  EXPECT_EQ(ran.front(), "posted");
  EXPECT_NE(std::find(ran.begin(), ran.end(), "delayed"), ran.end());
  EXPECT_NE(std::find(ran.begin(), ran.end(), "readable"), ran.end());
  timer->invalidate();
  // The watch goes before the pipe is closed, so the loop does not watch a closed descriptor.
  watch.reset();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(GLibMainLoopSourceTest, AJobThatPostsItselfDoesNotStarveGLib) {
  foundation::MainLoop loop;
  brevanto::desktop::GLibMainLoopSource source(loop);
  ASSERT_TRUE(source.attached());
  std::atomic<bool> stop{false};
  std::function<void()> again = [&] {
    if (!stop) loop.post(again);
  };
  loop.post(again);
  // A source of the same priority (as GTK's input is) still gets its turns.
  bool timeout_ran = false;
  g_timeout_add(10, +[](gpointer ran) -> gboolean {
    *static_cast<bool*>(ran) = true;
    return G_SOURCE_REMOVE;
  }, &timeout_ran);
  EXPECT_TRUE(IterateUntil([&] { return timeout_ran; }));
  stop = true;
  // The queued job refers to `again` and `stop` on this stack frame, so it has to run out before
  // they are destroyed.
  IterateUntil([&] { return loop.msUntilNextJob() < 0; });
}

}  // namespace
}  // namespace brevanto_test
