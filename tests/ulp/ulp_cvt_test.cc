// The connection-attempt report: the model's JSON form, step timing and the factories that
// turn a finished attempt into a report, on a fake clock.

#include "ulp/ulp_cvt.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/time_utils.h"
#include "ulp/ulp_messages.h"

namespace brevanto {
namespace ulp {
namespace {

// 2026-01-01T00:00:00.000Z on the fake wall clock.
constexpr char kStart[] = "2026-01-01T00:00:00.000Z";

// A parse error is reported as a non-fatal failure, because gtest's ASSERT macros cannot be used
// in a function that returns a value. The caller then goes on with whatever `value` holds.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << ": " << errors;
  return value;
}

// Compact text, so that numbers compare by value whatever their JSON integer kind.
std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put everything on one line. Object members come out
  // sorted by key, so the order in which a test's literal lists them does not matter.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

class UlpCvtTest : public ::testing::Test {
 protected:
  // Each case starts on a new clock at the same instant.
  void RestartClock() {
    // The old clock must be gone before the new one is built. A scoped clock installs itself when
    // constructed and puts the previous one back when destroyed, so the other order would let the
    // old clock's destructor displace the new one.
    clock_.reset();
    clock_ = std::make_unique<rtc::ScopedFakeClock>();
  }
  void Advance(int64_t ms) { clock_->AdvanceTimeMillis(ms); }

