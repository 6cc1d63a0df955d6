// Sleep and wake of the host on the engine's clock, the state and server records in the
// group defaults, and the system's DNS servers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/hostbridge/host_bridge.h"
#include "app/hostbridge/host_bridge_engine.h"
#include "base/message_ids.h"
#include "base/timefunc.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "rtc_base/time_utils.h"
#include "support/engine/private_host_folders.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

// A wall clock whose low 32 bits of milliseconds are 296 short of wrapping.
constexpr int64_t kJustBeforeWrapMs = (int64_t{401} << 32) - 296;

class SleepWakeTest : public ::testing::Test {
 protected:
  void Sleep() { foundation::NotificationCenter::Default().Post(kGoingToSleepNotification); }
  void Wake() { foundation::NotificationCenter::Default().Post(kWakingUpNotification); }
  // The time-asleep values of the pending resume messages.
  std::vector<uint64_t> PendingResumes() {
    std::vector<uint64_t> values;
    auto taken = engine_.Take({MSG_SLEEP_RESUME});
    for (const rtc::Message& message : taken->messages) {
      auto* data = static_cast<UInt64MessageData*>(message.pdata);
      values.push_back(data ? data->data : UINT64_MAX);
    }
    return values;
  }

  rtc::ScopedFakeClock clock_{1000000, kJustBeforeWrapMs};
  brevanto_test::BridgeEngine engine_;
};

TEST_F(SleepWakeTest, TheTimeAsleepSurvivesTheWrapOfTheClock) {
  Sleep();
  EXPECT_EQ(sleep_time.load(), 0xFFFFFFFFu - 295);
  EXPECT_TRUE(engine_.engine()->IsSleeping());
  clock_.AdvanceTimeMillis(796);
  EXPECT_EQ(ClockTime(), 500u);
  LogCapture log;
  Wake();
  EXPECT_FALSE(engine_.engine()->IsSleeping());
  EXPECT_TRUE(log.Contains("Slept at 4294967000, woke at 500, timeDiff = 796"));
  EXPECT_EQ(PendingResumes(), (std::vector<uint64_t>{796}));
}

TEST_F(SleepWakeTest, RepeatedWakesLeaveOneResumeWithTheTimeSinceTheLastSleep) {
  Sleep();
  clock_.AdvanceTimeMillis(1000);
  Wake();
  clock_.AdvanceTimeMillis(250);
  Wake();
  Wake();
  EXPECT_EQ(PendingResumes(), (std::vector<uint64_t>{1250}));
  // A second sleep starts the count again.
  Sleep();
  clock_.AdvanceTimeMillis(40);
  Wake();
  EXPECT_EQ(PendingResumes(), (std::vector<uint64_t>{40}));
}

TEST(SleepWakeWithoutEngineTest, AWakeOnlyLogs) {
  initializeObservers();
  rtc::ScopedFakeClock clock(1000000, 1767225600000);
  LogCapture log;
  foundation::NotificationCenter::Default().Post(kGoingToSleepNotification);
  EXPECT_EQ(sleep_time.load(), ClockTime());
  foundation::NotificationCenter::Default().Post(kWakingUpNotification);
  EXPECT_TRUE(log.Contains("Packet Tunnel Is sleeping"));
  EXPECT_TRUE(log.Contains("Packet Tunnel Is waking up"));
  EXPECT_FALSE(log.Contains("Slept at"));
  timerForCurrentState();
  EXPECT_FALSE(log.Contains("Getting state for"));
}

class StateRecordTest : public ::testing::Test {
 protected:
  StateRecordTest() {
    setHostFolders({"", "", "", group_.path(), std::nullopt});
    token_ = foundation::NotificationCenter::Default().AddObserver(
        kStateUpdateNotification, [this](const std::string&, const std::string& object) { posted_.push_back(object); });
  }
  ~StateRecordTest() override {
    foundation::NotificationCenter::Default().RemoveObserver(token_);
    brevanto_test::UsePrivateHostFolders();
  }

  foundation::DefaultsStore Stored() { return foundation::DefaultsStore(group_.path(), "defaults"); }

  TempDir group_;
  uint64_t token_ = 0;
  std::vector<std::string> posted_;
};

