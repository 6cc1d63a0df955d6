// The real engine's start from the settings files it finds: none, a plain JSON file of an
// older layout, and a truncated file with its backups. What is written back to disk and what
// the local API's clients are told.

#include <gtest/gtest.h>
#include <json/value.h>

#include <map>
#include <memory>
#include <string>

#include "app/api/websocket_event_protocol.h"
#include "app/engine/brevanto.h"
#include "app/packetpath/appmonitor.h"
#include "app/settings/settings_loader_test_support.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/json_text.h"
#include "support/temp_dir.h"

namespace brevanto_test {
namespace {

namespace keys = brevanto::brevantosettings;

// A settings file as the store writes it: the envelope of the compact document.
std::string EnvelopedSettingsFile(const std::string& document_json) {
  // The document is parsed and written again before it is enciphered, so line breaks in a test's
  // raw string do not reach the file. The key folder has to be set first, which the fixture's
  // constructor has done by the time a test body runs.
  return PresetJsonText(::secureEncryptString(PresetJsonText(ParseJson(document_json)))) + "\n";
}

// An engine started from the settings files a test leaves in a fresh folder.
class EngineSettingsStartTest : public ::testing::Test {
 protected:
  // The key folder, the data paths and the event queue belong to the process and not to this
  // object. They are set before the test body writes files or starts the engine, and the
  // destructor resets them.
  EngineSettingsStartTest() {
    brevanto::setCryptoKeyFolder(SharedKeyFolder());
    setPersistentDataPath(dir_.path().c_str());
    setTemporaryDataPath(dir_.path().c_str());
    monitor_.SetAbortsEnabled(false);
    brevanto::WebsocketEventProtocol::initialize();
    // The queue is opened before the engine exists, and Start later drains it by the number kept
    // here.
    queue_ = brevanto::WebsocketEventProtocol::setupQueue();
  }
  ~EngineSettingsStartTest() override {
    // The global pointer is cleared first, so that nothing that runs while the engine goes down
    // reaches the monitor through it.
    brevanto::AppMonitor::pInstance_.store(nullptr);
    // The engine is destroyed by hand, ahead of the event protocol and the store. As a plain
    // member it would go after this body, when both have been shut down.
    engine_.reset();
    brevanto::WebsocketEventProtocol::cleanup();
    brevanto::settings::overrideSaveHandler(brevanto::settings::SaveHandler());
    // Deinit can write the document once more, so it runs while the key folder is still set; dir_
    // outlives this body as a member.
    brevanto::settings::Deinit();
    setPersistentDataPath("");
    setTemporaryDataPath("");
    brevanto::setCryptoKeyFolder(std::string());
  }

  std::string SettingsFile() const { return dir_.File("settings.txt"); }

  // Opens the store on the folder's files and starts the engine; returns the events of the
  // start, by name (the last of each), once the debounced ones are out.
  std::map<std::string, Json::Value> Start() {
    // The store keeps the path of its first opening and ignores later ones, so it is opened here
    // before the engine can ask for it.
    brevanto::settings::Instance(SettingsFile());
    engine_ = std::make_unique<brevanto::Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    brevanto::Brevanto::pInstance_ = engine_.get();
    // The storage has to be in place before Initialize, which moves the secrets of an older
    // settings file into it.
    engine_->SetSettingsSecureStorage(&storage_);
    engine_->Initialize(false);
    // Thirty steps of 100 ms make three seconds of fake time. Small steps matter: a task that runs
    // in one step can post a delayed one, which then falls due in a later step. ProcessMessages(0)
    // does not wait.
    for (int i = 0; i < 30; ++i) {
      clock_.AdvanceTimeMillis(100);
      main_.ProcessMessages(0);
    }
    std::map<std::string, Json::Value> events;
    // An empty text means that the queue is drained and ends the loop. An event is an array of its
    // name and its payload.
    for (std::string text; !(text = brevanto::WebsocketEventProtocol::popEvent(queue_)).empty();) {
      const Json::Value event = ParseJson(text);
      events[event[0].asString()] = event[1];
    }
    return events;
  }

  // The document on disk once the deferred save the start asked for has run.
  Json::Value SavedDocument() {
    // The empty path stands for the store's own file, which is settings.txt because Start gives no
    // secondary file. The file is then read again from disk, so tests compare what was written and
    // not the document in memory.
    brevanto::settings* store = brevanto::settings::Instance();
    EXPECT_TRUE(store->saveImmediate(std::string(), true));
    return store->read(SettingsFile());
  }