  // Set here as well as in RestartClock, so that tests which never restart the clock still run on
  // a fake one.
  std::unique_ptr<rtc::ScopedFakeClock> clock_ = std::make_unique<rtc::ScopedFakeClock>();
};

TEST_F(UlpCvtTest, ModelValuesGiveTheirJson) {
  struct Case {
    const char* what;
    // A function and not a ready value: a task takes its start time when it is constructed, and
    // that must happen after the loop has restarted the clock.
    std::function<Json::Value()> make;
    // Null stands for the fresh-task text, which is put together from kStart at run time.
    const char* json;
  };
  // Written without the outer braces; the loop adds them before parsing.
  const std::string task_fresh = std::string(R"("state":"NEVER_STARTED","start_time":")") + kStart + R"(","took_ms":null)";
  const std::vector<Case> cases = {
      {"fresh task", [] { return ToJson(Task()); }, nullptr},
      {"task completed 250 ms later",
       [this] {
         Task task;
         Advance(250);
         task.MarkComplete(OK_NO_ERROR);
         return ToJson(task);
       },
       R"({"state":"COMPLETE","bvn_err":"OK_NO_ERROR","start_time":"2026-01-01T00:00:00.000Z","took_ms":250})"},
      {"task whose clock reading wrapped",
       [] {
         Task task;
         task.MarkComplete(NETWORK_ERROR);
         // An end one millisecond before the start would give a duration of -1, so took_ms must
         // come out as null while the state and the error are still reported.
         task.end_ms = task.start_ms - 1;
         return ToJson(task);
       },
       R"({"state":"COMPLETE","bvn_err":"NETWORK_ERROR","start_time":"2026-01-01T00:00:00.000Z","took_ms":null})"},
      {"pending task", [] {
         Task task;
         // The state is set directly, without an error value, so the JSON must leave out bvn_err
         // altogether and not write it as null.
         task.state = Task::PENDING;
         return ToJson(task);
       },
       R"({"state":"PENDING","start_time":"2026-01-01T00:00:00.000Z","took_ms":null})"},
      {"state", [] { return ToJson(Task::COMPLETE); }, R"({"state":"COMPLETE"})"},
      {"state outside the table", [] { return ToJson(static_cast<Task::State>(7)); }, R"({"state":""})"},
      {"error code", [] { return ToJson(INVALID_ARGUMENT); }, R"({"bvn_err":"INVALID_ARGUMENT"})"},
      {"optional error present", [] { return OptCvtToJsonValue(NETWORK_ERROR); }, R"({"bvn_err":"NETWORK_ERROR"})"},
      {"optional error absent", [] { return OptCvtToJsonValue(std::nullopt); }, "null"},
      {"request without results", [] { return ToJson(Request()); }, R"({"curl_err":null,"http_status":null})"},
      {"request with results", [] { return ToJson(Request{28, 503}); }, R"({"curl_err":28,"http_status":503})"},
      {"selection without latency and distance", [] { return ToJson(VpnServerSelection()); },
       R"({"state":"NEVER_STARTED","start_time":"2026-01-01T00:00:00.000Z","took_ms":null,
           "selection_parameter":"","chosen_server_failover_ctr":0,"chosen_server_metric":0.0,
           "chosen_server_latency_ms":null,"chosen_server_distance_km":null})"},
      {"selection imbued with a ranking",
       [] {
         VpnServerSelection selection;
         selection.selection_parameter = "user";
         selection.chosen_server_failover_ctr = 2;
         // Fractions are cut towards zero, not rounded: a latency of 12.7 becomes 12 and a
         // distance of -3.9 becomes -3. The metric stays a floating-point number.
         selection.ImbueWithAutoconnectResult(Parse(R"({"unifiedMetric":0.5,"latencyMs":12.7,"distance":-3.9})"));
         return ToJson(selection);
       },
       R"({"state":"NEVER_STARTED","start_time":"2026-01-01T00:00:00.000Z","took_ms":null,
           "selection_parameter":"user","chosen_server_failover_ctr":2,"chosen_server_metric":0.5,
           "chosen_server_latency_ms":12,"chosen_server_distance_km":-3})"},
      {"ranking members that are not numbers",
       [] {
         VpnServerSelection selection;
         // The preset distance shows that a member of the wrong kind leaves the field as it was:
         // null does not clear the 40, and the quoted numbers are not converted, so the metric
         // stays 0.0 and the latency stays null.
         selection.chosen_server_distance_km = 40;
         selection.ImbueWithAutoconnectResult(Parse(R"({"unifiedMetric":"1","latencyMs":"12","distance":null})"));
         return ToJson(selection);
       },
       R"({"state":"NEVER_STARTED","start_time":"2026-01-01T00:00:00.000Z","took_ms":null,
           "selection_parameter":"","chosen_server_failover_ctr":0,"chosen_server_metric":0.0,
           "chosen_server_latency_ms":null,"chosen_server_distance_km":40})"},
      {"allocation merges its request",
       [] {
         VpnServerAllocation allocation;
         // The request has no object of its own in the allocation's JSON; its two members appear
         // next to the task's members.
         allocation.request.curl_err = 0;
         allocation.request.http_status = 200;
         return ToJson(allocation);
       },
       R"({"state":"NEVER_STARTED","start_time":"2026-01-01T00:00:00.000Z","took_ms":null,
           "curl_err":0,"http_status":200})"},
      {"connections without a DNS override", [] { return ToJson(VpnServerConnections()); },
       R"({"state":"NEVER_STARTED","start_time":"2026-01-01T00:00:00.000Z","took_ms":null,
           "first_dns_server_override":null})"},
      {"proxy set-up",
       [] {
         ProxyCfg proxy;
         proxy.default_nw_ifname = "eth0";
         proxy.dns_ip4 = "192.0.2.53";
         return ToJson(proxy);
       },
       R"({"state":"NEVER_STARTED","start_time":"2026-01-01T00:00:00.000Z","took_ms":null,
           "default_nw_ifname":"eth0","dns_ip4":"192.0.2.53","dns_ip6":""})"},
      {"indirect object", [] { return ToJson(IndirectObject{"fra-01"}); }, R"({"server":"fra-01"})"},
      {"attempt that failed before a server was chosen", [] { return ToJson(ClientConnects::From(NETWORK_ERROR)); },
       R"({"state":"COMPLETE","bvn_err":"NETWORK_ERROR","start_time":"2026-01-01T00:00:00.000Z","took_ms":null,
           "tunnel_type":"NONE","proxy_cfg":null,"vpn_server_cfg":null,"sessionUUID":"",
           "timestamp":"2026-01-01T00:00:00.000Z"})"},
      {"tunnel type outside the table",
       [] {
         ClientConnects report;
         report.tunnel_type = static_cast<TunnelType>(3);
         return ToJson(report)["tunnel_type"];
       },
       R"("")"},
      {"whole message",
       [] {
         Message message;
         // The proxy step was never completed, so the message reports NEVER_STARTED with no error,
         // although the report already has its tunnel type and session.
         message.direct_object = ClientConnects::From(ProxyCfg(), "uuid-1");
         message.indirect_object.server = "proxy-1";
         Json::Value json = ToJson(message);
         // The proxy step's own JSON is covered above.
         json["direct_object"]["proxy_cfg"] = json["direct_object"]["proxy_cfg"].isObject();
         return json;
       },
       R"({"verb":"client-connects",
           "direct_object":{"state":"NEVER_STARTED","start_time":"2026-01-01T00:00:00.000Z","took_ms":null,
                            "tunnel_type":"PROXY","proxy_cfg":true,"vpn_server_cfg":null,
                            "sessionUUID":"uuid-1","timestamp":"2026-01-01T00:00:00.000Z"},
           "indirect_object":{"server":"proxy-1"}})"},
      {"verb outside the table",
       [] {
         Message message;
         message.verb = static_cast<Verb>(1);
         return ToJson(message)["verb"];
       },
       R"("")"},
  };
  for (const Case& c : cases) {
    // Needed before each case because some cases advance the clock, while the expected texts all
    // name the same start time.
    RestartClock();
    const Json::Value expected = c.json ? Parse(c.json) : Parse("{" + task_fresh + "}");
    EXPECT_EQ(Text(c.make()), Text(expected)) << c.what;
  }
}

