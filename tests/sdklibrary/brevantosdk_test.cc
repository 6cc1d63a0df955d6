/*
 * Runs the client library against a FakeEngine on the loopback interface and checks the results,
 * the callbacks and the requests the engine received. One group of tests works on the call
 * wrappers directly, through TestCall and a WebsocketImpl; the other uses the complete client
 * object. An answer has to be scripted with Answer before the call that triggers it, while
 * SendText pushes an event without any request. Callbacks collects results that arrive while the
 * test thread waits, so its data is shared under a mutex. Checks that nothing more arrives wait
 * for a fixed time and expect the wait to fail.
 */
#include "sdklibrary/brevantosdk.h"

#include "localization/translator.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdklibrary/brevantosdk_calls.h"
#include "sdklibrary/time.h"
#include "sdklibrary/websockets.h"
#include "tests/sdklibrary/fake_engine.h"
#include "tests/sdklibrary/loopback.h"

namespace {

using brevanto_test::FakeEngine;
using brevantosdk::EventDescription;
using brevantosdk::WebsocketImpl;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the system time do not matter. The cast drops fractions:
// 199.9 ms reads as 199, so a lower bound of 200 is never met by rounding up.
int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Records the copies that a caller's callback receives; answers `keep`.
struct Callbacks {
  // Guards both `results` and `keep`, which the test touches while callbacks may be running.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<BrevantoSDK_StateResult> results;
  bool keep = true;

  // Being static, it can be passed as a plain callback, and `context` carries the object to fill.
  // The answer is read under the same lock, so a change of `keep` applies from the next delivery
  // onwards.
  static bool Record(BrevantoSDK_StateResult result, void* context) {
    auto* self = static_cast<Callbacks*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->results.push_back(result);
    self->changed.notify_all();
    return self->keep;
  }

  // Returns at once when enough results are already there, and false when the time runs out first.
  // That serves both directions: a false answer for one result more than expected shows that none
  // came in that time.
  bool WaitFor(size_t count, int timeout_ms = 2000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return results.size() >= count; });
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }

  // Returns a copy made under the lock, because a later push_back may move the elements. An index
  // not yet delivered throws, so callers wait for it first.
  BrevantoSDK_StateResult at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return results.at(i);
  }
};

// Selects the wrapper that Run uses. Only the one-shot wrapper is given the setting name.
enum class Kind { kSubscription, kOneShot };

// A call shaped like the client object's members: sends "request_x", completes on "report_x"
// (when `accept` agrees with the payload) and stores the payload's "state".
struct TestCall {
  explicit TestCall(int64_t timeout = 1000, Kind kind = Kind::kOneShot, std::string setting = "")
      : timeout(timeout), kind(kind), setting(std::move(setting)) {}

  // Milliseconds. The subscription tests that expect no time-out pass 0.
  int64_t timeout;
  Kind kind;
  std::string setting;
  // Null accepts every payload. This is a plain function pointer, so a lambda assigned to it
  // cannot capture anything.
  bool (*accept)(const Json::Value& payload) = nullptr;
  // Also delivers "sdk_error" events to the call. The handler below declines them, so an error
  // result made from one has to come from the wrapper.
  bool subscribe_engine_errors = false;

