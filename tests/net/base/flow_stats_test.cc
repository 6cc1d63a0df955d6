/*
 * Checks the health score of a FlowStats record and how a stored record takes over a newer one.
 * Each call of calculateStreamHealth stands for one second: it judges that second's rate in the
 * direction with the larger average and carries a streak of slow seconds to the next call, so the
 * order of steps matters. The update tests then show which fields are replaced, which are kept,
 * and that update itself advances the health of the stored record.
 */
#include "net/base/flow_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>


namespace brevanto {
namespace {

// A stream whose averages are fixed; each step sets this second's rates.
FlowStats Stream(double average_up, double average_down) {
  FlowStats stats;
  stats.average_upload_speed = average_up;
  stats.average_download_speed = average_down;
  return stats;
}

TEST(FlowStatsHealthTest, HealthFollowsTheRateOfTheStreamsMainDirection) {
  // One second of a stream with the results expected after it. Health 2 is good, 1 degraded, and 0
  // stalled or ended.
  struct Step {
    double up, down;
    uint16_t health;
    uint16_t slow_streak;
  };
  struct Case {
    const char* what;
    double average_up, average_down;
    std::vector<Step> steps;
  };
  // In the first row 1.5 is below half of 4, so the streak grows to 3, where health drops to 1 and
  // the streak stops growing. A rate of 3 lowers the streak to 2 and health returns to 2. The
  // download rate of 9 is ignored because the upload average is larger.
  for (const Case& c : std::vector<Case>{
           {"slow upload three seconds, then recovering",
            4,
            1,
            {{1.5, 9, 2, 1}, {1.5, 9, 2, 2}, {1.5, 9, 1, 3}, {1.5, 9, 1, 3}, {3, 0, 2, 2}}},
           {"exactly half the peak is not slow", 4, 1, {{2, 0, 2, 0}, {2, 0, 2, 0}, {2, 0, 2, 0}}},
           {"received streams follow the download rate",
            1,
            4,
            {{9, 1.5, 2, 1}, {9, 1.5, 2, 2}, {9, 1.5, 1, 3}, {0, 4, 2, 2}}},
           {"equal averages count as received", 2, 2, {{0, 2, 2, 0}, {2, 0, 1, 1}}},
           {"silence: the first second degraded, then stalled",
            4,
            1,
            {{0, 0, 1, 1}, {0, 0, 0, 2}, {0, 0, 0, 3}, {4, 0, 2, 2}, {0, 0, 1, 3}}},
       }) {
    // One record serves all steps of a row, as the streak must carry over. In the silence row the
    // first silent second gives 1 and later ones 0; a second at full rate ends the silence, so the
    // next silent one gives 1 again even though the streak is back at 3.
    FlowStats stats = Stream(c.average_up, c.average_down);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      stats.upload_speed = c.steps[i].up;
      stats.download_speed = c.steps[i].down;
      EXPECT_EQ(stats.calculateStreamHealth(), c.steps[i].health) << c.what << ", second " << i + 1;
      EXPECT_EQ(stats.slow_streak, c.steps[i].slow_streak) << c.what << ", second " << i + 1;
    }
  }
}

TEST(FlowStatsHealthTest, AnEndedStreamHasNoHealthAndItsCountersStay) {
  FlowStats stats = Stream(4, 1);
  stats.slow_streak = 2;
  stats.active = false;
  EXPECT_EQ(stats.calculateStreamHealth(), 0);
  EXPECT_EQ(stats.slow_streak, 2);
}

TEST(FlowStatsHealthTest, ALongSilenceStaysStalled) {
  FlowStats stats = Stream(4, 1);
  int degraded = 0;
  // 70000 seconds is more than a 16-bit counter can hold (65535), so a wrap would happen within
  // the loop. The one degraded second is the first.
  for (int i = 0; i < 70000; ++i) degraded += stats.calculateStreamHealth() == 1 ? 1 : 0;
  // A count that wrapped round would call a later second the first silent one.
  EXPECT_EQ(degraded, 1);
}

TEST(FlowStatsUpdateTest, UpdateTakesTheNewerFiguresAndKeepsWhatOnlyTheKeptRecordKnows) {
  // Nearly every field differs between this record and the newer one below, so each check shows
  // which of the two a value came from.
  FlowStats kept(7, rtc::SocketAddress("192.0.2.1", 1000), "camera", "UDP", "old.example", 100, 10, 1, 4, 0.5,
                 1, false, 46, true, 2, 30);
  kept.redundant_saves = 3;
  kept.group_id = 2;
  struct Case {
    const char* what;
    const char* newer_name;
    bool newer_rule;
    bool kept_active;
    const char* name;
    uint16_t health;
  };
  // An empty newer name keeps the old one. The health of 2 comes from the new figures, an upload
  // of 3.5 against an average of 4.5; an ended record gets 0 whatever its rates are.
  for (const Case& c : std::vector<Case>{{"named", "encoder", false, true, "encoder", 2},
                                         {"unnamed", "", false, true, "camera", 2},
                                         {"ended", "", true, false, "camera", 0}}) {
    FlowStats stored = kept;
    stored.active = c.kept_active;
    FlowStats newer(7, rtc::SocketAddress("192.0.2.9", 2000), c.newer_name, "SRT", "new.example", 999, 20, 3.5, 4.5,
                    0.25, 1.25, true, 0, c.newer_rule, 1.5, 40);
    // The newer record is inactive in each row, yet the first two stored records stay active and
    // healthy: the end of a stream is not taken over by update.
    newer.active = false;
    stored.update(newer);
    EXPECT_EQ(stored.name, c.name) << c.what;
    EXPECT_EQ(stored.health, c.health) << c.what;
    EXPECT_EQ(stored.duration, 20u) << c.what;
    EXPECT_EQ(stored.upload_speed, 3.5) << c.what;
    EXPECT_EQ(stored.average_upload_speed, 4.5) << c.what;
    EXPECT_EQ(stored.download_speed, 0.25) << c.what;
    EXPECT_EQ(stored.average_download_speed, 1.25) << c.what;
    EXPECT_EQ(stored.retransmit_rate, 1.5) << c.what;
    EXPECT_EQ(stored.rtt, 40) << c.what;
    EXPECT_EQ(stored.protocol, "SRT") << c.what;
    EXPECT_EQ(stored.hostname, "new.example") << c.what;
    EXPECT_EQ(stored.remote.port(), 2000) << c.what;
    EXPECT_TRUE(stored.user_priority) << c.what << ": a rule's marking stays";
    // What the newer record does not carry over.
    EXPECT_EQ(stored.active, c.kept_active) << c.what;
    EXPECT_EQ(stored.start_time, 100u) << c.what;
    EXPECT_EQ(stored.dscp, 46) << c.what;
    EXPECT_FALSE(stored.test) << c.what;
    EXPECT_EQ(stored.redundant_saves, 3u) << c.what;
    EXPECT_EQ(stored.group_id, 2u) << c.what;
  }
}

TEST(FlowStatsUpdateTest, UpdateAdvancesTheHealthOfTheKeptRecord) {
  FlowStats stored = Stream(4, 1);
  FlowStats slow = Stream(4, 1);
  slow.upload_speed = 1.5;
  std::vector<uint16_t> health;
  for (int i = 0; i < 3; ++i) {
    // The incoming record has a streak of 0 each time, so the third result can be 1 only if the
    // streak is kept in the stored record and each update counts as one second.
    stored.update(slow);
    health.push_back(stored.health);
  }
  EXPECT_EQ(health, (std::vector<uint16_t>{2, 2, 1}));
}

}  // namespace
}  // namespace brevanto
