// Every request function through the client's entry (run in this process; the disconnect rows
// start the program itself): the command line, the exact frames that reach the engine after
// the application name, and what the client prints for the engine's answer.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sdkcli/calls.h"
#include "support/temp_dir.h"
#include "tests/sdkcli/cli_test_support.h"

namespace brevanto_test {
namespace {

// One command line whose call succeeds, kept as data so that a new request needs a row and no new
// test body. RunRows reads all fields but function, which EveryRequestFunctionHasARow collects
// instead.
struct RequestRow {
  // RunRows does not compare this name with what really ran, so a misspelt name does not fail its
  // own row. It shows up in EveryRequestFunctionHasARow if it leaves the intended function without
  // a row.
  const char* function;  // the request function that the command line reaches
  std::string words;     // after "-p <port> -s -t"
  // Expected frames in sending order. The whole vector is compared, so a missing, an additional or
  // a swapped frame fails the row.
  std::vector<std::string> frames;
  // Scripted events, keyed by the name of the request that they answer. A request may be left out:
  // the logout row lists two frames but has an answer only for request_current_state.
  Answers answers;
  std::string title;  // of the one document on standard output
  // Looked up with find anywhere in the output. An empty text would be found at position 0, so a
  // row that needs its content checked has to give a distinctive part of it.
  std::string shows;  // a part of that document
};

// Runs every row first and checks afterwards. The results are matched to the rows by index, so
// runs[i] has to stay the result of rows[i]; the checks are EXPECTs, so one failing row does not
// hide the rows after it.
void RunRows(const std::vector<RequestRow>& rows) {
  const std::vector<EngineRun> runs = InTurn(rows, [](const RequestRow& row) {
    // The -t switch goes with the title checked below: the rows that run without it, in
    // FailedCallsPrintTheErrorDocument and Disconnect, expect documents with no title around them.
    return RunInProcessAgainstEngine("-s -t " + row.words, row.answers);
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    const RequestRow& row = rows[i];
    const EngineRun& run = runs[i];
    // All rows share the same EXPECT lines, so the command line is added to each failure message
    // to tell which row it belongs to.
    SCOPED_TRACE(row.words);
    EXPECT_EQ(run.frames, row.frames);
    EXPECT_EQ(run.outcome.status, 0) << run.outcome.err;
    EXPECT_EQ(run.outcome.err, "");
    // For the title "state" this gives the text ["state", with its comma, so a longer title that
    // merely begins with the same letters does not match.
    const std::string head = "[\"" + row.title + "\",";
    // Searching backwards from position 0 can match only at position 0, so this is a prefix test
    // that does not scan the rest of the output.
    EXPECT_EQ(run.outcome.out.rfind(head, 0), 0u) << run.outcome.out;
    // The first newline has to be the last character, which proves a single, finished line. With
    // empty output both sides would be npos, because size() - 1 wraps around, so it is the prefix
    // check above that catches that case.
    EXPECT_EQ(run.outcome.out.find('\n'), run.outcome.out.size() - 1) << "one line";
    EXPECT_NE(run.outcome.out.find(row.shows), std::string::npos) << run.outcome.out;
  }
}

// Gives the same text as calling Frame with two arguments; the tables use both spellings. A frame
// that is expected without a payload is built by Frame with the name alone.
std::string Payload(const std::string& name, const std::string& json) { return Frame(name, json); }

// Shared by the rows that report one server and, wrapped in brackets, by a directory row. Its
// country, city and num make up the tag de-berlin-3 that the connect rows look for, so changing
// one of them means changing that text too.
const std::string kServer =
    R"({"country":"de","city":"berlin","num":3,"dc":"ber2","publicIP":["203.0.113.9"]})";

// Builds its rows anew on each call, as do the other table functions. Both the test that runs the
// table and the coverage test at the end of the file call it, so it must not depend on anything
// that a test sets up first.
std::vector<RequestRow> StateConnectionAndServersRows() {
  // One request is answered by two events, the server and then the state. The connect rows still
  // expect a single line titled current_server, so a client that also printed the state document
  // would fail them.
  const Answers connected = {{"server_auto_connect",
                              {Event("report_connected_server", kServer),
                               Event("report_current_state", R"({"state":6})")}}};
  // Builds a connect row from the words and the server token they should turn into. The engine's
  // answer is the same for all of them, so only the frame tells one row from another: "connect de
  // berlin 3" must send the server "de|berlin|3", whatever server is then reported.
  auto connect = [&](const char* function, const std::string& words, const std::string& token) {
    return RequestRow{function,
                      words,
                      {Payload("server_auto_connect", R"({"server":")" + token + "\"}")},
                      connected,
                      "current_server",
                      R"("tag":"de-berlin-3")"};
  };
  // The words map to tokens in several ways: "closest" is sent as "user" and "public" as
  // "userpublic", while country, city and number are joined with bars. A tag is split at its
  // hyphens, so "us-newark-0" becomes "us|newark|0", and a leading # is kept in the token. The
  // underscore of "new_york" is sent unchanged.
  return {
      {"requestState",
       "state",
       {Frame("request_current_state")},
       {{"request_current_state", {Event("report_current_state", R"({"state":2})")}}},
       "state",
       R"({"state":"LOGGED_IN"})"},
      {"requestVersion",
       "version",
       {Frame("request_version_data")},
       {{"request_version_data",
         {Event("report_version_data", R"({"maj":17,"min":2,"bug":1,"build":4121})")}}},
       "version",
       R"("build":4121)"},
      connect("requestConnectAuto", "connect", "auto"),
      connect("requestConnectAuto", "connect closest", "user"),
      connect("requestConnectAuto", "connect public", "userpublic"),
      connect("requestConnectAuto", "connect private", "userprivate"),
      connect("requestConnectAuto", "connect p2p", "p2p"),
      connect("requestConnectAuto", "connect last", "last"),
      connect("requestConnectProxy", "connect proxy", "proxy"),
      connect("requestConnectIgnoreLast", "connect ignorelast", "ignorelast"),
      connect("requestConnectCountry", "connect de", "de"),
      connect("requestConnectCountry", "connect privateus", "privateus"),
      connect("requestConnectCity", "connect de berlin", "de|berlin"),
      connect("requestConnectCity", "connect us new_york", "us|new_york"),
      connect("requestConnectServer", "connect de berlin 3", "de|berlin|3"),
      // A tag's number is taken as written.
      connect("requestConnectServer", "connect us-newark-0", "us|newark|0"),
      connect("requestConnectServerExact", "connect #privateus-newark-3", "#privateus|newark|3"),
      {"requestCurrentServer",
       "show currentserver",
       {Frame("request_connected_server")},
       {{"request_connected_server", {Event("report_connected_server", kServer)}}},
       "current_server",
       R"("friendlyName":)"},
      {"requestServers",
       "show servers",
       {Frame("request_directory")},
       {{"request_directory", {Event("report_directory", "[" + kServer + "]")}}},
       "directory",
       R"("public":[{)"},
      {"requestServers",
       "show countries",
       {Frame("request_directory")},
       {{"request_directory", {Event("report_directory", "[]")}}},
       "directory",
       R"({"private":[],"public":[]})"},
      {"updateDirectory",
       "refresh servers",
       {Frame("request_directory", R"({"ignore_cache":true})")},
       {{"request_directory", {Event("report_directory", "[]")}}},
       "directory",
       ""},
  };
}

// The sign-in rows and the connect-method rows each share one set of answers. The account commands
// are spelt out because they differ in frame, title and content.
std::vector<RequestRow> AccountAndConnectMethodRows() {
  // Each sign-in request has its own entry, so one set serves all three rows. The reported state
  // decides the text that is printed: 2 appears as LOGGED_IN and 6 as CONNECTED, which lets the
  // refresh row be told from the two logins.
  const Answers signedIn = {
      {"login", {Event("report_current_state", R"({"state":2})")}},
      {"login_oauth", {Event("report_current_state", R"({"state":2})")}},
      {"update_oauth", {Event("report_current_state", R"({"state":6})")}},
  };
  const Answers serverSettings = {{"set_server_connectbest", {Event("report_server_settings")}}};
  // Builds a row for the preferred connect method, where name is the kind of method and code the
  // location. All locations without a # use the kind "country", even with a city and a number:
  // "connectmethod de berlin 2" sends "country" with "de|berlin|2".
  auto method = [&](const char* function, const std::string& words, const std::string& name,
                    const std::string& code) {
    // The two values are spliced into the JSON text without escaping, so they must hold no quote
    // or backslash. The frames are compared as strings, and the expected payloads list their keys
    // in sorted order.
    return RequestRow{
        function,
        words,
        {Payload("set_server_connectbest",
                 R"({"connect_to_best_method":")" + name + R"(","countryCode":")" + code + "\"}")},
        serverSettings,
        "server_settings",
        ""};
  };
  // "login" without further words requests an activation code, exactly as "activationcode" does.
  // Logging out sends two frames, and the printed document comes from the answer to the second,
  // the state request. Unlike in the connect command, the # of "#de-berlin-2" is not sent: it
  // turns the method into "exact" and leaves "de|berlin|2" as the location.
  return {
      {"requestActivationCode",
       "activationcode",
       {Frame("request_activation_code")},
       {{"request_activation_code",
         {Event("report_activation_code", R"({"activation_code":"ABCD"})")}}},
       "activationcode",
       "ABCD"},
      {"requestActivationCode",
       "login",
       {Frame("request_activation_code")},
       {{"request_activation_code",
         {Event("report_activation_code", R"({"activation_code":"ABCD"})")}}},
       "activationcode",
       "ABCD"},
      {"requestLogin",
       "login user@example.com secret",
       {Payload("login", R"({"password":"secret","username":"user@example.com"})")},
       signedIn,
       "state",
       "LOGGED_IN"},
      {"loginOAuth",
       "login oauth tok",
       {Payload("login_oauth", R"({"oauth":"tok"})")},
       signedIn,
       "state",
       "LOGGED_IN"},
      {"refreshOAuth",
       "refresh oauth tok2",
       {Payload("update_oauth", R"({"oauth":"tok2"})")},
       signedIn,
       "state",
       "CONNECTED"},
      {"requestLogout",
       "logout",
       {Frame("logout"), Frame("request_current_state")},
       {{"request_current_state", {Event("report_current_state", R"({"state":0})")}}},
       "state",
       "LOGGED_OUT"},
      {"requestUserData",
       "show user",
       {Frame("request_accounting_data")},
       {{"request_accounting_data", {Event("report_accounting_data")}}},
       "user",
       ""},
      {"requestServerSettings",
       "show connectmethod",
       {Frame("request_server_settings")},
       {{"request_server_settings", {Event("report_server_settings")}}},
       "server_settings",
       ""},
      method("setConnectMethodAuto", "connectmethod closest", "user", ""),
      method("setConnectMethodAuto", "connectmethod public", "userpublic", ""),
      method("setConnectMethodAuto", "connectmethod private", "userprivate", ""),
      method("setConnectMethodAuto", "connectmethod p2p", "p2p", ""),
      method("setConnectMethodAuto", "connectmethod proxy", "proxy", ""),
      method("setConnectMethodCountry", "connectmethod de", "country", "de"),
      method("setConnectMethodCity", "connectmethod de berlin", "country", "de|berlin"),
      method("setConnectMethodServer", "connectmethod de berlin 2", "country", "de|berlin|2"),
      method("setConnectMethodServer", "connectmethod de-berlin-2", "country", "de|berlin|2"),
      method("setConnectMethodServerExact", "connectmethod #de-berlin-2", "exact", "de|berlin|2"),
  };
}

// Covers the settings commands, which share one report as their answer. That report carries no
// values here, so these rows prove how the words are turned into a payload and not how a setting
// is displayed.
std::vector<RequestRow> ConnectionSettingsRows() {
  const std::vector<std::string> report = {Event("report_connection_settings")};
  // The request name is used twice, in the expected frame and as the key of the answer. If the
  // client sent another name, the frame check would fail and the scripted report would not belong
  // to that request either.
  auto setting = [&](const char* function, const std::string& words, const std::string& name,
                     const std::string& payload) {
    return RequestRow{function, words, {Payload(name, payload)}, {{name, report}}, "settings", ""};
  };
  // "targetconnections 2 4" gives upload before download on the command line, while the payload's
  // sorted keys show download 4 first. A port without a protocol becomes tcp, and a single port
  // has portRangeEnd 0. "ports" alone sends an empty list instead of leaving the list out.
  // Encryption for one adapter uses the same request as the general switch and differs by its
  // guid.
  return {
      {"requestConnectionSettings",
       "show settings",
       {Frame("request_connection_settings")},
       {{"request_connection_settings", report}},
       "settings",
       ""},
      setting("setJumboMtu", "jumbo on", "set_dev_jumbo_packets", R"({"enable":true})"),
      setting("setEncryption", "encryption off", "set_encryption_enabled", R"({"enable":false})"),
      setting("setPacketAggregation", "packetaggr on", "set_packet_aggregation",
              R"({"enable":true})"),
      setting("setHeaderCompression", "headercompression off", "set_header_compression",
              R"({"enable":false})"),
      setting("enableDefaultRoute", "route default on", "set_connection_enable_default_route",
              R"({"enabled":true})"),
      setting("setStartupConnect", "startupconnect on", "set_startup_connect",
              R"({"connect":true})"),
      setting("setMaxRedundantSends", "maxredundant 3", "set_max_redundant_sends",
              R"({"max_redundant":3})"),
      setting("setFixedDelay", "fixeddelay 150", "set_fixed_delay", R"({"delay":150})"),
      setting("setMode", "mode redundant", "set_connection_algorithm", R"({"algorithm":"RD"})"),
      setting("setMode", "mode speed", "set_connection_algorithm", R"({"algorithm":"SP"})"),
      setting("setMode", "mode streaming", "set_connection_algorithm", R"({"algorithm":"STR"})"),
      setting("setTransportMode", "transport tcp-multi", "set_connection_transport",
              R"({"transport_mode":"tcp-multi"})"),
      setting("setTransportMode", "transport auto", "set_connection_transport",
              R"({"transport_mode":"auto"})"),
      setting("setTcpCca", "tcp-cca cubic", "set_tcp_cca", R"({"tcp_cca":"cubic"})"),
      setting("setTcpCca", "tcp-cca westwood", "set_tcp_cca", R"({"tcp_cca":"westwood"})"),
      setting("setTargetNumberOfConnections", "targetconnections 2 4", "set_target_num_connections",
              R"({"download":4,"upload":2})"),
      setting("setConnectionEncryption", "adapter encryption en0 on", "set_encryption_enabled",
              R"({"enable":true,"guid":"en0"})"),
      setting("setOverflowThreshold", "overflow 1.5", "set_overflow_threshold", R"({"speed":1.5})"),
      setting("setPriorityOverflowThreshold", "priorityoverflow 2.5",
              "set_priority_overflow_threshold", R"({"speed":2.5})"),
      setting("setForwardPorts", "ports 192.0.2.1:8080/udp 443", "set_connection_forward_ports",
              R"({"forward_ports":[{"ip":"192.0.2.1","port":8080,"portRangeEnd":0,"proto":"udp"},)"
              R"({"port":443,"portRangeEnd":0,"proto":"tcp"}]})"),
      setting("setForwardPorts", "ports", "set_connection_forward_ports",
              R"({"forward_ports":[]})"),
      setting("setDownstreamSubnets", "subnets 10.0.0.0/8 192.0.2.0/24", "set_downstream_subnets",
              R"({"downstream_subnets":[{"address":"10.0.0.0","prefix_length":8},)"
              R"({"address":"192.0.2.0","prefix_length":24}]})"),
      setting("setMaximumConnectRetry", "connectretry 30", "set_maximum_connect_retry",
              R"({"value":30})"),
      setting("setMaximumTransportRetry", "transportretry 31", "set_maximum_transport_retry",
              R"({"value":31})"),
      setting("setTransportRotationMinutes", "transportrotation 0",
              "set_transport_rotation_minutes", R"({"value":0})"),
  };
}

// Three groups with one kind of report each: directory settings, privacy settings and the adapter
// list. The reports of the first two are bare, so only the adapter rows look at the content of the
// document.
std::vector<RequestRow> DirectoryPrivacyAndAdaptersRows() {
  const std::vector<std::string> directory = {Event("report_directory_settings")};
  const std::vector<std::string> privacy = {Event("report_privacy_settings")};
  // Two adapters on purpose: the adapter commands name en0, yet the rows look for wl0 in the
  // output. That shows the full list is printed and not just the adapter that was changed. The
  // second entry has no name, so an adapter without one has to be printed as well.
  const std::vector<std::string> networks = {
      Event("report_networks", R"([{"guid":"en0","name":"Wired"},{"guid":"wl0"}])")};
  // Builds a row for a command that changes one adapter and is answered with the adapter list. The
  // payload is written out by each caller because the key for the adapter differs: some requests
  // call it "network", others "guid".
  auto adapter = [&](const char* function, const std::string& words, const std::string& name,
                     const std::string& payload) {
    return RequestRow{function,           words,      {Payload(name, payload)},
                      {{name, networks}}, "adapters", R"("adapterID":"wl0")"};
  };
  // Resetting the directory or the gateway sends the same request as setting it, but without a
  // payload. "esni off" merely reads the directory settings; "esni on" is among the failing rows.
  // One rate limit applies to both directions, and of two the first is the download: "unlimited
  // 500" gives downloadBps 0 and uploadBps 500. The directional mode is the other way round,
  // upload first. A monthly limit of "unlimited" sends max 0 and resetDay 0 and drops the word
  // after it.
  return {
      {"requestDirectory",
       "show directory",
       {Frame("request_directory_url")},
       {{"request_directory_url", directory}},
       "directory_settings",
       ""},
      {"setDirectory",
       "directory dir.example.com",
       {Payload("set_directory_domain", R"({"domain":"dir.example.com"})")},
       {{"set_directory_domain", directory}},
       "directory_settings",
       ""},
      {"resetDirectory",
       "directory",
       {Frame("set_directory_domain")},
       {{"set_directory_domain", directory}},
       "directory_settings",
       ""},
      {"setGateway",
       "gateway https://gw.example.com",
       {Payload("set_directory_gateway_uri", R"({"url":"https://gw.example.com"})")},
       {{"set_directory_gateway_uri", directory}},
       "directory_settings",
       ""},
      {"resetGateway",
       "gateway",
       {Frame("set_directory_gateway_uri")},
       {{"set_directory_gateway_uri", directory}},
       "directory_settings",
       ""},
      {"setEsniEnabled",
       "esni off",
       {Frame("request_directory_url")},
       {{"request_directory_url", directory}},
       "directory_settings",
       ""},
      {"requestPrivacySettings",
       "show privacy",
       {Frame("request_privacy_settings")},
       {{"request_privacy_settings", privacy}},
       "privacy_settings",
       ""},
      {"setRequestToDisableDoH",
       "privacy requestToDisableDoH on",
       {Payload("set_request_to_disable_doh", R"({"request_to_disable_doh":true})")},
       {{"set_request_to_disable_doh", privacy}},
       "privacy_settings",
       ""},
      {"setAdvancedIspStats",
       "privacy advancedIspStats on",
       {Payload("set_advanced_isp_stats", R"({"enable":true})")},
       {{"set_advanced_isp_stats", privacy}},
       "privacy_settings",
       ""},
      {"setAppAnalytics",
       "privacy appAnalytics off",
       {Payload("set_privacy_app_analytics", R"({"app_analytics":false})")},
       {{"set_privacy_app_analytics", privacy}},
       "privacy_settings",
       ""},
      {"setDnsServers",
       "dns 192.0.2.53 2001:db8::53",
       {Payload("set_dns_servers", R"({"dns_addresses":["192.0.2.53","2001:db8::53"]})")},
       {{"set_dns_servers", privacy}},
       "privacy_settings",
       ""},
      {"setDnsServers",
       "dns",
       {Payload("set_dns_servers", R"({"dns_addresses":[]})")},
       {{"set_dns_servers", privacy}},
       "privacy_settings",
       ""},
      {"setResidentialProxyEnabled",
       "residentialproxy on",
       {Payload("set_residential_proxy_enabled", R"({"enable":true})")},
       {{"set_residential_proxy_enabled", privacy}},
       "privacy_settings",
       ""},
      {"requestAdapters",
       "show adapters",
       {Frame("request_networks")},
       {{"request_networks", networks}},
       "adapters",
       R"("adapterID":"wl0")"},
      adapter("setAdapterPriority", "adapter priority en0 backup", "set_network_priority",
              R"({"network":"en0","priority":2})"),
      adapter("setAdapterRateLimit", "adapter ratelimit en0 1000", "set_network_ratelimit",
              R"({"downloadBps":1000,"network":"en0","uploadBps":1000})"),
      adapter("setAdapterRateLimit", "adapter ratelimit en0 unlimited 500", "set_network_ratelimit",
              R"({"downloadBps":0,"network":"en0","uploadBps":500})"),
      adapter("setAdapterMonthlyDataLimit", "adapter datalimit monthly en0 5 6",
              "set_network_limit", R"({"max":5,"network":"en0","resetDay":6})"),
      adapter("disableAdapterMonthlyDataLimit", "adapter datalimit monthly en0 unlimited x",
              "set_network_limit", R"({"max":0,"network":"en0","resetDay":0})"),
      adapter("setAdapterDailyDataLimit", "adapter datalimit daily en0 7",
              "set_network_daily_limit", R"({"max":7,"network":"en0"})"),
      adapter("disableAdapterDailyDataLimit", "adapter datalimit daily en0 unlimited",
              "set_network_daily_limit", R"({"max":0,"network":"en0"})"),
      adapter("addAdapterDailyDataLimitBoost", "adapter datalimit dailyboost en0 8",
              "add_net_daily_limit_boost", R"({"network":"en0","value":8})"),
      adapter("setAdapterOverlimitRatelimit", "adapter overlimitratelimit en0 9",
              "set_network_overlimit_rate", R"({"bps":9,"network":"en0"})"),
      adapter("setAdapterDirectionalMode", "adapter directionalmode en0 on strict_off",
              "set_network_directional_modes",
              R"({"download":"strict_off","network":"en0","upload":"on"})"),
      adapter("resetAdapterUsage", "adapter resetusage en0", "reset_network_usage",
              R"({"guid":"en0"})"),
      adapter("removeAdapter", "adapter remove en0", "remove_adapter", R"({"guid":"en0"})"),
  };
}

// The path goes into both the command line and the expected JSON text, without escaping, so it
// must not hold a quote or a backslash. Only the log report row uses it; the coverage test reads
// nothing but the function names and therefore needs no file.
std::vector<RequestRow> DiagnosticsAndLogsRows(const std::string& log) {
  // Also the answer to the stream test, whose document therefore has the title "speedtest" too.
  const std::vector<std::string> speed = {Event("report_speedtest_results")};
  // A speed test with one word sends it as the guid; with two words the frame has no payload at
  // all. The numbers of "log daemon 1000 2 3 warn" are, in order, file_size, files_per_daemon and
  // total_files, with the level last, although the sorted payload shows the level before
  // total_files. The log report takes the address, the message and then the file.
  return {
      {"requestStreamingStats",
       "stats streaming",
       {Frame("request_streaming_stats")},
       {{"request_streaming_stats", {Event("report_streaming_stats")}}},
       "streaming_stats",
       ""},
      {"requestLastDisconnectEvent",
       "show disconnect",
       {Frame("request_disconnect_reason")},
       {{"request_disconnect_reason", {Event("report_disconnect_reason")}}},
       "disconnect_reason",
       ""},
      {"requestSpeedTestResults",
       "show speedtest",
       {Frame("request_speedtest_results")},
       {{"request_speedtest_results", speed}},
       "speedtest",
       ""},
      {"startSpeedtest",
       "speedtest en0",
       {Payload("speedtest", R"({"guid":"en0"})")},
       {{"speedtest", speed}},
       "speedtest",
       ""},
      {"startSpeedtest",
       "speedtest a b",
       {Frame("speedtest")},
       {{"speedtest", speed}},
       "speedtest",
       ""},
      {"startStreamtest",
       "streamtest en0",
       {Payload("streamtest", R"({"guid":"en0"})")},
       {{"streamtest", speed}},
       "speedtest",
       ""},
      {"requestSystemData",
       "show systemdata",
       {Frame("request_system_data")},
       {{"request_system_data", {Event("report_system_data", R"({"model":"Box 1"})")}}},
       "system_data",
       "Box 1"},
      {"requestCaptivePortalCheck",
       "captiveportal check",
       {Frame("check_captive_networks")},
       {{"check_captive_networks", {Event("report_captive_networks", "[]")}}},
       "captiveportal_check",
       ""},
      {"setCaptivePortalLoginOff",
       "captiveportal login off",
       {Payload("set_cplogin_enable", R"({"enable":false})")},
       {{"set_cplogin_enable", {Event("report_cplogin_network")}}},
       "captiveportal_login",
       ""},
      {"setCaptivePortalLoginOn",
       "captiveportal login on en0",
       {Payload("set_cplogin_enable", R"({"enable":true,"network":"en0"})")},
       {{"set_cplogin_enable", {Event("report_cplogin_network")}}},
       "captiveportal_login",
       ""},
      {"requestLogSettings",
       "show logsettings",
       {Frame("request_log_settings")},
       {{"request_log_settings", {Event("report_log_settings")}}},
       "log_settings",
       ""},
      {"logDaemon",
       "log daemon 1000 2 3 warn",
       {Payload("set_daemon_log_settings",
                R"({"daemon":{"file_size":1000,"files_per_daemon":2,"log_level":"warn",)"
                R"("total_files":3}})")},
       {{"set_daemon_log_settings", {Event("report_log_settings")}}},
       "log_settings",
       ""},
      {"logReport",
       "log report a@example.com hello " + log,
       {Payload("send_log_report",
                R"({"email":"a@example.com","filename":")" + log + R"(","message":"hello"})")},
       {{"send_log_report", {Event("report_log_result", R"({"result":true})")}}},
       "log_report",
       ""},
  };
}

// All rows but the last expect the same settings document, so a helper derives their answers from
// their frames. Codes that the engine reports for a failed connection are covered by
// SafeBrowsingConnectErrors.
std::vector<RequestRow> SafeBrowsingRows() {
  const std::vector<std::string> settings = {
      Event("report_safe_browsing_settings", R"({"initialized":true,"enabled":true})")};
  // Takes the frames by value because they are moved into the row at the end. The answers have to
  // be built before that move, since afterwards the vector must not be read any more.
  auto call = [&](const char* function, const std::string& words, std::vector<std::string> frames) {
    Answers answers;
    // Every expected frame gets an answer, so a command that sends two requests, such as start or
    // stop, has both of them answered.
    for (const std::string& frame : frames) {
      // Cuts the request name out of the frame. A frame starts with a bracket and a quote, so the
      // name begins at index 2 and ends before the next quote. For enable_safe_browsing that quote
      // is at index 22, and 22 - 2 gives the 20 characters of the name.
      answers.push_back({frame.substr(2, frame.find('"', 2) - 2), settings});
    }
    return RequestRow{
        function, words, std::move(frames), answers, "safebrowsing_settings", R"("enabled":true)"};
  };
  // The words "4 5 6" are retries, delay and timeout, so the sorted payload reads delay 5, retries
  // 4, timeout 6; without the words all three are 0. Switching the automatic report off sends
  // interval 0 even though 30 was given. Start and stop both send the enable request before the
  // initialize request. The statistics row is written out because its answer and title are not the
  // settings.
  return {
      call("initSafeBrowsing", "safebrowsing initialize c",
           {Payload("initialize_safe_browsing", R"({"config":"c"})")}),
      call("setSafeBrowsingConfig", "safebrowsing config c2",
           {Payload("set_safe_browsing_config", R"({"config":"c2"})")}),
      call("setSafeBrowsingEnabled", "safebrowsing enable on",
           {Payload("enable_safe_browsing", R"({"enable":true})")}),
      call("setSafeBrowsingLogLevel", "safebrowsing loglevel warning",
           {Payload("set_safe_browsing_log_level", R"({"log_level":"warning"})")}),
      call(
          "setSafeBrowsingSafeNetworkOverride", "safebrowsing override unsafe",
          {Payload("set_safe_browsing_safe_network_override", R"({"network_override":"unsafe"})")}),
      call("refreshSafeBrowsingToken", "safebrowsing token t",
           {Payload("safe_browsing_token_refresh", R"({"token":"t"})")}),
      call(
          "reportSafeBrowsingHomeNetwork", "safebrowsing homenetwork",
          {Payload("safe_browsing_report_home_network", R"({"delay":0,"retries":0,"timeout":0})")}),
      call(
          "reportSafeBrowsingHomeNetwork", "safebrowsing homenetwork 4 5 6",
          {Payload("safe_browsing_report_home_network", R"({"delay":5,"retries":4,"timeout":6})")}),
      call("sendSafeBrowsingReport", "safebrowsing report 4 5 6",
           {Payload("safe_browsing_report", R"({"delay":5,"retries":4,"timeout":6})")}),
      call("setSafeBrowsingAutoReport", "safebrowsing autoreport on 60",
           {Payload("set_safe_browsing_auto_report", R"({"enable":true,"interval":60})")}),
      call("setSafeBrowsingAutoReport", "safebrowsing autoreport off 30",
           {Payload("set_safe_browsing_auto_report", R"({"enable":false,"interval":0})")}),
      call("getSafeBrowsingSettings", "safebrowsing settings",
           {Frame("request_safe_browsing_settings")}),
      call("startSafeBrowsing", "safebrowsing start c",
           {Payload("enable_safe_browsing", R"({"enable":true})"),
            Payload("initialize_safe_browsing", R"({"config":"c"})")}),
      call("stopSafeBrowsing", "safebrowsing stop",
           {Payload("enable_safe_browsing", R"({"enable":false})"),
            Payload("initialize_safe_browsing", R"({"config":""})")}),
      {"getSafeBrowsingStats",
       "safebrowsing stats",
       {Frame("request_safe_browsing_stats")},
       {{"request_safe_browsing_stats", {Event("report_safe_browsing_stats", R"({"max":9})")}}},
       "safebrowsing_stats",
       R"("max":9)"},
  };
}

// Three features with the same kinds of lists: local proxy, firewall and streaming. Each has its
// own report, and each request that changes a list carries the complete list, even an empty one,
// as the firewall domains row shows.
std::vector<RequestRow> RuleListsAndTheirSwitchesRows() {
  const std::vector<std::string> proxy = {Event("report_localproxy_settings")};
  const std::vector<std::string> firewall = {Event("report_firewall_settings")};
  const std::vector<std::string> streaming = {Event("report_streaming_settings")};
  // Takes the report and the title as separate parameters because one report can be printed under
  // two titles. A row whose request has no payload passes the JSON text null.
  auto row = [](const char* function, const std::string& words, const std::string& name,
                const std::string& payload, const std::vector<std::string>& report,
                const std::string& title) {
    return RequestRow{function, words, {Frame(name, payload)}, {{name, report}}, title, ""};
  };
  // The payload that "80 1000-2000/udp" must produce, shared by the ports rows of all three
  // features. The single port gets tcp and portRangeEnd 0; the range is split into port 1000 and
  // portRangeEnd 2000.
  const std::string ports = R"({"ports":[{"port":80,"portRangeEnd":0,"proto":"tcp"},)"
                            R"({"port":1000,"portRangeEnd":2000,"proto":"udp"}]})";
  // "show localproxy" and "show streamingbypass" send the same request and get the same report;
  // the command alone decides the title. "streamingbypass service" either switches one named
  // service or, with just "disable", the whole watch list, and these are different requests. The
  // word "extra" after "localproxy on" must leave no trace in the frame.
  return {
      row("requestLocalProxySettings", "show localproxy", "request_localproxy_settings", "null",
          proxy, "localproxy_settings"),
      row("setLocalProxyEnabled", "localproxy on extra", "set_localproxy_enabled",
          R"({"enabled":true})", proxy, "localproxy_settings"),
      row("requestStreamingBypass", "show streamingbypass", "request_localproxy_settings", "null",
          proxy, "streamingbypass_settings"),
      row("setStreamingBypass", "streamingbypass service Video on",
          "set_localproxy_domainwatchlist_enable", R"({"enabled":true,"title":"Video"})", proxy,
          "streamingbypass_settings"),
      row("setLocalProxyGlobalDomainWatchlistEnable", "streamingbypass service disable",
          "set_localproxy_bypass", R"({"watchlistEnabled":false})", proxy,
          "streamingbypass_settings"),
      row("setLocalProxyDomains", "streamingbypass domains set a.example b.example",
          "set_localproxy_domains", R"({"domains":["a.example","b.example"]})", proxy,
          "streamingbypass_settings"),
      row("setLocalProxyIPv4", "streamingbypass ipv4 set 192.0.2.1", "set_localproxy_ipv4",
          R"({"ipv4":["192.0.2.1"]})", proxy, "streamingbypass_settings"),
      row("setLocalProxyIPv6", "streamingbypass ipv6 set 2001:db8::1", "set_localproxy_ipv6",
          R"({"ipv6":["2001:db8::1"]})", proxy, "streamingbypass_settings"),
      row("setLocalProxyPorts", "streamingbypass ports set 80 1000-2000/udp",
          "set_localproxy_ports", ports, proxy, "streamingbypass_settings"),
      row("requestFirewallSettings", "show firewall", "request_firewall_settings", "null", firewall,
          "firewall_settings"),
      row("setFirewallMode", "firewall mode denylist", "set_firewall_mode",
          R"({"mode":"denylist"})", firewall, "firewall_settings"),
      row("setFirewallDomains", "firewall domains set", "set_firewall_domains", R"({"domains":[]})",
          firewall, "firewall_settings"),
      row("setFirewallIPv4", "firewall ipv4 set 192.0.2.1 198.51.100.7", "set_firewall_ipv4",
          R"({"ipv4":["192.0.2.1","198.51.100.7"]})", firewall, "firewall_settings"),
      row("setFirewallIPv6", "firewall ipv6 set ::1", "set_firewall_ipv6", R"({"ipv6":["::1"]})",
          firewall, "firewall_settings"),
      row("setFirewallPorts", "firewall ports set 80 1000-2000/udp", "set_firewall_ports", ports,
          firewall, "firewall_settings"),
      row("requestStreamingSettings", "show streaming", "request_streaming_settings", "null",
          streaming, "streaming_settings"),
      row("setStreamingDomains", "streaming domains set a.example", "set_streaming_domains",
          R"({"domains":["a.example"]})", streaming, "streaming_settings"),
      row("setStreamingIPv4", "streaming ipv4 set 192.0.2.1", "set_streaming_ipv4",
          R"({"ipv4":["192.0.2.1"]})", streaming, "streaming_settings"),
      row("setStreamingIPv6", "streaming ipv6 set 2001:db8::1", "set_streaming_ipv6",
          R"({"ipv6":["2001:db8::1"]})", streaming, "streaming_settings"),
      row("setStreamingPorts", "streaming ports set 80 1000-2000/udp", "set_streaming_ports", ports,
          streaming, "streaming_settings"),
  };
}

// The engine edits the fixed-delay and residential-proxy lists itself: each verb sends one rule
// with its change method.
std::vector<RequestRow> TrafficRulesRows() {
  // The same reply serves all rows, including those for the residential proxy, which is why they
  // look for fixed_delay_domains as well. The output check shows that the reply was printed; what
  // the command asked for is checked by the frame.
  const std::vector<std::string> rules = {
      Event("report_traffic_rules", R"([{"id":"fixed_delay_domains"}])")};
  // Builds a row for one rule change. The caller gives the action type, the change method, the
  // condition as JSON text and the id of the rule; the remaining structure is the same for all
  // verbs and lists.
  auto rule = [&](const char* function, const std::string& words, const std::string& action,
                  const std::string& change, const std::string& condition, const std::string& id) {
    // The payload always holds one rule with one action and one condition. The verb shows up only
    // in "change": set sends "replace", add sends "update" and rem sends "remove", while the
    // condition and the id stay the same for all three.
    const std::string payload = R"({"rules":[{"actions":[{"type":")" + action +
                                R"("}],"change":")" + change + R"(","conditions":[)" + condition +
                                R"(],"conditions_logic":"OR","id":")" + id + "\"}]}";
    return RequestRow{function,
                      words,
                      {Frame("set_traffic_rules", payload)},
                      {{"set_traffic_rules", rules}},
                      "traffic_rules",
                      "fixed_delay_domains"};
  };
  const std::string domains = R"({"type":"domains","value":["a.example"]})";
  // IPv4 and IPv6 addresses share one condition here, in the order typed, whereas the firewall,
  // streaming and bypass lists have separate requests for the two families.
  const std::string ips = R"({"type":"ips","value":["192.0.2.1","2001:db8::1"]})";
  // An icmp rule keeps its protocol.
  const std::string ports = R"({"type":"ports","value":[{"port":80,"proto":"tcp"},)"
                            R"({"port":1,"portRangeEnd":9,"proto":"icmp"}]})";
  // "show pep" is a second spelling of "show trafficrules" and sends the same request. The ports
  // differ from the other port lists in one detail: a single port has no portRangeEnd here instead
  // of a 0. Each list is tried with all three verbs, so a verb mapped to the wrong change method
  // fails in exactly one row.
  return {
      {"requestTrafficRules",
       "show trafficrules",
       {Frame("request_traffic_rules")},
       {{"request_traffic_rules", rules}},
       "traffic_rules",
       "fixed_delay_domains"},
      {"requestTrafficRules",
       "show pep",
       {Frame("request_traffic_rules")},
       {{"request_traffic_rules", rules}},
       "traffic_rules",
       ""},
      rule("setFixedDelayDomains", "fixeddelay domains set a.example", "fixed_delay", "replace",
           domains, "fixed_delay_domains"),
      rule("addFixedDelayDomains", "fixeddelay domains add a.example", "fixed_delay", "update",
           domains, "fixed_delay_domains"),
      rule("remFixedDelayDomains", "fixeddelay domains rem a.example", "fixed_delay", "remove",
           domains, "fixed_delay_domains"),
      rule("setFixedDelayIPs", "fixeddelay ips set 192.0.2.1 2001:db8::1", "fixed_delay", "replace",
           ips, "fixed_delay_ips"),
      rule("addFixedDelayIPs", "fixeddelay ips add 192.0.2.1 2001:db8::1", "fixed_delay", "update",
           ips, "fixed_delay_ips"),
      rule("remFixedDelayIPs", "fixeddelay ips rem 192.0.2.1 2001:db8::1", "fixed_delay", "remove",
           ips, "fixed_delay_ips"),
      rule("setFixedDelayPorts", "fixeddelay ports set 80 1-9/icmp", "fixed_delay", "replace",
           ports, "fixed_delay_ports"),
      rule("addFixedDelayPorts", "fixeddelay ports add 80 1-9/icmp", "fixed_delay", "update", ports,
           "fixed_delay_ports"),
      rule("remFixedDelayPorts", "fixeddelay ports rem 80 1-9/icmp", "fixed_delay", "remove", ports,
           "fixed_delay_ports"),
      rule("setResidentialProxyPorts", "residentialproxy ports set 80 1-9/icmp",
           "residential_proxy", "replace", ports, "residential_proxy_ports"),
      rule("addResidentialProxyPorts", "residentialproxy ports add 80 1-9/icmp",
           "residential_proxy", "update", ports, "residential_proxy_ports"),
      rule("remResidentialProxyPorts", "residentialproxy ports rem 80 1-9/icmp",
           "residential_proxy", "remove", ports, "residential_proxy_ports"),
  };
}

