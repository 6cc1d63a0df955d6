// Speed-test, connection-retry, residential-proxy, traffic-rule and DSCP calls against the fake
// engine.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sdklibrary/readers.h"
#include "tests/sdklibrary/call_harness.h"

namespace brevanto_test {
namespace {

// 2024-05-01T10:00:00 UTC.
constexpr int64_t kTenOClock = 1714557600;

std::string TimeText(int hour, int minute) {
  char text[32];
  std::snprintf(text, sizeof(text), "2024-05-01T%02d:%02d:00", hour, minute);
  return text;
}

std::string SpeedEntry(const std::string& time, const std::string& city) {
  return R"({"time":")" + time + R"(","country":"de","city":")" + city +
         R"(","num_connections":2,"download":100.5,"upload":20.25,"latency":12,"type":1})";
}

std::string SpeedEntryJson(int64_t time, const std::string& city) {
  return R"({"city":")" + city +
         R"(","country":"de","downloadSpeed":100.5,"isError":false,"latency":12,)"
         R"("numConnections":2,"time":)" +
         std::to_string(time) + R"(,"type":"speed","uploadSpeed":20.25})";
}

constexpr char kZeroSettingsJson[] =
    R"({"allowChaChaEncryption":false,"bondingMode":"speed","downstreamSubnets":[],)"
    R"("enableAutomaticPriority":false,"enableDefaultRoute":false,"encrypted":false,)"
    R"("fixedDelay":0,"forwardedPorts":[],"headerCompression":false,"jumboPackets":false,)"
    R"("maxRedundant":0,"maximumConnectRetry":30,"maximumTransportRetry":4,)"
    R"("overflowThreshold":0.0,"packetAggregation":false,"packetPoolSize":"",)"
    R"("perConnectionEncryptionEnabled":false,"perConnectionEncryptionSettings":[],)"
    R"("perConnectionParallelSockets":[],"priorityOverflowThreshold":0.0,)"
    R"("startupConnect":false,"targetNumberOfConnections":{"download":0,"upload":0},)"
    R"("tcpCca":"auto","transportMode":"auto","transportRotationMinutes":0,)"
    R"("ulpReportIntervalSeconds":0})";
constexpr char kRetrySettings[] =
    R"({"maximum_connect_retry":30,"maximum_transport_retry":4,"transport_rotation_minutes":0})";

CallRow RetryRow(const char* name, CallUnderTest call, const char* request, uint32_t value) {
  return {name,
          std::move(call),
          {Frame(request, R"({"value":)" + std::to_string(value) + "}")},
          "5000 report_connection_settings report_settings_error",
          request,
          {Event("report_connection_settings", kRetrySettings)},
          kZeroSettingsJson};
}

constexpr char kRules[] = R"([{"id":"fixed_delay_ports","conditions":[]}])";
constexpr char kRulesJson[] = R"({"trafficRules":[{"conditions":[],"id":"fixed_delay_ports"}]})";

std::string RuleChange(const char* action, const char* change, const char* type,
                       const std::string& values, const char* id) {
  return std::string(R"({"rules":[{"actions":[{"type":")") + action + R"("}],"change":")" + change +
         R"(","conditions":[{"type":")" + type + R"(","value":)" + values +
         R"(}],"conditions_logic":"OR","id":")" + id + "\"}]}";
}

CallRow RuleRow(const char* name, CallUnderTest call, const std::string& payload) {
  return {name,
          std::move(call),
          {Frame("set_traffic_rules", payload)},
          "5000 report_traffic_rules",
          "",
          {Event("report_traffic_rules", kRules)},
          kRulesJson};
}

class SpeedTestAndRulesCallsTest : public ClientTest {};

