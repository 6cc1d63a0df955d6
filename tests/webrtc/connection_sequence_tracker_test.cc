// Sequence scripts on the fake clock: each step inserts a number, advances the clock one
// millisecond at a time (running the tracker's timers as they fall due) or pokes the
// tracker; the end state and the signals raised are compared with the script's.
#include "webrtc/connection_sequence_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/timefunc.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

// A loss signal as recorded. The run is half-open: {104, 106, 2} covers 104 and 105, and the count
// is given as well so that it is checked on its own.
struct Lost {
  uint16_t first, end, count;
  bool operator==(const Lost& o) const { return std::tie(first, end, count) == std::tie(o.first, o.end, o.count); }
};
// The half-open run of numbers that the in-order point jumped over without receiving them: {102,
// 16486} gives up 102 to 16485.
struct Abandoned {
  uint16_t from, to;
  bool operator==(const Abandoned& o) const { return std::tie(from, to) == std::tie(o.from, o.to); }
};

// gtest finds the printers by argument-dependent lookup, so they must stay in the namespace of the
// two structs; without them a failed comparison would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Lost& l) {
  return os << "lost[" << l.first << "," << l.end << ")x" << l.count;
}
std::ostream& operator<<(std::ostream& os, const Abandoned& a) {
  return os << "abandoned[" << a.from << "," << a.to << ")";
}

// Keeps the signals of one tracker in the order they were raised. Order is checked within each
// list but not between losses and abandonments. The tests declare it after the tracker, so it is
// destroyed and disconnected first.
class Recorder : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit Recorder(ConnectionSequenceTracker& tracker) {
    tracker.SignalPacketsLost.connect(this, &Recorder::OnLost);
    tracker.SignalPacketsAbandoned.connect(this, &Recorder::OnAbandoned);
  }
  void OnLost(uint16_t first, uint16_t end, uint16_t count) { lost.push_back({first, end, count}); }
  void OnAbandoned(uint16_t from, uint16_t to) { abandoned.push_back({from, to}); }
  std::vector<Lost> lost;
  std::vector<Abandoned> abandoned;
};

// One action of a script. The value is a sequence number for inserts, retransmissions and ignores,
// milliseconds for kAdvance, and unused for kPoll; only kInsert reads the latency.
struct Step {
  enum Kind { kInsert, kRetransmit, kAdvance, kIgnore, kPoll };
  Kind kind;
  uint16_t value;
  uint16_t latency = 0;
};
Step In(uint16_t seq, uint16_t latency = 0) { return {Step::kInsert, seq, latency}; }
Step Re(uint16_t seq) { return {Step::kRetransmit, seq}; }
Step Wait(uint16_t ms) { return {Step::kAdvance, ms}; }
Step Ignore(uint16_t seq) { return {Step::kIgnore, seq}; }
Step Poll() { return {Step::kPoll, 0}; }

// A run of inserts first..last (inclusive, wrapping).
std::vector<Step> Seq(uint16_t first, uint16_t last) {
  std::vector<Step> steps;
  // The loop has no condition because a test such as s <= last would stop at once for a wrapping
  // run. Seq(65534, 1) gives 65534, 65535, 0, 1, and equal ends give one step.
  for (uint16_t s = first;; ++s) {
    steps.push_back(In(s));
    if (s == last) break;
  }
  return steps;
}

// Filled by position, so a new field or a change of order has to be followed in every row of the
// table.
struct Script {
  std::string name;
  uint16_t start;
  bool reliable;
  std::vector<Step> steps;
  // Expected end state.
  uint16_t rx, in_order;
  // The counters are end values, while the signal lists are history. A loss that is taken back
  // leaves lost at 0 with its {104, 105, 1} signal still listed.
  uint64_t lost, ooo, duplicate, queued;
  std::vector<Lost> lost_signals;
  std::vector<Abandoned> abandoned_signals;
};

class SequenceTrackerTest : public ::testing::Test {
 protected:
  // One millisecond at a time, so that each timer runs at its own time.
  void Advance(int ms) {
    for (int i = 0; i < ms; ++i) {
      // The clock moves first and due messages run after it, so a 20 ms timer fires in the
      // twentieth pass: Wait(19) leaves it pending and Wait(20) runs it.
      clock_.AdvanceTimeMillis(1);
      thread_.ProcessMessages(0);
    }
  }