// The commands fall into groups by the report that answers them, settings, shares, pairing,
// discovery and peer status, and each group has its own title. Helpers build the first three; the
// discovery and connect rows are written out.
std::vector<RequestRow> NetworkSharingRows() {
  const std::vector<std::string> settings = {Event("report_networksharing_settings")};
  const std::vector<std::string> shares = {Event("report_networksharing_sharesavailable")};
  const std::vector<std::string> discovery = {Event("report_networksharing_discovery")};
  // A code that names the host "host-1".
  const std::string code = "eyJ1IjoiaG9zdC0xIn0=";
  // For commands answered with the sharing settings. The request name serves as both the expected
  // frame and the key of the answer.
  auto setting = [&](const char* function, const std::string& words, const std::string& name,
                     const std::string& payload) {
    return RequestRow{
        function, words, {Frame(name, payload)}, {{name, settings}}, "networksharing_settings", ""};
  };
  // For commands about known peers. Changing a peer's flag is answered with the list of available
  // shares and not with the settings, hence the different title.
  auto peer = [&](const char* function, const std::string& words, const std::string& name,
                  const std::string& payload) {
    return RequestRow{
        function, words, {Frame(name, payload)}, {{name, shares}}, "networksharing_availableshares",
        ""};
  };
  // For the pairing commands. All are answered with the same change event for peer p1 and printed
  // under the title of a pair request, whichever of them was sent.
  auto pair = [&](const char* function, const std::string& words, const std::string& name,
                  const std::string& payload) {
    return RequestRow{
        function,
        words,
        {Frame(name, payload)},
        {{name, {Event("report_networksharing_peer_pair_change", R"({"uuid":"p1"})")}}},
        "networksharing_pairrequest",
        ""};
  };
  // Both connect rows look for host-1 in the output, and this event supplies it. It is the host
  // named by the connect code and by the reconnect command, so the three have to be changed
  // together.
  const std::string authenticated = R"({"uuid":"host-1","peerStatus":2})";
  // Some commands share a request and differ in a value: "sameUserAutoPair on" sends the
  // autoPairBehavior request with "auto_user_team", and "peer reject" sends the allow request with
  // false. The peer switches take the uuid before on or off. The rows with the word "extra" check
  // that a surplus word does not change the frame.
  return {
      setting("requestNetworkSharingSettings", "networksharing settings extra",
              "request_networksharing_settings", "null"),
      setting("setNetworkSharingClientEnabled", "networksharing set client on",
              "set_networksharing_client_enabled", R"({"client_enabled":true})"),
      setting("setNetworkSharingDisplayname", "networksharing set displayname Laptop",
              "set_networksharing_display_name", R"({"display_name":"Laptop"})"),
      setting("setNetworkSharingPairRequestBehavior",
              "networksharing set pairRequestBehavior reject",
              "set_networksharing_ffvc_zthjtkj_behavior", R"({"ffvc_zthjtkj_behavior":"reject"})"),
      setting("setAutoPairBehavior", "networksharing set autoPairBehavior auto_user",
              "set_networksharing_auto_pair_behavior", R"({"auto_pair_behavior":"auto_user"})"),
      setting("setAutoPairBehavior", "networksharing set sameUserAutoPair on",
              "set_networksharing_auto_pair_behavior",
              R"({"auto_pair_behavior":"auto_user_team"})"),
      setting("setAlwaysOnDiscovery", "networksharing set alwaysOnDiscovery off",
              "set_networksharing_always_on_discovery", R"({"always_on_discovery":false})"),
      {"requestNetworkSharingDiscovery",
       "networksharing discovery",
       {Frame("get_networksharing_discovery")},
       {{"get_networksharing_discovery", discovery}},
       "networksharing_discovery",
       ""},
      {"startNetworkSharingDiscovery",
       "networksharing startdiscovery",
       {Frame("start_networksharing_discovery")},
       {{"start_networksharing_discovery", discovery}},
       "networksharing_discovery",
       ""},
      peer("requestNetworkSharingAvailableShares", "networksharing availableshares",
           "request_networksharing_sharesavailable", "null"),
      peer("setNetworksharingPeerAutoReconnect", "networksharing set peer autoreconnect p on",
           "set_networksharing_peer_auto_reconnect", R"({"allow":true,"uuid":"p"})"),
      peer("setNetworksharingPeerAllowHost", "networksharing set peer allowhost p off",
           "set_networksharing_peer_allow_as_host", R"({"allow":false,"uuid":"p"})"),
      peer("setNetworksharingPeerAllowClient", "networksharing set peer allowclient p on",
           "set_networksharing_peer_allow_as_client", R"({"allow":true,"uuid":"p"})"),
      {"connectNetworkSharingViaConnectCode",
       "networksharing connect " + code,
       {Frame("connect_to_networkshare_connectcode", R"({"connect_code":")" + code + "\"}")},
       {{"connect_to_networkshare_connectcode",
         {Event("report_networksharing_peer_status_change", authenticated)}}},
       "networksharing_peer_status_change",
       "host-1"},
      {"reconnectNetworkSharing",
       "networksharing reconnect host-1",
       {Frame("reconnect_to_networkshare", R"({"uuid":"host-1"})")},
       {{"reconnect_to_networkshare",
         {Event("report_networksharing_peer_status_change", authenticated)}}},
       "networksharing_peer_status_change",
       "host-1"},
      pair("requestNetworkSharingPair", "networksharing peer request p1",
           "request_networksharing_pair", R"({"uuid":"p1"})"),
      pair("allowNetworkSharingPair", "networksharing peer allow p1 extra",
           "allow_networksharing_pair", R"({"allow":true,"uuid":"p1"})"),
      pair("allowNetworkSharingPair", "networksharing peer reject p1", "allow_networksharing_pair",
           R"({"allow":false,"uuid":"p1"})"),
      pair("unpairNetworkSharingPeer", "networksharing peer unpair p1",
           "unpair_networksharing_peer", R"({"uuid":"p1"})"),
  };
}