  BrevantoSDK_StateResult Run(WebsocketImpl& link,
                              brevantosdk::ResultCallback<BrevantoSDK_StateResult> callback,
                              void* context) const {
    // Shared ownership lets the handler go on writing to the result after Run has returned, which
    // an asynchronous call needs.
    auto holder = std::make_shared<brevantosdk::lockedResult<BrevantoSDK_StateResult>>();
    EventDescription description;
    description.timeout = timeout;
    link.sendRequest(description, "request_x");
    link.waitForEvent(description, "report_x");
    if (subscribe_engine_errors) link.subscribeToEvent(description, "sdk_error");
    // Copied to a local so that the lambda does not hold `this`: many tests use a temporary
    // TestCall that is gone before the handler runs.
    const auto accept_payload = accept;
    brevantosdk::ReplyHandler handler = [holder, accept_payload](const std::string& event,
                                                                 const std::string&,
                                                                 const Json::Value& message) {
      // Answering false means that the event does not complete the call, which goes on waiting.
      if (event != "report_x") return false;
      // Messages are arrays with the event name at index 0 and the payload at index 1.
      const Json::Value& payload = brevantosdk::jsonElement(message, 1);
      if (accept_payload != nullptr && !accept_payload(payload)) return false;
      // The error flag is cleared only when a reply has been accepted; a declined event returns
      // earlier and leaves the result untouched.
      holder->result.error = false;
      holder->result.state = static_cast<BrevantoSDK_State>(
          brevantosdk::jsonToInt32(brevantosdk::jsonMember(payload, "state")));
      return true;
    };
    if (kind == Kind::kSubscription) {
      brevantosdk::wsSubscriptionWrapper<BrevantoSDK_StateResult>(callback, context, &link,
                                                                  description, holder, handler);
    } else {
      brevantosdk::wsNonSubscriptionWrapper<BrevantoSDK_StateResult>(
          callback, context, &link, description, holder, setting, handler);
    }
    // For a synchronous call this is the finished result, for an asynchronous one the acceptance
    // with its callback ID.
    return brevantosdk::copyResult(holder);
  }
};

class WrapperTest : public testing::Test {
 protected:
  WrapperTest() : link_("127.0.0.1", engine_.port()) {}

  // Waits for the link to be open, so that tests may push events at once and a time-out cannot be
  // mistaken for a missing connection.
  void SetUp() override { ASSERT_TRUE(engine_.WaitForOpenClients(1, 3000)); }

  // Declared before the link because the link's constructor needs the engine's port. Destruction
  // runs in reverse, so the link goes first.
  FakeEngine engine_;
  WebsocketImpl link_;
};

TEST_F(WrapperTest, SynchronousCallReturnsTheHandledReply) {
  // The engine sends an unrelated event ahead of the reply, and only the second message may end
  // the call.
  engine_.Answer("request_x", {R"(["report_y",{}])", R"(["report_x",{"state":6}])"});
  const BrevantoSDK_StateResult result = TestCall().Run(link_, nullptr, nullptr);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.errorType, BrevantoSDK_ErrorType_None);
  EXPECT_EQ(result.state, BrevantoSDK_State_Connected);
}

TEST_F(WrapperTest, SilentEngineEndsASynchronousCallWithTimeout) {
  const Clock::time_point start = Clock::now();
  const BrevantoSDK_StateResult result = TestCall(200).Run(link_, nullptr, nullptr);
  EXPECT_GE(MillisSince(start), 200);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.errorType, BrevantoSDK_ErrorType_Timeout);
  EXPECT_STREQ(result.errorMessage, "Timeout");
}

TEST(WrapperAbsentTest, NoEngineEndsASynchronousCallWithUnableToConnect) {
  // Stays outside the fixture, whose set-up requires an open connection. The time-out equals that
  // of the silent engine test, but the error has to name the missing connection instead.
  WebsocketImpl link("127.0.0.1", brevanto_test::UnusedLoopbackPort());
  const BrevantoSDK_StateResult result = TestCall(200).Run(link, nullptr, nullptr);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.errorType, BrevantoSDK_ErrorType_NoConnection);
  EXPECT_STREQ(result.errorMessage, "Unable to connect");
}

// Once the link has delivered any event to a registration it stops timing it; the call itself
// must still end when its time-out has passed.
TEST_F(WrapperTest, ASynchronousCallWhoseHandlerDeclinedAnEventStillTimesOut) {
  engine_.Answer("request_x", {R"(["report_x",{"state":1,"ready":false}])"});
  TestCall call(300);
  call.accept = [](const Json::Value& payload) {
    return brevantosdk::jsonToBool(brevantosdk::jsonMember(payload, "ready"));
  };
  const Clock::time_point start = Clock::now();
  const BrevantoSDK_StateResult result = call.Run(link_, nullptr, nullptr);
  EXPECT_GE(MillisSince(start), 300);
  // The upper bound catches a call that ends late, long after its 300 ms have passed.
  EXPECT_LT(MillisSince(start), 1500);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.errorType, BrevantoSDK_ErrorType_Timeout);
  EXPECT_EQ(result.state, BrevantoSDK_State_LoggedOut);  // the declined event wrote nothing
}

