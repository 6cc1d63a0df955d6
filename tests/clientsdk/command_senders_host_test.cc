// The command senders against the real tunnel host, one host for the whole group: settings
// and rules show in the engine's next report, and a watch list changes only its own entry.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/api/api_test_client.h"
#include "clientsdk/analytics/ulp_data.h"
#include "clientsdk/shared_host_fixture.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "daemon/host_process.h"
#include "support/json_text.h"
#include "support/wait_until.h"

namespace brevanto::client {
namespace {

using brevanto_test::HostProcess;
using brevanto_test::ParseJson;
using brevanto_test::WaitUntil;
using std::chrono::seconds;

// Runs the command senders against a live tunnel host and checks their effect in what the host
// reports back. Connect registers callbacks that append payloads to reports_, which the test
// thread then polls under the mutex. A test notes ReportCount before it sends and searches from
// that position, so that older reports cannot satisfy the check. A second client, control_, stores
// data behind the handler's back and reads the events the handler would deliver in another form.
class SendersHostTest : public brevanto_test::SharedHostFixture {
 protected:

  void TearDown() override {
    // A test can fail before Connect has made the handler, and then there is no socket of its own
    // to stop. The registered callbacks use this fixture's members, so the handler is released
    // while those still exist.
    if (handler_) {
      socket_->stopSocket();
      Flush();
      Release(handler_);
    }
    ClientLoopFixture::TearDown();
  }

  // A handler connected to the host that keeps every payload of `events`.
  void Connect(const std::vector<std::string>& events) {
    socket_ = MakeSocket(probe_.Real());
    handler_ = MakeApplicationHandler();
    // Callbacks are registered before the socket starts, so reports that arrive while the
    // connection is being set up are kept as well.
    for (const std::string& event : events) {
      handler_->registerCallBacks(event, [this](const std::string& type, const Json::Value& payload) {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back({type, payload});
      });
    }
    socket_->startSocket(port_);
    // The connection state is read on the loop, not directly from the test thread.
    ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return socket_->isConnected(); }); }, seconds(30)))
        << host_->Stderr();
  }
  size_t ReportCount() {
    // Entries are only ever appended, so the count taken now stays valid as the index of the first
    // later report.
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
  }
  // Waits for a report of `type` after the first `from` that `holds`; the last one seen of
  // that type when none does.
  bool ReportAfter(size_t from, const std::string& type, const std::function<bool(const Json::Value&)>& holds,
                   Json::Value* last) {
    // Each poll scans again from the starting position, so reports that came in between polls are
    // not missed. The predicate runs with the mutex held and must not call ReportCount, which
    // would lock the same non-recursive mutex.
    return WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          for (size_t i = from; i < reports_.size(); ++i) {
            if (reports_[i].first != type) continue;
            *last = reports_[i].second;
            if (holds(*last)) return true;
          }
          return false;
        },
        seconds(30));
  }
  // The first report of `type` after the first `from`.
  Json::Value FirstReportAfter(size_t from, const std::string& type) {
    // Stays null when no report of the type arrives in time, so the caller's comparison fails and
    // no separate check is needed.
    Json::Value first;
    ReportAfter(from, type, [](const Json::Value&) { return true; }, &first);
    return first;
  }


  std::shared_ptr<BrevantoHandler> handler_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json::Value>> reports_;  // guarded by mutex_
};


