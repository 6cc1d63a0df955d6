// The engine's folders on Linux, the redirection of standard error into dated files, the
// pruning of old log files and the collection of logs for a report.

#include "app/hostbridge/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/service/log_report_file.h"
#include "base/log_helpers.h"
#include "base/process_paths.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"
#include "foundation/worker_pool.h"
#include "rtc_base/directory_iterator.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "rtc_base/unix_filesystem.h"

namespace {

constexpr char kProductFolder[] = "brevanto";
constexpr char kLogsFolder[] = "Logs";
constexpr char kVersionFile[] = "VERSION";
// The redacted copy of the settings that the engine keeps among its logs.
constexpr char kLastUsedSettingsFile[] = "lastUsedSettings.txt";
// The engine's event-log summaries: summary_MMDDYY.txt.
constexpr char kSummaryPrefix[] = "summary_";
constexpr char kSummarySuffix[] = ".txt";

std::mutex g_folders_mutex;
brevanto::HostFolders g_folders;  // guarded by g_folders_mutex

char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
  if (copy) std::memcpy(copy, text.data(), text.size());
  return copy;
}

std::string PathText(const char* text) { return text ? std::string(text) : std::string(); }

std::string DefaultResourceFolder() {
  char executable[4096];
  const ssize_t length = readlink("/proc/self/exe", executable, sizeof(executable) - 1);
  std::string folder = length > 0 ? std::string(executable, static_cast<size_t>(length)) : std::string();
  const size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
  return folder + "/resources";
}

std::string DefaultDataFolder() {
  if (geteuid() == 0) return std::string("/var/lib/") + kProductFolder;
  return brevanto::xdgBaseFolder("XDG_DATA_HOME", "/.local/share") + "/" + kProductFolder;
}

std::string DefaultLogFolder() {
  if (geteuid() == 0) return std::string("/var/log/") + kProductFolder;
  return brevanto::xdgBaseFolder("XDG_CACHE_HOME", "/.cache") + "/" + kProductFolder + "/logs";
}

std::string DefaultGroupFolder() {
  if (geteuid() == 0) return std::string("/var/lib/") + kProductFolder + "-group";
  return brevanto::xdgBaseFolder("XDG_STATE_HOME", "/.local/state") + "/" + kProductFolder;
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Makes `folder` and its missing parents; the ones made here get the group folder's mode.
bool MakeFolders(const std::string& folder, std::optional<gid_t> group) {
  const mode_t mode = group ? 0770 : 0700;
  for (size_t end = 1; end <= folder.size(); ++end) {
    if (end != folder.size() && folder[end] != '/') continue;
    const std::string part = folder.substr(0, end);
    if (mkdir(part.c_str(), mode) == 0) {
      // mkdir applies the umask; the group needs its bits.
      if (group && (chown(part.c_str(), static_cast<uid_t>(-1), *group) != 0 || chmod(part.c_str(), mode) != 0)) {
        RTC_LOG(LS_WARNING) << "Cannot give " << part << " to its group: " << std::strerror(errno);
      }
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsEventLogSummary(const std::string& name) {
  const size_t prefix = std::strlen(kSummaryPrefix);
  if (name.size() != prefix + 6 + std::strlen(kSummarySuffix) || name.compare(0, prefix, kSummaryPrefix) != 0) {
    return false;
  }
  for (size_t i = prefix; i < prefix + 6; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return name.compare(prefix + 6, std::string::npos, kSummarySuffix) == 0;
}

// The files of the log folder a report may carry: never settings, keys or databases.
bool IsCollectedLogFile(const std::string& name) {
  return brevanto::isBvnLogfile(name) || IsEventLogSummary(name) || name == kLastUsedSettingsFile;
}

// Copies a regular file (no symbolic link at either end); errno is kept on failure.
bool CopyRegularFile(const std::string& from, const std::string& to, std::optional<gid_t> group) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    errno = EINVAL;
    return false;
  }
  const mode_t mode = group ? 0660 : 0600;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    const int error = errno;
    close(in);
    errno = error;
    return false;
  }
  if (group) {
    if (fchown(out, static_cast<uid_t>(-1), *group) != 0 || fchmod(out, mode) != 0) {
      RTC_LOG(LS_WARNING) << "Cannot give " << to << " to its group: " << std::strerror(errno);
    }
  }
  bool ok = true;
  char buffer[65536];
  while (ok) {
    const ssize_t got = read(in, buffer, sizeof(buffer));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        ok = false;
        break;
      }
      done += put;
    }
  }
  const int error = errno;
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) errno = error;
  return ok;
}

// The names in `folder` (no "." or ".."); empty when it cannot be listed.
std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Accepts the two subfolder names, with or without their leading "/".
std::string CollectedSubfolder(const char* subfolder) {
  std::string name = PathText(subfolder);
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  if (name == brevanto::kExtensionLogsFolder || name == brevanto::kContainerLogsFolder) return name;
  return std::string();
}

