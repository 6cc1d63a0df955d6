/*
 * Exercises the event protocol from both ends: real WebSocket clients connect to a server harness,
 * send JSON array commands that reach registered callbacks, and read back the events passed to
 * sendEvent. Callbacks run on the server thread, so tests hand them a CommandLog and wait on its
 * call count before checking anything. Callbacks and the queue object are static state shared by
 * the tests, which is why tests without a harness call initialize, cleanup or clearCallbacks
 * themselves. A client gets events once the server has set up its queue, so tests first wait for a
 * command to be handled and then send. Expiry tests replace the clock instead of sleeping through
 * the maximum age.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "app/api/api_test_client.h"
#include "app/api/loopback_admission.h"
#include "app/api/websocket_event_protocol.h"
#include "app/api/ws_message_queue.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

using brevanto_test::ApiServerHarness;
using brevanto_test::LogCollector;
using brevanto_test::TestWsClient;

// Records what command callbacks receive, from the server thread.
class CommandLog {
 public:
  // The returned callback keeps a plain pointer to this log, so it must not be called once the log
  // is destroyed. The tag tells apart callbacks registered for the same command: tag "first" and
  // command ["login"] are recorded as "first:login".
  std::function<void(Json::Value)> Recorder(const std::string& tag) {
    return [this, tag](Json::Value command) {
      // Both vectors grow under one lock, so entry i of calls_ and entry i of commands_ describe
      // the same call.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(tag + ":" + command[0].asString());
      commands_.push_back(command);
      changed_.notify_all();
    };
  }
  // The count is the total since the log was created, not since this call; to wait for one more
  // call, pass the earlier size plus one. Calls that arrived before the wait count too, because
  // the predicate is checked first. Returns false if the count is not reached within kWaitMs.
  bool WaitForCalls(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(brevanto_test::kWaitMs),
                             [&] { return calls_.size() >= count; });
  }
  // Returns a copy, so the caller can compare it while the server thread goes on appending.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<Json::Value> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

 private:
  // Guards both vectors, which the server thread writes and the test thread reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<Json::Value> commands_;
};

// Connects and waits until the server has handled a first command: the client's queue
// then exists, so events sent from now on reach it.
void ConnectAndSync(TestWsClient* client, int port, CommandLog* log) {
  WebsocketEventProtocol::registerCallback("sync", log->Recorder("sync"));
  // Taken before connecting, so that calls already in the log are not mistaken for the answer to
  // this sync.
  const size_t before = log->calls().size();
  // A failing ASSERT leaves only this helper; the calling test carries on and then fails at its
  // own checks.
  ASSERT_TRUE(client->ConnectDefault(port));
  ASSERT_TRUE(client->SendText(R"(["sync"])"));
  ASSERT_TRUE(log->WaitForCalls(before + 1));
}

TEST(LoopbackAdmissionTest, HostMustNameTheLoopbackExactly) {
  struct Case {
    const char* host;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:9330", true},
           {"localhost:9330", true},
           {"LocalHost:9330", true},
           {"[::1]:9330", true},
           {"127.0.0.1", true},
           {"localhost", true},
           {"[::1]", true},
           {"127.0.0.1:9331", false},
           {"localhost:80", false},
           {"127.0.0.1:", false},
           {"127.0.0.2:9330", false},
           {"127.evil.example:9330", false},
           {"127.0.0.1.evil.example:9330", false},
           {"localhost.evil.example:9330", false},
           {"192.168.1.5:9330", false},
           {"", false},
       }) {
    EXPECT_EQ(IsLoopbackHost(c.host, 9330), c.allowed) << c.host;
  }
}

TEST(LoopbackAdmissionTest, OriginIsComparedAsAWhole) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:9330", true},
           {"http://localhost:9330", true},
           {"http://[::1]:9330", true},
           {"file://", true},
           {"easywsclient://", true},
           {"wssharp://", true},
           {kWebApplicationOrigin, true},
           {"null", false},
           {"chrome-extension://abcdefghijklmnop", false},
           {"http://localhost:8080", false},
           {"http://localhost", false},
           {"https://127.0.0.1", false},
           {"https://127.0.0.1:9330", false},
           {"http://127.0.0.1.evil.example:9330", false},
           {"http://localhost.evil.example:9330", false},
           {"http://127.0.0.1:9330/path", false},
           {"http://user@127.0.0.1:9330", false},
           {"file://etc/passwd", false},
           {std::string(kWebApplicationOrigin) + ".evil.example", false},
           {"", false},
       }) {
    EXPECT_EQ(IsAllowedOrigin(c.origin, 9330), c.allowed) << c.origin;
  }
  EXPECT_TRUE(IsAllowedOrigin("http://localhost", 80)) << "a serialised origin leaves out the default port";
}

TEST(EventProtocolTest, HandshakeNamesTheSubprotocolAndEventsArriveAsTextMessages) {
  ApiServerHarness harness;
  CommandLog log;
  WebsocketEventProtocol::registerCallback("request_current_state", log.Recorder("cb"));
  TestWsClient client;
  ASSERT_TRUE(client.ConnectDefault(harness.port()));
  EXPECT_NE(client.handshake_answer().find("Sec-WebSocket-Protocol: event-protocol"), std::string::npos)
      << client.handshake_answer();

  // This command also serves as the synchronisation: once its callback has run, the client's queue
  // exists and the event below cannot be missed.
  ASSERT_TRUE(client.SendText(R"(["request_current_state",{}])"));
  ASSERT_TRUE(log.WaitForCalls(1));
  EXPECT_EQ(log.commands()[0][0].asString(), "request_current_state");

  ASSERT_EQ(WebsocketEventProtocol::sendEvent("[\"report_nag\",{}]\n"), 0);
  TestWsClient::Frame frame;
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_TRUE(frame.fin);
  // Opcode 1 marks a text frame. The payload must arrive byte for byte, including the closing line
  // feed.
  EXPECT_EQ(frame.opcode, 1);
  EXPECT_EQ(frame.payload, "[\"report_nag\",{}]\n");
}

TEST(EventProtocolTest, LongEventsAreFragmentedIn64KiBFrames) {
  ApiServerHarness harness;
  CommandLog log;
  TestWsClient client;
  ConnectAndSync(&client, harness.port(), &log);

  struct Case {
    size_t size;
    std::vector<size_t> frames;
  };
  // An event of exactly 65536 bytes still fits one frame; one more byte opens a second. 200000
  // bytes make three full frames (196608 bytes) and a last one of 3392.
  for (const Case& c : std::vector<Case>{
           {65536, {65536}},
           {65537, {65536, 1}},
           {200000, {65536, 65536, 65536, 3392}},
       }) {
    std::string event(c.size, 'x');
    // Gives the events different first bytes ('b', 'c' and 'e' for 1, 2 and 4 frames), so the
    // comparison of the whole text also catches a frame that belongs to another case.
    event[0] = static_cast<char>('a' + c.frames.size());
    std::vector<size_t> sizes;
    std::string whole;
    ASSERT_EQ(WebsocketEventProtocol::sendEvent(event), 0);
    TestWsClient::Frame frame;
    do {
      ASSERT_TRUE(client.ReadFrame(&frame)) << c.size;
      // Only the first frame of a message carries the text opcode 1; the following ones are
      // continuations with opcode 0, and FIN is set on the last.
      EXPECT_EQ(frame.opcode, sizes.empty() ? 1 : 0) << c.size;
      sizes.push_back(frame.payload.size());
      whole += frame.payload;
    } while (!frame.fin);
    EXPECT_EQ(sizes, c.frames) << c.size;
    EXPECT_EQ(whole, event) << c.size;
  }
}

TEST(EventProtocolTest, AnEventThatExpiresHalfWrittenClosesTheConnection) {
  // Declared first, so that server and queue take their timestamps from the fake clock for their
  // whole life. Real sleeps and socket waits are not affected by it.
  rtc::ScopedFakeClock clock;
  LogCollector logs;
  ApiServerHarness harness;
  CommandLog log;
  WebsocketEventProtocol::registerCallback("sync", log.Recorder("sync"));
  TestWsClient client;
  // The small receive buffer makes the client's side fill up early, since the client reads nothing
  // until the event has expired.
  ASSERT_TRUE(client.ConnectDefault(harness.port(), /*receive_buffer=*/65536));
  ASSERT_TRUE(client.SendText(R"(["sync"])"));
  ASSERT_TRUE(log.WaitForCalls(1));

  // Far more than the socket buffers hold: the server writes until the client's socket
  // is full and waits, part of the event written.
  ASSERT_EQ(WebsocketEventProtocol::sendEvent(std::string(16 * 1024 * 1024, 'x')), 0);
  ASSERT_TRUE(logs.WaitFor("event socket full, waiting to write"));
  // Every write pass that makes progress renews the event's age, and the server's send
  // buffer may still grow for a moment: wait until it has stopped writing, for long enough
  // that a server thread kept off the CPU on a loaded machine would have written meanwhile.
  for (int stalled = 0, seen = -1; stalled < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int now = logs.Count("event socket full, waiting to write");
    // Ten equal counts in a row, 100 ms apart, mean about a second without a new write attempt.
    // Counts of 3, 4, 4 give stalled values of 0, 0, 1, and any further log line starts the run
    // again.
    stalled = now == seen ? stalled + 1 : 0;
    seen = now;
  }
  // Moves only the fake time, to one millisecond past the maximum age, while the event is still
  // partly written.
  clock.AdvanceTimeMillis(WsMessageQueue::kMaxAgeMs + 1);
  // This push drops the expired event; its frames must not be continued by this one.
  ASSERT_EQ(WebsocketEventProtocol::sendEvent("[\"next\",{}]\n"), 0);

  TestWsClient::Frame frame;
  int frames = 0;
  // Drains what the server wrote before it stalled. No frame may have FIN set, because the event
  // was never completed; a final frame here would mean that the client was handed a truncated or
  // mixed message as if it were whole. The loop ends when no further frame can be read.
  while (client.ReadFrame(&frame)) {
    ASSERT_EQ(frame.opcode, frames == 0 ? 1 : 0) << "frame " << frames;
    ASSERT_FALSE(frame.fin) << "frame " << frames;
    ++frames;
  }
  EXPECT_GT(frames, 0);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(logs.Contains("partly written event expired, closing event connection"));
}

