#include "app/brevanto_api_log_report_file.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "base/log_helpers.h"
#include "base/process_paths.h"

namespace brevanto {

namespace {

// The canonical form of `path`, or nothing when it does not resolve.
std::optional<std::string> Canonical(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

bool IsRegularFile(const std::string& path) {
  struct stat info = {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

LogReportFileRoots ProcessLogReportFileRoots() {
  LogReportFileRoots roots;
  roots.log_folder = getTemporaryDataPath();
  return roots;
}

bool IsSendableLogReportFile(const std::string& filename, const LogReportFileRoots& roots) {
  const std::optional<std::string> file = Canonical(filename);
  if (!file || !IsRegularFile(*file)) return false;

  const size_t slash = file->rfind('/');
  const std::string folder = slash == 0 ? std::string("/") : file->substr(0, slash);
  const std::string name = file->substr(slash + 1);
  const std::optional<std::string> logs = Canonical(roots.log_folder);
  if (logs && folder == *logs && isBvnLogfile(name)) return true;

  const std::optional<std::string> generated = Canonical(roots.generated_logs_folder);
  if (generated && file->compare(0, generated->size() + 1, *generated + "/") == 0) return true;

  const std::optional<std::string> bundle = Canonical(roots.bundle_archive);
  return bundle && *file == *bundle;
}

}  // namespace brevanto
