/*
 * Feeds hand-built SDK records to the print functions and compares what reaches standard output
 * and standard error with golden files or with text given in the test. The builders at the top
 * make the records, and the fixture picks a layout through two flags that the printer reads. A
 * layout has to be set before the print call, and the call has to run while an OutputCapture is
 * alive. The capture reads the redirected files directly, so printed text counts only once it has
 * left the stream buffers.
 */
#include "sdkcli/jsonprinter.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "localization/sdklibraryTranslationTable.h"
#include "sdkcli/jsonprinter_internal.h"
#include "tests/sdkcli/output_capture.h"

namespace {

// Reads the file in binary mode, so the comparison covers line ends too. A file that cannot be
// opened records a failure with its name and gives an empty string, after which the test goes on.
std::string GoldenFile(const std::string& name) {
  std::ifstream file(std::string(SDKCLI_GOLDEN_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// N is deduced from the array, so this accepts real char arrays only, not pointers. Text longer
// than N - 1 bytes is cut, and the field always ends in a terminator.
template <size_t N>
void Set(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text);
}

BrevantoSDK_ServerInformation Server(const char* country, const char* city, int32_t num,
                                     bool is_private) {
  // Value-initialisation zeroes the fields that are not set below, so the printed documents do not
  // depend on leftover memory.
  BrevantoSDK_ServerInformation server{};
  Set(server.country, country);
  Set(server.city, city);
  server.num = num;
  server.isPrivate = is_private;
  return server;
}

// Records of the golden documents.
std::unique_ptr<BrevantoSDK_ConnectResult> ConnectRecord() {
  auto record = std::make_unique<BrevantoSDK_ConnectResult>();
  // Replaces the whole server struct, so it must come before the single fields are set; after them
  // it would wipe them.
  record->server = Server("de", "dusseldorf", 2, false);
  record->server.isPremium = true;
  record->server.publicIPCount = 2;
  Set(record->server.publicIP[0], "192.0.2.10");
  Set(record->server.publicIP[1], "192.0.2.11");
  record->server.dnsIPCount = 1;
  Set(record->server.dnsIP[0], "10.202.0.1");
  Set(record->server.dataCenter, "DC1");
  return record;
}

// The first two servers share place and number but differ in letter case and in the private flag,
// so only that flag can put them into different lists.
std::unique_ptr<BrevantoSDK_DirectoryResult> DirectoryRecord() {
  auto record = std::make_unique<BrevantoSDK_DirectoryResult>();
  record->serverCount = 3;
  record->servers[0] = Server("us", "dallas", 3, false);
  record->servers[1] = Server("US", "Dallas", 3, true);
  record->servers[2] = Server("ch", "zurich", 1, false);
  return record;
}

BrevantoSDK_AdapterData Adapter(const char* id) {
  BrevantoSDK_AdapterData adapter{};
  Set(adapter.adapterID, id);
  Set(adapter.name, id);
  return adapter;
}

// The first adapter has its fields filled in, with -1 among the speeds and limits, while the
// second has only an ID and a name and is otherwise zero.
std::unique_ptr<BrevantoSDK_AdaptersResult> AdaptersRecord() {
  auto record = std::make_unique<BrevantoSDK_AdaptersResult>();
  record->adapterCount = 2;
  // The inner assignment yields the array element itself, so `eth` refers to the record and the
  // lines below change it, not a copy.
  BrevantoSDK_AdapterData& eth = record->adapters[0] = Adapter("eth0");
  Set(eth.description, "Wired");
  eth.state = BrevantoSDK_ConnectionState_Connected;
  eth.type = BrevantoSDK_NetworkType_Ethernet;
  eth.priority = BrevantoSDK_ConnectionPriority_Automatic;
  eth.workingPriority = BrevantoSDK_ConnectionPriority_Always;
  eth.downloadBps = -1;
  eth.uploadBps = -1;
  eth.dataUsage.usageDaily = 1000;
  eth.dataUsage.usageMonthly = 5000;
  eth.dataUsage.usageDailyLimit = -1;
  eth.dataUsage.usageMonthlyLimit = -1;
  eth.dataUsage.usageMonthlyResetDay = 1;
  eth.upload = BrevantoSDK_ConnectionDirectionalMode_BackupOff;
  eth.download = BrevantoSDK_ConnectionDirectionalMode_On;
  record->adapters[1] = Adapter("wlan0");
  return record;
}

BrevantoSDK_ConnectionStats Connection(const char* adapter_id) {
  BrevantoSDK_ConnectionStats connection{};
  Set(connection.adapterID, adapter_id);
  return connection;
}

std::unique_ptr<BrevantoSDK_ConnectionStatsResult> ConnectionStatsRecord() {
  auto record = std::make_unique<BrevantoSDK_ConnectionStatsResult>();
  // This value does not fit in 32 bits, so a printer that narrowed it would show a different time.
  record->time = 1700000000000;
  record->isHistoric = true;
  record->numConnections = 2;
  record->connections[0] = Connection("eth0");
  BrevantoSDK_ConnectionStats& wlan = record->connections[1] = Connection("wlan0");
  wlan.connected = true;
  wlan.latencyMs = 40;
  wlan.lossSend = 0.5;
  wlan.protocol = BrevantoSDK_TransportMode_Udp;
  wlan.receiveBps = 2000;
  wlan.sendBps = 1000;
  wlan.totalBps = 3000;
  return record;
}

class JsonPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override { load_sdklibraryTranslationTable(); }
  // The flags are not members of the fixture and outlive each test, so they are put back to the
  // default layout here.
  void TearDown() override { SetLayout(false, false); }

  static void SetLayout(bool single_line, bool titled) {
    singleLineMode = single_line;
    withTitle = titled;
  }

  // Each print call, in each of the four layouts, against its golden file.
  void ExpectGolden(const std::string& name, const std::function<void()>& print) {
    struct Layout {
      const char* suffix;
      bool single_line, titled;
    };
    for (const Layout& layout : {Layout{"default", false, false}, Layout{"s", true, false},
                                 Layout{"t", false, true}, Layout{"st", true, true}}) {
      SetLayout(layout.single_line, layout.titled);
      // A new capture for each layout keeps the output of the previous layout out of the
      // comparison.
      OutputCapture capture;
      print();
      // The name "state" leads to state_default.txt, state_s.txt, state_t.txt and state_st.txt.
      const std::string file = name + "_" + layout.suffix + ".txt";
      EXPECT_EQ(capture.Stdout(), GoldenFile(file)) << file;
      EXPECT_EQ(capture.Stderr(), "") << file;
    }
  }

  // The document printed on standard output in single-line mode.
  static Json::Value PrintedDocument(const std::function<void()>& print) {
    // The title stays off because a titled text is an array of title and document, and callers
    // want the document itself.
    SetLayout(true, false);
    OutputCapture capture;
    print();
    Json::Value document;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(capture.Stdout(), document)) << capture.Stdout();
    return document;
  }
};

TEST_F(JsonPrinterTest, PlainDocumentInEveryLayout) {
  BrevantoSDK_StateResult state{};
  state.state = BrevantoSDK_State_Connected;
  ExpectGolden("state", [&] { printStateResult(&state); });
}

TEST_F(JsonPrinterTest, CurrentServerGetsTagAndFriendlyNameInEveryLayout) {
  const auto record = ConnectRecord();
  ExpectGolden("current_server", [&] { printConnectResult(record.get()); });
}

TEST_F(JsonPrinterTest, DirectoryIsSplitIntoPublicAndPrivateInEveryLayout) {
  const auto record = DirectoryRecord();
  ExpectGolden("directory", [&] { printDirectoryResult(record.get()); });
}

TEST_F(JsonPrinterTest, AdaptersAreFilteredInEveryLayout) {
  const auto record = AdaptersRecord();
  const char* ids[] = {"eth0"};
  // The 1 is the number of IDs in the list. It selects eth0, so wlan0 has to be absent from all
  // four golden files.
  ExpectGolden("adapters", [&] { printAdaptersResult(record.get(), 1, ids); });
}

TEST_F(JsonPrinterTest, ConnectionStatsAreFilteredInEveryLayout) {
  const auto record = ConnectionStatsRecord();
  const char* ids[] = {"wlan0"};
  ExpectGolden("connection_stats", [&] { printConnectionStatsResult(record.get(), 1, ids); });
}

TEST_F(JsonPrinterTest, ErrorsGoToStandardErrorOnly) {
  BrevantoSDK_BaseResult error{};
  error.error = true;
  error.errorType = BrevantoSDK_ErrorType_NoConnection;
  Set(error.errorMessage, "Unable to connect");
  // Only the two untitled layouts are checked for errors, each with its own golden file.
  for (const bool single_line : {false, true}) {
    SetLayout(single_line, false);
    OutputCapture capture;
    printError(&error);
    EXPECT_EQ(capture.Stderr(), GoldenFile(single_line ? "error_s.txt" : "error_default.txt"));
    EXPECT_EQ(capture.Stdout(), "");
  }
}

// In single-line mode the library's text goes out exactly as it came, not re-written.
TEST_F(JsonPrinterTest, SingleLineLibraryTextIsUnchanged) {
  // The uneven spacing and the member b ahead of a would both be lost if the text were parsed and
  // written again, since JsonCpp keeps members sorted by name.
  const char* text = R"({"b" : 1,   "a":[ 2 ]})";
  for (const bool titled : {false, true}) {
    SetLayout(true, titled);
    OutputCapture capture;
    // The callee receives a heap copy and the test keeps no pointer to it, so only the callee can
    // release it.
    jsonprinter::emitLibJson(stdout, "state", strdup(text));
    EXPECT_EQ(capture.Stdout(), titled ? std::string("[\"state\",") + text + "]\n"
                                       : std::string(text) + "\n");
  }
}

// Null text must suppress the title and the line end as well, in all four layouts; an empty title
// wrapper would already fail here.
TEST_F(JsonPrinterTest, NullLibraryTextPrintsNothing) {
  for (const bool single_line : {false, true}) {
    for (const bool titled : {false, true}) {
      SetLayout(single_line, titled);
      OutputCapture capture;
      jsonprinter::emitLibJson(stdout, "state", nullptr);
      EXPECT_EQ(capture.Stdout(), "") << single_line << titled;
    }
  }
  EXPECT_TRUE(jsonprinter::parseLibString(nullptr).isNull());
}

TEST_F(JsonPrinterTest, AdapterFilter) {
  auto record = std::make_unique<BrevantoSDK_AdaptersResult>();
  record->adapterCount = 3;
  record->adapters[0] = Adapter("a");
  record->adapters[1] = Adapter("");  // an adapter without an ID
  record->adapters[2] = Adapter("b");
  // The count is kept apart from the list so that a case can pass fewer IDs than it holds, as in
  // {"a", "b"} with 1, which prints only a.
  struct Case {
    std::vector<const char*> ids;
    int count;
    std::vector<std::string> printed;
  };
  // The expected lists also fix that matching is exact: "A" does not select the adapter a, and an
  // empty ID selects the adapter without one.
  const std::vector<Case> cases = {
      {{}, 0, {"a", "", "b"}},
      {{"x"}, 0, {"a", "", "b"}},  // a count of 0 prints everything
      {{"x"}, 1, {}},
      {{"b"}, 1, {"b"}},
      {{"b", "a"}, 2, {"a", "b"}},  // in the record's order
      {{""}, 1, {""}},
      {{"A"}, 1, {}},
      {{"a", "b"}, 1, {"a"}},  // only the first `count` IDs
  };
  for (const Case& c : cases) {
    const Json::Value printed = PrintedDocument(
        [&] { printAdaptersResult(record.get(), c.count, c.ids.data()); });
    // Fatal, because an empty result must still be an array; the loop below would also find
    // nothing in a null document and let the case pass.
    ASSERT_TRUE(printed.isArray());
    std::vector<std::string> ids;
    for (const Json::Value& adapter : printed) ids.push_back(adapter["adapterID"].asString());
    // The failure text shows a dash for an empty list, since reading its first element would be
    // out of bounds.
    EXPECT_EQ(ids, c.printed) << c.count << " " << (c.ids.empty() ? "-" : c.ids[0]);
  }
}

TEST_F(JsonPrinterTest, ConnectionStatsFilterKeepsTime) {
  const auto record = ConnectionStatsRecord();
  const char* none[] = {"ppp0"};
  const Json::Value printed =
      PrintedDocument([&] { printConnectionStatsResult(record.get(), 1, none); });
  EXPECT_EQ(printed["time"].asUInt64(), 1700000000000u);
  // JsonCpp reports size 0 for a missing member too, so this check is what tells an empty list
  // from an absent one.
  EXPECT_TRUE(printed["connections"].isArray());
  EXPECT_EQ(printed["connections"].size(), 0u);
  // With a count of 0 the ID pointer may be null, and both connections are printed.
  const Json::Value all =
      PrintedDocument([&] { printConnectionStatsResult(record.get(), 0, nullptr); });
  EXPECT_EQ(all["connections"].size(), 2u);
}

TEST_F(JsonPrinterTest, DirectoryWithoutPrivateServers) {
  auto record = std::make_unique<BrevantoSDK_DirectoryResult>();
  record->serverCount = 1;
  record->servers[0] = Server("de", "frankfurt", 12, false);
  SetLayout(true, false);
  OutputCapture capture;
  printDirectoryResult(record.get());
  const std::string text = capture.Stdout();
  // A reverse search starting at position 0 can match only at the very beginning, so this is a
  // prefix test. The private list has to be there even when it is empty.
  EXPECT_EQ(text.rfind("{\"private\":[],\"public\":[{", 0), 0u) << text;
  EXPECT_NE(text.find("\"friendlyName\":\"Germany - Frankfurt #12\""), std::string::npos);
}

TEST_F(JsonPrinterTest, ServerTags) {
  struct Case {
    BrevantoSDK_ServerInformation server;
    const char* tag;
  };
  // The tag joins country, city and number with dashes, in lower case, and puts "private" straight
  // before the country. A number of -1 therefore gives a double dash in de-x--1, and empty names
  // still leave their dashes, as in private--7.
  const std::vector<Case> cases = {
      {Server("US", "Dallas", 3, true), "privateus-dallas-3"},
      {Server("US", "Dallas", 3, false), "us-dallas-3"},
      {Server("de", "new_york", 0, false), "de-new_york-0"},
      {Server("de", "x", -1, false), "de-x--1"},
      {Server("", "", 7, true), "private--7"},
  };
  for (const Case& c : cases) {
    // The server document passed in is null, so the tag can come only from the struct, and the
    // result still has to be an object.
    const Json::Value server = jsonprinter::augmentServer(Json::Value(), c.server);
    EXPECT_EQ(server["tag"].asString(), c.tag);
  }
  // Members of the server document are kept beside the added ones.
  Json::Value document;
  document["num"] = 3;
  const Json::Value augmented =
      jsonprinter::augmentServer(document, Server("us", "dallas", 3, false));
  // JsonCpp returns member names in sorted order, so the expected list is alphabetical, not in
  // order of insertion.
  EXPECT_EQ(augmented.getMemberNames(),
            (std::vector<std::string>{"friendlyName", "num", "tag"}));
  EXPECT_EQ(augmented["friendlyName"].asString(), "United States - Dallas #3");
}

TEST_F(JsonPrinterTest, TitlesOfPlainDocuments) {
  auto proxy = std::make_unique<BrevantoSDK_LocalProxySettingsResult>();
  BrevantoSDK_SafeBrowsingResult safe_browsing{};
  safe_browsing.hasConnectError = true;
  safe_browsing.connectErrorCode = 4;
  struct Case {
    std::function<void()> print;
    const char* prefix;
  };
  // Both proxy printers get the same record, so the title depends on the function called and not
  // on the data. The third prefix runs to the line end and so fixes the entire output, with the 4
  // taken from connectErrorCode.
  const std::vector<Case> cases = {
      {[&] { printLocalProxyResult(proxy.get()); }, "[\"localproxy_settings\",{"},
      {[&] { printStreamingBypass(proxy.get()); }, "[\"streamingbypass_settings\",{"},
      {[&] { printSafeBrowsingConnectError(&safe_browsing); },
       "[\"safebrowsing_connect_error\",{\"error\":4,\"msg\":\"\"}]\n"},
  };
  for (const Case& c : cases) {
    SetLayout(true, true);
    OutputCapture capture;
    c.print();
    EXPECT_EQ(capture.Stdout().rfind(c.prefix, 0), 0u) << capture.Stdout();
  }
}

// The text contains conversion specifications but no arguments are passed, and it has to come out
// literally instead of being formatted.
TEST_F(JsonPrinterTest, RawOutputRoutines) {
  OutputCapture capture;
  EXPECT_GE(uprintf("%s\n"), 0);
  EXPECT_GE(ufprintf(stderr, "%d"), 0);
  // Without these flushes the text could still sit in a stream buffer, where the capture does not
  // see it.
  std::fflush(stdout);
  std::fflush(stderr);
  EXPECT_EQ(capture.Stdout(), "%s\n");
  EXPECT_EQ(capture.Stderr(), "%d");
}

}  // namespace