// Host and Origin must both pass: a good origin does not make up for a foreign host, nor the other
// way round. An absent Origin is refused as well.
TEST(EventProtocolTest, AdmissionWithProtectionOn) {
  ApiServerHarness harness;
  const std::string port = std::to_string(harness.port());
  struct Case {
    // For host and origin, nullopt leaves the header out of the request, which differs from
    // sending it empty. A null log_line means that the log is not checked for that case.
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool admitted;
    const char* log_line;
  };
  const std::string long_header(300, 'a');
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:" + port, "http://127.0.0.1:" + port, true, nullptr},
           {"localhost:" + port, "file://", true, nullptr},
           {"localhost", "easywsclient://", true, nullptr},
           {"[::1]:" + port, "wssharp://", true, nullptr},
           // A page that rebinds its own name to 127.0.0.1 keeps that name in Host.
           {"127.0.0.1.evil.example:" + port, "http://127.0.0.1:" + port, false, nullptr},
           {"localhost.evil.example:" + port, "http://localhost:" + port, false, nullptr},
           {"192.168.1.5:" + port, "file://", false, nullptr},
           {"127.0.0.1:" + port, "null", false, "rejecting origin null"},
           {"127.0.0.1:" + port, "chrome-extension://abc", false, "rejecting origin chrome-extension://abc"},
           {"127.0.0.1:" + port, "https://127.0.0.1", false, "rejecting origin https://127.0.0.1"},
           {"127.0.0.1:" + port, "http://evil.example", false, "rejecting origin http://evil.example"},
           {"127.0.0.1:" + port, std::nullopt, false, "rejecting missing origin"},
           {"127.0.0.1:" + port, long_header, false, nullptr},
       }) {
    // One collector per case, so that a line logged for an earlier handshake cannot satisfy this
    // check.
    LogCollector logs;
    TestWsClient client;
    const int status = client.Connect(harness.port(), c.host, c.origin);
    const std::string label = c.host.value_or("<no host>") + " / " + c.origin.value_or("<no origin>");
    // Status 101 is the switch to the WebSocket protocol. Whatever other status comes back counts
    // as a refusal; the test does not fix which one.
    EXPECT_EQ(status == 101, c.admitted) << label << " status " << status;
    if (c.log_line) {
      EXPECT_TRUE(logs.Contains(c.log_line)) << label;
    }
  }
}

