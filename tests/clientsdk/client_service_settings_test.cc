// Decoders of the engine's privacy, server-choice, directory, log and ISP-action payloads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientsdk/client_payload.h"
#include "clientsdk/records/service_settings.h"

namespace brevanto::client {
namespace {

using brevanto_test::ClientPayload;

// An absent key leaves its field at the default, so an empty object must decode to a
// value-initialised record. ipLeakProtection and requestToDisableDoH start as true while the other
// flags start as false, so a decoder that read a missing flag as plain false would turn those two
// off.
TEST(ClientServiceSettingsTest, PrivacySettings) {
  const PrivacySettings empty = PrivacySettings::fromJson(ClientPayload("{}"));
  EXPECT_EQ(empty, PrivacySettings{});
  EXPECT_TRUE(empty.ipLeakProtection);
  EXPECT_TRUE(empty.requestToDisableDoH);
  EXPECT_FALSE(empty.doNotStoreCredentials || empty.advancedIspStats || empty.onDemand || empty.killswitch ||
               empty.residentialProxyEnabled);
  EXPECT_EQ(empty.dnsAddresses, std::vector<std::string>());

  EXPECT_EQ(PrivacySettings::fromJson(ClientPayload(R"({"dns_addresses": ["1.1.1.1", 9]})")).dnsAddresses,
            std::vector<std::string>());
  const PrivacySettings all = PrivacySettings::fromJson(ClientPayload(R"({
      "dns_addresses": ["1.1.1.1", "2606:4700::1111"], "do_not_store_credentials": true, "ipleak": false,
      "request_disable_doh": false, "ondemand": true, "killswitch": true, "advanced_isp_stats": true,
      "residential_proxy_enabled": true})"));
  // The flags are given by position, so their order must follow the field declarations. Each
  // expected flag is the opposite of its default, which makes a key that was not read show up. The
  // outer parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(all, (PrivacySettings{std::vector<std::string>{"1.1.1.1", "2606:4700::1111"}, true, false, false, true,
                                  true, true, true}));
  // Flags are only true and false.
  EXPECT_TRUE(PrivacySettings::fromJson(ClientPayload(R"({"ipleak": 0, "killswitch": 1})")).ipLeakProtection);
  // The text "true" is not converted to a boolean, so the flag falls back to its default.
  EXPECT_FALSE(PrivacySettings::fromJson(ClientPayload(R"({"killswitch": "true"})")).killswitch);
}

TEST(ClientServiceSettingsTest, ServerSettings) {
  struct Case {
    const char* payload;
    ServerSettings settings;
  };
  using M = AutoConnectMethod;
  // Location text is split at "|" into country, city and number: "us|dal|3" gives us, dal and 3.
  // An empty part keeps its place ("us||3" still has number 3), a number that does not parse
  // becomes 0, and parts after the third are ignored. The texts "country" and "exact" use the
  // location, while "userprivate" and "countrycityserver" leave it empty. Method texts match by
  // exact case, and an unknown, empty or non-text method gives closest.
  const std::vector<Case> cases = {
      {R"({"connect_to_best_method": "country", "connect_country": "us|dal|3"})",
       {M::countrycityserver, "us", "dal", 3}},
      {R"({"connect_to_best_method": "exact", "connect_country": "de|fra"})", {M::exact, "de", "fra", 0}},
      {R"({"connect_to_best_method": "exact"})", {M::exact, "", "", 0}},
      {R"({"connect_to_best_method": "exact", "connect_country": 5})", {M::exact, "", "", 0}},
      {R"({"connect_to_best_method": "country", "connect_country": "us"})", {M::countrycityserver, "us", "", 0}},
      {R"({"connect_to_best_method": "country", "connect_country": "us||3"})", {M::countrycityserver, "us", "", 3}},
      {R"({"connect_to_best_method": "country", "connect_country": "us|dal|x"})",
       {M::countrycityserver, "us", "dal", 0}},
      {R"({"connect_to_best_method": "country", "connect_country": "us|dal|+4|extra|more"})",
       {M::countrycityserver, "us", "dal", 4}},
      {R"({"connect_to_best_method": "country", "connect_country": "|||"})", {M::countrycityserver, "", "", 0}},
      {R"({"connect_to_best_method": "userprivate", "connect_country": "us|dal|3"})", {M::closestPrivate, "", "", 0}},
      {R"({"connect_to_best_method": "countrycityserver", "connect_country": "us|dal|3"})",
       {M::countrycityserver, "", "", 0}},
      {R"({"connect_to_best_method": "Country", "connect_country": "us|dal|3"})", {M::closest, "", "", 0}},
      {R"({"connect_to_best_method": "auto"})", {M::bysetting, "", "", 0}},
      {R"({"connect_to_best_method": ""})", {M::closest, "", "", 0}},
      {R"({"connect_to_best_method": 3})", {M::closest, "", "", 0}},
      {R"({})", {M::closest, "", "", 0}},
  };
  // The payload is printed on failure because the rows share this one check.
  for (const Case& c : cases) EXPECT_EQ(ServerSettings::fromJson(ClientPayload(c.payload)), c.settings) << c.payload;
}

