#ifndef TESTS_APP_API_API_COMMAND_FIXTURE_H_
#define TESTS_APP_API_API_COMMAND_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "app/api/brevanto_api.h"
#include "app/api/websocket_event_protocol.h"
#include "app/api/websocket_server.h"
#include "app/engine/brevanto.h"
#include "app/engine/component_factory.h"
#include "app/engine/engine_test_support.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/service/server_request.h"
#include "networksharing/share_controller.h"
#include "rtc_base/location.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/json_text.h"

namespace brevanto_test {

inline std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// One engine message that a command posted, taken off the engine's queue unhandled.
struct PostedMessage {
  uint32_t id = 0;
  std::unique_ptr<rtc::MessageData> record;
  uint32_t origin = 0;
  webrtc::Location posted_from;
};

// A command's record in one line, fields in record order.
inline std::string DescribeRecord(const rtc::MessageData* record) {
  using namespace brevanto;
  auto flag = [](bool value) { return value ? "1" : "0"; };
  if (!record) return "none";
  if (auto* r = dynamic_cast<const LoginMessageData*>(record)) {
    return std::string("Login(user='") + r->user_name + "' secret='" + r->password + "' auto=" + flag(r->auto_account) +
           " oauth=" + flag(r->oauth) + " directory=" + (r->directory_given ? "'" + r->directory + "'" : "none") +
           " request=" + flag(r->start_login) + ")";
  }
  if (auto* r = dynamic_cast<const AccountManagerData*>(record)) {
    return "Account(user='" + r->user_name + "' password='" + r->password + "' third='" + r->third +
           "' create=" + flag(r->create) + ")";
  }
  if (auto* r = dynamic_cast<const ConnectSettingsData*>(record)) {
    return "Connect(method='" + r->method + "' argument='" + r->argument + "')";
  }
  if (auto* r = dynamic_cast<const DirectoryOverrideData*>(record)) {
    return "Directory('" + r->directory + "' persist=" + flag(r->sign_in_again) + ")";
  }
  if (auto* r = dynamic_cast<const SetNetworkPriorityData*>(record)) {
    return "Priority('" + r->guid + "' " + std::to_string(r->priority) + ")";
  }
  if (auto* r = dynamic_cast<const SetNetworkRateLimitData*>(record)) {
    return "Rate('" + r->guid + "' down=" + std::to_string(r->download_bps) + " up=" + std::to_string(r->upload_bps) +
           ")";
  }
  if (auto* r = dynamic_cast<const SetNetworkLimitData*>(record)) {
    return "Limit('" + r->guid + "' bytes=" + std::to_string(r->max_bytes) + " day=" + std::to_string(r->reset_day) +
           ")";
  }
  if (auto* r = dynamic_cast<const SetNetworkDirectionalModeData*>(record)) {
    return "Modes('" + r->guid + "' up='" + r->upload + "' down='" + r->download + "')";
  }
  if (auto* r = dynamic_cast<const TunFdMessageData*>(record)) {
    return "TunFd('" + r->tunfd + "' error='" + r->error + "')";
  }
  if (auto* r = dynamic_cast<const NetworkHandleMessageData*>(record)) {
    return "Handle(if='" + r->ifname + "' type='" + r->type +
           "' handle=" + std::to_string(static_cast<int64_t>(r->handle)) + ")";
  }
  if (auto* r = dynamic_cast<const WifiSsidMessageData*>(record)) {
    return "Wifi(ssid='" + r->ssid + "' bssid='" + r->bssid + "' adapter='" + r->adapter + "')";
  }
  if (auto* r = dynamic_cast<const CellularMessageData*>(record)) {
    return std::string("Cell(enabled=") + flag(r->enabled) + " network='" + r->network + "')";
  }
  if (auto* r = dynamic_cast<const SetNetworkParallelConnectionsData*>(record)) {
    return "Parallel('" + r->guid + "' " + std::to_string(r->conns) + ")";
  }
  if (auto* r = dynamic_cast<const VendorSettingsMsgData*>(record)) {
    return "Vendor(" + CompactJson(r->settings) + " merge=" + flag(r->merge) + ")";
  }
  if (auto* r = dynamic_cast<const LanguageMessageData*>(record)) {
    return "Language('" + r->language() + "' system='" + r->systemLanguage() + "')";
  }
  if (auto* r = dynamic_cast<const PostMessageData*>(record)) {
    return "Post('" + r->cmd + "' " + CompactJson(r->data) + ")";
  }
  if (auto* r = dynamic_cast<const SetEncryptionData*>(record)) {
    return "Encryption('" + r->guid + "' " + flag(r->enable) + ")";
  }
  if (auto* r = dynamic_cast<const DoubleMessageData*>(record)) {
    std::ostringstream text;
    text << "Double(" << r->data << ")";
    return text.str();
  }
  if (auto* r = dynamic_cast<const UIntMessageData*>(record)) return "UInt(" + std::to_string(r->data) + ")";
  if (auto* r = dynamic_cast<const UInt16MessageData*>(record)) return "UInt16(" + std::to_string(r->data) + ")";
  if (auto* r = dynamic_cast<const IPVersionData*>(record)) {
    return std::string("IPVersions(4=") + flag(r->ipv4) + " 6=" + flag(r->ipv6) + ")";
  }
  if (auto* r = dynamic_cast<const TargetNumConnectionsMessageData*>(record)) {
    return "Targets(up=" + std::to_string(r->upload) + " down=" + std::to_string(r->download) + ")";
  }
  if (auto* r = dynamic_cast<const DomainWatchlistEnableMsgData*>(record)) {
    return "Watchlist('" + r->title + "' " + flag(r->enabled) + ")";
  }
  if (auto* r = dynamic_cast<const NetworkShareConnectData*>(record)) {
    return "ShareConnect('" + r->connect_code + "' '" + r->second + "')";
  }
  if (auto* r = dynamic_cast<const NetworkSharePeerAllowData*>(record)) {
    return "PeerAllow('" + r->uuid + "' " + flag(r->allow) + ")";
  }
  if (auto* r = dynamic_cast<const HistoricStatsRequestData*>(record)) {
    return "Historic(since=" + std::to_string(r->data_since) + " at=" + std::to_string(r->request_time_ms) + ")";
  }
  if (auto* r = dynamic_cast<const StatSubscribeMessageData*>(record)) {
    return std::string("Subscribe(") + flag(r->enable) + " " + CompactJson(r->periods) + ")";
  }
  if (auto* r = dynamic_cast<const SpeedtestMessageData*>(record)) {
    return std::string("Speedtest(stream=") + flag(r->streaming_test) + " '" + r->guid() + "')";
  }
  if (auto* r = dynamic_cast<const IspActionMessageData*>(record)) {
    return "IspAction('" + r->guid + "' '" + r->action_id + "' " + CompactJson(r->value) + ")";
  }
  if (auto* r = dynamic_cast<const SendLogReportMessageData*>(record)) {
    return "LogReport(email='" + r->email + "' message='" + r->message + "' file='" + r->filename + "' display='" +
           r->display_filename + "')";
  }
  if (auto* r = dynamic_cast<const StringMessageData*>(record)) return "String('" + r->data + "')";
  if (auto* r = dynamic_cast<const BoolMessageData*>(record)) return std::string("Bool(") + flag(r->data) + ")";
  if (auto* r = dynamic_cast<const JsonResultMsgData*>(record)) return "Json(" + CompactJson(r->data) + ")";
  return "unexpected record";
}

// What a command is expected to post: the message id and DescribeRecord's text.
struct Expected {
  uint32_t id;
  std::string record;
};

struct Case {
  std::string command;
  std::vector<Expected> posts;
};

// Each posted message as expected, in order, and every one marked as an external request.
inline void ExpectPosts(const std::string& command, const std::vector<PostedMessage>& posted,
                        const std::vector<Expected>& expected) {
  ASSERT_EQ(posted.size(), expected.size()) << command;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(posted[i].id, expected[i].id) << command;
    EXPECT_EQ(DescribeRecord(posted[i].record.get()), expected[i].record) << command;
    EXPECT_EQ(posted[i].origin, brevanto::kMessageOriginLocalApi) << command << ": an external request";
  }
}

