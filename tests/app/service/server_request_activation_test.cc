// Device sign-in with an activation code against the fake service: the code request, the
// 10 s poll and its outcomes, the settings entry that lives exactly while polling, resuming
// after a start, and the ends of polling (sign-out during a check, early checks).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/message_data.h"
#include "app/service/server_request.h"
#include "base/message_ids.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tests/app/service/server_request_test_peer.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::Refusal;
using brevanto_test::ServiceClientFixture;
using brevanto_test::WaitUntil;

constexpr char kCodePath[] = "/api/v1/devices/code";
constexpr char kActivatePath[] = "/api/v1/devices/activate";
constexpr char kUuid[] = "device-uuid-1";

Json::Value Tokens(const std::string& token, const std::string& refresh) {
  Json::Value answer(Json::objectValue);
  answer["token"] = token;
  answer["refreshToken"] = refresh;
  return answer;
}

class ServerRequestActivationTest : public ServiceClientFixture {
 protected:
  ServerRequestTestPeer Peer() { return ServerRequestTestPeer(client_.get()); }

  // The settings entry of a pending code; null when there is none.
  static Json::Value Entry() {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (!store->isMember(brevantosettings::ACTIVATION_CODE_REQUEST)) return Json::Value();
    return (*store)[brevantosettings::ACTIVATION_CODE_REQUEST];
  }
  static void SetEntry(const Json::Value& entry) {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[brevantosettings::ACTIVATION_CODE_REQUEST] = entry;
  }

  // Requests a code and waits for its result on "main".
  void RequestCode() {
    const size_t results = signals_->Count("ActivationCodeResult");
    engine_->OnMain([&] { client_->RequestActivationCode(kUuid); });
    ASSERT_TRUE(WaitUntil([&] {
      engine_->Flush();
      return signals_->Count("ActivationCodeResult") > results;
    }));
  }
  // Lets `ms` pass and waits until the checks reached `checks` and the worker finished.
  void PollTo(int64_t ms, size_t checks) {
    Advance(ms);
    EXPECT_TRUE(WaitUntil([&] { return RequestsTo(kActivatePath) >= checks; })) << RequestsTo(kActivatePath);
    Settle();
  }
  void Settle() {
    Peer().Thread0()->BlockingCall([] {});
    engine_->Flush();
  }
  std::vector<std::shared_ptr<rtc::MessageData>> SignIns() const {
    std::vector<std::shared_ptr<rtc::MessageData>> found;
    for (const auto& message : engine_->EngineMessages()) {
      if (message.id == MSG_USER_LOGIN) found.push_back(message.record);
    }
    return found;
  }
};

TEST_F(ServerRequestActivationTest, ACodeIsPolledUntilTheServiceHandsOutTokensAndTheDeviceSignsIn) {
  fake_->Enqueue("POST", kActivatePath, FakeAnswer::Json(202, Json::Value(Json::objectValue)));
  fake_->SetDefault("POST", kActivatePath, FakeAnswer::Json(201, Tokens("access-1", "refresh-1")));
  RequestCode();
  const auto result = signals_->Named("ActivationCodeResult")[0].args;
  EXPECT_EQ(result["activation_code"].asString(), "FAKE-CODE");
  EXPECT_EQ(result["code"].asInt(), OK_NO_ERROR);
  EXPECT_FALSE(result["url"].asString().empty());
  EXPECT_EQ(Entry()["code"].asString(), "FAKE-CODE") << "polling: the entry is present";
  EXPECT_EQ(Entry()["uuid"].asString(), kUuid);
  const auto code_request = fake_->RequestsTo(kCodePath)[0];
  EXPECT_EQ(code_request.JsonBody()["deviceUUID"].asString(), kUuid);
  EXPECT_EQ(code_request.JsonBody()["activationDriver"].asString(), "device");
  EXPECT_FALSE(code_request.HasHeader("Authorization"));

  Advance(9999);
  Settle();
  EXPECT_EQ(RequestsTo(kActivatePath), 0u) << "the first check is due 10 s after the code";
  PollTo(1, 1);
  EXPECT_EQ(fake_->RequestsTo(kActivatePath)[0].JsonBody()["activationCode"].asString(), "FAKE-CODE");
  EXPECT_FALSE(Entry().isNull()) << "202 keeps polling";
  EXPECT_TRUE(SignIns().empty());

  PollTo(10000, 2);
  ASSERT_EQ(SignIns().size(), 1u);
  auto* login = dynamic_cast<LoginMessageData*>(SignIns()[0].get());
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->user_name, "refresh-1");
  EXPECT_EQ(login->password, "access-1");
  EXPECT_FALSE(login->auto_account);
  EXPECT_TRUE(login->oauth);
  EXPECT_TRUE(login->start_login);
  EXPECT_TRUE(Entry().isNull()) << "idle: the entry is gone";

  Advance(30000);
  Settle();
  EXPECT_EQ(RequestsTo(kActivatePath), 2u) << "no check after the sign-in";
  EXPECT_EQ(log_->Count("FAKE-CODE"), 0u) << "codes are masked in log lines";
}

