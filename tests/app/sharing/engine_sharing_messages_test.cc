// The engine's network-sharing messages: the sharing settings and the display name, the
// sharing identity, the requests that go straight to the sharing controller, the shares the
// application reports, the local networks offered to peers and the peer tunnels that become
// share networks and candidates of the channel.

#include <gtest/gtest.h>

#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "base/message_ids.h"
#include "networksharing/share_tunnel.h"
#include "rtc_base/message_digest.h"
#include "rtc_base/thread.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "tests/app/connect/connect_road_test_support.h"
#include "tests/app/engine/recording_share_controller.h"

namespace brevanto_test {
namespace {

namespace keys = brevanto::brevantosettings;
using brevanto::BoolMessageData;
using brevanto::JsonResultMsgData;
using brevanto::NetworkShareConnectData;
using brevanto::NetworkSharePeerAllowData;
using brevanto::StringMessageData;

constexpr char kSharingPeer[] = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";

Json::Value SharingArgs(std::initializer_list<Json::Value> values) {
  Json::Value list(Json::arrayValue);
  for (const Json::Value& value : values) list.append(value);
  return list;
}

// The bonding channel of these tests: the recording one, whose activity the test sets.
class SharingChannel : public RecordingTransportChannel {
 public:
  bool IsActive() const override { return active; }
  bool active = false;
};

class SharingFactory : public ConnectRoadFactory {
 public:
  std::shared_ptr<brevanto::BrevantoTransportChannel> CreateTransportChannel() override {
    auto created = std::make_shared<SharingChannel>();
    channel = created.get();
    sharing_channel = created.get();
    return created;
  }
  std::unique_ptr<networksharing::ShareController> CreateShareController(rtc::Thread* thread,
                                                                         uint16_t port) override {
    auto created = std::make_unique<RecordingShareController>(thread, port);
    controller = created.get();
    return created;
  }
  SharingChannel* sharing_channel = nullptr;
  RecordingShareController* controller = nullptr;
};

class NoSharingFactory : public ConnectRoadFactory {
 public:
  std::unique_ptr<networksharing::ShareController> CreateShareController(rtc::Thread*, uint16_t) override {
    return nullptr;
  }
};

// An engine of the connect road whose account may connect, with a counter of the saves it
// asks for.
template <class Factory>
class SharingFixture : public EngineRoadFixture<Factory> {
 protected:
  SharingFixture() {
    this->Store(keys::ALLOW_CONNECT, "true");
    this->StartWithOneNetwork();
    brevanto::settings::overrideSaveHandler([this](bool) {
      ++saves_;
      return true;
    });
  }

  // Posts `id` as the local API does and runs until it and what it debounces are done.
  void FromApi(uint32_t id, std::unique_ptr<rtc::MessageData> data = nullptr) {
    brevanto::PostToMainFromApi(id, std::move(data));
    this->Run(2000);
  }
  Json::Value Sharing() { return this->Stored(keys::NETWORK_SHARING_SETTINGS); }

