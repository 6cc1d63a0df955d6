/*
 * Tests how the engine converts, stores, publishes and forgets the account data. A record comes in
 * from the service signal, from a local API message or by a direct call, is brought to format 2,
 * kept in the settings under ACCOUNTING_DATA and sent out as report_accounting_data, with
 * report_nag when the usage level changes. The tests set the user state by hand, since it decides
 * which usage counts hold, which account action is published and when the next refresh is due.
 * Looking at the events drains them, so the order of the checks matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/message_data.h"
#include "base/secure_storage_provider.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "tests/app/account/account_data_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::AccountEngineFixture;
using brevanto_test::LogCapture;
using brevanto_test::ParseJson;

// Store() and Stored() reach the settings the engine itself uses, so a test can plant a record and
// read back what the engine made of it.
class AccountDataTest : public AccountEngineFixture {
 protected:
  // The state is set by hand here; no connect may follow from it.
  AccountDataTest() { peer().shouldAutoConnect() = false; }

  // The stored account data as a service object would leave it.
  void StoreAccount(const std::string& json) { Store(keys::ACCOUNTING_DATA, json); }
  Json::Value Account() { return Stored(keys::ACCOUNTING_DATA); }
  // Raises the signal on main the way a directory answer arrives. With `fresh` true the counts in
  // the object replace the running ones even while connected; with false the running ones are
  // kept.
  void RaiseUserObject(const std::string& json, bool fresh) {
    service().RaiseOnMain([json, fresh](ServerRequest& s) { s.SignalUserObjectData(json, fresh); });
    Run(0);
  }
};

// upgradeAccountingVersion() returns true when it converted a record that has no version, and
// false when it copied a format 2 record or left the input alone. The return value therefore does
// not tell whether `out` changed.
TEST_F(AccountDataTest, TheServiceObjectBecomesAccountDataOfFormatTwo) {
  struct Case {
    const char* what;
    const char* in;
    const char* out;  // the whole converted record
  };
  // In the first case only team 7 is active, so teams is [7]; of the entry ids 5, 0 and 3 the
  // largest wins and gives a5; "spring (2024)" is cut to "spring" and the marks 0 and 1 become
  // booleans. Equal largest ids go to the later entry, but when all are 0 the first one stays. A
  // campaign of 1 or of 49 characters becomes empty.
  const Case cases[] = {
      {"every member",
       R"j({"email":"a@b.example","hashid":"h1","userid":42,"source":"web","campaign":"spring (2024)",
           "appsflyerID":"af","advertisingID":"ad","notifications":[{"id":"n1"}],
           "teamMemberships":[{"teamId":7,"subscriptionInfo":{"active":1}},
                              {"teamId":8,"subscriptionInfo":{"active":0}},{"teamId":9}],
           "brevanto":{"periodEndDate":"2027-01-01","availableBytesThisPeriod":1000,
                       "usageBytesThisPeriod":10,"availableMinutesThisPeriod":60,"usageMinutesThisPeriod":5,
                       "devUser":1,"autoAccount":1,"facebookLiked":0,
                       "allotments":[{"entryId":5,"allocationId":"a5"},{"entryId":0,"allocationId":"a0"},
                                     {"entryId":3,"allocationId":"a3"}]}})j",
       R"({"accver":2,"email":"a@b.example","hashId":"h1","userId":42,"source":"web","campaign":"spring",
           "appsflyerID":"af","advertisingID":"ad","notifications":[{"id":"n1"}],"isTeam":true,"teams":[7],
           "periodEndDate":"2027-01-01","bytesAvail":1000,"bytesUsed":10,"minutesAvail":60,"minutesUsed":5,
           "isDev":true,"isAutoAccount":true,"facebookLiked":false,"allotmentId":5,"allotmentType":"a5"})"},
      {"all allotments at 0 give the first; no active team",
       R"({"teamMemberships":[],"brevanto":{"allotments":[{"entryId":0,"allocationId":"first"},
                                                          {"entryId":0,"allocationId":"second"}]}})",
       R"({"accver":2,"isTeam":false,"teams":[],"allotmentId":0,"allotmentType":"first"})"},
      {"equal largest entries: the one nearest the end",
       R"({"brevanto":{"allotments":[{"entryId":4,"allocationId":"x"},{"entryId":4,"allocationId":"y"}]}})",
       R"({"accver":2,"allotmentId":4,"allotmentType":"y"})"},
      {"campaign too short", R"({"campaign":"x"})", R"({"accver":2,"campaign":""})"},
      {"campaign too long", R"({"campaign":"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvw"})",
       R"({"accver":2,"campaign":""})"},
      {"campaign cut at its first character", R"({"campaign":"[promo]"})", R"({"accver":2,"campaign":""})"},
      {"members of the wrong kind count as absent",
       R"({"email":5,"userid":"42","hashid":[],"notifications":null,"teamMemberships":{},
           "brevanto":{"availableBytesThisPeriod":"1000","usageBytesThisPeriod":null,"devUser":"yes",
                       "autoAccount":"1","facebookLiked":true,"allotments":"a"}})",
       R"({"accver":2})"},
      {"a boolean developer mark is copied", R"({"brevanto":{"devUser":false}})", R"({"accver":2,"isDev":false})"},
      {"a brevanto member that is no object", R"({"brevanto":7,"email":"e"})", R"({"accver":2,"email":"e"})"},
  };
  for (const Case& c : cases) {
    Json::Value out;
    EXPECT_TRUE(Brevanto::upgradeAccountingVersion(ParseJson(c.in), out)) << c.what;
    // Whole records are compared, so a member that should have been left out fails the case just
    // as a wrong value does.
    EXPECT_EQ(out, ParseJson(c.out)) << c.what;
  }

  // Format 2 is copied member by member; a newer format is left alone.
  Json::Value out = ParseJson(R"({"keep":1,"email":"old"})");
  // `keep` survives and `email` is overwritten: copying merges into `out` and does not clear it
  // first.
  EXPECT_FALSE(Brevanto::upgradeAccountingVersion(ParseJson(R"({"accver":2,"email":"new","x":[1]})"), out));
  EXPECT_EQ(out, ParseJson(R"({"keep":1,"email":"new","x":[1],"accver":2})"));
  // Nothing is copied from format 3, so `out` still holds the email of the call above.
  EXPECT_FALSE(Brevanto::upgradeAccountingVersion(ParseJson(R"({"accver":3,"email":"newer"})"), out));
  EXPECT_EQ(out["email"], "new");
  for (const char* not_an_object : {"null", "[1]", "\"text\"", "12"}) {
    Json::Value untouched = ParseJson(R"({"a":1})");
    EXPECT_FALSE(Brevanto::upgradeAccountingVersion(ParseJson(not_an_object), untouched)) << not_an_object;
    EXPECT_EQ(untouched, ParseJson(R"({"a":1})"));
  }
}

// Converting a record also touches the settings: a createTime earlier than the stored
// SETTINGS_INIT_TIME replaces it. 1577836800 is below 1600000000 and is taken; it is later than
// 1500000000, so there the stored date stays. Text that is no time changes nothing.
TEST_F(AccountDataTest, TheAccountCreationMovesTheSettingsDateBackOnly) {
  struct Case {
    const char* created;
    int64_t before;
    int64_t after;
  };
  // 2020-01-01T00:00:00 is 1577836800.
  const Case cases[] = {
      {"2020-01-01T00:00:00Z", 1600000000, 1577836800},
      {"2020-01-01T00:00:00", 1500000000, 1500000000},
      {"not a time", 1600000000, 1600000000},
  };
  for (const Case& c : cases) {
    Store(keys::SETTINGS_INIT_TIME, std::to_string(c.before));
    Json::Value out;
    Json::Value in;
    in["createTime"] = c.created;
    // The result is not looked at, as only the effect on the settings counts here.
    Brevanto::upgradeAccountingVersion(in, out);
    EXPECT_EQ(Stored(keys::SETTINGS_INIT_TIME).asInt64(), c.after) << c.created;
  }
}

// The two lower levels begin strictly above their share: of 1000 bytes, 751 gives usage75 but 750
// still usage50, and 500 gives none. The top level is not yet reached at 990 but is at 995. An
// allowance of 0 is expired whatever was used. Teams get no notice, and neither does an allowance
// that is negative, fractional, text or absent.
TEST_F(AccountDataTest, UsageNoticeLevelsAtTheirBoundaries) {
  struct Case {
    const char* data;
    uint64_t used;
    const char* level;
  };
  const Case cases[] = {
      {R"({"bytesAvail":1000})", 995, "usage100"},  {R"({"bytesAvail":1000})", 990, "usage75"},
      {R"({"bytesAvail":1000})", 751, "usage75"},   {R"({"bytesAvail":1000})", 750, "usage50"},
      {R"({"bytesAvail":1000})", 501, "usage50"},   {R"({"bytesAvail":1000})", 500, ""},
      {R"({"bytesAvail":0})", 0, "expired"},        {R"({"bytesAvail":0})", 123, "expired"},
      {R"({"bytesAvail":1000,"isTeam":true})", 995, ""},
      {R"({"bytesAvail":0,"isTeam":true})", 0, ""},
      {R"({"bytesAvail":-5})", 995, ""},            {R"({"bytesAvail":"1000"})", 995, ""},
      {R"({"bytesAvail":1.5})", 995, ""},           {R"({})", 995, ""},
      {"null", 995, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccountDataTestPeer::usageNoticeLevel(ParseJson(c.data), c.used), c.level) << c.data << " used " << c.used;
  }
}

// pendingNag holds the current level, with a leading # once it has been handled. 800 of 1000 bytes
// is usage75 again, so the marked value stays and nothing is sent; 996 bytes is a new level, which
// replaces it and is sent once.
TEST_F(AccountDataTest, ANewLevelIsNotifiedOnceAndAHandledOneStaysQuiet) {
  account().pendingNag() = "#usage75";
  account().UpdateAccountingData(ParseJson(R"({"accver":2,"bytesAvail":1000,"bytesUsed":800})"), false, false);
  EXPECT_EQ(account().pendingNag(), "#usage75");
  EXPECT_TRUE(Sent("report_nag").empty());

  account().UpdateAccountingData(ParseJson(R"({"accver":2,"bytesAvail":1000,"bytesUsed":996})"), false, false);
  EXPECT_EQ(account().pendingNag(), "usage100");
  const auto nags = Sent("report_nag");
  ASSERT_EQ(nags.size(), 1u);
  EXPECT_EQ(nags[0]["type"], "usage100");
  EXPECT_EQ(nags[0]["accounting"]["bytesUsed"].asUInt64(), 996u);

  // A new period: the level drops back to none and the notice is withdrawn.
  account().UpdateAccountingData(ParseJson(R"({"accver":2,"bytesAvail":1000,"bytesUsed":0})"), false, false);
  EXPECT_EQ(account().pendingNag(), "");
  // The first notice was drained above, so this finds the withdrawal alone: an empty type without
  // accounting data.
  const auto cleared = Sent("report_nag");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0]["type"], "");
  EXPECT_TRUE(cleared[0]["accounting"].isNull());
}

// The published usage is the stored count plus the live total, 100 + 500 = 600 bytes in each state
// tried. Live minutes are added just for CONNECTED and OVERLIMIT: 185 seconds are 3 full minutes,
// and 4 + 3 = 7.
TEST_F(AccountDataTest, ThePublishedFormCarriesTheLiveUsageAndTheAccountAction) {
  StoreAccount(R"({"accver":2,"bytesAvail":10000,"bytesUsed":100,"minutesUsed":4})");
  channel().ScriptAccountingTotal(500);
  struct Case {
    UserState state;
    const char* action;
    bool live_minutes;
  };
  // Without saved credentials a signed-out device is asked to activate.
  const Case cases[] = {{LOGGED_OUT, "activate", false}, {LOGGED_IN, "none", false},
                        {AUTO_CONNECTING, "none", false}, {CONNECTED, "none", true}, {OVERLIMIT, "none", true}};
  for (const Case& c : cases) {
    account().SetState(c.state);
    // Set anew for each case. Anything from 180 to 239 seconds counts as 3 minutes, so a slow run
    // does not change the result.
    account().accountingStartTime() = static_cast<int64_t>(std::time(nullptr)) - 185;
    account().reportAccountingData();
    const auto reports = Sent("report_accounting_data");
    ASSERT_EQ(reports.size(), 1u) << ToStr(c.state);
    EXPECT_EQ(reports[0]["account_action"], c.action) << ToStr(c.state);
    EXPECT_EQ(reports[0]["bytesUsed"].asUInt64(), 600u) << ToStr(c.state);
    EXPECT_EQ(reports[0]["minutesUsed"].asInt64(), c.live_minutes ? 7 : 4) << ToStr(c.state);
  }
  // The stored record keeps the service's counts.
  EXPECT_EQ(Account()["bytesUsed"].asInt64(), 100);
  account().SetState(LOGGED_OUT);
}

// Secrets kept in memory, for the saved-login check.
class MemorySecrets : public ISecureStorageProvider {
 public:
  // An unknown name gives an empty string and leaves an empty record behind, as operator[] inserts
  // it.
  std::string getSecureStorage(const std::string& name) override { return records[name]; }
  void setSecureStorage(const std::string& name, const std::string& value) override { records[name] = value; }
  // Objects are not kept: reads give null and writes are dropped. The test below stores just two
  // strings.
  Json::Value getSecureStorageObject(const std::string&) override { return Json::Value(); }
  void setSecureStorageObject(const std::string&, const Json::Value&) override {}
  std::map<std::string, std::string> records;
};

// With a user name and password saved, the last login error picks the action. Errors about the
// credentials, the account, the region or the device limit ask to activate, a network error asks
// for a connection, and no error or a server error asks to retry. The test before this one covers
// the device without a saved login, which is asked to activate.
TEST_F(AccountDataTest, ASignedOutDeviceWithASavedLoginIsToldWhatToDoByTheLastError) {
  MemorySecrets secrets;
  secrets.records[keys::Secure::USERNAME] = "user@example.org";
  secrets.records[keys::Secure::PASSWORD] = "pw";
  engine().SetSettingsSecureStorage(&secrets);
  StoreAccount(R"({"accver":2})");
  struct Case {
    LoginErrorType error;
    const char* action;
  };
  const Case cases[] = {{CREDENTIAL_ERROR, "activate"}, {ACCOUNT_ERROR, "activate"}, {SERVER_REGION, "activate"},
                        {DEVICE_LIMIT, "activate"},     {NETWORK_ERROR, "connect_internet"},
                        {OK_NO_ERROR, "retry"},         {SERVER_ERROR, "retry"}};
  for (const Case& c : cases) {
    account().lastErrorType() = c.error;
    account().reportAccountingData();
    const auto reports = Sent("report_accounting_data");
    ASSERT_EQ(reports.size(), 1u) << ToStr(c.error);
    EXPECT_EQ(reports[0]["account_action"], c.action) << ToStr(c.error);
  }
  // The engine was given the address of a local object, so its own storage is put back before
  // `secrets` goes out of scope.
  engine().SetSettingsSecureStorage(&engine());
}

// The delay depends on the state: 28800000 ms are 8 hours for a signed-in device, 2700000 ms are
// 45 minutes while connected or over the limit. The fake clock checks both sides of the moment: no
// refresh one millisecond before it, and one refresh when it is reached.
TEST_F(AccountDataTest, TheRefreshIsReArmedForTheState) {
  LogCapture log(rtc::LS_INFO);
  struct Case {
    UserState state;
    int64_t delay_ms;
  };
  for (const Case& c : {Case{LOGGED_IN, 28800000}, Case{CONNECTED, 2700000}, Case{OVERLIMIT, 2700000}}) {
    account().SetState(c.state);
    RaiseUserObject(R"({"email":"a@b.example"})", true);
    ASSERT_TRUE(Pending(MSG_USER_DATA_REFRESH)) << ToStr(c.state);
    // The log keeps the lines of earlier rounds, so each round compares with its own starting
    // count.
    const size_t before = log.Count("refreshing directory");
    clock_.AdvanceTimeMillis(c.delay_ms - 1);
    Run(0);
    EXPECT_EQ(log.Count("refreshing directory"), before) << ToStr(c.state);
    Run(1);
    EXPECT_EQ(log.Count("refreshing directory"), before + 1) << ToStr(c.state);
    // The refresh arms itself again while signed in.
    EXPECT_TRUE(Pending(MSG_USER_DATA_REFRESH)) << ToStr(c.state);
  }
  // Signed out, the refresh does not arm itself again.
  account().SetState(LOGGED_OUT);
  // The refresh armed in the OVERLIMIT round falls due now and is handled while signed out, so
  // nothing is left pending after it.
  clock_.AdvanceTimeMillis(2700000);
  Run(0);
  EXPECT_FALSE(Pending(MSG_USER_DATA_REFRESH));
}

// For an answer that is not fresh, the object's 5 bytes and 1 minute are ignored while connected,
// and the stored 777 and 9 stay.
TEST_F(AccountDataTest, ADirectoryAnswerKeepsTheRunningCountsWhileConnected) {
  account().SetState(CONNECTED);
  StoreAccount(R"({"accver":2,"bytesUsed":777,"minutesUsed":9})");
  // Drops earlier calls, so that a reset found below comes from one of the two objects raised
  // here.
  channel().ClearCalls();
  const char* object = R"({"email":"a@b.example","brevanto":{"usageBytesThisPeriod":5,"usageMinutesThisPeriod":1}})";
  RaiseUserObject(object, false);
  EXPECT_EQ(Account()["bytesUsed"].asInt64(), 777);
  EXPECT_EQ(Account()["minutesUsed"].asInt64(), 9);
  EXPECT_TRUE(channel().CallsTo("ResetAccountingTotalUsage").empty());

  // Handed in now: the service's counts hold and the live counts restart.
  RaiseUserObject(object, true);
  EXPECT_EQ(Account()["bytesUsed"].asInt64(), 5);
  // The live total is added to the stored count when the data is published. Without this restart,
  // usage from before the new count would be added on top of the 5 bytes.
  EXPECT_EQ(channel().CallsTo("ResetAccountingTotalUsage").size(), 1u);
  account().SetState(LOGGED_OUT);
}

// Broken JSON and valid JSON of another kind are treated alike. Both are refused before anything
// is stored, so the old record stays, nothing is published and no refresh is armed.
TEST_F(AccountDataTest, AccountTextThatIsNoObjectChangesNothing) {
  LogCapture log(rtc::LS_ERROR);
  StoreAccount(R"({"accver":2,"email":"kept"})");
  for (const char* text : {"not json", "[1]", "\"text\"", "", "{\"a\":"}) {
    RaiseUserObject(text, true);
    EXPECT_TRUE(log.Contains(std::string("user accounting data could not be parsed : ") + text)) << text;
    EXPECT_EQ(Account(), ParseJson(R"({"accver":2,"email":"kept"})")) << text;
    EXPECT_TRUE(Sent("report_accounting_data").empty()) << text;
    EXPECT_FALSE(Pending(MSG_USER_DATA_REFRESH)) << text;
  }
}

// The ids are kept in the stored record as a plain list. The same id dismissed twice is listed
// twice, and each dismissal sends the whole list to the service, not just the new id.
TEST_F(AccountDataTest, DismissedMessagesSurviveUpdatesAndTheServiceLearnsThem) {
  StoreAccount(R"({"accver":2,"email":"e"})");
  FromApi(MSG_SET_USER_MESSAGEHANDLED, std::make_unique<StringMessageData>("m1"));
  FromApi(MSG_SET_USER_MESSAGEHANDLED, std::make_unique<StringMessageData>("m1"));
  EXPECT_EQ(Account()["suppressedUserMessageIds"], ParseJson(R"(["m1","m1"])"));
  const auto handled = service().CallsTo("SendUserMessageHandled");
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[1].args[0], ParseJson(R"(["m1","m1"])"));
  EXPECT_EQ(Sent("report_accounting_data").size(), 2u);

  // This object has no suppressedUserMessageIds, so the list has to be carried over from the old
  // record while the email is replaced.
  RaiseUserObject(R"({"email":"e2"})", true);
  EXPECT_EQ(Account()["suppressedUserMessageIds"], ParseJson(R"(["m1","m1"])"));
  EXPECT_EQ(Account()["email"], "e2");

  // Without account data the message and the share confirmation change nothing.
  StoreAccount("null");
  // Drains the events so far, so that a report sent for the object above is not counted in the
  // check below.
  Events();
  FromApi(MSG_SET_USER_MESSAGEHANDLED, std::make_unique<StringMessageData>("m2"));
  FromEngine(MSG_SHARE_FACEBOOKLIKE_CONFIRMED);
  EXPECT_TRUE(Account().isNull());
  EXPECT_TRUE(Sent("report_accounting_data").empty());

  StoreAccount(R"({"accver":2})");
  // The same message as above now finds a record to write to, so it sets the flag and publishes
  // once.
  FromEngine(MSG_SHARE_FACEBOOKLIKE_CONFIRMED);
  EXPECT_EQ(Account()["facebookLiked"], true);
  EXPECT_EQ(Sent("report_accounting_data").size(), 1u);
}

// Main changes the record while a second thread reads it under the settings lock. The reader must
// see either no list or an array, and none of the 50 dismissals may be lost.
TEST_F(AccountDataTest, DismissingMessagesWhileAnotherThreadReadsTheAccountData) {
  StoreAccount(R"({"accver":2})");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    settings* store = settings::Instance();
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      // Held for the whole check, because `accounting` is a reference into the store and main may
      // replace what it refers to.
      rtc::CritScope lock(&store->_lock);
      const Json::Value& accounting = (*store)[keys::ACCOUNTING_DATA];
      if (accounting.isObject() && accounting.isMember("suppressedUserMessageIds")) {
        EXPECT_TRUE(accounting["suppressedUserMessageIds"].isArray());
      }
    }
  });
  for (int i = 0; i < 50; ++i) {
    FromApi(MSG_SET_USER_MESSAGEHANDLED, std::make_unique<StringMessageData>("id" + std::to_string(i)));
    FromEngine(MSG_SHARE_FACEBOOKLIKE_CONFIRMED);
  }
  // Ends the reader early; its own bound of 200000 rounds ends it otherwise. It has to be joined
  // before `stop`, which it reads by reference, goes out of scope.
  stop.store(true);
  reader.join();
  EXPECT_EQ(Account()["suppressedUserMessageIds"].size(), 50u);
}

// Data from a local client is stored with its other members, such as the email, but its
// premiumFeatures are replaced by the stored ones, or dropped if none are stored. Data from the
// service signal does bring in new presets.
TEST_F(AccountDataTest, AccountPresetsComeOnlyFromTheService) {
  const char* presets = R"({"app_lookup":{"value":false,"locked":true}})";
  StoreAccount(std::string(R"({"accver":2,"premiumFeatures":)") + presets + "}");

  // Handed in by a local client: its presets never count, the stored ones stay.
  FromApi(MSG_SET_ACCOUNTING_DATA, std::make_unique<JsonResultMsgData>(ParseJson(
                                       R"({"accver":2,"email":"local","premiumFeatures":{"x":{"value":1,"locked":true}}})")));
  Run(0);
  EXPECT_EQ(Account()["email"], "local");
  EXPECT_EQ(Account()["premiumFeatures"], ParseJson(presets));
  // The engine's mark for data from the local API must not remain in the stored record.
  EXPECT_FALSE(Account().isMember(AccountDataTestPeer::LocalApiAccountMark()));

  // A local client cannot remove them either.
  FromApi(MSG_SET_ACCOUNTING_DATA, std::make_unique<JsonResultMsgData>(ParseJson(R"({"accver":2,"email":"l2"})")));
  Run(0);
  EXPECT_EQ(Account()["premiumFeatures"], ParseJson(presets));

  // Nor add them where there were none.
  StoreAccount(R"({"accver":2})");
  FromApi(MSG_SET_ACCOUNTING_DATA, std::make_unique<JsonResultMsgData>(ParseJson(
                                       R"({"accver":2,"premiumFeatures":{"x":{"value":1,"locked":true}}})")));
  Run(0);
  EXPECT_FALSE(Account().isMember("premiumFeatures"));

  // The service's account data brings them.
  RaiseUserObject(R"({"accver":2,"premiumFeatures":{"y":{"value":2,"locked":true}}})", true);
  EXPECT_EQ(Account()["premiumFeatures"], ParseJson(R"({"y":{"value":2,"locked":true}})"));
}

// The message carries the service's form without accver, so it is converted before it is
// published. 80 of 100 bytes is above 75 percent, which gives the usage75 notice.
TEST_F(AccountDataTest, HandedInAccountDataIsPublishedWithItsNotice) {
  FromApi(MSG_SET_ACCOUNTING_DATA, std::make_unique<JsonResultMsgData>(ParseJson(
                                       R"({"email":"h@b.example","brevanto":{"availableBytesThisPeriod":100,
                                           "usageBytesThisPeriod":80}})")));
  Run(0);
  // Both names are looked up in one batch, as a first call of Sent() would drain the notices along
  // with the reports.
  const auto events = Events();
  const auto reports = Named(events, "report_accounting_data");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["accver"], 2);
  EXPECT_EQ(reports[0]["email"], "h@b.example");
  const auto nags = Named(events, "report_nag");
  ASSERT_EQ(nags.size(), 1u);
  EXPECT_EQ(nags[0]["type"], "usage75");
}

// Accepting a policy stores it, and a signed-in device tells the service in the same step. The
// later cases show when no call is made.
TEST_F(AccountDataTest, TheAcceptedPolicyIsStoredAndReported) {
  account().SetState(LOGGED_IN);
  FromApi(MSG_SET_PRIVACY_ACCEPTED_POLICY, std::make_unique<StringMessageData>("20240101"));
  const Json::Value privacy = Stored(keys::PRIVACY_SETTINGS);
  EXPECT_EQ(privacy["accepted_policy"], "20240101");
  // Still false although the call has been made: asking the service does not by itself count as
  // reported.
  EXPECT_EQ(privacy["policy_reported"], false);
  const auto reported = service().CallsTo("ReportAcceptedPolicy");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].args[0], "20240101");

  // Already reported: nothing more to tell; signed out: nothing asked.
  Store(keys::PRIVACY_SETTINGS, R"({"accepted_policy":"20240101","policy_reported":"20240101"})");
  service().ClearCalls();
  // policy_reported now names the accepted version, so this message leads to no further call.
  FromEngine(MSG_UUID_SET);
  EXPECT_TRUE(service().CallsTo("ReportAcceptedPolicy").empty());
  account().SetState(LOGGED_OUT);
  FromApi(MSG_SET_PRIVACY_ACCEPTED_POLICY, std::make_unique<StringMessageData>("20250101"));
  EXPECT_TRUE(service().CallsTo("ReportAcceptedPolicy").empty());
}

// The flag in the message asks for a refresh on top of the publication. With false the stored
// record is published and no refresh is armed.
TEST_F(AccountDataTest, TheAccountingRequestPublishesAndRefreshesOnAsk) {
  StoreAccount(R"({"accver":2})");
  FromApi(MSG_ACCOUNTING, std::make_unique<BoolMessageData>(false));
  EXPECT_EQ(Sent("report_accounting_data").size(), 1u);
  EXPECT_FALSE(Pending(MSG_USER_DATA_REFRESH));

  LogCapture log(rtc::LS_INFO);
  brevanto::PostToMainFromApi(MSG_ACCOUNTING, std::make_unique<BoolMessageData>(true));
  main_.ProcessMessages(0);
  // The refresh is recognised by the line its handler writes to the log.
  EXPECT_TRUE(log.Contains("got MSG_USER_DATA_REFRESH"));
}

// The stored record and the pending notice are cleared together, so the level reached by the old
// account is not carried over to the next one.
TEST_F(AccountDataTest, ForgettingTheAccountDataPublishesTheEmptyFormOnce) {
  StoreAccount(R"({"accver":2,"bytesAvail":1000,"bytesUsed":999})");
  account().pendingNag() = "usage100";
  account().forgetAccountingData();
  EXPECT_TRUE(Account().isNull());
  EXPECT_EQ(account().pendingNag(), "");
  const auto events = Events();
  const auto reports = Named(events, "report_accounting_data");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].isMember("email"));
  EXPECT_EQ(Named(events, "report_referrer_data").size(), 1u);
  // Nothing to forget: nothing happens.
  account().forgetAccountingData();
  // The events of the first call were drained above, so a name found here would come from the
  // second call.
  EXPECT_EQ(ForegroundEventNames(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brevanto