TEST_F(WrapperTest, SettingsErrorsEndOnlyTheCallOfTheirSetting) {
  struct Case {
    const char* name;
    const char* settings_error;
    // Tells whether the settings error ends the call by itself or the call goes on to the reply
    // behind it.
    bool ends_call;
    bool error;
    int32_t type;
    const char* message;
  };
  // A call ends only when the error names its own setting and carries a message. A missing type
  // still ends it but leaves `error` false with type 0, and 1e30 is clamped to INT32_MAX instead
  // of overflowing.
  const std::vector<Case> cases = {
      {"own setting", R"({"setting":"set_x","type":11,"msg":"Locked"})", true, true, 11, "Locked"},
      {"own setting without type", R"({"setting":"set_x","msg":"Noted"})", true, false, 0,
       "Noted"},
      {"own setting with an absurd type", R"({"setting":"set_x","type":1e30,"msg":"Big"})", true,
       true, INT32_MAX, "Big"},
      {"another setting", R"({"setting":"set_y","type":11,"msg":"Locked"})", false, false, 0, ""},
      {"no setting named", R"({"type":11,"msg":"Locked"})", false, false, 0, ""},
      {"no message", R"({"setting":"set_x","type":11})", false, false, 0, ""},
      {"payload not an object", R"(["set_x"])", false, false, 0, ""},
  };
  // A call that a settings error ended leaves its reply on the way; each round takes only its
  // own reply, so that a late one cannot end the next round's call.
  static int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // The settings error goes out first and the normal reply second. State 2 in the result
    // therefore shows that the error was passed over, and the untouched initial state shows that
    // it ended the call.
    engine_.Answer("request_x", {std::string(R"(["report_settings_error",)") + c.settings_error +
                                     "]",
                                 R"(["report_x",{"state":2,"round":)" + std::to_string(round) + "}]"});
    TestCall call(1000, Kind::kOneShot, "set_x");
    // `round` is static, so the lambda can read it without a capture and still convert to a
    // function pointer.
    call.accept = [](const Json::Value& payload) {
      return brevantosdk::jsonToInt32(brevantosdk::jsonMember(payload, "round")) == round;
    };
    const BrevantoSDK_StateResult result = call.Run(link_, nullptr, nullptr);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.errorType, c.type);
    EXPECT_STREQ(result.errorMessage, c.message);
    // The reply handler runs only when the settings error did not end the call.
    EXPECT_EQ(result.state, c.ends_call ? BrevantoSDK_State_LoggedOut : BrevantoSDK_State_LoggedIn);
  }
}

TEST_F(WrapperTest, ASettingsErrorIsAnOrdinaryEventForACallWithoutSetting) {
  engine_.Answer("request_x", {R"(["report_settings_error",{"setting":"","msg":"m","type":3}])",
                               R"(["report_x",{"state":4}])"});
  // This call names no setting, so the settings error does not complete it, and the reply with
  // state 4 does.
  const BrevantoSDK_StateResult result = TestCall().Run(link_, nullptr, nullptr);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.state, BrevantoSDK_State_Connecting);
}

TEST_F(WrapperTest, AnEngineSdkErrorWithoutTypeOrMessageReadsAsLibraryError) {
  engine_.Answer("request_x", {R"(["sdk_error",{}])"});
  TestCall call;
  call.subscribe_engine_errors = true;
  const BrevantoSDK_StateResult result = call.Run(link_, nullptr, nullptr);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.errorType, BrevantoSDK_ErrorType_SdkError);
  EXPECT_STREQ(result.errorMessage, "Error from SDK");
}

