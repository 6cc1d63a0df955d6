#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/api/brevanto_api.h"
#include "app/engine/message_data.h"
#include "app/usage/brevanto_db.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "tests/app/account/account_data_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::AccountEngineFixture;
using brevanto_test::ParseJson;

class UsageNoticesTest : public AccountEngineFixture {
 protected:
  UsageNoticesTest() { peer().shouldAutoConnect() = false; }

  Json::Value OverlimitNotice(const std::string& guid) {
    Json::Value notice(Json::objectValue);
    notice["guid"] = guid;
    notice["name"] = "net " + guid;
    notice["type"] = static_cast<int>(rtc::ADAPTER_TYPE_WIFI);
    notice["overlimitRate"] = 1000;
    notice["usage"] = BrevantoDb::usageLimitData().toJsonValue();
    return notice;
  }
  std::vector<std::string> AdapterNoticeGuids() {
    std::vector<std::string> guids;
    for (const Json::Value& notice : Sent("report_new_adapter_detected")) guids.push_back(notice["guid"].asString());
    return guids;
  }
};

TEST_F(UsageNoticesTest, OverLimitNoticesRepeatOnRequestUntilHandled) {
  account().overlimitMessages() = {OverlimitNotice("a"), OverlimitNotice("b"), OverlimitNotice("a")};
  FromApi(MSG_NET_REQUEST);
  const auto sent = Sent("report_network_overlimit");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["guid"], "a");
  EXPECT_EQ(sent[1]["guid"], "b");
  EXPECT_EQ(sent[0]["overlimitRate"], 1000);

  // One "handle_overlimit" removes every notice of the network; an unknown one nothing.
  FromApi(MSG_HANDLE_OVERLIMIT, std::make_unique<StringMessageData>("a"));
  FromApi(MSG_HANDLE_OVERLIMIT, std::make_unique<StringMessageData>("unknown"));
  ASSERT_EQ(account().overlimitMessages().size(), 1u);
  EXPECT_EQ(account().overlimitMessages()[0]["guid"], "b");
  EXPECT_TRUE(Sent("report_network_overlimit").empty());

  // Ignoring the limit also republishes the networks.
  FromApi(MSG_IGNORE_OVERLIMIT, std::make_unique<StringMessageData>("b"));
  EXPECT_TRUE(account().overlimitMessages().empty());
  Run(BrevantoAPI::kDebounceIntervalMs);
  EXPECT_EQ(Sent("report_networks").size(), 1u);
}

TEST_F(UsageNoticesTest, TheOldestNewAdapterRepeatsEveryFiveSecondsUntilHandled) {
  account().newAdapterMessages() = {{"A", rtc::ADAPTER_TYPE_ETHERNET}, {"B", rtc::ADAPTER_TYPE_WIFI}};
  FromEngine(MSG_RESEND_NEW_ADAPTER_MESSAGES);
  EXPECT_EQ(AdapterNoticeGuids(), std::vector<std::string>{"A"});
  Run(4990);
  EXPECT_TRUE(AdapterNoticeGuids().empty());
  Run(10);
  EXPECT_EQ(AdapterNoticeGuids(), std::vector<std::string>{"A"});

  // Handling A shows B at once; an unknown guid changes nothing but shows the front again.
  FromApi(MSG_HANDLE_NEWADAPTER, std::make_unique<StringMessageData>("A"));
  EXPECT_EQ(AdapterNoticeGuids(), std::vector<std::string>{"B"});
  FromApi(MSG_HANDLE_NEWADAPTER, std::make_unique<StringMessageData>("unknown"));
  EXPECT_EQ(AdapterNoticeGuids(), std::vector<std::string>{"B"});
  FromApi(MSG_HANDLE_NEWADAPTER, std::make_unique<StringMessageData>(""));
  EXPECT_TRUE(AdapterNoticeGuids().empty());

  // The last one handled: one empty notice, and the repetition stops.
  FromApi(MSG_HANDLE_NEWADAPTER, std::make_unique<StringMessageData>("B"));
  const auto last = Sent("report_new_adapter_detected");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["guid"], "");
  EXPECT_FALSE(Pending(MSG_RESEND_NEW_ADAPTER_MESSAGES));
  Run(10000);
  EXPECT_TRUE(AdapterNoticeGuids().empty());
}

