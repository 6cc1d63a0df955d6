// The profile manager's provider messages: when they are refused, what each kind of reply
// leads to, and the watchdog that stops the tunnel after 21 exchanges without a reply.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clientsdk/vpn/provider_frames.h"
#include "provider_messaging_fixture.h"

namespace brevanto_test {
namespace {

using brevanto::client::TunnelHelper;

// A provider session that only records what it was given.
class RecordingProviderConnection : public FakeTunnelConnection, public brevanto::client::TunnelProviderSession {
 public:
  explicit RecordingProviderConnection(foundation::MainLoop& loop) : FakeTunnelConnection(loop) {}
  // The handler is dropped without being called, so a message given to this session stays
  // unanswered for good. The gating tests therefore send at most one accepted message per helper,
  // and a nullopt return tells the caller that the message was taken.
  std::optional<PlatformError> sendProviderMessage(std::string message, ResponseHandler) override {
    sent.push_back(std::move(message));
    return std::nullopt;
  }
  std::vector<std::string> sent;  // loop thread only
};

// The host's end of the provider channel as plain sockets: each connection it accepts, in
// order, answers a number of messages with "[]" and then ends as scripted.
class ScriptedChannelServer {
 public:
  enum class End {
    afterAnswers,             // at once, with no message unanswered (the host went away)
    onNextMessage,            // after reading the next message, with no reply
    partwayThroughNextReply,  // after reading the next message and writing part of its reply
  };
  // `answers` counts the messages answered before `end` applies. {1, afterAnswers} answers one
  // message and closes; {0, onNextMessage} reads one message and closes without a reply.
  struct Conduct {
    int answers;
    End end;
  };

  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // listening() is true, even if accept4 has not run yet. Nothing here removes an existing socket
  // file, and bind fails on a path that is already taken, so each server needs a fresh path.
  ScriptedChannelServer(const std::string& path, std::vector<Conduct> script) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed above and the copy stops one byte short, so sun_path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    listening_ = bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(listen_, 4) == 0;
    // The closure owns the script, so the reference that Run() holds stays valid for the life of
    // the thread. Starting the thread in the constructor body means the members declared after
    // thread_, the mutex among them, are already built.
    if (listening_) thread_ = std::thread([this, script = std::move(script)] { Run(script); });
  }
  ~ScriptedChannelServer() {
    // The shutdown wakes a thread blocked in accept4, which then fails and ends Run() even if part
    // of the script was never used. The descriptor is closed after the join, so its number cannot
    // be reused while the thread still accepts on it. A thread waiting inside Serve() ends when
    // the client closes its side, so tests release their channel before the server goes.
    shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  bool listening() const { return listening_; }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // For each message received, the connection it came on (0: the first accepted).
  std::vector<int> Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  int Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

 private:
  // Connections are served strictly one after another: a second client connection waits in the
  // backlog until the first one has ended.
  void Run(const std::vector<Conduct>& script) {
    for (const Conduct& conduct : script) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      Serve(fd, conduct);
      close(fd);
      // Counted after the close, so a test that sees Ended() reach n knows that n connections are
      // really closed. The lock lasts to the end of this pass and is free again before the next
      // accept4.
      std::lock_guard<std::mutex> lock(mutex_);
      ++ended_;
    }
  }
  void Serve(int fd, const Conduct& conduct) {
    for (int answered = 0;; ++answered) {
      // Checked before reading, so with afterAnswers the connection closes right after its last
      // answer and a further message is never read or recorded.
      if (answered == conduct.answers && conduct.end == End::afterAnswers) return;
      uint8_t kind = 0;
      std::string payload;
      // Also fails when the client closes its end; that ends this connection early and lets Run()
      // go on to the next one.
      if (!brevanto::client::ReadProviderFrame(fd, pc::kMaxFrameLength, &kind, &payload)) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(payload);
        // While a connection is being served, the number already ended is its own index: 0 for the
        // first, 1 for the second. Both vectors grow under one lock, so their entries pair up.
        connections_.push_back(ended_);
      }
      if (answered < conduct.answers) {
        brevanto::client::WriteProviderFrame(fd, pc::kReplyData, "[]");
        continue;
      }
      // The length is given explicitly because the bytes are zeros, which a string function would
      // take for an empty text. MSG_NOSIGNAL turns a write to a closed peer into an error instead
      // of a SIGPIPE that would end the test process.
      if (conduct.end == End::partwayThroughNextReply) send(fd, "\0\0\0", 3, MSG_NOSIGNAL);
      return;
    }
  }

