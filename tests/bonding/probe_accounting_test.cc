/*
 * Feeds hand-made datagrams to the accounting and compares differently chunked streams, with no
 * sockets and no real clock. Arrival times are plain numbers passed to Take, which makes the
 * delays exact.
 */
#include "bonding/probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace brevanto_test {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(ProbeAccounting, CountsOrderLossDuplicatesAndDelay) {
  struct Case {
    const char* name;
    std::vector<uint64_t> arrivals;
    uint64_t received, lost, duplicates, reordered;
  };
  // In the last case five arrivals hold three unique sequences. The second 0 comes after 2, yet
  // counts as a duplicate and not as reordered, because Take returns on a repeat before it looks
  // at order.
  for (const Case& c : std::vector<Case>{{"in order", {0, 1, 2, 3}, 4, 0, 0, 0},
                                         {"gap", {0, 1, 3}, 3, 1, 0, 0},
                                         {"late one", {0, 2, 1, 3}, 4, 0, 0, 1},
                                         {"twice", {0, 1, 1, 2, 0}, 3, 0, 2, 0}}) {
    ProbeAccounting accounting(0);
    uint8_t datagram[64];
    int64_t now = 100 * kMs;
    for (uint64_t sequence : c.arrivals) {
      // Sent 7 ms before it arrives.
      WriteProbeDatagram(sequence, now - 7 * kMs, datagram, sizeof(datagram));
      EXPECT_TRUE(accounting.Take(datagram, sizeof(datagram), now));
      now += kMs;
    }
    EXPECT_EQ(accounting.received(), c.received) << c.name;
    EXPECT_EQ(accounting.lost(), c.lost) << c.name;
    EXPECT_EQ(accounting.duplicates(), c.duplicates) << c.name;
    EXPECT_EQ(accounting.reordered(), c.reordered) << c.name;
    EXPECT_DOUBLE_EQ(accounting.DelayPercentileMs(0.99), 7.0) << c.name;
  }
}

TEST(ProbeAccounting, TheEndMarkerCountsTrailingLossAndForeignDatagramsAreIgnored) {
  ProbeAccounting accounting(0);
  uint8_t datagram[32];
  WriteProbeDatagram(0, 0, datagram, sizeof(datagram));
  accounting.Take(datagram, sizeof(datagram), kMs);
  const size_t end = WriteProbeEnd(5, datagram, sizeof(datagram));
  EXPECT_TRUE(accounting.Take(datagram, end, 2 * kMs));
  // The marker says 5 and one arrived, so 5 - 1 = 4. Without the marker the highest sequence, 0,
  // would give 1 expected and no loss.
  EXPECT_EQ(accounting.lost(), 4u);

  uint8_t foreign[32] = {'X'};
  EXPECT_FALSE(accounting.Take(foreign, sizeof(foreign), 3 * kMs));
  // Valid sequences end one below the bound, so this is the first one refused.
  WriteProbeDatagram(kProbeMaxSequences, 0, datagram, sizeof(datagram));
  EXPECT_FALSE(accounting.Take(datagram, sizeof(datagram), 3 * kMs)) << "a sequence beyond the bound";
  EXPECT_FALSE(accounting.Take(datagram, kProbeHeaderSize - 1, 3 * kMs)) << "a short datagram";
  EXPECT_EQ(accounting.received(), 1u);
}

TEST(SeededStream, SameSeedSameBytesInAnyChunking) {
  std::vector<uint8_t> whole(1000), pieces(1000), other(1000);
  SeededStream a(42), b(42), c(43);
  a.Fill(whole.data(), whole.size());
  // The steps run 1, 2, up to 13 and then start again at 1, so many chunks begin or end inside an
  // 8-byte word.
  for (size_t offset = 0, step = 1; offset < pieces.size(); offset += step, step = step % 13 + 1)
    b.Fill(pieces.data() + offset, std::min(step, pieces.size() - offset));
  c.Fill(other.data(), other.size());
  EXPECT_EQ(whole, pieces);
  EXPECT_NE(whole, other);
}

}  // namespace
}  // namespace brevanto_test