// Creates no components: the engine of these tests only binds to the test's thread, which
// plays "main", so that commands can post to it.
// An engine with no API module, server, watchdog or sharing controller of its own: the test
// holds the API module.
class BareEngineFactory : public brevanto_test::QuietEngineFactory {
 public:
  std::unique_ptr<brevanto::BrevantoAPI> CreateApi() override { return nullptr; }
  std::unique_ptr<networksharing::ShareController> CreateShareController(rtc::Thread*, uint16_t) override {
    return nullptr;
  }
};

// The command table registered with the event protocol and an engine bound to the test's
// thread. Commands are delivered as a client's text would be, and what they post is taken
// off the engine's queue without being handled. The engine deletes any watchdog left in
// AppMonitor::pInstance_, so a test's own watchdog must be gone before the fixture ends.
class ApiCommandTest : public ::testing::Test {
 protected:
  ApiCommandTest() {
    brevanto::WebsocketEventProtocol::clearCallbacks();
    brevanto::WebsocketEventProtocol::initialize();
    engine_ = std::make_unique<brevanto::Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    brevanto::Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    engine_->remote_config()->SetEnabled(false);  // no fetch from network changes
    // The adapter manager's enumerations post to "main" as well; only commands are watched.
    engine_->GetTransportChannel()->GetNetworkManager()->StopUpdating();
    main_.ProcessMessages(0);  // the start-up's own task
    api_.Initialize();
  }
  ~ApiCommandTest() override {
    brevanto::WebsocketEventProtocol::clearCallbacks();
    brevanto::WebsocketEventProtocol::cleanup();
    engine_.reset();
  }

  std::vector<PostedMessage> TakePosted() {
    std::vector<PostedMessage> posted;
    rtc::Message msg;
    while (main_.Get(&msg, 0)) {
      posted.push_back(
          PostedMessage{msg.message_id, std::unique_ptr<rtc::MessageData>(msg.pdata), msg.origin, msg.posted_from});
    }
    return posted;
  }

  std::vector<PostedMessage> Deliver(const std::string& command) {
    brevanto::WebsocketEventProtocol::deliverEvent(command);
    return TakePosted();
  }

  // The engine's own timers never come due, so that only what a command posts is on the
  // queue however long a test runs.
  rtc::ScopedFakeClock clock_;
  brevanto_test::EngineTestFolders folders_;
  rtc::AutoThread main_;
  BareEngineFactory factory_;
  std::unique_ptr<brevanto::Brevanto> engine_;
  brevanto::BrevantoAPI api_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_API_API_COMMAND_FIXTURE_H_
