/*
 * Drives a WebsocketImpl over loopback against a scripted engine and checks what goes out on the
 * wire and which registrations receive which events. A test fills an EventDescription through the
 * link's send, wait or subscribe calls, then passes it to getResult with a callback, often one
 * from a Recorder. Deliveries come from another thread, so the Recorder guards them with a mutex
 * and the tests block until the expected number has arrived. Replies set with Answer have to be in
 * place before the request that triggers them. A check that nothing arrives is a short wait that
 * is expected to run out.
 */
#include "sdklibrary/websockets.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sdklibrary/fake_engine.h"
#include "tests/sdklibrary/loopback.h"

namespace {

using brevanto_test::FakeEngine;
using brevantosdk::EventDescription;
using brevantosdk::WebsocketImpl;
using Clock = std::chrono::steady_clock;

// duration_cast rounds down to whole milliseconds, so a lower bound such as 200 is not met by
// 199.9 ms. The steady clock keeps the result free of wall clock changes.
int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed parse the test is marked failed, but the caller still gets whatever `value`
// holds.
Json::Value ParseDocument(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(brevantosdk::parseJson(value, text)) << text;
  return value;
}

// Collects what the link delivers to one registration; answers `finished` each time.
class Recorder {
 public:
  struct Delivery {
    std::string event;
    std::string raw;
    Json::Value message;
  };

  // The value becomes the callback's answer to the link: true ends the registration after a
  // delivery, false keeps it for further events.
  explicit Recorder(bool finished = true) : finished_(finished) {}

  // The lambda keeps a bare pointer to this Recorder, so the Recorder has to be alive whenever the
  // link calls it.
  brevantosdk::EventCallback Callback() {
    return [this](const std::string& event, const std::string& raw, const Json::Value& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      deliveries_.push_back({event, raw, message});
      changed_.notify_all();
      return finished_;
    };
  }

  // Counts from the Recorder's creation, not from the last call: after one delivery, WaitFor(2)
  // waits for one more. The predicate is tested before sleeping, so deliveries that came earlier
  // count at once.
  bool WaitFor(size_t count, int timeout_ms = 2000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return deliveries_.size() >= count; });
  }

  // Returns a copy made under the lock, because the link's thread may append while the test reads.
  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }

 private:
  const bool finished_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
};

// A description that sends `request` and waits for `event`.
EventDescription Request(WebsocketImpl& link, const std::string& request, const std::string& event,
                         int64_t timeout_ms = 2000) {
  // Registers no callback yet: the caller still has to hand the returned description to getResult.
  // A timeout of 0 means no time limit.
  EventDescription description;
  description.timeout = timeout_ms;
  link.sendRequest(description, request);
  link.waitForEvent(description, event);
  return description;
}

class EngineLinkTest : public testing::Test {
 protected:
  EngineLinkTest() : link_(std::make_unique<WebsocketImpl>("127.0.0.1", engine_.port())) {}

  // Pushing events or dropping clients needs a connected client, so such tests wait here first. A
  // failed ASSERT leaves this helper but not the test body that called it.
  void WaitConnected() { ASSERT_TRUE(engine_.WaitForOpenClients(1, 3000)); }

  // The order of these two members matters. The engine is built first, so its port is known when
  // the link is constructed, and it is destroyed last, so the link can shut down while the engine
  // is still there.
  FakeEngine engine_;
  std::unique_ptr<WebsocketImpl> link_;
};

TEST(EngineLinkTextTest, RequestTexts) {
  // An absent payload is written as null, so the array keeps its three elements, and a newline
  // ends the text.
  EXPECT_EQ(WebsocketImpl::requestToString("request_current_state", Json::Value()),
            "[\"request_current_state\",null,\"brevanto_sdk\"]\n");
  Json::Value payload;
  payload["name"] = "Zoë";
  payload["enable"] = true;
  payload["periods"].append(24);
  EXPECT_EQ(WebsocketImpl::requestToString("set_app_name", payload),
            "[\"set_app_name\",{\"enable\":true,\"name\":\"Zo\\u00eb\",\"periods\":[24]},"
            "\"brevanto_sdk\"]\n");
}

