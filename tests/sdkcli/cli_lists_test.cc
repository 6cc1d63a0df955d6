// Adding to and removing from the engine's lists: the program reads the list, changes it and
// writes the whole list back, and refuses to write a list it did not read exactly or that an
// addition would overfill.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sdkcli/calls.h"
#include "tests/sdkcli/cli_test_support.h"

namespace brevanto_test {
namespace {

// One edit of one list, seen from the engine's side. The engine answers `read` with a `report`
// event that carries `list`, and the run must then either send exactly `write` or print exactly
// `err`. In each row of EditRows one of these two is empty and the other is not, and the test
// takes the expected exit status from `err`.
struct EditRow {
  // Plays no part in the run. EveryEditingFunctionHasARow compares it with the names in
  // SDKCLI_EDITED_LISTS, so it has to be spelled as it is there.
  const char* function;
  std::string words;   // after "-p <port> -s"
  std::string read;    // the request that reads the list
  std::string report;  // the report event that answers read and write
  std::string list;    // the list as the engine reports it, a payload
  std::string write;   // the exact frame that writes the list back; empty: nothing is written
  std::string err;     // standard error; empty: none, status 0
};

// Gives the inside of a JSON array without its brackets, so that a caller can append further
// entries: Texts(2, "d") is "d0.example","d1.example", each in its quotes. A count of 0 gives an
// empty string.
std::string Texts(int count, const std::string& prefix) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    list += (i == 0 ? "\"" : ",\"") + prefix + std::to_string(i) + ".example\"";
  }
  return list;
}

