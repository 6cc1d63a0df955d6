// The event side of the API module: framing, sending and debouncing of the events that
// the engine reports to the local API's clients, and the catalogue of those events.

#include <memory>
#include <utility>

#include <json/writer.h>

#include "app/api/brevanto_api.h"
#include "app/api/websocket_event_protocol.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "localization/daemonTranslationTable.h"
#include "localization/translator.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {

namespace {

constexpr char kLoginErrorEvent[] = "report_login_error";

// Every "msg" of the error and result events is shown to the user in their language.
std::string Translated(const std::string& message) { return localization::translate(message); }

// The payload that every error and result event starts from.
Json::Value ResultPayload(LoginErrorType type, const std::string& message) {
  Json::Value payload(Json::objectValue);
  // The enum travels as its plain number, so renumbering LoginErrorType changes what the clients
  // read.
  payload["type"] = static_cast<int>(type);
  payload["msg"] = Translated(message);
  return payload;
}

// [name, payload], compact, members in key order, one line feed at the end.
std::string FrameEvent(const std::string& name, Json::Value payload) {
  Json::Value event(Json::arrayValue);
  // The two appends fix the wire order, name first and payload second: an event without fields
  // reads ["notify_killswitch",{}] and then the line feed that the writer adds.
  event.append(name);
  event.append(std::move(payload));
  return Json::FastWriter().write(event);
}

// The type is checked first because asString fails on arrays and objects. A boolean true does not
// count as "yes".
bool ReadsYes(const Json::Value& value) { return value.isString() && value.asString() == "yes"; }

// A member of an object, or null (also for an entry that is not an object).
Json::Value Member(const Json::Value& entry, const char* key) {
  // The check comes first because get may be called on an object or null alone; an array or a
  // string would make jsoncpp fail. With it, a malformed entry reads as one whose members are all
  // null.
  return entry.isObject() ? entry.get(key, Json::Value()) : Json::Value();
}

// A sample's "time" as an unsigned 64-bit number; 0 when it is none.
uint64_t SampleTime(const Json::Value& sample) {
  const Json::Value time = Member(sample, "time");
  // Whole numbers from 0 up are taken here without passing through a double, which would round
  // values above 2^53.
  if (time.isUInt64()) return time.asUInt64();
  // A fraction is cut off, so 12.7 gives 12. jsoncpp also answers true to isDouble for integers,
  // so -5 gets this far, fails the sign test and ends as 0, as does a time given as a string.
  if (time.isDouble() && time.asDouble() > 0) return static_cast<uint64_t>(time.asDouble());
  return 0;
}

}  // namespace

// Both notices are shared by all instances and stay null until setHostNotices is called, so each
// use tests for null first.
std::atomic<BrevantoAPI::HostNotice> BrevantoAPI::captive_portal_notice_{nullptr};
std::atomic<BrevantoAPI::HostNotice> BrevantoAPI::streaming_bypass_notice_{nullptr};

BrevantoAPI::BrevantoAPI() { load_daemonTranslationTable(); }

BrevantoAPI::~BrevantoAPI() = default;

// Null switches a notice off. The two stores are separate, so a report running at the same moment
// may see one new notice and one old one.
void BrevantoAPI::setHostNotices(HostNotice captive_portal, HostNotice streaming_bypass) {
  captive_portal_notice_.store(captive_portal);
  streaming_bypass_notice_.store(streaming_bypass);
}

// The way out for immediate and debounced events alike. The text goes out as given, so it must
// already be a complete framed event.
void BrevantoAPI::send(const std::string& text) { WebsocketEventProtocol::sendEvent(text); }

// An event without fields still carries an empty object, so clients find an object at index 1 here
// too.
std::string BrevantoAPI::buildApiString(const std::string& name) {
  return buildApiString(name, Json::Value(Json::objectValue));
}

// Takes a payload that is already text. Text that parses within the limits is embedded as JSON, so
// {"a":1} arrives as an object. Empty text, or text that is malformed or over the limits, arrives
// as a JSON string holding the same characters, so the event is framed in every case.
std::string BrevantoAPI::buildApiString(const std::string& name, const std::string& payload) {
  // The text may carry what a sharing peer or a proxied flow sent.
  Json::Value value;
  if (!payload.empty() && ParseJsonBounded(payload, JsonParseLimits(), &value) == JsonParseResult::kOk) {
    return buildApiString(name, std::move(value));
  }
  return buildApiString(name, Json::Value(payload));
}

