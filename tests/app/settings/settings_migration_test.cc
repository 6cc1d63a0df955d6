// The settings migration: one small document per rule, the defaults of an empty document, the
// legacy lists' requests, legacy secrets and tokens in secure storage (also one that keeps
// nothing), and documents whose members have unexpected kinds.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "app/service/service_client_settings.h"
#include "app/settings/settings_loader_test_support.h"
#include "base/secret_encryption.h"
#include "base/system_data.h"
#include "settings/brevantosettings.h"
#include "support/log_capture.h"

namespace brevanto_test {
namespace {

namespace keys = brevanto::brevantosettings;

// A member that must not exist after the run.
constexpr char kAbsent[] = "<absent>";

// One rule with the document that triggers it. The expectations are partial: members that the run
// adds or changes beyond the listed paths are not looked at.
struct MigrationRuleCase {
  std::string rule;
  std::string input;
  // A path names nested members with slashes, such as "privacy_settings/ipleak". The value is JSON
  // text, so a string needs its own quotes inside the literal.
  std::vector<std::pair<std::string, std::string>> expect;  // path, JSON or kAbsent
};

// The legacy cipher's text of `plain`, as a JSON string.
std::string LegacyText(const std::string& plain) {
  // The result is pasted straight into JSON literals. It is put between quotes without escaping,
  // which relies on the cipher's text having no quote or backslash in it.
  return "\"" + encryptString(plain, false, -1) + "\"";
}

// The fixture's engine is started once from an empty document, and each call of Migrate then runs
// the migration step again over a document of its own. Tests can therefore run many documents on
// one engine, as long as they account for what earlier runs left in secure storage and in the
// message queue.
class SettingsMigrationTest : public SettingsStartFixture {
 protected:
  // Start may be called once per test, so test documents go through Migrate instead. The start
  // leaves posts of its own in the queue; a test that checks posts must empty it with TakePosts
  // first.
  void SetUp() override { Start("{}"); }

  // Runs the migration over `json` alone and returns the document it leaves.
  Json::Value Migrate(const std::string& json) {
    // The document is replaced as a whole, so no member of an earlier run is left to influence
    // this one.
    SetDocument(json);
    // The engine's copies of the directory outlive the document. Left in place, an override from
    // the previous document would still be in the engine when this one is migrated.
    Peer().ClearDirectoryCopies();
    Peer().Migrate();
    // Document saves to a file and reads it back, so the expectations apply to what the next start
    // would find and not just to the values in memory.
    return Document();
  }