// Rows whose call fails: the error document on standard error, status 1, nothing on standard
// output.
struct FailedRow {
  // Counted by the coverage test together with the functions of the other tables, so a call that
  // can only fail still needs its row here.
  const char* function;
  // Run with -s but without -t, which is why the expected error is the bare document and has no
  // title.
  std::string words;
  // Empty for a call that is refused before anything is sent. The comparison then also proves that
  // no request reached the engine.
  std::vector<std::string> frames;
  Answers answers;
  // The complete text of standard error. Unlike the "shows" part of a successful row it is
  // compared as a whole, so a change in wording or layout fails the row.
  std::string err;
};

// Two kinds of failure: calls that the client itself refuses as not supported on the platform, and
// one call that the engine answers with an error.
std::vector<FailedRow> FailedRows() {
  const std::string platform =
      ErrorLine(3844, "Platform does not support this call", "Platform does not support this call");
  // The engine's refusal of the setting, written as a raw frame. Its type 11 and its msg come back
  // as the first two parts of the expected error line, and its "setting" is the name of the
  // request that was refused.
  const std::string locked = R"(["report_settings_error",{"setting":"set_dev_jumbo_packets",)"
                             R"("type":11,"msg":"Locked by your team"}])";
  // The unsupported calls are given complete, plausible arguments, so that they fail because of
  // the platform and not because of the command line. In the last row the request is sent first,
  // so it expects both a frame and an error.
  return {
      {"requestDscpSettings", "show dscp", {}, {}, platform},
      {"setDscpMonitoringTags", "dscp monitor 46 0", {}, {}, platform},
      {"setDscpQueues", "dscp queues set 46 on off 3", {}, {}, platform},
      {"addDscpQueues",
       "dscp queues add 46 priority on replication off retransmissions 3",
       {},
       {},
       platform},
      {"remDscpQueues", "dscp queues rem 46", {}, {}, platform},
      {"setNetworkSharingHostEnabled", "networksharing set host on", {}, {}, platform},
      {"setNetworkSharingHostTunnelRateLimit",
       "networksharing set hostTunnelRateLimit 1000",
       {},
       {},
       platform},
      {"setEsniEnabled", "esni on", {}, {}, platform},
      {"setJumboMtu",
       "jumbo on",
       {Frame("set_dev_jumbo_packets", R"({"enable":true})")},
       {{"set_dev_jumbo_packets", {locked}}},
       ErrorLine(11, "Locked by your team", "Setting locked by server configuration")},
  };
}