// FrameEvent takes its payload by value, so this overload copies the whole tree; the one below
// moves it and leaves the caller's value unspecified.
std::string BrevantoAPI::buildApiString(const std::string& name, const Json::Value& payload) {
  return FrameEvent(name, payload);
}

std::string BrevantoAPI::buildApiString(const std::string& name, Json::Value&& payload) {
  return FrameEvent(name, std::move(payload));
}

// Gives the framed text without sending it. SendLoginError sends this same text, so the two cannot
// drift apart.
std::string BrevantoAPI::LoginErrorEvent(LoginErrorType type, const std::string& message) {
  return FrameEvent(kLoginErrorEvent, ResultPayload(type, message));
}

// Keeps the newest text per name and counts the flushes still to come. With an interval of 100 ms
// and calls at 0, 40 and 80 ms, flushes fall due at 100, 140 and 180 ms; the first two only lower
// the count from 3 to 1, and the third sends the text of the last call. Each further call inside
// the interval therefore puts the sending off again.
void BrevantoAPI::debounceEvent(const std::string& name, int interval_ms, const std::string& text) {
  rtc::CritScope lock(&debounce_lock_);
  debounceObject& pending = debounce_table_[name];
  pending.text = text;
  // The count must rise once for each posted flush. With more flushes than counts the text would
  // go out early; with fewer, the entry would never be sent.
  ++pending.count;
  PostDebounceFlush(name, interval_ms);
}

// The counterpart of debounceEvent, to be run once for each flush it posted. The flush that
// arrives last sends, whichever was posted last: after intervals of 500 ms and then 100 ms, the
// text goes out at about 500 ms. A name without an entry is ignored.
void BrevantoAPI::sendDebouncedEvent(const std::string& name) {
  rtc::CritScope lock(&debounce_lock_);
  auto it = debounce_table_.find(name);
  if (it == debounce_table_.end()) return;
  // Each debounceEvent posts one flush; only the last one of a burst sends.
  if (it->second.count-- <= 1) {
    // Sending comes before erasing because the text lives in the entry. The lock is held
    // meanwhile, so a new burst for this name starts with a fresh entry after the old text has
    // gone out.
    send(it->second.text);
    debounce_table_.erase(it);
  }
}

// The message carries the name alone. The text stays in the table, which is how a flush posted
// early in a burst can still send the newest one.
void BrevantoAPI::PostDebounceFlush(const std::string& name, int delay_ms) {
  PostToMainFromApi(MSG_SEND_DEBOUNCED_EVENT, std::make_unique<StringMessageData>(name), delay_ms);
}

// Builds the shorter form of a server entry under the clients' member names, for instance
// "longitude" as "lon" and "premiumOnly" as "premium". Coordinates, place, "num" and "dc" are
// written even when the entry lacks them, then as null; flags and the display name are left out
// instead.
Json::Value BrevantoAPI::compressServerEntry(const Json::Value& entry, bool full) {
  Json::Value out(Json::objectValue);
  out["country"] = Member(entry, "country");
  out["city"] = Member(entry, "city");
  out["num"] = Member(entry, "num");
  // A flag is present only when it is the string "yes", so clients must read a missing flag as no.
  // "no", true and 1 all leave it out.
  if (ReadsYes(Member(entry, "private"))) out["private"] = Member(entry, "private");
  if (ReadsYes(Member(entry, "premiumOnly"))) out["premium"] = Member(entry, "premiumOnly");
  if (ReadsYes(Member(entry, "selfHosted"))) out["selfHosted"] = Member(entry, "selfHosted");
  const Json::Value display_name = Member(entry, "displayName");
  // Reads as a non-empty string: a string, number or boolean with text.
  if (!display_name.isNull() && !display_name.isArray() && !display_name.isObject() &&
      !display_name.asString().empty()) {
    // The value keeps its own type: a display name given as the number 7 is sent as 7, not as "7".
    out["displayName"] = display_name;
  }
  if (ReadsYes(Member(entry, "residentialProxy"))) out["residentialProxy"] = Member(entry, "residentialProxy");
  if (ReadsYes(Member(entry, "routerOnly"))) out["routerOnly"] = Member(entry, "routerOnly");
  out["lon"] = Member(entry, "longitude");
  out["lat"] = Member(entry, "latitude");
  out["dc"] = Member(entry, "dc");
  if (ReadsYes(Member(entry, "torrent"))) out["torrent"] = Member(entry, "torrent");
  // The directory list leaves these out, since they would be repeated for every server; the
  // connected server is a single entry and carries them.
  if (full) {
    out["longName"] = Member(entry, "longName");
    out["publicIP"] = Member(entry, "publicIP");
    out["dnsIP"] = Member(entry, "dnsIP");
  }
  return out;
}

