#ifndef TESTS_APP_CONNECT_CONNECT_ROAD_TEST_SUPPORT_H_
#define TESTS_APP_CONNECT_CONNECT_ROAD_TEST_SUPPORT_H_

// An engine for tests of the connect road: the recording service client, auto-connect and
// transport channel, the real adapter manager reading one hand-built interface, the events
// the local API sends, and a fake clock. The test's thread is "main"; the test runs the loop.

#include <gtest/gtest.h>

#include <json/value.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/api/websocket_event_protocol.h"
#include "app/engine/brevanto.h"
#include "app/engine/engine_test_support.h"
#include "app/packetpath/appmonitor.h"
#include "app/packetpath/port_forward_helper.h"
#include "app/settings/settings_test_access.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/json_text.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tests/app/engine/recording_transport_channel.h"
#include "tests/app/service/recording_server_request.h"
#include "urlfetcher/nat64.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/fake_interface_source.h"

namespace brevanto {

// Reads and sets the engine's connect-road members that no public call reaches.
class ConnectRoadTestPeer {
 public:
  explicit ConnectRoadTestPeer(Brevanto& engine) : e_(engine) {}
  bool& shouldAutoConnect() { return e_.shouldAutoConnect; }
  int32_t& loginConnectTimeoutStep() { return e_.loginConnectTimeoutStep; }
  LoginErrorType& lastErrorType() { return e_.lastErrorType; }
  int64_t& accountingStartTime() { return e_.accountingStartTime; }
  bool& userRequestedDisconnect() { return e_.userRequestedDisconnect; }
  bool& killSwitchNotified() { return e_.killSwitchNotified; }
  bool& connectReportsEnabled() { return e_.connectReportsEnabled; }
  bool& localOnlyLogin() { return e_.localOnlyLogin; }
  int32_t& testingSpeed() { return e_.testingSpeed; }
  std::string& connectMethod() { return e_.connectMethod; }
  std::unique_ptr<ServerList>& rankedServers() { return e_.rankedServers; }
  ulp::VpnServerCfg& vpnServerCfg() { return e_.vpnServerCfg; }
  std::vector<std::string> TunnelAddresses() const {
    return {e_.tunnelIPv4Address, e_.tunnelIPv4Gateway, e_.tunnelIPv4Mask, e_.tunnelIPv6Address};
  }
  void ReportCurrentState() { e_.ReportCurrentState(); }
  // The engine has taken in a network list with a usable network.
  bool SawUsableNetworks() const { return e_.remoteConfigStarted; }

 private:
  Brevanto& e_;
};

}  // namespace brevanto

namespace brevanto_test {

class ConnectRoadFactory : public RecordingServiceFactory {
 public:
  std::shared_ptr<brevanto::BrevantoTransportChannel> CreateTransportChannel() override {
    auto created = std::make_shared<RecordingTransportChannel>();
    channel = created.get();
    return created;
  }
  RecordingTransportChannel* channel = nullptr;
};

struct ApiEvent {
  std::string name;
  Json::Value payload;
};

// An engine made by `Factory` (a ConnectRoadFactory or one derived from it) that reads one
// hand-built interface, with the local API's event queue, on the fake clock. The members are
// declared in the order they must be made: the factory outlives the engine.
template <class Factory>
class EngineRoadFixture : public ::testing::Test {
 protected:
  EngineRoadFixture() {
    // The fake clock's jumps must not look like a stuck main thread to the self-check.
    monitor_.SetAbortsEnabled(false);
    brevanto::WebsocketEventProtocol::initialize();
    queue_ = brevanto::WebsocketEventProtocol::setupQueue();
    brevanto::SetNat64Lookup([] { return std::vector<rtc::IPAddress>(); });
    source_.Set({{"eth0", "10.0.0.5", 24}});
    engine_ = std::make_unique<brevanto::Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    brevanto::Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    // Network changes would start a remote-configuration fetch; tests stay off the network.
    engine_->remote_config()->SetEnabled(false);
    brevanto::BrevantoNetworkManager* networks = engine_->GetTransportChannel()->GetNetworkManager();
    networks->set_os_interface_source(&source_);
    networks->set_hardware_port_root(ports_.path());
    Json::Value analytics;
    analytics["environment"]["uuid"] = "device-1";
    engine_->setBaseAnalytics(analytics, true);
  }
  ~EngineRoadFixture() override {
    brevanto::AppMonitor::pInstance_.store(nullptr);
    engine_.reset();
    brevanto::WebsocketEventProtocol::cleanup();
    brevanto::SetNat64Lookup(nullptr);
    brevanto::PortForwardHelper::ClosePorts();
  }