TEST_F(WrapperTest, LongErrorMessagesAreCutTo199Bytes) {
  const std::string long_text(300, 'm');
  engine_.Answer("request_x",
                 {R"(["report_settings_error",{"setting":"set_x","type":5,"msg":")" + long_text +
                  "\"}]"});
  const BrevantoSDK_StateResult result = TestCall(1000, Kind::kOneShot, "set_x").Run(link_, nullptr, nullptr);
  // Building a string from the field reads up to its terminator, so the comparison covers both the
  // 199 bytes kept and the terminator behind them.
  EXPECT_EQ(std::string(result.errorMessage), long_text.substr(0, 199));
}

TEST_F(WrapperTest, AsynchronousCallReturnsAtOnceAndDeliversToTheCallback) {
  Callbacks callbacks;
  engine_.Answer("request_x", {R"(["report_x",{"state":3}])"});
  const BrevantoSDK_StateResult accepted =
      TestCall().Run(link_, &Callbacks::Record, &callbacks);
  // Acceptance is not an error: the flag stays false and the type marks the call as asynchronous,
  // so callers have to test the flag and not the type.
  EXPECT_FALSE(accepted.error);
  EXPECT_EQ(accepted.errorType, BrevantoSDK_ErrorType_AsyncCall);
  EXPECT_STREQ(accepted.errorMessage, "Result is an async call SDK");
  ASSERT_TRUE(callbacks.WaitFor(1));
  const BrevantoSDK_StateResult delivered = callbacks.at(0);
  EXPECT_FALSE(delivered.error);
  // The wrapper clears the head once, before registering: the marker stays in the copies.
  EXPECT_EQ(delivered.errorType, BrevantoSDK_ErrorType_AsyncCall);
  EXPECT_EQ(delivered.state, BrevantoSDK_State_AutoConnecting);
  // The same ID is in the acceptance and in each delivered copy, which lets a callback tell which
  // call it belongs to.
  EXPECT_EQ(delivered.callbackId, accepted.callbackId);
}

TEST_F(WrapperTest, AsynchronousSubscriptionLastsWhileItsCallbackAnswersTrue) {
  Callbacks callbacks;
  const BrevantoSDK_StateResult accepted =
      TestCall(0, Kind::kSubscription).Run(link_, &Callbacks::Record,
                                                              &callbacks);
  ASSERT_TRUE(engine_.WaitForRequests(1, 2000));
  engine_.SendText(R"(["report_x",{"state":1}])");
  engine_.SendText(R"(["report_x",{"state":2}])");
  ASSERT_TRUE(callbacks.WaitFor(2));
  {
    // The lock is needed because Record reads `keep` while it handles a delivery.
    std::lock_guard<std::mutex> lock(callbacks.mutex);
    callbacks.keep = false;
  }
  // The callback answers false to this third event, which is still delivered; the fourth one must
  // no longer arrive.
  engine_.SendText(R"(["report_x",{"state":3}])");
  engine_.SendText(R"(["report_x",{"state":4}])");
  ASSERT_TRUE(callbacks.WaitFor(3));
  EXPECT_FALSE(callbacks.WaitFor(4, 200));
  EXPECT_EQ(callbacks.at(2).state, BrevantoSDK_State_AutoConnecting);
  (void)accepted;
}

TEST_F(WrapperTest, UnregisteringEndsASubscription) {
  Callbacks callbacks;
  const BrevantoSDK_StateResult accepted =
      TestCall(0, Kind::kSubscription).Run(link_, &Callbacks::Record,
                                                              &callbacks);
  engine_.SendText(R"(["report_x",{"state":1}])");
  ASSERT_TRUE(callbacks.WaitFor(1));
  // The ID from the acceptance is the handle for ending the registration. The callback itself
  // still answers true, so only this call can stop the events.
  link_.removeCallback(accepted.callbackId);
  engine_.SendText(R"(["report_x",{"state":2}])");
  EXPECT_FALSE(callbacks.WaitFor(2, 200));
}

