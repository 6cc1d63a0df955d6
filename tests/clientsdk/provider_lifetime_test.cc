// The record of each tunnel host's life on a fake clock: age, stop line, kept run and the
// predicted start deferral.
#include "clientsdk/vpn/provider_lifetime.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/defaults_store.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace {

using brevanto::client::ProviderLifetime;

// 12:00:00.000 local time (the test runs in UTC) on a day in 2026.
double Noon() {
  // The tm fields count years from 1900 and months from 0, so month 11 is December and the result
  // is 15 December 2026. timegm reads the fields as UTC whatever the local zone is.
  struct tm day {};
  day.tm_year = 2026 - 1900;
  day.tm_mon = 11;
  day.tm_mday = 15;
  day.tm_hour = 12;
  return static_cast<double>(timegm(&day));
}

class ProviderLifetimeTest : public ::testing::Test {
 protected:
  // Each call gives a new object over the same defaults, which is how the tests imitate an
  // application restart: what was in memory is gone, the stored keys remain.
  std::unique_ptr<ProviderLifetime> Make() {
    return std::make_unique<ProviderLifetime>(defaults_, [this](const std::string& line) { lines_.push_back(line); });
  }
  // The expected lines contain local clock times, so the zone is pinned for the whole test.
  brevanto_test::ScopedTimeZone zone_{"UTC0"};
  brevanto_test::TempDir dir_;
  std::shared_ptr<foundation::DefaultsStore> defaults_ =
      std::make_shared<foundation::DefaultsStore>(dir_.path(), "defaults");
  std::vector<std::string> lines_;
  const double noon_ = Noon();
};

// Without a requested start, a reply or a stop has no run to belong to: no line is logged and no
// spawn time is stored.
TEST_F(ProviderLifetimeTest, NothingIsRecordedBeforeAStart) {
  std::unique_ptr<ProviderLifetime> lifetime = Make();
  EXPECT_FALSE(lifetime->currentProviderAge(noon_).has_value());
  lifetime->noteProviderReplied(noon_);
  lifetime->noteProviderStopped(noon_ + 1);
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(defaults_->getDouble(ProviderLifetime::kSpawnKey).has_value());
  EXPECT_EQ(lifetime->predictedProviderSpawnDeferral(noon_ + 2), 0);
}

TEST_F(ProviderLifetimeTest, TheFirstSignOfLifeIsTheSpawnAndLaterOnesDoNotMoveIt) {
  std::unique_ptr<ProviderLifetime> lifetime = Make();
  lifetime->noteProviderStartRequested(noon_);
  EXPECT_EQ(lines_.back(),
            "[PROVIDER-LIFETIME] startVPNTunnel issued at 12:00:00.000; no previous provider run in this app process");
  // Before any reply the age counts from the request. The reply at 3 then becomes the spawn, so at
  // 9 the age is 6 and not 9.
  EXPECT_DOUBLE_EQ(*lifetime->currentProviderAge(noon_ + 1.5), 1.5);
  lifetime->noteProviderReplied(noon_ + 3);  // "daemonReady"
  EXPECT_EQ(lines_.back(), "[PROVIDER-LIFETIME] provider alive 3.00s after startVPNTunnel");
  lifetime->noteProviderReplied(noon_ + 4);  // a provider message's reply
  lifetime->noteProviderReplied(noon_ + 5);  // a second "daemonReady"
  EXPECT_EQ(lines_.size(), 2u);
  EXPECT_DOUBLE_EQ(*lifetime->providerFirstReplyAt(), noon_ + 3);
  EXPECT_DOUBLE_EQ(*lifetime->currentProviderAge(noon_ + 9), 6.0);
}

TEST_F(ProviderLifetimeTest, StopLineKeptRunAndPredictedDeferral) {
  struct Case {
    double lived;
    std::string deferral;   // in the stop line
    double askedAfterSpawn;  // when the prediction is asked
    double predicted;
  };
  // A run of 4 seconds falls 6 short of ten, and one of 12 falls short by nothing. Asked 5 seconds
  // after the spawn, the prediction is the full 6 and not the 5 left until ten; from exactly 10
  // seconds on it is 0.
  const std::vector<Case> cases = {
      {4, "6.00s", 5, 6},
      {4, "6.00s", 10, 0},
      {4, "6.00s", 11.5, 0},
      {12, "0.00s", 5, 0},
  };
  for (const Case& c : cases) {
    lines_.clear();
    // The defaults still hold the previous case's run, so the values checked below must have been
    // overwritten by this case's stop.
    std::unique_ptr<ProviderLifetime> lifetime = Make();
    lifetime->noteProviderStartRequested(noon_);
    // A quarter of a second is exact in binary, so the spawn prints as 12:00:00.250 without
    // rounding.
    lifetime->noteProviderReplied(noon_ + 0.25);
    const double spawn = noon_ + 0.25;
    lifetime->noteProviderStopped(spawn + c.lived);
    const std::string where = "lived " + std::to_string(c.lived) + " asked " + std::to_string(c.askedAfterSpawn);
    EXPECT_NE(lines_.back().find("[PROVIDER-LIFETIME] provider stopped after ~"), std::string::npos) << where;
    EXPECT_NE(lines_.back().find("(spawn~12:00:00.250, start requested 12:00:00.000); a start within the next " +
                                 c.deferral + " will be deferred by systemd ~" + c.deferral),
              std::string::npos)
        << lines_.back();
    EXPECT_DOUBLE_EQ(*defaults_->getDouble(ProviderLifetime::kSpawnKey), spawn) << where;
    EXPECT_DOUBLE_EQ(*defaults_->getDouble(ProviderLifetime::kStopKey), spawn + c.lived) << where;
    EXPECT_FALSE(lifetime->currentProviderAge(spawn + c.lived).has_value()) << where;
    EXPECT_DOUBLE_EQ(lifetime->predictedProviderSpawnDeferral(spawn + c.askedAfterSpawn), c.predicted) << where;
  }
}

TEST_F(ProviderLifetimeTest, AfterARestartTheStartLineNamesTheRunKeptInTheDefaults) {
  // Written directly, the two keys stand for a run that an earlier process recorded. It ran 4
  // seconds and was spawned 5 seconds before the new start, hence the predicted 6.
  defaults_->setDouble(ProviderLifetime::kSpawnKey, noon_);
  defaults_->setDouble(ProviderLifetime::kStopKey, noon_ + 4);
  std::unique_ptr<ProviderLifetime> lifetime = Make();
  EXPECT_DOUBLE_EQ(lifetime->predictedProviderSpawnDeferral(noon_ + 5), 6);
  lifetime->noteProviderStartRequested(noon_ + 5);
  EXPECT_EQ(lines_.back(),
            "[PROVIDER-LIFETIME] startVPNTunnel issued at 12:00:05.000; previous provider spawn~12:00:00.000 stop "
            "12:00:04.000 ran 4.00s, 5.00s since its spawn -> systemd deferral predicted ~6.00s");
  // Without a sign of life the request is the spawn.
  EXPECT_DOUBLE_EQ(*lifetime->currentProviderAge(noon_ + 7), 2);
  // Only one of the two keys is no run.
  defaults_->remove(ProviderLifetime::kStopKey);
  // The spawn key is still there, and a new object is used so that nothing held in memory can
  // supply the missing stop time.
  EXPECT_FALSE(Make()->loadPreviousProviderRun().has_value());
}

}  // namespace