TEST_F(ServerRequestActivationTest, EveryOtherCheckAnswerEndsPollingWithoutASignIn) {
  struct Case {
    const char* what;
    FakeAnswer answer;
  };
  const std::vector<Case> cases = {
      {"404", FakeAnswer::Json(404, Json::Value(Json::objectValue))},
      {"201 without a token", FakeAnswer::Json(201, Tokens("", "refresh"))},
      {"201 that is no object", FakeAnswer::Text(201, "ok")},
      {"500", FakeAnswer::Json(500, Json::Value(Json::objectValue))},
      {"no answer", FakeAnswer::Refuse(Refusal::kClose)},
  };
  for (const Case& c : cases) {
    log_->Clear();
    fake_->SetDefault("POST", kActivatePath, c.answer);
    RequestCode();
    Advance(10000);
    // The HTTP client may try a failed exchange more than once: checks are counted by worker.
    EXPECT_TRUE(WaitUntil([&] { return log_->Count("Checking on activation ") == 1; })) << c.what;
    Settle();
    EXPECT_TRUE(Entry().isNull()) << c.what;
    EXPECT_TRUE(SignIns().empty()) << c.what;
    Advance(20000);
    Settle();
    EXPECT_EQ(log_->Count("Checking on activation "), 1u) << c.what;
  }
}

TEST_F(ServerRequestActivationTest, ATokenWithoutRefreshTokenStillSignsIn) {
  fake_->SetDefault("POST", kActivatePath, FakeAnswer::Json(201, Tokens("access-2", "")));
  RequestCode();
  PollTo(10000, 1);
  ASSERT_EQ(SignIns().size(), 1u);
  auto* login = dynamic_cast<LoginMessageData*>(SignIns()[0].get());
  EXPECT_EQ(login->user_name, "");
  EXPECT_EQ(login->password, "access-2");
}

TEST_F(ServerRequestActivationTest, AFailedCodeRequestReportsItsErrorAndStaysIdle) {
  Json::Value with_error(Json::objectValue);
  with_error["error"] = "service says no";
  Json::Value without_url(Json::objectValue);
  without_url["code"] = "C1";
  without_url["url"] = "";
  struct Case {
    const char* what;
    FakeAnswer answer;
    LoginErrorType code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no answer", FakeAnswer::Refuse(Refusal::kClose), NETWORK_ERROR, "{{SERVERREQ.ACTIVATION_CODE.ERROR}}"},
      {"500 with an error text", FakeAnswer::Json(500, with_error), SERVER_ERROR, "service says no"},
      {"200 without a URL", FakeAnswer::Json(200, without_url), SERVER_ERROR, "{{SERVERREQ.ACTIVATION_CODE.ERROR}}"},
  };
  for (const Case& c : cases) {
    signals_->Clear();
    log_->Clear();
    fake_->SetDefault("POST", kCodePath, c.answer);
    RequestCode();
    const auto result = signals_->Named("ActivationCodeResult")[0].args;
    EXPECT_EQ(result["code"].asInt(), c.code) << c.what;
    EXPECT_EQ(result["message"].asString(), c.message) << c.what;
    EXPECT_TRUE(Entry().isNull()) << c.what;
    // Idle again: the next call makes a new request.
    fake_->ClearScript();
    RequestCode();
    EXPECT_EQ(log_->Count("Requesting Activation Code..."), 2u) << c.what;
    engine_->OnMain([&] { client_->EndActivationCodeRequest(); });
  }
}

