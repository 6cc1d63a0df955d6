#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "app/connect/auto_connect.h"
#include "base/system_data.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tests/app/connect/auto_connect_test_support.h"

namespace {

using brevanto::AutoConnect;
using brevanto::AutoConnectTestPeer;
using brevanto::DIRECTORY_ERROR;
using brevanto::NETWORK_ERROR;
using brevanto::OK_NO_ERROR;
using brevanto_test::AutoConnectFixture;
using brevanto_test::SelectionResult;

Json::Value Server(const std::string& id, const std::string& country, const std::string& city, const Json::Value& num,
                   const std::string& flags = "") {
  Json::Value s(Json::objectValue);
  s["id"] = id;
  s["country"] = country;
  s["city"] = city;
  if (!num.isNull()) s["num"] = num;
  s["longName"] = "server " + id;
  for (const char* flag : {"private", "selfHosted", "torrent", "premiumOnly", "residentialProxy", "routerOnly"}) {
    if (flags.find(flag) != std::string::npos) s[flag] = "yes";
  }
  return s;
}

std::shared_ptr<Json::Value> Directory() {
  auto d = std::make_shared<Json::Value>(Json::arrayValue);
  d->append(Server("1", "US", "New York", 1));
  d->append(Server("2", "US", "New York", 2));
  d->append(Server("3", "US", "Chicago", 1, "private"));
  d->append(Server("4", "DE", "Berlin", 1, "torrent"));
  d->append(Server("5", "de", "berlin", "7", "private selfHosted"));
  d->append(Server("6", "US", "New York", Json::Value()));
  return d;
}

using Ids = std::vector<std::string>;
constexpr int kKnown = 0;
constexpr int kNone = 2;
const char kLocation[] = "{{SERVERREQ.AUTOCONNECT.LOCATION_NOT_AVAILABLE}}";
const char kUnknown[] = "{{SERVERREQ.AUTOCONNECT.UNKNOWN}}";
const char kInvalid[] = "{{SERVERREQ.AUTOCONNECT.INVALID_COUNTRY}}";
const char kExact[] = "{{SERVERREQ.AUTOCONNECT.NO_SERVERS_IN_EXACT}}";
const char kCity[] = "{{SERVERREQ.AUTOCONNECT.NO_SERVERS_IN_CITY}}";
const char kCountry[] = "{{SERVERREQ.AUTOCONNECT.NO_SERVERS_IN_COUNTRY}}";

class AutoConnectSelectionTest : public AutoConnectFixture {};

// Which candidates a selection hands over (message 440), or which failure it posts (374).
TEST_F(AutoConnectSelectionTest, SelectionsPickTheirBuilderOrFail) {
  struct Case {
    std::string selection;
    bool exact;
    std::string ignored;
    int location;
    Ids candidates;  // when empty: failure
    int code;
    std::string key;
  };
  const std::vector<Case> cases = {
      // Keywords, exactly as written.
      {"user", false, "", kKnown, {"1", "2", "3", "4", "5", "6"}, 0, ""},
      {"userpublic", false, "", kKnown, {"1", "2", "4", "6"}, 0, ""},
      {"userprivate", false, "", kKnown, {"3", "5"}, 0, ""},
      {"p2p", false, "", kKnown, {"4"}, 0, ""},
      {"User", false, "", kKnown, {}, DIRECTORY_ERROR, kCountry},
      {"User", false, "", kNone, {}, NETWORK_ERROR, kLocation},
      {"user", false, "", kNone, {}, NETWORK_ERROR, kLocation},
      // Countries, either case on either side, with the private prefix in any case.
      {"us", false, "", kKnown, {"1", "2", "3", "6"}, 0, ""},
      {"DE", false, "", kKnown, {"4", "5"}, 0, ""},
      {"privateUS", false, "", kKnown, {"3"}, 0, ""},
      {"PrIvAtEde", false, "", kKnown, {"5"}, 0, ""},
      {"private", false, "", kKnown, {}, DIRECTORY_ERROR, kCountry},
      {"US", false, "", kNone, {}, NETWORK_ERROR, kLocation},
      // Cities; a city needs no location, its country fallback does.
      {"US|New York", false, "", kKnown, {"1", "2", "6"}, 0, ""},
      {"us|new york", true, "", kNone, {"1", "2", "6"}, 0, ""},
      {"US|Boston", false, "", kKnown, {"1", "2", "3", "6"}, 0, ""},
      {"US|Boston", true, "", kKnown, {}, DIRECTORY_ERROR, kCity},
      {"US|Boston", false, "", kNone, {}, NETWORK_ERROR, kLocation},
      {"FR|Paris", false, "", kKnown, {}, DIRECTORY_ERROR, kCountry},
      {"U|X", false, "", kKnown, {}, DIRECTORY_ERROR, kInvalid},
      {"A|B|", false, "", kKnown, {}, DIRECTORY_ERROR, kCountry},
      // Five characters with two bars: a city "N|" of US, falling back to the country.
      {"US|N|", false, "", kKnown, {"1", "2", "3", "6"}, 0, ""},
      {"US|N|", true, "", kKnown, {}, DIRECTORY_ERROR, kCity},
      // Numbers: the chosen one first by weight, the others of its city without exact.
      {"us|new york|2", false, "", kKnown, {"1", "2", "6"}, 0, ""},
      {"US|NEW YORK|2", true, "", kKnown, {"2"}, 0, ""},
      {"US|New York|", true, "", kKnown, {"6"}, 0, ""},
      {"US|New York|9", false, "", kKnown, {"1", "2", "6"}, 0, ""},
      {"US|New York|9", true, "", kKnown, {}, DIRECTORY_ERROR, kExact},
      {"US|Boston|9", false, "", kKnown, {"1", "2", "3", "6"}, 0, ""},
      {"FR|Paris|1", false, "", kKnown, {}, DIRECTORY_ERROR, kCountry},
      {"US|New York|1", true, "", kNone, {"1"}, 0, ""},
      {"privateA|B|", false, "", kKnown, {}, DIRECTORY_ERROR, kInvalid},
      {"AB|C|D", true, "", kKnown, {}, DIRECTORY_ERROR, kExact},
      {"privateDE|BERLIN|7", true, "", kKnown, {"5"}, 0, ""},
      // Nothing to classify.
      {"U", false, "", kKnown, {}, DIRECTORY_ERROR, kUnknown},
      {"|", false, "", kKnown, {}, DIRECTORY_ERROR, kUnknown},
      {"U|", false, "", kKnown, {}, DIRECTORY_ERROR, kUnknown},
      {"", false, "", kKnown, {}, DIRECTORY_ERROR, kUnknown},
      // The ignored server: left out everywhere but by a number selection.
      {"user", false, "1", kKnown, {"2", "3", "4", "5", "6"}, 0, ""},
      {"US", false, "1", kKnown, {"2", "3", "6"}, 0, ""},
      {"US|New York", false, "1", kKnown, {"2", "6"}, 0, ""},
      {"US|New York|1", false, "1", kKnown, {"1", "2", "6"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("selection \"" + c.selection + "\" exact " + std::to_string(c.exact) + " ignored \"" + c.ignored +
                 "\" location " + std::to_string(c.location));
    engine_ = std::make_unique<brevanto_test::RecordingServiceEngine>();
    selector_ = std::make_shared<AutoConnect>(engine_.get());
    selector_->UpdateDirectoryList(Directory());
    location_.Set(c.location);
    selector_->run(c.selection, c.exact, false, c.ignored);
    const std::vector<SelectionResult> results = Results();
    ASSERT_EQ(results.size(), 1u);
    if (!c.candidates.empty()) {
      EXPECT_EQ(results[0].id, brevanto::MSG_RUN_AUTO_CONNECT_TESTS);
      EXPECT_EQ(results[0].ids, c.candidates);
      EXPECT_TRUE(AutoConnectTestPeer(*selector_).running());
    } else {
      EXPECT_EQ(results[0].id, brevanto::MSG_AUTO_CONNECT_FAILURE);
      EXPECT_EQ(results[0].code, c.code);
      EXPECT_EQ(results[0].message, c.key);
      EXPECT_FALSE(AutoConnectTestPeer(*selector_).running());
    }
  }
}

TEST_F(AutoConnectSelectionTest, TheChosenNumberWeighsMostAndOnlyKeywordsAdjustForTheUsersCountry) {
  auto directory = Directory();
  selector_->UpdateDirectoryList(directory);
  location_.Set(kKnown, 0, 0, "US");
  selector_->run("US|New York|2", false, false, "");
  std::vector<SelectionResult> results = Results();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].servers.size(), 3u);
  EXPECT_EQ(results[0].servers[0]["weight"], 0);
  EXPECT_EQ(results[0].servers[1]["weight"], 99);
  EXPECT_FALSE(results[0].servers[1].isMember("latency_adjustment"));
  // The scores stay in the shared directory.
  EXPECT_EQ((*directory)[1]["weight"], 99);

  AutoConnectTestPeer(*selector_).SendFailure(OK_NO_ERROR, "");
  selector_->run("user", false, false, "");
  results = Results();
  ASSERT_EQ(results.size(), 3u);
  for (const Json::Value& s : results[2].servers) {
    // "de" upper-cases to DE; the user's country is compared as given.
    EXPECT_EQ(s.isMember("latency_adjustment"), s["country"].asString() == "US") << s["id"].asString();
  }
  EXPECT_EQ((*directory)[0]["latency_adjustment"], -10.0);

  // A lower-case country code from the location service matches nothing.
  AutoConnectTestPeer(*selector_).SendFailure(OK_NO_ERROR, "");
  auto fresh = Directory();
  selector_->UpdateDirectoryList(fresh);
  location_.Set(kKnown, 0, 0, "us");
  selector_->run("user", false, false, "");
  results = Results();
  ASSERT_EQ(results.size(), 5u);
  for (const Json::Value& s : results[4].servers) EXPECT_FALSE(s.isMember("latency_adjustment")) << s["id"].asString();
}

TEST_F(AutoConnectSelectionTest, AnEmptyOrAbsentDirectoryStillHandsOverAKeywordSelection) {
  location_.Set(kKnown);
  selector_->run("user", false, false, "");
  std::vector<SelectionResult> results = Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, brevanto::MSG_RUN_AUTO_CONNECT_TESTS);
  EXPECT_TRUE(results[0].ids.empty());