  std::atomic<int> saves_{0};
};

class SharingMessagesTest : public SharingFixture<SharingFactory> {
 protected:
  RecordingShareController& controller() { return *factory_.controller; }
  // The controller's calls, less the peer-network lists that every network change hands
  // it: the enumeration thread runs in real time and may bring one at any moment.
  std::vector<RecordingShareController::Call> Asked() {
    std::vector<RecordingShareController::Call> asked;
    for (const RecordingShareController::Call& call : controller().calls) {
      if (call.name != "setPeerNetworks") asked.push_back(call);
    }
    return asked;
  }
  SharingChannel& channel() { return *factory_.sharing_channel; }
};

using NoSharingControllerTest = SharingFixture<NoSharingFactory>;

// ---- The sharing settings

struct SharingSettingCase {
  const char* what;
  uint32_t id;
  bool flag;
  const char* text;  // the record's text when not a flag
  bool value;        // the record's flag
  const char* key;
  Json::Value stored;
  const char* call;
  Json::Value argument;
  const char* command;
  const char* lock_key;
};

std::vector<SharingSettingCase> SharingSettingCases() {
  return {
      {"client on", brevanto::MSG_SET_NETWORKSHARING_CLIENT_ENABLED, true, "", true, "client_enabled", true,
       "setClientEnabled", true, "set_networksharing_client_enabled", "networkSharingClientEnabled"},
      {"client off", brevanto::MSG_SET_NETWORKSHARING_CLIENT_ENABLED, true, "", false, "client_enabled", false,
       "setClientEnabled", false, "set_networksharing_client_enabled", "networkSharingClientEnabled"},
      {"pair requests accepted", brevanto::MSG_SET_NETWORKSHARING_FFVC_ZTHJTKJ_BEHAVIOR, false, "accept", false,
       "ffvc_zthjtkj_behavior", "accept", "setPairRequestBehavior", 1, "set_networksharing_ffvc_zthjtkj_behavior",
       "networkSharingPairRequestBehavior"},
      {"pair requests rejected", brevanto::MSG_SET_NETWORKSHARING_FFVC_ZTHJTKJ_BEHAVIOR, false, "reject", false,
       "ffvc_zthjtkj_behavior", "reject", "setPairRequestBehavior", 2, "set_networksharing_ffvc_zthjtkj_behavior",
       "networkSharingPairRequestBehavior"},
      {"unknown pair word kept, asks", brevanto::MSG_SET_NETWORKSHARING_FFVC_ZTHJTKJ_BEHAVIOR, false, "always", false,
       "ffvc_zthjtkj_behavior", "always", "setPairRequestBehavior", 0, "set_networksharing_ffvc_zthjtkj_behavior",
       "networkSharingPairRequestBehavior"},
      {"auto pair by team", brevanto::MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR, false, "auto_user_team", false,
       "auto_pair_behavior", "auto_user_team", "setAutoPairBehavior", 0, "set_networksharing_auto_pair_behavior",
       "networkSharingAutoPairBehavior"},
      {"auto pair by user", brevanto::MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR, false, "auto_user", false,
       "auto_pair_behavior", "auto_user", "setAutoPairBehavior", 1, "set_networksharing_auto_pair_behavior",
       "networkSharingAutoPairBehavior"},
      {"unknown auto-pair word kept, manual", brevanto::MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR, false, "sometimes",
       false, "auto_pair_behavior", "sometimes", "setAutoPairBehavior", 2, "set_networksharing_auto_pair_behavior",
       "networkSharingAutoPairBehavior"},
      {"discovery always on", brevanto::MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY, true, "", true,
       "always_on_discovery", true, "setAlwaysOnDiscovery", true, "set_networksharing_always_on_discovery",
       "networkSharingAlwaysOnDiscovery"},
      {"discovery on demand", brevanto::MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY, true, "", false,
       "always_on_discovery", false, "setAlwaysOnDiscovery", false, "set_networksharing_always_on_discovery",
       "networkSharingAlwaysOnDiscovery"},
  };
}

std::unique_ptr<rtc::MessageData> SharingSettingRecord(const SharingSettingCase& c) {
  if (c.flag) return std::make_unique<BoolMessageData>(c.value);
  return std::make_unique<StringMessageData>(c.text);
}

TEST_F(SharingMessagesTest, SettingsAreStoredSavedHandedToTheControllerAndPublished) {
  for (const SharingSettingCase& c : SharingSettingCases()) {
    controller().Clear();
    Events();
    const int saves = saves_;
    FromApi(c.id, SharingSettingRecord(c));
    EXPECT_EQ(Sharing()[c.key], c.stored) << c.what;
    EXPECT_GT(saves_.load(), saves) << c.what << ": a deferred save";
    ASSERT_EQ(Asked().size(), 1u) << c.what;
    EXPECT_EQ(Asked()[0].name, c.call) << c.what;
    EXPECT_EQ(Asked()[0].args[0], c.argument) << c.what;
    const std::vector<Json::Value> published = Named(Events(), "report_networksharing_settings");
    ASSERT_FALSE(published.empty()) << c.what;
    EXPECT_EQ(published.back()[c.key], c.stored) << c.what;
  }
}

TEST_F(SharingMessagesTest, ATeamLockRefusesTheCommandAndChangesNothing) {
  Json::Value team(Json::objectValue);
  for (const SharingSettingCase& c : SharingSettingCases()) team[c.lock_key] = ParseJson(R"({"value": true, "locked": true})");
  Store(keys::DEFAULT_BREVANTO_SETTINGS, team.toStyledString());
  for (const SharingSettingCase& c : SharingSettingCases()) {
    const Json::Value before = Sharing();
    controller().Clear();
    Events();
    FromApi(c.id, SharingSettingRecord(c));
    EXPECT_EQ(Sharing(), before) << c.what;
    EXPECT_TRUE(Asked().empty()) << c.what;
    const std::vector<ApiEvent> events = Events();
    const std::vector<Json::Value> errors = Named(events, "report_settings_error");
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0]["setting"].asString(), c.command) << c.what;
    EXPECT_EQ(errors[0]["type"].asInt(), brevanto::LOCK_TEAM) << c.what;
    EXPECT_TRUE(Named(events, "report_networksharing_settings").empty()) << c.what;
  }
  // The engine's own default-settings application passes the lock.
  const SharingSettingCase first = SharingSettingCases()[0];
  brevanto::PostToMain(first.id, SharingSettingRecord(first));
  Run(2000);
  EXPECT_EQ(Sharing()[first.key], first.stored);
}