TEST_F(ServerRequestActivationTest, ASecondRequestRepeatsThePendingCodeWithoutANewRequest) {
  // While the code request runs, a second call makes no request and raises nothing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake_->SetHandler("POST", kCodePath, [released](const brevanto_test::RecordedRequest&) {
    released.wait_for(std::chrono::seconds(10));
    Json::Value answer(Json::objectValue);
    answer["code"] = "CODE-2";
    answer["url"] = "https://example.test/activate";
    return FakeAnswer::Json(200, answer);
  });
  engine_->OnMain([&] { client_->RequestActivationCode(kUuid); });
  ASSERT_TRUE(WaitUntil([&] { return RequestsTo(kCodePath) == 1; }));
  engine_->OnMain([&] { client_->RequestActivationCode(kUuid); });
  EXPECT_EQ(signals_->Count("ActivationCodeResult"), 0u);
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] {
    engine_->Flush();
    return signals_->Count("ActivationCodeResult") == 1;
  }));

  RequestCode();
  const auto events = signals_->Named("ActivationCodeResult");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].args["activation_code"].asString(), "CODE-2");
  EXPECT_EQ(events[1].args["url"].asString(), "https://example.test/activate");
  EXPECT_EQ(RequestsTo(kCodePath), 1u);
}

TEST_F(ServerRequestActivationTest, WithoutARequestNetworkTheCodeRequestFailsAtOnce) {
  networks_.Set({});
  engine_->OnMain([&] { client_->RequestActivationCode(kUuid); });
  const auto events = signals_->Named("ActivationCodeResult");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].args["code"].asInt(), NETWORK_ERROR);
  EXPECT_EQ(events[0].args["message"].asString(), "{{SERVERREQ.NONETWORKS}}");
  EXPECT_TRUE(events[0].on_main);
}

TEST_F(ServerRequestActivationTest, AStartResumesACompleteEntryAndDeletesAnIncompleteOne) {
  struct Case {
    const char* what;
    const char* url;
    bool resumes;
  };
  for (const Case& c : std::vector<Case>{{"complete", "https://example.test/a", true}, {"empty url", "", false}}) {
    fake_->ClearRecord();
    fake_->SetDefault("POST", kActivatePath, FakeAnswer::Json(202, Json::Value(Json::objectValue)));
    Json::Value entry(Json::objectValue);
    entry["uuid"] = kUuid;
    entry["code"] = "KEPT-CODE";
    entry["url"] = c.url;
    SetEntry(entry);
    engine_->OnMain([&] { client_->RestoreActivationCodeRequest(); });
    Advance(499);
    Settle();
    EXPECT_EQ(RequestsTo(kActivatePath), 0u) << c.what;
    Advance(1);
    if (c.resumes) {
      EXPECT_TRUE(WaitUntil([&] { return RequestsTo(kActivatePath) == 1; })) << c.what;
      Settle();
      EXPECT_EQ(fake_->RequestsTo(kActivatePath)[0].JsonBody()["activationCode"].asString(), "KEPT-CODE");
      EXPECT_FALSE(Entry().isNull()) << c.what;
      // The resumed code is the pending one: asking again shows it.
      RequestCode();
      EXPECT_EQ(signals_->Named("ActivationCodeResult").back().args["activation_code"].asString(), "KEPT-CODE");
    } else {
      Settle();
      EXPECT_EQ(RequestsTo(kActivatePath), 0u) << c.what;
      EXPECT_TRUE(Entry().isNull()) << c.what;
    }
    engine_->OnMain([&] { client_->EndActivationCodeRequest(); });
  }
}