  int listen_ = -1;
  bool listening_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> received_;  // guarded by mutex_
  std::vector<int> connections_;       // guarded by mutex_
  int ended_ = 0;                      // guarded by mutex_
};

class ProviderGatingTest : public ClientLoopFixture {
 protected:
  // Helpers made here have separate preferences but share one sink, so log counts add up across
  // the helpers of a test. The log closure holds its own reference to the sink.
  std::shared_ptr<TunnelHelper> Make(std::shared_ptr<brevanto::client::TunnelConnection> connection) {
    TunnelHelper::Environment env;
    env.loop = &loop_;
    env.preferences = std::make_shared<FakeVpnPreferences>(loop_);
    env.connection = std::move(connection);
    env.defaults = defaults_;
    env.center = &center_;
    env.log = [sink = sink_](const std::string& line) { sink->Logged(line); };
    return TunnelHelper::create(std::move(env));
  }
  std::shared_ptr<ReplySink> sink_ = std::make_shared<ReplySink>();
};

TEST_F(ProviderGatingTest, StatusWaitAndReadinessDecideWhetherAMessageGoesOut) {
  struct Case {
    NEVPNStatus status;
    bool wait;
    bool ready;
    bool sent;
    std::string line;  // the refusal's log line
  };
  const std::string down = "Not sending message. Extension is ";
  const std::string notReady = "Not sending message. Daemon not ready. Current state Connecting";
  // Rows differ in one deciding input at a time. An invalid session refuses with or without the
  // wait; without the wait, the other states send even when not ready. With the wait, disconnected
  // and disconnecting refuse although ready is true, connecting follows ready, and connected and
  // reasserting send although ready is false.
  const std::vector<Case> cases = {
      {NEVPNStatus::invalid, false, true, false, "Session is invalid, not sending message"},
      {NEVPNStatus::invalid, true, true, false, "Session is invalid, not sending message"},
      {NEVPNStatus::disconnected, false, false, true, ""},
      {NEVPNStatus::disconnecting, false, false, true, ""},
      {NEVPNStatus::connecting, false, false, true, ""},
      {NEVPNStatus::disconnected, true, true, false, down + "Disconnected."},
      {NEVPNStatus::disconnecting, true, true, false, down + "Disconnecting."},
      {NEVPNStatus::connecting, true, false, false, notReady},
      {NEVPNStatus::connecting, true, true, true, ""},
      {NEVPNStatus::connected, true, false, true, ""},
      {NEVPNStatus::reasserting, true, false, true, ""},
  };
  for (const Case& c : cases) {
    auto connection = std::make_shared<RecordingProviderConnection>(loop_);
    std::shared_ptr<TunnelHelper> helper = Make(connection);
    // The helper's callback refers to this local, so the helper is released on the loop at the end
    // of each pass, before the local goes away. It is atomic because the callback need not run on
    // the test's thread.
    std::atomic<bool> ready{c.ready};
    helper->setDaemonMessagingIsReady([&ready] { return ready.load(); });
    OnLoop([&] {
      // Puts a profile in use. Without this call a send is refused for lack of a session, whatever
      // the status, and the rows below would not reach their own conditions.
      helper->setVPNManager(nullptr);
      helper->setWaitUntilConnected(c.wait);
      connection->Notify(c.status);
      return 0;
    });
    // Taken after the setup, so that lines logged while the status changes are not mistaken for
    // the refusal.
    const size_t before = sink_->lines().size();
    // From another thread: the send still happens on the loop, in order.
    helper->sendMessageToExtension("hello");
    // Runs on the loop behind the queued send, so by the time it returns the message has been
    // either recorded or refused.
    const std::vector<std::string> sent = OnLoop([&] { return connection->sent; });
    const std::vector<std::string> lines = sink_->lines();
    const std::string where = brevanto::client::statusDescription(c.status) + " wait=" + std::to_string(c.wait) +
                              " ready=" + std::to_string(c.ready);
    EXPECT_EQ(sent, c.sent ? std::vector<std::string>{"hello"} : std::vector<std::string>{}) << where;
    if (!c.sent) {
      ASSERT_EQ(lines.size(), before + 1) << where;
      EXPECT_EQ(lines.back(), c.line) << where;
    }
    OnLoop([&] {
      helper.reset();
      return 0;
    });
  }
}