TEST_F(EngineLinkTest, RequestIsSentAndItsReplyDeliveredOnce) {
  // The two reports carry different states, so the checks below can tell that the first one (6)
  // was delivered and not the second (2).
  engine_.Answer("request_current_state",
                 {R"(["report_current_state",{"state":6}])", R"(["report_current_state",{"state":2}])"});
  Recorder recorder;
  EventDescription description = Request(*link_, "request_current_state", "report_current_state");
  link_->getResult(description, recorder.Callback());
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_FALSE(recorder.WaitFor(2, 200));  // finished: the second report finds no registration
  const Recorder::Delivery delivery = recorder.deliveries()[0];
  EXPECT_EQ(delivery.event, "report_current_state");
  EXPECT_EQ(delivery.raw, R"(["report_current_state",{"state":6}])");
  // The parsed message is the whole array: element 0 is the event name and element 1 the payload.
  EXPECT_EQ(delivery.message[1]["state"].asInt(), 6);
  EXPECT_EQ(engine_.Requests(),
            std::vector<std::string>{"[\"request_current_state\",null,\"brevanto_sdk\"]\n"});
}

TEST_F(EngineLinkTest, RequestsMadeBeforeTheConnectionLeaveInOrderOnceItOpens) {
  Recorder recorder;
  // There is no wait for the connection here, so the requests have to be queued. One description
  // carries the first two and the third goes without any, yet all three have to share one order.
  EventDescription description;
  link_->sendRequest(description, "first");
  link_->sendRequest(description, "second");
  link_->getResult(description, recorder.Callback());
  link_->sendRequest("third");
  ASSERT_TRUE(engine_.WaitForRequests(3, 3000));
  EXPECT_EQ(engine_.RequestNames(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(EngineLinkTest, InterleavedEventsReachOnlyTheirWaiters) {
  WaitConnected();
  Recorder state_a, state_b, version, peer_x, any_peer;
  EventDescription d1 = Request(*link_, "request_current_state", "report_current_state");
  link_->getResult(d1, state_a.Callback());
  EventDescription d2 = Request(*link_, "request_current_state", "report_current_state");
  link_->getResult(d2, state_b.Callback());
  EventDescription d3 = Request(*link_, "request_version_data", "report_version_data");
  link_->getResult(d3, version.Callback());
  EventDescription d4;
  Json::Value filter;
  // A non-null value has to equal the event's member: "y", the number 1 and a payload without uuid
  // are all passed over, and {"uuid":"x"} matches.
  filter["uuid"] = "x";
  link_->waitForEventWithMember(d4, "report_peer", filter);
  link_->getResult(d4, peer_x.Callback());
  EventDescription d5;
  Json::Value presence;
  // A null value asks just for the member to be present, whatever it holds, so {"name":"x"} is
  // passed over.
  presence["uuid"] = Json::Value();
  link_->waitForEventWithMember(d5, "report_peer", presence);
  link_->getResult(d5, any_peer.Callback());
  // Three requests, not five: two for the state and one for the version. The two peer waits send
  // nothing.
  ASSERT_TRUE(engine_.WaitForRequests(3, 2000));

  engine_.SendText(R"(["report_networks",[]])");
  engine_.SendText(R"(["report_peer",{"name":"x"}])");
  engine_.SendText(R"(["report_peer",{"uuid":"y"}])");
  engine_.SendText(R"(["report_current_state",{"state":0}])");  // answers both state waiters
  engine_.SendText(R"(["report_peer",{"uuid":1}])");
  engine_.SendText(R"(["report_peer",{"uuid":"x"}])");
  engine_.SendText(R"(["report_version_data",{"maj":1}])");
  // The version report is sent last on the same connection, so the texts before it have been read
  // by the time it arrives, and the size checks below can see a surplus delivery.
  ASSERT_TRUE(version.WaitFor(1));
  ASSERT_TRUE(state_a.WaitFor(1));
  ASSERT_TRUE(state_b.WaitFor(1));
  ASSERT_TRUE(peer_x.WaitFor(1));
  ASSERT_TRUE(any_peer.WaitFor(1));
  EXPECT_EQ(state_a.deliveries().size(), 1u);
  EXPECT_EQ(state_b.deliveries().size(), 1u);
  EXPECT_EQ(peer_x.deliveries().size(), 1u);
  EXPECT_EQ(peer_x.deliveries()[0].raw, R"(["report_peer",{"uuid":"x"}])");
  // The presence filter took the first report that had the member at all.
  EXPECT_EQ(any_peer.deliveries().size(), 1u);
  EXPECT_EQ(any_peer.deliveries()[0].raw, R"(["report_peer",{"uuid":"y"}])");
}

TEST_F(EngineLinkTest, SubscriptionsGetEveryEventUntilTheyAreRemoved) {
  WaitConnected();
  Recorder recorder(/*finished=*/false);
  EventDescription description;
  link_->subscribeToEvent(description, "report_connection_stats");
  const uint64_t id = link_->getResult(description, recorder.Callback());
  for (int i = 0; i < 3; ++i) engine_.SendText(R"(["report_connection_stats",{}])");
  // All three have to be in before the removal, or a report still on its way would find no
  // registration and the count would fall short.
  ASSERT_TRUE(recorder.WaitFor(3));
  link_->removeCallback(id);
  link_->removeCallback(id + 1000000);  // unknown: ignored
  engine_.SendText(R"(["report_connection_stats",{}])");
  EXPECT_FALSE(recorder.WaitFor(4, 200));
}

TEST_F(EngineLinkTest, ASilentEngineTimesOutARequestWithTimeout) {
  // With a connection up, the expiry is reported as type 3841. Without one it would be 3845, as
  // the tests with an absent engine show.
  WaitConnected();
  Recorder recorder;
  EventDescription description = Request(*link_, "request_current_state", "report_current_state",
                                         /*timeout_ms=*/200);
  // Taken just before getResult, so the 200 ms are measured from the registration and not from the
  // sending of the request.
  const Clock::time_point start = Clock::now();
  link_->getResult(description, recorder.Callback());
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_GE(ElapsedMs(start), 200);
  const Recorder::Delivery delivery = recorder.deliveries()[0];
  // A time-out goes to the same callback as an event. Its name and raw text are both "sdk_error",
  // and its message is an object rather than an array, so its fields are read directly and not
  // through element 1.
  EXPECT_EQ(delivery.event, "sdk_error");
  EXPECT_EQ(delivery.raw, "sdk_error");
  EXPECT_EQ(delivery.message, ParseDocument(R"({"msg":"Timeout","type":3841})"));
}

// A refused connection is known at once: a request that waits for the engine ends then, long
// before its time-out; one without a time-out stays.
TEST(EngineLinkAbsentTest, ARefusedConnectionEndsTimedRequestsWithUnableToConnectAtOnce) {
  // The time-out of ten minutes below is far longer than the two seconds the test waits, so a
  // delivery can come only from the failed connection.
  WebsocketImpl link("127.0.0.1", brevanto_test::UnusedLoopbackPort());
  Recorder recorder, untimed;
  EventDescription description = Request(link, "request_current_state", "report_current_state",
                                         /*timeout_ms=*/600000);
  EventDescription forever = Request(link, "request_networks", "report_networks", 0);
  // Registered before the timed request, so it is already in place when the refusal ends that one.
  link.getResult(forever, untimed.Callback());
  link.getResult(description, recorder.Callback());
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.deliveries()[0].message, ParseDocument(R"({"msg":"Unable to connect","type":3845})"));
  EXPECT_FALSE(untimed.WaitFor(1, 300));
}

TEST(EngineLinkAbsentTest, AnUnreachableEngineStillTimesOutRequestsAboutOnTime) {
  brevanto_test::BlackHoleListener black_hole;
  WebsocketImpl link("127.0.0.1", black_hole.port());
  Recorder recorder;
  EventDescription description = Request(link, "request_current_state", "report_current_state",
                                         /*timeout_ms=*/300);
  const Clock::time_point start = Clock::now();
  link.getResult(description, recorder.Callback());
  // The 5000 ms just keep a hang from blocking the test run; the tighter limit is the sum checked
  // below.
  ASSERT_TRUE(recorder.WaitFor(1, 5000));
  // At worst one connection attempt and one pause late.
  EXPECT_LT(ElapsedMs(start),
            300 + WebsocketImpl::kConnectTimeoutMs + 250 + 500);
  // No connection came up, so the expiry is reported as 3845 and not as the 3841 of a connected
  // but silent engine.
  EXPECT_EQ(recorder.deliveries()[0].message["type"].asInt(), 3845);
}

TEST_F(EngineLinkTest, TimeoutZeroAndSubscriptionsNeverTimeOut) {
  WaitConnected();
  Recorder untimed, subscribed;
  EventDescription d1 = Request(*link_, "request_current_state", "report_current_state", 0);
  link_->getResult(d1, untimed.Callback());
  EventDescription d2;
  // A time-out on a subscription has no effect, which is why a value well inside the waits below
  // is set.
  d2.timeout = 50;
  link_->subscribeToEvent(d2, "report_networks");
  link_->getResult(d2, subscribed.Callback());
  EXPECT_FALSE(untimed.WaitFor(1, 300));
  // 10 ms are enough here, because the 300 ms wait before it has already gone well past the
  // subscription's 50 ms.
  EXPECT_FALSE(subscribed.WaitFor(1, 10));
}

TEST_F(EngineLinkTest, ARegistrationThatDeclinesItsTimeoutStaysAndTimesOutOnce) {
  WaitConnected();
  // Answering false to the sdk_error keeps the registration, so it can still take the real report
  // when that comes late.
  Recorder recorder(/*finished=*/false);
  EventDescription description =
      Request(*link_, "request_current_state", "report_current_state", 100);
  link_->getResult(description, recorder.Callback());
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_FALSE(recorder.WaitFor(2, 300));  // timed once only
  engine_.SendText(R"(["report_current_state",{"state":1}])");
  ASSERT_TRUE(recorder.WaitFor(2));
  EXPECT_EQ(recorder.deliveries()[1].event, "report_current_state");
}

TEST_F(EngineLinkTest, ShortAndForeignTextsAreIgnoredAndAMinimalEventIsDelivered) {
  WaitConnected();
  Recorder recorder;
  EventDescription description;
  link_->waitForEvent(description, "x");
  link_->getResult(description, recorder.Callback());
  // The last text is valid JSON but has a space after the bracket. It is ignored because the
  // quoted event name has to follow the bracket directly.
  for (const char* text : {"[]", "[\"x", "{\"x\":1}", "x", "[ \"x\"]"}) engine_.SendText(text);
  engine_.SendText("[\"x\"]");
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.deliveries().size(), 1u);
  // The recorder finishes with its first delivery, so the count alone would not show that an
  // earlier text was taken; the raw text does.
  EXPECT_EQ(recorder.deliveries()[0].raw, "[\"x\"]");
  EXPECT_EQ(recorder.deliveries()[0].message.size(), 1u);
}

TEST_F(EngineLinkTest, MalformedEventsDoNotStopTheLink) {
  WaitConnected();
  Recorder broken(/*finished=*/false), filtered;
  EventDescription d1;
  link_->subscribeToEvent(d1, "report_broken");
  link_->getResult(d1, broken.Callback());
  EventDescription d2;
  Json::Value filter;
  filter["uuid"] = "x";
  link_->waitForEventWithMember(d2, "report_peer", filter);
  link_->getResult(d2, filtered.Callback());

  // Capturing starts before the first bad text, since the error is written while the link handles
  // the events.
  testing::internal::CaptureStderr();
  engine_.SendText(R"(["report_broken",{"state":)");               // cut short
  engine_.SendText("[\"report_broken\"," + std::string(100000, '[') + "]");  // too deep
  // Asking a jsoncpp value that is neither an object nor null for a member is an error, so the
  // filter has to pass over the number and the string for the last report to arrive.
  engine_.SendText(R"(["report_peer",5])");                         // payload not an object
  engine_.SendText(R"(["report_peer","uuid"])");
  engine_.SendText(R"(["report_peer",{"uuid":"x"}])");
  ASSERT_TRUE(filtered.WaitFor(1));
  // Both malformed events still reach their subscriber: they are matched by name although their
  // JSON does not parse. Waiting for them also ensures they were handled before the captured
  // output is read.
  ASSERT_TRUE(broken.WaitFor(2));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Failed to parse JSON: "), std::string::npos) << errors;
  // The event text itself is not echoed.
  EXPECT_EQ(errors.find("state"), std::string::npos) << errors;
  EXPECT_EQ(filtered.deliveries().size(), 1u);
  EXPECT_EQ(filtered.deliveries()[0].raw, R"(["report_peer",{"uuid":"x"}])");
}

TEST_F(EngineLinkTest, ACallbackThatThrowsDoesNotEndTheReaderThread) {
  WaitConnected();
  EventDescription d1;
  link_->subscribeToEvent(d1, "report_a");
  link_->getResult(d1, [](const std::string&, const std::string&, const Json::Value& message) {
    return message[1].asInt() == 0;  // throws: the payload is an object
  });
  Recorder recorder;
  EventDescription d2;
  link_->waitForEvent(d2, "report_b");
  link_->getResult(d2, recorder.Callback());
  engine_.SendText(R"(["report_a",{"big":1}])");
  // Sent after the event that makes the callback throw and on the same connection, so its delivery
  // shows that the reading went on.
  engine_.SendText(R"(["report_b",{}])");
  EXPECT_TRUE(recorder.WaitFor(1));
}

TEST_F(EngineLinkTest, ACallbackMayRegisterAndRemoveRegistrations) {
  WaitConnected();
  Recorder later;
  // Captured by reference because the id exists only once getResult has returned. The first
  // report_a is sent after that, so the callback finds the value filled in.
  uint64_t self_id = 0;
  EventDescription d1;
  link_->subscribeToEvent(d1, "report_a");
  self_id = link_->getResult(d1, [&](const std::string&, const std::string&, const Json::Value&) {
    link_->removeCallback(self_id);
    EventDescription d2 = Request(*link_, "request_b", "report_b");
    link_->getResult(d2, later.Callback());
    // Returning false would keep the subscription; it is the removal at the top of the callback
    // that ends it.
    return false;
  });
  engine_.Answer("request_b", {R"(["report_b",{}])"});
  engine_.SendText(R"(["report_a",{}])");
  // If the subscription were still there, this second report would send another request_b and give
  // `later` a second delivery.
  engine_.SendText(R"(["report_a",{}])");
  ASSERT_TRUE(later.WaitFor(1));
  EXPECT_FALSE(later.WaitFor(2, 200));  // the first callback ran once only
}

TEST_F(EngineLinkTest, ReconnectsAfterTheEngineDropsTheConnection) {
  WaitConnected();
  engine_.DropClients();
  engine_.Answer("request_current_state", {R"(["report_current_state",{"state":6}])"});
  ASSERT_TRUE(engine_.WaitForOpenClients(1, 3000));
  Recorder recorder;
  EventDescription description = Request(*link_, "request_current_state", "report_current_state");
  link_->getResult(description, recorder.Callback());
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.deliveries()[0].event, "report_current_state");
  // The first connection and one reconnection; a higher number would mean surplus attempts got
  // through.
  EXPECT_EQ(engine_.Accepted(), 2);
}

