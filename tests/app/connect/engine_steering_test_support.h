#ifndef TESTS_APP_CONNECT_ENGINE_STEERING_TEST_SUPPORT_H_
#define TESTS_APP_CONNECT_ENGINE_STEERING_TEST_SUPPORT_H_

// An initialised engine on a fake clock for the traffic-steering and allocation tests: the
// test posts engine messages (as the engine or as the local API), runs "main" and reads the
// stored settings and the events the API clients got.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/api/websocket_event_protocol.h"
#include "app/engine/brevanto.h"
#include "app/engine/engine_test_support.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/packetpath/appmonitor.h"
#include "app/settings/settings_test_access.h"
#include "rtc_base/time_utils.h"
#include "settings/settings.h"
#include "support/json_text.h"
#include "support/log_capture.h"

namespace brevanto {

// Reaches the engine's state for the tests.
class SteeringTestPeer {
 public:
  static void SetState(Brevanto& engine, UserState state) {
    rtc::CritScope lock(&engine.stateLock);
    engine.current_state = state;
  }
  static void SetTunnelIPv6(Brevanto& engine, const std::string& address) { engine.tunnelIPv6Address = address; }
  static void SetTunnelIPv4(Brevanto& engine, const std::string& address, const std::string& gateway) {
    engine.tunnelIPv4Address = address;
    engine.tunnelIPv4Gateway = gateway;
  }
  static void ConfigureProxyTunConfig(Brevanto& engine, proxyproto::ProxyConfig& config, bool with_dns) {
    engine.configureProxyTunConfig(config, with_dns);
  }
  static void SetLocalProxyInterfaceList(Brevanto& engine, proxyproto::ProxyController& controller) {
    engine.setLocalProxyInterfaceList(controller);
  }
  static void UpdateAppBlockerIPv6Status(Brevanto& engine, proxyproto::ProxyController& controller) {
    engine.updateAppBlockerIPv6Status(controller);
  }
  static BrevantoTransportChannel* Channel(Brevanto& engine) { return engine.transportChannel.get(); }
};

}  // namespace brevanto

namespace brevanto_test {

struct SteeringEvent {
  std::string name;
  Json::Value payload;
};

class SteeringEngineTest : public ::testing::Test {
 protected:
  SteeringEngineTest() {
    // The fake clock's jumps must not look like a stuck main thread to the self-check.
    monitor_.SetAbortsEnabled(false);
    brevanto::WebsocketEventProtocol::initialize();
    queue_ = brevanto::WebsocketEventProtocol::setupQueue();
    engine_ = std::make_unique<brevanto::Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    brevanto::Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    // Network changes would start a remote-configuration fetch; tests stay off the network.
    engine_->remote_config()->SetEnabled(false);
    Settle();
  }
  ~SteeringEngineTest() override {
    brevanto::AppMonitor::pInstance_.store(nullptr);
    engine_.reset();
    brevanto::WebsocketEventProtocol::cleanup();
  }

  // Runs "main" until the messages and debounced events of now have gone out.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      clock_.AdvanceTimeMillis(1000);
      main_.ProcessMessages(0);
    }
  }

  // Posts `id` as the engine would (`from_api` false) or as the local API does, and settles.
  void Post(uint32_t id, std::unique_ptr<rtc::MessageData> data = nullptr, bool from_api = true) {
    if (from_api) {
      brevanto::PostToMainFromApi(id, std::move(data));
    } else {
      brevanto::PostToMain(id, std::move(data));
    }
    Settle();
  }
  void PostJson(uint32_t id, const std::string& json, bool from_api = true) {
    Post(id, std::make_unique<brevanto::JsonResultMsgData>(ParseJson(json)), from_api);
  }

  // The events sent since the last call, oldest first, without those the engine sends on its
  // own; `keep_login_network` keeps the login network's report, which is also an answer.
  std::vector<SteeringEvent> Events(bool keep_login_network = false) {
    std::vector<SteeringEvent> events;
    for (std::string text; !(text = brevanto::WebsocketEventProtocol::popEvent(queue_)).empty();) {
      const Json::Value event = ParseJson(text);
      const std::string name = event[0].asString();
      if (IsBackgroundEngineEvent(name) && !(keep_login_network && name == "report_cplogin_network")) continue;
      events.push_back({name, event[1]});
    }
    return events;
  }
  // The names of the events since the last call to Events.
  std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const SteeringEvent& event : Events()) names.push_back(event.name);
    return names;
  }
  // The payloads of the events named `name` since the last call to Events.
  std::vector<Json::Value> Payloads(const std::string& name) {
    std::vector<Json::Value> payloads;
    for (SteeringEvent& event : Events()) {
      if (event.name == name) payloads.push_back(std::move(event.payload));
    }
    return payloads;
  }

  void Store(const Json::StaticString& key, const std::string& json) { brevanto_test::StoreSetting(key, json); }
  Json::Value Stored(const Json::StaticString& key) { return brevanto_test::StoredSetting(key); }

  EngineTestFolders folders_;
  QuietEngineFactory factory_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  LogCapture log_{rtc::LS_INFO};
  // Events are sent only while a monitor exists.
  brevanto::AppMonitor monitor_;
  uint8_t queue_ = 0;
  std::unique_ptr<brevanto::Brevanto> engine_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_CONNECT_ENGINE_STEERING_TEST_SUPPORT_H_