TEST(EventProtocolTest, ProtectionOffAdmitsEveryHandshake) {
  ApiServerHarness harness;
  harness.server().setApiProtection(false);
  EXPECT_FALSE(WebsocketEventProtocol::isApiProtectionEnabled());
  const std::string port = std::to_string(harness.port());
  for (const auto& [host, origin] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {"192.168.1.5:" + port, "http://evil.example"},
           {"127.0.0.1.evil.example", "null"},
           {"127.0.0.1:" + port, std::nullopt},
       }) {
    TestWsClient client;
    EXPECT_EQ(client.Connect(harness.port(), host, origin), 101) << host.value_or("") << " " << origin.value_or("");
  }
  harness.server().setApiProtection(true);
  TestWsClient refused;
  // The loop's last case got in with these same headers, so the refusal shows that the setting is
  // applied to new handshakes on a server that is already running.
  EXPECT_NE(refused.Connect(harness.port(), "127.0.0.1:" + port, std::nullopt), 101);
}

TEST(EventProtocolTest, CommandsReachNamedAndCatchAllCallbacksInRegistrationOrder) {
  ApiServerHarness harness;
  CommandLog log;
  std::vector<std::string> styled;
  // The string callback runs on the server thread, so the vector it fills needs a lock of its own.
  std::mutex styled_mutex;
  WebsocketEventProtocol::registerCallback("*", log.Recorder("any"));
  WebsocketEventProtocol::registerCallback("login", log.Recorder("first"));
  WebsocketEventProtocol::registerCallback("logout", log.Recorder("other"));
  WebsocketEventProtocol::registerCallback("login", log.Recorder("second"));
  WebsocketEventProtocol::registerStrCallback("login", [&](const char* text) {
    std::lock_guard<std::mutex> lock(styled_mutex);
    styled.push_back(text);
  });

  TestWsClient client;
  ASSERT_TRUE(client.ConnectDefault(harness.port()));
  ASSERT_TRUE(client.SendText(R"(["login",{"user":"u"},"cli"])"));
  ASSERT_TRUE(client.SendText(R"(["no_such_command"])"));
  // Four calls: "login" reaches the catch-all and its two named callbacks, the unknown command
  // reaches the catch-all alone. The string callback leaves no entry in the log, and the "logout"
  // one must not run.
  ASSERT_TRUE(log.WaitForCalls(4));

  EXPECT_EQ(log.calls(), (std::vector<std::string>{"any:login", "first:login", "second:login", "any:no_such_command"}));
  // Entry 1 is the "first" callback, after the catch-all that was registered before it.
  const Json::Value first = log.commands()[1];
  EXPECT_EQ(first.size(), 3u) << "the whole array, name included";
  EXPECT_EQ(first[1]["user"].asString(), "u");
  std::lock_guard<std::mutex> lock(styled_mutex);
  ASSERT_EQ(styled.size(), 1u);
  EXPECT_NE(styled[0].find("\n"), std::string::npos) << "styled text spans lines";
  EXPECT_NE(styled[0].find("\"login\""), std::string::npos);
}

