#ifndef TESTS_APP_PRIVACY_ENGINE_PRIVACY_TEST_SUPPORT_H_
#define TESTS_APP_PRIVACY_ENGINE_PRIVACY_TEST_SUPPORT_H_

// An engine for the privacy, proxy and kill-switch tests: the connect road's recording
// service client and transport channel, a tunnel manager that records what it hands to the
// platform, a local proxy whose mode and families the test may force, and a local API
// server that never listens. The test's thread is "main" on a fake clock; the test runs the
// loop.

#include <gtest/gtest.h>

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "app/api/websocket_event_protocol.h"
#include "app/api/websocket_http_protocol.h"
#include "app/api/websocket_server.h"
#include "app/engine/brevanto.h"
#include "app/packetpath/appmonitor.h"
#include "app/packetpath/port_forward_helper.h"
#include "app/settings/settings_test_access.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/settings.h"
#include "support/json_text.h"
#include "support/temp_dir.h"
#include "tests/app/connect/connect_road_test_support.h"
#include "tun/tun_manager.h"
#include "tun/tun_settings.h"
#include "urlfetcher/nat64.h"
#include "webrtc/fake_interface_source.h"

namespace brevanto {

// Reads and sets the engine members of the privacy flows that no public call reaches.
class PrivacyTestPeer {
 public:
  explicit PrivacyTestPeer(Brevanto& engine) : e_(engine) {}
  // Sets the user state without what entering it would do.
  void SetState(UserState state) {
    rtc::CritScope lock(&e_.stateLock);
    e_.current_state = state;
  }
  void SetDirectoryOverrides(const std::string& url, const std::string& gateway) {
    rtc::CritScope lock(&e_.stateLock);
    e_.directoryOverrideUrl = url;
    e_.directoryGatewayUri = gateway;
  }
  std::vector<std::string> TunnelAddresses() const {
    return {e_.tunnelIPv4Address, e_.tunnelIPv4Gateway, e_.tunnelIPv4Mask, e_.tunnelIPv6Address};
  }
  std::string& tunnelIPv6Address() { return e_.tunnelIPv6Address; }
  int32_t& tunAttachError() { return e_.tunAttachError; }
  bool& killSwitchNotified() { return e_.killSwitchNotified; }
  bool& userRequestedDisconnect() { return e_.userRequestedDisconnect; }
  bool& shouldAutoConnect() { return e_.shouldAutoConnect; }
  bool& localOnlyLogin() { return e_.localOnlyLogin; }
  bool& statsSubscribed() { return e_.statsSubscribed; }
  int getProxyMode() { return e_.getProxyMode(); }
  bool tunnelCanUseV4() { return e_.tunnelCanUseV4(); }
  bool tunnelCanUseV6() { return e_.tunnelCanUseV6(); }
  Json::Value getTunnelDnsServer() { return e_.getTunnelDnsServer(); }
  void enableStealthProxy() { e_.enableStealthProxy(); }
  void disableStealthProxy() { e_.disableStealthProxy(); }
  void setLocalProxySettings() { e_.setLocalProxySettings(); }
  void enableTun() { e_.enableTun(); }
  void toggleRemoteConfigEnabled() { e_.toggleRemoteConfigEnabled(); }

 private:
  Brevanto& e_;
};

}  // namespace brevanto

namespace brevanto_test {

// Keeps every set of settings the engine hands to the platform; the last one says whether
// the device is attached (enable) or was closed.
class PrivacyRecordingTunManager : public brevanto::TunManager {
 public:
  std::vector<brevanto::TunSettings> applied;

 protected:
  void ApplyPlatformSettings(const brevanto::TunSettings& settings) override { applied.push_back(settings); }
};

// The real controller's switches, with the mode and the families forced when the test says.
class PrivacyFakeProxy : public proxyproto::ProxyController {
 public:
  proxyproto::ProxyMode getMode() const override {
    return forced_mode >= 0 ? static_cast<proxyproto::ProxyMode>(forced_mode) : ProxyController::getMode();
  }
  bool canProxyV4() const override { return v4; }
  bool canProxyV6() const override { return v6; }
  void StartStats() override { ++stats_started; }
  int forced_mode = -1;
  bool v4 = false;
  bool v6 = false;
  int stats_started = 0;
};

// Besides the engine's parts, it installs the fake proxy as the process's controller and puts
// back the API protection switches the tests change. It outlives the engine, so both hold
// from before the engine is made until after it is gone.
class PrivacyEngineFactory : public ConnectRoadFactory {
 public:
  PrivacyEngineFactory() { proxyproto::ProxyController::SetInstanceForTesting(proxy); }
  ~PrivacyEngineFactory() override {
    proxyproto::ProxyController::SetInstanceForTesting(nullptr);
    brevanto::WebsocketEventProtocol::setApiProtection(protection_before_);
    brevanto::WebsocketHTTPProtocol::setApiProtection(http_protection_before_);
  }
  std::shared_ptr<brevanto::TunManager> CreateTunManager() override {
    auto created = std::make_shared<PrivacyRecordingTunManager>();
    tun = created.get();
    return created;
  }
  // Port -1: a server whose loop never opens a socket, so that the API protection switch
  // has a running server to reach.
  std::unique_ptr<brevanto::WebsocketServer> CreateApiServer(const std::string& listen_address, uint16_t,
                                                             const std::string&) override {
    return std::make_unique<brevanto::WebsocketServer>(listen_address, -1, std::string(), std::string(), false);
  }
  PrivacyRecordingTunManager* tun = nullptr;
  std::shared_ptr<PrivacyFakeProxy> proxy = std::make_shared<PrivacyFakeProxy>();

 private:
  const bool protection_before_ = brevanto::WebsocketEventProtocol::isApiProtectionEnabled();
  const bool http_protection_before_ = brevanto::WebsocketHTTPProtocol::isApiProtectionEnabled();
};

class PrivacyEngineFixture : public EngineRoadFixture<PrivacyEngineFactory> {
 protected:
  PrivacyEngineFixture() {
    peer().shouldAutoConnect() = false;
    StartWithOneNetwork();
  }

  brevanto::PrivacyTestPeer peer() { return brevanto::PrivacyTestPeer(*engine_); }
  PrivacyRecordingTunManager& tun() { return *factory_.tun; }
  PrivacyFakeProxy& proxy() { return *factory_.proxy; }

  // Brings the tunnel device to `attached` through its own calls and forgets what it applied.
  void SetTun(bool attached) {
    if (attached && tun().GetState() != brevanto::TunManager::ATTACHED) tun().AttachToTun();
    if (!attached) tun().Close(false);
    tun().applied.clear();
  }

  void SetMember(const Json::StaticString& group, const Json::StaticString& key, const Json::Value& value) {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[group][key] = value;
  }
  Json::Value Stored(const Json::StaticString& group, const Json::StaticString& key) {
    return brevanto::settings::Instance()->groupMember(group, key);
  }
};

}  // namespace brevanto_test

#endif  // TESTS_APP_PRIVACY_ENGINE_PRIVACY_TEST_SUPPORT_H_
