#ifndef TESTS_APP_ENGINE_ENGINE_TEST_SUPPORT_H_
#define TESTS_APP_ENGINE_ENGINE_TEST_SUPPORT_H_

#include <memory>
#include <string>

#include "app/api/websocket_server.h"
#include "app/engine/component_factory.h"
#include "app/packetpath/appmonitor.h"
#include "base/process_paths.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace brevanto_test {

// What an initialised engine writes to: fresh data and log folders and a settings store in
// them, all gone at the end of the scope.
class EngineTestFolders {
 public:
  EngineTestFolders() {
    setPersistentDataPath(dir_.path().c_str());
    setTemporaryDataPath(dir_.path().c_str());
    brevanto::settings::Instance(dir_.File("settings.txt"));
  }
  ~EngineTestFolders() {
    brevanto::settings::overrideSaveHandler(brevanto::settings::SaveHandler());
    brevanto::settings::Deinit();
    setPersistentDataPath("");
    setTemporaryDataPath("");
  }
  EngineTestFolders(const EngineTestFolders&) = delete;
  EngineTestFolders& operator=(const EngineTestFolders&) = delete;

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// The engine's real components, but no local API server and no watchdog: an engine whose
// loop a test drives by hand, on a fake clock if it likes.
class QuietEngineFactory : public brevanto::EngineComponentFactory {
 public:
  std::unique_ptr<brevanto::WebsocketServer> CreateApiServer(const std::string&, uint16_t,
                                                             const std::string&) override {
    return nullptr;
  }
  brevanto::AppMonitor* CreateAppMonitor() override { return nullptr; }
};

// Whether `name` is an event the engine sends on its own while it runs: the real adapter
// manager reports the machine's interfaces whenever it enumerates them, each network change
// starts a captive-portal check that reports its results, the local proxy reports its
// state and its adapters' quality, and network sharing reports each discovery window that its
// timers open and close.
inline bool IsBackgroundEngineEvent(const std::string& name) {
  return name == "report_networks" || name == "report_new_adapter_detected" || name == "report_captive_networks" ||
         name == "report_cplogin_network" || name == "kestoran_report_stats" ||
         name == "report_networksharing_discovery";
}

}  // namespace brevanto_test

#endif  // TESTS_APP_ENGINE_ENGINE_TEST_SUPPORT_H_
