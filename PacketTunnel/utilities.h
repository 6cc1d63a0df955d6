#ifndef PACKETTUNNEL_UTILITIES_H_
#define PACKETTUNNEL_UTILITIES_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PacketTunnel/zip_archive.h"

namespace foundation {
class DefaultsStore;
}

namespace brevanto {

// The tunnel host's helpers around the engine: the application's log collections and
// support bundles, the pending wipe of the engine's state, the group folder's "Logs", and
// the client facade's callbacks. Log collections and bundles run one at a time on the
// worker thread "log-collector", each into a fresh archive renamed into place. The facade
// callbacks and the notification handlers run on their caller's thread.
class Utilities {
 public:
  // Folder names below the log folder.
  static constexpr char kZipsFolder[] = "Brevanto/Zips";
  static constexpr char kArchiveName[] = "Brevanto.zip";
  static constexpr char kContainerLogsFolder[] = "containerLogs";
  static constexpr char kPacketTunnelOutputFolder[] = "packetTunnelOutput";
  static constexpr char kDaemonSettingsClearPendingKey[] = "daemonSettingsClearPending";
  static constexpr char kSystemExtensionLogs[] = "systemExtensionLogs";
  static constexpr char kRebootRequiredNotification[] = "SystemExtensionRebootRequired";

  struct Environment {
    std::string logFolder;    // the base folder of the log operations
    std::string dataFolder;   // holds "VERSION"
    std::string groupFolder;  // the folder shared with the application side
    // The group's defaults; null or unusable when they cannot be opened.
    std::function<std::shared_ptr<foundation::DefaultsStore>()> groupDefaults;
    // Removes the engine's state files; the paths that are still there.
    std::function<std::vector<std::string>()> wipeDaemonState;
    // Has the engine send the support bundle at `fileUrl` (the client facade's sendLogReport).
    std::function<void(const std::string& fileUrl, const std::string& message, const std::string& email)>
        sendLogReport;
    // Opens a new log file of the last log name (after the log folder was emptied).
    std::function<void()> reopenLog;
    // Seconds since 1970.
    std::function<double()> nowSeconds;
    // Whether a file of the log folder goes into a collection (by name).
    std::function<bool(const std::string& name)> isCollectedLogFile;
  };

  explicit Utilities(Environment environment);
  // Stops observing and lets the worker finish what it was given.
  ~Utilities();
  Utilities(const Utilities&) = delete;
  Utilities& operator=(const Utilities&) = delete;

  // Runs `job` on the collection worker; returns at once.
  void post(std::function<void()> job);
  // Runs `job` on the collection worker and waits for it.
  void runSerially(const std::function<void()>& job);

  // The inner logs document (pretty JSON with the archive in base64), or nullopt. Runs on
  // the caller's thread; callers use the worker.
  std::optional<std::string> collectExtensionLogs();
  // Unpacks the application's archive, builds the support bundle and has the engine send
  // it. Runs on the caller's thread; callers use the worker.
  void writeContainerZipToDisk(const std::string& base64String, const std::string& email,
                               const std::string& message);
  void runPendingDaemonSettingsWipe();
  void removeSecurityContainerLogs();

  // The client facade's callbacks (wired by the facade) and the notification handlers.
  void settingsDidUpdate(bool startUpConnect);
  void eventDidUpdate(const std::string& disconnectReason);
  void resultReported(const std::string& error);
  void reopenLogAfterSettingsWipe();
  void handleSystemExtensionRebootRequired();
  bool lastDisconnectWasUserInitiated() const;

  std::string archivePath() const;
  std::string containerLogsPath() const;

 private:
  void Work();
  // The files a collection carries, below the log folder (and the data folder's VERSION);
  // with `container_logs`, also the application's unpacked logs.
  std::vector<ZipSource> CollectedFiles(bool container_logs) const;
  bool UnpackContainerLogs(const std::string& bytes);

  Environment env_;
  std::vector<uint64_t> observers_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  bool lastDisconnectWasUserInitiated_ = false;  // guarded by mutex_
  std::thread worker_;
};

// The whole file, not following a final symbolic link; nullopt with `error` ("path: reason")
// when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error);

// Standard base64 with padding, no line breaks.
std::string Base64Encode(const std::string& bytes);
// nullopt for text that is not standard base64 (padding required, no white space).
std::optional<std::string> Base64Decode(const std::string& text);

}  // namespace brevanto

#endif  // PACKETTUNNEL_UTILITIES_H_
