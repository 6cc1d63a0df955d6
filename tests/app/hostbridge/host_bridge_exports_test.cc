// The exported functions of the host bridge: the one engine start per process with its
// ports, in-process delivery of local-API messages, the packet calls, network changes, the
// speed-test runner and the client side's context.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/api/websocket_event_protocol.h"
#include "app/engine/brevanto.h"
#include "app/engine/main.h"
#include "app/engine/message_data.h"
#include "app/hostbridge/host_bridge.h"
#include "app/hostbridge/host_bridge_engine.h"
#include "base/message_ids.h"
#include "base/packet.h"
#include "base/process_paths.h"
#include "foundation/tun_offload.h"
#include "settings/settings.h"
#include "support/engine/private_host_folders.h"
#include "support/log_capture.h"
#include "support/pool_pressure.h"
#include "support/temp_dir.h"
#include "tun/tun_manager.h"

namespace {

using brevanto_test::BridgeEngine;
using brevanto_test::LogCapture;
using brevanto_test::TempDir;

// What the recording daemon start saw, in the child process of a death test.
struct StartRecord {
  int calls = 0;
  std::string resource, data, temporary;
  uint16_t api_port = 0;
  uint16_t sharing_port = 0;
  bool suppress = false;
};
StartRecord g_start;

int RecordStart(const char* resource, const char* data, const char* temporary, uint16_t api_port,
                uint16_t sharing_port, bool suppress) {
  ++g_start.calls;
  g_start = {g_start.calls, resource, data, temporary, api_port, sharing_port, suppress};
  return 0;
}

// Runs `body` in a fresh process (the one-start rule holds per process) and expects it to
// end with status 0, which it gives when all its checks held.
template <class Body>
void InFreshProcess(Body body) {
  EXPECT_EXIT(
      {
        const bool ok = body();
        _exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostBridgeStartTest, EachStartGetsTheSharingPortOfItsApiPort) {
  struct Case {
    uint16_t api, sharing;
  };
  for (const Case& c : std::vector<Case>{{9330, 9440}, {65425, 65535}, {65426, 65535}, {65535, 65535}, {1, 111}}) {
    SCOPED_TRACE(c.api);
    EXPECT_EQ(brevanto::networkSharingPort(c.api), c.sharing);
    TempDir data, logs;
    InFreshProcess([&] {
      brevanto::setHostFolders({"/opt/res", data.path(), logs.path(), "", std::nullopt});
      brevanto::setDaemonStartFunction(RecordStart);
      const bool before = daemonHasRunInThisProcess();
      runBrevantoShimInPort(c.api, true);
      return !before && daemonHasRunInThisProcess() && g_start.calls == 1 && g_start.api_port == c.api &&
             g_start.sharing_port == c.sharing && g_start.suppress && g_start.resource == "/opt/res" &&
             g_start.data == data.path() && g_start.temporary == logs.path();
    });
  }
}

TEST(HostBridgeStartTest, ASecondStartEndsTheProcessWithAnErrorAndStatusOne) {
  EXPECT_EXIT(
      {
        brevanto::setDaemonStartFunction(RecordStart);
        runBrevantoShimInPort(9330, false);
        runBrevantoShimInPort(9331, false);
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "The engine already ran in this process");
}

TEST(HostBridgeMessageTest, ATextReachesTheCommandCallbacksAndTheReplyIsAnEmptyArray) {
  brevanto::WebsocketEventProtocol::initialize();
  std::vector<std::string> received;
  brevanto::registerCallback("probe", [&](const char* text) { received.push_back(text); });

  char* reply = deliverWSMessage(R"(["probe",{"a":1}])", 1);
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "[]");
  std::free(reply);
  EXPECT_EQ(deliverWSMessage(R"(["probe"])", 0), nullptr);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[0].find("\"a\" : 1"), std::string::npos) << received[0];

  // Bad input never reaches a callback and still gets its reply.
  for (const char* text : {static_cast<const char*>(nullptr), "", "not json", "[]", "[1]"}) {
    char* answer = deliverWSMessage(text, 1);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "[]");
    std::free(answer);
  }
  EXPECT_EQ(received.size(), 2u);

  // The client side's catch-all sends every command on; in one process that is the same
  // delivery, which must not start over from within itself.
  brevanto::registerCallback("*", wsCallback);
  LogCapture log;
  std::free(deliverWSMessage(R"(["probe"])", 1));
  EXPECT_EQ(received.size(), 3u);
  EXPECT_TRUE(log.Contains("Not delivering a message again from within its own delivery"));
  brevanto::clearCallbacks();
  brevanto::WebsocketEventProtocol::cleanup();
}

TEST(HostBridgeMessageTest, WithoutAQueueRegistryTheMessageIsDropped) {
  LogCapture log;
  std::free(deliverWSMessage(R"(["probe"])", 1));
  EXPECT_TRUE(log.Contains("deliverEvent dropped, no message queue: probe"));
}

TEST(HostBridgeMessageTest, ARegisteredSenderTakesTheMessagesOfTheProcess) {
  std::vector<std::string> sent;
  brevanto::registerMessageSendFunction([&](const char* text) { sent.push_back(text); });
  EXPECT_EQ(brevanto::SendMessageToExtension(R"(["x"])"), 0);
  mySpeedTestCallback(R"(["report_ext_speedtest_result",{}])");
  mySpeedTestCallback(nullptr);
  brevanto::registerMessageSendFunction(nullptr);
  EXPECT_EQ(sent, (std::vector<std::string>{R"(["x"])", R"(["report_ext_speedtest_result",{}])", ""}));
}

TEST(HostBridgeTunTest, AWriteWithNothingRegisteredIsLoggedAndDropped) {
  LogCapture log;
  const uint8_t packet[20] = {0x45};
  EXPECT_EQ(brevanto::writePacketToTun(packet, sizeof(packet)), 0);
  EXPECT_TRUE(log.Contains("No write function registered"));
  brevanto::objcResumeTunReads();
  EXPECT_TRUE(log.Contains("No resume function registered"));
}

// `length` bytes read as IPv4 and not a fragment.
std::vector<uint8_t> Unfragmented(size_t length) {
  std::vector<uint8_t> bytes(length, 0x45);
  bytes[6] = bytes[7] = 0;
  return bytes;
}

TEST(HostBridgeTunTest, ReadsAnswerByEngineManagerAndDeviceState) {
  const std::vector<uint8_t> packet = Unfragmented(60);
  const std::vector<uint8_t> big(brevanto::Packet::MAX_PAYLOAD_LENGTH + 1, 0x45);

  // No engine.
  EXPECT_FALSE(readPacketFromTun(packet.data(), 0));
  EXPECT_FALSE(readPacketFromTun(big.data(), big.size()));
  EXPECT_TRUE(readPacketFromTun(packet.data(), packet.size()));
  const foundation::FlowPacket one[] = {{packet.data(), packet.size()}};
  EXPECT_TRUE(readPacketsFromTun(one));
  EXPECT_TRUE(tunReadsBlocked());

  BridgeEngine engine;
  std::shared_ptr<brevanto::TunManager> manager = engine.engine()->GetTunManager();
  struct Case {
    const char* name;
    bool manager, attached, pressure;
    bool packet_result, blocked;
  };
  const std::vector<Case> cases = {
      {"an engine without a manager", false, false, false, false, true},
      {"a detached manager", true, false, false, true, true},
      {"attached, no pressure", true, true, false, false, false},
      {"attached under pool pressure", true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brevanto::setBridgeTunManager(c.manager ? manager : nullptr);
    if (c.attached && manager->tunState.load() != brevanto::TunManager::ATTACHED) manager->AttachToTun();
    std::optional<brevanto_test::GlobalPoolPressure> pressure;
    if (c.pressure) {
      pressure.emplace();
      ASSERT_TRUE(pressure->short_now());
    }
    const std::vector<uint8_t> sent = c.pressure ? Unfragmented(20) : packet;
    EXPECT_EQ(readPacketFromTun(sent.data(), sent.size()), c.packet_result);
    // A batch answers as its last packet would.
    const foundation::FlowPacket batch[] = {{packet.data(), 0}, {sent.data(), sent.size()}};
    EXPECT_EQ(readPacketsFromTun(batch), c.packet_result);
    EXPECT_EQ(tunReadsBlocked(), c.blocked);
    EXPECT_FALSE(readPacketFromTun(packet.data(), 0));
    EXPECT_FALSE(readPacketFromTun(big.data(), big.size()));
  }
  manager->Close(false);
  brevanto::setBridgeTunManager(manager);
}

TEST(HostBridgeNetworkChangeTest, TheEngineGetsThePreferredNetworkThenAReenumeration) {
  LogCapture log;
  checkNetworkChanges("eth1");
  EXPECT_TRUE(log.Contains("Got Network Change Event eth1"));

  BridgeEngine engine;
  engine.Take({brevanto::MSG_SET_PREFERRED_DEFAULT_NETWORK, brevanto::MSG_CHECK_NETWORK_CHANGES});
  for (const char* name : {"eth0", "", static_cast<const char*>(nullptr)}) {
    checkNetworkChanges(name);
    auto taken = engine.Take({brevanto::MSG_SET_PREFERRED_DEFAULT_NETWORK, brevanto::MSG_CHECK_NETWORK_CHANGES});
    ASSERT_EQ(taken->ids(), (std::vector<uint32_t>{brevanto::MSG_SET_PREFERRED_DEFAULT_NETWORK,
                                                   brevanto::MSG_CHECK_NETWORK_CHANGES}));
    auto* data = static_cast<brevanto::StringMessageData*>(taken->messages.front().pdata);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->GetData(), name ? name : "");
    EXPECT_EQ(taken->messages.back().pdata, nullptr);
  }
}

// Records the runner's calls.
class RecordingRunner : public brevanto::ExternalSpeedtestRunner {
 public:
  struct Log {
    std::vector<std::string> calls;
    bool running = false;
    brevanto::ExternalSpeedtestRunner::ResultCallback callback = nullptr;
  };
  explicit RecordingRunner(Log* log) : log_(log) {}
  void RunSpeedtest(bool streaming, const std::string& guid, ResultCallback callback) override {
    log_->calls.push_back(std::string(streaming ? "stream " : "speed ") + guid);
    log_->running = true;
    log_->callback = callback;
  }
  void StopTest() override {
    log_->calls.push_back("stop");
    log_->running = false;
  }
  bool running() const override { return log_->running; }

