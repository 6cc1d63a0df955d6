#ifndef TESTS_NETWORKSHARING_SHARE_CONTROLLER_FIXTURE_H_
#define TESTS_NETWORKSHARING_SHARE_CONTROLLER_FIXTURE_H_

// The sharing controller on the test's thread and the fake clock, with a settings store in a
// fresh folder, tokens in memory and a recording local-API sender. Hosts are the fake host on
// loopback; the controller under test dials loopback only when a test asks for it.

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/jsonutil.h"
#include "base/secret_encryption.h"
#include "base/ws_api_sender.h"
#include "localization/translator.h"
#include "networksharing/keys.h"
#include "networksharing/share_controller.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/fake_share_host.h"
#include "support/log_capture.h"
#include "support/memory_secure_storage.h"
#include "support/temp_dir.h"

namespace networksharing {
namespace share_controller_test {

inline constexpr char kSelfUuid[] = "1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9";
inline constexpr char kHostA[] = "0b9e3c52-6f1d-4a7e-9c3b-2d8f0e1a4b6c";
inline constexpr char kHostB[] = "5d2a7f10-3c4e-4b8a-8e6f-1a2b3c4d5e6f";
// The log line of every new link.
inline constexpr char kNewLink[] = "have new network share for uuid: ";

// Every event the controller sent, from any thread.
class RecordingApiSender : public brevanto::IWsApiSender {
 public:
  struct Event {
    std::string name;
    Json::Value payload;
  };

  void send(const std::string& text) override {
    Json::Value event;
    ASSERT_EQ(brevanto::ParseJsonBounded(text, brevanto::JsonParseLimits(), &event), brevanto::JsonParseResult::kOk);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({event[0].asString(), event[1]});
  }
  std::string buildApiString(const std::string& name) override {
    return buildApiString(name, Json::Value(Json::objectValue));
  }
  std::string buildApiString(const std::string& name, const std::string& payload) override {
    return buildApiString(name, Json::Value(payload));
  }
  std::string buildApiString(const std::string& name, const Json::Value& payload) override {
    Json::Value event(Json::arrayValue);
    event.append(name);
    event.append(payload);
    return brevanto::CompactJsonText(event);
  }

  std::vector<Event> Named(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> found;
    for (const Event& event : events_) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }
  size_t Count(const std::string& name) const { return Named(name).size(); }
  // The payload of the last event of that name; null when none came.
  Json::Value Last(const std::string& name) const {
    const std::vector<Event> found = Named(name);
    return found.empty() ? Json::Value() : found.back().payload;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The controller with loopback hosts allowed, so that the fake host on 127.0.0.2 can serve.
class LoopbackShareController : public ShareController {
 public:
  using ShareController::ShareController;

 protected:
  bool isUsableShareAddress(const rtc::IPAddress& address) const override {
    return rtc::IPIsLoopback(address) || ShareController::isUsableShareAddress(address);
  }
};

// What the controller raised toward the engine.
struct EngineSide : sigslot::has_slots<> {
  void Attach(ShareController& controller) {
    controller.SignalNetworkSharingClientTunnelOpened.connect(this, &EngineSide::OnOpened);
    controller.SignalNetworkSharingClientTunnelClosed.connect(this, &EngineSide::OnClosed);
  }
  void OnOpened(const ShareTunnelMessage& tunnel) { opened.push_back(tunnel); }
  void OnClosed(const ShareTunnelMessage& tunnel) { closed.push_back(tunnel); }
  std::vector<ShareTunnelMessage> opened;
  std::vector<ShareTunnelMessage> closed;
};

inline rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress ip;
  EXPECT_TRUE(rtc::IPFromString(text, &ip)) << text;
  return ip;
}

inline brevanto::NetworkData Network(const std::string& name, const std::string& ip, uint32_t prefix,
                                     const std::string& gateway = std::string()) {
  brevanto::NetworkData network;
  network.guid = name;
  network.name = name;
  network.ip = Ip(ip);
  network.prefixLength = prefix;
  if (!gateway.empty()) network.gateway = Ip(gateway);
  return network;
}

inline NetworkShareData Share(const std::string& uuid, const std::vector<std::string>& addresses, int port = 9440) {
  NetworkShareData share;
  share.uuid = uuid;
  share.displayName = "host " + uuid.substr(0, 4);
  for (const std::string& address : addresses) share.addresses.push_back(Ip(address));
  share.port = port;
  return share;
}

// The text that the test translation table gives for an error key: "text of <KEY>".
inline std::string TranslatedText(const std::string& key) {
  return "text of " + key.substr(2, key.size() - 4);
}

class ShareControllerFixture : public ::testing::Test {
 protected:
  using Host = brevanto_test::FakeShareHost;

