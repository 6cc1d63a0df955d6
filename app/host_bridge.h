#ifndef APP_HOST_BRIDGE_H_
#define APP_HOST_BRIDGE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

namespace foundation {
struct TunnelNetworkSettings;
}

namespace brevanto {

class TunManager;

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

// ---- The tunnel device and the host's packet-flow processor.
//
// The host's processor owns the packet flow: it hands every packet the flow reads to
// handlePacketFromTun, asks handleTunReadsBlocked after each batch (true: it stops reading
// until its resume function is called) and registers the three functions the engine calls.

// The engine's tunnel device, set when the engine starts and cleared (null) before it goes;
// without one the bridge answers as when there is no engine.
void setBridgeTunManager(std::shared_ptr<TunManager> manager);

// One packet the flow read. False for a length below 1 or above the packet's maximum
// payload; else the reads-blocked result (true without an engine or an open device).
bool handlePacketFromTun(const uint8_t* bytes, size_t length);
// After each batch: whether the platform must stop reading.
bool handleTunReadsBlocked();

// Writes one IP packet to the flow; 0, or the errno of the failed write (EAGAIN when the
// flow cannot take it now).
using TunWriteFunction = std::function<int(const uint8_t* bytes, size_t length)>;
// Arms the next read when the platform is waiting, else does nothing.
using TunResumeFunction = std::function<void()>;
// Puts the settings in force; null takes the tunnel's settings away.
using TunSettingsFunction = std::function<void(const foundation::TunnelNetworkSettings* settings)>;
// An empty function removes the registration.
void registerTunWriteFunction(TunWriteFunction function);
void registerTunResumeFunction(TunResumeFunction function);
void registerTunSettingsFunction(TunSettingsFunction function);

// The engine's calls. writePacketToTun answers the write function's result; without one it
// logs "No write function registered", drops the packet and answers 0.
int writePacketToTun(const uint8_t* bytes, size_t length);
void objcResumeTunReads();
// Splits the texts into the platform's settings: the exclude ranges at "," (each an address,
// "/" and a prefix length, given to the family it belongs to), the DNS servers at " ".
// With `includeDefaultRoutes` false the settings are taken away.
void objcSetTunSettings(bool includeDefaultRoutes, bool willReconnect, const char* serverIP, int mtu,
                        const char* ipv4, const char* ipv4Mask, const char* ipv6, int ipv6PrefixLength,
                        const char* excludeRanges, const char* dnsServers);

}  // namespace brevanto

#endif  // APP_HOST_BRIDGE_H_
