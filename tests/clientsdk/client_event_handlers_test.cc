// The command handler's event handlers: from an event text to the delegate calls, the
// completion slots, the notifications and the log lines, in the order the main loop sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "base/jsonutil.h"
#include "clientsdk/client_loop_fixture.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/event_recorder.h"
#include "clientsdk/records/raw_value.h"
#include "support/captured_stderr.h"
#include "support/json_text.h"
#include "support/wait_until.h"

namespace brevanto::client {
namespace {

using brevanto_test::CapturedStderr;
using brevanto_test::Inbox;

// Rows leave their trailing members at the defaults below.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// One row: event texts from one starting point, and what the main loop saw.
struct EventRow {
  // The rows fill these members by position, so a member added or moved here shifts the meaning of
  // the rows below; new ones belong at the end with a default.
  std::string label;
  std::vector<std::string> texts;
  // Slots that hold a recording completion before the texts arrive.
  std::vector<std::string> armed;
  // Compared whole and in order with what delegates, slots and notices recorded, so an extra call
  // fails the row as much as a missing one.
  std::vector<std::string> seen;
  // Of the armed slots, those that still hold their completion afterwards.
  std::vector<std::string> held;
  // Full log lines, repeated as often as they are expected. A line known to kLogLines that isn't
  // listed must not appear.
  std::vector<std::string> logs;
  State start = State::unknown;
  bool delegates = true;
  std::optional<State> endState;
};

// A notice missing from this list leaves no trace in the recorded events, so a handler that posts
// a new one needs its name here.
const char* const kNotices[] = {"rawAccounting",
                                "showPopover",
                                "crashwatchSettingsUpdated",
                                "reportDevSettings",
                                "reportRequestPostData",
                                "reportNetworkShareNewPeerAvailable",
                                "reportNetworkShareAuthRequest",
                                "reportNetworkShareAvailablePeers",
                                "mdnsRemoveFromServiceCache"};
// Beginnings of log lines, counted in every row whether or not the row expects them. "Posted
// reportNetwork" stands for several lines that differ in their ending.
const char* const kLogLines[] = {"Version report missing or malformed version fields",
                                 "Directory report missing dedicated/public server lists",
                                 "[POPOUT-DIAG] native nagReported",
                                 "Could not assign proxy settings",
                                 "Log settings report, but no settings were available",
                                 "Unable to assign Crashwatch settings",
                                 "Posted reportNetwork",
                                 "Posted mdnsRemoveFromServiceCache"};

// Delegate calls, slot completions and posted notices all append to one list, which gives their
// order relative to each other. That list and the slot table belong to the main loop, so the tests
// reach them through OnLoop. The barrier count is an Inbox, since it is added to off the loop.
class EventHandlersTest : public brevanto_test::ClientLoopFixture {
 protected:
  void SetUp() override {
    ClientLoopFixture::SetUp();
    socket_ = MakeSocket(probe_.Silent());
    for (const char* notice : kNotices) {
      tokens_.push_back(center_.AddObserver(notice, [this](const std::string& name, const std::string& object) {
        seen_.push_back(EventLine("post " + name, object));
      }));
    }
  }
  void TearDown() override {
    // The observers capture this fixture, so they go before the base class takes its parts down
    // and before the list they write to is destroyed.
    for (uint64_t token : tokens_) center_.RemoveObserver(token);
    ClientLoopFixture::TearDown();
  }

  std::shared_ptr<BrevantoHandler> MakeHandler(ProcessRole role) {
    BrevantoHandler::Environment env;
    env.loop = &loop_;
    env.socket = socket_;
    env.defaults = defaults_;
    env.center = &center_;
    env.role = role;
    auto handler = BrevantoHandler::create(std::move(env));
    // An event name of the tests' own, which ends a batch of texts. The callback raises a count
    // and adds nothing to the recorded list, so rows don't have to expect it.
    handler->registerCallBacks("test_barrier", [this](const std::string&, const Json::Value&) { barriers_.Add(1); });
    return handler;
  }

  // Sends the texts and returns once the main loop has run what they caused.
  void Deliver(BrevantoHandler& handler, const std::vector<std::string>& texts) {
    // The count runs on over all rows and handlers of a test, so the wait is for one more than
    // before, not for a fixed number.
    const size_t seen = barriers_.Size();
    for (const std::string& text : texts) handler.messageReceived(text);
    // Waiting takes two steps. The barrier is sent last, so its callback shows that the earlier
    // texts have been taken in and their jobs queued; Flush then lets the main loop run those
    // jobs. Flush alone could return before the jobs were posted, and the barrier alone before
    // they ran.
    handler.messageReceived(R"(["test_barrier",{}])");
    ASSERT_TRUE(barriers_.WaitFor(seen + 1));
    Flush();
  }