 private:
  Log* log_;
};

TEST(HostBridgeSpeedtestTest, OneTestAtATimeWithItsResultSentOnAsACommand) {
  LogCapture log;
  runSpeedTestInstance(false, "g");
  EXPECT_TRUE(log.Contains("No external speed test runner"));

  RecordingRunner::Log calls;
  int made = 0;
  brevanto::setExternalSpeedtestFactory([&] {
    ++made;
    return std::make_unique<RecordingRunner>(&calls);
  });
  runSpeedTestInstance(false, "guid-1");
  runSpeedTestInstance(true, nullptr);
  EXPECT_TRUE(log.Contains("Speed test already running, not starting another"));
  stopSpeedTestInstance();
  runSpeedTestInstance(true, nullptr);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(calls.calls, (std::vector<std::string>{"speed guid-1", "stop", "stream "}));

  std::vector<std::string> sent;
  brevanto::registerMessageSendFunction([&](const char* text) { sent.push_back(text); });
  ASSERT_NE(calls.callback, nullptr);
  calls.callback(R"(["report_ext_speedtest_result",{"error":1}])");
  brevanto::registerMessageSendFunction(nullptr);
  EXPECT_EQ(sent, (std::vector<std::string>{R"(["report_ext_speedtest_result",{"error":1}])"}));
}

TEST(HostBridgeContainerTest, PathsUpTo511BytesAreTakenAndEventsAreNotQueuedWithoutAnEngine) {
  TempDir data;
  brevanto::settings::Instance(data.File("settings.txt"));
  std::string long_path = "/r";
  while (long_path.size() < 511) long_path += "/" + std::string(std::min<size_t>(100, 510 - long_path.size()), 'x');
  ASSERT_EQ(long_path.size(), 511u);
  brevanto::setHostFolders({"/discovered/res", data.path(), data.path(), "", std::nullopt});

  struct Case {
    const char* name;
    std::string resource;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"511 bytes", long_path, long_path},
      {"512 bytes", long_path + "y", "/discovered/res"},
      {"empty", "", "/discovered/res"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brevanto::startContainerAppDaemon(c.resource.c_str(), nullptr, nullptr, 9330), 0);
    EXPECT_EQ(std::string(getResourcePath()), c.expected);
    EXPECT_EQ(std::string(getPersistentDataPath()), data.path());
    EXPECT_EQ(std::string(getPrivateDataPath()), data.File("private"));
    EXPECT_TRUE(std::filesystem::is_directory(data.File("private")));
  }
  EXPECT_EQ(brevanto::startContainerAppDaemon(nullptr, nullptr, nullptr, 9330), 0);
  EXPECT_EQ(std::string(getResourcePath()), "/discovered/res");
  teardownLogging();

  EXPECT_EQ(deliverEvent(R"(["report_current_state",{}])"), -1);
  EXPECT_EQ(deliverEvent(nullptr), -1);
  brevanto::WebsocketEventProtocol::initialize();
  EXPECT_EQ(deliverEvent(R"(["report_current_state",{}])"), -1) << "no engine watchdog in this process";
  brevanto::WebsocketEventProtocol::cleanup();

  brevanto::settings::Deinit();
  brevanto_test::UsePrivateHostFolders();
  setResourcePath("");
  setPersistentDataPath("");
  setPrivateDataPath("");
}

}  // namespace