TEST_F(ProviderGatingTest, NoProviderSessionOrNoTextRefusesWithOneLine) {
  // A connection that carries no provider messages.
  std::shared_ptr<TunnelHelper> plain = Make(std::make_shared<FakeTunnelConnection>(loop_));
  OnLoop([&] {
    plain->setVPNManager(nullptr);
    plain->sendMessageToExtension("hello");
    return 0;
  });
  EXPECT_EQ(sink_->Count("Not able to get NETunnelProviderSession to send ws message"), 1u);

  auto connection = std::make_shared<RecordingProviderConnection>(loop_);
  std::shared_ptr<TunnelHelper> helper = Make(connection);
  // No profile in use yet: no session either.
  OnLoop([&] { return helper->sendMessageToExtension("hello"), 0; });
  // Two, because the sink still holds the line from the first helper.
  EXPECT_EQ(sink_->Count("Not able to get NETunnelProviderSession to send ws message"), 2u);
  OnLoop([&] {
    helper->setVPNManager(nullptr);
    connection->Notify(NEVPNStatus::connected);
    // The bytes 0xff and 0xfe never occur in UTF-8. The profile is in use and the status is
    // connected, so the text is the one remaining ground for refusal.
    helper->sendMessageToExtension(std::string("\xff\xfe", 2));
    return 0;
  });
  EXPECT_EQ(sink_->Count("Unable to cast message data. Message not sending"), 1u);
  // Covers both refusals on this connection: the "hello" sent before a profile was in use and the
  // invalid text.
  EXPECT_TRUE(OnLoop([&] { return connection->sent; }).empty());
  OnLoop([&] {
    plain.reset();
    helper.reset();
    return 0;
  });
}

using ProviderMessagingTest = ProviderMessagingFixture;
using ProviderChannelTest = ClientLoopFixture;

// A connection dropped on request (the tunnel left connected) is not used again: the next
// message goes over a new one, whether or not the old one still worked.
TEST_F(ProviderChannelTest, AfterADropTheNextMessageGoesOverANewConnection) {
  using End = ScriptedChannelServer::End;
  // The first connection could still answer a second message. If the drop were ignored, "two"
  // would be answered there and Connections() would begin 0, 0.
  ScriptedChannelServer server(dir_.File("drop.sock"), {{2, End::afterAnswers}, {2, End::afterAnswers}});
  ASSERT_TRUE(server.listening());
  std::shared_ptr<brevanto::client::ProviderMessageChannel> channel =
      brevanto::client::ProviderMessageChannel::create(loop_, dir_.File("drop.sock"));
  std::atomic<int> answered{0};
  const auto send = [&](const std::string& text) {
    // A false result means no immediate error, so the outcome comes through the handler. A reply
    // of another kind leaves the count alone, and the wait after the send then fails.
    ASSERT_FALSE(channel->sendProviderMessage(text, [&](brevanto::client::ProviderReply reply) {
      if (reply.kind == brevanto::client::ProviderReply::Kind::data) answered.fetch_add(1);
    }));
  };
  send("one");
  ASSERT_TRUE(WaitUntil([&] { return answered.load() == 1; }));
  channel->dropConnection();
  // Answered only if the drop really closed the old connection: the server is still reading from
  // it and accepts the next one when that read fails.
  send("two");
  ASSERT_TRUE(WaitUntil([&] { return answered.load() == 2; }));
  send("three");
  ASSERT_TRUE(WaitUntil([&] { return answered.load() == 3; }));
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(server.Connections(), (std::vector<int>{0, 1, 1}));
  channel.reset();
}