TEST_F(NoSharingControllerTest, SettingsAreStillStoredAndSaved) {
  for (const SharingSettingCase& c : SharingSettingCases()) {
    const int saves = saves_;
    FromApi(c.id, SharingSettingRecord(c));
    EXPECT_EQ(Sharing()[c.key], c.stored) << c.what;
    EXPECT_GT(saves_.load(), saves) << c.what;
  }
  FromApi(brevanto::MSG_SET_NETWORKSHARING_DISPLAY_NAME, std::make_unique<StringMessageData>("Desk"));
  EXPECT_EQ(Sharing()["display_name"], "Desk");
  FromApi(brevanto::MSG_SET_NETWORKSHARING_ALLOW_CROSS_DIRECTORY, std::make_unique<BoolMessageData>(false));
  EXPECT_EQ(Sharing()["allow_cross_directory"], false);
}

// ---- The display name

TEST_F(SharingMessagesTest, DisplayNamesAreMeasuredInBytesAndMustBeUtf8) {
  struct Case {
    const char* what;
    std::string name;
    const char* error;  // the English text of the refusal; null when the name is kept
  };
  std::string e_acute_16;
  for (int i = 0; i < 16; ++i) e_acute_16 += "\xc3\xa9";
  const std::vector<Case> cases = {
      {"32 bytes", std::string(32, 'a'), nullptr},
      {"33 bytes", std::string(33, 'b'), "Display name too long"},
      {"empty", "", "Display name too short"},
      {"not UTF-8", "Desk\xff", "Display name is not utf8"},
      {"not UTF-8 and too long", std::string(40, '\xfe'), "Display name is not utf8"},
      {"16 two-byte characters", e_acute_16, nullptr},
      {"17 two-byte characters", e_acute_16 + "\xc3\xa9", "Display name too long"},
  };
  Store(keys::NETWORK_SHARING_SETTINGS, R"({"display_name": "Old Desk"})");
  std::string kept = "Old Desk";
  for (const Case& c : cases) {
    controller().Clear();
    Events();
    FromApi(brevanto::MSG_SET_NETWORKSHARING_DISPLAY_NAME, std::make_unique<StringMessageData>(c.name));
    const std::vector<ApiEvent> events = Events();
    const std::vector<Json::Value> errors = Named(events, "report_settings_error");
    if (c.error) {
      ASSERT_EQ(errors.size(), 1u) << c.what;
      EXPECT_EQ(errors[0]["setting"].asString(), "set_networksharing_display_name") << c.what;
      EXPECT_EQ(errors[0]["type"].asInt(), 13) << c.what;
      EXPECT_EQ(errors[0]["msg"].asString(), c.error) << c.what;
      EXPECT_TRUE(controller().identities.empty()) << c.what << ": the identity stays";
      EXPECT_TRUE(Named(events, "report_networksharing_settings").empty()) << c.what;
    } else {
      kept = c.name;
      EXPECT_TRUE(errors.empty()) << c.what;
      ASSERT_EQ(controller().identities.size(), 1u) << c.what;
      EXPECT_EQ(controller().identities[0].displayName, c.name) << c.what;
      EXPECT_EQ(Named(events, "report_networksharing_settings").size(), 1u) << c.what;
    }
    EXPECT_EQ(Sharing()["display_name"].asString(), kept) << c.what;
  }
}

// ---- The sharing identity

TEST_F(SharingMessagesTest, TheIdentityComesFromTheAccountTheDirectoryAndTheSharingSettings) {
  Store(keys::ACCOUNTING_DATA, R"({"userId": 48151623, "teams": ["blue", 42, {"x": 1}, "red"]})");
  Store(keys::NETWORK_SHARING_SETTINGS,
        R"({"network_sharing_uuid": "8d6e5f4a-3b2c-4d1e-9f0a-b1c2d3e4f5a6", "allow_cross_directory": true})");
  Store(keys::APP_DETAILS, R"({"app_name": "Brevanto Test"})");
  Store(keys::DIRECTORY_DOMAIN, R"("")");
  Store(keys::DIRECTORY_GATEWAY_URI, "");
  controller().Clear();
  engine().updateNetworkSharingUserData();
  ASSERT_EQ(controller().identities.size(), 1u);
  const networksharing::UserData& identity = controller().identities[0];
  EXPECT_EQ(identity.userId, "48151623");
  EXPECT_EQ(identity.teams, (std::vector<std::string>{"blue", "42", "red"}));
  EXPECT_EQ(identity.displayName, RecordingShareController::kDefaultName) << "none set: the device's name";
  EXPECT_EQ(identity.directory, "c21f969b5f03d33d43e04f8f136e7682") << "the MD5 of \"default\"";
  EXPECT_TRUE(identity.allowCrossDirectory);
  EXPECT_EQ(identity.uuid, "8d6e5f4a-3b2c-4d1e-9f0a-b1c2d3e4f5a6");
  EXPECT_EQ(identity.appName, "Brevanto Test");
}

