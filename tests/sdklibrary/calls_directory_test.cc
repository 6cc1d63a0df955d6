// Directory, connected-server, accounting, directory-settings and adapter calls against the
// fake engine, and the adapters' ISP statistics store.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/sdklibrary/call_harness.h"

namespace brevanto_test {
namespace {

constexpr char kServers[] =
    R"([{"country":"privategb","city":"london","num":"7","private":"yes","dc":"lon1",)"
    R"("publicIP":["203.0.113.1"]},{"country":"de","city":"berlin","num":3,"torrent":"yes"}])";
constexpr char kServersJson[] =
    R"({"servers":[{"city":"london","country":"gb","dataCenter":"lon1","isPremium":false,)"
    R"("isPrivate":true,"isSelfHosted":false,"num":7,"residentialProxy":false,)"
    R"("torrentAllowed":false},{"city":"berlin","country":"de","dataCenter":"",)"
    R"("isPremium":false,"isPrivate":false,"isSelfHosted":false,"num":3,)"
    R"("residentialProxy":false,"torrentAllowed":true}]})";

constexpr char kAdapters[] =
    R"([{"guid":"en0","name":"Wi-Fi","description":"Intel","connectionState":2,"offline":false,)"
    R"("type":"Wi-Fi","ssid":"home","bssid":"aa:bb","rateLimit":{"downloadBps":5000000000,)"
    R"("uploadBps":800},"priority":100,"workingPriority":200,"isp":"ExampleNet",)"
    R"("ispType":"cable","limits":{"usage":10,"usageDaily":2,"max":1000,"resetDay":5,)"
    R"("maxDaily":100,"boostDaily":7,"overlimitRate":64000},)"
    R"("directional_mode":{"upload":"STRICT_OFF","download":"backup_off"}}])";
constexpr char kAdaptersJson[] =
    R"([{"adapterID":"en0","connectedNetworkBSSID":"aa:bb","connectedNetworkName":"home",)"
    R"("dataUsage":{"overlimitRatelimit":64000,"usageDaily":2,"usageDailyBoost":7,)"
    R"("usageDailyLimit":100,"usageMonthly":10,"usageMonthlyLimit":1000,)"
    R"("usageMonthlyResetDay":5},"description":"Intel","directionalSettings":)"
    R"({"download":"backup_off","upload":"strict_off"},"isp":"ExampleNet","ispType":"cable",)"
    R"("name":"Wi-Fi","offline":false,"priority":"never","rateLimit":)"
    R"({"downloadBps":5000000000,"uploadBps":800},"state":"connected","type":"Wi-Fi",)"
    R"("workingPriority":"automatic"}])";

constexpr char kDirectorySettings[] =
    R"({"domain":"dir.example.com","enableEsni":false,"gatewayUri":"https://gw.example.com"})";

// An adapter call that answers with the adapter list.
CallRow AdapterRow(const char* name, CallUnderTest call, const char* request,
                   const std::string& payload, bool watches_setting) {
  return {name,
          std::move(call),
          {Frame(request, payload)},
          watches_setting ? "5000 report_networks report_settings_error" : "5000 report_networks",
          watches_setting ? request : "",
          {Event("report_networks", kAdapters)},
          kAdaptersJson};
}

CallRow DirectorySettingsRow(const char* name, CallUnderTest call, const std::string& frame) {
  return {name,
          std::move(call),
          {frame},
          "5000 report_directory_settings",
          "",
          {Event("report_directory_settings", kDirectorySettings)},
          kDirectorySettings};
}

class DirectoryCallsTest : public ClientTest {};

TEST_F(DirectoryCallsTest, EachCallSendsItsRequestAndFillsItsRecord) {
  const std::vector<CallRow> rows = {
      {"getDirectory",
       SDK_CALL(DirectoryResult, getDirectory(cb, x)),
       {Frame("request_directory")},
       "5000 report_directory",
       "",
       {Event("report_directory", kServers)},
       kServersJson},
      {"updateDirectory",
       SDK_CALL(DirectoryResult, updateDirectory(cb, x)),
       {Frame("request_directory", R"({"ignore_cache":true})")},
       "5000 report_directory",
       "",
       {Event("report_directory", "[]")},
       R"({"servers":[]})"},
      {"getConnectedServer",
       SDK_CALL(ConnectResult, getConnectedServer(cb, x)),
       {Frame("request_connected_server")},
       "5000 report_connected_server",
       "",
       {Event("report_connected_server",
              R"({"country":"nl","city":"amsterdam","num":"12abc","selfHosted":"yes",)"
              R"("dnsIP":["198.51.100.1","198.51.100.2","198.51.100.3","198.51.100.4"]})")},
       R"({"city":"amsterdam","country":"nl","dataCenter":"",)"
       R"("dnsIP":["198.51.100.1","198.51.100.2","198.51.100.3"],"isPremium":false,)"
       R"("isPrivate":false,"isSelfHosted":true,"num":12,"publicIP":[],)"
       R"("residentialProxy":false,"torrentAllowed":false})"},
      {"getAccountingData",
       SDK_CALL(AccountingResult, getAccountingData(cb, x)),
       {Frame("request_accounting_data")},
       "5000 report_accounting_data",
       "",
       {Event("report_accounting_data",
              R"({"email":"a@example.com","isAutoAccount":true,"isTeam":false,)"
              R"("bytesAvail":5000000000,"bytesUsed":12,"minutesAvail":60,"minutesUsed":5,)"
              R"("payTier":3,"account_action":"connect_internet",)"
              R"("periodEndDate":"2024-03-15T10:00:00Z","nextPeriodDate":""})")},
       R"({"action":"connect to internet and retry login","bytesAvailable":5000000000,)"
       R"("bytesUsed":12,"dataPeriodEnd":"2024-03-15","email":"a@example.com",)"
       R"("isAutoAccount":true,"isTeam":false,"minutesAvailable":60,"minutesUsed":5,)"
       R"("paymentType":"yearly","subscriptionEndDate":""})"},
      DirectorySettingsRow("getDirectorySettings",
                           SDK_CALL(DirectorySettingsResult, getDirectorySettings(cb, x)),
                           Frame("request_directory_url")),
      DirectorySettingsRow(
          "setDirectoryDomain",
          SDK_CALL(DirectorySettingsResult, setDirectoryDomain("dir.example.com", cb, x)),
          Frame("set_directory_domain", R"({"domain":"dir.example.com"})")),
      DirectorySettingsRow("resetDirectoryDomain",
                           SDK_CALL(DirectorySettingsResult, resetDirectoryDomain(cb, x)),
                           Frame("set_directory_domain")),
      DirectorySettingsRow(
          "setDirectoryGatewayURI",
          SDK_CALL(DirectorySettingsResult,
                   setDirectoryGatewayURI("https://gw.example.com", cb, x)),
          Frame("set_directory_gateway_uri", R"({"url":"https://gw.example.com"})")),
      DirectorySettingsRow("resetDirectoryGatewayURI",
                           SDK_CALL(DirectorySettingsResult, resetDirectoryGatewayURI(cb, x)),
                           Frame("set_directory_gateway_uri")),
      // The engine has no ESNI: switching it off only reads the settings back.
      DirectorySettingsRow("setESNIEnabled false",
                           SDK_CALL(DirectorySettingsResult, setESNIEnabled(false, cb, x)),
                           Frame("request_directory_url")),
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(DirectoryCallsTest, EachAdapterCallAnswersWithTheAdapterList) {
  const std::vector<CallRow> rows = {
      {"getAdapters",
       SDK_CALL(AdaptersResult, getAdapters(cb, x)),
       {Frame("request_networks")},
       "5000 report_networks",
       "",
       {Event("report_networks", kAdapters)},
       kAdaptersJson},
      AdapterRow("setConnectionPriorities never",
                 SDK_CALL(AdaptersResult, setConnectionPriorities(
                                              "en0", BrevantoSDK_ConnectionPriority_Never, cb, x)),
                 "set_network_priority", R"({"network":"en0","priority":100})", true),
      AdapterRow(
          "setConnectionPriorities automatic",
          SDK_CALL(AdaptersResult,
                   setConnectionPriorities("en0", BrevantoSDK_ConnectionPriority_Automatic, cb, x)),
          "set_network_priority", R"({"network":"en0","priority":200})", true),
      AdapterRow("setConnectionPriorities backup",
                 SDK_CALL(AdaptersResult, setConnectionPriorities(
                                              "en0", BrevantoSDK_ConnectionPriority_Backup, cb, x)),
                 "set_network_priority", R"({"network":"en0","priority":2})", true),
      AdapterRow(
          "setConnectionDirectionalMode",
          SDK_CALL(AdaptersResult, setConnectionDirectionalMode(
                                       "en0", BrevantoSDK_ConnectionDirectionalMode_StrictOff,
                                       BrevantoSDK_ConnectionDirectionalMode_BackupOff, cb, x)),
          "set_network_directional_modes",
          R"({"download":"backup_off","network":"en0","upload":"strict_off"})", true),
      AdapterRow(
          "setConnectionDirectionalMode outside the modes",
          SDK_CALL(AdaptersResult, setConnectionDirectionalMode(
                                       "en0", static_cast<BrevantoSDK_ConnectionDirectionalMode>(7),
                                       BrevantoSDK_ConnectionDirectionalMode_On, cb, x)),
          "set_network_directional_modes", R"({"download":"on","network":"en0","upload":"on"})",
          true),
      AdapterRow("setConnectionRateLimit",
                 SDK_CALL(AdaptersResult, setConnectionRateLimit("en0", 5000000000, -1, cb, x)),
                 "set_network_ratelimit",
                 R"({"downloadBps":5000000000,"network":"en0","uploadBps":-1})", true),
      AdapterRow("setAdapterMonthlyDataLimit",
                 SDK_CALL(AdaptersResult, setAdapterMonthlyDataLimit("en0", 1000, 5, cb, x)),
                 "set_network_limit", R"({"max":1000,"network":"en0","resetDay":5})", true),
      AdapterRow("disableAdapterMonthlyDataLimit",
                 SDK_CALL(AdaptersResult, disableAdapterMonthlyDataLimit("en0", cb, x)),
                 "set_network_limit", R"({"max":0,"network":"en0","resetDay":0})", true),
      AdapterRow("setAdapterDailyDataLimit",
                 SDK_CALL(AdaptersResult, setAdapterDailyDataLimit("en0", 100, cb, x)),
                 "set_network_daily_limit", R"({"max":100,"network":"en0"})", true),
      AdapterRow("disableAdapterDailyDataLimit",
                 SDK_CALL(AdaptersResult, disableAdapterDailyDataLimit("en0", cb, x)),
                 "set_network_daily_limit", R"({"max":0,"network":"en0"})", true),
      AdapterRow("addAdapterDailyDataLimitBoost",
                 SDK_CALL(AdaptersResult, addAdapterDailyDataLimitBoost("en0", 50, cb, x)),
                 "add_net_daily_limit_boost", R"({"network":"en0","value":50})", false),
      AdapterRow("setAdapterOverlimitRatelimit",
                 SDK_CALL(AdaptersResult, setAdapterOverlimitRatelimit("en0", 64000, cb, x)),
                 "set_network_overlimit_rate", R"({"bps":64000,"network":"en0"})", true),
      AdapterRow("resetAdapterUsage", SDK_CALL(AdaptersResult, resetAdapterUsage("en0", cb, x)),
                 "reset_network_usage", R"({"guid":"en0"})", false),
      AdapterRow("removeAdapter", SDK_CALL(AdaptersResult, removeAdapter("en0", cb, x)),
                 "remove_adapter", R"({"guid":"en0"})", false),
  };
  for (const CallRow& row : rows) RunRow(row);
}

// The JSON form of one adapter that the client reads from `object`.
std::string AdapterJson(brevantosdk::BrevantoSDK& client, const std::string& object) {
  auto result = std::make_unique<BrevantoSDK_AdaptersResult>();
  client.setAdaptersResult(*result, ParseJson("[" + object + "]"));
  return Take(BrevantoSDK_AdaptersResult_toJsonString(*result));
}

TEST_F(DirectoryCallsTest, AdapterReaderConversions) {
  const std::string defaults =
      R"("dataUsage":{"overlimitRatelimit":-1,"usageDaily":0,"usageDailyBoost":0,)"
      R"("usageDailyLimit":-1,"usageMonthly":0,"usageMonthlyLimit":-1,"usageMonthlyResetDay":0},)"
      R"("description":"","directionalSettings":{"download":"on","upload":"on"},"isp":"",)"
      R"("ispType":"","name":"",)";
  struct Case {
    const char* name;
    const char* object;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"an empty object takes every default", "{}",
       R"([{"adapterID":"","connectedNetworkBSSID":"","connectedNetworkName":"",)" + defaults +
           R"("offline":false,"priority":"always","rateLimit":{"downloadBps":-1,"uploadBps":-1},)"
           R"("state":"disconnected","type":"Unknown","workingPriority":"always"}])"},
      {"type words compare exactly; unknown state and priority read as the first",
       R"({"type":"wi-fi","connectionState":3,"priority":5,"workingPriority":1})",
       R"([{"adapterID":"","connectedNetworkBSSID":"","connectedNetworkName":"",)" + defaults +
           R"("offline":false,"priority":"always","rateLimit":{"downloadBps":-1,"uploadBps":-1},)"
           R"("state":"disconnected","type":"Unknown","workingPriority":"secondary"}])"},
      {"only the upload rate, a host type, a missing working priority",
       R"({"type":"NetworkShare Host","priority":200,"connectionState":1,)"
       R"("rateLimit":{"uploadBps":800},"directional_mode":{"upload":"strict"}})",
       R"([{"adapterID":"","connectedNetworkBSSID":"","connectedNetworkName":"",)" + defaults +
           R"("offline":false,"priority":"automatic","rateLimit":{"downloadBps":-1,)"
           R"("uploadBps":800},"state":"connecting","type":"NetworkShare Host",)"
           R"("workingPriority":"automatic"}])"},
      {"a rate limit that is not an object is ignored", R"({"rateLimit":5})",
       R"([{"adapterID":"","connectedNetworkBSSID":"","connectedNetworkName":"",)" + defaults +
           R"("offline":false,"priority":"always","rateLimit":{"downloadBps":-1,"uploadBps":-1},)"
           R"("state":"disconnected","type":"Unknown","workingPriority":"always"}])"},
      // Limits above 2^31 - 1 come back whole.
      {"rate limits beyond 32 bits",
       R"({"rateLimit":{"downloadBps":10000000000,)"
       R"("uploadBps":3000000000}})",
       R"([{"adapterID":"","connectedNetworkBSSID":"","connectedNetworkName":"",)" + defaults +
           R"("offline":false,"priority":"always","rateLimit":{"downloadBps":10000000000,)"
           R"("uploadBps":3000000000},"state":"disconnected","type":"Unknown",)"
           R"("workingPriority":"always"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(AdapterJson(*client_, c.object), c.json) << c.name;

  auto result = std::make_unique<BrevantoSDK_AdaptersResult>();
  client_->setAdaptersResult(*result, ParseJson(R"([{"rateLimit":{"uploadBps":3000000000}}])"));
  EXPECT_EQ(result->adapters[0].rateLimitBps, 3000000000);

  std::string many = "[";
  for (int i = 0; i < 300; ++i)
    many += (i ? ",{\"guid\":\"a" : "{\"guid\":\"a") + std::to_string(i) + "\"}";
  client_->setAdaptersResult(*result, ParseJson(many + "]"));
  EXPECT_EQ(result->adapterCount, 275u);
  EXPECT_STREQ(result->adapters[274].adapterID, "a274");
}

TEST_F(DirectoryCallsTest, AnOlderRecordLeadsToTheLatestIspStatisticsOfItsAdapter) {
  auto first = std::make_unique<BrevantoSDK_AdaptersResult>();
  auto second = std::make_unique<BrevantoSDK_AdaptersResult>();
  auto third = std::make_unique<BrevantoSDK_AdaptersResult>();
  client_->setAdaptersResult(*first, ParseJson(R"([{"guid":"en0","isp_stats":{"rtt":10}}])"));
  client_->setAdaptersResult(*second,
                             ParseJson(R"([{"guid":"en0","isp_stats":{"rtt":20,"loss":1}}])"));
  client_->setAdaptersResult(*third, ParseJson(R"([{"guid":"en0"}])"));
  const auto isp_stats = [](const BrevantoSDK_AdaptersResult& r) {
    return ParseJson(Take(BrevantoSDK_AdaptersResult_toJsonString(r)))[0]["ispStats"];
  };
  EXPECT_EQ(isp_stats(*first), ParseJson(R"({"loss":1,"rtt":20})"));
  EXPECT_EQ(isp_stats(*second), ParseJson(R"({"loss":1,"rtt":20})"));
  EXPECT_TRUE(isp_stats(*third).isNull());  // the store keeps the tree; the new record has none
  EXPECT_EQ(first->adapters[0].ispStats, second->adapters[0].ispStats);
}

// Adapter records are printed on one thread while the reader thread replaces their ISP
// statistics; the sanitizers see any use of a freed tree.
TEST_F(DirectoryCallsTest, PrintingWhileASubscriptionRefillsTheIspStatisticsIsSafe) {
  Sink sink(/*keep=*/true);
  SDK_CALL(AdaptersResult, getAdapters(cb, x)).async(*client_, &sink);
  ASSERT_TRUE(engine_.WaitForRequestNamed("request_networks", 3000));
  engine_.SendText(Event("report_networks", R"([{"guid":"en0","isp_stats":{"n":0}}])"));
  ASSERT_TRUE(sink.WaitFor(1));
  auto record = std::make_unique<BrevantoSDK_AdaptersResult>();
  client_->setAdaptersResult(*record, ParseJson(R"([{"guid":"en0","isp_stats":{"n":0}}])"));

  std::atomic<bool> stop{false};
  std::atomic<int> printed{0};
  std::thread printer([&] {
    for (int i = 0; i < 100000 && !stop; ++i) {
      Take(BrevantoSDK_AdaptersResult_toJsonString(*record));
      ++printed;
    }
  });
  constexpr int kReports = 200;
  for (int n = 1; n <= kReports; ++n) {
    engine_.SendText(Event("report_networks",
                           R"([{"guid":"en0","isp_stats":{"n":)" + std::to_string(n) + "}}]"));
  }
  ASSERT_TRUE(sink.WaitFor(1 + kReports, 10000));
  stop = true;
  printer.join();
  EXPECT_GT(printed.load(), 0);
  EXPECT_EQ(ParseJson(Take(BrevantoSDK_AdaptersResult_toJsonString(*record)))[0]["ispStats"],
            ParseJson(R"({"n":200})"));
  // Destroyed while more reports arrive: the link stops before the trees are freed.
  for (int n = 0; n < 50; ++n) {
    engine_.SendText(Event("report_networks", R"([{"guid":"en0","isp_stats":{"late":1}}])"));
  }
  client_.reset();
}

}  // namespace
}  // namespace brevanto_test
