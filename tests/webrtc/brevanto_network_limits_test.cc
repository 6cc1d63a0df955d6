// Data limits on the fake clock with the in-memory usage database: the over-limit tests, the
// limit setters with their stored values, signals and log lines, the refresh at local
// midnight, usage resets, and records shared with another thread under the map's lock.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "support/wait_until.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/network_manager_fixture.h"

namespace brevanto {
namespace {

using Record = BrevantoDb::usageLimitData;

TEST(NetworkLimitMapTest, OverlimitTests) {
  struct Case {
    const char* name;
    Record record;
    bool daily;
    bool monthly;
  };
  auto make = [](uint64_t usage, uint64_t max, uint64_t usage_daily, uint64_t max_daily, uint64_t boost,
                 bool ignored) {
    Record record;
    record.usage = usage;
    record.max = max;
    record.usageDaily = usage_daily;
    record.maxDaily = max_daily;
    record.boostDaily = boost;
    record.ignored = ignored;
    return record;
  };
  const std::vector<Case> cases = {
      {"usage equal to the monthly limit", make(1000, 1000, 0, 0, 0, false), false, false},
      {"one byte over the monthly limit", make(1001, 1000, 0, 0, 0, false), false, true},
      {"no monthly limit", make(UINT64_MAX, 0, 0, 0, 0, false), false, false},
      {"daily limit plus boost reached", make(0, 0, 600, 500, 100, false), false, false},
      {"daily limit plus boost passed", make(0, 0, 601, 500, 100, false), true, false},
      {"no daily limit", make(0, 0, UINT64_MAX, 0, 100, false), false, false},
      {"boost that wraps around", make(0, 0, UINT64_MAX, 10, UINT64_MAX, false), false, false},
      {"ignored", make(1001, 1000, 601, 500, 0, true), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetworkLimitMap::IsOverlimitDaily(&c.record), c.daily) << c.name;
    EXPECT_EQ(NetworkLimitMap::IsOverlimitMonthly(&c.record), c.monthly) << c.name;
    EXPECT_EQ(NetworkLimitMap::IsOverlimit(&c.record), c.daily || c.monthly) << c.name;
  }
  EXPECT_FALSE(NetworkLimitMap::IsOverlimit(nullptr));
}

class NetworkLimitsTest : public brevanto_test::ManagerFixture {
 protected:
  void SetUp() override {
    Make();
    Start();
  }
  Record* Held(const std::string& guid) { return manager().limits().FindNetworkLimits(guid); }
  std::unique_ptr<Record> Stored(const std::string& guid) {
    return database_.getUsageLimitFor(guid, UsageLimitDatabase::kStoredResetDay);
  }
};

TEST_F(NetworkLimitsTest, SettersStoreAnnounceAndLog) {
  using Step = std::function<void(BrevantoNetworkManager&, const std::string&)>;
  struct Case {
    const char* name;
    Step before;  // its signals and log lines are dropped
    Step act;
    std::vector<std::string> signals;  // "g" stands for the case's guid
    std::vector<std::string> log;
    std::function<void(const Record&, const Record& stored)> check;
  };
  auto monthly = [](int64_t limit, int32_t reset_day = 0) {
    return [=](BrevantoNetworkManager& m, const std::string& g) { m.SetNetworkLimit(g, limit, reset_day); };
  };
  auto daily = [](int64_t limit) {
    return [=](BrevantoNetworkManager& m, const std::string& g) { m.SetNetworkDailyLimit(g, limit); };
  };
  auto boost = [](int64_t change) {
    return [=](BrevantoNetworkManager& m, const std::string& g) { m.AddNetworkDailyLimitBoost(g, change); };
  };
  auto ignore = [](BrevantoNetworkManager& m, const std::string& g) { m.IgnoreNetworkLimit(g); };
  auto both = [](Step a, Step b) {
    return [=](BrevantoNetworkManager& m, const std::string& g) {
      a(m, g);
      b(m, g);
    };
  };
  auto nothing = [](BrevantoNetworkManager&, const std::string&) {};

  // Every guid has used 1500 bytes today.
  const std::vector<Case> cases = {
      {"monthly limit under the usage",
       nothing,
       monthly(1000, 5),
       {"limit g", "overlimit g 1"},
       {"BrevantoNetworkManager::SetNetworkLimit(g,1000,5)", "Network g overlimit changed: 1"},
       [](const Record& r, const Record& s) {
         EXPECT_EQ(r.max, 1000u);
         EXPECT_EQ(r.resetDay, 5);
         EXPECT_EQ(s.max, 1000u);
         EXPECT_EQ(s.resetDay, 5);
       }},
      {"the same monthly limit again", monthly(1000), monthly(1000), {"limit g"}, {}, nullptr},
      {"monthly limit lifted", monthly(1000), monthly(0), {"limit g", "overlimit g 0"},
       {"Network g overlimit changed: 0"}, nullptr},
      {"daily limit under the usage",
       nothing,
       daily(1000),
       {"limit g", "overlimit g 1"},
       {"BrevantoNetworkManager::SetNetworkDailyLimit(g,1000)"},
       [](const Record& r, const Record& s) {
         EXPECT_EQ(r.maxDaily, 1000u);
         EXPECT_EQ(s.maxDaily, 1000u);
       }},
      {"raised daily limit ends the only excess", daily(1000), daily(2000), {"limit g", "overlimit g 0"}, {}, nullptr},
      // Still over the monthly limit: nothing flips, so nothing is announced.
      {"raised daily limit of a network over its monthly limit", both(monthly(1000), daily(1000)), daily(2000),
       {"limit g"}, {}, nullptr},
      {"lifted monthly limit of a network over its daily limit", both(monthly(1000), daily(1000)), monthly(0),
       {"limit g"}, {}, nullptr},
      {"boost ends the daily excess",
       daily(1000),
       boost(500),
       {"limit g", "overlimit g 0"},
       {"BrevantoNetworkManager::AddNetworkDailyLimitBoost(g,500)"},
       [](const Record& r, const Record& s) {
         EXPECT_EQ(r.boostDaily, 500u);
         EXPECT_EQ(s.boostDaily, 500u);
       }},
      {"first boost of a record not held yet", nothing, boost(200), {"limit g"}, {},
       [](const Record& r, const Record& s) {
         EXPECT_EQ(r.boostDaily, 200u) << "counted once";
         EXPECT_EQ(s.boostDaily, 200u);
       }},
      {"boost taken back below zero", boost(200), boost(-300), {"limit g"}, {},
       [](const Record& r, const Record&) { EXPECT_EQ(r.boostDaily, 0u); }},
      {"boost taken back restores the excess", both(daily(1000), boost(600)), boost(-600),
       {"limit g", "overlimit g 1"}, {}, nullptr},
      {"ignoring a network over its daily limit",
       daily(1000),
       ignore,
       {"limit g", "overlimit g 0"},
       {"BrevantoNetworkManager::IgnoreNetworkLimit(g)", "Network g overlimit changed with limit ignore"},
       [](const Record& r, const Record& s) {
         EXPECT_TRUE(r.ignored);
         EXPECT_TRUE(s.ignored);
       }},
      {"ignoring a network under its limits", nothing, ignore, {"limit g"}, {}, nullptr},
      {"a new monthly limit ends the ignore mark",
       both(monthly(1000), ignore),
       monthly(1000),
       {"limit g", "overlimit g 1"},
       {},
       [](const Record& r, const Record& s) {
         EXPECT_FALSE(r.ignored);
         EXPECT_FALSE(s.ignored);
       }},
      {"a new daily limit ends the ignore mark", both(daily(1000), ignore), daily(1000), {"limit g", "overlimit g 1"},
       {}, [](const Record& r, const Record&) { EXPECT_FALSE(r.ignored); }},
      {"a boost keeps the ignore mark", both(daily(1000), ignore), boost(-100), {"limit g"}, {},
       [](const Record& r, const Record&) { EXPECT_TRUE(r.ignored); }},
      {"negative monthly limit",
       monthly(1000),
       monthly(-1),
       {},
       {"negative value for network limit used. ignoring"},
       [](const Record& r, const Record& s) {
         EXPECT_EQ(r.max, 1000u);
         EXPECT_EQ(s.max, 1000u);
       }},
      {"negative daily limit",
       daily(1000),
       daily(-5),
       {},
       {"negative value for network daily limit used. ignoring"},
       [](const Record& r, const Record& s) {
         EXPECT_EQ(r.maxDaily, 1000u);
         EXPECT_EQ(s.maxDaily, 1000u);
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string guid = "net" + std::to_string(index++);
    database_.AddUsageForTesting(guid, kJan1, 1500);
    c.before(manager(), guid);
    Advance(50);
    Take();
    log_.Clear();
    const int announced = networks_changed_;
    const uint64_t version = BrevantoConnection::UsageRecordsVersionForTesting();

    c.act(manager(), guid);
    EXPECT_EQ(BrevantoConnection::UsageRecordsVersionForTesting() != version, !c.signals.empty())
        << "the connections counting into a changed record read it again";
    std::vector<std::string> expected;
    for (std::string signal : c.signals) expected.push_back(signal.replace(signal.find(" g") + 1, 1, guid));
    EXPECT_EQ(Take(), expected);
    for (std::string line : c.log) {
      for (size_t at; (at = line.find("(g")) != std::string::npos || (at = line.find(" g ")) != std::string::npos;) {
        line.replace(at + 1, 1, guid);
      }
      EXPECT_TRUE(log_.Contains(line)) << line;
    }
    if (!c.signals.empty()) {
      EXPECT_EQ(last_record_, Held(guid)) << "the signal hands out the held record";
    }
    Advance(50);
    EXPECT_EQ(networks_changed_, announced + (c.signals.empty() ? 0 : 1));
    if (c.check) c.check(*Held(guid), *Stored(guid));
  }
}

TEST_F(NetworkLimitsTest, AnotherResetDayRecomputesTheMonthlyUsage) {
  // Today is 2026-01-01: a rolling month reaches back to 2025-12-02, a period that starts on
  // the 25th to 2025-12-25.
  database_.AddUsageForTesting("eth0", 1251220, 700);
  database_.AddUsageForTesting("eth0", kJan1, 100);
  EXPECT_EQ(manager().limits().GetNetworkLimits("eth0")->usage, 800u);
  // The same reset day keeps the held usage, even when the database has counted more since.
  database_.AddUsageForTesting("eth0", kJan1, 1);
  manager().SetNetworkLimit("eth0", 5000, 0);
  EXPECT_EQ(Held("eth0")->usage, 800u);
  manager().SetNetworkLimit("eth0", 5000, 25);
  EXPECT_EQ(Held("eth0")->usage, 101u);
  EXPECT_EQ(Held("eth0")->resetDay, 25);
}

TEST_F(NetworkLimitsTest, ManagerTestsReadOnlyTheHeldRecord) {
  database_.updateLimitFor("eth0", 10, 0);
  database_.AddUsageForTesting("eth0", kJan1, 11);
  EXPECT_FALSE(manager().IsNetworkOverlimit("eth0"));
  EXPECT_EQ(Held("eth0"), nullptr) << "no database read";
  manager().limits().GetNetworkLimits("eth0");
  EXPECT_TRUE(manager().IsNetworkOverlimit("eth0"));
  EXPECT_TRUE(manager().IsNetworkOverlimitMonthly("eth0"));
  EXPECT_FALSE(manager().IsNetworkOverlimitDaily("eth0"));

  BrevantoNetworkList networks = {Network("eth0", "10.0.0.5", rtc::ADAPTER_TYPE_ETHERNET),
                                  Network("eth1", "10.1.0.5", rtc::ADAPTER_TYPE_ETHERNET)};
  manager().AttachNetworkLimits(networks);
  EXPECT_EQ(networks[0]->limit_data, Held("eth0"));
  EXPECT_EQ(networks[1]->limit_data, nullptr);
}

TEST_F(NetworkLimitsTest, MidnightRefreshesUsageBoostsAndIgnoreMarks) {
  // eth0 over its daily limit only, eth1 over its monthly limit, eth2 ignored, eth3 under.
  database_.AddUsageForTesting("eth0", kJan1, 1500);
  manager().SetNetworkDailyLimit("eth0", 1000);
  manager().AddNetworkDailyLimitBoost("eth0", 100);
  database_.AddUsageForTesting("eth1", kJan1, 1500);
  manager().SetNetworkLimit("eth1", 1000, 0);
  database_.AddUsageForTesting("eth2", kJan1, 1500);
  manager().SetNetworkDailyLimit("eth2", 1000);
  manager().IgnoreNetworkLimit("eth2");
  manager().limits().GetNetworkLimits("eth3");
  Advance(50);
  Take();

  // Not yet local midnight (21:00 UTC): nothing is refreshed.
  Advance(kJan1UtcMs + kToMidnightMs - rtc::TimeUTCMillis() - 1);
  manager().limits().CheckDailyUpdate();
  EXPECT_EQ(Take(), std::vector<std::string>{});

  log_.Clear();
  Advance(1);
  uint64_t version = BrevantoConnection::UsageRecordsVersionForTesting();
  manager().limits().CheckDailyUpdate();
  EXPECT_EQ(Take(), (std::vector<std::string>{"overlimit eth0 0", "stats"}));
  EXPECT_NE(BrevantoConnection::UsageRecordsVersionForTesting(), version) << "refreshed records are read again";
  EXPECT_TRUE(log_.Contains("CheckDailyUpdate : usage for eth0 retreived as 1500 monthly, 0 dailyapplied"));
  const Record* eth0 = Held("eth0");
  EXPECT_EQ(eth0->usageDaily, 0u);
  EXPECT_EQ(eth0->boostDaily, 0u);
  EXPECT_EQ(eth0->maxDaily, 1000u) << "limits stay";
  EXPECT_EQ(eth0->day, kJan2);
  EXPECT_FALSE(Held("eth2")->ignored);
  EXPECT_TRUE(manager().IsNetworkOverlimit("eth1"));

  // Once a day.
  version = BrevantoConnection::UsageRecordsVersionForTesting();
  manager().limits().CheckDailyUpdate();
  EXPECT_EQ(Take(), std::vector<std::string>{});
  EXPECT_EQ(BrevantoConnection::UsageRecordsVersionForTesting(), version);

  // A record reset in between is read again at the next check, with a "stats" of its own.
  manager().limits().ResetFor("eth3", false);
  manager().scheduleNetworkChangeSignal(false);
  Advance(50);
  EXPECT_EQ(Take(), std::vector<std::string>{"stats"}) << "the announcement runs the daily check";
}

TEST_F(NetworkLimitsTest, ResetKeepsOrDropsTheLimits) {
  for (bool with_limits : {false, true}) {
    SCOPED_TRACE(with_limits);
    const std::string guid = with_limits ? "eth1" : "eth0";
    database_.AddUsageForTesting(guid, kJan1, 1500);
    manager().SetNetworkLimit(guid, 1000, 3);
    manager().SetNetworkDailyLimit(guid, 100);
    manager().AddNetworkDailyLimitBoost(guid, 5);
    manager().IgnoreNetworkLimit(guid);
    Record* record = Held(guid);
    record->notifiedDaily100 = true;

    const uint64_t version = BrevantoConnection::UsageRecordsVersionForTesting();
    manager().limits().ResetFor(guid, with_limits);
    EXPECT_NE(BrevantoConnection::UsageRecordsVersionForTesting(), version);
    EXPECT_EQ(record->usage, 0u);
    EXPECT_EQ(record->usageDaily, 0u);
    EXPECT_FALSE(record->ignored);
    EXPECT_FALSE(record->notifiedDaily100);
    EXPECT_EQ(record->day, 0);
    EXPECT_EQ(record->max, with_limits ? 0u : 1000u);
    EXPECT_EQ(record->maxDaily, with_limits ? 0u : 100u);
    EXPECT_EQ(record->boostDaily, with_limits ? 0u : 5u);
    EXPECT_EQ(record->resetDay, with_limits ? 0 : 3);
    EXPECT_EQ(Stored(guid)->usage, 0u) << "the database forgets the usage too";
  }
  // A guid without a held record still has its stored usage reset.
  database_.AddUsageForTesting("eth2", kJan1, 10);
  manager().limits().ResetFor("eth2", false);
  EXPECT_EQ(Stored("eth2")->usage, 0u);
  EXPECT_EQ(Held("eth2"), nullptr);
}

// The local proxy's usage flush: another thread counts traffic into records and looks new
// ones up under the map's lock, while "main" changes limits and runs daily refreshes.
TEST_F(NetworkLimitsTest, RecordsSharedWithAnotherThreadUnderTheMapsLock) {
  constexpr int kRounds = 300;
  const std::vector<std::string> guids = {"eth0", "eth1", "eth2", "eth3"};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> counted{0};
  NetworkLimitMap& map = manager().limits();
  // The flusher counts until "main" is done, so the two overlap however late it starts.
  std::thread flusher([&] {
    for (size_t round = 0; !stop.load(); ++round) {
      const std::string& guid = guids[round % guids.size()];
      rtc::CritScope lock(&map.lock());
      Record* record = map.GetNetworkLimits(guid);
      record->usage += 1;
      record->usageDaily += 1;
      NetworkLimitMap::IsOverlimit(record);
      counted.fetch_add(1);
    }
  });
  const bool started = brevanto_test::WaitUntil([&] { return counted.load() > 0; });
  for (int round = 0; started && round < kRounds; ++round) {
    const std::string& guid = guids[round % guids.size()];
    manager().SetNetworkLimit(guid, round % 7, round % 3);
    manager().SetNetworkDailyLimit(guid, round % 5);
    manager().AddNetworkDailyLimitBoost(guid, round % 2 ? 3 : -3);
    if (round % 50 == 0) manager().IgnoreNetworkLimit(guid);
    // Every tenth round is another day, so the refresh rewrites the records.
    if (round % 10 == 0) clock_.AdvanceTimeMillis(24 * 3600 * 1000);
    map.CheckDailyUpdate();
    manager().IsNetworkOverlimit(guid);
  }
  stop = true;
  flusher.join();
  EXPECT_TRUE(started) << "the flusher thread never counted";
}

}  // namespace
}  // namespace brevanto