// A connection that ended before any of the reply came (the host it led to is gone) is
// replaced once and the message sent again; one that ended partway through the reply, or a
// second one that ends, fails the message.
TEST_F(ProviderChannelTest, AConnectionThatEndedBeforeTheReplyIsReplacedOnceAndTheMessageSentAgain) {
  using End = ScriptedChannelServer::End;
  using Kind = brevanto::client::ProviderReply::Kind;
  struct Case {
    const char* what;
    std::vector<ScriptedChannelServer::Conduct> connections;
    std::vector<std::string> messages;
    std::vector<Kind> replies;
    std::vector<std::string> received;
  };
  // `received` shows whether a message was sent again. "two" appears once because its first
  // connection closed without reading it, while "x" appears twice where the first connection read
  // it and then ended. In the partial reply case a second connection stands ready to answer but
  // must not be used, and in the last case the same holds for the third.
  const std::vector<Case> cases = {
      {"the kept connection's host has gone", {{1, End::afterAnswers}, {1, End::afterAnswers}}, {"one", "two"},
       {Kind::data, Kind::data}, {"one", "two"}},
      {"ended before any reply byte", {{0, End::onNextMessage}, {1, End::afterAnswers}}, {"x"}, {Kind::data},
       {"x", "x"}},
      {"ended partway through the reply", {{0, End::partwayThroughNextReply}, {1, End::afterAnswers}}, {"x"},
       {Kind::none}, {"x"}},
      {"the new connection ends too", {{0, End::onNextMessage}, {0, End::onNextMessage}, {1, End::afterAnswers}},
       {"x"}, {Kind::none}, {"x", "x"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A path of its own for each run, as the socket file of the run before is still there and
    // would make bind fail.
    const std::string path = dir_.File("channel-" + std::to_string(run++) + ".sock");
    ScriptedChannelServer server(path, c.connections);
    ASSERT_TRUE(server.listening());
    std::shared_ptr<brevanto::client::ProviderMessageChannel> channel =
        brevanto::client::ProviderMessageChannel::create(loop_, path);
    std::mutex mutex;
    std::vector<Kind> replies;
    for (size_t i = 0; i < c.messages.size(); ++i) {
      // Each message after the first goes once the host has ended the connection before.
      if (i > 0) {
        // Without this wait the message could be written before the close and the case would
        // depend on timing.
        ASSERT_TRUE(WaitUntil([&] { return server.Ended() >= static_cast<int>(i); }));
      }
      ASSERT_FALSE(channel->sendProviderMessage(c.messages[i], [&](brevanto::client::ProviderReply reply) {
        std::lock_guard<std::mutex> lock(mutex);
        replies.push_back(reply.kind);
      }));
      ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return replies.size() == i + 1;
      }));
    }
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(server.Received(), c.received);
    // The handlers refer to `replies` and `mutex`, and the server may be reading from this
    // connection, so the channel goes before all of them.
    channel.reset();
  }
}