TEST_F(SpeedTestAndRulesCallsTest, SpeedTestCalls) {
  std::string seven = "[";
  std::string first_five = "[";
  for (int i = 0; i < 7; ++i) {
    seven += (i ? "," : "") + SpeedEntry(TimeText(10, i), "c" + std::to_string(i));
    if (i < 5)
      first_five += (i ? "," : "") + SpeedEntryJson(kTenOClock + 60 * i, "c" + std::to_string(i));
  }
  seven += "]";
  first_five += "]";
  const std::string newest_of_three = "[" + SpeedEntry(TimeText(10, 0), "ten") + "," +
                                      SpeedEntry(TimeText(12, 0), "twelve") + "," +
                                      SpeedEntry(TimeText(11, 0), "eleven") + "]";
  const std::vector<CallRow> rows = {
      {"getSpeedTestResults, at most 5 in report order",
       SDK_CALL(SpeedTestResult, getSpeedTestResults(cb, x)),
       {Frame("request_speedtest_results")},
       "5000 report_speedtest_results",
       "",
       {Event("report_speedtest_results", seven)},
       first_five},
      {"startSpeedTest on any adapter",
       SDK_CALL(SpeedTestResult, startSpeedTest(nullptr, cb, x)),
       {Frame("speedtest")},
       "60000 report_speedtest_results",
       "",
       {Event("report_speedtest_results", newest_of_three)},
       "[" + SpeedEntryJson(kTenOClock + 2 * 3600, "twelve") + "]"},
      {"startSpeedTest with an empty adapter",
       SDK_CALL(SpeedTestResult, startSpeedTest("", cb, x)),
       {Frame("speedtest", R"({"guid":""})")},
       "60000 report_speedtest_results",
       "",
       {Event("report_speedtest_results", "[]")},
       "[]"},
      {"startSpeedTest on an adapter",
       SDK_CALL(SpeedTestResult, startSpeedTest("en0", cb, x)),
       {Frame("speedtest", R"({"guid":"en0"})")},
       "60000 report_speedtest_results",
       "",
       {Event("report_speedtest_results",
              R"([{"time":")" + TimeText(10, 0) + R"(","error":true,"msg":"failed"}])")},
       R"([{"city":"","country":"","errorMessage":"failed","isError":true,"latency":0,)"
       R"("numConnections":0,"time":)" +
           std::to_string(kTenOClock) + R"(,"type":"speed"}])"},
      {"startStreamTest",
       SDK_CALL(SpeedTestResult, startStreamTest("en0", cb, x)),
       {Frame("streamtest", R"({"guid":"en0"})")},
       "200000 report_speedtest_results",
       "",
       {Event("report_speedtest_results",
              R"([{"time":")" + TimeText(10, 0) +
                  R"(","type":2,"resolution":"1080p60","fps":60,"jitter":3,"loss":0.5,)"
                  R"("download":50,"upload":5,"latency":20,"num_connections":70000}])")},
       R"([{"city":"","country":"","downloadSpeed":50.0,"fps":60,"isError":false,"jitter":3,)"
       R"("latency":20,"loss":0.5,"numConnections":4464,"resolution":"1080p","time":)" +
           std::to_string(kTenOClock) + R"(,"type":"streaming","uploadSpeed":5.0}])"},
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(SpeedTestAndRulesCallsTest, NewestResultReader) {
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> cities;
  };
  const std::vector<Case> cases = {
      {"equal times keep the later one",
       "[" + SpeedEntry(TimeText(10, 0), "a") + "," + SpeedEntry(TimeText(10, 0), "b") + "]",
       {"b"}},
      {"times that do not read give nothing",
       "[" + SpeedEntry("yesterday", "a") + "," + SpeedEntry("10:00", "b") + "]",
       {}},
      {"an unreadable time after a readable one is skipped",
       "[" + SpeedEntry(TimeText(9, 0), "a") + "," + SpeedEntry("x", "b") + "]",
       {"a"}},
      {"an empty list", "[]", {}},
  };
  for (const Case& c : cases) {
    BrevantoSDK_SpeedTestResult record{};
    brevantosdk::setSpeedTestResults(record, ParseJson(c.list), /*latestOnly=*/true);
    std::vector<std::string> cities;
    for (int i = 0; i < record.resultsCount; ++i) cities.push_back(record.results[i].city);
    EXPECT_EQ(cities, c.cities) << c.name;
  }
  // A speed result leaves the streaming fields of the entry as they were.
  BrevantoSDK_SpeedTestResult record{};
  record.results[0].fps = 30;
  brevantosdk::setSpeedTestResults(
      record,
      ParseJson(R"([{"time":"2024-05-01T10:00:00","type":1,"fps":60,"country":"a-long-country"}])"),
      /*latestOnly=*/false);
  EXPECT_EQ(record.results[0].fps, 30);
  EXPECT_EQ(record.results[0].type, BrevantoSDK_SpeedTestType_Speed);
  EXPECT_STREQ(record.results[0].country, "a-long-co");
}