TEST_F(SharingMessagesTest, TheDirectoryHashNamesTheDomainElseTheGatewayElseDefault) {
  struct Case {
    const char* domain;   // JSON, empty: absent
    const char* gateway;  // JSON, empty: absent
    std::string hashed;
  };
  const std::vector<Case> cases = {
      {R"("corp.example")", R"("https://gw.example/dir")", "corp.example"},
      {R"("")", R"("https://gw.example/dir")", "https://gw.example/dir"},
      {"", R"("https://gw.example/dir")", "https://gw.example/dir"},
      {"null", "null", "default"},
      {"", "", "default"},
  };
  for (const Case& c : cases) {
    Store(keys::DIRECTORY_DOMAIN, c.domain);
    Store(keys::DIRECTORY_GATEWAY_URI, c.gateway);
    controller().Clear();
    engine().updateNetworkSharingUserData();
    ASSERT_EQ(controller().identities.size(), 1u) << c.hashed;
    EXPECT_EQ(controller().identities[0].directory, rtc::ComputeDigest(rtc::DIGEST_MD5, c.hashed)) << c.hashed;
  }
}

TEST_F(SharingMessagesTest, CrossDirectoryUseIsOffUnlessSetAndItsMessageRebuildsTheIdentity) {
  Store(keys::NETWORK_SHARING_SETTINGS, "{}");
  controller().Clear();
  engine().updateNetworkSharingUserData();
  ASSERT_EQ(controller().identities.size(), 1u);
  EXPECT_FALSE(controller().identities[0].allowCrossDirectory) << "absent reads off";
  for (bool allow : {true, false}) {
    controller().Clear();
    Events();
    brevanto::PostToMain(brevanto::MSG_SET_NETWORKSHARING_ALLOW_CROSS_DIRECTORY,
                         std::make_unique<BoolMessageData>(allow));
    Run(2000);
    EXPECT_EQ(Sharing()["allow_cross_directory"], allow);
    ASSERT_EQ(controller().identities.size(), 1u) << allow;
    EXPECT_EQ(controller().identities[0].allowCrossDirectory, allow);
    EXPECT_TRUE(Named(Events(), "report_networksharing_settings").empty()) << "no report of its own";
  }
}

TEST_F(SharingMessagesTest, AnAccountThatMayNotConnectKeepsTheIdentityButTheNameIsStored) {
  Store(keys::ALLOW_CONNECT, "false");
  controller().Clear();
  Events();
  engine().updateNetworkSharingUserData();
  EXPECT_TRUE(controller().identities.empty());
  FromApi(brevanto::MSG_SET_NETWORKSHARING_DISPLAY_NAME, std::make_unique<StringMessageData>("Kitchen"));
  EXPECT_EQ(Sharing()["display_name"], "Kitchen");
  EXPECT_TRUE(controller().identities.empty());
  EXPECT_EQ(Named(Events(), "report_networksharing_settings").size(), 1u);
}

// ---- Requests the controller carries out

TEST_F(SharingMessagesTest, EachRequestMakesOneCallOnTheController) {
  struct Case {
    uint32_t id;
    std::function<std::unique_ptr<rtc::MessageData>()> record;
    const char* call;
    Json::Value args;
  };
  const std::vector<Case> cases = {
      {brevanto::MSG_START_NETWORKSHARING_DISCOVERY, [] { return nullptr; }, "discover", SharingArgs({false})},
      {brevanto::MSG_CONNECT_TO_NETWORKSHARE_CONNECTCODE,
       [] { return std::make_unique<NetworkShareConnectData>("eyJ1IjoiYSJ9", ""); }, "connectTo",
       SharingArgs({"eyJ1IjoiYSJ9"})},
      {brevanto::MSG_RECONNECT_TO_NETWORKSHARE, [] { return std::make_unique<NetworkShareConnectData>(kSharingPeer, ""); },
       "reconnectTo", SharingArgs({kSharingPeer})},
      {brevanto::MSG_REQUEST_NETWORKSHARING_SHARESAVAILABLE, [] { return nullptr; }, "reportSharesAvailable",
       SharingArgs({})},
      {brevanto::MSG_GET_NETWORKSHARING_DISCOVERY, [] { return nullptr; }, "reportDiscovering",
       SharingArgs({})},
      {brevanto::MSG_SET_NETWORKSHARING_PEER_AUTO_RECONNECT,
       [] { return std::make_unique<NetworkSharePeerAllowData>(kSharingPeer, true); }, "setPeerReconnect",
       SharingArgs({kSharingPeer, true})},
      {brevanto::MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_HOST,
       [] { return std::make_unique<NetworkSharePeerAllowData>(kSharingPeer, false); }, "setPeerAllowAsHost",
       SharingArgs({kSharingPeer, false})},
      {brevanto::MSG_UNPAIR_NETWORKSHARING_PEER, [] { return std::make_unique<StringMessageData>(kSharingPeer); },
       "unpairPeer", SharingArgs({kSharingPeer})},
      {brevanto::MSG_REQUEST_NETWORKSHARING_PAIR, [] { return std::make_unique<StringMessageData>(kSharingPeer); },
       "requestPeerPair", SharingArgs({kSharingPeer})},
      {brevanto::MSG_ALLOW_NETWORKSHARING_PAIR,
       [] { return std::make_unique<NetworkSharePeerAllowData>(kSharingPeer, true); }, "allowPeerPair",
       SharingArgs({kSharingPeer, true})},
  };
  for (const Case& c : cases) {
    controller().Clear();
    FromApi(c.id, c.record());
    ASSERT_EQ(Asked().size(), 1u) << brevanto::Brevanto::MessageName(c.id);
    EXPECT_EQ(Asked()[0].name, c.call);
    EXPECT_EQ(Asked()[0].args, c.args) << c.call;
  }

  // The settings request publishes and asks the controller nothing.
  controller().Clear();
  Events();
  FromApi(brevanto::MSG_REQUEST_NETWORKSHARING_SETTINGS);
  EXPECT_TRUE(Asked().empty());
  const std::vector<Json::Value> published = Named(Events(), "report_networksharing_settings");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["display_name"].asString(), RecordingShareController::kDefaultName);

  // A record of the wrong kind is dropped with a line.
  LogCapture log;
  controller().Clear();
  FromApi(brevanto::MSG_UNPAIR_NETWORKSHARING_PEER, std::make_unique<BoolMessageData>(true));
  EXPECT_TRUE(Asked().empty());
  EXPECT_TRUE(log.Contains("MSG_UNPAIR_NETWORKSHARING_PEER without its record"));
}

TEST_F(NoSharingControllerTest, RequestsWithoutAControllerOnlyReleaseTheirRecords) {
  LogCapture log;
  FromApi(brevanto::MSG_CONNECT_TO_NETWORKSHARE_CONNECTCODE, std::make_unique<NetworkShareConnectData>("code", ""));
  FromApi(brevanto::MSG_SET_NETWORKSHARING_PEER_ALLOW_AS_HOST, std::make_unique<NetworkSharePeerAllowData>(kSharingPeer, true));
  FromApi(brevanto::MSG_UNPAIR_NETWORKSHARING_PEER, std::make_unique<StringMessageData>(kSharingPeer));
  FromApi(brevanto::MSG_START_NETWORKSHARING_DISCOVERY);
  FromApi(brevanto::MSG_UPDATE_NETWORK_SHARING_NETWORKS);
  FromApi(brevanto::MSG_REPORT_NETWORK_SHARE, std::make_unique<JsonResultMsgData>(ParseJson(
                                                  std::string(R"({"u": ")") + kSharingPeer +
                                                  R"(", "local_adapter": "eth0", "scopeId": 0, "local_address": "10.0.0.5"})")));
  EXPECT_FALSE(log.Contains("No handling yet"));
  EXPECT_FALSE(log.Contains("unknown message type"));
}

// ---- Shares the application reports

// The browser of the client layer reports a host without the local adapter's fields; a
// report that names them must name them soundly.
TEST_F(SharingMessagesTest, AReportedShareNeedsADescriptorAndSoundAdapterFields) {
  const std::string share = std::string(R"("u": ")") + kSharingPeer + R"(", "p": 9440, "a": ["192.168.1.20"], "p2p": false)";
  struct Case {
    const char* what;
    std::string members;  // besides the share's own
    bool passed;
    const char* address;
    uint32_t scope;
  };
  const std::vector<Case> cases = {
      {"IPv4", R"("local_adapter": "en0", "scopeId": 0, "local_address": "192.168.1.5")", true, "192.168.1.5", 0},
      {"IPv6 with the largest scope",
       R"("local_adapter": "en1", "scopeId": 4294967295, "local_address": "fe80::1")", true, "fe80::1", 4294967295u},
      {"local address not an address", R"("local_adapter": "en0", "scopeId": 0, "local_address": "en0")", false, "", 0},
      {"local address a number", R"("local_adapter": "en0", "scopeId": 0, "local_address": 3232235781)", false, "", 0},
      {"no local address", R"("local_adapter": "en0", "scopeId": 0)", true, "", 0},
      {"no adapter fields, as the browser reports", R"("d": "")", true, "", 0},
      {"negative scope", R"("local_adapter": "en0", "scopeId": -1, "local_address": "192.168.1.5")", false, "", 0},
      {"scope past 32 bits",
       R"("local_adapter": "en0", "scopeId": 4294967296, "local_address": "192.168.1.5")", false, "", 0},
      {"scope a text", R"("local_adapter": "en0", "scopeId": "4", "local_address": "192.168.1.5")", false, "", 0},
      {"scope a fraction", R"("local_adapter": "en0", "scopeId": 1.5, "local_address": "192.168.1.5")", false, "", 0},
      {"no scope", R"("local_adapter": "en0", "local_address": "192.168.1.5")", true, "192.168.1.5", 0},
  };
  for (const Case& c : cases) {
    controller().Clear();
    LogCapture log;
    FromApi(brevanto::MSG_REPORT_NETWORK_SHARE,
            std::make_unique<JsonResultMsgData>(ParseJson("{" + share + ", " + c.members + "}")));
    if (!c.passed) {
      EXPECT_TRUE(Asked().empty()) << c.what;
      EXPECT_TRUE(log.Contains("Ignoring report_network_share")) << c.what;
      continue;
    }
    ASSERT_EQ(controller().offers.size(), 1u) << c.what;
    const RecordingShareController::Offer& offer = controller().offers[0];
    EXPECT_EQ(offer.share.uuid, kSharingPeer) << c.what;
    EXPECT_EQ(offer.share.port, 9440) << c.what;
    EXPECT_EQ(offer.source, networksharing::DISCOVERY) << c.what;
    EXPECT_EQ(offer.network.ip.ToString(), c.address) << c.what;
    EXPECT_EQ(offer.network.scopeId, c.scope) << c.what;
    EXPECT_EQ(offer.network.name, offer.network.description) << c.what;
    EXPECT_TRUE(log.Contains(std::string("Reporting remote share ") + kSharingPeer + " on ")) << c.what;
  }

  // Without the share's identity nothing is offered either.
  controller().Clear();
  FromApi(brevanto::MSG_REPORT_NETWORK_SHARE,
          std::make_unique<JsonResultMsgData>(ParseJson(
              R"({"u": "not-a-uuid", "local_adapter": "en0", "scopeId": 0, "local_address": "192.168.1.5"})")));
  EXPECT_TRUE(Asked().empty());
}

// ---- The local networks offered to peers

// Adds one network entry to `list`: a copy of the enumerated `base` with the given members.
void AddSharingNetworkEntry(Json::Value& list, const Json::Value& base, const char* type, int priority, bool ignored,
              const char* ip = nullptr) {
  Json::Value entry = base;
  entry["type"] = type;
  entry["priority"] = priority;
  entry["ignored"] = ignored;
  if (ip) entry["ip"] = ip;
  list.append(entry);
}

TEST_F(SharingMessagesTest, PeersAreOfferedPrivateIpv4NetworksThatMayCarryTraffic) {
  source_.Set({{"eth0", "10.0.0.5", 24},
               {"eth1", "192.168.2.3", 24},
               {"eth2", "192.168.3.3", 24},
               {"bt0", "172.16.0.9", 24},
               {"wlan0", "203.0.113.4", 24},
               {"wwan0", "10.64.0.2", 24}});
  brevanto::PostToMain(brevanto::MSG_CHECK_NETWORK_CHANGES);
  std::map<std::string, Json::Value> found;
  const std::vector<std::string> names = {"eth0", "eth1", "eth2", "bt0", "wlan0", "wwan0"};
  ASSERT_TRUE(WaitUntil(
      [&] {
        Run(10);
        Json::Value list;
        networks().brevanto::BrevantoNetworkManager::GetNetworksJson(list, true, false);
        found.clear();
        for (const Json::Value& entry : list) found[entry["description"].asString()] = entry;
        return std::all_of(names.begin(), names.end(), [&](const std::string& name) { return found.count(name); });
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5)))
      << [&] {
           std::string seen;
           for (const auto& [name, entry] : found) seen += name + "=" + entry["ip"].asString() + " ";
           return seen;
         }();

  Json::Value list(Json::arrayValue);
  AddSharingNetworkEntry(list, found["eth0"], "Ethernet", 0, false);
  AddSharingNetworkEntry(list, found["eth1"], "Ethernet", 100, false);  // never, not ignored
  AddSharingNetworkEntry(list, found["eth2"], "Ethernet", 100, true);   // never, but ignored
  AddSharingNetworkEntry(list, found["bt0"], "Bluetooth", 1, false);
  AddSharingNetworkEntry(list, found["wlan0"], "Wi-Fi", 0, false);     // a public address
  AddSharingNetworkEntry(list, found["wwan0"], "Cellular", 0, false);  // a private address, but cellular
  // eth0 again under types that are never offered: it must come out once.
  for (const char* type : {"VPN", "Loopback", "NetworkShare Client", "NetworkShare Host"}) {
    AddSharingNetworkEntry(list, found["eth0"], type, 0, false);
  }
  AddSharingNetworkEntry(list, found["eth0"], "Ethernet", 0, false, "fd00::5");
  AddSharingNetworkEntry(list, found["eth0"], "Ethernet", 0, false, "0.0.0.0");
  AddSharingNetworkEntry(list, found["eth0"], "Ethernet", 0, false, "");
  networks().ScriptNetworksJson(list);
  networks().ClearCalls();
  controller().Clear();
  LogCapture log;
  brevanto::PostToMain(brevanto::MSG_UPDATE_NETWORK_SHARING_NETWORKS);
  Run(1);

  ASSERT_FALSE(controller().peer_networks.empty());
  std::vector<std::string> offered;
  for (const brevanto::NetworkData& network : controller().peer_networks.back()) {
    offered.push_back(network.description + " " + network.ip.ToString());
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"eth0 10.0.0.5", "eth2 192.168.3.3", "bt0 172.16.0.9"}));
  EXPECT_TRUE(log.Contains("updateNetworkSharingNetworks, adding peer network: bt0"));
  const std::vector<RecordingNetworkManager::Call> calls = networks().Calls();
  const auto listed = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.name == "GetNetworksJson"; });
  ASSERT_NE(listed, calls.end());
  EXPECT_EQ(listed->args, ParseJson("[true, false]")) << "ignored networks are listed too";
}

