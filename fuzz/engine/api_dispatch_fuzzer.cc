// A local program's command text to the local API's real dispatch: the event protocol parses
// it within the command limits, picks the callbacks registered under its name from the API
// module's whole command table, and each callback reads its payload and posts its record to
// the engine's "main" thread. The engine is built as the API command tests build it; what the
// commands post is taken off its queue unhandled (handling reaches the network and the
// process's exit) and freed, so that a leaked or broken record shows.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/api/brevanto_api.h"
#include "app/api/websocket_event_protocol.h"
#include "app/api/websocket_server.h"
#include "app/engine/brevanto.h"
#include "app/engine/component_factory.h"
#include "app/packetpath/appmonitor.h"
#include "app/service/remote_config.h"
#include "base/process_paths.h"
#include "networksharing/share_controller.h"
#include "rtc_base/thread.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"

namespace {

// The engine's real components, but no API module, server, watchdog or sharing controller of
// its own: the target holds the API module.
class BareFactory : public brevanto::EngineComponentFactory {
 public:
  std::unique_ptr<brevanto::WebsocketServer> CreateApiServer(const std::string&, uint16_t,
                                                             const std::string&) override {
    return nullptr;
  }
  brevanto::AppMonitor* CreateAppMonitor() override { return nullptr; }
  std::unique_ptr<brevanto::BrevantoAPI> CreateApi() override { return nullptr; }
  std::unique_ptr<networksharing::ShareController> CreateShareController(rtc::Thread*, uint16_t) override {
    return nullptr;
  }
};

std::string folder;
// These stay for the life of the process: destroying them at exit would race the static
// objects they use.
rtc::AutoThread* main_thread = nullptr;
BareFactory* factory = nullptr;
brevanto::Brevanto* engine = nullptr;
brevanto::BrevantoAPI* api = nullptr;

void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// What the command posted, freed unhandled.
void DropPosted() {
  rtc::Message msg;
  for (int i = 0; i < 100000 && main_thread->Get(&msg, 0, false); ++i) delete msg.pdata;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm")
                                                         : std::filesystem::temp_directory_path().string()) +
                        "/brevanto-fuzz-api-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::fprintf(stderr, "api dispatch: no temporary folder\n");
    __builtin_trap();
  }
  folder = pattern;
  std::atexit(RemoveFolder);
  setPersistentDataPath(folder.c_str());
  setTemporaryDataPath(folder.c_str());
  brevanto::settings::Instance(folder + "/settings.txt");
  main_thread = new rtc::AutoThread();
  brevanto::WebsocketEventProtocol::clearCallbacks();
  brevanto::WebsocketEventProtocol::initialize();
  factory = new BareFactory();
  engine = new brevanto::Brevanto("127.0.0.1", 9330, 9440, factory);
  brevanto::Brevanto::pInstance_ = engine;
  engine->Initialize(false);
  engine->remote_config()->SetEnabled(false);
  // Only the commands post to "main" from here on.
  engine->GetTransportChannel()->GetNetworkManager()->StopUpdating();
  main_thread->ProcessMessages(0);
  DropPosted();
  api = new brevanto::BrevantoAPI();
  api->Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brevanto::WebsocketEventProtocol::deliverEvent(std::string(reinterpret_cast<const char*>(data), size));
  DropPosted();
  return 0;
}
