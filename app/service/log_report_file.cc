#include "app/service/log_report_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/log_helpers.h"
#include "base/process_paths.h"

namespace brevanto {
namespace {

constexpr char kSettingsFileName[] = "settings.txt";

std::mutex g_folder_mutex;
std::string g_generated_logs_folder;  // guarded by g_folder_mutex

// The canonical form of `path`; empty (with `error`) when it cannot be resolved.
std::string Canonical(const std::string& path, int* error = nullptr) {
  if (error) *error = 0;
  if (path.empty()) {
    if (error) *error = ENOENT;
    return std::string();
  }
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) {
    if (error) *error = errno;
    return std::string();
  }
  std::string result(resolved);
  std::free(resolved);
  return result;
}

// Whether `path` lies below `folder` (both canonical).
bool IsInside(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return folder == "/" || path[folder.size()] == '/';
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The settings file and its backups ("settings.txt.lastGoodWrite", ...).
bool IsSettingsFile(const std::string& name) {
  const std::string prefix = std::string(kSettingsFileName) + ".";
  return name == kSettingsFileName || name.compare(0, prefix.size(), prefix) == 0;
}

// The rules of the header, on a canonical path of a regular file.
bool Qualifies(const std::string& canonical, bool allow_retry_copy) {
  const std::string name = NameOf(canonical);
  if (IsSettingsFile(name)) return false;
  const std::string private_folder = Canonical(getPrivateDataPath());
  if (IsInside(canonical, private_folder)) return false;

  const std::string log_folder = Canonical(getTemporaryDataPath());
  if (!log_folder.empty() && FolderOf(canonical) == log_folder && isBvnLogfile(name)) return true;
  const std::string generated = generatedLogsFolder();
  if (IsInside(canonical, Canonical(generated))) return true;
  // The application's support bundle: this one file beside the generated-logs folder (which
  // need not exist).
  const std::string staging = Canonical(FolderOf(generated));
  if (!staging.empty() && staging != "/" && canonical == staging + "/" + kApplicationLogBundleName) return true;
  // The tunnel host's support bundle.
  if (!log_folder.empty() && canonical == log_folder + "/" + kLogBundleArchive) return true;
  if (allow_retry_copy && name == kLogReportRetryCopyName) {
    const std::string data_folder = Canonical(getPersistentDataPath());
    if (!data_folder.empty() && FolderOf(canonical) == data_folder) return true;
  }
  return false;
}

}  // namespace

void setGeneratedLogsFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  g_generated_logs_folder = folder;
}

std::string generatedLogsFolder() {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  return g_generated_logs_folder;
}

LogReportFileCheck CheckLogReportFile(const std::string& path, bool allow_retry_copy, std::string* canonical,
                                      int* error) {
  int lookup_error = 0;
  const std::string resolved = Canonical(path, &lookup_error);
  if (error) *error = lookup_error;
  if (resolved.empty()) {
    return lookup_error == ENOENT || lookup_error == ENOTDIR ? LogReportFileCheck::kMissing
                                                             : LogReportFileCheck::kRefused;
  }
  struct stat status = {};
  if (stat(resolved.c_str(), &status) != 0) {
    if (error) *error = errno;
    return errno == ENOENT ? LogReportFileCheck::kMissing : LogReportFileCheck::kRefused;
  }
  if (!S_ISREG(status.st_mode) || !Qualifies(resolved, allow_retry_copy)) return LogReportFileCheck::kRefused;
  if (canonical) *canonical = resolved;
  return LogReportFileCheck::kAllowed;
}

int OpenLogReportFile(const std::string& canonical, bool allow_retry_copy) {
  std::string checked;
  if (CheckLogReportFile(canonical, allow_retry_copy, &checked) != LogReportFileCheck::kAllowed ||
      checked != canonical) {
    return -1;
  }
  // O_NONBLOCK: a FIFO put in the file's place must not hold the opener.
  const int fd = open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  // What was opened, wherever a folder on the way may have moved meanwhile, must still be a
  // regular file that qualifies.
  struct stat status = {};
  char link[PATH_MAX + 1];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(self.c_str(), link, PATH_MAX);
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || length <= 0 ||
      std::string(link, static_cast<size_t>(length)) != canonical || !Qualifies(canonical, allow_retry_copy)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace brevanto