  // One usable network unless a test scripts otherwise (the enumeration's own counts play no
  // part); runs until the engine has taken the first network list in and drops the events
  // sent so far.
  void StartWithOneNetwork() {
    networks().ScriptAvailability(1, 0, 0);
    Run(1000);
    // That list comes from the enumeration thread in real time, which a loaded machine may
    // not have given it within the run; its change signal then still waits on the fake clock.
    WaitUntil(
        [&] {
          if (brevanto::ConnectRoadTestPeer(*engine_).SawUsableNetworks()) return true;
          Run(10);
          return false;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
    Events();
  }

  brevanto::Brevanto& engine() { return *engine_; }
  RecordingServerRequest& service() { return *factory_.service; }
  RecordingNetworkManager& networks() { return *factory_.channel->network_manager(); }

  // Moves the fake clock by `ms` and runs what is due, in small steps.
  void Run(int64_t ms) {
    main_.ProcessMessages(0);
    for (int64_t done = 0; done < ms;) {
      const int64_t step = ms - done < 10 ? ms - done : 10;
      clock_.AdvanceTimeMillis(step);
      done += step;
      main_.ProcessMessages(0);
    }
  }
  bool Pending(uint32_t id) { return main_.HasPending(engine_.get(), id); }

  std::vector<ApiEvent> Events() {
    std::vector<ApiEvent> events;
    for (std::string text; !(text = brevanto::WebsocketEventProtocol::popEvent(queue_)).empty();) {
      const Json::Value event = ParseJson(text);
      events.push_back({event[0].asString(), event[1]});
    }
    return events;
  }
  // The names of the events since the last call, without those the engine sends on its own.
  std::vector<std::string> ForegroundEventNames() {
    std::vector<std::string> names;
    for (const ApiEvent& event : Events()) {
      if (!IsBackgroundEngineEvent(event.name)) names.push_back(event.name);
    }
    return names;
  }
  static std::vector<Json::Value> Named(const std::vector<ApiEvent>& events, const std::string& name) {
    std::vector<Json::Value> payloads;
    for (const ApiEvent& event : events) {
      if (event.name == name) payloads.push_back(event.payload);
    }
    return payloads;
  }
  static size_t CountNamed(const std::vector<ApiEvent>& events, const std::string& name) {
    return Named(events, name).size();
  }

  void Store(const Json::StaticString& key, const std::string& json) { brevanto_test::StoreSetting(key, json); }
  Json::Value Stored(const Json::StaticString& key) { return brevanto_test::StoredSetting(key); }

  EngineTestFolders folders_;
  Factory factory_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  TempDir ports_;
  FakeInterfaceSource source_;
  // Events are sent only while a monitor exists.
  brevanto::AppMonitor monitor_;
  uint8_t queue_ = 0;
  std::unique_ptr<brevanto::Brevanto> engine_;
};

class ConnectRoadFixture : public EngineRoadFixture<ConnectRoadFactory> {
 protected:
  ConnectRoadFixture() {
    Store(brevanto::brevantosettings::ALLOW_CONNECT, "true");
    SetDirectory(R"([{"country":"de","city":"berlin","num":1,"longName":"Berlin 1"}])");
    StartWithOneNetwork();
    channel().ClearCalls();
    service().ClearCalls();
  }

  brevanto::ConnectRoadTestPeer peer() { return brevanto::ConnectRoadTestPeer(*engine_); }
  RecordingTransportChannel& channel() { return *factory_.channel; }
  RecordingAutoConnect& selector() { return *factory_.selector; }

  void SetDirectory(const std::string& json) {
    service().brevanto::ServerRequest::SetDirectoryCache(std::make_shared<Json::Value>(ParseJson(json)));
  }
};

}  // namespace brevanto_test

#endif  // TESTS_APP_CONNECT_CONNECT_ROAD_TEST_SUPPORT_H_