// ---- Peer tunnels

networksharing::ShareTunnelMessage SharingTunnel(const std::string& second_part) {
  networksharing::ShareTunnelMessage tunnel;
  tunnel.peer_adapter_guid = std::string(kSharingPeer) + "/" + second_part;
  if (second_part != "proxy") tunnel.tunnel_address = rtc::SocketAddress("192.168.1.20", 9441);
  rtc::IPFromString("192.168.1.20", &tunnel.network.ip);
  tunnel.network.description = "eth0";
  tunnel.network.proxyUrl = "socks5://192.168.1.20:1080";
  tunnel.local_interface = "eth0";
  return tunnel;
}

class SharingPeerTunnelsTest : public SharingMessagesTest {
 protected:
  SharingPeerTunnelsTest() {
    // The server's candidate gives the channel its session token.
    channel().AddRemoteCandidate(rtc::SocketAddress("203.0.113.1", 443), "udp", "session-token", false, false, "");
    channel().ClearCalls();
    networks().ClearCalls();
  }
  void Post(uint32_t id, const networksharing::ShareTunnelMessage& tunnel) {
    brevanto::PostToMain(id, std::make_unique<networksharing::ShareTunnelMessage>(tunnel));
    Run(1);
  }
  std::vector<std::string> Candidates() {
    std::vector<std::string> texts;
    for (const cricket::Candidate& candidate : channel().RemoteCandidates("udp", AF_INET)) {
      texts.push_back(candidate.address().ToString());
    }
    return texts;
  }
  bool HasShareNetwork(const std::string& guid) { return networks().GetNetworkData(nullptr, guid, AF_UNSPEC, ""); }
};

