/*
 * Sends the connection, privacy and developer setting messages to a running engine and checks each
 * effect: the value stored in the shared settings document, the call made on the recording
 * transport channel, and the event published. A large table covers the normal path of each
 * message, including the order of these steps, and the tests after it take the special rules, such
 * as refusals, caps and filtered lists. Helpers read and write the settings document under its
 * lock, so a test can set a starting value without sending a message. Publishing is delayed, so
 * events are collected only after Run has let time pass.
 */
#include <gtest/gtest.h>

#include <json/value.h>
#include <json/writer.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "base/packet.h"
#include "net/tcp_cca.h"
#include "settings/brevantosettings.h"
#include "support/log_capture.h"
#include "tests/app/account/account_data_test_support.h"
#include "tests/app/settings/connection_settings_test_support.h"
#include "tun/tun_manager.h"
#include "webrtc/connection_filter.h"

namespace brevanto {

// Reaches the connection-setting members that no public call reaches.
class ConnectionSettingsTestPeer {
 public:
  // Only forwards to the engine's private rule, so that tests can ask for a refusal text without
  // sending a message.
  static std::string TcpCcaRefusal(const std::string& text, const std::set<TcpCcaValue>& available) {
    return Brevanto::TcpCcaRefusal(text, available);
  }
};

}  // namespace brevanto

namespace brevanto_test {
namespace {

namespace keys = brevanto::brevantosettings;
using brevanto::ConnectionSettingsTestPeer;
using MessageMaker = std::function<std::unique_ptr<rtc::MessageData>()>;

// Returns a function that builds a new record at each call, since a posted record is handed over
// and cannot be used again. The arguments are captured by value, so the table rows may pass
// temporaries.
template <class Record, class... Args>
MessageMaker MakeRecord(Args... args) {
  return [=] { return std::unique_ptr<rtc::MessageData>(new Record(args...)); };
}

// The value at `path` (a root key, then members) of the settings document; null when missing.
Json::Value ValueAt(const std::vector<std::string>& path) {
  brevanto::settings* store = brevanto::settings::Instance();
  // The engine works on the same document, so the lock is held for the whole descent; the result
  // is a copy that may be used after it is released.
  rtc::CritScope lock(&store->_lock);
  // The membership test comes first because indexing a non-const jsoncpp object with a missing key
  // would add that key, and a read must not change the document.
  if (path.empty() || !store->isMember(Json::StaticString(path[0].c_str()))) return Json::Value();
  Json::Value value = (*store)[Json::StaticString(path[0].c_str())];
  for (size_t i = 1; i < path.size(); ++i) {
    // A missing member and a parent that is no object both give null. A caller who has to tell a
    // stored null from a missing key must look at the parent, as the encryption test does.
    if (!value.isObject() || !value.isMember(path[i])) return Json::Value();
    // The member is copied before the assignment, because assigning replaces the very object the
    // member lives in.
    value = Json::Value(value[path[i]]);
  }
  return value;
}

// Writes straight into the document, without a message, so that neither a channel call nor an
// event follows. The path must have at least one element.
void SetValueAt(const std::vector<std::string>& path, const Json::Value& value) {
  brevanto::settings* store = brevanto::settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value* node = &(*store)[Json::StaticString(path[0].c_str())];
  for (size_t i = 1; i < path.size(); ++i) {
    // A parent of another kind is replaced by an empty object. The table needs this: the global
    // encryption row leaves perconn_encryption_settings null, and the next row sets a member below
    // it.
    if (!node->isObject()) *node = Json::Value(Json::objectValue);
    node = &(*node)[path[i]];
  }
  *node = value;
}

// The compact text of `value`: numbers compare equal whether stored signed or unsigned.
std::string CsText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Follows a path through an event payload in the way ValueAt does through the settings. The
// payload is taken by value and narrowed step by step, and an empty path gives it back whole.
Json::Value PayloadMember(Json::Value value, const std::vector<std::string>& path) {
  for (const std::string& key : path) {
    if (!value.isObject() || !value.isMember(key)) return Json::Value();
    value = Json::Value(value[key]);
  }
  return value;
}

// Gives each test an engine that has finished its startup work, with the recorded events and calls
// thrown away, so that what a test sees comes from its own messages.
class ConnectionSettingsTest : public AccountEngineFixture {
 protected:
  ConnectionSettingsTest() {
    // Connecting by itself would add channel calls and events that the exact comparisons below do
    // not allow for.
    peer().shouldAutoConnect() = false;
    Run(200);
    Events();
    channel().ClearCalls();
    networks().ClearCalls();
  }
  // The bonding filter flag and the statistics threshold are static and outlive the engine. The
  // table test changes both, so they are put back here for the tests that follow.
  ~ConnectionSettingsTest() override {
    channel().on_call = nullptr;
    brevanto::PoorBondingConnectionFilter::EnableFiltering(true);
    brevanto::AccountDataTestPeer::StatsThreshold() = 0;
  }

