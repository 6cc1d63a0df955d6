/*
 * Holds the process-wide role and defaults store behind one mutex, with a fallback for each when
 * the program has set nothing. Callers get copies, so a later setter does not reach what they
 * already hold.
 */
#include "clientsdk/connection/client_process.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/hostbridge/paths.h"
#include "foundation/defaults_store.h"
#include "foundation/system_log.h"

namespace brevanto::client {
namespace {

constexpr char kDefaultsFolder[] = "brevanto";
constexpr char kDefaultsDomain[] = "defaults";

std::mutex g_mutex;
std::optional<ProcessRole> g_role;                          // guarded by g_mutex
std::shared_ptr<foundation::DefaultsStore> g_defaults;      // guarded by g_mutex

const char* RoleName(ProcessRole role) { return role == ProcessRole::application ? "application" : "tunnel host"; }

}  // namespace

void setProcessRole(ProcessRole role) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_role && *g_role != role) {
    foundation::SystemLog::write(std::string("The process role is already ") + RoleName(*g_role) + "; not changing it to " +
                                 RoleName(role));
    return;
  }
  g_role = role;
}

ProcessRole processRole() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The fallback is not recorded, so a role set afterwards is still accepted. BrevantoSocket
  // copies the role when constructed and does not see that change.
  return g_role.value_or(ProcessRole::application);
}

std::shared_ptr<foundation::DefaultsStore> standardDefaults() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_defaults) {
    const std::string folder = xdgBaseFolder("XDG_CONFIG_HOME", "/.config") + "/" + kDefaultsFolder;
    g_defaults = std::make_shared<foundation::DefaultsStore>(folder, kDefaultsDomain);
  }
  return g_defaults;
}

void setStandardDefaults(std::shared_ptr<foundation::DefaultsStore> defaults) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Null is allowed: the next standardDefaults call then builds the standard store again.
  g_defaults = std::move(defaults);
}

}  // namespace brevanto::client
