// The engine settings loader: the saved-login cases, the start in LOGGED_IN from a saved token,
// the development directory, what the transport channel gets from the settings and writes
// back, and the built-in directory configuration.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/service/service_client_settings.h"
#include "app/settings/default_config.h"
#include "app/settings/settings_loader_test_support.h"
#include "app/settings/stats_reporting_threshold.h"
#include "settings/brevantosettings.h"
#include "support/log_capture.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_stats.h"

namespace brevanto_test {
namespace {

namespace keys = brevanto::brevantosettings;

// The name is a fixed prefix followed by the built-in directory host. It fits only documents that
// set no directory_domain: with an override the loader's records carry that domain instead, so a
// token seeded here would not belong to it.
std::string SessionTokenRecord() {
  return std::string("brevanto_oauth_token_") + brevanto::service_client_defaults::kDirectoryHost;
}

using SettingsLoaderTest = SettingsStartFixture;

// Start accepts one engine per test, so the cases share an engine: each swaps the records in
// secure storage and runs the loader again through Peer().Load.
TEST_F(SettingsLoaderTest, SavedLoginCases) {
  Start("{}");
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    const char* token;
    // `initial` is the flag's value going into the loader and `found` the value expected back.
    bool initial;
    bool found;
  };
  // Case holds bare character pointers, so this string has to outlive the table that points into
  // it.
  const std::string local_only = keys::LOCAL_ONLY_ACCOUNT;
  // The two rows with a lone user name differ just in `initial`: false stays false and true stays
  // true, so incomplete credentials leave the caller's flag alone instead of clearing it.
  const std::vector<Case> cases = {
      {"user name and password", "user@example.com", "pw", "", false, true},
      {"user name only", "user@example.com", "", "", false, false},
      {"user name only keeps the caller's flag", "user@example.com", "", "", true, true},
      {"the local-only account needs no password", local_only.c_str(), "", "", false, true},
      {"token only", "", "", "token", false, true},
      {"password only", "", "pw", "", false, false},
      {"nothing", "", "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage_.records.clear();
    // An empty text in the table means that no record exists at all, not a record with an empty
    // value.
    if (*c.user) storage_.records[keys::Secure::USERNAME] = c.user;
    if (*c.password) storage_.records[keys::Secure::PASSWORD] = c.password;
    if (*c.token) storage_.records[SessionTokenRecord()] = c.token;
    // The start and the earlier cases made calls too; without this the counts below would add up
    // over the table.
    factory_.service->ClearCalls();
    EXPECT_EQ(Peer().Load(c.initial), c.found);
    // Each record is handed on by itself, even when the login is incomplete: the row with a lone
    // user name expects one SetUsername although `found` is false.
    EXPECT_EQ(factory_.service->CallsTo("SetUsername").size(), *c.user ? 1u : 0u);
    EXPECT_EQ(factory_.service->CallsTo("SetPassword").size(), *c.password ? 1u : 0u);
    EXPECT_EQ(factory_.service->CallsTo("SetOauth").size(), *c.token ? 1u : 0u);
    EXPECT_EQ(engine_->GetUserState(), brevanto::LOGGED_OUT) << "no account record is saved";
  }
}

TEST_F(SettingsLoaderTest, SavedTokenAndAccountRecordLogInWithoutAutoConnect) {
  // The token must be in storage, and the capture running, before Start, because the start itself
  // runs the loader and makes the transition.
  storage_.records[SessionTokenRecord()] = "tok-3c9f";
  LogCapture logs;
  // startup_connect is true on purpose: the flag would be true anyway, so the logged false can
  // only come from the loader lowering it around the transition to LOGGED_IN.
  Start(R"({"accounting":{"accver":2},"connection_settings":{"startup_connect":true}})");
  EXPECT_EQ(engine_->GetUserState(), brevanto::LOGGED_IN);
  EXPECT_TRUE(Peer().SavedCredentialsFoundAtStart());
  EXPECT_TRUE(logs.Contains("Have token and saved accounting data, consider us logged in"));
  EXPECT_TRUE(logs.Contains("at logged in with shouldAutoConnect=false"));
  EXPECT_TRUE(Peer().ShouldAutoConnect()) << "the flag is restored after the transition";
  EXPECT_EQ(factory_.service->CallsTo("SetOauth").size(), 1u);
  EXPECT_FALSE(logs.Contains("tok-3c9f")) << "the token is never logged";
}

TEST_F(SettingsLoaderTest, SavedTokenWithoutAccountRecordStaysLoggedOut) {
  storage_.records[SessionTokenRecord()] = "token";
  // The accounting member exists but is a text, not an object, so it does not count as a saved
  // record. The token still counts as found credentials.
  Start(R"({"accounting":"not a record"})");
  EXPECT_EQ(engine_->GetUserState(), brevanto::LOGGED_OUT);
  EXPECT_TRUE(Peer().SavedCredentialsFoundAtStart());
}

TEST_F(SettingsLoaderTest, DevelopmentServerReplacesTheDirectoryOnce) {
  // The document names another directory, so the checks show that the development host replaces a
  // stored value, both in the document and in the engine's own copy.
  Start(R"({"dev_settings":{"use_dev_server":true},"directory_domain":"other.example"})");
  EXPECT_EQ(Document()[keys::DIRECTORY_DOMAIN].asString(), brevanto::default_config::kDevelopmentDirectoryHost);
  EXPECT_EQ(Peer().DirectoryDomainCopy(), brevanto::default_config::kDevelopmentDirectoryHost);
  EXPECT_EQ(factory_.service->CallsTo("SetULPDebugLoggingEnabled").size(), 1u);

  // A second start finds it in place: the stored feature flags, which a change of directory
  // drops, stay.
  {
    // The flags are written into the live store under its lock. SetDocument would replace the
    // whole document, and with it the development directory that the first load put there.
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[keys::FEATURE_FLAGS] = ParseJson(R"({"flag":true})");
  }
  Peer().Load(false);
  const Json::Value document = Document();
  EXPECT_EQ(document[keys::DIRECTORY_DOMAIN].asString(), brevanto::default_config::kDevelopmentDirectoryHost);
  EXPECT_EQ(document[keys::FEATURE_FLAGS], ParseJson(R"({"flag":true})"));
}

TEST_F(SettingsLoaderTest, DevelopmentServerThatIsNoFlagChangesNothing) {
  // The text "yes" is not taken as true: the directory stays and debug logging is not switched on.
  Start(R"({"dev_settings":{"use_dev_server":"yes"},"directory_domain":"other.example"})");
  EXPECT_EQ(Document()[keys::DIRECTORY_DOMAIN].asString(), "other.example");
  EXPECT_TRUE(factory_.service->CallsTo("SetULPDebugLoggingEnabled").empty());
}

TEST_F(SettingsLoaderTest, ChannelValuesAreWrittenBackWhenMissingAndHandedOnWhenStored) {
  Start(R"({"connection_settings":{"num_target_connections":{"upload":2}}})");
  brevanto::BrevantoTransportChannel& channel = *engine_->GetTransportChannel();
  const Json::Value written = Document()[keys::CONNECTION_SETTINGS];
  // The kind is checked before the value, because asUInt also converts other kinds and would hide
  // a value written back as something else.
  ASSERT_TRUE(written[keys::CONNECTION_FIXED_DELAY].isUInt());
  EXPECT_EQ(written[keys::CONNECTION_FIXED_DELAY].asUInt(), channel.GetFixedDelay());
  ASSERT_TRUE(written[keys::CONNECTION_MAX_REDUNDANT_SENDS].isUInt());
  EXPECT_EQ(written[keys::CONNECTION_MAX_REDUNDANT_SENDS].asUInt(), channel.GetMaxRedundantSends());
  EXPECT_EQ(written[keys::CONNECTION_OVERFLOW_THRESHOLD], Json::Value(channel.getOverflowThresholdSetting()));
  EXPECT_EQ(written[keys::CONNECTION_PRIORITY_OVERFLOW_THRESHOLD],
            Json::Value(channel.getPriorityOverflowThresholdSetting()));
  // The targets are read from the channel, so the later checks for "unchanged" do not depend on
  // what its defaults are.
  const uint32_t up = channel.GetNumTargetConnectionsUp();
  const uint32_t down = channel.GetNumTargetConnectionsDown();

  // This threshold is shared by the whole process. It is zeroed before the load so that the 5 must
  // come from the document, and again afterwards because another test here expects 0.
  brevanto::UNREPORTED_STATS_REPORTING_THRESHOLD.store(0);
  SetDocument(R"({"connection_settings":{"fixed_delay":120,"max_redundant":5,
      "connection_secondary_speed_activation":12.5,"num_target_connections":{"upload":"3","download":4},
      "ulp_report_interval_seconds":60,"ulp_report_batching_count":5}})");
  Peer().Load(false);
  EXPECT_EQ(channel.GetFixedDelay(), 120);
  EXPECT_EQ(channel.GetMaxRedundantSends(), 5u);
  EXPECT_EQ(channel.getOverflowThresholdSetting(), 12.5);
  // Upload is the text "3" while download is the number 4, yet both old targets are expected: one
  // unusable half makes the loader leave the pair alone.
  EXPECT_EQ(channel.GetNumTargetConnectionsUp(), up) << "a target that is no number is ignored";
  EXPECT_EQ(channel.GetNumTargetConnectionsDown(), down);
  EXPECT_EQ(channel.GetNetworkManager()->GetNetworkStatsManager()->GetUlpReportIntervalSeconds(), 60u);
  EXPECT_EQ(brevanto::UNREPORTED_STATS_REPORTING_THRESHOLD.load(), 5u);
  brevanto::UNREPORTED_STATS_REPORTING_THRESHOLD.store(0);

