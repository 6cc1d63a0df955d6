#ifndef APP_BREVANTO_API_LOG_REPORT_FILE_H_
#define APP_BREVANTO_API_LOG_REPORT_FILE_H_

// Which file a client may name for a log report. The engine uploads the file with the
// rights of the daemon, so only the engine's own logs qualify: an engine log file directly
// in the log folder, a file that the engine's log collection wrote, or the host's
// support-bundle archive. The log folder may be the data folder, where the settings and
// key files never qualify because only engine log names do.

#include <string>

namespace brevanto {

struct LogReportFileRoots {
  // Engine log files (isBvnLogfile) directly in this folder qualify.
  std::string log_folder;
  // Every regular file inside this folder qualifies; empty for none.
  std::string generated_logs_folder;
  // This one file qualifies; empty for none.
  std::string bundle_archive;
};

// The roots of this process: the engine's log folder (the temporary-data folder). The
// process places no generated-logs folder and no bundle archive of its own yet.
LogReportFileRoots ProcessLogReportFileRoots();

// True when `filename` resolves (links followed, canonical path) to a regular file that
// `roots` admit. A missing file, a folder and every path elsewhere give false.
bool IsSendableLogReportFile(const std::string& filename, const LogReportFileRoots& roots);

}  // namespace brevanto

#endif  // APP_BREVANTO_API_LOG_REPORT_FILE_H_
