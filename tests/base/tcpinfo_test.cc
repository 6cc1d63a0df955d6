#include "base/tcpinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "rtc_base/logging.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

// A tracker whose kernel reads come from the test: the counters of each descriptor, or an
// errno to fail with.
class FakeTracker : public TCPKernelStatTracker {
 public:
  void Set(int fd, uint32_t srtt_ms, uint64_t sent, uint64_t retransmitted,
           const std::string& cca = "") {
    TcpKernelReading& reading = readings[fd];
    reading.srttMs = srtt_ms;
    reading.sentBytes = sent;
    reading.retransmittedBytes = retransmitted;
    reading.ccaName = cca;
  }

  std::map<int, TcpKernelReading> readings;
  std::map<int, int> errors;
  std::vector<int> reads;

 protected:
  int ReadKernelStats(int fd, TcpKernelReading* reading) override {
    reads.push_back(fd);
    if (errors.count(fd)) return errors[fd];
    *reading = readings[fd];
    return 0;
  }
};

TEST(TcpInfoFunctionsTest, WindowLossRatioNeedsOneHundredSentBytes) {
  struct Case {
    LossWindow window;
    std::optional<float> ratio;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{5, 99}}, std::nullopt},
      {{{5, 100}}, 0.05f},
      {{{2, 50}, {3, 50}}, 0.05f},
      {{{300, 100}}, 1.0f},
      {{{0, 1000}}, 0.0f},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::optional<float> ratio = windowLossRatio(cases[i].window);
    ASSERT_EQ(ratio.has_value(), cases[i].ratio.has_value()) << i;
    if (ratio) {
      EXPECT_FLOAT_EQ(*ratio, *cases[i].ratio) << i;
    }
  }
}

TEST(TcpInfoFunctionsTest, BbrCapAndTheoreticalBandwidth) {
  EXPECT_FLOAT_EQ(bbrLossRatioCap(0), 1.0f);
  EXPECT_FLOAT_EQ(bbrLossRatioCap(1250000), 0.5f);  // 10 Mbit/s
  EXPECT_FLOAT_EQ(bbrLossRatioCap(12500000), 0.05f);
  EXPECT_FLOAT_EQ(bbrLossRatioCap(100000), 1.0f);  // 0.8 Mbit/s: capped at 1

  EXPECT_FLOAT_EQ(calculateTheoreticalBandwidthBps(0, 0.5f), 0.0f);
  EXPECT_NEAR(calculateTheoreticalBandwidthBps(100, 0.01f), 292000.0f, 1.0f);
  // Loss 0 counts as 0.00001.
  EXPECT_FLOAT_EQ(calculateTheoreticalBandwidthBps(100, 0.0f),
                  calculateTheoreticalBandwidthBps(100, 0.00001f));
  EXPECT_NEAR(calculateTheoreticalBandwidthBps(100, 0.0f), 9233.0f * 1000.0f, 1000.0f);
}

TEST(TcpKernelStatTrackerTest, AveragesAreWeightedBySentBytes) {
  FakeTracker tracker;
  tracker.addSocketFd(3, false);
  tracker.addSocketFd(4, false);
  tracker.Set(3, 40, 300, 60);  // loss 0.2
  tracker.Set(4, 80, 100, 60);  // loss 0.6
  tracker.update(1000, false);
  EXPECT_TRUE(tracker.valid());
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 0.3f);
  EXPECT_EQ(tracker.getAvgRtt(), 50);  // 0.75 * 40 + 0.25 * 80

  // Nothing sent since: equal weights, and each socket keeps its last loss ratio.
  tracker.Set(3, 41, 300, 60);
  tracker.Set(4, 80, 100, 60);
  tracker.update(1000, false);
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 0.4f);
  EXPECT_EQ(tracker.getAvgRtt(), 61) << "60.5 rounds half away from zero";
}

