// The C interface, through its functions only: each sends the frame of its member, or gives
// its early error.

#include "sdklibrary/csdkinterface.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/time_utils.h"
#include "tests/sdklibrary/call_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace brevanto_test {
namespace {

// A C function called with a callback into the sink (`h` the handle, `cb` the callback, `x` the
// sink); R names the record without its prefix.
#define C_CALL(R, expr)                                                              \
  [&](BrevantoSDK* h, Sink* x) -> BrevantoSDK_BaseResult {                           \
    const auto cb = &Sink::Collect<BrevantoSDK_##R, BrevantoSDK_##R##_toJsonString>; \
    return expr;                                                                     \
  }

// One call of the C interface and what must come of it. A row takes one of three shapes: frames to
// be sent, no frames and no error for a function that just listens, or an early error with nothing
// sent. Run chooses its checks by `early` and compares `frames` exactly.
struct CRow {
  const char* name;
  // Gets the handle and the sink from Run. C_CALL captures by reference, so the arrays and strings
  // a row uses must live until the row has run. Taking the head as the common result type lets
  // functions with different records share one table.
  std::function<BrevantoSDK_BaseResult(BrevantoSDK*, Sink*)> call;
  std::vector<std::string> frames;  // empty with `early` set: nothing is sent
  // None marks a row whose call is accepted. With another value, Run expects this error straight
  // from the call, no request at the engine and no callback.
  BrevantoSDK_ErrorType early = BrevantoSDK_ErrorType_None;
};

// The connect functions share one request and differ in its token. Country, city and number are
// joined by bars, as in "de|berlin|3", and the exact variant puts "#" in front: "#de|berlin|3".
// The token goes into the JSON as it stands, so it must not need escaping.
std::string Server(const char* token) {
  return Frame("server_auto_connect", std::string(R"({"server":")") + token + "\"}");
}

// The address functions of the C interface take binary addresses, not text. inet_pton writes the
// bytes in network order, and the frames expect the dotted text back, so the rows cover the
// conversion to text as well.
in_addr V4(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address;
}

// The IPv6 counterpart. The frames expect the short form with "::", so a conversion that wrote out
// the zero groups would fail the rows that use it.
in6_addr V6(const char* text) {
  in6_addr address{};
  inet_pton(AF_INET6, text, &address);
  return address;
}

// Runs the C functions against a fake engine on a local port. The constructor creates the handle,
// a test calls functions on it and looks at the requests the engine has recorded, and the
// destructor destroys the handle. Tests call the C interface alone, so they also cover how it
// passes arguments, callbacks and contexts on. Requests add up over a whole test, which is why the
// checks work from a count taken beforehand.
class CInterfaceTest : public testing::Test {
 protected:
  CInterfaceTest() {
    BrevantoSDK_CreateSettings settings;
    // The struct is declared without values, so it has to be filled with the defaults before it is
    // used. The port is set after that, since the initialising call could otherwise overwrite it.
    BrevantoSDK_InitializeCreateSettings(&settings);
    // Points the SDK at the fake engine, whose port is known by now because members are
    // constructed before this body runs.
    settings.port = engine_.port();
    sdk_ = BrevantoSDK_CreateWithSettings(settings);
  }
  // The body of a destructor runs before the members are destroyed, so the handle goes first,
  // while the engine, the clock and the sinks still exist. A callback that is still registered
  // therefore keeps a valid sink until the handle is gone.
  ~CInterfaceTest() override { BrevantoSDK_Destroy(sdk_); }

  // A synchronous round trip: afterwards every request sent before has arrived and every event
  // sent before has been handled.
  void Flush() {
    // The answer has to be in place before the call, which blocks until it is answered. This
    // exchange leaves one "request_version_data" in the engine's list, and checks that compare
    // frames after a Flush have to count it.
    engine_.AnswerOnce("request_version_data", {Event("report_version_data", "{}")});
    // A null callback makes the call synchronous. The ASSERT leaves Flush alone and not the test
    // that called it, so a test goes on after a failure here.
    ASSERT_FALSE(BrevantoSDK_GetVersion(sdk_, nullptr, nullptr).error);
  }

  // Returns the requests from index `from` on, in order of arrival. Callers pass the number of
  // requests seen before their call, which is the index of the first new one: with 5 recorded
  // before, the new ones start at index 5.
  std::vector<std::string> FramesFrom(size_t from) {
    std::vector<std::string> frames;
    // One copy for the whole loop, so requests that arrive in the meantime cannot change the list
    // while it is being read.
    const std::vector<std::string> all = engine_.Requests();
    for (size_t i = from; i < all.size(); ++i)
      frames.push_back(all[i].substr(0, all[i].size() - 1));
    // Each recorded request carries one more character at its end than the text that Frame builds,
    // and it has been cut off above so that the two can be compared directly.
    return frames;
  }

  // Runs one row from call to clean-up. It is void so that the fatal check inside compiles, and
  // such a failure ends this row without stopping the table.
  void Run(const CRow& row) {
    // Adds the row's name to each failure below. Without it, failures from the long table would
    // all point at the same few lines.
    SCOPED_TRACE(row.name);
    const size_t before = engine_.Requests().size();
    // A sink per row keeps the deliveries of one call apart from those of another.
    sinks_.push_back(std::make_unique<Sink>());
    // The raw pointer stays valid when the vector grows, because growing moves the unique_ptrs and
    // not the sinks they own.
    Sink* sink = sinks_.back().get();
    const BrevantoSDK_BaseResult head = row.call(sdk_, sink);
    // The early branch covers calls that are refused before anything is sent, such as an automatic
    // connect with the Exact method, which gives SdkError.
    if (row.early != BrevantoSDK_ErrorType_None) {
      EXPECT_TRUE(head.error);
      EXPECT_EQ(head.errorType, row.early);
      // Nothing was expected to be sent, so there is no request to wait for. The round trip fills
      // that gap: a request sent by the refused call would have arrived ahead of the version
      // request.
      Flush();
      // The single frame is the one Flush sent itself. Another frame in front of it would mean
      // that the refused call reached the engine.
      EXPECT_EQ(FramesFrom(before), std::vector<std::string>{Frame("request_version_data")});
      // The error is reported through the return value alone. A caller that handled it there must
      // not be told a second time through the callback.
      EXPECT_EQ(sink->size(), 0u);
      return;
    }
    EXPECT_FALSE(head.error);
    // An accepted asynchronous call has `error` false and yet an errorType other than None.
    // Callers have to test `error`, since AsyncCall says that the result is still to come.
    EXPECT_EQ(head.errorType, BrevantoSDK_ErrorType_AsyncCall);
    // With no frames listed, as for the listening functions, the count is already reached and this
    // returns at once. The check is fatal because comparing frames that did not arrive would just
    // repeat the failure.
    ASSERT_TRUE(engine_.WaitForRequests(before + row.frames.size(), 3000));
    // Compares the whole list, so the number of requests, their order and their payloads must all
    // match. For Logout that means "logout" followed by "request_current_state".
    EXPECT_EQ(FramesFrom(before), row.frames);
    // The engine sends no report for these calls, so they would stay registered. Ending each one
    // here keeps a later event, such as the version report that Flush causes, from reaching the
    // sink of an earlier row.
    BrevantoSDK_UnregisterCallback(sdk_, head.callbackId);
  }