  AutoConnectTestPeer(*selector_).SendFailure(OK_NO_ERROR, "");
  selector_->UpdateDirectoryList(std::make_shared<Json::Value>(Json::arrayValue));
  selector_->run("US", false, false, "");
  results = Results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].message, kCountry);
}

TEST_F(AutoConnectSelectionTest, AParkedSelectionResumesOnTheLocationWithoutTheIgnoredServer) {
  selector_->UpdateDirectoryList(Directory());
  location_.Set(1);
  selector_->run("US", false, false, "1");
  EXPECT_TRUE(Results().empty());
  AutoConnectTestPeer peer(*selector_);
  EXPECT_TRUE(peer.running());
  EXPECT_TRUE(peer.waiting());

  // Still parked: a second run without restart does nothing; a location that did not come
  // keeps it parked.
  selector_->run("user", false, false, "");
  selector_->locationUpdated();
  EXPECT_TRUE(Results().empty());

  location_.Set(kKnown);
  selector_->locationUpdated();
  std::vector<SelectionResult> results = Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ids, (Ids{"1", "2", "3", "6"}));
  EXPECT_EQ(peer.ignored(), "");
  EXPECT_FALSE(peer.waiting());

  // Nothing parked, nothing resumed.
  selector_->locationUpdated();
  EXPECT_EQ(Results().size(), 1u);
}