TEST_F(SharingPeerTunnelsTest, AnOpenedTunnelBecomesAShareNetworkAndWhileConnectedACandidate) {
  for (bool active : {false, true}) {
    channel().active = active;
    channel().ClearCalls();
    networks().ClearCalls();
    const networksharing::ShareTunnelMessage tunnel = SharingTunnel(active ? "2" : "1");
    Post(brevanto::MSG_NETWORKSHARING_CLIENT_TUNNEL_OPENED, tunnel);
    const std::vector<RecordingNetworkManager::Call> created = networks().Calls();
    ASSERT_EQ(created.size(), 1u) << active;
    EXPECT_EQ(created[0].name, "CreateShareNetwork");
    EXPECT_EQ(created[0].args[0].asString(), tunnel.peer_adapter_guid);
    EXPECT_EQ(created[0].args[1].asInt(), rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT);
    EXPECT_EQ(created[0].args[2].asString(), "eth0") << "reached through the local interface";
    EXPECT_TRUE(HasShareNetwork(tunnel.peer_adapter_guid)) << active;
    const auto added = channel().CallsTo("AddRemoteCandidateWithCurrentToken");
    if (!active) {
      EXPECT_TRUE(added.empty()) << "an idle channel takes the tunnel at its next connect";
      EXPECT_EQ(Candidates(), (std::vector<std::string>{"203.0.113.1:443"}));
      continue;
    }
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].args, ParseJson(std::string(R"(["192.168.1.20:9441", "udp", false, true, ")") +
                                       tunnel.peer_adapter_guid + "\"]"));
    EXPECT_EQ(Candidates(), (std::vector<std::string>{"203.0.113.1:443", "192.168.1.20:9441"}));
  }
}