  void ExpectMembers(const Json::Value& document, const std::vector<std::pair<std::string, std::string>>& expect) {
    for (const auto& [path, value] : expect) {
      bool found = false;
      const Json::Value member = MemberAtPath(document, path, &found);
      // The marker is not JSON, so it has to be handled before the value is parsed. A member that
      // is present with the value null does not count as absent.
      if (value == kAbsent) {
        EXPECT_FALSE(found) << path << " is " << PresetJsonText(member);
      } else {
        // MemberAtPath returns null for a missing member. Without this check, an expected "null"
        // would also be met by a member that is not there.
        EXPECT_TRUE(found) << path << " missing";
        EXPECT_EQ(member, ParseJson(value)) << path << " is " << PresetJsonText(member);
      }
    }
  }
};

// The version rules are tested on both sides of their limits: ipleak is reset in a document of
// version 2 and kept in one of version 3, and the routing mode is reset at 4 and kept at 5. Other
// rules use version 6, the version that a run writes, so that these version steps leave their
// documents alone.
TEST_F(SettingsMigrationTest, EachRuleOnItsOwnDocument) {
  // Several rows fix which value wins. For the vendor settings, ui_settings has a=1 and
  // notification_settings has a=2, and the result is a=2, so the notification settings are merged
  // later. A same_user_auto_pair of false gives "manual" even over a stored "auto_user". A
  // header_compress of null counts as present: it stays null, and the old header_compression is
  // then left in place, whereas without header_compress the default true is written and the old
  // member is removed.
  const std::vector<MigrationRuleCase> cases = {
      {"ipleak is reset when the document is of version 2",
       R"({"settings_version":2,"privacy_settings":{"ipleak":true}})",
       {{"privacy_settings/ipleak", "false"}, {"settings_version", "6"}}},
      {"ipleak stays from version 3", R"({"settings_version":3,"privacy_settings":{"ipleak":true}})",
       {{"privacy_settings/ipleak", "true"}}},
      {"routing mode is reset below version 5",
       R"({"settings_version":4,"kestoran_settings":{"routing_mode":"single"}})",
       {{"kestoran_settings/routing_mode", R"("round_robin")"}}},
      {"routing mode stays from version 5", R"({"settings_version":5,"kestoran_settings":{"routing_mode":"single"}})",
       {{"kestoran_settings/routing_mode", R"("single")"}}},
      {"connect method none also turns the start-up connect off",
       R"({"settings_version":6,"server_settings":{"connect_to_best_method":"none"},
           "connection_settings":{"startup_connect":true}})",
       {{"server_settings/connect_to_best_method", R"("user")"}, {"connection_settings/startup_connect", "false"}}},
      {"connect method last", R"({"settings_version":6,"server_settings":{"connect_to_best_method":"last"},
           "connection_settings":{"startup_connect":true}})",
       {{"server_settings/connect_to_best_method", R"("user")"}, {"connection_settings/startup_connect", "true"}}},
      {"connect method manual", R"({"settings_version":6,"server_settings":{"connect_to_best_method":"manual"}})",
       {{"server_settings/connect_to_best_method", R"("user")"}}},
      {"connect method country stays", R"({"settings_version":6,"server_settings":{"connect_to_best_method":"country"}})",
       {{"server_settings/connect_to_best_method", R"("country")"}}},
      {"unknown connect method", R"({"settings_version":6,"server_settings":{"connect_to_best_method":"fastest"}})",
       {{"server_settings/connect_to_best_method", R"("user")"}}},
      {"transport websocket", R"({"settings_version":6,"connection_settings":{"transport_mode":"websocket"}})",
       {{"connection_settings/transport_mode", R"("https")"}}},
      {"transport udp stays", R"({"settings_version":6,"connection_settings":{"transport_mode":"udp"}})",
       {{"connection_settings/transport_mode", R"("udp")"}}},
      {"algorithm VMM", R"({"settings_version":6,"connection_settings":{"algorithm":"VMM"}})",
       {{"connection_settings/algorithm", R"("STR")"}}},
      {"algorithm RR stays", R"({"settings_version":6,"connection_settings":{"algorithm":"RR"}})",
       {{"connection_settings/algorithm", R"("RR")"}}},
      {"header compression present but null stays null",
       R"({"settings_version":6,"connection_settings":{"header_compress":null,"header_compression":false}})",
       {{"connection_settings/header_compress", "null"}, {"connection_settings/header_compression", "false"}}},
      {"header compression absent: default, and the old member goes",
       R"({"settings_version":6,"connection_settings":{"header_compression":false}})",
       {{"connection_settings/header_compress", "true"}, {"connection_settings/header_compression", kAbsent}}},
      {"sharing host state is reset at every start",
       R"({"settings_version":6,"network_sharing_settings":{"host_enabled":true,"host_connect_code":"123456",
           "network_sharing_uuid":"kept"}})",
       {{"network_sharing_settings/host_enabled", "false"},
        {"network_sharing_settings/host_connect_code", R"("")"},
        {"network_sharing_settings/network_sharing_uuid", R"("kept")"}}},
      {"same-user auto pair on", R"({"settings_version":6,"network_sharing_settings":{"same_user_auto_pair":true}})",
       {{"network_sharing_settings/auto_pair_behavior", R"("auto_user_team")"},
        {"network_sharing_settings/same_user_auto_pair", kAbsent}}},
      {"same-user auto pair off", R"({"settings_version":6,"network_sharing_settings":{"same_user_auto_pair":false,
           "auto_pair_behavior":"auto_user"}})",
       {{"network_sharing_settings/auto_pair_behavior", R"("manual")"},
        {"network_sharing_settings/same_user_auto_pair", kAbsent}}},
      {"local proxy match modes", R"({"settings_version":6,"local_proxy_settings_v3":{"matchMode":"blacklist"},
           "firewall_settings":{"mode":"whitelist"}})",
       {{"local_proxy_settings_v3/matchMode", R"("denylist")"}, {"firewall_settings/mode", R"("allowlist")"}}},
      {"an empty legacy list goes without a request",
       R"({"settings_version":6,"local_proxy_settings_v3":{"domains":[]},"firewall_settings":{"ipv4":"x"}})",
       {{"local_proxy_settings_v3/domains", kAbsent}, {"firewall_settings/ipv4", kAbsent}}},
      {"interface and notification settings move to the vendor settings",
       R"({"settings_version":6,"ui_settings":{"theme":"dark","a":1},"notification_settings":{"a":2},
           "vendor_local_settings":{"b":3}})",
       {{"vendor_local_settings", R"({"theme":"dark","a":2,"b":3})"},
        {"ui_settings", kAbsent},
        {"notification_settings", kAbsent}}},
      {"directory url becomes the directory domain", R"({"settings_version":6,"directory_url":"old.example"})",
       {{"directory_domain", R"("old.example")"}, {"directory_url", kAbsent}}},
      {"dropped reporting members",
       R"({"settings_version":6,"sqs_general_settings":{"q":1},"event_log_settings":{"event_log_reporting_url":"u",
           "event_log_reporting_access_key":"a","event_log_reporting_secret_key":"s","event_log_retention_days":3}})",
       {{"sqs_general_settings", kAbsent},
        {"event_log_settings", R"({"event_log_retention_days":3})"}}},
      {"dropped tracking and privacy members",
       R"({"settings_version":6,"disconnect_tracking":{"last_system_uptime":5},
           "privacy_settings":{"crashReportSettings":{"x":1},"request_to_disable_doh":false}})",
       {{"disconnect_tracking/last_system_uptime", kAbsent},
        {"privacy_settings/crashReportSettings", kAbsent},
        {"privacy_settings/request_to_disable_doh", kAbsent},
        {"privacy_settings/request_disable_doh", "true"}}},
      {"DNS servers lose their invalid entries",
       R"({"settings_version":6,"privacy_settings":{"dns_addresses":["9.9.9.9","not an address",3,"https://d.example/q"]}})",
       {{"privacy_settings/dns_addresses", R"(["9.9.9.9","https://d.example/q"])"}}},
      {"an existing daemon log object is not filled",
       R"({"settings_version":6,"log_settings":{"daemon":{"log_level":"warn"}}})",
       {{"log_settings/daemon", R"({"log_level":"warn"})"}}},
      {"device roles from the last applied one",
       R"({"settings_version":6,"device_role":"router","device_role_override":"client"})",
       {{"device_role_natural", R"("router")"}, {"device_role_override", R"("client")"}}},
      {"the first start time is kept", R"({"settings_version":6,"settings_initialization_time":1234})",
       {{"settings_initialization_time", "1234"}}},
      {"stored traffic rules are kept", R"({"settings_version":6,"traffic_rules":[{"id":"mine"}]})",
       {{"traffic_rules", R"([{"id":"mine"}])"}}},
      {"a legacy analytics cache is deciphered",
       R"({"settings_version":6,"data_cache":{"data":)" + LegacyText(R"({"environment": {"a": 1}} // old)") + "}}",
       {{"data_cache", R"({"environment":{"a":1}})"}}},
      {"a legacy analytics cache that does not parse becomes null",
       R"({"settings_version":6,"data_cache":{"data":)" + LegacyText("{not json") + "}}", {{"data_cache", "null"}}},
  };
  for (const MigrationRuleCase& c : cases) {
    // The rule's text is attached to each failure, since all rows fail at the same lines inside
    // ExpectMembers.
    SCOPED_TRACE(c.rule);
    ExpectMembers(Migrate(c.input), c.expect);
  }
}

// The identity depends on how much of the group exists: no group gives a random one, a group
// without the member gives the device's own, and a group with an empty member gives a random one
// again.
TEST_F(SettingsMigrationTest, SharingIdentityIsTheDeviceOrANewRandomOne) {
  const Json::Value absent = Migrate(R"({"settings_version":6})");
  const std::string random = absent[keys::NETWORK_SHARING_SETTINGS][keys::NETWORK_SHARING_UUID].asString();
  EXPECT_TRUE(::isUuidValid(random)) << random;

  // The same document is migrated a second time. A different result shows that the identity is
  // drawn anew and not derived from the device.
  const Json::Value again = Migrate(R"({"settings_version":6})");
  EXPECT_NE(again[keys::NETWORK_SHARING_SETTINGS][keys::NETWORK_SHARING_UUID].asString(), random);

  // The group exists but is empty. This small difference from the first document switches the
  // source from random to the engine's own identifier.
  const Json::Value present = Migrate(R"({"settings_version":6,"network_sharing_settings":{}})");
  EXPECT_EQ(present[keys::NETWORK_SHARING_SETTINGS][keys::NETWORK_SHARING_UUID].asString(), engine_->getUuid());

  // An empty text is not accepted as an identity, yet it does not fall back to the device's one
  // either, so both properties are checked.
  const Json::Value empty = Migrate(R"({"settings_version":6,"network_sharing_settings":{"network_sharing_uuid":""}})");
  const std::string fresh = empty[keys::NETWORK_SHARING_SETTINGS][keys::NETWORK_SHARING_UUID].asString();
  EXPECT_TRUE(::isUuidValid(fresh)) << fresh;
  EXPECT_NE(fresh, engine_->getUuid());
}

TEST_F(SettingsMigrationTest, EmptyDocumentGetsEveryDefault) {
  // The default of last_reported_session_id comes from the session source, not from a constant.
  // The 41 set here is expected back in the disconnect_tracking group below.
  sessions_.newest = 41;
  // The posts of the fixture's start are dropped, because the posts counted at the end must come
  // from this run alone.
  TakePosts();
  // The initialization time is taken from the real clock during the run, so it is bounded by one
  // reading before and one after instead of being compared with a fixed value.
  const std::time_t before = std::time(nullptr);
  const Json::Value document = Migrate("{}");
  // A group written as one object is compared exactly, so a new default in it must be added here
  // as well. The local proxy and network sharing groups are listed member by member, because they
  // also hold a built-in list and a random identity that are checked elsewhere or differ between
  // runs.
  ExpectMembers(document, {
      {"settings_version", "6"},
      {"directory_domain", R"("")"},
      {"directory_gateway_uri", R"("")"},
      {"region_restricted", "false"},
      {"non_vpn_apps", "[]"},
      {"allow_connect", "false"},
      {"app_lookup_enabled", "true"},
      {"server_settings", R"({"connect_to_best_method":"user","restrict_to_private":false})"},
      {"connection_settings", R"({"algorithm":"STR","startup_connect":false,"disconnect_on_exit":true,
          "encrypted":true,"transport_mode":"auto","tcp_cca":"auto","jumbo_packets":true,"retransmission_enabled":true,
          "header_compress":true,"forward_ports":[],"downstream_subnets":[],"allow_chacha_encryption":true,
          "packet_aggregation":true,"enable_default_route":true,"language":"en","enable_automatic_priority":true,
          "ulp_report_interval_seconds":900,"ulp_report_batching_count":0,"maximum_connect_retry":0,
          "maximum_transport_retry":0,"transport_rotation_minutes":10,"packet_pool_size":"default"})"},
      {"privacy_settings", R"({"residential_proxy_enabled":true,"crash_reports":true,"dnsleak":true,"ipleak":false,
          "killswitch":false,"ondemand":false,"accepted_policy":"","dns_addresses":[],"do_not_store_credentials":false,
          "request_disable_doh":true,"api_protection":true,"app_analytics":false,"advanced_isp_stats":true})"},
      {"dev_settings", R"({"use_dev_server":false,"request_image":"version","limit_single_connections":true})"},
      {"log_settings", R"({"daemon":{"file_size":3145728,"files_per_daemon":7,"total_files":9,"log_level":"info"}})"},
      {"event_log_settings", R"({"event_log_retention_days":7})"},
      {"disconnect_tracking", R"({"last_system_boot_time":0,"last_reported_session_id":41,"ctReportingEnabled":true,
          "dtReportingEnabled":true})"},
      {"local_proxy_settings_v3/watchlist_enabled", "true"},
      {"local_proxy_settings_v3/proxy_private_ip", "true"},
      {"local_proxy_settings_v3/enabled", "true"},
      {"local_proxy_settings_v3/matchMode", R"("allowlist")"},
      {"local_proxy_settings_v3/applications", "[]"},
      {"firewall_settings", R"({"mode":"off"})"},
      {"streaming_settings", "{}"},
      {"kestoran_settings", R"({"routing_mode":"round_robin","monitoring_ping_destination":"1.1.1.1"})"},
      {"network_sharing_settings/p2p_enabled", "false"},
      {"network_sharing_settings/allow_cross_directory", "true"},
      {"network_sharing_settings/host_connect_code", R"("")"},
      {"network_sharing_settings/host_enabled", "false"},
      {"network_sharing_settings/client_enabled", "false"},
      {"network_sharing_settings/ffvc_zthjtkj_behavior", R"("ask")"},
      {"network_sharing_settings/auto_pair_behavior", R"("auto_user_team")"},
      {"network_sharing_settings/always_on_discovery", "true"},
      {"device_role_natural", kAbsent},
      {"accounting", kAbsent},
      {"data_cache", kAbsent},
  });
  // Just the kind and the presence of entries are checked for the built-in lists, so their
  // contents can change without touching this test.
  const Json::Value& watchlist = document[keys::LOCAL_PROXY_SETTINGS][keys::LOCAL_PROXY_DOMAINWATCHLIST];
  EXPECT_TRUE(watchlist.isArray() && !watchlist.empty()) << "the built-in streaming services";
  EXPECT_TRUE(document[keys::TRAFFIC_RULES].isArray() && !document[keys::TRAFFIC_RULES].empty())
      << "the built-in traffic rules";
  EXPECT_GE(document[keys::SETTINGS_INIT_TIME].asInt64(), before);
  EXPECT_LE(document[keys::SETTINGS_INIT_TIME].asInt64(), std::time(nullptr));
  // The tunnel addresses are members of the engine and are not looked up in the document, so they
  // are read through the peer.
  EXPECT_EQ(Peer().TunnelAddresses(), (std::vector<std::string>{"10.202.0.2", "10.202.0.1", "255.255.255.0",
                                                                "fd0c:e2b6:032b:eda4:1234:abcd:6789:0002"}));
  const std::vector<std::string> posts = TakePosts();
  // This must stop the test on a wrong count, because the next lines index both posts.
  ASSERT_EQ(posts.size(), 2u);
  // The empty document takes the default true for enable_automatic_priority and yields post 531.
  // The test of the legacy lists stores false there, and its expected posts contain no 531.
  EXPECT_EQ(posts[0], "531 bool true");
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix; the rules themselves are left open.
  EXPECT_EQ(posts[1].rfind("573 json [", 0), 0u) << "the built-in streaming rules: " << posts[1];
}