TEST(CliRequestsTest, StateConnectionAndServers) { RunRows(StateConnectionAndServersRows()); }
TEST(CliRequestsTest, AccountAndConnectMethod) { RunRows(AccountAndConnectMethodRows()); }
TEST(CliRequestsTest, ConnectionSettings) { RunRows(ConnectionSettingsRows()); }
TEST(CliRequestsTest, DirectoryPrivacyAndAdapters) { RunRows(DirectoryPrivacyAndAdaptersRows()); }
// The log report names a file, so this test creates a real one before its rows run. The folder is
// declared first and lives until the end of the test, which keeps the path usable for the whole of
// RunRows.
TEST(CliRequestsTest, DiagnosticsAndLogs) {
  TempDir folder;
  const std::string log = folder.File("report.log");
  // An ASSERT, since the log report row would say nothing about the client if the file could not
  // be written.
  ASSERT_TRUE(WriteFileText(log, "log lines\n"));
  RunRows(DiagnosticsAndLogsRows(log));
}
TEST(CliRequestsTest, SafeBrowsing) { RunRows(SafeBrowsingRows()); }
TEST(CliRequestsTest, RuleListsAndTheirSwitches) { RunRows(RuleListsAndTheirSwitchesRows()); }
TEST(CliRequestsTest, TrafficRules) { RunRows(TrafficRulesRows()); }
TEST(CliRequestsTest, NetworkSharing) { RunRows(NetworkSharingRows()); }