// Both the edit test and the coverage test build their rows from here. The written frames are
// spelled out in full, so an entry that is lost, moved or spelled differently on its way through
// the program fails the comparison.
std::vector<EditRow> EditRows() {
  const std::string firewall = "report_firewall_settings";
  const std::string streaming = "report_streaming_settings";
  const std::string proxy = "report_localproxy_settings";
  // Three of these rules share port 80 and differ in protocol or range end, so an edit that
  // compared the port alone would hit too many. Removing "80" means 80/tcp without a range and
  // leaves 80/udp and 80-90/tcp in place; adding "80/udp 443" finds the first already there and
  // appends only 443/tcp. The rules without a portRangeEnd are expected back with it written as 0.
  const std::string ports =
      R"({"ports":[{"port":80,"proto":"tcp"},{"port":80,"proto":"udp"},)"
      R"({"port":80,"portRangeEnd":90,"proto":"tcp"},{"port":0,"proto":"icmp"}]})";
  // The rows expect this message for an address that does not parse, a port rule with the protocol
  // "sctp", a domain of 50 characters and a list of 101 addresses. The same text is expected for
  // adding and removing, since both would write the list back.
  auto inexact = [](const std::string& list) {
    return "The " + list +
           " list was not read exactly as the engine holds it, so it is not "
           "written back";
  };
  // An inexact read and an overfull list are refused under the same code and type, so only the
  // message tells them apart.
  auto refused = [](const std::string& message) {
    return ErrorLine(3840, message, "An error in the SDK");
  };
  // These sit just below and exactly at the limit of 100 entries. One new domain on 99 makes 100
  // and is written; two would make 101, and then neither is added. On the full list d5.example is
  // already present, so the count stays at 100 and the list is written back unchanged.
  const std::string ninetyNine = R"({"domains":[)" + Texts(99, "d") + "]}";
  const std::string hundred = R"({"domains":[)" + Texts(100, "d") + "]}";
  // The first row in numbers: the engine holds a.example and B.example, and four words are added.
  // a.example is already there, b.example differs from B.example by case and counts as new, and
  // c.example is given twice but goes in once, which makes four entries with the old ones in
  // front. IPv6 addresses compare by value instead of by text, so removing 2001:db8:0::1 takes out
  // 2001:db8::1. An edit that changes nothing still writes the list back, as the removal of
  // b.example shows.
  return {
      // Duplicates are added once, existing entries stay where they are, and domains compare
      // exactly.
      {"addFirewallDomains", "firewall domains add b.example a.example c.example c.example",
       "request_firewall_settings", firewall, R"({"domains":["a.example","B.example"]})",
       Frame("set_firewall_domains",
             R"({"domains":["a.example","B.example","b.example","c.example"]})"),
       ""},
      {"remFirewallDomains", "firewall domains rem b.example", "request_firewall_settings",
       firewall, R"({"domains":["a.example","B.example"]})",
       Frame("set_firewall_domains", R"({"domains":["a.example","B.example"]})"), ""},
      {"addFirewallIPv4", "firewall ipv4 add 192.0.2.1 198.51.100.1", "request_firewall_settings",
       firewall, R"({"ipv4":["192.0.2.1"]})",
       Frame("set_firewall_ipv4", R"({"ipv4":["192.0.2.1","198.51.100.1"]})"), ""},
      // Nothing given to remove: the list goes back as it was.
      {"remFirewallIPv4", "firewall ipv4 rem", "request_firewall_settings", firewall,
       R"({"ipv4":["192.0.2.1","198.51.100.1"]})",
       Frame("set_firewall_ipv4", R"({"ipv4":["192.0.2.1","198.51.100.1"]})"), ""},
      {"addFirewallIPv6", "firewall ipv6 add 2001:db8::1", "request_firewall_settings", firewall,
       R"({"ipv6":["2001:db8::1"]})", Frame("set_firewall_ipv6", R"({"ipv6":["2001:db8::1"]})"),
       ""},
      {"remFirewallIPv6", "firewall ipv6 rem 2001:db8:0::1", "request_firewall_settings", firewall,
       R"({"ipv6":["2001:db8::1","2001:db8::2"]})",
       Frame("set_firewall_ipv6", R"({"ipv6":["2001:db8::2"]})"), ""},
      // Only the entry equal in protocol, port and range end goes; the icmp rule comes back as
      // icmp.
      {"remFirewallPorts", "firewall ports rem 80", "request_firewall_settings", firewall, ports,
       Frame("set_firewall_ports", R"({"ports":[{"port":80,"portRangeEnd":0,"proto":"udp"},)"
                                   R"({"port":80,"portRangeEnd":90,"proto":"tcp"},)"
                                   R"({"port":0,"portRangeEnd":0,"proto":"icmp"}]})"),
       ""},
      {"addFirewallPorts", "firewall ports add 80/udp 443", "request_firewall_settings", firewall,
       ports,
       Frame("set_firewall_ports", R"({"ports":[{"port":80,"portRangeEnd":0,"proto":"tcp"},)"
                                   R"({"port":80,"portRangeEnd":0,"proto":"udp"},)"
                                   R"({"port":80,"portRangeEnd":90,"proto":"tcp"},)"
                                   R"({"port":0,"portRangeEnd":0,"proto":"icmp"},)"
                                   R"({"port":443,"portRangeEnd":0,"proto":"tcp"}]})"),
       ""},
      {"addStreamingDomains", "streaming domains add a.example", "request_streaming_settings",
       streaming, R"({"domains":["a.example"]})",
       Frame("set_streaming_domains", R"({"domains":["a.example"]})"), ""},
      {"remStreamingDomains", "streaming domains rem a.example", "request_streaming_settings",
       streaming, R"({"domains":["a.example","b.example"]})",
       Frame("set_streaming_domains", R"({"domains":["b.example"]})"), ""},
      {"addStreamingIPv4", "streaming ipv4 add 192.0.2.7", "request_streaming_settings", streaming,
       "{}", Frame("set_streaming_ipv4", R"({"ipv4":["192.0.2.7"]})"), ""},
      {"remStreamingIPv4", "streaming ipv4 rem 192.0.2.7", "request_streaming_settings", streaming,
       R"({"ipv4":["192.0.2.7"]})", Frame("set_streaming_ipv4", R"({"ipv4":[]})"), ""},
      {"addStreamingIPv6", "streaming ipv6 add ::2", "request_streaming_settings", streaming,
       R"({"ipv6":["::1"]})", Frame("set_streaming_ipv6", R"({"ipv6":["::1","::2"]})"), ""},
      {"remStreamingIPv6", "streaming ipv6 rem ::1", "request_streaming_settings", streaming,
       R"({"ipv6":["::1","::2"]})", Frame("set_streaming_ipv6", R"({"ipv6":["::2"]})"), ""},
      {"addStreamingPorts", "streaming ports add 1-9/icmp", "request_streaming_settings", streaming,
       "{}",
       Frame("set_streaming_ports", R"({"ports":[{"port":1,"portRangeEnd":9,"proto":"icmp"}]})"),
       ""},
      {"remStreamingPorts", "streaming ports rem 80-90/tcp", "request_streaming_settings",
       streaming, ports,
       Frame("set_streaming_ports", R"({"ports":[{"port":80,"portRangeEnd":0,"proto":"tcp"},)"
                                    R"({"port":80,"portRangeEnd":0,"proto":"udp"},)"
                                    R"({"port":0,"portRangeEnd":0,"proto":"icmp"}]})"),
       ""},
      {"addLocalProxyDomains", "streamingbypass domains add z.example",
       "request_localproxy_settings", proxy, R"({"domains":["a.example"]})",
       Frame("set_localproxy_domains", R"({"domains":["a.example","z.example"]})"), ""},
      {"remLocalProxyDomains", "streamingbypass domains rem A.example",
       "request_localproxy_settings", proxy, R"({"domains":["a.example"]})",
       Frame("set_localproxy_domains", R"({"domains":["a.example"]})"), ""},
      {"addLocalProxyIPv4", "streamingbypass ipv4 add 192.0.2.1 192.0.2.1",
       "request_localproxy_settings", proxy, "{}",
       Frame("set_localproxy_ipv4", R"({"ipv4":["192.0.2.1"]})"), ""},
      {"remLocalProxyIPv4", "streamingbypass ipv4 rem 192.0.2.1", "request_localproxy_settings",
       proxy, R"({"ipv4":["192.0.2.2","192.0.2.1","192.0.2.3"]})",
       Frame("set_localproxy_ipv4", R"({"ipv4":["192.0.2.2","192.0.2.3"]})"), ""},
      {"addLocalProxyIPv6", "streamingbypass ipv6 add 2001:db8::9", "request_localproxy_settings",
       proxy, "{}", Frame("set_localproxy_ipv6", R"({"ipv6":["2001:db8::9"]})"), ""},
      {"remLocalProxyIPv6", "streamingbypass ipv6 rem 2001:db8::9", "request_localproxy_settings",
       proxy, R"({"ipv6":["2001:db8::9"]})", Frame("set_localproxy_ipv6", R"({"ipv6":[]})"), ""},
      {"addLocalProxyPorts", "streamingbypass ports add 53/udp", "request_localproxy_settings",
       proxy, "{}",
       Frame("set_localproxy_ports", R"({"ports":[{"port":53,"portRangeEnd":0,"proto":"udp"}]})"),
       ""},
      {"remLocalProxyPorts", "streamingbypass ports rem 53/udp", "request_localproxy_settings",
       proxy, R"({"ports":[{"port":53,"proto":"udp"}]})",
       Frame("set_localproxy_ports", R"({"ports":[]})"), ""},
      // Capacity: an addition that fits, one that brings nothing new to a full list, and one
      // that would overfill it.
      {"addFirewallDomains", "firewall domains add new.example", "request_firewall_settings",
       firewall, ninetyNine,
       Frame("set_firewall_domains", R"({"domains":[)" + Texts(99, "d") + R"(,"new.example"]})"),
       ""},
      {"addFirewallDomains", "firewall domains add d5.example", "request_firewall_settings",
       firewall, hundred, Frame("set_firewall_domains", hundred), ""},
      {"addFirewallDomains", "firewall domains add x.example y.example",
       "request_firewall_settings", firewall, ninetyNine, "",
       refused("The firewall domains list holds at most 100 entries, so nothing is added")},
      // A list that was not read exactly is never written back; the other lists of the same
      // record still are.
      {"addFirewallIPv4", "firewall ipv4 add 192.0.2.9", "request_firewall_settings", firewall,
       R"({"ipv4":["192.0.2.1","not-an-address"]})", "", refused(inexact("firewall ipv4"))},
      {"remFirewallIPv4", "firewall ipv4 rem 192.0.2.1", "request_firewall_settings", firewall,
       R"({"ipv4":["192.0.2.1","not-an-address"]})", "", refused(inexact("firewall ipv4"))},
      {"addFirewallDomains", "firewall domains add a.example", "request_firewall_settings",
       firewall, R"({"domains":[],"ipv4":["not-an-address"]})",
       Frame("set_firewall_domains", R"({"domains":["a.example"]})"), ""},
      {"remStreamingPorts", "streaming ports rem 80", "request_streaming_settings", streaming,
       R"({"ports":[{"port":80,"proto":"sctp"}]})", "", refused(inexact("streaming ports"))},
      {"addLocalProxyDomains", "streamingbypass domains add a.example",
       "request_localproxy_settings", proxy, R"({"domains":[")" + std::string(50, 'd') + "\"]}", "",
       refused(inexact("streamingbypass domains"))},
      {"addLocalProxyIPv6", "streamingbypass ipv6 add ::1", "request_localproxy_settings", proxy,
       R"({"ipv6":[)" +
           [] {
             // Builds 101 different addresses, ::1 to ::101. The ::1 to be added is already among
             // them, so the edit would bring nothing new, yet the row expects a refusal because
             // the list was not read exactly.
             std::string list;
             for (int i = 0; i < 101; ++i)
               list += (i ? ",\"::" : "\"::") + std::to_string(i + 1) + "\"";
             return list;
           }() +
           "]}",
       "", refused(inexact("streamingbypass ipv6"))},
  };
}