  // A delay beyond 16 bits cannot be read as one: the channel's value replaces it.
  SetDocument(R"({"connection_settings":{"fixed_delay":70000,"num_target_connections":{"upload":6,"download":7}}})");
  Peer().Load(false);
  // 70000 is above 65535, the largest 16-bit value. The channel still has the 120 of the previous
  // load, and that is what gets written back.
  EXPECT_EQ(Document()[keys::CONNECTION_SETTINGS][keys::CONNECTION_FIXED_DELAY], Json::Value(120));
  EXPECT_EQ(channel.GetNumTargetConnectionsUp(), 6u);
  EXPECT_EQ(channel.GetNumTargetConnectionsDown(), 7u);
}

// Nothing the loader reads throws on a member of another kind; numbers that are none count as
// missing and get the channel's values.
TEST_F(SettingsLoaderTest, MembersOfTheWrongKindNeverStopTheStart) {
  Start(R"({"settings_version":6,"dev_settings":{"use_dev_server":"x","bonding_filter":"x"},
      "connection_settings":{"algorithm":{},"max_redundant":-1,"connection_secondary_speed_activation":"fast",
          "connection_priority_overflow_treshold":[],"fixed_delay":{},"num_target_connections":"x",
          "packet_aggregation":"x","ulp_report_interval_seconds":"x","ulp_report_batching_count":-5},
      "network_sharing_settings":{"client_enabled":"x","ffvc_zthjtkj_behavior":{},"auto_pair_behavior":[],
          "always_on_discovery":3},
      "kestoran_settings":{"monitoring_ping_destination":{}},"accounting":[]})");
  brevanto::BrevantoTransportChannel& channel = *engine_->GetTransportChannel();
  const Json::Value connection = Document()[keys::CONNECTION_SETTINGS];
  EXPECT_EQ(connection[keys::CONNECTION_MAX_REDUNDANT_SENDS].asUInt(), channel.GetMaxRedundantSends());
  EXPECT_EQ(connection[keys::CONNECTION_OVERFLOW_THRESHOLD].asDouble(), channel.getOverflowThresholdSetting());
  EXPECT_EQ(connection[keys::CONNECTION_PRIORITY_OVERFLOW_THRESHOLD].asDouble(),
            channel.getPriorityOverflowThresholdSetting());
  EXPECT_EQ(connection[keys::CONNECTION_FIXED_DELAY].asUInt(), channel.GetFixedDelay());
  // The stored count was -5. Taken over as an unsigned 32-bit number it would become 4294967291;
  // it has to be ignored and leave 0.
  EXPECT_EQ(brevanto::UNREPORTED_STATS_REPORTING_THRESHOLD.load(), 0u);
  EXPECT_EQ(engine_->GetUserState(), brevanto::LOGGED_OUT);
}

