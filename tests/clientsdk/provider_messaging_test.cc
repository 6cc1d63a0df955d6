// The profile manager's provider messages: when they are refused, what each kind of reply
// leads to, and the watchdog that stops the tunnel after 21 exchanges without a reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_messaging_fixture.h"

namespace brevanto_test {
namespace {

using brevanto::client::TunnelHelper;

// A provider session that only records what it was given.
class RecordingProviderConnection : public FakeTunnelConnection, public brevanto::client::TunnelProviderSession {
 public:
  explicit RecordingProviderConnection(foundation::MainLoop& loop) : FakeTunnelConnection(loop) {}
  std::optional<PlatformError> sendProviderMessage(std::string message, ResponseHandler) override {
    sent.push_back(std::move(message));
    return std::nullopt;
  }
  std::vector<std::string> sent;  // loop thread only
};

class ProviderGatingTest : public ClientLoopFixture {
 protected:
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
    std::atomic<bool> ready{c.ready};
    helper->setDaemonMessagingIsReady([&ready] { return ready.load(); });
    OnLoop([&] {
      helper->setVPNManager(nullptr);
      helper->setWaitUntilConnected(c.wait);
      connection->Notify(c.status);
      return 0;
    });
    const size_t before = sink_->lines().size();
    // From another thread: the send still happens on the loop, in order.
    helper->sendMessageToExtension("hello");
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
  EXPECT_EQ(sink_->Count("Not able to get NETunnelProviderSession to send ws message"), 2u);
  OnLoop([&] {
    helper->setVPNManager(nullptr);
    connection->Notify(NEVPNStatus::connected);
    helper->sendMessageToExtension(std::string("\xff\xfe", 2));
    return 0;
  });
  EXPECT_EQ(sink_->Count("Unable to cast message data. Message not sending"), 1u);
  EXPECT_TRUE(OnLoop([&] { return connection->sent; }).empty());
  OnLoop([&] {
    plain.reset();
    helper.reset();
    return 0;
  });
}

using ProviderMessagingTest = ProviderMessagingFixture;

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
  const ChannelFrame error{pc::kReplyError, R"({"domain":"d","code":1,"description":"broken"})"};
  const std::string logsReply = R"({"commandMessage":"systemExtensionLogs","logs":"UEsDBA==","timestamp":1700000000})";
  struct Case {
    std::string name;
    ChannelFrame reply;
    int64_t nilAfter;  // from 2 before the reply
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
      {"one event",
       {pc::kReplyData, R"(["report_extension_version",{"version":"1"}])"},
       0,
       {R"(["report_extension_version",{"version":"1"}])"},
       {"unknown", "{\n  \"version\" : \"1\"\n}"},
       0},
      {"empty data", {pc::kReplyData, ""}, 0, {""}, {}, 0},
      // "No data" is an answer: not counted, and nothing to hand on.
      {"no data", {pc::kReplyNoData, ""}, 0, {}, {}, 0},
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
    host_->Script({error, error, c.reply, {pc::kReplyData, "[]"}});
    host_->Hold("next");
    for (const char* text : {"a", "b", "case", "next"}) Send(text);
    // A reply is handled before the next message goes out; the next one's waits.
    received += 4;
    ASSERT_TRUE(HostReceived(received)) << c.name;
    ASSERT_TRUE(WaitUntil([&] { return host_->Holding(); })) << c.name;
    EXPECT_EQ(helper_->nilResponses(), c.nilAfter) << c.name;
    const std::vector<std::string> parsed = sink_->parsed();
    const std::vector<std::string> delivered = sink_->delivered();
    EXPECT_EQ(std::vector<std::string>(parsed.begin() + parsedBefore, parsed.end()), c.parsed) << c.name;
    EXPECT_EQ(std::vector<std::string>(delivered.begin() + deliveredBefore, delivered.end()), c.delivered) << c.name;
    EXPECT_EQ(logsPosted.load() - postsBefore, c.logsPosts) << c.name;
    host_->Release();
  }
  {
    std::lock_guard<std::mutex> lock(logsMutex);
    ASSERT_FALSE(logsObjects.empty());
    EXPECT_EQ(logsObjects.front(), logsReply);
  }
  center_.RemoveObserver(token);
  EXPECT_EQ(sink_->Count("Stopping tunnel"), 0u);
}

TEST_F(ProviderMessagingTest, AReplyLateBy20SecondsCountsAsNoneAndTheNextMessageConnectsAgain) {
  StartHost();
  host_->Script({{pc::kReplyData, "[]"}, {pc::kReplyData, R"([["report_x",{}]])"}});
  host_->Hold("slow");
  Send("slow");
  ASSERT_TRUE(WaitUntil([&] { return host_->Holding(); }));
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
  host_->Hold("[]");
  Send("[]");
  ASSERT_TRUE(WaitUntil([&] { return host_->Holding(); }));
  Send("[]");
  Send("hello");
  Flush();
  EXPECT_EQ(sink_->Count("Could not assign session. A poll is still waiting for its reply"), 1u);
  host_->Release();
  ASSERT_TRUE(HostReceived(2));
  EXPECT_EQ(host_->Received(), (std::vector<std::string>{"[]", "hello"}));
  // Once answered, the next poll goes out.
  Send("[]");
  ASSERT_TRUE(HostReceived(3));
}

TEST_F(ProviderMessagingTest, WithoutAHostThe21stMessageStopsTheTunnelOnce) {
  std::atomic<int> reloads{0};
  const uint64_t token = center_.AddObserver(TunnelHelper::kNilResponseReloadNotification,
                                             [&](const std::string&, const std::string&) { reloads.fetch_add(1); });
  for (int i = 0; i < 20; ++i) Send("hello");
  ASSERT_TRUE(WaitUntil([&] { return helper_->nilResponses() == 20; }));
  Flush();
  EXPECT_EQ(reloads.load(), 0);
  EXPECT_EQ(OnLoop([&] { return connection_->stops; }), 0);

  Send("hello");
  ASSERT_TRUE(WaitUntil([&] { return reloads.load() == 1; }));
  EXPECT_EQ(sink_->Count("Stopping tunnel after 21 nil responses"), 1u);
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
  std::vector<ChannelFrame> script(19, error);
  script.push_back({pc::kReplyData, "[]"});
  script.insert(script.end(), 20, error);
  host_->Script(script);
  for (int i = 0; i < 40; ++i) Send("hello");
  ASSERT_TRUE(WaitUntil([&] { return helper_->nilResponses() == 20; }));
  Flush();
  EXPECT_EQ(sink_->Count("Stopping tunnel"), 0u);
  EXPECT_EQ(OnLoop([&] { return connection_->stops; }), 0);
}

TEST_F(ProviderMessagingTest, AReplyWithContentIsTheProvidersFirstSignOfLife) {
  StartHost();
  OnLoop([&] { return helper_->noteProviderStartRequested(wallClock_.load()), 0; });
  const double start = wallClock_.load();
  wallClock_.store(start + 4.5);
  Send("[]");
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return helper_->lifetime().providerFirstReplyAt(); }).has_value(); }));
  EXPECT_DOUBLE_EQ(*OnLoop([&] { return helper_->lifetime().providerFirstReplyAt(); }), start + 4.5);
}

}  // namespace
}  // namespace brevanto_test