  template <class Arg>
  void Arm(const std::string& name, CompletionSlot<Arg>& slot) {
    // The name is copied into the completion, which runs after Arm has returned. Which Render is
    // called follows from the slot's argument type.
    slot.store([this, name](const Arg& value) { seen_.push_back(EventLine("slot " + name, Render(value))); });
    // Refers to the slot inside the handler, so the entry must be dropped before the handler is;
    // RunRows clears the table ahead of Release for this reason.
    slots_[name] = [&slot] { return slot.holds(); };
  }
  static std::string Render(const Json::Value& value) { return EventText(value); }
  static std::string Render(bool value) { return value ? "true" : "false"; }
  static std::string Render(const std::string& value) { return "'" + value + "'"; }
  static std::string Render(const ActivationCode& code) { return code.code + " " + EventCode(code.error); }

  void ArmSlots(BrevantoHandler& h, const std::vector<std::string>& names) {
    slots_.clear();
    for (const std::string& name : names) {
      if (name == "pending") Arm(name, h.pendingCompletionHandler);
      else if (name == "server") Arm(name, h.serverCompletionHandler);
      else if (name == "version") Arm(name, h.versionCompletionHandler);
      else if (name == "adapter") Arm(name, h.adapterCompletionHandler);
      else if (name == "directory") Arm(name, h.directoryCompletionHandler);
      else if (name == "stat") Arm(name, h.statCompletionHandler);
      else if (name == "logs") Arm(name, h.logsCompletionHandler);
      else if (name == "login") Arm(name, h.loginCompletionHandler);
      else if (name == "vendorLocal") Arm(name, h.vendorLocalSettingsCompletionHandler);
      else if (name == "vendorRemote") Arm(name, h.vendorRemoteSettingsCompletionHandler);
      else if (name == "clear") Arm(name, h.clearSettingsCompletionHandler);
      else if (name == "extensionVersion") Arm(name, h.extensionVersionCompletionHandler);
      else if (name == "activation") Arm(name, h.activationCodeCompletionHandler);
      else ADD_FAILURE() << "no slot " << name;
    }
  }

  // Handler, recorder, log capture and armed slots are new for each row, while the loop, the
  // defaults and the notice center are shared by all rows.
  void RunRows(const std::vector<EventRow>& rows, ProcessRole role = ProcessRole::tunnelHost) {
    for (const EventRow& row : rows) {
      SCOPED_TRACE(row.label);
      CapturedStderr log(dir_.File("stderr"));
      auto handler = MakeHandler(role);
      auto recorder = std::make_shared<EventRecorder>(&seen_);
      if (row.delegates) {
        handler->setDelegate(recorder);
        handler->setSbDelegate(recorder);
      }
      handler->setCurrentState(row.start);
      // Clearing comes after the delegates and the start state are set, so that anything these
      // steps record stays out of the row. It runs on the loop because the list and the slots
      // belong to it.
      OnLoop([&] {
        seen_.clear();
        ArmSlots(*handler, row.armed);
        return 0;
      });
      Deliver(*handler, row.texts);
      const std::vector<std::string> seen = OnLoop([&] { return seen_; });
      EXPECT_EQ(seen, row.seen);
      std::vector<std::string> held;
      OnLoop([&] {
        // The map yields names in sorted order, so the expected names, which rows may list in any
        // order, are sorted before comparing.
        for (const auto& [name, holds] : slots_) {
          if (holds()) held.push_back(name);
        }
        return 0;
      });
      std::vector<std::string> expected_held = row.held;
      std::sort(expected_held.begin(), expected_held.end());
      EXPECT_EQ(held, expected_held);
      if (row.endState) {
        EXPECT_EQ(handler->currentState(), *row.endState);
      }
      // First pass: counts by beginning, which catches lines that the row didn't expect. In the
      // network sharing row with all the notices, "Posted reportNetwork" is expected four times,
      // once for each of its four log entries.
      for (const char* line : kLogLines) {
        size_t expected = 0;
        for (const std::string& want : row.logs) {
          if (want.rfind(line, 0) == 0) ++expected;
        }
        EXPECT_EQ(log.Count(line), expected) << line << "\n" << log.Text();
      }
      // Second pass: checks the full wording, which the beginnings leave open. The added line
      // break rejects a line that goes on after the expected text. A line listed twice is looked
      // up twice and has to occur twice both times, as in the row for malformed version reports.
      for (const std::string& want : row.logs) {
        EXPECT_EQ(log.Count(want + "\n"), static_cast<size_t>(std::count(row.logs.begin(), row.logs.end(), want)))
            << want << "\n" << log.Text();
      }
      OnLoop([&] {
        slots_.clear();
        return 0;
      });
      Release(handler);
    }
  }