TEST_F(SettingsMigrationTest, SavedCredentialsAllowConnecting) {
  storage_.records[keys::Secure::USERNAME] = "user@example.com";
  storage_.records[keys::Secure::PASSWORD] = "pw";
  // A user name with a password overrides even a stored false.
  EXPECT_EQ(Migrate(R"({"settings_version":6,"allow_connect":false})")[keys::ALLOW_CONNECT], Json::Value(true));
  storage_.records.erase(keys::Secure::PASSWORD);
  // With the password gone the stored false stays: a user name alone does not allow connecting.
  EXPECT_EQ(Migrate(R"({"settings_version":6,"allow_connect":false})")[keys::ALLOW_CONNECT], Json::Value(false));
  // The local-only account is the exception that needs no password. The next document leaves
  // allow_connect out, which would otherwise give the default false.
  storage_.records[keys::Secure::USERNAME] = keys::LOCAL_ONLY_ACCOUNT;
  EXPECT_EQ(Migrate(R"({"settings_version":6})")[keys::ALLOW_CONNECT], Json::Value(true));
}

TEST_F(SettingsMigrationTest, LegacyListsBecomeSetRequests) {
  TakePosts();
  // Eleven lists are given and eight become requests. The empty local proxy ipv4, the empty
  // firewall ipv6 and the firewall domains, which are a text and not an array, yield none.
  // Automatic priority is off here so that its post does not appear among those of the lists.
  const Json::Value document = Migrate(R"({"settings_version":6,
      "connection_settings":{"enable_automatic_priority":false},
      "local_proxy_settings_v3":{"domains":["a.example"],"ipv4":[],"ipv6":["::1"]},
      "firewall_settings":{"domains":"x","ipv4":["10.0.0.0/8"],"ipv6":[],"ports":[80,443]},
      "streaming_settings":{"domains":["s.example"],"ipv4":["1.2.3.4"],"ipv6":["::2"],"ports":[1935]}})");
  std::vector<std::string> posts = TakePosts();
  // Calling back or pop_back on an empty vector is undefined, so the test has to stop here if
  // nothing was posted.
  ASSERT_FALSE(posts.empty());
  // The publication is checked and taken off separately, which leaves exactly the lists' requests
  // for the comparison.
  EXPECT_EQ(posts.back().rfind("573 ", 0), 0u) << "the publication comes after the lists";
  posts.pop_back();
  // The order is part of the expectation: local proxy, firewall, then streaming, and within each
  // group domains, ipv4, ipv6, ports. The requests are taken off the queue unhandled, so this
  // shows what is asked for and not its effect.
  EXPECT_EQ(posts, (std::vector<std::string>{
                             R"(449 json ["a.example"])", R"(452 json ["::1"])", R"(462 json ["10.0.0.0/8"])",
                             "465 json [80,443]", R"(484 json ["s.example"])", R"(485 json ["1.2.3.4"])",
                             R"(486 json ["::2"])", "487 json [1935]"}));
  // The old members must be gone whether or not they led to a request. If one stayed, the next
  // start would read it again.
  for (const Json::StaticString* group : {&keys::LOCAL_PROXY_SETTINGS, &keys::FIREWALL_SETTINGS, &keys::STREAMING_SETTINGS}) {
    for (const char* list : {"domains", "ipv4", "ipv6", "ports"}) {
      EXPECT_FALSE(document[*group].isMember(list)) << group->c_str() << "/" << list;
    }
  }
}

