// Log-settings, log-report and streaming-settings calls against the fake engine.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sdklibrary/readers.h"
#include "tests/sdklibrary/call_harness.h"
#include "tests/support/temp_dir.h"

namespace brevanto_test {
namespace {

constexpr char kLogSettings[] =
    R"({"daemon":{"file_size":1048576,"files_per_daemon":5,"total_files":20,"log_level":"warn"}})";
constexpr char kLogSettingsJson[] =
    R"({"daemon":{"fileSize":1048576,"filesPerDaemon":5,"logLevel":2,"totalFiles":20}})";

constexpr char kStreaming[] =
    R"({"domains":["video.example"],"ipv4":["192.0.2.1"],"ipv6":["2001:db8::1"],)"
    R"("ports":[{"proto":"udp","port":443},{"proto":"icmp","port":0}]})";
constexpr char kStreamingJson[] =
    R"({"domains":["video.example"],"ipv4":["192.0.2.1"],"ipv6":["2001:db8::1"],)"
    R"("ports":[{"port":443,"protocol":"udp"},{"port":0,"protocol":"icmp"}]})";

CallRow StreamingRow(const char* name, CallUnderTest call, const char* request,
                     const std::string& payload) {
  return {name,
          std::move(call),
          {Frame(request, payload)},
          "5000 report_streaming_settings report_settings_error",
          request,
          {Event("report_streaming_settings", kStreaming)},
          kStreamingJson};
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

class LogsAndStreamingCallsTest : public ClientTest {
 protected:
  LogsAndStreamingCallsTest() {
    WriteFileText(dir_.File("engine.log"), "log\n");
    mkdir(dir_.File("sub").c_str(), 0700);
    symlink(dir_.File("engine.log").c_str(), dir_.File("link.log").c_str());
  }

  TempDir dir_;
};

TEST_F(LogsAndStreamingCallsTest, LogCalls) {
  const std::string log = std::filesystem::canonical(dir_.File("engine.log")).string();
  // Dot-dot components and links are resolved: the engine gets the canonical path.
  const std::string roundabout = dir_.File("sub/../link.log");
  const std::string directory = std::filesystem::canonical(dir_.File("sub")).string();
  const std::vector<CallRow> rows = {
      {"getLogSettings",
       SDK_CALL(LogSettingsResult, getLogSettings(cb, x)),
       {Frame("request_log_settings")},
       "5000 report_log_settings",
       "",
       {Event("report_log_settings", kLogSettings)},
       kLogSettingsJson},
      {"setDaemonLogSettings",
       SDK_CALL(LogSettingsResult,
                setDaemonLogSettings({1048576, 5, 20, BrevantoSDK_LogLevel_Warn}, cb, x)),
       {Frame("set_daemon_log_settings",
              R"({"daemon":{"file_size":1048576,"files_per_daemon":5,"log_level":"warn",)"
              R"("total_files":20}})")},
       "5000 report_log_settings report_settings_error",
       "set_daemon_log_settings",
       {Event("report_log_settings", kLogSettings)},
       kLogSettingsJson},
      {"setDaemonLogSettings outside the levels",
       SDK_CALL(LogSettingsResult,
                setDaemonLogSettings({1, 2, 3, static_cast<BrevantoSDK_LogLevel>(7)}, cb, x)),
       {Frame("set_daemon_log_settings",
              R"({"daemon":{"file_size":1,"files_per_daemon":2,"log_level":"unknown",)"
              R"("total_files":3}})")},
       "5000 report_log_settings report_settings_error",
       "set_daemon_log_settings",
       {Event("report_log_settings", R"({"daemon":{"log_level":"DEBUG"}})")},
       R"({"daemon":{"fileSize":0,"filesPerDaemon":0,"logLevel":0,"totalFiles":0}})"},
      {"sendLogReport",
       {[roundabout](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
          return c.sendLogReport(
              "a@example.com", "it broke", roundabout.c_str(),
              &Sink::Collect<BrevantoSDK_LogReportResult, BrevantoSDK_LogReportResult_toJsonString>,
              sink);
        },
        nullptr},
       {Frame("send_log_report", R"({"email":"a@example.com","filename":)" + Quoted(log) +
                                     R"(,"message":"it broke"})")},
       "60000 report_log_result",
       "",
       {Event("report_log_result", R"({"type":0,"ticket_id":")" + std::string(40, 't') + "\"}")},
       R"({"ticketId":")" + std::string(31, 't') + "\"}"},
      // A directory is an existing entry; a missing message is sent empty.
      {"sendLogReport with a directory and no message",
       {[directory](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
          return c.sendLogReport(
              "a@example.com", nullptr, directory.c_str(),
              &Sink::Collect<BrevantoSDK_LogReportResult, BrevantoSDK_LogReportResult_toJsonString>,
              sink);
        },
        nullptr},
       {Frame("send_log_report",
              R"({"email":"a@example.com","filename":)" + Quoted(directory) + R"(,"message":""})")},
       "60000 report_log_result",
       "",
       {Event("report_log_result", R"({"type":0,"ticket_id":"T-1"})")},
       R"({"ticketId":"T-1"})"},
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(LogsAndStreamingCallsTest, AFailedLogUploadIsTheEnginesError) {
  const std::string log = dir_.File("engine.log");
  engine_.AnswerOnce(
      "send_log_report",
      {Event("report_log_result", R"({"type":1,"msg":"Upload failed","ticket_id":"T"})")});
  const BrevantoSDK_LogReportResult result =
      client_->sendLogReport("a@example.com", "m", log.c_str(), nullptr, nullptr);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.errorType, BrevantoSDK_ErrorType_Network);
  EXPECT_STREQ(result.errorMessage, "Upload failed");
  EXPECT_STREQ(result.ticketId, "");
}

TEST_F(LogsAndStreamingCallsTest, LogReportRefusals) {
  const std::string log = dir_.File("engine.log");
  const std::string missing = dir_.File("missing.log");
  const std::string through_a_file = dir_.File("engine.log/inner");
  struct Case {
    const char* name;
    const char* email;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"no e-mail", nullptr, log.c_str()},
      {"empty e-mail", "", log.c_str()},
      {"no path", "a@example.com", nullptr},
      {"empty path", "a@example.com", ""},
      {"a path that does not exist", "a@example.com", missing.c_str()},
      {"a path whose status cannot be read", "a@example.com", through_a_file.c_str()},
  };
  for (const Case& c : cases) {
    const std::string email = c.email != nullptr ? c.email : "";
    const std::string path = c.path != nullptr ? c.path : "";
    const bool has_email = c.email != nullptr;
    const bool has_path = c.path != nullptr;
    CallUnderTest call;
    call.async = [=](brevantosdk::BrevantoSDK& client, Sink* sink) -> BrevantoSDK_BaseResult {
      return client.sendLogReport(
          has_email ? email.c_str() : nullptr, "m", has_path ? path.c_str() : nullptr,
          &Sink::Collect<BrevantoSDK_LogReportResult, BrevantoSDK_LogReportResult_toJsonString>,
          sink);
    };
    call.sync = [=](brevantosdk::BrevantoSDK& client) {
      const BrevantoSDK_LogReportResult r =
          client.sendLogReport(has_email ? email.c_str() : nullptr, "m",
                               has_path ? path.c_str() : nullptr, nullptr, nullptr);
      return Delivery{r, ""};
    };
    RunRefusal({c.name, call, true, BrevantoSDK_ErrorType_InvalidArgument});
    // The link is tested first.
    RunRefusal({c.name, call, false, BrevantoSDK_ErrorType_SdkError});
  }
}

TEST_F(LogsAndStreamingCallsTest, EraseAllLogFilesQueuesItsRequest) {
  const size_t before = engine_.Requests().size();
  EXPECT_FALSE(client_->eraseAllLogFiles().error);
  ASSERT_TRUE(engine_.WaitForRequests(before + 1, 3000));
  EXPECT_EQ(FramesFrom(before), std::vector<std::string>{Frame("erase_all_log_files")});
}

in_addr V4(const std::string& text) {
  in_addr address{};
  inet_pton(AF_INET, text.c_str(), &address);
  return address;
}

TEST_F(LogsAndStreamingCallsTest, StreamingCalls) {
  const char domains[][50] = {"a.example", "b.example"};
  static in_addr many[150];
  std::string hundred = "[";
  for (int i = 0; i < 150; ++i) {
    const std::string text = "198.51.100." + std::to_string(i);
    many[i] = V4(text);
    if (i < 100) hundred += (i ? "," : "") + Quoted(text);
  }
  hundred += "]";
  in6_addr ipv6{};
  inet_pton(AF_INET6, "2001:db8::7", &ipv6);
  const BrevantoSDK_ProtocolPortPair ports[] = {{BrevantoSDK_PortProtocol_Icmp, 0, 0},
                                                {static_cast<BrevantoSDK_PortProtocol>(7), 22, 0},
                                                {BrevantoSDK_PortProtocol_Tcp, 80, 90}};
  using R = BrevantoSDK_StreamingSettingsResult;
  constexpr auto kCollect = &Sink::Collect<R, BrevantoSDK_StreamingSettingsResult_toJsonString>;
  const std::vector<CallRow> rows = {
      {"getStreamingSettings",
       SDK_CALL(StreamingSettingsResult, getStreamingSettings(cb, x)),
       {Frame("request_streaming_settings")},
       "5000 report_streaming_settings",
       "",
       {Event("report_streaming_settings", kStreaming)},
       kStreamingJson},
      StreamingRow("setStreamingDomains",
                   {[&](brevantosdk::BrevantoSDK& c, Sink* s) -> BrevantoSDK_BaseResult {
                      return c.setStreamingDomains(2, domains, kCollect, s);
                    },
                    nullptr},
                   "set_streaming_domains", R"({"domains":["a.example","b.example"]})"),
      StreamingRow("setStreamingDomains none",
                   SDK_CALL(StreamingSettingsResult, setStreamingDomains(0, nullptr, cb, x)),
                   "set_streaming_domains", R"({"domains":[]})"),
      StreamingRow("setStreamingIPv4, at most 100",
                   {[&](brevantosdk::BrevantoSDK& c, Sink* s) -> BrevantoSDK_BaseResult {
                      return c.setStreamingIPv4(150, many, kCollect, s);
                    },
                    nullptr},
                   "set_streaming_ipv4", R"({"ipv4":)" + hundred + "}"),
      StreamingRow("setStreamingIPv6",
                   {[&](brevantosdk::BrevantoSDK& c, Sink* s) -> BrevantoSDK_BaseResult {
                      return c.setStreamingIPv6(1, &ipv6, kCollect, s);
                    },
                    nullptr},
                   "set_streaming_ipv6", R"({"ipv6":["2001:db8::7"]})"),
      StreamingRow("setStreamingPorts",
                   {[&](brevantosdk::BrevantoSDK& c, Sink* s) -> BrevantoSDK_BaseResult {
                      return c.setStreamingPorts(3, ports, kCollect, s);
                    },
                    nullptr},
                   "set_streaming_ports",
                   R"({"ports":[{"port":0,"portRangeEnd":0,"proto":"icmp"},)"
                   R"({"port":22,"portRangeEnd":0},{"port":80,"portRangeEnd":90,"proto":"tcp"}]})"),
  };
  for (const CallRow& row : rows) RunRow(row);
}

// The streaming lists read back as the firewall's do: icmp stays icmp, an address that does
// not convert is skipped and the list is marked as not held exactly.
TEST_F(LogsAndStreamingCallsTest, StreamingListsReadBackAsTheyWereWritten) {
  auto record = std::make_unique<BrevantoSDK_StreamingSettingsResult>();
  brevantosdk::setStreamingResult(
      *record, ParseJson(R"({"ipv4":["300.1.1.1","192.0.2.4"],"ports":[{"proto":"icmp","port":0}],)"
                         R"("domains":[")" +
                         std::string(60, 'd') + "\"]}"));
  ASSERT_EQ(record->ipv4Count, 1);
  EXPECT_EQ(record->ports[0].protocol, BrevantoSDK_PortProtocol_Icmp);
  EXPECT_EQ(std::string(record->domains[0]), std::string(49, 'd'));
  EXPECT_EQ(record->inexactLists, BrevantoSDK_TrafficList_IPv4 | BrevantoSDK_TrafficList_Domains);
  brevantosdk::setStreamingResult(*record, ParseJson("{}"));
  EXPECT_EQ(record->portsCount, 0);
  EXPECT_EQ(record->inexactLists, 0u);
}

}  // namespace
}  // namespace brevanto_test
