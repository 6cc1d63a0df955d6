// The command handler's command texts, event registry, parsing and timers.
#include "clientsdk/connection/brevanto_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonutil.h"
#include "clientsdk/WireFormat/daemon_json_coding.h"
#include "clientsdk/client_loop_fixture.h"
#include "clientsdk/connection/event_parsing.h"
#include "support/captured_stderr.h"
#include "support/json_text.h"
#include "support/wait_until.h"

namespace brevanto::client {
namespace {

using brevanto_test::CapturedStderr;
using brevanto_test::Inbox;
using brevanto_test::ParseJson;

// A clock that answers the times the test scripted, then 0.
class ScriptedClock {
 public:
  // Replaces whatever an earlier script left unread, so a case never starts on another case's
  // times.
  void Script(std::vector<int64_t> micros) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.assign(micros.begin(), micros.end());
  }
  // Hands out one scripted time per call. Once the script is used up, two readings in a row are
  // both 0, so a measured span comes out as 0 ms and stays below the thresholds used here. The
  // lock is needed because the handler reads the clock from its parse jobs while the test thread
  // writes scripts.
  int64_t Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_.empty()) return 0;
    const int64_t now = script_.front();
    script_.pop_front();
    return now;
  }

 private:
  std::mutex mutex_;
  std::deque<int64_t> script_;
};

struct Delivery {
  std::string type;
  Json::Value payload;
};

class HandlerTest : public brevanto_test::ClientLoopFixture {
 protected:
  // The base fixture comes first, since the socket and the handler are built from its members. The
  // barrier callback is registered here so that Drain works in every test of this group.
  void SetUp() override {
    ClientLoopFixture::SetUp();
    socket_ = MakeSocket(probe_.Silent());
    handler_ = MakeHandler(ProcessRole::application);
    handler_->registerCallBacks(kBarrier, [this](const std::string&, const Json::Value&) { barriers_.Add(1); });
  }
  // The handler goes before the base fixture is torn down, because it was given plain pointers to
  // `loop_` and `center_`. It must also go before the members are destroyed: `barriers_` and
  // `deliveries_` are declared after `handler_`, so they would die first while registered
  // callbacks still refer to them.
  void TearDown() override {
    Release(handler_);
    ClientLoopFixture::TearDown();
  }
  // Builds a handler on the fixture's own loop, defaults, center and current `socket_`, so two
  // handlers made in one test share them. The clock lambda captures the fixture, which therefore
  // has to outlive each handler made here.
  std::shared_ptr<BrevantoHandler> MakeHandler(ProcessRole role) {
    BrevantoHandler::Environment env;
    env.loop = &loop_;
    env.socket = socket_;
    env.defaults = defaults_;
    env.center = &center_;
    env.role = role;
    env.monotonicMicros = [this] { return clock_script_.Now(); };
    return BrevantoHandler::create(std::move(env));
  }
  // Records what reaches `type`.
  void Record(const std::string& type) {
    // Registrations add up instead of replacing each other, so recording the same type twice on
    // one handler would store each event twice.
    handler_->registerCallBacks(type, [this](const std::string& got, const Json::Value& payload) {
      deliveries_.Add({got, payload});
    });
  }
  // Returns once every text received before has been parsed and delivered.
  void Drain() {
    // The count is read before the barrier is sent; read afterwards, it could already include this
    // barrier and the wait would then ask for one that never comes. The barrier works because
    // texts are handled in the order received. A failed ASSERT in here leaves only Drain, not the
    // calling test.
    const size_t seen = barriers_.Size();
    handler_->messageReceived(std::string(R"([")") + kBarrier + R"(",{}])");
    ASSERT_TRUE(barriers_.WaitFor(seen + 1));
  }

  // An event type reserved for Drain. A test that sent it itself would add to `barriers_` and
  // could let a later Drain return too early.
  static constexpr char kBarrier[] = "test_barrier";
  ScriptedClock clock_script_;
  std::shared_ptr<BrevantoHandler> handler_;
  Inbox<int> barriers_;
  Inbox<Delivery> deliveries_;
};

TEST(CommandJsonTest, WritesTheListFormsAndRefusesNumbersJsonCannotCarry) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string command;
    // Without a payload the command becomes a list of one element, while an empty object is still
    // written out as a second element.
    std::optional<Json::Value> payload;
    // Empty when the command must be refused, in which case the log is checked as well.
    std::optional<std::string> text;
  };
  Json::Value login(Json::objectValue);
  // Set in the opposite order to the expected text: the JSON object keeps its keys sorted, so
  // "password" is written before "username".
  login["username"] = "ann";
  login["password"] = "hunter2";
  Json::Value bad_login = login;
  // JSON has no notation for NaN or infinity. This payload also holds a password, which lets the
  // test see whether a refusal leaks it to the log.
  bad_login["limit"] = std::nan("");
  Json::Value nested(Json::objectValue);
  // Puts the infinity inside an array inside the object, after a valid 1.5, so a check of the
  // top-level members alone would miss it.
  nested["rules"].append(1.5);
  nested["rules"].append(-inf);
  for (const Case& c : std::vector<Case>{
           {"request_current_state", Json::Value(Json::objectValue), R"(["request_current_state",{}])"},
           {"request_privacy_settings", std::nullopt, R"(["request_privacy_settings"])"},
           {"login", login, R"(["login",{"password":"hunter2","username":"ann"}])"},
           {"login", bad_login, std::nullopt},
           {"set_rules", nested, std::nullopt},
       }) {
    // Each case gets its own directory and capture, so the counts below start from zero. The
    // capture is declared second and is thus ended before the directory holding its file is
    // removed.
    brevanto_test::TempDir dir;
    CapturedStderr log(dir.File("stderr"));
    EXPECT_EQ(BrevantoHandler::commandJSON(c.command, c.payload), c.text) << c.command;
    if (c.text) {
      EXPECT_EQ(log.Count("Could not serialize"), 0u);
    } else {
      // The line break right after the command name is part of the match, so a message that went
      // on to print the payload would not count.
      EXPECT_EQ(log.Count("Could not serialize command " + c.command + "\n"), 1u) << log.Text();
      EXPECT_EQ(log.Count("hunter2"), 0u) << "payload values stay out of the log";
    }
  }
}