TEST_F(ServerRequestActivationTest, ClearingTheCredentialsRemovesTheEntryAndTheQueuedCheck) {
  RequestCode();
  ASSERT_FALSE(Entry().isNull());
  engine_->OnMain([&] { client_->ClearCredentials(); });
  EXPECT_TRUE(Entry().isNull());
  Advance(30000);
  Settle();
  EXPECT_EQ(RequestsTo(kActivatePath), 0u);
}

// A sign-out while a check runs: whatever the answer, the check neither signs in nor
// queues another check.
TEST_F(ServerRequestActivationTest, ACheckRunningAtSignOutNeitherSignsInNorPollsOn) {
  struct Case {
    const char* what;
    FakeAnswer answer;
  };
  const std::vector<Case> cases = {
      {"201", FakeAnswer::Json(201, Tokens("late-access", "late-refresh"))},
      {"202", FakeAnswer::Json(202, Json::Value(Json::objectValue))},
  };
  for (const Case& c : cases) {
    fake_->ClearRecord();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const FakeAnswer answer = c.answer;
    fake_->SetHandler("POST", kActivatePath, [released, answer](const brevanto_test::RecordedRequest&) {
      released.wait_for(std::chrono::seconds(10));
      return answer;
    });
    RequestCode();
    Advance(10000);
    ASSERT_TRUE(WaitUntil([&] { return RequestsTo(kActivatePath) == 1; })) << c.what;
    engine_->OnMain([&] { client_->EndActivationCodeRequest(); });
    release.set_value();
    Settle();
    EXPECT_TRUE(SignIns().empty()) << c.what;
    EXPECT_TRUE(Entry().isNull()) << c.what;
    Advance(30000);
    Settle();
    EXPECT_EQ(RequestsTo(kActivatePath), 1u) << c.what;
    fake_->ClearScript();
  }
}

TEST_F(ServerRequestActivationTest, ACodeAnsweredAfterSignOutIsNeitherKeptNorPolled) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake_->SetHandler("POST", kCodePath, [released](const brevanto_test::RecordedRequest&) {
    released.wait_for(std::chrono::seconds(10));
    Json::Value answer(Json::objectValue);
    answer["code"] = "LATE-CODE";
    answer["url"] = "https://example.test/activate";
    return FakeAnswer::Json(200, answer);
  });
  engine_->OnMain([&] { client_->RequestActivationCode(kUuid); });
  ASSERT_TRUE(WaitUntil([&] { return RequestsTo(kCodePath) == 1; }));
  engine_->OnMain([&] { client_->EndActivationCodeRequest(); });
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] {
    engine_->Flush();
    return signals_->Count("ActivationCodeResult") == 1;
  }));
  EXPECT_TRUE(Entry().isNull());
  Advance(30000);
  Settle();
  EXPECT_EQ(RequestsTo(kActivatePath), 0u);
  // Idle: the next request asks for a new code.
  fake_->ClearScript();
  RequestCode();
  EXPECT_EQ(RequestsTo(kCodePath), 2u);
}

TEST_F(ServerRequestActivationTest, EarlyChecksKeepOneChainOfPolls) {
  fake_->SetDefault("POST", kActivatePath, FakeAnswer::Json(202, Json::Value(Json::objectValue)));
  RequestCode();
  engine_->OnMain([&] { client_->RequestActivationCodeCheck(kUuid, "OTHER"); });
  Settle();
  EXPECT_EQ(RequestsTo(kActivatePath), 0u) << "another code only logs";
  EXPECT_EQ(log_->Count("but no such code is currently being monitored"), 1u);

  for (int i = 0; i < 3; ++i) {
    Advance(3000);
    engine_->OnMain([&] { client_->RequestActivationCodeCheck(kUuid, "FAKE-CODE"); });
    ASSERT_TRUE(WaitUntil([&] { return RequestsTo(kActivatePath) == static_cast<size_t>(i + 1); }));
    Settle();
  }
  // One chain: each 10 s from now brings exactly one check.
  for (size_t expected = 4; expected <= 6; ++expected) {
    PollTo(10000, expected);
    EXPECT_EQ(RequestsTo(kActivatePath), expected);
  }
}

}  // namespace
}  // namespace brevanto
