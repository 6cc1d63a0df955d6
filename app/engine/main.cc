// The daemon thread: process set-up, the engine's life on the thread "main", and the
// tear-down.

#include "app/engine/main.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/engine/brevanto.h"
#include "app/hostbridge/host_bridge.h"
#include "base/log_helpers.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "base/test_env.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/pathname.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"
#include "rtc_base/unix_filesystem.h"
#include "settings/settings.h"

namespace {

constexpr size_t kPathBufferSize = 512;

// The local API listens on loopback only.
constexpr char wsIP[] = "127.0.0.1";
constexpr bool wantProcessAsHighPriority = true;

// Written by startDaemon before the daemon thread starts, read only by that thread after.
char resourcePath[kPathBufferSize] = {};
char persistentDataPath[kPathBufferSize] = {};
char temporaryDataPath[kPathBufferSize] = {};
uint16_t wsPort = 9330;
uint16_t pasPort = 65535;
bool suppressStartupConnect = false;

int32_t currentDaemonState = kDaemonNeverStarted;  // guarded by StartDaemonCrit()

rtc::RecursiveCriticalSection& StartDaemonCrit() {
  static rtc::RecursiveCriticalSection* crit = new rtc::RecursiveCriticalSection();
  return *crit;
}

void SetDaemonState(int32_t state) {
  int32_t previous;
  {
    rtc::CritScope lock(&StartDaemonCrit());
    previous = currentDaemonState;
    currentDaemonState = state;
  }
  RTC_LOG(LS_INFO) << "Daemon state changed from " << previous << " to " << state;
}

// The daemon thread; its Run is the daemon's body. One per process run; it lives on after
// the run so that the host can still ask about it.
class BrevantoDaemon : public rtc::Thread {
 public:
  BrevantoDaemon() : rtc::Thread(rtc::CreateDefaultSocketServer()) {}
  void Run() override { daemonMain(); }
};

// Copies `path` into `buffer` when it fits with its terminating zero; else leaves it.
void TakePath(char (&buffer)[kPathBufferSize], const char* path) {
  if (path && std::strlen(path) < kPathBufferSize) std::memcpy(buffer, path, std::strlen(path) + 1);
}

// Sets a process folder from the daemon's buffer, or from the host's discovery when empty.
void SetPath(void (*set)(const char*), const char* buffer, char* (*discover)()) {
  if (buffer[0]) {
    set(buffer);
    return;
  }
  char* discovered = discover();
  set(discovered);
  std::free(discovered);
}

std::string InFolder(const char* folder, const char* name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

}  // namespace

int startDaemon(const char* resource_path, const char* persistent_data_path, const char* temporary_data_path,
                uint16_t api_port, uint16_t sharing_port, bool suppress_startup_connect) {
  {
    rtc::CritScope lock(&StartDaemonCrit());
    if (currentDaemonState != kDaemonNeverStarted && currentDaemonState != kDaemonStopped) {
      return currentDaemonState;
    }
    currentDaemonState = kDaemonStarting;
  }
  TakePath(resourcePath, resource_path);
  TakePath(persistentDataPath, persistent_data_path);
  TakePath(temporaryDataPath, temporary_data_path);
  wsPort = api_port;
  pasPort = sharing_port;
  suppressStartupConnect = suppress_startup_connect;

  // Never deleted: the host may ask about the daemon until the process ends.
  auto* daemon = new BrevantoDaemon();
  daemon->SetName("dthread", daemon);
  daemon->Start();
  return 0;
}

bool daemonStopped() {
  const int32_t state = daemonState();
  return state == kDaemonNeverStarted || state == kDaemonStopped;
}

int32_t daemonState() {
  rtc::CritScope lock(&StartDaemonCrit());
  return currentDaemonState;
}

void setupSettings() {
  // The settings live in the data folder only: a copy among the logs would be collected with
  // them and outlive a settings wipe.
  brevanto::settings::Instance(InFolder(getPersistentDataPath(), "settings.txt"), std::string());
}

void writeVersionFile() {
  const std::string path = InFolder(getPersistentDataPath(), "VERSION");
  RTC_LOG(LS_INFO) << "writing version file to " << path;
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    RTC_LOG(LS_ERROR) << "not able to write version file to " << path;
    return;
  }
  std::fprintf(file, "%s.%s\nBrevanto\nOSX\n%s\n%s\n", brevanto::Brevanto::VERSION_STRING, brevanto::BUILD_NUMBER,
               QUINDLEVAR_GIT_BRANCH, QUINDLEVAR_GIT_REV);
  if (std::fclose(file) != 0) RTC_LOG(LS_ERROR) << "not able to write version file to " << path;
}