TEST_F(HandlerTest, PayloadsAreNormalisedPerEventType) {
  // Used both as the event's payload and, run through DaemonJSON::parseDirectory, as the expected
  // result. The case therefore checks that the handler applies that function, not what the
  // function itself does.
  const Json::Value directory_list =
      ParseJson(R"([{"country":"de","city":"ber","num":1,"name":"de-ber-1"},{"country":"us","city":"nyc","num":2,"name":"private-2"}])");
  struct Case {
    std::string type;
    std::string text;
    // Empty means that the payload has the wrong shape for its type and no callback may run.
    std::optional<Json::Value> delivered;
  };
  // The shape rules at work: a networks list is wrapped under "data" and its non-object entry 5
  // becomes {}, whereas an object in place of that list is dropped. Generated logs deliver true
  // even though the event said false. A null payload is dropped for the current state but turns
  // into {} for the vendor settings.
  const std::vector<Case> cases = {
           {"report_networks", R"(["report_networks",[{"a":1},5]])", ParseJson(R"({"data":[{"a":1},{}]})")},
           {"report_speedtest_results", R"(["report_speedtest_results",[]])", ParseJson(R"({"data":[]})")},
           {"report_networks", R"(["report_networks",{"a":1}])", std::nullopt},
           {"report_generated_logs", R"(["report_generated_logs",false])",
            ParseJson(R"({"report_generated_logs":true})")},
           {"report_directory", R"(["report_directory",)" + brevanto::CompactJsonText(directory_list) + "]",
            DaemonJSON::parseDirectory(directory_list)},
           {"report_directory", R"(["report_directory",{"x":1}])", ParseJson(R"({"x":1})")},
           {"report_traffic_rules", R"(["report_traffic_rules",[{"id":"r1"}]])", ParseJson(R"({"rules":[{"id":"r1"}]})")},
           {"report_nag", R"(["report_nag",{"x":1},"ignored"])", ParseJson(R"({"x":1})")},
           {"report_current_state", R"(["report_current_state","text"])", std::nullopt},
           {"report_current_state", R"(["report_current_state",null])", std::nullopt},
           // A fresh install's vendor settings: none set is an answer all the same.
           {"report_vendor_local_settings", R"(["report_vendor_local_settings",null])", ParseJson("{}")},
           {"report_vendor_remote_settings", R"(["report_vendor_remote_settings",null])", ParseJson("{}")},
           {"report_vendor_local_settings", R"(["report_vendor_local_settings",{"a":1}])", ParseJson(R"({"a":1})")},
  };
  // Each type is recorded once, outside the case loop, because several cases share a type and a
  // second registration would double their deliveries.
  for (const char* type : {"report_networks", "report_speedtest_results", "report_generated_logs", "report_directory",
                           "report_traffic_rules", "report_nag", "report_current_state",
                           "report_vendor_local_settings", "report_vendor_remote_settings"}) {
    Record(type);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The rule is checked twice, first by calling the function directly on the list's second
    // element, then by sending the whole text through the handler. If only the second check fails,
    // the fault lies in parsing or dispatch.
    EXPECT_EQ(deliveredPayload(c.type, ParseJson(c.text)[1]), c.delivered);
    const size_t before = deliveries_.Size();
    handler_->messageReceived(c.text);
    Drain();
    const std::vector<Delivery> got = deliveries_.Items();
    if (c.delivered) {
      // An ASSERT, because back() on an empty list is undefined.
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back().type, c.type);
      EXPECT_EQ(got.back().payload, *c.delivered);
    } else {
      EXPECT_EQ(got.size(), before);
    }
  }
}