TEST_F(WrapperTest, SubscriptionKeptAfterATimeoutErrorGoesOnWithoutTimingOut) {
  Callbacks callbacks;
  TestCall(100, Kind::kSubscription).Run(link_, &Callbacks::Record,
                                                            &callbacks);
  // No event has been sent, so the first delivery is the time-out after 100 ms. The callback
  // answers true to it, which keeps the subscription alive.
  ASSERT_TRUE(callbacks.WaitFor(1));
  EXPECT_EQ(callbacks.at(0).errorType, BrevantoSDK_ErrorType_Timeout);
  // The wait covers three times the original time-out, long enough for a second one to show up.
  EXPECT_FALSE(callbacks.WaitFor(2, 300));  // not timed out again
  engine_.SendText(R"(["report_x",{"state":6}])");
  ASSERT_TRUE(callbacks.WaitFor(2));
  EXPECT_EQ(callbacks.at(1).state, BrevantoSDK_State_Connected);
}

TEST_F(WrapperTest, OneShotEndsAfterItsFirstCompletionWhateverItsCallbackAnswers) {
  Callbacks callbacks;  // answers true
  TestCall().Run(link_, &Callbacks::Record, &callbacks);
  engine_.SendText(R"(["report_x",{"state":1}])");
  engine_.SendText(R"(["report_x",{"state":2}])");
  ASSERT_TRUE(callbacks.WaitFor(1));
  // The callback answered true, yet a one-shot call ends with its first completion, so the second
  // event has no receiver.
  EXPECT_FALSE(callbacks.WaitFor(2, 200));
}

struct NestedCalls {
  explicit NestedCalls(WebsocketImpl* link) : link(link) {}

  WebsocketImpl* link;
  BrevantoSDK_StateResult synchronous{};
  Callbacks inner;
  // Set after `synchronous` has been written. Being atomic, a true value read by the test thread
  // guarantees that it also sees that result.
  std::atomic<bool> done{false};

  static bool OnOuter(BrevantoSDK_StateResult, void* context) {
    auto* self = static_cast<NestedCalls*>(context);
    // A synchronous call made here would wait inside the callback, so it has to come back with an
    // error; the result is kept for the test to inspect.
    self->synchronous = TestCall().Run(*self->link, nullptr, nullptr);
    TestCall().Run(*self->link, &Callbacks::Record, &self->inner);
    self->done = true;
    return false;
  }
};

TEST_F(WrapperTest, InsideACallbackSynchronousCallsAreRefusedAndAsynchronousOnesWork) {
  NestedCalls nested(&link_);
  // One scripted answer serves every request of that name, here the outer one and the nested
  // asynchronous one.
  engine_.Answer("request_x", {R"(["report_x",{"state":5}])"});
  TestCall().Run(link_, &NestedCalls::OnOuter, &nested);
  ASSERT_TRUE(nested.inner.WaitFor(1));
  ASSERT_TRUE(nested.done);
  EXPECT_TRUE(nested.synchronous.error);
  EXPECT_EQ(nested.synchronous.errorType, BrevantoSDK_ErrorType_SyncFromCallback);
  EXPECT_STREQ(nested.synchronous.errorMessage,
               "Synchronous call used from within asynchronous callback. Not supported");
  EXPECT_EQ(nested.inner.at(0).state, BrevantoSDK_State_Disconnecting);
  // The outer request and the inner asynchronous one; the refused call sent nothing.
  EXPECT_EQ(engine_.Requests().size(), 2u);
}

class ClientTest : public testing::Test {
 protected:
  // The translator's product name, as a text that names it shows.
  static std::string ProductName() {
    // Static, because the table is registered by address and is used after this function has
    // returned. Its only entry consists of the product name placeholder, so translating the key
    // yields the current product name.
    static const brevanto::localization::TranslationTable kTable = {
        {"en", {{"TEST.PRODUCT", "{brevantoProductName}"}}}};
    brevanto::localization::registerTranslationTable(&kTable);
    return brevanto::localization::translate("{{TEST.PRODUCT}}");
  }

  static BrevantoSDK_CreateSettings Settings(const FakeEngine& engine, const char* app_name = "") {
    BrevantoSDK_CreateSettings settings;
    // Has to run before the fields below are set, since it fills in the settings with their
    // initial values.
    BrevantoSDK_InitializeCreateSettings(&settings);
    std::snprintf(settings.appName, sizeof(settings.appName), "%s", app_name);
    settings.port = engine.port();
    return settings;
  }