TEST_F(StateRecordTest, AStateIsAnnouncedAndStoredWithItsTime) {
  rtc::ScopedFakeClock clock(1000000, 1767225600500);
  recordUpdatedState(-1, "x", true);
  EXPECT_TRUE(posted_.empty());
  EXPECT_FALSE(Stored().getInt64(kStateUpdatedKey).has_value());

  recordUpdatedState(6, "3f2a-uuid", true);
  recordUpdatedState(0, nullptr, false);
  EXPECT_EQ(posted_, (std::vector<std::string>{R"({"pendingAttempt":1,"sessionUUID":"3f2a-uuid","state":6})",
                                               R"({"pendingAttempt":0,"sessionUUID":"","state":0})"}));
  foundation::DefaultsStore stored = Stored();
  EXPECT_EQ(stored.getInt64(kStateUpdatedKey), 0);
  EXPECT_EQ(stored.getDate(kLastRecordedDateKey), 1767225600.5);
}

TEST_F(StateRecordTest, OnlyAServerWithALongNameChangesTheSelection) {
  recordCurrentServer(R"({"longName":"Frankfurt 3","dnsIP":"10.0.0.1"})");
  EXPECT_EQ(Stored().getString(kServerSelectionsKey), "Frankfurt 3");
  for (const char* text : {R"({"dnsIP":"10.0.0.1"})", R"({"longName":7})", "{not json", "[]", "",
                           static_cast<const char*>(nullptr)}) {
    recordCurrentServer(text);
    EXPECT_EQ(Stored().getString(kServerSelectionsKey), "Frankfurt 3") << (text ? text : "null");
  }
}

TEST_F(StateRecordTest, TheTimerRecordsTheEnginesState) {
  brevanto_test::BridgeEngine engine;
  posted_.clear();  // the state the engine published at start
  timerForCurrentState();
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0], R"({"pendingAttempt":0,"sessionUUID":"","state":0})");
}

TEST(SystemDnsServersTest, TheFirstThreeConfiguredServersGiveTheirIPv4Ones) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // which file, content
    std::vector<std::string> servers;
  };
  const std::vector<Case> cases = {
      {"one IPv6 and two IPv4 servers",
       {{"system", "# comment\nsearch example\nnameserver 2001:db8::1\nnameserver 192.0.2.1\nnameserver 192.0.2.2\n"}},
       {"start", "192.0.2.1", "192.0.2.2"}},
      {"the resolver reads three servers, the stub is not one",
       {{"system",
         "nameserver 127.0.0.53\nnameserver fe80::1%eth0\nnameserver 198.51.100.1\nnameserver ::1\n"
         "nameserver 198.51.100.2\n"}},
       {"start", "198.51.100.1"}},
      {"resolved's upstream list comes first",
       {{"resolved", "nameserver 203.0.113.9\n"}, {"original", "nameserver 203.0.113.8\n"},
        {"system", "nameserver 127.0.0.53\n"}},
       {"start", "203.0.113.9"}},
      {"the kept original while the file is managed",
       {{"original", "nameserver 203.0.113.8\n"}, {"system", "nameserver 10.202.0.1\n"}},
       {"start", "203.0.113.8"}},
      {"no file", {}, {"start"}},
      {"junk lines", {{"system", "nameserver\nnameserver not-an-address\nnameservers 1.2.3.4\n"}}, {"start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemResolverFiles files{dir.File("none-resolved"), dir.File("none-original"), dir.File("none-system")};
    TempDir folder;
    for (const auto& [which, content] : c.files) {
      std::string* path = which == "resolved" ? &files.resolved : which == "original" ? &files.managedOriginal
                                                                                      : &files.system;
      *path = folder.File(which);
      ASSERT_TRUE(WriteFileText(*path, content));
    }
    std::vector<std::string> servers = {"start"};
    getCurrentSystemDNSServers(servers, files);
    EXPECT_EQ(servers, c.servers);
  }
  EXPECT_EQ(defaultSystemResolverFiles().managedOriginal, hostFolders().data + "/resolv.conf.brevanto-original");
}

}  // namespace
}  // namespace brevanto