TEST(ClientServiceSettingsTest, DirectorySettings) {
  // The payload's "esni": true does not reach the record: the flag between the two texts is still
  // expected to be false.
  EXPECT_EQ(DirectorySettings::fromJson(ClientPayload(
                R"({"domain": "directory.example.test", "gatewayUri": "https://gw.example.test", "esni": true})")),
            (DirectorySettings{"directory.example.test", false, "https://gw.example.test"}));
  // A domain of the wrong type counts as absent, so the record equals the default one.
  EXPECT_EQ(DirectorySettings::fromJson(ClientPayload(R"({"domain": 1})")), DirectorySettings{});
}

TEST(ClientServiceSettingsTest, DaemonLogSettings) {
  struct Case {
    const char* level;
    LogLevel expected;
  };
  // Level texts match by exact case and everything else falls back to INFO, so "Error" gives INFO
  // and not ERROR.
  const std::vector<Case> cases = {
      {R"("verbose")", LogLevel::VERBOSE},
      {R"("warn")", LogLevel::WARN},
      {R"("error")", LogLevel::ERROR},
      {R"("info")", LogLevel::INFO},
      {R"("VERBOSE")", LogLevel::INFO},
      {R"("Error")", LogLevel::INFO},
      {"2", LogLevel::INFO},
      {"null", LogLevel::INFO},
  };
  for (const Case& c : cases) {
    // The level column holds JSON source, quotes included, so that one table can also supply the
    // bare 2 and null. The row "warn" becomes {"log_level": "warn"}.
    const Json::Value payload = ClientPayload(std::string(R"({"log_level": )") + c.level + "}");
    EXPECT_EQ(DaemonLogSettings::fromJson(payload).logLevel, c.expected) << c.level;
  }
  // Three different numbers are used so that swapped size and count fields would fail the
  // comparison.
  EXPECT_EQ(DaemonLogSettings::fromJson(ClientPayload(
                R"({"file_size": 10485760, "files_per_daemon": 5, "total_files": 20, "log_level": "warn"})")),
            (DaemonLogSettings{10485760, 5, 20, LogLevel::WARN}));
  EXPECT_EQ(DaemonLogSettings::fromJson(ClientPayload("{}")), DaemonLogSettings{});
}

TEST(ClientServiceSettingsTest, IspAction) {
  // The title is not part of the decoded action; the id alone makes it equal.
  EXPECT_EQ(IspAction::fromJson(ClientPayload(R"({"id": "reset_modem", "title": "Reset"})")), IspAction{"reset_modem"});
  // An action needs a non-empty text id, otherwise there is no action at all rather than one with
  // an empty id. The array row requires the decoder to check for an object first, because JsonCpp
  // does not allow looking up a text key in an array.
  for (const char* payload : {R"({"id": ""})", R"({"id": 5})", R"({"id": null})", "{}", R"(["id"])"}) {
    EXPECT_EQ(IspAction::fromJson(ClientPayload(payload)), std::nullopt) << payload;
  }
  EXPECT_EQ(IspAction{"a"}, IspAction{"a"});
  EXPECT_NE(IspAction{"a"}, IspAction{"b"});
}

}  // namespace
}  // namespace brevanto::client