TEST_F(SettingsLoaderTest, RemoteConfigurationStartsFromTheBuiltInDirectories) {
  Start("{}");
  EXPECT_EQ(Peer().Remote().GetValue("directory_url"), Json::Value(brevanto::service_client_defaults::kDirectoryHost));
  EXPECT_EQ(Peer().Remote().GetValue("direct_directory_ip"), Json::Value("192.0.2.12"));
}

TEST_F(SettingsLoaderTest, RemoteConfigurationRunsOnlyWithoutADirectoryOverride) {
  Start(R"({"directory_domain":"corp.example"})");
  // Advance moves in whole steps of 100 ms and handles the due messages after each, so 100 is the
  // smallest argument that does anything.
  Advance(100);
  EXPECT_FALSE(Peer().Remote().IsEnabled());

  SetDocument("{}");
  // The engine keeps copies of the directory beside the document, so emptying the document alone
  // would leave the old override in force.
  Peer().ClearDirectoryCopies();
  Peer().Load(false);
  Advance(100);
  EXPECT_TRUE(Peer().Remote().IsEnabled());
}

TEST_F(SettingsLoaderTest, LastServerGoesToAServiceClientThatHasNone) {
  Start(R"({"server_settings":{"last_server":{"id":"srv-1","name":"one"}}})");
  ASSERT_EQ(factory_.service->CallsTo("SetLastServer").size(), 1u);
  EXPECT_EQ(factory_.service->CallsTo("SetLastServer")[0].args[0]["id"], Json::Value("srv-1"));

  factory_.service->ClearCalls();
  SetDocument(R"({"server_settings":{"last_server":{"id":"srv-2"}}})");
  Peer().Load(false);
  EXPECT_TRUE(factory_.service->CallsTo("SetLastServer").empty()) << "it has one already";
}