TEST_F(ProviderMessagingTest, EachKindOfReplyIsCountedOrHandedOnAsItShouldBe) {
  StartHost();
  std::atomic<int> logsPosted{0};
  std::vector<std::string> logsObjects;
  std::mutex logsMutex;
  const uint64_t token = center_.AddObserver(TunnelHelper::kExtensionLogsReceivedNotification,
                                             [&](const std::string&, const std::string& object) {
                                               std::lock_guard<std::mutex> lock(logsMutex);
                                               logsObjects.push_back(object);
                                               logsPosted.fetch_add(1);
                                             });
  // An error reply counts like a lost one and raises the count by one. Two of them open each case,
  // so a reset to 0, an unchanged 2 and a rise to 3 can be told apart.
  const ChannelFrame error{pc::kReplyError, R"({"domain":"d","code":1,"description":"broken"})"};
  const std::string logsReply = R"({"commandMessage":"systemExtensionLogs","logs":"UEsDBA==","timestamp":1700000000})";
  struct Case {
    std::string name;
    ChannelFrame reply;
    // Data of any content, even empty or not JSON, gives 0.
    int64_t nilAfter;  // from 2 before the reply
    // Texts passed to parseEvents. Text that is not complete JSON is still passed on, unchanged.
    std::vector<std::string> parsed;
    std::vector<std::string> delivered;
    int logsPosts;
  };
  const std::vector<Case> cases = {
      // A list of events goes to the registry event by event; every element is delivered.
      {"event list",
       {pc::kReplyData, R"([["report_clear_settings",{"succeeded":true}],7])"},
       0,
       {R"(["report_clear_settings",{"succeeded":true}])"},
       {"[\n  \"report_clear_settings\",\n  {\n    \"succeeded\" : true\n  }\n]", "unknown"},
       0},
      // A reply that is one event is delivered whole.
      {"one event",
       {pc::kReplyData, R"(["report_extension_version",{"version":"1"}])"},
       0,
       {R"(["report_extension_version",{"version":"1"}])"},
       {"[\n  \"report_extension_version\",\n  {\n    \"version\" : \"1\"\n  }\n]"},
       0},
      {"empty data", {pc::kReplyData, ""}, 0, {""}, {}, 0},
      // "No data" is neither a lost reply nor one with content: the count stays, and nothing
      // is handed on.
      {"no data", {pc::kReplyNoData, ""}, 2, {}, {}, 0},
      {"error", error, 3, {}, {}, 0},
      {"not JSON", {pc::kReplyData, "plain words"}, 0, {"plain words"}, {}, 0},
      {"other command reply", {pc::kReplyData, R"({"commandMessage":"other","logs":"x"})"}, 0, {}, {}, 0},
      {"log bundle", {pc::kReplyData, logsReply}, 0, {}, {}, 1},
      // Replies that only the full reader can classify.
      {"escaped quote in the logs", {pc::kReplyData, R"({"commandMessage":"systemExtensionLogs","logs":"a\"}b"})"},
       0, {}, {}, 1},
      {"escaped command name", {pc::kReplyData, R"({"commandMessage":"\u0073ystemExtensionLogs","logs":"x"})"},
       0, {}, {}, 1},
      {"exponent", {pc::kReplyData, R"({"commandMessage":"systemExtensionLogs","logs":"x","t":1e3})"}, 0, {}, {}, 1},
      {"last of repeated members counts",
       {pc::kReplyData, R"({"commandMessage":"systemExtensionLogs","logs":"x","logs":5})"},
       0, {}, {"unknown", "unknown"}, 0},
      {"unfinished object", {pc::kReplyData, R"({"commandMessage":"systemExtensionLogs","logs":"x")"}, 0,
       {R"({"commandMessage":"systemExtensionLogs","logs":"x")"}, {}, 0},
  };
  size_t received = 0;
  for (const Case& c : cases) {
    const size_t parsedBefore = sink_->parsed().size();
    const size_t deliveredBefore = sink_->delivered().size();
    const int postsBefore = logsPosted.load();
    // Four frames for four messages. The closing "[]" answers "next" and sets the count back to 0,
    // which is where the following case has to start.
    host_->Script({error, error, c.reply, {pc::kReplyData, "[]"}});
    // Messages go out one at a time, so "next" arriving at the host proves that the reply to
    // "case" has been handled. Holding it keeps its own "[]" from resetting the count before the
    // checks.
    host_->Hold("next");
    for (const char* text : {"a", "b", "case", "next"}) Send(text);
    // A reply is handled before the next message goes out; the next one's waits.
    received += 4;
    ASSERT_TRUE(HostReceived(received)) << c.name;
    // Needed besides the count, since the host records a message before it marks it as held.
    ASSERT_TRUE(WaitUntil([&] { return host_->Holding(); })) << c.name;
    EXPECT_EQ(helper_->nilResponses(), c.nilAfter) << c.name;
    const std::vector<std::string> parsed = sink_->parsed();
    const std::vector<std::string> delivered = sink_->delivered();
    EXPECT_EQ(std::vector<std::string>(parsed.begin() + parsedBefore, parsed.end()), c.parsed) << c.name;
    EXPECT_EQ(std::vector<std::string>(delivered.begin() + deliveredBefore, delivered.end()), c.delivered) << c.name;
    EXPECT_EQ(logsPosted.load() - postsBefore, c.logsPosts) << c.name;
    // Returns once "next" has taken its frame, so the frames scripted for the following case
    // cannot be used up by it.
    host_->Release();
  }
  {
    std::lock_guard<std::mutex> lock(logsMutex);
    ASSERT_FALSE(logsObjects.empty());
    // The observer gets the reply text exactly as sent. The first post comes from the "log bundle"
    // case, as the rows before it post nothing.
    EXPECT_EQ(logsObjects.front(), logsReply);
  }
  center_.RemoveObserver(token);
  EXPECT_EQ(sink_->Count("Stopping tunnel"), 0u);
}