  // Steps without a wait between them happen at the same instant of the fake clock, so intervals
  // in a script come from its Wait steps alone.
  void RunSteps(ConnectionSequenceTracker& tracker, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::kInsert:
          tracker.insert(step.value, false, step.latency);
          break;
        case Step::kRetransmit:
          tracker.insert(step.value, true, 0);
          break;
        case Step::kAdvance:
          Advance(step.value);
          break;
        case Step::kIgnore:
          tracker.ignore(step.value);
          break;
        case Step::kPoll:
          // In reliable mode the skip over a gap depends on this call: the script that waits 100
          // ms without it stays at 101, the one that polls afterwards moves to 103.
          tracker.poll_ordered(LatencyClock());
          break;
      }
    }
  }

  // Declared before the thread so that the fake clock is in place when the thread is created and
  // is removed only after it is gone.
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
};

// Lets a row mix Seq runs with braced single steps; the parts are joined in the order given.
std::vector<Step> Concat(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(SequenceTrackerTest, Scripts) {
  // The distance rows sit on either side of the limit. With the in-order point at 101, 16485 is
  // 16384 ahead and still waits as one queued number, while 16486 is 16385 ahead and moves the
  // point at once, abandoning 102 to 16485 without declaring them lost.
  const std::vector<Script> scripts = {
      {"in order", 100, false, Seq(101, 103), 103, 103, 0, 0, 0, 0, {}, {}},
      {"gap waits: nothing lost at 19 ms", 100, false, Concat({Seq(101, 103), {In(105, 80), Wait(19)}}),
       105, 103, 0, 0, 0, 1, {}, {}},
      {"gap lost at 20 ms without reordering seen", 100, false, Concat({Seq(101, 103), {In(105, 80), Wait(20)}}),
       105, 103, 1, 0, 0, 1, {{104, 105, 1}}, {}},
      {"late number within the wait fills the gap", 100, false,
       Concat({Seq(101, 103), {In(105, 80), Wait(10), In(104), Wait(60)}}), 105, 105, 0, 1, 0, 0, {}, {}},
      {"late number after the loss takes it back", 100, false,
       Concat({Seq(101, 103), {In(105, 80), Wait(20), In(104)}}), 105, 105, 0, 1, 0, 0, {{104, 105, 1}}, {}},
      {"late number after the undo window stays lost", 100, false,
       Concat({Seq(101, 103), {In(105, 80), Wait(20), Wait(51), In(104)}}), 105, 105, 1, 1, 0, 0,
       {{104, 105, 1}}, {{104, 105}}},
      {"in-order point skips the gap after the wait", 100, false,
       Concat({Seq(101, 103), Seq(105, 110), {Wait(49)}}), 110, 103, 1, 0, 0, 6, {{104, 105, 1}}, {}},
      {"skipped at 50 ms", 100, false, Concat({Seq(101, 103), Seq(105, 110), {Wait(50)}}), 110, 110, 1, 0, 0, 0,
       {{104, 105, 1}}, {{104, 105}}},
      {"lost runs are split by arrivals", 100, false, {In(101), In(106), In(103), Wait(20)}, 106, 101, 3, 1, 0, 2,
       {{102, 103, 1}, {104, 106, 2}}, {}},
      {"duplicate of the highest number", 100, false, {In(101), In(102), In(102)}, 102, 102, 0, 0, 1, 0, {}, {}},
      {"older number is out of order", 100, false, Concat({Seq(101, 103), {In(101)}}), 103, 103, 0, 1, 0, 0, {},
       {}},
      {"retransmission fills its place only", 100, false, {In(101), In(103), Re(102)}, 103, 103, 0, 0, 0, 0, {},
       {}},
      {"ignore moves the in-order point", 100, false, {In(101), In(103), Ignore(102)}, 103, 103, 0, 0, 0, 0, {}, {}},
      {"wrap-around in order", 65533, false, Seq(65534, 1), 1, 1, 0, 0, 0, 0, {}, {}},
      {"wrap-around with a gap at 0", 65534, false, {In(65535), In(1), Wait(20)}, 1, 65535, 1, 0, 0, 1, {{0, 1, 1}},
       {}},
      {"far ahead: no wait", 100, false, {In(101), In(16486)}, 16486, 16486, 0, 0, 0, 0, {}, {{102, 16486}}},
      {"just within the wait distance", 100, false, {In(101), In(16485)}, 16485, 101, 0, 0, 0, 1, {}, {}},
      {"reliable: no timers, no losses, no ooo counts", 100, true, {In(101), In(103), In(101), Wait(100)}, 103, 101,
       0, 0, 0, 1, {}, {}},
      {"reliable: a poll after the wait skips", 100, true, {In(101), In(103), Wait(100), Poll()}, 103, 103, 0, 0, 0, 0,
       {}, {{102, 103}}},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    // A new tracker and recorder for each script keep counters and pending timers apart; the clock
    // and thread are shared and simply run on.
    ConnectionSequenceTracker tracker;
    Recorder recorder(tracker);
    // The start counts as already received, so with a start of 100 the next number expected is
    // 101.
    tracker.initialize_start(s.start);
    tracker.set_reliable_transport(s.reliable);
    RunSteps(tracker, s.steps);
    EXPECT_EQ(tracker.last_rx(), s.rx);
    EXPECT_EQ(tracker.last_in_order(), s.in_order);
    EXPECT_EQ(tracker.num_lost(), s.lost);
    EXPECT_EQ(tracker.num_ooo(), s.ooo);
    EXPECT_EQ(tracker.num_duplicate(), s.duplicate);
    // Counts what has arrived beyond the in-order point: 105 to 110 with 104 missing makes 6.
    EXPECT_EQ(tracker.gap_queued(), s.queued);
    EXPECT_EQ(recorder.lost, s.lost_signals);
    EXPECT_EQ(recorder.abandoned, s.abandoned_signals);
  }
}

TEST_F(SequenceTrackerTest, ReorderingSeenLengthensTheWaitOfNarrowGaps) {
  // The waits come in pairs one millisecond apart, the last moment without a loss and the first
  // with both numbers lost.
  struct Case {
    uint16_t latency;
    int wait_ms;
    uint64_t lost;
  };
  // 104 then 102 and 103 late: reordering of distance 3. A later gap of 2 at latency 80
  // waits max(19, 40) + 1 = 41 ms; at latency 30 max(19, 15) + 1 = 20 ms; a gap of 4 only
  // 20 ms.
  for (const Case& c : std::vector<Case>{{80, 40, 0}, {80, 41, 2}, {30, 19, 0}, {30, 20, 2}}) {
    ConnectionSequenceTracker tracker;
    Recorder recorder(tracker);
    tracker.initialize_start(100);
    // The reordering has to be seen before the gap under test. The final Wait(20) lets the first
    // gap's wait pass with 102 and 103 filled in, so nothing of it is left to count as lost.
    RunSteps(tracker, {In(101), In(104), In(102), In(103), Wait(20)});
    ASSERT_EQ(tracker.max_ooo_distance(), 3);
    ASSERT_EQ(tracker.num_lost(), 0u);
    // 105 and 106 are now missing, a gap of 2 and so narrower than the reordering distance of 3.
    RunSteps(tracker, {In(107, c.latency), Wait(static_cast<uint16_t>(c.wait_ms))});
    EXPECT_EQ(tracker.num_lost(), c.lost) << "latency " << c.latency << ", " << c.wait_ms << " ms";
    if (c.lost) {
      EXPECT_EQ(recorder.lost, (std::vector<Lost>{{105, 107, 2}}));
      EXPECT_EQ(tracker.max_ooo_distance(), 2);  // a lost run shorter than the distance lowers it
    }
  }

  ConnectionSequenceTracker wide;
  wide.initialize_start(100);
  // Here 105 to 108 are missing. Four is wider than the distance of 3, so the latency of 80 does
  // not lengthen the wait and all four are lost at 20 ms.
  RunSteps(wide, {In(101), In(104), In(102), In(103), Wait(20), In(109, 80), Wait(20)});
  EXPECT_EQ(wide.num_lost(), 4u);
}

TEST_F(SequenceTrackerTest, OnlyRecentLossesCanBeTakenBack) {
  ConnectionSequenceTracker tracker;
  Recorder recorder(tracker);
  tracker.initialize_start(0);
  // 4097 numbers go missing at once: the oldest declared loss falls out of the undo window.
  RunSteps(tracker, {In(4098), Wait(20)});
  ASSERT_EQ(tracker.num_lost(), 4097u);
  RunSteps(tracker, {In(1)});
  EXPECT_EQ(tracker.num_lost(), 4097u);
  // Only 1 has fallen out of the window. 2, the next oldest, and 4097, the newest, are each taken
  // back, which brings 4097 down to 4095. No time passes in between, so age plays no part.
  RunSteps(tracker, {In(2), In(4097)});
  EXPECT_EQ(tracker.num_lost(), 4095u);
}

TEST_F(SequenceTrackerTest, QueuedNumbersAreListedLowestFirstUpToTheMaximum) {
  ConnectionSequenceTracker tracker;
  tracker.initialize_start(65530);
  // With 65531 missing, nothing moves in order and all three are queued. Lowest first is counted
  // from the in-order point, so 65532 comes before 0.
  RunSteps(tracker, {In(65532), In(0), In(2)});
  struct Case {
    std::vector<uint16_t> before;
    size_t max;
    std::vector<uint16_t> after;
  };
  const std::vector<Case> cases = {
      {{}, 0, {}},
      {{}, 2, {65532, 0}},
      {{}, 10, {65532, 0, 2}},
      {{7}, 3, {7, 65532, 0}},
      {{7, 8, 9}, 3, {7, 8, 9}},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> out = c.before;
    // Numbers are appended and the maximum limits the whole list, earlier entries included: {7}
    // with a maximum of 3 takes two more, and a list that is already full stays as it was.
    tracker.get_queued_received(out, c.max);
    EXPECT_EQ(out, c.after) << "max " << c.max;
  }
  // The list follows the in-order point.
  RunSteps(tracker, {In(65531)});
  std::vector<uint16_t> out;
  tracker.get_queued_received(out, 10);
  EXPECT_EQ(out, (std::vector<uint16_t>{0, 2}));
  EXPECT_EQ(tracker.last_in_order(), 65532);
}

TEST_F(SequenceTrackerTest, GapIsTransientOnlyAtFirst) {
  ConnectionSequenceTracker tracker;
  tracker.initialize_start(100);
  RunSteps(tracker, {In(101)});
  EXPECT_FALSE(tracker.gap_open());
  RunSteps(tracker, {In(103)});
  EXPECT_TRUE(tracker.gap_open());
  EXPECT_TRUE(tracker.gap_transient(10));
  // The limit is exclusive: a gap of 9 ms is transient for a limit of 10, one of exactly 10 ms is
  // not, although it stays open until 102 arrives.
  RunSteps(tracker, {Wait(9)});
  EXPECT_TRUE(tracker.gap_transient(10));
  EXPECT_EQ(tracker.gap_wait(LatencyClock()), 9);
  RunSteps(tracker, {Wait(1)});
  EXPECT_FALSE(tracker.gap_transient(10));
  EXPECT_TRUE(tracker.gap_open());
  RunSteps(tracker, {In(102)});
  EXPECT_FALSE(tracker.gap_open());
}

TEST_F(SequenceTrackerTest, DestroyedTrackerGetsNoTimer) {
  auto tracker = std::make_unique<ConnectionSequenceTracker>();
  tracker->initialize_start(100);
  // Leaves three separate gaps, at 102, 104 and 106, so a timer for each gap would show up in the
  // queue size.
  for (uint16_t s : {101, 103, 105, 107}) tracker->insert(s, false, 0);
  // One missing-range timer and one reorder timer, however many gaps there are.
  EXPECT_EQ(thread_.size(), 2u);
  tracker.reset();
  EXPECT_EQ(thread_.size(), 0u);
  Advance(100);  // under the address sanitizer a late timer would be a use after free
}

}  // namespace
}  // namespace brevanto