// The copying of generateLogs, on a worker thread.
void CollectLogs(const std::string& source, const std::string& data, const std::string& group_folder,
                 std::optional<gid_t> group, const std::string& subfolder) {
  const std::string logs = Join(group_folder, kLogsFolder);
  const std::string target = Join(logs, subfolder);
  if (group_folder.empty() || !MakeFolders(target, group)) {
    RTC_LOG(LS_ERROR) << "Group folder " << group_folder << " is unusable (" << std::strerror(errno)
                      << ")! Cant zip up";
    return;
  }
  RTC_LOG(LS_INFO) << "Inside of the group folder: " << group_folder;

  std::error_code error;
  for (const std::string& name : ListFolder(target)) std::filesystem::remove_all(Join(target, name), error);
  unlink(Join(logs, kVersionFile).c_str());

  const std::string version = Join(data, kVersionFile);
  if (!data.empty() && access(version.c_str(), F_OK) == 0) {
    if (CopyRegularFile(version, Join(logs, kVersionFile), group)) {
      RTC_LOG(LS_INFO) << kVersionFile << " copied successfully";
    } else {
      RTC_LOG(LS_ERROR) << "Error copying " << kVersionFile;
    }
  }
  for (const std::string& name : ListFolder(source)) {
    if (!IsCollectedLogFile(name)) continue;
    if (CopyRegularFile(Join(source, name), Join(target, name), group)) {
      RTC_LOG(LS_INFO) << name << " copied successfully";
    } else {
      RTC_LOG(LS_ERROR) << "Error copying " << name << ": " << std::strerror(errno);
    }
  }
}

// The end of generateLogs, on the host's main loop.
void CompleteLogCollection(const std::string& subfolder) {
  brevanto::Brevanto* engine = brevanto::Brevanto::pInstance_.load();
  if (!engine) return;
  if (subfolder == brevanto::kContainerLogsFolder) {
    RTC_LOG(LS_INFO) << "Container logs copy completed";
    foundation::NotificationCenter::Default().Post(brevanto::kContainerLogsCopiedNotification);
  } else {
    engine->ReportGeneratedLogs();
  }
}

}  // namespace

char* discoverResourcePath() { return CopyText(brevanto::hostFolders().resource); }

char* discoverPersistentDataPath() {
  const std::string path = brevanto::hostFolders().data;
  RTC_LOG(LS_INFO) << "Data path is at " << path;
  return CopyText(path);
}

char* discoverTemporaryDataPath() { return CopyText(brevanto::hostFolders().log); }

char* discoverPrivateDataPath() {
  std::string data = getPersistentDataPath();
  if (data.empty()) data = brevanto::hostFolders().data;
  const std::string path = Join(data, "private");
  RTC_LOG(LS_INFO) << "Private data path is at " << path;
  return CopyText(path);
}

bool redirectLogsTo(const char* folder, const char* prefix) {
  if (!folder || !folder[0]) {
    foundation::SystemLog::write("Cannot redirect standard error without a folder; it stays where it was");
    return false;
  }
  // The bytes of the folder are used as they are.
  const std::string path = Join(PathText(folder), PathText(prefix) + formattedDateString() + ".txt");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    foundation::SystemLog::write("Cannot redirect standard error to " + path + ": " + std::strerror(errno) +
                                 "; it stays where it was");
    return false;
  }
  std::fflush(stderr);
  const bool moved = dup2(fd, STDERR_FILENO) >= 0;
  const int error = errno;
  close(fd);
  if (!moved) {
    foundation::SystemLog::write("Cannot redirect standard error to " + path + ": " + std::strerror(error) +
                                 "; it stays where it was");
  }
  return moved;
}

void deleteLogs() {
  const std::string group = brevanto::groupContainerPath();
  if (group.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(Join(group, kLogsFolder), error);
}

void generateLogs(const char* source_folder, const char* subfolder) { brevanto::generateLogs(source_folder, subfolder); }

void createDirectory(const char* base, const char* name) {
  const std::string path = Join(PathText(base), PathText(name));
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    RTC_LOG(LS_ERROR) << "Could not create directory " << path << ": " << std::strerror(errno);
  }
}

void removeFile(const char* folder, const char* name) {
  const std::string path = Join(PathText(folder), PathText(name));
  if (unlink(path.c_str()) == 0) {
    RTC_LOG(LS_INFO) << "Deleted file!";
  } else {
    RTC_LOG(LS_WARNING) << "Could not delete file -:" << path << " " << std::strerror(errno);
  }
}

std::string formattedDateString() {
  // The calendar year: the week-based one misdates the first and last days of a year.
  const time_t now = static_cast<time_t>(rtc::TimeUTCMicros() / 1000000);
  struct tm utc = {};
  char text[32];
  if (!gmtime_r(&now, &utc) || std::strftime(text, sizeof(text), "%Y%m%d_%H%M%S", &utc) == 0) return std::string();
  return text;
}

