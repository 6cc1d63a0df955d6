#ifndef DESKTOP_APP_FOLDERS_H_
#define DESKTOP_APP_FOLDERS_H_

#include <memory>
#include <string>

namespace foundation {
class DefaultsStore;
}

// The desktop application's folders and defaults domains. None of them lies inside the
// tunnel host's data folder, which a settings wipe empties. Any thread.
namespace brevanto::desktop {

// The application's log name (the tunnel host's is kHostLogName).
inline constexpr char kAppLogName[] = "Container";

// The application's data folder, $XDG_DATA_HOME/brevanto-app (else
// ~/.local/share/brevanto-app), made 0700 when missing: its log files, the collected
// extension logs and temporary bundles.
std::string appDataFolder();
// The application group's folder, shared with the tunnel host.
std::string appGroupFolder();
// The standard defaults of the process (the client layer's standard domain).
std::shared_ptr<foundation::DefaultsStore> appStandardDefaults();
// The settings suite "group.com.quindlevar.Brevanto", a domain of its own beside the standard
// one, opened afresh; null when it cannot be used.
std::shared_ptr<foundation::DefaultsStore> openSettingsSuite();
// Points the shared Logger at the data folder and the group folder; call before it is
// first used.
void configureAppLogger();

}  // namespace brevanto::desktop

#endif  // DESKTOP_APP_FOLDERS_H_