TEST_F(SettingsMigrationTest, LegacySecretsMoveIntoSecureStorage) {
  // The user name is stored as plain text and the other secrets in the legacy cipher. The records
  // checked below hold the deciphered text.
  const Json::Value document = Migrate(R"({"settings_version":6,
      "login_settings":{"username":"user@example.com","password":)" + LegacyText("pw") + R"(},
      "reporting_data":)" + LegacyText("reporting key") + R"(,
      "remote_config":)" + LegacyText(R"({"a":1})") + "}");
  // The whole login_settings group has to go, not just the members that were moved out of it.
  EXPECT_FALSE(document.isMember("login_settings"));
  EXPECT_FALSE(document.isMember("reporting_data"));
  EXPECT_FALSE(document.isMember("remote_config"));
  EXPECT_EQ(storage_.records[keys::Secure::USERNAME], "user@example.com");
  EXPECT_EQ(storage_.records[keys::Secure::PASSWORD], "pw");
  EXPECT_EQ(storage_.records[keys::Secure::REPORTING_KEY], "reporting key");
  EXPECT_EQ(storage_.records[keys::Secure::REMOTE_CONFIG], R"({"a":1})");
}

// The legacy token lands under the record name of the directory the document names, not under
// the one in force before the document's directory was read.
TEST_F(SettingsMigrationTest, LegacyTokenIsStoredUnderTheDirectoryOverride) {
  // The override and the token arrive in the same document, so the outcome depends on the
  // directory being read before the token is stored.
  const Json::Value document = Migrate(R"({"settings_version":6,"directory_domain":"corp.example",
      "login_settings":{"login_oauth_token":)" + LegacyText("legacy token") + "}}");
  EXPECT_FALSE(document.isMember("login_settings"));
  EXPECT_EQ(storage_.records["brevanto_oauth_token_corp.example"], "legacy token");
  // The record is counted rather than read with the index operator, which would create the very
  // entry that must not exist.
  EXPECT_EQ(storage_.records.count(std::string("brevanto_oauth_token_") +
                                   brevanto::service_client_defaults::kDirectoryHost),
            0u);
  // The engine's own copy has to follow the document as well, since Migrate emptied it before the
  // run.
  EXPECT_EQ(Peer().DirectoryDomainCopy(), "corp.example");
}