TEST_F(HandlerTest, TextsThatAreNoEventAreLoggedWithTheirByteCountAndDeliverNothing) {
  CapturedStderr log(dir_.File("stderr"));
  Record("report_current_state");
  struct Case {
    std::string text;
    size_t bytes;
  };
  // The counts cover the whole raw text with its punctuation and spaces: `[42, {}]` is 8 bytes,
  // and the 20-letter type name with two quotes and two brackets makes 24.
  for (const Case& c : std::vector<Case>{{R"(["report_current_state"])", 24},
                                         {R"([42, {}])", 8},
                                         {R"({"report_current_state":{}})", 27},
                                         {"not json", 8},
                                         {R"("report_current_state")", 22}}) {
    const std::string line = "BrevantoHandler could not parse a " + std::to_string(c.bytes) + "-byte daemon message\n";
    // Compared against a count taken beforehand because two of the cases are 8 bytes long and log
    // the same line.
    const size_t before = log.Count(line);
    handler_->messageReceived(c.text);
    Drain();
    EXPECT_EQ(log.Count(line), before + 1) << c.text << "\n" << log.Text();
  }
  // The socket's empty texts are ignored before parsing; the provider path parses "[]".
  handler_->messageReceived("");
  // Both texts must leave the count at the five lines of the loop. Further down, parseMessageData
  // gets the same "[]" without that early exit and adds the sixth line.
  handler_->messageReceived("[]");
  Drain();
  EXPECT_EQ(log.Count("could not parse"), 5u);
  handler_->parseMessageData("[]");
  Drain();
  EXPECT_EQ(log.Count("could not parse a 2-byte daemon message"), 1u);
  EXPECT_EQ(deliveries_.Size(), 0u);
  // A type nobody registered for is parsed and reaches nobody.
  handler_->messageReceived(R"(["report_unheard_of",{}])");
  Drain();
  EXPECT_EQ(deliveries_.Size(), 0u);
  EXPECT_EQ(log.Count("could not parse"), 6u);
}

TEST_F(HandlerTest, SlowParsingAndDeliveryAreLoggedFromTheThreshold) {
  CapturedStderr log(dir_.File("stderr"));
  Record("report_nag");
  struct Case {
    std::optional<int64_t> stored;
    int64_t parse_us;
    int64_t dispatch_us;
    bool parse_logged;
    bool dispatch_logged;
  };
  // With nothing stored the threshold is 50 ms and is inclusive: 49999 µs stays quiet, 50000 µs is
  // logged. Stored values of 0 and -3 behave like no value at all, while 5 lowers the limit to 5
  // ms for parsing and dispatch alike. The two spans are judged separately, so either line can
  // appear without the other.
  for (const Case& c : std::vector<Case>{{std::nullopt, 49999, 49999, false, false},
                                         {std::nullopt, 50000, 50000, true, true},
                                         {0, 50000, 49000, true, false},
                                         {-3, 49000, 50999, false, true},
                                         {5, 7000, 4999, true, false},
                                         {5, 4999, 5000, false, true}}) {
    SCOPED_TRACE(std::to_string(c.stored.value_or(-999)) + " " + std::to_string(c.parse_us));
    if (c.stored) {
      defaults_->setInt64(BrevantoHandler::kParseThresholdKey, *c.stored);
    } else {
      // Removed explicitly, so the case does not depend on what was stored before it.
      defaults_->remove(BrevantoHandler::kParseThresholdKey);
    }
    // The logged time is cut to whole milliseconds, so the 50999 µs dispatch is reported as 50.
    // The 22 bytes are the length of the text sent below.
    const std::string parse_line = "BrevantoHandler parse slow: type=report_nag bytes=22 parseMs=" +
                                   std::to_string(c.parse_us / 1000) + "\n";
    const std::string dispatch_line =
        "BrevantoHandler dispatch slow: type=report_nag dispatchMs=" + std::to_string(c.dispatch_us / 1000) + "\n";
    const size_t parse_lines = log.Count("parse slow");
    const size_t dispatch_lines = log.Count("dispatch slow");
    // Counted separately since cases can repeat a line exactly: two of them log parseMs=50 and two
    // log dispatchMs=50.
    const size_t exact_parse_lines = log.Count(parse_line);
    const size_t exact_dispatch_lines = log.Count(dispatch_line);
    // The readings are taken in the order parse start, parse end, dispatch start, dispatch end.
    // The barrier that follows finds the script empty, measures 0 and logs nothing. Drain must
    // return before the next case replaces the script, or this event could read that case's times.
    clock_script_.Script({1000000, 1000000 + c.parse_us, 2000000, 2000000 + c.dispatch_us});
    handler_->messageReceived(R"(["report_nag",{"n":1}])");
    Drain();
    EXPECT_EQ(log.Count("parse slow"), parse_lines + (c.parse_logged ? 1 : 0)) << log.Text();
    EXPECT_EQ(log.Count("dispatch slow"), dispatch_lines + (c.dispatch_logged ? 1 : 0)) << log.Text();
    if (c.parse_logged) {
      EXPECT_EQ(log.Count(parse_line), exact_parse_lines + 1);
    }
    if (c.dispatch_logged) {
      EXPECT_EQ(log.Count(dispatch_line), exact_dispatch_lines + 1);
    }
  }
}