// The rows are all run first and checked afterwards, with runs[i] belonging to rows[i].
TEST(CliListsTest, EditsReadChangeAndWriteTheWholeList) {
  const std::vector<EditRow> rows = EditRows();
  // Through the client's entry in this process; FailedReadsAndWrites starts the program.
  const auto runs = InTurn(rows, [](const EditRow& row) {
    // Cuts the request's name out of the frame, between the opening bracket with its quote and the
    // next quote. For a frame that starts with ["set_firewall_ipv4", the closing quote is at index
    // 19, so 17 characters are taken from index 2. The empty case has to be kept apart, since
    // substr(2) on an empty string throws.
    const std::string write_request =
        row.write.empty() ? std::string() : row.write.substr(2, row.write.find('"', 2) - 2);
    Answers answers = {{row.read, {Event(row.report, row.list)}}};
    // The write is answered by the same kind of report as the read, here with an empty payload. A
    // row that expects no write gets no such answer.
    if (!write_request.empty()) answers.push_back({write_request, {Event(row.report, "{}")}});
    return RunInProcessAgainstEngine("-s " + row.words, answers);
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    const EditRow& row = rows[i];
    const EngineRun& run = runs[i];
    SCOPED_TRACE(row.words);
    // The comparison covers the whole sequence: the read comes first, then the write if there is
    // one. A refused edit that still sent its list would show up here as an extra frame.
    std::vector<std::string> frames = {Frame(row.read)};
    if (!row.write.empty()) frames.push_back(row.write);
    EXPECT_EQ(run.frames, frames);
    EXPECT_EQ(run.outcome.err, row.err);
    EXPECT_EQ(run.outcome.status, row.err.empty() ? 0 : 1);
    // Output is empty exactly when an error is expected: a successful edit must print something, a
    // refused one must leave standard output alone.
    EXPECT_EQ(run.outcome.out.empty(), !row.err.empty()) << run.outcome.out;
  }
}

// A failed read writes nothing; a failed write is reported as the engine gives it.
TEST(CliListsTest, FailedReadsAndWrites) {
  // The error names the write request, which ties it to the pending call. Its type and msg come
  // back below as the code 12 and the message "Locked".
  const std::string lockedWrite =
      R"(["report_settings_error",{"setting":"set_firewall_domains","type":12,"msg":"Locked"}])";
  {
    // The read is never answered: another setting's error does not end it.
    const EngineRun run = RunAgainstEngine(
        "-s firewall domains add a.example",
        {{"request_firewall_settings",
          {R"(["report_settings_error",{"setting":"request_firewall_settings",)"
           R"("type":11,"msg":"x"}])"}}},
        1);
    // The read is the only frame, so no list was written after the time-out. Neither the type 11
    // nor the message "x" of the engine's error reaches the output.
    EXPECT_EQ(run.frames, std::vector<std::string>{Frame("request_firewall_settings")});
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.err, ErrorLine(3841, "Timeout", "Timeout waiting for result"));
  }
  // An empty report counts as a list that was read well and has no entries, so the edit goes on to
  // the write, which the engine then turns down.
  const EngineRun run =
      RunAgainstEngine("-s firewall domains add a.example",
                       {{"request_firewall_settings", {Event("report_firewall_settings", "{}")}},
                        {"set_firewall_domains", {lockedWrite}}},
                       2);
  // Only the number of frames is checked here, one read and one write; their contents are covered
  // by the rows of EditRows.
  EXPECT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.outcome.status, 1);
  EXPECT_EQ(run.outcome.out, "");
  // The last text does not occur in the engine's event, so it is the program that supplies it for
  // this error.
  EXPECT_EQ(run.outcome.err, ErrorLine(12, "Locked", "Setting locked by account configuration"));
}

// Guards the table against gaps: a list added to SDKCLI_EDITED_LISTS without rows for both of its
// functions fails here, with the missing name in the message.
TEST(CliListsTest, EveryEditingFunctionHasARow) {
  // These two are put in beforehand because no row of EditRows names them. A set is enough, as
  // several rows may share a function and only its presence counts.
  std::set<std::string> reached = {"addDscpQueues", "remDscpQueues"};  // cli_requests_test
  for (const EditRow& row : EditRows()) reached.insert(row.function);
// SDKCLI_EDITED_LISTS applies this macro to its entries. The # operator turns the two function
// names into strings that can be looked up in `reached`, and the arguments after them are dropped.
#define SDKCLI_EXPECT_EDITED(add, rem, ...)                              \
  EXPECT_EQ(reached.count(#add), 1u) << #add << " is reached by no row"; \
  EXPECT_EQ(reached.count(#rem), 1u) << #rem << " is reached by no row";
  // The check runs one way only: a row whose function is not in the macro's list goes unnoticed.
  SDKCLI_EDITED_LISTS(SDKCLI_EXPECT_EDITED)
#undef SDKCLI_EXPECT_EDITED
}

}  // namespace
}  // namespace brevanto_test