TEST(EventProtocolTest, TriggerCallbackCallsOnlyTheFirstExactMatch) {
  // Callbacks outlast the test that registered them, so an entry left over from another test could
  // otherwise be matched first.
  WebsocketEventProtocol::clearCallbacks();
  CommandLog log;
  WebsocketEventProtocol::registerCallback("*", log.Recorder("any"));
  WebsocketEventProtocol::registerCallback("x", log.Recorder("first"));
  WebsocketEventProtocol::registerCallback("x", log.Recorder("second"));
  Json::Value command(Json::arrayValue);
  command.append("x");
  // Unlike delivery of a received command, this stops after one callback, so "second" gets
  // nothing.
  EXPECT_TRUE(WebsocketEventProtocol::triggerCallback("x", command));
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"first:x"}));
  EXPECT_FALSE(WebsocketEventProtocol::triggerCallback("y", command)) << "\"*\" does not match";

  std::string styled;
  WebsocketEventProtocol::registerStrCallback("y", [&](const char* text) { styled = text; });
  // The array still begins with "x": the callback is chosen by the name argument, and the command
  // is passed on as it is, which the next check confirms.
  EXPECT_TRUE(WebsocketEventProtocol::triggerCallback("y", command));
  EXPECT_NE(styled.find("\"x\""), std::string::npos);
  // The registered entries point at the local log and string, so they are removed before those go
  // out of scope.
  WebsocketEventProtocol::clearCallbacks();
}