TEST_F(SettingsMigrationTest, BareTokensMoveUnderTheDirectoryNamesAndWinOverALegacyOne) {
  const std::string postfix = brevanto::service_client_defaults::kDirectoryHost;
  // These records have no directory in their names. Each has to be renamed by appending the
  // directory, here the built-in host because the document sets no override.
  storage_.records["brevanto_oauth_token"] = "bare session";
  storage_.records["brevanto_oauth_refresh_token"] = "bare refresh";
  Migrate(R"({"settings_version":6,"login_settings":{"login_oauth_token":)" + LegacyText("legacy") + "}}");
  // The document also offers a token in login_settings for the same record name; the value that
  // was already in secure storage wins.
  EXPECT_EQ(storage_.records["brevanto_oauth_token_" + postfix], "bare session");
  EXPECT_EQ(storage_.records["brevanto_oauth_refresh_token_" + postfix], "bare refresh");
  // The bare records are moved, not copied: one left behind would take part in the next migration
  // again.
  EXPECT_EQ(storage_.records.count("brevanto_oauth_token"), 0u);
  EXPECT_EQ(storage_.records.count("brevanto_oauth_refresh_token"), 0u);
}

TEST_F(SettingsMigrationTest, SecretsThatCannotBeStoredStayForTheNextStart) {
  // From here on the storage drops what it is given. The bare token is therefore put straight into
  // its map, as if an earlier program run had left it there.
  storage_.keeps = false;
  storage_.records["brevanto_oauth_token"] = "bare session";
  LogCapture logs;
  // The input is kept so that the result can be compared with exactly the same cipher texts
  // afterwards.
  const std::string input = R"({"settings_version":6,
      "login_settings":{"username":"user@example.com","password":)" + LegacyText("secret pw") + R"(,
          "login_oauth_token":)" + LegacyText("secret token") + R"(},
      "reporting_data":)" + LegacyText("secret key") + R"(,
      "remote_config":)" + LegacyText("secret config") + "}";
  const Json::Value document = Migrate(input);
  const Json::Value original = ParseJson(input);
  for (const char* member : {"login_settings", "reporting_data", "remote_config"}) {
    // Each member must stay unchanged and complete, so login_settings keeps its plain user name
    // too. Removing it before the secret is known to be stored would lose the login for good.
    EXPECT_EQ(document[member], original[member]) << member;
    EXPECT_TRUE(logs.Contains(std::string("Keeping the settings member ") + member)) << member;
  }
  // The same rule holds for a rename inside the storage: the old record goes only once the new one
  // is there.
  EXPECT_EQ(storage_.records["brevanto_oauth_token"], "bare session") << "the bare record stays";
  EXPECT_TRUE(logs.Contains("Keeping the secure record brevanto_oauth_token"));
  // The messages name the member or record that was kept. None of the deciphered values may appear
  // in them.
  for (const char* secret : {"secret pw", "secret token", "secret key", "secret config", "bare session"}) {
    EXPECT_FALSE(logs.Contains(secret)) << secret;
  }
}

