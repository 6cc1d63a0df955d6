#ifndef CLIENTSDK_CONNECTION_CLIENT_PROCESS_H_
#define CLIENTSDK_CONNECTION_CLIENT_PROCESS_H_

#include <memory>

namespace foundation {
class DefaultsStore;
}

// What the client layer knows of the process that loaded it: its role, its standard user
// defaults and the activation notices that the desktop program posts. Any thread.
namespace brevanto::client {

// The desktop application or the tunnel host (the stand-in for the packet-tunnel extension).
enum class ProcessRole { application, tunnelHost };

// Set once by the program, before the command handler or the socket client is first used;
// a later call that names another role is ignored with a log line. Until then the role is
// the application's.
void setProcessRole(ProcessRole role);
ProcessRole processRole();

// The standard user defaults of the process: the domain "defaults" in
// $XDG_CONFIG_HOME/brevanto (else ~/.config/brevanto), made on first use, unless the program
// put another domain in its place first.
std::shared_ptr<foundation::DefaultsStore> standardDefaults();
void setStandardDefaults(std::shared_ptr<foundation::DefaultsStore> defaults);

// Application activation, posted by the desktop program on the default notification center.
inline constexpr char kApplicationDidBecomeActive[] = "applicationDidBecomeActive";
inline constexpr char kApplicationWillBecomeActive[] = "applicationWillBecomeActive";
inline constexpr char kApplicationWillResignActive[] = "applicationWillResignActive";
inline constexpr char kApplicationDidResignActive[] = "applicationDidResignActive";

}  // namespace brevanto::client

#endif  // CLIENTSDK_CONNECTION_CLIENT_PROCESS_H_
