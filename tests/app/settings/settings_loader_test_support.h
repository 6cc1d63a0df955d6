#ifndef TESTS_APP_SETTINGS_SETTINGS_LOADER_TEST_SUPPORT_H_
#define TESTS_APP_SETTINGS_SETTINGS_LOADER_TEST_SUPPORT_H_

// What the settings migration and loader tests share: secure storage in memory (or one that
// keeps nothing it is given), a view of the engine's private start-up state, and an engine on
// the test's thread that starts from a given settings document.

#include <gtest/gtest.h>
#include <json/value.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/api/websocket_event_protocol.h"
#include "app/engine/brevanto.h"
#include "app/engine/engine_test_support.h"
#include "app/packetpath/appmonitor.h"
#include "app/service/recording_server_request.h"
#include "app/service/service_test_support.h"
#include "app/settings/default_settings_test_support.h"
#include "app/usage/session_report_source.h"
#include "base/secret_encryption.h"
#include "base/secure_storage_provider.h"
#include "rtc_base/time_utils.h"
#include "settings/settings.h"
#include "support/json_text.h"
#include "support/memory_secure_storage.h"
#include "support/temp_dir.h"

namespace brevanto {

// The engine's start-up state that the loader sets and nothing public shows.
class SettingsLoaderTestPeer {
 public:
  explicit SettingsLoaderTestPeer(Brevanto& engine) : engine_(engine) {}

  void Migrate() {
    rtc::CritScope lock(&engine_.stateLock);
    engine_.initializeSettings();
  }
  // Runs the loader again with a flag set to `initial`; returns the flag.
  bool Load(bool initial) {
    bool found = initial;
    engine_.loadSettings(found);
    return found;
  }
  bool SavedCredentialsFoundAtStart() const { return engine_.savedCredentialsFound; }
  bool ShouldAutoConnect() const { return engine_.shouldAutoConnect; }
  std::string DirectoryDomainCopy() {
    rtc::CritScope lock(&engine_.stateLock);
    return engine_.directoryOverrideUrl;
  }
  std::string GatewayUriCopy() {
    rtc::CritScope lock(&engine_.stateLock);
    return engine_.directoryGatewayUri;
  }
  void ClearDirectoryCopies() {
    rtc::CritScope lock(&engine_.stateLock);
    engine_.directoryOverrideUrl.clear();
    engine_.directoryGatewayUri.clear();
  }
  std::vector<std::string> TunnelAddresses() const {
    return {engine_.tunnelIPv4Address, engine_.tunnelIPv4Gateway, engine_.tunnelIPv4Mask, engine_.tunnelIPv6Address};
  }
  RemoteConfig& Remote() { return engine_.remoteConfig; }
  networksharing::ShareController* Sharing() { return engine_.shareController.get(); }

 private:
  Brevanto& engine_;
};

}  // namespace brevanto

namespace brevanto_test {

class FixedSessionSource : public brevanto::SessionReportSource {
 public:
  uint64_t getMostRecentSessionId() override { return newest; }
  Json::Value getDisconnectReportsSince(uint64_t, uint32_t) override { return Json::Value(Json::arrayValue); }
  uint64_t newest = 0;
};

// The member at `path` ("a/b/c") of `document`; `found` tells whether it exists.
inline Json::Value MemberAtPath(const Json::Value& document, const std::string& path, bool* found) {
  const Json::Value* at = &document;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string name = path.substr(start, end - start);
    if (!at->isObject() || !at->isMember(name)) {
      *found = false;
      return Json::Value();
    }
    at = &(*at)[name];
    start = end + 1;
  }
  *found = true;
  return *at;
}

// An engine on the test's thread, on a fake clock, that each Start builds anew from a given
// settings document with the test's secure storage; the test takes the messages posted to it
// off its queue unhandled, and reads the events it publishes.
class SettingsStartFixture : public ::testing::Test {
 protected:
  SettingsStartFixture() {
    // Saves need the device key.
    brevanto::setCryptoKeyFolder(SharedKeyFolder());
    monitor_.SetAbortsEnabled(false);
    brevanto::WebsocketEventProtocol::initialize();
    queue_ = brevanto::WebsocketEventProtocol::setupQueue();
  }
  ~SettingsStartFixture() override {
    Stop();
    brevanto::WebsocketEventProtocol::cleanup();
    brevanto::setCryptoKeyFolder(std::string());
  }

  // Replaces the whole settings document with `json` (an object).
  void SetDocument(const std::string& json) {
    const std::string file = scratch_.File("document.json");
    ASSERT_TRUE(WriteFileText(file, json));
    ASSERT_TRUE(brevanto::settings::Instance()->open(file));
  }
  // The whole settings document, as a save would write it.
  Json::Value Document() {
    const std::string file = scratch_.File("saved.txt");
    brevanto::settings* store = brevanto::settings::Instance();
    EXPECT_TRUE(store->saveImmediate(file, false));
    return store->read(file);
  }

  // The engine, started from the document `json` (once per test); the events and posts of
  // the start are left for the test.
  void Start(const std::string& json) {
    ASSERT_FALSE(engine_) << "one engine per test";
    SetDocument(json);
    engine_ = std::make_unique<brevanto::Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    brevanto::Brevanto::pInstance_ = engine_.get();
    engine_->SetSettingsSecureStorage(&storage_);
    engine_->SetSessionReportSource(&sessions_);
    engine_->Initialize(false);
  }
  void Stop() {
    if (!engine_) return;
    brevanto::AppMonitor::pInstance_.store(nullptr);
    engine_.reset();
    // What the stopped engine left queued goes with it.
    rtc::Message msg;
    for (int i = 0; i < 10000 && main_.Get(&msg, 0, false); ++i) delete msg.pdata;
  }

  brevanto::SettingsLoaderTestPeer Peer() { return brevanto::SettingsLoaderTestPeer(*engine_); }

  // Takes every message due for the engine off the queue, unhandled: "<id> <record>".
  std::vector<std::string> TakePosts() {
    std::vector<std::string> posts;
    rtc::Message msg;
    for (int i = 0; i < 10000 && main_.Get(&msg, 0, false); ++i) {
      if (msg.phandler == engine_.get()) {
        posts.push_back(std::to_string(msg.message_id) + " " + DescribePresetRecord(msg.pdata));
      }
      delete msg.pdata;
    }
    return posts;
  }

  // Event names and payloads published since the last call.
  std::vector<std::pair<std::string, Json::Value>> Events() {
    std::vector<std::pair<std::string, Json::Value>> events;
    for (std::string text; !(text = brevanto::WebsocketEventProtocol::popEvent(queue_)).empty();) {
      const Json::Value event = ParseJson(text);
      events.emplace_back(event[0].asString(), event[1]);
    }
    return events;
  }
  // Lets the debounced events and timers of the next `ms` go out.
  void Advance(int ms) {
    for (int i = 0; i < ms / 100; ++i) {
      clock_.AdvanceTimeMillis(100);
      main_.ProcessMessages(0);
    }
  }

  EngineTestFolders folders_;
  TempDir scratch_;
  RecordingServiceFactory factory_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  brevanto::AppMonitor monitor_;
  uint8_t queue_ = 0;
  MemorySecureStorage storage_;
  FixedSessionSource sessions_;
  std::unique_ptr<brevanto::Brevanto> engine_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_SETTINGS_SETTINGS_LOADER_TEST_SUPPORT_H_
