#ifndef APP_HOST_BRIDGE_H_
#define APP_HOST_BRIDGE_H_

#include <cstdint>
#include <string>

// What the engine asks of the program that hosts it: where its folders are, the clean-up
// of its log files, and the readiness notice. On Linux the host is the tunnel host
// program; the folders follow the XDG base directories for a user and the usual system
// folders for root.

// Newly allocated texts (free with free()); null only when allocation fails.
// The folder beside the host program's executable named "resources".
char* discoverResourcePath();
// "/var/lib/brevanto" for root; else $XDG_DATA_HOME/brevanto, or ~/.local/share/brevanto.
char* discoverPersistentDataPath();
// The empty text: the engine then keeps its logs in the persistent-data folder.
char* discoverTemporaryDataPath();
// "private" inside the process's persistent-data folder, so that the key store lives with
// the data it protects.
char* discoverPrivateDataPath();

namespace brevanto {

// The process notice the host waits for once the engine serves its API.
inline constexpr char kDaemonReadyNotification[] = "daemonReady";

// Deletes the oldest files of `folder` (not its subfolders) whose names begin with
// `prefix` and contain "." followed by `extension`, until `keep` remain; 0 keeps none.
// Oldest first is the rotating-log order (rotatingLogSort).
void cleanupOldLogs(const char* folder, const char* prefix, const char* extension, uint32_t keep);

// Posts "daemonReady" to the process's notification center.
void signalDaemonIsReady();

// An XDG base folder of a user: $`name` when it is an absolute path, else the home folder
// (or "/tmp" without one) followed by `fallback`, e.g. ("XDG_CACHE_HOME", "/.cache").
std::string xdgBaseFolder(const char* name, const char* fallback);

}  // namespace brevanto

#endif  // APP_HOST_BRIDGE_H_
