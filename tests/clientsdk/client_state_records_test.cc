// Decoders and keyed forms of the engine's state, version, errors, account and session records.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "clientsdk/client_payload.h"
#include "clientsdk/records/account.h"
#include "clientsdk/records/session_records.h"
#include "clientsdk/records/state.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

using brevanto_test::ClientPayload;

// Hands out the one shared handler by const reference, so the tests can call its parsers but
// cannot change it through this reference.
const WebsocketMessageHandler& StateRecordsHandler() { return WebsocketMessageHandler::sharedInstance(); }

TEST(ClientStateRecordsTest, ParseState) {
  struct Case {
    const char* payload;
    std::optional<State> state;
  };
  // A missing "state" key or a payload that is not an object gives no state. A key that is present
  // but not a whole number counts as 0, which is loggedOut, so null and "6" both log out. A whole
  // number may be written as 6.0, but 6.5 is not rounded. Numbers outside 0 to 8, such as 9 and
  // -1, give nothing.
  const std::vector<Case> cases = {
      {R"({"state": 6})", State::connected},
      {R"({"state": 0})", State::loggedOut},
      {R"({"state": 8})", State::unknown},
      {R"({"state": 6.0})", State::connected},
      {R"({"state": 9})", std::nullopt},
      {R"({"state": -1})", std::nullopt},
      {R"({"state": 18446744073709551615})", State::loggedOut},  // not a whole number: counts as 0
      {R"({"state": "6"})", State::loggedOut},
      {R"({"state": null})", State::loggedOut},
      {R"({"state": true})", State::loggedOut},
      {R"({"state": 6.5})", State::loggedOut},
      {R"({})", std::nullopt},
      {R"({"State": 6})", std::nullopt},
      {"[6]", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StateRecordsHandler().parseState(ClientPayload(c.payload)), c.state) << c.payload;
}

TEST(ClientStateRecordsTest, ParseVersionAndOrder) {
  EXPECT_EQ(StateRecordsHandler().parseVersion(ClientPayload(R"({"maj": 13, "min": 2})")), (Version{13, 2, 0, 0}));
  // The parts are read independently: the text "13" makes the major number 0 while the other three
  // parts keep their values.
  EXPECT_EQ(StateRecordsHandler().parseVersion(ClientPayload(R"({"maj": "13", "min": 2, "bug": 1, "build": 77})")),
            (Version{0, 2, 1, 77}));
  EXPECT_EQ(StateRecordsHandler().parseVersion(ClientPayload("{}")), Version{});

  struct Case {
    Version a, b;
    int order;  // sign of a compared with b
  };
  const std::vector<Case> cases = {
      {{1, 10, 0, 0}, {1, 9, 99, 99}, 1}, {{1, 2, 10, 0}, {1, 2, 9, 99}, 1},  {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
      {{-1, 0, 0, 0}, {0, 0, 0, 0}, -1},  {{2, 0, 0, 0}, {1, 99, 99, 99}, 1}, {{1, 2, 3, 4}, {1, 2, 3, 5}, -1},
  };
  // One sign per row drives all the operators, so an operator that disagrees with the others
  // fails. The last check swaps the operands, since a > b and b < a must give the same answer.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.order == 0);
    EXPECT_EQ(c.a < c.b, c.order < 0);
    EXPECT_EQ(c.a <= c.b, c.order <= 0);
    EXPECT_EQ(c.a > c.b, c.order > 0);
    EXPECT_EQ(c.a >= c.b, c.order >= 0);
    EXPECT_EQ(c.b<c.a, c.order> 0);
  }
}

TEST(ClientStateRecordsTest, ParseErrorAndAccountResults) {
  struct Case {
    const char* payload;
    BrevantoErrorType errorCode;    // parseError
    BrevantoErrorType accountCode;  // parseAccountResults
    const char* message;
  };
  // Both parsers read the same payload but know different sets of types. Type 0 is none for
  // parseError and ok for the account results, and 10 and 13 mean something to the account results
  // alone. Types unknown to both, such as 8, 14 and -1, give none, as does a type written as text.
  const std::vector<Case> cases = {
      {R"({"type": 3, "msg": "wrong password"})", BrevantoErrorType::credential, BrevantoErrorType::credential,
       "wrong password"},
      {R"({"type": 1})", BrevantoErrorType::network, BrevantoErrorType::network, ""},
      {R"({"type": 7})", BrevantoErrorType::token_expired, BrevantoErrorType::token_expired, ""},
      {R"({"type": 0})", BrevantoErrorType::none, BrevantoErrorType::ok, ""},
      {R"({"type": 10})", BrevantoErrorType::none, BrevantoErrorType::device_limit, ""},
      {R"({"type": 13})", BrevantoErrorType::none, BrevantoErrorType::invalid_argument, ""},
      {R"({"type": 8})", BrevantoErrorType::none, BrevantoErrorType::none, ""},
      {R"({"type": 14})", BrevantoErrorType::none, BrevantoErrorType::none, ""},
      {R"({"type": -1})", BrevantoErrorType::none, BrevantoErrorType::none, ""},
      {R"({"type": "3", "msg": 5})", BrevantoErrorType::none, BrevantoErrorType::none, ""},
      {R"({})", BrevantoErrorType::none, BrevantoErrorType::none, ""},
  };
  for (const Case& c : cases) {
    const Json::Value payload = ClientPayload(c.payload);
    // A missing or wrongly typed message is expected as an empty string that is present, not as
    // nullopt. Passing std::string makes that explicit.
    EXPECT_EQ(StateRecordsHandler().parseError(payload), (ErrorType{c.errorCode, std::string(c.message)})) << c.payload;
    // The account parser returns the message twice, inside the error and as a separate text, and
    // both copies have to agree.
    const auto [error, text] = StateRecordsHandler().parseAccountResults(payload);
    EXPECT_EQ(error, (ErrorType{c.accountCode, std::string(c.message)})) << c.payload;
    EXPECT_EQ(text, c.message) << c.payload;
  }
}

TEST(ClientStateRecordsTest, ActivationCode) {
  // Type 9 is not recognised, and here that leaves the error code unset instead of giving none.
  // The result is the same as for an empty payload.
  EXPECT_EQ(ActivationCode::fromJson(ClientPayload(R"({"type": 9})")), ActivationCode{});
  EXPECT_EQ(ActivationCode::fromJson(ClientPayload("{}")), ActivationCode{});
  EXPECT_EQ(ActivationCode::fromJson(ClientPayload("{}")).error, (ErrorType{std::nullopt, std::nullopt}));
  const ActivationCode code = ActivationCode::fromJson(ClientPayload(
      R"({"activation_code": "K7Q-22", "activation_url": "https://example.test/activate", "type": 0, "msg": ""})"));
  EXPECT_EQ(code.code, "K7Q-22");
  EXPECT_EQ(code.url, "https://example.test/activate");
  // Type 0 is read as ok, as in the account results. The empty "msg" was present, so the message
  // is an empty string, whereas an absent one stays nullopt.
  EXPECT_EQ(code.error, (ErrorType{BrevantoErrorType::ok, std::string()}));
}

TEST(ClientStateRecordsTest, AccountingDataFromEventAndKeyedForm) {
  // 5000000000 lies above 4294967296, so the byte counts need 64 bits. The event uses short keys
  // of its own: "bytesAvail" fills bytesAvailable, and "nextPeriodDate" fills subscriptionEndDate.
  const AccountingData data = StateRecordsHandler().parseAccountingData(ClientPayload(R"({
      "email": "user@example.test", "isAutoAccount": true, "bytesAvail": 5000000000, "bytesUsed": 12,
      "isTeam": true, "minutesAvail": 600, "minutesUsed": 3, "payTier": 2, "isPaying": true,
      "periodEndDate": "2024-01-31", "nextPeriodDate": "2024-02-01", "userId": 991,
      "account_action": "retry_login"})"));
  const AccountingData expected{
      "user@example.test",       true, 5000000000, 12, true, 600, 3, 2, true, "2024-01-31", "2024-02-01", 991,
      AccountAction::retry_login};
  EXPECT_EQ(data, expected);

  // The keyed form uses the field names, not the event's keys.
  const Json::Value keyed = encodeKeyed(data);
  EXPECT_EQ(keyed["subscriptionEndDate"], "2024-02-01");
  // Json::Int64 makes the expected value a signed JsonCpp integer. JsonCpp compares the value
  // types first, so an unsigned 5000000000 would not be equal.
  EXPECT_EQ(keyed["bytesAvailable"], Json::Int64(5000000000));
  EXPECT_EQ(keyed["action"], "retry_login");
  EXPECT_FALSE(keyed.isMember("nextPeriodDate"));
  // One member for each of the 13 values in the expected record above. A new field that is also
  // encoded has to be counted here.
  EXPECT_EQ(keyed.size(), 13u);
  AccountingData back;
  ASSERT_TRUE(decodeKeyed(keyed, &back));
  EXPECT_EQ(back, data);

  // Action texts: the event matches exactly, the keyed form folds case, and neither fails.
  struct Case {
    Json::Value action;
    AccountAction fromEvent;
    AccountAction fromKeyed;
  };
  const std::vector<Case> cases = {
      {"RETRY_LOGIN", AccountAction::none, AccountAction::retry_login},
      {"connect_internet_and_retry_login", AccountAction::connect_internet_and_retry_login,
       AccountAction::connect_internet_and_retry_login},
      {"later", AccountAction::none, AccountAction::none},
      {"", AccountAction::none, AccountAction::none},
  };
  // The event may consist of the action alone because absent keys fall back to defaults. The keyed
  // form has to be complete, so it starts from a copy of the full form and replaces one member.
  for (const Case& c : cases) {
    Json::Value event(Json::objectValue);
    event["account_action"] = c.action;
    EXPECT_EQ(StateRecordsHandler().parseAccountingData(event).action, c.fromEvent) << c.action;
    Json::Value form = keyed;
    form["action"] = c.action;
    AccountingData decoded;
    // An unknown action text still decodes and gives none. A strict decoder that rejected "later"
    // would stop the test here.
    ASSERT_TRUE(decodeKeyed(form, &decoded)) << c.action;
    EXPECT_EQ(decoded.action, c.fromKeyed) << c.action;
  }
}

TEST(ClientStateRecordsTest, KeyedFormsReportTheMemberAtFault) {
  const Json::Value account = encodeKeyed(AccountingData{});
  const Json::Value version = encodeKeyed(Version{1, 2, 3, 4});
  struct Case {
    const char* name;
    // This is a reference on purpose: the loop below compares its address to tell version rows
    // from account rows. With a copy the addresses would differ and version rows would be decoded
    // as accounts.
    const Json::Value& form;
    const char* key;
    std::optional<Json::Value> value;  // nothing: the member is removed
    DecodingError expected;
  };
  using Kind = DecodingError::Kind;
  // A member that holds null is present and therefore a type mismatch, not a missing key. Values
  // are not converted: 2.5 is not a valid integer and 1 is not true. 1e19 is a whole number, but
  // it exceeds the signed 64-bit limit of about 9.22e18.
  const std::vector<Case> cases = {
      {"version without build", version, "build", std::nullopt, {Kind::keyNotFound, "build"}},
      {"version minor as text", version, "min", Json::Value("2"), {Kind::typeMismatch, "min"}},
      {"version minor fractional", version, "min", Json::Value(2.5), {Kind::typeMismatch, "min"}},
      {"version major null", version, "maj", Json::Value(), {Kind::typeMismatch, "maj"}},
      {"account without email", account, "email", std::nullopt, {Kind::keyNotFound, "email"}},
      {"account without action", account, "action", std::nullopt, {Kind::keyNotFound, "action"}},
      {"account action a number", account, "action", Json::Value(1), {Kind::typeMismatch, "action"}},
      {"account paying as 1", account, "isPaying", Json::Value(1), {Kind::typeMismatch, "isPaying"}},
      {"account user id too large", account, "userId", Json::Value(1e19), {Kind::typeMismatch, "userId"}},
  };
  for (const Case& c : cases) {
    // The rows share the two base forms, so the change must be made on a copy or it would leak
    // into later rows.
    Json::Value form = c.form;
    if (c.value) {
      form[c.key] = *c.value;
    } else {
      form.removeMember(c.key);
    }
    DecodingError error;
    if (&c.form == &version) {
      Version decoded{9, 9, 9, 9};
      EXPECT_FALSE(decodeKeyed(form, &decoded, &error)) << c.name;
      EXPECT_EQ(decoded, (Version{9, 9, 9, 9})) << c.name << ": left as it was";
    } else {
      AccountingData decoded;
      EXPECT_FALSE(decodeKeyed(form, &decoded, &error)) << c.name;
    }
    EXPECT_EQ(error, c.expected) << c.name << ": " << error.key;
  }

  DecodingError error;
  Version decoded;
  // When the value is not an object at all, there is no member to blame, so the key in the error
  // is empty.
  EXPECT_FALSE(decodeKeyed(Json::Value("1.2.3.4"), &decoded, &error));
  EXPECT_EQ(error, (DecodingError{DecodingError::Kind::typeMismatch, ""}));
  ASSERT_TRUE(decodeKeyed(version, &decoded));
  EXPECT_EQ(decoded, (Version{1, 2, 3, 4}));
  // Members of the form that no field names are ignored.
  Json::Value extra = version;
  extra["note"] = "x";
  EXPECT_TRUE(decodeKeyed(extra, &decoded));

  // On its own, an action fails when the value is not text, and the variable keeps its earlier
  // value. Unknown text is no failure, as the action table of the accounting test shows.
  AccountAction action = AccountAction::retry_login;
  EXPECT_FALSE(decodeKeyed(Json::Value(3), &action, &error));
  EXPECT_EQ(action, AccountAction::retry_login);
  EXPECT_EQ(encodeKeyed(AccountAction::connect_internet_and_retry_login), "connect_internet_and_retry_login");
}

TEST(ClientStateRecordsTest, DisconnectEvent) {
  // The reason text is matched as it is spelled here. The session end arrives as whole seconds
  // since 1970 and becomes a time point, checked below against a calendar date built
  // independently.
  const DisconnectEvent event =
      DisconnectEvent::fromJson(ClientPayload(R"({"disconnectReason": "SUPERCEDED", "sessionEnd": 1700000000,
                                                  "sessionLength": 360, "extendedDisconnectReason": "ext_x"})"));
  EXPECT_EQ(event.reason, DisconnectReason::SUPERCEDED);
  // 2023-11-14 22:13:20 UTC.
  EXPECT_EQ(event.sessionEnd,
            SecondsSince1970(std::chrono::sys_days(std::chrono::year{2023} / 11 / 14) + std::chrono::hours(22) +
                             std::chrono::minutes(13) + std::chrono::seconds(20)));
  EXPECT_EQ(event.sessionLength, 360);
  EXPECT_EQ(event.extendedReason, "ext_x");

  // Reasons match by exact case, and text that matches none gives UNKNOWN.
  EXPECT_EQ(DisconnectEvent::fromJson(ClientPayload(R"({"disconnectReason": "userinitiated"})")).reason,
            DisconnectReason::UNKNOWN);
  EXPECT_EQ(DisconnectEvent::fromJson(ClientPayload(R"({"disconnectReason": "USERINITIATED"})")).reason,
            DisconnectReason::USERINITIATED);
  // The time point counts in fractional seconds, so the half second is kept and not cut off.
  EXPECT_EQ(DisconnectEvent::fromJson(ClientPayload(R"({"sessionEnd": 1.5})")).sessionEnd.time_since_epoch().count(),
            1.5);
  const DisconnectEvent empty = DisconnectEvent::fromJson(ClientPayload("{}"));
  EXPECT_EQ(empty, DisconnectEvent{});
  EXPECT_EQ(empty.sessionEnd.time_since_epoch().count(), 0);
  // A missing extended reason stays nullopt, so it can be told apart from one that was sent empty.
  EXPECT_EQ(empty.extendedReason, std::nullopt);
}

TEST(ClientStateRecordsTest, ServerInformation) {
  struct Case {
    const char* payload;
    int64_t num;
    bool isPrivate;
  };
  // The server number travels as text, and the bare number 12 gives 0. The whole text must parse:
  // "12a" gives 0 and not 12, and so does a value too large for 64 bits, while a leading plus or
  // minus is accepted. Flags are texts too: exactly "yes" is true, and both "YES" and the boolean
  // true are not.
  const std::vector<Case> numbers = {
      {R"({"num": "12"})", 12, false},
      {R"({"num": 12})", 0, false},
      {R"({"num": "+12"})", 12, false},
      {R"({"num": "-3"})", -3, false},
      {R"({"num": "12a"})", 0, false},
      {R"({"num": ""})", 0, false},
      {R"({"num": "99999999999999999999"})", 0, false},
      {R"({"private": "yes"})", 0, true},
      {R"({"private": "YES"})", 0, false},
      {R"({"private": true})", 0, false},
  };
  for (const Case& c : numbers) {
    const ServerInformation server = ServerInformation::fromJson(ClientPayload(c.payload));
    EXPECT_EQ(server.num, c.num) << c.payload;
    EXPECT_EQ(server.isPrivate, c.isPrivate) << c.payload;
  }

  struct NameCase {
    const char* payload;
    const char* longName;
    const char* displayName;
  };
  // A non-empty display name replaces the long name, even for a self-hosted server, which then
  // loses its prefix. Without one, "Self-Hosted: " is put in front, also when the long name is
  // missing. The displayName field keeps what was sent and is not filled from the long name.
  const std::vector<NameCase> names = {
      {R"({"longName": "Dallas 3", "selfHosted": "yes"})", "Self-Hosted: Dallas 3", ""},
      {R"({"longName": "Dallas 3", "selfHosted": "yes", "displayName": "Home"})", "Home", "Home"},
      {R"({"longName": "Dallas 3", "displayName": "Home"})", "Home", "Home"},
      {R"({"longName": "Dallas 3", "selfHosted": "no"})", "Dallas 3", ""},
      {R"({"selfHosted": "yes"})", "Self-Hosted: ", ""},
      {R"({"longName": 5, "displayName": ""})", "", ""},
  };
  for (const NameCase& c : names) {
    const ServerInformation server = ServerInformation::fromJson(ClientPayload(c.payload));
    EXPECT_EQ(server.longName, c.longName) << c.payload;
    EXPECT_EQ(server.displayName, c.displayName) << c.payload;
  }

  // The flags mix "yes" and "no", so a flag read from a neighbouring key with the other value
  // would be noticed.
  const ServerInformation full = ServerInformation::fromJson(ClientPayload(R"({
      "city": "Dallas", "country": "US", "private": "no", "num": "3", "torrent": "yes",
      "residentialProxy": "yes", "publicIP": ["192.0.2.1", "2001:db8::1"], "longName": "Dallas 3",
      "premium": "yes", "dc": "dal1", "selfHosted": "no"})"));
  EXPECT_EQ(full.city, "Dallas");
  EXPECT_EQ(full.country, "US");
  EXPECT_TRUE(full.torrentAllowed);
  EXPECT_TRUE(full.residentialProxy);
  EXPECT_TRUE(full.isPremium);
  EXPECT_FALSE(full.isSelfHosted);
  EXPECT_EQ(full.publicIP, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  EXPECT_EQ(full.dataCenter, "dal1");
  // The address list is taken whole or not at all, so the 7 also removes the valid address.
  EXPECT_EQ(ServerInformation::fromJson(ClientPayload(R"({"publicIP": ["192.0.2.1", 7]})")).publicIP,
            std::vector<std::string>());
}

TEST(ClientStateRecordsTest, SharedInstanceIsOneFromEveryThread) {
  // The vector gets its full size before the threads start. Each thread writes to its own slot and
  // nothing is reallocated, so no lock is needed.
  std::vector<const WebsocketMessageHandler*> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it while the thread may not have run
    // yet.
    threads.emplace_back([&seen, i] { seen[i] = &WebsocketMessageHandler::sharedInstance(); });
  }
  // Joining comes before the slots are read, so the writes are complete and visible. A std::thread
  // destroyed while still joinable would end the program.
  for (std::thread& thread : threads) thread.join();
  for (const WebsocketMessageHandler* handler : seen) EXPECT_EQ(handler, &WebsocketMessageHandler::sharedInstance());
}

}  // namespace
}  // namespace brevanto::client
