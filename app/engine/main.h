#ifndef APP_ENGINE_MAIN_H_
#define APP_ENGINE_MAIN_H_

#include <cstdint>
#include <string>

#include "rtc_base/logging.h"

// The engine's daemon: the thread that sets the process up, creates and initialises the
// engine, runs its message loop as "main" and tears everything down when the loop ends.
// One daemon per process run; its host polls daemonStopped() to learn when it has ended.

// Daemon state word values.
enum DaemonState : int32_t {
  kDaemonNeverStarted = 0,
  kDaemonStarting = 8,
  kDaemonSettingUp = 16,
  kDaemonRunning = 32,
  kDaemonTearingDown = 48,
  kDaemonStopped = 255,
};

// Starts the daemon thread "dthread" and returns 0 at once; when a daemon is starting or
// running, returns its state and does nothing. A path of 512 characters or more is not
// taken: the previous start's path stays, and on the first start (none) the daemon
// discovers that folder itself. Any thread.
int startDaemon(const char* resource_path, const char* persistent_data_path, const char* temporary_data_path,
                uint16_t api_port, uint16_t sharing_port, bool suppress_startup_connect);
// True before the first start and once tear-down has finished. Any thread.
bool daemonStopped();
// The current state word. Any thread.
int32_t daemonState();

// The body of the daemon thread; returns when tear-down is complete.
void daemonMain();
// Opens the settings store on "settings.txt" in the persistent-data folder, without a second file.
void setupSettings();
// Rewrites "VERSION" in the persistent-data folder; a failure is logged and ignored.
void writeVersionFile();

// Sets the process's logging up once: the libwebsockets hook, the in-memory sink and the
// rotating log files "<prefix>_<UTC time>.log_<n>" in the temporary-data folder, with
// their limits and level from the setting "log_settings"."daemon".
void setupLogging(const char* prefix);
// Removes and deletes the log sinks that setupLogging installed.
void teardownLogging();
// Routes libwebsockets' error, warning and user lines into the engine log, once per
// process; setupLogging and every local API server call it.
void installLwsLogHook();
// The hook: one libwebsockets line into the engine log as "LWS/<level>: <text>".
void lwsLogEmit(int level, const char* line);

namespace brevanto {

// Defaults of the rotating log files.
inline constexpr uint32_t MAX_LOG_FILE_SIZE = 3145728;
inline constexpr uint32_t MAX_LOG_FILES_INSTANCE = 7;
inline constexpr uint32_t MAX_LOG_FILES_KEPT = 9;

namespace in_memory_logging {

// Keeps the last log lines in memory (write_to_memory) for crash reports.
class LogSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override;
};

}  // namespace in_memory_logging
}  // namespace brevanto

#endif  // APP_ENGINE_MAIN_H_