  // Members are destroyed in reverse order, so the folder declared first outlives what may still
  // use its files. The fake clock comes before the thread and the engine, which then take their
  // times from it.
  TempDir dir_;
  QuietEngineFactory factory_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  brevanto::AppMonitor monitor_;
  uint8_t queue_ = 0;
  MemorySecureStorage storage_;
  std::unique_ptr<brevanto::Brevanto> engine_;
};

// What every start publishes, whatever the document held.
void ExpectStartEvents(const std::map<std::string, Json::Value>& events) {
  // The map has one entry per name, so a count of 1 means that the event came at least once, not
  // exactly once.
  for (const char* name :
       {"report_privacy_settings", "report_dev_settings", "report_non_vpn_apps", "report_log_settings",
        "report_feature_flags", "report_firewall_settings", "report_streaming_settings", "report_vendor_local_settings",
        "report_vendor_remote_settings", "report_vendor_user_data", "report_default_brevanto_settings",
        "report_directory_settings", "report_connection_settings", "report_server_settings"}) {
    EXPECT_EQ(events.count(name), 1u) << name;
  }
}

// Without a file the start has to supply the document itself: the events carry default values, and
// the saved document is at version 6 at once.
TEST_F(EngineSettingsStartTest, EmptyFolder) {
  const std::map<std::string, Json::Value> events = Start();
  ExpectStartEvents(events);
  EXPECT_EQ(events.at("report_connection_settings")["algorithm"], Json::Value("STR"));
  EXPECT_EQ(events.at("report_privacy_settings")["ipleak"], Json::Value(false));

  const Json::Value saved = SavedDocument();
  EXPECT_EQ(saved[keys::SETTINGS_VERSION], Json::Value(6));
  // False because no user name and password exist; the migration test gets true from the
  // credentials in its file.
  EXPECT_EQ(saved[keys::ALLOW_CONNECT], Json::Value(false));
  EXPECT_TRUE(saved[keys::CONNECTION_SETTINGS][keys::CONNECTION_FIXED_DELAY].isUInt()) << "written by the loader";
  EXPECT_EQ(saved[keys::LOCAL_PROXY_SETTINGS][keys::LOCAL_PROXY_MATCHMODE], Json::Value("allowlist"));
}

// Takes a version 2 document to version 6. The language and the directory's name survive, the
// latter under a new member; the algorithm, the transport mode, the leak switch and the match mode
// come out changed; the login data leaves the document.
TEST_F(EngineSettingsStartTest, PlainJsonFileOfAnOlderLayoutIsMigrated) {
  // The literal is split so that the password can be enciphered with the present key at run time.
  ASSERT_TRUE(WriteFileText(SettingsFile(), R"({"settings_version":2,
      "connection_settings":{"algorithm":"VMM","transport_mode":"websocket","language":"de"},
      "privacy_settings":{"ipleak":true},"directory_url":"old.example",
      "login_settings":{"username":"user@example.com","password":")" +
                                                encryptString("pw", false, -1) + R"("},
      "local_proxy_settings_v3":{"matchMode":"whitelist"}})"));
  const std::map<std::string, Json::Value> events = Start();
  ExpectStartEvents(events);
  EXPECT_EQ(events.at("report_connection_settings")["algorithm"], Json::Value("STR"));
  EXPECT_EQ(events.at("report_connection_settings")["transport_mode"], Json::Value("https"));
  EXPECT_EQ(events.at("report_privacy_settings")["ipleak"], Json::Value(false));
  EXPECT_EQ(events.at("report_directory_settings")["domain"], Json::Value("old.example"));

  const Json::Value saved = SavedDocument();
  EXPECT_EQ(saved[keys::SETTINGS_VERSION], Json::Value(6));
  EXPECT_EQ(saved[keys::CONNECTION_SETTINGS][keys::LANGUAGE], Json::Value("de"));
  EXPECT_EQ(saved[keys::DIRECTORY_DOMAIN], Json::Value("old.example"));
  EXPECT_FALSE(saved.isMember("directory_url"));
  EXPECT_FALSE(saved.isMember("login_settings")) << "its secrets are in secure storage";
  EXPECT_EQ(saved[keys::ALLOW_CONNECT], Json::Value(true)) << "a user name and password are saved";
  EXPECT_EQ(saved[keys::LOCAL_PROXY_SETTINGS][keys::LOCAL_PROXY_MATCHMODE], Json::Value("allowlist"));
  // The file held the enciphered form, so plain "pw" shows that it was deciphered before it was
  // handed to the storage.
  EXPECT_EQ(storage_.records[keys::Secure::PASSWORD], "pw");
  // Reads the raw text, because the store's own read would decipher it and could not show whether
  // the name is hidden.
  const std::string file = ReadFileText(SettingsFile());
  EXPECT_EQ(file.find("user@example.com"), std::string::npos) << "the file is enveloped now";
}

// Half an envelope does not parse, so the start has to look at the backups. The two differ in
// content: the last good write has the language "fr" and the last good read has none, so "fr"
// shows which one is tried first.
TEST_F(EngineSettingsStartTest, TruncatedFileFallsBackToItsBackup) {
  const std::string good = EnvelopedSettingsFile(R"({"settings_version":6,
      "connection_settings":{"language":"fr","algorithm":"RR"},"kestoran_settings":{"routing_mode":"single"}})");
  ASSERT_TRUE(WriteFileText(SettingsFile(), good.substr(0, good.size() / 2)));
  ASSERT_TRUE(WriteFileText(SettingsFile() + ".lastGoodWrite", good));
  ASSERT_TRUE(WriteFileText(SettingsFile() + ".lastGoodRead", EnvelopedSettingsFile(R"({"settings_version":6})")));
  const std::map<std::string, Json::Value> events = Start();
  ExpectStartEvents(events);
  EXPECT_EQ(events.at("report_connection_settings")["language"], Json::Value("fr"));
  // RR stays because the document is already at version 6, whereas the VMM of the version 2 file
  // was replaced.
  EXPECT_EQ(events.at("report_connection_settings")["algorithm"], Json::Value("RR"));

  const Json::Value saved = SavedDocument();
  EXPECT_EQ(saved[keys::CONNECTION_SETTINGS][keys::LANGUAGE], Json::Value("fr"));
  EXPECT_EQ(saved[keys::KESTORAN_SETTINGS][keys::KESTORAN_ROUTING_MODE], Json::Value("single"))
      << "a version 6 document keeps its routing mode";
  EXPECT_EQ(saved[keys::PRIVACY_SETTINGS][keys::PRIVACY_DNSLEAK], Json::Value(true)) << "defaults filled in";
}

}  // namespace
}  // namespace brevanto_test