  // Posts `id` and notes, in order, when the setting at `path` first holds `expected`
  // ("written"), when a settings group was published ("published") and each call the engine
  // made of the channel ("call:<name>").
  std::vector<std::string> Timeline(uint32_t id, std::unique_ptr<rtc::MessageData> record, bool from_api,
                                    const std::vector<std::string>& path, const Json::Value& expected) {
    std::vector<std::string> timeline;
    bool written = false;
    bool published = false;
    // Looks at the state and notes what is new since the last look; the flags keep each entry from
    // being listed twice. If the write and the publishing both happened since then, "written" is
    // listed first whatever their real order, so the timeline only proves an order relative to a
    // channel call.
    auto note = [&] {
      // Compared as text, because a record may carry an unsigned 30 where the table holds a signed
      // one.
      if (!written && !path.empty() && CsText(ValueAt(path)) == CsText(expected)) {
        written = true;
        timeline.push_back("written");
      }
      // The debounced event waiting in the queue is taken as the sign of publishing. The event
      // itself goes out later and is checked after Run.
      if (!published && Pending(brevanto::MSG_SEND_DEBOUNCED_EVENT)) {
        published = true;
        timeline.push_back("published");
      }
    };
    channel().on_call = [&](const std::string& name) {
      // Looking before the call is listed puts a write that preceded the call ahead of it. Without
      // this, "written" would appear after a call that in fact came later.
      note();
      timeline.push_back("call:" + name);
    };
    if (from_api) {
      brevanto::PostToMainFromApi(id, std::move(record));
    } else {
      brevanto::PostToMain(id, std::move(record));
    }
    main_.ProcessMessages(0);
    // Catches what happened after the last call, or the whole effect of a message that makes none.
    note();
    // The callback refers to local variables of this function and must not stay behind once they
    // are gone.
    channel().on_call = nullptr;
    return timeline;
  }
};

// Runs the rows one after another on the same engine, so settings written by one row are still
// there for the next.
TEST_F(ConnectionSettingsTest, EveryRowWritesItsKeyCallsItsComponentAndPublishesInOrder) {
  using V = std::vector<std::string>;
  // One message together with all it should cause. A field left null or empty switches off the
  // matching check or, for calls and events, demands that there be none.
  struct Row {
    const char* what;
    uint32_t id;
    MessageMaker record;
    bool from_api;
    V path;  // where the value is stored; empty for none
    // Has to differ from `expected`: with equal values the first look would already report
    // "written", even if the message had stored nothing.
    Json::Value before;
    Json::Value expected;
    // The complete list in order, so an extra channel call fails the row as well as a missing one.
    V timeline;
    const char* call_args;  // the channel call's arguments, JSON; null for no check
    const char* event;      // the event published; null for none
    V published;            // where the event payload holds the value; empty for no check
  };
  // The order of steps differs by row and is part of what is checked. Encryption, congestion
  // control, redundant sends and target connections call the channel before storing, so that a
  // failing call can still prevent the write where a rule demands it. Header compression and DNS
  // servers publish before the call. The row for limit_single_connections stores true but passes
  // false to SetAllowOpenWindow, because the two flags have opposite senses.
  const Row rows[] = {
      {"332", brevanto::MSG_REQ_CONNECTION_SETTINGS, nullptr, true, {}, {}, {}, {"published"}, nullptr,
       "report_connection_settings", {}},
      {"333", brevanto::MSG_SET_CONNECTION_ALGORITHM, MakeRecord<brevanto::StringMessageData>(std::string("redundant")), true,
       {"connection_settings", "algorithm"}, "speed", "redundant",
       {"written", "call:SetConnectionChooserType", "published"}, R"(["redundant"])", "report_connection_settings",
       {"algorithm"}},
      {"380", brevanto::MSG_SET_ENCRYPTION_ENABLED, MakeRecord<brevanto::SetEncryptionData>(std::string(), false), true,
       {"connection_settings", "encrypted"}, true, false, {"call:SetEncryptionEnabled", "written", "published"},
       R"(["", false])", "report_connection_settings", {"encrypted"}},
      {"381", brevanto::MSG_SET_ADAPTER_ENCRYPTION_ENABLED, MakeRecord<brevanto::SetEncryptionData>(std::string("g-1"), false),
       true, {"connection_settings", "perconn_encryption_settings", "g-1"}, true, false,
       {"call:SetEncryptionEnabled", "written", "published"}, R"(["g-1", false])", "report_connection_settings",
       {"perconn_encryption_settings", "g-1"}},
      {"392", brevanto::MSG_SET_GLOBAL_RETRANSMISSION, MakeRecord<brevanto::BoolMessageData>(false), true,
       {"connection_settings", "retransmission_enabled"}, true, false,
       {"written", "call:UpdateRetransmissionFlag", "published"}, "[]", "report_connection_settings",
       {"retransmission_enabled"}},
      {"399", brevanto::MSG_SET_OVERFLOW_THRESHOLD, MakeRecord<brevanto::DoubleMessageData>(45.5), true,
       {"connection_settings", "connection_secondary_speed_activation"}, 30.0, 45.5,
       {"written", "call:setOverflowThreshold", "published"}, "[45.5]", "report_connection_settings",
       {"connection_secondary_speed_activation"}},
      {"400", brevanto::MSG_SET_PRIORITY_OVERFLOW_THRESHOLD, MakeRecord<brevanto::DoubleMessageData>(80.0), true,
       {"connection_settings", "connection_priority_overflow_treshold"}, 70.0, 80.0,
       {"written", "call:setPriorityOverflowThreshold", "published"}, "[80.0]", "report_connection_settings",
       {"connection_priority_overflow_treshold"}},
      {"401", brevanto::MSG_SET_DEV_JUMBO_PACKETS, MakeRecord<brevanto::BoolMessageData>(false), true,
       {"connection_settings", "jumbo_packets"}, true, false, {"written", "published"}, nullptr,
       "report_connection_settings", {"jumbo_packets"}},
      {"402", brevanto::MSG_SET_CONNECTION_TRANSPORT, MakeRecord<brevanto::StringMessageData>(std::string("Mixed Case")), true,
       {"connection_settings", "transport_mode"}, "auto", "Mixed Case",
       {"written", "call:UpdatePreferredProtocol", "published"}, "[]", "report_connection_settings",
       {"transport_mode"}},
      {"403", brevanto::MSG_SET_TCP_CCA, MakeRecord<brevanto::StringMessageData>(std::string("system")), true,
       {"connection_settings", "tcp_cca"}, "auto", "system", {"call:ReapplyTcpCca", "written", "published"},
       R"(["system"])", "report_connection_settings", {"tcp_cca"}},
      {"412", brevanto::MSG_ENABLE_HEADERCOMPRESSION, MakeRecord<brevanto::BoolMessageData>(false), true,
       {"connection_settings", "header_compress"}, true, false,
       {"written", "published", "call:SetPacketHeaderCompressionEnabled"}, "[false]", "report_connection_settings",
       {"header_compress"}},
      {"416", brevanto::MSG_SET_DEV_LIMIT_SINGLE_CONN, MakeRecord<brevanto::BoolMessageData>(true), true,
       {"dev_settings", "limit_single_connections"}, false, true, {"written", "call:SetAllowOpenWindow", "published"},
       "[false]", "report_dev_settings", {"limit_single_connections"}},
      {"418", brevanto::MSG_SET_CONNECTION_EXCLUDE_PRIVATE_IP, MakeRecord<brevanto::BoolMessageData>(true), true,
       {"local_proxy_settings_v3", "proxy_private_ip"}, false, true, {"written", "published"}, nullptr,
       "report_connection_settings", {}},
      {"420", brevanto::MSG_SET_CHACHA_ENCRYPTION_ALLOWED, MakeRecord<brevanto::BoolMessageData>(false), true,
       {"connection_settings", "allow_chacha_encryption"}, true, false, {"written", "published"}, nullptr,
       "report_connection_settings", {"allow_chacha_encryption"}},
      {"427", brevanto::MSG_SET_BONDING_FILTER_ENABLED, MakeRecord<brevanto::BoolMessageData>(false), true,
       {"dev_settings", "bonding_filter"}, true, false, {"written", "call:SendBondingFilterMessage", "published"},
       "[false]", "report_dev_settings", {"bonding_filter"}},
      {"428", brevanto::MSG_SET_DNS_SERVERS, MakeRecord<brevanto::JsonResultMsgData>(Json::Value(Json::arrayValue)), true,
       {"privacy_settings", "dns_addresses"}, Json::Value(Json::nullValue), Json::Value(Json::arrayValue),
       {"written", "published", "call:SetDnsServers"}, "[[]]", "report_privacy_settings", {"dns_addresses"}},
      {"433", brevanto::MSG_SET_PACKET_AGGREGATION, MakeRecord<brevanto::BoolMessageData>(false), true,
       {"connection_settings", "packet_aggregation"}, true, false,
       {"written", "call:SetPacketAggregationEnabled", "published"}, "[false]", "report_connection_settings",
       {"packet_aggregation"}},
      {"466", brevanto::MSG_SET_CONNECTION_ENABLE_DEFAULT_ROUTE, MakeRecord<brevanto::BoolMessageData>(false), true,
       {"connection_settings", "enable_default_route"}, true, false, {"written", "published"}, nullptr,
       "report_connection_settings", {"enable_default_route"}},
      {"468", brevanto::MSG_SET_EVENT_LOG_RETENTION, MakeRecord<brevanto::UIntMessageData>(30u), false,
       {"event_log_settings", "event_log_retention_days"}, 7, 30, {"written"}, nullptr, nullptr, {}},
      {"470", brevanto::MSG_SET_NETWORK_PARALLEL_SOCKETS,
       MakeRecord<brevanto::SetNetworkParallelConnectionsData>(std::string("g-1"), 3u), true,
       {"connection_settings", "parallel_sockets", "g-1"}, 1, 3, {"written", "published"}, nullptr,
       "report_connection_settings", {"parallel_sockets", "g-1"}},
      {"471", brevanto::MSG_SET_MAX_REDUNDANT_SENDS, MakeRecord<brevanto::UIntMessageData>(5u), true,
       {"connection_settings", "max_redundant"}, 3, 5, {"call:SetMaxRedundantSends", "written", "published"}, "[5]",
       "report_connection_settings", {"max_redundant"}},
      {"477", brevanto::MSG_SET_CT_REPORTING_ENABLED, MakeRecord<brevanto::BoolMessageData>(false), false,
       {"disconnect_tracking", "ctReportingEnabled"}, true, false, {"written"}, nullptr, nullptr, {}},
      {"478", brevanto::MSG_SET_DT_REPORTING_ENABLED, MakeRecord<brevanto::BoolMessageData>(false), false,
       {"disconnect_tracking", "dtReportingEnabled"}, true, false, {"written"}, nullptr, nullptr, {}},
      {"530", brevanto::MSG_SET_REQUEST_TO_DISABLE_DOH, MakeRecord<brevanto::BoolMessageData>(false), true,
       {"privacy_settings", "request_disable_doh"}, true, false, {"written", "published"}, nullptr,
       "report_privacy_settings", {"request_disable_doh"}},
      {"537", brevanto::MSG_SET_ULP_REPORT_BATCHING_COUNT, MakeRecord<brevanto::UIntMessageData>(7u), false,
       {"connection_settings", "ulp_report_batching_count"}, 0, 7, {"written", "published"}, nullptr,
       "report_connection_settings", {"ulp_report_batching_count"}},
      {"542", brevanto::MSG_SET_MAXIMUM_CONNECT_RETRY, MakeRecord<brevanto::UIntMessageData>(4u), true,
       {"connection_settings", "maximum_connect_retry"}, 0, 4, {"written", "published"}, nullptr,
       "report_connection_settings", {"maximum_connect_retry"}},
      {"544", brevanto::MSG_SET_MAXIMUM_TRANSPORT_RETRY, MakeRecord<brevanto::UIntMessageData>(6u), true,
       {"connection_settings", "maximum_transport_retry"}, 0, 6, {"written", "published"}, nullptr,
       "report_connection_settings", {"maximum_transport_retry"}},
      {"545", brevanto::MSG_SET_TRANSPORT_ROTATION_MINUTES, MakeRecord<brevanto::UIntMessageData>(20u), true,
       {"connection_settings", "transport_rotation_minutes"}, 10, 20, {"written", "published"}, nullptr,
       "report_connection_settings", {"transport_rotation_minutes"}},
      {"553", brevanto::MSG_SET_PACKET_POOL_SIZE, MakeRecord<brevanto::StringMessageData>(std::string("default")), true, {},
       {}, {}, {"published"}, nullptr, "report_connection_settings", {}},
      {"562", brevanto::MSG_SET_TARGET_NUM_CONNECTIONS, MakeRecord<brevanto::TargetNumConnectionsMessageData>(3u, 2u), true,
       {"connection_settings", "num_target_connections"}, Json::Value(), ParseJson(R"({"upload":3,"download":2})"),
       {"call:SetNumTargetConnections", "written", "published"}, "[3, 2]", "report_connection_settings",
       {"num_target_connections"}},
      {"570", brevanto::MSG_SET_FIXED_DELAY, MakeRecord<brevanto::UInt16MessageData>(uint16_t{200}), true,
       {"connection_settings", "fixed_delay"}, 150, 200, {"written", "call:SetFixedDelay", "published"}, "[200]",
       "report_connection_settings", {"fixed_delay"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The starting value goes in first and the records are cleared after it, so nothing left from
    // the previous row is counted for this one.
    if (!row.path.empty()) SetValueAt(row.path, row.before);
    channel().ClearCalls();
    Events();
    const std::vector<std::string> timeline =
        Timeline(row.id, row.record ? row.record() : nullptr, row.from_api, row.path, row.expected);
    EXPECT_EQ(timeline, row.timeline);
    if (!row.path.empty()) {
      // The timeline notes the first moment the value was right; this second look makes sure that
      // it was still right at the end.
      EXPECT_EQ(CsText(ValueAt(row.path)), CsText(row.expected));
    }
    const std::vector<RecordingTransportChannel::Call> calls = channel().Calls();
    if (row.call_args) {
      // Stops the test when the count is wrong, since the next line reads the first call.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(CsText(calls[0].args), CsText(ParseJson(row.call_args)));
    } else {
      // The name is only read when the check fails, and then the list has at least one call.
      EXPECT_TRUE(calls.empty()) << calls.front().name;
    }
    // Gives the debounced event the time to go out.
    Run(200);
    const std::vector<ApiEvent> events = Events();
    if (row.event) {
      const std::vector<Json::Value> sent = Named(events, row.event);
      ASSERT_EQ(sent.size(), 1u);
      if (!row.published.empty()) {
        // The stored value must also appear in the payload that clients receive, so a setting left
        // out of the report is caught here.
        EXPECT_EQ(CsText(PayloadMember(sent[0], row.published)), CsText(row.expected));
      }
    }
    // A row may publish its own group only. For a row without an event, all three must be absent.
    for (const char* name : {"report_connection_settings", "report_dev_settings", "report_privacy_settings"}) {
      if (!row.event || std::string(name) != row.event) {
        EXPECT_TRUE(Named(events, name).empty()) << name;
      }
    }
    EXPECT_TRUE(Named(events, "report_settings_error").empty());
  }
  // Effects outside the channel.
  EXPECT_FALSE(peer().connectReportsEnabled());
  EXPECT_EQ(brevanto::AccountDataTestPeer::StatsThreshold().load(), 7u);
  EXPECT_FALSE(brevanto::PoorBondingConnectionFilter::FilteringEnabled());
  // Without jumbo packets the tunnel keeps the default MTU.
  EXPECT_LT(engine().GetTunManager()->GetCurrentMtu(), 2000);
}

// This setting is passed on and not stored, so the settings groups must look the same before and
// after.
TEST_F(ConnectionSettingsTest, AllowedIpVersionsGoToTheAdapterManagerAndNowhereElse) {
  const Json::Value before = brevanto_test::ConnectionGroupsNow();
  FromApi(brevanto::MSG_SET_ALLOWED_IP_VERSIONS, std::make_unique<brevanto::IPVersionData>(true, false));
  Run(200);
  std::vector<Json::Value> calls;
  for (const auto& call : networks().Calls()) {
    // Other calls on the adapter manager may come from its own enumeration and are passed over.
    if (call.name == "SetAllowedIPVersions") calls.push_back(call.args);
  }
  // The two flags arrive in the order of the record. As they differ, a swap would show.
  EXPECT_EQ(calls, (std::vector<Json::Value>{ParseJson("[true, false]")}));
  EXPECT_EQ(brevanto_test::ConnectionGroupsNow(), before);
  // The adapter list may be published meanwhile: the enumeration thread sends it in real
  // time, which a loaded machine may give it late. The sharing controller, handed the new
  // list, publishes its discovery state.
  for (const ApiEvent& event : Events()) {
    if (event.name != "report_networks" && event.name != "report_networksharing_discovery") {
      ADD_FAILURE() << "sent " << event.name;
    }
  }
}

TEST_F(ConnectionSettingsTest, JumboPacketsSetTheTunnelMtu) {
  FromApi(brevanto::MSG_SET_DEV_JUMBO_PACKETS, std::make_unique<brevanto::BoolMessageData>(true));
  // The new MTU is read without a Run in between, so it has to be in force as soon as the message
  // is handled.
  EXPECT_EQ(engine().GetTunManager()->GetCurrentMtu(), static_cast<int>(brevanto::Packet::JUMBO_MTU));
  FromApi(brevanto::MSG_SET_DEV_JUMBO_PACKETS, std::make_unique<brevanto::BoolMessageData>(false));
  EXPECT_LT(engine().GetTunManager()->GetCurrentMtu(), static_cast<int>(brevanto::Packet::JUMBO_MTU));
}

// Per-adapter choices hold only until the global switch is used again. Using it in either
// direction drops them all, and the adapters follow the global value.
TEST_F(ConnectionSettingsTest, TheGlobalEncryptionSwitchClearsEveryPerAdapterChoice) {
  FromApi(brevanto::MSG_SET_ADAPTER_ENCRYPTION_ENABLED, std::make_unique<brevanto::SetEncryptionData>("g-1", false));
  FromApi(brevanto::MSG_SET_ADAPTER_ENCRYPTION_ENABLED, std::make_unique<brevanto::SetEncryptionData>("g-2", true));
  // The first choice for one adapter also turns on the flag that says a per-adapter table is in
  // use.
  EXPECT_EQ(ValueAt({"connection_settings", "perconn_encryption"}), true);
  // The second choice is added to the table and leaves the first in place.
  EXPECT_EQ(ValueAt({"connection_settings", "perconn_encryption_settings"}), ParseJson(R"({"g-1":false,"g-2":true})"));

  FromApi(brevanto::MSG_SET_ENCRYPTION_ENABLED, std::make_unique<brevanto::SetEncryptionData>("", true));
  EXPECT_EQ(ValueAt({"connection_settings", "encrypted"}), true);
  EXPECT_EQ(ValueAt({"connection_settings", "perconn_encryption"}), false);
  // The whole group is read here because ValueAt gives null both for a missing key and for a
  // stored null. The key has to stay, holding null.
  const Json::Value group = ValueAt({"connection_settings"});
  ASSERT_TRUE(group.isMember("perconn_encryption_settings"));
  EXPECT_TRUE(group["perconn_encryption_settings"].isNull());

  // A per-adapter choice after the global switch starts a new table.
  FromApi(brevanto::MSG_SET_ADAPTER_ENCRYPTION_ENABLED, std::make_unique<brevanto::SetEncryptionData>("g-3", false));
  // Only g-3 may be listed. If g-1 or g-2 came back, choices the user had overridden would be in
  // force again.
  EXPECT_EQ(ValueAt({"connection_settings", "perconn_encryption_settings"}), ParseJson(R"({"g-3":false})"));
}

// For both sharing types the request is refused before anything happens: one error goes to the
// API, while the stored settings, the channel and the published report stay as they were.
TEST_F(ConnectionSettingsTest, ASharingAdapterHasNoEncryptionSwitch) {
  for (rtc::AdapterType type : {rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT, rtc::ADAPTER_TYPE_NETWORKSHARE_HOST}) {
    // The engine learns the type of an adapter from its identifier, so the scripted answer makes
    // "share-1" a sharing adapter.
    networks().ScriptAdapterType("share-1", type);
    const Json::Value before = brevanto_test::ConnectionGroupsNow();
    channel().ClearCalls();
    FromApi(brevanto::MSG_SET_ADAPTER_ENCRYPTION_ENABLED,
            std::make_unique<brevanto::SetEncryptionData>("share-1", false));
    Run(200);
    const std::vector<ApiEvent> events = Events();
    EXPECT_EQ(Named(events, "report_settings_error"),
              (std::vector<Json::Value>{ParseJson(R"({"setting":"set_encryption_enabled","type":13,
                  "msg":"Setting unavailable for network share devices"})")}))
        << type;
    EXPECT_TRUE(Named(events, "report_connection_settings").empty());
    EXPECT_EQ(brevanto_test::ConnectionGroupsNow(), before);
    EXPECT_TRUE(channel().Calls().empty());
  }
}

// Tests the rule by itself, with the set of available algorithms passed in, so the result does not
// depend on the machine. "auto" and "system" need nothing from the kernel; a named algorithm has
// to be in the set.
TEST(EngineTcpCcaRule, RefusalTexts) {
  using brevanto::TcpCcaValue;
  struct Case {
    const char* text;
    std::set<TcpCcaValue> available;
    const char* refusal;
  };
  // Three refusals are told apart. With nothing available, "cubic" gets the text about the
  // platform; with other algorithms available, it gets the list of those, here "bbr reno"; and a
  // text that is no known value is reported as unknown. The match is by exact case, so "Auto" is
  // unknown although "auto" is accepted.
  const Case cases[] = {
      {"auto", {}, ""},
      {"system", {}, ""},
      {"cubic", {}, "This platform cannot select a congestion control algorithm"},
      {"bbr", {TcpCcaValue::kBbr}, ""},
      {"cubic", {TcpCcaValue::kReno, TcpCcaValue::kBbr},
       "Congestion control algorithm \"cubic\" is not registered in this kernel (available: bbr reno)"},
      {"Auto", {}, "Unknown congestion control algorithm value: Auto"},
      {"", {TcpCcaValue::kCubic}, "Unknown congestion control algorithm value: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionSettingsTestPeer::TcpCcaRefusal(c.text, c.available), c.refusal) << c.text;
  }
}

// Sends a refused choice once as the API and once as the engine. In both cases nothing is stored,
// called or published and a warning is logged, but only the API sender gets the error event.
TEST_F(ConnectionSettingsTest, ACongestionControlChoiceTheKernelDoesNotOfferIsRefusedAndOnlyReportedToTheApi) {
  const std::set<brevanto::TcpCcaValue> available = brevanto::TcpCcaAvailable();
  std::string missing;
  // Walks the enumeration by number from kBbr to kWestwood and takes the first value the kernel
  // lacks, so the test adapts to the machine it runs on.
  for (int v = static_cast<int>(brevanto::TcpCcaValue::kBbr); v <= static_cast<int>(brevanto::TcpCcaValue::kWestwood);
       ++v) {
    if (!available.count(static_cast<brevanto::TcpCcaValue>(v))) {
      missing = brevanto::ToString(static_cast<brevanto::TcpCcaValue>(v));
      break;
    }
  }
  // Without a missing algorithm there is nothing to be refused, so the test is skipped and not
  // counted as passed.
  if (missing.empty()) GTEST_SKIP() << "this kernel offers every congestion-control choice";
  // Built by the same rule the engine uses, because the list of available algorithms in the text
  // differs between machines.
  const std::string refusal = ConnectionSettingsTestPeer::TcpCcaRefusal(missing, available);
  struct Case {
    std::string text;
    bool from_api;
    std::string reported;
  };
  const Case cases[] = {
      {missing, true, refusal},
      {missing, false, ""},
      {"Auto", true, "Unknown congestion control algorithm value: Auto"},
      {"Auto", false, ""},
  };
  for (const Case& c : cases) {
    // Set again for each case, so that a value wrongly stored by one case does not hide in the
    // next.
    SetValueAt({"connection_settings", "tcp_cca"}, "auto");
    channel().ClearCalls();
    LogCapture log(rtc::LS_WARNING);
    if (c.from_api) {
      FromApi(brevanto::MSG_SET_TCP_CCA, std::make_unique<brevanto::StringMessageData>(c.text));
    } else {
      FromEngine(brevanto::MSG_SET_TCP_CCA, std::make_unique<brevanto::StringMessageData>(c.text));
    }
    Run(200);
    const std::vector<ApiEvent> events = Events();
    std::vector<Json::Value> expected_errors;
    // For messages from the engine the list stays empty, and the comparison below then demands
    // that no error was sent.
    if (!c.reported.empty()) {
      Json::Value error;
      error["setting"] = "set_tcp_cca";
      error["type"] = 13;
      error["msg"] = c.reported;
      expected_errors.push_back(error);
    }
    EXPECT_EQ(Named(events, "report_settings_error"), expected_errors) << c.text << " " << c.from_api;
    // The refusal holds the sender's text, so its line shows it cut and escaped.
    EXPECT_TRUE(log.Contains("Ignoring set_tcp_cca: " +
                             brevanto::LogSafePrefix(ConnectionSettingsTestPeer::TcpCcaRefusal(c.text, available), 128)));
    // The earlier choice stays in force after a refusal.
    EXPECT_EQ(ValueAt({"connection_settings", "tcp_cca"}), "auto");
    EXPECT_TRUE(channel().Calls().empty());
    EXPECT_TRUE(Named(events, "report_connection_settings").empty());
  }
}

// The channel is asked to apply the choice to its open sockets before it is stored. If there are
// sockets and all of them fail, the choice is dropped and reported; if one takes it, or none is
// open, it is stored and published.
TEST_F(ConnectionSettingsTest, ACongestionControlChoiceNoSocketTookIsNotStored) {
  using Result = brevanto::BrevantoTransportChannel::TcpCcaReapplyResult;
  struct Case {
    const char* what;
    // As the log texts show, the numbers are the sockets tried, the failures and the error code:
    // {2, 1, 1} means that one of two failed with error 1 and gives "1/2".
    Result result;
    bool stored;
    const char* log;
  };
  const Case cases[] = {
      {"all failed", {2, 2, 1}, false,
       "set_tcp_cca failed: Could not apply congestion control algorithm \"system\" to any of 2 transport socket(s) "
       "(err 1, Operation not permitted)"},
      {"one took it", {2, 1, 1}, true, "Applied tcp_cca=system to 1/2 transport socket(s)"},
      {"no sockets", {0, 0, 0}, true, "Setting tcp_cca to system"},
  };
  for (const Case& c : cases) {
    SetValueAt({"connection_settings", "tcp_cca"}, "auto");
    // Replaces the channel's answer for this case, so the test needs no real sockets and no kernel
    // support.
    channel().script_tcp_cca_result = c.result;
    LogCapture log;
    // "system" passes the refusal rule on every machine, so the outcome depends on the scripted
    // result alone.
    FromApi(brevanto::MSG_SET_TCP_CCA, std::make_unique<brevanto::StringMessageData>("system"));
    Run(200);
    const std::vector<ApiEvent> events = Events();
    EXPECT_TRUE(log.Contains(c.log)) << c.what;
    EXPECT_EQ(ValueAt({"connection_settings", "tcp_cca"}), c.stored ? "system" : "auto") << c.what;
    EXPECT_EQ(Named(events, "report_settings_error").size(), c.stored ? 0u : 1u) << c.what;
    // Exactly one of the two events goes out: the error or the new settings, never both.
    EXPECT_EQ(Named(events, "report_connection_settings").size(), c.stored ? 1u : 0u) << c.what;
    if (!c.stored) {
      // The API gets the logged text without its "set_tcp_cca failed: " prefix, so cutting the
      // prefix off the expected line gives the expected message.
      EXPECT_EQ(Named(events, "report_settings_error")[0]["msg"].asString(),
                std::string(c.log).substr(std::string("set_tcp_cca failed: ").size()));
    }
  }
  channel().script_tcp_cca_result.reset();
}

// Unusable elements are dropped one by one and the rest of the list is used. A value that is no
// list at all is ignored as a whole and leaves the earlier servers in place.
TEST_F(ConnectionSettingsTest, DnsServersKeepAddressesAndHttpsUrlsInOrderAndIgnoreNonLists) {
  FromApi(brevanto::MSG_SET_DNS_SERVERS, std::make_unique<brevanto::JsonResultMsgData>(ParseJson(
                                             R"(["9.9.9.9", "", 53, "resolver", "https://dns.example/q", "2001:db8::1"])")));
  Run(200);
  // Of the six elements three remain, in their order: the two addresses and the HTTPS URL. The
  // number 53 and the bare name "resolver" are neither.
  const Json::Value stored = ParseJson(R"(["9.9.9.9", "https://dns.example/q", "2001:db8::1"])");
  EXPECT_EQ(ValueAt({"privacy_settings", "dns_addresses"}), stored);
  const std::vector<RecordingTransportChannel::Call> calls = channel().CallsTo("SetDnsServers");
  ASSERT_EQ(calls.size(), 1u);
  // The arguments are recorded as an array, so the list of servers is its first element. The
  // channel must get the filtered list, not the one that was sent.
  EXPECT_EQ(calls[0].args[0], stored);
  const std::vector<Json::Value> published = Sent("report_privacy_settings");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["dns_addresses"], stored);

  channel().ClearCalls();
  // An object and null are treated like a bare string here. This differs from an empty array,
  // which is a list and is stored, as the table above shows.
  for (const char* not_a_list : {R"("9.9.9.9")", R"({"a":"9.9.9.9"})", "null"}) {
    FromApi(brevanto::MSG_SET_DNS_SERVERS, std::make_unique<brevanto::JsonResultMsgData>(ParseJson(not_a_list)));
    Run(200);
    EXPECT_EQ(ValueAt({"privacy_settings", "dns_addresses"}), stored) << not_a_list;
    // Ignored means silent: no error and no settings report, even though the message came from the
    // API.
    EXPECT_EQ(ForegroundEventNames(), std::vector<std::string>{}) << not_a_list;
    EXPECT_TRUE(channel().Calls().empty()) << not_a_list;
  }
}

// Two ways to treat a number out of range. Redundant sends above 255 are lowered to 255 and go
// through, so 1000 is stored, passed on and published as 255. A fixed delay above 1000 is refused
// and the old value stays, so after 1001 the setting still reads 150.
TEST_F(ConnectionSettingsTest, RedundantSendsAreCappedAndFixedDelaysAboveOneSecondAreRefused) {
  struct Case {
    const char* what;
    uint32_t id;
    MessageMaker record;
    bool from_api;
    const char* key;
    Json::Value stored;   // after the message
    const char* call;     // the channel call's arguments; null for none
    const char* refusal;  // the error sent; null for none
  };
  // The local API sends the text of the refusal's key in the user's language.
  const char* out_of_range = "Delay must be between 0 and 1000 ms";
  // Both edges are tried: 255 sends and a delay of 1000 are still taken as they are, and 0 is
  // valid for both. The last row comes from the engine and still expects an error event, unlike a
  // refused congestion control choice, which is reported only to the API.
  const Case cases[] = {
      {"1000 sends", brevanto::MSG_SET_MAX_REDUNDANT_SENDS, MakeRecord<brevanto::UIntMessageData>(1000u), true, "max_redundant",
       255, "[255]", nullptr},
      {"255 sends", brevanto::MSG_SET_MAX_REDUNDANT_SENDS, MakeRecord<brevanto::UIntMessageData>(255u), true, "max_redundant",
       255, "[255]", nullptr},
      {"0 sends", brevanto::MSG_SET_MAX_REDUNDANT_SENDS, MakeRecord<brevanto::UIntMessageData>(0u), false, "max_redundant", 0,
       "[0]", nullptr},
      {"delay 1000", brevanto::MSG_SET_FIXED_DELAY, MakeRecord<brevanto::UInt16MessageData>(uint16_t{1000}), true,
       "fixed_delay", 1000, "[1000]", nullptr},
      {"delay 0", brevanto::MSG_SET_FIXED_DELAY, MakeRecord<brevanto::UInt16MessageData>(uint16_t{0}), true, "fixed_delay", 0,
       "[0]", nullptr},
      {"delay 1001", brevanto::MSG_SET_FIXED_DELAY, MakeRecord<brevanto::UInt16MessageData>(uint16_t{1001}), true,
       "fixed_delay", 150, nullptr, out_of_range},
      {"delay 65535 preset", brevanto::MSG_SET_FIXED_DELAY, MakeRecord<brevanto::UInt16MessageData>(uint16_t{65535}), false,
       "fixed_delay", 150, nullptr, out_of_range},
  };
  for (const Case& c : cases) {
    // Both settings are reset for every case. The 150 is also what the refused rows expect to find
    // afterwards.
    SetValueAt({"connection_settings", "max_redundant"}, 3);
    SetValueAt({"connection_settings", "fixed_delay"}, 150);
    channel().ClearCalls();
    if (c.from_api) {
      FromApi(c.id, c.record());
    } else {
      FromEngine(c.id, c.record());
    }
    Run(200);
    const std::vector<ApiEvent> events = Events();
    // Read after Run, so a late write would be seen as well.
    const Json::Value stored = ValueAt({"connection_settings", c.key});
    EXPECT_EQ(CsText(stored), CsText(c.stored)) << c.what;
    EXPECT_TRUE(stored.isInt()) << c.what;
    const std::vector<RecordingTransportChannel::Call> calls = channel().Calls();
    if (c.call) {
      ASSERT_EQ(calls.size(), 1u) << c.what;
      EXPECT_EQ(CsText(calls[0].args), CsText(ParseJson(c.call))) << c.what;
    } else {
      // A refused delay must not reach the channel either, or the connection would use a value
      // that the settings do not show.
      EXPECT_TRUE(calls.empty()) << c.what;
    }
    const std::vector<Json::Value> errors = Named(events, "report_settings_error");
    if (c.refusal) {
      ASSERT_EQ(errors.size(), 1u) << c.what;
      // The whole payload is compared, so the setting's name and the text shown to the user are
      // both fixed by this check.
      EXPECT_EQ(errors[0], ParseJson(std::string(R"({"setting":"set_fixed_delay","type":13,"msg":")") + c.refusal +
                                     "\"}"))
          << c.what;
      EXPECT_TRUE(Named(events, "report_connection_settings").empty()) << c.what;
    } else {
      EXPECT_TRUE(errors.empty()) << c.what;
      // A capped number counts as a normal change and is published once, which is how the sender
      // learns of the 255 that took the place of its 1000.
      EXPECT_EQ(Named(events, "report_connection_settings").size(), 1u) << c.what;
    }
  }
}

}  // namespace
}  // namespace brevanto_test