TEST_F(HandlerTest, EveryRegistrationOfATypeIsCalledInRegistrationOrder) {
  std::vector<std::string> order;  // parse queue only
  for (const char* name : {"first", "second"}) {
    // Both callbacks share one vector, so the sequence of its entries shows the calling order. The
    // test reads it only after Drain, when both have run.
    handler_->registerCallBacks("report_nag", [&order, name](const std::string& type, const Json::Value& payload) {
      order.push_back(std::string(name) + " " + type + " " + brevanto::CompactJsonText(payload));
    });
  }
  handler_->messageReceived(R"(["report_nag",{"n":1}])");
  Drain();
  EXPECT_EQ(order, (std::vector<std::string>{R"(first report_nag {"n":1})", R"(second report_nag {"n":1})"}));
}

TEST_F(HandlerTest, KestoranEventsArePostedWithTheirPayloadAsCompactJson) {
  Inbox<std::string> posts;
  std::vector<uint64_t> tokens;
  for (const char* name : {BrevantoHandler::kKestoranStatsNotification, BrevantoHandler::kKestoranSettingsNotification}) {
    tokens.push_back(center_.AddObserver(
        name, [&posts](const std::string& got, const std::string& object) { posts.Add(got + " " + object); }));
  }
  handler_->messageReceived(R"(["kestoran_report_stats", {"b": [1, 2], "a": "x"}])");
  handler_->messageReceived(R"(["kestoran_report_settings", {"on": true}])");
  // Waits for the posts themselves, so no Drain is needed. The expected texts show the payload
  // rewritten: spaces are gone and "a" comes before "b".
  ASSERT_TRUE(posts.WaitFor(2));
  EXPECT_EQ(posts.Items(), (std::vector<std::string>{R"(reportKestoranStats {"a":"x","b":[1,2]})",
                                                     R"(reportKestoranSettings {"on":true})"}));
  // The center belongs to the fixture and outlives `posts`, which the observers hold by reference,
  // so they have to be removed before the test returns.
  for (uint64_t token : tokens) center_.RemoveObserver(token);
}

TEST_F(HandlerTest, TheTimeoutCountdownReportsToTheWaitingCompletionFromTheTwentyFirstTick) {
  std::vector<Json::Value> reports;
  handler_->pendingCompletionHandler.store([&reports](const Json::Value& value) { reports.push_back(value); });
  // The ticks are called directly instead of waiting for a real timer. After twenty of them the
  // count stands at 0 and nothing has been reported yet; ticks 21 and 22 then report once each.
  for (int tick = 1; tick <= 20; ++tick) handler_->updateTimeoutTimer();
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(handler_->timeoutSeconds(), 0);
  handler_->updateTimeoutTimer();
  handler_->updateTimeoutTimer();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], ParseJson(R"({"error":"timeout was reached"})"));
  // Reporting a timeout does not use up the completion, so a late answer can still reach it.
  // callOnce, in contrast, empties its slot.
  EXPECT_TRUE(handler_->pendingCompletionHandler.holds());
}

