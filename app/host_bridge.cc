#include "app/host_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log_helpers.h"
#include "base/process_paths.h"
#include "foundation/notification_center.h"
#include "rtc_base/directory_iterator.h"
#include "rtc_base/logging.h"
#include "rtc_base/unix_filesystem.h"

namespace {

constexpr char kProductFolder[] = "brevanto";

char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
  if (copy) std::memcpy(copy, text.data(), text.size());
  return copy;
}

}  // namespace

char* discoverResourcePath() {
  char executable[4096];
  const ssize_t length = readlink("/proc/self/exe", executable, sizeof(executable) - 1);
  std::string folder = length > 0 ? std::string(executable, static_cast<size_t>(length)) : std::string();
  const size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
  return CopyText(folder + "/resources");
}

char* discoverPersistentDataPath() {
  const std::string path = geteuid() == 0
                               ? std::string("/var/lib/") + kProductFolder
                               : brevanto::xdgBaseFolder("XDG_DATA_HOME", "/.local/share") + "/" + kProductFolder;
  RTC_LOG(LS_INFO) << "Data path is at " << path;
  return CopyText(path);
}

char* discoverTemporaryDataPath() { return CopyText(std::string()); }

char* discoverPrivateDataPath() {
  const std::string path = std::string(getPersistentDataPath()) + "/private";
  RTC_LOG(LS_INFO) << "Private data path is at " << path;
  return CopyText(path);
}

namespace brevanto {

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

void signalDaemonIsReady() { foundation::NotificationCenter::Default().Post(kDaemonReadyNotification); }

std::string xdgBaseFolder(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] ? home : "/tmp") + fallback;
}

}  // namespace brevanto