// Frames and sends at once, on the calling thread. An earlier event of the same name is neither
// replaced nor held back.
void BrevantoAPI::SendEvent(const std::string& name, const Json::Value& payload) {
  send(buildApiString(name, payload));
}

// The payload is turned into text right here, so what is sent later is its state at the time of
// this call. The event name is also the debounce key, so two kinds of payload under one name would
// replace each other.
void BrevantoAPI::DebounceEvent(const std::string& name, const Json::Value& payload) {
  debounceEvent(name, kDebounceIntervalMs, buildApiString(name, payload));
}

void BrevantoAPI::UpdateState(int user_state, const std::string& session_uuid, bool pending_attempt,
                              bool should_auto_connect, int testing_speed) {
  Json::Value payload(Json::objectValue);
  payload["state"] = user_state;
  payload["sessionUUID"] = session_uuid;
  payload["pendingAttempt"] = pending_attempt;
  payload["shouldAutoConnect"] = should_auto_connect;
  payload["testingSpeed"] = testing_speed;
  SendEvent("report_current_state", payload);
}

void BrevantoAPI::ReportIspActions(const std::string& guid, const Json::Value& actions) {
  Json::Value payload(Json::objectValue);
  payload["guid"] = guid;
  payload["actions"] = actions;
  SendEvent("report_isp_actions", payload);
}

// The event name on the wire, report_torrent_use, differs from the method's name; clients match
// the wire name.
void BrevantoAPI::NotifyAppBlock(const Json::Value& app_details, bool was_dynamic, bool force_disconnect) {
  Json::Value payload(Json::objectValue);
  payload["appDetails"] = app_details;
  payload["wasDynamic"] = was_dynamic;
  payload["forceDisconnect"] = force_disconnect;
  SendEvent("report_torrent_use", payload);
}

void BrevantoAPI::SendLoginError(LoginErrorType type, const std::string& message) {
  send(LoginErrorEvent(type, message));
}

void BrevantoAPI::SendConnectError(LoginErrorType type, const std::string& message) {
  SendEvent("report_connect_error", ResultPayload(type, message));
}

void BrevantoAPI::ReportSystemError(const std::string& message) {
  // Repeats of the same error are logged once.
  static std::string last_message = "none";
  // Only the log line is held back; the event below is sent on every call. Just the previous
  // message is remembered, so A, A, B, A logs three lines. The log gets the original text, the
  // client the translated one.
  if (message != last_message) RTC_LOG(LS_ERROR) << "ReportSystemError(" << message << ")";
  last_message = message;
  Json::Value payload(Json::objectValue);
  payload["msg"] = Translated(message);
  SendEvent("report_system_error", payload);
}

void BrevantoAPI::SignalNewAdapterDetected(const std::string& guid, rtc::AdapterType adapter_type) {
  Json::Value payload(Json::objectValue);
  payload["guid"] = guid;
  payload["type"] = ToStr(adapter_type);
  SendEvent("report_new_adapter_detected", payload);
}

void BrevantoAPI::NotifyOverlimit(const std::string& guid, const std::string& name, rtc::AdapterType adapter_type,
                                  unsigned int overlimit_rate, const Json::Value& usage) {
  // An empty guid skips the log line but not the event.
  if (!guid.empty()) RTC_LOG(LS_INFO) << "NotifyOverlimit(" << guid << ")";
  Json::Value payload(Json::objectValue);
  payload["guid"] = guid;
  payload["name"] = name;
  payload["type"] = ToStr(adapter_type);
  payload["usage"] = usage;
  payload["overlimitRate"] = overlimit_rate;
  SendEvent("report_network_overlimit", payload);
}