TEST(TcpKernelStatTrackerTest, LossRatioWaitsForEnoughBytesAndIsCapped) {
  FakeTracker tracker;
  tracker.addSocketFd(5, true);
  tracker.Set(5, 10, 99, 5);
  tracker.update(0, false);
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 0.0f) << "99 bytes leave the ratio at its last value";
  tracker.Set(5, 10, 100, 5);
  tracker.update(0, false);
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 0.05f) << "the window now holds 100 bytes";

  // Retransmitted bytes above sent bytes in the window give 1.0.
  tracker.Set(5, 10, 200, 500);
  tracker.update(0, false);
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 1.0f);

  // Counters that went backwards (a reused descriptor) add no sample.
  tracker.Set(5, 10, 50, 0);
  tracker.update(0, false);
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 1.0f);
}

TEST(TcpKernelStatTrackerTest, LossWindowKeepsTheLastSixSamples) {
  FakeTracker tracker;
  tracker.addSocketFd(5, false);
  uint64_t sent = 0;
  uint64_t retransmitted = 0;
  // One lossy sample, then six clean ones push it out of the window.
  sent += 100;
  retransmitted += 50;
  tracker.Set(5, 10, sent, retransmitted);
  tracker.update(0, false);
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 0.5f);
  for (int i = 0; i < 6; ++i) {
    sent += 100;
    tracker.Set(5, 10, sent, retransmitted);
    tracker.update(0, false);
  }
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 0.0f);
}

TEST(TcpKernelStatTrackerTest, OnlyMonitoredSocketsCount) {
  FakeTracker tracker;
  tracker.addSocketFd(3, true);
  tracker.addSocketFd(4, false);
  EXPECT_TRUE(tracker.shouldMonitorSocket(3));
  EXPECT_FALSE(tracker.shouldMonitorSocket(4));
  tracker.Set(3, 20, 1000, 100);
  tracker.Set(4, 90, 1000, 900);
  tracker.update(0, false);
  EXPECT_EQ(tracker.getAvgRtt(), 20);
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 0.1f);

  brevanto_test::LogCapture log;
  tracker.setMonitoringSockets({});
  EXPECT_NE(log.Text().find("Set 0 monitoring sockets for TCP stats"), std::string::npos) << log.Text();
  EXPECT_TRUE(tracker.shouldMonitorSocket(4)) << "an empty set monitors every socket";
  tracker.Set(3, 20, 2000, 200);
  tracker.Set(4, 100, 2000, 1900);
  tracker.update(0, false);
  EXPECT_EQ(tracker.getAvgRtt(), 60);
}

TEST(TcpKernelStatTrackerTest, ClosedSocketIsDroppedAndOtherFailuresKept) {
  FakeTracker tracker;
  tracker.addSocketFd(7, false);
  tracker.addSocketFd(8, false);
  tracker.addSocketFd(-1, false);  // never read
  tracker.Set(7, 30, 500, 0);
  tracker.errors[8] = EINVAL;
  brevanto_test::LogCapture log;
  tracker.update(0, false);
  EXPECT_EQ(tracker.getAvgRtt(), 30);
  EXPECT_NE(log.Text().find("getsockopt failed " + std::string(strerror(EINVAL)) + " fd: 8"),
            std::string::npos)
      << log.Text();

  // The descriptor was closed: dropped at this update, never read again.
  tracker.errors[7] = EBADF;
  tracker.reads.clear();
  tracker.update(0, false);
  EXPECT_EQ(std::count(tracker.reads.begin(), tracker.reads.end(), 7), 1);
  EXPECT_EQ(std::count(tracker.reads.begin(), tracker.reads.end(), -1), 0);
  EXPECT_FALSE(tracker.valid());
  EXPECT_EQ(tracker.getAvgRtt(), 0);
  tracker.reads.clear();
  tracker.update(0, false);
  EXPECT_EQ(tracker.reads, std::vector<int>{8}) << "7 is gone, the failing 8 is still tracked";

  // When the last socket goes, both averages read 0.
  tracker.errors.clear();
  tracker.Set(8, 44, 900, 90);
  tracker.update(0, false);
  EXPECT_EQ(tracker.getAvgRtt(), 44);
  tracker.errors[8] = ENOTSOCK;
  tracker.removeSocketFd(-1);
  tracker.update(0, false);
  EXPECT_EQ(tracker.getAvgRtt(), 0);
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 0.0f);
}

