#include <gtest/gtest.h>
#include <json/value.h>

#include <mutex>
#include <string>
#include <vector>

#include "clientsdk/sharing/net_browser.h"
#include "clientsdk/sharing/txt_record.h"
#include "base/jsonutil.h"

namespace brevanto::client {
namespace {

// One TXT entry in wire form.
std::string TxtEntry(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }

struct TxtCase {
  const char* what;
  std::string record;
  TxtDictionary expected;
};

TEST(SharingTxtRecord, ReadsWellFormedRecordsAndRefusesMalformedOnesWhole) {
  const std::string good = TxtEntry("userData={}");
  const std::vector<TxtCase> cases = {
      {"one entry", good, {{"userData", "{}"}}},
      {"value holding =", TxtEntry("k=a=b"), {{"k", "a=b"}}},
      {"empty value", TxtEntry("k="), {{"k", ""}}},
      {"first of a repeated key", TxtEntry("k=1") + TxtEntry("k=2"), {{"k", "1"}}},
      {"empty key skipped", TxtEntry("=x") + TxtEntry("k=v"), {{"k", "v"}}},
      {"empty record", "", {}},
      {"one empty entry (no '=')", std::string(1, '\0'), {}},
      {"length past the end", std::string(1, '\x20') + "userData={}", {}},
      {"second entry past the end", good + std::string(1, '\x05') + "a=", {}},
      {"entry without =", good + TxtEntry("flag"), {}},
      {"invalid UTF-8", good + TxtEntry("k=\xff\xfe"), {}},
      {"overlong UTF-8", TxtEntry("k=\xc0\xaf"), {}},
  };
  for (const TxtCase& c : cases) {
    EXPECT_EQ(NetBrowser::dictionaryFromTXTRecordData(c.record), c.expected) << c.what;
  }
}

TEST(SharingTxtRecord, WritesWhatItReads) {
  const TxtDictionary entries = {{"userData", R"({"d":"x","t":[],"u":"y"})"}, {"z", "1"}};
  const std::optional<std::string> data = txtRecordData(entries);
  ASSERT_TRUE(data);
  EXPECT_EQ(dictionaryFromTXTRecordData(*data), entries);
  EXPECT_FALSE(txtRecordData({{"k", std::string(254, 'v')}}));
}

TEST(SharingTxtRecord, TellsLinkLocalAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"169.254.0.1", true},  {"169.254.255.255", true}, {"169.253.1.1", false}, {"10.0.0.1", false},
      {"fe80::1", true},      {"febf::1", true},         {"fec0::1", false},     {"fd00::1", false},
      {"2001:db8::1", false}, {"host.local", false},     {"", false},
  };
  for (const auto& [text, linkLocal] : cases) EXPECT_EQ(isLinkLocalAddressText(text), linkLocal) << text;
}

class ShareReportTest : public ::testing::Test {
 protected:
  ShareReportResult Read(const std::string& txt, const std::vector<std::string>& addresses, int port = 9440) {
    return shareReportFromResolution(txt, port, addresses, [this](const std::string& line) { lines_.push_back(line); });
  }
  size_t Logged(const std::string& text) const {
    size_t count = 0;
    for (const std::string& line : lines_) count += line.find(text) != std::string::npos;
    return count;
  }
  std::vector<std::string> lines_;
};

TEST_F(ShareReportTest, AddsPortAndRoutableAddressesToTheUserData) {
  const std::string txt = TxtEntry(R"(userData={"d":"dir","t":["a"],"u":"uuid-1"})");
  const ShareReportResult result =
      Read(txt, {"169.254.3.4", "10.0.0.5", "fe80::1", "host.local", "2001:db8::7"}, 40123);
  ASSERT_EQ(result.outcome, ShareReportOutcome::report);
  EXPECT_EQ(brevanto::CompactJsonText(result.report),
            R"({"a":["10.0.0.5","2001:db8::7"],"d":"dir","p":40123,"t":["a"],"u":"uuid-1"})");
  EXPECT_EQ(Logged("MDNS Net Service Address is local link, continue 169.254.3.4"), 1u);
  EXPECT_EQ(Logged("MDNS Net Service Address is local link, continue fe80::1"), 1u);
}

TEST_F(ShareReportTest, RefusesRecordsWithoutAUsableIdentity) {
  struct Case {
    const char* what;
    std::string txt;
    ShareReportOutcome outcome;
    bool jsonErrorLogged;
  };
  const std::vector<Case> cases = {
      {"declared length past the end", std::string(1, '\x30') + R"(userData={"u":"x"})",
       ShareReportOutcome::noUserData, false},
      {"entry without =", TxtEntry(R"(userData={"u":"x"})") + TxtEntry("bare"), ShareReportOutcome::noUserData,
       false},
      {"invalid UTF-8", TxtEntry("userData={\"u\":\"\xff\"}"), ShareReportOutcome::noUserData, false},
      {"no userData", TxtEntry(R"(other={"u":"x"})"), ShareReportOutcome::noUserData, false},
      {"userData not JSON", TxtEntry("userData={u:x"), ShareReportOutcome::notJson, true},
      {"userData with trailing text", TxtEntry(R"(userData={"u":"x"} tail)"), ShareReportOutcome::notJson, true},
      {"userData an array", TxtEntry(R"(userData=["u"])"), ShareReportOutcome::notObject, false},
      {"userData a number", TxtEntry("userData=7"), ShareReportOutcome::notJson, true},
  };
  for (const Case& c : cases) {
    lines_.clear();
    const ShareReportResult result = Read(c.txt, {"10.0.0.5"});
    EXPECT_EQ(result.outcome, c.outcome) << c.what;
    EXPECT_TRUE(result.report.isNull()) << c.what;
    EXPECT_EQ(Logged("MDNS Could not serialize txt data"), c.jsonErrorLogged ? 1u : 0u) << c.what;
  }
}

TEST_F(ShareReportTest, OnlyLinkLocalAddressesAskForALaterResolution) {
  const std::string txt = TxtEntry(R"(userData={"u":"x"})");
  EXPECT_EQ(Read(txt, {"169.254.1.1", "fe80::2"}).outcome, ShareReportOutcome::noUsableAddress);
  EXPECT_EQ(Logged("is local link"), 2u);
  EXPECT_EQ(Read(txt, {}).outcome, ShareReportOutcome::noUsableAddress);
}

}  // namespace
}  // namespace brevanto::client