// Drops a nag that repeats the previous one within kNagRepeatNs. Only the last type is remembered,
// so A, B, A in quick succession sends all three.
void BrevantoAPI::SignalNag(const std::string& type, const Json::Value& accounting) {
  const int64_t now = rtc::TimeNanos();
  // A dropped repeat returns before the time is updated, so the window runs from the last nag that
  // was sent and a steady stream still gets one through per window. An empty type is never
  // dropped.
  if (!type.empty() && type == last_nag_type_ && now - last_nag_time_ns_ < kNagRepeatNs) return;
  last_nag_type_ = type;
  last_nag_time_ns_ = now;
  Json::Value payload(Json::objectValue);
  payload["type"] = type;
  payload["accounting"] = accounting;
  SendEvent("report_nag", payload);
}

void BrevantoAPI::ReportAccountCheckResult(LoginErrorType type, const std::string& message,
                                           const std::string& create_type) {
  Json::Value payload = ResultPayload(type, message);
  payload["createType"] = create_type;
  SendEvent("report_account_check_result", payload);
}

void BrevantoAPI::ReportAccountCreateResult(LoginErrorType type, const std::string& message,
                                            const std::string& create_type) {
  Json::Value payload = ResultPayload(type, message);
  payload["createType"] = create_type;
  SendEvent("report_account_create_result", payload);
}

// Unlike the other account results, this one carries a boolean in place of the numeric "type", so
// it does not start from ResultPayload.
void BrevantoAPI::ReportAccountDeletionResult(bool success, const std::string& message) {
  Json::Value payload(Json::objectValue);
  payload["deletionSuccess"] = success;
  payload["msg"] = Translated(message);
  SendEvent("report_account_deletion_result", payload);
}

void BrevantoAPI::ReportActivationCodeResult(LoginErrorType type, const std::string& message, const std::string& code,
                                             const std::string& url) {
  Json::Value payload = ResultPayload(type, message);
  payload["activation_code"] = code;
  payload["activation_url"] = url;
  SendEvent("report_activation_code", payload);
}

// Returns the framed text unsent, as LoginErrorEvent does; ReportLogResult is this text passed to
// send.
std::string BrevantoAPI::LogResultEvent(LoginErrorType type, const std::string& message,
                                        const std::string& ticket_id) {
  Json::Value payload = ResultPayload(type, message);
  payload["ticket_id"] = ticket_id;
  return FrameEvent("report_log_result", std::move(payload));
}

void BrevantoAPI::ReportLogResult(LoginErrorType type, const std::string& message, const std::string& ticket_id) {
  send(LogResultEvent(type, message, ticket_id));
}

void BrevantoAPI::SendSettingsError(const std::string& setting, LoginErrorType type, const std::string& message) {
  Json::Value payload = ResultPayload(type, message);
  payload["setting"] = setting;
  SendEvent("report_settings_error", payload);
}

void BrevantoAPI::OnSuccessfulDirectoryURL(const std::string& url) {
  Json::Value payload(Json::objectValue);
  payload["directoryURL"] = url;
  SendEvent("report_successful_directory_url", payload);
}

void BrevantoAPI::UpdateDirectoryOverride(const std::string& domain, const std::string& gateway_uri) {
  Json::Value payload(Json::objectValue);
  payload["gatewayUri"] = gateway_uri;
  payload["domain"] = domain;
  // A fixed member: no argument feeds it, and clients receive false each time.
  payload["enableEsni"] = false;
  SendEvent("report_directory_settings", payload);
}

void BrevantoAPI::UpdateVendorUserData(const std::string& vendor_user_data) {
  Json::Value payload(Json::objectValue);
  payload["vendorUserData"] = vendor_user_data;
  SendEvent("report_vendor_user_data", payload);
}

void BrevantoAPI::ReportCPLoginNetwork(bool enabled, const std::string& network) {
  Json::Value payload(Json::objectValue);
  payload["enabled"] = enabled;
  payload["network"] = network;
  SendEvent("report_cplogin_network", payload);
}

void BrevantoAPI::ReportLPDomainWatchlistHit(const std::string& title) {
  // The pointer is loaded once into a local, so a concurrent setHostNotices cannot turn it null
  // between the test and the call. The host's function runs on this thread, and the event waits
  // until it returns.
  if (HostNotice notice = streaming_bypass_notice_.load()) notice(title);
  Json::Value payload(Json::objectValue);
  payload["title"] = title;
  SendEvent("report_localproxy_domainwatchlist_hit", payload);
}