  Inbox<int> barriers_;
  std::vector<uint64_t> tokens_;
  std::vector<std::string> seen_;                        // main loop only
  std::map<std::string, std::function<bool()>> slots_;  // main loop only
};

// The login slot is answered when the state leaves loggingIn for another known state. From
// loggingIn, state 6 answers it; from unknown, state 2 leaves it waiting. Starting at loggedOut,
// state 1 just moves to loggingIn and state 7 then answers. State 42 has no case, so the raw event
// is passed on, while the current state stays loggingIn and the slot keeps waiting.
TEST_F(EventHandlersTest, StateAccountAndConnectionEvents) {
  const std::string bad = R"(["report_login_error",{"type":3,"msg":"bad"}])";
  // An answer either keeps a slot's completion or empties the slot, and held records which. A
  // connect error answers server and keeps it, so two errors answer twice; the connected server
  // answers it a last time. Likewise report_directory keeps directory and
  // report_directory_settings empties it, which leaves the empty settings event after it with a
  // delegate call alone. A version whose build is the text "4" is logged as malformed and answers
  // nothing, while an empty payload is dropped silently.
  RunRows({
      {"sign-in completes on leaving loggingIn",
       {R"(["report_current_state",{"state":6}])"},
       {"login"},
       {R"(rawState {"state":6})", "state 6", R"(slot login {"state":6})"},
       {},
       {},
       State::loggingIn,
       true,
       State::connected},
      {"sign-in waits after unknown",
       {R"(["report_current_state",{"state":2}])"},
       {"login"},
       {R"(rawState {"state":2})", "state 2"},
       {"login"},
       {},
       State::unknown,
       true,
       State::loggedIn},
      {"loggingIn again keeps the sign-in waiting, the next state ends it",
       {R"(["report_current_state",{"state":1}])", R"(["report_current_state",{"state":7}])"},
       {"login"},
       {R"(rawState {"state":1})", "state 1", R"(rawState {"state":7})", "state 7", R"(slot login {"state":7})"},
       {},
       {},
       State::loggedOut,
       true,
       State::overlimit},
      {"a state without a case reaches only the raw state",
       {R"(["report_current_state",{"state":42}])"},
       {"login"},
       {R"(rawState {"state":42})"},
       {"login"},
       {},
       State::loggingIn,
       true,
       State::loggingIn},
      {"no delegate: the sign-in still completes",
       {R"(["report_current_state",{"state":2}])"},
       {"login"},
       {R"(slot login {"state":2})"},
       {},
       {},
       State::loggingIn,
       false,
       State::loggedIn},
      {"connect errors keep the server slot, the connected server empties it",
       {R"(["report_connect_error",{"e":1}])", R"(["report_connect_error",{"e":2}])",
        R"(["report_connected_server",{"city":"ber"}])"},
       {"server"},
       {R"(slot server {"e":1})", R"(slot server {"e":2})", "server ber", R"(slot server {"city":"ber"})"}},
      {"sign-in error: pending, delegate, then login emptied",
       {bad},
       {"pending", "login"},
       {R"(slot pending {"msg":"bad","type":3})", "loginError 3 bad", R"(slot login {"msg":"bad","type":3})"},
       {"pending"}},
      {"accounting: delegate, notice, then pending kept",
       {R"(["report_accounting_data",{"email":"a@b"}])"},
       {"pending"},
       {"accounting a@b", R"(post rawAccounting {"accounting":{"email":"a@b"}})", R"(slot pending {"email":"a@b"})"},
       {"pending"}},
      {"activation code kept",
       {R"(["report_activation_code",{"activation_code":"K1"}])"},
       {"activation"},
       {"slot activation K1 -1 -"},
       {"activation"}},
      {"version: nothing, malformed, complete",
       {R"(["report_version_data",{}])", R"(["report_version_data",{"maj":1,"min":2,"bug":3}])",
        R"(["report_version_data",{"maj":1,"min":2,"bug":3,"build":"4"}])",
        R"(["report_version_data",{"maj":1,"min":2,"bug":3,"build":4}])"},
       {"version"},
       {"version 1.2.3.4", R"(slot version {"bug":3,"build":4,"maj":1,"min":2})"},
       {"version"},
       {"Version report missing or malformed version fields", "Version report missing or malformed version fields"}},
      {"over limit needs a guid text",
       {R"(["report_network_overlimit",{}])", R"(["report_network_overlimit",{"guid":5}])",
        R"(["report_network_overlimit",{"guid":"g1"}])"},
       {},
       {"overLimit g1"}},
      {"nag: only usage100 and expired pop over",
       {R"(["report_nag",{"type":"usage90"}])", R"(["report_nag",{"type":"Expired"}])",
        R"(["report_nag",{"type":"expired"}])"},
       {},
       {"post showPopover"},
       {},
       {"[POPOUT-DIAG] native nagReported expired \u2014 posting .showPopover (bypasses JS / WKWebView throttling)"}},
      {"disconnect reason, then the whole event",
       {R"(["report_disconnect_reason",{"reason":"USER_REQUESTED","session_length":42}])"},
       {},
       {"disconnectReason " + std::string(disconnectReasonText(
                                  DisconnectEvent::fromJson(brevanto_test::ParseJson(
                                                                R"({"reason":"USER_REQUESTED"})"))
                                      .reason)),
        "disconnectEvent " + std::to_string(DisconnectEvent::fromJson(brevanto_test::ParseJson(
                                                                          R"({"session_length":42})"))
                                                .sessionLength)}},
      {"torrent use needs a flag",
       {R"(["report_torrent_use",{"forceDisconnect":"yes"}])", R"(["report_torrent_use",{"forceDisconnect":true}])"},
       {},
       {"torrent true"}},
      {"directory: empty lists answer nothing, malformed lists log, filled lists answer and keep",
       {R"(["report_directory",{"dedicated":[],"public":[]}])", R"(["report_directory",{"dedicated":[1]}])",
        R"(["report_directory",[{"country":"de","city":"ber","num":1,"name":"de-ber-1"}]])"},
       {"directory"},
       {"directory", "directory", "directory",
        "slot directory " + EventText(brevanto_test::ParseJson(R"({"dedicated":[],"public":["de-ber-1"]})"))},
       {"directory"},
       {"Directory report missing dedicated/public server lists"}},
      {"directory settings empty the slot",
       {R"(["report_directory_settings",{"domain":"d.example"}])", R"(["report_directory_settings",{}])"},
       {"directory"},
       {"directory d.example", R"(slot directory {"domain":"d.example"})", "directory"}},
  });
}


// Payloads are checked in different ways. One wrong entry spoils a captive network list: ["a",1]
// reaches nobody. ISP actions without a usable id are skipped one by one, and a missing action
// list still gives a call with none. Log settings need an object under daemon, so both {} and an
// array are logged. Feature flags pass on dsn and environment and drop x; with environment
// missing, a line is logged and nothing is posted.
TEST_F(EventHandlersTest, SettingsAndSafeBrowsingEvents) {
  // Some expected texts are computed with the record's own fromJson, so those rows check the way
  // to the delegate and not the decoding itself. Error type 11 comes through as it is, while 8,
  // which has no BrevantoErrorType case, reads -1 like a missing type. Traffic rules may come as a
  // bare list or as a list under rules.
  RunRows({
      {"connection settings, pending kept",
       {R"(["report_connection_settings",{"algorithm":"SP"}])"},
       {"pending"},
       {"settings " + std::to_string(static_cast<int>(
                          Settings::fromJson(brevanto_test::ParseJson(R"({"algorithm":"SP"})")).bondingMode)),
        R"(slot pending {"algorithm":"SP"})"},
       {"pending"}},
      {"setting errors with defaults and with values",
       {R"(["report_settings_error",{}])", R"(["report_settings_error",{"setting":"encrypted","type":11,"msg":"locked"}])",
        R"(["report_settings_error",{"type":8}])"},
       {},
       {"settingError |-1|", "settingError encrypted|11|locked", "settingError |-1|"}},
      {"decoded settings records",
       {R"(["report_privacy_settings",{"dns_addresses":["9.9.9.9"]}])",
        R"(["report_streaming_settings",{"domains":["a.example","b.example"]}])",
        R"(["report_server_settings",{"connect_to_best_method":"country","connect_country":"de|ber"}])", R"(["report_firewall_settings",{}])",
        R"(["report_localproxy_settings",{"domains":["p.example"]}])"},
       {},
       {"privacy 1", "streamingSettings 2", "serverSettings de", "firewall", "localProxy 1"}},
      {"watch-list hit and vendor user data default to the empty text",
       {R"(["report_localproxy_domainwatchlist_hit",{}])", R"(["report_localproxy_domainwatchlist_hit",{"title":"t"}])",
        R"(["report_vendor_user_data",{"vendorUserData":7}])"},
       {},
       {"watchListHit ''", "watchListHit 't'", "vendorUserData ''"}},
      {"vendor settings keep their slots",
       {R"(["report_vendor_remote_settings",{"a":1}])", R"(["report_vendor_remote_settings",{"a":2}])",
        R"(["report_vendor_local_settings",{"b":1}])"},
       {"vendorRemote", "vendorLocal"},
       {R"(vendorRemote {"a":1})", R"(slot vendorRemote {"a":1})", R"(vendorRemote {"a":2})",
        R"(slot vendorRemote {"a":2})", R"(vendorLocal {"b":1})", R"(slot vendorLocal {"b":1})"},
       {"vendorRemote", "vendorLocal"}},
      {"log settings need the daemon's dictionary",
       {R"(["report_log_settings",{}])", R"(["report_log_settings",{"daemon":[]}])",
        R"(["report_log_settings",{"daemon":{}}])"},
       {},
       {"logSettings " + std::to_string(DaemonLogSettings::fromJson(Json::Value(Json::objectValue)).fileSize)},
       {},
       {"Log settings report, but no settings were available", "Log settings report, but no settings were available"}},
      {"traffic rules: the engine's list arrives whole; no list, nothing",
       {R"(["report_traffic_rules",[{"id":"r1","conditions":[]},{"id":"r2"}]])",
        R"(["report_traffic_rules",{"rules":{}}])", R"(["report_traffic_rules",{"rules":[{"id":"r3"}]}])"},
       {},
       {R"(trafficRules [{"conditions":[],"id":"r1"},{"id":"r2"}])", R"(trafficRules [{"id":"r3"}])"}},
      {"captive networks need a list of texts",
       {R"(["report_captive_networks",{"networks":["a",1]}])", R"(["report_captive_networks",{"networks":["a","b"]}])"},
       {},
       {"captive a;b;"}},
      {"ISP actions: a guid is needed, actions without an id are skipped",
       {R"(["report_isp_actions",{"guid":"","actions":[{"id":"x"}]}])", R"(["report_isp_actions",{"guid":"g1"}])",
        R"(["report_isp_actions",{"guid":"g2","actions":[{"id":"reboot"},{"id":""},{}]}])"},
       {},
       {"ispActions g1 ", "ispActions g2 reboot;"}},
      {"feature flags: nothing, incomplete, complete",
       {R"(["report_feature_flags",{}])", R"(["report_feature_flags",{"crashwatchSettings":{"dsn":"d"}}])",
        R"(["report_feature_flags",{"crashwatchSettings":{"dsn":"d","environment":"prod","x":1}}])"},
       {},
       {R"(post crashwatchSettingsUpdated {"dsn":"d","environment":"prod"})"},
       {},
       {"Unable to assign Crashwatch settings"}},
      {"developer settings need a Boolean; post data wraps the payload",
       {R"(["report_dev_settings",{"use_dev_server":1}])", R"(["report_dev_settings",{"use_dev_server":true}])",
        R"(["report_request_post_data",{"k":"v"}])"},
       {},
       {R"(post reportDevSettings {"useDevServer":true})", R"(post reportRequestPostData {"data":{"k":"v"}})"}},
      {"safe-browsing events reach their delegate",
       {R"(["report_safe_browsing_settings",{"s":1}])", R"(["report_safe_browsing_stats",{"s":2}])",
        R"(["report_safe_browsing_lookup_error",{"s":3}])", R"(["report_safe_browsing_connect_error",{"s":4}])",
        R"(["report_safe_browsing_block",{"s":5}])", R"(["request_safe_browsing_refresh_token",{"s":6}])",
        R"(["report_msg_from_safebrowsing",{"s":7}])"},
       {},
       {R"(sb.settings {"s":1})", R"(sb.stats {"s":2})", R"(sb.lookupError {"s":3})", R"(sb.connectError {"s":4})",
        R"(sb.block {"s":5})", "sb.tokenRefresh", R"(sb.message {"s":7})"}},
      {"without delegates only slots and notices remain",
       {R"(["report_safe_browsing_settings",{"s":1}])", R"(["report_vendor_local_settings",{"b":1}])",
        R"(["report_dev_settings",{"use_dev_server":false}])"},
       {"vendorLocal"},
       {R"(slot vendorLocal {"b":1})", R"(post reportDevSettings {"useDevServer":false})"},
       {"vendorLocal"},
       {},
       State::unknown,
       false},
  });
}

// The order differs between events: for adapters the delegate comes before the slot, while for
// historic statistics the slot comes first and gets the raw payload even though no entry decodes,
// which the delegate sees as 0. Lists sent bare reach these slots wrapped in an object under data.
TEST_F(EventHandlersTest, StatisticsAndStreamingEvents) {
  // Sent twice to show that the adapter slot is kept and answers again.
  const std::string adapters = R"(["report_networks",[{"guid":"a1"},{"guid":"a2"}]])";
  // The second connection report carries just a time, yet delegate and slot see c1 again: the
  // handler fills in the connections it kept from the report before. A report without the list
  // therefore doesn't clear them.
  RunRows({
      {"adapters: only a decoded list reaches the delegate and the kept slot",
       {R"(["report_networks",{"a":1}])", adapters, adapters},
       {"adapter"},
       {"adapters a1;a2;", R"(slot adapter {"data":[{"guid":"a1"},{"guid":"a2"}]})", "adapters a1;a2;",
        R"(slot adapter {"data":[{"guid":"a1"},{"guid":"a2"}]})"},
       {"adapter"}},
      {"connection statistics keep the last connection list",
       {R"(["report_connection_stats",{"connections":[{"guid":"c1"}],"time":1}])",
        R"(["report_connection_stats",{"time":5}])"},
       {"pending"},
       {"connectionStats c1;", R"(slot pending {"connections":[{"guid":"c1"}]})", "connectionStats c1;",
        R"(slot pending {"connections":[{"guid":"c1"}]})"},
       {"pending"}},
      {"historic statistics answer the slot even when nothing decodes",
       {R"(["report_historic_connection_stats",[{"time":"x"}]])"},
       {"stat"},
       {R"(slot stat {"data":[{"time":"x"}]})", "historicStats 0"},
       {"stat"}},
      {"session and streaming statistics",
       {R"(["report_session_stats",{}])", R"(["report_streaming_stats",{"streams":[{},{}]}])"},
       {},
       {"sessionStats {}", "streamingStats 2"}},
  });
}

// New peers, authentication requests and available peers are posted as notices before the delegate
// is called; settings, discovery and status changes reach the delegate without a notice. With no
// delegate set, the notice and its log line still come, so observers don't depend on one.
TEST_F(EventHandlersTest, NetworkSharingEvents) {
  // Used on both sides: it is the second of two peers sent and is also decoded for the expected
  // line, so the row follows the record's own reading of auto_reconnect.
  const std::string peer = R"({"auto_reconnect":true})";
  RunRows({
      {"notices, logs, then the delegate",
       {R"(["report_networksharing_new_peer_available",{"p":1}])", R"(["report_networkshare_auth_request",{"p":2}])",
        R"(["report_networksharing_sharesavailable",[]])",
        R"(["report_networksharing_sharesavailable",[{},)" + peer + "]]",
        R"(["report_networksharing_settings",{}])", R"(["report_networksharing_discovery",{"d":1}])",
        R"(["report_networksharing_peer_status_change",{"s":1}])"},
       {},
       {R"(post reportNetworkShareNewPeerAvailable {"p":1})", R"(shareNewPeer {"p":1})",
        R"(post reportNetworkShareAuthRequest {"p":2})", R"(shareAuth {"p":2})",
        R"(post reportNetworkShareAvailablePeers {"data":[]})", "sharePeers 0 ",
        "post reportNetworkShareAvailablePeers " + EventText(brevanto_test::ParseJson("{\"data\":[{}," + peer + "]}")),
        "sharePeers 2 -;" + std::string(NetworkSharing::Peer::fromJson(brevanto_test::ParseJson(peer)).autoReconnect
                                            ? "r;"
                                            : "-;"),
        "shareSettings {}", R"(shareDiscovery {"d":1})", R"(sharePeerStatus {"s":1})"},
       {},
       {"Posted reportNetworkShareNewPeerAvailable notification", "Posted reportNetworkShareAuthRequest notification",
        "Posted reportNetworkShareAvailablePeers notification", "Posted reportNetworkShareAvailablePeers notification"}},
      {"without a delegate the notice is still posted and logged",
       {R"(["report_networkshare_auth_request",{"p":2}])"},
       {},
       {R"(post reportNetworkShareAuthRequest {"p":2})"},
       {},
       {"Posted reportNetworkShareAuthRequest notification"},
       State::unknown,
       false},
  });
}

// The slots here are used up by their first answer. For clear settings, {} has no flag and leaves
// the slot armed, false answers it, and the true that follows finds nothing to answer. The
// extension version works alike: the number 5 is passed over, "1.2" answers and "1.3" comes too
// late. A log result without fields arrives as -1 and an empty text.
TEST_F(EventHandlersTest, LogSpeedTestAndApplicationEvents) {
  RunRows({
      {"generated logs complete once with true",
       {R"(["report_generated_logs",{}])", R"(["report_generated_logs",{}])"},
       {"logs"},
       {"slot logs true"}},
      {"log results with defaults and values",
       {R"(["report_log_result",{}])", R"(["report_log_result",{"type":2,"msg":"server down"}])"},
       {},
       {"logResult -1 ", "logResult 2 server down"}},
      {"speed-test results",
       {R"(["report_speedtest_results",[]])", R"(["report_speedtest_results",[{"city":"ber"},{}]])"},
       {},
       {"speedResults 0 ", "speedResults 2 ber;;"}},
      {"clear settings: no flag keeps the slot, a flag answers once",
       {R"(["report_clear_settings",{}])", R"(["report_clear_settings",{"succeeded":false}])",
        R"(["report_clear_settings",{"succeeded":true}])"},
       {"clear"},
       {"slot clear false"}},
      {"extension version needs a text",
       {R"(["report_extension_version",{"version":5}])", R"(["report_extension_version",{"version":"1.2"}])",
        R"(["report_extension_version",{"version":"1.3"}])"},
       {"extensionVersion"},
       {"slot extensionVersion '1.2'"}},
  });
}

// Runs in place of the engine's external test, so that no real one starts.
class RecordingSpeedtestRunner : public ExternalSpeedtestRunner {
 public:
  // The inbox belongs to the test and has to outlive the runner, which keeps just the pointer.
  explicit RecordingSpeedtestRunner(Inbox<std::string>* calls) : calls_(calls) {}
  // The result callback is ignored, so this runner reports no test result. The quotes make a
  // missing guid visible as ''.
  void RunSpeedtest(bool streaming, const std::string& guid, ResultCallback) override {
    calls_->Add(std::string(streaming ? "stream " : "speed ") + "'" + guid + "'");
  }
  void StopTest() override { calls_->Add("stop"); }
  bool running() const override { return false; }