TEST_F(ProviderMessagingTest, AReplyLateBy20SecondsCountsAsNoneAndTheNextMessageConnectsAgain) {
  StartHost();
  // The first frame belongs to "slow" and the second to "next". Only the second carries an event,
  // so the parsed text shows which reply reached the helper.
  host_->Script({{pc::kReplyData, "[]"}, {pc::kReplyData, R"([["report_x",{}]])"}});
  host_->Hold("slow");
  Send("slow");
  ASSERT_TRUE(WaitUntil([&] { return host_->Holding(); }));
  // One millisecond short of the limit the message is still waiting and nothing is counted; the
  // next millisecond turns it into a lost reply.
  Advance(brevanto::client::ProviderMessageChannel::kReplyTimeoutMs - 1);
  EXPECT_EQ(helper_->nilResponses(), 0);
  Advance(1);
  ASSERT_TRUE(WaitUntil([&] { return helper_->nilResponses() == 1; }));
  // The late reply goes to a connection that is gone; the next message makes a new one.
  host_->Release();
  Send("next");
  ASSERT_TRUE(WaitUntil([&] { return !sink_->parsed().empty(); }));
  EXPECT_EQ(sink_->parsed(), std::vector<std::string>{R"(["report_x",{}])"});
  EXPECT_EQ(helper_->nilResponses(), 0);
}

TEST_F(ProviderMessagingTest, APollIsRefusedWhileAnotherWaitsAndOtherMessagesQueue) {
  StartHost();
  // The hold applies to one message, so the poll sent at the end of the test is answered at once.
  host_->Hold("[]");
  Send("[]");
  ASSERT_TRUE(WaitUntil([&] { return host_->Holding(); }));
  Send("[]");
  Send("hello");
  // Lets the loop deal with both sends before the log is read.
  Flush();
  EXPECT_EQ(sink_->Count("Could not assign session. A poll is still waiting for its reply"), 1u);
  host_->Release();
  ASSERT_TRUE(HostReceived(2));
  // A single "[]" shows that the refused poll was dropped and not queued, while "hello" waited its
  // turn.
  EXPECT_EQ(host_->Received(), (std::vector<std::string>{"[]", "hello"}));
  // Once answered, the next poll goes out.
  Send("[]");
  ASSERT_TRUE(HostReceived(3));
}