TEST(EventProtocolTest, ACallbackMayRegisterAndClearCallbacksWhileItRuns) {
  // Creates the queue object, without which deliverEvent drops commands instead of dispatching
  // them.
  WebsocketEventProtocol::initialize();
  CommandLog log;
  WebsocketEventProtocol::registerCallback("x", [&](Json::Value) {
    // If delivery walked the live list, a hundred additions could reallocate it in mid-loop, and
    // the new entries might be called for the command that is still being delivered.
    for (int i = 0; i < 100; ++i) WebsocketEventProtocol::registerCallback("x", log.Recorder("late"));
  });
  WebsocketEventProtocol::registerCallback("x", log.Recorder("present"));
  WebsocketEventProtocol::deliverEvent(R"(["x"])");
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"present:x"})) << "entries added meanwhile wait";

  WebsocketEventProtocol::clearCallbacks();
  WebsocketEventProtocol::registerCallback("y", [](Json::Value) { WebsocketEventProtocol::clearCallbacks(); });
  WebsocketEventProtocol::registerCallback("y", log.Recorder("cleared"));
  WebsocketEventProtocol::deliverEvent(R"(["y"])");
  // The one call is still "present:x" from above: once the first callback has cleared the list,
  // the second must not run, even though both were registered when delivery began.
  EXPECT_EQ(log.calls().size(), 1u);
  WebsocketEventProtocol::cleanup();
}

TEST(EventProtocolTest, ACommandSplitOverFramesArrivesOnce) {
  ApiServerHarness harness;
  CommandLog log;
  WebsocketEventProtocol::registerCallback("set_traffic_rules", log.Recorder("cb"));
  TestWsClient client;
  ASSERT_TRUE(client.ConnectDefault(harness.port()));
  // Also longer than the 1024-byte receive pieces.
  const std::string rules(3000, 'r');
  // The command is 3034 bytes long: 31 before the rules, 3000 for them and 3 after. It is sent as
  // 10, 2000 and 1024 bytes, and the first cut falls inside the command name, so no fragment can
  // be parsed by itself.
  const std::string command = R"(["set_traffic_rules",{"rules":")" + rules + R"("}])";
  ASSERT_TRUE(client.SendFrame(1, false, command.substr(0, 10)));
  ASSERT_TRUE(client.SendFrame(0, false, command.substr(10, 2000)));
  ASSERT_TRUE(client.SendFrame(0, true, command.substr(2010)));
  // A second, unfragmented command shows that the bytes collected for the first one were discarded
  // after its final frame.
  ASSERT_TRUE(client.SendText(R"(["set_traffic_rules",{"rules":"next"}])"));
  ASSERT_TRUE(log.WaitForCalls(2));
  const std::vector<Json::Value> commands = log.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0][1]["rules"].asString(), rules);
  EXPECT_EQ(commands[1][1]["rules"].asString(), "next");
}