// The counterpart of RunRows for failing calls. Output and error are compared as complete texts,
// which also shows that a failed call leaves standard output empty.
TEST(CliRequestsTest, FailedCallsPrintTheErrorDocument) {
  const std::vector<FailedRow> rows = FailedRows();
  const std::vector<EngineRun> runs = InTurn(rows, [](const FailedRow& row) {
    return RunInProcessAgainstEngine("-s " + row.words, row.answers);
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    const FailedRow& row = rows[i];
    const EngineRun& run = runs[i];
    SCOPED_TRACE(row.words);
    EXPECT_EQ(run.frames, row.frames);
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, "");
    EXPECT_EQ(run.outcome.err, row.err);
  }
}

// Disconnecting with and without a reason, through the program.
TEST(CliRequestsTest, Disconnect) {
  // Has no function name, as there is a single function behind all rows; the coverage test adds
  // requestDisconnect by hand for this reason.
  struct Row {
    // A list and not one string, so that each word reaches the program as exactly the argument
    // written here.
    std::vector<std::string> words;
    std::string frame;
  };
  // Without a reason the client sends its own, "cli_disconnect"; a given reason such as "sleep" is
  // sent as typed.
  const std::vector<Row> rows = {
      {{"disconnect"},
       Frame("server_disconnect", R"({"extendedDisconnectReason":"cli_disconnect"})")},
      {{"disconnect", "sleep"},
       Frame("server_disconnect", R"({"extendedDisconnectReason":"sleep"})")},
      {{"disconnect", ""}, Frame("server_disconnect")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words.back());
    const Answers answers = {
        {"server_disconnect", {Event("report_current_state", R"({"state":2})")}}};
    std::vector<std::string> words = {"-s"};
    // Appended after the switch, so the first row runs as: -s disconnect.
    words.insert(words.end(), row.words.begin(), row.words.end());
    // Unlike the tables above, this starts the program itself. The last argument matches the one
    // frame that each row expects.
    const EngineRun run = RunAgainstEngine(words, answers, 1);
    EXPECT_EQ(run.frames, std::vector<std::string>{row.frame});
    EXPECT_EQ(run.outcome.status, 0);
    // There is no -t here, so the state document stands alone, without the title and brackets. The
    // state 2 of the scripted answer is printed as LOGGED_IN.
    EXPECT_EQ(run.outcome.out, "{\"state\":\"LOGGED_IN\"}\n");
  }
}