TEST(TcpKernelStatTrackerTest, RemovingTheLastSocketResetsTheAverages) {
  FakeTracker tracker;
  tracker.addSocketFd(3, true);
  tracker.Set(3, 25, 1000, 100);
  tracker.update(0, false);
  EXPECT_EQ(tracker.getAvgRtt(), 25);
  tracker.removeSocketFd(3);
  EXPECT_EQ(tracker.getAvgRtt(), 0);
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 0.0f);
  EXPECT_TRUE(tracker.shouldMonitorSocket(99)) << "the monitored entry went with it";
}

TEST(TcpKernelStatTrackerTest, RttOutliersAreLeftOutOnRequest) {
  struct Case {
    std::vector<uint32_t> rtts;
    uint16_t with_outliers;
    uint16_t without_outliers;
  };
  const std::vector<Case> cases = {
      // Fewer than 8 sockets: above 1.5 times the smallest RTT is an outlier.
      {{20, 25, 100}, 48, 15},  // (20 + 25) / 3: the outlier's weight is not shared out
      {{20, 30, 31}, 27, 17},
      // A smallest RTT below 10 ms sets no limit.
      {{5, 50}, 28, 28},
      // 8 or more: q3 + 1.5 * (q3 - q1).
      {{10, 20, 20, 20, 30, 30, 30, 40, 200}, 44, 22},
      // A spread below 10 ms sets no limit.
      {{20, 20, 21, 21, 22, 22, 23, 23, 500}, 75, 75},
      // Long RTTs do not wrap the limit around.
      {{30000, 30000}, 30000, 30000},
  };
  for (const Case& c : cases) {
    for (bool exclude : {false, true}) {
      FakeTracker tracker;
      for (size_t i = 0; i < c.rtts.size(); ++i) {
        tracker.addSocketFd(static_cast<int>(10 + i), false);
        tracker.Set(static_cast<int>(10 + i), c.rtts[i], 0, 0);  // nothing sent: equal weights
      }
      tracker.update(0, exclude);
      EXPECT_EQ(tracker.getAvgRtt(), exclude ? c.without_outliers : c.with_outliers)
          << "case " << c.rtts.size() << " sockets from " << c.rtts[0] << ", exclude " << exclude;
    }
  }
}

TEST(TcpKernelStatTrackerTest, BbrGroupsCapTheirLoss) {
  FakeTracker tracker;
  tracker.addSocketFd(3, false);
  tracker.addSocketFd(4, false);
  tracker.Set(3, 20, 600, 480, "bbr");  // loss 0.8, weight 0.6
  tracker.Set(4, 20, 400, 320, "cubic");
  tracker.update(1250000, false);  // 10 Mbit/s: cap 0.5
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 0.5f);
  EXPECT_EQ(tracker.windowSentBytesPerSecond(), 1250000u);

  // With BBR carrying no more than half the weight the loss is not capped.
  FakeTracker even;
  even.addSocketFd(3, false);
  even.addSocketFd(4, false);
  even.Set(3, 20, 500, 400, "bbr2");
  even.Set(4, 20, 500, 400, "bb");
  even.update(1250000, false);
  EXPECT_FLOAT_EQ(even.getAvgLossRatio(), 0.8f);
}

TEST(TcpKernelStatTrackerTest, RateWindowAveragesTheLastSixSamples) {
  FakeTracker tracker;
  EXPECT_EQ(tracker.windowSentBytesPerSecond(), 0u);
  tracker.update(1000, false);
  EXPECT_EQ(tracker.windowSentBytesPerSecond(), 0u) << "no socket: the sample is not kept";
  tracker.addSocketFd(3, false);
  for (uint64_t rate : {7000, 1, 2, 3, 4, 5, 6}) tracker.update(rate, false);
  EXPECT_EQ(tracker.windowSentBytesPerSecond(), 3u);  // (1 + ... + 6) / 6
}