  FakeEngine engine_;
};

TEST_F(ClientTest, GetStateSynchronously) {
  engine_.Answer("request_current_state", {R"(["report_current_state",{"state":6}])"});
  brevantosdk::BrevantoSDK client(Settings(engine_));
  const BrevantoSDK_StateResult result = client.getState(nullptr, nullptr);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.state, BrevantoSDK_State_Connected);
  // A request is an array of name, payload and sender, followed by a line end. This request has no
  // payload, so null takes its place.
  EXPECT_EQ(engine_.Requests(),
            std::vector<std::string>{"[\"request_current_state\",null,\"brevanto_sdk\"]\n"});
}

TEST_F(ClientTest, StatesOutsideTheKnownOnesReadAsUnknown) {
  brevantosdk::BrevantoSDK client(Settings(engine_));
  struct Case {
    const char* state;
    BrevantoSDK_State expected;
  };
  // 4294967302 is 2^32 + 6 and would turn into Connected if it were cut to 32 bits, so it has to
  // be range-checked at full width. The fraction 2.9 is truncated to 2, and a quoted number is not
  // converted but reads as state 0.
  for (const Case& c : {Case{"7", BrevantoSDK_State_OverLimit}, Case{"8", BrevantoSDK_State_Unknown},
                        Case{"9", BrevantoSDK_State_Unknown}, Case{"-1", BrevantoSDK_State_Unknown},
                        Case{"4294967302", BrevantoSDK_State_Unknown},
                        Case{"18446744073709551615", BrevantoSDK_State_Unknown},
                        Case{"1e300", BrevantoSDK_State_Unknown},
                        Case{"2.9", BrevantoSDK_State_LoggedIn},
                        Case{"\"6\"", BrevantoSDK_State_LoggedOut}}) {
    // Scripts a new answer each time, so one client object can run through all the cases.
    engine_.Answer("request_current_state",
                   {std::string(R"(["report_current_state",{"state":)") + c.state + "}]"});
    const BrevantoSDK_StateResult result = client.getState(nullptr, nullptr);
    EXPECT_FALSE(result.error) << c.state;
    EXPECT_EQ(result.state, c.expected) << c.state;
  }
}

TEST_F(ClientTest, GetStateSubscriptionFollowsEveryReport) {
  brevantosdk::BrevantoSDK client(Settings(engine_));
  Callbacks callbacks;
  // With a callback the same method becomes a subscription: both reports below are delivered, not
  // just the first.
  const BrevantoSDK_StateResult accepted = client.getState(&Callbacks::Record, &callbacks);
  EXPECT_EQ(accepted.errorType, BrevantoSDK_ErrorType_AsyncCall);
  ASSERT_TRUE(engine_.WaitForRequests(1, 3000));
  engine_.SendText(R"(["report_current_state",{"state":4}])");
  engine_.SendText(R"(["report_current_state",{"state":6}])");
  ASSERT_TRUE(callbacks.WaitFor(2));
  EXPECT_EQ(callbacks.at(1).state, BrevantoSDK_State_Connected);
  client.unregisterCallback(accepted.callbackId);
  engine_.SendText(R"(["report_current_state",{"state":5}])");
  EXPECT_FALSE(callbacks.WaitFor(3, 200));
}

TEST_F(ClientTest, ApplicationNameIsAnnouncedAndBecomesTheProductName) {
  const std::string name(31, 'n');
  {
    brevantosdk::BrevantoSDK client(Settings(engine_, name.c_str()));
    ASSERT_TRUE(engine_.WaitForRequestNamed("set_app_name", 3000));
  }
  // The announcement has to be the first request, and the 31 characters have to arrive uncut. The
  // product name is read after the client is gone and must still hold.
  EXPECT_EQ(engine_.Requests().at(0),
            "[\"set_app_name\",{\"name\":\"" + name + "\"},\"brevanto_sdk\"]\n");
  EXPECT_EQ(ProductName(), name);
}