 private:
  Inbox<std::string>* calls_;
};

// The engine's "look this host up again" reaches the browser of the application's process as
// the notice the browser observes; in the tunnel host the engine has posted it already.
TEST_F(EventHandlersTest, ResolveAgainReachesTheBrowserInTheApplicationOnly) {
  const std::vector<std::string> texts = {
      R"(["report_networksharing_remove_from_service_cache",{"uuid":"0E9D8C7B-6A59-4847-9635-241302F1E0D9"}])"};
  RunRows({{"application",
            texts,
            {},
            {R"(post mdnsRemoveFromServiceCache {"uuid":"0E9D8C7B-6A59-4847-9635-241302F1E0D9"})"},
            {},
            {"Posted mdnsRemoveFromServiceCache notification"}}},
          ProcessRole::application);
  // The empty lists are real expectations: a notice posted here would be a second one beside the
  // engine's.
  RunRows({{"tunnel host", texts, {}, {}}}, ProcessRole::tunnelHost);
}

// The engine's process runs its tests, so that they run once, with or without the application.
TEST_F(EventHandlersTest, ExternalTestsReachTheBridgeInTheTunnelHostOnly) {
  Inbox<std::string> runner_calls;
  // The factory refers to this test's local inbox, so it has to be taken out again before the test
  // ends, as the last statement does. The runners it makes all write to that one inbox.
  setExternalSpeedtestFactory([&runner_calls] { return std::make_unique<RecordingSpeedtestRunner>(&runner_calls); });
  const std::vector<std::string> texts = {R"(["start_ext_speed_test",{"guid":"g1"}])",
                                          R"(["start_ext_stream_test",{}])", R"(["cancel_ext_speed_test",{}])"};
  // In the application role neither the delegate nor the runner may hear of the tests. The count
  // is checked before the second run adds to the same inbox.
  RunRows({{"application", texts, {}, {}}}, ProcessRole::application);
  EXPECT_EQ(runner_calls.Size(), 0u);
  RunRows({{"tunnel host", texts, {}, {"testStarted", "testStarted", "testCancelled"}}}, ProcessRole::tunnelHost);
  EXPECT_EQ(runner_calls.Items(), (std::vector<std::string>{"speed 'g1'", "stream ''", "stop"}));
  setExternalSpeedtestFactory(nullptr);
}

TEST_F(EventHandlersTest, ShouldPollIsClearedOnEveryClearSettingsEvent) {
  auto handler = MakeHandler(ProcessRole::application);
  // Neither payload has a Boolean under succeeded, and polling has to stop all the same.
  for (const char* text : {R"(["report_clear_settings",{}])", R"(["report_clear_settings",{"succeeded":"no"}])"}) {
    // Set again for each text, as otherwise the second would pass on the first one's clearing.
    handler->setShouldPoll(true);
    Deliver(*handler, {text});
    EXPECT_FALSE(handler->shouldPoll()) << text;
  }
  Release(handler);
}

TEST_F(EventHandlersTest, DaemonReadyTellsTheDelegateOnTheLoop) {
  auto handler = MakeHandler(ProcessRole::tunnelHost);
  auto recorder = std::make_shared<EventRecorder>(&seen_);
  handler->setDelegate(recorder);
  // The notice comes from a thread that isn't the loop, so the handler has to carry the call over
  // to the loop, where the recorder's list may be written.
  std::thread poster([this] { center_.Post("daemonReady"); });
  poster.join();
  // No barrier follows a notice, so the test polls until the call has arrived. daemonReady isn't
  // among the observed notices, so the delegate's line is the sole entry expected.
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return OnLoop([&] { return seen_; }) == std::vector<std::string>{"daemonIsReady"}; }));
  Release(handler);
}