TEST_F(HandlerTest, ANewerCompletionReplacesTheWaitingOne) {
  std::vector<std::string> called;
  handler_->versionCompletionHandler.store([&called](const Json::Value&) { called.push_back("older"); });
  handler_->versionCompletionHandler.store([&called](const Json::Value&) { called.push_back("newer"); });
  // The slot holds a single completion, so the older one is dropped without ever being called, and
  // the call leaves the slot empty.
  handler_->versionCompletionHandler.callOnce(Json::Value(Json::objectValue));
  EXPECT_EQ(called, std::vector<std::string>{"newer"});
  EXPECT_FALSE(handler_->versionCompletionHandler.holds());
}

TEST_F(HandlerTest, RoleAndStartingValues) {
  EXPECT_EQ(handler_->currentState(), State::unknown);
  // True for the application role as well, so isExtension cannot tell the two roles apart;
  // supportsExtPerformanceTest does differ between them.
  EXPECT_TRUE(handler_->isExtension());
  EXPECT_FALSE(handler_->supportsExtPerformanceTest());
  EXPECT_FALSE(handler_->shouldPoll());
  auto host = MakeHandler(ProcessRole::tunnelHost);
  EXPECT_TRUE(host->isExtension());
  EXPECT_TRUE(host->supportsExtPerformanceTest());
  // This second handler uses the fixture's loop and center too, and TearDown knows only about
  // `handler_`.
  Release(host);
}

TEST_F(HandlerTest, ExtensionMessagingKeepsOneTimerAndStartsTheSocket) {
  EXPECT_EQ(handler_->extensionMessagingTimerState(), std::nullopt);
  // No timer exists yet, so this must have no effect; the starts that follow still end in the
  // resumed state.
  handler_->suspendExtensionMessagingTimer();
  handler_->startExtensionMessaging(4321);
  handler_->startExtensionMessaging(4321);
  EXPECT_EQ(handler_->extensionMessagingTimerState(), RepeatingTimer::State::resumed);
  handler_->suspendExtensionMessagingTimer();
  EXPECT_EQ(handler_->extensionMessagingTimerState(), RepeatingTimer::State::suspended);
  // Without a port argument the port set before stays in force, as the check for 4321 shows.
  handler_->startExtensionMessaging();
  EXPECT_EQ(handler_->extensionMessagingTimerState(), RepeatingTimer::State::resumed);
  EXPECT_EQ(socket_->currentPort(), 4321);
  Flush();
  // The first start connects; the others find the attempt under way.
  EXPECT_EQ(probe_.connects.load(), 1);

  // Unlike the repeated starts above, this one has to connect although an attempt is under way,
  // and the second recorded port must be the new one.
  handler_->startTunnel(true, false, 4322);
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return probe_.ports_.Size() == 2; }));
  EXPECT_EQ(probe_.ports_.Items().back(), 4322);
}

// The owner may end the loop and the notification center as soon as it has let go of the
// handler, so the handler must be gone then, even with a parse job running: that job finishes
// first and the jobs behind it are skipped.
TEST_F(HandlerTest, LettingGoWhileAParseJobRunsEndsTheHandlerBeforeTheOwnerGoesOn) {
  // Watches the handler without keeping it alive; a shared pointer here would prevent the very
  // release being tested.
  const std::weak_ptr<BrevantoHandler> weak = handler_;
  Inbox<int> entered;
  std::atomic<bool> sawRelease{false};
  std::atomic<bool> laterRan{false};
  handler_->registerCallBacks("test_hold", [&](const std::string&, const Json::Value&) {
    entered.Add(1);
    // Holds the parse job open until the last shared pointer is gone. If something still owned the
    // handler, the wait would run out and store false. The locals may be captured by reference
    // because no job is left running once the reset below has returned.
    sawRelease.store(brevanto_test::WaitUntil([&] { return weak.expired(); }));
  });
  handler_->registerCallBacks("test_later", [&](const std::string&, const Json::Value&) { laterRan.store(true); });
  handler_->messageReceived(R"(["test_hold",{}])");
  handler_->messageReceived(R"(["test_later",{}])");
  // The release has to come while the first job is running. Without this wait the reset could win,
  // and the holding job would be skipped like the one behind it.
  ASSERT_TRUE(entered.WaitFor(1));

  // Expiry comes before the destructor's work, so the job can see it while this call is still
  // waiting for that job. Had the reset returned without waiting, `sawRelease` could still be
  // false in the check below.
  handler_.reset();
  EXPECT_TRUE(weak.expired()) << "the running parse job still holds the handler";
  EXPECT_TRUE(sawRelease.load()) << "the handler ended before the running job had finished";
  EXPECT_FALSE(laterRan.load());
}

}  // namespace
}  // namespace brevanto::client