TEST_F(SendersHostTest, SettingsAndRulesShowInTheEnginesNextReport) {
  Connect({"report_connection_settings", "report_privacy_settings"});
  const Json::Value udp_range = ParseJson(R"({"proto":"udp","port":5000,"portRangeEnd":5010})");
  struct Case {
    const char* label;
    std::function<void(BrevantoHandler&)> call;
    const char* report;
    std::function<bool(const Json::Value&)> shows;
    // Read on the control connection: the handler delivers a list payload in another form.
    bool engineText = false;
  };
  const std::vector<Case> cases = {
      {"setMode speed", [](BrevantoHandler& h) { h.setMode(BondingMode::speed); }, "report_connection_settings",
       [](const Json::Value& report) { return report["algorithm"] == "SP"; }},
      {"setDNSServers", [](BrevantoHandler& h) { h.setDNSServers({"9.9.9.9", "1.1.1.1"}); }, "report_privacy_settings",
       [](const Json::Value& report) { return report["dns_addresses"] == ParseJson(R"(["9.9.9.9","1.1.1.1"])"); }},
      {"setExcludedIPRanges", [](BrevantoHandler& h) { h.setExcludedIPRanges({{"10.20.0.0", 16}}); },
       "report_connection_settings",
       [](const Json::Value& report) {
         return report["custom_exclude_ip_ranges"] == ParseJson(R"(["10.20.0.0/16"])");
       }},
      {"setFixedDelayPorts",
       [](BrevantoHandler& h) {
         h.setFixedDelayPorts({{PortProtocol::udp, 5000, 5010}}, TrafficRuleChangeMethod::replace);
       },
       "report_traffic_rules",
       [&](const Json::Value& rules) {
         // The report may hold other rules, so the one made by the sender is looked up by its id
         // and not by its position.
         for (const Json::Value& rule : rules) {
           if (rule["id"] == "fixed_delay_ports") return rule["conditions"][0]["value"][0] == udp_range;
         }
         return false;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Must be read before the call; a quick report could otherwise fall before the starting
    // position and be skipped.
    const size_t from = ReportCount();
    c.call(*handler_);
    Json::Value last;
    if (c.engineText) {
      // The assignment inside the predicate keeps the latest event, so a timeout can print what
      // the engine last said.
      EXPECT_TRUE(WaitUntil([&] { return c.shows(last = control_->NextEvent(c.report)); }, seconds(30))) << last;
    } else {
      EXPECT_TRUE(ReportAfter(from, c.report, c.shows, &last)) << "last " << c.report << ": " << last;
    }
  }
}

TEST_F(SendersHostTest, AWatchListChangesOnlyItsOwnEntry) {
  const std::string video = R"({"title":"video","enabled":true,"watchedDomains":["v.example"],"proxiedDomains":[]})";
  const std::string news = R"({"title":"news","enabled":false,"watchedDomains":["n.example"],"proxiedDomains":[]})";
  // Stored by another client, before this handler connects.
  ASSERT_TRUE(control_->SendText(R"(["set_localproxy_domainwatchlist",{"domain_watchlist":[)" + video + "," + news +
                                 "]}]"));
  const Json::Value stored = ParseJson("[" + video + "," + news + "]");
  // The handler must connect to a host that already has both lists. Otherwise the comparison after
  // the first, ignored change would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return control_->NextEvent("report_localproxy_settings")["domain_watchlist"] == stored; },
                        seconds(60)))
      << host_->Stderr();

  Connect({"report_localproxy_settings"});
  // Before any report: nothing is set, and the settings are asked for.
  size_t from = ReportCount();
  // The handler has no lists to merge into yet, so "shop" is not sent. The report that follows
  // must equal the stored lists exactly, which shows that they were neither extended nor
  // overwritten.
  handler_->setLocalProxyWatchList({"shop", true, {"s.example"}, {}});
  EXPECT_EQ(FirstReportAfter(from, "report_localproxy_settings")["domain_watchlist"], stored);

  from = ReportCount();
  // The report just received gives the handler its basis. "news" is replaced at its own position
  // with all its new fields, and "video" must come back unchanged.
  handler_->setLocalProxyWatchList({"news", true, {"n.example", "m.example"}, {"cdn.example"}});
  const Json::Value merged = ParseJson(
      "[" + video +
      R"(,{"title":"news","enabled":true,"watchedDomains":["n.example","m.example"],"proxiedDomains":["cdn.example"]}])");
  Json::Value last;
  EXPECT_TRUE(ReportAfter(
      from, "report_localproxy_settings", [&](const Json::Value& report) { return report["domain_watchlist"] == merged; },
      &last))
      << last;
}

}  // namespace
}  // namespace brevanto::client