// Members of unexpected kinds never stop the run: groups count as absent and get their
// defaults, numbers that are none count as absent, texts are read where they are scalars.
TEST_F(SettingsMigrationTest, MembersOfTheWrongKindCountAsNull) {
  // This document gives the groups themselves a wrong kind; the second document below keeps the
  // groups intact and spoils single members. The version is a text, so it counts as absent and the
  // document still ends at version 6.
  const Json::Value groups = Migrate(R"({"settings_version":"six","connection_settings":[1,2],"server_settings":"s",
      "privacy_settings":7,"dev_settings":true,"log_settings":"l","local_proxy_settings_v3":3,"firewall_settings":[],
      "streaming_settings":"x","network_sharing_settings":5,"disconnect_tracking":"d","kestoran_settings":[],
      "event_log_settings":1,"data_cache":"c","accounting":"a","login_settings":"x","ui_settings":3,
      "notification_settings":[1],"directory_domain":{},"directory_gateway_uri":[],"traffic_rules":"t",
      "dscp_settings":4,"device_role":{}})");
  // Wrong kinds end in two ways. A group that must hold defaults is replaced by an object with
  // them, so connection_settings loses its [1,2]. A top-level member with no defaults to fill in,
  // or one that merely has to exist, keeps its value: data_cache stays "c" and traffic_rules stays
  // "t". The device role {} reads as an empty text, which becomes the natural role.
  ExpectMembers(groups, {
      {"settings_version", "6"},
      {"connection_settings/algorithm", R"("STR")"},
      {"server_settings/connect_to_best_method", R"("user")"},
      {"privacy_settings/dnsleak", "true"},
      {"dev_settings/use_dev_server", "false"},
      {"log_settings/daemon/log_level", R"("info")"},
      {"local_proxy_settings_v3/matchMode", R"("allowlist")"},
      {"firewall_settings/mode", R"("off")"},
      {"network_sharing_settings/auto_pair_behavior", R"("auto_user_team")"},
      {"disconnect_tracking/dtReportingEnabled", "true"},
      {"kestoran_settings/routing_mode", R"("round_robin")"},
      {"event_log_settings/event_log_retention_days", "7"},
      {"data_cache", R"("c")"},
      {"accounting", R"("a")"},
      {"directory_domain", "{}"},
      {"traffic_rules", R"("t")"},
      {"device_role_natural", R"("")"},
  });
  // The document keeps its {} for the directory domain, but the engine's copies are texts and must
  // come out empty, which means no override.
  EXPECT_EQ(Peer().DirectoryDomainCopy(), "");
  EXPECT_EQ(Peer().GatewayUriCopy(), "");
  EXPECT_FALSE(groups[keys::NETWORK_SHARING_SETTINGS][keys::NETWORK_SHARING_UUID].asString().empty());

  const Json::Value members = Migrate(R"({"settings_version":6,
      "connection_settings":{"algorithm":{},"transport_mode":[1],"language":{},"tcp_cca":7,"header_compress":"x"},
      "server_settings":{"connect_to_best_method":[],"last_server":"x"},
      "privacy_settings":{"dns_addresses":"1.1.1.1","ipleak":"yes"},
      "dev_settings":{"limit_single_connections":"no"},
      "local_proxy_settings_v3":{"matchMode":5,"domain_watchlist":"w"},
      "network_sharing_settings":{"network_sharing_uuid":{},"same_user_auto_pair":"yes"},
      "kestoran_settings":{"routing_mode":7},
      "disconnect_tracking":{"last_reported_session_id":"x"}})");
  // Whether a value is replaced depends on its rule. An algorithm of {} and a match mode of 5 stay
  // as they are, while a connect method of [] becomes "user" and a dns_addresses that is a text
  // becomes an empty list. The text "yes" in same_user_auto_pair is not true, so the result is
  // "manual" and not "auto_user_team".
  ExpectMembers(members, {
      {"connection_settings/algorithm", "{}"},
      {"connection_settings/transport_mode", "[1]"},
      {"connection_settings/language", "{}"},
      {"connection_settings/tcp_cca", "7"},
      {"server_settings/connect_to_best_method", R"("user")"},
      {"privacy_settings/dns_addresses", "[]"},
      {"privacy_settings/ipleak", R"("yes")"},
      {"local_proxy_settings_v3/matchMode", "5"},
      {"network_sharing_settings/auto_pair_behavior", R"("manual")"},
      {"kestoran_settings/routing_mode", "7"},
      {"disconnect_tracking/last_reported_session_id", R"("x")"},
  });
  // An identity of {} has no usable text, so it is treated like the empty one and replaced by a
  // valid identifier.
  EXPECT_TRUE(::isUuidValid(members[keys::NETWORK_SHARING_SETTINGS][keys::NETWORK_SHARING_UUID].asString()));
}

}  // namespace
}  // namespace brevanto_test