TEST_F(AutoConnectSelectionTest, ALocationThatCannotBeHadEndsAResumedSelection) {
  selector_->UpdateDirectoryList(Directory());
  location_.Set(1);
  selector_->run("user", false, false, "");
  location_.Set(kNone);
  selector_->locationUpdated();
  const std::vector<SelectionResult> results = Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].message, kLocation);
}

TEST_F(AutoConnectSelectionTest, CancelAndShortCircuitFollowTheSelectionsState) {
  AutoConnectTestPeer peer(*selector_);
  selector_->UpdateDirectoryList(Directory());
  struct Case {
    const char* state;
    bool force;
    bool answer;
    bool running_after;
  };
  for (const Case& c : std::vector<Case>{{"idle", false, false, false},
                                         {"parked", false, false, false},
                                         {"parked", true, false, false},
                                         {"running", false, true, true},
                                         {"running", true, false, false}}) {
    SCOPED_TRACE(std::string(c.state) + " force " + std::to_string(c.force));
    selector_->cancel(true);
    const std::string state = c.state;
    if (state == "parked") {
      location_.Set(1);
      selector_->run("user", false, false, "");
    } else if (state == "running") {
      location_.Set(kKnown);
      selector_->run("user", false, false, "");
    }
    selector_->shortCircuit();
    EXPECT_EQ(peer.shortCircuited(), state != "idle");
    EXPECT_EQ(selector_->cancel(c.force), c.answer);
    EXPECT_TRUE(peer.cancelled());
    EXPECT_FALSE(peer.shortCircuited());
    EXPECT_EQ(peer.running(), c.running_after);
    EXPECT_FALSE(peer.waiting());
  }
  // No result follows a dropped selection; the running one was handed over only.
  for (const SelectionResult& r : Results()) EXPECT_EQ(r.id, brevanto::MSG_RUN_AUTO_CONNECT_TESTS);
  // A parked selection that was dropped is not resumed.
  location_.Set(kKnown);
  selector_->locationUpdated();
  for (const SelectionResult& r : Results()) EXPECT_NE(r.id, brevanto::MSG_AUTO_CONNECT_FAILURE);
}