TEST_F(UsageNoticesTest, AUsageNagWaitsForAdapterNoticesButASpentAllowanceNever) {
  Store(keys::ACCOUNTING_DATA, R"({"accver":2,"bytesAvail":1000})");
  channel().ScriptAccountingTotal(800);
  account().newAdapterMessages() = {{"A", rtc::ADAPTER_TYPE_ETHERNET}};
  account().pendingNag() = "usage75";
  account().resendNagMessages();
  EXPECT_TRUE(Sent("report_nag").empty());
  EXPECT_TRUE(Pending(MSG_RESEND_NAG_MESSAGES));
  Run(5000);
  EXPECT_TRUE(Sent("report_nag").empty());

  // Once the adapter is handled the nag goes out, with the live usage although the stored
  // data has no "bytesUsed".
  account().newAdapterMessages().clear();
  Run(5000);
  const auto nags = Sent("report_nag");
  ASSERT_EQ(nags.size(), 1u);
  EXPECT_EQ(nags[0]["type"], "usage75");
  EXPECT_EQ(nags[0]["accounting"]["bytesUsed"].asUInt64(), 800u);

  account().newAdapterMessages() = {{"A", rtc::ADAPTER_TYPE_ETHERNET}};
  account().pendingNag() = "usage100";
  account().resendNagMessages();
  const auto spent = Sent("report_nag");
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(spent[0]["type"], "usage100");
}

TEST_F(UsageNoticesTest, HandlingTheNagMarksItAndTheSameLevelIsNotRaisedAgain) {
  Store(keys::ACCOUNTING_DATA, R"({"accver":2,"bytesAvail":1000,"bytesUsed":800})");
  account().pendingNag() = "usage75";
  FromApi(MSG_HANDLE_NAG, std::make_unique<StringMessageData>("usage50"));
  EXPECT_EQ(account().pendingNag(), "usage75");
  EXPECT_EQ(Sent("report_nag").size(), 1u);

  // The 2 s repeat filter of the API would hide the empty nag right after another one.
  Run(2100);
  FromApi(MSG_HANDLE_NAG, std::make_unique<StringMessageData>("usage75"));
  EXPECT_EQ(account().pendingNag(), "#usage75");
  const auto cleared = Sent("report_nag");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0]["type"], "");
  EXPECT_TRUE(cleared[0]["accounting"].isNull());

  FromApi(MSG_ACCOUNTING, std::make_unique<BoolMessageData>(false));
  Run(0);
  EXPECT_EQ(account().pendingNag(), "#usage75");
  for (const Json::Value& nag : Sent("report_nag")) EXPECT_EQ(nag["type"], "") << nag;
}

TEST_F(UsageNoticesTest, ANewAdapterGetsItsDefaultsAndItsNotice) {
  const std::string guid = "guid-new-1";
  FromEngine(MSG_NEW_ADAPTER, std::make_unique<NewAdapterMessageData>(guid, false));
  ASSERT_EQ(account().newAdapterMessages().size(), 1u);
  EXPECT_EQ(account().newAdapterMessages()[0].first, guid);
  EXPECT_EQ(AdapterNoticeGuids(), std::vector<std::string>{guid});
  EXPECT_TRUE(Stored(keys::PRIORITY_SETTINGS).isMember(guid));
  // Seen again: still one notice for it.
  FromEngine(MSG_NEW_ADAPTER, std::make_unique<NewAdapterMessageData>(guid, true));
  EXPECT_EQ(account().newAdapterMessages().size(), 1u);
  // Without a record nothing happens.
  FromEngine(MSG_NEW_ADAPTER);
  EXPECT_EQ(account().newAdapterMessages().size(), 1u);
}

}  // namespace
}  // namespace brevanto