TEST_F(SharingPeerTunnelsTest, AClosedTunnelTakesItsCandidateAndShareNetworkAway) {
  channel().active = true;
  const networksharing::ShareTunnelMessage tunnel = SharingTunnel("1");
  Post(brevanto::MSG_NETWORKSHARING_CLIENT_TUNNEL_OPENED, tunnel);
  ASSERT_TRUE(HasShareNetwork(tunnel.peer_adapter_guid));
  ASSERT_EQ(Candidates().size(), 2u);
  LogCapture log;
  Post(brevanto::MSG_NETWORKSHARING_CLIENT_TUNNEL_CLOSED, tunnel);
  EXPECT_FALSE(HasShareNetwork(tunnel.peer_adapter_guid));
  EXPECT_EQ(Candidates(), (std::vector<std::string>{"203.0.113.1:443"}));
  EXPECT_TRUE(log.Contains("Client removing share tunnel 192.168.1.20:9441"));
}

TEST_F(SharingPeerTunnelsTest, AHostsProxyIsAShareNetworkButNeverACandidate) {
  channel().active = true;
  const networksharing::ShareTunnelMessage proxy = SharingTunnel("proxy");
  LogCapture log;
  Post(brevanto::MSG_NETWORKSHARING_CLIENT_TUNNEL_OPENED, proxy);
  EXPECT_TRUE(HasShareNetwork(proxy.peer_adapter_guid));
  EXPECT_TRUE(channel().CallsTo("AddRemoteCandidateWithCurrentToken").empty());
  EXPECT_TRUE(log.Contains("Client creating curl request proxy with " + proxy.peer_adapter_guid + " on 192.168.1.20"));

  // A tunnel of the same host is a candidate; closing the proxy leaves it.
  const networksharing::ShareTunnelMessage tunnel = SharingTunnel("1");
  Post(brevanto::MSG_NETWORKSHARING_CLIENT_TUNNEL_OPENED, tunnel);
  ASSERT_EQ(Candidates().size(), 2u);
  Post(brevanto::MSG_NETWORKSHARING_CLIENT_TUNNEL_CLOSED, proxy);
  EXPECT_FALSE(HasShareNetwork(proxy.peer_adapter_guid));
  EXPECT_TRUE(HasShareNetwork(tunnel.peer_adapter_guid));
  EXPECT_EQ(Candidates().size(), 2u);
  EXPECT_TRUE(log.Contains("Client removing curl request proxy " + proxy.peer_adapter_guid));
}