TEST_F(EngineLinkTest, ReconnectsAfterAnInvalidFrame) {
  WaitConnected();
  testing::internal::CaptureStderr();
  // The length of 10 is given because the bytes contain zeros, at which a plain C string would
  // end. In a WebSocket frame 0x7f announces a 64-bit length, whose top bit has to be clear; here
  // it is set.
  engine_.SendRaw(std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10));
  engine_.Answer("request_current_state", {R"(["report_current_state",{"state":6}])"});
  // Sent once the new connection is up (texts handed to the dying socket would be lost).
  ASSERT_TRUE(engine_.WaitForAccepted(2, 3000));
  Recorder recorder;
  EventDescription description = Request(*link_, "request_current_state", "report_current_state");
  link_->getResult(description, recorder.Callback());
  EXPECT_TRUE(recorder.WaitFor(1));
  // Compares the whole captured output, so one bad frame may produce this line and nothing else on
  // stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Frame has invalid frame length. Closing.\n");
}

TEST_F(EngineLinkTest, ARequestQueuedJustBeforeDestructionIsStillSent) {
  WaitConnected();
  link_->sendRequest("exit");
  // The destructor has to send what is queued before it closes, since by the check below the link
  // is gone.
  link_.reset();
  EXPECT_TRUE(engine_.WaitForRequestNamed("exit", 1000));
}

