#ifndef PACKETTUNNEL_LOG_FILE_H_
#define PACKETTUNNEL_LOG_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace brevanto {

// The host's own log file: standard error goes into <folder>/<name>_<seconds>.txt_0, a new
// one when it has grown to kHostLogFileBytes.
inline constexpr char kHostLogName[] = "PacketTunnel";
inline constexpr size_t kHostLogFilesKept = 10;
inline constexpr uint64_t kHostLogFileBytes = 3 * 1024 * 1024;

// "<name>_<seconds since 1970, shortest decimal form>.txt_0".
std::string LogFileName(const std::string& name, double seconds);
// Whether `file` is a log file of `name`; `stamp` gets its time number.
bool ParseLogFileName(const std::string& file, const std::string& name, double* stamp);

// Opens a new log file of `name` in `folder` (0600) and puts it in place of standard error;
// on failure standard error stays and one line says why. Then trims the folder to the
// newest kHostLogFilesKept files of that name. The new file's path, or empty.
std::string RedirectLogToFile(const std::string& name, const std::string& folder);
// When standard error is a file of `max_bytes` or more, puts a new log file of `name` in
// `folder` in its place (RedirectLogToFile). True when it did.
bool RotateLogFile(const std::string& name, const std::string& folder, uint64_t max_bytes);
// Deletes the oldest log files of `name` in `folder` until `keep` remain.
void TrimLogFiles(const std::string& name, const std::string& folder, size_t keep);

}  // namespace brevanto

#endif  // PACKETTUNNEL_LOG_FILE_H_