void writeToDeviceLog(const char* text) { foundation::SystemLog::write(PathText(text)); }

namespace brevanto {

bool isCollectedLogFileName(const std::string& name) { return IsCollectedLogFile(name); }

void setHostFolders(const HostFolders& folders) {
  {
    std::lock_guard<std::mutex> lock(g_folders_mutex);
    g_folders = folders;
  }
  // A log report may send what is collected for it, and nothing else of the group folder.
  setGeneratedLogsFolder(Join(Join(groupContainerPath(), kLogsFolder), kExtensionLogsFolder));
}

HostFolders hostFolders() {
  HostFolders folders;
  {
    std::lock_guard<std::mutex> lock(g_folders_mutex);
    folders = g_folders;
  }
  if (folders.resource.empty()) folders.resource = DefaultResourceFolder();
  if (folders.data.empty()) folders.data = DefaultDataFolder();
  if (folders.log.empty()) folders.log = DefaultLogFolder();
  if (folders.group.empty()) folders.group = DefaultGroupFolder();
  return folders;
}

std::string groupContainerPath() { return hostFolders().group; }

std::optional<gid_t> groupContainerGroup() {
  std::lock_guard<std::mutex> lock(g_folders_mutex);
  return g_folders.groupId;
}

namespace {

// The store of `name` for the group folder in force; `slot` keeps the last one made.
std::shared_ptr<foundation::DefaultsStore> DefaultsFor(std::shared_ptr<foundation::DefaultsStore>& slot,
                                                       const char* name) {
  static std::mutex mutex;
  const std::string folder = groupContainerPath();
  const std::optional<gid_t> group = groupContainerGroup();
  const std::string path = Join(folder, std::string(name) + ".json");
  std::lock_guard<std::mutex> lock(mutex);
  if (!slot || slot->path() != path) slot = std::make_shared<foundation::DefaultsStore>(folder, name, group);
  return slot;
}

}  // namespace

std::shared_ptr<foundation::DefaultsStore> groupDefaults() {
  static std::shared_ptr<foundation::DefaultsStore> store;
  return DefaultsFor(store, "defaults");
}

std::shared_ptr<foundation::DefaultsStore> standardDefaults() {
  static std::shared_ptr<foundation::DefaultsStore> store;
  return DefaultsFor(store, "host-defaults");
}

void cleanupOldLogs(const char* folder, const char* prefix, const char* extension, uint32_t keep) {
  if (!folder || !prefix || !extension) return;
  std::string directory(folder);
  if (directory.empty() || directory.back() != '/') directory += '/';
  const std::string dotted_extension = std::string(".") + extension;

  std::vector<std::string> names;
  rtc::DirectoryIterator it;
  if (it.Iterate(rtc::Pathname(directory))) {
    do {
      if (it.IsDirectory()) continue;
      const std::string name = it.Name();
      if (name.rfind(prefix, 0) == 0 && name.find(dotted_extension) != std::string::npos) {
        RTC_LOG(LS_VERBOSE) << "cleanup: found log file " << name;
        names.push_back(name);
      }
    } while (it.Next());
  }
  if (names.size() <= keep) return;

  std::sort(names.begin(), names.end(), rotatingLogSort);
  rtc::UnixFilesystem* fs = rtc::Filesystem::GetFilesystem();
  for (size_t i = 0; i + keep < names.size(); ++i) {
    RTC_LOG(LS_INFO) << "cleanup: removing file " << names[i];
    if (!fs->DeleteFile(rtc::Pathname(directory + names[i]))) {
      RTC_LOG(LS_WARNING) << "Could not delete file -:" << directory << names[i];
    }
  }
}

void generateLogs(const char* source_folder, const char* subfolder) {
  RTC_LOG(LS_INFO) << "Inside generating logs from daemon!";
  const std::string name = CollectedSubfolder(subfolder);
  if (name.empty()) {
    RTC_LOG(LS_ERROR) << "Refusing to collect logs into \"" << PathText(subfolder)
                      << "\": only ExtensionLogs or ContainerLogs";
    return;
  }
  std::string source = PathText(source_folder);
  if (source.empty()) source = getTemporaryDataPath();
  std::string data = getPersistentDataPath();
  if (data.empty()) data = hostFolders().data;
  const std::string group_folder = groupContainerPath();
  const std::optional<gid_t> group = groupContainerGroup();
  setGeneratedLogsFolder(Join(Join(group_folder, kLogsFolder), kExtensionLogsFolder));
  foundation::WorkerPool::shared().async([source, data, group_folder, group, name] {
    CollectLogs(source, data, group_folder, group, name);
    foundation::MainLoop::shared().post([name] { CompleteLogCollection(name); });
  });
}

std::string xdgBaseFolder(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] ? home : "/tmp") + fallback;
}

}  // namespace brevanto