TEST_F(SettingsLoaderTest, PoolMaintenanceFollowsASecondAfterTheStart) {
  Start("{}");
  // TakePosts writes a message as its id and a description of its data; this counts the posts with
  // id 415 and no data.
  const auto maintenance = [](const std::vector<std::string>& posts) {
    return std::count(posts.begin(), posts.end(), "415 -");
  };
  EXPECT_EQ(maintenance(TakePosts()), 0);
  // The clock is moved directly because Advance would also dispatch the message to the engine,
  // leaving nothing in the queue to count.
  clock_.AdvanceTimeMillis(1000);
  EXPECT_EQ(maintenance(TakePosts()), 1);
}

TEST(DefaultConfigTest, ThreeDirectoriesWithTheirAddressesAndTheDirectOne) {
  const Json::Value config = brevanto::GetDefaultConfig();
  // The whole object is compared, so an added member fails here just as a missing or changed one
  // does.
  EXPECT_EQ(config, ParseJson(R"({
      "directory_url": "directory.brevanto.example",
      "directory_urls": ["directory.brevanto.example", "directory2.brevanto.example", "direct.brevanto.example"],
      "directory_ips": ["192.0.2.10", "192.0.2.11", "192.0.2.12"],
      "direct_directory": "direct.brevanto.example",
      "direct_directory_ip": "192.0.2.12"})"));
  EXPECT_EQ(config.getMemberNames().size(), 5u);
  EXPECT_EQ(std::string(keys::LOCAL_ONLY_ACCOUNT).size(), 27u);
}

}  // namespace
}  // namespace brevanto_test
