// A settings file's bytes to the engine's start: when the store opens them, the schema
// migration and then the whole settings loader run over the document, as at every start of the
// engine. Neither may throw or trip a sanitizer, and the document they leave must save to a
// file that opens again and saves as the same document. One engine serves every input; secure
// storage is in memory and emptied before each input. Files live in a fresh folder, on
// /dev/shm where it exists.

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "app/api/websocket_event_protocol.h"
#include "app/api/websocket_server.h"
#include "app/engine/brevanto.h"
#include "app/engine/component_factory.h"
#include "app/packetpath/appmonitor.h"
#include "app/usage/brevanto_db.h"
#include "app/usage/session_report_source.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "base/secure_storage_provider.h"
#include "rtc_base/thread.h"
#include "settings/settings.h"
#include "tests/support/memory_secure_storage.h"

namespace brevanto {

// The start-up steps that are private to the engine (a friend of it).
class SettingsLoaderTestPeer {
 public:
  explicit SettingsLoaderTestPeer(Brevanto& engine) : engine_(engine) {}
  void Migrate() {
    rtc::CritScope lock(&engine_.stateLock);
    engine_.initializeSettings();
  }
  void Load() {
    bool found = false;
    engine_.loadSettings(found);
  }
  void ClearDirectoryCopies() {
    rtc::CritScope lock(&engine_.stateLock);
    engine_.directoryOverrideUrl.clear();
    engine_.directoryGatewayUri.clear();
  }

 private:
  Brevanto& engine_;
};

}  // namespace brevanto

namespace {

using MemoryStorage = brevanto_test::MemorySecureStorage;

class NoSessions : public brevanto::SessionReportSource {
 public:
  uint64_t getMostRecentSessionId() override { return 0; }
  Json::Value getDisconnectReportsSince(uint64_t, uint32_t) override { return Json::Value(Json::arrayValue); }
};

// The engine's real components, but no local API server and no watchdog.
class QuietFactory : public brevanto::EngineComponentFactory {
 public:
  std::unique_ptr<brevanto::WebsocketServer> CreateApiServer(const std::string&, uint16_t,
                                                             const std::string&) override {
    return nullptr;
  }
  brevanto::AppMonitor* CreateAppMonitor() override { return nullptr; }
};

std::string folder;
uint8_t event_queue = 0;
// These stay for the life of the process: destroying them at exit would race the static
// objects they use.
rtc::AutoThread* main_thread = nullptr;
brevanto::AppMonitor* monitor = nullptr;
QuietFactory* factory = nullptr;
NoSessions* sessions = nullptr;
MemoryStorage* storage = nullptr;
brevanto::Brevanto* engine = nullptr;

void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void Fail(const char* what) {
  std::fprintf(stderr, "settings migration: %s\n", what);
  __builtin_trap();
}

// Messages and events the run left for the engine's loop, dropped unhandled.
void DropQueued() {
  rtc::Message msg;
  for (int i = 0; i < 100000 && main_thread->Get(&msg, 0, false); ++i) delete msg.pdata;
  for (int i = 0; i < 100000 && !brevanto::WebsocketEventProtocol::popEvent(event_queue).empty(); ++i) {
  }
}

// Deferred saves the run asked for are dropped, and one the database's thread is running ends
// before this returns: a save still running when the process exits would race the static
// objects it uses (the device key, the crypto library) as exit destroys them.
void SettleDatabaseThread() {
  brevanto::BrevantoDb* db = brevanto::BrevantoDb::_instance.load();
  if (!db) return;
  db->thread()->Clear(engine);
  db->thread()->BlockingCall([] {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm")
                                                         : std::filesystem::temp_directory_path().string()) +
                        "/brevanto-fuzz-migration-XXXXXX";
  if (!mkdtemp(pattern.data())) Fail("no temporary folder");
  folder = pattern;
  std::atexit(RemoveFolder);
  setPersistentDataPath(folder.c_str());
  setTemporaryDataPath(folder.c_str());
  brevanto::setCryptoKeyFolder(folder);
  brevanto::settings::Instance(folder + "/settings.txt");
  main_thread = new rtc::AutoThread();
  monitor = new brevanto::AppMonitor();
  monitor->SetAbortsEnabled(false);
  brevanto::WebsocketEventProtocol::initialize();
  event_queue = brevanto::WebsocketEventProtocol::setupQueue();
  storage = new MemoryStorage();
  factory = new QuietFactory();
  sessions = new NoSessions();
  engine = new brevanto::Brevanto("127.0.0.1", 9330, 9440, factory);
  brevanto::Brevanto::pInstance_ = engine;
  engine->SetSettingsSecureStorage(storage);
  engine->SetSessionReportSource(sessions);
  engine->Initialize(false);
  brevanto::AppMonitor::pInstance_.store(nullptr);
  DropQueued();
  SettleDatabaseThread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = folder + "/input.json";
  const std::string saved = folder + "/saved.json";
  const std::string again = folder + "/again.json";
  {
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  brevanto::settings* store = brevanto::settings::Instance();
  if (!store->open(input)) return 0;
  storage->records.clear();
  brevanto::SettingsLoaderTestPeer peer(*engine);
  peer.ClearDirectoryCopies();
  peer.Migrate();
  peer.Load();
  DropQueued();

  if (!store->saveImmediate(saved, true)) Fail("the migrated document does not save");
  const Json::Value document = store->read(saved);
  if (!document.isObject()) Fail("the saved file does not read as a document");
  if (!store->open(saved)) Fail("the saved file does not open");
  if (!store->saveImmediate(again, true) || store->read(again) != document) {
    Fail("the saved document saves as another one");
  }
  store->deleteAll(saved);
  store->deleteAll(again);
  SettleDatabaseThread();
  return 0;
}