TEST_F(EngineLinkTest, RawTextOnlyRegistrationsGetNoParsedMessage) {
  WaitConnected();
  Recorder recorder;
  EventDescription description;
  // Has to be set before getResult takes the description. The callback then gets a null message
  // and has to work from the raw text.
  description.rawTextOnly = true;
  link_->waitForEvent(description, "report_log");
  link_->getResult(description, recorder.Callback());
  engine_.SendText(R"(["report_log",{"line":"x"}])");
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_TRUE(recorder.deliveries()[0].message.isNull());
  EXPECT_EQ(recorder.deliveries()[0].raw, R"(["report_log",{"line":"x"}])");
}

TEST(EngineLinkThreadTest, OnlyTheReaderThreadIsTheReaderThread) {
  FakeEngine engine;
  WebsocketImpl link("127.0.0.1", engine.port());
  EXPECT_FALSE(WebsocketImpl::isInReaderThread());
  std::mutex mutex;
  std::condition_variable done;
  bool called = false, in_reader = false;
  EventDescription description;
  link.waitForEvent(description, "report_x");
  link.getResult(description, [&](const std::string&, const std::string&, const Json::Value&) {
    std::lock_guard<std::mutex> lock(mutex);
    // Both flags are written under the mutex, so a test that sees `called` also sees the final
    // `in_reader`.
    called = true;
    in_reader = WebsocketImpl::isInReaderThread();
    done.notify_all();
    return true;
  });
  ASSERT_TRUE(engine.WaitForOpenClients(1, 3000));
  engine.SendText(R"(["report_x",{}])");
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate covers the case where the event was handled before this wait began.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(2), [&] { return called; }));
  EXPECT_TRUE(in_reader);
}

}  // namespace
