#ifndef TESTS_APP_SETTINGS_DEFAULT_SETTINGS_TEST_SUPPORT_H_
#define TESTS_APP_SETTINGS_DEFAULT_SETTINGS_TEST_SUPPORT_H_

// An engine on the test's thread for the default-settings tests: it knows a fixed set of
// networks of every adapter type, and the test takes the messages posted to it off its queue
// unhandled, in order, each described in one line, or lets the loop handle them. The adapter
// manager enumerates a hand-built interface list, empty until the test fills it.

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <string>
#include <vector>

#include "app/api/websocket_event_protocol.h"
#include "app/engine/brevanto.h"
#include "app/engine/engine_test_support.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/packetpath/appmonitor.h"
#include "app/service/server_request.h"
#include "app/settings/settings_test_access.h"
#include "base/message_ids.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/json_text.h"
#include "support/temp_dir.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/fake_interface_source.h"

namespace brevanto_test {

// One posted message: "<id> <record>", the record's fields in order, and who posted it.
struct PresetPost {
  std::string text;
  uint32_t origin = 0;
};

inline std::string PresetJsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

inline std::string DescribePresetRecord(const rtc::MessageData* record) {
  using namespace brevanto;
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  if (!record) return "-";
  if (auto* r = dynamic_cast<const BoolMessageData*>(record)) return "bool " + flag(r->data);
  if (auto* r = dynamic_cast<const StringMessageData*>(record)) return "text " + r->data;
  if (auto* r = dynamic_cast<const UIntMessageData*>(record)) return "uint " + std::to_string(r->data);
  if (auto* r = dynamic_cast<const UInt16MessageData*>(record)) return "uint16 " + std::to_string(r->data);
  if (auto* r = dynamic_cast<const DoubleMessageData*>(record)) return "double " + std::to_string(r->data);
  if (auto* r = dynamic_cast<const JsonResultMsgData*>(record)) return "json " + PresetJsonText(r->data);
  if (auto* r = dynamic_cast<const ConnectSettingsData*>(record)) return "connect " + r->method + " " + r->argument;
  if (auto* r = dynamic_cast<const SetEncryptionData*>(record)) return "encryption " + r->guid + " " + flag(r->enable);
  if (auto* r = dynamic_cast<const SetNetworkPriorityData*>(record)) {
    return "priority " + r->guid + " " + std::to_string(r->priority);
  }
  if (auto* r = dynamic_cast<const SetNetworkRateLimitData*>(record)) {
    return "rate " + r->guid + " " + std::to_string(r->download_bps) + " " + std::to_string(r->upload_bps);
  }
  if (auto* r = dynamic_cast<const SetNetworkLimitData*>(record)) {
    return "limit " + r->guid + " " + std::to_string(r->max_bytes) + " " + std::to_string(r->reset_day);
  }
  if (auto* r = dynamic_cast<const VendorSettingsMsgData*>(record)) {
    return "vendor " + PresetJsonText(r->settings) + " " + flag(r->merge);
  }
  return "?";
}

// Known networks, by guid and adapter-type text, as the adapter manager's cached networks.
inline const char* PresetNetworksJson() {
  return R"({
    "bt0": {"guid": "bt0", "type": "Bluetooth"},
    "cell0": {"guid": "cell0", "type": "Cellular"},
    "lan7": {"guid": "lan7", "type": "Ethernet"},
    "lo0": {"guid": "lo0", "type": "Loopback"},
    "nsc0": {"guid": "nsc0", "type": "NetworkShare Client"},
    "nsh0": {"guid": "nsh0", "type": "NetworkShare Host"},
    "odd0": {"guid": "odd0", "type": "Unknown"},
    "vpn0": {"guid": "vpn0", "type": "VPN"},
    "wifi0": {"guid": "wifi0", "type": "Wi-Fi"},
    "wifi1": {"guid": "wifi1", "type": "Wi-Fi"}
  })";
}

// The quiet engine's components, keeping a view of the service client it hands out.
class PresetEngineFactory : public QuietEngineFactory {
 public:
  std::unique_ptr<brevanto::ServerRequest> CreateServerRequest() override {
    std::unique_ptr<brevanto::ServerRequest> created = QuietEngineFactory::CreateServerRequest();
    server_request = created.get();
    return created;
  }
  brevanto::ServerRequest* server_request = nullptr;  // owned by the engine
};

class PresetEngineTest : public ::testing::Test {
 protected:
  PresetEngineTest() {
    monitor_.SetAbortsEnabled(false);
    brevanto::WebsocketEventProtocol::initialize();
    queue_ = brevanto::WebsocketEventProtocol::setupQueue();
    Store(brevanto::brevantosettings::CACHED_NETWORKS, PresetNetworksJson());
    engine_ = std::make_unique<brevanto::Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    brevanto::Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    // Network changes would start a remote-configuration fetch; tests stay off the network.
    engine_->remote_config()->SetEnabled(false);
    // The machine's own interfaces stay out: the engine sees only the test's list.
    brevanto::BrevantoNetworkManager* manager = engine_->GetTransportChannel()->GetNetworkManager();
    manager->set_os_interface_source(&source_);
    manager->set_hardware_port_root(ports_.path());
    for (int i = 0; i < 3; ++i) {
      clock_.AdvanceTimeMillis(1000);
      main_.ProcessMessages(0);
    }
    Events();
  }
  ~PresetEngineTest() override {
    brevanto::AppMonitor::pInstance_.store(nullptr);
    engine_.reset();
    brevanto::WebsocketEventProtocol::cleanup();
  }

  // Takes every message due for the engine off the queue, unhandled.
  std::vector<PresetPost> TakePosts() {
    std::vector<PresetPost> posts;
    rtc::Message msg;
    for (int i = 0; i < 10000 && main_.Get(&msg, 0, false); ++i) {
      if (msg.phandler == engine_.get()) {
        std::string text = std::to_string(msg.message_id) + " " + DescribePresetRecord(msg.pdata);
        posts.push_back({std::move(text), msg.origin});
      }
      delete msg.pdata;
    }
    return posts;
  }
  std::vector<std::string> TakePostTexts() {
    std::vector<std::string> texts;
    for (PresetPost& post : TakePosts()) texts.push_back(std::move(post.text));
    return texts;
  }

  // Handles what is queued now, and what that posts, on the fake clock's present.
  void Handle() {
    for (int i = 0; i < 5; ++i) main_.ProcessMessages(0);
  }

  // Event names and payloads sent to the local API's clients since the last call.
  std::vector<std::pair<std::string, Json::Value>> Events() {
    std::vector<std::pair<std::string, Json::Value>> events;
    for (std::string text; !(text = brevanto::WebsocketEventProtocol::popEvent(queue_)).empty();) {
      const Json::Value event = ParseJson(text);
      events.emplace_back(event[0].asString(), event[1]);
    }
    return events;
  }

  void Store(const Json::StaticString& key, const std::string& json) { brevanto_test::StoreSetting(key, json); }
  Json::Value Stored(const Json::StaticString& key) { return brevanto_test::StoredSetting(key); }

  EngineTestFolders folders_;
  PresetEngineFactory factory_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  brevanto::AppMonitor monitor_;
  uint8_t queue_ = 0;
  FakeInterfaceSource source_;
  TempDir ports_;
  std::unique_ptr<brevanto::Brevanto> engine_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_SETTINGS_DEFAULT_SETTINGS_TEST_SUPPORT_H_