// Text that parses but is not an array starting with a name is logged as an incorrect format, and
// text that does not parse as a parse failure. An empty array is dropped without either line. The
// log may describe the input but must not quote values from it, as they can be passwords or
// tokens.
TEST(EventProtocolTest, MalformedCommandsAreLoggedWithoutTheirValuesAndIgnored) {
  ApiServerHarness harness;
  CommandLog log;
  WebsocketEventProtocol::registerCallback("*", log.Recorder("any"));
  TestWsClient client;
  ASSERT_TRUE(client.ConnectDefault(harness.port()));

  struct Case {
    const char* text;
    int incorrect_format;
    int parse_failure;
  };
  for (const Case& c : std::vector<Case>{
           {"[]", 0, 0},
           {"{}", 1, 0},
           {"[1]", 1, 0},
           {"abc", 0, 1},
           {R"({"password":"hunter2"})", 1, 0},
           {R"(["login",{"password":"hunter2","token":"t0ken"})", 0, 1},
       }) {
    LogCollector logs;
    ASSERT_TRUE(client.SendText(c.text));
    // A well-formed command after it shows that the connection stays usable and that the
    // malformed one has been handled.
    const size_t before = log.calls().size();
    ASSERT_TRUE(client.SendText(R"(["ping"])"));
    // Commands on one connection are handled in order, so when the ping has arrived, the log lines
    // of the malformed command are complete and can be counted.
    ASSERT_TRUE(log.WaitForCalls(before + 1)) << c.text;
    EXPECT_EQ(logs.Count("Incorrect message format: "), c.incorrect_format) << c.text;
    EXPECT_EQ(logs.Count("Failed to parse JSON: '"), c.parse_failure) << c.text;
    EXPECT_EQ(logs.Count("JSON was: "), c.parse_failure) << c.text;
    EXPECT_FALSE(logs.Contains("hunter2")) << logs.All();
    EXPECT_FALSE(logs.Contains("t0ken")) << logs.All();
  }
  EXPECT_EQ(log.calls().size(), 6u) << "only the pings were delivered";

  LogCollector logs;
  WebsocketEventProtocol::deliverEvent(R"({"password":"hunter2","user":"me"})");
  // The line gives the kind, the number of members and the length of the text:
  // {"password":"hunter2","user":"me"} is 34 bytes.
  EXPECT_TRUE(logs.Contains("Incorrect message format: an object of 2 members, 34 bytes")) << logs.All();
}

TEST(EventProtocolTest, OversizedCommandClosesTheConnection) {
  ApiServerHarness harness;
  TestWsClient client;
  ASSERT_TRUE(client.ConnectDefault(harness.port()));
  const std::string piece(1024 * 1024, 'x');
  bool sent = client.SendFrame(1, false, "[\"" + piece);
  // The first frame plus kMaxCommandBytes / 1 MiB further ones always add up to more than the
  // limit, and none has FIN set, so the server has to act on an unfinished message. Sending stops
  // early if the connection closes under it, which is a valid outcome.
  for (size_t i = 1; sent && i <= WebsocketEventProtocol::kMaxCommandBytes / piece.size(); ++i) {
    sent = client.SendFrame(0, false, piece);
  }
  EXPECT_TRUE(client.WaitClosed());
}

TEST(EventProtocolTest, The33rdClientSendsCommandsButGetsNoEvents) {
  LogCollector logs;
  ApiServerHarness harness;
  CommandLog log;
  WebsocketEventProtocol::registerCallback("hello", log.Recorder("cb"));
  std::vector<std::unique_ptr<TestWsClient>> clients;
  for (size_t i = 0; i < WebsocketEventProtocol::kMaxClients + 1; ++i) {
    clients.push_back(std::make_unique<TestWsClient>());
    ASSERT_TRUE(clients.back()->ConnectDefault(harness.port())) << i;
    // One at a time, so that the 33rd to be admitted is the last one.
    ASSERT_TRUE(clients.back()->SendText(R"(["hello"])"));
    // Every client sends one "hello", so i + 1 calls mean that client i has been handled before
    // the next one connects.
    ASSERT_TRUE(log.WaitForCalls(i + 1)) << i;
  }

  EXPECT_EQ(logs.Count("no event queue left (32 clients get events)"), 1) << "said once, for the 33rd";

  ASSERT_EQ(WebsocketEventProtocol::sendEvent("[\"report_networks\",{}]\n"), 0);
  for (size_t i = 0; i < WebsocketEventProtocol::kMaxClients; ++i) {
    std::string message;
    ASSERT_TRUE(clients[i]->ReadMessage(&message)) << i;
    EXPECT_EQ(message, "[\"report_networks\",{}]\n");
  }
  EXPECT_TRUE(clients.back()->NothingArrives(200));

  // A freed place goes to the next client that connects, not to the one without a queue.
  clients.front().reset();
  TestWsClient late;
  ASSERT_TRUE(late.ConnectDefault(harness.port()));
  ASSERT_TRUE(late.SendText(R"(["hello"])"));
  // 33 earlier greetings and this one make 34, which is kMaxClients + 2.
  ASSERT_TRUE(log.WaitForCalls(WebsocketEventProtocol::kMaxClients + 2));
  ASSERT_EQ(WebsocketEventProtocol::sendEvent("[\"f\",{}]\n"), 0);
  std::string message;
  ASSERT_TRUE(late.ReadMessage(&message));
  EXPECT_EQ(message, "[\"f\",{}]\n");
}

