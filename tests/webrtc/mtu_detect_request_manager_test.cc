// The MTU request manager with requests that report at once: results reach their handler on
// the starting thread unless the request was stopped or measured nothing; and the estimate a
// segment size gives per address family.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/p2p_loopback.h"
#include "webrtc/mtu_test_support.h"
#include "webrtc/mtu_detect_request_manager.h"
#include "webrtc/mtu_request.h"

namespace brevanto {
namespace {

using brevanto_test::Drain;
using brevanto_test::LogCapture;

// Reports `value` as soon as it is started, from the starting thread.
class InstantRequest : public MtuRequest {
 public:
  InstantRequest(int value, rtc::MessageHandler* handler, rtc::Thread* report_thread)
      : MtuRequest(rtc::IPAddress(), 80, rtc::IPAddress(), AF_INET, "", handler, report_thread), value_(value) {}
  void Start() override { Report(value_); }

 private:
  const int value_;
};

class InstantFactory : public MtuRequestFactory {
 public:
  explicit InstantFactory(const std::vector<int>* values) : values_(values) {}
  MtuRequest* Create(const rtc::IPAddress&, int, const rtc::IPAddress&, int, const std::string&,
                     rtc::MessageHandler* handler, rtc::Thread* report_thread) override {
    return new InstantRequest(values_->at(next_++), handler, report_thread);
  }

 private:
  const std::vector<int>* values_;
  size_t next_ = 0;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : manager_(std::make_unique<InstantFactory>(&values_)) {}

  void Start(brevanto_test::RecordingMtuHandler& handler) {
    manager_.StartMtuRequest(&handler, rtc::IPAddress(), 80, rtc::IPAddress(), AF_INET, "eth0");
  }

  rtc::AutoThread thread_;
  std::vector<int> values_;
  MtuDetectRequestManager manager_;
};

TEST_F(ManagerTest, ResultsReachTheirHandlerUnlessStoppedOrEmpty) {
  struct Case {
    const char* name;
    int value;
    bool stop;
    bool stop_all;
    std::vector<size_t> delivered;
  };
  const std::vector<Case> cases = {
      {"measured", 1500, false, false, {1500}},
      {"nothing measured", 0, false, false, {}},
      {"stopped by its handler", 1500, true, false, {}},
      {"stopped with all others", 1500, false, true, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    values_.push_back(row.value);
    brevanto_test::RecordingMtuHandler handler;
    Start(handler);
    EXPECT_TRUE(handler.results.empty()) << "results arrive as posted messages";
    if (row.stop) manager_.StopMtuRequest(&handler);
    if (row.stop_all) manager_.StopAllRequests();
    LogCapture log;
    Drain(thread_);
    EXPECT_EQ(handler.results, row.delivered);
    EXPECT_EQ(log.Contains("Reporting MTU result of 1500 to handler "), !row.delivered.empty());
    EXPECT_EQ(manager_.pending_requests(), 0u) << "every reported request is deleted";
  }
}

TEST_F(ManagerTest, StoppingOneHandlerLeavesTheOthers) {
  values_ = {1400, 1500};
  brevanto_test::RecordingMtuHandler first;
  brevanto_test::RecordingMtuHandler second;
  Start(first);
  Start(second);
  manager_.StopMtuRequest(&first);
  Drain(thread_);
  EXPECT_TRUE(first.results.empty());
  EXPECT_EQ(second.results, std::vector<size_t>{1500});
}

TEST_F(ManagerTest, UnknownMessagesAndMissingDataAreLogged) {
  LogCapture log;
  thread_.Post(RTC_FROM_HERE, &manager_, 7);
  thread_.Post(RTC_FROM_HERE, &manager_, MtuDetectRequestManager::MSG_COMPLETE);
  Drain(thread_);
  EXPECT_TRUE(log.Contains("MtuDetectRequestManager unknown message id 7"));
  EXPECT_TRUE(log.Contains("No message data for MSG_COMPLETE"));
}

TEST(MtuEstimateTest, SegmentSizePlusTheHeadersOfTheFamilies) {
  struct Case {
    int segment;
    int target_family;
    int candidate_family;
    int estimate;
  };
  for (const Case& row : std::vector<Case>{{1460, AF_INET, AF_INET, 1500},
                                           {1440, AF_INET6, AF_INET6, 1500},
                                           {1440, AF_INET6, AF_INET, 1500},
                                           {1460, AF_INET, AF_INET6, 1480},
                                           {1240, AF_INET, AF_INET, 1280}}) {
    EXPECT_EQ(MtuRequest::EstimateFromSegmentSize(row.segment, row.target_family, row.candidate_family), row.estimate)
        << row.segment << " " << row.target_family << " " << row.candidate_family;
  }
}

TEST(MtuRequestTest, MismatchedFamiliesReportNothing) {
  rtc::AutoThread thread;
  MtuDetectRequestManager manager;
  brevanto_test::RecordingMtuHandler handler;
  rtc::IPAddress v4;
  rtc::IPAddress v6;
  ASSERT_TRUE(rtc::IPFromString("127.0.0.1", &v4));
  ASSERT_TRUE(rtc::IPFromString("::1", &v6));
  LogCapture log;
  manager.StartMtuRequest(&handler, v6, 80, v4, AF_INET6, "");
  manager.StartMtuRequest(&handler, rtc::IPAddress(), 80, v4, AF_INET, "");
  ASSERT_TRUE(brevanto_test::PumpUntil(thread, [&] { return manager.pending_requests() == 0; }, 1000));
  EXPECT_TRUE(handler.results.empty());
  EXPECT_TRUE(log.Contains("Src and target ip families do not match: src = 127.0.0.1"));
}

}  // namespace
}  // namespace brevanto