// The safe-browsing connect error: the initialising calls fail with it, the report calls only
// for codes other than 0 and 17, and the other calls print their settings.
TEST(CliRequestsTest, SafeBrowsingConnectErrors) {
  // One command for which the engine reports a connect error. The status and the title together
  // tell whether the client took that error as the result of the call.
  struct Row {
    std::string words;
    // The request that is answered with the error. For "start", which sends two requests, it is
    // the second one, so that the first can still succeed.
    std::string request;
    int code;
    int status;
    std::string title;
  };
  // Code 17 appears twice to show the difference: the token call ends with status 1, the report
  // call with 0. Code 0 likewise fails the initialize call but not the report. Code 5 fails the
  // home network report, while "start" with the same code ends with status 0 and prints the
  // settings it received for its enable request.
  const std::vector<Row> rows = {
      {"safebrowsing initialize c", "initialize_safe_browsing", 0, 1, "safebrowsing_connect_error"},
      {"safebrowsing token t", "safe_browsing_token_refresh", 17, 1, "safebrowsing_connect_error"},
      {"safebrowsing report", "safe_browsing_report", 17, 0, "safebrowsing_connect_error"},
      {"safebrowsing report", "safe_browsing_report", 0, 0, "safebrowsing_connect_error"},
      {"safebrowsing homenetwork", "safe_browsing_report_home_network", 5, 1,
       "safebrowsing_connect_error"},
      {"safebrowsing start c", "initialize_safe_browsing", 5, 0, "safebrowsing_settings"},
  };
  const std::vector<EngineRun> runs = InTurn(rows, [](const Row& row) {
    const std::string error =
        Event("report_safe_browsing_connect_error",
              R"({"error":)" + std::to_string(row.code) + R"(,"safebro_msg":"unreachable"})");
    // The enable request always has its settings answer, although among these rows only "start"
    // needs it. That keeps one set of answers for all rows.
    const Answers answers = {{row.request, {error}},
                             {"enable_safe_browsing", {Event("report_safe_browsing_settings")}}};
    return RunInProcessAgainstEngine("-s -t " + row.words, answers);
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const EngineRun& run = runs[i];
    // The code is part of the trace because "safebrowsing report" is run twice with different
    // codes.
    SCOPED_TRACE(row.words + " " + std::to_string(row.code));
    EXPECT_EQ(run.outcome.status, row.status);
    EXPECT_EQ(run.outcome.out.rfind("[\"" + row.title + "\",", 0), 0u) << run.outcome.out;
    // Holds for the rows with status 1 too: a connect error is a document on standard output, in
    // contrast to the failed calls above, whose error goes to standard error.
    EXPECT_EQ(run.outcome.err, "");
  }
}

// Every request function of the tables is reached by some row.
TEST(CliRequestsTest, EveryRequestFunctionHasARow) {
  // Starts with the one function whose test keeps its own table without function names. A set,
  // because many functions have several rows and one is enough.
  std::set<std::string> reached = {"requestDisconnect"};
  // The braces form an initializer list, whose elements must all have the same type. The failing
  // rows have another type and therefore get a loop of their own below.
  for (const auto& rows :
       {StateConnectionAndServersRows(), AccountAndConnectMethodRows(), ConnectionSettingsRows(),
        DirectoryPrivacyAndAdaptersRows(), DiagnosticsAndLogsRows(""), SafeBrowsingRows(),
        RuleListsAndTheirSwitchesRows(), TrafficRulesRows(), NetworkSharingRows()}) {
    for (const RequestRow& row : rows) reached.insert(row.function);
  }
  for (const FailedRow& row : FailedRows()) reached.insert(row.function);
// Applied to each entry of the call list. The # turns the call's name into text for the lookup,
// and the dots accept the entry's other arguments, which are not needed here. The check runs one
// way: a listed call without a row is reported, but a row naming a function outside the list is
// not.
#define SDKCLI_EXPECT_REACHED(name, ...) \
  EXPECT_EQ(reached.count(#name), 1u) << #name << " is reached by no row";
  // There is no semicolon after the list because the macro above already ends each check with one.
  // The macro is undefined right afterwards, so its name stays limited to this test.
  SDKCLI_ALL_CALLS(SDKCLI_EXPECT_REACHED)
#undef SDKCLI_EXPECT_REACHED
}

}  // namespace
}  // namespace brevanto_test