TEST_F(ClientTest, AnEmptyApplicationNameIsNotAnnounced) {
  // The product name outlives a client, so an earlier test may have changed it. A known value
  // makes sure that a later change would be noticed.
  brevanto::localization::setProductName("Before");
  engine_.Answer("request_current_state", {R"(["report_current_state",{"state":0}])"});
  {
    brevantosdk::BrevantoSDK client(Settings(engine_));
    // The complete round trip gives an announcement time to reach the engine, so its absence from
    // the list below means something.
    client.getState(nullptr, nullptr);
  }
  EXPECT_EQ(engine_.RequestNames(), std::vector<std::string>{"request_current_state"});
  EXPECT_EQ(ProductName(), "Before");
}

TEST(ClientLifetimeTest, ConstructionAndDestructionDoNotWaitForAnEngine) {
  BrevantoSDK_CreateSettings settings;
  BrevantoSDK_InitializeCreateSettings(&settings);
  settings.port = brevanto_test::UnusedLoopbackPort();
  const Clock::time_point start = Clock::now();
  { brevantosdk::BrevantoSDK client(settings); }
  // Nothing listens on the port, so neither the constructor nor the destructor may wait for a
  // connection.
  EXPECT_LT(MillisSince(start), 1000);
}

TEST_F(ClientTest, StatisticsSubscriptionIsRenewedOnlyWhileWanted) {
  // The second argument shortens the renewal interval to 150 ms, so that renewals happen within
  // the test.
  brevantosdk::BrevantoSDK client(Settings(engine_), std::chrono::milliseconds(150));
  ASSERT_TRUE(engine_.WaitForOpenClients(1, 3000));
  // Six periods are passed but the request holds only the first five, so the 12 has to be missing.
  // 4294967295 must be written as an unsigned number, not as -1.
  const uint32_t periods[] = {0, 24, 168, 720, 4294967295u, 12};
  client.enableStatUpdates(true, 6, periods);
  ASSERT_TRUE(engine_.WaitForRequests(3, 2000));  // the request and two renewals
  std::vector<std::string> requests = engine_.Requests();
  EXPECT_EQ(requests[0],
            "[\"stat_subscribe\",{\"enable\":true,\"periods\":[0,24,168,720,4294967295]},"
            "\"brevanto_sdk\"]\n");
  // Renewals only repeat the enable flag and leave the periods out.
  EXPECT_EQ(requests[1], "[\"stat_subscribe\",{\"enable\":true},\"brevanto_sdk\"]\n");
  EXPECT_EQ(requests[2], requests[1]);

  client.enableStatUpdates(false, 6, periods);
  ASSERT_TRUE(engine_.WaitForRequestText(
      "[\"stat_subscribe\",{\"enable\":false},\"brevanto_sdk\"]\n", 1000));
  // The count is taken after the engine has seen the disabling request. The 500 ms that follow
  // span three renewal intervals, so a timer still running would be caught.
  const size_t count = engine_.Requests().size();
  EXPECT_FALSE(engine_.WaitForRequests(count + 1, 500));  // no renewal afterwards
}

TEST_F(ClientTest, DestroyingSoonAfterConstructionSendsNoRenewal) {
  const Clock::time_point start = Clock::now();
  {
    // Uses the default renewal interval. Destruction must neither wait for it to pass nor send a
    // last renewal on the way out, so the engine sees one request.
    brevantosdk::BrevantoSDK client(Settings(engine_));
    ASSERT_TRUE(engine_.WaitForOpenClients(1, 3000));
    client.enableStatUpdates(true, 0, nullptr);
    ASSERT_TRUE(engine_.WaitForRequests(1, 2000));
  }
  EXPECT_LT(MillisSince(start), 3000);
  EXPECT_EQ(engine_.Requests().size(), 1u);
}

TEST(ClockTest, MillisecondsNeverGoBack) {
  int64_t last = brevantosdk::getTimeMillis();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = brevantosdk::getTimeMillis();
    // Equal readings are allowed, since many passes of this loop fall within the same millisecond;
    // only a step backwards fails.
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