TEST(TcpKernelStatTrackerTest, StallQueriesReportTheWorstSocket) {
  FakeTracker tracker;
  for (int fd : {3, 4, 5, 6}) tracker.addSocketFd(fd, false);
  tracker.Set(3, 20, 100, 0);
  tracker.readings[3].timeouts = 2;
  tracker.readings[3].rtoMs = 800;
  tracker.readings[3].caState = 4;
  tracker.Set(4, 20, 100, 0);
  tracker.readings[4].timeouts = 1;
  tracker.readings[4].rtoMs = 1600;
  tracker.readings[4].caState = 3;
  tracker.Set(5, 20, 100, 0);
  tracker.readings[5].unackedBytes = 1200;
  tracker.errors[6] = EINVAL;
  tracker.update(0, false);

  EXPECT_TRUE(tracker.isSocketStalled(3));
  EXPECT_TRUE(tracker.isSocketStalled(4));
  EXPECT_FALSE(tracker.isSocketStalled(5));
  EXPECT_FALSE(tracker.isSocketStalled(42));
  EXPECT_EQ(tracker.getStalledSocketCount(), 2u);
  const StalledSocketInfo worst = tracker.getWorstStalledSocket();
  EXPECT_EQ(worst.rtoMs, 1600u);
  EXPECT_EQ(worst.caState, 3);
  EXPECT_EQ(worst.timeouts, 1u);
  EXPECT_EQ(tracker.getSocketRtoMs(3), 800u);
  EXPECT_EQ(tracker.getSocketTimeouts(3), 2u);
  EXPECT_EQ(tracker.getSocketRtoMs(42), 0u);
  EXPECT_EQ(tracker.getSocketTimeouts(42), 0u);
  EXPECT_TRUE(tracker.socketHasUnackedData(5));
  EXPECT_FALSE(tracker.socketHasUnackedData(3));
  EXPECT_FALSE(tracker.socketInLossRecovery(3));

  // A socket whose read fails is no longer counted as stalled.
  tracker.errors[4] = EINVAL;
  tracker.update(0, false);
  EXPECT_FALSE(tracker.isSocketStalled(4));
  EXPECT_EQ(tracker.getWorstStalledSocket().rtoMs, 800u);
  EXPECT_EQ(FakeTracker().getWorstStalledSocket().rtoMs, 0u);
}

// Real kernel statistics over a loopback TCP connection.
class LoopbackTcpTest : public testing::Test {
 protected:
  void SetUp() override {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client_, 0);
    ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    server_ = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(server_, 0);
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    if (server_ >= 0) close(server_);
  }

  // Sends `bytes` from the client and reads them all on the server, so that the sender's
  // RTT sampler sees acknowledged data.
  void Exchange(size_t bytes) {
    const std::string data(bytes, 'x');
    ASSERT_EQ(send(client_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    std::string received(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
      const ssize_t n = recv(server_, &received[got], bytes - got, 0);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
  }

  int client_ = -1;
  int server_ = -1;
};

TEST_F(LoopbackTcpTest, ReadsRealRttAndDropsClosedSocket) {
  TCPKernelStatTracker tracker;
  EXPECT_TRUE(tracker.supported());
  tracker.addSocketFd(client_, true);
  tracker.addSocketFd(server_, false);
  Exchange(64 * 1024);
  tracker.update(64 * 1024, true);
  ASSERT_TRUE(tracker.valid());
  // Loopback takes microseconds; a measured RTT reads as at least 1 ms.
  EXPECT_GE(tracker.getAvgRtt(), 1);
  EXPECT_LT(tracker.getAvgRtt(), 1000);
  // Loopback loses nothing, though a loaded machine may let a tail-loss probe fire.
  EXPECT_GE(tracker.getAvgLossRatio(), 0.0f);
  EXPECT_LT(tracker.getAvgLossRatio(), 0.5f);

  // The client's descriptor is closed: the update drops it and only the server is read.
  close(client_);
  client_ = -1;
  brevanto_test::LogCapture log;
  tracker.update(0, true);
  EXPECT_NE(log.Text().find("getsockopt failed " + std::string(strerror(EBADF)) + " fd: "),
            std::string::npos)
      << log.Text();
  EXPECT_TRUE(tracker.valid()) << "the server socket still reads";
  log.Clear();
  tracker.update(0, true);
  EXPECT_EQ(log.Text().find("getsockopt failed"), std::string::npos) << "the closed socket is gone";

  close(server_);
  server_ = -1;
  tracker.update(0, true);
  EXPECT_FALSE(tracker.valid());
  EXPECT_EQ(tracker.getAvgRtt(), 0);
  EXPECT_FLOAT_EQ(tracker.getAvgLossRatio(), 0.0f);
}

}  // namespace
}  // namespace brevanto