TEST_F(SharingPeerTunnelsTest, SignalsRaisedOnAnotherThreadAreHandledOnMain) {
  channel().active = true;
  std::vector<bool> on_main;
  channel().on_call = [&](const std::string& name) {
    if (name == "AddRemoteCandidateWithCurrentToken") on_main.push_back(rtc::Thread::Current() == &main_);
  };
  std::unique_ptr<rtc::Thread> sharing = rtc::Thread::Create();
  sharing->SetName("sharing-test", nullptr);
  ASSERT_TRUE(sharing->Start());
  const networksharing::ShareTunnelMessage tunnel = SharingTunnel("1");
  sharing->BlockingCall([&] { controller().SignalNetworkSharingClientTunnelOpened(tunnel); });
  EXPECT_FALSE(HasShareNetwork(tunnel.peer_adapter_guid)) << "nothing happens on the signalling thread";
  Run(1);
  EXPECT_EQ(on_main, std::vector<bool>{true});
  EXPECT_TRUE(HasShareNetwork(tunnel.peer_adapter_guid));

  sharing->BlockingCall([&] { controller().SignalNetworkSharingClientTunnelClosed(tunnel); });
  EXPECT_TRUE(HasShareNetwork(tunnel.peer_adapter_guid));
  Run(1);
  EXPECT_FALSE(HasShareNetwork(tunnel.peer_adapter_guid));
  sharing->Stop();
  channel().on_call = nullptr;
}

}  // namespace
}  // namespace brevanto_test