  ShareControllerFixture() {
    static const brevanto::localization::TranslationTable kTexts = [] {
      brevanto::localization::TranslationTable table;
      for (const char* key : {ErrorKeys::badConnectCode, ErrorKeys::noPeerFound, ErrorKeys::receivingDisabled,
                              ErrorKeys::shareNotOnNetwork, ErrorKeys::differentDirectory, ErrorKeys::p2pNotSupported}) {
        const std::string text = key;
        table["en"][text.substr(2, text.size() - 4)] = TranslatedText(text);
      }
      return table;
    }();
    brevanto::localization::registerTranslationTable(&kTexts);
    // The settings file is enciphered with the device key.
    brevanto::setCryptoKeyFolder(brevanto_test::SharedKeyFolder());
    brevanto::settings::Instance(dir_.File("settings.txt"));
  }
  ~ShareControllerFixture() override {
    controller_.reset();
    hosts_.clear();
    brevanto::settings::Deinit();
    brevanto::setCryptoKeyFolder("");
  }

  // A controller with this device's identity, the given networks and using hosts switched on.
  // `loopback` lets it dial hosts on loopback.
  ShareController& Start(const brevanto::NetworkDataList& networks, bool loopback = true, bool withStorage = true) {
    controller_ = loopback ? std::make_unique<LoopbackShareController>(&thread_, 0)
                           : std::make_unique<ShareController>(&thread_, 0);
    controller_->setSecureStorageProvider(withStorage ? &storage_ : nullptr);
    controller_->setBaseApi(&api_);
    engine_.Attach(*controller_);
    UserData self;
    self.uuid = kSelfUuid;
    self.directory = "dir";
    self.userId = "self-user";
    controller_->setUserData(self);
    controller_->setPeerNetworks(networks);
    controller_->setClientEnabled(true);
    return *controller_;
  }

  static brevanto::NetworkDataList LoopbackNetworks() { return {Network("lo", "127.0.0.1", 8)}; }

  // A fake host on 127.0.0.2 with the given identity.
  Host& StartHost(const std::string& uuid = kHostA) {
    Host::Script script;
    script.uuid = uuid;
    script.directory = "dir";
    hosts_.push_back(std::make_unique<Host>(&thread_, rtc::SocketAddress("127.0.0.2", 0), script));
    EXPECT_TRUE(hosts_.back()->listening());
    return *hosts_.back();
  }
  static NetworkShareData ShareOf(const Host& host, const std::string& uuid = kHostA) {
    NetworkShareData share = Share(uuid, {host.address().ipaddr().ToString()}, host.address().port());
    share.directory = "dir";
    return share;
  }

  template <class Done>
  bool Pump(Done done, int rounds = 5000) {
    for (int i = 0; i < rounds; ++i) {
      if (done()) return true;
      thread_.ProcessMessages(1);
    }
    return done();
  }
  // Moves the fake clock in steps of at most `step` ms and runs what became due. Each step
  // gives loopback traffic a few turns, so that a host's answer (a heartbeat's, say) arrives
  // before the next timer as it would on a real network.
  void Advance(int64_t ms, int64_t step = 100) {
    while (ms > 0) {
      const int64_t now = std::min(ms, step);
      clock_.AdvanceTimeMillis(now);
      ms -= now;
      for (int turn = 0; turn < 4; ++turn) thread_.ProcessMessages(turn == 0 ? 0 : 1);
    }
  }

  // The peer records as stored in the settings file on disk.
  Json::Value StoredRecords() {
    const Json::Value document = brevanto::settings::Instance()->read(dir_.File("settings.txt"));
    return document.isObject() ? document[brevanto::brevantosettings::NETWORK_SHARING_PEERS] : Json::Value();
  }
  // The whole stored settings document as text.
  std::string StoredDocumentText() {
    return brevanto::CompactJsonText(brevanto::settings::Instance()->read(dir_.File("settings.txt")));
  }
  // Replaces the peer records in the store (as the engine's settings would hold them).
  static void WriteRecords(const Json::Value& records) {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[brevanto::brevantosettings::NETWORK_SHARING_PEERS] = records;
    store->save(false);
  }
  static Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    EXPECT_EQ(brevanto::ParseJsonBounded(text, brevanto::JsonParseLimits(), &value), brevanto::JsonParseResult::kOk)
        << text;
    return value;
  }

  std::string Token(const std::string& uuid) {
    return storage_.getSecureStorage(ShareConnection::getAuthTokenKeyFor(uuid));
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  brevanto_test::TempDir dir_;
  brevanto_test::MemorySecureStorage storage_;
  brevanto_test::LogCapture log_;
  RecordingApiSender api_;
  EngineSide engine_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::unique_ptr<ShareController> controller_;
};

}  // namespace share_controller_test
}  // namespace networksharing

#endif  // TESTS_NETWORKSHARING_SHARE_CONTROLLER_FIXTURE_H_