TEST_F(AutoConnectSelectionTest, OneResultPerAcceptedRun) {
  AutoConnectTestPeer peer(*selector_);
  selector_->UpdateDirectoryList(Directory());
  location_.Set(kKnown);
  selector_->run("user", false, false, "");
  // A second run without restart does nothing; with restart it hands over again.
  selector_->run("US", false, false, "");
  EXPECT_EQ(Results().size(), 1u);
  peer.SendSuccess(new brevanto::ServerList{Server("9", "US", "X", 1)});
  peer.SendFailure(NETWORK_ERROR, "late");
  peer.SendSuccess(new brevanto::ServerList{});
  std::vector<SelectionResult> results = Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].id, brevanto::MSG_AUTO_CONNECT_SUCCESS);
  EXPECT_EQ(results[1].ids, Ids{"9"});

  selector_->run("US", false, false, "");
  selector_->run("user", false, true, "");
  results = Results();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[3].ids.size(), 6u);
  peer.SendFailure(NETWORK_ERROR, "first");
  peer.SendFailure(NETWORK_ERROR, "second");
  results = Results();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[4].message, "first");
}

class AutoConnectScoreTest : public AutoConnectFixture {
 protected:
  void SetRouter(bool router) {
    brevanto::settings* store = brevanto::settings::Instance();
    {
      rtc::CritScope lock(&store->_lock);
      (*store)[brevanto::brevantosettings::DEVICE_ROLE_OVERRIDE] = router ? "router" : "client";
      store->removeMember(brevanto::brevantosettings::DEVICE_ROLE_NATURAL);
    }
    resetDeviceInfoForTesting();
  }
  void TearDown() override {
    resetDeviceInfoForTesting();
    AutoConnectFixture::TearDown();
  }
};

TEST_F(AutoConnectScoreTest, WeightsAndFeaturePreferencesFollowTheFlagsTheSettingAndTheRole) {
  struct Case {
    std::string flags;
    bool residential;
    bool router;
    int weight;
    int preference;
  };
  const std::vector<Case> cases = {
      {"", false, false, 0, 0},
      {"private", false, false, 50, 0},
      {"private selfHosted", false, false, 75, 0},
      {"selfHosted", false, false, 75, 0},
      {"premiumOnly", false, false, 0, 10},
      {"premiumOnly residentialProxy", false, false, 0, 10},
      {"premiumOnly residentialProxy", true, false, 0, 15},
      {"residentialProxy", true, false, 0, 5},
      {"residentialProxy", false, false, 0, 0},
      {"premiumOnly residentialProxy routerOnly", true, true, 0, 35},
      {"routerOnly", false, true, 0, 20},
      {"routerOnly", false, false, 0, 0},
  };
  location_.Set(kKnown);
  for (const Case& c : cases) {
    SCOPED_TRACE("flags \"" + c.flags + "\" residential " + std::to_string(c.residential) + " router " +
                 std::to_string(c.router));
    SetRouter(c.router);
    {
      brevanto::settings* store = brevanto::settings::Instance();
      rtc::CritScope lock(&store->_lock);
      (*store)[brevanto::brevantosettings::PRIVACY_SETTINGS][brevanto::brevantosettings::RESIDENTIAL_PROXY_ENABLED] =
          c.residential;
    }
    auto directory = std::make_shared<Json::Value>(Json::arrayValue);
    directory->append(Server("1", "US", "X", 1, c.flags));
    engine_ = std::make_unique<brevanto_test::RecordingServiceEngine>();
    selector_ = std::make_shared<AutoConnect>(engine_.get());
    selector_->UpdateDirectoryList(directory);
    selector_->run("US", false, false, "");
    const std::vector<SelectionResult> results = Results();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].servers.size(), 1u);
    EXPECT_EQ(results[0].servers[0]["weight"], c.weight);
    EXPECT_EQ(results[0].servers[0]["feature_preference"], c.preference);
  }
}

TEST(AutoConnectFlagsTest, AFlagIsSetOnlyByTheTextYes) {
  struct Case {
    Json::Value value;
    bool set;
  };
  for (const Case& c : std::vector<Case>{{"yes", true}, {"YES", false}, {true, false}, {1, false}, {"no", false}}) {
    Json::Value entry(Json::objectValue);
    entry["private"] = c.value;
    EXPECT_EQ(AutoConnect::isPrivateServer(entry), c.set) << c.value.toStyledString();
  }
  EXPECT_FALSE(AutoConnect::isPrivateServer(Json::Value("yes")));
  EXPECT_EQ(AutoConnect::standardizeServerInformation("privateUs", true), "US");
  EXPECT_EQ(AutoConnect::standardizeServerInformation("privateUs", false), "PRIVATEUS");
  EXPECT_TRUE(AutoConnect::isPrivate("PRIVATE"));
  EXPECT_FALSE(AutoConnect::isPrivate("USprivate"));
}

}  // namespace
