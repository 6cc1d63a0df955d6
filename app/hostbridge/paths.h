#ifndef APP_HOSTBRIDGE_PATHS_H_
#define APP_HOSTBRIDGE_PATHS_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The engine's folders on Linux and the care of its log files.
//
//   folder      root                      user                              host option
//   resource    <program folder>/resources                                  --resource-dir
//   data        /var/lib/brevanto         $XDG_DATA_HOME/brevanto           --data-dir
//   private     <data>/private
//   log         /var/log/brevanto         $XDG_CACHE_HOME/brevanto/logs     --log-dir
//   group       /var/lib/brevanto-group   $XDG_STATE_HOME/brevanto          --group-dir
//
// The log folder is the engine's temporary-data folder: its logs, event logs and traces. The
// group folder is shared with the client side (user defaults, collected "Logs"); it lies
// outside the data folder, which a settings wipe empties.

// Newly allocated texts (free with free()); null only when allocation fails.
char* discoverResourcePath();
char* discoverPersistentDataPath();
// The log folder.
char* discoverTemporaryDataPath();
// "private" inside the engine's persistent-data folder (or the discovered one while the
// engine has none), so that the key store lives with the data it protects.
char* discoverPrivateDataPath();

// Reopens standard error, appending, on <folder>/<prefix><UTC yyyyMMdd_HHmmss>.txt. The file
// is opened first (created 0600) and put in place of standard error only when that worked;
// on failure standard error stays and one line says why. False then.
bool redirectLogsTo(const char* folder, const char* prefix);
// Removes the group folder's "Logs" with all it holds.
void deleteLogs();
// The global form of brevanto::generateLogs.
void generateLogs(const char* source_folder, const char* subfolder);
// Makes <base>/<name> (mode 0700) when it does not exist; no intermediate folders.
void createDirectory(const char* base, const char* name);
// Deletes <folder>/<name>; logs "Deleted file!" or why it could not.
void removeFile(const char* folder, const char* name);
// The current UTC time as in the redirected file names ("20240131_142501").
std::string formattedDateString();
// One line to the system log (which also writes it to standard error).
void writeToDeviceLog(const char* text);

namespace foundation {
class DefaultsStore;
}

namespace brevanto {

// Folders the host chose; an empty entry takes the default of the table above.
struct HostFolders {
  std::string resource;
  std::string data;
  std::string log;
  std::string group;
  // The group that may share the group folder: then folders there are made 0770 and files
  // 0660 with this group; else 0700 and 0600.
  std::optional<gid_t> groupId;
};

// Set by the host before the engine starts; the discover functions return them. Any thread.
void setHostFolders(const HostFolders& folders);
// The folders in force: the host's, with the defaults (for the current user and
// environment) in place of the empty ones.
HostFolders hostFolders();

// The group folder and the group that shares it.
std::string groupContainerPath();
std::optional<gid_t> groupContainerGroup();

// The two user-defaults domains in the group folder: the group's ("defaults.json") and the
// host's standard one ("host-defaults.json"). Each is made on first use for the group folder
// in force then, and made anew when the host sets other folders. Any thread.
std::shared_ptr<foundation::DefaultsStore> groupDefaults();
std::shared_ptr<foundation::DefaultsStore> standardDefaults();

// The subfolders of the group's "Logs" into which logs are collected.
inline constexpr char kExtensionLogsFolder[] = "ExtensionLogs";
inline constexpr char kContainerLogsFolder[] = "ContainerLogs";
// Posted when the client side's logs have been collected.
inline constexpr char kContainerLogsCopiedNotification[] = "containerLogsCopied";

// Whether a file of the log folder with this name goes into log reports: the engine's log
// files, the event-log summaries and "lastUsedSettings.txt" (never settings or keys).
bool isCollectedLogFileName(const std::string& name);

// Deletes the oldest files of `folder` (not its subfolders) whose names begin with
// `prefix` and contain "." followed by `extension`, until `keep` remain; 0 keeps none.
// Oldest first is the rotating-log order (rotatingLogSort).
void cleanupOldLogs(const char* folder, const char* prefix, const char* extension, uint32_t keep);

// Collects logs for a log report into <group>/Logs/<subfolder>, where `subfolder` is
// "ExtensionLogs" or "ContainerLogs" (with or without a leading "/"; any other name is
// refused with a log line). Copied are only the engine's log files, the event-log summaries
// and "lastUsedSettings.txt" of `source_folder` (the log folder when null or empty), and the
// data folder's "VERSION", which goes to <group>/Logs itself; the earlier content of the
// subfolder goes first. Returns at once: the copying runs on the worker pool, and then, on
// the host's main loop, the engine is told (ReportGeneratedLogs), or for "ContainerLogs"
// "containerLogsCopied" is posted; without an engine nothing is told.
void generateLogs(const char* source_folder, const char* subfolder);

// An XDG base folder of a user: $`name` when it is an absolute path, else the home folder
// (or "/tmp" without one) followed by `fallback`, e.g. ("XDG_CACHE_HOME", "/.cache").
std::string xdgBaseFolder(const char* name, const char* fallback);

}  // namespace brevanto

#endif  // APP_HOSTBRIDGE_PATHS_H_