TEST_F(UlpCvtTest, ErrorRuleAndTexts) {
  Task task;
  EXPECT_FALSE(ToJson(task).isMember("bvn_err"));
  // No error value counts as an error, so IsErr() alone cannot tell a failed task from one that
  // has not finished.
  EXPECT_TRUE(task.IsErr()) << "a task without an error value";
  task.MarkComplete(OK_NO_ERROR);
  EXPECT_FALSE(task.IsErr());
  // Completing a task a second time replaces the earlier error value, so success can still turn
  // into failure.
  task.MarkComplete(NETWORK_ERROR);
  EXPECT_TRUE(task.IsErr());
  EXPECT_STREQ(ToStr(Task::NEVER_STARTED), "NEVER_STARTED");
  EXPECT_STREQ(ToStr(VPN), "VPN");
  EXPECT_STREQ(ToStr(CLIENT_CONNECTS), "client-connects");
}

TEST_F(UlpCvtTest, VpnReportTakesTheDecidingStep) {
  // The selection starts at t=0; each case completes steps at later readings.
  struct Case {
    const char* what;
    std::function<void(VpnServerCfg&)> steps;
    const char* state;
    const char* error;  // null: no "bvn_err"
    // A JSON value, so that a case can expect null as well as a number.
    Json::Value took_ms;
  };
  const std::vector<Case> cases = {
      {"selection failed, allocation never started",
       [this](VpnServerCfg& cfg) {
         Advance(100);
         cfg.selection.task.MarkComplete(SERVER_REGION);
       },
       "COMPLETE", "SERVER_REGION", 100},
      {"selection succeeded, allocation failed",
       [this](VpnServerCfg& cfg) {
         Advance(100);
         cfg.selection.task.MarkComplete(OK_NO_ERROR);
         Advance(200);
         // The report's duration runs from the start of the selection to the end of the deciding
         // step: 100 ms for the selection plus 200 ms up to the failure gives 300, not the
         // allocation's share alone.
         cfg.allocation.task.MarkComplete(NETWORK_ERROR);
       },
       "COMPLETE", "NETWORK_ERROR", 300},
      {"every step succeeded",
       [this](VpnServerCfg& cfg) {
         Advance(100);
         cfg.selection.task.MarkComplete(OK_NO_ERROR);
         Advance(200);
         cfg.allocation.task.MarkComplete(OK_NO_ERROR);
         Advance(400);
         cfg.connections.task.MarkComplete(OK_NO_ERROR);
       },
       "COMPLETE", "OK_NO_ERROR", 700},
      {"connections failed",
       [this](VpnServerCfg& cfg) {
         cfg.selection.task.MarkComplete(OK_NO_ERROR);
         cfg.allocation.task.MarkComplete(OK_NO_ERROR);
         // The first two steps finish without the clock moving, so the whole 50 ms belongs to the
         // connections step.
         Advance(50);
         cfg.connections.task.MarkComplete(VPN_ADAPTER_ERROR);
       },
       "COMPLETE", "VPN_ADAPTER_ERROR", 50},
      {"connections still running", [](VpnServerCfg& cfg) { cfg.selection.task.MarkComplete(OK_NO_ERROR); },
       "NEVER_STARTED", nullptr, Json::Value()},
  };
  for (const Case& c : cases) {
    // The clock is not restarted between cases. A new configuration starts its selection at the
    // current reading, so the durations are right while the absolute times differ from case to
    // case.
    VpnServerCfg cfg;
    c.steps(cfg);
    Advance(1000);  // the report is made later: its own times are those of the call
    const ClientConnects report = ClientConnects::From(cfg, "session-7");
    const Json::Value json = ToJson(report);
    EXPECT_EQ(json["state"].asString(), c.state) << c.what;
    if (c.error) {
      EXPECT_EQ(json["bvn_err"].asString(), c.error) << c.what;
    } else {
      EXPECT_FALSE(json.isMember("bvn_err")) << c.what;
    }
    // Compared as text because the expected numbers are built from plain ints and may be stored as
    // a different JSON integer kind than the report's.
    EXPECT_EQ(Text(json["took_ms"]), Text(c.took_ms)) << c.what;
    EXPECT_EQ(json["tunnel_type"].asString(), "VPN") << c.what;
    EXPECT_TRUE(json["proxy_cfg"].isNull()) << c.what;
    EXPECT_EQ(json["vpn_server_cfg"], ToJson(cfg)) << c.what;
    EXPECT_EQ(json["sessionUUID"].asString(), "session-7") << c.what;
    EXPECT_EQ(json["timestamp"], json["start_time"]) << c.what;
    // The report is made at least 1000 ms after the selection began, so equal start times would
    // mean that the step's start had been copied in place of the time of the call.
    EXPECT_NE(json["start_time"], ToJson(cfg.selection.task)["start_time"]) << c.what;
  }
}

TEST_F(UlpCvtTest, ProxyReportCopiesTheProxyStep) {
  ProxyCfg proxy;
  Advance(30);
  proxy.task.MarkComplete(SERVER_ERROR);
  proxy.default_nw_ifname = "wlan0";
  // The step ended after 30 ms, so the time that passes before the report is made must not be
  // added to took_ms.
  Advance(500);
  const ClientConnects report = ClientConnects::From(proxy, "s");
  proxy.dns_ip6 = "changed after the report";  // the report holds its own copy
  const Json::Value json = ToJson(report);
  EXPECT_EQ(json["state"].asString(), "COMPLETE");
  EXPECT_EQ(json["bvn_err"].asString(), "SERVER_ERROR");
  EXPECT_EQ(json["took_ms"].asUInt(), 30u);
  EXPECT_EQ(json["tunnel_type"].asString(), "PROXY");
  EXPECT_EQ(json["proxy_cfg"]["default_nw_ifname"].asString(), "wlan0");
  EXPECT_EQ(json["proxy_cfg"]["dns_ip6"].asString(), "");
  EXPECT_TRUE(json["vpn_server_cfg"].isNull());
}

}  // namespace
}  // namespace ulp
}  // namespace brevanto
