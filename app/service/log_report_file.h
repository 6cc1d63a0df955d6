#ifndef APP_SERVICE_LOG_REPORT_FILE_H_
#define APP_SERVICE_LOG_REPORT_FILE_H_

// Which files a log report may upload. The engine runs as root and uploads a file that its
// caller names, so only log files qualify:
//   - an engine log file (a rotating log name, isBvnLogfile) directly in the log folder (the
//     temporary-data folder);
//   - any regular file inside the generated-logs folder, where collected logs are copied for a
//     report (set by the host; none while unset);
//   - the tunnel host's support bundle, "Brevanto/Zips/Brevanto.zip" below the log folder;
//   - the application's support bundle, "BrevantoLogs.zip" in the folder that holds the
//     generated-logs folder (the group folder's "Logs"; none while that folder is unset);
//   - for the engine's own retry only, its saved copy "BrevantoLogs.backup" in the
//     persistent-data folder.
// Each rule is applied to the file's canonical path (symbolic links resolved), which must be a
// regular file. The settings files and anything in the private-data folder (the device key)
// never qualify, whatever the folders are. The upload opens the file again with
// OpenLogReportFile, which checks it once more and follows no symbolic link.

#include <string>

namespace brevanto {

// The name of the engine's saved copy of a log report kept for a retry.
inline constexpr char kLogReportRetryCopyName[] = "BrevantoLogs.backup";
// Beside it, what came with the report: one JSON line {"email", "message", "filename"}.
inline constexpr char kLogReportRetryInfoName[] = "BrevantoLogs.json";
// The tunnel host's support bundle, relative to the log folder.
inline constexpr char kLogBundleArchive[] = "Brevanto/Zips/Brevanto.zip";
// The application's support bundle, beside the generated-logs folder.
inline constexpr char kApplicationLogBundleName[] = "BrevantoLogs.zip";

// Where collected logs for a report are placed; empty (the default) turns the rule off.
// Callable from any thread.
void setGeneratedLogsFolder(const std::string& folder);
std::string generatedLogsFolder();

enum class LogReportFileCheck {
  kAllowed,
  // No such file (also a dangling symbolic link).
  kMissing,
  // Present, but not a file a log report may send.
  kRefused,
};

// Checks `path` against the rules above; on kAllowed, `canonical` (when given) receives the
// canonical path, which is what the upload must use. `allow_retry_copy` admits the saved
// copy; only the engine's retry of a saved report passes true. `error` (when given) receives
// errno of a failed lookup, else 0.
LogReportFileCheck CheckLogReportFile(const std::string& path, bool allow_retry_copy, std::string* canonical,
                                      int* error = nullptr);

// Opens a file that CheckLogReportFile allowed, by its canonical path, for reading: checks it
// again, opens it with O_NOFOLLOW and makes sure the opened file is the regular file that was
// checked. The caller closes the descriptor; -1 when the file no longer qualifies.
int OpenLogReportFile(const std::string& canonical, bool allow_retry_copy);

}  // namespace brevanto

#endif  // APP_SERVICE_LOG_REPORT_FILE_H_