TEST_F(EventHandlersTest, JobsOfAGoneHandlerDoNothingButNoticesArePosted) {
  auto handler = MakeHandler(ProcessRole::tunnelHost);
  // The recorder lives to the end of the test, so a missing delegate call comes from the handler
  // being gone and not from a lost delegate.
  auto recorder = std::make_shared<EventRecorder>(&seen_);
  handler->setDelegate(recorder);
  // Holds the loop until the handler is gone, so its jobs find it gone.
  std::promise<void> gate;
  // The loop stops in this job until the gate opens, and jobs posted meanwhile queue up behind it.
  // A shared_future can be copied, unlike a plain future, so the closure stays copyable.
  loop_.post([future = gate.get_future().share()] { future.wait(); });
  const size_t seen = barriers_.Size();
  handler->messageReceived(R"(["report_current_state",{"state":2}])");
  handler->messageReceived(R"(["report_networkshare_auth_request",{"p":1}])");
  handler->messageReceived(R"(["report_dev_settings",{"use_dev_server":true}])");
  handler->messageReceived(R"(["test_barrier",{}])");
  // The barrier callback runs although the loop is blocked, and its arrival shows that the three
  // texts before it have been handled and their jobs queued. If the wait fails, the early return
  // destroys the promise, which also releases the waiting loop.
  ASSERT_TRUE(barriers_.WaitFor(seen + 1));
  std::weak_ptr<BrevantoHandler> weak = handler;
  // Must come before the gate opens; the other way round, the jobs could run while the handler
  // still exists and the test would prove nothing.
  handler.reset();
  gate.set_value();
  Flush();
  EXPECT_TRUE(weak.expired());
  // With a live handler, state 2 would have given a raw state line and a state line, and the
  // sharing request a delegate call. Both notices are still there, in the order of their events,
  // because posting them doesn't need the handler.
  EXPECT_EQ(OnLoop([&] { return seen_; }), (std::vector<std::string>{R"(post reportNetworkShareAuthRequest {"p":1})",
                                                                      R"(post reportDevSettings {"useDevServer":true})"}));
}

}  // namespace
}  // namespace brevanto::client
