#ifndef TESTS_APP_API_COMMAND_FIXTURE_H_
#define TESTS_APP_API_COMMAND_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "app/api/websocket_event_protocol.h"
#include "app/api/websocket_server.h"
#include "app/brevanto.h"
#include "app/brevanto_api.h"
#include "app/engine_component_factory.h"
#include "app/engine_test_support.h"
#include "app/engine_message_data.h"
#include "app/engine_post.h"
#include "app/server_request.h"
#include "networksharing/share_controller.h"
#include "rtc_base/location.h"
#include "rtc_base/thread.h"

namespace brevanto_test {

inline Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << ": " << errors;
  return value;
}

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

// A record of the session and connect commands in one line, fields in record order.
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
  if (auto* r = dynamic_cast<const StringMessageData*>(record)) return "String('" + r->data + "')";
  if (auto* r = dynamic_cast<const BoolMessageData*>(record)) return std::string("Bool(") + flag(r->data) + ")";
  if (auto* r = dynamic_cast<const JsonResultMsgData*>(record)) return "Json(" + CompactJson(r->data) + ")";
  return "unexpected record";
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

  brevanto_test::EngineTestFolders folders_;
  rtc::AutoThread main_;
  BareEngineFactory factory_;
  std::unique_ptr<brevanto::Brevanto> engine_;
  brevanto::BrevantoAPI api_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_API_COMMAND_FIXTURE_H_