TEST(EventProtocolTest, SendEventNeedsARunningWatchdogAndAQueueObject) {
  WebsocketEventProtocol::initialize();
  // An id of 0 means that no queue was given out.
  const uint8_t id = WebsocketEventProtocol::setupQueue();
  ASSERT_NE(id, 0);
  EXPECT_EQ(WebsocketEventProtocol::sendEvent("no watchdog"), -1);
  {
    AppMonitor monitor;
    monitor.Initialize(nullptr, nullptr);
    monitor.Start();
    EXPECT_EQ(WebsocketEventProtocol::sendEvent("queued"), 0);
    // The loop below waits until the monitor reports the shutdown state, so the next send is
    // certain to fall within the exit phase.
    monitor.Stop();
    while (!monitor.IsShuttingDown()) std::this_thread::yield();
    EXPECT_EQ(WebsocketEventProtocol::sendEvent("during exit"), -1);
  }
  // The queue outlives the monitor and holds just the accepted event; those refused with -1 were
  // not stored. An empty string means that nothing is left.
  EXPECT_EQ(WebsocketEventProtocol::popEvent(id), "queued");
  EXPECT_EQ(WebsocketEventProtocol::popEvent(id), "");
  WebsocketEventProtocol::cleanup();

  // An AppMonitor that was never started is enough for sendEvent, as the next test shows, so the
  // -1 here comes from the queue object that cleanup() removed.
  AppMonitor monitor;
  EXPECT_EQ(WebsocketEventProtocol::sendEvent("no queue object"), -1);
  EXPECT_EQ(WebsocketEventProtocol::setupQueue(), 0);
  EXPECT_EQ(WebsocketEventProtocol::popEvent(id), "");
}

TEST(EventProtocolTest, InProcessQueueYieldsEventsOldestFirstUntilTheyExpire) {
  rtc::ScopedFakeClock clock;
  AppMonitor monitor;
  WebsocketEventProtocol::initialize();
  // Accepted with 0 although no client queue exists yet. The event is not kept for queues created
  // later: the first one popped below is "one".
  EXPECT_EQ(WebsocketEventProtocol::sendEvent("before"), 0);
  const uint8_t id = WebsocketEventProtocol::setupQueue();
  WebsocketEventProtocol::sendEvent("one");
  clock.AdvanceTimeMillis(1000);
  WebsocketEventProtocol::sendEvent("two");
  EXPECT_EQ(WebsocketEventProtocol::popEvent(id), "one");
  // "two" was sent at 1000 ms and is asked for at 4001 ms, at an age of 3001 ms, whereas "one" was
  // still delivered at an age of 1000 ms.
  clock.AdvanceTimeMillis(3001);
  EXPECT_EQ(WebsocketEventProtocol::popEvent(id), "") << "expired";
  EXPECT_EQ(WebsocketEventProtocol::popEvent(0), "");
  // After this the id no longer receives events, and popping from it yields an empty string
  // instead of failing.
  WebsocketEventProtocol::cleanupQueue(id);
  WebsocketEventProtocol::sendEvent("after");
  EXPECT_EQ(WebsocketEventProtocol::popEvent(id), "");
  WebsocketEventProtocol::cleanup();
}

TEST(EventProtocolTest, CommandsWithoutAQueueObjectAreDroppedWithTheirName) {
  // Removes a queue object left by an earlier test. Registering callbacks still works without one;
  // delivery is what needs it.
  WebsocketEventProtocol::cleanup();
  CommandLog log;
  WebsocketEventProtocol::registerCallback("*", log.Recorder("any"));
  LogCollector logs;
  WebsocketEventProtocol::deliverEvent(R"(["login",{"password":"hunter2"}])");
  WebsocketEventProtocol::deliverEvent("garbage");
  EXPECT_TRUE(log.calls().empty());
  // The line feed directly after "login" shows that nothing but the command name is logged, so the
  // password stays out.
  EXPECT_EQ(logs.Count("deliverEvent dropped, no message queue: login\n"), 1) << logs.All();
  EXPECT_EQ(logs.Count("deliverEvent dropped, no message queue: <unrecognized>"), 1) << logs.All();
  WebsocketEventProtocol::clearCallbacks();
}

}  // namespace
}  // namespace brevanto
