/*
 * Works out where the application keeps its data, its group files and its settings, creating the
 * data folder on demand and placing the settings suite in the folder that holds the standard
 * defaults.
 */
#include "desktop/app_folders.h"

#include <sys/stat.h>

#include <filesystem>

#include "PacketTunnel/log_file.h"
#include "app/hostbridge/paths.h"
#include "clientsdk/connection/client_process.h"
#include "desktop/settings/brevanto_settings.h"
#include "foundation/defaults_store.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

constexpr char kDataFolderName[] = "brevanto-app";

}  // namespace

std::string appDataFolder() {
  const std::string folder = xdgBaseFolder("XDG_DATA_HOME", "/.local/share") + "/" + kDataFolderName;
  std::error_code error;
  // True only when a folder was newly made, so an existing one keeps its permissions. A failure
  // here or in the next call is logged, and the path is returned all the same.
  if (std::filesystem::create_directories(folder, error)) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  }
  if (error)
    foundation::SystemLog::write("Could not create directory at path: " + folder + ". Error: " + error.message());
  return folder;
}

std::string appGroupFolder() { return groupContainerPath(); }

std::shared_ptr<foundation::DefaultsStore> appStandardDefaults() { return client::standardDefaults(); }

std::shared_ptr<foundation::DefaultsStore> openSettingsSuite() {
  const std::string folder = std::filesystem::path(appStandardDefaults()->path()).parent_path().string();
  auto suite = std::make_shared<foundation::DefaultsStore>(folder, BrevantoSettings::kSuiteName);
  return suite->usable() ? suite : nullptr;
}

void configureAppLogger() { Logger::setSharedFolders({appDataFolder(), appGroupFolder()}); }

}  // namespace brevanto::desktop