void BrevantoAPI::StartExtSpeedTest(const std::string& guid) {
  RTC_LOG(LS_INFO) << "Got request to start StartExtSpeedTest test on " << guid;
  Json::Value payload(Json::objectValue);
  payload["guid"] = guid;
  SendEvent("start_ext_speed_test", payload);
}

void BrevantoAPI::StartExtStreamTest() { send(buildApiString("start_ext_stream_test")); }

void BrevantoAPI::CancelExtSpeedTest() {
  RTC_LOG(LS_INFO) << "Sending cancel_ext_speed_test message";
  send(buildApiString("cancel_ext_speed_test"));
}

void BrevantoAPI::ReportGeneratedLogs() { send(buildApiString("report_generated_logs")); }

void BrevantoAPI::NotifyKillSwitch() { send(buildApiString("notify_killswitch")); }

void BrevantoAPI::DefaultBrevantoSettingsDone() { send(buildApiString("default_brevanto_settings_done")); }

// A null pointer or a value that is not an array still sends an event, with an empty list, which
// clears what a client showed before.
void BrevantoAPI::UpdateDirectoryList(const Json::Value* servers) {
  Json::Value list(Json::arrayValue);
  if (servers && servers->isArray()) {
    for (const Json::Value& entry : *servers) list.append(compressServerEntry(entry, false));
  }
  SendEvent("report_directory", list);
}

void BrevantoAPI::UpdateConnectedServer(Json::Value server) {
  SendEvent("report_connected_server", compressServerEntry(server, true));
}

void BrevantoAPI::UpdateNonVpnApps(Json::Value apps) {
  Json::Value payload(Json::objectValue);
  payload["non_vpn_apps"] = std::move(apps);
  SendEvent("report_non_vpn_apps", payload);
}

void BrevantoAPI::ReportCaptiveNetworks(Json::Value networks) {
  // The text must be made before the networks are moved into the payload below. It serves both the
  // log and the host's notice.
  const std::string styled = networks.toStyledString();
  RTC_LOG(LS_INFO) << "ReportCaptiveNetworks " << styled;
  if (HostNotice notice = captive_portal_notice_.load()) notice(styled);
  Json::Value payload(Json::objectValue);
  payload["networks"] = std::move(networks);
  SendEvent("report_captive_networks", payload);
}

void BrevantoAPI::UpdateUserLocation(Json::Value location) { SendEvent("report_user_location", location); }

// Sends the samples newer than `since`, and the last one in any case. With times 10, 20 and 30, a
// `since` of 10 sends 20 and 30, while 20 or 99 sends just 30. An empty history sends an empty
// list.
void BrevantoAPI::UpdateHistoricTunnelConnections(const std::deque<Json::Value>& history, uint64_t since) {
  // Written sample by sample, the same text FrameEvent gives: copying up to 300 samples of
  // every connection into one value first costs more than writing them.
  Json::FastWriter writer;
  // Otherwise each sample would end in a line feed, and the event would be broken over several
  // lines.
  writer.omitEndingLineFeed();
  std::string text = "[\"report_historic_connection_stats\",[";
  bool first = true;
  const auto add = [&](const Json::Value& sample) {
    if (!first) text += ',';
    first = false;
    text += writer.write(sample);
  };
  // Stops before the last sample, which is added below without a time test. Writing i + 1 < size()
  // rather than i < size() - 1 matters for an empty history, where the unsigned subtraction would
  // wrap.
  for (size_t i = 0; i + 1 < history.size(); ++i) {
    if (SampleTime(history[i]) > since) add(history[i]);
  }
  if (!history.empty()) add(history.back());
  // Closes the sample list and the event, with the single line feed that FrameEvent's writer would
  // add.
  text += "]]\n";
  send(text);
}

// An immediate update goes straight to send and does not touch the debounce table.
void BrevantoAPI::UpdatePrivacySettings(const Json::Value& settings, bool immediate) {
  static constexpr char kName[] = "report_privacy_settings";
  if (immediate) {
    SendEvent(kName, settings);
  } else {
    DebounceEvent(kName, settings);
  }
}

