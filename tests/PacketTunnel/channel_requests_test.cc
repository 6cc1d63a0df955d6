// Requests of the provider channel as the host turns them into provider operations: what a
// message may cost before the provider parses it, and the answers to refused messages.
#include "PacketTunnel/channel_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PacketTunnel/packet_tunnel_provider.h"
#include "PacketTunnel/provider_channel_protocol.h"
#include "PacketTunnel/utilities.h"
#include "app/hostbridge/paths.h"
#include "foundation/defaults_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace pc = brevanto::provider_channel;
using brevanto::ChannelFrame;
using brevanto::PacketTunnelProvider;
using brevanto::Utilities;
using brevanto_test::TempDir;

// Depth 2 gives "[[]]", so the text is valid JSON of 2 * depth bytes, and only its nesting can get
// it refused while it stays short.
std::string RequestNesting(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A provider with real Utilities in fresh folders, whose engine records what reaches it and
// whose engine host starts at once, recording the start options.
struct RequestRig {
  // Members are destroyed in reverse order: first the stop guard, which refers to the provider,
  // then the provider, which holds a plain pointer to the utilities, then the utilities, and the
  // folders last. Keep the declarations in this order, or something outlives what it points to.
  TempDir logs;
  TempDir data;
  TempDir group;
  std::vector<std::string> relayed;
  std::vector<std::string> startOptions;
  std::unique_ptr<Utilities> utilities;
  std::unique_ptr<PacketTunnelProvider> provider;
  std::unique_ptr<brevanto::StopOnce> stop;

  // The callbacks capture this, so the rig has to stay at its address for as long as the provider
  // can call them.
  RequestRig() {
    Utilities::Environment env;
    env.logFolder = logs.path();
    env.dataFolder = data.path();
    env.groupFolder = group.path();
    env.groupDefaults = [this] { return std::make_shared<foundation::DefaultsStore>(group.path(), "defaults"); };
    env.wipeDaemonState = [] { return std::vector<std::string>(); };
    env.sendLogReport = [](const std::string&, const std::string&, const std::string&) {};
    env.nowSeconds = [] { return 1700000000.0; };
    env.isCollectedLogFile = [](const std::string& name) { return brevanto::isCollectedLogFileName(name); };
    utilities = std::make_unique<Utilities>(env);
    PacketTunnelProvider::Environment provider_env;
    provider_env.utilities = utilities.get();
    // Reports a process that has not run its daemon yet, so that a start goes through to runDaemon
    // below.
    provider_env.daemonHasRunInThisProcess = [] { return false; };
    provider_env.runDaemon = [this](const Json::Value* options,
                                    std::function<void(const std::optional<std::string>&)> done) {
      startOptions.push_back(options ? options->toStyledString() : "<none>");
      done(std::nullopt);
    };
    // The fixed answer shows up in a reply's payload, so a test can tell an engine answer from one
    // made before the engine was asked.
    provider_env.handleCallBackResponse = [this](const std::string& text) -> std::optional<std::string> {
      relayed.push_back(text);
      return "[\"reply\"]";
    };
    provider = std::make_unique<PacketTunnelProvider>(provider_env);
    stop = std::make_unique<brevanto::StopOnce>(*provider);
  }

  // An empty result means that the request gets no answer frame at all, which differs from a frame
  // with an empty payload.
  std::optional<ChannelFrame> Handle(uint8_t kind, const std::string& payload) {
    const std::optional<ChannelFrame> reply = brevanto::HandleChannelRequest(*provider, *stop, {kind, payload});
    utilities->runSerially([] {});
    return reply;
  }
};

// Count 3 gives "[1,1,1]", which is 2 * count + 1 bytes; count 0 gives "[]". So 40000 values take
// only 80001 bytes and stay far below the length limit.
std::string RequestValues(size_t count) {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) text += i == 0 ? "1" : ",1";
  return text + "]";
}

// The filler '!' is outside the base64 alphabet, so the field has the wanted length but holds no
// decodable archive.
std::string LogBundle(size_t base64_bytes) {
  return R"({"commandMessage":"containerGeneratedLogs","email":"a@example.com","message":"m","base64String":")" +
         std::string(base64_bytes, '!') + "\"}";
}

