// Connection-attempt failures on the fake clock: the attempt states, the pause schedule with
// and without the "maximum_transport_retry" cap, and what ends or clears a pause.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/brevantosettings.h"
#include "webrtc/network_manager_fixture.h"

namespace brevanto {
namespace {

using brevanto_test::FakeInterface;

class NetworkAttemptsTest : public brevanto_test::ManagerFixture {
 protected:
  void SetCap(const Json::Value& seconds) {
    Json::Value section(Json::objectValue);
    section[brevantosettings::MAXIMUM_TRANSPORT_RETRY] = seconds;
    settings_.Set(brevantosettings::CONNECTION_SETTINGS.c_str(), section);
  }
  uint32_t State(const std::string& guid) { return manager().GetNetworkAttemptState(guid); }
  void Fail(const std::string& guid, int times) {
    for (int i = 0; i < times; ++i) manager().OnNetworkAttemptFail(guid);
  }
};

TEST_F(NetworkAttemptsTest, PausesGrowToFiveMinutesUnlessTheSettingCapsThem) {
  struct Case {
    const char* name;
    Json::Value cap;  // null: no setting
    std::vector<int> pauses_ms;
  };
  const std::vector<Case> cases = {
      {"no setting", Json::Value(), {60000, 120000, 180000, 240000, 300000, 300000, 300000}},
      {"0 is no cap", Json::Value(0), {60000, 120000, 180000, 240000, 300000, 300000}},
      {"90 s", Json::Value(90), {60000, 90000, 90000, 90000}},
      {"45 s", Json::Value(45), {45000, 45000, 45000}},
      {"300 s changes nothing", Json::Value(300), {60000, 120000, 180000, 240000, 300000, 300000}},
      {"1 s", Json::Value(1), {1000, 1000}},
      {"not a number", Json::Value("90"), {60000, 120000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cap.isNull()) {
      settings_.Set(brevantosettings::CONNECTION_SETTINGS.c_str(), Json::Value(Json::objectValue));
    } else {
      SetCap(c.cap);
    }
    Make();
    Start();
    log_.Clear();
    const std::string guid = "eth0";
    Fail(guid, 2);
    EXPECT_EQ(State(guid), BrevantoNetworkManager::ATTEMPT_RETRYING);
    EXPECT_FALSE(log_.Contains("Pausing attempts")) << "two failures pause nothing";
    Fail(guid, 1);
    for (size_t pause = 0; pause < c.pauses_ms.size(); ++pause) {
      const int length = c.pauses_ms[pause];
      EXPECT_EQ(State(guid), BrevantoNetworkManager::ATTEMPT_PAUSED) << "pause " << pause;
      EXPECT_TRUE(log_.Contains("Pausing attempts on eth0 for " + std::to_string(length) +
                                "ms, repeated pauses = " + std::to_string(pause)))
          << "pause " << pause;
      Advance(length - 1);
      EXPECT_EQ(State(guid), BrevantoNetworkManager::ATTEMPT_PAUSED) << "pause " << pause;
      Advance(1);
      EXPECT_EQ(State(guid), BrevantoNetworkManager::ATTEMPT_RETRYING) << "end of pause " << pause;
      // One failure after a pause is enough for the next one.
      Fail(guid, 1);
    }
    manager_.reset();
  }
}

TEST_F(NetworkAttemptsTest, StatesFollowFailuresAndSuccesses) {
  Make();
  Start();
  struct Case {
    const char* events;  // f: failure, s: success
    uint32_t state;
  };
  const std::vector<Case> cases = {
      {"", BrevantoNetworkManager::ATTEMPT_NONE},       {"f", BrevantoNetworkManager::ATTEMPT_RETRYING},
      {"ff", BrevantoNetworkManager::ATTEMPT_RETRYING}, {"fff", BrevantoNetworkManager::ATTEMPT_PAUSED},
      {"ffff", BrevantoNetworkManager::ATTEMPT_PAUSED}, {"ffsf", BrevantoNetworkManager::ATTEMPT_RETRYING},
      {"fffs", BrevantoNetworkManager::ATTEMPT_NONE},   {"ffsff", BrevantoNetworkManager::ATTEMPT_RETRYING},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string guid = "guid" + std::to_string(index++);
    for (const char* event = c.events; *event; ++event) {
      if (*event == 'f') {
        manager().OnNetworkAttemptFail(guid);
      } else {
        manager().OnNetworkAttemptSuccess(guid, false);
      }
    }
    EXPECT_EQ(State(guid), c.state) << c.events;
  }
  EXPECT_TRUE(log_.Contains("OnNetworkAttemptFail guid1, step = 1"));
  EXPECT_TRUE(log_.Contains("OnNetworkAttemptSuccess guid5, step was 2, repeated pauses was 0"));
  EXPECT_FALSE(log_.Contains("OnNetworkAttemptSuccess guid0")) << "a clean record logs no success";
}

TEST_F(NetworkAttemptsTest, APauseMessageStillArrivesAfterASuccessOrAReset) {
  Make();
  Start();
  // A success during the pause clears the record, but the pending end of the pause steps the
  // cleared record on: the next failure pauses again, for the second length.
  Fail("eth0", 3);
  manager().OnNetworkAttemptSuccess("eth0", false);
  EXPECT_EQ(State("eth0"), BrevantoNetworkManager::ATTEMPT_NONE);
  Advance(60000);
  EXPECT_EQ(State("eth0"), BrevantoNetworkManager::ATTEMPT_RETRYING);
  log_.Clear();
  Fail("eth0", 1);
  EXPECT_TRUE(log_.Contains("Pausing attempts on eth0 for 120000ms, repeated pauses = 1"));

  // After a reset a pending message finds no record and leaves none behind ...
  Fail("eth1", 3);
  manager().ResetNetworkAttemptStates();
  Advance(120000);
  EXPECT_EQ(State("eth1"), BrevantoNetworkManager::ATTEMPT_NONE);
  // ... unless one was made since (here by asking for the state).
  Fail("eth2", 3);
  manager().ResetNetworkAttemptStates();
  EXPECT_EQ(State("eth2"), BrevantoNetworkManager::ATTEMPT_NONE);
  Advance(60000);
  EXPECT_EQ(State("eth2"), BrevantoNetworkManager::ATTEMPT_RETRYING);
}

TEST_F(NetworkAttemptsTest, PauseEndsAndSignalledSuccessesAnnounceTheNetworks) {
  Make();
  Start();
  Fail("eth0", 3);
  Advance(50);
  EXPECT_EQ(networks_changed_, 1) << "a failure announces nothing";
  Advance(60000 - 50);
  EXPECT_EQ(networks_changed_, 1);
  Advance(50);
  EXPECT_EQ(networks_changed_, 2) << "the end of the pause, 50 ms later";
  EXPECT_TRUE(log_.Contains("Network pause expired for eth0"));

  manager().OnNetworkAttemptSuccess("eth0", false);
  Advance(50);
  EXPECT_EQ(networks_changed_, 2);
  manager().OnNetworkAttemptSuccess("eth0", true);
  Advance(49);
  EXPECT_EQ(networks_changed_, 2);
  Advance(1);
  EXPECT_EQ(networks_changed_, 3);

  // The end of a pause for a guid that has no record still logs and announces.
  manager().OnNetworkPauseExpired("unknown0");
  Advance(50);
  EXPECT_EQ(networks_changed_, 4);
  EXPECT_TRUE(log_.Contains("Network pause expired for unknown0"));
}

TEST_F(NetworkAttemptsTest, ANewAddressGivesTheNetworkAFreshStart) {
  source_.Set({{"eth0", "10.0.0.5", 24}, {"eth1", "10.1.0.5", 24}});
  Make();
  Start();
  Fail("eth0", 3);
  Fail("eth1", 3);
  source_.Set({{"eth0", "10.0.0.6", 24}, {"eth1", "10.1.0.5", 24}});
  Advance(1000);
  ASSERT_TRUE(brevanto_test::PumpUntil(main_, [&] { return source_.calls() >= 2 && log_.Contains("New IP 10.0.0.6"); }));
  EXPECT_EQ(State("eth0"), BrevantoNetworkManager::ATTEMPT_NONE);
  EXPECT_EQ(State("eth1"), BrevantoNetworkManager::ATTEMPT_PAUSED);
}

}  // namespace
}  // namespace brevanto