// The forwarders from here on differ in one choice: SendEvent delivers every call, DebounceEvent
// only the last state of a burst. Debouncing suits payloads that each replace the one before, not
// reports of which every one counts.
void BrevantoAPI::UpdateConnectionStats(const Json::Value& stats) { SendEvent("report_connection_stats", stats); }
void BrevantoAPI::UpdateDebugStats(const Json::Value& stats) { SendEvent("report_debug_stats", stats); }
void BrevantoAPI::UpdateNetworks(const Json::Value& networks) { DebounceEvent("report_networks", networks); }
void BrevantoAPI::UpdateAccountingData(const Json::Value& data) { SendEvent("report_accounting_data", data); }
void BrevantoAPI::UpdateVersionData(const Json::Value& data) { SendEvent("report_version_data", data); }
void BrevantoAPI::UpdateSystemData(const Json::Value& data) { SendEvent("report_system_data", data); }
void BrevantoAPI::UpdateReferrerData(const Json::Value& data) { SendEvent("report_referrer_data", data); }
void BrevantoAPI::UpdateRequestPostData(const Json::Value& data) { SendEvent("report_request_post_data", data); }
void BrevantoAPI::UpdateServerSettings(const Json::Value& settings) {
  DebounceEvent("report_server_settings", settings);
}
void BrevantoAPI::UpdateDevSettings(const Json::Value& settings) { DebounceEvent("report_dev_settings", settings); }
void BrevantoAPI::UpdateLogSettings(const Json::Value& settings) { DebounceEvent("report_log_settings", settings); }
void BrevantoAPI::UpdateConnectionSettings(const Json::Value& settings) {
  DebounceEvent("report_connection_settings", settings);
}
void BrevantoAPI::UpdateDSCPSettings(const Json::Value& settings) { DebounceEvent("report_dscp_settings", settings); }
void BrevantoAPI::UpdateTrafficRules(const Json::Value& rules) { DebounceEvent("report_traffic_rules", rules); }
void BrevantoAPI::UpdateRecentApps(const Json::Value& apps) { SendEvent("report_recent_apps", apps); }
void BrevantoAPI::ReportLoginParams(const Json::Value& params) { SendEvent("report_login_params", params); }
void BrevantoAPI::ReportSessionStats(const Json::Value& stats) { SendEvent("report_session_stats", stats); }
void BrevantoAPI::ReportStreamingStats(const Json::Value& stats) { SendEvent("report_streaming_stats", stats); }
void BrevantoAPI::UpdateLocalProxySettings(const Json::Value& settings) {
  DebounceEvent("report_localproxy_settings", settings);
}
void BrevantoAPI::UpdateFirewallSettings(const Json::Value& settings) {
  DebounceEvent("report_firewall_settings", settings);
}
void BrevantoAPI::UpdateStreamingSettings(const Json::Value& settings) {
  DebounceEvent("report_streaming_settings", settings);
}
// Sent at once, unlike the server, firewall and streaming settings above.
void BrevantoAPI::UpdateDefaultBrevantoSettings(const Json::Value& settings) {
  SendEvent("report_default_brevanto_settings", settings);
}
void BrevantoAPI::UpdateVendorRemoteSettings(const Json::Value& settings) {
  SendEvent("report_vendor_remote_settings", settings);
}
void BrevantoAPI::UpdateVendorLocalSettings(const Json::Value& settings) {
  SendEvent("report_vendor_local_settings", settings);
}
void BrevantoAPI::ReportLastDisconnectReason(const Json::Value& reason) {
  SendEvent("report_disconnect_reason", reason);
}
void BrevantoAPI::ReportSpeedtestResults(const Json::Value& results) {
  SendEvent("report_speedtest_results", results);
}
void BrevantoAPI::ReportNetworkSharingSettings(const Json::Value& settings) {
  SendEvent("report_networksharing_settings", settings);
}
void BrevantoAPI::UpdateFeatureFlags(const Json::Value& flags) { SendEvent("report_feature_flags", flags); }
// The event name starts with "kestoran_" instead of "report_", so a client that filters on the
// usual prefix misses it.
void BrevantoAPI::UpdateKestoranSettings(const Json::Value& settings) {
  SendEvent("kestoran_report_settings", settings);
}

}  // namespace brevanto