// Each message goes through two fresh rigs, once asking for a reply and once not. The first run
// checks the answer, what reached the engine and the log.
TEST(ChannelRequestsTest, MessagesAreMeasuredBeforeAnythingParsesThem) {
  struct Case {
    const char* what;
    std::string message;
    // True when the engine must receive the message; the expected payload is then its fixed
    // answer, otherwise an empty one.
    bool relayed;
    // The reply's kind and payload; kind 0: the provider's own answer (no reply bytes).
    uint8_t kind;
    // The reason expected in the log, or null when no refusal line may appear. Null does not imply
    // that the message is relayed, as the cases "not UTF-8" and "a long log bundle" show.
    const char* refusal;
  };
  // Depths 64 and 65 pin the nesting limit from both sides. The list of 1048576 values breaks both
  // the length and the value limit, and its expected reason shows that length is judged first.
  const std::vector<Case> cases = {
      {"a poll", "[]", true, pc::kReplyData, nullptr},
      {"no JSON at all", "{not json", true, pc::kReplyData, nullptr},
      {"nesting the API takes", RequestNesting(64), true, pc::kReplyData, nullptr},
      {"values the API takes", RequestValues(32767), true, pc::kReplyData, nullptr},
      {"not UTF-8", std::string("\xff\xfe", 2), false, pc::kReplyData, nullptr},
      {"nested 65 deep", RequestNesting(65), false, pc::kReplyData, "nesting deeper than 64"},
      {"nested 1,001 deep", RequestNesting(1001), false, pc::kReplyData, "nesting deeper than 64"},
      {"nested 100,000 deep", RequestNesting(100000), false, pc::kReplyData, "nesting deeper than 64"},
      {"too many values", RequestValues(40000), false, pc::kReplyData, "more than 32768 values"},
      {"longer than a command", "[\"" + std::string(pc::kMaxCommandLength, 'x') + "\"]", false, pc::kReplyData,
       "longer than 1048576 bytes and no log bundle"},
      {"a long list of values", RequestValues(pc::kMaxCommandLength), false, pc::kReplyData,
       "longer than 1048576 bytes and no log bundle"},
      {"a bundle without its archive",
       R"({"commandMessage":"containerGeneratedLogs","email":"e","message":")" + std::string(2u << 20, 'm') + "\"}",
       false, pc::kReplyData, "longer than 1048576 bytes and no log bundle"},
      // The provider handles a complete bundle itself and gives no reply bytes.
      {"a long log bundle", LogBundle(2u << 20), false, pc::kReplyNoData, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so a refusal logged for an earlier message cannot satisfy this one,
    // and before the rig, so the rig's construction is captured too.
    brevanto_test::LogCapture log;
    RequestRig rig;
    const std::optional<ChannelFrame> reply = rig.Handle(pc::kMessageWithReply, c.message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, c.kind);
    EXPECT_EQ(reply->payload, c.relayed ? "[\"reply\"]" : "");
    EXPECT_EQ(rig.relayed.size(), c.relayed ? 1u : 0u);
    if (c.refusal) {
      // The logged size is that of the whole message in bytes: nesting of 65 gives "refused a
      // message of 130 bytes: nesting deeper than 64".
      EXPECT_TRUE(log.Contains("Provider channel: refused a message of " + std::to_string(c.message.size()) +
                               " bytes: " + c.refusal))
          << log.Text().substr(0, 2000);
    } else {
      EXPECT_FALSE(log.Contains("Provider channel: refused a message")) << log.Text().substr(0, 2000);
    }
    // A message without a reply is refused the same way, without an answer.
    RequestRig quiet;
    // Accepted messages get no frame either, so this holds for the whole table.
    EXPECT_FALSE(quiet.Handle(pc::kMessageWithoutReply, c.message));
  }
}

// Unusable options do not fail the start: it is still answered as done and the engine host still
// runs once, but without options.
TEST(ChannelRequestsTest, StartOptionsThatAreNoCommandAreIgnored) {
  struct Case {
    std::string options;
    bool used;
  };
  // The rejected texts differ in kind: empty, valid JSON that is no object, an object whose member
  // nests too deep, and bare deep nesting.
  for (const Case& c : std::vector<Case>{{"{\"uistarted\":true}", true},
                                         {"", false},
                                         {"[1]", false},
                                         {"{\"a\":" + RequestNesting(1001) + "}", false},
                                         {RequestNesting(100000), false}}) {
    // Cuts the label, since the last case is 200000 characters long.
    SCOPED_TRACE(c.options.substr(0, 40));
    RequestRig rig;
    const std::optional<ChannelFrame> reply = rig.Handle(pc::kStart, c.options);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, pc::kReplyDone);
    // Has to stop the test on failure, because the next check reads the first element.
    ASSERT_EQ(rig.startOptions.size(), 1u);
    EXPECT_EQ(rig.startOptions[0] != "<none>", c.used) << rig.startOptions[0];
  }
}

}  // namespace