void daemonMain() {
  rtc::Thread* self = rtc::Thread::Current();
  self->SetName("main", self);
  TestEnv::Instance();
  TestEnv::InitializeTestVariables();
  SetDaemonState(kDaemonSettingUp);

  SetPath(setResourcePath, resourcePath, discoverResourcePath);
  SetPath(setPersistentDataPath, persistentDataPath, discoverPersistentDataPath);
  SetPath(setPrivateDataPath, "", discoverPrivateDataPath);
  SetPath(setTemporaryDataPath, temporaryDataPath, discoverTemporaryDataPath);

  rtc::InitializeSSL();
  // Every folder is there before anything opens a file in it: the usage database in the
  // private folder opens while the engine is built, long before the device key is made.
  rtc::UnixFilesystem* fs = rtc::Filesystem::GetFilesystem();
  for (const char* folder : {getPersistentDataPath(), getTemporaryDataPath(), getPrivateDataPath()}) {
    if (folder[0] && !fs->CreateFolder(rtc::Pathname(InFolder(folder, "")), 0700)) {
      RTC_LOG(LS_ERROR) << "Could not create folder " << folder;
    }
  }
  // The settings' secrets are sealed with the device key, which lives in the private folder.
  brevanto::setCryptoKeyFolder(getPrivateDataPath());

  setupSettings();
  setupLogging(brevanto::LOG_FILE_PREFIX);
  writeVersionFile();
  curl_global_init(CURL_GLOBAL_ALL);

  RTC_LOG(LS_INFO) << "Using resource path " << getResourcePath();
  RTC_LOG(LS_INFO) << "Using data path " << getPersistentDataPath();
  RTC_LOG(LS_INFO) << "Using log path " << getTemporaryDataPath();

  if (wantProcessAsHighPriority) {
    if (setpriority(PRIO_PROCESS, 0, -10) == 0) {
      RTC_LOG(LS_INFO) << "Set main thread priority";
    } else {
      RTC_LOG(LS_INFO) << "Failed to set main thread priority";
    }
  }

  brevanto::Brevanto* engine = brevanto::Brevanto::pInstance_.load();
  if (!engine) {
    RTC_LOG(LS_INFO) << "Creating new Brevanto instance";
    engine = new brevanto::Brevanto(wsIP, wsPort, pasPort);
    brevanto::Brevanto::pInstance_.store(engine);
  } else {
    RTC_LOG(LS_ERROR) << "Trying to create Brevanto instance when one already exists";
  }
  // The engine announces its readiness once its local API listens.
  engine->Initialize(suppressStartupConnect);
  SetDaemonState(kDaemonRunning);

  self->ProcessMessages(rtc::Thread::kForever);

  SetDaemonState(kDaemonTearingDown);
  RTC_LOG(LS_INFO) << "Exiting from main thread";
  RTC_LOG(LS_INFO) << "Deleting brevanto object";
  delete engine;
  RTC_LOG(LS_INFO) << "Stopping settings";
  brevanto::settings::Deinit();
  RTC_LOG(LS_INFO) << "Cleaning up curl";
  curl_global_cleanup();
  RTC_LOG(LS_INFO) << "Removing log stream";
  teardownLogging();
  SetDaemonState(kDaemonStopped);
}