TEST_F(ProviderMessagingTest, WithoutAHostThe21stMessageStopsTheTunnelOnce) {
  std::atomic<int> reloads{0};
  const uint64_t token = center_.AddObserver(TunnelHelper::kNilResponseReloadNotification,
                                             [&](const std::string&, const std::string&) { reloads.fetch_add(1); });
  // No host is started, so nothing listens on the socket and each send ends without a reply.
  // Twenty of them bring the count to 20, the highest value that does not stop the tunnel.
  for (int i = 0; i < 20; ++i) Send("hello");
  ASSERT_TRUE(WaitUntil([&] { return helper_->nilResponses() == 20; }));
  // Gives a stop or notification that was wrongly queued the chance to run before the checks for
  // zero.
  Flush();
  EXPECT_EQ(reloads.load(), 0);
  EXPECT_EQ(OnLoop([&] { return connection_->stops; }), 0);

  Send("hello");
  ASSERT_TRUE(WaitUntil([&] { return reloads.load() == 1; }));
  EXPECT_EQ(sink_->Count("Stopping tunnel after 21 nil responses"), 1u);
  // Stopping clears the count, so one run of lost replies gives one stop and not another for each
  // later message.
  EXPECT_EQ(helper_->nilResponses(), 0);
  EXPECT_TRUE(WaitUntil([&] { return OnLoop([&] { return connection_->stops; }) == 1; }));

  // The count starts again.
  Send("hello");
  ASSERT_TRUE(WaitUntil([&] { return helper_->nilResponses() == 1; }));
  EXPECT_EQ(reloads.load(), 1);
  center_.RemoveObserver(token);
}

TEST_F(ProviderMessagingTest, AReplyWithContentBetweenLostOnesRestartsTheCount) {
  StartHost();
  const ChannelFrame error{pc::kReplyError, R"({"domain":"d","code":1,"description":"broken"})"};
  // The count climbs to 19, falls to 0 on the "[]", then climbs to 20. Without the reset the 22nd
  // message would be the 21st lost one and would stop the tunnel.
  std::vector<ChannelFrame> script(19, error);
  script.push_back({pc::kReplyData, "[]"});
  script.insert(script.end(), 20, error);
  host_->Script(script);
  for (int i = 0; i < 40; ++i) Send("hello");
  // The first run peaks at 19, so a count of 20 is reached only after the last of the 40 replies.
  ASSERT_TRUE(WaitUntil([&] { return helper_->nilResponses() == 20; }));
  Flush();
  EXPECT_EQ(sink_->Count("Stopping tunnel"), 0u);
  EXPECT_EQ(OnLoop([&] { return connection_->stops; }), 0);
}

TEST_F(ProviderMessagingTest, AReplyWithContentIsTheProvidersFirstSignOfLife) {
  StartHost();
  OnLoop([&] { return helper_->noteProviderStartRequested(wallClock_.load()), 0; });
  const double start = wallClock_.load();
  // Moved before the send, so the recorded time must be that of the reply and not of the start
  // request. With no script the host answers "[]", and even that empty list counts as content.
  wallClock_.store(start + 4.5);
  Send("[]");
  // The value stays unset until the reply has been handled, so it is waited for before being
  // dereferenced. It is read on the loop, like the helper's other state here.
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return helper_->lifetime().providerFirstReplyAt(); }).has_value(); }));
  EXPECT_DOUBLE_EQ(*OnLoop([&] { return helper_->lifetime().providerFirstReplyAt(); }), start + 4.5);
}

}  // namespace
}  // namespace brevanto_test