  // Declared first, so the fake time is in force before the engine and the handle exist and is
  // given up after both. The historic row relies on its start value: 1767225600000 less five
  // minutes gives the 1767225300000 in its frame.
  rtc::ScopedFakeClock clock_;
  // Must be a member declared ahead of the handle's creation, because the constructor body asks it
  // for its port.
  FakeEngine engine_;
  // Owned by the fixture and destroyed in its destructor, so a test must not destroy it for good.
  // The test that calls Destroy on it does so from a callback, where the call is refused.
  BrevantoSDK* sdk_ = nullptr;
  // Kept for the whole test: a registration may outlive its row.
  std::vector<std::unique_ptr<Sink>> sinks_;
};

// One row or more for each function listed, all run on the same handle. The data the rows point to
// is set up first. Where several functions take the same kind of list they share one array, so a
// difference between their frames comes from the function and not from the input.
TEST_F(CInterfaceTest, EveryFunctionSendsTheFrameOfItsMember) {
  TempDir dir;
  // The file has to exist before the next step, since std::filesystem::canonical fails for a path
  // that does not.
  WriteFileText(dir.File("engine.log"), "log");
  // A temporary directory may be reached through a symbolic link. The resolved path is used both
  // as the argument and in the expected frame, so the row gives the same result whether or not the
  // path is resolved again on the way.
  const std::string log = std::filesystem::canonical(dir.File("engine.log")).string();
  // Lists of texts cross the C interface as rows of fixed width, not as pointers. The width is
  // part of the parameter's type, so this 50 has to match the functions that take domains. The
  // bytes after the text are zero.
  const char domains[][50] = {"a.example"};
  // Host addresses as text, in rows of 46 bytes. Port forwarding and the fixed delay rule take
  // this form, while the proxy, firewall and streaming functions take the binary arrays below.
  const char hosts[][46] = {"192.0.2.1"};
  const char dns[][100] = {"192.0.2.53"};
  // The same address as in `hosts`, in binary. Both forms must come out as the same text in the
  // frames.
  const in_addr ipv4[] = {V4("192.0.2.1")};
  const in6_addr ipv6[] = {V6("2001:db8::1")};
  // The last value is the end of a port range, and 0 stands for a single port. The plain port
  // lists pass it on as "portRangeEnd":0, whereas the traffic rules leave the key out, as
  // port_rule shows.
  const BrevantoSDK_ProtocolPortPair tcp80[] = {{BrevantoSDK_PortProtocol_Tcp, 80, 0}};
  const BrevantoSDK_ProtocolPortPair udp53[] = {{BrevantoSDK_PortProtocol_Udp, 53, 0}};
  // The prefix length travels as a number of its own next to the address, not as a "/24" at the
  // end of the text.
  const BrevantoSDK_Subnet subnets[] = {{"192.0.2.0", 24}};
  // Valid input for a call that is refused with PlatformNotSupported. It makes sure that the
  // refusal is not a complaint about an empty list.
  const BrevantoSDK_DSCPQueue queues[] = {
      {46, BrevantoSDK_DSCPPriority_On, BrevantoSDK_DSCPReplication_Off, 1}};
  const uint8_t tags[] = {46};
  // Shared by the local proxy, firewall and streaming rows, whose requests differ in name but
  // carry the same list under "ports".
  const char* const port_list = R"([{"port":80,"portRangeEnd":0,"proto":"tcp"}])";
  // The rule texts pin down how a short C call grows into a full rule. The change method Add is
  // written as "update", and the id joins the action and the kind of condition: "fixed_delay" and
  // "domains" give "fixed_delay_domains".
  const std::string domain_rule =
      R"({"rules":[{"actions":[{"type":"fixed_delay"}],"change":"update","conditions":)"
      R"([{"type":"domains","value":["a.example"]}],"conditions_logic":"OR",)"
      R"("id":"fixed_delay_domains"}]})";
  // Same action with addresses as the condition, which changes the type to "ips" and the id to
  // "fixed_delay_ips". The Replace method appears as "replace".
  const std::string ip_rule =
      R"({"rules":[{"actions":[{"type":"fixed_delay"}],"change":"replace","conditions":)"
      R"([{"type":"ips","value":["192.0.2.1"]}],"conditions_logic":"OR",)"
      R"("id":"fixed_delay_ips"}]})";
  // The row for this rule passes the change method as the number 2, and the frame must say
  // "remove". That ties the numeric value of the enum to its meaning, which matters to callers
  // that pass plain numbers through a C interface.
  const std::string port_rule =
      R"({"rules":[{"actions":[{"type":"fixed_delay"}],"change":"remove","conditions":)"
      R"([{"type":"ports","value":[{"port":80,"proto":"tcp"}]}],"conditions_logic":"OR",)"
      R"("id":"fixed_delay_ports"}]})";
  // A different action with the same kind of condition as port_rule. Action type and id both have
  // to change to "residential_proxy", and the protocol has to follow the pair, here "udp" with
  // port 53.
  const std::string proxy_rule =
      R"({"rules":[{"actions":[{"type":"residential_proxy"}],"change":"update","conditions":)"
      R"([{"type":"ports","value":[{"port":53,"proto":"udp"}]}],"conditions_logic":"OR",)"
      R"("id":"residential_proxy_ports"}]})";
  // The frame must carry the code exactly as it was given, still encoded.
  const char* const code = "eyJ1IjoiaG9zdC0xIn0=";  // {"u":"host-1"}
  using M = BrevantoSDK_TrafficRuleChangeMethod;

  // Most rows expect one frame. Logout, StartSafeBrowsing and StopSafeBrowsing expect two in a
  // fixed order, and the five ListenFor functions expect none because they wait for events without
  // asking for them. Rows with an error code cover input or features that are refused before
  // sending. Payload keys are written in alphabetical order, since frames are compared as text:
  // "password" stands before "username" although the call takes them the other way round. A new C
  // function needs its row here.
  const std::vector<CRow> rows = {
      {"GetState",
       C_CALL(StateResult, BrevantoSDK_GetState(h, cb, x)),
       {Frame("request_current_state")}},
      {"Disconnect",
       C_CALL(StateResult, BrevantoSDK_Disconnect(h, cb, x)),
       {Frame("server_disconnect")}},
      {"DisconnectWithReason",
       C_CALL(StateResult, BrevantoSDK_DisconnectWithReason(h, "r", cb, x)),
       {Frame("server_disconnect", R"({"extendedDisconnectReason":"r"})")}},
      {"Login",
       C_CALL(StateResult, BrevantoSDK_Login(h, "u", "p", cb, x)),
       {Frame("login", R"({"password":"p","username":"u"})")}},
      {"LoginOAuth",
       C_CALL(StateResult, BrevantoSDK_LoginOAuth(h, "t", cb, x)),
       {Frame("login_oauth", R"({"oauth":"t"})")}},
      {"RefreshOAuthToken",
       C_CALL(StateResult, BrevantoSDK_RefreshOAuthToken(h, "t", cb, x)),
       {Frame("update_oauth", R"({"oauth":"t"})")}},
      {"Logout",
       C_CALL(StateResult, BrevantoSDK_Logout(h, cb, x)),
       {Frame("logout"), Frame("request_current_state")}},
      {"GetVersion",
       C_CALL(VersionResult, BrevantoSDK_GetVersion(h, cb, x)),
       {Frame("request_version_data")}},
      {"ConnectAuto",
       C_CALL(ConnectResult,
              BrevantoSDK_ConnectAuto(h, BrevantoSDK_AutoConnectMethod_Public, cb, x)),
       {Server("userpublic")}},
      {"ConnectAuto exact",
       C_CALL(ConnectResult,
              BrevantoSDK_ConnectAuto(h, BrevantoSDK_AutoConnectMethod_Exact, cb, x)),
       {},
       BrevantoSDK_ErrorType_SdkError},
      {"ConnectCountry",
       C_CALL(ConnectResult, BrevantoSDK_ConnectCountry(h, "de", cb, x)),
       {Server("de")}},
      {"ConnectCity",
       C_CALL(ConnectResult, BrevantoSDK_ConnectCity(h, "de", "berlin", cb, x)),
       {Server("de|berlin")}},
      {"ConnectServer",
       C_CALL(ConnectResult, BrevantoSDK_ConnectServer(h, "de", "berlin", 3, cb, x)),
       {Server("de|berlin|3")}},
      {"ConnectServerExact",
       C_CALL(ConnectResult, BrevantoSDK_ConnectServerExact(h, "de", "berlin", 3, cb, x)),
       {Server("#de|berlin|3")}},
      {"ConnectProxy",
       C_CALL(ConnectResult, BrevantoSDK_ConnectProxy(h, cb, x)),
       {Server("proxy")}},
      {"ConnectIgnoreLast",
       C_CALL(ConnectResult, BrevantoSDK_ConnectIgnoreLast(h, cb, x)),
       {Server("ignorelast")}},
      {"GetConnectedServer",
       C_CALL(ConnectResult, BrevantoSDK_GetConnectedServer(h, cb, x)),
       {Frame("request_connected_server")}},
      {"GetActivationCode",
       C_CALL(ActivationCodeResult, BrevantoSDK_GetActivationCode(h, cb, x)),
       {Frame("request_activation_code")}},
      {"GetDirectory",
       C_CALL(DirectoryResult, BrevantoSDK_GetDirectory(h, cb, x)),
       {Frame("request_directory")}},
      {"UpdateDirectory",
       C_CALL(DirectoryResult, BrevantoSDK_UpdateDirectory(h, cb, x)),
       {Frame("request_directory", R"({"ignore_cache":true})")}},
      {"GetAccountingData",
       C_CALL(AccountingResult, BrevantoSDK_GetAccountingData(h, cb, x)),
       {Frame("request_accounting_data")}},
      {"GetAdapters",
       C_CALL(AdaptersResult, BrevantoSDK_GetAdapters(h, cb, x)),
       {Frame("request_networks")}},
      {"SetConnectionPriorities",
       C_CALL(AdaptersResult, BrevantoSDK_SetConnectionPriorities(
                                  h, "en0", BrevantoSDK_ConnectionPriority_Backup, cb, x)),
       {Frame("set_network_priority", R"({"network":"en0","priority":2})")}},
      {"SetConnectionDirectionalMode",
       C_CALL(AdaptersResult, BrevantoSDK_SetConnectionDirectionalMode(
                                  h, "en0", BrevantoSDK_ConnectionDirectionalMode_StrictOff,
                                  BrevantoSDK_ConnectionDirectionalMode_BackupOff, cb, x)),
       {Frame("set_network_directional_modes",
              R"({"download":"backup_off","network":"en0","upload":"strict_off"})")}},
      {"SetConnectionRateLimits",
       C_CALL(AdaptersResult, BrevantoSDK_SetConnectionRateLimits(h, "en0", 1000, 2000, cb, x)),
       {Frame("set_network_ratelimit",
              R"({"downloadBps":1000,"network":"en0","uploadBps":2000})")}},
      {"SetAdapterMonthlyDataLimit",
       C_CALL(AdaptersResult, BrevantoSDK_SetAdapterMonthlyDataLimit(h, "en0", 5, 6, cb, x)),
       {Frame("set_network_limit", R"({"max":5,"network":"en0","resetDay":6})")}},
      {"DisableAdapterMonthlyDataLimit",
       C_CALL(AdaptersResult, BrevantoSDK_DisableAdapterMonthlyDataLimit(h, "en0", cb, x)),
       {Frame("set_network_limit", R"({"max":0,"network":"en0","resetDay":0})")}},
      {"SetAdapterDailyDataLimit",
       C_CALL(AdaptersResult, BrevantoSDK_SetAdapterDailyDataLimit(h, "en0", 7, cb, x)),
       {Frame("set_network_daily_limit", R"({"max":7,"network":"en0"})")}},
      {"DisableAdapterDailyDataLimit",
       C_CALL(AdaptersResult, BrevantoSDK_DisableAdapterDailyDataLimit(h, "en0", cb, x)),
       {Frame("set_network_daily_limit", R"({"max":0,"network":"en0"})")}},
      {"AddAdapterDailyDataLimitBoost",
       C_CALL(AdaptersResult, BrevantoSDK_AddAdapterDailyDataLimitBoost(h, "en0", 8, cb, x)),
       {Frame("add_net_daily_limit_boost", R"({"network":"en0","value":8})")}},
      {"SetAdapterOverlimitRateLimit",
       C_CALL(AdaptersResult, BrevantoSDK_SetAdapterOverlimitRateLimit(h, "en0", 9, cb, x)),
       {Frame("set_network_overlimit_rate", R"({"bps":9,"network":"en0"})")}},
      {"ResetAdapterUsage",
       C_CALL(AdaptersResult, BrevantoSDK_ResetAdapterUsage(h, "en0", cb, x)),
       {Frame("reset_network_usage", R"({"guid":"en0"})")}},
      {"RemoveAdapter",
       C_CALL(AdaptersResult, BrevantoSDK_RemoveAdapter(h, "en0", cb, x)),
       {Frame("remove_adapter", R"({"guid":"en0"})")}},
      {"GetServerSettings",
       C_CALL(ServerSettingsResult, BrevantoSDK_GetServerSettings(h, cb, x)),
       {Frame("request_server_settings")}},
      {"SetConnectMethodAuto",
       C_CALL(ServerSettingsResult,
              BrevantoSDK_SetConnectMethodAuto(h, BrevantoSDK_AutoConnectMethod_P2p, cb, x)),
       {Frame("set_server_connectbest", R"({"connect_to_best_method":"p2p","countryCode":""})")}},
      {"SetConnectMethodAuto last",
       C_CALL(ServerSettingsResult,
              BrevantoSDK_SetConnectMethodAuto(h, BrevantoSDK_AutoConnectMethod_Last, cb, x)),
       {},
       BrevantoSDK_ErrorType_InvalidArgument},
      {"SetConnectMethodCountry",
       C_CALL(ServerSettingsResult, BrevantoSDK_SetConnectMethodCountry(h, "gb", cb, x)),
       {Frame("set_server_connectbest",
              R"({"connect_to_best_method":"country","countryCode":"gb"})")}},
      {"SetConnectMethodCity",
       C_CALL(ServerSettingsResult, BrevantoSDK_SetConnectMethodCity(h, "gb", "london", cb, x)),
       {Frame("set_server_connectbest",
              R"({"connect_to_best_method":"country","countryCode":"gb|london"})")}},
      {"SetConnectMethodServer",
       C_CALL(ServerSettingsResult,
              BrevantoSDK_SetConnectMethodServer(h, "gb", "london", 4, cb, x)),
       {Frame("set_server_connectbest",
              R"({"connect_to_best_method":"country","countryCode":"gb|london|4"})")}},
      {"SetConnectMethodServerExact",
       C_CALL(ServerSettingsResult,
              BrevantoSDK_SetConnectMethodServerExact(h, "gb", "london", 4, cb, x)),
       {Frame("set_server_connectbest",
              R"({"connect_to_best_method":"exact","countryCode":"gb|london|4"})")}},
      {"GetSettings",
       C_CALL(SettingsResult, BrevantoSDK_GetSettings(h, cb, x)),
       {Frame("request_connection_settings")}},
      {"SetJumboPackets",
       C_CALL(SettingsResult, BrevantoSDK_SetJumboPackets(h, true, cb, x)),
       {Frame("set_dev_jumbo_packets", R"({"enable":true})")}},
      {"SetTunnelEncrypted",
       C_CALL(SettingsResult, BrevantoSDK_SetTunnelEncrypted(h, false, cb, x)),
       {Frame("set_encryption_enabled", R"({"enable":false})")}},
      {"SetPacketAggregation",
       C_CALL(SettingsResult, BrevantoSDK_SetPacketAggregation(h, true, cb, x)),
       {Frame("set_packet_aggregation", R"({"enable":true})")}},
      {"SetEnableDefaultRoute",
       C_CALL(SettingsResult, BrevantoSDK_SetEnableDefaultRoute(h, true, cb, x)),
       {Frame("set_connection_enable_default_route", R"({"enabled":true})")}},
      {"SetHeaderCompression",
       C_CALL(SettingsResult, BrevantoSDK_SetHeaderCompression(h, false, cb, x)),
       {Frame("set_header_compression", R"({"enable":false})")}},
      {"SetMode",
       C_CALL(SettingsResult, BrevantoSDK_SetMode(h, BrevantoSDK_BondingMode_Redundant, cb, x)),
       {Frame("set_connection_algorithm", R"({"algorithm":"RD"})")}},
      {"SetStartupConnect",
       C_CALL(SettingsResult, BrevantoSDK_SetStartupConnect(h, true, cb, x)),
       {Frame("set_startup_connect", R"({"connect":true})")}},
      {"SetConnectionTransportMode",
       C_CALL(SettingsResult,
              BrevantoSDK_SetConnectionTransportMode(h, BrevantoSDK_TransportMode_Udp, cb, x)),
       {Frame("set_connection_transport", R"({"transport_mode":"udp"})")}},
      {"SetTcpCca",
       C_CALL(SettingsResult, BrevantoSDK_SetTcpCca(h, BrevantoSDK_TcpCca_Cubic, cb, x)),
       {Frame("set_tcp_cca", R"({"tcp_cca":"cubic"})")}},
      {"SetTargetNumberOfConnections",
       C_CALL(SettingsResult, BrevantoSDK_SetTargetNumberOfConnections(h, 2, 4, cb, x)),
       {Frame("set_target_num_connections", R"({"download":4,"upload":2})")}},
      {"SetForwardPortsWithDestination",
       C_CALL(SettingsResult,
              BrevantoSDK_SetForwardPortsWithDestination(h, 1, tcp80, hosts, cb, x)),
       {Frame(
           "set_connection_forward_ports",
           R"({"forward_ports":[{"ip":"192.0.2.1","port":80,"portRangeEnd":0,"proto":"tcp"}]})")}},
      {"SetDownstreamSubnets",
       C_CALL(SettingsResult, BrevantoSDK_SetDownstreamSubnets(h, 1, subnets, cb, x)),
       {Frame("set_downstream_subnets",
              R"({"downstream_subnets":[{"address":"192.0.2.0","prefix_length":24}]})")}},
      {"SetConnectionEncryption",
       C_CALL(SettingsResult, BrevantoSDK_SetConnectionEncryption(h, "en0", true, cb, x)),
       {Frame("set_encryption_enabled", R"({"enable":true,"guid":"en0"})")}},
      {"SetOverflowThreshold",
       C_CALL(SettingsResult, BrevantoSDK_SetOverflowThreshold(h, 1.5, cb, x)),
       {Frame("set_overflow_threshold", R"({"speed":1.5})")}},
      {"SetPriorityOverflowThreshold",
       C_CALL(SettingsResult, BrevantoSDK_SetPriorityOverflowThreshold(h, 2.5, cb, x)),
       {Frame("set_priority_overflow_threshold", R"({"speed":2.5})")}},
      {"SetMaxRedundantSends",
       C_CALL(SettingsResult, BrevantoSDK_SetMaxRedundantSends(h, 3, cb, x)),
       {Frame("set_max_redundant_sends", R"({"max_redundant":3})")}},
      {"SetFixedDelay",
       C_CALL(SettingsResult, BrevantoSDK_SetFixedDelay(h, 10, cb, x)),
       {Frame("set_fixed_delay", R"({"delay":10})")}},
      {"SetMaximumConnectRetry",
       C_CALL(SettingsResult, BrevantoSDK_SetMaximumConnectRetry(h, 30, cb, x)),
       {Frame("set_maximum_connect_retry", R"({"value":30})")}},
      {"SetMaximumTransportRetry",
       C_CALL(SettingsResult, BrevantoSDK_SetMaximumTransportRetry(h, 31, cb, x)),
       {Frame("set_maximum_transport_retry", R"({"value":31})")}},
      {"SetTransportRotationMinutes",
       C_CALL(SettingsResult, BrevantoSDK_SetTransportRotationMinutes(h, 32, cb, x)),
       {Frame("set_transport_rotation_minutes", R"({"value":32})")}},
      {"GetDirectorySettings",
       C_CALL(DirectorySettingsResult, BrevantoSDK_GetDirectorySettings(h, cb, x)),
       {Frame("request_directory_url")}},
      {"SetESNIEnabled off",
       C_CALL(DirectorySettingsResult, BrevantoSDK_SetESNIEnabled(h, false, cb, x)),
       {Frame("request_directory_url")}},
      {"SetESNIEnabled on",
       C_CALL(DirectorySettingsResult, BrevantoSDK_SetESNIEnabled(h, true, cb, x)),
       {},
       BrevantoSDK_ErrorType_PlatformNotSupported},
      {"SetDirectoryDomain",
       C_CALL(DirectorySettingsResult, BrevantoSDK_SetDirectoryDomain(h, "d.example", cb, x)),
       {Frame("set_directory_domain", R"({"domain":"d.example"})")}},
      {"ResetDirectoryDomain",
       C_CALL(DirectorySettingsResult, BrevantoSDK_ResetDirectoryDomain(h, cb, x)),
       {Frame("set_directory_domain")}},
      {"SetDirectoryGatewayURI",
       C_CALL(DirectorySettingsResult,
              BrevantoSDK_SetDirectoryGatewayURI(h, "https://gw.example", cb, x)),
       {Frame("set_directory_gateway_uri", R"({"url":"https://gw.example"})")}},
      {"ResetDirectoryGatewayURI",
       C_CALL(DirectorySettingsResult, BrevantoSDK_ResetDirectoryGatewayURI(h, cb, x)),
       {Frame("set_directory_gateway_uri")}},
      {"GetPrivacySettings",
       C_CALL(PrivacySettingsResult, BrevantoSDK_GetPrivacySettings(h, cb, x)),
       {Frame("request_privacy_settings")}},
      {"SetAdvancedIspStats",
       C_CALL(PrivacySettingsResult, BrevantoSDK_SetAdvancedIspStats(h, true, cb, x)),
       {Frame("set_advanced_isp_stats", R"({"enable":true})")}},
      {"SetAppAnalytics",
       C_CALL(PrivacySettingsResult, BrevantoSDK_SetAppAnalytics(h, false, cb, x)),
       {Frame("set_privacy_app_analytics", R"({"app_analytics":false})")}},
      {"SetRequestToDisableDoH",
       C_CALL(PrivacySettingsResult, BrevantoSDK_SetRequestToDisableDoH(h, true, cb, x)),
       {Frame("set_request_to_disable_doh", R"({"request_to_disable_doh":true})")}},
      {"SetDNSServerAddresses",
       C_CALL(PrivacySettingsResult, BrevantoSDK_SetDNSServerAddresses(h, 1, dns, cb, x)),
       {Frame("set_dns_servers", R"({"dns_addresses":["192.0.2.53"]})")}},
      {"SetResidentialProxyEnabled",
       C_CALL(PrivacySettingsResult, BrevantoSDK_SetResidentialProxyEnabled(h, true, cb, x)),
       {Frame("set_residential_proxy_enabled", R"({"enable":true})")}},
      {"GetConnectionStats",
       C_CALL(ConnectionStatsResult, BrevantoSDK_GetConnectionStats(h, cb, x)),
       {Frame("request_connection_stats")}},
      {"GetHistoricConnectionStats",
       C_CALL(ConnectionStatsResult, BrevantoSDK_GetHistoricConnectionStats(h, cb, x)),
       {Frame("request_historic_connection_stats", R"({"dataSince":1767225300000})")}},
      {"GetSessionStats",
       C_CALL(SessionStatsResult, BrevantoSDK_GetSessionStats(h, cb, x)),
       {Frame("request_session_stats")}},
      {"GetStreamingStats",
       C_CALL(StreamingStatsResult, BrevantoSDK_GetStreamingStats(h, cb, x)),
       {Frame("request_streaming_stats")}},
      {"GetLastDisconnectEvent",
       C_CALL(DisconnectEventResult, BrevantoSDK_GetLastDisconnectEvent(h, cb, x)),
       {Frame("request_disconnect_reason")}},
      {"GetSystemData",
       C_CALL(SystemDataResult, BrevantoSDK_GetSystemData(h, cb, x)),
       {Frame("request_system_data")}},
      {"CheckForCaptivePortals",
       C_CALL(CaptivePortalCheckResult, BrevantoSDK_CheckForCaptivePortals(h, cb, x)),
       {Frame("check_captive_networks")}},
      {"SetCaptivePortalLoginMode",
       C_CALL(CaptivePortalLoginResult,
              BrevantoSDK_SetCaptivePortalLoginMode(h, true, "en0", cb, x)),
       {Frame("set_cplogin_enable", R"({"enable":true,"network":"en0"})")}},
      {"GetLocalProxySettings",
       C_CALL(LocalProxySettingsResult, BrevantoSDK_GetLocalProxySettings(h, cb, x)),
       {Frame("request_localproxy_settings")}},
      {"SetLocalProxyEnabled",
       C_CALL(LocalProxySettingsResult, BrevantoSDK_SetLocalProxyEnabled(h, true, cb, x)),
       {Frame("set_localproxy_enabled", R"({"enabled":true})")}},
      {"SetLocalProxyGlobalDomainWatchlistEnable",
       C_CALL(LocalProxySettingsResult,
              BrevantoSDK_SetLocalProxyGlobalDomainWatchlistEnable(h, false, cb, x)),
       {Frame("set_localproxy_bypass", R"({"watchlistEnabled":false})")}},
      {"SetLocalProxyDomains",
       C_CALL(LocalProxySettingsResult, BrevantoSDK_SetLocalProxyDomains(h, 1, domains, cb, x)),
       {Frame("set_localproxy_domains", R"({"domains":["a.example"]})")}},
      {"SetLocalProxyIPv4",
       C_CALL(LocalProxySettingsResult, BrevantoSDK_SetLocalProxyIPv4(h, 1, ipv4, cb, x)),
       {Frame("set_localproxy_ipv4", R"({"ipv4":["192.0.2.1"]})")}},
      {"SetLocalProxyIPv6",
       C_CALL(LocalProxySettingsResult, BrevantoSDK_SetLocalProxyIPv6(h, 1, ipv6, cb, x)),
       {Frame("set_localproxy_ipv6", R"({"ipv6":["2001:db8::1"]})")}},
      {"SetLocalProxyPorts",
       C_CALL(LocalProxySettingsResult, BrevantoSDK_SetLocalProxyPorts(h, 1, tcp80, cb, x)),
       {Frame("set_localproxy_ports", std::string(R"({"ports":)") + port_list + "}")}},
      {"SetLocalProxyDomainWatchlistEnable",
       C_CALL(LocalProxySettingsResult,
              BrevantoSDK_SetLocalProxyDomainWatchlistEnable(h, "Video", true, cb, x)),
       {Frame("set_localproxy_domainwatchlist_enable", R"({"enabled":true,"title":"Video"})")}},
      {"GetFirewallSettings",
       C_CALL(FirewallSettingsResult, BrevantoSDK_GetFirewallSettings(h, cb, x)),
       {Frame("request_firewall_settings")}},
      {"SetFirewallMode",
       C_CALL(FirewallSettingsResult,
              BrevantoSDK_SetFirewallMode(h, BrevantoSDK_FirewallMode_Allowlist, cb, x)),
       {Frame("set_firewall_mode", R"({"mode":"allowlist"})")}},
      {"SetFirewallDomains",
       C_CALL(FirewallSettingsResult, BrevantoSDK_SetFirewallDomains(h, 1, domains, cb, x)),
       {Frame("set_firewall_domains", R"({"domains":["a.example"]})")}},
      {"SetFirewallIPv4",
       C_CALL(FirewallSettingsResult, BrevantoSDK_SetFirewallIPv4(h, 1, ipv4, cb, x)),
       {Frame("set_firewall_ipv4", R"({"ipv4":["192.0.2.1"]})")}},
      {"SetFirewallIPv6",
       C_CALL(FirewallSettingsResult, BrevantoSDK_SetFirewallIPv6(h, 1, ipv6, cb, x)),
       {Frame("set_firewall_ipv6", R"({"ipv6":["2001:db8::1"]})")}},
      {"SetFirewallPorts",
       C_CALL(FirewallSettingsResult, BrevantoSDK_SetFirewallPorts(h, 1, tcp80, cb, x)),
       {Frame("set_firewall_ports", std::string(R"({"ports":)") + port_list + "}")}},
      {"InitSafeBrowsing",
       C_CALL(SafeBrowsingResult, BrevantoSDK_InitSafeBrowsing(h, "c", cb, x)),
       {Frame("initialize_safe_browsing", R"({"config":"c"})")}},
      {"SetSafeBrowsingConfig",
       C_CALL(SafeBrowsingResult, BrevantoSDK_SetSafeBrowsingConfig(h, "c2", cb, x)),
       {Frame("set_safe_browsing_config", R"({"config":"c2"})")}},
      {"SetSafeBrowsingEnabled",
       C_CALL(SafeBrowsingResult, BrevantoSDK_SetSafeBrowsingEnabled(h, true, cb, x)),
       {Frame("enable_safe_browsing", R"({"enable":true})")}},
      {"GetSafeBrowsing",
       C_CALL(SafeBrowsingResult, BrevantoSDK_GetSafeBrowsing(h, cb, x)),
       {Frame("request_safe_browsing_settings")}},
      {"SetSafeBrowsingLogLevel",
       C_CALL(SafeBrowsingResult, BrevantoSDK_SetSafeBrowsingLogLevel(
                                      h, BrevantoSDK_SafeBrowsingLogLevel_Debug, cb, x)),
       {Frame("set_safe_browsing_log_level", R"({"log_level":"debug"})")}},
      {"RefreshSafeBrowsingToken",
       C_CALL(SafeBrowsingResult, BrevantoSDK_RefreshSafeBrowsingToken(h, "t", cb, x)),
       {Frame("safe_browsing_token_refresh", R"({"token":"t"})")}},
      {"SetSafeBrowsingAutoReport",
       C_CALL(SafeBrowsingResult, BrevantoSDK_SetSafeBrowsingAutoReport(h, true, 60, cb, x)),
       {Frame("set_safe_browsing_auto_report", R"({"enable":true,"interval":60})")}},
      {"SetSafeBrowsingSafeNetworkOverride",
       C_CALL(SafeBrowsingResult, BrevantoSDK_SetSafeBrowsingSafeNetworkOverride(
                                      h, BrevantoSDK_SafeBrowsingSafeNetworkOverride_None, cb, x)),
       {Frame("set_safe_browsing_safe_network_override", R"({"network_override":"none"})")}},
      {"StartSafeBrowsing",
       C_CALL(SafeBrowsingResult, BrevantoSDK_StartSafeBrowsing(h, "c", cb, x)),
       {Frame("enable_safe_browsing", R"({"enable":true})"),
        Frame("initialize_safe_browsing", R"({"config":"c"})")}},
      {"StopSafeBrowsing",
       C_CALL(SafeBrowsingResult, BrevantoSDK_StopSafeBrowsing(h, cb, x)),
       {Frame("enable_safe_browsing", R"({"enable":false})"),
        Frame("initialize_safe_browsing", R"({"config":""})")}},
      // The retries, delay and time-out go where the member wants them.
      {"ReportSafeBrowsingHomeNetworkWithParameters",
       C_CALL(SafeBrowsingResult,
              BrevantoSDK_ReportSafeBrowsingHomeNetworkWithParameters(h, 3, 1000, 2000, cb, x)),
       {Frame("safe_browsing_report_home_network",
              R"({"delay":1000,"retries":3,"timeout":2000})")}},
      {"SendSafeBrowsingReportWithParameters",
       C_CALL(SafeBrowsingResult,
              BrevantoSDK_SendSafeBrowsingReportWithParameters(h, 4, 5, 6, cb, x)),
       {Frame("safe_browsing_report", R"({"delay":5,"retries":4,"timeout":6})")}},
      {"GetSafeBrowsingStats",
       C_CALL(SafeBrowsingStatsResult, BrevantoSDK_GetSafeBrowsingStats(h, cb, x)),
       {Frame("request_safe_browsing_stats")}},
      {"ListenForSafeBrowsingError",
       C_CALL(SafeBrowsingErrorResult, BrevantoSDK_ListenForSafeBrowsingError(h, cb, x)),
       {}},
      {"ListenForSafeBrowsingBlock",
       C_CALL(SafeBrowsingBlockResult, BrevantoSDK_ListenForSafeBrowsingBlock(h, cb, x)),
       {}},
      {"GetLogSettings",
       C_CALL(LogSettingsResult, BrevantoSDK_GetLogSettings(h, cb, x)),
       {Frame("request_log_settings")}},
      {"SetDaemonLogSettings",
       C_CALL(LogSettingsResult,
              BrevantoSDK_SetDaemonLogSettings(h, {1, 2, 3, BrevantoSDK_LogLevel_Info}, cb, x)),
       {Frame("set_daemon_log_settings",
              R"({"daemon":{"file_size":1,"files_per_daemon":2,"log_level":"info",)"
              R"("total_files":3}})")}},
      {"SendLogReport",
       C_CALL(LogReportResult,
              BrevantoSDK_SendLogReport(h, "a@example.com", "m", log.c_str(), cb, x)),
       {Frame("send_log_report",
              R"({"email":"a@example.com","filename":")" + log + R"(","message":"m"})")}},
      {"GetStreamingSettings",
       C_CALL(StreamingSettingsResult, BrevantoSDK_GetStreamingSettings(h, cb, x)),
       {Frame("request_streaming_settings")}},
      {"SetStreamingDomains",
       C_CALL(StreamingSettingsResult, BrevantoSDK_SetStreamingDomains(h, 1, domains, cb, x)),
       {Frame("set_streaming_domains", R"({"domains":["a.example"]})")}},
      {"SetStreamingIPv4",
       C_CALL(StreamingSettingsResult, BrevantoSDK_SetStreamingIPv4(h, 1, ipv4, cb, x)),
       {Frame("set_streaming_ipv4", R"({"ipv4":["192.0.2.1"]})")}},
      {"SetStreamingIPv6",
       C_CALL(StreamingSettingsResult, BrevantoSDK_SetStreamingIPv6(h, 1, ipv6, cb, x)),
       {Frame("set_streaming_ipv6", R"({"ipv6":["2001:db8::1"]})")}},
      {"SetStreamingPorts",
       C_CALL(StreamingSettingsResult, BrevantoSDK_SetStreamingPorts(h, 1, tcp80, cb, x)),
       {Frame("set_streaming_ports", std::string(R"({"ports":)") + port_list + "}")}},
      {"GetSpeedTestResults",
       C_CALL(SpeedTestResult, BrevantoSDK_GetSpeedTestResults(h, cb, x)),
       {Frame("request_speedtest_results")}},
      {"StartSpeedTest",
       C_CALL(SpeedTestResult, BrevantoSDK_StartSpeedTest(h, nullptr, cb, x)),
       {Frame("speedtest")}},
      {"StartStreamTest",
       C_CALL(SpeedTestResult, BrevantoSDK_StartStreamTest(h, "en0", cb, x)),
       {Frame("streamtest", R"({"guid":"en0"})")}},
      {"GetTrafficRules",
       C_CALL(TrafficRulesResult, BrevantoSDK_GetTrafficRules(h, cb, x)),
       {Frame("request_traffic_rules")}},
      {"SetFixedDelayDomains",
       C_CALL(TrafficRulesResult,
              BrevantoSDK_SetFixedDelayDomains(h, 1, domains,
                                               BrevantoSDK_TrafficRuleChangeMethod_Add, cb, x)),
       {Frame("set_traffic_rules", domain_rule)}},
      {"SetFixedDelayIPs",
       C_CALL(TrafficRulesResult,
              BrevantoSDK_SetFixedDelayIPs(h, 1, hosts, BrevantoSDK_TrafficRuleChangeMethod_Replace,
                                           cb, x)),
       {Frame("set_traffic_rules", ip_rule)}},
      {"SetFixedDelayPorts",
       C_CALL(TrafficRulesResult,
              BrevantoSDK_SetFixedDelayPorts(h, 1, tcp80, static_cast<M>(2), cb, x)),
       {Frame("set_traffic_rules", port_rule)}},
      {"SetResidentialProxyPorts",
       C_CALL(TrafficRulesResult, BrevantoSDK_SetResidentialProxyPorts(
                                      h, 1, udp53, BrevantoSDK_TrafficRuleChangeMethod_Add, cb, x)),
       {Frame("set_traffic_rules", proxy_rule)}},
      {"GetDSCPSettings",
       C_CALL(DSCPSettingsResult, BrevantoSDK_GetDSCPSettings(h, cb, x)),
       {},
       BrevantoSDK_ErrorType_PlatformNotSupported},
      {"SetDSCPQueues",
       C_CALL(DSCPSettingsResult, BrevantoSDK_SetDSCPQueues(h, 1, queues, cb, x)),
       {},
       BrevantoSDK_ErrorType_PlatformNotSupported},
      {"SetDSCPMonitoringTags",
       C_CALL(DSCPSettingsResult, BrevantoSDK_SetDSCPMonitoringTags(h, 1, tags, cb, x)),
       {},
       BrevantoSDK_ErrorType_PlatformNotSupported},
      {"GetNetworkSharingSettings",
       C_CALL(NetworkSharingSettingsResult, BrevantoSDK_GetNetworkSharingSettings(h, cb, x)),
       {Frame("request_networksharing_settings")}},
      {"SetNetworkSharingClientEnabled",
       C_CALL(NetworkSharingSettingsResult,
              BrevantoSDK_SetNetworkSharingClientEnabled(h, true, cb, x)),
       {Frame("set_networksharing_client_enabled", R"({"client_enabled":true})")}},
      {"SetNetworkSharingHostEnabled",
       C_CALL(NetworkSharingSettingsResult,
              BrevantoSDK_SetNetworkSharingHostEnabled(h, true, cb, x)),
       {},
       BrevantoSDK_ErrorType_PlatformNotSupported},
      {"SetNetworkSharingHostTunnelRateLimit",
       C_CALL(NetworkSharingSettingsResult,
              BrevantoSDK_SetNetworkSharingHostTunnelRateLimit(h, 7, cb, x)),
       {},
       BrevantoSDK_ErrorType_PlatformNotSupported},
      {"SetNetworkSharingDisplayName",
       C_CALL(NetworkSharingSettingsResult,
              BrevantoSDK_SetNetworkSharingDisplayName(h, "L", cb, x)),
       {Frame("set_networksharing_display_name", R"({"display_name":"L"})")}},
      {"SetNetworkSharingPairRequestBehavior",
       C_CALL(NetworkSharingSettingsResult,
              BrevantoSDK_SetNetworkSharingPairRequestBehavior(
                  h, BrevantoSDK_NetworkSharingPairRequestBehavior_Accept, cb, x)),
       {Frame("set_networksharing_ffvc_zthjtkj_behavior",
              R"({"ffvc_zthjtkj_behavior":"accept"})")}},
      {"SetNetworkSharingAutoPairBehavior",
       C_CALL(NetworkSharingSettingsResult,
              BrevantoSDK_SetNetworkSharingAutoPairBehavior(
                  h, BrevantoSDK_NetworkSharingAutoPairBehavior_AutoUser, cb, x)),
       {Frame("set_networksharing_auto_pair_behavior", R"({"auto_pair_behavior":"auto_user"})")}},
      {"SetNetworkSharingAlwaysOnDiscovery",
       C_CALL(NetworkSharingSettingsResult,
              BrevantoSDK_SetNetworkSharingAlwaysOnDiscovery(h, false, cb, x)),
       {Frame("set_networksharing_always_on_discovery", R"({"always_on_discovery":false})")}},
      {"StartNetworkSharingDiscovery",
       C_CALL(NetworkSharingDiscoveryResult, BrevantoSDK_StartNetworkSharingDiscovery(h, cb, x)),
       {Frame("start_networksharing_discovery")}},
      {"GetNetworkSharingDiscovery",
       C_CALL(NetworkSharingDiscoveryResult, BrevantoSDK_GetNetworkSharingDiscovery(h, cb, x)),
       {Frame("get_networksharing_discovery")}},
      {"ConnectToNetworkShareViaConnectCode",
       C_CALL(NetworkSharingConnectionResult,
              BrevantoSDK_ConnectToNetworkShareViaConnectCode(h, code, cb, x)),
       {Frame("connect_to_networkshare_connectcode",
              std::string(R"({"connect_code":")") + code + "\"}")}},
      {"ReconnectToNetworkShare",
       C_CALL(NetworkSharingConnectionResult, BrevantoSDK_ReconnectToNetworkShare(h, "h1", cb, x)),
       {Frame("reconnect_to_networkshare", R"({"uuid":"h1"})")}},
      {"ListenForNetworkSharePeerStatusChange",
       C_CALL(NetworkSharingConnectionResult,
              BrevantoSDK_ListenForNetworkSharePeerStatusChange(h, cb, x)),
       {}},
      {"GetNetworkSharesAvailable",
       C_CALL(NetworkSharingAvailableSharesResult, BrevantoSDK_GetNetworkSharesAvailable(h, cb, x)),
       {Frame("request_networksharing_sharesavailable")}},
      {"SetNetworkSharingPeerAutoReconnect",
       C_CALL(NetworkSharingAvailableSharesResult,
              BrevantoSDK_SetNetworkSharingPeerAutoReconnect(h, "p", true, cb, x)),
       {Frame("set_networksharing_peer_auto_reconnect", R"({"allow":true,"uuid":"p"})")}},
      {"SetNetworkSharingPeerAllowAsHost",
       C_CALL(NetworkSharingAvailableSharesResult,
              BrevantoSDK_SetNetworkSharingPeerAllowAsHost(h, "p", false, cb, x)),
       {Frame("set_networksharing_peer_allow_as_host", R"({"allow":false,"uuid":"p"})")}},
      {"SetNetworkSharingPeerAllowAsClient",
       C_CALL(NetworkSharingAvailableSharesResult,
              BrevantoSDK_SetNetworkSharingPeerAllowAsClient(h, "p", true, cb, x)),
       {Frame("set_networksharing_peer_allow_as_client", R"({"allow":true,"uuid":"p"})")}},
      {"UnpairNetworkSharingPeer",
       C_CALL(NetworkSharingPairResult, BrevantoSDK_UnpairNetworkSharingPeer(h, "p", cb, x)),
       {Frame("unpair_networksharing_peer", R"({"uuid":"p"})")}},
      {"RequestNetworkSharingPair",
       C_CALL(NetworkSharingPairResult, BrevantoSDK_RequestNetworkSharingPair(h, "p", cb, x)),
       {Frame("request_networksharing_pair", R"({"uuid":"p"})")}},
      {"AllowNetworkSharingPair",
       C_CALL(NetworkSharingPairResult, BrevantoSDK_AllowNetworkSharingPair(h, "p", false, cb, x)),
       {Frame("allow_networksharing_pair", R"({"allow":false,"uuid":"p"})")}},
      {"ListenForNetworkSharePairRequest",
       C_CALL(NetworkSharingPairResult, BrevantoSDK_ListenForNetworkSharePairRequest(h, cb, x)),
       {}},
      {"ListenForNetworkShareNewPeerAvailable",
       C_CALL(NetworkSharingPairResult,
              BrevantoSDK_ListenForNetworkShareNewPeerAvailable(h, cb, x)),
       {}},
  };
  // Runs after the whole table is built, while the arrays that the lambdas refer to are still in
  // scope.
  for (const CRow& row : rows) Run(row);
}

// These functions take no callback and have no report to wait for. Success means that the request
// was accepted for sending, so the calls return without an answer from the engine, and the test
// then checks what arrived.
TEST_F(CInterfaceTest, RequestsWithoutReply) {
  // The list is passed as a count and a pointer. The first entry is 0, which must be sent like the
  // others and not be taken as the end of the list.
  const uint32_t periods[] = {0, 24};
  const size_t before = engine_.Requests().size();
  EXPECT_FALSE(BrevantoSDK_EnableStatUpdates(sdk_, true, 2, periods).error);
  // Switching off needs no periods, so a count of 0 with a null pointer is accepted. The frame
  // then has no "periods" key at all, rather than an empty list.
  EXPECT_FALSE(BrevantoSDK_EnableStatUpdates(sdk_, false, 0, nullptr).error);
  // The fake engine just records this request and keeps running, which is why the next call can
  // still be sent and counted.
  EXPECT_FALSE(BrevantoSDK_DaemonExit(sdk_).error);
  EXPECT_FALSE(BrevantoSDK_EraseAllLogFiles(sdk_).error);
  // The calls do not wait for the engine, so the four frames may still be on their way. Reading
  // the list without this wait could find fewer.
  ASSERT_TRUE(engine_.WaitForRequests(before + 4, 3000));
  // One comparison covers all four requests, so it also checks that they arrive in the order of
  // the calls.
  EXPECT_EQ(FramesFrom(before), (std::vector<std::string>{
                                    Frame("stat_subscribe", R"({"enable":true,"periods":[0,24]})"),
                                    Frame("stat_subscribe", R"({"enable":false})"), Frame("exit"),
                                    Frame("erase_all_log_files")}));
}

// A callback target that notes the states it is given. It is passed to the C function as the
// context pointer, so it must stay alive for as long as the callback is registered.
struct States {
  // Callbacks run on a thread of the SDK while the test reads from its own, so both sides take
  // this lock.
  std::mutex mutex;
  std::vector<BrevantoSDK_State> seen;

  // Static because a C function pointer cannot carry an object. The context brings the object
  // back, and the cast is right as long as the caller passes a States.
  static bool Record(BrevantoSDK_StateResult result, void* context) {
    auto* self = static_cast<States*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->seen.push_back(result.state);
    // True keeps the registration. The test depends on it: when no further state arrives later,
    // that must be due to the unregistering and not to the callback having ended itself.
    return true;
  }
  // Takes the lock as well, since the vector may be growing on the other thread at that moment.
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};

// Calls the same function in both ways, chosen by whether a callback is given. Without one, the
// result holds the state itself. With one, the result holds just the callback ID, and states come
// through the callback until that ID is unregistered.
TEST_F(CInterfaceTest, SynchronousAndAsynchronousCallsAndUnregistering) {
  // Queued first, because the synchronous call below would otherwise block with nothing to answer
  // it. State 2 in the report is LoggedIn in the record.
  engine_.AnswerOnce("request_current_state", {Event("report_current_state", R"({"state":2})")});
  const BrevantoSDK_StateResult sync = BrevantoSDK_GetState(sdk_, nullptr, nullptr);
  EXPECT_FALSE(sync.error);
  EXPECT_EQ(sync.state, BrevantoSDK_State_LoggedIn);

  States states;
  // The engine has no answer queued any more, so this returns at once and nothing is delivered
  // until the test sends the event itself.
  const BrevantoSDK_StateResult async = BrevantoSDK_GetState(sdk_, &States::Record, &states);
  EXPECT_FALSE(async.error);
  EXPECT_EQ(async.errorType, BrevantoSDK_ErrorType_AsyncCall);
  // The count is for the whole test: the first request belongs to the synchronous call and the
  // second to this one.
  ASSERT_TRUE(engine_.WaitForRequests(2, 3000));
  engine_.SendText(Event("report_current_state", R"({"state":6})"));
  // Once this returns, the event sent before it has been handled, so the number of states can be
  // checked exactly without waiting for it.
  Flush();
  EXPECT_EQ(states.size(), 1u);
  // From here on `states` must not be touched by the SDK. The state sent afterwards is the proof:
  // the count stays at 1.
  BrevantoSDK_UnregisterCallback(sdk_, async.callbackId);
  BrevantoSDK_UnregisterCallback(sdk_, async.callbackId + 1000);  // unknown: ignored
  engine_.SendText(Event("report_current_state", R"({"state":4})"));
  // Needed for a check that nothing happened. Without the round trip the count could still be 1
  // merely because the event had not been read yet.
  Flush();
  EXPECT_EQ(states.size(), 1u);
}

// Start and stop each consist of two requests, first enabling or disabling, then initialising. The
// two modes combine the replies differently: a synchronous call returns one record, while an
// asynchronous call gives the callback one for each request.
TEST_F(CInterfaceTest, StartAndStopSafeBrowsingSendTheirTwoRequestsInOrder) {
  // The two replies set different fields, "initialized" here and "enabled" in the next one, so the
  // returned record shows which of them it was made from.
  const std::string settings = Event("report_safe_browsing_settings", R"({"initialized":true})");
  // Synchronous: the second request leaves once the first is answered.
  engine_.AnswerOnce("enable_safe_browsing", {settings});
  // Both answers are queued up front, because one blocking call uses them one after the other.
  engine_.AnswerOnce("initialize_safe_browsing",
                     {Event("report_safe_browsing_settings", R"({"enabled":true})")});
  size_t before = engine_.Requests().size();
  const BrevantoSDK_SafeBrowsingResult started =
      BrevantoSDK_StartSafeBrowsing(sdk_, "c", nullptr, nullptr);
  // An error from either step would show here, and the records below would then mean nothing.
  EXPECT_FALSE(started.error);
  EXPECT_TRUE(started.enabled);  // the initialising call's record
  // The first reply did say "initialized", so false here means that the two replies are not
  // merged.
  EXPECT_FALSE(started.initialized);
  // No wait is needed: a synchronous call returns after both answers, so both requests have been
  // recorded.
  EXPECT_EQ(FramesFrom(before),
            (std::vector<std::string>{Frame("enable_safe_browsing", R"({"enable":true})"),
                                      Frame("initialize_safe_browsing", R"({"config":"c"})")}));

  // Asynchronous: both requests leave, and the callback hears both replies.
  before = engine_.Requests().size();
  Sink sink;
  // The returned head is not needed, since the frames and the number of deliveries are what is
  // checked.
  BrevantoSDK_StopSafeBrowsing(
      sdk_,
      &Sink::Collect<BrevantoSDK_SafeBrowsingResult, BrevantoSDK_SafeBrowsingResult_toJsonString>,
      &sink);
  // No answer has been sent at this point, so the arrival of both requests shows that the second
  // does not wait for the reply to the first, unlike in the synchronous case.
  ASSERT_TRUE(engine_.WaitForRequests(before + 2, 3000));
  EXPECT_EQ(FramesFrom(before),
            (std::vector<std::string>{Frame("enable_safe_browsing", R"({"enable":false})"),
                                      Frame("initialize_safe_browsing", R"({"config":""})")}));
  // One report is enough for two deliveries. Both requests wait for the same kind of report, so
  // this event is passed to each of the two registrations.
  engine_.SendText(settings);
  ASSERT_TRUE(sink.WaitFor(2));
}

// Tries to destroy the handle from inside one of its own callbacks. It carries the handle in, and
// brings out the fact that the attempt came back.
struct Destroyer {
  BrevantoSDK* sdk;
  // Written on the callback's thread and read by the test, hence atomic. It starts as false
  // because the test initialises the handle alone.
  std::atomic<bool> ran{false};

  static bool OnState(BrevantoSDK_StateResult, void* context) {
    auto* self = static_cast<Destroyer*>(context);
    BrevantoSDK_Destroy(self->sdk);  // would join the thread it runs on
    // Set after Destroy has returned, so a true value also proves that the call did not block.
    self->ran = true;
    // False ends the registration, so this runs once and the local object is not used again after
    // the test.
    return false;
  }
};

// Covers the calls that must do nothing: Destroy and Free with null, and Destroy on the SDK's own
// callback thread. In the last case an error is logged and the handle stays usable, which the
// final call on it confirms.
TEST_F(CInterfaceTest, DestroyIgnoresNullAndRefusesToRunInsideACallback) {
  BrevantoSDK_Destroy(nullptr);
  BrevantoSDK_Free(nullptr);

  // Has to exist before the callback runs, or the message would be gone by the time it is looked
  // for.
  LogCapture log(rtc::LS_ERROR);
  Destroyer destroyer{sdk_};
  // Registers the callback. Nothing runs yet, as the engine sends the state that triggers it
  // further down.
  BrevantoSDK_GetState(sdk_, &Destroyer::OnState, &destroyer);
  ASSERT_TRUE(engine_.WaitForRequests(1, 3000));
  engine_.SendText(Event("report_current_state", R"({"state":0})"));
  // Waits until the callback has finished, since events are handled in order. That it returns at
  // all shows that the SDK's thread survived the attempt.
  Flush();
  // Fatal, because the log check has no meaning if the callback was not reached.
  ASSERT_TRUE(destroyer.ran);
  // Exactly one message for one attempt. The two calls with null further up happened before the
  // capture began and are not part of this count.
  EXPECT_EQ(log.Count("cannot be destroyed from inside a callback"), 1u);
  // The handle still works.
  engine_.AnswerOnce("request_version_data", {Event("report_version_data", R"({"maj":1})")});
  // Unlike the empty version report in Flush, this one holds a value, so the check shows data
  // still passing through the handle. The fixture's destructor then destroys it from the test's
  // own thread, where that is allowed.
  EXPECT_EQ(BrevantoSDK_GetVersion(sdk_, nullptr, nullptr).maj, 1);
}

}  // namespace
}  // namespace brevanto_test