TEST_F(SpeedTestAndRulesCallsTest, RetryResidentialProxyAndRuleCalls) {
  const char domains[][50] = {"a.example"};
  static char addresses[150][46];
  std::string all_addresses = "[";
  for (int i = 0; i < 150; ++i) {
    std::snprintf(addresses[i], sizeof(addresses[i]), "198.51.100.%d", i);
    all_addresses += std::string(i ? "," : "") + "\"" + addresses[i] + "\"";
  }
  all_addresses += "]";
  const BrevantoSDK_ProtocolPortPair ports[] = {{BrevantoSDK_PortProtocol_Tcp, 80, 0},
                                                {BrevantoSDK_PortProtocol_Udp, 9000, 9010},
                                                {static_cast<BrevantoSDK_PortProtocol>(9), 22, 0}};
  const std::string port_values =
      R"([{"port":80,"proto":"tcp"},{"port":9000,"portRangeEnd":9010,"proto":"udp"},{"port":22}])";
  using R = BrevantoSDK_TrafficRulesResult;
  constexpr auto kCollect = &Sink::Collect<R, BrevantoSDK_TrafficRulesResult_toJsonString>;
  const auto method = [](int value) {
    return static_cast<BrevantoSDK_TrafficRuleChangeMethod>(value);
  };
  const std::vector<CallRow> rows = {
      RetryRow("setMaximumConnectRetry",
               SDK_CALL(SettingsResult, setMaximumConnectRetry(30, cb, x)),
               "set_maximum_connect_retry", 30),
      RetryRow("setMaximumTransportRetry",
               SDK_CALL(SettingsResult, setMaximumTransportRetry(4, cb, x)),
               "set_maximum_transport_retry", 4),
      RetryRow("setTransportRotationMinutes",
               SDK_CALL(SettingsResult, setTransportRotationMinutes(0, cb, x)),
               "set_transport_rotation_minutes", 0),
      {"setResidentialProxyEnabled",
       SDK_CALL(PrivacySettingsResult, setResidentialProxyEnabled(false, cb, x)),
       {Frame("set_residential_proxy_enabled", R"({"enable":false})")},
       "5000 report_privacy_settings report_settings_error",
       "set_residential_proxy_enabled",
       {Event("report_privacy_settings", R"({"residential_proxy_enabled":false})")},
       R"({"advancedIspStats":false,"appAnalytics":false,"dnsAddresses":[],)"
       R"("requestToDisableDoH":false,"residentialProxyEnabled":false})"},
      {"getTrafficRules",
       SDK_CALL(TrafficRulesResult, getTrafficRules(cb, x)),
       {Frame("request_traffic_rules")},
       "5000 report_traffic_rules",
       "",
       {Event("report_traffic_rules", kRules)},
       kRulesJson},
      RuleRow("setFixedDelayDomains replace, none",
              SDK_CALL(TrafficRulesResult,
                       setFixedDelayDomains(0, nullptr, BrevantoSDK_TrafficRuleChangeMethod_Replace,
                                            cb, x)),
              RuleChange("fixed_delay", "replace", "domains", "[]", "fixed_delay_domains")),
      RuleRow("setFixedDelayDomains add",
              {[&](brevantosdk::BrevantoSDK& c, Sink* s) -> BrevantoSDK_BaseResult {
                 return c.setFixedDelayDomains(1, domains, method(0), kCollect, s);
               },
               nullptr},
              RuleChange("fixed_delay", "update", "domains", R"(["a.example"])",
                         "fixed_delay_domains")),
      // No entry limit: every address is sent.
      RuleRow("setFixedDelayIPs remove, 150 addresses",
              {[&](brevantosdk::BrevantoSDK& c, Sink* s) -> BrevantoSDK_BaseResult {
                 return c.setFixedDelayIPs(150, addresses, method(2), kCollect, s);
               },
               nullptr},
              RuleChange("fixed_delay", "remove", "ips", all_addresses, "fixed_delay_ips")),
      RuleRow("setFixedDelayPorts, an unknown method updates",
              {[&](brevantosdk::BrevantoSDK& c, Sink* s) -> BrevantoSDK_BaseResult {
                 return c.setFixedDelayPorts(3, ports, method(5), kCollect, s);
               },
               nullptr},
              RuleChange("fixed_delay", "update", "ports", port_values, "fixed_delay_ports")),
      RuleRow("setResidentialProxyPorts",
              {[&](brevantosdk::BrevantoSDK& c, Sink* s) -> BrevantoSDK_BaseResult {
                 return c.setResidentialProxyPorts(3, ports, method(1), kCollect, s);
               },
               nullptr},
              RuleChange("residential_proxy", "replace", "ports", port_values,
                         "residential_proxy_ports")),
      RuleRow("setTrafficRules with an empty list",
              SDK_CALL(TrafficRulesResult, setTrafficRules("[]", cb, x)), R"({"rules":[]})"),
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(SpeedTestAndRulesCallsTest, RuleListsThatAreNotArraysAreRefused) {
  for (const char* rules : {static_cast<const char*>(nullptr), "not json", "{}", "[1,"}) {
    const std::string text = rules != nullptr ? rules : "";
    const bool has_text = rules != nullptr;
    CallUnderTest call;
    call.async = [=](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
      return c.setTrafficRules(has_text ? text.c_str() : nullptr,
                               &Sink::Collect<BrevantoSDK_TrafficRulesResult,
                                              BrevantoSDK_TrafficRulesResult_toJsonString>,
                               sink);
    };
    call.sync = [=](brevantosdk::BrevantoSDK& c) {
      BrevantoSDK_TrafficRulesResult r =
          c.setTrafficRules(has_text ? text.c_str() : nullptr, nullptr, nullptr);
      ReleaseOwned(r);
      return Delivery{r, ""};
    };
    RunRefusal({has_text ? rules : "null", call, true, BrevantoSDK_ErrorType_InvalidArgument});
    RunRefusal({has_text ? rules : "null", call, false, BrevantoSDK_ErrorType_InvalidArgument});
  }
}

struct RuleTexts {
  std::mutex mutex;
  std::vector<char*> texts;

  static bool Keep(BrevantoSDK_TrafficRulesResult record, void* context) {
    auto* self = static_cast<RuleTexts*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->texts.push_back(record.trafficRules);  // the receiver owns it
    return true;
  }
};

// Every record handed out carries a text of its own, which its receiver frees.
TEST_F(SpeedTestAndRulesCallsTest, EachDeliveryHandsOutATextOfItsOwn) {
  RuleTexts received;
  const BrevantoSDK_BaseResult head = client_->getTrafficRules(&RuleTexts::Keep, &received);
  ASSERT_TRUE(engine_.WaitForRequestNamed("request_traffic_rules", 3000));
  engine_.SendText(Event("report_traffic_rules", R"([{"id":"a"}])"));
  engine_.SendText(Event("report_traffic_rules", R"([{"id":"b"}])"));
  Flush();
  client_->unregisterCallback(head.callbackId);
  std::lock_guard<std::mutex> lock(received.mutex);
  ASSERT_EQ(received.texts.size(), 2u);
  EXPECT_NE(received.texts[0], received.texts[1]);
  EXPECT_EQ(ParseJson(received.texts[0]), ParseJson(R"([{"id":"a"}])"));
  EXPECT_EQ(ParseJson(received.texts[1]), ParseJson(R"([{"id":"b"}])"));
  for (char* text : received.texts) BrevantoSDK_Free(text);

  engine_.AnswerOnce("request_traffic_rules",
                     {Event("report_traffic_rules", R"([{"id":"c","conditions":[1,2]}])")});
  BrevantoSDK_TrafficRulesResult result = client_->getTrafficRules(nullptr, nullptr);
  ASSERT_NE(result.trafficRules, nullptr);
  EXPECT_EQ(ParseJson(result.trafficRules), ParseJson(R"([{"id":"c","conditions":[1,2]}])"));
  BrevantoSDK_Free(result.trafficRules);
}

TEST_F(SpeedTestAndRulesCallsTest, DscpCallsAreNotOffered) {
  const BrevantoSDK_DSCPQueue queue{46, BrevantoSDK_DSCPPriority_On,
                                    BrevantoSDK_DSCPReplication_Off, 2};
  const uint8_t tags[] = {46};
  const std::vector<CallUnderTest> calls = {
      SDK_CALL(DSCPSettingsResult, getDSCPSettings(cb, x)),
      Call<BrevantoSDK_DSCPSettingsResult, BrevantoSDK_DSCPSettingsResult_toJsonString>(
          [&](brevantosdk::BrevantoSDK& c,
              brevantosdk::ResultCallback<BrevantoSDK_DSCPSettingsResult> cb,
              void* x) { return c.setDSCPQueues(1, &queue, cb, x); }),
      Call<BrevantoSDK_DSCPSettingsResult, BrevantoSDK_DSCPSettingsResult_toJsonString>(
          [&](brevantosdk::BrevantoSDK& c,
              brevantosdk::ResultCallback<BrevantoSDK_DSCPSettingsResult> cb,
              void* x) { return c.setDSCPMonitoringTags(1, tags, cb, x); }),
  };
  for (const CallUnderTest& call : calls) {
    RunRefusal({"with link", call, true, BrevantoSDK_ErrorType_PlatformNotSupported});
    RunRefusal({"without link", call, false, BrevantoSDK_ErrorType_PlatformNotSupported});
  }
}

}  // namespace
}  // namespace brevanto_test
